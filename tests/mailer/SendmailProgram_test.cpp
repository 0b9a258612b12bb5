// tarnwick-sendmail run as a program: the pair it queues, its exit codes and
// messages for each kind of failure, and its set-group-ID run, which takes
// nothing from the caller's environment.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "support/Command.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

std::string Registry(const std::string& quePath, const std::string& relay, const std::string& extra = "") {
  std::string s = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n";
  if (!quePath.empty()) s += "\"QuePath\"=\"" + quePath + "\"\n";
  if (!relay.empty()) s += "\"RelayHost\"=\"" + relay + "\"\n";
  return s + extra;
}

std::vector<std::string> ControlFiles(const std::string& folder) {
  std::vector<std::string> names;
  TFileSearch search(folder, ".ini");
  for (std::string n; search.Next(n);) names.push_back(n);
  return names;
}

class SendmailProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ / "q").c_str(), 0755), 0);
    test::WriteFile(dir_ / "registry.reg",
                    Registry(dir_ / "q", "relay.example:2525", "\"LocalDomain\"=\"host.example\"\n"));
  }
  test::CommandOutcome Run(std::vector<std::string> args, const std::string& input, const std::string& registry = "") {
    args.insert(args.begin(), TW_SENDMAIL_COMMAND);
    return test::RunCommand(args, input, "/",
                            {"TARNWICK_REGISTRY=" + (registry.empty() ? dir_ / "registry.reg" : registry)});
  }
  // Loads the one pair sendmail queued into `m`; returns its control file's
  // path, or empty (a failure noted) unless exactly one pair is there.
  std::string LoadOnlyPair(TCustomMailer& m) {
    const auto names = ControlFiles(dir_ / "q");
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    std::string ini = dir_ / ("q/" + names[0]);
    m.SetQueueFileName(ini);
    m.LoadFromQueue();
    return ini;
  }
  test::TempDir dir_;
};

TEST_F(SendmailProgram, QueuesACompleteMessagePair) {
  const std::string message =
      "To: Bob <bob@y>\nSubject: Hello\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
      "Message-ID: <m1@x>\nFrom: ann@x\n\nline\n";
  const auto o = Run({"-f", "<ann@x>", "root", "carol@z"}, message);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  TCustomMailer m;
  const std::string ini = LoadOnlyPair(m);
  ASSERT_FALSE(ini.empty());
  EXPECT_EQ(test::ReadFile(ChangeFileExt(ini, "tmp")), message);  // nothing added, nothing changed
  EXPECT_TRUE(m.CompleteMessage);
  EXPECT_EQ(m.MessageText, message);
  EXPECT_EQ(m.RemoteHost, "");  // the service takes RelayHost at each attempt
  EXPECT_EQ(m.FromAddress, "ann@x");
  EXPECT_EQ(m.Subject, "Hello");
  ASSERT_EQ(m.ToAddresses.Count(), 2);
  EXPECT_EQ(m.ToAddresses.Items(0).Address(), "root@host.example");
  EXPECT_EQ(m.ToAddresses.Items(1).Address(), "carol@z");
  // The message's own Message-ID is the only one: none is stored beside it.
  EXPECT_EQ(m.ExtraHdrs.Count(), 0);
  EXPECT_THAT(test::ReadFile(ini), testing::Not(HasSubstr("Message-ID")));
  // The caller owns the folder here, so the service is the caller (or
  // root): the pair is the caller's alone (see ProducerFiles for the others).
  for (const std::string& f : {ini, ChangeFileExt(ini, "tmp")}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// A message without a Message-ID gets one, made by the same maker as every
// other (time, random bits, process id, the local domain), in its text only.
TEST_F(SendmailProgram, AddedMessageIdIsTheOnlyOne) {
  const auto o = Run({"bob@y"}, "Subject: no id\n\nline\n");
  ASSERT_EQ(o.status, 0) << o.err;
  TCustomMailer m;
  const std::string ini = LoadOnlyPair(m);
  ASSERT_FALSE(ini.empty());
  EXPECT_THAT(m.MessageText,
              testing::ContainsRegex("\nMessage-ID: <[0-9]{14}\\.[0-9a-f]{16}\\.[0-9]+@host\\.example>\n"));
  EXPECT_EQ(m.ExtraHdrs.Count(), 0);
  EXPECT_THAT(test::ReadFile(ini), testing::Not(HasSubstr("Message-ID")));
}

// Without LocalDomain, a bare recipient takes the first line of
// /etc/mailname; here a file of the test's own, bound over it in a private
// mount namespace.
TEST_F(SendmailProgram, LocalDomainFromTheMailNameFile) {
  if (::geteuid() != 0 || ::access("/etc/mailname", F_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root, /etc/mailname and unshare to bind a mail name of the test's own";
  test::WriteFile(dir_ / "mailname", "mail.example\nsecond.example\n");
  test::WriteFile(dir_ / "plain.reg", Registry(dir_ / "q", "relay.example:2525", ""));
  const auto o =
      test::RunCommand({"/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/mailname && exec \"$@\"",
                        dir_ / "mailname", TW_SENDMAIL_COMMAND, "root"},
                       "Subject: x\n\nbody\n", "/", {"TARNWICK_REGISTRY=" + dir_ / "plain.reg"});
  ASSERT_EQ(o.status, 0) << o.err;
  TCustomMailer m;
  ASSERT_FALSE(LoadOnlyPair(m).empty());
  ASSERT_EQ(m.ToAddresses.Count(), 1);
  EXPECT_EQ(m.ToAddresses.Items(0).Address(), "root@mail.example");
}

TEST_F(SendmailProgram, AdministratorTakesLocalRecipients) {
  test::WriteFile(dir_ / "admin.reg", Registry(dir_ / "q", "relay.example", "\"AdminAddress\"=\"ops@example.org\"\n"));
  const auto o = Run({"root", "bob@y"}, "Subject: s\n\nb\n", dir_ / "admin.reg");
  ASSERT_EQ(o.status, 0) << o.err;
  TCustomMailer m;
  ASSERT_FALSE(LoadOnlyPair(m).empty());
  ASSERT_EQ(m.ToAddresses.Count(), 2);
  EXPECT_EQ(m.ToAddresses.Items(0).Address(), "ops@example.org");
  EXPECT_EQ(m.ToAddresses.Items(1).Address(), "bob@y");
}

TEST_F(SendmailProgram, FailuresExitWithTheirSysexitsCode) {
  ASSERT_EQ(mkdir((dir_ / "folder.reg").c_str(), 0755), 0);
  test::WriteFile(dir_ / "noque.reg", Registry("", "relay.example"));
  test::WriteFile(dir_ / "norelay.reg", Registry(dir_ / "q", ""));
  test::WriteFile(dir_ / "missing.reg", Registry(dir_ / "gone", "relay.example"));
  test::WriteFile(dir_ / "file", "");
  test::WriteFile(dir_ / "notdir.reg", Registry(dir_ / "file", "relay.example"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string registry;
    int status;
    std::string says;
  } cases[] = {
      {"no recipient", {}, "", 64, "No recipients"},
      {"-t without recipient lines", {"-t"}, "", 64, "the message has no To, Cc or Bcc address"},
      {"unknown option", {"-Y"}, "", 64, "Usage: tarnwick-sendmail"},
      {"bad recipient argument", {"a b@x"}, "", 64, "Not a usable address: 'a b@x'"},
      {"settings file unreadable",
       {"bob@y"},
       dir_ / "folder.reg",
       78,
       "Cannot read settings file " + (dir_ / "folder.reg")},
      {"no QuePath", {"bob@y"}, dir_ / "noque.reg", 78, "QuePath is not set in " + (dir_ / "noque.reg")},
      {"no RelayHost", {"bob@y"}, dir_ / "norelay.reg", 78, "RelayHost is not set in " + (dir_ / "norelay.reg")},
      {"missing queue folder", {"bob@y"}, dir_ / "missing.reg", 72, "queue folder " + (dir_ / "gone") + " (QuePath in"},
      {"queue folder is a file", {"bob@y"}, dir_ / "notdir.reg", 72, "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto o = Run(c.args, "Subject: s\n\nbody\n", c.registry);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, testing::StartsWith("tarnwick-sendmail: "));
    EXPECT_THAT(o.err, HasSubstr(c.says));
    EXPECT_TRUE(ControlFiles(dir_ / "q").empty());
  }
}

// Parameters smuggled into an address are refused with nothing queued,
// wherever the address comes from; the null sender is taken for -f.
TEST_F(SendmailProgram, InjectedAddressesAreRefusedAndTheNullSenderTaken) {
  const std::string unusable = "Not a usable address";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
    std::string says;
  } cases[] = {
      {{"-f", "a@example.org> SIZE=1 AUTH=<ceo@bank.test>", "bob@y"}, "Subject: s\n\nb\n", 64, unusable},
      {{"b@example.org> NOTIFY=SUCCESS"}, "Subject: s\n\nb\n", 64, unusable},
      {{"-t"}, "To: b@example.org> NOTIFY=SUCCESS\nSubject: s\n\nb\n", 65, unusable},
      {{"-t"}, "To: \"x\" <j\xc3\xbcrgen@example.org>\nSubject: s\n\nb\n", 65, unusable},
      {{"bob@y"},
       std::string("Subject: a\0b\n\nb\n", 16),
       65,
       "The message's Subject header holds a control character (0x00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto o = Run(c.args, c.message);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.says));
    EXPECT_TRUE(ControlFiles(dir_ / "q").empty());
  }
  const auto o = Run({"-f", "<>", "bob@y"}, "Subject: s\n\nb\n");
  ASSERT_EQ(o.status, 0) << o.err;
  TCustomMailer m;
  ASSERT_FALSE(LoadOnlyPair(m).empty());
  EXPECT_EQ(m.FromAddress, "<>");
  // The added From line names the user, not the null path.
  EXPECT_THAT(m.MessageText, testing::ContainsRegex("\nFrom: [^<>\n]+@host\\.example\r?\n"));
}

TEST_F(SendmailProgram, ListsTheQueue) {
  ASSERT_EQ(mkdir((dir_ / "q/Failed").c_str(), 0755), 0);
  ASSERT_EQ(Run({"bob@y"}, "Subject: Listed\n\nb\n").status, 0);
  const auto o = Run({"-bp"}, "");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Queue " + (dir_ / "q") + ": 1 pair\n"));
  EXPECT_THAT(o.out, HasSubstr("bob@y"));
  EXPECT_THAT(o.out, HasSubstr("Listed"));
  // Linked as mailq, it lists without options.
  ASSERT_EQ(symlink(TW_SENDMAIL_COMMAND, (dir_ / "mailq").c_str()), 0);
  const auto q = test::RunCommand({dir_ / "mailq"}, "", "/", {"TARNWICK_REGISTRY=" + (dir_ / "registry.reg")});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_THAT(q.out, HasSubstr("Queue " + (dir_ / "q") + ": 1 pair\n"));
  EXPECT_THAT(q.out, HasSubstr("Listed"));
}

// -bi and newaliases: nothing to build, said so, exit 0; no settings needed.
TEST_F(SendmailProgram, NewAliasesHasNothingToBuild) {
  ASSERT_EQ(symlink(TW_SENDMAIL_COMMAND, (dir_ / "newaliases").c_str()), 0);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{TW_SENDMAIL_COMMAND, "-bi"}, std::vector<std::string>{dir_ / "newaliases"}}) {
    const auto o = test::RunCommand(argv, "", "/", {"TARNWICK_REGISTRY=/nonexistent/registry.reg"});
    EXPECT_EQ(o.status, 0) << argv[0] << o.err;
    EXPECT_THAT(o.out, HasSubstr("there are no aliases to build")) << argv[0];
  }
  EXPECT_TRUE(ControlFiles(dir_ / "q").empty());
}

// -bs: the replies of a session fed on standard input, in order: each
// command out of its place refused, bad addresses and over-long lines
// refused, RSET forgetting the envelope, and the message queued with the
// session's envelope. The input ending inside DATA queues nothing (74).
TEST_F(SendmailProgram, SmtpSessionOnStandardInput) {
  const std::string session =
      "MAIL FROM:<a@x>\r\n"
      "HELO client\r\n"
      "RCPT TO:<b@y>\r\n"
      "MAIL FROM:<a@x> SIZE=100\r\n"
      "MAIL FROM:<c@x>\r\n"
      "DATA\r\n"
      "RCPT TO:<bad address@y>\r\n"
      "RCPT TO:<" +
      std::string(600, 'r') +
      "@y>\r\n"
      "RCPT TO:<root>\r\n"
      "RSET\r\n"
      "RCPT TO:<b@y>\r\n"
      "MAIL FROM:ann@x\r\n"
      "RCPT TO:<bob@y>\r\n"
      "rcpt to:<bob@y>\r\n"
      "NOOP\r\nVRFY bob\r\nSTARTTLS\r\nBOGUS\r\n"
      "DATA\r\n"
      "Subject: over stdin\r\n\r\n..dot\r\n.\r\n"
      "QUIT\r\n";
  const auto o = Run({"-bs"}, session);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> codes = {"220", "503", "250", "503", "250", "503", "503", "553", "500", "250", "250",
                                          "503", "250", "250", "250", "250", "252", "502", "500", "354", "250", "221"};
  std::vector<std::string> got;
  for (size_t at = 0; at < o.out.size();) {
    const size_t end = o.out.find("\r\n", at);
    if (end == std::string::npos) break;
    got.push_back(o.out.substr(at, 3));
    at = end + 2;
  }
  EXPECT_EQ(got, codes) << o.out;
  EXPECT_THAT(o.out, HasSubstr("250 2.1.5 Recipient <root@host.example> OK\r\n"));
  EXPECT_THAT(o.out, testing::ContainsRegex("250 2.0.0 Queued as msg[0-9A-F]+\\.ini\r\n221 "));
  TCustomMailer m;
  ASSERT_FALSE(LoadOnlyPair(m).empty());
  EXPECT_EQ(m.FromAddress, "ann@x");
  ASSERT_EQ(m.ToAddresses.Count(), 1);
  EXPECT_EQ(m.ToAddresses.Items(0).Address(), "bob@y");
  EXPECT_THAT(m.MessageText, testing::StartsWith("Subject: over stdin\r\nFrom: ann@x\r\nDate: "));
  EXPECT_THAT(m.MessageText, testing::EndsWith("\r\n\r\n.dot\r\n"));

  const auto cut = Run({"-bs"}, "HELO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nSubject: cut\r\n");
  EXPECT_EQ(cut.status, 74);
  EXPECT_EQ(ControlFiles(dir_ / "q").size(), 1u);
}

// Set-group-ID, the settings file named in the caller's environment is not
// read: the installed one is, and nothing reaches the caller's folder. The
// installed file is the test's own, laid over /etc in a private mount
// namespace, so the machine's settings and queue are never touched.
TEST_F(SendmailProgram, SetGroupIdRunIgnoresTheEnvironment) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare to run the program in a private mount namespace";
  struct statvfs fs {};
  if (statvfs(dir_.Path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) GTEST_SKIP() << "temporary folder is nosuid";
  gid_t other = getgid() == 65534 ? 0 : 65534;
  const std::string copy = dir_ / "tarnwick-sendmail";
  std::filesystem::copy_file(TW_SENDMAIL_COMMAND, copy);
  ASSERT_EQ(chown(copy.c_str(), 0, other), 0);
  ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);  // the folder the copy runs from
  ASSERT_EQ(mkdir((dir_ / "installed").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_ / "installed").c_str(), 0777), 0);
  for (const char* d : {"upper", "work", "upper/tarnwick"}) ASSERT_EQ(mkdir((dir_ / d).c_str(), 0755), 0);
  test::WriteFile(dir_ / "upper/tarnwick/registry.reg", Registry(dir_ / "installed", "relay.example", ""));
  const std::string overlay = "lowerdir=/etc,upperdir=" + dir_ / "upper" + ",workdir=" + dir_ / "work";
  const auto o =
      test::RunCommand({"/usr/bin/unshare", "-m", "sh", "-c",
                        "mount -t overlay overlay -o \"$0\" /etc || exit 99; exec \"$@\"", overlay, copy, "bob@y"},
                       "Subject: s\n\nb\n", "/", {"TARNWICK_REGISTRY=" + (dir_ / "registry.reg")});
  if (o.status == 99) GTEST_SKIP() << "no overlay mount in a private namespace here: " << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(ControlFiles(dir_ / "q").empty()) << o.err;
  EXPECT_EQ(ControlFiles(dir_ / "installed").size(), 1u);
}

}  // namespace
}  // namespace tw
