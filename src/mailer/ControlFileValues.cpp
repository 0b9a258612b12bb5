/*
 * Turns the text values of a TProfileFile into strings, 32-bit integers, flags and entry numbers.
 * The number and flag reads go through ProfileTextToInt, so one rule decides what counts as a
 * number; they differ in what replaces a text it refuses, 0 and false or the caller's default.
 * ProfileReadField throws when a value is over its limit.
 */
#include "mailer/ControlFileValues.h"

#include <algorithm>
#include <limits>

#include "base/StringUtils.h"
#include "platform/ProfileFile.h"

namespace tw {

// Writes `value` only on success. Blanks are not skipped and a sign is taken only before decimal
// digits, so " 5" and "-0x10" are refused.
bool ProfileTextToInt(std::string_view text, int32_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    for (char c : text.substr(2)) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Tested after each digit, so v stays far below the 64-bit limit however long the text;
      // "0x100000000" is refused here.
      if (v > std::numeric_limits<uint32_t>::max()) return false;
    }
    // Bit 31 becomes the sign: "0xFFFFFFFF" reads as -1.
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
    // One above the largest int32 passes for now, as "-2147483648" needs it; without a minus it is
    // refused after the loop.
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

std::string ProfileReadField(const TProfileFile& file, std::string_view section, std::string_view key, size_t limit) {
  std::optional<std::string> value = file.Find(section, key);
  if (!value) return {};
  if (value->size() > limit)
    throw EControlFileValue("[" + std::string(section) + "] " + std::string(key) + ": the value is " +
                            std::to_string(value->size()) + " characters long, more than the " + std::to_string(limit) +
                            " this field holds; nothing is cut, the message is not sent");
  return std::move(*value);
}

int32_t ProfileReadInteger(const TProfileFile& file, std::string_view section, std::string_view key, int32_t def) {
  const std::optional<std::string> text = file.Find(section, key);
  int32_t v = 0;
  return text && ProfileTextToInt(*text, v) ? v : def;
}

bool ProfileReadBool(const TProfileFile& file, std::string_view section, std::string_view key, bool def) {
  const std::optional<std::string> text = file.Find(section, key);
  int32_t v = 0;
  return text && ProfileTextToInt(*text, v) ? v != 0 : def;
}

std::vector<int> ProfileListNumbers(const TProfileFile& file, std::string_view section,
                                    const std::vector<std::string>& prefixes) {
  // Entry numbers beyond this are not list entries a producer writes.
  constexpr size_t kMaxDigits = 9;
  std::vector<int> numbers;
  for (const std::string& key : file.KeyNames(section)) {
    for (const std::string& prefix : prefixes) {
      const std::string lower = LowerCase(prefix);
      // Only the prefix is lowered here, so a key must come from KeyNames in lower case to match.
      // A key equal to the prefix is passed over, which also keeps digits.front() below on a
      // non-empty view.
      if (key.size() <= lower.size() || key.compare(0, lower.size(), lower) != 0) continue;
      const std::string_view digits = std::string_view(key).substr(lower.size());
      if (digits.size() > kMaxDigits || digits.front() == '0' ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      // At most nine digits are left, so the largest, 999999999, fits an int.
      numbers.push_back(std::stoi(std::string(digits)));
    }
  }
  std::sort(numbers.begin(), numbers.end());
  // Several prefixes can give the same number: with File and Name, file2 and name2 leave one 2.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

}  // namespace tw
