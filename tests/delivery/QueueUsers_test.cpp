// One queue, many users: the folder as the administrator lays it out with
// tarnwick-queue --prepare-queue, producers who try to reach each other's
// mail, the service's own user queueing, a second service on the folder.
// Users and a producer group are made for each test (root only) and
// removed at its end; the real programs run as them against a real SMTP
// peer.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/OtherUser.h"
#include "support/ReachableProgram.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

const std::string kBin = TARNWICK_BINARY_DIR;
const std::string kService = kBin + "/src/delivery/tarnwick";
const std::string kQueue = kBin + "/src/mailer/tarnwick-queue";

bool ProtectedHardLinks() {
  std::ifstream in("/proc/sys/fs/protected_hardlinks");
  int v = 0;
  return in >> v && v == 1;
}

class QueueUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users and groups for the test";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux)";
    producers_ = std::make_unique<test::ScopedGroup>();
    service_ = std::make_unique<test::ScopedUser>();
    ann_ = std::make_unique<test::ScopedUser>(producers_.get());
    bob_ = std::make_unique<test::ScopedUser>(producers_.get());
    if (!producers_->Made() || !service_->Made() || !ann_->Made() || !bob_->Made())
      GTEST_SKIP() << "could not make the test's users and group (useradd, groupadd)";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    server_ = std::make_unique<test::AiosmtpdServer>();
  }

  void TearDown() override {
    first_.reset();
    // Users go last: nothing of theirs may still run.
    bob_.reset();
    ann_.reset();
    service_.reset();
    producers_.reset();
  }

  std::string Q() const { return dir_ / "q"; }

  void WriteSettings(const std::string& quePath) {
    test::WriteFile(dir_ / "registry.reg",
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
                    "\"QuePath\"=\"" +
                        quePath +
                        "\"\n\"MaxMsgRetries\"=dword:00000001\n"
                        "\"QueueLifetime\"=dword:00000000\n\"Bounces\"=dword:00000000\n");
    ASSERT_EQ(::chmod((dir_ / "registry.reg").c_str(), 0644), 0);
  }

  test::CommandOutcome Prepare() {
    return test::RunCommand(
        {kQueue, "--prepare-queue", Q(), "--service-user", service_->Name(), "--producer-group", producers_->Name()});
  }

  // Queues one message as user (root when null); the control file's path.
  std::string QueueAs(const test::ScopedUser* user, const std::string& to, const std::string& body,
                      std::vector<std::string> more = {}) {
    std::vector<std::string> argv{user ? test::ReachableProgram(kQueue) : kQueue,
                                  "--queue",
                                  Q(),
                                  "--host",
                                  server_->Address(),
                                  "--from",
                                  "sender@example.org",
                                  "--to",
                                  to,
                                  "--subject",
                                  "For " + to};
    argv.insert(argv.end(), more.begin(), more.end());
    const test::CommandOutcome o = test::RunCommand(user ? user->Command(argv) : argv, body, "/",
                                                    {"TARNWICK_REGISTRY=" + (dir_ / "registry.reg")});
    EXPECT_EQ(o.status, 0) << o.err;
    return Trim(o.out);
  }

  std::unique_ptr<test::ChildProcess> StartService(const test::ScopedUser* user) {
    const std::vector<std::string> argv{user ? test::ReachableProgram(kService) : kService, "-DEBUG"};
    return std::make_unique<test::ChildProcess>(
        user ? user->Command(argv) : argv,
        std::map<std::string, std::optional<std::string>>{{"TARNWICK_REGISTRY", dir_ / "registry.reg"},
                                                          {"NOTIFY_SOCKET", std::nullopt},
                                                          {"TARNWICK_EVENTLOG", std::nullopt}});
  }

  // Has the running service attempt every waiting pair now, instead of
  // after their settle time.
  void Flush() {
    const test::CommandOutcome o = test::RunCommand({kQueue, "--flush", "--queue", Q()});
    EXPECT_EQ(o.status, 0) << o.err;
  }

  void Stop(std::unique_ptr<test::ChildProcess>& service) {
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(10000), std::optional<int>(0)) << service->Output();
  }

  test::TempDir dir_;
  std::unique_ptr<test::ScopedGroup> producers_;
  std::unique_ptr<test::ScopedUser> service_, ann_, bob_;
  std::unique_ptr<test::AiosmtpdServer> server_;
  std::unique_ptr<test::ChildProcess> first_;
};

// The layout made twice (the second run changes nothing); one producer's
// pair beyond every reach of another; the service's own user queues; a
// second service on the folder refuses to start; every message arrives
// once, at its own recipients only.
TEST_F(QueueUsers, ProducersCannotTouchEachOthersMailAndTheServicesUserQueues) {
  const test::CommandOutcome first = Prepare();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("made " + Q()));
  EXPECT_THAT(first.out, HasSubstr("default access list of " + Q()));
  const test::CommandOutcome again = Prepare();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Queue folder " + Q() + ": nothing to change\n");
  struct stat st {};
  ASSERT_EQ(::stat(Q().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01730u);
  EXPECT_EQ(st.st_uid, service_->User().uid);
  EXPECT_EQ(st.st_gid, producers_->Gid());
  WriteSettings(Q());

  const std::string annIni = QueueAs(ann_.get(), "ann-rcpt@example.org", "ann's private figures\n");
  ASSERT_FALSE(annIni.empty());
  const std::string annBody = ChangeFileExt(annIni, "tmp");

  // Bob, in the same producer group, tries everything on Ann's pair.
  const int reached = test::RunAsWithGroups(bob_->User(), bob_->Groups(), [&] {
    int got = 0, bit = 1;
    auto attempt = [&](bool succeeded) {
      if (succeeded) got |= bit;
      bit <<= 1;
    };
    for (const std::string& f : {annIni, annBody}) {
      const int r = ::open(f.c_str(), O_RDONLY);
      attempt(r >= 0);
      const int a = ::open(f.c_str(), O_WRONLY | O_APPEND);
      attempt(a >= 0);
      const int t = ::open(f.c_str(), O_WRONLY | O_TRUNC);
      attempt(t >= 0);
      attempt(::rename(f.c_str(), (f + ".bob").c_str()) == 0);
      attempt(::unlink(f.c_str()) == 0);
      attempt(::symlink("/etc/passwd", f.c_str()) == 0);
      if (ProtectedHardLinks()) attempt(::link(f.c_str(), (Q() + "/bob-link.ini").c_str()) == 0);
    }
    DIR* d = ::opendir(Q().c_str());
    attempt(d != nullptr);  // not even the names
    return got;
  });
  EXPECT_EQ(reached, 0) << "bit mask of Bob's attempts that worked";

  // Bob queues a pair of his own, through the library, that attaches Ann's
  // queued body (tarnwick-queue itself would not, as it cannot read it).
  ASSERT_EQ(test::RunAsWithGroups(bob_->User(), bob_->Groups(),
                                  [&] {
                                    TCustomMailer m;
                                    m.QueueDir = Q();
                                    m.RemoteHost = server_->Address();
                                    m.FromAddress = "bob@example.org";
                                    m.ToAddresses.Add("bob-rcpt@example.org", "");
                                    m.BodyText.Add("bob");
                                    m.Attachments.Add(annBody);
                                    return m.SaveToQueue() ? 0 : 1;
                                  }),
            0);
  std::string bobIni;
  for (const auto& e : std::filesystem::directory_iterator(Q())) {
    struct stat es {};
    if (e.path().extension() == ".ini" && ::stat(e.path().c_str(), &es) == 0 && es.st_uid == bob_->User().uid)
      bobIni = e.path();
  }
  ASSERT_FALSE(bobIni.empty());
  // The service's own user queues too.
  const std::string ownIni = QueueAs(service_.get(), "svc-rcpt@example.org", "from the service's user\n");

  first_ = StartService(service_.get());
  ASSERT_TRUE(first_->WaitForOutput("Tarnwick Service Started", 10000)) << first_->Output();
  Flush();
  auto got = server_->WaitMessages(2);
  ASSERT_EQ(got.size(), 2u) << first_->Output();
  const std::string refusal = "Send Failure (" + ExtractFileName(bobIni) + ") Reason: Cannot open file " + annBody +
                              ": the control file's owner (uid " + std::to_string(bob_->User().uid) +
                              ") may not read it";
  EXPECT_TRUE(first_->WaitForOutput(refusal, 10000)) << first_->Output();

  // A second service on the same folder: refused, naming the first.
  {
    auto second = StartService(service_.get());
    EXPECT_EQ(second->WaitExit(10000), std::optional<int>(78)) << second->Output();
    EXPECT_THAT(second->Output(), HasSubstr("the queue folder " + Q() + " is in use by another Tarnwick service (PID " +
                                            std::to_string(first_->Pid()) + ")"));
  }
  QueueAs(ann_.get(), "ann-rcpt@example.org", "second\n");
  QueueAs(ann_.get(), "ann-rcpt@example.org", "third\n");
  Flush();
  got = server_->WaitMessages(4);
  ASSERT_EQ(got.size(), 4u) << first_->Output();
  // Every pair is gone, each once: the four arrivals are all there are.
  EXPECT_TRUE(first_->WaitForOutput("Moved to Failed (" + ExtractFileName(bobIni) + ")", 10000)) << first_->Output();
  Stop(first_);
  got = server_->WaitMessages(5, 0);  // the service has stopped: nothing more can come
  EXPECT_EQ(got.size(), 4u);
  std::map<std::string, int> byRecipient;
  for (const auto& m : got) {
    ASSERT_EQ(m.rcptTos.size(), 1u);
    ++byRecipient[m.rcptTos[0]];
    if (m.rcptTos[0] == "ann-rcpt@example.org" && m.content.find("private figures") != std::string::npos) {
      EXPECT_THAT(m.content, HasSubstr("\r\n\r\nann's private figures\r\n"));
    }
  }
  EXPECT_EQ(byRecipient, (std::map<std::string, int>{{"ann-rcpt@example.org", 3}, {"svc-rcpt@example.org", 1}}));
  EXPECT_FALSE(test::FileExists(ownIni));
}

// The plain set-up: root queues into a folder of root's, a root service
// sends it.
TEST_F(QueueUsers, RootQueuesForARootService) {
  ASSERT_EQ(::mkdir(Q().c_str(), 0700), 0);
  WriteSettings(Q());
  const std::string ini = QueueAs(nullptr, "root-rcpt@example.org", "from root\n");
  first_ = StartService(nullptr);
  ASSERT_TRUE(first_->WaitForOutput("Tarnwick Service Started", 10000)) << first_->Output();
  Flush();
  const auto got = server_->WaitMessages(1);
  ASSERT_EQ(got.size(), 1u) << first_->Output();
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"root-rcpt@example.org"});
  EXPECT_TRUE(first_->WaitForOutput("Success: (" + ExtractFileName(ini) + ")", 10000)) << first_->Output();
  Stop(first_);
}

// A queue the service cannot use stops the start with exit 78 and the path.
TEST_F(QueueUsers, QueueTheServiceCannotUseStopsTheStart) {
  test::WriteFile(dir_ / "file", "");
  ASSERT_EQ(::mkdir((dir_ / "roots").c_str(), 0700), 0);
  struct Case {
    std::string quePath;
    const test::ScopedUser* user;
    std::string says;
  } cases[] = {
      {dir_ / "missing", nullptr,
       "the queue folder " + dir_ / "missing" + " (QuePath) cannot be used: No such file or directory"},
      {dir_ / "file", nullptr, "the queue folder " + dir_ / "file" + " (QuePath) cannot be used: it is not a folder"},
      {dir_ / "roots", service_.get(),
       "the queue folder " + dir_ / "roots" + " (QuePath) cannot be read and written: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quePath);
    WriteSettings(c.quePath);
    auto service = StartService(c.user);
    EXPECT_EQ(service->WaitExit(10000), std::optional<int>(78)) << service->Output();
    EXPECT_THAT(service->Output(), HasSubstr("Tarnwick could not start: " + c.says));
  }
}

}  // namespace
}  // namespace tw
