// The service program end to end, through a small program that creates a
// plain service "Tarnwick" and calls the program entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "platform/SettingsStore.h"
#include "service/FakeSystemctl.h"
#include "service/NotifySocket.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace tw {

using test::ChildProcess;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;

namespace {
// This path is expected again in the results: as ExecStart in the unit and as EventMessageFile in
// the settings store.
const std::string kProgram = TW_FAKE_SERVICE;
const std::string kSourceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarnwick";

using Env = std::map<std::string, std::optional<std::string>>;

// Gives each test its own folder and an environment that points the program's unit, store, log and
// systemctl paths into it. Tests change env_ between runs to provoke failures; a run takes env_ as
// it is at that moment.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "units").c_str(), 0755);
    ::mkdir((dir_ / "bin").c_str(), 0755);
    // The fake keeps its state beside itself, which is why tests write files such as active,
    // states and fail-daemon-reload into bin and read bin/calls.
    test::WriteFakeSystemctl(dir_ / "bin");
    const char* path = std::getenv("PATH");
    // The packaged folder is named but not created, so by default no package owns the unit. The
    // fake's folder leads PATH, so a systemctl called by its bare name also reaches the fake.
    env_ = {{"TARNWICK_UNIT_DIR", dir_ / "units"},
            {"TARNWICK_REGISTRY", dir_ / "registry.reg"},
            {"TARNWICK_EVENTLOG", dir_ / "events.log"},
            {"TARNWICK_SYSTEMCTL", dir_ / "bin/systemctl"},
            {"TARNWICK_PACKAGED_UNIT_DIR", dir_ / "packaged"},
            {"NOTIFY_SOCKET", std::nullopt},
            {"PATH", dir_ / "bin" + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  // Takes the arguments by value because the program path is put in front of them.
  test::RunOutcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return RunProgram(args, env_);
  }
  std::string Unit() { return ReadFile(dir_ / "units/Tarnwick.service"); }

  TempDir dir_;
  Env env_;
};
}  // namespace

TEST_F(Program, InstallWritesUnitAndEventSourceOnce) {
  auto first = Run({"-INSTALL"});
  EXPECT_EQ(first.output, "Tarnwick installed.\n");
  EXPECT_EQ(first.exitCode, 0);
  // The hardening lines after these are the service manager's own (its tests).
  EXPECT_THAT(Unit(),
              testing::StartsWith("[Unit]\nDescription=Tarnwick\n\n[Service]\nType=notify\nExecStart=\"" + kProgram +
                                  "\"\nTimeoutStopSec=16\nNoNewPrivileges=yes\nProtectSystem=strict\n"
                                  "ProtectHome=read-only\n"));
  EXPECT_THAT(Unit(), testing::EndsWith("\n\n[Install]\nWantedBy=multi-user.target\n"));
  {
    ::setenv("TARNWICK_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    // The variable is set just while the object is built, so the reads below depend on the
    // constructor having taken the path.
    TRegistry reg;
    ::unsetenv("TARNWICK_REGISTRY");
    auto file = reg.ReadValue(kSourceKey, "EventMessageFile");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, kRegSz);
    EXPECT_EQ(file->text, kProgram);
    auto types = reg.ReadValue(kSourceKey, "TypesSupported");
    ASSERT_TRUE(types);
    EXPECT_EQ(types->dword, 7u);
  }
  // A single line: installing asks systemctl for a reload and neither enables nor starts the
  // service.
  EXPECT_EQ(ReadFile(dir_ / "bin/calls"), "daemon-reload\n");

  std::string unit = Unit(), store = ReadFile(dir_ / "registry.reg");
  // Another prefix and lower case on purpose: the switch is recognised in this form too, and the
  // refusal comes from the existing unit.
  auto second = Run({"/install"});
  EXPECT_EQ(second.output, "CreateService failed - The specified service already exists. ($431)\n");
  EXPECT_EQ(second.exitCode, 1);
  // A refused install must leave both the unit and the store byte for byte as they were.
  EXPECT_EQ(Unit(), unit);
  EXPECT_EQ(ReadFile(dir_ / "registry.reg"), store);
}

TEST_F(Program, InstallReportsManagerAndStoreFailures) {
  test::WriteFile(dir_ / "plain-file", "");
  env_["TARNWICK_REGISTRY"] = dir_ / "plain-file/registry.reg";
  // The unit is in place even though the store cannot be written, so the lost event source is a
  // warning and the exit code stays 0.
  auto warned = Run({"-install"});
  EXPECT_EQ(warned.output, "Tarnwick installed.\nWarning: could not register with event logging\n");
  EXPECT_EQ(warned.exitCode, 0);

  // This folder does not exist. ENOENT maps to code 2, shown as ($2), and here the whole install
  // is refused with exit code 1.
  env_["TARNWICK_UNIT_DIR"] = dir_ / "no-units";
  auto refused = Run({"-INSTALL"});
  EXPECT_EQ(refused.output, "OpenSCManager failed - The system cannot find the file specified. ($2): unit folder " +
                                dir_ / "no-units" + ": No such file or directory\n");
  EXPECT_EQ(refused.exitCode, 1);
}

// Where systemd must answer, a systemctl that fails or cannot be run fails
// the command with its reason, and an install leaves no unit behind.
TEST_F(Program, FailingSystemctlFailsInstallAndRemove) {
  // Makes the fake exit with 1 for this verb; the program reports that as code 1067, which is
  // $42B.
  test::WriteFile(dir_ / "bin/fail-daemon-reload", "");
  auto install = Run({"-INSTALL"});
  EXPECT_EQ(install.output, "CreateService failed - The process terminated unexpectedly. ($42B): " +
                                dir_ / "bin/systemctl daemon-reload exited with status 1\n");
  EXPECT_EQ(install.exitCode, 1);
  EXPECT_FALSE(test::FileExists(dir_ / "units/Tarnwick.service"));
  // No event source is left behind either, so a failed install can simply be repeated.
  EXPECT_FALSE(test::FileExists(dir_ / "registry.reg"));

  // The failed install left no unit, so one is placed by hand; otherwise the remove would end at
  // the lookup and not reach the reload.
  test::WriteFile(dir_ / "units/Tarnwick.service", "[Service]\n");
  auto remove = Run({"-REMOVE"});
  EXPECT_EQ(remove.output, "DeleteService failed - The process terminated unexpectedly. ($42B): " +
                               dir_ / "bin/systemctl daemon-reload exited with status 1.\n");
  EXPECT_EQ(remove.exitCode, 1);

  // A program that cannot be started gives the errno text and code 2, unlike one that runs and
  // exits with 1.
  env_["TARNWICK_SYSTEMCTL"] = dir_ / "bin/no-such-systemctl";
  auto missing = Run({"-INSTALL"});
  EXPECT_EQ(missing.output, "CreateService failed - The system cannot find the file specified. ($2): " +
                                dir_ / "bin/no-such-systemctl could not be run: No such file or directory\n");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_FALSE(test::FileExists(dir_ / "units/Tarnwick.service"));
}

// Without a running systemd and without TARNWICK_SYSTEMCTL the unit is
// written or removed alone, and the operator is told when systemd reads it.
TEST_F(Program, WithoutSystemdTheUnitWaitsForIt) {
  // This folder exists where systemd is the running init; the result expected here does not hold
  // on such a machine.
  if (test::FileExists("/run/systemd/system")) GTEST_SKIP() << "systemd runs on this machine";
  env_["TARNWICK_SYSTEMCTL"] = std::nullopt;
  const std::string note = "systemd is not running: it reads " + dir_ / "units/Tarnwick.service" + " when it starts.\n";
  auto install = Run({"-INSTALL"});
  EXPECT_EQ(install.output, "Tarnwick installed.\n" + note);
  EXPECT_EQ(install.exitCode, 0);
  auto remove = Run({"-REMOVE"});
  EXPECT_EQ(remove.output, "Tarnwick removed.\n" + note);
  EXPECT_EQ(remove.exitCode, 0);
  // The fake is still first on PATH, so a reload called by bare name would have been recorded
  // here.
  EXPECT_EQ(test::ReadFile(dir_ / "bin/calls").find("daemon-reload"), std::string::npos);
}

// A unit the package installed is left alone by both commands.
TEST_F(Program, PackagedUnitIsLeftAlone) {
  ::mkdir((dir_ / "packaged").c_str(), 0755);
  test::WriteFile(dir_ / "packaged/Tarnwick.service", "[Service]\n");
  const std::string where = "Tarnwick is installed by its package: " + dir_ / "packaged/Tarnwick.service";
  auto install = Run({"-INSTALL"});
  EXPECT_EQ(install.output, where + ". Nothing was changed.\n");
  // Both commands treat a packaged unit as a failure with exit code 1, so a script can notice that
  // nothing happened.
  EXPECT_EQ(install.exitCode, 1);
  auto remove = Run({"-REMOVE"});
  EXPECT_EQ(remove.output, where + "; removing the package removes it. Nothing was changed.\n");
  EXPECT_EQ(remove.exitCode, 1);
  EXPECT_FALSE(test::FileExists(dir_ / "units/Tarnwick.service"));
  EXPECT_FALSE(test::FileExists(dir_ / "registry.reg"));
  // The fake was not called at all, so the check for a packaged unit comes before any talk with
  // systemctl.
  EXPECT_FALSE(test::FileExists(dir_ / "bin/calls"));
  EXPECT_EQ(ReadFile(dir_ / "packaged/Tarnwick.service"), "[Service]\n");
}

TEST_F(Program, RemoveRunningServiceStopsItFirst) {
  ASSERT_EQ(Run({"-INSTALL"}).exitCode, 0);
  // Makes is-active answer "active" with exit code 0, so the remover finds a running service and
  // has to stop it.
  test::WriteFile(dir_ / "bin/active", "active\n");
  // The fake hands out one line per show call. Three "deactivating" answers give two dots in the
  // output; with two of them, as in the next test, there is one.
  test::WriteFile(dir_ / "bin/states", "deactivating\ndeactivating\ndeactivating\ninactive\n");
  auto r = Run({"-REMOVE"});
  EXPECT_EQ(r.output, "Stopping Tarnwick\n..\nTarnwick stopped.\nTarnwick removed.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(test::FileExists(dir_ / "units/Tarnwick.service"));
  EXPECT_EQ(ReadFile(dir_ / "registry.reg").find("EventLog\\Application\\Tarnwick"), std::string::npos);
}

TEST_F(Program, RemoveStoppedServiceAndFailures) {
  ASSERT_EQ(Run({"-INSTALL"}).exitCode, 0);
  env_["TARNWICK_REGISTRY"] = dir_ / "other.reg";  // holds no event source key
  // Removing the unit succeeds, and the key that cannot be deleted gives a warning with exit code
  // 0.
  auto r = Run({"-remove"});
  EXPECT_EQ(r.output, "Tarnwick removed.\nWarning: could not delete registry key for event logging\n");
  EXPECT_EQ(r.exitCode, 0);

  auto again = Run({"-REMOVE"});
  EXPECT_EQ(again.output,
            "OpenService failed - The specified service does not exist as an installed service. ($424).\n");
  EXPECT_EQ(again.exitCode, 1);

  // A stop that ends in "failed" has stopped; one that goes back to
  // "active" has not.
  test::WriteFile(dir_ / "bin/active", "active\n");
  for (auto [last, text] :
       {std::pair{"failed", "Tarnwick stopped."}, std::pair{"active", "Tarnwick failed to stop."}}) {
    // The round before removed the unit, so it is installed anew. This also registers the source
    // in other.reg, so the remove below finds its key and prints no warning.
    ASSERT_EQ(Run({"-INSTALL"}).exitCode, 0);
    ::unlink((dir_ / "bin/shown").c_str());
    // The fake's call counter was deleted above, so it starts at the first line again. With an old
    // count of 3 the next call would be number 4, be cut back to 3 and give the last state at
    // once, without a dot.
    test::WriteFile(dir_ / "bin/states", std::string("deactivating\ndeactivating\n") + last + "\n");
    auto stop = Run({"-REMOVE"});
    // The unit is removed with exit code 0 in both rounds, even when the service failed to stop.
    EXPECT_EQ(stop.output, std::string("Stopping Tarnwick\n.\n") + text + "\nTarnwick removed.\n");
    EXPECT_EQ(stop.exitCode, 0);
  }
}

// A switch needs its prefix and must match in full: "-DEBUGX" and "debug" do not count, while
// further arguments do no harm. Whatever is no switch goes on to the dispatcher, which fails here
// because no notify socket is set.
TEST_F(Program, OnlyTheWholeFirstArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
  } cases[] = {
      {{"/debug"}, true},       {{"-DEBUG", "x"}, true}, {{"-DEBUGX"}, false}, {{"debug"}, false},
      {{"-INSTALLNOW"}, false}, {{"install"}, false},    {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kProgram);
    ChildProcess child(args, env_);
    if (c.debug) {
      // The prompt is awaited before the signal, since a signal sent earlier could reach a program
      // that is not yet ready to handle it.
      ASSERT_TRUE(child.WaitForOutput("Press <Ctrl>-Break to terminate\n", 10000)) << child.Output();
      child.Signal(SIGINT);
      EXPECT_EQ(child.WaitExit(10000), 0);
      EXPECT_EQ(child.Output(), "Starting Tarnwick\nPress <Ctrl>-Break to terminate\nStopping Tarnwick\n");
    } else {
      EXPECT_EQ(child.WaitExit(10000), 1);
      EXPECT_EQ(child.Output(), "StartServiceCtrlDispatcher failed.\n");
    }
  }
  // Neither "-INSTALLNOW" nor "install" may have installed anything.
  EXPECT_FALSE(test::FileExists(dir_ / "units/Tarnwick.service"));
}

TEST_F(Program, InterruptEndsRemoverWaitingForAStop) {
  ASSERT_EQ(Run({"-INSTALL"}).exitCode, 0);
  test::WriteFile(dir_ / "bin/active", "active\n");
  test::WriteFile(dir_ / "bin/states", "deactivating\n");  // for ever
  ChildProcess child({kProgram, "-REMOVE"}, env_);
  // The first dot shows that the remover is already polling for the stop when the interrupt comes.
  ASSERT_TRUE(child.WaitForOutput("Stopping Tarnwick\n.", 10000)) << child.Output();
  child.Signal(SIGINT);
  // There is no exit code because the signal itself ended the process; the next check names the
  // signal.
  EXPECT_EQ(child.WaitExit(10000), std::nullopt);
  EXPECT_EQ(child.TermSignal(), SIGINT);
  // The unit is deleted after the wait for the stop, so an interrupted remove leaves it in place.
  EXPECT_TRUE(test::FileExists(dir_ / "units/Tarnwick.service"));
}

TEST_F(Program, DebugRunEndsOnTerminateAndBreak) {
  for (int sig : {SIGTERM, SIGQUIT}) {
    ChildProcess child({kProgram, "-DEBUG"}, env_);
    ASSERT_TRUE(child.WaitForOutput("Press <Ctrl>-Break to terminate\n", 10000));
    child.Signal(sig);
    // Exit code 0 shows that the signal was handled; by default either one would kill the process.
    EXPECT_EQ(child.WaitExit(10000), 0) << sig;
    EXPECT_EQ(child.Output(), "Starting Tarnwick\nPress <Ctrl>-Break to terminate\nStopping Tarnwick\n");
  }
  EXPECT_FALSE(test::FileExists(dir_ / "events.log"));
}

TEST_F(Program, StuckBodyStillLetsTheProgramEnd) {
  env_["TW_FAKE_BODY"] = "stubborn";
  // Bound before the child starts, so that its first status datagram already has a receiver.
  test::NotifySocket sock(dir_ / "notify");
  env_["NOTIFY_SOCKET"] = sock.Path();
  ChildProcess child({kProgram}, env_);
  std::string seen;
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", seen, 10000)) << seen;
  auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  ASSERT_TRUE(sock.ReceiveUntil("STATUS=STOPPED", seen, 10000)) << seen;
  // The body ignores the stop, so STOPPED comes from the watchdog after its waiting time, and the
  // process must then end although the body is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
  EXPECT_EQ(child.WaitExit(10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
}

TEST_F(Program, DispatcherReportsToNotifySocketAndObeysSignals) {
  test::NotifySocket sock(dir_ / "notify");
  env_["NOTIFY_SOCKET"] = sock.Path();
  ChildProcess child({kProgram}, env_);
  std::string seen;
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", seen, 10000)) << seen;
  // Each signal is paired with the text that ends its step: SIGUSR1 pauses, SIGUSR2 continues,
  // SIGHUP has the current status sent again and SIGTERM stops. Waiting for the text before the
  // next signal keeps the sequence fixed.
  const std::pair<int, const char*> steps[] = {
      {SIGUSR1, "STATUS=PAUSED"}, {SIGUSR2, "READY=1"}, {SIGHUP, "STATUS=RUNNING"}, {SIGTERM, "STATUS=STOPPED"}};
  for (auto [sig, until] : steps) {
    child.Signal(sig);
    ASSERT_TRUE(sock.ReceiveUntil(until, seen, 10000)) << seen;
  }
  EXPECT_EQ(child.WaitExit(10000), 0);
  // ReceiveUntil puts a "|" after each datagram, so this also checks how the lines are grouped.
  // The timeouts are the wait hints in microseconds: 1000 ms gives 1000000 and 20 ms gives 20000.
  EXPECT_EQ(seen,
            "STATUS=START_PENDING\nEXTEND_TIMEOUT_USEC=1000000\n|READY=1\nSTATUS=RUNNING\n|"
            "STATUS=PAUSE_PENDING\n|STATUS=PAUSED\n|STATUS=CONTINUE_PENDING\n|READY=1\nSTATUS=RUNNING\n|"
            "READY=1\nSTATUS=RUNNING\n|STOPPING=1\nSTATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=20000\n|STATUS=STOPPED\n|");
  EXPECT_EQ(child.Output(), "");
}

TEST_F(Program, StopBeforeRunningIsHeldUntilAccepted) {
  env_["TW_FAKE_BODY"] = "slowstart";
  test::NotifySocket sock(dir_ / "notify");
  env_["NOTIFY_SOCKET"] = sock.Path();
  ChildProcess child({kProgram}, env_);
  std::string seen;
  ASSERT_TRUE(sock.ReceiveUntil("START_PENDING", seen, 10000));
  child.Signal(SIGTERM);  // while the start hook still runs
  ASSERT_TRUE(sock.ReceiveUntil("STATUS=STOPPED", seen, 10000)) << seen;
  // READY=1 still comes before STOPPING=1: no control is accepted while the start is pending, so
  // the early stop is kept and carried out once the service runs.
  EXPECT_EQ(seen,
            "STATUS=START_PENDING\nEXTEND_TIMEOUT_USEC=1000000\n|READY=1\nSTATUS=RUNNING\n|"
            "STOPPING=1\nSTATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=20000\n|STATUS=STOPPED\n|");
  EXPECT_EQ(child.WaitExit(10000), 0);
}

TEST_F(Program, RequestNotAcceptedIsRefusedAndStopStillCounts) {
  env_["TW_FAKE_BODY"] = "nopause";
  test::NotifySocket sock(dir_ / "notify");
  env_["NOTIFY_SOCKET"] = sock.Path();
  ChildProcess child({kProgram}, env_);
  std::string seen;
  ASSERT_TRUE(sock.ReceiveUntil("READY=1", seen, 10000)) << seen;
  child.Signal(SIGUSR1);
  // Sent straight after the refused pause, without waiting, to show that the refusal does not
  // swallow the stop.
  child.Signal(SIGTERM);
  ASSERT_TRUE(sock.ReceiveUntil("STATUS=STOPPED", seen, 10000)) << seen;
  // The search text covers both PAUSE_PENDING and PAUSED.
  EXPECT_EQ(seen.find("PAUSE"), std::string::npos) << seen;
  EXPECT_EQ(child.WaitExit(10000), 0);
}

}  // namespace tw
