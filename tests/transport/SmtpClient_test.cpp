/*
 * Runs TmsSMTP against servers on the loopback interface and checks the commands they received,
 * the message data, the error raised and the transcript. A typical test writes the server's side
 * as a script, points Client() at it, calls Send, waits until the server has finished its sessions
 * and compares what it recorded. FixedTextMessage has three recipients, so a script that accepts
 * it needs three RCPT steps. The client holds a plain pointer to the message, so the message is
 * declared first and outlives it. PlayedServer replaces the script where the timing of replies
 * matters.
 */
#include "transport/SmtpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/Thread.h"
#include "message/Message.h"
#include "message/TransferEncodings.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"
#include "transport/TlsSession.h"

namespace tw {
namespace {

using namespace tw::test;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A message whose text is given, so that sizes and bytes on the wire are exact.
class FixedTextMessage : public TmsMessage {
 public:
  explicit FixedTextMessage(std::string text) : text_(std::move(text)) {
    Sender().SetAddress("sender@example.test");
    Recipients().Add("to@example.test", "To");
    CC().Add("cc@example.test", "Cc");
    BCC().Add("bcc@example.test", "Bcc");
  }
  // Takes the place of the encoder and hands out the fixed text. The calls are counted, so a test
  // can tell that a Send that failed early did not ask for the text (0) or that two Sends needed
  // it once (1).
  void SaveToStream(TStream& stream) override {
    ++writes;
    stream.SetPosition(0);
    stream.WriteString(text_);
  }
  int writes = 0;

 private:
  std::string text_;
};

// The line "." would end the data early if it went out as it is, so a dot is put before each line
// that begins with one: "." becomes ".." and ".hidden" becomes "..hidden". The text is 41 bytes
// long and its wire form 43.
const std::string kText = "Subject: test\r\n\r\nHello\r\n.\r\n.hidden\r\nbye\r\n";
const std::string kWireText = "Subject: test\r\n\r\nHello\r\n..\r\n..hidden\r\nbye\r\n";

std::vector<std::string> Envelope(const std::string& helo) {
  return {helo,
          "MAIL FROM:<sender@example.test>",
          "RCPT TO:<to@example.test>",
          "RCPT TO:<cc@example.test>",
          "RCPT TO:<bcc@example.test>",
          "DATA"};
}

// The time-out is in seconds: short where a wait is meant to expire, long where an early end must
// have another cause. Just the address of the message is stored, so the caller keeps the message
// alive while the client is in use.
std::unique_ptr<TmsSMTP> Client(const std::string& server, TmsMessage& message, int32_t timeOut = 10) {
  auto smtp = std::make_unique<TmsSMTP>();
  smtp->SetWinsockLoaded(true);
  smtp->Server = server;
  smtp->SetTimeOut(timeOut);
  smtp->MailMessage = &message;
  return smtp;
}

// The reference run, with the three recipients accepted. The four events must come once and in
// this order: the acceptance is reported before the connection is closed.
TEST(SmtpSend, WholeDialogueWithEveryKindOfRecipient) {
  SmtpScript script = AcceptingScript(3);
  script[0] = Say("220-first greeting line\n220 last greeting line");  // a multi-line greeting
  ScriptedSmtpServer srv(script);
  FixedTextMessage msg(kText);
  auto smtp = Client(srv.Address(), msg);
  std::vector<std::string> events;
  smtp->OnPrepare = [&](TagSocket&) { events.push_back("prepare"); };
  smtp->OnSending = [&](TagSocket&) { events.push_back("sending"); };
  smtp->OnMailSent = [&](TagSocket&) { events.push_back("sent"); };
  smtp->OnClosed = [&](TagSocket&) { events.push_back("closed"); };
  smtp->Send();

  EXPECT_EQ(events, (std::vector<std::string>{"prepare", "sending", "sent", "closed"}));
  EXPECT_FALSE(smtp->Connected());
  EXPECT_EQ(msg.writes, 1);
  ASSERT_TRUE(srv.WaitSessions(1));
  SmtpSession s = srv.Session(0);
  std::vector<std::string> expected = Envelope("EHLO " + smtp->GreetingName());
  expected.push_back("QUIT");
  EXPECT_EQ(s.commands, expected);
  EXPECT_TRUE(s.mismatches.empty());
  // Dots doubled at line starts; the client's empty line after the text.
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0], kWireText);
}

// One server script and what the client must make of it. `error` is compared with the whole text
// of the exception, which is the reply that decided the outcome, and `permanent` with its class.
struct RefusalCase {
  const char* name;
  SmtpScript script;
  bool proceed;       // an OnAddressRejected handler lets the send go on
  const char* error;  // nullptr: accepted
  bool permanent;     // the refusal ends the message's attempts
  // every command after "EHLO <name>"; "HELO" stands for "HELO <name>", "bare HELO" for "HELO"
  std::vector<std::string> commands;
  std::vector<std::string> refused = {};  // RefusedRecipients after an accepted send
};

// Checks each outcome from several sides: the exception or its absence, the events, the client's
// state and the exact commands the server saw. QUIT ends the commands of each case, so a refusal
// must not drop the connection without a goodbye.
TEST(SmtpSend, RefusalsAndTheirErrors) {
  const SmtpStep greet = Say("220 ready"), helo = Expect("EHLO ", "250 hi"), mail = Expect("MAIL", "250 ok"),
                 rcpt = Expect("RCPT", "250 ok"), quit = Expect("QUIT", "221 bye");
  // The same code can weigh differently by step: 552 is not permanent for a recipient but is at
  // the end of data. A 250 to DATA counts as a refusal, because 354 is the reply that lets the
  // text go.
  const SmtpStep data = Expect("DATA", "354 go"), end = Data("250 done");
  const std::string from = "MAIL FROM:<sender@example.test>", to = "RCPT TO:<to@example.test>",
                    cc = "RCPT TO:<cc@example.test>", bcc = "RCPT TO:<bcc@example.test>";
  // How replies map to outcomes. A 5xx to EHLO leads to HELO with the name, and a 5xx to that to a
  // bare HELO, while 421 stops the descent. A refused greeting or HELO is not permanent even with
  // 554 or 502. One accepted recipient is enough to go on. When none is accepted, the last reply
  // is the error, and it is permanent if the replies are 5xx other than 552: 550, 550, 550 is
  // permanent, but 550, 552, 550 and 450, 550, 550 are not, though they too report "550 c".
  const std::vector<RefusalCase> cases = {
      {"HELO after EHLO refused with 5xx",
       {greet, Expect("EHLO ", "500 unknown command"), Expect("HELO ", "250 ok"), mail, rcpt, rcpt, rcpt, data, end,
        quit},
       false,
       nullptr,
       false,
       {"HELO", from, to, cc, bcc, "DATA", "QUIT"}},
      {"bare HELO after EHLO and HELO name refused with 5xx",
       {greet, Expect("EHLO ", "500 unknown command"), Expect("HELO ", "501 bad name"), Expect("HELO", "250 ok"), mail,
        rcpt, rcpt, rcpt, data, end, quit},
       false,
       nullptr,
       false,
       {"HELO", "bare HELO", from, to, cc, bcc, "DATA", "QUIT"}},
      {"EHLO, HELO and bare HELO refused",
       {greet, Expect("EHLO ", "502 no"), Expect("HELO ", "554 no HELO either"), Expect("HELO", "502 nor bare"), quit},
       false,
       "502 nor bare",
       false,
       {"HELO", "bare HELO", "QUIT"}},
      {"HELO refused for now: no bare HELO",
       {greet, Expect("EHLO ", "502 no"), Expect("HELO ", "421 later"), quit},
       false,
       "421 later",
       false,
       {"HELO", "QUIT"}},
      {"EHLO refused for now: no HELO",
       {greet, Expect("EHLO ", "421 later"), quit},
       false,
       "421 later",
       false,
       {"QUIT"}},
      {"greeting refused", {Say("421 busy"), quit}, false, "421 busy", false, {"QUIT"}},
      {"greeting refused for good", {Say("554 go away"), quit}, false, "554 go away", false, {"QUIT"}},
      {"one recipient refused: sent to the others",
       {greet, helo, mail, Expect("RCPT", "550 no such user"), rcpt, rcpt, data, end, quit},
       false,
       nullptr,
       false,
       {from, to, cc, bcc, "DATA", "QUIT"},
       {"to@example.test 550 no such user"}},
      {"every recipient refused",
       {greet, helo, mail, Expect("RCPT", "550 a"), Expect("RCPT", "550 b"), Expect("RCPT", "550 c"), quit},
       true,
       "550 c",
       true,
       {from, to, cc, bcc, "QUIT"}},
      {"every recipient refused, one with 552",
       {greet, helo, mail, Expect("RCPT", "550 a"), Expect("RCPT", "552 mailbox full"), Expect("RCPT", "550 c"), quit},
       false,
       "550 c",
       false,
       {from, to, cc, bcc, "QUIT"}},
      {"every recipient refused for now",
       {greet, helo, mail, Expect("RCPT", "450 a"), Expect("RCPT", "550 b"), Expect("RCPT", "550 c"), quit},
       false,
       "550 c",
       false,
       {from, to, cc, bcc, "QUIT"}},
      {"DATA answered 250",
       {greet, helo, mail, rcpt, rcpt, rcpt, Expect("DATA", "250 odd"), quit},
       false,
       "250 odd",
       false,
       {from, to, cc, bcc, "DATA", "QUIT"}},
      {"DATA refused",
       {greet, helo, mail, rcpt, rcpt, rcpt, Expect("DATA", "554 no"), quit},
       false,
       "554 no",
       true,
       {from, to, cc, bcc, "DATA", "QUIT"}},
      {"end of data refused",
       {greet, helo, mail, rcpt, rcpt, rcpt, data, Data("552 too big"), quit},
       false,
       "552 too big",
       true,
       {from, to, cc, bcc, "DATA", "QUIT"}},
      {"end of data deferred",
       {greet, helo, mail, rcpt, rcpt, rcpt, data, Data("451 later"), quit},
       false,
       "451 later",
       false,
       {from, to, cc, bcc, "DATA", "QUIT"}},
      {"sender refused", {greet, helo, Expect("MAIL", "553 who"), quit}, false, "553 who", true, {from, "QUIT"}},
      {"sender deferred", {greet, helo, Expect("MAIL", "451 later"), quit}, false, "451 later", false, {from, "QUIT"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer srv(c.script);
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg);
    std::vector<std::string> rejected;
    // Without a handler a refused recipient is skipped. With one, the handler decides through
    // `proceed`, which arrives as true, so leaving it alone carries on.
    if (c.proceed)
      smtp->OnAddressRejected = [&](TagSocket&, const std::string& address, const std::string& reply, bool& proceed) {
        rejected.push_back(address + " " + reply);
        EXPECT_TRUE(proceed);
      };
    bool mailSent = false;
    smtp->OnMailSent = [&](TagSocket&) { mailSent = true; };
    // EPermanentError is caught here as an EServerError, so one handler serves both and the
    // dynamic_cast tells them apart. The line after Send is reached only without an exception and
    // fails a case that expected an error.
    try {
      smtp->Send();
      EXPECT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(smtp->RefusedRecipients, c.refused);
    } catch (const EServerError& e) {
      ASSERT_NE(c.error, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.error);
      EXPECT_EQ(dynamic_cast<const EPermanentError*>(&e) != nullptr, c.permanent);
    }
    EXPECT_EQ(mailSent, c.error == nullptr);
    EXPECT_EQ(smtp->Accepted(), c.error == nullptr);
    EXPECT_FALSE(smtp->Connected());
    ASSERT_TRUE(srv.WaitSessions(1));
    SmtpSession s = srv.Session(0);
    // front() is evaluated only if the check fails, so an empty list is not touched.
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    // Exact command lines.
    std::vector<std::string> expected;
    // The case name steers the check: names that begin with "greeting refused" get no EHLO in the
    // expected commands, because QUIT is what follows such a greeting. A renamed case has to keep
    // that prefix.
    if (std::string(c.name).rfind("greeting refused", 0) != 0) expected.push_back("EHLO " + smtp->GreetingName());
    for (const std::string& command : c.commands)
      expected.push_back(command == "HELO"        ? "HELO " + smtp->GreetingName()
                         : command == "bare HELO" ? "HELO"
                                                  : command);
    EXPECT_EQ(s.commands, expected);
    // One case sets `proceed`, the one with 550 a, b and c, so the expected list can be fixed
    // here. The handler is called once per refused recipient, in envelope order.
    if (c.proceed) {
      EXPECT_EQ(rejected,
                (std::vector<std::string>{"to@example.test 550 a", "cc@example.test 550 b", "bcc@example.test 550 c"}));
    }
  }
  // A handler that says no ends the send at the first refusal.
  ScriptedSmtpServer srv(SmtpScript{greet, helo, mail, Expect("RCPT", "550 a"), quit});
  FixedTextMessage msg(kText);
  auto smtp = Client(srv.Address(), msg);
  // The script has one RCPT step and then QUIT, because after this false the cc and bcc addresses
  // are not offered.
  smtp->OnAddressRejected = [](TagSocket&, const std::string&, const std::string&, bool& proceed) { proceed = false; };
  EXPECT_THROW(smtp->Send(), EServerError);
  ASSERT_TRUE(srv.WaitSessions(1));
  EXPECT_EQ(srv.Session(0).commands.back(), "QUIT");
}

// A server of the test's own that runs `play` on each connection it accepts.
class PlayedServer {
 public:
  // Binds to port 0 of the loopback address, so the system picks a free port, and reads the choice
  // back with getsockname. The socket listens before the thread starts, so a client can connect as
  // soon as the constructor returns.
  explicit PlayedServer(std::function<void(int fd)> play) : play_(std::move(play)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    // Connections are played one after the other on this thread; a further client waits in the
    // backlog until `play` returns. accept fails once the destructor shuts the socket down, and
    // that ends the loop.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        play_(c);
        ::close(c);
      }
    });
  }
  // Shutting the socket down wakes the accept. The descriptor is closed after the join, so the
  // thread cannot meet a number that has been given to another file. The join also waits for a
  // running `play`, which therefore has to end by itself.
  ~PlayedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  static bool Send(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the whole test program. A partial write counts as failure.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads up to and including the line `until` (CR LF stripped), answering
  // nothing; false when the client went away first.
  static bool ReadUntil(int fd, const std::string& until) {
    std::string line;
    char ch;
    // One byte at a time, so nothing after the line is taken from the socket and the next call
    // starts at the next line.
    while (::recv(fd, &ch, 1, 0) == 1) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(until, 0) == 0) return true;
      line.clear();
    }
    return false;
  }

 private:
  std::function<void(int)> play_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One reply must come whole within the time-out and within 64 KiB: endless
// continuation lines end the send, whether they trickle or flood in.
TEST(SmtpSend, EndlessContinuationLinesEndAtTheBounds) {
  {
    PlayedServer trickle([](int fd) {
      // A line about every 50 ms keeps the reply going: a time-out renewed by each line would not
      // expire, so the client's 1 s must cover the reply as a whole. The 6 s limit lets this
      // thread finish even if the client stays.
      const auto end = Clock::now() + std::chrono::seconds(6);
      while (Clock::now() < end && PlayedServer::Send(fd, "220-still greeting\r\n"))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    FixedTextMessage msg(kText);
    auto smtp = Client(trickle.Address(), msg, 1);
    auto start = Clock::now();
    EXPECT_THROW(smtp->Send(), ETimedOutError);
    EXPECT_LT(SecondsSince(start), 2.5);
    EXPECT_FALSE(smtp->Connected());
  }
  {
    // A line is 66 bytes (4 + 60 + 2), so with the bound of 65536 the loop stops after 993 lines
    // at 65538 bytes, just over it.
    std::string flood;
    while (flood.size() <= kMaxReplyBytes) flood += "220-" + std::string(60, 'f') + "\r\n";
    ScriptedSmtpServer srv(SmtpScript{Raw(flood), Stall()});
    FixedTextMessage msg(kText);
    // The 30 s time-out is far above the 5 s checked below, so the size bound has to be what ends
    // the send.
    auto smtp = Client(srv.Address(), msg, 30);
    auto start = Clock::now();
    try {
      smtp->Send();
      ADD_FAILURE() << "accepted";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "Reply from " + srv.Address() + " longer than 65536 bytes");
    }
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_FALSE(smtp->Connected());
  }
}

// The reply to the end of data may take longer than the time-out (up to ten
// minutes): a relay that accepts late has the message once.
TEST(SmtpSend, LateAcceptanceOfTheDataIsAwaited) {
  // Answers one command at a time and holds back the reply to the data for 2.5 s, while the
  // client's time-out is 1 s. The loop covers EHLO, MAIL and the three recipients. A ReadUntil
  // that fails means the client has gone, and the play ends.
  PlayedServer late([](int fd) {
    PlayedServer::Send(fd, "220 ready\r\n");
    for (const char* verb : {"EHLO", "MAIL", "RCPT", "RCPT", "RCPT"}) {
      if (!PlayedServer::ReadUntil(fd, verb)) return;
      PlayedServer::Send(fd, "250 ok\r\n");
    }
    if (!PlayedServer::ReadUntil(fd, "DATA")) return;
    PlayedServer::Send(fd, "354 go\r\n");
    if (!PlayedServer::ReadUntil(fd, ".")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    PlayedServer::Send(fd, "250 accepted at last\r\n");
    if (PlayedServer::ReadUntil(fd, "QUIT")) PlayedServer::Send(fd, "221 bye\r\n");
  });
  FixedTextMessage msg(kText);
  auto smtp = Client(late.Address(), msg, 1);
  smtp->Send();
  EXPECT_TRUE(smtp->Accepted());
  // The last reply being that of QUIT shows that the late 250 was read as the answer to the data
  // and the dialogue stayed in step.
  EXPECT_EQ(smtp->LastReply(), "221 bye");
}

// The goodbye cannot change the outcome: a message the server accepted is
// delivered whether QUIT is refused, dropped or never answered, the socket is
// closed all the same, and the next Send opens a connection of its own.
TEST(SmtpSend, FailingQuitAfterAcceptanceIsDeliveredAndNeverReused) {
  struct Case {
    const char* name;
    SmtpStep quit;
  } cases[] = {
      {"refused", Expect("QUIT", "500 what")},
      {"dropped", CloseConnection()},
      {"unanswered", Stall()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScript first = AcceptingScript(3);
    // The last step of the accepting script answers QUIT; replacing it leaves the message accepted
    // and changes the goodbye alone.
    first.back() = c.quit;
    ScriptedSmtpServer srv(std::vector<SmtpScript>{first, AcceptingScript(3)});
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg, 1);
    smtp->Send();
    EXPECT_TRUE(smtp->Accepted());
    EXPECT_FALSE(smtp->Connected());
    smtp->Send();
    EXPECT_FALSE(smtp->Connected());
    ASSERT_TRUE(srv.WaitSessions(2));
    EXPECT_EQ(srv.Session(0).data.size(), 1u);
    EXPECT_EQ(srv.Session(1).data.size(), 1u) << "a connection of its own";
    EXPECT_TRUE(srv.Session(1).mismatches.empty());
  }
}

TEST(SmtpSend, TextInThreeChunksAndTheTranscript) {
  constexpr size_t kChunk = size_t{64} * 1024;  // message data leaves in chunks of this size
  // Two full chunks and a rest of 904 bytes, 131976 in all. The lines are 52 bytes long, so the
  // loop stops at 131924 (2537 lines) and the last line fills the remaining 52. A chunk is cut by
  // size and not at a line end: 65536 is 1260 lines and 16 bytes.
  constexpr size_t kSize = 2 * kChunk + 904;
  std::string text;
  while (text.size() < kSize - 52) text += std::string(50, 'm') + "\r\n";
  text += std::string(kSize - text.size() - 2, 'e') + "\r\n";
  ASSERT_EQ(text.size(), kSize);
  ScriptedSmtpServer srv(AcceptingScript(3));
  TempDir dir;
  FixedTextMessage msg(text);
  std::string localName;
  {
    // The transcript is written by the destructor, so the client lives in a block of its own, and
    // the name it greeted with is saved for the expected text.
    auto smtp = Client(srv.Address(), msg);
    smtp->TranscriptFile = dir / "transcript.txt";
    smtp->SuppressBody = false;
    smtp->Send();
    localName = smtp->GreetingName();
    EXPECT_FALSE(FileExists(dir / "transcript.txt")) << "written at destruction";
  }
  SmtpSession s = srv.Session(0);
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0], text);  // on the wire: the text, then "." CR LF

  // Every state the session enters is shown as "[FROM -> TO]".
  std::string expected = "[CONNECTED -> BANNER]\r\n220 scripted ready\r\n[BANNER -> EHLO]\r\nEHLO " + localName +
                         "\r\n250 hello\r\n[EHLO -> READY]\r\n[READY -> MAIL]\r\nMAIL FROM:<sender@example.test>\r\n"
                         "250 sender ok\r\n[MAIL -> RCPT]\r\nRCPT TO:<to@example.test>\r\n250 recipient ok\r\n"
                         "[RCPT -> RCPT]\r\nRCPT TO:<cc@example.test>\r\n250 recipient ok\r\n[RCPT -> RCPT]\r\n"
                         "RCPT TO:<bcc@example.test>\r\n250 recipient ok\r\n[RCPT -> DATA]\r\nDATA\r\n354 go ahead\r\n"
                         "[DATA -> BODY]\r\n" +
                         text.substr(0, kChunk) + "\r\n" + text.substr(kChunk, kChunk) + "\r\n" +
                         text.substr(2 * kChunk) +
                         "\r\n[BODY -> EOM]\r\n.\r\n250 queued\r\n[EOM -> READY]\r\n[READY -> QUIT]\r\nQUIT\r\n"
                         "221 bye\r\n[QUIT -> CLOSED]\r\n";
  // In the transcript a CR LF follows each chunk, also where the chunk ends inside a line, so the
  // text there differs from the wire. The third chunk ends with a line end of its own and so
  // leaves an empty line after it.
  EXPECT_EQ(ReadFile(dir / "transcript.txt"), expected);
}

TEST(SmtpSend, OnlyATextWithoutFinalLineEndGetsOne) {
  ScriptedSmtpServer srv(AcceptingScript(3));
  // The final "." has to stand on a line of its own, so a CR LF is added here. kText ends with
  // one, and its recorded data shows no second.
  FixedTextMessage msg("Subject: x\r\n\r\nno line end");
  Client(srv.Address(), msg)->Send();
  ASSERT_TRUE(srv.WaitSessions(1));
  EXPECT_EQ(srv.Session(0).data, std::vector<std::string>{"Subject: x\r\n\r\nno line end\r\n"});
}

TEST(SmtpSend, TranscriptWithBodySuppressed) {
  ScriptedSmtpServer srv(AcceptingScript(3));
  TempDir dir;
  FixedTextMessage msg(kText);
  {
    auto smtp = Client(srv.Address(), msg);
    // SuppressBody is left alone: keeping the text out of the transcript is the default.
    smtp->TranscriptFile = dir / "t.txt";
    smtp->Send();
  }
  std::string t = ReadFile(dir / "t.txt");
  EXPECT_NE(t.find("354 go ahead\r\n[DATA -> BODY]\r\nMessage body suppressed.\r\n[BODY -> EOM]\r\n.\r\n"
                   "250 queued\r\n[EOM -> READY]\r\n[READY -> QUIT]\r\nQUIT\r\n221 bye\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("Hello"), std::string::npos);
}

TEST(SmtpSend, GreetingTimeOutThenAnotherServerGetsTheWholeDialogue) {
  ScriptedSmtpServer slow({Stall()});
  ScriptedSmtpServer good(AcceptingScript(3));
  FixedTextMessage msg(kText);
  // One client is used for both servers: what the time-out left behind must not disturb the second
  // Send, which has to begin with a greeting of its own.
  auto smtp = Client(slow.Address(), msg, 1);
  auto start = Clock::now();
  EXPECT_THROW(smtp->Send(), ETimedOutError);
  EXPECT_LT(SecondsSince(start), 2.5);
  EXPECT_FALSE(smtp->Connected());

  smtp->Server = good.Address();
  smtp->Send();
  EXPECT_EQ(msg.writes, 1) << "the text is written after the greeting";
  ASSERT_TRUE(good.WaitSessions(1));
  SmtpSession s = good.Session(0);
  EXPECT_TRUE(s.mismatches.empty());
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0], kWireText);
  ASSERT_TRUE(slow.WaitSessions(1));
  EXPECT_TRUE(slow.Session(0).commands.empty());
}

// Both failures come before a greeting. The time-out is the default of 10 s, so ending within 1 or
// 2 s shows that the failure itself was reported and not an expired wait.
TEST(SmtpSend, ConnectionFailuresReportTheirOwnErrorAtOnce) {
  FixedTextMessage msg(kText);
  {
    ScriptedSmtpServer srv({CloseConnection()});
    auto smtp = Client(srv.Address(), msg);
    auto start = Clock::now();
    try {
      smtp->Send();
      ADD_FAILURE() << "accepted";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "Connection closed by remote host");  // no reply line came
    }
    EXPECT_LT(SecondsSince(start), 2.0);
  }
  {
    const RefusingPort refused;
    const std::string port = std::to_string(refused.Port());
    auto smtp = Client(refused.Address(), msg);
    auto start = Clock::now();
    try {
      smtp->Send();
      ADD_FAILURE() << "accepted";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "[10061] Connection refused (127.0.0.1 port " + port + ")");
    }
    EXPECT_LT(SecondsSince(start), 1.0);
  }
  EXPECT_EQ(msg.writes, 0);
}

// An address as long as RFC 5321 allows goes whole into MAIL FROM.
TEST(SmtpSend, LongSenderIsSentWhole) {
  ScriptedSmtpServer srv(AcceptingScript(3));
  FixedTextMessage msg(kText);
  // 238 letters and the 13 characters of "@example.test" make 251.
  std::string address = std::string(238, 'a') + "@example.test";
  ASSERT_EQ(address.size(), 251u);
  msg.Sender().SetAddress(address);
  auto smtp = Client(srv.Address(), msg);
  smtp->Send();
  SmtpSession s = srv.Session(0);
  ASSERT_GE(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[1], "MAIL FROM:<" + address + ">");
}

TEST(SmtpSend, MessageErrorsStillSayGoodbye) {
  // There is no MAIL step, because both errors are found on the client's side after EHLO. The
  // connection is open by then, so it has to be ended with QUIT although the error is the client's
  // own.
  const SmtpScript script = {Say("220 ready"), Expect("EHLO ", "250 hi"), Expect("QUIT", "221 bye")};
  {
    ScriptedSmtpServer srv(script);
    // Built by hand, since Client() would assign a message.
    TmsSMTP smtp;
    smtp.Server = srv.Address();
    std::string errorText;
    smtp.OnError = [&](TagSocket&, std::string& msg) { errorText = msg; };
    try {
      smtp.Send();
      ADD_FAILURE() << "accepted";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "MailMessage property must be assigned");
    }
    EXPECT_EQ(errorText, "MailMessage property must be assigned");
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_EQ(srv.Session(0).commands.back(), "QUIT");
  }
  {
    ScriptedSmtpServer srv(script);
    FixedTextMessage msg(kText);
    msg.Sender().SetAddress("");
    auto smtp = Client(srv.Address(), msg);
    try {
      smtp->Send();
      ADD_FAILURE() << "accepted";
    } catch (const EMessageError& e) {
      EXPECT_EQ(e.Message(), "The address of sender is required");
    }
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_EQ(srv.Session(0).commands.back(), "QUIT");
    EXPECT_EQ(msg.writes, 0);
  }
}

TEST(SmtpSend, CancelledWorkerUnwindsFromAWait) {
  ScriptedSmtpServer srv({Stall()});
  FixedTextMessage msg(kText);
  std::atomic<bool> cancelled{false};
  // With a 30 s time-out and a server that stays silent, an end within 2 s can come from the
  // cancellation alone. ThreadCancelled is noted and thrown on, so the thread's function is left
  // through the exception as it would be without the handler.
  auto worker = std::make_shared<TFunctionThread>([&](TFunctionThread&) {
    auto smtp = Client(srv.Address(), msg, 30);
    try {
      smtp->Send();
    } catch (const ThreadCancelled&) {
      cancelled = true;
      throw;
    }
  });
  worker->Resume();
  // Let the worker reach its greeting wait, then cut it off.
  for (int i = 0; i < 200 && srv.Sessions().empty(); ++i) SleepMs(5);
  auto start = Clock::now();
  worker->Cancel();
  EXPECT_TRUE(worker->WaitFor(5000));
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_TRUE(cancelled);
}

TEST(SmtpSend, WorkersSendAtTheSameTime) {
  constexpr int kWorkers = 4, kEach = 5;
  std::vector<std::unique_ptr<ScriptedSmtpServer>> servers;
  servers.reserve(kWorkers);
  // A worker has a server to itself with five scripts, one per connection. The list of servers is
  // complete before the first worker starts, as the workers read it without a lock.
  for (int w = 0; w < kWorkers; ++w)
    servers.push_back(std::make_unique<ScriptedSmtpServer>(std::vector<SmtpScript>(kEach, AcceptingScript(3))));
  std::atomic<int> delivered{0};
  std::vector<std::shared_ptr<TFunctionThread>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // `w` is copied because the loop changes it while the thread runs; the rest is taken by
    // reference and is still there when the waits below are over.
    workers.push_back(std::make_shared<TFunctionThread>([&, w](TFunctionThread&) {
      for (int i = 0; i < kEach; ++i) {
        FixedTextMessage msg(kText);
        auto smtp = Client(servers[w]->Address(), msg);
        smtp->Send();
        ++delivered;
      }
    }));
    workers.back()->Resume();
  }
  for (auto& w : workers) EXPECT_TRUE(w->WaitFor(20000));
  EXPECT_EQ(delivered.load(), kWorkers * kEach);
  for (auto& srv : servers) {
    ASSERT_TRUE(srv->WaitSessions(kEach));
    for (const SmtpSession& s : srv->Sessions()) {
      EXPECT_TRUE(s.mismatches.empty());
      EXPECT_EQ(s.data, std::vector<std::string>{kWireText});
    }
  }
}

// What the EHLO reply offers shapes the envelope: SIZE and BODY=8BITMIME on
// MAIL, a message over the limit stopped before MAIL, an 8-bit message sent
// unchanged to a server without 8BITMIME. The replies end with bare codes.
TEST(SmtpExtensions, SizeAndEightBitMime) {
  // Two characters take two bytes each in UTF-8, which makes the text 8-bit and 26 bytes long.
  const std::string text8 = "Subject: caf\xc3\xa9\r\n\r\nna\xc3\xafve\r\n";
  struct Case {
    const char* name;
    std::string ehloReply;
    std::string text;
    std::string mail;   // the MAIL command; empty: none is sent
    const char* error;  // nullptr: delivered
  };
  const std::string mail = "MAIL FROM:<sender@example.test>";
  // An offer changes MAIL just where it applies. SIZE gives the length before dots are doubled: 26
  // for the 8-bit text and 41 for kText. An offer of SIZE without a number sets no limit but still
  // gets the length. BODY=8BITMIME needs both the offer and an 8-bit text, so kText goes without
  // it. With a limit of 10, the 41 bytes are refused by the client itself.
  const std::vector<Case> cases = {
      {"SIZE and 8BITMIME, 8-bit text", "250-hi\n250-SIZE 1000\n250-8BITMIME\n250", text8,
       mail + " SIZE=" + std::to_string(text8.size()) + " BODY=8BITMIME", nullptr},
      {"SIZE without a limit, 7-bit text", "250-hi\n250-SIZE\n250 8BITMIME", kText,
       mail + " SIZE=" + std::to_string(kText.size()), nullptr},
      {"8-bit text, no 8BITMIME", "250-hi\n250 ", text8, mail, nullptr},
      {"over the limit", "250-hi\n250 SIZE 10", kText, "",
       "Message of 41 bytes exceeds the limit of 10 bytes of 127.0.0.1 (SIZE)"},
      {"offers after HELO are none", "", text8, mail, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScript script = {Say("220 ready")};
    if (c.ehloReply.empty()) {
      script.push_back(Expect("EHLO ", "502 no"));
      // Taken as an offer, the limit of 1 byte would stop the 26-byte text, so its delivery shows
      // that these lines were ignored.
      script.push_back(Expect("HELO ", "250-SIZE 1\n250 8BITMIME"));  // not extensions: a HELO reply
    } else {
      script.push_back(Expect("EHLO ", c.ehloReply));
    }
    if (!c.mail.empty()) {
      for (const SmtpStep& step : {Expect("MAIL", "250 ok"), Expect("RCPT", "250 ok"), Expect("RCPT", "250 ok"),
                                   Expect("RCPT", "250 ok"), Expect("DATA", "354 go"), Data("250 done")})
        script.push_back(step);
    }
    script.push_back(Expect("QUIT", "221 bye"));
    ScriptedSmtpServer srv(script);
    FixedTextMessage msg(c.text);
    auto smtp = Client(srv.Address(), msg, 3);
    try {
      smtp->Send();
      EXPECT_EQ(c.error, nullptr);
    } catch (const ESmtpSessionError& e) {
      ASSERT_NE(c.error, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.error);
    }
    ASSERT_TRUE(srv.WaitSessions(1));
    SmtpSession s = srv.Session(0);
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    ASSERT_GE(s.commands.size(), 2u);
    if (c.mail.empty()) {
      EXPECT_EQ(s.commands[1], "QUIT");
      EXPECT_TRUE(s.data.empty());
    } else {
      // After a fallback the list begins with EHLO and HELO, which puts MAIL at index 2; otherwise
      // it is at 1.
      EXPECT_EQ(s.commands[c.ehloReply.empty() ? 2 : 1], c.mail);
      ASSERT_EQ(s.data.size(), 1u);
      // The bytes as they were (dots doubled), never re-encoded.
      EXPECT_EQ(s.data[0], c.text == kText ? kWireText : c.text);
    }
  }
}

// The greeting's name: the HeloName setting, HELO when asked, and otherwise
// a dotted name or the connection's address literal.
TEST(SmtpGreeting, NameAndCommand) {
  struct Case {
    const char* heloName;
    bool useHelo;
    std::string command;  // empty: EHLO with the default name
  };
  const Case cases[] = {
      {"relay-client.example.test", false, "EHLO relay-client.example.test"},
      {"relay-client.example.test", true, "HELO relay-client.example.test"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    ScriptedSmtpServer srv(AcceptingScript(3));
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg);
    smtp->HeloName = c.heloName;
    smtp->UseHelo = c.useHelo;
    smtp->Send();
    ASSERT_TRUE(srv.WaitSessions(1));
    const std::string sent = srv.Session(0).commands.at(0);
    if (!c.command.empty()) {
      EXPECT_EQ(sent, c.command);
    } else {
      const std::string name = smtp->GreetingName();
      EXPECT_EQ(sent, "EHLO " + name);
      // An address literal contains dots too, so the bracket tells it from a name. The literal
      // must be the loopback address, the client's own end of this connection.
      const bool dotted = name.find('.') != std::string::npos && name[0] != '[';
      EXPECT_TRUE(dotted || name == "[127.0.0.1]") << name;
    }
  }
}

// The text of the error of type E that ends a Send; a delivery is a failure.
template <typename E>
std::string FailureOf(TmsSMTP& smtp) {
  // E and types derived from it are caught; another exception leaves the helper and fails the test
  // by itself. After a delivery the failure is already recorded when the empty string is returned.
  try {
    smtp.Send();
  } catch (const E& e) {
    return e.Message();
  }
  ADD_FAILURE() << "delivered";
  return "";
}

// TLS and AUTH rules the client keeps on its own, against servers that
// cannot speak TLS: no STARTTLS offered, a handshake answered with garbage,
// and AUTH without TLS.
TEST(SmtpSessionRules, TlsAndAuthWithoutTls) {
  const SmtpStep greet = Say("220 ready"), quit = Expect("QUIT", "221 bye");
  SmtpScript accepting = AcceptingScript(3);
  {
    SCOPED_TRACE("Required, no STARTTLS offered: fails after EHLO, says QUIT");
    ScriptedSmtpServer srv(SmtpScript{greet, Expect("EHLO ", "250-hi\n250 AUTH PLAIN"), quit});
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg);
    smtp->Tls = TTlsMode::kRequired;
    EXPECT_EQ(FailureOf<ETlsError>(*smtp), "STARTTLS not offered by 127.0.0.1");
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_EQ(srv.Session(0).commands.back(), "QUIT");
  }
  {
    // Opportunistic: the handshake meets garbage (and a reply line sent
    // along with the STARTTLS reply, which must never be read as one); the
    // message then goes in the clear on a new connection without STARTTLS.
    SCOPED_TRACE("Opportunistic, garbage after STARTTLS");
    // The line "250 injected" with its CR LF is the 14 bytes that the transcript counts as
    // dropped; their text does not appear there. Stall comes after the garbage, so the script does
    // not close the connection itself at that point.
    SmtpScript first = {greet, Expect("EHLO ", "250-hi\n250 STARTTLS"),
                        Expect("STARTTLS", "220 go ahead\n250 injected"), AnyBytes("this is no TLS\r\n"), Stall()};
    SmtpScript second = accepting;
    // STARTTLS is offered again, but MAIL is the next step of this script, so taking up the offer
    // would show as a mismatch.
    second[1] = Expect("EHLO ", "250-hi\n250 STARTTLS");
    ScriptedSmtpServer srv({first, second});
    TempDir dir;
    FixedTextMessage msg(kText);
    {
      auto smtp = Client(srv.Address(), msg);
      smtp->TranscriptFile = dir / "t.txt";
      smtp->Send();
      EXPECT_EQ(smtp->Flags() & smtp_flag::kTlsInClear, smtp_flag::kTlsInClear);
    }
    ASSERT_TRUE(srv.WaitSessions(2));
    EXPECT_TRUE(srv.Session(1).mismatches.empty()) << srv.Session(1).mismatches.front();
    EXPECT_EQ(srv.Session(1).data.size(), 1u);
    const std::string t = ReadFile(dir / "t.txt");
    EXPECT_NE(t.find("[STARTTLS -> TLS]\r\nDropped 14 bytes sent before the TLS handshake\r\n"
                     "TLS handshake failed: "),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("[retrying in the clear after the failed TLS handshake]"), std::string::npos);
    EXPECT_EQ(t.find("injected"), std::string::npos);
  }
  {
    SCOPED_TRACE("Required, garbage after STARTTLS: no retry");
    ScriptedSmtpServer srv(SmtpScript{greet, Expect("EHLO ", "250-hi\n250 STARTTLS"),
                                      Expect("STARTTLS", "220 go ahead"), AnyBytes("garbage garbage\r\n"), Stall()});
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg);
    smtp->Tls = TTlsMode::kRequired;
    const std::string error = FailureOf<ETlsError>(*smtp);
    EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << error;
    EXPECT_FALSE(smtp->Connected());
    ASSERT_TRUE(srv.WaitSessions(1));
    // A single session shows that kRequired brought no second connection in the clear.
    EXPECT_EQ(srv.Sessions().size(), 1u);
  }
  {
    SCOPED_TRACE("AUTH without TLS refused by the client");
    ScriptedSmtpServer srv(SmtpScript{greet, Expect("EHLO ", "250-hi\n250 AUTH PLAIN LOGIN"), quit});
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg);
    // A login is set and PLAIN is on offer, yet without TLS and with AllowPlainAuth left alone the
    // client gives up by itself: the script has no AUTH step.
    smtp->User = "alice";
    smtp->Password = "s3cret-pw";
    EXPECT_EQ(FailureOf<ESmtpSessionError>(*smtp),
              "AUTH for alice at 127.0.0.1 refused without TLS (AllowPlainAuth is not 1)");
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_EQ(srv.Session(0).commands.back(), "QUIT");
  }
}

// AUTH in the clear when allowed: PLAIN when offered, LOGIN otherwise; the
// transcript shows "****" for every secret.
TEST(SmtpAuth, PlainAndLoginInTheClearWhenAllowed) {
  // The length is passed because the string contains NUL bytes, at which a plain C string would
  // end: a NUL, 5 letters, a NUL and 9 characters make 16.
  const std::string plain = EncodeBase64(std::string("\0alice\0s3cret-pw", 16));
  struct Case {
    const char* offer;
    std::vector<SmtpStep> auth;
    std::vector<std::string> commands;
  };
  // PLAIN is taken although LOGIN stands before it in the first offer. LOGIN needs three commands:
  // the mechanism, then the user and the password as Base64 lines of their own, each after a 334.
  const Case cases[] = {
      {"250-hi\n250 AUTH LOGIN PLAIN", {Expect("AUTH PLAIN ", "235 ok")}, {"AUTH PLAIN " + plain}},
      {"250-hi\n250-AUTH=LOGIN\n250 AUTH LOGIN",
       {Expect("AUTH LOGIN", "334 VXNlcm5hbWU6"), Expect(EncodeBase64("alice"), "334 UGFzc3dvcmQ6"),
        Expect(EncodeBase64("s3cret-pw"), "235 ok")},
       {"AUTH LOGIN", EncodeBase64("alice"), EncodeBase64("s3cret-pw")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    SmtpScript script = AcceptingScript(3);
    script[1] = Expect("EHLO ", c.offer);
    // Steps 0 and 1 are the greeting and EHLO, so the login goes in before MAIL.
    script.insert(script.begin() + 2, c.auth.begin(), c.auth.end());
    ScriptedSmtpServer srv(script);
    TempDir dir;
    FixedTextMessage msg(kText);
    {
      auto smtp = Client(srv.Address(), msg);
      smtp->TranscriptFile = dir / "t.txt";
      smtp->User = "alice";
      smtp->Password = "s3cret-pw";
      smtp->AllowPlainAuth = true;
      smtp->Send();
    }
    ASSERT_TRUE(srv.WaitSessions(1));
    SmtpSession s = srv.Session(0);
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    EXPECT_EQ(std::vector<std::string>(s.commands.begin() + 1, s.commands.begin() + 1 + c.commands.size()), c.commands);
    const std::string t = ReadFile(dir / "t.txt");
    // The password must be missing in three forms: as it is, inside the PLAIN response and as the
    // LOGIN line.
    for (const std::string& secret : {std::string("s3cret-pw"), plain, EncodeBase64("s3cret-pw")})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
    // The number of commands tells the cases apart: one for PLAIN, whose response stands on the
    // AUTH line, three for LOGIN.
    EXPECT_NE(t.find(c.commands.size() == 1 ? "AUTH PLAIN ****\r\n235 ok" : "AUTH LOGIN\r\n334 VXNlcm5hbWU6"),
              std::string::npos);
  }
}

// OAuth2 logins on the wire: the GS2 header of OAUTHBEARER escapes "," and
// "=" and names host and port; a 535 brings one new token and one more AUTH
// in the same session; another refusal (504) asks for no new token.
TEST(SmtpAuth, OAuthMechanismsAndOneRetryWithANewToken) {
  struct Case {
    const char* what;
    TAuthMethod method;
    std::vector<SmtpStep> auth;  // after EHLO
    std::string failure;         // empty: delivered
    int tokens;                  // times the token was asked for
  };
  auto bearer = [](uint16_t port, const std::string& token) {
    return "AUTH OAUTHBEARER " + EncodeBase64("n,a=a=2Cb=3Dc@example.test,\x01host=127.0.0.1\x01port=" +
                                              std::to_string(port) + "\x01" + "auth=Bearer " + token + "\x01\x01");
  };
  auto xoauth = [](const std::string& token) {
    // Here the user name goes in as it is, without the escapes of OAUTHBEARER.
    return "AUTH XOAUTH2 " + EncodeBase64(
                                 "user=a,b=c@example.test\x01"
                                 "auth=Bearer " +
                                 token + "\x01\x01");
  };
  // The port is part of the OAUTHBEARER text, so it has to be known before the scripts are
  // written; the server is then started on it.
  const uint16_t port = UnusedLoopbackPort();
  // A first 535 asks TokenSource again and repeats AUTH with t2; a second 535 is final, with no
  // third token. After a 334 the client has to send one more line before the 535 comes.
  // kBestForToken takes OAUTHBEARER although PLAIN and XOAUTH2 are offered as well.
  const Case cases[] = {
      {"refused, answered, refreshed",
       TAuthMethod::kBestForToken,
       {Expect(bearer(port, "t1"), "334 eyJzdGF0dXMiOiI0MDEifQ=="), Expect("AQ==", "535 5.7.8 no"),
        Expect(bearer(port, "t2"), "235 ok")},
       "",
       2},
      {"XOAUTH2 refused twice",
       TAuthMethod::kXOAuth2,
       {Expect(xoauth("t1"), "334 eyJ9"), Expect("", "535 5.7.8 no"), Expect(xoauth("t2"), "535 5.7.8 still no"),
        Expect("QUIT", "221 bye")},
       "535 5.7.8 still no",
       2},
      {"504 is not worth a new token",
       TAuthMethod::kXOAuth2,
       {Expect("AUTH XOAUTH2 ", "504 5.5.4 unknown mechanism"), Expect("QUIT", "221 bye")},
       "504 5.5.4 unknown mechanism",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmtpScript script = AcceptingScript(3);
    script[1] = Expect("EHLO ", "250-hi\n250 AUTH PLAIN XOAUTH2 OAUTHBEARER");
    // A delivered case keeps the rest of the accepting script after the login. A failing one is
    // cut down to greeting and EHLO, as its own steps end with QUIT and no MAIL follows.
    if (c.failure.empty()) {
      script.insert(script.begin() + 2, c.auth.begin(), c.auth.end());
    } else {
      script.resize(2);
      script.insert(script.end(), c.auth.begin(), c.auth.end());
    }
    ScriptedSmtpServer srv(std::vector<SmtpScript>{script}, "127.0.0.1", port);
    FixedTextMessage msg(kText);
    int asked = 0;
    auto smtp = Client(srv.Address(), msg);
    smtp->User = "a,b=c@example.test";
    smtp->AllowPlainAuth = true;
    smtp->AuthMethod = c.method;
    // Hands out t1 and then t2, the tokens that the scripts expect. `refresh` must be false on the
    // first call and true on the second.
    smtp->TokenSource = [&asked](bool refresh) {
      ++asked;
      EXPECT_EQ(refresh, asked > 1);
      return "t" + std::to_string(asked);
    };
    if (c.failure.empty()) {
      smtp->Send();
    } else {
      EXPECT_EQ(FailureOf<EServerError>(*smtp), c.failure);
    }
    EXPECT_EQ(asked, c.tokens);
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_TRUE(srv.Session(0).mismatches.empty()) << srv.Session(0).mismatches.front();
    EXPECT_EQ(srv.Session(0).data.size(), c.failure.empty() ? 1u : 0u);
  }
}

// A real SMTP server: the envelope holds every recipient, BCC included, and
// the stored text is the encoder's text followed by the client's empty line.
// The steps of one accepted transaction of FixedTextMessage (three
// recipients) on a connection that is already greeted.
SmtpScript Transaction(bool reset) {
  SmtpScript s;
  // A message that follows another on the connection is preceded by RSET; the first one there is
  // not.
  if (reset) s.push_back(Expect("RSET", "250 reset"));
  s.push_back(Expect("MAIL FROM:<", "250 sender ok"));
  for (int i = 0; i < 3; ++i) s.push_back(Expect("RCPT TO:<", "250 recipient ok"));
  s.push_back(Expect("DATA", "354 go ahead"));
  s.push_back(Data("250 queued"));
  return s;
}

SmtpScript Joined(std::initializer_list<SmtpScript> parts) {
  SmtpScript all;
  for (const SmtpScript& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Stands once at the head of a connection's script, since a later message on it is not greeted
// again.
const SmtpScript kGreeting{Say("220 scripted ready"), Expect("EHLO ", "250 hello")};

// A second message on the connection the first one left open: it goes
// there after RSET; and when that connection turns out gone before its
// text was sent (closed while it waited, 421, RSET refused or unanswered),
// it goes on a new connection with no error at all.
TEST(SmtpKeptConnection, NextMessageGoesOverItOrOverANewOneWhenItIsGone) {
  // `afterFirst` begins with the RSET that precedes the second message, or with the close that
  // comes before it. `replaced` tells whether that message has to move to a new connection.
  struct Case {
    const char* name;
    SmtpScript afterFirst;  // what the first connection does after the first message
    bool replaced;
  } cases[] = {
      {"kept", Joined({Transaction(true), {Expect("QUIT", "221 bye")}}), false},
      {"closed by the relay while it waited", {CloseConnection()}, true},
      {"421 to RSET", {Expect("RSET", "421 4.3.2 shutting down"), CloseConnection()}, true},
      {"421 to MAIL", {Expect("RSET", "250 reset"), Expect("MAIL", "421 4.3.2 bye"), CloseConnection()}, true},
      {"RSET refused", {Expect("RSET", "502 5.5.1 not here"), Expect("QUIT", "221 bye")}, true},
      {"RSET unanswered", {Expect("RSET", ""), Stall()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer srv(
        std::vector<SmtpScript>{Joined({kGreeting, Transaction(false), c.afterFirst}), AcceptingScript(3)});
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg, 1);
    smtp->KeepOpen = true;
    smtp->Send();
    ASSERT_TRUE(smtp->Accepted());
    ASSERT_TRUE(smtp->ReadyForMore());
    EXPECT_EQ(smtp->MessagesOnConnection(), 1);
    // The relay has had its say on the first connection before the next
    // message comes (a close while the connection waited).
    if (c.afterFirst.front().kind == SmtpStep::Kind::kClose) {
      ASSERT_TRUE(srv.WaitSessions(1));
    }
    smtp->Send();
    EXPECT_TRUE(smtp->Accepted());
    // Reused() is true even when the message had to move: it tells that the Send began on the kept
    // connection, and Replaced() that it did not stay there. The count belongs to the connection,
    // so it is 2 on the kept one and 1 on a new one.
    EXPECT_TRUE(smtp->Reused());
    EXPECT_EQ(smtp->Replaced(), c.replaced);
    EXPECT_EQ(smtp->MessagesOnConnection(), c.replaced ? 1 : 2);
    // KeepOpen leaves the connection up after Send, so the goodbye has to be asked for.
    smtp->Quit();
    ASSERT_TRUE(srv.WaitSessions(c.replaced ? 2 : 1));
    const SmtpSession first = srv.Session(0);
    EXPECT_TRUE(first.mismatches.empty()) << first.mismatches.front();
    EXPECT_EQ(first.data.size(), c.replaced ? 1u : 2u);
    if (c.replaced) {
      EXPECT_EQ(srv.Session(1).data.size(), 1u);
      EXPECT_TRUE(srv.Session(1).mismatches.empty()) << srv.Session(1).mismatches.front();
    }
  }
}

// A refusal on a kept connection is the message's own outcome, not a lost
// connection: it is raised as always, the connection is given up, and the
// next message begins on a new one.
TEST(SmtpKeptConnection, RefusalThereIsTheMessagesOwnAndTheNextStartsAfresh) {
  struct Case {
    const char* name;
    SmtpScript second;
    bool permanent;
  } cases[] = {
      {"5xx to MAIL",
       {Expect("RSET", "250 reset"), Expect("MAIL", "550 5.7.1 not you"), Expect("QUIT", "221 bye")},
       true},
      // The text has gone out: the 421 after it ends this message's attempt.
      {"421 after the text",
       Joined({{Expect("RSET", "250 reset"), Expect("MAIL", "250 ok")},
               {Expect("RCPT", "250 ok"), Expect("RCPT", "250 ok"), Expect("RCPT", "250 ok")},
               {Expect("DATA", "354 go"), Data("421 4.3.2 going down"), CloseConnection()}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first script serves the accepted message and the refused one, the second script the
    // message after them.
    ScriptedSmtpServer srv(
        std::vector<SmtpScript>{Joined({kGreeting, Transaction(false), c.second}), AcceptingScript(3)});
    FixedTextMessage msg(kText);
    auto smtp = Client(srv.Address(), msg, 2);
    smtp->KeepOpen = true;
    smtp->Send();
    ASSERT_TRUE(smtp->ReadyForMore());
    if (c.permanent)
      EXPECT_THROW(smtp->Send(), EPermanentError);
    else
      EXPECT_THROW(smtp->Send(), EServerError);
    EXPECT_FALSE(smtp->Accepted());
    // Unlike a 421 to RSET or MAIL, these refusals do not send the message again on a new
    // connection. Once the text has gone out, a repeat within the same Send could deliver it
    // twice.
    EXPECT_FALSE(smtp->Replaced());
    EXPECT_FALSE(smtp->Connected());
    // The next message: its own connection, untouched by the refusal.
    smtp->Send();
    EXPECT_TRUE(smtp->Accepted());
    // The refused Send gave its connection up, so this one began without a kept connection.
    EXPECT_FALSE(smtp->Reused());
    smtp->Quit();
    ASSERT_TRUE(srv.WaitSessions(2));
    EXPECT_TRUE(srv.Session(0).mismatches.empty()) << srv.Session(0).mismatches.front();
    EXPECT_EQ(srv.Session(1).data.size(), 1u);
    EXPECT_TRUE(srv.Session(1).mismatches.empty()) << srv.Session(1).mismatches.front();
  }
}

// With PIPELINING offered the envelope leaves at once: this server answers
// nothing before DATA has come, so a client that waited for each reply
// would time out. The replies are judged one by one all the same: a
// refused recipient is skipped, and when all are refused the message fails
// for good and the goodbye still gets its own reply.
TEST(SmtpPipelining, EnvelopeInOneGroupWithEachReplyJudged) {
  const std::string silent;
  // The answer to DATA carries the held-back replies in command order. For the first message these
  // are five lines, for MAIL, to, cc, bcc and DATA, so the 550 belongs to cc. For the second they
  // are six, with RSET first, and the 554 answers DATA. The client must read the six lines, or a
  // leftover one would be taken for the reply to QUIT.
  ScriptedSmtpServer srv(SmtpScript{
      Say("220 scripted ready"), Expect("EHLO ", "250-hello\n250 PIPELINING"), Expect("MAIL FROM:<", silent),
      Expect("RCPT TO:<to@", silent), Expect("RCPT TO:<cc@", silent), Expect("RCPT TO:<bcc@", silent),
      Expect("DATA", "250 sender ok\n250 ok\n550 5.1.1 no such user\n250 ok\n354 go ahead"), Data("250 queued"),
      Expect("RSET", silent), Expect("MAIL FROM:<", silent), Expect("RCPT", silent), Expect("RCPT", silent),
      Expect("RCPT", silent),
      Expect("DATA", "250 reset\n250 ok\n550 5.1.1 no\n550 5.1.1 no\n550 5.1.1 no\n554 5.5.1 no valid recipients"),
      Expect("QUIT", "221 bye")});
  FixedTextMessage msg(kText);
  auto smtp = Client(srv.Address(), msg, 2);
  smtp->KeepOpen = true;
  smtp->Send();
  EXPECT_TRUE(smtp->Accepted());
  ASSERT_EQ(smtp->RecipientReplies().size(), 3u);
  EXPECT_EQ(smtp->RecipientReplies()[1].code, 550);
  EXPECT_EQ(smtp->RefusedRecipients, std::vector<std::string>{"cc@example.test 550 5.1.1 no such user"});
  EXPECT_THROW(smtp->Send(), EPermanentError);
  // The code comes from the refused recipients and not from the 554 to DATA that followed them.
  EXPECT_EQ(smtp->FailedCode(), 550);
  ASSERT_TRUE(srv.WaitSessions(1));
  const SmtpSession s = srv.Session(0);
  EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
  EXPECT_EQ(s.data, std::vector<std::string>{kWireText});
  EXPECT_EQ(s.commands.back(), "QUIT");
  EXPECT_EQ(smtp->LastReply(), "221 bye") << "the goodbye read its own reply";
}

TEST(SmtpRealServer, AiosmtpdReceivesWhatTheEncoderWrote) {
  AiosmtpdServer server;
  TmsMessage msg;
  msg.Sender().SetAddress("sender@example.test");
  msg.Sender().SetName("The Sender");
  msg.Recipients().Add("to@example.test", "To Person");
  msg.CC().Add("cc@example.test", "Cc Person");
  msg.BCC().Add("bcc@example.test", "Bcc Person");
  msg.SetSubject("Loopback delivery");
  msg.Body().Add("First line.");
  // A line that begins with a dot and a line that is just a dot put both the doubling by the
  // client and its removal by the server to the test.
  msg.Body().Add(".leading dot");
  msg.Body().Add(".");
  msg.Body().Add("Last line.");

  TMemoryStream encoded;
  // The text is encoded here and again for Send, so the comparison below relies on the message
  // writing the same bytes both times.
  msg.SaveToStream(encoded);
  ASSERT_FALSE(encoded.Data().empty());

  auto smtp = Client(server.Address(), msg);
  smtp->Send();
  std::vector<StoredMessage> stored = server.WaitMessages(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].mailFrom, "sender@example.test");
  EXPECT_EQ(stored[0].rcptTos, (std::vector<std::string>{"to@example.test", "cc@example.test", "bcc@example.test"}));
  EXPECT_EQ(stored[0].content, encoded.Data());
  EXPECT_NE(stored[0].content.find("\r\n.leading dot\r\n"), std::string::npos);
  // The line after the single dot arrived, so the dot did not end the data.
  EXPECT_NE(stored[0].content.find("\r\n.\r\nLast line.\r\n"), std::string::npos);
  // The bcc address is among the envelope's recipients above but must not show in the text, which
  // the other recipients get too.
  EXPECT_EQ(stored[0].content.find("bcc@example.test"), std::string::npos);
}

}  // namespace
}  // namespace tw
