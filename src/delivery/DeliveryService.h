// The delivery service: the service object whose thread body reads the
// settings, fills the queue table, starts the directory watcher and then
// hands ready entries to send workers until the service is told to stop.
//
// Its threads (service, watcher, workers, lookups, watchdog), its locks,
// what each guards and the order they nest in: THREADS.md beside this file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "delivery/QueueStartChecks.h"
#include "delivery/SendWorker.h"
#include "service/Service.h"

namespace tw {

class TDeferredClose;
class TFileChangeNotification;
class TQManager;
class TWorkerTake;

// The file creation mask the service sets when it starts.
constexpr unsigned kServiceUmask = 027;

class TSpoolrunService : public TService {
 public:
  TSpoolrunService(const std::string& serviceName, const std::string& displayName);
  ~TSpoolrunService() override;

  // The start routine: settings, table, watcher, first scan. False when the
  // start is refused (the reason has been reported as an event).
  bool StartDelivery();
  // One dispatch pass: a worker for each free slot while entries are ready.
  void DispatchWorkers();
  // The unit's account (ServiceUser) and the queue folder it writes into.
  void BeforeInstall() override;

  // The exit code of a refused start (EX_CONFIG: the settings do not let
  // the service run).
  static constexpr uint32_t kExitRefusedStart = 78;

  // Longest sleep of the main loop between passes; it wakes sooner when an
  // entry falls due, a worker ends or an entry is added.
  uint32_t WaitTime = 5000;
  // How long the stop sequence lets cancelled threads unwind before it goes
  // on (they do not wait for a send; this only covers their unwinding).
  uint32_t UnwindWaitMs = 2000;
  // Called with the new table before the first scan; tests use it to put in
  // their own clock.
  std::function<void(TQManager&)> OnTableCreated;
  // Passes of the main loop completed so far. Whatever a pass does with the
  // queue as it was when the pass began is done once Passes() has grown by
  // two, so tests that check that nothing happened wait for passes.
  uint64_t Passes() const { return passes_.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  void MainLoop();
  std::atomic<uint64_t> passes_{0};
  void StopDelivery();
  void ReportError(const std::exception& e);
  // The queue folder's clean-up (QueueCleanup.h), its lines to the log.
  void CleanUp();
  // Writes the metrics file when it is due; the milliseconds until the next.
  uint32_t WriteMetricsWhenDue();

  std::shared_ptr<TQManager> table_;
  std::shared_ptr<TFileChangeNotification> watcher_;
  std::shared_ptr<TEventSink> events_;
  // How a worker takes its next message itself; shut at the stop, before
  // the workers are cut off.
  std::shared_ptr<TWorkerTake> take_;
  // Where the workers leave the freeing of delivered pairs' files.
  std::shared_ptr<TDeferredClose> closes_;
  // Held from a good start to the end of the stop: one service per folder.
  TQueueLock queueLock_;
  std::chrono::steady_clock::time_point nextCleanUp_{};
  std::chrono::steady_clock::time_point nextMetrics_{};
  std::string metricsError_;  // the last write's failure, reported once
  // Signalled by the table when an entry is added; reset by the main loop.
  std::shared_ptr<TEvent> entryAdded_ = std::make_shared<TEvent>();
  // Signalled when a flush request has made the waiting entries due, so the
  // main loop dispatches them at once.
  std::shared_ptr<TEvent> flushed_ = std::make_shared<TEvent>();
  // The worker of each slot (1..kMaxWorkers), started when the slot is first used
  // and kept until the stop; each keeps itself alive while it unwinds.
  std::array<std::shared_ptr<TSMTPThread>, kMaxWorkers + 1> workers_;
};

}  // namespace tw
