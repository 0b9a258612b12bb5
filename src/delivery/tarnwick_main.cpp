// The tarnwick program: the delivery service under the service manager, its
// own installer and remover, and the debug run in the foreground.
#include <cstdio>
#include <cstdlib>

#include "delivery/DeliveryService.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  tw::BlockServiceSignals();
  int code = 0;
  try {
    new tw::TSpoolrunService("Tarnwick", "Tarnwick");
    code = tw::ServiceProgramMain(argc, argv);
  } catch (...) {
    code = 0;
  }
  // A worker cut off at stop may still be unwinding on its own thread; the
  // process ends here without running the destructors of process-wide
  // objects it may still touch.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
