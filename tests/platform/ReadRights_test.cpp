/*
 * Checks whose rights decide whether a file may be read. A FileReader is filled by hand or derived
 * from a control file's status by ReaderOfControlFile; MayRead then judges a status against it,
 * and OpenForReader applies this to real files, with a list of allowed folders as a second way in.
 * GroupsOf supplies an owner's groups and caches them, taking the current time from its caller.
 * Tests that need root, another account or a group skip where these cannot be had.
 */
#include "platform/ReadRights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/Command.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::TempDir;
using test::WriteFile;

// Builds a status by hand, so owners and modes can be tested without root or real files. The link
// count is 1 because ReaderOfControlFile treats a file with a second name differently.
struct stat Status(uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = S_IFREG | mode;
  st.st_nlink = 1;
  return st;
}

TEST(ReadRights, BitsAppliedForTheOwner) {
  FileReader root;  // a root service reading for uid 1000, groups 1000 and 50
  root.nobody = false;
  root.uid = 1000;
  root.groups = {1000, 50};
  root.serviceIsRoot = true;
  FileReader plain = root;  // a service running as another user
  plain.serviceIsRoot = false;
  // Without groups this reader cannot match group 50: a 0640 file of that group is refused, and
  // for 0604 the bits for others decide.
  plain.groups.clear();
  const FileReader nobody;

  struct Case {
    const char* what;
    struct stat st;
    bool root, plain, nobody;
  };
  // For the root service one class of bits counts, the first that matches. On uid 1000's own 0044
  // file the owner digit 0 refuses, though others could read; on a 0604 file of group 50 the group
  // digit 0 refuses likewise. The unprivileged service accepts its reader's own files whatever
  // their bits, even 0000. No one gets what the last digit grants.
  const Case cases[] = {
      {"own file 0600", Status(1000, 1000, 0600), true, true, false},
      {"own file 0044: the owner bits count", Status(1000, 50, 0044), false, true, true},
      {"group member 0640", Status(0, 50, 0640), true, false, false},
      {"supplementary group without read", Status(0, 50, 0604), false, true, true},
      {"other group 0640", Status(0, 42, 0640), false, false, false},
      {"world-readable 0644", Status(0, 0, 0644), true, true, true},
      {"shadow 0640 root:42", Status(0, 42, 0640), false, false, false},
      {"nothing readable 0000", Status(1000, 1000, 0000), false, true, false},
  };
  for (const Case& c : cases) {
    // No open file stands behind these statuses, so the descriptor is -1 and the status decides.
    EXPECT_EQ(MayRead(root, -1, c.st), c.root) << c.what << " (root service)";
    EXPECT_EQ(MayRead(plain, -1, c.st), c.plain) << c.what << " (unprivileged service)";
    EXPECT_EQ(MayRead(nobody, -1, c.st), c.nobody) << c.what << " (no one)";
  }
}

TEST(ReadRights, ControlFileStandsForItsOwner) {
  const uid_t me = ::geteuid();
  // The service's own pair stands for the service only when nobody else
  // could have written it and it has no second name.
  struct stat linked = Status(me, 0, 0600);
  linked.st_nlink = 2;
  // With both flags false the reader is the file's owner. Another user's 0664 pair still counts as
  // that user's, while 0662 lets anyone write it and so speaks for no one. For the service's own
  // pair the rule is stricter: group write in 0660 is already enough to lose its standing.
  struct Case {
    const char* what;
    struct stat st;
    bool service, nobody;
  } cases[] = {
      {"own pair 0600", Status(me, 0, 0600), true, false},
      {"own pair 0640", Status(me, 0, 0640), true, false},
      {"own pair its group may write", Status(me, 0, 0660), false, true},
      {"own pair anyone may write", Status(me, 0, 0602), false, true},
      {"own file under a second name", linked, false, true},
      {"another's pair anyone may write", Status(me + 1, 0, 0662), false, true},
      {"another's pair", Status(me + 1, 0, 0664), false, false},
  };
  for (const Case& c : cases) {
    const FileReader r = ReaderOfControlFile(-1, c.st);
    EXPECT_EQ(r.service, c.service) << c.what;
    EXPECT_EQ(r.nobody, c.nobody) << c.what;
    // A 0600 file of uid 0 separates the outcomes, since just a reader that stands for the service
    // passes.
    EXPECT_EQ(MayRead(r, -1, Status(0, 0, 0600)), c.service) << c.what << ": root's private file";
  }
  const FileReader r = ReaderOfControlFile(-1, Status(me + 1, 0, 0664));
  EXPECT_EQ(r.uid, me + 1);
  EXPECT_EQ(r.Describe(), "uid " + std::to_string(me + 1));
  EXPECT_EQ(ReaderOfControlFile(-1, Status(me, 0, 0600)).Describe(), "the service's user");
  EXPECT_EQ(FileReader().Describe(), "no one");
}

TEST(ReadRights, RootServiceKnowsTheOwnersGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "groups are looked up only by a root service";
  // Any account that is a listed member of some group shows that group.
  ::setgrent();
  std::string member;
  gid_t group = 0;
  while (struct group* g = ::getgrent()) {
    // A group may list names that have no account, so a member counts here when getpwnam finds it.
    if (g->gr_mem && g->gr_mem[0] && ::getpwnam(g->gr_mem[0])) {
      member = g->gr_mem[0];
      group = g->gr_gid;
      break;
    }
  }
  ::endgrent();
  if (member.empty()) GTEST_SKIP() << "no account here has a supplementary group";
  struct passwd* pw = ::getpwnam(member.c_str());
  // Root is the service's own user in this test, so its 0660 pair would yield no one, as above,
  // and not an owner whose groups are looked up.
  if (pw->pw_uid == 0) GTEST_SKIP() << "the only member found is root";
  const FileReader r = ReaderOfControlFile(-1, Status(pw->pw_uid, 0, 0660));
  EXPECT_NE(std::find(r.groups.begin(), r.groups.end(), group), r.groups.end()) << member;
  // The primary group comes from the account entry and need not list the user as a member, so it
  // is checked separately.
  EXPECT_NE(std::find(r.groups.begin(), r.groups.end(), pw->pw_gid), r.groups.end()) << member;
}

TEST(ReadRights, OwnersGroupsAreCachedForAMinuteAtMost) {
  test::ScopedGroup joined;
  test::ScopedUser user;
  if (!joined.Made() || !user.Made()) GTEST_SKIP() << "needs root to make a user and a group";
  const uid_t uid = user.User().uid;
  auto has = [&](const std::vector<gid_t>& groups) {
    return std::find(groups.begin(), groups.end(), joined.Gid()) != groups.end();
  };
  const auto t0 = std::chrono::steady_clock::now();
  // This lookup also fills the cache for uid at t0. Without it the next query would go to the
  // database and see the new group at once.
  ASSERT_FALSE(has(GroupsOf(uid, t0)));
  const test::CommandOutcome add = test::RunCommand({"/usr/sbin/usermod", "-a", "-G", joined.Name(), user.Name()});
  ASSERT_EQ(add.status, 0) << add.err;
  // Within the minute the lookup made before the change still answers;
  // after it, and for a clock that went back, the database is asked again.
  EXPECT_FALSE(has(GroupsOf(uid, t0 + std::chrono::seconds(kGroupCacheSeconds - 1))));
  EXPECT_TRUE(has(GroupsOf(uid, t0 + std::chrono::seconds(kGroupCacheSeconds))));
  const test::CommandOutcome del = test::RunCommand({"/usr/sbin/usermod", "-r", "-G", joined.Name(), user.Name()});
  ASSERT_EQ(del.status, 0) << del.err;
  // The cached entry now dates from t0 + kGroupCacheSeconds and still holds the group. A time
  // before that gives a negative age, which must not count as fresh.
  EXPECT_FALSE(has(GroupsOf(uid, t0 - std::chrono::seconds(1))));
}

TEST(ReadRights, OpenChecksTheOpenedFileAndAllowedFolders) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
  WriteFile(dir / "shared/report.csv", "a,b");
  WriteFile(dir / "private", "secret");
  // Neither file is readable for others, so the allowed folder is the one thing that can let the
  // no-one reader in.
  ASSERT_EQ(::chmod((dir / "shared/report.csv").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0600), 0);
  // A link inside the allowed folder that leads out of it.
  ASSERT_EQ(::symlink((dir / "private").c_str(), (dir / "shared/escape").c_str()), 0);
  const std::vector<std::string> allowed{dir / "shared"};
  const FileReader nobody;

  struct stat st {};
  EXPECT_TRUE(OpenForReader(dir / "shared/report.csv", nobody, allowed, &st));
  EXPECT_EQ(st.st_size, 3);
  // What counts is where the path ends: this one leaves shared and returns to it, while
  // shared/../private begins with the same text and is refused below.
  EXPECT_TRUE(OpenForReader(dir / "shared/../shared/report.csv", nobody, allowed));
  for (const std::string& refused : {dir / "private", dir / "shared/escape", dir / "shared/../private"}) {
    try {
      OpenForReader(refused, nobody, allowed);
      ADD_FAILURE() << refused << " was opened";
    } catch (const EReadRefused& e) {
      EXPECT_EQ(e.Message(), "Cannot open file " + refused + ": the control file's owner (no one) may not read it");
    }
  }
  // A folder is a refusal, but a missing path raises the ordinary open error, so a caller can tell
  // denial from absence.
  EXPECT_THROW(OpenForReader(dir / "shared", nobody, allowed), EReadRefused);  // a folder
  EXPECT_THROW(OpenForReader(dir / "missing", nobody, allowed), EFOpenError);
  // A folder named like the allowed one's prefix is not below it.
  ASSERT_EQ(::mkdir((dir / "shared2").c_str(), 0755), 0);
  WriteFile(dir / "shared2/x", "");
  ASSERT_EQ(::chmod((dir / "shared2/x").c_str(), 0600), 0);
  EXPECT_THROW(OpenForReader(dir / "shared2/x", nobody, allowed), EReadRefused);

  const test::OtherUser other = test::Nobody();
  if (!other.Available()) GTEST_SKIP() << "needs root to give files to another user";
  FileReader owner = ReaderOfControlFile(-1, Status(other.uid, other.gid, 0660));
  ASSERT_FALSE(owner.nobody);
  test::GiveTo(dir / "private", other.uid, other.gid);
  // Once given away, private admits its new owner through the 0600 owner bits, with no folder
  // allowed. The report still belongs to the test's own user, so the same reader is refused there.
  EXPECT_TRUE(OpenForReader(dir / "private", owner, {}));
  EXPECT_THROW(OpenForReader(dir / "shared/report.csv", owner, {}), EReadRefused);
}

}  // namespace
}  // namespace tw
