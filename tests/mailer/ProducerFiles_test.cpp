// The files tarnwick-queue creates: queue pairs whose mode follows the
// folder's layout whatever the producer's umask, and a send that no names
// planted in $TMPDIR can stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/UniqueFd.h"
#include "platform/AccessLists.h"
#include "support/Command.h"
#include "support/OtherUser.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// A folder of the producer's own: the pair is its alone (0600). A folder
// of someone else's (a shared group laid out by hand): 0660. A folder with
// a default access list: 0660, the mask that lets the list's entries
// through, while the list keeps the group out.
TEST(ProducerFiles, QueuePairModesFollowTheFolderUnderAnyUmask) {
  test::TempDir dir;
  test::WriteFile(dir / "body.txt", "body\n");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const test::OtherUser other = test::Nobody();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> layout;
    mode_t mode;
    bool acl;
  } cases[] = {
      {"own folder", [](const std::string&) {}, 0600, false},
      {"another's folder",
       [&](const std::string& q) {
         test::GiveTo(q, other.uid, other.gid);
         ::chmod(q.c_str(), 0777);
       },
       0660, false},
      {"default access list",
       [](const std::string& q) {
         UniqueFd fd(::open(q.c_str(), O_RDONLY | O_DIRECTORY));
         ASSERT_EQ(WriteDefaultList(fd.get(), {{kAclUserObj, 6}, {kAclGroupObj, 0}, {kAclMask, 6}, {kAclOther, 0}}), 0);
       },
       0660, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (std::string(c.what) == "another's folder" && !other.Available()) continue;
    for (mode_t mask : {000, 022, 077}) {
      SCOPED_TRACE(std::string(c.what) + ", umask " + std::to_string(mask));
      const std::string queue = dir / ("queue" + std::to_string(++n));
      ASSERT_EQ(::mkdir(queue.c_str(), 0755), 0);
      c.layout(queue);
      const mode_t old = ::umask(mask);
      const test::CommandOutcome o =
          test::RunCommand({TW_QUEUE_COMMAND, "--queue", queue, "--host", "127.0.0.1", "--from", "a@x.test", "--to",
                            "b@y.test", "--body", dir / "body.txt"});
      ::umask(old);
      ASSERT_EQ(o.status, 0) << o.err;
      int files = 0;
      for (const auto& e : std::filesystem::directory_iterator(queue)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << e.path();
        UniqueFd fd(::open(e.path().c_str(), O_RDONLY));
        const std::optional<AccessList> acl = ReadAccessList(fd.get());
        EXPECT_EQ(acl.has_value(), c.acl) << e.path();
        // Whatever the mask shows, the group gets nothing.
        if (acl) {
          EXPECT_FALSE(AclGrants(st, acl, st.st_uid + 1, {st.st_gid}, kAclRead)) << AclText(*acl);
        }
        ++files;
      }
      EXPECT_EQ(files, 2);
    }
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
  const test::CommandOutcome o =
      test::RunCommand({TW_QUEUE_COMMAND, "--send", "--host", server.Address(), "--from", "a@x.test", "--to",
                        "b@y.test", "--subject", "Still sent", "--body", dir / "body.txt"});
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
