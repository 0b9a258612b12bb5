// Activity entries for the journal, through libsystemd, received by a
// journal socket of the test's own: a child process in a private mount
// namespace puts a fresh /run over the machine's and binds
// /run/systemd/journal/socket there, so no journal of the machine is
// touched and none is needed.
#include "delivery/Journal.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tw {
namespace {

// In the child: 0 when the entry arrived with every field, else a code
// saying which step failed.
int ReceiveOneEntry() {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return 12;
  if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) return 13;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 14;
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  if (!JournalWanted()) return 15;
  if (!JournalActivity({"Send Failure (msg1A2B.ini) Reason: 451 try later", "msg1A2B.ini", "relay.example:2525",
                        "attempt-failed", "451 try later", true}))
    return 16;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return 17;
  const std::string entry(buf, static_cast<size_t>(n));
  const char* want[] = {"SYSLOG_IDENTIFIER=Tarnwick\n",
                        "MESSAGE=Send Failure (msg1A2B.ini) Reason: 451 try later\n",
                        "PRIORITY=3\n",
                        "TARNWICK_PAIR=msg1A2B.ini\n",
                        "TARNWICK_RELAY=relay.example:2525\n",
                        "TARNWICK_STATUS=attempt-failed\n",
                        "TARNWICK_REPLY=451 try later\n"};
  int missing = 0;
  for (const char* w : want) missing += entry.find(w) == std::string::npos;
  return missing == 0 ? 0 : 20 + missing;
}

TEST(Journal, ActivityEntryCarriesItsFields) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ReceiveOneEntry());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 12) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-17: a step of the set-up or the send; 2x: x fields missing";
}

// Outside systemd nothing is sent.
TEST(Journal, NothingWithoutSystemd) {
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(JournalWanted());
  EXPECT_FALSE(JournalActivity({"line", "msg1.ini", "r", "delivered", "", false}));
}

}  // namespace
}  // namespace tw
