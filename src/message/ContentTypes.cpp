/*
 * Looks a type up in two places in turn, the settings store and then the extension table, and ends
 * with a fixed type when neither knows the extension. The table is opened and scanned anew by each
 * call that gets that far.
 */
#include "message/ContentTypes.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

// The type the system's extension table gives for `ext` (without its dot).
std::string TypeFromMimeTable(std::string_view ext) {
  // A variable set to an empty string counts as unset. A named file that cannot be opened gives no
  // type; /etc/mime.types is not tried after it.
  const char* env = std::getenv("TARNWICK_MIME_TYPES");
  std::ifstream in(env && *env ? env : "/etc/mime.types");
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, word;
    if (!(words >> type)) continue;
    // In "text/html html htm" the first word is the type, so htm gives text/html; the first line
    // listing the extension wins.
    while (words >> word)
      if (SameText(word, ext)) return type;
  }
  return {};
}

}  // namespace

std::string ContentTypeFromFile(std::string_view fileName) {
  std::string ext = ExtractFileExt(fileName);
  if (ext.size() > 1) {
    TRegistry registry;
    if (auto value = registry.ReadValue("HKEY_CLASSES_ROOT\\" + ext, "Content Type")) {
      if (value->type != kRegSz && value->type != kRegExpandSz)
        throw ERegistryException("Invalid data type for 'Content Type'");
      // An empty value does not end the search: the table is asked next.
      if (!value->text.empty()) return value->text;
    }
    std::string type = TypeFromMimeTable(std::string_view(ext).substr(1));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

}  // namespace tw
