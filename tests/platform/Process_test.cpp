// Programs started through the one spawner: what reaches them (arguments,
// input, signal state), what comes back (outputs, status), and what happens
// at the deadline.
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

TProcessRun Captured(uint32_t waitMs = 10000) {
  TProcessRun how;
  how.captureOut = how.captureErr = true;
  how.maxBytes = 1024;
  how.waitMs = waitMs;
  return how;
}

TEST(RunProcess, OutputsStatusAndInput) {
  struct Case {
    std::vector<std::string> argv;
    TProcessRun::TInput input;
    const char* text;
    int exitStatus, signal;
    const char* out;
    const char* err;
  } cases[] = {
      // Shell syntax in an argument reaches the program as plain text.
      {{"printf", "%s|", "a b;true", "$(id)"}, TProcessRun::TInput::kNull, "", 0, 0, "a b;true|$(id)|", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, TProcessRun::TInput::kNull, "", 3, 0, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, TProcessRun::TInput::kNull, "", -1, SIGTERM, "", ""},
      {{"cat"}, TProcessRun::TInput::kText, "line 1\r\nline 2\r\n", 0, 0, "line 1\r\nline 2\r\n", ""},
      {{"cat"}, TProcessRun::TInput::kNull, "", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    TProcessRun how = Captured();
    how.input = c.input;
    how.text = c.text;
    const TProcessResult r = RunProcess(c.argv, how);
    EXPECT_EQ(r.startError, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(RunProcess({"/nonexistent/tarnwick-no-such-program"}, Captured()).startError, ENOENT);
  EXPECT_EQ(RunProcess({}, Captured()).startError, ENOENT);
}

// Output beyond maxBytes is read and dropped: the program is never left
// blocked on a full pipe.
TEST(RunProcess, OutputBeyondTheLimitIsDropped) {
  TProcessRun how = Captured();
  how.maxBytes = 100;
  const TProcessResult r = RunProcess({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}, how);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, std::string(100, '\0'));
  EXPECT_EQ(r.err.size(), 100u);
}

// The bits of one line of /proc/self/status ("SigBlk:\t0000...").
uint64_t StatusMask(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

// The service's threads block its signals and SIGPIPE is ignored in many
// callers; a program started from them gets neither, or a stop's SIGTERM
// would not reach it and a closed pipe would not end it.
TEST(RunProcess, ProgramsStartWithNoSignalBlockedOrIgnored) {
  sigset_t service, old;
  sigemptyset(&service);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&service, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &service, &old), 0);
  struct sigaction ignore {
  }, oldPipe{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGHUP, &ignore, &oldHup);
  // cat reports its own state (a shell would reset its mask itself).
  const TProcessResult r = RunProcess({"cat", "/proc/self/status"}, [] {
    TProcessRun how = Captured();
    how.maxBytes = 1 << 20;
    return how;
  }());
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(r.startError, 0);
  EXPECT_EQ(StatusMask(r.out, "SigBlk"), 0u);
  const uint64_t ignored = StatusMask(r.out, "SigIgn");
  for (int s : {SIGPIPE, SIGHUP}) EXPECT_EQ(ignored & (1ull << (s - 1)), 0u) << "signal " << s << " ignored";
}

bool Gone(pid_t pid) {
  std::string state = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = state.rfind(')');
  return state.empty() || (close != std::string::npos && state.compare(close, 4, ") Z ") == 0);
}

// At the deadline a program leading its own group is killed with all it
// started; one whose caller only waits a while is left running.
TEST(RunProcess, DeadlineKillsTheGroupOrLeavesTheProgram) {
  test::TempDir dir;
  const std::string pidFile = dir / "helper.pid";
  TProcessRun how = Captured(300);
  how.ownGroup = true;
  const TProcessResult r = RunProcess({"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, how);
  EXPECT_TRUE(r.timedOut);
  const pid_t helper = static_cast<pid_t>(std::atoi(test::ReadFile(pidFile).c_str()));
  ASSERT_GT(helper, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Gone(helper) && std::chrono::steady_clock::now() < deadline) SleepMs(10);
  EXPECT_TRUE(Gone(helper)) << "the program's helper outlived the deadline";

  const std::string done = dir / "done";
  TProcessRun wait;
  wait.waitMs = 0;
  wait.killAtDeadline = false;
  EXPECT_TRUE(RunProcess({"sh", "-c", "sleep 0.2; touch " + done}, wait).timedOut);
  const auto finish = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!test::FileExists(done) && std::chrono::steady_clock::now() < finish) SleepMs(10);
  EXPECT_TRUE(test::FileExists(done)) << "the program was stopped";
}

}  // namespace
}  // namespace tw
