/*
 * Runs TChangeNotification against real temporary folders to pin down what signals a watch, what
 * leaves it quiet and how it ends. The constructor arms the watch, the test changes the folder,
 * and Wait then reports 0 for signalled or kWaitTimeout for quiet. A signal stays up until Next
 * re-arms the watch; once the folder is gone, Next returns false instead.
 */
#include "platform/ChangeNotify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "base/Exception.h"
#include "base/Thread.h"
#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::TempDir;
using test::WriteFile;

struct NameChange {
  const char* what;
  std::function<void(TempDir& dir, TempDir& outside)> act;
};

// Every kind of name change in the folder signals, and re-arming drains it.
TEST(ChangeNotify, NameChangesSignalUntilRearmed) {
  const NameChange cases[] = {
      {"create", [](TempDir& d, TempDir&) { WriteFile(d / "a.ini", "x"); }},
      {"delete", [](TempDir& d, TempDir&) { ::unlink((d / "old.ini").c_str()); }},
      {"rename inside", [](TempDir& d, TempDir&) { std::rename((d / "old.ini").c_str(), (d / "new.ini").c_str()); }},
      {"move in", [](TempDir& d, TempDir& o) { std::rename((o / "f").c_str(), (d / "f.ini").c_str()); }},
      {"move out", [](TempDir& d, TempDir& o) { std::rename((d / "old.ini").c_str(), (o / "gone").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, outside;
    WriteFile(dir / "old.ini", "x");
    WriteFile(outside / "f", "x");
    TChangeNotification n(dir.Path(), kNotifyFileName);
    // Both files were written before the watch was armed, so it must start quiet; otherwise the
    // signal below could not be credited to act.
    EXPECT_EQ(n.Wait(0), kWaitTimeout);
    c.act(dir, outside);
    EXPECT_EQ(n.Wait(2000), 0u);
    EXPECT_EQ(n.Wait(0), 0u) << "stays signalled until re-armed";
    EXPECT_TRUE(n.Next());
    // One Next must be enough, even for the rename inside, which takes away one name and adds
    // another.
    EXPECT_EQ(n.Wait(0), kWaitTimeout);
  }
}

TEST(ChangeNotify, IgnoresWritesAndSubfolderContents) {
  TempDir dir;
  WriteFile(dir / "a.ini", "x");
  // Made before the watch is armed, because a new subfolder would itself be a name change.
  ASSERT_EQ(::mkdir((dir / "Failed").c_str(), 0755), 0);
  TChangeNotification n(dir.Path(), kNotifyFileName);
  WriteFile(dir / "a.ini", "rewritten in place");
  WriteFile(dir / "Failed/b.ini", "x");
  EXPECT_EQ(n.Wait(100), kWaitTimeout);
}

TEST(ChangeNotify, MissingFolderRaisesInOutError) {
  TempDir dir;
  try {
    TChangeNotification n(dir / "absent", kNotifyFileName);
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.ClassName(), "EInOutError");
    EXPECT_EQ(e.ErrorCode(), 2);
    EXPECT_NE(e.Message().find(dir / "absent"), std::string::npos);
  }
}

TEST(ChangeNotify, RemovedFolderEndsTheWatch) {
  TempDir dir;
  std::string sub = dir / "q";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  TChangeNotification n(sub, kNotifyFileName);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  // Removing the watched folder has to wake the waiter, or it would sleep on a folder that can no
  // longer change.
  EXPECT_EQ(n.Wait(2000), 0u);
  EXPECT_FALSE(n.Next());
}

TEST(ChangeNotify, CancelWakesABlockedWait) {
  TempDir dir;
  TChangeNotification n(dir.Path(), kNotifyFileName);
  bool cancelled = false;
  auto t = std::make_shared<TFunctionThread>([&](TFunctionThread&) {
    try {
      n.Wait(kInfinite);
    } catch (const ThreadCancelled&) {
      cancelled = true;
      throw;
    }
  });
  t->Resume();
  // Still running after 50 ms, so Cancel meets a thread inside its endless wait.
  EXPECT_FALSE(t->WaitFor(50));
  auto start = std::chrono::steady_clock::now();
  t->Cancel();
  ASSERT_TRUE(t->WaitFor(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // A plain bool is enough: the thread sets it before it ends, and it is read only after WaitFor
  // has reported that end.
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace tw
