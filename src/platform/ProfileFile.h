// Profile (INI) files: our own reader and writer with the rules that Windows
// producers and tools expect, so control files written on either side read
// alike.
//
// Reading: section and key names compare ASCII case-insensitively and the
// first occurrence counts; a value is the text after the first "=", trimmed
// of blanks and tabs, and a value enclosed in matching double or single
// quotes loses them; lines beginning with ";" are comments; LF and CR LF
// line ends read alike; keys before the first section are not found.
//
// Writing: a key is replaced in place, or appended to its section, or the
// section is appended to the file (which is created when missing). Every
// other line stays byte for byte; new lines end in CR LF. The file is
// replaced atomically (temporary file in the same folder, then rename), so a
// reader never sees half a file. A value that would not read back as given
// (outer blanks, or enclosed in matching quotes) is written inside double
// quotes. Texts holding CR or LF, sections holding "]", keys holding "=" or
// starting with ";" or "[", and names with blanks at either end are refused,
// since they would change the file's structure or not be found again. A
// file whose permission bits carry no write bit counts as read-only and is
// never replaced.
//
// TProfileFile parses a file once for many lookups and writes many keys with
// one replacement; ReadProfileString and WriteProfileString do one key.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tw {

// The reading buffer of the profile routines: at most 1023 characters of a
// value come back.
constexpr size_t kProfileBufferSize = 1024;
// A file larger than this is treated as unreadable.
constexpr size_t kProfileMaxFileSize = size_t{64} * 1024 * 1024;

class TProfileFile {
 public:
  TProfileFile() { SetText({}); }

  // Replaces the content with the file's. False when the file is missing,
  // too large, a symbolic link (ELOOP), not a regular file, or cannot be
  // read (the content is then empty); errno tells why.
  bool LoadFromFile(const std::string& path);
  void SetText(std::string_view text);
  std::string Text() const;

  // The value by the reading rules, uncut; nullopt when section or key is absent.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // The value cut to bufferSize - 1 characters, or def (cut likewise) when absent.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def,
                         size_t bufferSize = kProfileBufferSize) const;
  bool SectionExists(std::string_view section) const;
  // The key names of a section, lower-cased, each once; empty when the
  // section is absent.
  std::vector<std::string> KeyNames(std::string_view section) const;

  // Sets one key in memory; false (nothing changed) for a text that would
  // break the file's structure, or an empty section or key name.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  // Replaces path atomically with the content, keeping the old file's mode
  // (and, as root, its owner and group); a new file gets newFileMode when
  // given, else 0666 less the umask. A link at path is refused (ELOOP), never
  // followed. A file of another owner that this unprivileged process could
  // not give back is rewritten in place instead, so it keeps its owner. False
  // on failure, errno set (EACCES for a read-only file); the old file then
  // stays as it was.
  bool SaveToFile(const std::string& path, std::optional<mode_t> newFileMode = std::nullopt) const;

 private:
  struct Line {
    std::string text;
    std::string eol;  // "\r\n", "\n", or "" for a last line without one
  };
  struct Section {
    std::vector<Line> lines;  // lines[0] is the header, except in the preamble
    bool header = false;
    std::unordered_map<std::string, size_t> keys;  // lower-case key -> first line
  };

  void AddLine(std::string text, std::string eol);
  Section* FindSection(std::string_view section);
  const Section* FindSection(std::string_view section) const;

  std::vector<Section> sections_;                         // [0] is the preamble
  std::unordered_map<std::string, size_t> sectionIndex_;  // lower-case name -> first section
};

// One value of a file, as the reader above reads it; a missing or unreadable
// file gives def.
// The suffix of the copy a rewrite in place keeps beside the file until it
// is done (".<name>.~keep").
inline constexpr const char* kKeptCopySuffix = ".~keep";

// Finishes every rewrite in place in folder that was cut short, from the
// copy this process's user left beside the file, and removes the copies;
// returns the paths of the files finished.
std::vector<std::string> FinishKeptRewrites(const std::string& folder);

std::string ReadProfileString(const std::string& file, std::string_view section, std::string_view key,
                              std::string_view def, size_t bufferSize = kProfileBufferSize);
// Writes one key with one replacement of the file; false on failure, errno set.
bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace tw
