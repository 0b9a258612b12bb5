// Word routines over a set of delimiter characters, used to split host
// lists, recipient texts and body segments.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// A set of byte values that separate words.
class TDelimSet {
 public:
  constexpr TDelimSet() = default;
  TDelimSet(std::string_view chars) {  // NOLINT: implicit so callers can pass ",;"
    for (unsigned char c : chars) bits_.set(c);
  }
  TDelimSet(const char* chars) : TDelimSet(std::string_view(chars)) {}  // NOLINT
  bool Has(char c) const { return bits_.test(static_cast<unsigned char>(c)); }

 private:
  std::bitset<256> bits_;
};

// A word is a maximal run of characters none of which is a delimiter;
// leading, trailing and repeated delimiters make no empty words.
size_t WordCount(std::string_view text, const TDelimSet& delims);
// 1-based position of the first character of word n; 0 when there is no
// word n (also for n = 0).
size_t WordPosition(size_t n, std::string_view text, const TDelimSet& delims);
// Word n exactly as written, or an empty string.
std::string ExtractWord(size_t n, std::string_view text, const TDelimSet& delims);

}  // namespace tw
