#include "delivery/Settings.h"

#include <optional>

#include "base/Exception.h"
#include "platform/SettingsStore.h"

namespace tw {

std::string QuePath;
std::string FailedPath;
int32_t Threads = 10;
uint8_t LogMode = kLogFile;
int32_t MaxMsgRetries = 5;
TRelayTable Relays;
uint32_t RetryDelay = 60;
uint32_t MaxRetryDelay = 3600;
uint32_t MaxTimeOut = 300;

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

int32_t DWordOr(const std::optional<RegValue>& v, int32_t def) {
  if (!v || v->type != kRegDWord) return def;
  return static_cast<int32_t>(v->dword);
}

uint32_t UnsignedOr(const std::optional<RegValue>& v, uint32_t def) {
  if (!v || v->type != kRegDWord) return def;
  return static_cast<uint32_t>(v->dword);
}

void ReadRetrySettings(const TRegistry& store) {
  RetryDelay = UnsignedOr(Value(store, "RetryDelay"), 60);
  MaxRetryDelay = UnsignedOr(Value(store, "MaxRetryDelay"), 3600);
  MaxTimeOut = UnsignedOr(Value(store, "MaxTimeOut"), 300);
}

void ResetRetrySettings() {
  RetryDelay = 60;
  MaxRetryDelay = 3600;
  MaxTimeOut = 300;
}

}  // namespace

void ReadSettings() { ReadSettings(TRegistry()); }

void ReadSettings(const TRegistry& store) {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  bool open = false;
  try {
    open = store.KeyExists(kSettingsKey);
  } catch (const Exception&) {
    open = false;
  }
  if (!open) return;

  auto que = Value(store, "QuePath");
  QuePath = que && IsText(*que) ? que->text : std::string();
  FailedPath = QuePath + "/Failed";

  Threads = DWordOr(Value(store, "Threads"), 10);
  if (Threads > kMaxThreads) Threads = kMaxThreads;

  auto ev = Value(store, "EventLogging");
  std::string mode = !ev ? std::string() : IsText(*ev) ? ev->text : std::string("Message Log");
  LogMode = mode == "NT Event Log" ? kLogEvents : mode == "Both" ? kLogBoth : kLogFile;

  MaxMsgRetries = DWordOr(Value(store, "MaxMsgRetries"), 5);
  ReadRetrySettings(store);

  Relays = TRelayTable::Read(store);
}

void ResetSettings() {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  QuePath.clear();
  FailedPath.clear();
  Threads = 10;
  LogMode = kLogFile;
  MaxMsgRetries = 5;
  ResetRetrySettings();
  Relays = TRelayTable();
}

}  // namespace tw
