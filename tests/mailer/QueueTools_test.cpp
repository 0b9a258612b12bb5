// The queue tools on real folders: the listing of waiting, deferred and
// failed pairs as text and JSON, requeueing that never replaces a file,
// and the flush trigger.
#include "mailer/QueueTools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>

#include "platform/ProfileFile.h"
#include "support/Command.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

// Builds the text of a control file, with recipients numbered from 1: {"a@y", "b@y"} gives
// ATO1=a@y and ATO2=b@y. The loop skips nothing, so an empty entry would still use up its number.
// The text ends inside the [Message] section, so keys a test appends land there until it opens a
// section of its own.
std::string Control(int failures, const std::string& from, const std::vector<std::string>& to,
                    const std::string& subject) {
  std::string s = "[Connection]\r\nRemoteHost=127.0.0.1\r\n";
  // A count of zero writes no key at all, so the 0 in the listing's failures column comes from a
  // missing Failures key.
  if (failures) s += "Failures=" + std::to_string(failures) + "\r\n";
  s += "[Message]\r\nFromAddr=" + from + "\r\n";
  if (!subject.empty()) s += "Subject=" + subject + "\r\n";
  for (size_t i = 0; i < to.size(); ++i)
    s += "NTO" + std::to_string(i + 1) + "=\r\nATO" + std::to_string(i + 1) + "=" + to[i] + "\r\n";
  return s;
}

// A pair whose control file was written `ageSeconds` ago.
void Pair(const std::string& folder, const std::string& name, const std::string& control, const std::string& body,
          time_t ageSeconds) {
  // The body goes to name.tmp and the envelope to name.ini; the two files sharing a name are what
  // the tools treat as one pair.
  test::WriteFile(folder + "/" + name + ".tmp", body);
  test::WriteFile(folder + "/" + name + ".ini", control);
  // Only the control file is backdated. The body keeps the present time, so an expected age of 10m
  // or 3d cannot come from the .tmp file.
  const time_t then = std::time(nullptr) - ageSeconds;
  struct utimbuf t {
    then, then
  };
  // A fatal assertion may only stand in a function returning void. It leaves this helper but not
  // the calling test, which runs on with a pair of the wrong age.
  ASSERT_EQ(utime((folder + "/" + name + ".ini").c_str(), &t), 0);
}

// Each test gets its own queue folder with Failed below it. The tools are handed just the queue
// folder and reach Failed from there; F() serves the tests for placing and checking files.
class QueueToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent has to come first, since mkdir creates a single level.
    ASSERT_EQ(mkdir((dir_ / "q").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "q/Failed").c_str(), 0755), 0);
  }
  std::string Q() const { return dir_ / "q"; }
  std::string F() const { return dir_ / "q/Failed"; }
  test::TempDir dir_;
};

TEST_F(QueueToolsTest, ListingShowsWaitingDeferredAndFailedPairs) {
  Pair(Q(), "msg0001", Control(0, "ann@x", {"bob@y"}, "New one"), "12345", 30);
  // Deferred: first queued two hours ago, its control file rewritten since.
  // An empty recipient entry does not end the list, as the service reads it.
  const time_t now = std::time(nullptr);
  // The control file is 5 seconds old but QueuedAt lies 7200 seconds back, and the listing must
  // say 2h: the recorded time wins over the file's own. Size 10 is the length of the body, and b@y
  // and c@y make up the (+2) after the first recipient.
  Pair(Q(), "msg0002",
       Control(2, "cat@x", {"a@y", "", "b@y", "c@y"}, "Deferred") +
           "[Delivery]\r\nQueuedAt=" + std::to_string(now - 7200) + "\r\nNextAttempt=" + std::to_string(now + 600) +
           "\r\nLastReply=450 4.2.0 busy\r\nRcpt1=a@y\r\nState1=delivered\r\nRcpt2=b@y\r\nState2=due\r\n"
           "Rcpt3=c@y\r\nState3=due\r\n",
       "1234567890", 5);
  Pair(F(), "msg0003", Control(5, "dan@x", {"e@y"}, "Given up"), "1", std::time_t{3} * 86400);
  // A complete message without a Subject key: the listing reads its header.
  Pair(Q(), "msg0004", Control(0, "eve@x", {"f@y"}, "") + "CompleteMessage=1\r\n", "Subject: From the text\n\nb\n",
       600);

  // One call covers both folders: the waiting pairs come first, then the failed ones under a
  // heading of their own.
  const std::string text = QueueListingText(Q());
  const auto lines = [&] {
    std::vector<std::string> v;
    // Cuts at each newline and drops whatever follows the last one, so a final line without a
    // newline would be missing from the count.
    for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) v.push_back(text.substr(p, e - p));
    return v;
  }();
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], "Queue " + Q() + ": 3 pairs");
  EXPECT_THAT(lines[1], testing::StartsWith("NAME"));
  // Oldest first: name, age, size, failures, from, first recipient and the rest, subject.
  EXPECT_THAT(lines[2], testing::MatchesRegex("msg0002.ini +2h +10 +2  cat@x +a@y \\(\\+2\\) +Deferred"));
  // Below a pair that waits: its next attempt, who is still due, the last reply.
  EXPECT_THAT(lines[3], testing::MatchesRegex(" +next attempt in (9|10)m; due: b@y c@y; last reply: 450 4.2.0 busy"));
  // Size 26 is the whole message file: 22 characters of header line, two newlines, then "b" and
  // its newline. The 600 seconds since the control file was written show as 10m.
  EXPECT_THAT(lines[4], testing::MatchesRegex("msg0004.ini +10m +26 +0  eve@x +f@y +From the text"));
  // The age is matched loosely because seconds may pass between writing the pair and listing it.
  EXPECT_THAT(lines[5], testing::MatchesRegex("msg0001.ini +[0-9]+s +5 +0  ann@x +bob@y +New one"));
  EXPECT_EQ(lines[6], "Failed " + F() + ": 1 pair");
  EXPECT_THAT(lines[8], testing::MatchesRegex("msg0003.ini +3d +1 +5  dan@x +e@y +Given up"));

  // The JSON form, read back by Python's json module.
  test::WriteFile(dir_ / "list.json", QueueListingJson(Q()));
  // A real JSON parser checks quoting and types as well as values. Index 0 of the waiting pairs
  // must be msg0002, so the oldest comes first here too.
  const auto o =
      test::RunCommand({"/usr/bin/python3", "-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(len(d['waiting']), len(d['failed'])); w=d['waiting'][0]; f=d['failed'][0]; "
                        "print(w['name'], w['size'], w['failures'], w['from'], w['first_recipient'], "
                        "w['more_recipients'], w['subject'], "
                        "w['due'], w['last_reply'], w['next_attempt'] > w['queued_at']); "
                        "print(f['name'], f['failures'], f['age_seconds'] >= 3*86400, d['queue'] == sys.argv[2])",
                        dir_ / "list.json", Q()});
  // Python exits with a nonzero status on a syntax error or an absent key, and its traceback then
  // appears in the failure message.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "3 1\nmsg0002.ini 10 2 cat@x a@y 2 Deferred ['b@y', 'c@y'] 450 4.2.0 busy True\n"
            "msg0003.ini 5 True True\n");
}

// --show: the whole envelope and each recipient's state, as text and as
// JSON; a pair is found in the queue or in Failed/.
TEST_F(QueueToolsTest, ShowGivesTheEnvelopeAndEachRecipient) {
  // DsnNotify falls into [Message], where Control's text ends. The two recipients differ in state,
  // and just the delivered one has a host, so the output is tested both with and without the
  // bracketed host.
  Pair(F(), "msg0007",
       Control(3, "dan@x", {"e@y", "f@y"}, "Half") +
           "DsnNotify=FAILURE\r\n[Delivery]\r\nQueuedAt=1767225600\r\nRcpt1=e@y\r\nState1=delivered\r\n"
           "Reply1=250 ok\r\nHost1=relay:25\r\nRcpt2=f@y\r\nState2=failed\r\nReply2=550 5.1.1 gone\r\n",
       "body", 10);
  // The name is given without its extension here and with .ini in the JSON call below; both must
  // find the same pair in Failed.
  const std::string text = ShowPair(Q(), "msg0007", false);
  EXPECT_THAT(text, testing::StartsWith("Pair msg0007.ini in " + F() + " (failed)\n"));
  EXPECT_THAT(text, HasSubstr("\nAttempts:      3\n"));
  EXPECT_THAT(text, HasSubstr("\nSender:        <dan@x>\n"));
  EXPECT_THAT(text, HasSubstr("\nNotify:        FAILURE\n"));
  EXPECT_THAT(text, testing::ContainsRegex("\n  <e@y> +to +delivered +250 ok \\(relay:25\\)\n"));
  EXPECT_THAT(text, testing::ContainsRegex("\n  <f@y> +to +failed +550 5.1.1 gone\n"));
  test::WriteFile(dir_ / "show.json", ShowPair(Q(), "msg0007.ini", true));
  const auto o = test::RunCommand({"/usr/bin/python3", "-c",
                                   "import json,sys; d=json.load(open(sys.argv[1])); "
                                   "print(d['state'], d['attempts'], d['queued_at'], d['sender'], d['next_attempt']); "
                                   "print([(r['address'], r['state'], r['reply']) for r in d['recipients']])",
                                   dir_ / "show.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The control file has no NextAttempt key, which the JSON shows as null and Python prints as
  // None. QueuedAt is a fixed number, so it can be compared exactly.
  EXPECT_EQ(o.out,
            "failed 3 1767225600 dan@x None\n[('e@y', 'delivered', '250 ok'), ('f@y', 'failed', '550 5.1.1 gone')]\n");
  EXPECT_THROW(ShowPair(Q(), "msg9999", false), EQueueToolError);
}

// --delete takes a pair away for its owner, the service's user or root,
// and for no one else.
TEST_F(QueueToolsTest, DeleteIsForTheOwnerTheServiceAndRoot) {
  Pair(Q(), "msg0008", Control(0, "ann@x", {"bob@y"}, "Mine"), "body", 10);
  const uid_t owner = ::getuid();
  // The ids are plain arguments, so the test can play each role without changing its own user.
  // Both differ from the owner and from each other.
  const uid_t stranger = owner + 4711, service = owner + 4712;
  // A refusal must leave the pair in place, which the next check confirms for its control file.
  EXPECT_THROW(DeletePair(Q(), "msg0008", stranger, service), EQueueToolError);
  EXPECT_TRUE(test::FileExists(Q() + "/msg0008.ini"));
  // Run as root, the test's own id would pass as root rather than as the owner, so the service's
  // id is used in that case.
  EXPECT_EQ(DeletePair(Q(), "msg0008", owner == 0 ? service : owner, service), Q() + "/msg0008.ini");
  EXPECT_FALSE(test::FileExists(Q() + "/msg0008.ini"));
  EXPECT_FALSE(test::FileExists(Q() + "/msg0008.tmp"));
  Pair(F(), "msg0009", Control(5, "ann@x", {"bob@y"}, "Failed one"), "body", 10);
  // The queue folder is passed although the pair lies in Failed; the returned path tells where it
  // was found.
  EXPECT_EQ(DeletePair(Q(), "msg0009", service, service), F() + "/msg0009.ini");
  EXPECT_FALSE(test::FileExists(F() + "/msg0009.tmp"));
  // Root is allowed to delete, so this refusal does not come from the ownership check.
  EXPECT_THROW(DeletePair(Q(), "../x", 0, 0), EQueueToolError);
}

TEST_F(QueueToolsTest, EmptyFoldersListAsEmpty) {
  // An empty folder gives its one heading line, without the column titles.
  EXPECT_EQ(QueueListingText(Q()), "Queue " + Q() + ": empty\nFailed " + F() + ": empty\n");
  EXPECT_EQ(QueueListingJson(Q()), "{\"queue\":\"" + Q() + "\",\"waiting\":[],\"failed\":[]}\n");
}

TEST_F(QueueToolsTest, RequeueBringsThePairBackWithFailuresReset) {
  Pair(F(), "msg0003", Control(5, "dan@x", {"e@y"}, "Given up"), "body", 10);
  // The short name is accepted, and the control file's full name comes back.
  EXPECT_EQ(RequeuePair(Q(), "msg0003"), "msg0003.ini");
  EXPECT_FALSE(test::FileExists(F() + "/msg0003.ini"));
  EXPECT_FALSE(test::FileExists(F() + "/msg0003.tmp"));
  EXPECT_EQ(test::ReadFile(Q() + "/msg0003.tmp"), "body");
  // The count is written back as 0, not taken out of the file, while the sender below shows that
  // other keys survive the rewrite.
  EXPECT_EQ(ReadProfileString(Q() + "/msg0003.ini", "Connection", "Failures", "", 1024), "0");
  EXPECT_EQ(ReadProfileString(Q() + "/msg0003.ini", "Message", "FromAddr", "", 1024), "dan@x");
}

// A pair that failed for some recipients is sent again to those, never to
// those it reached, and starts a new lifetime.
TEST_F(QueueToolsTest, RequeueMakesTheFailedRecipientsDueAgain) {
  // QueuedAt=1000 is in 1970, so a pair that kept its old time would miss the check against the
  // present by decades.
  Pair(F(), "msg0005",
       Control(1, "dan@x", {"e@y", "f@y"}, "Half") +
           "[Delivery]\r\nQueuedAt=1000\r\nRcpt1=e@y\r\nState1=delivered\r\nRcpt2=f@y\r\nState2=failed\r\n",
       "body", 10);
  RequeuePair(Q(), "msg0005");
  const std::string control = Q() + "/msg0005.ini";
  EXPECT_EQ(ReadProfileString(control, "Delivery", "State1", ""), "delivered");
  EXPECT_EQ(ReadProfileString(control, "Delivery", "State2", ""), "due");
  EXPECT_EQ(ReadProfileString(control, "Delivery", "Rcpt2", ""), "f@y");
  // Five seconds of slack cover the time between requeueing and this comparison.
  EXPECT_NEAR(std::stod(ReadProfileString(control, "Delivery", "QueuedAt", "0")),
              static_cast<double>(std::time(nullptr)), 5.0);
}

TEST_F(QueueToolsTest, RequeueNeverReplacesAFile) {
  struct Case {
    // Either half of a pair is enough to block the move, so each is tried alone.
    const char* taken;  // the file already in the queue folder
  } cases[] = {{"msg0003.ini"}, {"msg0003.tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    // A folder for each case keeps the file planted by one from blocking the other.
    test::TempDir d;
    ASSERT_EQ(mkdir((d / "Failed").c_str(), 0755), 0);
    Pair(d / "Failed", "msg0003", Control(5, "dan@x", {"e@y"}, "s"), "failed body", 10);
    test::WriteFile(d / c.taken, "other");
    EXPECT_THROW(RequeuePair(d.Path(), "msg0003.ini"), EQueueToolError);
    EXPECT_EQ(test::ReadFile(d / c.taken), "other");
    EXPECT_EQ(test::ReadFile(d / "Failed/msg0003.tmp"), "failed body");
    // Failures is still 5, so a refused requeue has not reset the count of the pair it leaves
    // behind.
    EXPECT_EQ(ReadProfileString(d / "Failed/msg0003.ini", "Connection", "Failures", "", 1024), "5");
  }
  for (const std::string bad : {"../x", "", "msg9999"}) EXPECT_THROW(RequeuePair(Q(), bad), EQueueToolError) << bad;
}

TEST_F(QueueToolsTest, RequeueAllTakesEveryFailedPair) {
  Pair(F(), "msg0001", Control(5, "a@x", {"e@y"}, "s"), "1", 10);
  Pair(F(), "msg0002", Control(5, "b@x", {"e@y"}, "s"), "2", 10);
  Pair(F(), "msg0003", Control(5, "c@x", {"e@y"}, "s"), "3", 10);
  // Blocks the middle one of three pairs, to show that the run goes on past an error.
  test::WriteFile(Q() + "/msg0002.ini", "taken");
  std::vector<std::string> errors;
  // The names come back in order, without the refused pair, whose error goes into the vector
  // instead.
  EXPECT_EQ(RequeueAllPairs(Q(), errors), (std::vector<std::string>{"msg0001.ini", "msg0003.ini"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("msg0002.ini exists"));
  EXPECT_TRUE(test::FileExists(F() + "/msg0002.ini"));
}

TEST_F(QueueToolsTest, FlushTriggerIsLeftAndTakenOnce) {
  RequestFlush(Q());
  EXPECT_TRUE(test::FileExists(Q() + "/" + kFlushTriggerName));
  // The trigger is still in the folder, so the flush does not count as taken yet.
  EXPECT_FALSE(FlushTaken(Q(), 50));
  // Taking the request uses it up: the second call finds none, and FlushTaken then turns true.
  EXPECT_TRUE(TakeFlushRequest(Q()));
  EXPECT_FALSE(TakeFlushRequest(Q()));
  EXPECT_TRUE(FlushTaken(Q(), 0));
  EXPECT_THROW(RequestFlush(dir_ / "missing"), EQueueToolError);
}

}  // namespace
}  // namespace tw
