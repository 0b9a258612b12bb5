// The tarnwick program: the delivery service under the service manager, its
// own installer and remover, and the debug run in the foreground.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/DeliveryService.h"
#include "platform/DeferredClose.h"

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
    "systemd failed, 2 for an unknown argument, 78 when the settings refused\n"
    "the start.\n"
    "See tarnwick(8).\n";

// -INSTALL, -REMOVE or -DEBUG, in any case, "/" for "-".
bool KnownCommand(const char* arg) {
  std::string a = arg;
  if (!a.empty() && a[0] == '/') a[0] = '-';
  for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return a == "-INSTALL" || a == "-REMOVE" || a == "-DEBUG";
}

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
  // Anything else a person typed ("-h", "--debug") gets the usage, not an
  // attempt to reach systemd.
  if (argc > 1 && !KnownCommand(argv[1])) {
    std::fprintf(stderr, "tarnwick: unknown argument '%s'\n", argv[1]);
    std::fputs(kHelp, stderr);
    return 2;
  }
  // Before any thread exists, so that every thread inherits the mask, and
  // so that the descriptor table grows while no thread shares it.
  tw::BlockServiceSignals();
  tw::TDeferredClose::ReserveDescriptors();
  int code = 0;
  try {
    new tw::TSpoolrunService("Tarnwick", "Tarnwick");
    code = tw::ServiceProgramMain(argc, argv);
    // Run by hand without an argument: what to do instead.
    if (code != 0 && argc <= 1 && !std::getenv("NOTIFY_SOCKET"))
      std::fputs(
          "Tarnwick runs under systemd (sudo systemctl start Tarnwick); "
          "tarnwick -DEBUG runs it in the foreground, tarnwick --help lists the options.\n",
          stdout);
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
