// The relay taken from the settings at each send for messages whose
// producer named no host: sender and domain rules of SenderRelays, relay
// profiles with their own login, RelayHost, and a changed file read again.
#include "mailer/RelayChoice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mailer/Mailer.h"
#include "platform/SettingsStore.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::TempDir;
using test::WriteFile;
using testing::HasSubstr;

const std::string kHead =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n";
const std::string kSenders = "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\SenderRelays]\r\n";
std::string RelayKey(const std::string& name) {
  return "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\" + name + "]\r\n";
}

TEST(RelayChoice, SenderThenDomainThenRelayHost) {
  TempDir dir;
  WriteFile(dir / "r.reg", kHead + "\"RelayHost\"=\"default.example, backup.example\"\r\n" + kSenders +
                               "\"@one.example\"=\"mx.one.example:2525\"\r\n"
                               "\"b@two.example\"=\"Work\"\r\n"
                               "\"@two.example\"=\"mx.two.example\"\r\n"
                               "\"c@two.example\"=\"plain.example\"\r\n" +
                               RelayKey("work") +
                               "\"Host\"=\"smtp.work.example:587;smtp2.work.example\"\r\n"
                               "\"User\"=\"b@two.example\"\r\n" +
                               RelayKey("plain.example") + "\"TLS\"=\"Off\"\r\n");
  const TRelaySnapshot s = ReadRelaySnapshot(TRegistry(dir / "r.reg"));
  struct Case {
    const char* sender;
    const char* hosts;
    const char* profile;
    const char* rule;
  } cases[] = {
      {"a@one.example", "mx.one.example:2525", "", "SenderRelays \"@one.example\""},
      {"A@ONE.Example", "mx.one.example:2525", "", "SenderRelays \"@one.example\""},
      // The exact address wins over its domain; a profile brings its hosts.
      {"b@two.example", "smtp.work.example:587;smtp2.work.example", "Work", "SenderRelays \"b@two.example\""},
      {"x@two.example", "mx.two.example", "", "SenderRelays \"@two.example\""},
      // A relay key without Host names its host itself.
      {"c@two.example", "plain.example", "plain.example", "SenderRelays \"c@two.example\""},
      {"d@three.example", "default.example, backup.example", "", "RelayHost"},
      {"", "default.example, backup.example", "", "RelayHost"},
      {"one.example", "default.example, backup.example", "", "RelayHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    const TRelayRoute r = s.RouteFor(c.sender);
    EXPECT_EQ(r.hosts, c.hosts);
    EXPECT_EQ(r.profile, c.profile);
    EXPECT_EQ(r.rule, c.rule);
  }
  // A profile's values stand in for its host's own key, over the defaults.
  EXPECT_EQ(s.table.For("smtp.work.example", {}, "Work").user, "b@two.example");
  EXPECT_EQ(s.table.For("smtp.work.example").user, "");
}

TEST(RelayChoice, AChangedFileIsReadAgainAnUnchangedOneIsNot) {
  TempDir dir;
  WriteFile(dir / "r.reg", kHead + "\"RelayHost\"=\"old.example\"\r\n");
  TLiveRelaySettings live(dir / "r.reg");
  const auto first = live.Current();
  EXPECT_EQ(first->relayHost, "old.example");
  EXPECT_EQ(live.Current(), first);  // the same reading while the file stays as it is
  WriteFile(dir / "r.reg", kHead + "\"RelayHost\"=\"new.example:26\"\r\n");
  EXPECT_EQ(live.Current()->RouteFor("a@b.example").hosts, "new.example:26");
  ::unlink((dir / "r.reg").c_str());
  EXPECT_EQ(live.Current()->RouteFor("a@b.example").hosts, "");
}

// Mail from a@one.example goes to the first relay, from b@two.example to the
// second with its own login over TLS, from anyone else to RelayHost; a
// message that names its own host keeps it.
TEST(RelayChoice, TwoRelaysChosenBySender) {
  TempDir dir;
  const test::TestCertificate cert = test::MakeTestCertificate(dir.Path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  test::AiosmtpdServer one;
  test::AiosmtpdOptions withLogin = test::TlsServerOptions("starttls", cert);
  withLogin.auth = "b@two.example:secret-of-b";
  test::AiosmtpdServer two(withLogin);
  test::AiosmtpdServer fallback;
  WriteFile(dir / "b.pw", "secret-of-b\n");
  ASSERT_EQ(::chmod((dir / "b.pw").c_str(), 0600), 0);
  WriteFile(dir / "r.reg", kHead + "\"RelayHost\"=\"" + fallback.Address() + "\"\r\n" + kSenders +
                               "\"@one.example\"=\"" + one.Address() +
                               "\"\r\n"
                               "\"b@two.example\"=\"b-at-two\"\r\n" +
                               RelayKey("b-at-two") + "\"Host\"=\"" + two.Address() +
                               "\"\r\n"
                               "\"TLS\"=\"Required\"\r\n\"CAFile\"=\"" +
                               cert.certFile +
                               "\"\r\n"
                               "\"User\"=\"b@two.example\"\r\n\"PasswordFile\"=\"" +
                               (dir / "b.pw") + "\"\r\n");
  auto live = std::make_shared<TLiveRelaySettings>(dir / "r.reg");
  auto send = [&](const std::string& from, const std::string& host) {
    TCustomMailer m;
    m.FromAddress = from;
    m.ToAddresses.Add("rcpt@example.org", "");
    m.Subject = "from " + from;
    m.BodyText = {"body"};
    m.TimeOut = 20;
    m.RemoteHost = host;
    m.RelaySource = live;
    EXPECT_TRUE(m.SendMail()) << from << ": " << m.LastResponse;
  };
  send("a@one.example", "");
  send("b@two.example", "");
  send("c@two.example", "");
  send("a@one.example", fallback.Address());
  const auto atOne = one.WaitMessages(1);
  const auto atTwo = two.WaitMessages(1);
  const auto atFallback = fallback.WaitMessages(2);
  ASSERT_EQ(atOne.size(), 1u);
  ASSERT_EQ(atTwo.size(), 1u);
  ASSERT_EQ(atFallback.size(), 2u);
  EXPECT_EQ(atOne[0].mailFrom, "a@one.example");
  EXPECT_EQ(atTwo[0].mailFrom, "b@two.example");
  EXPECT_EQ(atFallback[0].mailFrom, "c@two.example");
  EXPECT_EQ(atFallback[1].mailFrom, "a@one.example");

  // Without RelayHost a sender no rule names has no relay, and says why.
  WriteFile(dir / "r.reg", kHead);
  TCustomMailer m;
  m.FromAddress = "c@two.example";
  m.ToAddresses.Add("rcpt@example.org", "");
  m.BodyText = {"body"};
  m.RelaySource = live;
  EXPECT_FALSE(m.SendMail());
  EXPECT_EQ(m.LastResponse, "No relay for c@two.example: RelayHost is not set in " + (dir / "r.reg"));
}

}  // namespace
}  // namespace tw
