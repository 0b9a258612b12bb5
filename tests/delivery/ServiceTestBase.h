// What the tests that run the delivery service inside the test program
// share: the settings and event log files under the test's own folder
// (named in the environment before the service reads them, and cleared
// after), the process umask kept across the test, and the service stopped
// and gone before the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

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

  KeptUmask umask_;  // first: restored after the service has gone
  TempDir root;
  TRecordingManager manager;
  std::unique_ptr<TSpoolrunService> svc;
};

}  // namespace tw::test
