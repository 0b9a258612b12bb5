// The send worker: a thread of one slot that lives as long as the service
// and delivers the queued messages handed to it, one at a time, each
// through a mailer of its own. For each it logs the outcome, deletes a
// delivered pair, tells the queue table how the attempt ended and signals
// WorkerEnded. It then takes the next due message itself (the service's
// take function, which says none while the service is paused or stopping),
// and frees its slot only when there is none. Between messages it keeps the
// connection the last one left open (transport/ConnectionCache), for the
// next message to the same relay, until that has waited kConnectionIdleMs.
//
// A worker is cut off at service stop by its cancel signal: the send's waits
// end in ThreadCancelled and the worker unwinds without reporting to the
// table, the log or the slots. It keeps shared ownership of the table and of
// the event sink, so both stay valid until it has unwound.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "mailer/KnownSettings.h"  // kMaxWorkers
#include "service/KernelObjects.h"

namespace tw {

class TCustomMailer;
class TConnectionCache;
class TDeferredClose;
class TQManager;
struct TRecipientOutcome;
enum class TNotice;

// Seconds a pair waits after a shortage of descriptors or memory.
constexpr int32_t kShortageRetrySeconds = 3;
// Seconds between looks at a pair whose body file is not there yet.
constexpr int32_t kBodyWaitSeconds = 2;
// How long a worker keeps an idle connection open for its next message.
constexpr int64_t kConnectionIdleMs = 5000;

// Worker slots 1..kMaxWorkers (index 0 unused): 1 while a worker occupies the slot.
// Set busy only by the service thread; set free by the worker's end hook,
// by Start when a worker cannot be set up, and by ReleaseAllSlots at stop.
extern std::array<std::atomic<uint8_t>, kMaxWorkers + 1> WorkerSlots;
// Number of occupied slots.
extern std::atomic<int32_t> RunningWorkers;
// The copy of Threads taken at service start; at most kMaxWorkers, may be 0 or less.
extern int32_t WorkerCount;
// Guards every change of WorkerSlots and RunningWorkers.
std::recursive_mutex& WorkerLock();
// Signalled by a worker after each message it ends normally, so the main
// loop clears the settled entry and uses a freed slot at once. Manual
// reset: the main loop resets it.
TEvent& WorkerEnded();
// Frees every slot (after the stop sequence has cut the workers off).
void ReleaseAllSlots();

// Where workers and the watcher send the events they raise. Closed by the
// service at stop; a report after that is dropped, so nothing reaches a
// service object that may be gone.
class TEventSink {
 public:
  using Handler = std::function<void(EventKind kind, const std::string& text)>;
  explicit TEventSink(Handler handler) : handler_(std::move(handler)) {}
  void Report(EventKind kind, const std::string& text);
  void Close();

 private:
  std::mutex lock_;
  Handler handler_;
};

class TSMTPThread : public TThread {
 public:
  // The control file path of the next due message, now taken; empty when
  // none is due or none may be taken now.
  using TakeNextFn = std::function<std::string()>;

  // Starts the worker of `slot`, idle until a message is handed to it;
  // after each message it asks takeNext for the next one. A delivered
  // pair's files are freed through `closes` when one is given.
  // Raises Exception when no thread can be had.
  static std::shared_ptr<TSMTPThread> Start(int32_t slot, std::shared_ptr<TQManager> table,
                                            std::shared_ptr<TEventSink> events, TakeNextFn takeNext = nullptr,
                                            std::shared_ptr<TDeferredClose> closes = nullptr);
  ~TSMTPThread() override;

  // Takes the slot and gives the worker the control file `path` to send.
  // False (the slot left free) when the worker has ended.
  bool Hand(const std::string& path);
  // The worker holds a connection open for its next message.
  bool HoldsConnection() const { return holdsConnection_.load(std::memory_order_relaxed); }

  // Under WorkerLock: busy takes the slot and counts it, free releases it.
  // Each is done once: marking a slot that is already in that state changes
  // nothing, so RunningWorkers always counts the occupied slots.
  static void MarkSlot(int32_t slot, bool busy);

  // The mailer and the control file of the message being sent.
  std::unique_ptr<TCustomMailer> Mailer;
  std::string IniPath;
  int32_t SlotNumber = 0;

 protected:
  TSMTPThread(std::shared_ptr<TQManager> table, std::shared_ptr<TEventSink> events);
  void Execute() override;

 private:
  // How the attempt left the envelope's recipients.
  struct TAttemptCount {
    int due = 0;            // still due
    int deliveredEver = 0;  // delivered by this attempt or an earlier one
    int deliveredNow = 0;
    int failedNow = 0;
    int answeredNow = 0;  // due with a reply of their own
  };
  TAttemptCount CountOutcomes(const std::vector<TRecipientOutcome>& outcomes);

  // One message: sent, judged, reported.
  void Deliver(const std::string& path, TConnectionCache& connections);
  void Send();
  // Frees the slot and tells the main loop.
  void SlotDone();
  // The next message to send without waiting for the main loop; empty when
  // there is none (or the take failed, which is reported).
  std::string TakeNext();
  static void ThreadDone(TThread& thread);
  // A failed attempt that did not count: a body not written yet, or a
  // shortage of descriptors or memory; the entry postponed. False otherwise.
  bool NotYetDue(const std::string& name);
  // Tells the sender about the recipients the notice is for (those failed
  // now, or those still due), and makes the notification due at once.
  void Notify(TNotice notice);
  // Once the pair is DelayWarning old: one warning about those still due.
  void WarnOfDelay();
  // The success line: the summary, then the recipients refused for good.
  void LogDelivered(const std::string& name);
  // Success line, pair deleted, entry done.
  void Delivered(const std::string& name);
  // Writes the recipients' states into the control file; false (after its
  // error line) when it cannot.
  bool Record(const std::string& name);
  // Recipients still due: their line (when they had replies of their own),
  // then the failed attempt counted.
  void Deferred(const std::string& name, bool ownReplies);
  void Failed(const std::string& name, bool permanent = false);
  void FailedByError(const std::string& name, bool permanent = false);
  void NoteFailure(const std::string& name, const std::string& line);
  // False (after its error line) when the file could not be deleted.
  bool Erase(const std::string& path);
  // One activity-log line; when the log cannot take it, an event instead.
  void Log(const std::string& line, EventKind kind);
  void Event(const char* className, const std::string& message);

  std::shared_ptr<TQManager> table_;
  std::shared_ptr<TEventSink> events_;
  std::mutex handLock_;  // guards handed_ and the reset of work_
  std::string handed_;   // the next control file; empty: none
  TEvent work_;          // signalled while a message is handed
  std::atomic<bool> holdsConnection_{false};
  // MaxMessagesPerConnection when the worker was made: the settings are the
  // dispatcher's to read, and a worker may start while they are reset.
  int32_t maxMessagesPerConnection_ = 0;
  TakeNextFn takeNext_;
  std::shared_ptr<TDeferredClose> closes_;
};

}  // namespace tw
