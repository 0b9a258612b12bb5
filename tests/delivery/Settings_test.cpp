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
  uint8_t logMode;
  int32_t maxRetries;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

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

  store.WriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Other", "QuePath", "/elsewhere");
  QuePath = "/kept";
  Threads = 3;
  ReadSettings(store);
  EXPECT_EQ(QuePath, "/kept");
  EXPECT_EQ(Threads, 3);
}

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
         r.WriteDWord(key, "MaxMsgRetries", 0xFFFFFFFFu);
       },
       {"", "/Failed", 0, 0, 5}},
      {"wrong types",
       [&](TRegistry& r) {
         r.WriteDWord(key, "QuePath", 1);
         r.WriteString(key, "Threads", "4");
         r.WriteDWord(key, "EventLogging", 1);
         r.WriteString(key, "MaxMsgRetries", "2");
       },
       {"", "/Failed", 10, 0, 5}},
      {"mode texts compare exactly",
       [&](TRegistry& r) { r.WriteString(key, "EventLogging", "nt event log"); },
       {"", "/Failed", 10, 0, 5}},
      {"message log", [&](TRegistry& r) { r.WriteString(key, "EventLogging", "Message Log"); },
       {"", "/Failed", 10, 0, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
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
  const std::string saved = old ? old : "";
  ::setenv("TARNWICK_REGISTRY", path.c_str(), 1);
  ReadSettings();
  if (old) {
    ::setenv("TARNWICK_REGISTRY", saved.c_str(), 1);
  } else {
    ::unsetenv("TARNWICK_REGISTRY");
  }
  ExpectSettings({"/srv/queue", "/srv/queue/Failed", 16, 0, 5}, "exported key");
}

}  // namespace
}  // namespace tw
