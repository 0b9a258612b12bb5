/*
 * Exercises waitable objects, the event log and the last-error text with real threads and
 * temporary files. Environment variables steer the event log and the settings store into a test
 * folder, so they are set before the code that uses them runs. The wait tests compare both the
 * returned index and the elapsed time, so a right answer that comes too late fails as well.
 */
#include "service/KernelObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/SettingsStore.h"
#include "platform/SystemErrors.h"
#include "service/ScopedEnv.h"
#include "support/TempDir.h"

namespace tw {

using namespace std::chrono;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;

namespace {
// Stands for an object the system refuses to create: a handle of -1 counts as failure.
class TBrokenObject : public TKernelObject {
 public:
  const char* ClassName() const override { return "TBrokenObject"; }

 protected:
  int CreateHandle() override { return -1; }
};
}  // namespace

TEST(KernelObject, FailedCreationRaisesWithClassName) {
  TBrokenObject broken;
  try {
    // The object was built outside the try block without an error, so the handle is made on demand
    // and the failure surfaces here.
    broken.Handle();
    FAIL() << "no error";
  } catch (const EKernelObject& e) {
    EXPECT_EQ(e.Message(), "Can't create TBrokenObject");
    EXPECT_STREQ(e.ClassName(), "EKernelObject");
  }
}

TEST(Waits, TimeOutSignalledEventAndEndedThread) {
  TEvent a, b;
  auto start = steady_clock::now();
  EXPECT_EQ(WaitForAny({a, b}, 300), kWaitTimeout);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));

  b.Signal();
  start = steady_clock::now();
  // The result is the position in the list: b is second here and gives 1, while alone in the next
  // list it gives 0.
  EXPECT_EQ(WaitForAny({a, b}, 5000), 1u);
  EXPECT_EQ(WaitForAny({b}, 5000), 0u);
  // One signalled event is not enough for WaitForAll; a is still unset, so the 50 ms run out.
  EXPECT_EQ(WaitForAll({a, b}, 50), kWaitTimeout);
  a.Signal();
  EXPECT_EQ(WaitForAll({a, b}, 5000), 0u);
  // The 50 ms timeout above is part of this span; the other waits must return at once instead of
  // using their 5000 ms.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  // Manual reset: it stays signalled until reset.
  EXPECT_EQ(WaitForAny({a}, 0), 0u);
  a.Reset();
  EXPECT_EQ(WaitForAny({a}, 0), kWaitTimeout);

  auto thread = std::make_shared<TFunctionThread>([](TFunctionThread&) {});
  EXPECT_EQ(WaitForAny({*thread}, 0), kWaitTimeout);  // not started: not signalled
  thread->Resume();
  ASSERT_TRUE(thread->WaitFor(5000));
  start = steady_clock::now();
  EXPECT_EQ(WaitForAny({*thread}, 5000), 0u);
  // The event a was reset above, so the ended thread at index 1 is what answers.
  EXPECT_EQ(WaitForAny({a, *thread}, 5000), 1u);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

TEST(Waits, EventSignalledFromAnotherThreadWakesWaiter) {
  TEvent e;
  auto signaller = std::make_shared<TFunctionThread>([&](TFunctionThread&) {
    // The delay gives the test thread time to be inside its wait before the signal comes.
    SleepMs(50);
    e.Signal();
  });
  signaller->Resume();
  EXPECT_EQ(WaitForAny({e}, 5000), 0u);
  // The event outlives the signaller's last touch of it.
  EXPECT_TRUE(signaller->WaitFor(5000));
}

class EventLogFile : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_ because its value is built from it; on the way out the variable is
  // restored before the folder object is destroyed.
  ScopedEnv env_{"TARNWICK_EVENTLOG", dir_ / "events.log"};
};

// "YYYY-MM-DD hh:mm:ss".
bool IsStamp(const std::string& s) {
  // A 'd' stands for any digit and the other characters must match exactly. Sizes are compared
  // first, so both strings can be indexed together.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  return true;
}

TEST_F(EventLogFile, EachKindGivesItsTypeAndId) {
  TEventLog log("Tarnwick");
  const std::string text = "03/05/14 10:02:11 Send Failure (msg12AF.ini): 550 no such user";
  // Runs one kind past the last that has a type, so six calls must give five lines.
  for (uint8_t kind = 0; kind <= 5; ++kind) log.Write(static_cast<EventKind>(kind), text);
  const char* expected[] = {"success 0x00000104", "information 0x40000101", "warning 0x80000102", "error 0xC0000103",
                            "error 0xC0000100"};
  std::string lines = ReadFile(dir_ / "events.log");
  size_t pos = 0;
  for (const char* e : expected) {
    size_t end = lines.find('\n', pos);
    // Stops the test before pos = end + 1 could wrap npos round to 0 and read the first line
    // again.
    ASSERT_NE(end, std::string::npos) << lines;
    std::string line = lines.substr(pos, end - pos);
    EXPECT_TRUE(IsStamp(line.substr(0, 19))) << line;
    // The min keeps substr from throwing on a line shorter than the 19 characters of the stamp;
    // such a line then fails as a plain mismatch.
    EXPECT_EQ(line.substr(std::min<size_t>(19, line.size())), std::string(" Tarnwick ") + e + " " + text);
    pos = end + 1;
  }
  EXPECT_EQ(pos, lines.size());  // kind 5 wrote nothing
}

TEST_F(EventLogFile, SourceNameIsCutTo63) {
  TEventLog log(std::string(70, 'S'));
  EXPECT_EQ(log.SourceName(), std::string(63, 'S'));
  log.Write(ekInformation, "x");
  // The space before the name matters: without it a name of 70 letters would also contain the 63
  // searched for.
  EXPECT_NE(ReadFile(dir_ / "events.log").find(" " + std::string(63, 'S') + " information"), std::string::npos);
}

TEST(EventLog, UnwritableFileIsSilent) {
  TempDir dir;
  // The folder "missing" is never made, so the write cannot succeed; it must neither throw nor
  // create the folder.
  ScopedEnv env("TARNWICK_EVENTLOG", dir / "missing/events.log");
  TEventLog("Tarnwick").Write(ekError, "lost");
  EXPECT_FALSE(test::FileExists(dir / "missing"));
}

TEST(EventLog, SourceKeyInSettingsStore) {
  TempDir dir;
  ScopedEnv env("TARNWICK_REGISTRY", dir / "registry.reg");
  TEventLog log("Tarnwick");
  const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarnwick";
  TRegistry reg;
  // A neighbouring key in the same store, which has to survive when the event source is removed.
  reg.WriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra", "QuePath", "/var/spool/tarnwick");

  ASSERT_TRUE(log.RegisterSource("/usr/sbin/tarnwick"));
  auto file = reg.ReadValue(key, "EventMessageFile");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, kRegSz);
  EXPECT_EQ(file->text, "/usr/sbin/tarnwick");
  auto types = reg.ReadValue(key, "TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->type, kRegDWord);
  EXPECT_EQ(types->dword, 7u);

  // A subkey shows that removing the source takes the whole branch with it.
  reg.CreateKey(key + "\\Sub");
  EXPECT_TRUE(log.UnregisterSource());
  EXPECT_FALSE(reg.KeyExists(key));
  EXPECT_FALSE(reg.KeyExists(key + "\\Sub"));
  EXPECT_TRUE(reg.ReadValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra", "QuePath"));
  EXPECT_FALSE(log.UnregisterSource());
}

TEST(EventLog, RegisterFailsWhereStoreCannotBeWritten) {
  TempDir dir;
  test::WriteFile(dir / "plain-file", "");
  // A plain file used as a folder makes the path unusable whatever rights the test runs with.
  ScopedEnv env("TARNWICK_REGISTRY", dir / "plain-file/registry.reg");
  EXPECT_FALSE(TEventLog("Tarnwick").RegisterSource("/usr/sbin/tarnwick"));
}

// The code follows the text in hexadecimal without padding: 1073 is 4*256 + 3*16 + 1, hence $431.
TEST(LastErrorText, TextAndHexCode) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {5, "Access is denied. ($5)"},
      {1073, "The specified service already exists. ($431)"},
      {1060, "The specified service does not exist as an installed service. ($424)"},
  };
  for (const Case& c : cases) {
    SetLastError(c.code);
    EXPECT_EQ(LastErrorText(), c.text);
  }
}

}  // namespace tw
