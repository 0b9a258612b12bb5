/*
 * Checks how the settings for one relay are put together and handed to an SMTP client. Each test
 * writes a settings file into a temporary folder or fills in the settings by hand.
 * TRelayTable::Read loads the file, For merges the defaults, the relay's own key and any overrides
 * for one host, and ApplyRelaySettings then finds the password and fills the client. Bad values
 * and refused passwords arrive as ERelaySettingError. File modes must be set before the table is
 * read, because reading already records refusals.
 */
#include "mailer/RelaySettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/SettingsStore.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::TempDir;
using test::WriteFile;
using testing::HasSubstr;

// Defaults under the service's key, and two relays of their own.
const char* kStore =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
    "\"QuePath\"=\"/var/spool/tarnwick\"\r\n"
    "\"TLS\"=\"Required\"\r\n"
    "\"CAFile\"=\"/nonexistent/tarnwick-test/ca.pem\"\r\n"
    "\"HeloName\"=\"client.example.org\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\Smtp.Example.Com]\r\n"
    "\"TLS\"=\"implicit\"\r\n"
    "\"User\"=\"alice\"\r\n"
    "\"PasswordFile\"=\"/nonexistent/tarnwick-test/alice.pw\"\r\n"
    "\"AllowPlainAuth\"=dword:00000001\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\old.example.com]\r\n"
    "\"TLS\"=\"Off\"\r\n"
    "\"Greeting\"=\"HELO\"\r\n"
    "\"HeloName\"=\"\"\r\n";

// Each value is settled by itself, not a whole layer at a time. smtp.example.com takes its TLS
// mode and user from its own key but the CA file and HELO name from the defaults. With the command
// line on top, the mode becomes Opportunistic and the user bob, while alice's password file stays.
TEST(RelaySettings, RelayKeysOverDefaultsAndTheCommandLineOverBoth) {
  TempDir dir;
  WriteFile(dir / "r.reg", kStore);
  const TRelayTable table = TRelayTable::Read(TRegistry(dir / "r.reg"));
  // Just two fields are set; the others stay unset and let the lower layers through.
  TRelayValues commandLine;
  commandLine.tls = "Opportunistic";
  commandLine.user = "bob";

  struct Case {
    const char* host;
    // Points at one of the two locals around it, so both must outlive the table of cases.
    const TRelayValues* overrides;
    TTlsMode tls;
    const char* caFile;
    const char* user;
    const char* passwordFile;
    bool allowPlainAuth;
    const char* heloName;
    bool heloGreeting;
  };
  const TRelayValues none;
  const Case cases[] = {
      {"other.example.net", &none, TTlsMode::kRequired, "/nonexistent/tarnwick-test/ca.pem", "", "", false,
       "client.example.org", false},
      // The key's name compares without regard to case.
      {"smtp.example.com", &none, TTlsMode::kImplicit, "/nonexistent/tarnwick-test/ca.pem", "alice",
       "/nonexistent/tarnwick-test/alice.pw", true, "client.example.org", false},
      {"old.example.com", &none, TTlsMode::kOff, "/nonexistent/tarnwick-test/ca.pem", "", "", false, "", true},
      {"smtp.example.com", &commandLine, TTlsMode::kOpportunistic, "/nonexistent/tarnwick-test/ca.pem", "bob",
       "/nonexistent/tarnwick-test/alice.pw", true, "client.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const TRelaySettings s = table.For(c.host, *c.overrides);
    // The store spells the mode "implicit" in lower case and it still gives kImplicit, so mode
    // names are matched without regard to case.
    EXPECT_EQ(s.tls, c.tls);
    EXPECT_EQ(s.caFile, c.caFile);
    EXPECT_EQ(s.user, c.user);
    EXPECT_EQ(s.passwordFile, c.passwordFile);
    EXPECT_EQ(s.allowPlainAuth, c.allowPlainAuth);
    EXPECT_EQ(s.heloName, c.heloName);
    EXPECT_EQ(s.heloGreeting, c.heloGreeting);
  }
  // This store holds no password of its own, so reading it leaves nothing to refuse.
  EXPECT_TRUE(table.Refusals().empty());

  // Without any settings: opportunistic TLS, EHLO, no AUTH.
  const TRelaySettings plain = TRelayTable().For("mail.example.org");
  // A table that read nothing still answers for a host, with the built-in defaults.
  EXPECT_EQ(plain.tls, TTlsMode::kOpportunistic);
  EXPECT_FALSE(plain.heloGreeting);
  EXPECT_EQ(plain.user, "");
}

// A misspelt mode must stop the relay, not fall back to a default that might be weaker than the
// one intended.
TEST(RelaySettings, UnknownModesNameTheSetting) {
  TempDir dir;
  WriteFile(dir / "r.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\a.example]\r\n\"TLS\"=\"Requried\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\b.example]\r\n\"Greeting\"=\"HI\"\r\n");
  // Reading stands outside the try block: a bad value in one relay's key does not stop the table
  // from loading, and comes up once that relay is asked for.
  const TRelayTable table = TRelayTable::Read(TRegistry(dir / "r.reg"));
  try {
    table.For("a.example");
    // Reached only when For returns, which means the misspelt mode went through.
    ADD_FAILURE() << "accepted";
  } catch (const ERelaySettingError& e) {
    EXPECT_EQ(e.Message(),
              "Setting HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\a.example TLS has an unknown value "
              "'Requried' (Off, Opportunistic, Required or Implicit)");
  }
  EXPECT_THROW(table.For("b.example"), ERelaySettingError);
}

// TokenTimeout: the relay's value within the table's range, else the
// table's default, as the check at start reports it.
TEST(RelaySettings, TokenTimeoutOutsideItsRangeTakesTheDefault) {
  TempDir dir;
  // Each pair holds the line added to the relay's key and the timeout expected in the end. 5 is in
  // range and kept; 0 and 99999 are outside it and give 30, as does leaving the line out.
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 30},
      {"\"TokenTimeout\"=dword:00000005\r\n", 5},
      {"\"TokenTimeout\"=dword:00000000\r\n", 30},
      {"\"TokenTimeout\"=dword:0001869f\r\n", 30},  // 99999
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    // The line goes last so that it belongs to the key of a.example, the section still open at
    // that point.
    WriteFile(dir / "r.reg", std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\a.example]\r\n"
                                         "\"TokenCommand\"=\"/bin/echo t\"\r\n") +
                                 line);
    EXPECT_EQ(TRelayTable::Read(TRegistry(dir / "r.reg")).For("a.example").tokenTimeout, want);
  }
}

// A password: from a file its owner alone may read, or from the settings
// file when that one is its owner's alone; every refusal says why and never
// holds the password.
TEST(RelaySettings, PasswordsAndWhereTheyMayComeFrom) {
  TempDir dir;
  // Kept in a variable because the checks below search every message for it.
  const std::string secret = "Pw-from-store-77";
  WriteFile(dir / "r.reg", std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\mx.example]\r\n"
                                       "\"User\"=\"alice\"\r\n\"Password\"=\"") +
                               secret + "\"\r\n");
  // The second line shows that the password ends at the first newline.
  WriteFile(dir / "pw", "file-secret-1\nsecond line ignored\n");
  struct Case {
    // The modes of the settings file and of the password file vary separately, since each is
    // judged by itself.
    mode_t storeMode, fileMode;
    bool useFile;
    const char* password;  // nullptr: refused
    const char* says;
  };
  const Case cases[] = {
      {0600, 0600, false, "Pw-from-store-77", ""},
      {0644, 0600, false, nullptr, "may be read by others than its owner (mode 0644); use PasswordFile"},
      {0644, 0600, true, "file-secret-1", ""},
      {0600, 0640, true, nullptr, "may be read by others than its owner (mode 0640); make it mode 0600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.storeMode) + " " + std::to_string(c.fileMode));
    // Both modes are set before the table is read, as the settings file's mode decides during the
    // reading whether its Password is refused.
    ASSERT_EQ(::chmod((dir / "r.reg").c_str(), c.storeMode), 0);
    ASSERT_EQ(::chmod((dir / "pw").c_str(), c.fileMode), 0);
    const TRelayTable table = TRelayTable::Read(TRegistry(dir / "r.reg"));
    // The refusal depends on the settings file alone. The third case still records one, although
    // its password file lets the login go ahead.
    EXPECT_EQ(table.Refusals().size(), c.storeMode == 0600 ? 0u : 1u);
    TRelayValues overrides;
    // A password file takes precedence over a Password in the store: with both readable by their
    // owner alone, the last case is still refused for the file's mode 0640.
    if (c.useFile) overrides.passwordFile = dir / "pw";
    TmsSMTP smtp;
    try {
      ApplyRelaySettings(table.For("mx.example", overrides), smtp);
      // Getting here means the password was accepted, so a case that expects a refusal fails. It
      // also keeps the null pointer out of the string comparison that follows.
      ASSERT_NE(c.password, nullptr);
      EXPECT_EQ(smtp.Password, c.password);
      EXPECT_EQ(smtp.User, "alice");
    } catch (const ERelaySettingError& e) {
      ASSERT_EQ(c.password, nullptr) << e.Message();
      EXPECT_THAT(e.Message(), HasSubstr(c.says));
      // The message must name the file that caused the refusal, so that the right one gets
      // corrected.
      EXPECT_THAT(e.Message(), HasSubstr(c.useFile ? dir / "pw" : dir / "r.reg"));
      EXPECT_EQ(e.Message().find(secret), std::string::npos);
      // A refusal leaves the client without a password. The client is new for each case, so
      // nothing carries over.
      EXPECT_EQ(smtp.Password, "");
    }
    for (const std::string& refusal : table.Refusals()) EXPECT_EQ(refusal.find(secret), std::string::npos);
  }
  // A user without any password is refused before the connection.
  TmsSMTP smtp;
  // Filled in by hand, without a table, to give a user and no source for the password.
  TRelaySettings s;
  s.host = "mx.example";
  s.user = "carol";
  try {
    ApplyRelaySettings(s, smtp);
    ADD_FAILURE() << "accepted";
  } catch (const ERelaySettingError& e) {
    EXPECT_EQ(e.Message(), "No password for carol at mx.example: set PasswordFile for the relay");
  }
}

// The administrator's password file may be a link (a mounted secret) or a
// pipe (a password manager's output); the mode check stays for the regular
// file a link leads to.
TEST(RelaySettings, PasswordFileMayBeALinkOrAPipe) {
  TempDir dir;
  WriteFile(dir / "secret", "linked-secret\n");
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  WriteFile(dir / "open", "open-secret\n");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0644), 0);
  // One link leads to a file of mode 0600 and the other to one of mode 0644, so the outcome
  // depends on the target and not on being a link.
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "open").c_str(), (dir / "open-link").c_str()), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The 13 bytes are the text and its newline, few enough to fit the pipe's buffer, so the write
  // does not wait for a reader. Closing the write end afterwards lets the reader see the end of
  // the data.
  ASSERT_EQ(::write(p[1], "piped-secret\n", 13), 13);
  ::close(p[1]);
  struct Case {
    std::string file;
    const char* password;  // nullptr: refused
  } cases[] = {
      {dir / "link", "linked-secret"},
      {"/proc/self/fd/" + std::to_string(p[0]), "piped-secret"},
      {dir / "open-link", nullptr},
  };
  // The pipe is reached by a path under /proc/self/fd, so its read end has to stay open until the
  // loop is over. Its content can be read just once, which one case does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TRelaySettings s;
    s.host = "mx.example";
    s.user = "alice";
    s.passwordFile = c.file;
    TmsSMTP smtp;
    try {
      ApplyRelaySettings(s, smtp);
      ASSERT_NE(c.password, nullptr);
      EXPECT_EQ(smtp.Password, c.password);
    } catch (const ERelaySettingError& e) {
      ASSERT_EQ(c.password, nullptr) << e.Message();
      // Mode 0644 belongs to the file the link leads to, which shows that the check follows the
      // link.
      EXPECT_THAT(e.Message(), HasSubstr("may be read by others than its owner (mode 0644)"));
    }
  }
  ::close(p[0]);
}

}  // namespace
}  // namespace tw
