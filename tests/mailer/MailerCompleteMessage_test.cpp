// A complete-message pair written and read by the mailer: the body file
// holds the text byte for byte, the control file says so with one key, and
// composed pairs stay as they were.
#include <gtest/gtest.h>

#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "platform/ProfileFile.h"
#include "support/Command.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// Queues `text` as a complete-message pair in `folder`; the control file.
std::string QueueComplete(const std::string& folder, const std::string& text, const std::string& from,
                          const std::vector<std::string>& to, const std::string& hosts = "") {
  TCustomMailer m;
  m.QueueDir = folder;
  m.CompleteMessage = true;
  m.MessageText = text;
  m.FromAddress = from;
  m.RemoteHost = hosts;
  for (const auto& r : to) m.ToAddresses.Add(r, "");
  EXPECT_TRUE(m.SaveToQueue()) << m.LastResponse;
  return m.SavedQueueFile();
}

TEST(MailerCompleteMessage, PairRoundTripsAndComposedPairsKeepTheirFormat) {
  test::TempDir q;
  const std::string text = "Subject: raw\r\nX: y\n\nline one\rline two\n\n";
  const std::string ini = QueueComplete(q.Path(), text, "ann@x", {"bob@y"});
  EXPECT_EQ(test::ReadFile(ChangeFileExt(ini, "tmp")), text);
  EXPECT_EQ(ReadProfileString(ini, "Message", "CompleteMessage", "", 1024), "1");

  TCustomMailer back;
  back.SetQueueFileName(ini);
  back.LoadFromQueue();
  EXPECT_TRUE(back.CompleteMessage);
  EXPECT_EQ(back.MessageText, text);
  EXPECT_EQ(back.FromAddress, "ann@x");

  TCustomMailer composed;
  composed.QueueDir = q.Path();
  composed.FromAddress = "ann@x";
  composed.BodyText.Add("hello");
  ASSERT_TRUE(composed.SaveToQueue()) << composed.LastResponse;
  EXPECT_EQ(ReadProfileString(composed.SavedQueueFile(), "Message", "CompleteMessage", "absent", 1024), "absent");
  // A mailer reused for a composed pair forgets an earlier complete one.
  back.SetQueueFileName(composed.SavedQueueFile());
  back.LoadFromQueue();
  EXPECT_FALSE(back.CompleteMessage);
  EXPECT_EQ(back.BodyText.Count(), 1);
}

// Sent from its pair as the service sends it: the first host refuses, the
// second gets the text as it stands, with the control file's envelope, and
// the summary names the text's own From, Subject and Date.
TEST(MailerCompleteMessage, QueuedPairGoesToTheSecondHostAsItStands) {
  test::AiosmtpdServer server;
  test::TempDir q;
  const std::string text = "From: Ann <ann@x>\nSubject: Complete\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n\n.dot\nend\n";
  const test::RefusingPort refused;
  const std::string ini =
      QueueComplete(q.Path(), text, "bounce@x", {"bob@y", "carol@z"}, refused.Address() + "," + server.Address());

  TCustomMailer sender;
  sender.SetQueueFileName(ini);
  ASSERT_TRUE(sender.SendMail()) << sender.LastResponse;
  EXPECT_NE(sender.LastResponse.find("10061"), std::string::npos) << sender.LastResponse;
  const auto got = server.WaitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mailFrom, "bounce@x");
  EXPECT_EQ(got[0].rcptTos, (std::vector<std::string>{"bob@y", "carol@z"}));
  EXPECT_EQ(got[0].content,
            "From: Ann <ann@x>\r\nSubject: Complete\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n"
            ".dot\r\nend\r\n");
  EXPECT_EQ(sender.MessageSummary,
            PadRight("ann@x", 29) + " " + PadRight("Complete", 19) + " Mon, 1 Jan 2024 00:00:00 +0000 bob@y");
}

// A large 7-bit text is sent from its file in blocks, never read whole
// (MessageText stays empty), and arrives as it stands; an 8-bit one is left
// in its file too.
TEST(MailerCompleteMessage, LargeTextIsSentFromItsFile) {
  test::AiosmtpdServer server;
  test::TempDir q;
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "line " + std::to_string(i) + " of the long report\n";
  const std::string text = "From: <ann@x>\nSubject: Long\n\n" + body;
  TCustomMailer sender;
  sender.SetQueueFileName(QueueComplete(q.Path(), text, "ann@x", {"bob@y"}, server.Address()));
  ASSERT_TRUE(sender.SendMail()) << sender.LastResponse;
  EXPECT_TRUE(sender.MessageText.empty());
  EXPECT_EQ(sender.MessageSummary.substr(0, 5), "ann@x");
  const auto got = server.WaitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  std::string crlf = text;
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.replace(at, 1, "\r\n");
  EXPECT_EQ(got[0].content.size(), crlf.size());
  EXPECT_TRUE(got[0].content == crlf);

  TCustomMailer eight;
  eight.SetQueueFileName(QueueComplete(q.Path(), "Subject: x\n\nGr\xc3\xbc\xc3\x9f\n", "ann@x", {"bob@y"}));
  eight.LoadFromQueue(TCustomMailer::TBodyReading::kForSending);
  EXPECT_TRUE(eight.MessageText.empty());
}

// A large 8-bit text for a relay without 8BITMIME is fitted from its file
// (MessageText stays empty) and arrives 7-bit, reading in Python's email
// package as the text handed over: its Subject and every part's bytes.
TEST(MailerCompleteMessage, LargeEightBitTextArrivesFittedAndIntact) {
  test::ScriptedSmtpServer server(test::AcceptingScript(1));
  test::TempDir q;
  std::string text =
      "From: <ann@x>\r\nSubject: Gr\xc3\xbc\xc3\x9f\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"cut\"\r\n\r\n--cut\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  for (int i = 0; i < 30000; ++i)
    text += "Zeile " + std::to_string(i) + " \xc3\xa4\xc3\xb6\xc3\xbc und .punkt\r\n.\r\n";
  text += "--cut\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  for (int i = 0; i < 20000; ++i) {
    for (int b = 0; b < 100; ++b) text += static_cast<char>(0x80 + (i + b) % 128);
    text += "\r\n";
  }
  // One line of 8-bit bytes, far over 998 octets.
  text += "--cut\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  for (int b = 0; b < 300000; ++b) text += static_cast<char>(0x80 + b % 128);
  text += "\r\n--cut--\r\n";
  ASSERT_GT(text.size(), size_t{2} << 20);
  TCustomMailer sender;
  sender.SetQueueFileName(QueueComplete(q.Path(), text, "ann@x", {"bob@y"}, server.Address()));
  ASSERT_TRUE(sender.SendMail()) << sender.LastResponse;
  EXPECT_TRUE(sender.MessageText.empty());
  ASSERT_TRUE(server.WaitSessions(1));
  const auto session = server.Session(0);
  ASSERT_EQ(session.data.size(), 1u);
  // The data as on the wire, its dots unstuffed.
  std::string received;
  const std::string& wire = session.data[0];
  for (size_t at = 0; at < wire.size();) {
    size_t end = wire.find("\r\n", at);
    end = end == std::string::npos ? wire.size() : end + 2;
    received.append(wire, wire.compare(at, 2, "..") == 0 ? at + 1 : at,
                    end - (wire.compare(at, 2, "..") == 0 ? at + 1 : at));
    at = end;
  }
  test::WriteFile(q / "sent.eml", text);
  test::WriteFile(q / "received.eml", received);
  const auto check = test::RunCommand({"/usr/bin/python3", std::string(TW_MAILER_TEST_DIR) + "/fitted_parts_check.py",
                                       q / "sent.eml", q / "received.eml"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "same 3 parts\n");
}

// The null sender of a complete message goes on the wire as the null
// reverse path, "MAIL FROM:<>".
TEST(MailerCompleteMessage, NullSenderIsTheNullReversePath) {
  test::ScriptedSmtpServer server(test::AcceptingScript(1));
  test::TempDir q;
  const std::string ini = QueueComplete(q.Path(), "Subject: bounce\n\nbody\n", "<>", {"bob@y"}, server.Address());
  TCustomMailer sender;
  sender.SetQueueFileName(ini);
  ASSERT_TRUE(sender.SendMail()) << sender.LastResponse;
  const auto sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_GE(sessions[0].commands.size(), 2u);
  EXPECT_EQ(sessions[0].commands[1], "MAIL FROM:<>");
}

// A complete message its relay can never take (an address beyond ASCII,
// and the relay offers no SMTPUTF8) fails for good with the line named,
// before any of its data is sent; a relay with SMTPUTF8 takes it raw and
// MAIL FROM says SMTPUTF8.
TEST(MailerCompleteMessage, AddressBeyondAsciiNeedsSmtpUtf8) {
  test::TempDir q;
  const std::string text = "To: j\xc3\xb6rg@example.org\r\nSubject: eai\r\n\r\nbody\r\n";
  const test::SmtpScript bare = {test::Say("220 ready"), test::Expect("EHLO ", "250 hello"),
                                 test::Expect("QUIT", "221 bye")};
  test::SmtpScript utf8 = test::AcceptingScript(1);
  utf8[1] = test::Expect("EHLO ", "250-hello\n250-8BITMIME\n250 SMTPUTF8");
  struct Case {
    test::SmtpScript relay;
    bool sent;
  } cases[] = {{bare, false}, {utf8, true}};
  for (const Case& c : cases) {
    test::ScriptedSmtpServer server(c.relay);
    TCustomMailer m;
    m.SetQueueFileName(QueueComplete(q.Path(), text, "ann@x", {"bob@y"}, server.Address()));
    EXPECT_EQ(m.SendMail(), c.sent) << m.LastResponse;
    ASSERT_TRUE(server.WaitSessions(1));
    const test::SmtpSession s = server.Session(0);
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    if (!c.sent) {
      EXPECT_TRUE(m.PermanentFailure);
      EXPECT_EQ(m.LastResponse,
                "Line 1 of the message holds an address beyond ASCII, which the relay (no SMTPUTF8) cannot take");
      EXPECT_TRUE(s.data.empty());
      continue;
    }
    ASSERT_EQ(s.data.size(), 1u);
    EXPECT_EQ(s.data[0], text);
    ASSERT_GE(s.commands.size(), 2u);
    EXPECT_EQ(s.commands[1], "MAIL FROM:<ann@x> BODY=8BITMIME SMTPUTF8");
  }
}

}  // namespace
}  // namespace tw
