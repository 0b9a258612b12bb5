#include "message/msutils.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Exception.h"
#include "base/SysUtils.h"
#include "message/msmsgcls.h"
#include "platform/Registry.h"

namespace tw {

std::string StripQuotes(std::string_view text) {
  std::string s = Trim(text);
  size_t b = 0;
  while (b < s.size() && s[b] == '"') ++b;
  size_t e = s.size();
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

void ParseAddress(std::string_view text, TmsMailAddress& address) {
  std::string name, mailbox;
  size_t lt = text.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = text.find('>');
    if (gt == std::string_view::npos || gt < lt) throw Exception("Unable to parse email address");
    mailbox = StripQuotes(text.substr(lt + 1, gt - lt - 1));
    std::string rest(text.substr(0, lt));
    rest.append(text.substr(gt + 1));
    name = StripQuotes(rest);
  } else if (size_t paren = text.find('('); paren != std::string_view::npos) {
    mailbox = StripQuotes(text.substr(0, paren));
    // The name runs up to the text's last character, which is dropped
    // whatever it is (normally the closing parenthesis).
    size_t end = text.size() - 1;
    name = end > paren ? StripQuotes(text.substr(paren + 1, end - paren - 1)) : std::string();
  } else {
    mailbox = text;
  }
  address.SetAddress(mailbox);
  address.SetName(name);
}

namespace {

// The type the system's extension table gives for `ext` (without its dot).
std::string TypeFromMimeTable(std::string_view ext) {
  const char* env = std::getenv("TARNWICK_MIME_TYPES");
  std::ifstream in(env && *env ? env : "/etc/mime.types");
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, word;
    if (!(words >> type)) continue;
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
      if (!value->text.empty()) return value->text;
    }
    std::string type = TypeFromMimeTable(std::string_view(ext).substr(1));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

}  // namespace tw
