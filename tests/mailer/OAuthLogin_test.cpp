// OAuth2 logins against real peers: aiosmtpd with XOAUTH2 and OAUTHBEARER
// mechanisms that check the token, and a local HTTPS token endpoint that
// issues short-lived access tokens and rotates refresh tokens. Messages go
// through the mailer with the settings file as the service reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "mailer/Mailer.h"
#include "mailer/OAuthTokens.h"
#include "mailer/RelayChoice.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::WriteFile;
using testing::HasSubstr;

const std::string kUser = "ann@example.org";

std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> lines;
  if (!test::FileExists(file)) return lines;
  std::istringstream in(ReadFile(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string Settings(const std::string& relay, const std::string& relayValues) {
  return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
         "\"RelayHost\"=\"" +
         relay +
         "\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\127.0.0.1]\r\n" +
         relayValues;
}

class OAuthLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetOAuthTokens();
    cert_ = test::MakeTestCertificate(dir_.Path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  }
  void TearDown() override {
    SetOAuthTokenClock({});
    ForgetOAuthTokens();
  }

  void StartServer(const std::string& tokens, const std::string& exclude = "") {
    test::AiosmtpdOptions o = test::TlsServerOptions("starttls", cert_);
    o.oauth = kUser + ":" + tokens;
    o.authExclude = exclude;
    server_ = std::make_unique<test::AiosmtpdServer>(o);
  }
  std::string TlsLogin() const {
    return "\"TLS\"=\"Required\"\r\n\"CAFile\"=\"" + cert_.certFile + "\"\r\n\"User\"=\"" + kUser + "\"\r\n";
  }

  // One message through the mailer, as the service sends a pair that names
  // no host; its reason when it failed.
  bool Send(std::string* reason = nullptr) {
    TCustomMailer m;
    m.FromAddress = kUser;
    m.ToAddresses.Add("bob@example.org", "");
    m.Subject = "figures";
    m.BodyText = {"body"};
    m.TimeOut = 20;
    m.TranscriptFile = dir_ / "transcript.log";
    m.RelaySource = live_;
    const bool ok = m.SendMail();
    if (reason) *reason = m.LastResponse;
    reasons_.push_back(m.LastResponse);
    EXPECT_FALSE(m.PermanentFailure) << m.LastResponse;
    return ok;
  }
  std::vector<std::string> AuthLog() const { return Lines(server_->Folder() + "/auth.log"); }

  test::TempDir dir_;
  test::TestCertificate cert_;
  std::unique_ptr<test::AiosmtpdServer> server_;
  std::shared_ptr<TLiveRelaySettings> live_ = std::make_shared<TLiveRelaySettings>(dir_ / "r.reg");
  std::vector<std::string> reasons_;
};

// The mechanism chosen or the best offered, the initial response with AUTH
// when it fits the 512-octet command line and on its own line otherwise, and
// a refused token's error challenge answered as each mechanism requires.
TEST_F(OAuthLogin, MechanismsOfTokenCommandLogins) {
  const std::string longToken = "tok-long-" + std::string(1500, 'x');
  WriteFile(dir_ / "tokens", "tok-good 9999999999\n" + longToken + " 9999999999\n");
  WriteFile(dir_ / "good", "tok-good\n");
  WriteFile(dir_ / "long", longToken + "\n");
  WriteFile(dir_ / "bad", "tok-bad\n");
  struct Case {
    const char* method;
    const char* exclude;
    const char* tokenFile;
    const char* logged;
    bool sent;
  } cases[] = {
      {"XOAUTH2", "", "good", "XOAUTH2 inline ok", true},
      {"OAUTHBEARER", "", "good", "OAUTHBEARER inline ok", true},
      {"", "", "good", "OAUTHBEARER inline ok", true},
      {"", "OAUTHBEARER", "good", "XOAUTH2 inline ok", true},
      {"xoauth2", "", "long", "XOAUTH2 two-step ok", true},
      {"OAUTHBEARER", "", "long", "OAUTHBEARER two-step ok", true},
      {"XOAUTH2", "", "bad", "XOAUTH2 inline refused answered", false},
      {"OAUTHBEARER", "", "bad", "OAUTHBEARER inline refused answered", false},
  };
  std::string transcript;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.tokenFile + " without " + c.exclude);
    StartServer(dir_ / "tokens", c.exclude);
    WriteFile(dir_ / "r.reg",
              Settings(server_->Address(), TlsLogin() + "\"AuthMethod\"=\"" + c.method +
                                               "\"\r\n\"TokenCommand\"=\"/bin/cat " + (dir_ / c.tokenFile) + "\"\r\n"));
    std::string reason;
    EXPECT_EQ(Send(&reason), c.sent) << reason;
    // A refused token is not asked for again: the command cannot know.
    EXPECT_EQ(AuthLog(), std::vector<std::string>{c.logged});
    if (!c.sent) {
      EXPECT_THAT(reason, HasSubstr("535 5.7.8 Token not accepted"));
    }
    EXPECT_EQ(server_->WaitMessages(c.sent ? 1 : 0, c.sent ? 10000 : 0).size(), c.sent ? 1u : 0u);
    transcript += ReadFile(dir_ / "transcript.log");
  }
  // The transcripts show the mechanism, never the token.
  EXPECT_THAT(transcript, HasSubstr("AUTH XOAUTH2 ****"));
  EXPECT_THAT(transcript, HasSubstr("AUTH OAUTHBEARER ****"));
  for (const std::string& token : {std::string("tok-good"), std::string("tok-bad"), longToken})
    EXPECT_EQ(transcript.find(token), std::string::npos) << token;
}

TEST_F(OAuthLogin, TokenCommandFailureAndTimeLimitAreTheAttemptsReason) {
  StartServer(dir_ / "tokens");
  struct Case {
    std::string command;
    std::string timeout;
    std::string reason;
  } cases[] = {
      {"/bin/sh -c \\\"echo refresh token revoked >&2; exit 2\\\"", "",
       "TokenCommand of HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\127.0.0.1: /bin/sh failed with exit "
       "status 2: refresh token revoked"},
      {"/bin/sleep 60", "\"TokenTimeout\"=dword:00000001\r\n",
       "TokenCommand of HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\127.0.0.1: /bin/sleep did not finish "
       "within 1 seconds (TokenTimeout); it was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    WriteFile(dir_ / "r.reg", Settings(server_->Address(), TlsLogin() + "\"AuthMethod\"=\"XOAUTH2\"\r\n" + c.timeout +
                                                               "\"TokenCommand\"=\"" + c.command + "\"\r\n"));
    std::string reason;
    EXPECT_FALSE(Send(&reason));
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_TRUE(AuthLog().empty());
}

class BuiltInRefresh : public OAuthLogin {
 protected:
  void SetUp() override {
    OAuthLogin::SetUp();
    provider_ = std::make_unique<test::OAuthProvider>(cert_, "client-7", "secret-of-client-7", "rt-first");
    StartServer(provider_->Tokens());
    ASSERT_EQ(::mkdir((dir_ / "state").c_str(), 0700), 0);
    WriteFile(dir_ / "state/relay.refresh", "rt-first\n");
    WriteFile(dir_ / "client.secret", "secret-of-client-7\n");
    for (const char* f : {"state/relay.refresh", "client.secret"}) ASSERT_EQ(::chmod((dir_ / f).c_str(), 0600), 0);
    relayValues_ = TlsLogin() + "\"OAuthTokenUrl\"=\"" + provider_->Url("/token") +
                   "\"\r\n"
                   "\"OAuthClientId\"=\"client-7\"\r\n"
                   "\"OAuthClientSecretFile\"=\"" +
                   (dir_ / "client.secret") +
                   "\"\r\n"
                   "\"OAuthRefreshTokenFile\"=\"" +
                   (dir_ / "state/relay.refresh") + "\"\r\n";
    WriteFile(dir_ / "r.reg", Settings(server_->Address(), relayValues_));
  }

  // No token or secret in any file the test can find but the two files
  // meant to hold them, nor in a reason.
  void NothingSecretLeft() {
    std::vector<std::string> secrets = provider_->IssuedSecrets();
    secrets.push_back("secret-of-client-7");
    const std::string current = ReadFile(dir_ / "state/relay.refresh");
    for (const std::string& folder : {dir_.Path(), server_->Folder()}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path();
        const std::string text = ReadFile(path);
        for (const std::string& secret : secrets) {
          if (path == dir_ / "client.secret" || (path == dir_ / "state/relay.refresh" && text == current)) continue;
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
        }
      }
    }
    for (const std::string& reason : reasons_)
      for (const std::string& secret : secrets) EXPECT_EQ(reason.find(secret), std::string::npos) << reason;
  }

  size_t Refreshes() const {
    size_t n = 0;
    for (const std::string& g : provider_->Grants()) n += g == "refresh ok" ? 1 : 0;
    return n;
  }

  std::unique_ptr<test::OAuthProvider> provider_;
  std::string relayValues_;
};

// Three messages use one token; a token the server voids is refused, then
// refreshed once and the login tried again on the same connection.
TEST_F(BuiltInRefresh, ThreeMessagesOneTokenAndARefusedTokenRefreshedOnce) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Send()) << reasons_.back();
  EXPECT_EQ(server_->WaitMessages(3).size(), 3u);
  EXPECT_EQ(provider_->Grants(), std::vector<std::string>{"refresh ok"});
  EXPECT_EQ(AuthLog(), std::vector<std::string>(3, "OAUTHBEARER inline ok"));

  provider_->RevokeAccessTokens();
  EXPECT_TRUE(Send()) << reasons_.back();
  EXPECT_EQ(server_->WaitMessages(4).size(), 4u);
  EXPECT_EQ(Refreshes(), 2u);
  EXPECT_EQ(AuthLog().at(3), "OAUTHBEARER inline refused answered");
  EXPECT_EQ(AuthLog().at(4), "OAUTHBEARER inline ok");
  EXPECT_THAT(ReadFile(dir_ / "transcript.log"), HasSubstr("trying once more with a new access token"));

  // Refused again after the refresh: the attempt fails, temporarily, with
  // the server's reply; one refresh only.
  StartServer(dir_ / "no-tokens");
  WriteFile(dir_ / "r.reg", Settings(server_->Address(), relayValues_));
  std::string reason;
  EXPECT_FALSE(Send(&reason));
  EXPECT_EQ(reason, "535 5.7.8 Token not accepted");
  EXPECT_EQ(Refreshes(), 3u);
  EXPECT_EQ(AuthLog(),
            (std::vector<std::string>{"OAUTHBEARER inline refused answered", "OAUTHBEARER inline refused answered"}));
  NothingSecretLeft();
}

// A token near the end of its life is replaced before the login, so the
// server never sees it refused. The token ages on a clock of the test's
// own; the provider's tokens stay good for ten minutes of real time.
TEST_F(BuiltInRefresh, ExpiredTokenIsRefreshedBeforeTheLogin) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> aged{0};  // seconds
  SetOAuthTokenClock([&] { return start + std::chrono::seconds(aged.load()); });
  provider_->SetLifetime(600);  // used for 540 s
  EXPECT_TRUE(Send()) << reasons_.back();
  aged = 539;
  EXPECT_TRUE(Send()) << reasons_.back();
  EXPECT_EQ(Refreshes(), 1u);
  aged = 541;
  EXPECT_TRUE(Send()) << reasons_.back();
  SetOAuthTokenClock({});
  EXPECT_EQ(server_->WaitMessages(3).size(), 3u);
  EXPECT_EQ(Refreshes(), 2u);
  EXPECT_EQ(AuthLog(), std::vector<std::string>(3, "OAUTHBEARER inline ok"));
  NothingSecretLeft();
}

// A rotated refresh token is written back (mode 0600, by replacement) and
// used next time; a refused refresh fails the attempt for now with the
// endpoint's error text.
TEST_F(BuiltInRefresh, RotatedRefreshTokenWrittenBackAndARefusedRefreshFailsTemporarily) {
  provider_->SetRotation(true);
  EXPECT_TRUE(Send()) << reasons_.back();
  const std::string rotated = provider_->RefreshToken();
  ASSERT_NE(rotated, "rt-first");
  EXPECT_EQ(ReadFile(dir_ / "state/relay.refresh"), rotated + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state/relay.refresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the token file and its lock are in the folder: no temporary left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "state")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"relay.refresh", "relay.refresh.lock"}));

  provider_->RevokeAccessTokens();
  EXPECT_TRUE(Send()) << reasons_.back();  // refreshed with the rotated token
  EXPECT_EQ(Refreshes(), 2u);
  EXPECT_EQ(ReadFile(dir_ / "state/relay.refresh"), provider_->RefreshToken() + "\n");

  // The provider voids the grant: the refresh is refused.
  WriteFile(provider_->Folder() + "/refresh", "rt-someone-else");
  provider_->RevokeAccessTokens();
  std::string reason;
  EXPECT_FALSE(Send(&reason));
  EXPECT_EQ(reason, "The token endpoint " + provider_->Url("/token") +
                        " of HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\127.0.0.1 refused the refresh: "
                        "invalid_grant: Token has been expired or revoked. (HTTP 400)");
  EXPECT_EQ(server_->WaitMessages(2).size(), 2u);
  NothingSecretLeft();
}

// Workers of one login that need a token at once, or were refused the same
// one, wait for one refresh; with rotating refresh tokens a second refresh
// with the old token would be refused.
TEST_F(BuiltInRefresh, OneRefreshAtATimePerLogin) {
  provider_->SetRotation(true);
  TOAuthLogin login;
  login.where = "Relays\\127.0.0.1";
  login.tokenUrl = provider_->Url("/token");
  login.clientId = "client-7";
  login.clientSecretFile = dir_ / "client.secret";
  login.refreshTokenFile = dir_ / "state/relay.refresh";
  login.caFile = cert_.certFile;
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh);
    const std::string before = refresh ? OAuthAccessToken(login, "", false) : std::string();
    std::vector<std::string> got(4);
    std::vector<std::thread> workers;
    workers.reserve(got.size());
    for (auto& token : got) workers.emplace_back([&] { token = OAuthAccessToken(login, before, refresh); });
    for (auto& w : workers) w.join();
    for (const auto& token : got) EXPECT_EQ(token, got[0]);
    EXPECT_NE(got[0], before);
  }
  EXPECT_EQ(provider_->Grants(), (std::vector<std::string>{"refresh ok", "refresh ok"}));
  EXPECT_EQ(ReadFile(dir_ / "state/relay.refresh"), provider_->RefreshToken() + "\n");
}

}  // namespace
}  // namespace tw
