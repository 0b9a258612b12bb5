// String, number and path helpers of the class library: ASCII case, trimming,
// integer conversion, the 255-character bound of short strings, and the path
// rules of the queue files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Fields the message model keeps in short strings hold at most this many
// characters; a longer value is cut silently.
constexpr size_t kShortStringMax = 255;
std::string CutShort(std::string_view s);

std::string UpperCase(std::string_view s);  // ASCII letters only
std::string LowerCase(std::string_view s);  // ASCII letters only
bool SameText(std::string_view a, std::string_view b);       // ASCII case-insensitive
bool EndsText(std::string_view s, std::string_view suffix);  // ASCII case-insensitive
bool StartsText(std::string_view prefix, std::string_view s);  // ASCII case-insensitive

// Removes characters with codes 0 to 32 from both ends / one end.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Fills with blanks on the right to at least `width`; never cuts.
std::string PadRight(std::string_view s, size_t width);

std::string IntToStr(int64_t v);
// Decimal with an optional sign, or hexadecimal after "$", "0x" or "0X".
// Raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view s);
bool TryStrToInt(std::string_view s, int32_t& out);
int32_t StrToIntDef(std::string_view s, int32_t def);

// Paths. The file name part is what follows the last "/" or "\".
std::string ExtractFileName(std::string_view path);
std::string ExtractFilePath(std::string_view path);  // up to and including the last separator
// The extension is what follows the last "." when no "/" or "\" follows it;
// returned with its dot, empty when there is none.
std::string ExtractFileExt(std::string_view path);
// Extension replacement: keeps everything up to and including that "." and
// appends `ext` (given without a dot); a path without one gets "." + ext; an
// empty path stays empty.
std::string ChangeFileExt(std::string_view path, std::string_view ext);

}  // namespace tw
