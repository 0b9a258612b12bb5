// tarnwick-queue --oauth-authorize against a fake provider of our own: the
// authorization-code grant with PKCE and a loopback redirect (the test plays
// the browser), and the device grant (the test approves the code as the user
// would on another device). The refresh token lands in the relay's file,
// mode 0600, and nowhere else.
#include "mailer/OAuthAuthorize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using testing::HasSubstr;

// Fetches a URL as a browser would, following the provider's redirect to
// the loopback address; the page's text, or the error.
test::CommandOutcome Browse(const std::string& url, const std::string& caFile) {
  return test::RunCommand({"/usr/bin/python3", "-c",
                           "import ssl, sys, urllib.request, urllib.error\n"
                           "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                           "try:\n"
                           "    print(urllib.request.urlopen(sys.argv[1], context=ctx, timeout=20).read().decode())\n"
                           "except urllib.error.HTTPError as e:\n"
                           "    print(e.code, e.read().decode())\n",
                           url, caFile});
}

class OAuthAuthorize : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::MakeTestCertificate(dir_.Path(), "localhost", "DNS:localhost,IP:127.0.0.1");
    provider_ = std::make_unique<test::OAuthProvider>(cert_, "desktop-1", "-", "rt-none-yet");
    ASSERT_EQ(::mkdir((dir_ / "state").c_str(), 0700), 0);
    test::WriteFile(dir_ / "r.reg",
                    "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\gmail]\r\n"
                    "\"Host\"=\"smtp.gmail.com:587\"\r\n\"User\"=\"ann@example.org\"\r\n"
                    "\"CAFile\"=\"" +
                        cert_.certFile +
                        "\"\r\n"
                        "\"OAuthAuthorizeUrl\"=\"" +
                        provider_->Url("/authorize") +
                        "\"\r\n"
                        "\"OAuthDeviceUrl\"=\"" +
                        provider_->Url("/device") +
                        "\"\r\n"
                        "\"OAuthTokenUrl\"=\"" +
                        provider_->Url("/token") +
                        "\"\r\n"
                        "\"OAuthClientId\"=\"desktop-1\"\r\n\"OAuthScope\"=\"https://mail.google.com/\"\r\n"
                        "\"OAuthRefreshTokenFile\"=\"" +
                        (dir_ / "state/gmail.refresh") + "\"\r\n");
  }

  std::unique_ptr<test::ChildProcess> Authorize(std::vector<std::string> extra) {
    std::vector<std::string> args = {TW_QUEUE_COMMAND, "--oauth-authorize", "gmail", "--wait", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<test::ChildProcess>(
        args, std::map<std::string, std::optional<std::string>>{{"TARNWICK_REGISTRY", dir_ / "r.reg"}});
  }

  // The address the program asks the person to open.
  static std::string AddressIn(const std::string& output) {
    const size_t at = output.find("\n  https://");
    if (at == std::string::npos) return "";
    return output.substr(at + 3, output.find('\n', at + 3) - at - 3);
  }

  // The refresh token is in its file, mode 0600, and in nothing the program
  // printed.
  void RefreshTokenStored(const test::ChildProcess& run) {
    const std::string token = provider_->RefreshToken();
    EXPECT_EQ(ReadFile(dir_ / "state/gmail.refresh"), token + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "state/gmail.refresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(run.Output().find(token), std::string::npos) << run.Output();
    EXPECT_THAT(run.Output(), HasSubstr("The refresh token of Relays\\gmail is in " + (dir_ / "state/gmail.refresh")));
  }

  test::TempDir dir_;
  test::TestCertificate cert_;
  std::unique_ptr<test::OAuthProvider> provider_;
};

TEST_F(OAuthAuthorize, BrowserGrantWithPkceAndALoopbackRedirect) {
  auto run = Authorize({});
  ASSERT_TRUE(run->WaitForOutput("Waiting for the browser", 10000)) << run->Output();
  const std::string url = AddressIn(run->Output());
  ASSERT_EQ(url.rfind(provider_->Url("/authorize") +
                          "?response_type=code&client_id=desktop-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                      0),
            0u)
      << url;
  EXPECT_THAT(url, HasSubstr("&scope=https%3A%2F%2Fmail.google.com%2F&"));
  EXPECT_THAT(url, HasSubstr("&code_challenge_method=S256&"));
  EXPECT_THAT(url, HasSubstr("&login_hint=ann%40example.org"));
  const auto page = Browse(url, cert_.certFile);
  EXPECT_THAT(page.out, HasSubstr("Tarnwick has the authorization. You may close this window.")) << page.err;
  EXPECT_EQ(run->WaitExit(20000), 0) << run->Output();
  // The provider issued the token only for the verifier of the challenge.
  EXPECT_EQ(provider_->Grants(), (std::vector<std::string>{"authorize scope=https://mail.google.com/", "code ok"}));
  RefreshTokenStored(*run);
}

// An answer that does not carry this authorization's state is refused and
// nothing is stored; so is a provider's refusal.
TEST_F(OAuthAuthorize, BrowserAnswersThatDoNotBelongAreRefused) {
  struct Case {
    const char* query;
    const char* reason;
  } cases[] = {
      {"?code=forged&state=wrong", "does not carry the state of this authorization"},
      {"?error=access_denied&error_description=The+user+said+no&state=STATE",
       "The provider refused the authorization: access_denied: The user said no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto run = Authorize({});
    ASSERT_TRUE(run->WaitForOutput("Waiting for the browser", 10000)) << run->Output();
    const std::string url = AddressIn(run->Output());
    const size_t from = url.find("redirect_uri=") + 13;
    std::string redirect = url.substr(from, url.find('&', from) - from);
    for (auto [code, ch] : {std::pair{"%3A", ':'}, std::pair{"%2F", '/'}})
      for (size_t at; (at = redirect.find(code)) != std::string::npos;) redirect.replace(at, 3, 1, ch);
    const size_t s = url.find("&state=") + 7;
    std::string query = c.query;
    if (const size_t at = query.find("STATE"); at != std::string::npos)
      query.replace(at, 5, url.substr(s, url.find('&', s) - s));
    Browse(redirect + query, cert_.certFile);
    EXPECT_EQ(run->WaitExit(20000), 1) << run->Output();
    EXPECT_THAT(run->Output(), HasSubstr(c.reason));
    EXPECT_FALSE(test::FileExists(dir_ / "state/gmail.refresh"));
  }
}

TEST_F(OAuthAuthorize, DeviceGrantPollsUntilTheUserApproves) {
  auto run = Authorize({"--device"});
  ASSERT_TRUE(run->WaitForOutput("and enter the code WDJB-MJHT", 10000)) << run->Output();
  EXPECT_THAT(run->Output(), HasSubstr("open " + provider_->Url("/device") + " and enter"));
  // Approved once the program has been told to wait and to slow down.
  for (int i = 0; i < 400; ++i) {
    const auto g = provider_->Grants();
    if (std::find(g.begin(), g.end(), "device slow_down") != g.end()) break;
    ASSERT_FALSE(run->WaitExit(50)) << run->Output();
  }
  EXPECT_THAT(Browse(provider_->Url("/device/approve?user_code=WDJB-MJHT"), cert_.certFile).out, HasSubstr("true"));
  EXPECT_EQ(run->WaitExit(30000), 0) << run->Output();
  const auto grants = provider_->Grants();
  EXPECT_EQ(grants.front(), "device start scope=https://mail.google.com/");
  EXPECT_EQ(grants.back(), "device ok");
  RefreshTokenStored(*run);
}

TEST(OAuthAuthorizeParts, PkceChallengeIsTheBase64UrlOfTheVerifiersSha256) {
  // RFC 7636 appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Url(""), "");
}

}  // namespace
}  // namespace tw
