// The decode command: reads a stored message, decodes it and reports its
// fields as text or as one JSON object, and optionally writes the
// attachments' bytes into a folder under names that cannot escape it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/UniqueFd.h"

namespace tw {

// Runs "tarnwick-decode [--json] [--extract DIR] FILE|-" with `args` the
// arguments after the program name; "-" reads `in`; "--help" prints the
// usage on `out`. Returns the exit status: 0 done, 1 the message could not be
// read or decoded, 2 wrong usage.
int RunDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// An attachment name reduced to a plain file name: no folder part, no "..",
// no leading dot, no control characters; "attachment" when nothing is left.
std::string SafeFileName(std::string_view name);

// A folder attachments are extracted into. Each file is new: an existing
// name gets "-1", "-2", ... before its extension; the numbers a name has used
// are remembered, so that many attachments of one name cost linear time.
// Never follows or replaces an existing entry.
class TExtractFolder {
 public:
  explicit TExtractFolder(std::string dir) : dir_(std::move(dir)) {}
  // Writes `data` under `name` (already safe); returns the path written.
  // Raises EInOutError when the file cannot be created or written.
  std::string Write(const std::string& name, std::string_view data);
  // Creates the new file for `name` and sets `path`; an invalid descriptor
  // (errno set) when it cannot be created.
  UniqueFd Create(const std::string& name, std::string& path);

 private:
  std::string dir_;
  std::unordered_map<std::string, int> nextNumber_;
};

// One file written by a TExtractFolder of its own.
std::string WriteNewFile(const std::string& dir, const std::string& name, std::string_view data);

// A text as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace tw
