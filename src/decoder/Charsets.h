// Text of a stored message shown as UTF-8: bytes in a named character set
// converted with iconv, header values whose encoded words each name their own
// character set, and names whose raw bytes may be UTF-8 or Latin-1. Bytes
// that do not convert become U+FFFD, so the result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// `bytes` as valid UTF-8: every byte that does not belong to a well-formed
// sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view bytes);
// `bytes` in character set `charset` converted to UTF-8. An empty,
// "us-ascii" or unknown charset reads the bytes as UTF-8 (ASCII is a subset).
std::string ToUtf8(std::string_view bytes, std::string_view charset);
// A raw header value with its encoded words decoded in their own charsets;
// text outside the words is read as UTF-8. A word that does not decode stays
// as it stands.
std::string HeaderToUtf8(std::string_view value);
// The same for an address header: each encoded word is rewritten as a UTF-8
// word instead of being decoded, so that the address syntax (commas, quotes)
// is split exactly as before and only the texts of the names change.
std::string AddressHeaderToUtf8(std::string_view line);
// A file name from a header parameter: raw bytes are taken as UTF-8 when
// they are valid UTF-8 and as Latin-1 otherwise; encoded words are decoded in
// their charsets.
std::string NameToUtf8(std::string_view value);

}  // namespace tw
