// Typed reads of the values of queued control files: strings, integers in
// the decimal or "0x" form the producers write, and flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

class TProfileFile;

// Typed reads of one control-file value. Absent keys and values that are not
// numbers give empty, 0 and false.
// A string comes back cut to 1023 characters.
std::string ProfileReadString(const TProfileFile& file, std::string_view section, std::string_view key);
// Signed decimal, or hexadecimal after "0x"/"0X" when the value is longer
// than two characters; the result keeps 32 bits.
int32_t ProfileReadInteger(const TProfileFile& file, std::string_view section, std::string_view key);
// True for a value that reads as a non-zero integer.
bool ProfileReadBool(const TProfileFile& file, std::string_view section, std::string_view key);
// The integer rule above on one text; false when it is not a number.
bool ProfileTextToInt(std::string_view text, int32_t& value);

}  // namespace tw
