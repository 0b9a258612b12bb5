// Kernel objects and the event log of the service host: waitable objects
// that own one descriptor (the manual-reset event), waits over several of
// them and over thread objects, the event-log writer with its event source
// key, and the text of the last error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Thread.h"
#include "base/Waitable.h"
#include "service/EventKind.h"

namespace tw {

// Raised when a kernel object cannot be created: "Can't create <class>".
TW_DECLARE_EXCEPTION(EKernelObject, Exception);

// An object that owns one waitable descriptor, created on first use.
class TKernelObject {
 public:
  TKernelObject() = default;
  virtual ~TKernelObject() = default;
  TKernelObject(const TKernelObject&) = delete;
  TKernelObject& operator=(const TKernelObject&) = delete;

  // The descriptor; creates the object when it has none yet. Raises
  // EKernelObject when that fails.
  int Handle();
  virtual const char* ClassName() const { return "TKernelObject"; }
  // Counts the signals with release order; a wait that saw the object
  // signalled reads it with acquire order, so what the signalling thread did
  // before is seen after the wait (a descriptor alone orders no memory).
  const std::atomic<uint64_t>& Signals() const { return signals_; }

  // Empty: unnamed. Named objects have no counterpart here; kept for callers.
  std::string Name;

 protected:
  std::atomic<uint64_t> signals_{0};
  // Creates the object and returns its descriptor, or -1. The descriptor is
  // owned by the derived class, which releases it when destroyed.
  virtual int CreateHandle() = 0;

 private:
  std::mutex lock_;
  int handle_ = -1;
};

// A manual-reset event, created non-signalled.
class TEvent : public TKernelObject {
 public:
  const char* ClassName() const override { return "TEvent"; }
  void Signal();
  void Reset();

 protected:
  int CreateHandle() override;

 private:
  std::unique_ptr<TSignal> signal_;
};

// One object of a wait: a kernel object (by its handle) or a thread object,
// which is signalled once its body has ended.
class TWaitObject {
 public:
  TWaitObject(TKernelObject& object)
      : fd_(object.Handle()), signals_(&object.Signals()) {}                     // NOLINT: implicit by design
  TWaitObject(const TThread& thread) : fd_(thread.EndFd()), thread_(&thread) {}  // NOLINT: implicit by design
  int Fd() const { return fd_; }
  // After a wait saw it signalled: takes the signaller's writes (acquire).
  void Acquire() const;

 private:
  int fd_;
  const std::atomic<uint64_t>* signals_ = nullptr;
  const TThread* thread_ = nullptr;
};

// 0 + index of a signalled object, kWaitTimeout (258) after timeoutMs
// (kInfinite allowed), or kWaitFailed. WaitForAll returns 0 once all are
// signalled together.
uint32_t WaitForAny(const std::vector<TWaitObject>& objects, uint32_t timeoutMs);
uint32_t WaitForAll(const std::vector<TWaitObject>& objects, uint32_t timeoutMs);

// Writer of one event source. Holds nothing open between writes, so any
// thread may write at any time.
class TEventLog {
 public:
  static constexpr size_t kMaxSourceName = 63;
  static constexpr const char* kSourceKeyPrefix =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

  explicit TEventLog(const std::string& sourceName);

  const std::string& SourceName() const { return sourceName_; }

  // One event of the kind's type and ID with text as its description;
  // a value above ekServiceError is ignored, and a sink that fails reports
  // nothing.
  void Write(EventKind kind, const std::string& text) const;
  // Writes the event source key in the settings store; false on failure.
  bool RegisterSource(const std::string& messageFile) const;
  // Deletes the event source key with its subkeys; false on failure.
  bool UnregisterSource() const;

  std::string SourceKey() const { return kSourceKeyPrefix + sourceName_; }

 private:
  std::string sourceName_;
};

// The event type and event ID of a kind.
uint16_t EventTypeOfKind(EventKind kind);
uint32_t EventIdOfKind(EventKind kind);

// The calling thread's last error as "<text> ($<code in hex>)".
std::string LastErrorText();

}  // namespace tw
