// The table of known settings: the checks the service runs at start over a
// whole settings file, and the example settings file, which must list every
// setting with its default and check clean.
#include "mailer/KnownSettings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "base/StringUtils.h"
#include "mailer/SettingsCommand.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"

namespace tw {
namespace {

const std::string kExample = std::string(TW_MAILER_TEST_DIR) + "/../../config/registry.reg.example";
const std::string kManPage = std::string(TW_MAILER_TEST_DIR) + "/../../man/tarnwick.8";
const std::string kReadme = std::string(TW_MAILER_TEST_DIR) + "/../../README.md";
const std::string kHead = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n";
const std::string kRelayKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\smtp.example.com]";
const std::string kSendersKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\SenderRelays";
const std::string kSenders = "[" + kSendersKey + "]";

std::vector<TSettingProblem> Check(const test::TempDir& dir, const std::string& text) {
  test::WriteFile(dir / "r.reg", text);
  return CheckSettings(TRegistry(dir / "r.reg"));
}

// `;"Name"=...`: a value line commented out with its name in letters only.
bool CommentedValue(const std::string& line) {
  if (!line.starts_with(";\"")) return false;
  size_t end = 2;
  while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
  return end > 2 && line.compare(end, 2, "\"=") == 0;
}

TEST(KnownSettings, EachProblemOnceWithValueKeyAndFile) {
  test::TempDir dir;
  const std::string file = dir / "r.reg";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> said;  // each problem's text after "Setting "
    bool refuses = false;
  } cases[] = {
      {"clean values of every type",
       "\"QuePath\"=\"/q\"\n\"Threads\"=dword:00000010\n\"AllowPlainAuth\"=dword:00000001\n"
       "\"RelayHost\"=\"a.example.com:2525, [2001:db8::1]:25\"\n\"TLS\"=\"required\"\n\"Greeting\"=\"\"\n" +
           kRelayKey + "\n\"TLS\"=\"Implicit\"\n\"Greeting\"=\"HELO\"\n",
       {}},
      {"misspelt and unknown names",
       "\"Threds\"=dword:00000004\n\"Colour\"=\"blue\"\n",
       {"\"Threds\" in " + file + " is not a known setting (did you mean \"Threads\"?); it is ignored",
        "\"Colour\" in " + file + " is not a known setting; it is ignored"}},
      {"wrong types and forms",
       "\"Threads\"=\"4\"\n\"AllowPlainAuth\"=\"yes\"\n\"MaxTimeOut\"=dword:00000000\n\"EventLogging\"=\"both\"\n",
       {"\"Threads\"=\"4\" in " + file + " is not valid (a dword from 0 to 16); using the default 10",
        "\"AllowPlainAuth\"=\"yes\" in " + file + " is not valid (0 or 1); using the default 0",
        "\"MaxTimeOut\"=dword:00000000 in " + file + " is not valid (a dword from 1 to 3600); using the default 300",
        "\"EventLogging\"=\"both\" in " + file +
            " is not valid (one of \"Message Log\", \"NT Event Log\" or \"Both\"); using the default \"Message Log\""}},
      {"a clamped dword names the bound it takes",
       "\"Threads\"=dword:00000028\n",
       {"\"Threads\"=dword:00000028 in " + file + " is not valid (a dword from 0 to 16); using 16"}},
      {"host lists",
       "\"RelayHost\"=\"a.example.com:0\"\n",
       {"\"RelayHost\"=\"a.example.com:0\" in " + file +
        " is not valid ('a.example.com:0' has a port outside 1 to 65535); messages that name no host cannot be "
        "sent until it is mended"}},
      {"an IPv6 address without brackets",
       "\"RelayHost\"=\"2001:db8::1\"\n",
       {"\"RelayHost\"=\"2001:db8::1\" in " + file +
        " is not valid ('2001:db8::1': an IPv6 address goes in brackets ([2001:db8::1]:25)); messages that name no "
        "host cannot be sent until it is mended"}},
      {"a TLS mode it does not know refuses the start",
       kRelayKey + "\n\"TLS\"=\"Maybe\"\n\"Threads\"=dword:00000001\n",
       {"\"TLS\"=\"Maybe\" of " + kRelayKey + " in " + file +
            " is not valid (one of \"Off\", \"Opportunistic\", \"Required\" or \"Implicit\"); the service does not "
            "start until it is mended",
        "\"Threads\" of " + kRelayKey + " in " + file + " is not a setting a relay's own key may hold; it is ignored"},
       true},
      {"a relay's OAuth2 login and relay choice",
       kRelayKey +
           "\n\"Host\"=\"smtp.example.com:587\"\n\"AuthMethod\"=\"xoauth2\"\n"
           "\"TokenTimeout\"=dword:0000000a\n\"OAuthTokenUrl\"=\"https://o.example/token\"\n"
           "\"OAuthRefreshTokenFile\"=\"/var/lib/tarnwick/r\"\n" +
           kSenders + "\n\"@one.example\"=\"smtp.example.com\"\n\"b@two.example\"=\"mx.two.example:2525\"\n",
       {}},
      {"bad logins and sender relays",
       "\"OAuthScope\"=\"x\"\n" + kRelayKey +
           "\n\"AuthMethod\"=\"CRAM-MD5\"\n\"OAuthTokenUrl\"=\"http://o.example/token\"\n"
           "\"OAuthRefreshTokenFile\"=\"refresh\"\n" +
           kSenders + "\n\"one.example\"=\"a.example\"\n\"@two.example\"=\"a.example:0\"\n",
       {"\"OAuthScope\" in " + file + " is a setting of a relay's own key (Relays\\<name>) only; it is ignored",
        "\"AuthMethod\"=\"CRAM-MD5\" of " + kRelayKey + " in " + file +
            " is not valid (one of \"PLAIN\", \"LOGIN\", \"XOAUTH2\" or \"OAUTHBEARER\"); the service does not start "
            "until it is mended",
        "\"OAuthTokenUrl\"=\"http://o.example/token\" of " + kRelayKey + " in " + file +
            " is not valid (not an https:// URL); the relay's login cannot be used until it is mended",
        "\"OAuthRefreshTokenFile\"=\"refresh\" of " + kRelayKey + " in " + file +
            " is not valid (not a full path (it must begin with /)); the relay's login cannot be used until it is "
            "mended",
        "\"one.example\" of [" + kSendersKey + "] in " + file + " names no sender address or @domain; it is ignored",
        "\"@two.example\" of [" + kSendersKey + "] in " + file +
            " is not valid ('a.example:0' has a port outside 1 to 65535); mail from that sender cannot be sent until "
            "it is mended"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto problems = Check(dir, kHead + c.body);
    std::vector<std::string> said;
    bool refuses = false;
    for (const auto& p : problems) {
      said.push_back(p.text.substr(0, 8) == "Setting " ? p.text.substr(8) : p.text);
      refuses = refuses || p.refusesStart;
    }
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(refuses, c.refuses);
  }
}

TEST(KnownSettings, UnknownKeysBelowTheServiceKey) {
  test::TempDir dir;
  const auto problems =
      Check(dir, kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relay\\a]\n\"TLS\"=\"Off\"\n" +
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\a.example:25]\n");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].text, "Key [HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relay] in " + dir / "r.reg" +
                                  " is not a known key; it is ignored");
  EXPECT_NE(problems[1].text.find("Relays\\a.example:25] in " + dir / "r.reg" + " does not name a host"),
            std::string::npos);
}

// Every setting of the table is in the example, commented or not, in the
// service's key; with every line uncommented the file checks clean and each
// setting that has a default reads as that default.
TEST(KnownSettings, ExampleListsEverySettingWithItsDefault) {
  std::string example = test::ReadFile(kExample);
  ASSERT_FALSE(example.empty()) << kExample;
  EXPECT_TRUE(CheckSettings(TRegistry(kExample)).empty());
  std::istringstream in(example);
  std::string line, uncommented;
  bool serviceKey = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[") || line.starts_with(";[")) {
      serviceKey = line == "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]";
    }
    if (serviceKey && CommentedValue(line)) line.erase(0, 1);
    uncommented += line + "\n";
  }
  test::TempDir dir;
  test::WriteFile(dir / "all.reg", uncommented);
  TRegistry all(dir / "all.reg");
  for (const auto& p : CheckSettings(all)) ADD_FAILURE() << p.text;
  for (const TKnownSetting& s : KnownSettings()) {
    SCOPED_TRACE(s.name);
    // A relay's own settings stand, commented, in the example relay key.
    if (s.relayOnly) {
      EXPECT_NE(example.find("\n;\"" + std::string(s.name) + "\"="), std::string::npos) << "not in the example";
      continue;
    }
    EXPECT_NE(uncommented.find("\n\"" + std::string(s.name) + "\"="), std::string::npos) << "not in the example";
    if (*s.def) {
      EXPECT_EQ(GetSetting(all, s.name), s.def);
    }
  }
}

// The type and range of a row as the documentation writes them.
std::string TypeText(const TKnownSetting& s) {
  switch (s.type) {
    case TSettingType::kFlag: return "dword 0 or 1";
    case TSettingType::kDWord:
      return "dword " + std::to_string(s.low) + " to " + std::to_string(s.high) +
             (s.clamp ? ", larger counts as " + std::to_string(s.high) : "");
    case TSettingType::kText: break;
  }
  return "string";
}

std::string DefaultText(const TKnownSetting& s) {
  if (s.madeDefault) return std::string("default ") + s.madeDefault;
  if (!*s.def) return "no default";
  return s.type == TSettingType::kText ? "default \"" + std::string(s.def) + "\"" : "default " + std::string(s.def);
}

// The arguments of a roff request line, quotes and escapes undone and
// joined: `.BR Name " (dword, default 1)"` gives `Name (dword, default 1)`.
std::string RoffText(const std::string& line) {
  std::string out, arg;
  bool quoted = false;
  for (size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"')
      quoted = !quoted;
    else if (c == ' ' && !quoted)
      continue;
    else
      out += c;
  }
  for (auto [from, to] : {std::pair<const char*, const char*>{"\\(dq", "\""}, {"\\-", "-"}, {"\\e", "\\"}})
    for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, std::strlen(from), to);
  return out;
}

// The man page's SETTINGS list and the README's tables hold one entry for
// each row of the table, in the part for where it may stand, with the
// table's type, range and default; and no entry the table lacks.
TEST(KnownSettings, ManPageAndReadmeListEveryRowAsTheTableHasIt) {
  // Where a row belongs: 0 directly under the service's key, 1 there or in
  // a relay's key, 2 in a relay's key only.
  auto place = [](const TKnownSetting& s) { return s.relayOnly ? 2 : s.relay ? 1 : 0; };

  std::map<std::string, std::pair<int, std::string>> man;  // name -> (place, summary)
  {
    std::istringstream in(test::ReadFile(kManPage));
    ASSERT_TRUE(in.rdbuf()->in_avail() > 0) << kManPage;
    std::string line, previous;
    bool settings = false;
    int part = 0;
    while (std::getline(in, line)) {
      if (line.starts_with(".SH")) settings = line == ".SH SETTINGS";
      if (!settings) continue;
      if (line == ".SS Relays") part = 1;
      if (line.starts_with("Only in a relay's own key")) part = 2;
      if (line.starts_with(".SS") && line != ".SS Relays") part = -1;
      if (previous == ".TP" && part >= 0) {
        const std::string text = RoffText(line);
        const size_t open = text.find(" (");
        ASSERT_NE(open, std::string::npos) << line;
        EXPECT_TRUE(man.emplace(text.substr(0, open), std::pair(part, text.substr(open))).second) << "twice: " << line;
      }
      previous = line;
    }
  }
  std::map<std::string, std::pair<std::string, std::string>> readme;  // name -> (type, default)
  {
    std::istringstream in(test::ReadFile(kReadme));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("| `")) continue;
      std::vector<std::string> cells;
      for (size_t at = 1; at < line.size();) {
        const size_t end = line.find(" | ", at);
        cells.push_back(Trim(line.substr(at, end == std::string::npos ? std::string::npos : end - at)));
        if (end == std::string::npos) break;
        at = end + 3;
      }
      if (cells.size() < 3 || !(cells[1] == "string" || cells[1].starts_with("dword"))) continue;
      std::string deflt;
      for (char c : cells[2])
        if (c != '`') deflt += c;
      readme[cells[0].substr(1, cells[0].size() - 2)] = {cells[1], deflt};
    }
  }

  for (const TKnownSetting& s : KnownSettings()) {
    SCOPED_TRACE(s.name);
    auto m = man.find(s.name);
    if (m == man.end()) {
      ADD_FAILURE() << "not in " << kManPage;
    } else {
      EXPECT_EQ(m->second.first, place(s)) << "in the wrong part of the list";
      EXPECT_EQ(m->second.second, " (" + TypeText(s) + ", " + DefaultText(s) + ")");
      man.erase(m);
    }
    auto r = readme.find(s.name);
    if (r == readme.end()) {
      ADD_FAILURE() << "not in " << kReadme;
      continue;
    }
    EXPECT_EQ(r->second.first, TypeText(s));
    const std::string& shown = r->second.second;
    if (s.madeDefault)
      EXPECT_NE(shown.find(s.madeDefault), std::string::npos) << shown;
    else if (*s.def)
      EXPECT_TRUE(shown == s.def || shown.starts_with(std::string(s.def) + " (")) << shown;
    else
      EXPECT_TRUE(shown.starts_with("(")) << shown;
    readme.erase(r);
  }
  for (const auto& [name, entry] : man) ADD_FAILURE() << name << " is in the man page but not in the table";
  for (const auto& [name, entry] : readme) ADD_FAILURE() << name << " is in the README but not in the table";
}

}  // namespace
}  // namespace tw
