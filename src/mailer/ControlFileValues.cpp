#include "mailer/ControlFileValues.h"

#include <limits>

#include "platform/ProfileFile.h"

namespace tw {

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
