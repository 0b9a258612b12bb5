// The MIME type of an attached file, from its extension.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The MIME type for a file's extension: the "Content Type" value of
// HKEY_CLASSES_ROOT\<.ext> in the settings store, else the entry of the
// system's extension table (/etc/mime.types, or the file named by
// TARNWICK_MIME_TYPES), else "application/octet-stream". A "Content Type"
// value that is not a string raises ERegistryException
// "Invalid data type for 'Content Type'".
std::string ContentTypeFromFile(std::string_view fileName);

}  // namespace tw
