#include "delivery/Settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "platform/SettingsStore.h"

namespace tw {

std::string QuePath;
std::string FailedPath;
int32_t Threads = 10;
uint8_t LogMode = kLogFile;
int32_t MaxMsgRetries = 5;
std::vector<std::string> AttachmentFolders;
TRelayTable Relays;
std::shared_ptr<TLiveRelaySettings> RelaySource;
uint32_t RetryDelay = 60;
uint32_t MaxRetryDelay = 3600;
uint32_t MaxTimeOut = 300;
std::string ServiceUser;
std::vector<std::string> SettingsWarnings;

namespace {

constexpr int32_t kMaxThreads = 16;

std::optional<RegValue> Value(const TRegistry& store, const char* name) {
  try {
    return store.ReadValue(kSettingsKey, name);
  } catch (const Exception&) {
    return std::nullopt;  // unreadable: the value's default
  }
}

bool IsText(const RegValue& v) { return v.type == kRegSz || v.type == kRegExpandSz; }

// The value as the file holds it, for a warning.
std::string Shown(const RegValue& v) {
  if (IsText(v)) return "\"" + v.text + "\"";
  if (v.type == kRegInvalid) return v.text;
  if (v.type == kRegDWord) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
    return buf;
  }
  return "a value of type " + std::to_string(v.type);
}

// Dwords taken as unsigned: the bits as stored.
uint32_t UnsignedSetting(const TRegistry& store, const char* name, uint32_t def) {
  return static_cast<uint32_t>(DWordSetting(store, name, static_cast<int32_t>(def)));
}

// The folders of "AttachmentFolders", blanks around each one dropped.
std::vector<std::string> FolderList(const std::optional<RegValue>& v) {
  std::vector<std::string> folders;
  if (!v || !IsText(*v)) return folders;
  const std::string& text = v->text;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::string folder = Trim(text.substr(at, end - at));
    if (!folder.empty()) folders.push_back(std::move(folder));
    at = end + 1;
  }
  return folders;
}

void ReadRetrySettings(const TRegistry& store) {
  RetryDelay = UnsignedSetting(store, "RetryDelay", 60);
  MaxRetryDelay = UnsignedSetting(store, "MaxRetryDelay", 3600);
  MaxTimeOut = UnsignedSetting(store, "MaxTimeOut", 300);
}

void ResetRetrySettings() {
  RetryDelay = 60;
  MaxRetryDelay = 3600;
  MaxTimeOut = 300;
}

}  // namespace

void WarnSetting(const TRegistry& store, const std::string& name, const RegValue& value, const std::string& def) {
  SettingsWarnings.push_back("Setting \"" + name + "\"=" + Shown(value) + " in " + store.Path() +
                             " is not valid; using the default " + def);
}

int32_t DWordSetting(const TRegistry& store, const char* name, int32_t def) {
  auto v = Value(store, name);
  if (!v) return def;
  if (v->type != kRegDWord) {
    WarnSetting(store, name, *v, std::to_string(def));
    return def;
  }
  return static_cast<int32_t>(v->dword);
}

std::string TextSetting(const TRegistry& store, const char* name, const std::string& def) {
  auto v = Value(store, name);
  if (!v) return def;
  if (!IsText(*v)) {
    WarnSetting(store, name, *v, def.empty() ? std::string("(none)") : "\"" + def + "\"");
    return def;
  }
  return v->text;
}

void ReadSettings() { ReadSettings(TRegistry()); }

void ReadSettings(const TRegistry& store) {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  SettingsWarnings.clear();
  bool open = false;
  try {
    open = store.KeyExists(kSettingsKey);
  } catch (const Exception&) {
    open = false;
  }
  if (!open) {
    // Named once at start, so that a refused start says which file it read.
    if (::access(store.Path().c_str(), R_OK) != 0)
      SettingsWarnings.push_back("Settings file " + store.Path() + ": " + std::strerror(errno));
    else
      SettingsWarnings.push_back("Settings file " + store.Path() + " holds no key [" +
                                 std::string(kSettingsKey, std::strlen(kSettingsKey) - 1) + "]");
    return;
  }

  QuePath = TextSetting(store, "QuePath", "");
  FailedPath = QuePath + "/Failed";

  Threads = DWordSetting(store, "Threads", 10);
  if (Threads > kMaxThreads) Threads = kMaxThreads;

  std::string mode = TextSetting(store, "EventLogging", "Message Log");
  LogMode = mode == "NT Event Log" ? kLogEvents : mode == "Both" ? kLogBoth : kLogFile;
  if (LogMode == kLogFile && mode != "Message Log") {
    RegValue shown;
    shown.type = kRegSz;
    shown.text = mode;
    WarnSetting(store, "EventLogging", shown, "\"Message Log\"");
  }

  MaxMsgRetries = DWordSetting(store, "MaxMsgRetries", 5);
  AttachmentFolders = FolderList(Value(store, "AttachmentFolders"));
  ReadRetrySettings(store);
  ServiceUser = TextSetting(store, "ServiceUser", "");

  Relays = TRelayTable::Read(store);
  RelaySource = std::make_shared<TLiveRelaySettings>(store.Path());
}

void ResetSettings() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  QuePath.clear();
  FailedPath.clear();
  Threads = 10;
  LogMode = kLogFile;
  MaxMsgRetries = 5;
  AttachmentFolders.clear();
  ResetRetrySettings();
  ServiceUser.clear();
  SettingsWarnings.clear();
  Relays = TRelayTable();
  RelaySource.reset();
}

}  // namespace tw
