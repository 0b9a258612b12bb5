#include "platform/DeferredClose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::FileExists;
using test::OpenDescriptors;
using test::TempDir;
using test::WriteFile;

// Whether done() holds within 10 s: the helpers close on their own time.
bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A pipe whose write end is handed over: its read end sees the end of the
// data once that write end is really closed.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    read.Reset(p[0]);
    write.Reset(p[1]);
  }
  bool WriteEndClosed() const {
    char c;
    return ::read(read.get(), &c, 1) == 0;  // EAGAIN while a writer is open
  }
};

bool AllClosed(const std::vector<Pipe>& pipes) {
  for (const Pipe& p : pipes)
    if (!p.WriteEndClosed()) return false;
  return true;
}

TEST(DeferredClose, EveryDescriptorHandedOverIsClosedWhileItRunsOrAtItsEnd) {
  const int before = OpenDescriptors();
  struct Case {
    const char* what;
    size_t capacity;
    bool whileRunning;  // the helpers must close them while the object lives; else its end must
  };
  for (const Case& c : {Case{"helpers, while running", 64, true}, Case{"helpers, at the end", 64, false},
                        Case{"no room: closed at once", 0, false}, Case{"room for a few", 3, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<Pipe> pipes(40);
    {
      TDeferredClose closes(c.capacity);
      for (Pipe& p : pipes) closes.Close(std::move(p.write));
      if (c.capacity == 0) {
        EXPECT_TRUE(AllClosed(pipes));
      }
      if (c.whileRunning) {
        EXPECT_TRUE(Eventually([&] { return AllClosed(pipes); }));
      }
    }
    EXPECT_TRUE(AllClosed(pipes));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DeferredClose, ManySendersAtOnce) {
  std::vector<Pipe> pipes(size_t{16} * 50);
  TDeferredClose closes(100);
  std::vector<std::thread> senders;
  for (size_t s = 0; s < 16; ++s)
    senders.emplace_back([&, s] {
      for (size_t i = s; i < pipes.size(); i += 16) closes.Close(std::move(pipes[i].write));
    });
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(Eventually([&] { return AllClosed(pipes); }));
}

TEST(DeferredClose, EraseRemovesTheNameAtOnceAndLeavesWhatALinkPointsTo) {
  TempDir dir;
  const int before = OpenDescriptors();
  TDeferredClose closes(64);

  WriteFile(dir / "a.ini", "x");
  struct stat kept {};
  UniqueFd reader(::open((dir / "a.ini").c_str(), O_RDONLY | O_CLOEXEC));
  closes.Erase(dir / "a.ini");
  EXPECT_FALSE(FileExists(dir / "a.ini"));
  ASSERT_EQ(::fstat(reader.get(), &kept), 0);
  EXPECT_EQ(kept.st_nlink, 0u);
  reader.Reset();

  WriteFile(dir / "target", "y");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "b.tmp").c_str()), 0);
  closes.Erase(dir / "b.tmp");
  EXPECT_FALSE(FileExists(dir / "b.tmp"));
  EXPECT_TRUE(FileExists(dir / "target"));

  // What EraseFile refuses, Erase refuses, with the system's reason, and
  // holds nothing open for it.
  EXPECT_THROW(closes.Erase(dir / "missing"), EInOutError);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  EXPECT_THROW(closes.Erase(dir / "folder"), EInOutError);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before; }));
}

}  // namespace
}  // namespace tw
