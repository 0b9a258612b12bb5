/*
 * Decides whether an address or header value may be used and says why not. AddressFault refuses
 * bad lengths and characters first, splits at the last '@', then has one helper judge the local
 * part and another the domain; a helper returns an empty text when it finds no fault. CheckAddress
 * turns a fault into an exception, while CheckHeaderValue tests header values on its own. Nothing
 * is kept between calls.
 */
#include "message/AddressCheck.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace tw {

namespace {

// Plain ASCII ranges, so the process locale cannot change which addresses pass.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLetDig(unsigned char c) { return IsAlpha(c) || IsDigit(c); }

// RFC 5321 atext.
bool IsAtext(unsigned char c) { return IsLetDig(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c)); }

// Dot-string: atoms separated by single dots.
std::string DotStringFault(std::string_view s) {
  if (s.empty()) return "its local part is empty";
  // With these dots ruled out, the loop below can let every '.' through.
  if (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return "its local part has a misplaced dot";
  for (unsigned char c : s) {
    if (c != '.' && !IsAtext(c)) {
      if (c == ' ') return "it holds a space outside quotes";
      return std::string("its local part holds '") + static_cast<char>(c) + "' outside quotes";
    }
  }
  return {};
}

// Quoted-string: printable ASCII and quoted pairs between double quotes;
// `<` and `>` are refused even here, so no reader can take one as the end
// of the path.
std::string QuotedStringFault(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return "its quoted local part is not closed";
  // Walks only what lies between the outer quotes; "" has nothing there and passes.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // The backslash would escape the closing quote, leaving the string open: in "a\" it stands
      // at i = 2 of 4 characters, and 2 + 2 >= 4.
      if (i + 2 >= s.size()) return "its quoted local part ends in a backslash";
      ++i;
    } else if (c == '"') {
      return "its quoted local part holds a bare '\"'";
    }
  }
  return {};
}

bool IsLdhLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxDomainLabelOctets) return false;
  if (!IsLetDig(static_cast<unsigned char>(label.front())) || !IsLetDig(static_cast<unsigned char>(label.back())))
    return false;
  for (unsigned char c : label)
    if (!IsLetDig(c) && c != '-') return false;
  return true;
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot, as in "1.2.3.", gets one more round and
  // fails there for want of digits.
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
    // The length test comes before std::stoi, which therefore sees one to three digits and cannot
    // throw; 999 is the most it returns.
    if (j == i || j - i > 3 || std::stoi(std::string(s.substr(i, j - i))) > 255) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

std::string LiteralFault(std::string_view lit) {
  // For a lone "[" the count wraps round to npos and inner is empty, which the next line refuses.
  std::string_view inner = lit.substr(1, lit.size() - 2);
  if (lit.back() != ']' || inner.empty()) return "its address literal is not closed";
  if (IsIPv4(inner)) return {};
  const size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return "its address literal is no IPv4 address";
  const std::string_view tag = inner.substr(0, colon), rest = inner.substr(colon + 1);
  // The IPv6 tag is matched in either case and must be settled here, or a malformed IPv6 address
  // could pass as a general literal below.
  if (tag.size() == 4 && (tag[0] == 'I' || tag[0] == 'i') && (tag[1] == 'P' || tag[1] == 'p') &&
      (tag[2] == 'v' || tag[2] == 'V') && tag[3] == '6') {
    in6_addr a{};
    // inet_pton needs a terminated string, hence the copy; AddressFault has already refused NUL,
    // so the text cannot be cut short.
    return ::inet_pton(AF_INET6, std::string(rest).c_str(), &a) == 1 ? std::string()
                                                                     : "its address literal is no IPv6 address";
  }
  // General-address-literal: a standardized tag and printable text.
  if (!IsLdhLabel(tag) || rest.empty()) return "its address literal has no usable tag";
  // The closing ']' was cut off above, so one found here is an extra one.
  for (unsigned char c : rest)
    if (c < 33 || c > 126 || c == '[' || c == '\\' || c == ']')
      return "its address literal holds a character not allowed there";
  return {};
}

std::string DomainFault(std::string_view d) {
  if (d.empty()) return "it has no domain after '@'";
  if (d.front() == '[') return LiteralFault(d);
  size_t i = 0;
  while (true) {
    const size_t dot = d.find('.', i);
    const std::string_view label = d.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    // An empty label fails too, which refuses "a..b" and a final dot as in "example.com."; a
    // single label such as "localhost" passes.
    if (!IsLdhLabel(label)) {
      for (unsigned char c : label)
        if (c == ' ') return "it holds a space outside quotes";
      return "its domain '" + std::string(d) + "' is not a host name";
    }
    if (dot == std::string_view::npos) return {};
    i = dot + 1;
  }
}

// Replaces byte for byte, so the length stays; bytes from 0x80 up are left as they are.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

}  // namespace

std::string AddressFault(std::string_view a, NullPath null) {
  // Must come before the character loop, which would refuse the null path for its '<'.
  if (a == kNullPath) return null == NullPath::kAllowed ? std::string() : "the null sender <> is not allowed here";
  if (a.empty()) return "it is empty";
  if (a.size() > kMaxAddressOctets)
    return "it is " + std::to_string(a.size()) + " octets long, more than " + std::to_string(kMaxAddressOctets);
  // Runs over the whole address before the split, so the helpers only meet codes 32 to 126. Space
  // is left to them, since it is allowed inside quotes.
  for (unsigned char c : a) {
    if (c >= 0x80) return "it holds characters beyond ASCII (addresses in UTF-8 are not supported)";
    if (c < 32 || c == 127) return "it holds a control character";
    if (c == '<' || c == '>') return "it holds '<' or '>'";
  }
  // The local part ends at the last '@': a quoted one may hold '@' itself.
  const size_t at = a.rfind('@');
  if (at == std::string_view::npos) return "it has no '@' and domain";
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  // The first character picks the rule for the local part; the domain is judged only if that part
  // passes, so the first fault is the one reported.
  std::string fault = !local.empty() && local.front() == '"' ? QuotedStringFault(local) : DotStringFault(local);
  if (fault.empty()) fault = DomainFault(domain);
  return fault;
}

void CheckAddress(std::string_view field, std::string_view address, NullPath null) {
  const std::string fault = AddressFault(address, null);
  if (!fault.empty())
    throw EBadAddress(std::string(field) + " is not a usable address: '" + Printable(address) + "' (" + fault + ")");
}

void CheckHeaderValue(std::string_view field, std::string_view value) {
  // Tested first because CR and LF are control characters as well and would otherwise raise
  // EControlInField.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw ELineBreakInField(std::string(field) + " holds a line break (CR or LF)");
  for (unsigned char c : value) {
    // Bytes from 0x80 up pass, unlike in addresses.
    if ((c < 32 && c != '\t') || c == 127) {
      // Holds "0x", two digits and the NUL: c is unsigned, so a DEL shows as 0x7F and no value
      // needs more digits.
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      throw EControlInField(std::string(field) + " holds a control character (" + code + ")");
    }
  }
}

}  // namespace tw
