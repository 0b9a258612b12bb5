/*
 * Converts message bytes to valid UTF-8 by one of three routes picked from the charset name: a
 * check of bytes read as UTF-8, a direct Latin-1 mapping, or iconv. The header functions hand
 * ToUtf8 to the encoded-word decoder as a callback, so each word is converted in its own charset,
 * and then validate the whole result.
 */
#include "decoder/Charsets.h"

#include <iconv.h>

#include <cerrno>

#include "base/StringUtils.h"
#include "message/TransferEncodings.h"

namespace tw {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Sole owner of one iconv conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  // iconv_open's failure value is (iconv_t)-1 by its definition.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  // Reads s[0] unconditionally, so `s` must not be empty; the callers here loop only while bytes
  // remain. The unsigned cast keeps the range comparisons right where char is signed.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Continuation bytes (80 to BF), C0, C1 and anything above F4 cannot start a sequence and give
  // 0.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if (c == 0xE0 && b(1) < 0xA0) return 0;
  // ED A0 to ED BF would encode the surrogates U+D800 to U+DFFF.
  if (c == 0xED && b(1) > 0x9F) return 0;
  if (c == 0xF0 && b(1) < 0x90) return 0;
  if (c == 0xF4 && b(1) > 0x8F) return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: E9 becomes
      // C3 (C0 | 3) and A9 (80 | 29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Charset names whose text is read as UTF-8 without iconv.
bool ReadsAsUtf8(const std::string& name) {
  return name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii" ||
         name == "unknown-8bit" || name == "x-unknown";
}

bool IsLatin1(const std::string& name) {
  return name == "iso-8859-1" || name == "iso8859-1" || name == "latin1" || name == "latin-1" || name == "l1" ||
         name == "iso_8859-1";
}

// An RFC 2231 language suffix ("utf-8*en") is not part of the name.
std::string CharsetName(std::string_view charset) { return LowerCase(Trim(charset.substr(0, charset.find('*')))); }

std::string Iconv(IconvHandle& cd, std::string_view bytes) {
  std::string out;
  std::string buf(4096, '\0');
  // iconv takes a non-const pointer to its input but does not write through it.
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* o = buf.data();
    size_t oLeft = buf.size();
    size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    out.append(buf.data(), buf.size() - oLeft);
    // E2BIG only means that `buf` is full: its content has been appended, and the next round goes
    // on from where `in` now stands.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte that does not convert (or an unfinished sequence at the end).
      out += kReplacement;
      ++in;
      --inLeft;
      // Puts the descriptor back into its initial shift state, so the bad byte does not affect how
      // the following bytes are read.
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Shift-state sequences end with the text.
  char* o = buf.data();
  size_t oLeft = buf.size();
  iconv(cd.get(), nullptr, nullptr, &o, &oLeft);
  out.append(buf.data(), buf.size() - oLeft);
  return ValidUtf8(out);
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = Utf8SequenceLength(bytes.substr(i));
    if (n == 0) {
      out += kReplacement;
      // Advances by a single byte, so that a good character right after a broken sequence
      // survives: E2 82 41 gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  std::string name = CharsetName(charset);
  if (ReadsAsUtf8(name)) return ValidUtf8(bytes);
  if (IsLatin1(name)) return Latin1ToUtf8(bytes);
  IconvHandle cd("UTF-8", name.c_str());
  // A charset iconv does not know is no error: the bytes are read as UTF-8 and the misfits
  // replaced.
  if (!cd.ok()) return ValidUtf8(bytes);
  return Iconv(cd, bytes);
}

std::string HeaderToUtf8(std::string_view value) {
  auto convert = [](std::string_view charset, const std::string& bytes) { return ToUtf8(bytes, charset); };
  return ValidUtf8(DecodeHeaderWordsWith(value, convert));
}

std::string AddressHeaderToUtf8(std::string_view line) {
  auto convert = [](std::string_view charset, const std::string& bytes) {
    // Base64 leaves no comma or quote of a decoded name visible, so the later split of the address
    // list cannot trip over one.
    return "=?utf-8?b?" + EncodeBase64(ToUtf8(bytes, charset)) + "?=";
  };
  return ValidUtf8(DecodeHeaderWordsWith(line, convert));
}

std::string NameToUtf8(std::string_view value) {
  // The choice is made for the whole value: a single byte outside well-formed UTF-8 makes all of
  // it Latin-1. Encoded words are ASCII and pass through either way, to be decoded in the next
  // step.
  std::string raw = IsValidUtf8(value) ? std::string(value) : Latin1ToUtf8(value);
  return HeaderToUtf8(raw);
}

}  // namespace tw
