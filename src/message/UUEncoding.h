// UU lines: the traditional uuencode line format, with the grave accent for
// the value 0, and the "begin" lines that open a UU block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// One UU line for up to 63 bytes (the encoder passes 45, giving 61
// characters): the length character, then 4 characters per 3 bytes, no fill.
// No bytes give the single grave accent.
std::string EncodeUULine(std::string_view data);
// Appends UU lines of 45 input bytes to `out`, each followed by CR LF. Only
// whole 45-byte groups are encoded unless `final` is set, in which case the
// remaining bytes give one more line (the grave accent alone when nothing
// remains). Returns the number of input bytes consumed.
size_t EncodeUULines(std::string_view data, std::string& out, bool final);

// The bytes of one UU line, cut to the count its first character gives. The
// blank reads like the grave accent; any character outside "`", " " and "!"
// to "_" raises EInOutError "Invalid Character".
std::string DecodeUULine(std::string_view line);

// True for a line such as "begin 644 name".
bool IsUUBeginLine(std::string_view line);
// The file name of a begin line: what follows "begin 600 ", without the
// double quotes when it is quoted.
std::string UUBeginFileName(std::string_view line);

}  // namespace tw
