// Format-style formatting of message patterns: %s, %d, %u, %x (upper-case
// hexadecimal digits), %%, with optional "-" flag, width and precision.
// A pattern that does not fit its arguments raises EConvertError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw {

struct FormatArg {
  enum class Kind { Int, UInt, Text } kind;
  int64_t i = 0;
  uint64_t u = 0;
  std::string_view text;

  template <typename T>
  requires std::is_integral_v<T> FormatArg(T v) {  // NOLINT: implicit by design
    if constexpr (std::is_same_v<T, bool>) {
      kind = Kind::Int;
      i = v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      kind = Kind::Int;
      i = v;
    } else {
      kind = Kind::UInt;
      u = v;
    }
  }
  FormatArg(const std::string& s) : kind(Kind::Text), text(s) {}    // NOLINT
  FormatArg(std::string_view s) : kind(Kind::Text), text(s) {}      // NOLINT
  FormatArg(const char* s) : kind(Kind::Text), text(s ? s : "") {}  // NOLINT
};

std::string FormatList(std::string_view pattern, const std::vector<FormatArg>& args);

template <typename... Args>
std::string Format(std::string_view pattern, const Args&... args) {
  return FormatList(pattern, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace tw
