/*
 * Splits an address text into mailbox and name by the first mark it finds: angle brackets win over
 * a parenthesis, and a text with neither is all mailbox.
 */
#include "message/Addresses.h"

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "message/MessageParts.h"

namespace tw {

std::string StripQuotes(std::string_view text) {
  std::string s = Trim(text);
  size_t b = 0;
  while (b < s.size() && s[b] == '"') ++b;
  size_t e = s.size();
  while (e > b && s[e - 1] == '"') --e;
  // A text of nothing but quotes gives b == e and so an empty result.
  return s.substr(b, e - b);
}

void ParseAddress(std::string_view text, TmsMailAddress& address) {
  std::string name, mailbox;
  size_t lt = text.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = text.find('>');
    // gt is the first '>' of the whole text, so one ahead of the '<' is refused even if another
    // follows.
    if (gt == std::string_view::npos || gt < lt) throw Exception("Unable to parse email address");
    mailbox = StripQuotes(text.substr(lt + 1, gt - lt - 1));
    std::string rest(text.substr(0, lt));
    // Text on both sides of the brackets makes the name.
    rest.append(text.substr(gt + 1));
    name = StripQuotes(rest);
  } else if (size_t paren = text.find('('); paren != std::string_view::npos) {
    mailbox = StripQuotes(text.substr(0, paren));
    // The name runs up to the text's last character, which is dropped
    // whatever it is (normally the closing parenthesis).
    size_t end = text.size() - 1;
    // For "a@b (Ann)" paren is 4 and end 8, so three characters are taken: Ann.
    name = end > paren ? StripQuotes(text.substr(paren + 1, end - paren - 1)) : std::string();
  } else {
    mailbox = text;
  }
  address.SetAddress(mailbox);
  address.SetName(name);
}

}  // namespace tw
