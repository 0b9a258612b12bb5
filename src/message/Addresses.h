// Address texts: splitting "Name <address>" and "address (Name)" texts into
// a TmsMailAddress.
#pragma once

#include <string>
#include <string_view>

namespace tw {

class TmsMailAddress;

// Trims codes 0 to 32 at both ends, then drops leading and trailing double
// quotes; blanks just inside the quotes stay.
std::string StripQuotes(std::string_view text);

// Sets Name and Address from one address text. A "<" without a following ">"
// raises Exception "Unable to parse email address" and leaves `address`
// unchanged.
void ParseAddress(std::string_view text, TmsMailAddress& address);

}  // namespace tw
