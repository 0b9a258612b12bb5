// Address texts and content types: splitting "Name <address>" and
// "address (Name)" texts into a TmsMailAddress, and the MIME type of a file
// from its extension.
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

// The MIME type for a file's extension: the "Content Type" value of
// HKEY_CLASSES_ROOT\<.ext> in the settings store, else the entry of the
// system's extension table (/etc/mime.types, or the file named by
// TARNWICK_MIME_TYPES), else "application/octet-stream". A "Content Type"
// value that is not a string raises ERegistryException
// "Invalid data type for 'Content Type'".
std::string ContentTypeFromFile(std::string_view fileName);

}  // namespace tw
