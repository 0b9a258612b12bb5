#include "delivery/Settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "mailer/KnownSettings.h"
#include "platform/SettingsStore.h"

namespace tw {

std::string QuePath;
std::string FailedPath;
int32_t Threads = 10;
int32_t MaxMessagesPerConnection = 100;
uint8_t LogMode = kLogFile;
int32_t MaxMsgRetries = 5;
std::vector<std::string> AttachmentFolders;
TRelayTable Relays;
std::shared_ptr<TLiveRelaySettings> RelaySource;
uint32_t RetryDelay = 60;
uint32_t MaxRetryDelay = 3600;
uint32_t MaxTimeOut = 300;
uint32_t QueueLifetime = 432000;
bool Bounces = true;
uint32_t DelayWarning = 0;
std::string ServiceUser;
std::string MetricsFile;
std::vector<std::string> SettingsWarnings;
std::vector<std::string> SettingsErrors;

namespace {

std::optional<RegValue> Value(const TRegistry& store, const char* name) {
  try {
    return store.ReadValue(kSettingsKey, name);
  } catch (const Exception&) {
    return std::nullopt;  // unreadable: the value's default
  }
}

bool IsText(const RegValue& v) { return v.type == kRegSz || v.type == kRegExpandSz; }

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
  QueueLifetime = UnsignedSetting(store, "QueueLifetime", 432000);
  Bounces = UnsignedSetting(store, "Bounces", 1) != 0;
  DelayWarning = UnsignedSetting(store, "DelayWarning", 0);
}

void ResetRetrySettings() {
  RetryDelay = 60;
  MaxRetryDelay = 3600;
  MaxTimeOut = 300;
  QueueLifetime = 432000;
  Bounces = true;
  DelayWarning = 0;
}

}  // namespace

void WarnSetting(const TRegistry& store, const std::string& name, const RegValue& value, const std::string& def) {
  // Once per value: the check against the table may have named it already.
  const std::string start = "Setting \"" + name + "\"";
  for (const std::string& w : SettingsWarnings)
    if (StartsText(start, w)) return;
  SettingsWarnings.push_back(start + "=" + ShownValue(value) + " in " + store.Path() +
                             " is not valid; using the default " + def);
}

// A value of the wrong type, or outside the range of the table of known
// settings, gives the default (a value the table clamps, its nearest
// bound); the check of the whole file has reported it.
int32_t DWordSetting(const TRegistry& store, const char* name, int32_t def) {
  auto v = Value(store, name);
  if (!v || v->type != kRegDWord) return def;
  if (const TKnownSetting* known = FindKnownSetting(name); known && known->type == TSettingType::kDWord) {
    if (v->dword > known->high) return known->clamp ? static_cast<int32_t>(known->high) : def;
    if (v->dword < known->low) return known->clamp ? static_cast<int32_t>(known->low) : def;
  }
  return static_cast<int32_t>(v->dword);
}

std::string TextSetting(const TRegistry& store, const char* name, const std::string& def) {
  auto v = Value(store, name);
  if (!v || !IsText(*v)) return def;
  return v->text;
}

void ReadSettings() { ReadSettings(TRegistry()); }

void ReadSettings(const TRegistry& store) {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  SettingsWarnings.clear();
  SettingsErrors.clear();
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

  for (TSettingProblem& p : CheckSettings(store))
    (p.refusesStart ? SettingsErrors : SettingsWarnings).push_back(std::move(p.text));

  QuePath = TextSetting(store, "QuePath", "");
  FailedPath = QuePath + "/Failed";

  Threads = DWordSetting(store, "Threads", 10);
  MaxMessagesPerConnection = DWordSetting(store, "MaxMessagesPerConnection", 100);

  std::string mode = TextSetting(store, "EventLogging", "Message Log");
  LogMode = mode == "NT Event Log" ? kLogEvents : mode == "Both" ? kLogBoth : kLogFile;

  MaxMsgRetries = DWordSetting(store, "MaxMsgRetries", 5);
  AttachmentFolders = FolderList(Value(store, "AttachmentFolders"));
  ReadRetrySettings(store);
  ServiceUser = TextSetting(store, "ServiceUser", "");
  MetricsFile = TextSetting(store, "MetricsFile", "");
  if (!MetricsFile.starts_with('/')) MetricsFile.clear();  // reported by the check

  Relays = TRelayTable::Read(store);
  RelaySource = std::make_shared<TLiveRelaySettings>(store.Path());
}

void ResetSettings() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  QuePath.clear();
  FailedPath.clear();
  Threads = 10;
  MaxMessagesPerConnection = 100;
  LogMode = kLogFile;
  MaxMsgRetries = 5;
  AttachmentFolders.clear();
  ResetRetrySettings();
  ServiceUser.clear();
  MetricsFile.clear();
  SettingsWarnings.clear();
  SettingsErrors.clear();
  Relays = TRelayTable();
  RelaySource.reset();
}

}  // namespace tw
