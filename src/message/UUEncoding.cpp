/*
 * Encodes bytes as uuencoded lines, decodes such lines, and recognises the "begin" line of a block
 * and takes the file name from it. A line starts with a character for its byte count, followed by
 * characters of six bits each, where a short last group is written without fill. The decoder
 * therefore reads absent characters as zero and relies on the count to cut the surplus.
 */
#include "message/UUEncoding.h"

#include <cstdint>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "platform/MessagePump.h"

namespace tw {

namespace {

// Value 0 is the grave accent, 1 to 63 are "!" to "_".
inline char UUChar(uint32_t v) { return v ? static_cast<char>(v + 32) : '`'; }

inline uint32_t UUValue(char c) {
  if (c == '`' || c == ' ') return 0;
  if (c >= '!' && c <= '_') return static_cast<uint32_t>(c - 32);
  throw EInOutError(0, "Invalid Character");
}

// Writes the UU line of n bytes (at most 63) to d; returns its length.
size_t EncodeLine(const unsigned char* s, size_t n, char* d) {
  char* start = d;
  *d++ = UUChar(static_cast<uint32_t>(n));
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Cat" is 0x436174, split into 16, 54, 5 and 52, which gives "0V%T"; with the count in front
    // the line is "#0V%T".
    uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
    d[0] = UUChar(v >> 18);
    d[1] = UUChar((v >> 12) & 63);
    d[2] = UUChar((v >> 6) & 63);
    d[3] = UUChar(v & 63);
    d += 4;
  }
  size_t rest = n - i;
  if (rest) {
    uint32_t v = uint32_t(s[i]) << 16;
    if (rest == 2) v |= uint32_t(s[i + 1]) << 8;
    *d++ = UUChar(v >> 18);
    *d++ = UUChar((v >> 12) & 63);
    if (rest == 2) *d++ = UUChar((v >> 6) & 63);
  }
  return static_cast<size_t>(d - start);
}

// Has to agree with EncodeLine, since callers size their buffers by it. 1 byte gives 3 characters,
// 2 give 4, 3 give 5, and 45 give 61.
inline size_t LineLength(size_t n) { return 1 + (4 * n + 2) / 3; }

}  // namespace

std::string EncodeUULine(std::string_view data) {
  PumpMessages();
  if (data.size() > 63) data = data.substr(0, 63);  // the length character holds 63 at most
  std::string out(LineLength(data.size()), '\0');
  EncodeLine(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

size_t EncodeUULines(std::string_view data, std::string& out, bool final) {
  constexpr size_t kIn = 45;
  PumpMessages();
  size_t lines = data.size() / kIn;
  size_t rest = data.size() - lines * kIn;
  size_t old = out.size();
  // For 100 bytes with final set: 2 lines of 63 and one of 15 + 2 for the last 10 bytes, 143 in
  // all. Without final, 90 bytes are consumed and the caller must pass the other 10 again.
  out.resize(old + lines * (LineLength(kIn) + 2) + (final ? LineLength(rest) + 2 : 0));
  char* d = out.data() + old;
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t l = 0; l < lines; ++l, s += kIn) {
    d += EncodeLine(s, kIn, d);
    *d++ = '\r';
    *d++ = '\n';
  }
  if (!final) return lines * kIn;
  d += EncodeLine(s, rest, d);
  *d++ = '\r';
  *d++ = '\n';
  return data.size();
}

std::string DecodeUULine(std::string_view line) {
  PumpMessages();
  if (line.empty()) return std::string();
  size_t count = UUValue(line[0]);
  std::string_view chars = line.substr(1);
  std::string out;
  out.reserve((chars.size() + 3) / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    uint32_t v = 0;
    // Characters past the count are still checked, so an invalid one raises even where its bytes
    // would be cut off.
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | (i + k < chars.size() ? UUValue(chars[i + k]) : 0);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  // A count beyond the characters given yields only the bytes decoded.
  if (out.size() > count) out.resize(count);
  return out;
}

bool IsUUBeginLine(std::string_view line) {
  // 9 is the length of "begin 644", so a line without a file name passes too.
  if (line.size() < 9 || !StartsText("BEGIN", line)) return false;
  std::string rest = Trim(line.substr(5));
  int32_t mode = 0;
  return TryStrToInt(std::string_view(rest).substr(0, 3), mode);
}

std::string UUBeginFileName(std::string_view line) {
  // The name is taken by position: index 10 follows "begin", a blank, three mode digits and a
  // blank. A shorter line gives an empty name.
  std::string_view rest = line.size() > 10 ? line.substr(10) : std::string_view();
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    // A quoted name that is never closed gives an empty name.
    if (close == std::string_view::npos) return std::string();
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest);
}

}  // namespace tw
