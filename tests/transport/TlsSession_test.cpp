// TLS against a real server: aiosmtpd with STARTTLS, implicit TLS and AUTH,
// with test certificates made by `openssl req` for this run.
#include "transport/TlsSession.h"

#include <gtest/gtest.h>

#include <memory>

#include "message/Message.h"
#include "message/TransferEncodings.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"
#include "transport/SmtpClient.h"

namespace tw {
namespace {

using namespace tw::test;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pw-Tl5-9876";

class TlsPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    good_ = MakeTestCertificate(dir_->Path(), "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    wrong_ = MakeTestCertificate(dir_->Path(), "wrong.example", "DNS:wrong.example");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  std::unique_ptr<TmsSMTP> Client(const std::string& server, TTlsMode mode, const std::string& caFile) {
    auto smtp = std::make_unique<TmsSMTP>();
    smtp->SetWinsockLoaded(true);
    smtp->Server = server;
    smtp->SetTimeOut(10);
    smtp->Tls = mode;
    smtp->CAFile = caFile;
    smtp->MailMessage = &message_;
    return smtp;
  }

  void SetUp() override {
    message_.Sender().SetAddress("sender@example.test");
    message_.Recipients().Add("to@example.test", "To");
    message_.SetSubject("Over TLS");
    message_.Body().Add("Hello over TLS.");
  }

  TmsMessage message_;
  static TempDir* dir_;
  static TestCertificate good_, wrong_;
};

TempDir* TlsPeers::dir_ = nullptr;
TestCertificate TlsPeers::good_, TlsPeers::wrong_;

// STARTTLS with the certificate checked against the test CA file, then AUTH
// PLAIN or LOGIN (whichever the server offers) over TLS.
TEST_F(TlsPeers, StartTlsThenAuthPlainOrLogin) {
  for (const char* exclude : {"LOGIN", "PLAIN"}) {
    SCOPED_TRACE(std::string("not offered: ") + exclude);
    AiosmtpdOptions o = TlsServerOptions("starttls", good_);
    o.requireStartTls = true;
    o.auth = std::string(kUser) + ":" + kPassword;
    o.authExclude = exclude;
    AiosmtpdServer server(o);
    TempDir dir;
    {
      auto smtp = Client("localhost:" + std::to_string(server.Port()), TTlsMode::kRequired, good_.certFile);
      smtp->User = kUser;
      smtp->Password = kPassword;
      smtp->TranscriptFile = dir / "t.txt";
      smtp->Send();
      EXPECT_TRUE(smtp->Flags() & smtp_flag::kAuthDone);
    }
    ASSERT_EQ(server.WaitMessages(1).size(), 1u);
    // The relay's name goes in the TLS hello (SNI).
    EXPECT_EQ(ReadFile(server.Folder() + "/sni.txt"), "localhost\n");
    const std::string t = ReadFile(dir / "t.txt");
    EXPECT_NE(t.find("[STARTTLS -> TLS]\r\nTLS started: TLSv1."), std::string::npos) << t;
    // The greeting is repeated under TLS, and AUTH follows it.
    const size_t tls = t.find("TLS started");
    EXPECT_NE(t.find("EHLO ", tls), std::string::npos);
    EXPECT_NE(t.find(std::string("[EHLO -> ") + (exclude == std::string("PLAIN") ? "AUTH LOGIN]" : "AUTH PLAIN]"), tls),
              std::string::npos)
        << t;
    for (const std::string& secret :
         {std::string(kPassword), EncodeBase64(std::string("\0alice\0", 7) + kPassword), EncodeBase64(kPassword)})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
  }
}

// A new connection to the same relay resumes the TLS session of the one
// before (an abbreviated handshake), under the same certificate check; a
// check of another kind begins afresh.
TEST_F(TlsPeers, NewConnectionResumesTheRelaysSession) {
  AiosmtpdServer server(TlsServerOptions("starttls", good_));
  const std::string address = "localhost:" + std::to_string(server.Port());
  TempDir dir;
  auto resumed = [&](TTlsMode mode, const std::string& caFile) {
    auto smtp = Client(address, mode, caFile);
    smtp->TranscriptFile = dir / "t.txt";  // the transcript is kept only with a file
    smtp->Send();
    EXPECT_TRUE(smtp->Flags() & smtp_flag::kTlsActive);
    return smtp->Transcript().IndexOf("[TLS session resumed]") >= 0;
  };
  EXPECT_FALSE(resumed(TTlsMode::kRequired, good_.certFile)) << "the first one";
  EXPECT_TRUE(resumed(TTlsMode::kRequired, good_.certFile));
  EXPECT_TRUE(resumed(TTlsMode::kRequired, good_.certFile));
  EXPECT_FALSE(resumed(TTlsMode::kOpportunistic, "")) << "a session checked otherwise";
  EXPECT_EQ(server.WaitMessages(4).size(), 4u);
}

TEST_F(TlsPeers, RequireStartTlsRefusesAClientInTheClear) {
  AiosmtpdOptions o = TlsServerOptions("starttls", good_);
  o.requireStartTls = true;
  AiosmtpdServer server(o);
  auto smtp = Client(server.Address(), TTlsMode::kOff, "");
  try {
    smtp->Send();
    ADD_FAILURE() << "delivered";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), "530 Must issue a STARTTLS command first");
  }
  EXPECT_TRUE(server.WaitMessages(0, 0).empty());
}

TEST_F(TlsPeers, ImplicitTlsWithAuth) {
  AiosmtpdOptions o = TlsServerOptions("implicit", good_);
  o.auth = std::string(kUser) + ":" + kPassword;
  AiosmtpdServer server(o);
  auto smtp = Client(server.Address(), TTlsMode::kImplicit, good_.certFile);
  smtp->User = kUser;
  smtp->Password = kPassword;
  smtp->Send();
  auto stored = server.WaitMessages(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].content.find("Hello over TLS."), std::string::npos);
}

// The certificate check: a certificate for another name, or one no trusted
// CA vouches for, fails in "Required" and "Implicit" and passes in "Opportunistic".
TEST_F(TlsPeers, CertificateCheckByMode) {
  struct Case {
    const char* name;
    std::string tls;  // of the server
    const TestCertificate* cert;
    std::string host;  // as the host list names it
    TTlsMode mode;
    bool useCaFile;
    const char* error;  // nullptr: delivered
  };
  const Case cases[] = {
      {"wrong name, Required", "starttls", &wrong_, "localhost", TTlsMode::kRequired, true,
       "certificate verify failed: hostname mismatch"},
      {"wrong address, Required", "starttls", &wrong_, "127.0.0.1", TTlsMode::kRequired, true,
       "certificate verify failed: IP address mismatch"},
      {"wrong name, Implicit", "implicit", &wrong_, "localhost", TTlsMode::kImplicit, true,
       "certificate verify failed: hostname mismatch"},
      {"untrusted, system store", "starttls", &good_, "localhost", TTlsMode::kRequired, false,
       "certificate verify failed: self-signed certificate"},
      {"wrong name, Opportunistic", "starttls", &wrong_, "localhost", TTlsMode::kOpportunistic, false, nullptr},
      {"right address, Required", "starttls", &good_, "127.0.0.1", TTlsMode::kRequired, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiosmtpdServer server(TlsServerOptions(c.tls, *c.cert));
    auto smtp = Client(c.host + ":" + std::to_string(server.Port()), c.mode, c.useCaFile ? c.cert->certFile : "");
    try {
      smtp->Send();
      EXPECT_EQ(c.error, nullptr) << "delivered";
      EXPECT_TRUE(smtp->Flags() & smtp_flag::kTlsActive);
    } catch (const ETlsError& e) {
      ASSERT_NE(c.error, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.error);
    }
    EXPECT_EQ(server.WaitMessages(1, c.error ? 0 : 10000).size(), c.error ? 0u : 1u);
  }
}

TEST_F(TlsPeers, WrongPasswordFailsWithTheServersReplyAndNoSecret) {
  AiosmtpdOptions o = TlsServerOptions("starttls", good_);
  o.auth = std::string(kUser) + ":" + kPassword;
  AiosmtpdServer server(o);
  TempDir dir;
  const std::string wrong = "not-the-pw-42";
  std::string error;
  bool permanent = true;
  {
    auto smtp = Client(server.Address(), TTlsMode::kRequired, good_.certFile);
    smtp->User = kUser;
    smtp->Password = wrong;
    smtp->TranscriptFile = dir / "t.txt";
    try {
      smtp->Send();
      ADD_FAILURE() << "delivered";
    } catch (const EServerError& e) {
      error = e.Message();
      permanent = dynamic_cast<const EPermanentError*>(&e) != nullptr;
    }
  }
  EXPECT_EQ(error, "535 5.7.8 Authentication credentials invalid");
  // A refused login may be mended by the operator: the message is retried.
  EXPECT_FALSE(permanent);
  const std::string t = ReadFile(dir / "t.txt");
  EXPECT_NE(t.find("AUTH PLAIN ****\r\n535 "), std::string::npos) << t;
  for (const std::string& secret : {wrong, EncodeBase64(std::string("\0alice\0", 7) + wrong), EncodeBase64(wrong)}) {
    EXPECT_EQ(t.find(secret), std::string::npos) << t;
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tw
