// Where one attempt leaves each recipient, judged from a scripted relay's
// replies; and the states as the control file keeps them.
#include "mailer/RecipientStates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mailer/Mailer.h"
#include "platform/ProfileFile.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::Expect;
using test::Say;

// Short names that keep the tables of expected states below readable.
constexpr auto kDue = TRecipientState::kDue;
constexpr auto kDelivered = TRecipientState::kDelivered;
constexpr auto kFailed = TRecipientState::kFailed;

// Three recipients a, b, c through a relay playing `script`.
std::vector<TRecipientOutcome> Attempt(test::SmtpScript script) {
  // The server has to exist before the mailer is set up, because its address goes into RemoteHost.
  // The script is moved in, so each attempt uses up its own copy.
  test::ScriptedSmtpServer server(std::move(script));
  TCustomMailer m;
  m.FromAddress = "ann@example.org";
  // The order matters: the script's first RCPT reply belongs to a, the second to b and the third
  // to c.
  for (const char* r : {"a@example.org", "b@example.org", "c@example.org"}) m.ToAddresses.Add(r, "");
  m.Subject = "Figures";
  m.BodyText = {"line one"};
  m.TimeOut = 5;
  m.RemoteHost = server.Address();
  // The result is left aside because many scripts end in a refusal; what counts is Outcomes, which
  // is filled either way.
  m.SendMail();
  return m.Outcomes;
}

// Puts the usual opening, a 220 greeting and an answered EHLO, before the given steps. The case
// with a 554 greeting writes out its whole script instead.
test::SmtpScript Greeted(std::vector<test::SmtpStep> rest) {
  test::SmtpScript s{Say("220 ready"), Expect("EHLO", "250 hi")};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// The reply to RCPT settles a recipient that was refused or deferred; those accepted then depend
// on the end of data. With 250, 450, 250 and then 554, a and c fail with the 554 text while b
// stays due with its 450. A delivered recipient keeps its RCPT reply: the first case records "250
// ok", not "250 queued".
TEST(JudgeAttempt, EachRecipientByItsOwnReplyAndTheMessages) {
  // Every script ends with it, so the mailer is expected to say QUIT after a refusal too, even a
  // refused greeting.
  const test::SmtpStep quit = Expect("QUIT", "221 bye");
  struct Case {
    const char* what;
    test::SmtpScript script;
    // Both vectors run parallel to the recipients a, b and c.
    std::vector<TRecipientState> want;
    std::vector<std::string> replies;
  } cases[] = {
      {"accepted, refused for good, deferred",
       Greeted({Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"), Expect("RCPT", "550 5.1.1 no such user"),
                Expect("RCPT", "450 4.2.0 busy"), Expect("DATA", "354 go"), test::Data("250 queued"), quit}),
       {kDelivered, kFailed, kDue},
       {"250 ok", "550 5.1.1 no such user", "450 4.2.0 busy"}},
      {"552 to RCPT is temporary; all refused is no delivery",
       Greeted({Expect("MAIL", "250 ok"), Expect("RCPT", "552 4.2.2 over quota"), Expect("RCPT", "550 5.1.1 gone"),
                Expect("RCPT", "451 4.3.0 later"), quit}),
       {kDue, kFailed, kDue},
       {"552 4.2.2 over quota", "550 5.1.1 gone", "451 4.3.0 later"}},
      {"554 to the end of data fails those taken, not those deferred",
       Greeted({Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"), Expect("RCPT", "450 busy"),
                Expect("RCPT", "250 ok"), Expect("DATA", "354 go"), test::Data("554 5.6.0 content refused"), quit}),
       {kFailed, kDue, kFailed},
       {"554 5.6.0 content refused", "450 busy", "554 5.6.0 content refused"}},
      {"451 to the end of data leaves everyone due",
       Greeted({Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"), Expect("RCPT", "250 ok"), Expect("RCPT", "250 ok"),
                Expect("DATA", "354 go"), test::Data("451 4.3.0 later"), quit}),
       {kDue, kDue, kDue},
       {"451 4.3.0 later", "451 4.3.0 later", "451 4.3.0 later"}},
      {"550 to MAIL fails everyone",
       Greeted({Expect("MAIL", "550 5.7.1 sender refused"), quit}),
       {kFailed, kFailed, kFailed},
       {"550 5.7.1 sender refused", "550 5.7.1 sender refused", "550 5.7.1 sender refused"}},
      // A relay that wants a login first is set up wrongly: never a bounce.
      {"530 to MAIL is a login refusal",
       Greeted({Expect("MAIL", "530 5.7.0 Authentication required"), quit}),
       {kDue, kDue, kDue},
       {"530 5.7.0 Authentication required", "530 5.7.0 Authentication required", "530 5.7.0 Authentication required"}},
      {"530 to RCPT likewise",
       Greeted({Expect("MAIL", "250 ok"), Expect("RCPT", "530 5.7.0 Must issue STARTTLS first"),
                Expect("RCPT", "530 5.7.0 Must issue STARTTLS first"),
                Expect("RCPT", "530 5.7.0 Must issue STARTTLS first"), quit}),
       {kDue, kDue, kDue},
       {"530 5.7.0 Must issue STARTTLS first", "530 5.7.0 Must issue STARTTLS first",
        "530 5.7.0 Must issue STARTTLS first"}},
      {"554 greeting: no transaction began",
       {Say("554 5.3.2 go away"), quit},
       {kDue, kDue, kDue},
       {"554 5.3.2 go away", "554 5.3.2 go away", "554 5.3.2 go away"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = Attempt(c.script);
    // Guards the indexing below: fewer outcomes would make the loop read past the end.
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out[i].State, c.want[i]) << out[i].Address;
      EXPECT_EQ(out[i].Reply, c.replies[i]) << out[i].Address;
      // Now marks an outcome as coming from this very attempt, which holds for everyone here,
      // including those who never got as far as RCPT.
      EXPECT_TRUE(out[i].Now);
    }
  }
}

// A refused login (535) and a failed TLS handshake keep every recipient due.
TEST(JudgeAttempt, RefusedLoginAndFailedTlsLeaveEveryoneDue) {
  // The two cases fail at different points, one after the server's answer to AUTH and one inside
  // the TLS handshake, before any MAIL command.
  struct Case {
    const char* what;
    test::SmtpScript script;
    const char* tls;
    std::string user;
  } cases[] = {
      {"535",
       {Say("220 ready"), Expect("EHLO", "250-hi\n250 AUTH PLAIN"), Expect("AUTH PLAIN", "535 5.7.8 bad credentials"),
        Expect("QUIT", "221 bye")},
       "Off",
       "alice"},
      {"handshake",
       {Say("220 ready"), Expect("EHLO", "250-hi\n250 STARTTLS"), Expect("STARTTLS", "220 go"),
        test::AnyBytes("garbage that is no TLS record\r\n"), test::CloseConnection()},
       "Required",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedSmtpServer server(c.script);
    TCustomMailer m;
    m.FromAddress = "ann@example.org";
    for (const char* r : {"a@example.org", "b@example.org"}) m.ToAddresses.Add(r, "");
    m.BodyText = {"x"};
    m.TimeOut = 5;
    m.RemoteHost = server.Address();
    // Set for each case: Off keeps the login script in plain text, while Required rules out going
    // on without TLS once the handshake fails.
    m.RelayOverrides.tls = c.tls;
    // The handshake case has no user and so sets no login. The 535 case offers AUTH PLAIN on an
    // unencrypted connection, so plain authentication is switched on for the script to reach its
    // AUTH step.
    if (!c.user.empty()) {
      m.RelayOverrides.user = c.user;
      m.RelayOverrides.password = "pw";
      m.RelayOverrides.allowPlainAuth = true;
    }
    EXPECT_FALSE(m.SendMail());
    ASSERT_EQ(m.Outcomes.size(), 2u) << m.LastResponse;
    for (const auto& o : m.Outcomes) EXPECT_EQ(o.State, kDue) << o.Address << " " << o.Reply;
    // 535 is a 5xx reply, yet it says nothing about the message, so the attempt must not count as
    // a permanent failure.
    EXPECT_FALSE(m.PermanentFailure);
  }
}

// Recorded states round-trip through the control file's own section, and a
// merge keeps what earlier attempts settled.
TEST(RecipientStates, RecordedStatesAreKeptAndMerged) {
  // Starts from a file that already holds a key of its producer, to show below that writing the
  // states leaves it alone.
  TProfileFile ini;
  ini.SetText("[Message]\r\nAddrTO1=a@example.org\r\n");
  // One recipient for each state. The last field is Now, set here as it would be right after an
  // attempt.
  std::vector<TRecipientOutcome> first = {{"a@example.org", kDelivered, "250 ok", "relay:25", true},
                                          {"b@example.org", kDue, "450 busy", "relay:25", true},
                                          {"c@example.org", kFailed, "550 gone", "relay:25", true}};
  WriteRecipientStates(ini, first);
  const auto read = ReadRecipientStates(ini);
  ASSERT_EQ(read.size(), 3u);
  // Address, state, reply and host must survive the file. Now is not compared, since what is read
  // back belongs to an earlier attempt.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].Address, first[i].Address);
    EXPECT_EQ(read[i].State, first[i].State);
    EXPECT_EQ(read[i].Reply, first[i].Reply);
    EXPECT_EQ(read[i].Host, first[i].Host);
  }
  EXPECT_EQ(ini.Find("Message", "AddrTO1").value_or(""), "a@example.org") << "the producer's keys stay";
  const std::vector<std::string> envelope = {"a@example.org", "b@example.org", "c@example.org"};
  // Just b was tried again. The envelope gives the order of the result; a and c come from the
  // recorded states, and b's new outcome replaces its recorded 450.
  const auto merged = MergeOutcomes(envelope, read, {{"b@example.org", kDelivered, "250 ok", "relay:25", true}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].State, kDelivered);
  // Read from the record, so it is not news of this attempt, unlike b below.
  EXPECT_FALSE(merged[0].Now);
  EXPECT_EQ(merged[1].State, kDelivered);
  EXPECT_TRUE(merged[1].Now);
  EXPECT_EQ(merged[2].State, kFailed);
  // a is delivered as well, but its Now is false, so the list names b alone: it covers what this
  // attempt achieved.
  EXPECT_EQ(OutcomeList(merged, kDelivered), "b@example.org 250 ok");
}

// Out of descriptors, a queued pair cannot be read: the attempt says so as a
// shortage of its own, not as a file its owner may not read.
TEST(SendMail, OutOfDescriptorsIsAShortageNotAReadRefusal) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe per memory probe)
  // and report errors of their own when they cannot.
  GTEST_SKIP() << "no descriptors left for the sanitizers' runtime";
#endif
  test::TempDir dir;
  TCustomMailer producer;
  // The pair is written first, while descriptors are still to be had.
  producer.QueueDir = dir.Path();
  producer.FromAddress = "ann@example.org";
  producer.ToAddresses.Add("bob@example.org", "");
  producer.BodyText = {"x"};
  ASSERT_TRUE(producer.SaveToQueue()) << producer.LastResponse;
  TCustomMailer m;
  m.ReadAsOwner = true;
  // With no relay listening, the second attempt below has a way to fail that has nothing to do
  // with descriptors.
  const test::RefusingPort refused;
  m.RemoteHost = refused.Address();
  m.SetQueueFileName(producer.SavedQueueFile());
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Lowers the soft limit so that the loop below ends after a few dozen opens. The hard limit
  // stays, which allows raising it again.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  // Opens files until the process has no descriptor left, and keeps each one so that it can be
  // closed afterwards.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
  // The result is kept and checked later: an assertion made here would run, and perhaps leave the
  // test, with no descriptor free.
  const bool sent = m.SendMail();
  for (int fd : hog) ::close(fd);
  // The limit belongs to the whole process, so it goes back before the checks; later tests in the
  // same run would inherit the low one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(m.Shortage);
  // This is the system's text for EMFILE, so the cause reaches whoever reads the response.
  EXPECT_NE(m.LastResponse.find("Too many open files"), std::string::npos) << m.LastResponse;
  EXPECT_EQ(m.LastResponse.find("may not read"), std::string::npos) << m.LastResponse;
  // With descriptors back, the same pair goes on to the relay (none here).
  EXPECT_FALSE(m.SendMail());
  // The flag describes the latest attempt: this one fails too, at the connection, and must clear
  // what the first one set.
  EXPECT_FALSE(m.Shortage) << m.LastResponse;
}

}  // namespace
}  // namespace tw
