/*
 * Text helpers that work on single bytes and ignore the locale: case, trimming, number parsing and
 * path splitting. Case changes touch ASCII letters only, so bytes over 127 pass through unchanged.
 * The integer functions share TryStrToInt and differ in how they answer bad input, and the path
 * functions take both slash and backslash as separators.
 */
#include "base/StringUtils.h"

#include <charconv>

#include "base/Exception.h"

namespace tw {

std::string CutShort(std::string_view s) {
  return std::string(s.substr(0, kShortStringMax));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

static char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool EndsText(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // s. An empty suffix matches any text.
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// The prefix comes first here, while EndsText takes the text first.
bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

// Counts the space and all control characters as blank. Without the cast, bytes over 127 would be
// negative where char is signed and would be trimmed too.
static bool Blank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && Blank(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && Blank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string PadRight(std::string_view s, size_t width) {
  std::string r(s);
  if (r.size() < width) r.append(width - r.size(), ' ');
  return r;
}

std::string IntToStr(int64_t v) { return std::to_string(v); }

// Accepts leading spaces, one sign, then decimal digits or hexadecimal ones after $ or 0x. The
// whole rest must be digits, so a trailing space fails. On failure out keeps its old value.
bool TryStrToInt(std::string_view s, int32_t& out) {
  size_t p = 0;
  while (p < s.size() && s[p] == ' ') ++p;  // the run-time library skips leading blanks
  bool neg = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
  int base = 10;
  if (p < s.size() && s[p] == '$') {
    base = 16;
    ++p;
  } else if (p + 1 < s.size() && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
    base = 16;
    p += 2;
  }
  // Catches an empty text as well as a lone sign or prefix.
  if (p >= s.size()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data() + p, s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (base == 10) {
    // The negative side reaches one further: -2147483648 passes, 2147483648 does not. The sign is
    // applied in 64 bits, where that magnitude still fits.
    if (v > (neg ? 2147483648ull : 2147483647ull)) return false;
    out = static_cast<int32_t>(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  } else {
    if (v > 0xFFFFFFFFull) return false;  // hexadecimal fills all 32 bits
    uint32_t u = static_cast<uint32_t>(v);
    // The bits are taken as they are, so $FFFFFFFF gives -1. Unsigned subtraction negates without
    // overflow: -$1 also gives -1.
    out = static_cast<int32_t>(neg ? 0u - u : u);
  }
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v = 0;
  return TryStrToInt(s, v) ? v : def;
}

static size_t LastSeparator(std::string_view path) {
  return path.find_last_of("/\\");
}

std::string ExtractFileName(std::string_view path) {
  size_t p = LastSeparator(path);
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// Keeps the trailing separator, so this result followed by ExtractFileName's gives the path back.
std::string ExtractFilePath(std::string_view path) {
  size_t p = LastSeparator(path);
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

static size_t ExtensionDot(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return dot;
  size_t sep = LastSeparator(path);
  // A dot before the last separator belongs to a directory: dir.d/file has no extension.
  if (sep != std::string_view::npos && sep > dot) return std::string_view::npos;
  return dot;
}

std::string ExtractFileExt(std::string_view path) {
  size_t dot = ExtensionDot(path);
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  if (path.empty()) return std::string();
  size_t dot = ExtensionDot(path);
  std::string r(dot == std::string_view::npos ? path : path.substr(0, dot));
  r += '.';
  r += ext;
  return r;
}

}  // namespace tw
