// The sendmail front end and the queue tools with the real service: pairs
// queued by tarnwick-sendmail (and by mail(1) and git send-email through
// it) delivered by `tarnwick -DEBUG` to aiosmtpd, requeueing from Failed/,
// the flush that sends waiting pairs at once, and the debug run's console
// (activity log lines, pause and continue by SIGUSR1 and SIGUSR2).
//
// The service sends a pair with the rights of its control file's owner, and
// one owned by its own user for no one; so, as on a real system, the
// producers run as another user than the service: nobody, the service root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/StringUtils.h"
#include "delivery/ServiceTestBase.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/PostfixSmtpd.h"
#include "support/ReachableProgram.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using namespace std::chrono;
using testing::HasSubstr;
using testing::Not;

const std::string kBin = TARNWICK_BINARY_DIR;
const std::string kService = kBin + "/src/delivery/tarnwick";
const std::string kSendmail = kBin + "/src/mailer/tarnwick-sendmail";
const std::string kQueue = kBin + "/src/mailer/tarnwick-queue";

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

constexpr uid_t kProducer = 65534;

std::string ProducerName() {
  const passwd* pw = getpwuid(kProducer);
  return pw ? pw->pw_name : "uid65534";
}

// The command run as the producer user.
std::vector<std::string> AsProducer(std::vector<std::string> argv) {
  const std::string id = std::to_string(kProducer);
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

class SendmailDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& p : {kService, kSendmail, kQueue})
      if (access(p.c_str(), X_OK) != 0) FAIL() << p << " is not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to queue as another user than the service's";
    if (access("/usr/bin/setpriv", X_OK) != 0) FAIL() << "/usr/bin/setpriv (util-linux) is missing";
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    // The producer may write the queue folder; Failed/ is the service's own.
    ASSERT_EQ(mkdir((dir_ / "q").c_str(), 0770), 0);
    ASSERT_EQ(chown((dir_ / "q").c_str(), kProducer, kProducer), 0);
    ASSERT_EQ(mkdir((dir_ / "q/Failed").c_str(), 0700), 0);
    server_ = std::make_unique<test::AiosmtpdServer>();
    UseRelay(server_->Address());
  }

  // The settings, with `relay` as RelayHost.
  void UseRelay(const std::string& relay) {
    test::WriteFile(dir_ / "registry.reg",
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
                    "\"QuePath\"=\"" +
                        Q() + "\"\n\"RelayHost\"=\"" + relay +
                        "\"\n"
                        "\"LocalDomain\"=\"host.example\"\n");
  }

  std::string Q() const { return dir_ / "q"; }
  std::string Registry() const { return dir_ / "registry.reg"; }

  void StartService() {
    service_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{kService, "-DEBUG"},
        std::map<std::string, std::optional<std::string>>{
            {"TARNWICK_REGISTRY", Registry()}, {"NOTIFY_SOCKET", std::nullopt}, {"TARNWICK_EVENTLOG", std::nullopt}});
    ASSERT_TRUE(service_->WaitForOutput("Tarnwick Service Started", 10000)) << service_->Output();
  }

  test::CommandOutcome Sendmail(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), test::ReachableProgram(kSendmail));
    return test::RunCommand(AsProducer(args), input, "/", {"TARNWICK_REGISTRY=" + Registry()});
  }
  void Queued(std::vector<std::string> args, const std::string& input) {
    const auto o = Sendmail(std::move(args), input);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  test::CommandOutcome QueueTool(std::vector<std::string> args) {
    args.insert(args.begin(), kQueue);
    return test::RunCommand(args, "", "/", {"TARNWICK_REGISTRY=" + Registry()});
  }
  // Asks the running service to send what waits now; it takes the request.
  void Flush() {
    const auto o = QueueTool({"--flush"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
  }
  // Queues one message to `recipient` and gives its control file the
  // failures of earlier attempts, as the service leaves them; its name.
  std::string QueuedWithFailures(const std::string& recipient, const std::string& subject, int failures) {
    Queued({recipient}, "Subject: " + subject + "\n\nb\n");
    std::string name;
    TFileSearch search(Q(), ".ini");
    EXPECT_TRUE(search.Next(name));
    EXPECT_TRUE(WriteProfileString(Q() + "/" + name, "Connection", "Failures", std::to_string(failures)));
    return name;
  }
  std::vector<test::StoredMessage> Delivered(size_t count, int timeoutMs = 10000) {
    return server_->WaitMessages(count, timeoutMs);
  }

  test::TempDir dir_;
  std::unique_ptr<test::AiosmtpdServer> server_;
  std::unique_ptr<test::ChildProcess> service_;
};

TEST_F(SendmailDelivery, HeaderRecipientsGetTheMessageWithoutTheBccLine) {
  StartService();
  Queued({"-t"}, "To: Ann <ann@example.org>\nCc: cat@example.org\nBcc: bob@example.org\nSubject: hi\n\nbody\n");
  Flush();
  const auto got = Delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mailFrom, ProducerName() + "@host.example");
  EXPECT_EQ(got[0].rcptTos, (std::vector<std::string>{"ann@example.org", "cat@example.org", "bob@example.org"}));
  EXPECT_THAT(got[0].content, testing::StartsWith("To: Ann <ann@example.org>\r\nCc: cat@example.org\r\nSubject: hi\r\n"
                                                  "From: " +
                                                  ProducerName() + "@host.example\r\nDate: "));
  EXPECT_THAT(got[0].content, HasSubstr("\r\nMessage-ID: <"));
  EXPECT_THAT(got[0].content, Not(HasSubstr("bob@")));
  EXPECT_THAT(got[0].content, testing::EndsWith("\r\n\r\nbody\r\n"));
  // The activity log line names the message's own sender, subject and first recipient.
  EXPECT_TRUE(service_->WaitForOutput(" hi ", 5000)) << service_->Output();
  EXPECT_THAT(service_->Output(), testing::ContainsRegex("Success: \\(msg[0-9A-F]+\\.ini\\) " + ProducerName() +
                                                         "@host.example +hi +.* ann@example.org"));
}

// The null sender of bounces and automatic replies, as -f '<>' and as
// -f '': queued with an empty envelope sender and sent as MAIL FROM:<>,
// the message's own From line as it was.
TEST_F(SendmailDelivery, NullSenderGoesOutAsTheNullReversePath) {
  StartService();
  for (const std::string f : {"<>", ""})
    Queued({"-f", f, "bob@example.org"}, "From: Auto Reply <auto@example.org>\nSubject: Away " + f + "\n\nbody\n");
  Flush();
  const auto got = Delivered(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    EXPECT_EQ(m.mailFrom, "<>");
    EXPECT_THAT(m.content, testing::StartsWith("From: Auto Reply <auto@example.org>\r\n"));
  }
}

// sendmail -bs, driven by Python's smtplib over the program's standard
// input and output: two messages of one session arrive with the envelope
// the session gave (not the header's recipients), dots unstuffed.
TEST_F(SendmailDelivery, SmtpOnStandardInputDeliversWithTheSessionsEnvelope) {
  test::WriteFile(dir_ / "one.eml",
                  "From: App <app@example.org>\r\nTo: shown@example.org\r\nSubject: first\r\n"
                  "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <one@example.org>\r\n\r\n"
                  ".leading dot\r\nbody one\r\n");
  test::WriteFile(dir_ / "two.eml", "Subject: second\r\n\r\nbody two\r\n");
  const auto o = test::RunCommand(
      AsProducer({"/usr/bin/python3",
                  test::ReachableProgram(std::string(TW_DELIVERY_TEST_DIR) + "/smtp_stdin_client.py"), "--message",
                  "app@example.org", "real@example.org,local", dir_ / "one.eml", "--message", "bounces@example.org",
                  "other@example.org", dir_ / "two.eml", "--", test::ReachableProgram(kSendmail), "-bs"}),
      "", "/", {"TARNWICK_REGISTRY=" + Registry()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, testing::MatchesRegex("250 2.0.0 Queued as msg[0-9A-F]+\\.ini\n"
                                           "250 2.0.0 Queued as msg[0-9A-F]+\\.ini\nexit 0\n"));
  StartService();
  Flush();
  auto got = Delivered(2);
  ASSERT_EQ(got.size(), 2u);
  if (got[0].mailFrom != "app@example.org") std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].mailFrom, "app@example.org");
  EXPECT_EQ(got[0].rcptTos, (std::vector<std::string>{"real@example.org", "local@host.example"}));
  EXPECT_EQ(got[0].content, test::ReadFile(dir_ / "one.eml"));
  EXPECT_EQ(got[1].mailFrom, "bounces@example.org");
  EXPECT_EQ(got[1].rcptTos, (std::vector<std::string>{"other@example.org"}));
  EXPECT_THAT(got[1].content, testing::StartsWith("Subject: second\r\nFrom: bounces@example.org\r\nDate: "));
  EXPECT_THAT(got[1].content, testing::EndsWith("\r\n\r\nbody two\r\n"));
}

// A flush request root left (mode 0600, root's) stands for every producer:
// a user's -q finds it there and succeeds, and the service takes it.
TEST_F(SendmailDelivery, FlushRequestOfAnotherUserServesEveryProducer) {
  Queued({"dan@example.org"}, "Subject: flushed\n\nb\n");
  const int fd = open((Q() + "/tarnwick.flush").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto q = Sendmail({"-q"}, "");
  EXPECT_EQ(q.status, 0) << q.err;
  StartService();
  EXPECT_EQ(Delivered(1).size(), 1u) << service_->Output();
}

// With MetricsFile set, the service keeps a Prometheus text file that the
// client library's own parser reads: a delivery is counted for its relay,
// and the queue's pairs and the age of the oldest are there.
TEST_F(SendmailDelivery, MetricsFileCountsADelivery) {
  ASSERT_EQ(mkdir((dir_ / "metrics").c_str(), 0755), 0);
  const std::string file = dir_ / "metrics/tarnwick.prom";
  test::WriteFile(Registry(), test::ReadFile(Registry()) + "\"MetricsFile\"=\"" + file + "\"\n");
  Queued({"fay@example.org"}, "Subject: counted\n\nb\n");
  Queued({"gus@example.org"}, "Subject: counted too\n\nb\n");
  StartService();
  auto parsed = [&] {
    return test::RunCommand({"/usr/bin/python3", std::string(TW_DELIVERY_TEST_DIR) + "/parse_metrics.py", file});
  };
  // Before the flush both pairs wait (settling).
  test::CommandOutcome before;
  ASSERT_TRUE(test::WaitFor([&] { return (before = parsed()).status == 0; }, milliseconds(10000))) << before.err;
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  EXPECT_THAT(before.out, HasSubstr("tarnwick_queue_pairs{} 2\n"));
  EXPECT_THAT(before.out, testing::ContainsRegex("tarnwick_oldest_pair_age_seconds\\{\\} [0-9]+\n"));
  Flush();
  ASSERT_EQ(Delivered(2).size(), 2u);
  const std::string want = "tarnwick_messages_total{outcome=delivered,relay=" + server_->Address() + "} 2\n";
  test::CommandOutcome after;
  test::WaitFor([&] { return (after = parsed()).out.find(want) != std::string::npos; }, milliseconds(15000));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr(want));
  EXPECT_THAT(after.out, HasSubstr("tarnwick_queue_pairs{} 0\n"));
  EXPECT_THAT(after.out, HasSubstr("tarnwick_oldest_pair_age_seconds{} 0\n"));
  // Written by rename: no temporary is left beside it.
  EXPECT_EQ(test::RunCommand({"/bin/ls", "-A", dir_ / "metrics"}).out, "tarnwick.prom\n");
}

TEST_F(SendmailDelivery, SignedMultipartMessageArrivesByteForByte) {
  const std::string message =
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel;\n"
      "\th=from:to:subject:date; bh=frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=;\n"
      "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgbG9uZw==\n"
      "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: Signed\n"
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <signed1@example.org>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"b1\"\n\n"
      "--b1\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
      "caf\xC3\xA9 line  \n.leading dot\n..two dots\n\n\n--b1\nContent-Type: text/html\n\n<p>x</p>\n--b1--\n";
  Queued({"-i", "bob@example.org"}, message);
  StartService();
  Flush();
  const auto got = Delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, Crlf(message));
}

TEST_F(SendmailDelivery, LoneDotEndsTheMessageUnlessIgnoredAndDashFSetsTheSender) {
  Queued({"-f", "bounces@example.org", "a@example.org"}, "Subject: cut\n\nfirst\n.\nsecond\n");
  Queued({"-i", "-f", "<bounces@example.org>", "b@example.org"}, "Subject: whole\n\nfirst\n.\nsecond\n");
  StartService();
  // The front end's own flush, as the producer user.
  const auto q = Sendmail({"-q"}, "");
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.err, "") << "the service took the request";
  auto got = Delivered(2);
  ASSERT_EQ(got.size(), 2u);
  if (got[0].rcptTos[0] != "a@example.org") std::swap(got[0], got[1]);
  for (const auto& m : got) {
    EXPECT_EQ(m.mailFrom, "bounces@example.org");
    EXPECT_THAT(m.content, HasSubstr("\r\nFrom: bounces@example.org\r\n"));
  }
  EXPECT_THAT(got[0].content, testing::EndsWith("\r\n\r\nfirst\r\n"));
  EXPECT_THAT(got[1].content, testing::EndsWith("\r\n\r\nfirst\r\n.\r\nsecond\r\n"));
}

TEST_F(SendmailDelivery, MailAndGitSendEmailDeliverThroughIt) {
  for (const char* p : {"/usr/bin/mail", "/usr/lib/git-core/git-send-email", "/usr/bin/git"})
    if (access(p, X_OK) != 0) FAIL() << p << " is missing (scripts/deps.sh installs it)";
  const std::vector<std::string> env = {"TARNWICK_REGISTRY=" + Registry(), "HOME=" + dir_.Path(),
                                        "GIT_CONFIG_NOSYSTEM=1", "MAILRC=/dev/null",
                                        // git asks for an identity where the host name has no domain.
                                        "GIT_AUTHOR_NAME=Ann", "GIT_AUTHOR_EMAIL=ann@example.org",
                                        "GIT_COMMITTER_NAME=Ann", "GIT_COMMITTER_EMAIL=ann@example.org"};
  // mail(1) of GNU mailutils, its sendmail mailer pointed at the front end.
  auto o = test::RunCommand(
      AsProducer({"/usr/bin/mail", "-s", "Via mail", "-E",
                  "set sendmail=sendmail://" + test::ReachableProgram(kSendmail), "carol@example.org"}),
      "sent by mail\n", dir_.Path(), env);
  ASSERT_EQ(o.status, 0) << o.out << o.err;

  // git send-email with the front end as its sendmail program.
  ASSERT_EQ(mkdir((dir_ / "repo").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir_ / "repo").c_str(), kProducer, kProducer), 0);
  ASSERT_EQ(mkdir((dir_ / "patches").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir_ / "patches").c_str(), kProducer, kProducer), 0);
  test::WriteFile(dir_ / "repo/file", "content\n");
  ASSERT_EQ(chown((dir_ / "repo/file").c_str(), kProducer, kProducer), 0);
  const std::string repo = dir_ / "repo";
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"/usr/bin/git", "init", "-q"},
                                             {"/usr/bin/git", "add", "file"},
                                             {"/usr/bin/git", "-c", "user.name=Ann", "-c", "user.email=ann@example.org",
                                              "commit", "-q", "-m", "Add the file"},
                                             {"/usr/bin/git", "format-patch", "-q", "-1", "-o", dir_ / "patches"}}) {
    o = test::RunCommand(AsProducer(cmd), "", repo, env);
    ASSERT_EQ(o.status, 0) << cmd[1] << ": " << o.out << o.err;
  }
  o = test::RunCommand(
      AsProducer({"/usr/bin/git", "send-email", "--to=dave@example.org", "--from=Ann <ann@example.org>",
                  "--smtp-server=" + test::ReachableProgram(kSendmail), "--confirm=never", "--suppress-cc=all",
                  "--quiet", dir_ / "patches/0001-Add-the-file.patch"}),
      "", repo, env);
  ASSERT_EQ(o.status, 0) << o.out << o.err;

  StartService();
  Flush();
  auto got = Delivered(2);
  ASSERT_EQ(got.size(), 2u);
  if (got[0].rcptTos[0] != "carol@example.org") std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"carol@example.org"});
  EXPECT_THAT(got[0].content, HasSubstr("Subject: Via mail\r\n"));
  EXPECT_THAT(got[0].content, testing::EndsWith("\r\n\r\nsent by mail\r\n"));
  EXPECT_EQ(got[1].rcptTos, std::vector<std::string>{"dave@example.org"});
  EXPECT_THAT(got[1].content, HasSubstr("Subject: [PATCH] Add the file\r\n"));
  EXPECT_THAT(got[1].content, HasSubstr("+content\r\n"));
}

TEST_F(SendmailDelivery, RequeuedPairIsDeliveredAgain) {
  // A pair as the service leaves it in Failed/ once its attempts are used up.
  const std::string name = QueuedWithFailures("erin@example.org", "second chance", 5);
  for (const std::string& f : {name, ChangeFileExt(name, "tmp")})
    ASSERT_EQ(MoveFileNoReplace(Q() + "/" + f, Q() + "/Failed/" + f), 0);

  StartService();
  auto o = QueueTool({"--list"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Queue " + Q() + ": empty\nFailed " + Q() + "/Failed: 1 pair\n"));
  EXPECT_THAT(o.out, testing::ContainsRegex(name + " +[0-9]+s +[0-9]+ +5  .*erin@example.org +second chance"));
  EXPECT_TRUE(Delivered(1, 500).empty());

  o = QueueTool({"--requeue", name});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Requeued " + name + "\n");
  Flush();
  const auto got = Delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"erin@example.org"});
  EXPECT_FALSE(test::FileExists(Q() + "/Failed/" + name));
}

// A pair whose earlier attempts failed waits for its next attempt; the flush
// sends it within about a second.
TEST_F(SendmailDelivery, FlushSendsADeferredPairAtOnce) {
  const std::string name = QueuedWithFailures("fay@example.org", "deferred", 2);
  StartService();
  auto o = QueueTool({"--list"});
  EXPECT_THAT(o.out, testing::ContainsRegex(name + " +[0-9]+s +[0-9]+ +2  "));
  EXPECT_TRUE(Delivered(1, 1500).empty()) << "sent before the flush";

  const auto start = steady_clock::now();
  Flush();
  const auto got = Delivered(1, 5000);
  const auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"fay@example.org"});
  // Noticed within a second; the bound leaves room for a loaded machine.
  EXPECT_LT(ms, 2000) << "flush to delivery took " << ms << " ms";
  std::printf("flush to delivery: %lld ms\n", static_cast<long long>(ms));
  EXPECT_FALSE(test::FileExists(Q() + "/tarnwick.flush"));
}

// The pair names no host: each attempt takes RelayHost as the settings file
// holds it then. The running service's first attempt goes to a port where
// nothing listens; after the fix the next one reaches the server.
TEST_F(SendmailDelivery, AChangedRelayHostReachesAMessageQueuedBeforeTheChange) {
  const std::string settings = test::ReadFile(Registry());
  const test::RefusingPort refused;
  const std::string wrong = refused.Address();
  std::string before = settings;
  before.replace(before.find(server_->Address()), server_->Address().size(), wrong);
  test::WriteFile(Registry(), before);
  StartService();
  Queued({"gil@example.org"}, "Subject: wrong port\n\nb\n");
  Flush();
  ASSERT_TRUE(service_->WaitForOutput("Send Failure (msg", 10000)) << service_->Output();
  test::WriteFile(Registry(), settings);
  Flush();
  const auto got = Delivered(1);
  ASSERT_EQ(got.size(), 1u) << service_->Output();
  EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"gil@example.org"});
}

TEST_F(SendmailDelivery, DebugRunShowsLogLinesAndPausesOnSignals) {
  StartService();
  service_->Signal(SIGUSR1);
  ASSERT_TRUE(service_->WaitForOutput("Pausing Tarnwick\n", 5000)) << service_->Output();
  Queued({"gus@example.org"}, "Subject: held\n\nb\n");
  Flush();
  EXPECT_TRUE(Delivered(1, 1500).empty()) << "sent while paused";
  service_->Signal(SIGUSR2);
  ASSERT_TRUE(service_->WaitForOutput("Continuing Tarnwick\n", 5000)) << service_->Output();
  ASSERT_EQ(Delivered(1).size(), 1u);
  ASSERT_TRUE(service_->WaitForOutput("Success: (msg", 5000)) << service_->Output();
  // The console line is the activity log's line, time stamp included.
  const std::string log = test::ReadFile(Q() + "/spoolrun.log");
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(service_->Output(), HasSubstr(log.substr(0, log.size() - 2) + "\n"));
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->WaitExit(5000), 0);
}

// What a reader sees in a delivered message: Python's email package prints
// the decoded Subject, From and To, each leaf part's type and decoded bytes
// (hex), and every defect.
std::string ReadWithPython(const test::TempDir& dir, const std::string& data) {
  const std::string path = dir / "delivered.eml";
  test::WriteFile(path, data);
  const std::string script =
      "import email, sys\nfrom email import policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
      "for n in ('Subject', 'From', 'To'):\n"
      "    print(n + ': ' + str(m[n]))\n"
      "for p in m.walk():\n"
      "    for d in p.defects: print('DEFECT', type(d).__name__)\n"
      "    if not p.is_multipart(): print('PART', p.get_content_type(), (p.get_payload(decode=True) or b'').hex())\n";
  const auto o = test::RunCommand({"/usr/bin/python3", "-c", script, path});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// Complete messages through tarnwick-sendmail and the service to a relay
// that offers no extension at all: what arrives is 7-bit in lines of at
// most 998 octets, and reads as what was given.
TEST_F(SendmailDelivery, CompleteMessagesArriveFitForARelayWithoutExtensions) {
  const std::string longLine(1400, 'L');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> read;  // lines Python prints for what arrived
    std::string tail;               // how the data ends on the wire
  } cases[] = {
      {"mailutils' raw 8-bit subject and body",
       {"-i", "ann@example.org"},
       "Subject: Gr\u00fc\u00dfe \u20ac\nTo: ann@example.org\nMIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\nK\xc3\xb6ln\n",
       {"Subject: Gr\u00fc\u00dfe \u20ac", "PART text/plain " + Hex("K\xc3\xb6ln\n")},
       ""},
      {"a line of 1400 octets",
       {"-i", "bob@example.org"},
       "Subject: long\n\nfirst\n" + longLine + "\nlast\n",
       {"Subject: long", "PART text/plain " + Hex("first\n" + longLine + "\nlast\n")},
       ""},
      {"cron's bare addresses and trailing empty lines",
       {"-i", "-t"},
       "From: root (Cron Daemon)\nTo: root\nSubject: cron\n\noutput\n\n\n",
       {"From: root@host.example", "To: root@host.example", "PART text/plain " + Hex("output\n\n\n")},
       "\r\n\r\noutput\r\n\r\n\r\n"},
  };
  test::ScriptedSmtpServer relay(std::vector<test::SmtpScript>(std::size(cases), test::AcceptingScript(1)));
  UseRelay(relay.Address());
  for (const Case& c : cases) Queued(c.args, c.input);
  StartService();
  Flush();
  ASSERT_TRUE(relay.WaitSessions(std::size(cases), 20000)) << service_->Output();
  std::vector<std::string> arrived;
  for (const test::SmtpSession& s : relay.Sessions()) {
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    ASSERT_EQ(s.data.size(), 1u) << service_->Output();
    EXPECT_THAT(s.commands, testing::Each(Not(HasSubstr("BODY="))));
    arrived.push_back(s.data[0]);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string* data = nullptr;
    for (const std::string& a : arrived)
      if (ReadWithPython(dir_, a).find(c.read[0] + "\n") != std::string::npos) data = &a;
    ASSERT_NE(data, nullptr) << "not delivered";
    size_t run = 0;
    bool sevenBit = true, shortLines = true;
    for (char ch : *data) {
      sevenBit = sevenBit && static_cast<unsigned char>(ch) < 128;
      run = ch == '\n' ? 0 : run + 1;
      shortLines = shortLines && run <= 1000;
    }
    EXPECT_TRUE(sevenBit);
    EXPECT_TRUE(shortLines);
    const std::string read = ReadWithPython(dir_, *data);
    EXPECT_THAT(read, Not(HasSubstr("DEFECT")));
    for (const std::string& line : c.read) EXPECT_THAT(read, HasSubstr(line + "\n")) << *data;
    if (!c.tail.empty()) {
      EXPECT_THAT(*data, testing::EndsWith(c.tail));
    }
  }
}

// A line that cannot be made fit (a header line with no blank to fold at)
// is refused when it is queued, naming the line.
TEST_F(SendmailDelivery, UnfitMessageIsRefusedWhenQueued) {
  const auto o = Sendmail({"ann@example.org"}, "Subject: x\nX-Token: " + std::string(1200, 't') + "\n\nbody\n");
  EXPECT_EQ(o.status, 65);
  EXPECT_THAT(o.err, HasSubstr("Line 2 of the message is a header line longer than 998 octets that cannot be folded"));
  TFileSearch search(Q(), ".ini");
  std::string name;
  EXPECT_FALSE(search.Next(name)) << "queued: " << name;
}

// A strict Postfix (8-bit data only as declared, no 8-bit header text)
// accepts what mail(1) writes with a raw 8-bit subject and a message with a
// line of 1400 octets, both through tarnwick-sendmail and the service.
TEST_F(SendmailDelivery, StrictPostfixAcceptsRaw8BitSubjectAndLongLine) {
  if (const std::string why = test::PostfixSmtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/bin/mail", X_OK) != 0) FAIL() << "/usr/bin/mail is missing (scripts/deps.sh installs it)";
  test::PostfixSmtpd postfix({{{"strict_8bitmime", "yes"}, {"strict_7bit_headers", "yes"}}, {}});
  UseRelay(postfix.Address());
  const std::vector<std::string> env = {"TARNWICK_REGISTRY=" + Registry(), "HOME=" + dir_.Path(), "MAILRC=/dev/null"};
  const auto o = test::RunCommand(
      AsProducer({"/usr/bin/mail", "-s", "Gr\u00fc\u00dfe \u20ac", "-E",
                  "set sendmail=sendmail://" + test::ReachableProgram(kSendmail), "carol@example.org"}),
      "K\xc3\xb6ln\n", dir_.Path(), env);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  Queued({"-i", "dave@example.org"}, "Subject: long\n\nfirst\n" + std::string(1400, 'L') + "\nlast\n");
  StartService();
  Flush();
  const auto delivered = postfix.WaitMessages(2, 30000);
  ASSERT_EQ(delivered.size(), 2u) << postfix.Log() << service_->Output();
  EXPECT_THAT(postfix.Log(), Not(HasSubstr("reject")));
  const std::string both = delivered[0] + delivered[1];
  EXPECT_THAT(both, HasSubstr("LLLL"));
  EXPECT_THAT(ReadWithPython(dir_, delivered[0]) + ReadWithPython(dir_, delivered[1]),
              HasSubstr("Subject: Gr\u00fc\u00dfe \u20ac\n"));
}

}  // namespace
}  // namespace tw
