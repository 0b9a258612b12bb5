/*
 * Takes a header value apart once, in the constructor, into a lower-case first word and a list of
 * parameters in the order sent. Lookups only read that list. Find chooses among the split,
 * extended and plain forms of a name and reports the charset; Get returns the bytes, and GetUtf8
 * uses the charset to convert them.
 */
#include "decoder/HeaderParams.h"

#include <algorithm>

#include "base/StringUtils.h"
#include "decoder/Charsets.h"

namespace tw {

namespace {

// Continuations past this number are ignored (RFC 2231 sets no bound).
constexpr int kMaxSection = 999;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text and be hex; otherwise the "%" is copied as it stands,
    // so "a%41%4" becomes "aA%4".
    int h = s[i] == '%' && i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
    int l = h >= 0 ? HexDigit(s[i + 2]) : -1;
    if (l >= 0) {
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

THeaderParams::THeaderParams(std::string_view value) {
  size_t semi = value.find(';');
  word_ = LowerCase(Trim(value.substr(0, semi)));
  size_t p = semi == std::string_view::npos ? value.size() : semi + 1;
  while (p < value.size()) {
    while (p < value.size() && (IsBlank(value[p]) || value[p] == ';')) ++p;
    size_t nameEnd = value.find_first_of("=;", p);
    // A piece that reaches its ";" or the end of the value without a "=" is no parameter and is
    // skipped.
    if (nameEnd == std::string_view::npos || value[nameEnd] == ';') {
      p = nameEnd == std::string_view::npos ? value.size() : nameEnd + 1;
      continue;
    }
    Param param;
    std::string name = LowerCase(Trim(value.substr(p, nameEnd - p)));
    size_t star = name.find('*');
    // For "name*0*" the marks are "0*": the final star sets extended and the remaining "0" gives
    // section 0. Without a number the section stays -1, which Find takes as a value sent whole.
    if (star != std::string::npos) {
      std::string marks = name.substr(star + 1);
      name.resize(star);
      // "name*" and "name*N*" are extended, "name*N" a plain continuation.
      param.extended = marks.empty() || marks.back() == '*';
      if (!marks.empty() && param.extended) marks.pop_back();
      if (!marks.empty()) {
        int32_t n = 0;
        // An unreadable continuation number: the piece is dropped below.
        if (!TryStrToInt(marks, n) || n < 0 || n > kMaxSection) n = -2;
        param.section = n;
      }
    }
    p = nameEnd + 1;
    while (p < value.size() && IsBlank(value[p])) ++p;
    std::string v;
    if (p < value.size() && value[p] == '"') {
      for (++p; p < value.size() && value[p] != '"'; ++p) {
        if (value[p] == '\\' && p + 1 < value.size()) ++p;
        v += value[p];
      }
      p = value.find(';', p);
    } else {
      // An unquoted value also stops at a blank or "(", and the rest up to the next ";" is
      // ignored: "a.txt (x); size=3" gives "a.txt".
      size_t e = value.find_first_of(" \t;(", p);
      v = value.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
      p = value.find(';', p);
    }
    if (p == std::string_view::npos) p = value.size();
    // Dropped only after its value was read, so that p already stands at the next parameter.
    if (param.section == -2) continue;
    param.name = std::move(name);
    param.value = std::move(v);
    params_.push_back(std::move(param));
  }
}

bool THeaderParams::Find(std::string_view name, std::string& value, std::string& charset, bool& extended) const {
  std::string key = LowerCase(name);
  std::vector<const Param*> pieces;
  // When a name is repeated, the first of each form wins.
  const Param* plain = nullptr;
  const Param* single = nullptr;
  for (const Param& p : params_) {
    if (p.name != key) continue;
    if (p.section >= 0)
      pieces.push_back(&p);
    else if (p.extended && !single)
      single = &p;
    else if (!p.extended && !plain)
      plain = &p;
  }
  charset.clear();
  // charset'language'text: the charset before the first quote, the text
  // after the second.
  auto splitCharset = [&](std::string_view v) -> std::string {
    size_t q1 = v.find('\'');
    size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    // Without two quotes there is no charset part: the whole text is decoded and charset stays
    // empty.
    if (q2 == std::string_view::npos) return PercentDecoded(v);
    charset = LowerCase(v.substr(0, q1));
    return PercentDecoded(v.substr(q2 + 1));
  };
  // Pieces may be sent out of order; a stable sort keeps equal numbers as sent, so the earlier one
  // is used.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Param* a, const Param* b) { return a->section < b->section; });
  // Continuations count from their first piece ("*0") on.
  if (!pieces.empty() && pieces.front()->section == 0) {
    value.clear();
    int next = 0;
    for (const Param* p : pieces) {
      // Sections 0, 1 and 3 yield the first two pieces, because next is 2 when 3 comes.
      if (p->section != next) break;  // a missing or repeated piece ends the value
      if (p->extended)
        value += next == 0 ? splitCharset(p->value) : PercentDecoded(p->value);
      else
        value += p->value;
      ++next;
    }
    extended = pieces.front()->extended;
    return true;
  }
  if (single) {
    value = splitCharset(single->value);
    extended = true;
    return true;
  }
  if (plain) {
    value = plain->value;
    extended = false;
    return true;
  }
  return false;
}

std::string THeaderParams::Get(std::string_view name) const {
  std::string value, charset;
  bool extended = false;
  return Find(name, value, charset, extended) ? value : std::string();
}

std::string THeaderParams::GetUtf8(std::string_view name) const {
  std::string value, charset;
  bool extended = false;
  if (!Find(name, value, charset, extended)) return std::string();
  // An extended value that named no charset is read like a plain one.
  if (extended && !charset.empty()) return ToUtf8(value, charset);
  return NameToUtf8(value);
}

}  // namespace tw
