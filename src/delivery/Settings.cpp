#include "delivery/Settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "mailer/KnownSettings.h"
#include "platform/SettingsStore.h"

namespace tw {

std::string QuePath;
std::string FailedPath;
int32_t Threads;
int32_t MaxMessagesPerConnection;
uint8_t LogMode;
int32_t MaxMsgRetries;
std::vector<std::string> AttachmentFolders;
TRelayTable Relays;
std::shared_ptr<TLiveRelaySettings> RelaySource;
uint32_t RetryDelay;
uint32_t MaxRetryDelay;
uint32_t MaxTimeOut;
uint32_t QueueLifetime;
bool Bounces;
uint32_t DelayWarning;
std::string ServiceUser;
std::string MetricsFile;
std::vector<std::string> SettingsWarnings;
std::vector<std::string> SettingsErrors;

namespace {

// Texts the service derives a value from (LogMode, AttachmentFolders).
std::string EventLoggingText;
std::string AttachmentFoldersText;

// Each service setting and the variable it fills. The table of known
// settings (mailer/KnownSettings) gives its type, default and range, so a
// default is written once: there.
using TTarget = std::variant<std::string*, int32_t*, uint32_t*, bool*>;
struct TBinding {
  const char* name;
  TTarget target;
};

const TBinding kBindings[] = {
    {"QuePath", &QuePath},
    {"Threads", &Threads},
    {"MaxMessagesPerConnection", &MaxMessagesPerConnection},
    {"EventLogging", &EventLoggingText},
    {"MaxMsgRetries", &MaxMsgRetries},
    {"RetryDelay", &RetryDelay},
    {"MaxRetryDelay", &MaxRetryDelay},
    {"MaxTimeOut", &MaxTimeOut},
    {"QueueLifetime", &QueueLifetime},
    {"DelayWarning", &DelayWarning},
    {"Bounces", &Bounces},
    {"AttachmentFolders", &AttachmentFoldersText},
    {"ServiceUser", &ServiceUser},
    {"MetricsFile", &MetricsFile},
};

bool IsText(const RegValue& v) { return v.type == kRegSz || v.type == kRegExpandSz; }

const TKnownSetting& Row(const char* name) {
  const TKnownSetting* row = FindKnownSetting(name);
  if (!row) throw Exception(std::string("setting ") + name + " has no row in the table of known settings");
  return *row;
}

// Fills every bound variable from `value` (nothing: the default).
template <typename ValueOf>
void Fill(ValueOf value) {
  for (const TBinding& b : kBindings) {
    const TKnownSetting& row = Row(b.name);
    const std::optional<RegValue> v = value(b.name);
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *target = v && IsText(*v) ? v->text : std::string(row.def);
          } else {
            *target = static_cast<T>(NumberSetting(row, v));
          }
        },
        b.target);
  }
}

// The folders of "AttachmentFolders", blanks around each one dropped.
std::vector<std::string> FolderList(const std::string& text) {
  std::vector<std::string> folders;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::string folder = Trim(text.substr(at, end - at));
    if (!folder.empty()) folders.push_back(std::move(folder));
    at = end + 1;
  }
  return folders;
}

// The values made from the bound ones.
void Derive() {
  LogMode = EventLoggingText == "NT Event Log" ? kLogEvents : EventLoggingText == "Both" ? kLogBoth : kLogFile;
  AttachmentFolders = FolderList(AttachmentFoldersText);
  if (!MetricsFile.starts_with('/')) MetricsFile.clear();  // reported by the check
}

void PutDefaults() {
  Fill([](const char*) { return std::optional<RegValue>(); });
  Derive();
  FailedPath.clear();
}

// The values a process starts with, before any read.
[[maybe_unused]] const bool kDefaultsPut = (PutDefaults(), true);

}  // namespace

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

  Fill([&](const char* name) -> std::optional<RegValue> {
    try {
      return store.ReadValue(kSettingsKey, name);
    } catch (const Exception&) {
      return std::nullopt;  // unreadable: the value's default
    }
  });
  Derive();
  FailedPath = QuePath + "/Failed";

  Relays = TRelayTable::Read(store);
  RelaySource = std::make_shared<TLiveRelaySettings>(store.Path());
}

void ResetSettings() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  PutDefaults();
  SettingsWarnings.clear();
  SettingsErrors.clear();
  Relays = TRelayTable();
  RelaySource.reset();
}

}  // namespace tw
