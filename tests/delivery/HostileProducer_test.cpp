// The service against a producer that tries to make it read, send or write
// what the producer itself may not: links under queue names, attachments
// the producer cannot read, a linked activity log or Failed folder. Where
// the machine allows (root), the producer really is another user (nobody)
// in a child process and the service runs as root; otherwise the test's
// user plays both, whose own pairs count as no one's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "base/Dates.h"
#include "base/StringUtils.h"
#include "base/Waitable.h"
#include "delivery/DeliveryService.h"
#include "delivery/QueueTable.h"
#include "delivery/ServiceTestBase.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "platform/ProfileFile.h"
#include "platform/ServiceManager.h"
#include "support/OtherUser.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::WriteFile;

bool WaitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    SleepMs(10);
  }
  return true;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class HostileProducerTest : public test::ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    // The producer must reach the queue folder and write into it.
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    queue = root / "queue";
    ASSERT_EQ(::mkdir(queue.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(queue.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((queue + "/Failed").c_str(), 0755), 0);
    secret = root / "secret.txt";
    WriteFile(secret, "top secret\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  }

  // One attempt per pair: a failure moves it to Failed/ at once.
  void WriteSettings(const std::string& attachmentFolders = "") {
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n";
    text += "\"QuePath\"=\"" + queue +
            "\"\r\n\"Threads\"=dword:00000002\r\n\"MaxMsgRetries\"=dword:00000001\r\n"
            "\"QueueLifetime\"=dword:00000000\r\n\"Bounces\"=dword:00000000\r\n";
    text += "\"RetryDelay\"=dword:00000000\r\n\"EventLogging\"=\"Message Log\"\r\n";
    if (!attachmentFolders.empty()) text += "\"AttachmentFolders\"=\"" + attachmentFolders + "\"\r\n";
    WriteFile(root / "registry.reg", text);
  }

  // Queues one message as the producer: in a child process as nobody when
  // root, else as ourselves with the pair made readable to everyone. `then`
  // runs as the producer too, with the control file's path. Returns the
  // control file's name.
  std::string Produce(const std::string& host, const std::vector<std::string>& attachments,
                      const std::function<void(const std::string&)>& then = nullptr) {
    auto produce = [&]() -> int {
      TCustomMailer m;
      m.UseQueue = true;
      m.QueueDir = queue;
      m.RemoteHost = host;
      m.TimeOut = 5;
      m.FromAddress = "producer@example.test";
      m.ToAddresses.Add("rcpt@example.test", "Rcpt");
      m.Subject = "From a producer";
      m.BodyText.Add("Hello.");
      for (const auto& a : attachments) m.Attachments.Add(a);
      if (!m.SaveToQueue()) return 1;
      if (then) then(m.SavedQueueFile());
      WriteFile(queue + "/.saved", ExtractFileName(m.SavedQueueFile()));
      return 0;
    };
    const test::OtherUser producer = test::Nobody();
    if (producer.Available()) {
      EXPECT_EQ(test::RunAs(producer, produce), 0);
    } else {
      EXPECT_EQ(produce(), 0);
    }
    std::string name = ReadFile(queue + "/.saved");
    ::unlink((queue + "/.saved").c_str());
    if (!producer.Available()) {
      for (const char* ext : {"ini", "tmp"}) {
        const std::string path = queue + "/" + ChangeFileExt(name, ext);
        if (!S_ISLNK(ModeOf(path))) test::GiveToProducer(path);
      }
    }
    return name;
  }

  void Start() { StartSettled(); }
  std::string Log() { return ActivityLog(queue); }
  std::string Events() { return ReadFile(root / "events.log"); }
  std::string Owner() const {
    const test::OtherUser producer = test::Nobody();
    return producer.Available() ? "uid " + std::to_string(producer.uid) : "no one";
  }

  std::string queue, secret;
};

// A body file that is a link to a secret, a control file that is a link,
// and an attachment the producer cannot read: each attempt fails with a
// line naming the file, and no connection is made.
TEST_F(HostileProducerTest, LinkedBodyAndUnreadableAttachmentAreNeverSent) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});
  WriteSettings();
  const std::string linked = Produce(server.Address(), {}, [&](const std::string& ini) {
    const std::string body = ChangeFileExt(ini, "tmp");
    ::unlink(body.c_str());
    if (::symlink(secret.c_str(), body.c_str()) != 0) std::perror("symlink");
  });
  const std::string attaching = Produce(server.Address(), {secret});
  // A control file that is a link to a pair elsewhere.
  const std::string linkedControl = Produce(server.Address(), {}, [&](const std::string& ini) {
    const std::string aside = queue + "/aside.cfg";
    if (::rename(ini.c_str(), aside.c_str()) != 0 || ::symlink(aside.c_str(), ini.c_str()) != 0) std::perror("link");
  });
  Start();
  const std::string controlLine = "Send Failure (" + linkedControl + ") Reason: Cannot open file " + queue + "/" +
                                  linkedControl + ": it is a symbolic link";
  EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), controlLine); })) << Log();
  const std::string bodyLine = "Send Failure (" + linked + ") Reason: Cannot open file " + queue + "/" +
                               ChangeFileExt(linked, "tmp") + ": it is a symbolic link";
  const std::string attachLine = "Send Failure (" + attaching + ") Reason: Cannot open file " + secret +
                                 ": the control file's owner (" + Owner() + ") may not read it";
  EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), bodyLine) && Contains(Log(), attachLine); })) << Log();
  EXPECT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + attaching); }));
  EXPECT_TRUE(server.Sessions().empty());
  EXPECT_EQ(ReadFile(secret), "top secret\n");
  // The link went to Failed/ as the link it is, not as the secret's copy.
  EXPECT_TRUE(WaitUntil([&] { return S_ISLNK(ModeOf(queue + "/Failed/" + ChangeFileExt(linked, "tmp"))); }));
}

TEST_F(HostileProducerTest, AttachmentBelowAttachmentFoldersIsSent) {
  test::ScriptedSmtpServer server(test::AcceptingScript(1));
  const std::string shared = root / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  const std::string report = shared + "/report.txt";
  WriteFile(report, "figures for the producer\n");
  ASSERT_EQ(::chmod(report.c_str(), 0600), 0);  // not the producer's to read
  WriteSettings("  /nonexistent ; " + shared + " ");
  const std::string name = Produce(server.Address(), {report});
  Start();
  // The session ends once the worker has kept it idle for its time.
  ASSERT_TRUE(server.WaitSessions(1, 4 * kConnectionIdleMs));
  const test::SmtpSession s = server.Session(0);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_TRUE(Contains(s.data[0], "report.txt")) << s.data[0];
  EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), "Success: (" + name + ")"); })) << Log();
}

// A control file whose addresses carry ESMTP parameters: the service fails
// the pair at once with the field named, moves it to Failed/, and no
// connection is made.
TEST_F(HostileProducerTest, InjectedControlFileAddressesAreNeverSent) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});
  WriteSettings();
  struct Case {
    const char* key;
    const char* value;
    const char* named;
  } cases[] = {
      {"FromAddr", "a@example.org> SIZE=1 AUTH=<ceo@bank.test>", "FromAddress"},
      {"ATO1", "b@example.org> NOTIFY=SUCCESS", "ToAddresses 1 address"},
  };
  std::vector<std::pair<std::string, std::string>> names;
  for (const Case& c : cases) {
    names.emplace_back(Produce(server.Address(), {},
                               [&](const std::string& ini) {
                                 if (!WriteProfileString(ini, "Message", c.key, c.value)) std::perror("write");
                               }),
                       c.named);
  }
  Start();
  for (const auto& entry : names) {
    // A plain reference, not a structured binding: the lambdas below
    // capture it, and clang 14 cannot capture a structured binding.
    const std::string& name = entry.first;
    SCOPED_TRACE(name);
    const std::string line = "Send Failure (" + name + ") Reason: " + entry.second + " is not a usable address";
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), line); })) << Log();
    EXPECT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + name); })) << Log();
  }
  EXPECT_TRUE(server.Sessions().empty());
}

// Who made an entry the administrator owns in the queue folder, and how
// the service must take it: used, or refused for the reason given.
struct OwnedEntry {
  const char* what;
  bool producers, link;
  std::string refusal;
};

std::vector<OwnedEntry> OwnedEntries(const test::OtherUser& producer) {
  const std::string uid = std::to_string(producer.uid);
  return {{"the administrator's link", false, true, ""},
          {"a producer's link", true, true, "it is a symbolic link of uid " + uid},
          {"a producer's own", true, false, "it belongs to uid " + uid}};
}

// The activity log the administrator linked elsewhere (root's link) is
// written through; one a producer made, a link or a file, is never used:
// the outcome goes to the event log instead, and the producer's target
// stays as it was.
TEST_F(HostileProducerTest, LogOfTheAdministratorIsUsedAndAProducersIsNot) {
  const test::OtherUser producer = test::Nobody();
  if (!producer.Available()) GTEST_SKIP() << "needs root to make links of another user";
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>(3, test::AcceptingScript(1)));
  WriteSettings();
  const std::string target = root / "target.txt";
  const std::string logPath = queue + "/spoolrun.log";
  for (const OwnedEntry& c : OwnedEntries(producer)) {
    SCOPED_TRACE(c.what);
    WriteFile(target, "keep\n");
    ::unlink(logPath.c_str());
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), logPath.c_str()), 0);
    } else {
      WriteFile(logPath, "planted\n");
    }
    if (c.producers) test::GiveTo(logPath, producer.uid, producer.gid);
    const std::string name = Produce(server.Address(), {});
    Start();
    EXPECT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + name); }));
    if (c.refusal.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return Contains(ReadFile(target), "Success: (" + name + ")"); })) << Events();
    } else {
      const std::string event = "EUnsafeFile raised: Cannot open file " + logPath + ": " + c.refusal;
      EXPECT_TRUE(WaitUntil([&] { return Contains(Events(), event); })) << Events();
      EXPECT_EQ(ReadFile(target), "keep\n");
      if (!c.link) {
        EXPECT_EQ(ReadFile(logPath), "planted\n");
      }
    }
    StopService();
  }
}

// Failed/ linked elsewhere by the administrator takes the failed pairs
// there; a producer's link, or a Failed/ a producer made before the service
// first did, stops the start with the reason, and nothing moves.
TEST_F(HostileProducerTest, FailedOfTheAdministratorIsUsedAndAProducersStopsTheStart) {
  const test::OtherUser producer = test::Nobody();
  if (!producer.Available()) GTEST_SKIP() << "needs root to make links of another user";
  WriteSettings();
  const std::string elsewhere = root / "elsewhere";
  const std::string failed = queue + "/Failed";
  for (const OwnedEntry& c : OwnedEntries(producer)) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::remove_all(failed);
    ::unlink(failed.c_str());
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), failed.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(failed.c_str(), 0777), 0);
    }
    if (c.producers) test::GiveTo(failed, producer.uid, producer.gid);
    const test::RefusingPort refused;
    const std::string name = Produce(refused.Address(), {});
    Start();
    if (c.refusal.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return test::FileExists(elsewhere + "/" + name); })) << Log();
    } else {
      const std::string event = "Tarnwick could not start: the folder " + failed + " cannot be used: " + c.refusal;
      EXPECT_TRUE(WaitUntil([&] { return Contains(Events(), event); })) << Events();
      EXPECT_TRUE(WaitUntil([&] { return svc->Finished(); }));
      EXPECT_EQ(svc->ExitCode, 78u);
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
      EXPECT_TRUE(test::FileExists(queue + "/" + name));
      ::unlink((queue + "/" + name).c_str());
      ::unlink((queue + "/" + ChangeFileExt(name, "tmp")).c_str());
    }
    StopService();
  }
}

// What the service creates and what it keeps, whatever umask it was started
// with: its umask becomes 027, a new log is 0640, a pair keeps its owner
// and mode through the Failures rewrite and the move to Failed/.
TEST_F(HostileProducerTest, ModesOfWhatTheServiceCreatesAndKeeps) {
  for (mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ::unlink((queue + "/spoolrun.log").c_str());
    ::umask(mask);
    WriteSettings();
    const test::RefusingPort refused;
    const std::string name = Produce(refused.Address(), {});
    struct stat before {};
    ASSERT_EQ(::stat((queue + "/" + name).c_str(), &before), 0);
    Start();
    const std::string moved = queue + "/Failed/" + name;
    ASSERT_TRUE(WaitUntil([&] { return test::FileExists(moved); })) << Log();
    svc->Stop();
    ASSERT_TRUE(svc->WaitFor(10000));
    svc.reset();
    const mode_t now = ::umask(022);
    EXPECT_EQ(now, 027u);
    EXPECT_EQ(ModeOf(queue + "/spoolrun.log") & 07777, 0640u);
    struct stat after {};
    ASSERT_EQ(::stat(moved.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(Contains(ReadFile(moved), "Failures=1")) << ReadFile(moved);
    EXPECT_EQ(ModeOf(ChangeFileExt(moved, "tmp")) & 07777, ModeOf(queue + "/Failed/" + name) & 07777);
  }
}

}  // namespace
}  // namespace tw
