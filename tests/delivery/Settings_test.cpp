/*
 * Checks how the delivery settings are filled from a registry-style store. The settings are
 * variables shared by the whole process, so the fixture resets them around each test, and a test
 * fills a store or writes its file, calls ReadSettings, then compares the variables. One group of
 * cases builds its stores through TRegistry calls; another writes the export text by hand, so the
 * parsing of the file is covered as well. Without an argument, ReadSettings finds its file through
 * TARNWICK_REGISTRY.
 */
#include "delivery/Settings.h"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "platform/SettingsStore.h"
#include "support/TempDir.h"

namespace tw {
namespace {

struct Expected {
  std::string quePath, failedPath;
  int32_t threads;
  // 0 stands for "Message Log" and also for a text that is not recognised, 1 for "NT Event Log", 2
  // for "Both".
  uint8_t logMode;
  int32_t maxRetries;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

  // The checks are non-fatal, so one run shows every field that differs, each labelled with the
  // case.
  void ExpectSettings(const Expected& e, const std::string& what) {
    EXPECT_EQ(QuePath, e.quePath) << what;
    EXPECT_EQ(FailedPath, e.failedPath) << what;
    EXPECT_EQ(Threads, e.threads) << what;
    EXPECT_EQ(LogMode, e.logMode) << what;
    EXPECT_EQ(MaxMsgRetries, e.maxRetries) << what;
  }

  test::TempDir dir_;
};

TEST_F(SettingsTest, MissingKeyChangesNothing) {
  TRegistry store(dir_ / "registry.reg");  // no file: an empty store
  ReadSettings(store);
  ExpectSettings({"", "", 10, 0, 5}, "initial values");

  // The store now has content, but under a sibling key. The values set by hand must survive, so a
  // missing key leaves even the defaults unapplied.
  store.WriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Other", "QuePath", "/elsewhere");
  QuePath = "/kept";
  Threads = 3;
  ReadSettings(store);
  EXPECT_EQ(QuePath, "/kept");
  EXPECT_EQ(Threads, 3);
}

// Once the key exists, each value is settled by itself: a missing or mistyped one takes its
// default. FailedPath is QuePath plus "/Failed", which gives "/Failed" for an empty path and
// "/q//Failed" for "/q/".
TEST_F(SettingsTest, ValuesDefaultsAndBounds) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra";
  struct Case {
    const char* name;
    std::function<void(TRegistry&)> fill;
    Expected want;
  } cases[] = {
      {"key present, values missing", [&](TRegistry& r) { r.CreateKey(key); }, {"", "/Failed", 10, 0, 5}},
      {"all set",
       [&](TRegistry& r) {
         r.WriteString(key, "QuePath", "/var/spool/tarnwick");
         r.WriteDWord(key, "Threads", 4);
         r.WriteString(key, "EventLogging", "NT Event Log");
         r.WriteDWord(key, "MaxMsgRetries", 3);
       },
       {"/var/spool/tarnwick", "/var/spool/tarnwick/Failed", 4, 1, 3}},
      {"trailing separator kept, names in other case, Both",
       [&](TRegistry& r) {
         r.WriteString(key, "quepath", "/q/");
         // Too many workers are cut to the limit instead of taking the default: 40 gives 16, not
         // 10.
         r.WriteDWord(key, "THREADS", 40);
         r.WriteString(key, "eventlogging", "Both");
       },
       {"/q/", "/q//Failed", 16, 2, 5}},
      {"16 stays, expandable text taken as stored",
       [&](TRegistry& r) {
         r.WriteExpandString(key, "QuePath", "$HOME/q");
         r.WriteDWord(key, "Threads", 16);
         r.WriteExpandString(key, "EventLogging", "NT Event Log");
       },
       {"$HOME/q", "$HOME/q/Failed", 16, 1, 5}},
      {"0 workers kept, retries beyond the range take the default",
       [&](TRegistry& r) {
         r.WriteDWord(key, "Threads", 0);
         // As a signed 32-bit number this would be -1; the expected result is the default 5.
         r.WriteDWord(key, "MaxMsgRetries", 0xFFFFFFFFu);
       },
       {"", "/Failed", 0, 0, 5}},
      {"wrong types",
       [&](TRegistry& r) {
         r.WriteDWord(key, "QuePath", 1);
         r.WriteString(key, "Threads", "4");
         // 1 is the mode number of "NT Event Log", yet a dword is not accepted here and the mode
         // stays 0.
         r.WriteDWord(key, "EventLogging", 1);
         r.WriteString(key, "MaxMsgRetries", "2");
       },
       {"", "/Failed", 10, 0, 5}},
      {"mode texts compare exactly",
       [&](TRegistry& r) { r.WriteString(key, "EventLogging", "nt event log"); },
       {"", "/Failed", 10, 0, 5}},
      {"message log",
       [&](TRegistry& r) { r.WriteString(key, "EventLogging", "Message Log"); },
       {"", "/Failed", 10, 0, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A file of its own for each case keeps values written by an earlier one out of the next.
    TRegistry store(dir_ / ("case" + std::to_string(n++) + ".reg"));
    c.fill(store);
    ResetSettings();
    LogMode = 7;  // shows that a read always sets it
    ReadSettings(store);
    ExpectSettings(c.want, c.name);
  }
}

TEST_F(SettingsTest, ReadsTheStoreNamedByTheEnvironment) {
  const std::string path = dir_ / "env.reg";
  test::WriteFile(path,
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
                  "\"QuePath\"=\"/srv/queue\"\r\n"
                  "\"Threads\"=dword:00000028\r\n");
  const char* old = std::getenv("TARNWICK_REGISTRY");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TARNWICK_REGISTRY", path.c_str(), 1);
  ReadSettings();
  if (old) {
    ::setenv("TARNWICK_REGISTRY", saved.c_str(), 1);
  } else {
    ::unsetenv("TARNWICK_REGISTRY");
  }
  // 0x28 is 40 workers, cut to 16. The variables keep what was read, so checking after the
  // environment is restored is fine.
  ExpectSettings({"/srv/queue", "/srv/queue/Failed", 16, 0, 5}, "exported key");
}

// Each setting reaches its own variable: a valid value other than the
// default is taken, one outside the table's range gives the table's default,
// and ResetSettings puts the table's default back.
TEST_F(SettingsTest, EachSettingFillsItsVariableWithinTheTablesRange) {
  struct Case {
    const char* line;  // the value as the file holds it
    // Looks at the shared variables when called, so it has to run between ReadSettings and
    // ResetSettings.
    std::function<bool()> taken;
  } cases[] = {
      {"\"RetryDelay\"=dword:00000007", [] { return RetryDelay == 7; }},
      {"\"RetryDelay\"=dword:00093a81", [] { return RetryDelay == 60; }},  // a week and a second
      {"\"MaxRetryDelay\"=dword:00000009", [] { return MaxRetryDelay == 9; }},
      {"\"MaxTimeOut\"=dword:00000000", [] { return MaxTimeOut == 300; }},  // below 1
      {"\"MaxTimeOut\"=dword:00000e10", [] { return MaxTimeOut == 3600; }},
      {"\"QueueLifetime\"=dword:00000000", [] { return QueueLifetime == 0; }},
      {"\"DelayWarning\"=dword:00000e10", [] { return DelayWarning == 3600; }},
      {"\"Bounces\"=dword:00000000", [] { return !Bounces; }},
      // A flag written as a text: the check accepts "0", so the read must too.
      {"\"Bounces\"=\"0\"", [] { return !Bounces; }},
      {"\"Bounces\"=\"no\"", [] { return Bounces; }},
      {"\"ServiceUser\"=\"mail:mail\"", [] { return ServiceUser == "mail:mail"; }},
      {"\"MetricsFile\"=\"/run/t.prom\"", [] { return MetricsFile == "/run/t.prom"; }},
      {"\"MetricsFile\"=\"t.prom\"", [] { return MetricsFile.empty(); }},
      {"\"AttachmentFolders\"=\" /a ; ;/b\"",
       [] {
         // The list is split at semicolons, blanks around an entry are trimmed and the blank entry
         // is dropped.
         return AttachmentFolders == std::vector<std::string>{"/a", "/b"};
       }},
  };
  auto defaults = [] {
    return RetryDelay == 60 && MaxRetryDelay == 3600 && MaxTimeOut == 300 && QueueLifetime == 432000 &&
           DelayWarning == 0 && Bounces && ServiceUser.empty() && MetricsFile.empty() && AttachmentFolders.empty() &&
           Threads == 10 && MaxMsgRetries == 5 && LogMode == kLogFile;
  };
  ASSERT_TRUE(defaults()) << "the values a process starts with";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = dir_ / ("each" + std::to_string(n++) + ".reg");
    test::WriteFile(path, std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n") +
                              c.line + "\r\n");
    ReadSettings(TRegistry(path));
    EXPECT_TRUE(c.taken());
    ResetSettings();
    // Checks all the listed variables, not just the one this case changed, so nothing carries over
    // into the next case.
    EXPECT_TRUE(defaults());
  }
}

}  // namespace
}  // namespace tw
