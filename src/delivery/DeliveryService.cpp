#include "delivery/DeliveryService.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "base/Waitable.h"
#include "delivery/ActivityLog.h"
#include "delivery/FolderWatcher.h"
#include "delivery/Metrics.h"
#include "delivery/Notifications.h"
#include "delivery/QueueCleanup.h"
#include "delivery/QueueTable.h"
#include "delivery/Settings.h"
#include "mailer/QueueTools.h"
#include "platform/ChangeNotify.h"
#include "platform/DeferredClose.h"
#include "platform/Files.h"
#include "platform/MessagePump.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

// A rescan of the folder, and the flush request when one has been left
// there: taken (removed) first, so a request that comes during the pass
// is seen by the next one.
void ScanAndFlush(TQManager& table, TEvent& flushed, const std::string& dir) {
  const bool flush = TakeFlushRequest(dir);
  table.Scan();
  if (flush) {
    table.MakeAllDue();
    flushed.Signal();
  }
}

// What the watcher saw: the new names alone, or the whole folder when
// events were lost. The flush request is looked for only when its name came.
void TakeChanges(TQManager& table, TEvent& flushed, const std::string& dir,
                 const TFileChangeNotification::Changes& changes) {
  if (changes.all) {
    ScanAndFlush(table, flushed, dir);
    return;
  }
  bool flush = false;
  for (const TNameChange& c : changes.names) flush = flush || (!c.gone && c.name == kFlushTriggerName);
  if (flush) flush = TakeFlushRequest(dir);
  table.NamesChanged(changes.names);
  if (flush) {
    table.MakeAllDue();
    flushed.Signal();
  }
}

// The path of the lowest ready entry, now taken; a control file that has
// gone meanwhile settles its entry as done. Empty when none is ready.
std::string TakeDuePath(TQManager& table) {
  for (;;) {
    std::string name = table.TakeNext();
    if (name.empty()) return name;
    std::string path = table.Directory + "/" + name;
    if (FileExists(path)) return path;
    table.SetState(name, qsDone);
  }
}

}  // namespace

// A worker's own take of its next message, under the rules of a dispatch
// pass: nothing while the service is paused or stopping. The service is
// looked at under lock_, which Shut takes, so no take reaches a service
// that has gone.
class TWorkerTake {
 public:
  TWorkerTake(const TService& service, std::shared_ptr<TQManager> table)
      : service_(&service), table_(std::move(table)) {}

  std::string Take() {
    std::lock_guard<std::mutex> g(lock_);
    if (!Open()) return {};
    std::string path = TakeDuePath(*table_);
    // A pause that came during the take may have been reported already:
    // the entry goes back, so nothing starts after that report.
    if (path.empty() || Open()) return path;
    table_->SetState(ExtractFileName(path), qsReady);
    return {};
  }

  void Shut() {
    std::lock_guard<std::mutex> g(lock_);
    service_ = nullptr;
  }

 private:
  bool Open() const { return service_ && !service_->Paused() && !service_->Terminated(); }

  std::mutex lock_;
  const TService* service_;  // null once shut
  std::shared_ptr<TQManager> table_;
};

TSpoolrunService::TSpoolrunService(const std::string& serviceName, const std::string& displayName)
    : TService(serviceName, displayName) {}

TSpoolrunService::~TSpoolrunService() {
  // A service thread cut off before its stop sequence left the take open;
  // no worker may look at this object once it is gone.
  if (take_) take_->Shut();
  StopEvent.Signal();
  TerminateAndWait();
}

void TSpoolrunService::ReportError(const std::exception& e) {
  LogEvent(ekServiceError, Format("%s raised: %s", ClassOf(e), e.what()));
}

bool TSpoolrunService::StartDelivery() {
  // Nothing the service creates is writable beyond its group, or readable
  // by others, whatever umask it was started with.
  ::umask(kServiceUmask);
  ReadSettings();
  if (DebugMode) LogEvent(ekInformation, "Settings file: " + TRegistry::DefaultPath());
  for (const std::string& w : SettingsWarnings) LogEvent(ekWarning, w);
  WorkerCount = Threads;
  if (QuePath.empty()) {
    // The design's text, then what a Linux operator does about it.
    const std::string file = TRegistry::DefaultPath();
    std::string help = " Set QuePath in " + file + ": sudo tarnwick-queue --set QuePath=/var/spool/tarnwick";
    if (::access(file.c_str(), R_OK) != 0)
      help = " The settings file " + file + " cannot be read: " + std::strerror(errno);
    LogEvent(ekServiceError,
             "Tarnwick could not start. QueuePath has not been set. Run Brivel to configure Tarnwick." + help);
    return false;
  }
  if (!SettingsErrors.empty()) {
    for (const std::string& e : SettingsErrors) LogEvent(ekServiceError, "Tarnwick could not start. " + e);
    return false;
  }
  // A queue the service cannot use, or one another service works on, stops
  // the start here, before anything is read or sent.
  if (const std::string problem = QueueFolderProblem(QuePath, FailedPath); !problem.empty()) {
    LogEvent(ekServiceError, "Tarnwick could not start: " + problem);
    return false;
  }
  pid_t holder = 0;
  std::string lockError;
  if (!queueLock_.Acquire(QuePath, holder, lockError)) {
    LogEvent(ekServiceError,
             lockError.empty() ? QueueInUseText(QuePath, holder) : "Tarnwick could not start: " + lockError);
    return false;
  }
  // Temporary files go to a folder of the queue's own, emptied of what a
  // run killed half-way left. Without it they go where TMPDIR says.
  const std::string tempFolder = QuePath + "/" + kTempFolderName;
  if (const std::string problem = PrepareTempFolder(tempFolder); !problem.empty())
    LogEvent(ekServiceError, "Tarnwick: " + problem);
  else
    SetTempFolder(tempFolder);
  // A password the settings file may not hold is refused, and said so.
  for (const std::string& refusal : Relays.Refusals()) LogEvent(ekServiceError, refusal);
  // Workers and the watcher report their events through the sink, which the
  // stop sequence closes, so no event of theirs reaches this object after
  // the stop. Their activity-log lines do not pass it: WriteLog hands error
  // lines in modes 1 and 2 to the first service directly (THREADS.md).
  events_ = std::make_shared<TEventSink>([this](EventKind kind, const std::string& text) { LogEvent(kind, text); });
  try {
    auto table = std::make_shared<TQManager>();
    table->Directory = QuePath;
    table->OnEntryError = [sink = events_](const std::string& text) { sink->Report(ekServiceError, text); };
    table->OnGivenUp = [sink = events_](const std::string& text) { sink->Report(ekError, text); };
    table->OnEntryAdded = [added = entryAdded_] { added->Signal(); };
    // The table calls it itself, so it outlives the call.
    table->OnExpired = [t = table.get(), sink = events_](const std::string& control, const std::string& reason) {
      const TNoticeResult notice = NotifySender(control, DueRecipients(control, reason), TNotice::kExpired);
      try {
        if (!notice.line.empty()) WriteLog(notice.line, ekInformation);
      } catch (const std::exception& e) {
        sink->Report(ekServiceError, Format("%s raised: %s", ClassOf(e), e.what()));
      }
      if (!notice.queued.empty()) t->MakeDue(notice.queued);
    };
    if (OnTableCreated) OnTableCreated(*table);
    table_ = table;
    take_ = std::make_shared<TWorkerTake>(*this, table);
    closes_ = std::make_shared<TDeferredClose>();
    // The watch is armed before the first scan, so a pair that arrives
    // while the folder is being listed still triggers a rescan.
    watcher_ = TFileChangeNotification::CreateForNames(
        QuePath,
        [table, flushed = flushed_, dir = QuePath](const TFileChangeNotification::Changes& changes) {
          TakeChanges(*table, *flushed, dir, changes);
        },
        [sink = events_](const std::string& cls, const std::string& msg) {
          sink->Report(ekServiceError, Format("%s raised: %s", cls, msg));
        });
    ScanAndFlush(*table_, *flushed_, QuePath);
  } catch (const std::exception& e) {
    ReportError(e);
    return false;
  }
  Metrics().Reset();
  LogEvent(ekInformation, "Tarnwick Service Started");
  return true;
}

void TSpoolrunService::Execute() {
  if (!StartDelivery()) {
    ExitCode = kExitRefusedStart;
    // A refused start leaves nothing running behind it.
    if (watcher_) watcher_->Cancel();
    watcher_.reset();
    table_.reset();
    if (events_) events_->Close();
    queueLock_.Release();
    Stop();
    return;
  }
  MainLoop();
  StopDelivery();
}

void TSpoolrunService::BeforeInstall() {
  ReadSettings();
  for (const std::string& w : SettingsWarnings) ShowText("Warning: " + w);
  ReadWritePaths.clear();
  // The queue folder holds the service's temporary files too.
  if (!QuePath.empty()) ReadWritePaths.push_back(QuePath);
  // The metrics file is replaced by a rename in its folder.
  if (!MetricsFile.empty()) {
    const size_t slash = MetricsFile.rfind('/');  // the setting is a full path
    ReadWritePaths.push_back(slash == 0 ? std::string("/") : MetricsFile.substr(0, slash));
  }
  Documentation = {"man:tarnwick(8)", "man:tarnwick-queue(1)"};
  // /var/lib/tarnwick: the service's own state (relay tokens).
  StateDirectory = "tarnwick";
  // "user" or "user:group"; the group defaults to the user's own.
  size_t colon = ServiceUser.find(':');
  AccountName = ServiceUser.substr(0, colon);
  GroupName = colon == std::string::npos ? std::string() : ServiceUser.substr(colon + 1);
  if (!AccountName.empty() && GroupName.empty()) {
    GroupName = AccountName;
    if (const struct passwd* pw = ::getpwnam(AccountName.c_str()))
      if (const struct group* gr = ::getgrgid(pw->pw_gid)) GroupName = gr->gr_name;
  }
}

void TSpoolrunService::MainLoop() {
  try {
    uint32_t wait = 0;  // the first scan may have found pairs that are due
    for (;;) {
      uint32_t r = WaitForAny({StopEvent, WorkerEnded(), *entryAdded_, *flushed_}, wait);
      if (r == 0) break;
      // Held here while paused, where no lock is held, so that no pass
      // starts after the pause has been reported.
      if (!PauseGate()) break;
      // Reset before the pass: a worker ending, an entry added or a flush
      // during it signals again.
      WorkerEnded().Reset();
      entryAdded_->Reset();
      flushed_->Reset();
      wait = WaitTime;
      if (!MetricsFile.empty()) wait = std::min<uint32_t>(wait, WriteMetricsWhenDue());
      if (std::chrono::steady_clock::now() >= nextCleanUp_) {
        CleanUp();
        nextCleanUp_ = std::chrono::steady_clock::now() + std::chrono::seconds(kCleanUpIntervalSeconds);
      }
      // Every pass clears what the workers settled and ages the rest, also
      // while all of them are busy: they take the next ready entry
      // themselves. Without workers (Threads 0) nothing advances.
      if (WorkerCount > 0) {
        table_->Advance();
        if (RunningWorkers.load() < WorkerCount) DispatchWorkers();
        const int64_t due = table_->NextDueMs();
        if (due >= 0 && due < wait) wait = static_cast<uint32_t>(due);
      }
      passes_.fetch_add(1, std::memory_order_release);
    }
  } catch (const std::exception& e) {
    ReportError(e);
  }
}

uint32_t TSpoolrunService::WriteMetricsWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextMetrics_) {
    nextMetrics_ = now + std::chrono::seconds(kMetricsIntervalSeconds);
    const std::string error = Metrics().WriteFile(MetricsFile, QuePath);
    // Said once, not every few seconds, and again after it worked.
    if (!error.empty() && error != metricsError_) LogEvent(ekError, error);
    metricsError_ = error;
  }
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(nextMetrics_ - now).count() + 1);
}

void TSpoolrunService::CleanUp() {
  try {
    for (const auto& line : CleanQueueFolder(QuePath, FailedPath, std::time(nullptr))) {
      try {
        WriteLog(line, ekError);
      } catch (const std::exception& e) {
        ReportError(e);
      }
    }
  } catch (const std::exception& e) {
    ReportError(e);
  }
}

void TSpoolrunService::DispatchWorkers() {
  try {
    if (WorkerCount <= 0) return;
    int32_t last = WorkerCount > kMaxWorkers ? kMaxWorkers : WorkerCount;
    // Free workers that hold a connection open come first, so the next
    // message goes over one of those rather than a new one.
    std::vector<int32_t> order;
    for (int pass = 0; pass < 2; ++pass)
      for (int32_t s = 1; s <= last; ++s) {
        const bool holds = workers_[s] && workers_[s]->HoldsConnection();
        if (holds == (pass == 0)) order.push_back(s);
      }
    for (int32_t s : order) {
      // No pause between slots: a fixed sleep per slot would cap the pass
      // at about 16 starts per 48 ms, well below what the workers can send.
      PumpMessages();
      if (WorkerSlots[s].load() != 0) continue;
      if (!workers_[s] || workers_[s]->Finished()) {
        try {
          workers_[s] = TSMTPThread::Start(
              s, table_, events_, [take = take_] { return take->Take(); }, closes_);
        } catch (const std::exception& e) {
          // No thread to be had (descriptors, memory): the host's passing
          // problem; the next pass tries again.
          workers_[s].reset();
          ReportError(e);
          continue;
        }
      }
      const std::string path = TakeDuePath(*table_);
      if (path.empty()) return;
      if (!workers_[s]->Hand(path)) table_->Postpone(ExtractFileName(path), kShortageRetrySeconds);
    }
  } catch (const std::exception& e) {
    ReportError(e);
  }
}

void TSpoolrunService::StopDelivery() {
  // Cut the watcher and every live worker off; none of them waits for its
  // send to end. Their objects keep the table alive until they unwound.
  // Each step runs whatever the one before it met: a stop must always end
  // with the service stopped, so the errors of each are dropped.
  std::vector<std::shared_ptr<const TSignal>> ends;
  try {
    // No worker takes another message from here on.
    if (take_) take_->Shut();
  } catch (...) {
  }
  try {
    if (watcher_) {
      watcher_->Terminate();
      watcher_->Cancel();
      ends.push_back(watcher_->EndSignal());
    }
  } catch (...) {
  }
  try {
    for (int s = 1; s <= kMaxWorkers; ++s) {
      if (auto& w = workers_[s]) {
        w->Terminate();
        w->Cancel();
        ends.push_back(w->EndSignal());
      }
      workers_[s].reset();
    }
  } catch (...) {
  }
  // Unwinding takes milliseconds: it lets the process end without a thread
  // still running in objects that are about to go.
  try {
    std::vector<int> fds;
    fds.reserve(ends.size());
    for (auto& e : ends) fds.push_back(e->Fd());
    if (!fds.empty()) WaitForFds(fds, true, UnwindWaitMs);
  } catch (...) {
  }
  try {
    if (events_) events_->Close();
    // Cancelled workers never reach their end hook; their slots are free
    // for the next start.
    ReleaseAllSlots();
    watcher_.reset();
    take_.reset();
    // The last share, once the workers have unwound, closes what waits.
    closes_.reset();
    table_.reset();
    SetTempFolder(std::string());
    queueLock_.Release();
  } catch (...) {
  }
  try {
    LogEvent(ekInformation, "Tarnwick Service Stopped");
  } catch (...) {
  }
}

}  // namespace tw
