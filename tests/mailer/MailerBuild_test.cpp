// Assembly of the message: added header lines, mapping and summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/StringList.h"
#include "mailer/Mailer.h"
#include "message/Message.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// A fixed DateTime keeps the expected Date lines and summaries exact, because a mailer with an
// empty DateTime puts in the current time. At 29 characters it exceeds the 14 to which a summary
// fills a short date, so no filling follows it there.
constexpr const char* kDate = "Mon, 01 Jan 2024 10:00:00 GMT";

// The smallest mailer that builds: a sender and one TO recipient.
void Minimal(TCustomMailer& m) {
  // BuildMessage throws EEmptyFromAddress when the sender is blank, so the tests that start from
  // here need this line to get a message at all.
  m.FromAddress = "ann@example.org";
  m.ToAddresses.Add("bob@example.org", "Bob");
  m.DateTime = kDate;
}

// The built header lines; a made Message-ID shows as "<made>" once its form is checked.
std::vector<std::string> Headers(TCustomMailer& m) {
  TmsMessage msg;
  m.BuildMessage(msg);
  std::vector<std::string> lines = msg.Headers().Lines();
  for (auto& line : lines) {
    if (!line.starts_with("Message-ID: <2")) continue;
    // EXPECT_THAT reports a wrong form without returning, so the line is still masked and the
    // caller's comparison does not fail a second time for the same reason.
    EXPECT_THAT(line, testing::MatchesRegex("Message-ID: <[0-9]{14}\\.[0-9a-f]{16}\\.[0-9]+@[A-Za-z0-9.-]+>"));
    line = "Message-ID: <made>";
  }
  return lines;
}

// One mailer goes through all the builds, so each step has to undo whatever the next one must not
// inherit.
TEST(BuildMessage, HeaderLinesOfTheDefaults) {
  TCustomMailer m;
  Minimal(m);
  EXPECT_EQ(Headers(m), (std::vector<std::string>{"Date: Mon, 01 Jan 2024 10:00:00 GMT", "Message-ID: <made>",
                                                  "X-MSMail-Priority: Normal", "X-mailer: Velmorn 2.62 (Tarnwick)"}));
  // Two builds make two identifiers; one among the extra lines wins.
  TmsMessage a, b;
  // Nothing is set between the two builds, so the difference can only come from an identifier made
  // anew by each BuildMessage call.
  m.BuildMessage(a);
  m.BuildMessage(b);
  EXPECT_NE(GetHeaderValue(a.Headers(), "Message-ID"), GetHeaderValue(b.Headers(), "Message-ID"));
  // The lower-case name shows that the search for an existing Message-ID ignores letter case. The
  // extra line keeps its own spelling and its place ahead of the Date.
  m.ExtraHdrs = {"message-id: <mine@example.org>"};
  EXPECT_EQ(Headers(m),
            (std::vector<std::string>{"message-id: <mine@example.org>", "Date: Mon, 01 Jan 2024 10:00:00 GMT",
                                      "X-MSMail-Priority: Normal", "X-mailer: Velmorn 2.62 (Tarnwick)"}));
  // If the extra line stayed, it would be lines[0] below and push the Date to index 1.
  m.ExtraHdrs.Clear();
  // Without DateTime the current time goes in, in Greenwich time.
  m.DateTime.clear();
  m.XMailerName = "Nightly Reports";
  const auto lines = Headers(m);
  // Stops the test here on a wrong count, because indexing lines[3] in a shorter vector would be
  // undefined behaviour.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                              "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT"));
  EXPECT_EQ(lines[3], "X-mailer: Velmorn 2.62 (Nightly Reports)");
}

// The whole list is compared, so a line in the wrong place or an unexpected additional line fails
// as surely as a missing one.
TEST(BuildMessage, EveryOptionalLineInOrder) {
  TCustomMailer m;
  Minimal(m);
  m.ExtraHdrs = {"X-Job: 7", "Keywords: figures"};
  m.Urgent = true;
  m.Organization = "Example Org";
  m.ConfirmRead = true;
  // Priority and Urgent are independent: 2 gives "X-MSMail-Priority: High", while Urgent adds the
  // separate "Priority: urgent" line.
  m.Priority = 2;
  m.ReplyTo = "desk@example.org";
  EXPECT_EQ(Headers(m),
            (std::vector<std::string>{
                "X-Job: 7", "Keywords: figures", "Priority: urgent", "Date: Mon, 01 Jan 2024 10:00:00 GMT",
                "Message-ID: <made>", "Organization: Example Org", "X-Confirm-Reading-To: <ann@example.org>",
                "X-MSMail-Priority: High", "Reply-To: desk@example.org", "X-mailer: Velmorn 2.62 (Tarnwick)"}));

  // Without the MSMail line; removing X- headers takes the extra and the
  // added ones, continuation lines included, and adds no X-mailer.
  m.UseMSMailHeaders = false;
  m.RemoveXHeaders = true;
  // The line starting with a tab belongs to "X-Job: 7" and must leave with it, or it would become
  // a continuation of whatever header came before. X-Confirm-Reading-To disappears as well,
  // although ConfirmRead is still true.
  m.ExtraHdrs = {"X-Job: 7", "\tcontinued", "Keywords: figures"};
  EXPECT_EQ(Headers(m), (std::vector<std::string>{"Keywords: figures", "Priority: urgent",
                                                  "Date: Mon, 01 Jan 2024 10:00:00 GMT", "Message-ID: <made>",
                                                  "Organization: Example Org", "Reply-To: desk@example.org"}));
}

TEST(BuildMessage, Priorities) {
  // 0, 1 and 2 map to low, normal and high. Values beyond them, up to 255, the largest a uint8_t
  // holds, fall back to normal.
  struct Case {
    uint8_t priority;
    const char* line;
    TPriority mapped;
  } cases[] = {{0, "X-MSMail-Priority: Low", ptLow},
               {1, "X-MSMail-Priority: Normal", ptNormal},
               {2, "X-MSMail-Priority: High", ptHigh},
               {3, "X-MSMail-Priority: Normal", ptNormal},
               {255, "X-MSMail-Priority: Normal", ptNormal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    TCustomMailer m;
    Minimal(m);
    m.Priority = c.priority;
    TmsMessage msg;
    m.BuildMessage(msg);
    // Index 2 holds only while Minimal sets no extra lines and no Urgent flag: Date is 0,
    // Message-ID is 1 and the priority line follows.
    EXPECT_EQ(msg.Headers()[2], c.line);
    EXPECT_EQ(msg.Priority(), c.mapped);
  }
}

TEST(BuildMessage, FieldMapping) {
  TCustomMailer m;
  Minimal(m);
  m.FromName = "Ann";
  // Both ';' and ',' separate entries, and '|' parts name from address. "first@x" has no bar, so
  // the address doubles as the name; " Second" keeps its blank; the empty entry between the commas
  // and the final blank are dropped. With Bob from Minimal that makes 3.
  m.RecipientText = "first@x; Second|second@x,, ";
  m.CCText = "Cee|cc@x";
  m.BCCText = "hidden@x";
  m.CCAddresses.Add("cc2@x", "Cee Two");
  m.Subject = std::string(300, 's');
  m.BodyText = {"hello"};
  TmsMessage msg;
  m.BuildMessage(msg);
  EXPECT_EQ(msg.Sender().Address(), "ann@example.org");
  EXPECT_EQ(msg.Sender().Name(), "Ann");
  // Text entries first, names as written (blanks kept) and blank entries
  // left out, then the lists.
  ASSERT_EQ(msg.Recipients().Count(), 3);
  EXPECT_EQ(msg.Recipients().Items(0).Address(), "first@x");
  EXPECT_EQ(msg.Recipients().Items(0).Name(), "first@x");
  EXPECT_EQ(msg.Recipients().Items(1).Address(), "second@x");
  EXPECT_EQ(msg.Recipients().Items(1).Name(), " Second");
  EXPECT_EQ(msg.Recipients().Items(2).Address(), "bob@example.org");
  ASSERT_EQ(msg.CC().Count(), 2);
  EXPECT_EQ(msg.CC().Items(1).Name(), "Cee Two");
  ASSERT_EQ(msg.BCC().Count(), 1);
  EXPECT_EQ(msg.BCC().Items(0).Address(), "hidden@x");
  EXPECT_EQ(msg.Subject(), std::string(300, 's'));  // folded when written, never cut
  EXPECT_EQ(msg.Body(), (TStringList{"hello"}));
  // These three fields were not touched, so the checks pin the defaults of a new mailer.
  EXPECT_EQ(msg.Encoding(), meMIME);
  EXPECT_EQ(msg.CharSet(), csUSASCII);
  EXPECT_FALSE(msg.ReturnReceipt());

  // A second mailer moves the same fields off their defaults: Encoding 1 becomes meUU and CharSet
  // 2 becomes csISO8859.
  TCustomMailer u;
  Minimal(u);
  u.Encoding = 1;
  u.CharSet = 2;
  u.CustomCharSet = "windows-1252";
  u.ReturnReceipt = true;
  TmsMessage umsg;
  u.BuildMessage(umsg);
  EXPECT_EQ(umsg.Encoding(), meUU);
  EXPECT_EQ(umsg.CharSet(), csISO8859);
  EXPECT_EQ(umsg.CustomCharSet(), "windows-1252");
  EXPECT_TRUE(umsg.ReturnReceipt());
}

// A summary is the address filled to 29, the subject cut or filled to 19, the date, then the first
// TO address, with single blanks between. "Hello" gets 14 blanks to reach 19; of the 40 letters
// only the first 19 stay. With an empty subject, 1 + 19 + 1 gives the 21 blanks of the last case.
TEST(BuildMessage, Summary) {
  struct Case {
    std::string from, subject;
    bool toRecipient;
    std::string summary;
  } cases[] = {
      // 15 characters of address, 14 blanks to 29, then the separating blank.
      {"ann@example.org", std::string(20, 'a') + std::string(20, 'b'), true,
       "ann@example.org" + std::string(15, ' ') + std::string(19, 'a') + " " + kDate + " bob@example.org"},
      {"ann@example.org", "Hello", true,
       "ann@example.org" + std::string(15, ' ') + "Hello" + std::string(14, ' ') + " " + kDate + " bob@example.org"},
      {"ann@example.org", "Hello", false,
       "ann@example.org" + std::string(15, ' ') + "Hello" + std::string(14, ' ') + " " + kDate},
      // A longer address is never cut.
      {"a.very.long.sender.address@example.org", "", false,
       "a.very.long.sender.address@example.org" + std::string(21, ' ') + kDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    TCustomMailer m;
    m.FromAddress = c.from;
    m.DateTime = kDate;
    m.Subject = c.subject;
    // The CC-only message shows that a summary never falls back to another list: it ends after the
    // date.
    if (c.toRecipient)
      m.ToAddresses.Add("bob@example.org", "Bob");
    else
      m.CCAddresses.Add("cc@example.org", "");
    TmsMessage msg;
    m.BuildMessage(msg);
    EXPECT_EQ(m.MessageSummary, c.summary);
  }
  // A short date is filled to 14 characters.
  TCustomMailer m;
  m.FromAddress = "a@b";
  m.DateTime = "today";
  TmsMessage msg;
  m.BuildMessage(msg);
  // "a@b" takes 26 blanks to reach 29, the empty subject is 19 blanks, and "today" takes 9 to
  // reach 14. No recipient is set, and the build still succeeds.
  EXPECT_EQ(m.MessageSummary,
            std::string("a@b") + std::string(26, ' ') + " " + std::string(19, ' ') + " today" + std::string(9, ' '));
}

TEST(BuildMessage, ContentTypeAndAttachments) {
  test::TempDir dir;
  test::WriteFile(dir / "one.txt", "first file\r\n");
  test::WriteFile(dir / "three.txt", "third file\r\n");
  {
    TCustomMailer m;
    Minimal(m);
    m.BodyText = {"<p>hi</p>"};
    // The mixed case shows that a given type is stored in lower case. Setting it also turns off
    // the message's own choice of type.
    m.ContentType = "Text/HTML";
    TmsMessage msg;
    m.BuildMessage(msg);
    EXPECT_FALSE(msg.DetermineContentType());
    EXPECT_EQ(msg.ContentType(), "text/html");
  }
  {
    // With an attachment the message derives its own type.
    TCustomMailer m;
    Minimal(m);
    m.BodyText = {"see attached"};
    m.ContentType = "text/html";
    m.Attachments = {dir / "one.txt"};
    TmsMessage msg;
    m.BuildMessage(msg);
    EXPECT_TRUE(msg.DetermineContentType());
    EXPECT_EQ(msg.ContentType(), "multipart/mixed");
    ASSERT_EQ(msg.Attachments().Count(), 1);
    EXPECT_EQ(msg.Attachments().Items(0).SourceFile(), dir / "one.txt");  // read when written
  }
  {
    // A missing file fails the build with a reason naming it: a message is
    // never sent short of a part.
    TCustomMailer m;
    Minimal(m);
    // The missing file stands between two that exist, so neither a good first entry nor a good
    // last one may hide the failure.
    m.Attachments = {dir / "one.txt", dir / "missing.txt", dir / "three.txt"};
    TmsMessage msg;
    try {
      m.BuildMessage(msg);
      ADD_FAILURE() << "built";
    } catch (const Exception& e) {
      // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
      // system's reason open. The '/' binds tighter than '+', so the path is joined first.
      EXPECT_EQ(e.Message().rfind("Cannot open file " + dir / "missing.txt", 0), 0u) << e.Message();
    }
  }
}

TEST(BuildMessage, BlankFromAddress) {
  TCustomMailer m;
  m.ToAddresses.Add("bob@example.org", "Bob");
  m.Subject = "s";
  TmsMessage msg;
  try {
    m.BuildMessage(msg);
    ADD_FAILURE() << "no error";
  } catch (const EEmptyFromAddress& e) {
    EXPECT_EQ(e.Message(),
              "FromAddress Property cannot be blank. The message names no sender: give one with --from "
              "(tarnwick-queue) or -f (tarnwick-sendmail).");
    EXPECT_STREQ(e.ClassName(), "EEmptyFromAddress");
  }
  // The sender is checked before anything is stored: recipients, headers and summary are all still
  // empty after the throw.
  EXPECT_EQ(msg.Recipients().Count(), 0);
  EXPECT_TRUE(msg.Headers().Empty());
  EXPECT_EQ(m.MessageSummary, "");
}

}  // namespace
}  // namespace tw
