/*
 * Checks WriteLog against real files: a test points QuePath at a temporary folder, writes lines
 * and reads spoolrun.log back byte for byte. The base fixture resets the global settings around
 * each test, so a changed QuePath or LogMode does not leak into the next one. The derived fixture
 * adds a service object and redirects its event log into the same folder, which lets a test
 * compare what reached the file with what reached the events. The remaining tests cover failing
 * paths, the release of the log lock and several threads writing at once.
 */
#include "delivery/LogFile.h"

#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Dates.h"
#include "base/Exception.h"
#include "base/StringList.h"
#include "delivery/RegSet.h"
#include "service/SvcObj.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    QuePath = dir_.Path();
  }
  void TearDown() override { ResetSettings(); }

  std::string LogPath() const { return dir_ / "spoolrun.log"; }

  TempDir dir_;
};

TEST_F(LogFileTest, CreatesThenAppendsStampedLines) {
  ASSERT_FALSE(FileExists(LogPath()));
  const std::string before = FormatLogStamp(LocalNow());
  WriteLog("Success: (first)", 1);
  WriteLog("Send Failure (second)", 3);
  const std::string after = FormatLogStamp(LocalNow());

  const std::string text = ReadFile(LogPath());
  // The search skips over text that does not match, so this loop alone would miss stray bytes
  // between lines; the size check below catches them.
  const std::regex line("(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)  ([^\r\n]*)\r\n");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string stamp = (*it)[1];
    // Same-width stamps of one century compare as text.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    texts.push_back((*it)[2]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Success: (first)", "Send Failure (second)"}));
  // Each line has 17 characters of stamp, 2 spaces and a CR LF, so the total is 38 + 37 + 4 = 79
  // bytes.
  EXPECT_EQ(text.size(), 2 * 19u + std::string("Success: (first)Send Failure (second)").size() + 4u);
  EXPECT_EQ(text.substr(17, 2), "  ");
}

TEST_F(LogFileTest, TrailingSeparatorDoublesIt) {
  QuePath = dir_.Path() + "/";
  WriteLog("x", 1);
  EXPECT_TRUE(FileExists(LogPath()));
}

TEST_F(LogFileTest, FileErrorsRaiseRunTimeTexts) {
  // A regular file standing where the folder should be makes the open fail with ENOTDIR, while the
  // missing folder gives ENOENT; the two must give different messages.
  test::WriteFile(dir_ / "plainfile", "");
  struct Case {
    std::string quePath;
    const char* message;
  } cases[] = {{dir_ / "missing", "File not found"}, {dir_ / "plainfile", "Invalid filename"}};
  for (const auto& c : cases) {
    QuePath = c.quePath;
    try {
      WriteLog("lost", 3);
      ADD_FAILURE() << "no error for " << c.quePath;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EInOutError");
    }
    // The lock was released: another thread can take it.
    bool took = false;
    // The try needs a thread of its own: the lock is recursive, so this thread could take it again
    // even if WriteLog had left it held.
    std::thread([&] {
      took = LogLock().try_lock();
      if (took) LogLock().unlock();
    }).join();
    EXPECT_TRUE(took);
  }
}

TEST_F(LogFileTest, ConcurrentWritersGiveWholeLines) {
  constexpr int kThreads = 4, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Each writer repeats its own letter 300 times (writer 2 writes "ccc..."), so a line mixed
        // from two writers fails the match or the comparison below.
        WriteLog("worker " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(300, 'a' + t), 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = ReadFile(LogPath());
  const std::regex line("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  worker (\\d) line (\\d+) ([a-d]+)");
  // The line number expected next from each writer; lines of different writers may alternate
  // freely.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string l = text.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one writer keep their order";
    EXPECT_EQ(m[3].str(), std::string(300, static_cast<char>('a' + t)));
    ++count;
    pos = end + 2;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Modes 1 and 2 hand error lines to the service object's event log, which
// appends them to the file named by TARNWICK_EVENTLOG.
class LogEventTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const char* old = std::getenv("TARNWICK_EVENTLOG");
    hadOld_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned. hadOld_ keeps a
    // variable that was set but empty apart from one that was unset.
    if (old) old_ = old;
    ::setenv("TARNWICK_EVENTLOG", EventsPath().c_str(), 1);
    service_ = std::make_unique<TService>("Tarnwick", "Tarnwick");
  }
  void TearDown() override {
    // The service goes first, while the variable still names this test's file.
    service_.reset();
    if (hadOld_) {
      ::setenv("TARNWICK_EVENTLOG", old_.c_str(), 1);
    } else {
      ::unsetenv("TARNWICK_EVENTLOG");
    }
    LogFileTest::TearDown();
  }
  std::string EventsPath() const { return dir_ / "events.log"; }
  std::vector<std::string> Events() const {
    return FileExists(EventsPath()) ? SplitLines(ReadFile(EventsPath())) : std::vector<std::string>{};
  }
  std::vector<std::string> FileTexts() const {
    std::vector<std::string> texts;
    if (!FileExists(LogPath())) return texts;
    // Drops the 17-character stamp and its two spaces; substr throws on a line shorter than 19.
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
  // Both cases share one folder, so each starts by deleting the files the previous one left.
  for (const auto& c : cases) {
    ::unlink(LogPath().c_str());
    ::unlink(EventsPath().c_str());
    LogMode = c.mode;
    WriteLog("Success: (m1)", 1);
    WriteLog("Send Failure (m2): 554 no", 3);
    EXPECT_EQ(FileTexts(), c.fileTexts) << int(c.mode);
    const auto events = Events();
    // Two lines were written but only the one of severity 3 becomes an event, in either mode.
    ASSERT_EQ(events.size(), 1u) << int(c.mode);
    EXPECT_NE(events[0].find(" Tarnwick error "), std::string::npos) << events[0];
    const std::string tail = " Send Failure (m2): 554 no";
    EXPECT_EQ(events[0].substr(events[0].size() - tail.size()), tail) << events[0];
  }
}

TEST_F(LogEventTest, BothStillReportsTheEventWhenTheFileFails) {
  LogMode = kLogBoth;
  QuePath = dir_ / "missing";
  // The missing folder makes the file write throw, yet the event must have been reported by the
  // time the exception reaches the caller.
  EXPECT_THROW(WriteLog("Unable to delete x", 3), EInOutError);
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace tw
