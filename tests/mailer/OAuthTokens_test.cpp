// The pieces of the built-in OAuth2 refresh that need no peer: how long a
// token is used, the token endpoint's JSON, and secrets kept out of texts.
#include "mailer/OAuthTokens.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mailer/TokenCommand.h"
#include "support/TempDir.h"

namespace tw {
namespace {

TEST(OAuthTokens, UsedUntilTheLastTenthOfItsLifeAtMostTheLastMinute) {
  using std::chrono::milliseconds;
  const std::pair<long, long> cases[] = {
      {3600, 3540000}, {600, 540000}, {100, 90000}, {2, 1800}, {0, 0}, {-5, 0},
  };
  for (const auto& [life, used] : cases) EXPECT_EQ(TokenUseTime(life), milliseconds(used)) << life;
}

TEST(OAuthTokens, ReadsTheEndpointsJson) {
  const auto json = ParseJsonObject(
      " {\"access_token\":\"ya29.a\\/b\\u00e9\\ud83d\\ude00\",\"expires_in\": 3599,\"scope\":\"x y\","
      "\"nested\":{\"a\":[1,\"}\"]},\"ok\":true,\"none\":null} ");
  EXPECT_EQ(json.at("access_token"), "ya29.a/b\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(json.at("expires_in"), "3599");
  EXPECT_EQ(json.at("nested"), "{\"a\":[1,\"}\"]}");
  EXPECT_EQ(json.at("ok"), "true");
  EXPECT_EQ(json.at("none"), "null");
  for (const char* bad : {"", "[]", "{\"a\":}", "{\"a\":\"open}", "{} trailing", "<html>"})
    EXPECT_THROW(ParseJsonObject(bad), ETokenError) << bad;
}

TEST(OAuthTokens, EndpointErrorsNameTheErrorAndNeverASecret) {
  const std::vector<std::string> secrets = {"rt-secret-1", "cs-2"};
  struct Case {
    THttpReply reply;
    const char* text;
  } cases[] = {
      {{400, "{\"error\":\"invalid_grant\",\"error_description\":\"Bad rt-secret-1.\"}"},
       "invalid_grant: Bad ****. (HTTP 400)"},
      {{401, "{\"error\":\"invalid_client\"}"}, "invalid_client (HTTP 401)"},
      {{502, "<html>\r\nBad gateway cs-2\r\n</html>"}, "<html>  Bad gateway ****  </html> (HTTP 502)"},
      {{500, ""}, "no error text (HTTP 500)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointError(c.reply, secrets), c.text);
  EXPECT_EQ(UrlEncode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

TEST(OAuthTokens, ReplacesTheTokenFileWithModeOwnerOnly) {
  test::TempDir dir;
  test::WriteFile(dir / "t", "old\n");
  ASSERT_EQ(::chmod((dir / "t").c_str(), 0644), 0);
  ReplaceSecretFile(dir / "t", "new\n");
  EXPECT_EQ(test::ReadFile(dir / "t"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  try {
    ReplaceSecretFile(dir / "missing/t", "x");
    ADD_FAILURE() << "no error";
  } catch (const ETokenError& e) {
    EXPECT_THAT(e.Message(),
                testing::HasSubstr("OAuthRefreshTokenFile " + (dir / "missing/t") + " cannot be replaced"));
  }
}

// A new grant's token waits for a refresh that holds the login's lock file,
// so the refresh's rotated token of the old grant cannot land last. The
// stand-in refresh writes its token while it holds the lock, a moment after
// the store has started; with the store taking the lock the new grant's
// token is always the one left.
TEST(OAuthTokens, NewGrantWaitsForARunningRefresh) {
  test::TempDir dir;
  const std::string file = dir / "refresh";
  test::WriteFile(file, "old-grant\n");
  const int lockFd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  std::thread refresh([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ReplaceSecretFile(file, "rotated-old-grant\n");
    ::flock(lockFd, LOCK_UN);
  });
  StoreRefreshToken(file, "relay test", "new-grant");
  refresh.join();
  ::close(lockFd);
  EXPECT_EQ(test::ReadFile(file), "new-grant\n");
}

}  // namespace
}  // namespace tw
