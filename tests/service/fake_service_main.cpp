// A service program with the plain service object, for the program tests.
// With TW_FAKE_BODY=stubborn its body ignores every stop and cannot be cut
// off at a wait; with TW_FAKE_BODY=slowstart its start hook takes 500 ms;
// with TW_FAKE_BODY=nopause it does not accept pause and continue.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "service/Service.h"

namespace {
class TStubbornService : public tw::TService {
 public:
  using TService::TService;

 protected:
  void Execute() override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

// Stays in START_PENDING for a while, so that requests come before RUNNING.
class TSlowStartService : public tw::TService {
 public:
  using TService::TService;
  void StartHook() override { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }
};
}  // namespace

int main(int argc, char** argv) {
  tw::BlockServiceSignals();
  const char* body = std::getenv("TW_FAKE_BODY");
  if (body && std::strcmp(body, "stubborn") == 0)
    new TStubbornService("Tarnwick", "Tarnwick");
  else if (body && std::strcmp(body, "slowstart") == 0)
    new TSlowStartService("Tarnwick", "Tarnwick");
  else if (body && std::strcmp(body, "nopause") == 0)
    (new tw::TService("Tarnwick", "Tarnwick"))->AcceptPauseContinue = false;
  else
    new tw::TService("Tarnwick", "Tarnwick");
  return tw::ServiceProgramMain(argc, argv);
}
