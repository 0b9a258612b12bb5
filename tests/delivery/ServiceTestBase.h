// What the tests that run the delivery service inside the test program
// share: the settings and event log files under the test's own folder
// (named in the environment before the service reads them, and cleared
// after), the process umask kept across the test, the service stopped
// and gone before the test ends, a start whose queue table finds every pair
// settled, and the activity log's text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/Dates.h"
#include "delivery/QueueTable.h"

#include "delivery/DeliveryService.h"
#include "delivery/Settings.h"
#include "platform/ServiceManager.h"
#include "support/TempDir.h"
#include "support/Umask.h"

namespace tw::test {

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
      t.Clock = [ticks] { return LocalTime(std::time(nullptr) + 20 * ++*ticks); };
    };
    svc->Resume();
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
