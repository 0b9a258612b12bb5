// SendMail: delivery with host fail-over, the queue and network-message
// alternatives, and loading a queued pair before sending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "mailer/Mailer.h"
#include "message/TransferEncodings.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A port that refuses for the whole test program.
std::string Refused() {
  static const test::RefusingPort port;
  return port.Address();
}

void Minimal(TCustomMailer& m) {
  m.FromAddress = "ann@example.org";
  m.ToAddresses.Add("bob@example.org", "Bob");
  m.Subject = "Figures";
  m.BodyText = {"line one"};
  m.TimeOut = 5;
}

bool Received(test::ScriptedSmtpServer& server, size_t index, const std::string& text) {
  const auto s = server.Session(index);
  return s.data.size() == 1 && s.data[0].find(text) != std::string::npos;
}

// A server that refuses the sender, for a reason other than the socket.
test::SmtpScript RefusingScript() {
  return {test::Say("220 ready"), test::Expect("EHLO ", "250 hi"), test::Expect("MAIL FROM:<", "553 sender refused"),
          test::Expect("QUIT", "221 bye")};
}

TEST(SendMail, SecondHostAfterARefusedFirst) {
  test::ScriptedSmtpServer refusing(RefusingScript());
  struct Case {
    std::string host1;
    const char* firstError;
  } cases[] = {
      {Refused(), "10061"},                        // nothing listens
      {refusing.Address(), "553 sender refused"},  // a server that says no
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host1);
    test::ScriptedSmtpServer good(test::AcceptingScript(1));
    TCustomMailer m;
    Minimal(m);
    m.RemoteHost = c.host1 + ";" + good.Address();
    EXPECT_TRUE(m.SendMail());
    // The first host's error stays as the reason of the first attempt.
    EXPECT_THAT(m.LastResponse, HasSubstr(c.firstError));
    ASSERT_TRUE(good.WaitSessions(1));
    EXPECT_TRUE(Received(good, 0, "Figures\r\n")) << testing::PrintToString(good.Session(0).data);
    EXPECT_TRUE(good.Session(0).mismatches.empty());
    EXPECT_THAT(m.MessageSummary, StartsWith("ann@example.org "));
  }
  ASSERT_TRUE(refusing.WaitSessions(1));
  EXPECT_TRUE(refusing.Session(0).data.empty());
}

// A producer's TimeOut cannot hold a worker beyond MaxTimeOut: a server that
// greets and then says nothing is given up within the cap.
TEST(SendMail, TimeOutIsCappedByMaxTimeOut) {
  test::ScriptedSmtpServer stalling({test::Say("220 ready"), test::Stall()});
  TCustomMailer m;
  Minimal(m);
  m.TimeOut = 2147483647;
  m.MaxTimeOut = 2;
  m.RemoteHost = stalling.Address();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.SendMail());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(15)) << m.LastResponse;
}

TEST(SendMail, SecondHostWithALeadingBlank) {
  test::ScriptedSmtpServer good(test::AcceptingScript(1));
  TCustomMailer m;
  Minimal(m);
  // The usual "hostA, hostB" layout: the blank is not part of the name.
  m.RemoteHost = Refused() + ", " + good.Address();
  EXPECT_TRUE(m.SendMail()) << m.LastResponse;
  ASSERT_TRUE(good.WaitSessions(1, 100));
  EXPECT_TRUE(Received(good, 0, "line one"));
}

TEST(SendMail, FailuresOnEveryHost) {
  struct Case {
    std::string hosts;
    const char* reason;
  };
  test::ScriptedSmtpServer refusing(RefusingScript());
  const Case cases[] = {
      {Refused(), "10061"},                        // one host only: false at once
      {Refused() + ";" + Refused(), "10061"},      // both hosts refuse
      {refusing.Address(), "553 sender refused"},  // the server's own reply line
      {Refused() + "; ;", "10061"},                // a blank host 2 is not tried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    TCustomMailer m;
    Minimal(m);
    m.TimeOut = 45;  // a refusal must not wait out the time-out
    m.RemoteHost = c.hosts;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.SendMail());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_THAT(m.LastResponse, HasSubstr(c.reason));
  }
}

// A message that cannot be made whole is sent to no host at all: the reason
// names what is missing.
TEST(SendMail, MessageThatCannotBeBuiltReachesNoServer) {
  test::TempDir dir;
  test::WriteFile(dir / "here.txt", "here");
  struct Case {
    const char* name;
    std::function<void(TCustomMailer&)> spoil;
    std::string reason;  // the start of LastResponse
  } cases[] = {
      {"blank sender", [](TCustomMailer& m) { m.FromAddress.clear(); },
       "FromAddress Property cannot be blank. The message names no sender: give one with --from (tarnwick-queue) or -f "
       "(tarnwick-sendmail)."},
      {"missing attachment",
       [&](TCustomMailer& m) {
         m.Attachments = {dir / "here.txt", dir / "gone.txt"};
       },
       "Cannot open file " + dir / "gone.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedSmtpServer first(test::AcceptingScript(1)), second(test::AcceptingScript(1));
    TCustomMailer m;
    Minimal(m);
    m.RemoteHost = first.Address() + ";" + second.Address();
    c.spoil(m);
    EXPECT_FALSE(m.SendMail());
    EXPECT_EQ(m.LastResponse.rfind(c.reason, 0), 0u) << m.LastResponse;
    EXPECT_FALSE(first.WaitSessions(1, 200));
    EXPECT_FALSE(second.WaitSessions(1, 200));
  }
}

TEST(SendMail, LoadsTheQueuedPairFirst) {
  test::TempDir dir;
  test::ScriptedSmtpServer server(test::AcceptingScript(2));
  std::string ini;
  {
    TCustomMailer producer;
    Minimal(producer);
    producer.ToAddresses.Add("carol@example.org", "");  // nameless: must still be delivered to
    producer.RemoteHost = server.Address();
    producer.QueueDir = dir.Path();
    ASSERT_TRUE(producer.SaveToQueue()) << producer.LastResponse;
    ini = producer.SavedQueueFile();
  }
  TCustomMailer worker;
  worker.SetQueueFileName(ini);
  EXPECT_TRUE(worker.SendMail()) << worker.LastResponse;
  ASSERT_TRUE(server.WaitSessions(1));
  const auto s = server.Session(0);
  EXPECT_THAT(s.commands, testing::Contains("RCPT TO:<carol@example.org>"));
  EXPECT_TRUE(Received(server, 0, "line one"));

  // Body file gone: the reason is the body file, and nothing is sent.
  ASSERT_EQ(std::remove((ini.substr(0, ini.size() - 3) + "tmp").c_str()), 0);
  TCustomMailer again;
  again.SetQueueFileName(ini);
  EXPECT_FALSE(again.SendMail());
  EXPECT_THAT(again.LastResponse, StartsWith("Unable to read message body"));
}

// The sender's notification wishes go to a relay that offers DSN, as RFC
// 3461 spells them; one that does not is sent none.
TEST(SendMail, NotificationWishesGoToARelayThatOffersDsn) {
  using test::Expect;
  test::ScriptedSmtpServer dsn(
      test::SmtpScript{test::Say("220 ready"), Expect("EHLO", "250-hi\n250 DSN"),
                       Expect("MAIL FROM:<ann@example.org> RET=HDRS ENVID=batch+2B7", "250 ok"),
                       Expect("RCPT TO:<bob@example.org> NOTIFY=FAILURE,DELAY ORCPT=rfc822;bob@example.org", "250 ok"),
                       Expect("DATA", "354 go"), test::Data("250 queued"), Expect("QUIT", "221 bye")});
  test::ScriptedSmtpServer plain(test::AcceptingScript(1));
  for (test::ScriptedSmtpServer* server : {&dsn, &plain}) {
    TCustomMailer m;
    Minimal(m);
    m.RemoteHost = server->Address();
    m.DsnNotify = "FAILURE,DELAY";
    m.DsnRet = "HDRS";
    m.DsnEnvId = "batch+7";
    EXPECT_TRUE(m.SendMail()) << m.LastResponse;
    ASSERT_TRUE(server->WaitSessions(1));
    EXPECT_TRUE(server->Session(0).mismatches.empty()) << server->Session(0).mismatches[0];
    if (server != &plain) continue;
    for (const std::string& c : server->Session(0).commands) EXPECT_EQ(c.find("NOTIFY"), std::string::npos) << c;
  }
}

TEST(SendMail, QueueInsteadOfSending) {
  test::TempDir dir;
  TCustomMailer m;
  Minimal(m);
  m.RemoteHost = Refused();
  m.UseQueue = true;
  m.QueueDir = dir.Path();
  EXPECT_TRUE(m.SendMail()) << m.LastResponse;
  EXPECT_TRUE(test::FileExists(m.SavedQueueFile()));
  EXPECT_EQ(m.LastResponse, "");

  // The message is still built first, so a blank sender fails the queueing.
  TCustomMailer blank;
  blank.UseQueue = true;
  blank.QueueDir = dir.Path();
  blank.RemoteHost = Refused() + ";" + Refused();
  EXPECT_FALSE(blank.SendMail());
  EXPECT_EQ(blank.LastResponse,
            "FromAddress Property cannot be blank. The message names no sender: give one with --from (tarnwick-queue) "
            "or -f (tarnwick-sendmail).");
  EXPECT_EQ(blank.SavedQueueFile(), "");
}

// Puts a folder first on PATH for one test.
class PathGuard {
 public:
  explicit PathGuard(const std::string& folder) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (folder + ":" + old_).c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(SendMail, NetworkMessage) {
  test::TempDir dir;
  // Stands in for smbclient: records its arguments and its input.
  const std::string fake = dir / "smbclient";
  test::WriteFile(fake,
                  "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat > \"$d/input\"\n"
                  "touch \"$d/done\"\n");
  ::chmod(fake.c_str(), 0755);
  PathGuard path(dir.Path());

  TCustomMailer m;
  m.UseSMTP = false;
  m.FromName = "DESK 7; touch pwned";
  m.Subject = "Backup done";
  m.BodyText = {"all good", "bye"};
  EXPECT_TRUE(m.SendMail());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!test::FileExists(dir / "done") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(test::FileExists(dir / "done"));
  EXPECT_EQ(test::ReadFile(dir / "args"), "-M\nDESK 7; touch pwned\n-N\n");
  EXPECT_EQ(test::ReadFile(dir / "input"), "Subject: Backup done\r\n\r\nall good\r\nbye\r\n");
  EXPECT_FALSE(test::FileExists(dir / "pwned"));
}

// An attached message (message/rfc822, a .eml file) goes 7bit when it is,
// 8bit with BODY=8BITMIME to a relay that offers it, and otherwise as
// application/octet-stream in base64 under its own name: RFC 2046 5.2.1
// allows it no other encoding.
TEST(SendMail, AttachedMessageEncodingFollowsTheRelay) {
  test::TempDir dir;
  const std::string plain = "Subject: inner\r\n\r\nplain text\r\n";
  const std::string eightBit = "Subject: inner\r\n\r\nK\xc3\xb6ln\r\n";
  const std::string longLine = "Subject: inner\r\n\r\n" + std::string(1200, 'L') + "\r\n";
  test::WriteFile(dir / "plain.eml", plain);
  test::WriteFile(dir / "eight.eml", eightBit);
  test::WriteFile(dir / "long.eml", longLine);
  const test::SmtpScript with8BitMime = [] {
    test::SmtpScript s = test::AcceptingScript(1);
    s[1] = test::Expect("EHLO ", "250-hello\n250 8BITMIME");
    return s;
  }();
  struct Case {
    const char* file;
    test::SmtpScript relay;
    std::vector<std::string> parts;  // in the data
    bool body8Bit;                   // MAIL FROM carries BODY=8BITMIME
  } cases[] = {
      {"plain.eml",
       test::AcceptingScript(1),
       {"Content-Type: message/rfc822; name=\"plain.eml\"\r\nContent-Transfer-Encoding: 7bit\r\n", plain},
       false},
      {"eight.eml",
       with8BitMime,
       {"Content-Type: message/rfc822; name=\"eight.eml\"\r\nContent-Transfer-Encoding: 8bit\r\n", eightBit},
       true},
      {"eight.eml",
       test::AcceptingScript(1),
       {"Content-Type: application/octet-stream; name=\"eight.eml\"\r\nContent-Transfer-Encoding: Base64\r\n",
        "filename=\"eight.eml\"", EncodeBase64(eightBit)},
       false},
      {"long.eml",
       with8BitMime,
       {"Content-Type: application/octet-stream; name=\"long.eml\"\r\nContent-Transfer-Encoding: Base64\r\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::ScriptedSmtpServer server(c.relay);
    TCustomMailer m;
    Minimal(m);
    m.RemoteHost = server.Address();
    m.Attachments.Add(dir / c.file);
    ASSERT_TRUE(m.SendMail()) << m.LastResponse;
    ASSERT_TRUE(server.WaitSessions(1));
    const test::SmtpSession s = server.Session(0);
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    ASSERT_EQ(s.data.size(), 1u);
    for (const std::string& part : c.parts) EXPECT_THAT(s.data[0], HasSubstr(part));
    EXPECT_EQ(s.commands.size() > 1 && s.commands[1].find("BODY=8BITMIME") != std::string::npos, c.body8Bit);
  }
}

// A host that fails after the data gives the next one the very bytes it
// got (Message-ID, Date, boundaries and all), whether the text was held in
// memory or written again from a body file and attachments too large to
// hold; only a host that lacks 8BITMIME, which the first text relied on,
// gets the message written anew, with the same boundaries.
TEST(SendMail, SecondHostGetsTheSameBytesUnlessItLacksWhatTheyReliedOn) {
  test::TempDir dir;
  test::WriteFile(dir / "eight.eml", "Subject: inner\r\n\r\nK\xc3\xb6ln\r\n");
  test::WriteFile(dir / "plain.txt", "plain text\n");
  std::string big;
  for (int i = 0; big.size() < size_t{600} * 1024; ++i) big += "line " + std::to_string(i) + " of the report\n";
  test::WriteFile(dir / "big.txt", big);
  auto relay = [](bool eightBitMime, const char* endOfData) {
    test::SmtpScript s = test::AcceptingScript(1);
    s[1] = test::Expect("EHLO ", eightBitMime ? "250-hello\n250-SIZE 100000000\n250 8BITMIME" : "250-hello\n250 SIZE");
    s[5] = test::Data(endOfData);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<const char*> attachments;
    bool big;         // the body: 600 KiB of lines from a queued body file
    bool second8Bit;  // the second host offers 8BITMIME
    bool same;
  } cases[] = {
      {"plain, held", {"plain.txt"}, false, false, true},
      {"8-bit part, held", {"eight.eml"}, false, true, true},
      {"8-bit part to a 7-bit host", {"eight.eml"}, false, false, false},
      {"large body and parts", {"big.txt", "plain.txt"}, true, true, true},
      {"large, to a 7-bit host", {"eight.eml", "big.txt"}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedSmtpServer first(relay(true, "451 try again later"));
    test::ScriptedSmtpServer second(relay(c.second8Bit, "250 queued"));
    TCustomMailer producer;
    Minimal(producer);
    producer.QueueDir = dir / "queue";
    std::filesystem::create_directories(producer.QueueDir);
    if (c.big) producer.BodyText.Lines() = SplitByteLines(big);
    for (const char* a : c.attachments) producer.Attachments.Add(dir / a);
    producer.RemoteHost = first.Address() + ";" + second.Address();
    ASSERT_TRUE(producer.SaveToQueue()) << producer.LastResponse;
    TCustomMailer m;
    m.SetQueueFileName(producer.SavedQueueFile());
    ASSERT_TRUE(m.SendMail()) << m.LastResponse;
    ASSERT_TRUE(first.WaitSessions(1));
    ASSERT_TRUE(second.WaitSessions(1));
    const test::SmtpSession a = first.Session(0), b = second.Session(0);
    ASSERT_EQ(a.data.size(), 1u);
    ASSERT_EQ(b.data.size(), 1u);
    EXPECT_TRUE(b.mismatches.empty()) << b.mismatches.front();
    if (c.big) {
      EXPECT_NE(b.data[0].find("\r\nline 25000 of the report\r\n"), std::string::npos);
    }
    EXPECT_EQ(a.data[0] == b.data[0], c.same);
    // SIZE names the bytes that went, dots and the end-of-data line aside.
    const std::string text = b.data[0];
    size_t dots = 0;
    for (size_t at = text.find("\r\n.."); at != std::string::npos; at = text.find("\r\n..", at + 1)) ++dots;
    ASSERT_GT(b.commands.size(), 1u);
    EXPECT_THAT(b.commands[1], HasSubstr(" SIZE=" + std::to_string(text.size() - dots)));
    const auto boundary = [](const std::string& t) {
      const size_t at = t.find("boundary=\"");
      return at == std::string::npos ? std::string() : t.substr(at, 10 + 8 + 1);
    };
    EXPECT_NE(boundary(a.data[0]), "");
    EXPECT_EQ(boundary(a.data[0]), boundary(b.data[0]));
    for (const char* field : {"Message-ID: ", "Date: "}) {
      const auto line = [field](const std::string& t) {
        const size_t at = t.find(std::string("\r\n") + field);
        return at == std::string::npos ? std::string() : t.substr(at, t.find("\r\n", at + 2) - at);
      };
      EXPECT_NE(line(a.data[0]), "");
      EXPECT_EQ(line(a.data[0]), line(b.data[0]));
    }
  }
}

}  // namespace
}  // namespace tw
