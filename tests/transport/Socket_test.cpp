#include "transport/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/Streams.h"
#include "support/SmtpPeers.h"
#include "transport/SmtpClient.h"

namespace tw {
namespace {

using namespace tw::test;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A socket connected to server (host:port), ready to read and send.
std::unique_ptr<TagSocket> Connected(const std::string& server, int32_t timeOut = 10) {
  auto s = std::make_unique<TagSocket>();
  s->Server = server;
  s->SetTimeOut(timeOut);
  s->ResetState();
  s->Open();
  s->ConnectSocket();
  return s;
}

TEST(SocketServerText, HostAndPortParts) {
  const struct {
    const char* server;
    const char* host;
    int32_t port;
  } cases[] = {
      {"mailhost:2525", "mailhost", 2525},
      {"mailhost", "mailhost", 0},
      {"mailhost:abc", "mailhost", 0},
      {"mailhost:0", "mailhost", 0},
      {"h:70000", "h", 70000},
      {"h:1:2", "h", 0},
      {":25", "", 25},
      {"[2001:db8::1]:2525", "2001:db8::1", 2525},
      {"[192.0.2.1]", "192.0.2.1", 0},
      {"[IPv6:::1]:26", "::1", 26},
      {"::1", "::1", 0},
      {"[::1]", "::1", 0},
  };
  for (const auto& c : cases) {
    TagSocket s;
    s.Server = c.server;
    EXPECT_EQ(s.HostPart(), c.host) << c.server;
    EXPECT_EQ(s.PortPart(), c.port) << c.server;
  }
}

TEST(SocketServerText, ReplyCodes) {
  TagSocket s;
  const std::pair<const char*, int32_t> cases[] = {{"220 ready", 220}, {"250-first", 250}, {"OK", -1},
                                                   {"", -1},           {"5x0 no", -1},     {"354", 354}};
  for (const auto& [line, code] : cases) EXPECT_EQ(s.ReplyCode(line), code) << line;
}

// Open resolves without connecting, so these need no peer.
TEST(SocketOpen, AddressAndPortResolution) {
  struct Case {
    bool smtp;  // the SMTP client looks the service "smtp" up
    const char* server;
    uint16_t defaultPort;
    uint16_t port;
  } cases[] = {
      {false, "10.1.2.3", 2600, 2600},        // no service to look up: DefaultPort
      {false, "10.1.2.3:70000", 2600, 4464},  // low 16 bits of the written port
      {true, "10.1.2.3", 2600, 25},           // the system's port for smtp wins over DefaultPort
      {true, "10.1.2.3:abc", 2600, 25},      {true, "10.1.2.3:2525", 2600, 2525},  // a written port always wins
  };
  for (const auto& c : cases) {
    std::unique_ptr<TagSocket> s = c.smtp ? std::make_unique<TmsSMTP>() : std::make_unique<TagSocket>();
    s->Server = c.server;
    s->DefaultPort = c.defaultPort;
    s->Open();
    EXPECT_EQ(s->Port(), c.port) << c.server;
    EXPECT_EQ(s->RemoteAddress(), ::inet_addr("10.1.2.3")) << c.server;
    EXPECT_TRUE(s->Connected());
    EXPECT_FALSE(s->LocalName().empty());
  }
}

TEST(SocketOpen, ResolutionErrors) {
  {
    TagSocket s;
    EXPECT_THROW(
        {
          try {
            s.Open();
          } catch (const ESocketError& e) {
            EXPECT_EQ(e.Message(),
                      "Server property is required: no relay host was named (RelayHost in the settings, or --host)");
            throw;
          }
        },
        ESocketError);
  }
  {
    // Longer than the 127 characters a host name may have: refused before any lookup.
    TagSocket s;
    s.Server = std::string(128, 'a') + ".invalid:25";
    auto start = Clock::now();
    try {
      s.Open();
      ADD_FAILURE() << "no error";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "Error resolving remote host");
    }
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_FALSE(s.Connected());
  }
  {
    // The resolver says the name does not exist; a machine without a
    // resolver to ask gives one of the other resolver texts.
    TagSocket s;
    s.Server = "no-such-host.invalid:25";
    s.SetTimeOut(10);
    const std::set<std::string> texts = {
        "[11001] Host not found (looking up no-such-host.invalid)",
        "[11002] Non-Authoritative Host not found (looking up no-such-host.invalid)",
        "[11003] Non-Recoverable errors: FORMERR, REFUSED, NOTIMP (looking up no-such-host.invalid)",
        "[11004] Valid name, no data record of requested type (looking up no-such-host.invalid)"};
    try {
      s.Open();
      ADD_FAILURE() << "no error";
    } catch (const ESocketError& e) {
      EXPECT_TRUE(texts.count(e.Message())) << e.Message();
    }
    EXPECT_FALSE(s.Connected());
  }
}

TEST(SocketConnect, NameLookupThenConnect) {
  ScriptedSmtpServer srv({Say("220 hi")});
  auto s = Connected("localhost:" + std::to_string(srv.Port()));
  std::string line;
  EXPECT_EQ(s->ReadLine(line), 220);
  EXPECT_EQ(s->RemoteAddress(), ::inet_addr("127.0.0.1"));
}

// The addresses the resolver gives for a name, as the socket asks for them.
std::vector<std::string> Addresses(const std::string& name) {
  std::vector<std::string> out;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = p->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    if (::inet_ntop(p->ai_family, raw, buf, sizeof buf)) out.push_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

TEST(SocketConnect, IPv6LoopbackInBrackets) {
  std::unique_ptr<ScriptedSmtpServer> srv;
  try {
    srv = std::make_unique<ScriptedSmtpServer>(std::vector<SmtpScript>{{Say("220 over IPv6")}}, "::1");
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ASSERT_EQ(srv->Address(), "[::1]:" + std::to_string(srv->Port()));
  auto s = Connected(srv->Address());
  std::string line;
  EXPECT_EQ(s->ReadLine(line), 220);
  EXPECT_EQ(line, "220 over IPv6");
  EXPECT_EQ(s->RemoteAddressText(), "::1");
  EXPECT_EQ(s->LocalAddressLiteral(), "[IPv6:::1]");
}

// A name with two addresses, the first refusing: the second is tried and
// reached. "localhost" names both loopback addresses on most machines.
TEST(SocketConnect, NameWithARefusingFirstAddressReachesTheSecond) {
  const std::vector<std::string> found = Addresses("localhost");
  if (found.size() < 2 || found[0] == found[1]) GTEST_SKIP() << "localhost has one address here";
  // The second address listens; nothing listens on the same port at the first.
  std::unique_ptr<ScriptedSmtpServer> srv;
  try {
    srv = std::make_unique<ScriptedSmtpServer>(std::vector<SmtpScript>{{Say("220 second address")}}, found[1]);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  TagSocket s;
  s.Server = "localhost:" + std::to_string(srv->Port());
  s.TranscriptFile = "/dev/null";  // keeps the transcript in memory
  s.SetTimeOut(10);
  s.Open();
  auto start = Clock::now();
  s.ConnectSocket();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_EQ(s.RemoteAddressText(), found[1]);
  std::string line;
  EXPECT_EQ(s.ReadLine(line), 220);
  EXPECT_EQ(line, "220 second address");
  ASSERT_GE(s.Transcript().Count(), 1);
  EXPECT_EQ(s.Transcript()[0], "Connection to " + found[0] + " failed; trying the next address");
}

TEST(SocketConnect, RefusedConnectionFailsAtOnceAndCloses) {
  TagSocket s;
  const RefusingPort refused;
  const std::string port = std::to_string(refused.Port());
  s.Server = refused.Address();
  s.SetTimeOut(10);
  s.Open();
  auto start = Clock::now();
  try {
    s.ConnectSocket();
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "[10061] Connection refused (127.0.0.1 port " + port + ")");
  }
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(s.Connected());
}

TEST(SocketRead, LinesAndReplies) {
  ScriptedSmtpServer srv({Raw("250-first\r\n250-second\r\n251 other\r\n250 last\r\n"
                              "220 ready\r\n"
                              "OK\r\n" +
                              std::string(1500, 'x') +
                              "\r\n"
                              "250 after long\r\n"
                              "250 a" +
                              std::string(1, '\0') +
                              "b\r\n"
                              "250 bare lf\n"),
                          Stall()});
  auto s = Connected(srv.Address());
  // A line with another code does not end a multi-line reply.
  EXPECT_EQ(s->ReadReply(), 250);
  EXPECT_EQ(s->LastReply(), "250 last");
  EXPECT_EQ(s->ReplyLines(), (std::vector<std::string>{"250-first", "250-second", "251 other", "250 last"}));

  const struct {
    int32_t code;
    std::string line;
  } lines[] = {
      {220, "220 ready"},           {-1, "OK"},
      {-1, std::string(1024, 'x')},                  // cut at 1024 bytes, the rest of the line dropped
      {250, "250 after long"},      {250, "250 a"},  // the text ends at a NUL byte
      {250, "250 bare lf"},
  };
  for (const auto& l : lines) {
    std::string line;
    EXPECT_EQ(s->ReadLine(line), l.code) << l.line.substr(0, 20);
    EXPECT_EQ(line, l.line);
  }
  EXPECT_TRUE(s->Connected());
}

// RFC 5321 4.2.1: the last line of a reply is its code, then a blank or nothing.
TEST(SocketRead, ReplyEndsWithTheBareCode) {
  ScriptedSmtpServer srv({Raw("250-hi\r\n250-SIZE 100\r\n250\r\n"
                              "250-two\r\n250 \r\n"
                              "220 next\r\n"),
                          Stall()});
  auto s = Connected(srv.Address(), 2);
  EXPECT_EQ(s->ReadReply(), 250);
  EXPECT_EQ(s->ReplyLines(), (std::vector<std::string>{"250-hi", "250-SIZE 100", "250"}));
  EXPECT_EQ(s->ReadReply(), 250);
  EXPECT_EQ(s->LastReply(), "250 ");
  EXPECT_EQ(s->ReadReply(), 220);
  EXPECT_EQ(s->LastReply(), "220 next");
}

TEST(SocketRead, ServerCloseEndsTheWaitAtOnce) {
  // Closing in the middle of a line, and closing without a word.
  for (const std::string& partial : {std::string("220 partial"), std::string()}) {
    ScriptedSmtpServer srv({Raw(partial), CloseConnection()});
    auto s = Connected(srv.Address(), 10);
    s->TranscriptFile = "/dev/null";  // keep entries
    auto start = Clock::now();
    std::string line = "old";
    EXPECT_EQ(s->ReadLine(line), -1);
    EXPECT_EQ(line, "");
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_TRUE(s->PeerClosed());
    EXPECT_FALSE(s->Connected());
    ASSERT_EQ(s->Transcript().Count(), 1);
    EXPECT_EQ(s->Transcript()[0], "");
    EXPECT_THROW(s->ReadReply(), ESocketError);  // nothing left to read from
  }
}

TEST(SocketRead, TimeOutZeroRunsOutAfterAboutASecond) {
  ScriptedSmtpServer srv({Stall()});
  auto s = Connected(srv.Address(), 0);
  std::string line;
  auto start = Clock::now();
  EXPECT_THROW(s->ReadLine(line), ETimedOutError);
  double took = SecondsSince(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 2.0);
  EXPECT_FALSE(s->Connected());  // a time-out closes
}

TEST(SocketRead, NoSocketGivesConnectFirst) {
  TagSocket s;
  std::string line;
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        s.ReadLine(line);
      else
        s.SendLine("x");
      ADD_FAILURE() << "no error";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "You have to connect to the server first");
    }
  }
  // SendStream makes no such test; its send finds no socket.
  TMemoryStream data("abc");
  try {
    s.SendStream(data);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "[10038] Socket operation on non-socket");
  }
}

// Message data is read and sent in chunks of 64 KiB.
constexpr size_t kChunk = size_t{64} * 1024;

TEST(SocketSend, StreamChunksAndProgress) {
  // Sent unchanged: the line that begins with "." keeps its single dot.
  std::string text = ".x\r\n" + std::string(2 * kChunk - 6, 'a') + "\r\n";
  ASSERT_EQ(text.size(), 2 * kChunk);
  ScriptedSmtpServer srv({Data("250 ok")});
  auto s = Connected(srv.Address());
  std::vector<std::pair<int, int64_t>> progress;
  s->OnProgress = [&](TagSocket&, int perc, int64_t done) { progress.emplace_back(perc, done); };
  TMemoryStream stream(text);
  stream.SetPosition(100);  // sending starts from the first byte anyway
  s->SendStream(stream);
  s->SendLine(".");
  EXPECT_EQ(s->ReadReply(), 250);
  const int64_t chunk = static_cast<int64_t>(kChunk);
  const std::vector<std::pair<int, int64_t>> expected = {{50, chunk}, {100, 2 * chunk}, {100, 2 * chunk}, {0, 0}};
  EXPECT_EQ(progress, expected);
  ASSERT_EQ(srv.Session(0).data.size(), 1u);
  EXPECT_EQ(srv.Session(0).data[0], text);
}

TEST(SocketSend, DotStuffingCarriesAcrossChunks) {
  // Lines that begin with "." at the very start, at the first byte of the
  // second chunk, a lone "." line, a dot inside a line, and a line whose CR
  // ends one chunk and whose LF begins the next (the dot after it is still
  // at a line start).
  std::string text = ".first\r\n";
  text += std::string(kChunk - text.size() - 2, 'b') + "\r\n";
  ASSERT_EQ(text.size(), kChunk);
  text += ".second\r\n.\r\nmiddle . dot\r\n";
  std::string wire = "..first\r\n" + std::string(kChunk - 10, 'b') + "\r\n..second\r\n..\r\nmiddle . dot\r\n";
  const size_t pad = 2 * kChunk - 1 - text.size();
  text += std::string(pad, 'c') + "\r\n.split\r\n";
  wire += std::string(pad, 'c') + "\r\n..split\r\n";
  ASSERT_EQ(text[2 * kChunk - 1], '\r');

  ScriptedSmtpServer srv({Data("250 ok")});
  auto s = Connected(srv.Address());
  s->TranscriptFile = "/dev/null";  // keep entries
  s->SuppressBody = false;
  TMemoryStream stream(text);
  s->SendStream(stream, TStreamMode::smDotStuffed);
  s->SendLine(".");
  EXPECT_EQ(s->ReadReply(), 250);
  ASSERT_EQ(srv.Session(0).data.size(), 1u);
  EXPECT_EQ(srv.Session(0).data[0], wire);
  // The transcript holds the chunks as read from the stream, without the added dots.
  ASSERT_EQ(s->Transcript().Count(), 5);
  EXPECT_EQ(s->Transcript()[0], text.substr(0, kChunk));
  EXPECT_EQ(s->Transcript()[1], text.substr(kChunk, kChunk));
  EXPECT_EQ(s->Transcript()[2], text.substr(2 * kChunk));
}

TEST(SocketErrors, OnErrorChangesOnlySocketErrorTexts) {
  std::vector<std::string> seen;
  auto handler = [&](TagSocket&, std::string& msg) {
    seen.push_back(msg);
    msg = "changed";
  };
  {
    TagSocket s;
    s.OnError = handler;
    try {
      s.RaiseError(10101);
      ADD_FAILURE() << "no error";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "changed");
    }
    EXPECT_NO_THROW(s.RaiseError(0));  // no error, no event
  }
  {
    ScriptedSmtpServer srv({Stall()});
    auto s = Connected(srv.Address(), 1);
    s->OnError = handler;
    std::string line;
    try {
      s->ReadLine(line);
      ADD_FAILURE() << "no error";
    } catch (const ETimedOutError& e) {
      EXPECT_EQ(e.Message(), "Operation timed out");
    }
  }
  {
    ScriptedSmtpServer srv({Stall()});
    auto s = Connected(srv.Address());
    s->OnError = handler;
    int closed = 0;
    s->OnClosed = [&](TagSocket&) { ++closed; };
    // Cancel from an event handler: the running operation ends with the cancel error.
    s->OnProgress = [&](TagSocket& self, int, int64_t) { self.Cancel(); };
    TMemoryStream stream(std::string(5000, 'c'));
    try {
      s->SendStream(stream);
      ADD_FAILURE() << "no error";
    } catch (const ECanceledError& e) {
      EXPECT_EQ(e.Message(), "Operation has been canceled");
    }
    EXPECT_TRUE(s->Canceled());
    EXPECT_EQ(closed, 1);
  }
  const std::vector<std::string> expected = {"Error #10101", "Operation timed out", "Operation has been canceled"};
  EXPECT_EQ(seen, expected);
}

TEST(SocketErrors, OnlyConnectionResetClosesBeforeRaising) {
  ScriptedSmtpServer srv({Stall()});
  auto s = Connected(srv.Address());
  EXPECT_THROW(s->RaiseError(10053), ESocketError);
  EXPECT_TRUE(s->Connected());
  try {
    s->RaiseError(10054);
  } catch (const ESocketError& e) {
    // The peer follows the system's text.
    EXPECT_EQ(e.Message().rfind("[10054] Connection reset by peer (127.0.0.1 port ", 0), 0u) << e.Message();
  }
  EXPECT_FALSE(s->Connected());
}

TEST(SocketErrors, UnloadedBindingFiresNoEvent) {
  TagSocket s;
  s.Server = "10.1.2.3";
  bool fired = false;
  s.OnError = [&](TagSocket&, std::string&) { fired = true; };
  s.SetWinsockLoaded(false);
  EXPECT_THROW(s.Open(), EWinsockDLLError);
  s.SetWinsockLoaded(true);
  EXPECT_TRUE(s.WinsockLoaded());
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace tw
