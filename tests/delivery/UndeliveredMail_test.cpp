// What becomes of mail that cannot be delivered at once, with the service
// running against a real relay (aiosmtpd) that answers per recipient and per
// attempt as each test scripts it: recipients settled one by one, the queue
// lifetime, and the notifications sent back to the sender.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Waitable.h"
#include "delivery/QueueTable.h"
#include "delivery/ServiceTestBase.h"
#include "mailer/Mailer.h"
#include "platform/ProfileFile.h"
#include "support/Command.h"
#include "support/OtherUser.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using namespace std::chrono;
using test::AiosmtpdServer;
using test::ReadFile;
using test::WriteFile;

bool WaitUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(20000)) {
  return test::WaitFor(done, limit);
}
using test::LinesContaining;
using test::TextLines;

// One header field of a message with its continuation lines.
std::string HeaderField(const std::string& message, const std::string& name) {
  std::string field;
  bool in = false;
  for (const std::string& line : TextLines(message)) {
    if (line.empty() || line == "\r") break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (in) field += line;
      continue;
    }
    in = line.compare(0, name.size() + 1, name + ":") == 0;
    if (in) field += line;
  }
  return field;
}

std::set<std::string> Controls(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".ini") out.insert(e.path().filename().string());
  return out;
}

// What Python's email package reads in a delivery status notification: its
// type and report-type, then per recipient "Final-Recipient|Action|Status",
// then the type of the third part and the Subject of the original in it.
std::string ReadReport(const std::string& folder, const std::string& content) {
  WriteFile(folder + "/report.eml", content);
  const std::string script =
      "import email, sys\n"
      "from email import policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
      "print(m.get_content_type(), m.get_param('report-type'), m['From'])\n"
      "parts = list(m.iter_parts())\n"
      "status = parts[1]\n"
      "assert status.get_content_type() == 'message/delivery-status'\n"
      "for block in status.get_payload()[1:]:\n"
      "    print(block['Final-Recipient'] + '|' + block['Action'] + '|' + block['Status'])\n"
      "original = parts[2]\n"
      "print(original.get_content_type())\n"
      "head = original.get_payload() if original.get_content_type() == 'text/rfc822-headers' else None\n"
      "print([l for l in (head or str(original.get_payload()[0])).splitlines() if l.startswith('Subject:')][0])\n";
  const auto o = test::RunCommand({"/usr/bin/python3", "-c", script, folder + "/report.eml"});
  return o.status == 0 ? o.out : "python failed: " + o.err;
}

std::vector<test::StoredMessage> From(const std::vector<test::StoredMessage>& all, const std::string& sender) {
  std::vector<test::StoredMessage> out;
  for (const auto& m : all)
    if (m.mailFrom == sender) out.push_back(m);
  return out;
}

class UndeliveredMailTest : public test::ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    queue = MakeQueueFolder();
  }

  // The settings: retries at once unless `values` paces them; `values` are
  // further lines ("\"QueueLifetime\"=dword:00000000").
  void WriteSettings(const std::string& values = "") {
    WriteFile(root / "registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
              "\"QuePath\"=\"" +
                  queue + "\"\r\n\"RetryDelay\"=dword:00000000\r\n\"LocalDomain\"=\"tarnwick.test\"\r\n" + values);
  }

  // A relay answering as `replies` (JSON, see smtp_store.py) says.
  std::unique_ptr<AiosmtpdServer> Relay(const std::string& replies) {
    test::AiosmtpdOptions o;
    o.replies = root / "replies.json";
    WriteFile(o.replies, replies);
    return std::make_unique<AiosmtpdServer>(o);
  }

  // Queues a message to `to` through `host`, set back in time so it is due
  // at once; returns its control file name.
  std::string Queue(const std::string& host, const std::vector<std::string>& to,
                    const std::string& from = "sender@example.test") {
    TCustomMailer m;
    m.RemoteHost = host;
    m.TimeOut = 20;
    m.FromAddress = from;
    for (const auto& r : to) m.ToAddresses.Add(r, "");
    m.Subject = "Figures";
    m.BodyText.Add("The figures.");
    std::string name = QueueAsProducer(m, queue);
    Backdate(name, 60);
    return name;
  }

  void Backdate(const std::string& name, int seconds) { BackdatePair(queue, name, seconds); }

  void Start() {
    svc = std::make_unique<TSpoolrunService>("Tarnwick", "Tarnwick");
    svc->SetManager(manager);
    svc->WaitTime = 200;
    svc->Resume();
  }

  std::vector<std::string> Log() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(queue + "/spoolrun.log", ec)) return {};
    return TextLines(ReadFile(queue + "/spoolrun.log"));
  }
  std::string LogText() { return test::FileExists(queue + "/spoolrun.log") ? ReadFile(queue + "/spoolrun.log") : ""; }

  std::string queue;
};

// One message to three recipients: one accepted, one 450 twice and then
// accepted, one 550. Each who can get it gets exactly one copy (the To line
// the same in both), and the sender one notification about the third.
TEST_F(UndeliveredMailTest, EachRecipientIsSettledOnItsOwnAndTheSenderTold) {
  auto relay = Relay(R"({"rcpt": {"temp1@example.test": ["450 4.2.0 mailbox busy, try later",
                                                          "450 4.2.0 mailbox busy, try later", "250 OK"],
                                   "bad@example.test": ["550 5.1.1 no such user"]}})");
  WriteSettings();
  const std::string name = Queue(relay->Address(), {"ok@example.test", "temp1@example.test", "bad@example.test"});
  Start();
  const auto all = relay->WaitMessages(3, 40000);
  ASSERT_EQ(all.size(), 3u) << LogText();
  const auto got = From(all, "sender@example.test");
  ASSERT_EQ(got.size(), 2u) << LogText();
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"ok@example.test"});
  EXPECT_EQ(got[1].rcptTos, std::vector<std::string>{"temp1@example.test"});
  const std::string to = HeaderField(got[0].content, "To");
  for (const char* r : {"<ok@example.test>", "<temp1@example.test>", "<bad@example.test>"})
    EXPECT_NE(to.find(r), std::string::npos) << to;
  EXPECT_EQ(HeaderField(got[1].content, "To"), to);

  const auto notices = From(all, "<>");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rcptTos, std::vector<std::string>{"sender@example.test"});
  EXPECT_EQ(ReadReport(root.Path(), notices[0].content),
            "multipart/report delivery-status Mail Delivery System <MAILER-DAEMON@tarnwick.test>\n"
            "rfc822; bad@example.test|failed|5.1.1\n"
            "text/rfc822-headers\n"
            "Subject:  Figures\n");

  ASSERT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + name) && Controls(queue).empty(); })) << LogText();
  SleepMs(500);
  EXPECT_EQ(relay->WaitMessages(4, 200).size(), 3u) << "no copy more";
  const auto log = Log();
  EXPECT_EQ(LinesContaining(log, "Success: (" + name + ")"), 2) << LogText();
  EXPECT_EQ(LinesContaining(log, " Refused: bad@example.test 550 5.1.1 no such user"), 1) << LogText();
  // The deferred one is named beside the delivery; alone, its reply is the
  // attempt's reason.
  EXPECT_EQ(LinesContaining(log, "Deferred: (" + name + ") temp1@example.test 450 4.2.0 mailbox busy, try later"), 1)
      << LogText();
  EXPECT_EQ(LinesContaining(log, "Send Failure (" + name + ") Reason: 450 4.2.0 mailbox busy, try later"), 1);
  EXPECT_EQ(LinesContaining(log, "Notification (" + name + ") queued as "), 1) << LogText();
  EXPECT_TRUE(Controls(queue + "/Failed").empty());
}

// A message with the null sender refused for good: moved, and nobody told.
TEST_F(UndeliveredMailTest, NullSenderRefusedForGoodMakesNoNotification) {
  auto relay = Relay(R"({"rcpt": {"bad@example.test": ["550 5.1.1 no such user"]}})");
  WriteSettings();
  TCustomMailer m;
  m.QueueDir = queue;
  m.RemoteHost = relay->Address();
  m.CompleteMessage = true;
  m.FromAddress = kNullPath;
  m.ToAddresses.Add("bad@example.test", "");
  m.MessageText = "From: Auto Reply <auto@example.test>\r\nSubject: Away\r\n\r\nAway.\r\n";
  const std::string name = QueueAsProducer(m, queue);
  ASSERT_FALSE(name.empty());
  Backdate(name, 60);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + name); })) << LogText();
  SleepMs(1000);
  EXPECT_EQ(relay->RcptCount("bad@example.test"), 1);
  EXPECT_TRUE(relay->WaitMessages(1, 200).empty());
  EXPECT_EQ(Controls(queue), std::set<std::string>{}) << "no notification queued";
  EXPECT_EQ(LinesContaining(Log(), "otification"), 0) << LogText();
}

// With RelayHost set, a notification names no host of its own (it takes
// the relay from the settings at each attempt), and its files are the
// service's alone: they carry another user's addresses and subject. The
// relay of the settings refuses it here, so it stays in Failed/ to be seen.
TEST_F(UndeliveredMailTest, NotificationGoesByTheSettingsAndIsReadableByTheServiceAlone) {
  auto original = Relay(R"({"rcpt": {"bad@example.test": ["550 5.1.1 no such user"]}})");
  test::AiosmtpdOptions o;
  o.replies = root / "refusing.json";
  WriteFile(o.replies, R"({"rcpt": {"sender@example.test": ["550 5.7.1 no bounces here"]}})");
  AiosmtpdServer settingsRelay(o);
  WriteSettings("\"RelayHost\"=\"" + settingsRelay.Address() + "\"\r\n");
  const std::string name = Queue(original->Address(), {"bad@example.test"});
  Start();
  std::set<std::string> failed;
  ASSERT_TRUE(WaitUntil([&] {
    failed = Controls(queue + "/Failed");
    return failed.size() == 2;
  })) << LogText();
  EXPECT_EQ(original->RcptCount("sender@example.test"), 0);
  EXPECT_EQ(settingsRelay.RcptCount("sender@example.test"), 1);
  failed.erase(name);
  ASSERT_EQ(failed.size(), 1u);
  const std::string notice = queue + "/Failed/" + *failed.begin();
  const std::string control = ReadFile(notice);
  EXPECT_TRUE(control.find("RemoteHost=\r\n") != std::string::npos ||
              control.find("RemoteHost=\n") != std::string::npos || control.find("RemoteHost=") == std::string::npos)
      << control;
  for (const std::string& f : {notice, notice.substr(0, notice.size() - 4) + ".tmp"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0077, 0u) << f << " is open to others: " << std::oct << (st.st_mode & 07777);
  }
}

// With no RelayHost a pair goes by SenderRelays for its sender; the
// notification to that sender, from the null sender, goes by the same rule
// for the sender it tells, not nowhere.
TEST_F(UndeliveredMailTest, NotificationWithoutRelayHostGoesByTheSendersRelay) {
  auto relay = Relay(R"({"rcpt": {"bad@example.test": ["550 5.1.1 no such user"]}})");
  WriteSettings("\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\SenderRelays]\r\n\"@example.test\"=\"" +
                relay->Address() + "\"\r\n");
  const std::string name = Queue("", {"bad@example.test"});
  Start();
  const auto got = relay->WaitMessages(1, 30000);
  ASSERT_EQ(got.size(), 1u) << LogText();
  EXPECT_EQ(got[0].mailFrom, "<>");
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"sender@example.test"});
  EXPECT_NE(got[0].content.find("Diagnostic-Code: smtp; 550 5.1.1 no such user"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return test::FileExists(queue + "/Failed/" + name); })) << LogText();
  EXPECT_EQ(LogText().find("No relay for"), std::string::npos) << LogText();
}

// Past QueueLifetime (counted from the first queueing, long ago here) the
// next temporary failure moves the pair, and one notification goes out.
TEST_F(UndeliveredMailTest, PastTheQueueLifetimeThePairMovesAndOneNotificationGoesOut) {
  auto relay = Relay(R"({"rcpt": {"late@example.test": ["451 4.3.0 try later"]}})");
  WriteSettings("\"QueueLifetime\"=dword:00000064\r\n");
  const std::string name = Queue(relay->Address(), {"late@example.test"});
  Backdate(name, 200);
  Start();
  const auto got = relay->WaitMessages(1, 30000);
  ASSERT_EQ(got.size(), 1u) << LogText();
  EXPECT_EQ(got[0].mailFrom, "<>");
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"sender@example.test"});
  const std::string report = ReadReport(root.Path(), got[0].content);
  EXPECT_NE(report.find("rfc822; late@example.test|failed|5.4.7\n"), std::string::npos) << report;
  EXPECT_NE(got[0].content.find("Diagnostic-Code: smtp; 451 4.3.0 try later"), std::string::npos);
  EXPECT_TRUE(test::FileExists(queue + "/Failed/" + name));
  SleepMs(500);
  EXPECT_EQ(relay->WaitMessages(2, 200).size(), 1u) << "one notification";
  EXPECT_EQ(LinesContaining(Log(), "Moved to Failed (" + name + ") after 1 attempt."), 1) << LogText();
}

// The sender's own wishes (RFC 3461) decide: NOTIFY=NEVER, or a NOTIFY
// without FAILURE, makes no notification; RET=FULL returns the whole
// message and ENVID comes back as the Original-Envelope-Id.
TEST_F(UndeliveredMailTest, TheSendersWishesDecideTheNotification) {
  auto relay = Relay(R"({"rcpt": {"bad@example.test": ["550 5.1.1 no such user"]}})");
  WriteSettings();
  struct Case {
    const char* notify;
    const char* ret;
    const char* envid;
    bool told;
  } cases[] = {{"NEVER", "", "", false}, {"DELAY", "", "", false}, {"FAILURE", "FULL", "batch-7", true}};
  std::vector<std::string> names;
  for (const auto& c : cases) {
    names.push_back(Queue(relay->Address(), {"bad@example.test"}));
    const std::string control = queue + "/" + names.back();
    ASSERT_TRUE(WriteProfileString(control, "Message", "DsnNotify", c.notify));
    for (const auto& [key, value] : {std::pair{"DsnRet", c.ret}, std::pair{"DsnEnvId", c.envid}}) {
      if (!*value) continue;
      ASSERT_TRUE(WriteProfileString(control, "Message", key, value));
    }
    Backdate(names.back(), 60);
  }
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Controls(queue + "/Failed").size() == 3; })) << LogText();
  const auto got = relay->WaitMessages(1, 20000);
  ASSERT_EQ(got.size(), 1u) << LogText();
  SleepMs(500);
  EXPECT_EQ(relay->WaitMessages(2, 200).size(), 1u) << LogText();
  EXPECT_EQ(LinesContaining(Log(), "Notification (" + names[2] + ")"), 1) << LogText();
  EXPECT_NE(got[0].content.find("\r\nOriginal-Envelope-Id: batch-7\r\n"), std::string::npos) << got[0].content;
  const std::string report = ReadReport(root.Path(), got[0].content);
  EXPECT_NE(report.find("\nmessage/rfc822\n"), std::string::npos) << report;
  EXPECT_NE(got[0].content.find("The figures."), std::string::npos) << "the whole message is returned";
}

// With DelayWarning, a message still not delivered that long after its
// first queueing makes one warning (Action: delayed), however many
// attempts follow.
TEST_F(UndeliveredMailTest, DelayWarningIsSentOnce) {
  auto relay = Relay(R"({"rcpt": {"slow@example.test": ["451 4.3.0 try later", "451 4.3.0 try later",
                                                         "451 4.3.0 try later", "250 OK"]}})");
  WriteSettings("\"DelayWarning\"=dword:0000001e\r\n");
  const std::string name = Queue(relay->Address(), {"slow@example.test"});
  Start();
  const auto all = relay->WaitMessages(2, 30000);
  ASSERT_EQ(all.size(), 2u) << LogText();
  const auto warnings = From(all, "<>");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(ReadReport(root.Path(), warnings[0].content).find("rfc822; slow@example.test|delayed|4.3.0\n"),
            std::string::npos);
  EXPECT_NE(warnings[0].content.find("Subject: Delayed Mail (still being retried)"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + name); })) << LogText();
  EXPECT_EQ(LinesContaining(Log(), "Delay warning (" + name + ")"), 1) << LogText();
}

// A relay that answers 451 for more attempts than MaxMsgRetries, but for
// less than QueueLifetime: the message goes at the end and nothing moves.
TEST_F(UndeliveredMailTest, TemporaryFailuresLastUntilTheQueueLifetime) {
  auto relay = Relay(R"({"data": ["451 4.3.0 try later", "451 4.3.0 try later", "451 4.3.0 try later",
                                   "451 4.3.0 try later", "250 OK"]})");
  WriteSettings("\"MaxMsgRetries\"=dword:00000002\r\n\"QueueLifetime\"=dword:00000e10\r\n");
  const std::string name = Queue(relay->Address(), {"rcpt@example.test"});
  Start();
  ASSERT_EQ(relay->WaitMessages(1, 30000).size(), 1u) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return !test::FileExists(queue + "/" + name); })) << LogText();
  EXPECT_EQ(LinesContaining(Log(), "Send Failure (" + name + ") Reason: 451 4.3.0 try later"), 4) << LogText();
  EXPECT_EQ(LinesContaining(Log(), "Success: (" + name + ")"), 1);
  EXPECT_EQ(LinesContaining(Log(), "Moved to Failed"), 0);
  EXPECT_TRUE(Controls(queue + "/Failed").empty());
}

// A Failed/ the service cannot write (immutable for root, read-only
// otherwise): the log says the move failed and nothing else, and the pair
// is not sent again to the relay that refused it for good.
TEST_F(UndeliveredMailTest, FailedFolderThatCannotBeWrittenMakesNoFalseLineAndNoSecondSend) {
  auto relay = Relay(R"({"rcpt": {"gone@example.test": ["550 5.1.1 no such user"]}})");
  WriteSettings("\"Bounces\"=dword:00000000\r\n");  // only the one relay session counts here
  const std::string failed = queue + "/Failed";
  const bool asRoot = ::geteuid() == 0;
  auto lock = [&](bool on) {
    if (!asRoot) return ::chmod(failed.c_str(), on ? 0555 : 0755) == 0;
    const int fd = ::open(failed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // Made unwritable once the service runs: it refuses to start without it.
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return test::FileExists(root / "events.log") &&
           ReadFile(root / "events.log").find("Service Started") != std::string::npos;
  }));
  if (!lock(true)) {
    lock(false);
    GTEST_SKIP() << "the file system cannot make a folder immutable";
  }
  const std::string name = Queue(relay->Address(), {"gone@example.test"});
  ASSERT_TRUE(WaitUntil([&] { return LinesContaining(Log(), "Not moved to Failed (" + name + ")") == 1; }))
      << LogText() << ReadFile(root / "events.log");
  // Changes in the queue folder make the service look at it again.
  for (int i = 0; i < 3; ++i) {
    WriteFile(queue + "/note" + std::to_string(i) + ".txt", "a change");
    SleepMs(400);
  }
  lock(false);
  const auto log = Log();
  EXPECT_EQ(LinesContaining(log, "Send Failure (" + name + ") Reason: 550 5.1.1 no such user"), 1) << LogText();
  EXPECT_EQ(LinesContaining(log, "Unable to move " + queue + "/" + name), 1) << LogText();
  EXPECT_EQ(LinesContaining(log, "Moved to Failed"), 0) << LogText();
  EXPECT_TRUE(test::FileExists(queue + "/" + name));
  EXPECT_EQ(relay->RcptCount("gone@example.test"), 1) << "asked once, never again";
}

// A producer that writes the control file first, with old time stamps, and
// the body four seconds later: the pair is not due until its body is there,
// and no failure is counted.
TEST_F(UndeliveredMailTest, BodyNotYetWrittenIsNotAFailure) {
  AiosmtpdServer relay;
  WriteSettings();
  const std::string name = Queue(relay.Address(), {"rcpt@example.test"});
  const std::string body = queue + "/" + name.substr(0, name.size() - 4) + ".tmp";
  const std::string text = ReadFile(body);
  ASSERT_EQ(::unlink(body.c_str()), 0);
  Start();
  SleepMs(4000);
  WriteFile(body, text);
  test::GiveToProducer(body);
  Backdate(name, 60);
  ASSERT_EQ(relay.WaitMessages(1, 30000).size(), 1u) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return LinesContaining(Log(), "Success: (" + name + ")") == 1; })) << LogText();
  EXPECT_EQ(LinesContaining(Log(), "Send Failure"), 0) << LogText();
  EXPECT_EQ(Log().size(), 1u) << LogText();
}

}  // namespace
}  // namespace tw
