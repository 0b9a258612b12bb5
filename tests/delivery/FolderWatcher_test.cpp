#include "delivery/FolderWatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using namespace std::chrono;
using test::TempDir;
using test::WriteFile;

bool WaitUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
  auto end = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > end) return false;
    SleepMs(10);
  }
  return true;
}

// Waits until the watcher has completed two passes that began after the
// call: every change made before it has been reported by then.
bool WaitTwoPasses(const TFileChangeNotification& w, milliseconds limit = milliseconds(10000)) {
  const uint64_t from = w.Passes();
  return WaitUntil([&] { return w.Passes() >= from + 2; }, limit);
}

struct Recorder {
  std::atomic<int> changes{0};
  std::mutex lock;
  std::vector<std::string> errors;
  std::string dirSeen;

  TFileChangeNotification::ChangeEvent OnChange() {
    return [this](const std::string& d) {
      {
        std::lock_guard<std::mutex> g(lock);
        dirSeen = d;
      }
      ++changes;
    };
  }
  TFileChangeNotification::ErrorEvent OnError() {
    return [this](const std::string& cls, const std::string& msg) {
      std::lock_guard<std::mutex> g(lock);
      errors.push_back(cls + ": " + msg);
    };
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> g(lock);
    return errors.size();
  }
};

// The watch is in place when Create returns: a file made at once is seen.
TEST(FolderWatcher, ArmedOnCreationAndCallsBackWithTheFolder) {
  TempDir dir;
  Recorder r;
  auto w = TFileChangeNotification::Create(dir.Path(), r.OnChange(), kNotifyFileName, r.OnError());
  WriteFile(dir / "msg0001.ini", "x");
  ASSERT_TRUE(WaitUntil([&] { return r.changes > 0; }));
  EXPECT_EQ(r.dirSeen, dir.Path());
  EXPECT_EQ(r.ErrorCount(), 0u);
  w->Cancel();
  EXPECT_TRUE(w->WaitFor(2000));
}

TEST(FolderWatcher, BurstCollapsesAndQuietFolderStaysQuiet) {
  TempDir dir;
  Recorder r;
  auto w = TFileChangeNotification::Create(dir.Path(), r.OnChange(), kNotifyFileName);
  for (int i = 0; i < 100; ++i) WriteFile(dir / ("m" + std::to_string(i) + ".ini"), "x");
  ASSERT_TRUE(WaitUntil([&] { return r.changes > 0; }));
  ASSERT_TRUE(WaitTwoPasses(*w));
  int afterBurst = r.changes;
  EXPECT_LT(afterBurst, 10) << "a burst is reported in few callbacks, not one per file";
  // Writing into an existing file is no name change.
  WriteFile(dir / "m1.ini", "rewritten");
  ASSERT_TRUE(WaitTwoPasses(*w));
  EXPECT_EQ(r.changes, afterBurst);
  w->Cancel();
  EXPECT_TRUE(w->WaitFor(2000));
}

// In the names mode every name that came or went is handed on, in order,
// and writing into a file hands on nothing.
TEST(FolderWatcher, NamesModeHandsOnEachNameThatCameOrWent) {
  TempDir dir;
  std::mutex lock;
  std::vector<std::string> seen;
  bool all = false;
  auto w = TFileChangeNotification::CreateForNames(dir.Path(), [&](const TFileChangeNotification::Changes& c) {
    std::lock_guard<std::mutex> g(lock);
    all = all || c.all;
    for (const TNameChange& n : c.names) seen.push_back((n.gone ? "-" : "+") + n.name);
  });
  WriteFile(dir / "a.tmp", "body");
  WriteFile(dir / "a.tmp", "rewritten");
  ASSERT_EQ(::rename((dir / "a.tmp").c_str(), (dir / "b.ini").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "b.ini").c_str()), 0);
  const std::vector<std::string> expected{"+a.tmp", "-a.tmp", "+b.ini", "-b.ini"};
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return seen.size() >= expected.size();
  }));
  ASSERT_TRUE(WaitTwoPasses(*w));
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(all);
  w->Cancel();
  EXPECT_TRUE(w->WaitFor(2000));
}

TEST(FolderWatcher, ErrorsOfTheCallbackAreReportedAndWatchingGoesOn) {
  TempDir dir;
  Recorder r;
  std::atomic<int> calls{0};
  auto w = TFileChangeNotification::Create(
      dir.Path(),
      [&](const std::string&) {
        if (++calls == 1) throw EConvertError("'x' is not a valid integer value");
      },
      kNotifyFileName, r.OnError());
  WriteFile(dir / "a.ini", "x");
  ASSERT_TRUE(WaitUntil([&] { return r.ErrorCount() == 1; }));
  {
    std::lock_guard<std::mutex> g(r.lock);
    EXPECT_EQ(r.errors[0], "EConvertError: 'x' is not a valid integer value");
  }
  WriteFile(dir / "b.ini", "x");
  EXPECT_TRUE(WaitUntil([&] { return calls >= 2; }));
  EXPECT_FALSE(w->Finished());
  w->Cancel();
  EXPECT_TRUE(w->WaitFor(2000));
}

// A folder that cannot be watched is reported once; the watcher keeps
// trying and catches up with one callback once it can watch.
TEST(FolderWatcher, MissingFolderReportedOnceThenPickedUp) {
  TempDir base;
  std::string q = base / "queue";
  Recorder r;
  auto w = TFileChangeNotification::Create(q, r.OnChange(), kNotifyFileName, r.OnError());
  ASSERT_EQ(r.ErrorCount(), 1u);
  {
    std::lock_guard<std::mutex> g(r.lock);
    EXPECT_EQ(r.errors[0].rfind("EInOutError: ", 0), 0u) << r.errors[0];
  }
  ASSERT_TRUE(WaitTwoPasses(*w));  // each pass tries to watch the folder again
  EXPECT_EQ(r.ErrorCount(), 1u);
  ASSERT_EQ(::mkdir(q.c_str(), 0755), 0);
  ASSERT_TRUE(WaitUntil([&] { return r.changes == 1; }));
  WriteFile(q + "/a.ini", "x");
  EXPECT_TRUE(WaitUntil([&] { return r.changes == 2; }));
  w->Cancel();
  EXPECT_TRUE(w->WaitFor(2000));
}

// Cancelling ends the thread at once, skips its termination callback and
// keeps the object alive until the thread has unwound.
TEST(FolderWatcher, CancelEndsAtOnceAndKeepsObjectUntilUnwound) {
  TempDir dir;
  Recorder r;
  std::atomic<bool> terminated{false};
  auto w = TFileChangeNotification::Create(dir.Path(), r.OnChange(), kNotifyFileName);
  w->OnTerminate = [&](TThread&) { terminated = true; };
  std::weak_ptr<TFileChangeNotification> weak = w;
  auto end = w->EndSignal();
  SleepMs(20);
  auto start = steady_clock::now();
  w->Cancel();
  w.reset();  // the running thread holds the last reference
  int fd = end->Fd();
  ASSERT_EQ(WaitForFds(std::span<const int>(&fd, 1), false, 2000), 0u);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_FALSE(terminated);
}

TEST(FolderWatcher, TerminateFlagEndsWithinASecond) {
  TempDir dir;
  auto w = TFileChangeNotification::Create(dir.Path(), nullptr, kNotifyFileName);
  EXPECT_FALSE(w->WaitFor(100));
  w->Terminate();
  EXPECT_TRUE(w->WaitFor(1500));
}

}  // namespace
}  // namespace tw
