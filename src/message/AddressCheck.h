// The one check of every address and header value a message carries. An
// address reaches MAIL FROM, RCPT TO and the From, To, Cc and Reply-To
// headers; anything beyond a plain RFC 5321 path there (a ">" followed by
// ESMTP parameters, a space, a control character) would put words on the
// wire or into a header that the producer was never meant to write. Every
// producer (the library, tarnwick-queue, tarnwick-sendmail) and the service
// reading a queued pair call these functions, so all of them accept and
// refuse the same texts.
//
// A usable address is a local part (dot-atom or quoted string) "@" a domain
// (letters, digits and hyphens in dot-separated labels of at most 63
// octets) or an address literal ([IPv4], [IPv6:...] or [tag:text]), at
// most 254 octets in all, ASCII only, with no "<", ">" (not even quoted),
// no space outside the quotes and no control character. The local part may
// be longer than RFC 5321's 64 octets: VERP and SRS senders are. The null
// reverse path "<>" is taken only where the caller allows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace tw {

// Any refused field value; the message names the field.
TW_DECLARE_EXCEPTION(EFieldRefused, Exception);
// "<field> holds a line break (CR or LF)".
TW_DECLARE_EXCEPTION(ELineBreakInField, EFieldRefused);
// "<field> holds a control character (0xNN)".
TW_DECLARE_EXCEPTION(EControlInField, EFieldRefused);
// "<field> is not a usable address: '<text>' (<reason>)".
TW_DECLARE_EXCEPTION(EBadAddress, EFieldRefused);

// The longest address taken, in octets (RFC 5321's path limit less the
// brackets).
inline constexpr size_t kMaxAddressOctets = 254;
// The longest label of a domain, in octets (RFC 1035).
inline constexpr size_t kMaxDomainLabelOctets = 63;

// Whether the null reverse path "<>" is taken: only as the envelope sender
// of a complete message or a delivery notification.
enum class NullPath { kRefused, kAllowed };

// The text of the null reverse path.
inline constexpr std::string_view kNullPath = "<>";

// Why address is not usable ("it is empty", "it holds a space outside
// quotes", ...), or an empty text when it is.
std::string AddressFault(std::string_view address, NullPath null = NullPath::kRefused);

// Raises EBadAddress naming field unless AddressFault finds nothing. The
// address is shown with control characters as "?" so the error stays one
// line.
void CheckAddress(std::string_view field, std::string_view address, NullPath null = NullPath::kRefused);

// Raises ELineBreakInField naming field for a CR or LF in value, and
// EControlInField for a NUL or another control character (HTAB, which
// folded header values hold, aside; DEL counts).
void CheckHeaderValue(std::string_view field, std::string_view value);

}  // namespace tw
