/*
 * Waits on events and threads through file descriptors, and writes event-log reports and their
 * source registration. An event's descriptor is made on first use; each signal also raises a
 * counter that a successful wait reads, so the waiter sees memory written before the signal. For
 * the log, an EventKind becomes an event type and an event ID before the report goes out.
 */
#include "service/KernelObjects.h"

#include "base/Format.h"
#include "platform/EventLog.h"
#include "platform/SettingsStore.h"
#include "platform/SystemErrors.h"

namespace tw {

int TKernelObject::Handle() {
  // Several threads may use a new event at once (one signals, one waits).
  std::lock_guard<std::mutex> lock(lock_);
  // A failed creation leaves the handle negative, so the next call tries again.
  if (handle_ < 0) {
    handle_ = CreateHandle();
    if (handle_ < 0) throw EKernelObject(std::string("Can't create ") + ClassName());
  }
  return handle_;
}

int TEvent::CreateHandle() {
  try {
    signal_ = std::make_unique<TSignal>();
  } catch (const Exception&) {
    return -1;
  }
  return signal_->Fd();
}

void TEvent::Signal() {
  // Called for its side effect: signal_ is null until the handle has been created.
  Handle();
  // Must come before the descriptor is signalled: a waiter that woke first could load the old
  // count and have no ordering with the signaller's writes.
  signals_.fetch_add(1, std::memory_order_release);
  signal_->Signal();
}

void TWaitObject::Acquire() const {
  if (signals_) (void)signals_->load(std::memory_order_acquire);
  if (thread_) (void)thread_->Finished();
}

void TEvent::Reset() {
  Handle();
  signal_->Reset();
}

namespace {
uint32_t WaitFor(const std::vector<TWaitObject>& objects, bool all, uint32_t timeoutMs) {
  std::vector<int> fds;
  fds.reserve(objects.size());
  for (const TWaitObject& o : objects) fds.push_back(o.Fd());
  const uint32_t r = WaitForFds(fds, all, timeoutMs);
  // Results from the object count up name no object and are returned without an Acquire.
  if (r < objects.size()) {
    if (all) {
      for (const TWaitObject& o : objects) o.Acquire();
    } else {
      objects[r].Acquire();
    }
  }
  return r;
}
}  // namespace

uint32_t WaitForAny(const std::vector<TWaitObject>& objects, uint32_t timeoutMs) {
  return WaitFor(objects, false, timeoutMs);
}

uint32_t WaitForAll(const std::vector<TWaitObject>& objects, uint32_t timeoutMs) {
  return WaitFor(objects, true, timeoutMs);
}

uint16_t EventTypeOfKind(EventKind kind) {
  switch (kind) {
    case ekSuccess: return kEventSuccess;
    case ekInformation: return kEventInformation;
    case ekWarning: return kEventWarning;
    default: return kEventError;
  }
}

uint32_t EventIdOfKind(EventKind kind) {
  switch (kind) {
    case ekSuccess: return 0x00000104;
    case ekInformation: return 0x40000101;
    case ekWarning: return 0x80000102;
    case ekError: return 0xC0000103;
    default: return 0xC0000100;
  }
}

TEventLog::TEventLog(const std::string& sourceName) : sourceName_(sourceName.substr(0, kMaxSourceName)) {}

void TEventLog::Write(EventKind kind, const std::string& text) const {
  // A value cast from outside the enum is dropped here; the default branches would otherwise
  // report it as a service error.
  if (kind > ekServiceError) return;
  ReportSystemEvent(sourceName_, EventTypeOfKind(kind), EventIdOfKind(kind), text);
}

bool TEventLog::RegisterSource(const std::string& messageFile) const {
  try {
    TRegistry reg;
    // A plain string: the file stays readable, and nothing reads the value
    // as an expandable one on this system.
    reg.WriteString(SourceKey(), "EventMessageFile", messageFile);
    reg.WriteDWord(SourceKey(), "TypesSupported", 7);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TEventLog::UnregisterSource() const {
  try {
    return TRegistry().DeleteKey(SourceKey());
  } catch (const Exception&) {
    return false;
  }
}

// Code 1073 without a detail gives "The specified service already exists. ($431)"; a detail
// follows after a colon.
std::string LastErrorText() {
  uint32_t code = GetLastError();
  std::string text = SystemErrorText(code);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  std::string out = Format("%s ($%x)", text, code);
  if (!LastErrorDetail().empty()) out += ": " + LastErrorDetail();
  return out;
}

}  // namespace tw
