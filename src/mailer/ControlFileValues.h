// Typed reads of the values of queued control files: strings, integers in
// the decimal or "0x" form the producers write, and flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"

namespace tw {

// A control-file value is longer than the field it fills may hold; the
// text names the section and the key.
TW_DECLARE_EXCEPTION(EControlFileValue, Exception);

// The longest value a control-file reader takes (the profile routines'
// buffer less its terminator).
inline constexpr size_t kControlValueMax = 1023;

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

// Reads for the service, which must neither cut nor guess: a string whole,
// raising EControlFileValue "[section] key: the value is N characters
// long, more than the LIMIT ..." when it is longer than `limit`; numbers and
// flags with `def` for an absent key or a value that is not a number.
std::string ProfileReadField(const TProfileFile& file, std::string_view section, std::string_view key,
                             size_t limit = kControlValueMax);
int32_t ProfileReadInteger(const TProfileFile& file, std::string_view section, std::string_view key, int32_t def);
bool ProfileReadBool(const TProfileFile& file, std::string_view section, std::string_view key, bool def);

// The entry numbers of a numbered list in a section, ascending: every N
// (1 or more, written without leading zeros) for which some key
// prefix + N exists, in any letter case. A list is read by these numbers,
// so an empty or missing entry does not hide the ones after it.
std::vector<int> ProfileListNumbers(const TProfileFile& file, std::string_view section,
                                    const std::vector<std::string>& prefixes);

}  // namespace tw
