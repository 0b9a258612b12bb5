// A Content-Type or Content-Disposition value taken apart: its first word
// (the MIME type or the disposition) and its parameters, reading quoted
// strings with their escapes, RFC 2231 charsets, languages and continuations
// ("name*0*=utf-8''..."), and RFC 2047 words in names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

class THeaderParams {
 public:
  explicit THeaderParams(std::string_view value);

  // The text before the first ";", trimmed and lower-cased.
  const std::string& Word() const { return word_; }
  // The parameter's value (its name compared without regard to ASCII case):
  // RFC 2231 pieces joined in order and percent-decoded, the bytes as sent.
  // An RFC 2231 form wins over a plain one. Empty when absent.
  std::string Get(std::string_view name) const;
  // The same as UTF-8: an RFC 2231 value converted from its charset, any
  // other value with its encoded words decoded and raw bytes read as UTF-8
  // or, when they are not valid UTF-8, as Latin-1.
  std::string GetUtf8(std::string_view name) const;

 private:
  struct Param {
    std::string name;       // lower-case, without the RFC 2231 marks
    int section = -1;       // "*N": the continuation's number
    bool extended = false;  // a final "*": charset'language'%XX text
    std::string value;
  };
  // The joined value and, for RFC 2231 forms, its charset.
  bool Find(std::string_view name, std::string& value, std::string& charset, bool& extended) const;

  std::string word_;
  std::vector<Param> params_;
};

}  // namespace tw
