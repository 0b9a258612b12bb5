#include "mailer/CommandRunner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// A program that records its arguments, one a line, and its standard input.
std::string RecorderScript(const test::TempDir& dir) {
  std::string path = dir / "recorder";
  test::WriteFile(path,
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\ncat > \"$(dirname \"$0\")/input\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RunCommand, PassesArgumentsVerbatimAndFeedsInput) {
  test::TempDir dir;
  const std::string script = RecorderScript(dir);
  // Shell syntax in an argument must reach the program as plain text.
  const uint32_t rc = RunCommand({script, "a b;touch pwned", "$(id)", "-N"}, 0, 10000, "line 1\r\nline 2\r\n");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(test::ReadFile(dir / "args"), "a b;touch pwned\n$(id)\n-N\n");
  EXPECT_EQ(test::ReadFile(dir / "input"), "line 1\r\nline 2\r\n");
  EXPECT_FALSE(test::FileExists(dir / "pwned"));
}

TEST(RunCommand, ResultCodes) {
  EXPECT_EQ(RunCommand({"true"}, 0, 10000), 0u);
  EXPECT_EQ(RunCommand({"false"}, 0, 10000), 0u);  // ended: its status is not looked at
  EXPECT_EQ(RunCommand({"/nonexistent/tarnwick-no-such-program"}, 0, 1000), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(RunCommand({}, 0, 1000), static_cast<uint32_t>(ENOENT));
  // Still running after the wait: the time-out result; the child ends by itself shortly.
  EXPECT_EQ(RunCommand({"sleep", "0.3"}, 0, 20), kWaitTimeout);
}

// Every thread of the service blocks the service signals; a program it
// starts must not inherit that, or a stop's SIGTERM would not reach it.
TEST(RunCommand, ChildrenStartWithNoSignalBlocked) {
  test::TempDir dir;
  sigset_t service, old;
  sigemptyset(&service);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&service, s);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &service, &old), 0);
  const std::string file = dir / "mask";
  // cp copies its own status (a shell would reset its mask itself).
  const uint32_t rc = RunCommand({"cp", "/proc/self/status", file}, 0, 10000);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(test::ReadFile(file).find("\nSigBlk:\t0000000000000000\n"), std::string::npos);
}

}  // namespace
}  // namespace tw
