// The producer command tarnwick-queue: one table of its options (name,
// argument, the section and text of --help, and the handler that applies the
// option), the --help text made from that table, the rules between options,
// and one routine per kind of work: the message (queue it, send it now or
// print it), the queue tools (list, show, delete, requeue, flush, prepare
// the folder), the settings tools (get, set, check) and the OAuth2 grant.
#pragma once

#include <span>
#include <string>

#include "base/Exception.h"

namespace tw {

// A command line that cannot be used; the program exits with 2.
TW_DECLARE_EXCEPTION(EQueueUsage, Exception);

// What the command line asks for; filled by the handlers of the table.
struct QueueRequest;

struct QueueOption {
  const char* name;      // "--queue"
  const char* argument;  // "DIR" as --help shows it; nullptr for a switch
  const char* section;   // the heading it is listed under (one of QueueSections)
  const char* help;      // its text in --help, wrapped there to the width of a terminal
  // Applies the option; `value` is empty for a switch. Raises EQueueUsage
  // for a value that cannot be used.
  void (*handler)(QueueRequest& request, const std::string& option, const std::string& value);
};

// The options in the order --help lists them.
std::span<const QueueOption> QueueOptions();

// The headings of --help in their order; the man page has a subsection of
// the same first word for each.
std::span<const char* const> QueueSections();

// The whole --help text.
std::string QueueHelp();

// The whole program; returns the exit status (0 done, 1 failed, 2 usage,
// 65 a refused field, 77 a folder the caller may not list).
int RunQueueCommand(int argc, char** argv);

}  // namespace tw
