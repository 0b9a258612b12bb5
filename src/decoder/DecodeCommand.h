// The decode command: reads a stored message, decodes it and reports its
// fields as text or as one JSON object, and optionally writes the
// attachments' bytes into a folder under names that cannot escape it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Runs "tarnwick-decode [--json] [--extract DIR] FILE|-" with `args` the
// arguments after the program name; "-" reads `in`. Returns the exit status:
// 0 done, 1 the message could not be read or decoded, 2 wrong usage.
int RunDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err);

// An attachment name reduced to a plain file name: no folder part, no "..",
// no leading dot, no control characters; "attachment" when nothing is left.
std::string SafeFileName(std::string_view name);

// Creates a new file in `dir` for `name` (already safe) and writes `data`;
// an existing name gets "-1", "-2", ... before its extension. Never follows
// or replaces an existing entry. Returns the path written; raises
// EInOutError when the file cannot be created or written.
std::string WriteNewFile(const std::string& dir, const std::string& name, std::string_view data);

// A byte string as a JSON string: bytes above 127 become the code point of
// the same value.
std::string JsonString(std::string_view bytes);

}  // namespace tw
