#include "mailer/GenSuppt.h"

#include <limits>

#include "platform/Profile.h"

namespace tw {

size_t WordCount(std::string_view text, const TDelimSet& delims) {
  size_t count = 0;
  size_t i = 0;
  const size_t len = text.size();
  while (i < len) {
    while (i < len && delims.Has(text[i])) ++i;
    if (i < len) ++count;
    while (i < len && !delims.Has(text[i])) ++i;
  }
  return count;
}

size_t WordPosition(size_t n, std::string_view text, const TDelimSet& delims) {
  if (n == 0) return 0;
  size_t count = 0;
  size_t i = 0;
  const size_t len = text.size();
  while (i < len) {
    while (i < len && delims.Has(text[i])) ++i;
    if (i >= len) break;
    if (++count == n) return i + 1;
    while (i < len && !delims.Has(text[i])) ++i;
  }
  return 0;
}

std::string ExtractWord(size_t n, std::string_view text, const TDelimSet& delims) {
  const size_t pos = WordPosition(n, text, delims);
  if (pos == 0) return {};
  size_t end = pos - 1;
  while (end < text.size() && !delims.Has(text[end])) ++end;
  return std::string(text.substr(pos - 1, end - (pos - 1)));
}

bool ProfileTextToInt(std::string_view text, int32_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    for (char c : text.substr(2)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + static_cast<uint64_t>(d);
      if (v > std::numeric_limits<uint32_t>::max()) return false;
    }
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

std::string ProfileReadString(const TProfileFile& file, std::string_view section, std::string_view key) {
  return file.ReadString(section, key, "");
}

int32_t ProfileReadInteger(const TProfileFile& file, std::string_view section, std::string_view key) {
  int32_t v = 0;
  return ProfileTextToInt(file.ReadString(section, key, ""), v) ? v : 0;
}

bool ProfileReadBool(const TProfileFile& file, std::string_view section, std::string_view key) {
  return ProfileReadInteger(file, section, key) != 0;
}

}  // namespace tw
