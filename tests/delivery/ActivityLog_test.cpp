/*
 * Checks what WriteLog leaves on disk: stamped lines in the log under QuePath, and error events in
 * a separate file for the modes that report them. The fixtures point the global settings at a
 * temporary folder and reset them before and after a test, because the settings outlive the
 * fixture object. Tests write through WriteLog, read the files back and cut lines at column 19,
 * which is a 17-character stamp plus two blanks. The rest covers files swapped between lines,
 * escaping, file errors and several threads writing at once.
 */
#include "delivery/ActivityLog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Dates.h"
#include "base/Exception.h"
#include "base/StringList.h"
#include "delivery/Settings.h"
#include "service/Service.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;

// "yy/mm/dd hh:mm:ss": digits with the two separators at their places.
bool IsStamp(std::string_view s) {
  // Eight characters of date, a blank and eight of time.
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Gives the character wanted at position i, with '0' standing for any digit. Just the shape is
    // checked: "99/99/99 99:99:99" would pass.
    const char want = i == 8 ? ' ' : i == 2 || i == 5 ? '/' : i == 11 || i == 14 ? ':' : '0';
    // isdigit is undefined for negative values, hence the cast for bytes above 127.
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

// The file's lines, each of which must end in CR LF.
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // "a\r\nb\r\n" gives "a" and "b" with no empty entry at the end. A lone LF does not split a line
  // but stays in its text.
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      // Marks the test failed without stopping it; the caller still gets the lines found so far.
      ADD_FAILURE() << "line without CR LF: " << text.substr(pos);
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that the path set next stays in force.
    ResetSettings();
    QuePath = dir_.Path();
  }
  void TearDown() override { ResetSettings(); }

  std::string LogPath() const { return dir_ / "spoolrun.log"; }

  TempDir dir_;
};

TEST_F(ActivityLogTest, CreatesThenAppendsStampedLines) {
  ASSERT_FALSE(FileExists(LogPath()));
  // Stamps taken before and after the writes bracket those in the file, so the check holds even
  // when the second changes midway.
  const std::string before = FormatLogStamp(LocalNow());
  WriteLog("Success: (first)", ekInformation);
  WriteLog("Send Failure (second)", ekError);
  const std::string after = FormatLogStamp(LocalNow());

  std::vector<std::string> texts;
  for (const auto& l : CrLfLines(ReadFile(LogPath()))) {
    const std::string stamp = l.substr(0, 17);
    EXPECT_TRUE(IsStamp(stamp)) << l;
    // Same-width stamps of one century compare as text.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(l.substr(17, 2), "  ") << l;
    texts.push_back(l.substr(19));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Success: (first)", "Send Failure (second)"}));
}

// The log is kept open between lines, but each line goes to whatever the
// name is by then: rotated away, removed, or replaced by another file.
TEST_F(ActivityLogTest, EachLineGoesToTheFileTheNameNowIs) {
  auto texts = [](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : CrLfLines(ReadFile(path))) out.push_back(l.substr(19));
    return out;
  };
  WriteLog("one", ekInformation);
  // A rename keeps the file itself, so a descriptor still open on it would put "two" into the ".1"
  // file.
  ASSERT_EQ(::rename(LogPath().c_str(), (LogPath() + ".1").c_str()), 0);
  WriteLog("two", ekInformation);
  ASSERT_EQ(::unlink(LogPath().c_str()), 0);
  WriteLog("three", ekInformation);
  test::WriteFile(dir_ / "other", "");
  // Replaces the log holding "three" with an empty file. "two" and "three" are gone with their
  // files, which leaves "one" and "four" to check.
  ASSERT_EQ(::rename((dir_ / "other").c_str(), LogPath().c_str()), 0);
  WriteLog("four", ekInformation);
  EXPECT_EQ(texts(LogPath() + ".1"), std::vector<std::string>{"one"});
  EXPECT_EQ(texts(LogPath()), std::vector<std::string>{"four"});
}

// Control characters from file names and replies cannot start a line of
// their own: they are escaped, and each outcome stays one line.
TEST_F(ActivityLogTest, ControlCharactersAreEscaped) {
  WriteLog("Send Failure (evil\r\n26/12/22 09:00:00  Success: (forged).ini) Reason: 550 \x1b[31mred\t\x7f", ekError);
  WriteLog("Success: (plain.ini) caf\xc3\xa9 \\ kept", ekInformation);
  const auto lines = CrLfLines(ReadFile(LogPath()));
  // The CR LF inside the first text must not add a third line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(19),
            "Send Failure (evil\\r\\n26/12/22 09:00:00  Success: (forged).ini) Reason: 550 \\x1B[31mred\\t\\x7F");
  // Bytes above 127 and a backslash already in the text pass through unchanged.
  EXPECT_EQ(lines[1].substr(19), "Success: (plain.ini) caf\xc3\xa9 \\ kept");
}

TEST_F(ActivityLogTest, TrailingSeparatorDoublesIt) {
  // The log path then holds "//", which the system reads as a single slash, so LogPath() names the
  // same file.
  QuePath = dir_.Path() + "/";
  WriteLog("x", ekInformation);
  EXPECT_TRUE(FileExists(LogPath()));
}

TEST_F(ActivityLogTest, FileErrorsRaiseRunTimeTexts) {
  test::WriteFile(dir_ / "plainfile", "");
  struct Case {
    std::string quePath;
    // The first folder does not exist; the second path is a regular file used as a folder.
    const char* message;
  } cases[] = {{dir_ / "missing", "File not found"}, {dir_ / "plainfile", "Invalid filename"}};
  for (const auto& c : cases) {
    QuePath = c.quePath;
    try {
      WriteLog("lost", ekError);
      ADD_FAILURE() << "no error for " << c.quePath;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EInOutError");
    }
    // The lock was released: another thread can take it.
    bool took = false;
    // The attempt needs another thread: on this one, try_lock would be undefined for a std::mutex
    // already held and would succeed for a recursive one.
    std::thread([&] {
      took = LogLock().try_lock();
      if (took) LogLock().unlock();
    }).join();
    EXPECT_TRUE(took);
  }
}

TEST_F(ActivityLogTest, ConcurrentWritersGiveWholeLines) {
  constexpr int kThreads = 4, kLines = 250;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WriteLog("worker " + std::to_string(t) + " line " + std::to_string(i) + " " +
                     std::string(300, static_cast<char>('a' + t)),
                 ekInformation);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const auto& l : CrLfLines(ReadFile(LogPath()))) {
    // The length is tested first so that the cuts at 17 and beyond stay inside the line.
    ASSERT_TRUE(l.size() > 19 && IsStamp(l.substr(0, 17))) << l;
    // "  worker <t> line <i> <300 letters of that writer>"
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + 17, "  worker %d line %d %n", &t, &i, &used), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // Writers may interleave, but the numbers of one writer must run 0, 1, 2 and on without a gap.
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "lines of one writer keep their order";
    EXPECT_EQ(l.substr(17 + static_cast<size_t>(used)), std::string(300, static_cast<char>('a' + t))) << l;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Modes 1 and 2 hand error lines to the service object's event log, which
// appends them to the file named by TARNWICK_EVENTLOG.
class LogEventTest : public ActivityLogTest {
 protected:
  void SetUp() override {
    ActivityLogTest::SetUp();
    const char* old = std::getenv("TARNWICK_EVENTLOG");
    hadOld_ = old != nullptr;
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    if (old) old_ = old;
    ::setenv("TARNWICK_EVENTLOG", EventsPath().c_str(), 1);
    service_ = std::make_unique<TService>("Tarnwick", "Tarnwick");
  }
  void TearDown() override {
    // The service goes before the variable is restored, so it never outlives the test's setting.
    service_.reset();
    // Tells a variable that was unset from one set to an empty string.
    if (hadOld_) {
      ::setenv("TARNWICK_EVENTLOG", old_.c_str(), 1);
    } else {
      ::unsetenv("TARNWICK_EVENTLOG");
    }
    ActivityLogTest::TearDown();
  }
  std::string EventsPath() const { return dir_ / "events.log"; }
  std::vector<std::string> Events() const {
    return FileExists(EventsPath()) ? SplitLines(ReadFile(EventsPath())) : std::vector<std::string>{};
  }
  std::vector<std::string> FileTexts() const {
    std::vector<std::string> texts;
    // A missing log counts as no lines, which is what the events-only case expects.
    if (!FileExists(LogPath())) return texts;
    for (const auto& l : SplitLines(ReadFile(LogPath()))) texts.push_back(l.substr(19));
    return texts;
  }

  std::unique_ptr<TService> service_;
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(LogEventTest, EventModes) {
  struct Case {
    uint8_t mode;
    std::vector<std::string> fileTexts;
  } cases[] = {{kLogEvents, {}}, {kLogBoth, {"Success: (m1)", "Send Failure (m2): 554 no"}}};
  for (const auto& c : cases) {
    ::unlink(LogPath().c_str());
    ::unlink(EventsPath().c_str());
    LogMode = c.mode;
    WriteLog("Success: (m1)", ekInformation);
    WriteLog("Send Failure (m2): 554 no", ekError);
    EXPECT_EQ(FileTexts(), c.fileTexts) << int(c.mode);
    const auto events = Events();
    // Two lines were written, but the information line makes no event.
    ASSERT_EQ(events.size(), 1u) << int(c.mode);
    // An error event (ekError), with the caller's text unchanged.
    const std::string tail = " Tarnwick error 0xC0000103 Send Failure (m2): 554 no";
    // Only the end is compared, since the event starts with its time.
    EXPECT_EQ(events[0].substr(events[0].size() - tail.size()), tail) << events[0];
  }
}

TEST_F(LogEventTest, BothStillReportsTheEventWhenTheFileFails) {
  LogMode = kLogBoth;
  QuePath = dir_ / "missing";
  // The file error must reach the caller, yet the event below must have been recorded all the
  // same.
  EXPECT_THROW(WriteLog("Unable to delete x", ekError), EInOutError);
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace tw
