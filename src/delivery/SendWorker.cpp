#include "delivery/SendWorker.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "delivery/ActivityLog.h"
#include "delivery/Journal.h"
#include "delivery/Metrics.h"
#include "delivery/Notifications.h"
#include "delivery/QueueTable.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "mailer/RecipientStates.h"
#include "platform/DeferredClose.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "transport/ConnectionCache.h"

namespace tw {

std::array<std::atomic<uint8_t>, kMaxWorkers + 1> WorkerSlots{};
std::atomic<int32_t> RunningWorkers{0};
int32_t WorkerCount = 0;

std::recursive_mutex& WorkerLock() {
  static std::recursive_mutex lock;
  return lock;
}

TEvent& WorkerEnded() {
  static TEvent event;
  return event;
}

void ReleaseAllSlots() {
  std::lock_guard<std::recursive_mutex> g(WorkerLock());
  for (auto& s : WorkerSlots) s.store(0);
  RunningWorkers.store(0);
}

void TEventSink::Report(EventKind kind, const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  if (!handler_) return;
  try {
    handler_(kind, text);
  } catch (...) {
    // Reporting is the last resort; its own failure is not reported.
  }
}

void TEventSink::Close() {
  std::lock_guard<std::mutex> g(lock_);
  handler_ = nullptr;
}

void TSMTPThread::MarkSlot(int32_t slot, bool busy) {
  if (slot < 1 || slot > kMaxWorkers) return;
  std::lock_guard<std::recursive_mutex> g(WorkerLock());
  uint8_t want = busy ? 1 : 0;
  if (WorkerSlots[slot].load() == want) return;
  WorkerSlots[slot].store(want);
  RunningWorkers.fetch_add(busy ? 1 : -1);
}

TSMTPThread::TSMTPThread(std::shared_ptr<TQManager> table, std::shared_ptr<TEventSink> events)
    : table_(std::move(table)), events_(std::move(events)) {}

TSMTPThread::~TSMTPThread() { TerminateAndWait(); }

std::shared_ptr<TSMTPThread> TSMTPThread::Start(int32_t slot, std::shared_ptr<TQManager> table,
                                                std::shared_ptr<TEventSink> events, TakeNextFn takeNext,
                                                std::shared_ptr<TDeferredClose> closes) {
  std::shared_ptr<TSMTPThread> w(new TSMTPThread(std::move(table), std::move(events)));
  w->SlotNumber = slot;
  w->takeNext_ = std::move(takeNext);
  w->closes_ = std::move(closes);
  w->maxMessagesPerConnection_ = MaxMessagesPerConnection;
  // Runs only when the body ends other than by cancellation: the slot of a
  // message it was sending is freed.
  w->OnTerminate = &TSMTPThread::ThreadDone;
  w->Resume();
  return w;
}

bool TSMTPThread::Hand(const std::string& path) {
  if (Finished() || Terminated()) return false;
  MarkSlot(SlotNumber, true);
  std::lock_guard<std::mutex> g(handLock_);
  handed_ = path;
  work_.Signal();
  return true;
}

void TSMTPThread::Execute() {
  // Declared first: the kept connection is said goodbye to last, also when
  // the worker is cut off (its waits then end at once).
  TConnectionCache connections(maxMessagesPerConnection_, std::chrono::milliseconds(kConnectionIdleMs));
  while (!Terminated()) {
    std::string path;
    {
      std::lock_guard<std::mutex> g(handLock_);
      path.swap(handed_);
      if (path.empty()) work_.Reset();
    }
    if (path.empty()) {
      // Idle: wake for the next message, or to let the kept connection go
      // when it has waited long enough (and look again at least that often).
      const int64_t idle = connections.CloseIdle();
      holdsConnection_.store(connections.Holding(), std::memory_order_relaxed);
      WaitForAny({work_}, static_cast<uint32_t>(idle > 0 ? idle : kConnectionIdleMs));
      continue;
    }
    // The slot stays taken while there is more to send, so a backlog does
    // not wait for a pass of the main loop between two messages.
    do {
      Deliver(path, connections);
      holdsConnection_.store(connections.Holding(), std::memory_order_relaxed);
      path = TakeNext();
      if (!path.empty() && (!table_ || table_->WantsAdvance())) WorkerEnded().Signal();
    } while (!path.empty());
    SlotDone();
  }
}

std::string TSMTPThread::TakeNext() {
  if (Terminated() || !takeNext_) return {};
  try {
    return takeNext_();
  } catch (const std::exception& e) {
    Event(ClassOf(e), e.what());
  }
  return {};
}

void TSMTPThread::Deliver(const std::string& path, TConnectionCache& connections) {
  IniPath = path;
  const std::string name = ExtractFileName(path);
  try {
    Mailer = std::make_unique<TCustomMailer>();
    // A producer's pair is read with the producer's rights.
    Mailer->ReadAsOwner = true;
    Mailer->AttachmentFolders = AttachmentFolders;
    Mailer->Relays = &Relays;
    Mailer->RelaySource = RelaySource;
    Mailer->Connections = &connections;
  } catch (const std::exception&) {
    // No memory for a mailer: the host's passing problem; the pair is
    // tried again soon, not counted.
    try {
      table_->Postpone(name, kShortageRetrySeconds);
    } catch (...) {
      // Already failing: the entry stays as it was and is found again.
    }
    Mailer.reset();
    return;
  }
  try {
    Send();
  } catch (const std::exception& e) {
    // Whatever the reporting met, the worker goes on with the next message.
    Event(ClassOf(e), e.what());
  }
  // Nothing of one message reaches the next.
  Mailer.reset();
}

void TSMTPThread::SlotDone() {
  MarkSlot(SlotNumber, false);
  WorkerEnded().Signal();
}

void TSMTPThread::Send() {
  const std::string name = ExtractFileName(IniPath);
  Mailer->SetQueueFileName(IniPath);
  Mailer->RequireWhole = table_ && table_->TakenWhole(name);
  // Found by the table, which knows the folder's bodies without listing it.
  if (table_) Mailer->BodyFile = table_->BodyFileOf(name);
  Mailer->MaxTimeOut = static_cast<int32_t>(std::min<uint32_t>(MaxTimeOut, INT32_MAX));
  bool ok = false;
  try {
    ok = Mailer->SendMail();
  } catch (const std::exception&) {
    CancellationPoint();
    FailedByError(name);
    return;
  }
  const TAttemptCount count = CountOutcomes(Mailer->Outcomes);
  // A stop that came during the send ends the worker here, before it
  // reports anything; but a message the server accepted is reported and its
  // pair deleted or its recipients recorded first (the stop waits for
  // that), or it would go twice.
  if (!ok) CancellationPoint();
  if (!ok && count.deliveredNow == 0 && NotYetDue(name)) return;
  if (Mailer->Outcomes.empty()) {
    // The message could not be made, or no host was reached before it:
    // the attempt failed as a whole.
    if (ok)
      Delivered(name);
    else
      Failed(name);
    return;
  }
  // Recipients refused for good: their sender is told, before the pair is
  // deleted or moved.
  if (count.failedNow > 0) Notify(TNotice::kFailed);
  if (count.due == 0) {
    // Everyone is settled: done when anyone got it, else failed for good.
    if (count.deliveredEver > 0) {
      Delivered(name);
    } else {
      Record(name);
      Failed(name, true);
    }
    return;
  }
  // Recipients still due: the pair stays with their states recorded, so
  // that those who got the message never get it again.
  if (!Record(name)) {
    if (count.deliveredNow > 0) {
      // Not recorded but partly delivered: never sent again to anyone.
      LogDelivered(name);
      table_->KeepOut(name);
      return;
    }
  }
  if (count.deliveredNow > 0) LogDelivered(name);
  WarnOfDelay();
  Deferred(name, count.deliveredNow > 0 || count.failedNow > 0 || count.answeredNow > 0);
}

void TSMTPThread::Notify(TNotice notice) {
  std::vector<TRecipientOutcome> about;
  for (const TRecipientOutcome& o : Mailer->Outcomes) {
    const bool wanted =
        notice == TNotice::kFailed ? o.Now && o.State == TRecipientState::kFailed : o.State == TRecipientState::kDue;
    if (wanted) about.push_back(o);
  }
  const TNoticeResult r = NotifySender(IniPath, about, notice);
  if (!r.line.empty()) Log(r.line, ekInformation);
  if (!r.queued.empty()) table_->MakeDue(r.queued);
}

void TSMTPThread::WarnOfDelay() {
  if (DelayWarning == 0 || !Bounces) return;
  TProfileFile ini;
  if (!ini.LoadFromFile(IniPath) || ini.Find(kDeliverySection, "Warned")) return;
  const int64_t now = std::time(nullptr);
  if (now - QueuedAtOf(ini, IniPath, now) < static_cast<int64_t>(DelayWarning)) return;
  // Noted first: a warning is sent once, even when the note is all that works.
  if (!WriteProfileString(IniPath, kDeliverySection, "Warned", IntToStr(now))) return;
  Notify(TNotice::kDelayed);
}

TSMTPThread::TAttemptCount TSMTPThread::CountOutcomes(const std::vector<TRecipientOutcome>& outcomes) {
  TAttemptCount c;
  for (const TRecipientOutcome& o : outcomes) {
    if (o.State == TRecipientState::kDue) ++c.due;
    if (o.State == TRecipientState::kDelivered) ++c.deliveredEver;
    if (!o.Now) continue;
    if (o.State == TRecipientState::kDelivered) ++c.deliveredNow;
    if (o.State == TRecipientState::kFailed) ++c.failedNow;
    // A recipient with a reply of its own (to its RCPT), not the message's.
    if (o.State == TRecipientState::kDue && o.Reply != Mailer->LastResponse) ++c.answeredNow;
  }
  return c;
}

bool TSMTPThread::NotYetDue(const std::string& name) {
  // A body that is not there yet beside a control file written moments
  // ago (by the change time, which a producer cannot set back): the
  // producer is still at work.
  // Taken at once for a mark that no longer held: it settles first,
  // uncounted, like any pair that may still be being written.
  if (Mailer->Unsettled) {
    table_->Postpone(name, kBodyWaitSeconds);
    return true;
  }
  if (Mailer->BodyMissing) {
    struct stat st {};
    const int64_t age = ::stat(IniPath.c_str(), &st) == 0 ? std::time(nullptr) - st.st_ctim.tv_sec : kSettleSeconds;
    if (age < kSettleSeconds) {
      // Looked at again soon; once the body is there it settles as usual.
      table_->Postpone(name, kBodyWaitSeconds);
      return true;
    }
  }
  if (!Mailer->Shortage) return false;
  // Out of descriptors or memory: the attempt is the host's problem, not
  // the pair's; tried again in seconds, and not counted.
  Log("Send Postponed (" + name + ") Reason: " + Mailer->LastResponse + " (out of local resources; not counted)",
      ekWarning);
  table_->Postpone(name, kShortageRetrySeconds);
  return true;
}

void TSMTPThread::LogDelivered(const std::string& name) {
  std::string refused;
  for (const auto& r : Mailer->RefusedRecipients) refused += (refused.empty() ? " Refused: " : "; ") + r;
  const std::string line = "Success: (" + name + ") " + Mailer->MessageSummary + refused;
  Log(line, ekInformation);
  Metrics().Count("delivered", Mailer->AttemptHosts);
  JournalActivity({line, name, Trim(Mailer->AttemptHosts), "delivered", "", false});
}

void TSMTPThread::Delivered(const std::string& name) {
  // The message has left: whatever the log does, the pair goes and the
  // entry is done, so it is never sent twice.
  LogDelivered(name);
  const bool erased = Erase(IniPath);
  // The body the send found (through the table's index), so a pair whose
  // body has gone does not make the folder be listed for it.
  Erase(Mailer->BodyFile.empty() ? ResolveNameCase(ChangeFileExt(IniPath, "tmp")) : Mailer->BodyFile);
  // A control file left behind would be found and sent again.
  if (erased || !FileExists(IniPath))
    table_->SetState(name, qsDone);
  else
    table_->KeepOut(name);
}

bool TSMTPThread::Record(const std::string& name) {
  try {
    RecordRecipientStates(IniPath, Mailer->Outcomes, Mailer->LastResponse);
    return true;
  } catch (const Exception& e) {
    Log("Unable to record the recipients of (" + name + ") " + e.Message(), ekError);
  }
  return false;
}

void TSMTPThread::Deferred(const std::string& name, bool ownReplies) {
  const std::string deferred = OutcomeList(Mailer->Outcomes, TRecipientState::kDue);
  // After a partial delivery the reason for the next attempt is the
  // deferred recipients' own.
  if (ownReplies) {
    Log("Deferred: (" + name + ") " + deferred, ekWarning);
  }
  bool delivered = false;
  for (const auto& o : Mailer->Outcomes) delivered |= o.Now && o.State == TRecipientState::kDelivered;
  if (delivered) {
    table_->SetFailed(name, deferred, false);
    return;
  }
  Failed(name);
}

// The worker's line goes before the table hears of the failure, so that it
// comes before the table's own line for a pair moved to Failed/.
void TSMTPThread::Failed(const std::string& name, bool permanent) {
  permanent = permanent || Mailer->PermanentFailure;
  // Recipients refused for good while others stay due are named too.
  std::string refused;
  if (!permanent)
    for (const auto& r : Mailer->RefusedRecipients) refused += (refused.empty() ? " Refused: " : "; ") + r;
  NoteFailure(name, "Send Failure (" + name + ")" + " Reason: " + Mailer->LastResponse + refused);
  try {
    WriteLog("Send Failure (" + name + ")" + " Reason: " + Mailer->LastResponse + refused, ekError);
  } catch (const std::exception&) {
    FailedByError(name, permanent);
    return;
  }
  table_->SetFailed(name, Mailer->LastResponse, permanent);
}

void TSMTPThread::FailedByError(const std::string& name, bool permanent) {
  NoteFailure(name, "Send Failure (" + name + ")" + " // Reason: " + Mailer->LastResponse);
  Log("Send Failure (" + name + ")" + " // Reason: " + Mailer->LastResponse, ekError);
  table_->SetFailed(name, Mailer->LastResponse, permanent);
}

// The failed attempt to the journal; its relay noted for the count of the
// outcome the queue table decides (deferred or failed).
void TSMTPThread::NoteFailure(const std::string& name, const std::string& line) {
  Metrics().NoteRelay(name, Mailer->AttemptHosts);
  JournalActivity({line, name, Trim(Mailer->AttemptHosts), "attempt-failed", Mailer->LastResponse, true});
}

bool TSMTPThread::Erase(const std::string& path) {
  try {
    if (closes_)
      closes_->Erase(path);
    else
      EraseFile(path);
    return true;
  } catch (const Exception& e) {
    Log("Unable to erase file " + path + " " + e.Message(), ekError);
  }
  return false;
}

void TSMTPThread::Log(const std::string& line, EventKind kind) {
  try {
    WriteLog(line, kind);
  } catch (const std::exception& e) {
    // The log cannot take the line; the event log gets the reason instead.
    Event(ClassOf(e), e.what());
  }
}

void TSMTPThread::Event(const char* className, const std::string& message) {
  if (events_) events_->Report(ekServiceError, Format("%s raised: %s", className, message));
}

void TSMTPThread::ThreadDone(TThread& thread) {
  auto& self = static_cast<TSMTPThread&>(thread);
  self.Mailer.reset();
  self.SlotDone();
}

}  // namespace tw
