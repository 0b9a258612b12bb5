// The tarnwick program: the delivery service under the service manager, its
// own installer and remover, and the debug run in the foreground.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/DeliveryService.h"

namespace {

constexpr const char* kHelp =
    "Usage: tarnwick [-INSTALL | -REMOVE | -DEBUG | --help | --version]\n"
    "The Tarnwick mail spooler service: delivers the message pairs left in its\n"
    "queue folder by SMTP.\n"
    "\n"
    "  -INSTALL   write the systemd unit Tarnwick.service (not enabled) and\n"
    "             register the event source in the settings file\n"
    "  -REMOVE    stop the service if it runs and delete its unit\n"
    "  -DEBUG     run the service in the foreground, texts on standard output;\n"
    "             Ctrl+C, Ctrl+\\ or SIGTERM stops it\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Letters may be in any case and '/' may stand for '-'. Without one of\n"
    "these, the program runs under systemd (started by its unit).\n"
    "\n"
    "Settings: /etc/tarnwick/registry.reg, or the file named by TARNWICK_REGISTRY.\n"
    "Exit status: 0 on success, 1 when installing, removing or starting under\n"
    "systemd failed, 78 when the settings refused the start.\n"
    "See tarnwick(8).\n";

}  // namespace

int main(int argc, char** argv) {
  // Recognised before anything is handed to the service manager.
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("tarnwick " TARNWICK_VERSION "\n", stdout);
    return 0;
  }
  // Before any thread exists, so that every thread inherits the mask.
  tw::BlockServiceSignals();
  int code = 0;
  try {
    new tw::TSpoolrunService("Tarnwick", "Tarnwick");
    code = tw::ServiceProgramMain(argc, argv);
  } catch (const std::exception& e) {
    // The entry reports its own errors; what reaches here (no memory for the
    // service object, say) ends the program as a failure.
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    code = 1;
  } catch (...) {
    code = 1;
  }
  // A worker cut off at stop may still be unwinding on its own thread; the
  // process ends here without running the destructors of process-wide
  // objects it may still touch.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
