// The mailer object: defaults, the host list, body building and wrapping.
#include "mailer/Mailer.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Mailer, Defaults) {
  TCustomMailer m;
  EXPECT_EQ(m.Encoding, 2);
  EXPECT_EQ(m.CharSet, 1);
  EXPECT_EQ(m.Priority, 3);
  EXPECT_EQ(m.TimeOut, 45);
  EXPECT_EQ(m.PGPTimeOut, 45);
  EXPECT_EQ(m.WordWrapLength, 70);
  EXPECT_EQ(m.SMTPPort, 0);
  EXPECT_TRUE(m.UseMSMailHeaders);
  EXPECT_TRUE(m.UseSMTP);
  EXPECT_TRUE(m.SuppressMsgBody);
  for (bool flag : {m.Urgent, m.ConfirmRead, m.ReturnReceipt, m.WordWrap, m.UseQueue, m.RemoveXHeaders}) {
    EXPECT_FALSE(flag);
  }
  const std::string* strings[] = {&m.RemoteHost,    &m.FromName,       &m.FromAddress,    &m.ReplyTo,
                                  &m.RecipientText, &m.CCText,         &m.BCCText,        &m.Subject,
                                  &m.Organization,  &m.TranscriptFile, &m.LastResponse,   &m.DateTime,
                                  &m.PGPPath,       &m.PGPParams,      &m.ContentType,    &m.CustomCharSet,
                                  &m.QueueDir,      &m.MessageSummary, &m.QueueFileName()};
  for (const std::string* s : strings) EXPECT_EQ(*s, "");
  // The one name the X-mailer line needs when the owner sets none.
  EXPECT_EQ(m.XMailerName, "Tarnwick");
  EXPECT_EQ(m.ToAddresses.Count() + m.CCAddresses.Count() + m.BCCAddresses.Count(), 0);
  EXPECT_TRUE(m.ExtraHdrs.Empty() && m.BodyText.Empty() && m.Attachments.Empty());
}

TEST(Mailer, HostList) {
  struct Case {
    const char* list;
    const char* host1;
    const char* host2;
  } cases[] = {
      {"hostA;hostB", "hostA", "hostB"},
      {"hostA, hostB", "hostA", " hostB"},  // the blank stays
      {";;hostA", "hostA", ""},
      {"", "", ""},
      {"a,b;c", "a", "b"},  // a third host is never used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    TCustomMailer m;
    m.RemoteHost = c.list;
    EXPECT_EQ(m.GetHost(0), c.host1);
    EXPECT_EQ(m.GetHost(1), c.host2);
  }
}

std::vector<std::string> Wrapped(std::string_view segment, size_t margin) {
  std::vector<std::string> out;
  std::string s(segment), line, rest;
  do {
    WrapLine(s, margin, line, rest);
    out.push_back(line);
    s = rest;
  } while (!s.empty());
  return out;
}

TEST(Mailer, WrapLine) {
  using V = std::vector<std::string>;
  struct Case {
    const char* segment;
    size_t margin;
    V lines;
  } cases[] = {
      {"aaaa bbbb cccc", 10, V{"aaaa bbbb", "cccc"}},
      {"abcdefghijklmno", 10, V{"abcdefghij", "klmno"}},  // a word longer than the margin is cut
      {"ab   ", 10, V{"ab   "}},                          // trailing blanks of a fitting line stay
      {"aaaaaaaaaa bbb", 10, V{"aaaaaaaaaa", "bbb"}},     // word ends exactly at the margin
      {"aa bbbbbbbbbbbbbbbb", 10, V{"aa", "bbbbbbbbbb", "bbbbbb"}},
      {"aaaa      bbbb", 6, V{"aaaa", "bbbb"}},                   // blanks at the break are dropped
      {"   abcdefghijkl", 3, V{"", "abc", "def", "ghi", "jkl"}},  // leading blanks up to the margin
      {"one two three four", 0, V{"one two three four"}},         // margin 0 does not wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + " at " + std::to_string(c.margin));
    EXPECT_EQ(Wrapped(c.segment, c.margin), c.lines);
  }
}

TEST(Mailer, BuildBody) {
  TCustomMailer m;
  m.BodyText = {"aaaa bbbb cccc", "", "keep  "};
  TStringList body{"old line"};
  m.BuildBody(body);  // no wrapping: lines unchanged, target emptied first
  EXPECT_EQ(body, (TStringList{"aaaa bbbb cccc", "", "keep  "}));

  m.WordWrap = true;
  m.WordWrapLength = 10;
  m.BuildBody(body);
  EXPECT_EQ(body, (TStringList{"aaaa bbbb", "cccc", "", "keep  "}));

  std::string text = "old";
  m.BuildBody(text);
  EXPECT_EQ(text, "aaaa bbbb\r\ncccc\r\n\r\nkeep  \r\n");

  // Owner-supplied lines with line breaks: each leading CR LF gives an
  // empty line, CR LF between segments splits them.
  m.BodyText = {"\r\nfirst line\r\nsecond", "x\r\n\r\ny"};
  m.BuildBody(body);
  EXPECT_EQ(body, (TStringList{"", "first line", "second", "x", "", "y"}));

  // A missing WordWrapLength (0) with WordWrap set ends and leaves lines whole.
  m.WordWrapLength = 0;
  m.BodyText = {std::string(200, 'z') + " tail"};
  m.BuildBody(body);
  EXPECT_EQ(body, (TStringList{std::string(200, 'z') + " tail"}));
}

}  // namespace
}  // namespace tw
