#include "delivery/SendWorker.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "delivery/ActivityLog.h"
#include "delivery/Journal.h"
#include "delivery/Metrics.h"
#include "delivery/QueueTable.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "platform/Files.h"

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

void TEventSink::Report(uint8_t kind, const std::string& text) {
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

namespace {

const char* ClassOf(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return "Exception";
}

}  // namespace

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

std::shared_ptr<TSMTPThread> TSMTPThread::Start(const std::string& path, int32_t slot,
                                                std::shared_ptr<TQManager> table,
                                                std::shared_ptr<TEventSink> events) {
  std::shared_ptr<TSMTPThread> w;
  bool marked = false;
  try {
    w.reset(new TSMTPThread(table, std::move(events)));
    MarkSlot(slot, true);
    marked = true;
    w->FreeOnTerminate = true;
    w->SlotNumber = slot;
    w->OnTerminate = &TSMTPThread::ThreadDone;
    w->IniPath = path;
    w->Mailer = std::make_unique<TCustomMailer>();
    // A producer's pair is read with the producer's rights.
    w->Mailer->ReadAsOwner = true;
    w->Mailer->AttachmentFolders = AttachmentFolders;
    w->Mailer->Relays = &Relays;
    w->Mailer->RelaySource = RelaySource;
    w->Resume();
    return w;
  } catch (const std::exception&) {
    try {
      if (table) table->SetState(ExtractFileName(path), qsFailed);
    } catch (...) {
      // Already failing: the entry stays as it was and is found again.
    }
    if (w) w->Mailer.reset();
    if (marked) MarkSlot(slot, false);
    return nullptr;
  }
}

void TSMTPThread::Execute() {
  const std::string name = ExtractFileName(IniPath);
  Mailer->SetQueueFileName(IniPath);
  Mailer->MaxTimeOut = static_cast<int32_t>(std::min<uint32_t>(MaxTimeOut, INT32_MAX));
  bool ok = false;
  try {
    ok = Mailer->SendMail();
  } catch (const std::exception&) {
    CancellationPoint();
    FailedByError(name);
    return;
  }
  // A stop that came during the send ends the worker here, before it
  // reports anything; but a message the server accepted is reported and its
  // pair deleted first (the stop waits for that), or it would go twice.
  if (!ok) CancellationPoint();
  if (ok)
    Delivered(name);
  else
    Failed(name);
}

void TSMTPThread::Delivered(const std::string& name) {
  // The message has left: whatever the log does, the pair goes and the
  // entry is done, so it is never sent twice.
  std::string refused;
  for (const auto& r : Mailer->RefusedRecipients) refused += (refused.empty() ? " Refused: " : "; ") + r;
  const std::string line = "Success: (" + name + ") " + Mailer->MessageSummary + refused;
  try {
    WriteLog(line, ekInformation);
  } catch (const std::exception& e) {
    Event(ClassOf(e), e.what());
  }
  Metrics().Count("delivered", Mailer->AttemptHosts);
  JournalActivity({line, name, Trim(Mailer->AttemptHosts), "delivered", "", false});
  const bool erased = Erase(IniPath);
  Erase(ResolveNameCase(ChangeFileExt(IniPath, "tmp")));
  // A control file left behind would be found and sent again.
  if (erased || !FileExists(IniPath))
    table_->SetState(name, qsDone);
  else
    table_->KeepOut(name);
}

// The worker's line goes before the table hears of the failure, so that it
// comes before the table's own line for a pair moved to Failed/.
void TSMTPThread::Failed(const std::string& name) {
  NoteFailure(name, "Send Failure (" + name + ")" + " Reason: " + Mailer->LastResponse);
  try {
    WriteLog("Send Failure (" + name + ")" + " Reason: " + Mailer->LastResponse, ekError);
  } catch (const std::exception&) {
    FailedByError(name, Mailer->PermanentFailure);
    return;
  }
  table_->SetFailed(name, Mailer->LastResponse, Mailer->PermanentFailure);
}

void TSMTPThread::FailedByError(const std::string& name, bool permanent) {
  NoteFailure(name, "Send Failure (" + name + ")" + " // Reason: " + Mailer->LastResponse);
  try {
    WriteLog("Send Failure (" + name + ")" + " // Reason: " + Mailer->LastResponse, ekError);
  } catch (const std::exception& e) {
    // The log cannot take the line; the event log gets the reason instead.
    Event(ClassOf(e), e.what());
  }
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
    EraseFile(path);
    return true;
  } catch (const Exception& e) {
    try {
      WriteLog("Unable to erase file " + path + " " + e.Message(), ekError);
    } catch (const std::exception& logError) {
      Event(ClassOf(logError), logError.what());
    }
  }
  return false;
}

void TSMTPThread::Event(const char* className, const std::string& message) {
  if (events_) events_->Report(ekServiceError, Format("%s raised: %s", className, message));
}

void TSMTPThread::ThreadDone(TThread& thread) {
  auto& self = static_cast<TSMTPThread&>(thread);
  MarkSlot(self.SlotNumber, false);
  self.Mailer.reset();
  WorkerEnded().Signal();
}

}  // namespace tw
