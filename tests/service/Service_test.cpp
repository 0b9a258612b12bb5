/*
 * Drives the service object through its life with a recording manager in place of the real one.
 * Small bodies cover the cases that matter: one that obeys, one that ignores a stop and one that
 * stops itself. Mostly ServiceMain runs on a thread of its own while the test calls
 * ControlHandler, as a dispatcher would, and then compares the recorded states, check points and
 * wait hints. Tests wait for RUNNING before they send controls, because a starting service accepts
 * none.
 */
#include "service/Service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "service/ScopedEnv.h"
#include "support/RecordingManager.h"
#include "support/TempDir.h"

namespace tw {

using namespace std::chrono;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::TRecordingManager;

namespace {

constexpr uint32_t kBoth = kAcceptStop | kAcceptPauseContinue;

// A body that loops through the pause gate and counts its rounds.
class TLoopService : public TService {
 public:
  TLoopService() : TService("Tarnwick", "Tarnwick") {}
  // The thread must end here, while Rounds and the Execute override still exist; the base
  // destructor would run after both are gone.
  ~TLoopService() override {
    StopEvent.Signal();
    TerminateAndWait();
  }
  std::atomic<int> Rounds{0};

 protected:
  void Execute() override {
    // The gate holds the thread during a pause and returns false when the body should end.
    // Otherwise a round lasts up to 5 ms, and result 0 means that StopEvent, the one object in the
    // list, was signalled.
    while (PauseGate()) {
      ++Rounds;
      if (WaitForAny({StopEvent}, 5) == 0) break;
    }
  }
};

// A body that ignores every stop and cannot be cut off at a wait: it
// blocks on a plain condition variable until the test lets it go.
class TStubbornService : public TService {
 public:
  TStubbornService() : TService("Tarnwick", "Tarnwick") {}
  // Release has to come first, or the wait for the thread would never end.
  ~TStubbornService() override {
    Release();
    TerminateAndWait();
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    // Set under the mutex, so the change cannot slip in between the body's check of the flag and
    // its going to sleep.
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void Execute() override {
    std::unique_lock<std::mutex> l(m_);
    // The predicate covers wake-ups without cause and a release that comes before the body gets
    // here.
    cv_.wait(l, [&] { return released_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A body whose start fails and that stops itself, as the delivery service does.
class TSelfStoppingService : public TService {
 public:
  TSelfStoppingService() : TService("Tarnwick", "Tarnwick") {}
  ~TSelfStoppingService() override { TerminateAndWait(); }
  milliseconds StopTook{0};

 protected:
  void Execute() override {
    auto start = steady_clock::now();
    // Called on the service's own thread, where waiting for the body to finish would mean waiting
    // for itself.
    Stop();
    StopTook = duration_cast<milliseconds>(steady_clock::now() - start);
  }
};

// Runs ServiceMain of a service S on its own thread and records its reports. The member order
// counts: members are destroyed in reverse, so the service goes before the manager it reports to.
template <typename S>
struct Running {
  TRecordingManager rec;
  S svc;
  std::thread main;
  Running() {
    // Set before the thread starts, so that the first START_PENDING report is recorded too.
    svc.SetManager(rec);
    main = std::thread([this] { svc.ServiceMain(0, nullptr); });
  }
  ~Running() {
    // A test that leaves early through an ASSERT has not joined yet, and destroying a joinable
    // std::thread would end the whole test program.
    if (main.joinable()) {
      svc.ControlHandler(kControlStop);
      main.join();
    }
  }
  void Join() { main.join(); }
};

std::vector<uint32_t> CheckPoints(const std::vector<TServiceStatus>& reports) {
  std::vector<uint32_t> out;
  out.reserve(reports.size());
  for (const auto& r : reports) out.push_back(r.CheckPoint);
  return out;
}

}  // namespace

TEST(ServiceStatus, EachStateReportsItsHintControlsAndCheckPoint) {
  struct Case {
    uint32_t state, waitHint, controls;
    bool counts;  // the check point rises
  } cases[] = {
      {kServiceStopped, 1000, kBoth, false},         {kServiceStartPending, 1000, 0, true},
      {kServiceStopPending, 20, kBoth, true},        {kServiceRunning, 0, kBoth, false},
      {kServiceContinuePending, 1000, kBoth, false}, {kServicePausePending, 1000, kBoth, true},
      {kServicePaused, 1000, kBoth, false},
  };
  for (const Case& c : cases) {
    // A new manager and service for each row, so the check point starts from 0 every time.
    TRecordingManager rec;
    TService svc("Tarnwick", "Tarnwick");
    svc.SetManager(rec);
    svc.ReportStatus(c.state);
    // The second report shows the rule for the check point: pending states that count give 1 and
    // then 2, the others stay at 0.
    svc.ReportStatus(c.state);
    auto reports = rec.Reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) {
      EXPECT_EQ(r.ServiceType, kServiceOwnProcess);
      EXPECT_EQ(r.CurrentState, c.state);
      EXPECT_EQ(r.WaitHint, c.waitHint) << c.state;
      EXPECT_EQ(r.ControlsAccepted, c.controls) << c.state;
      EXPECT_EQ(r.Win32ExitCode, 0u);
    }
    EXPECT_EQ(CheckPoints(reports), (c.counts ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{0, 0})) << c.state;
    // The hint is sent once: a resend (interrogate) carries 0, and the
    // check point follows the rule of the state again.
    svc.ControlHandler(kControlInterrogate);
    EXPECT_EQ(rec.Reports().back().WaitHint, 0u);
    EXPECT_EQ(rec.Reports().back().CheckPoint, c.counts ? 3u : 0u) << c.state;
    // Three reports went out, yet the control handler was registered once.
    EXPECT_EQ(rec.Registrations(), 1u);
  }

  TRecordingManager rec;
  TService svc("Tarnwick", "Tarnwick");
  svc.SetManager(rec);
  svc.AcceptPauseContinue = false;
  svc.ReportStatus(kServiceRunning);
  EXPECT_EQ(rec.Reports().back().ControlsAccepted, kAcceptStop);
}

TEST(ServiceControl, StartPauseContinueInterrogateAndStopOrShutdown) {
  for (uint32_t stop : {kControlStop, kControlShutdown}) {
    Running<TLoopService> r;
    ASSERT_TRUE(r.rec.WaitForState(kServiceRunning, 5000));
    r.svc.ControlHandler(kControlPause);
    // The pause is complete when ControlHandler returns, so the state can be checked without
    // waiting.
    EXPECT_TRUE(r.svc.Paused());
    r.svc.ControlHandler(kControlContinue);
    EXPECT_FALSE(r.svc.Paused());
    r.svc.ControlHandler(kControlInterrogate);
    auto start = steady_clock::now();
    r.svc.ControlHandler(stop);
    r.Join();
    EXPECT_LT(steady_clock::now() - start, milliseconds(900));  // no watchdog needed

    // The two RUNNING entries in a row are the end of the continue and the answer to the
    // interrogate.
    const std::vector<uint32_t> states = {kServiceStartPending, kServiceRunning,         kServicePausePending,
                                          kServicePaused,       kServiceContinuePending, kServiceRunning,
                                          kServiceRunning,      kServiceStopPending,     kServiceStopped};
    EXPECT_EQ(r.rec.States(), states);
    auto reports = r.rec.Reports();
    // Position by position with the states above: start, pause and stop pending each begin at 1
    // again, because the steady states between them put the count back to 0. CONTINUE_PENDING does
    // not count.
    EXPECT_EQ(CheckPoints(reports), (std::vector<uint32_t>{1, 0, 1, 0, 0, 0, 0, 1, 0}));
    std::vector<uint32_t> hints;
    hints.reserve(reports.size());
    for (const auto& s : reports) hints.push_back(s.WaitHint);
    // The interrogate resends RUNNING with 0, and the stop uses its own short hint of 20 instead
    // of 1000.
    EXPECT_EQ(hints, (std::vector<uint32_t>{1000, 0, 1000, 1000, 1000, 0, 0, 20, 1000}));
    EXPECT_TRUE(r.svc.Finished());
  }
}

TEST(ServiceControl, PauseHoldsTheBodyAndStopLetsItGo) {
  Running<TLoopService> r;
  ASSERT_TRUE(r.rec.WaitForState(kServiceRunning, 5000));
  r.svc.ControlHandler(kControlPause);
  // A round that passed the gate before the pause may still finish, so one
  // more round is allowed; a body not held by the gate does twenty in 100 ms.
  int held = r.svc.Rounds.load();
  SleepMs(100);
  EXPECT_LE(r.svc.Rounds.load(), held + 1);  // no progress while paused

  // The body is held at the gate at this moment, so the stop has to free it or Join would hang.
  r.svc.ControlHandler(kControlStop);
  r.Join();
  auto states = r.rec.States();
  ASSERT_GE(states.size(), 3u);
  // A stop during a pause goes straight to STOP_PENDING, without reporting a continue first.
  EXPECT_EQ(std::vector<uint32_t>(states.end() - 3, states.end()),
            (std::vector<uint32_t>{kServicePaused, kServiceStopPending, kServiceStopped}));
  // A pause that comes during the stop does not hold the thread again.
  r.svc.ControlHandler(kControlPause);
  EXPECT_FALSE(r.svc.Paused());
}

TEST(ServiceControl, WatchdogReportsStoppedForBodyThatIgnoresStop) {
  Running<TStubbornService> r;
  ASSERT_TRUE(r.rec.WaitForState(kServiceRunning, 5000));
  auto start = steady_clock::now();
  r.svc.ControlHandler(kControlStop);
  ASSERT_TRUE(r.rec.WaitForState(kServiceStopped, 8000));
  auto took = steady_clock::now() - start;
  // The lower bound shows that the body gets its time to finish; the upper one that the watchdog
  // then gives up on it.
  EXPECT_GE(took, milliseconds(5500));
  EXPECT_LE(took, milliseconds(6900));
  // Marks a service reported as stopped while its thread was still running.
  EXPECT_TRUE(r.svc.Abandoned());

  auto reports = r.rec.Reports();
  std::vector<uint32_t> stopPoints;
  for (const auto& s : reports)
    if (s.CurrentState == kServiceStopPending) stopPoints.push_back(s.CheckPoint);
  // STOP_PENDING is repeated during the wait with a rising check point, which tells the manager
  // that the stop is still in progress.
  EXPECT_EQ(stopPoints, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(reports.back().CurrentState, kServiceStopped);

  // The body is still blocked, so it has to be let go before the thread can be joined.
  r.svc.Release();
  r.Join();
}

TEST(ServiceControl, StopOnTheServiceThreadDoesNotWaitForItself) {
  Running<TSelfStoppingService> r;
  r.Join();
  // Far below the seconds the watchdog takes, so Stop did not wait for its own thread. StopTook is
  // read after the join, so it needs no lock.
  EXPECT_LT(r.svc.StopTook, milliseconds(200));
  auto states = r.rec.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), kServiceStopped);
  auto stopping = std::find(states.begin(), states.end(), kServiceStopPending);
  // The body can stop itself while the start is still being reported. RUNNING may stand before
  // STOP_PENDING, but after it the manager would take a stopping service for a running one.
  EXPECT_EQ(std::find(stopping, states.end(), kServiceRunning), states.end());  // no RUNNING after it
  EXPECT_FALSE(r.svc.Abandoned());
}

TEST(ServiceControl, DebugModeSendsNothingAndShowsEvents) {
  TempDir dir;
  ScopedEnv env("TARNWICK_EVENTLOG", dir / "events.log");
  TRecordingManager rec;
  TLoopService svc;
  svc.SetManager(rec);
  svc.DebugMode = true;
  testing::internal::CaptureStdout();
  // Debug mode starts the thread directly instead of going through ServiceMain, so there is no
  // handler to register.
  svc.Resume();
  svc.ControlHandler(kControlPause);
  svc.ControlHandler(kControlContinue);
  svc.ControlHandler(kControlInterrogate);
  svc.LogEvent(ekServiceError, "Tarnwick raised EInOutError: File not found");
  svc.ControlHandler(kControlStop);
  // The capture ends before the checks, so that their failure messages reach the real output.
  std::string shown = testing::internal::GetCapturedStdout();
  // The stop returned with the body already finished, without any join in the test.
  EXPECT_TRUE(svc.Finished());
  EXPECT_EQ(rec.Registrations(), 0u);
  EXPECT_TRUE(rec.Reports().empty());
  EXPECT_FALSE(test::FileExists(dir / "events.log"));
  // Events go to standard output as bare text, without the stamp, source and type of the log file;
  // the controls themselves print nothing.
  EXPECT_EQ(shown, "Tarnwick raised EInOutError: File not found\n");
}

TEST(ServiceControl, LogEventWritesEventOutsideDebugMode) {
  TempDir dir;
  ScopedEnv env("TARNWICK_EVENTLOG", dir / "events.log");
  TService svc("Tarnwick", "Tarnwick");
  svc.LogEvent(ekInformation, "Tarnwick Service Started");
  EXPECT_NE(ReadFile(dir / "events.log").find(" Tarnwick information 0x40000101 Tarnwick Service Started\n"),
            std::string::npos);
}

TEST(ServiceControl, ManagerFailuresBecomeServiceErrorEvents) {
  TempDir dir;
  ScopedEnv env("TARNWICK_EVENTLOG", dir / "events.log");
  {
    TRecordingManager rec;
    rec.FailRegister = true;
    TService svc("Tarnwick", "Tarnwick");
    svc.SetManager(rec);
    // Runs on the test's own thread: the failed registration makes it return without starting the
    // body.
    svc.ServiceMain(0, nullptr);
    EXPECT_FALSE(svc.Started());
  }
  {
    TRecordingManager rec;
    TService svc("Tarnwick", "Tarnwick");
    svc.SetManager(rec);
    svc.ReportStatus(kServiceRunning);
    // Turned on after one good report, so that the failure hits the resend and not the
    // registration.
    rec.FailSetStatus = true;
    // The error must not leave the handler as an exception; it becomes an event in the log.
    svc.ControlHandler(kControlInterrogate);
  }
  std::string events = ReadFile(dir / "events.log");
  EXPECT_NE(
      events.find(" Tarnwick error 0xC0000100 Tarnwick raised EService: Unable to register service control handler\n"),
      std::string::npos)
      << events;
  EXPECT_NE(events.find(" Tarnwick error 0xC0000100 Tarnwick raised EService: SetServiceStatus\n"), std::string::npos);
}

TEST(ServiceObject, TypeFollowsKindListAndInteraction) {
  TService first("Tarnwick", "Tarnwick");
  // Services enter the list when built and leave it when destroyed, so those of earlier tests must
  // be gone by now.
  ASSERT_EQ(ServiceList().size(), 1u);
  EXPECT_EQ(ServiceList()[0], &first);
  EXPECT_EQ(first.ServiceType(), 0x10u);
  first.Interactive = true;
  // Interaction adds 0x100 to the 0x10 of a single service.
  EXPECT_EQ(first.ServiceType(), 0x110u);
  first.AccountName = "mail";
  // Interactive is still set, but a service with an account name loses the 0x100.
  EXPECT_EQ(first.ServiceType(), 0x10u);
  first.ServiceKind = 1;
  EXPECT_EQ(first.ServiceType(), 0x1u);
  first.ServiceKind = 2;
  EXPECT_EQ(first.ServiceType(), 0x2u);
  first.ServiceKind = 0;
  {
    TService second("Other", "Other");
    // A second service in the list turns both into the shared type 0x20, and the first goes back
    // to 0x10 once the second is destroyed.
    EXPECT_EQ(first.ServiceType(), 0x20u);
    EXPECT_EQ(second.ServiceType(), 0x20u);
  }
  EXPECT_EQ(ServiceList().size(), 1u);
  EXPECT_EQ(first.ServiceType(), 0x10u);
}

TEST(ServiceObject, DefaultsOfTheTable) {
  TService svc("Tarnwick", "Tarnwick display");
  EXPECT_EQ(svc.ServiceName, "Tarnwick");
  EXPECT_EQ(svc.DisplayName, "Tarnwick display");
  // The event source takes the service name, not the display name.
  EXPECT_EQ(svc.EventLog.SourceName(), "Tarnwick");
  EXPECT_EQ(svc.StartType, 3u);
  EXPECT_EQ(svc.WaitHint, 1000u);
  EXPECT_TRUE(svc.AcceptPauseContinue);
  EXPECT_TRUE(svc.WatchdogEnabled);
  EXPECT_FALSE(svc.DebugMode);
  EXPECT_FALSE(svc.Interactive);
  EXPECT_TRUE(svc.Dependencies.empty() && svc.AccountName.empty() && svc.Password.empty());
  EXPECT_FALSE(svc.Started());  // created suspended
}

}  // namespace tw
