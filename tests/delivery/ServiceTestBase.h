// What the tests that run the delivery service inside the test program
// share: the settings and event log files under the test's own folder
// (named in the environment before the service reads them, and cleared
// after), the process umask kept across the test, the service stopped
// and gone before the test ends, a start whose queue table finds every pair
// settled, and the activity log's text.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Dates.h"
#include "delivery/QueueTable.h"

#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "delivery/DeliveryService.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "platform/QueueFileOpen.h"
#include "platform/ServiceManager.h"
#include "support/OtherUser.h"
#include "support/RecordingManager.h"
#include "support/TempDir.h"
#include "support/Umask.h"

namespace tw::test {

// Waits, in steps of 20 ms, until done() or the limit; false on the limit.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// How many of the lines hold `part`.
inline int LinesContaining(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

class ServiceTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_REGISTRY", (root / "registry.reg").c_str(), 1);
    ::setenv("TARNWICK_EVENTLOG", (root / "events.log").c_str(), 1);
    ResetSettings();
  }

  void TearDown() override {
    StopService();
    ::unsetenv("TARNWICK_REGISTRY");
    ::unsetenv("TARNWICK_EVENTLOG");
    ResetSettings();
  }

  // Makes the queue folder "queue" under the test's folder, with its
  // Failed folder; its path.
  std::string MakeQueueFolder() {
    std::string queue = root / "queue";
    EXPECT_EQ(::mkdir(queue.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((queue + "/Failed").c_str(), 0755), 0);
    return queue;
  }

  // Stops the service, when one was started, and waits for its end.
  void StopService() {
    if (!svc) return;
    if (!svc->Finished()) svc->Stop();
    EXPECT_TRUE(svc->WaitFor(10000));
    svc.reset();
  }

  // Starts the service with every reading of the queue table's clock well
  // past the settle time, so queued pairs go at once.
  void StartSettled() {
    svc = std::make_unique<TSpoolrunService>("Tarnwick", "Tarnwick");
    svc->SetManager(manager);
    svc->WaitTime = 100;
    // The count is shared with the clock, which a worker still unwinding
    // after the stop may read when the fixture is gone.
    svc->OnTableCreated = [ticks = ticks_](TQManager& t) {
      t.Clock = [ticks] { return LocalTime(std::time(nullptr) + std::time_t{20} * ++*ticks); };
    };
    svc->Resume();
  }

  // Sets both files of the pair `name` (its control file's name) in queue
  // back by `seconds`.
  static void BackdatePair(const std::string& queue, const std::string& name, int seconds) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - seconds;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    for (const char* ext : {".ini", ".tmp"}) {
      const std::string path = queue + "/" + name.substr(0, name.size() - 4) + ext;
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
    }
  }

  // Queues m's message into queue as a producer's pair (OtherUser.h):
  // written beside the queue, given to the producer and then moved in, body
  // first, so a running service never sees it as this process's own pair.
  // Its files changed after they were written, so it settles like any pair
  // not written whole. Its control file's name; empty on failure.
  std::string QueueAsProducer(TCustomMailer& m, const std::string& queue) {
    const std::string staging = root / "staging";
    ::mkdir(staging.c_str(), 0755);
    m.UseQueue = true;
    m.QueueDir = staging;
    // The name is unique in staging only: one the queue holds already (the
    // same name drawn again within a millisecond, once staging is empty)
    // is drawn anew. The move never replaces a file, so no queued pair is
    // ever overwritten.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (!m.SaveToQueue()) {
        ADD_FAILURE() << m.LastResponse;
        return "";
      }
      const std::string ini = m.SavedQueueFile();
      const std::string name = ExtractFileName(ini);
      const std::string body = ChangeFileExt(ini, "tmp");
      test::GiveToProducer(body);
      test::GiveToProducer(ini);
      const UniqueFd folder(::open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const int bodyErr = RenameNoReplace(body, folder.get(), ChangeFileExt(name, "tmp"));
      if (bodyErr == EEXIST) {
        ::unlink(body.c_str());
        ::unlink(ini.c_str());
        continue;
      }
      EXPECT_EQ(bodyErr, 0) << body << ": " << std::strerror(bodyErr);
      const int iniErr = RenameNoReplace(ini, folder.get(), name);
      EXPECT_EQ(iniErr, 0) << ini << ": " << std::strerror(iniErr);
      return bodyErr == 0 && iniErr == 0 ? name : "";
    }
    ADD_FAILURE() << "no free pair name in " << queue;
    return "";
  }

  // The activity log of a queue folder so far; empty before it exists.
  static std::string ActivityLog(const std::string& queue) {
    std::error_code ec;
    const std::string path = queue + "/spoolrun.log";
    return std::filesystem::is_regular_file(path, ec) ? test::ReadFile(path) : "";
  }

  KeptUmask umask_;  // first: restored after the service has gone
  TempDir root;
  TRecordingManager manager;
  std::unique_ptr<TSpoolrunService> svc;
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tw::test
