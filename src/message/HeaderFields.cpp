#include "message/HeaderFields.h"

#include <algorithm>

#include "message/TextParts.h"
#include "message/TransferEncodings.h"

namespace tw {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsHigh(char c) { return static_cast<unsigned char>(c) > 127; }
bool HasHighBytes(std::string_view s) {
  for (char c : s)
    if (IsHigh(c)) return true;
  return false;
}
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A word this long could not be folded into a line of kMaxLineOctets.
constexpr size_t kLongestPlainWord = kMaxLineOctets - 100;

// RFC 2231 attribute characters: everything else is written as %XX.
bool IsAttributeChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string HeaderCharset(std::string_view text, const std::string& fallback) {
  if (DetectedCharset(text) != "iso-8859-1") return "utf-8";
  return fallback.empty() ? "iso-8859-1" : fallback;
}

std::string EncodedWords(std::string_view text, const std::string& charset) {
  const bool utf8 = charset == "utf-8";
  std::string out;
  size_t pos = 0;
  // A character's bytes stay in one word.
  auto splitsCharacter = [&](size_t end) { return utf8 && end < text.size() && IsContinuationByte(text[end]); };
  while (pos < text.size()) {
    size_t n = std::min(kEncodedWordBytes, text.size() - pos);
    if (pos + n < text.size()) {
      // A word before another holds whole groups of three bytes, so its
      // base64 has no padding: some readers stop at a padded word.
      size_t whole = n - n % 3;
      while (whole > 0 && splitsCharacter(pos + whole)) whole -= 3;
      if (whole > 0) {
        n = whole;
      } else {
        while (n > 1 && splitsCharacter(pos + n)) --n;
      }
    }
    if (!out.empty()) out += ' ';
    out += "=?" + charset + "?B?" + EncodeBase64(text.substr(pos, n)) + "?=";
    pos += n;
  }
  return out;
}

std::string EncodeHeaderText(std::string_view value, const std::string& fallbackCharset) {
  auto needsWords = [](std::string_view word) { return HasHighBytes(word) || word.size() > kLongestPlainWord; };
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    // Blanks are copied as they are.
    size_t w = i;
    while (w < value.size() && IsBlank(value[w])) ++w;
    out.append(value.substr(i, w - i));
    if (w == value.size()) break;
    size_t e = w;
    while (e < value.size() && !IsBlank(value[e])) ++e;
    if (!needsWords(value.substr(w, e - w))) {
      out.append(value.substr(w, e - w));
      i = e;
      continue;
    }
    // The run of words that need encoding, with the blanks between them.
    size_t runEnd = e;
    for (;;) {
      size_t b = runEnd;
      while (b < value.size() && IsBlank(value[b])) ++b;
      size_t n = b;
      while (n < value.size() && !IsBlank(value[n])) ++n;
      if (n == b || !needsWords(value.substr(b, n - b))) break;
      runEnd = n;
    }
    const std::string_view run = value.substr(w, runEnd - w);
    out += EncodedWords(run, HeaderCharset(run, fallbackCharset));
    i = runEnd;
  }
  return out;
}

size_t CommentEnd(std::string_view text, size_t open) {
  int depth = 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '(')
      ++depth;
    else if (text[i] == ')' && --depth == 0)
      return i + 1;
  }
  return std::string_view::npos;
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string DisplayNamePhrase(std::string_view name, const std::string& fallbackCharset) {
  if (HasHighBytes(name)) return EncodedWords(name, HeaderCharset(name, fallbackCharset));
  if (name.find_first_of(".,;:<>@[]()\"\\") != std::string_view::npos) return QuotedString(name);
  return std::string(name);
}

namespace {

// "; attribute=" with the quoted name, or for a name with bytes over 127
// its RFC 2231 form "; attribute*=charset''%XX...".
std::string NamedParameter(std::string_view attribute, std::string_view fileName) {
  if (!HasHighBytes(fileName)) return "; " + std::string(attribute) + "=" + QuotedString(fileName);
  std::string out = "; " + std::string(attribute) + "*=" + HeaderCharset(fileName, "") + "''";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : fileName) {
    if (IsAttributeChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string NameParameter(std::string_view fileName) { return NamedParameter("name", fileName); }

std::string FileNameParameter(std::string_view fileName) { return NamedParameter("filename", fileName); }

std::string FoldHeaderLine(std::string_view line) {
  if (line.size() <= kFoldWidth) return std::string(line);
  // A fold point is a blank after the first word of the value (of the
  // continuation line, for later folds).
  auto firstFold = [&](size_t from) {
    while (from < line.size() && IsBlank(line[from])) ++from;
    return from + 1;
  };
  const size_t colon = line.find(':');
  // Never fold before trailing blanks: a continuation of blanks alone is not allowed.
  const size_t lastWord = line.find_last_not_of(" \t");
  size_t start = 0;
  size_t minFold = firstFold(colon == std::string_view::npos ? 0 : colon + 1);
  std::string out;
  while (line.size() - start > kFoldWidth) {
    size_t fold = std::string_view::npos;
    for (size_t i = std::min(start + kFoldWidth, lastWord); i >= minFold && i > start; --i)
      if (IsBlank(line[i])) {
        fold = i;
        break;
      }
    if (fold == std::string_view::npos)
      for (size_t i = std::max(minFold, start + kFoldWidth + 1); i < lastWord; ++i)
        if (IsBlank(line[i])) {
          fold = i;
          break;
        }
    if (fold == std::string_view::npos) break;
    out.append(line.substr(start, fold - start)).append("\r\n");
    start = fold;
    minFold = firstFold(start);
  }
  out.append(line.substr(start));
  return out;
}

}  // namespace tw
