// The settings store: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT kept in one
// text file in the registry export format that regedit writes
// ("Windows Registry Editor Version 5.00" or "REGEDIT4"), so that a key
// exported on Windows can be used as it is.
//
// The file is /etc/tarnwick/registry.reg, or the one named by the
// environment variable TARNWICK_REGISTRY; a missing file is an empty store.
// Key paths ("HKEY_LOCAL_MACHINE\SOFTWARE\Fenholt\Kestra", a trailing "\"
// allowed) and value names compare case-insensitively. Every read looks at
// the file as it is at that moment. Every write replaces the file
// atomically (temporary file in the same folder, then rename) under an
// advisory lock taken on the file itself, and changes only the lines it adds
// or removes: every other byte stays as its owner wrote it (line ends,
// encoding, order, comments, blank lines), and new lines follow the file's
// own line ends and encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"

namespace tw {

// Errors of the store's write operations.
TW_DECLARE_EXCEPTION(ERegistryException, Exception);

// Registry value types.
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDWord = 4,
  kRegMultiSz = 7,
  // A value line whose data could not be read ("Threads"=dword:zz); its
  // text holds the data as written.
  kRegInvalid = 0xFFFFFFFF,
};

struct RegValue {
  uint32_t type = kRegNone;
  // REG_SZ and REG_EXPAND_SZ: the text as single bytes, without a NUL.
  // REG_DWORD: unused (see dword). Other types: the raw bytes.
  std::string text;
  uint32_t dword = 0;
};

// The store file when TARNWICK_REGISTRY names none.
inline constexpr const char* kDefaultSettingsPath = "/etc/tarnwick/registry.reg";

class TRegistry {
 public:
  // The store file in force: TARNWICK_REGISTRY, or /etc/tarnwick/registry.reg.
  static std::string DefaultPath();

  explicit TRegistry(std::string path = DefaultPath());

  const std::string& Path() const { return path_; }

  // Reading. A missing or unreadable file reads as an empty store; a value
  // name of "" is the key's default value ("@" in the file).
  bool KeyExists(std::string_view key) const;
  std::optional<RegValue> ReadValue(std::string_view key, std::string_view name) const;
  // Names of the direct subkeys and of the values of a key.
  std::vector<std::string> SubKeys(std::string_view key) const;
  std::vector<std::string> ValueNames(std::string_view key) const;

  // Writing; each raises ERegistryException when the file cannot be
  // rewritten. WriteValue creates the key (and its parents) when absent.
  void CreateKey(std::string_view key);
  void WriteValue(std::string_view key, std::string_view name, const RegValue& value);
  void WriteString(std::string_view key, std::string_view name, std::string_view text);
  void WriteExpandString(std::string_view key, std::string_view name, std::string_view text);
  void WriteDWord(std::string_view key, std::string_view name, uint32_t value);
  // Returns false when there was no such value.
  bool DeleteValue(std::string_view key, std::string_view name);
  // Deletes the key with all its subkeys; returns false when it did not exist.
  bool DeleteKey(std::string_view key);

 private:
  std::string path_;
};

}  // namespace tw
