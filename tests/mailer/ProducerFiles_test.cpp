// The files tarnwick-queue creates: queue pairs the producers' group and
// the service can both use, whatever the producer's umask, and a send that
// no names planted in $TMPDIR can stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/Command.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

TEST(ProducerFiles, QueuePairsAre0660UnderAnyUmask) {
  test::TempDir dir;
  test::WriteFile(dir / "body.txt", "body\n");
  for (mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string queue = dir / ("queue" + std::to_string(mask));
    ASSERT_EQ(::mkdir(queue.c_str(), 0755), 0);
    const mode_t old = ::umask(mask);
    const test::CommandOutcome o = test::RunCommand({TW_QUEUE_COMMAND, "--queue", queue, "--host", "127.0.0.1",
                                                     "--from", "a@x.test", "--to", "b@y.test", "--body",
                                                     dir / "body.txt"});
    ::umask(old);
    ASSERT_EQ(o.status, 0) << o.err;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(queue)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u) << e.path();
      ++files;
    }
    EXPECT_EQ(files, 2);
  }
}

TEST(ProducerFiles, PreCreatedTemporaryNamesDoNotStopASend) {
  test::TempDir tmp;
  test::TempDir dir;
  test::WriteFile(dir / "body.txt", "body\n");
  // Every name the old four-digit scheme could pick, as links to a file the
  // sender must not touch.
  test::WriteFile(dir / "target", "keep");
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "ms%X.tmp", n);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (tmp / name).c_str()), 0);
  }
  test::ScriptedSmtpServer server(test::AcceptingScript(1));
  const char* saved = std::getenv("TMPDIR");
  const std::string old = saved ? saved : "";
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  const test::CommandOutcome o = test::RunCommand({TW_QUEUE_COMMAND, "--send", "--host", server.Address(), "--from",
                                                   "a@x.test", "--to", "b@y.test", "--subject", "Still sent",
                                                   "--body", dir / "body.txt"});
  if (saved) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, testing::StartsWith("Sent: "));
  ASSERT_TRUE(server.WaitSessions(1));
  const test::SmtpSession s = server.Session(0);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_THAT(s.data[0], testing::HasSubstr("Still sent"));
  EXPECT_EQ(test::ReadFile(dir / "target"), "keep");
}

}  // namespace
}  // namespace tw
