/*
 * Builds a message from a pattern and a list of typed arguments. One pass from left to right
 * copies plain characters and, after a percent sign, reads flag, width, precision and conversion
 * letter in that order, then takes the next argument. When the argument's kind does not suit the
 * letter, BadFormat raises and the text built so far is dropped.
 */
#include "base/Format.h"

#include <cstdio>

#include "base/Exception.h"

namespace tw {

namespace {

[[noreturn]] void BadFormat(std::string_view pattern) {
  throw EConvertError("Format '" + std::string(pattern) + "' invalid or incompatible with argument");
}

// A width of -1, meaning none was given, makes fill negative, so the body goes out unpadded. A
// body longer than width is not cut.
void Pad(std::string& out, std::string_view body, int width, bool left) {
  int fill = width - static_cast<int>(body.size());
  if (fill > 0 && !left) out.append(static_cast<size_t>(fill), ' ');
  out.append(body);
  if (fill > 0 && left) out.append(static_cast<size_t>(fill), ' ');
}

}  // namespace

std::string FormatList(std::string_view pattern, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  size_t next = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    char c = pattern[p];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++p >= pattern.size()) BadFormat(pattern);
    if (pattern[p] == '%') {
      out.push_back('%');
      continue;
    }
    bool left = false;
    if (pattern[p] == '-') {
      left = true;
      ++p;
    }
    int width = -1, precision = -1;
    // Without a digit at p the value stays as it was: -1 for a missing width, 0 after a bare dot,
    // so %.s gives an empty text.
    auto number = [&](int& value) {
      if (p < pattern.size() && pattern[p] >= '0' && pattern[p] <= '9') {
        value = 0;
        while (p < pattern.size() && pattern[p] >= '0' && pattern[p] <= '9') value = value * 10 + (pattern[p++] - '0');
      }
    };
    number(width);
    if (p < pattern.size() && pattern[p] == '.') {
      ++p;
      precision = 0;
      number(precision);
    }
    if (p >= pattern.size() || next >= args.size()) BadFormat(pattern);
    const FormatArg& a = args[next++];
    // Setting bit 0x20 lowers the letter's case, so %X is taken as %x.
    char conv = static_cast<char>(pattern[p] | 0x20);
    char buf[32];
    switch (conv) {
      case 's': {
        if (a.kind != FormatArg::Kind::Text) BadFormat(pattern);
        std::string_view body = a.text;
        if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body = body.substr(0, precision);
        Pad(out, body, width, left);
        break;
      }
      case 'd':
      case 'u': {
        if (a.kind == FormatArg::Kind::Text) BadFormat(pattern);
        // The precision becomes a zero-filled minimum length, or 1 when none is given. For 7,
        // %5.3d yields 007 here and Pad puts two blanks before it.
        int n = a.kind == FormatArg::Kind::Int ? std::snprintf(buf, sizeof buf, "%0*lld", precision < 0 ? 1 : precision,
                                                               static_cast<long long>(a.i))
                                               : std::snprintf(buf, sizeof buf, "%0*llu", precision < 0 ? 1 : precision,
                                                               static_cast<unsigned long long>(a.u));
        Pad(out, std::string_view(buf, static_cast<size_t>(n)), width, left);
        break;
      }
      case 'x': {
        if (a.kind == FormatArg::Kind::Text) BadFormat(pattern);
        // Signed values that fit 32 bits print as 32 bits, so -1 gives FFFFFFFF; 4294967296 does
        // not fit and prints in full as 100000000.
        unsigned long long v = a.kind == FormatArg::Kind::Int
                                   ? static_cast<unsigned long long>(static_cast<uint32_t>(a.i))
                                   : static_cast<unsigned long long>(a.u);
        if (a.kind == FormatArg::Kind::Int && (a.i < INT32_MIN || a.i > UINT32_MAX))
          v = static_cast<unsigned long long>(a.i);
        int n = std::snprintf(buf, sizeof buf, "%0*llX", precision < 0 ? 1 : precision, v);
        Pad(out, std::string_view(buf, static_cast<size_t>(n)), width, left);
        break;
      }
      default: BadFormat(pattern);
    }
  }
  return out;
}

}  // namespace tw
