#include "message/RelayFit.h"

#include <algorithm>
#include <vector>

#include "base/Streams.h"
#include "base/StringUtils.h"
#include "message/CompleteMessage.h"
#include "message/HeaderFields.h"
#include "message/TextParts.h"
#include "message/TransferEncodings.h"

namespace tw {

namespace {

// Base64 lines written when a part is re-encoded (RFC 2045: at most 76).
constexpr size_t kBase64LineBytes = 57;

bool IsHigh(char c) { return static_cast<unsigned char>(c) > 127; }
bool HasHigh(std::string_view s) {
  for (char c : s)
    if (IsHigh(c)) return true;
  return false;
}
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Line {
  std::string text;
  size_t number;  // in the text as given, from 1
};
using Lines = std::vector<Line>;

Lines SplitText(std::string_view text, bool& finalBreak) {
  Lines lines;
  size_t pos = 0, number = 1;
  finalBreak = false;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back({std::string(text.substr(pos)), number});
      return lines;
    }
    lines.push_back({std::string(text.substr(pos, end - pos)), number++});
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  finalBreak = !lines.empty();
  return lines;
}

[[noreturn]] void Unfit(size_t line, const std::string& why) {
  throw EMessageUnfit("Line " + std::to_string(line) + " of the message " + why);
}

// One header field: its name and its lines (continuations included).
struct Field {
  std::string name;
  Lines lines;
  std::string Value() const {
    std::string v = lines[0].text.substr(lines[0].text.find(':') + 1);
    for (size_t i = 1; i < lines.size(); ++i) v += lines[i].text;
    return v;
  }
};

// A parameter's value from a Content-Type or Content-Disposition value;
// empty when absent.
std::string Parameter(std::string_view value, std::string_view name) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    size_t b = pos + 1;
    while (b < value.size() && IsBlank(value[b])) ++b;
    const size_t eq = value.find('=', b);
    if (eq == std::string_view::npos) return {};
    const std::string key = LowerCase(Trim(value.substr(b, eq - b)));
    size_t v = eq + 1;
    while (v < value.size() && IsBlank(value[v])) ++v;
    std::string result;
    size_t after = v;
    if (v < value.size() && value[v] == '"') {
      for (after = v + 1; after < value.size() && value[after] != '"'; ++after) {
        if (value[after] == '\\' && after + 1 < value.size()) ++after;
        result += value[after];
      }
      ++after;
    } else {
      after = value.find(';', v);
      result = Trim(value.substr(v, after == std::string_view::npos ? std::string_view::npos : after - v));
    }
    if (key == name) return result;
    pos = after >= value.size() ? std::string_view::npos : value.find(';', after);
  }
  return {};
}

// Quoted parameter values holding 8-bit bytes as RFC 2231 parameters:
// `name="Grüße.txt"` becomes `name*=utf-8''Gr%C3%BC%C3%9Fe.txt`.
std::string EightBitParameters(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    const size_t q = value.find('"', i);
    if (q == std::string::npos) {
      out.append(value, i, std::string::npos);
      break;
    }
    size_t e = q + 1;
    std::string inner;
    for (; e < value.size() && value[e] != '"'; ++e) {
      if (value[e] == '\\' && e + 1 < value.size()) ++e;
      inner += value[e];
    }
    // The attribute before `="`.
    size_t eq = q;
    while (eq > i && IsBlank(value[eq - 1])) --eq;
    size_t attrEnd = eq > i && value[eq - 1] == '=' ? eq - 1 : std::string::npos;
    if (attrEnd == std::string::npos || !HasHigh(inner)) {
      out.append(value, i, std::min(e + 1, value.size()) - i);
      i = e + 1;
      continue;
    }
    while (attrEnd > i && IsBlank(value[attrEnd - 1])) --attrEnd;
    size_t attrBegin = attrEnd;
    while (attrBegin > i && !IsBlank(value[attrBegin - 1]) && value[attrBegin - 1] != ';') --attrBegin;
    out.append(value, i, attrBegin - i);
    const std::string attribute = value.substr(attrBegin, attrEnd - attrBegin);
    // FileNameParameter writes "; filename*=..."; the attribute is ours.
    const std::string encoded = FileNameParameter(inner);
    out += attribute + encoded.substr(encoded.find('*'));
    i = e + 1;
  }
  return out;
}

// Display names of an address list as encoded words; raises for an
// address that holds 8-bit bytes itself.
std::string EncodedPhrases(const std::string& value, size_t line) {
  std::string out;
  std::string phrase;  // 8-bit words waiting, with blanks between
  auto flushPhrase = [&] {
    if (phrase.empty()) return;
    const size_t lead = phrase.find_first_not_of(" \t");
    if (lead == std::string::npos) {
      // Blanks only (between a comma and a quoted name, say): kept as they are.
      out += phrase;
      phrase.clear();
      return;
    }
    const size_t tail = phrase.find_last_not_of(" \t");
    out += phrase.substr(0, lead);
    const std::string words = phrase.substr(lead, tail - lead + 1);
    out += HasHigh(words) ? EncodedWords(words, HeaderCharset(words, "")) : words;
    out += phrase.substr(tail + 1);
    phrase.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      // A quoted display name: its text without the quotes.
      size_t e = i + 1;
      std::string inner;
      for (; e < value.size() && value[e] != '"'; ++e) {
        if (value[e] == '\\' && e + 1 < value.size()) ++e;
        inner += value[e];
      }
      if (HasHigh(inner)) {
        phrase += inner;
      } else {
        flushPhrase();
        out.append(value, i, std::min(e + 1, value.size()) - i);
      }
      i = e;
    } else if (c == '<') {
      const size_t e = value.find('>', i);
      const std::string address = value.substr(i, e == std::string::npos ? std::string::npos : e - i + 1);
      if (HasHigh(address)) Unfit(line, "holds an address beyond ASCII, which the relay (no SMTPUTF8) cannot take");
      flushPhrase();
      out += address;
      if (e == std::string::npos) break;
      i = e;
    } else if (c == '(') {
      // A comment: its 8-bit words as encoded words too (RFC 2047 5 (2)).
      // One the value leaves open keeps all its text and stays open.
      const size_t end = CommentEnd(value, i);
      const bool closed = end != std::string::npos;
      const std::string inner = value.substr(i + 1, closed ? end - i - 2 : std::string::npos);
      flushPhrase();
      out += "(" + (HasHigh(inner) ? EncodeHeaderText(inner, "") : inner) + (closed ? ")" : "");
      i = (closed ? end : value.size()) - 1;
    } else if (c == ',' || c == ':' || c == ';' || c == '@') {
      if (HasHigh(phrase) && c == '@')
        Unfit(line, "holds an address beyond ASCII, which the relay (no SMTPUTF8) cannot take");
      flushPhrase();
      out += c;
    } else {
      phrase += c;
    }
  }
  flushPhrase();
  return out;
}

bool IsAddressField(const std::string& name) {
  static const char* const kFields[] = {"from",
                                        "to",
                                        "cc",
                                        "bcc",
                                        "reply-to",
                                        "sender",
                                        "resent-from",
                                        "resent-to",
                                        "resent-cc",
                                        "resent-sender",
                                        "disposition-notification-to"};
  const std::string lower = LowerCase(name);
  for (const char* f : kFields)
    if (lower == f) return true;
  return false;
}

bool HasField(const std::vector<Field>& fields, const char* name) {
  for (const Field& f : fields)
    if (SameText(f.name, name)) return true;
  return false;
}

bool ReplaceCte(std::vector<Field>& fields, const char* word) {
  for (Field& f : fields) {
    if (!SameText(f.name, "Content-Transfer-Encoding")) continue;
    f.lines = {{f.name + ": " + word, f.lines[0].number}};
    return true;
  }
  return false;
}

// The header of a part whose body is re-encoded (quoted-printable for
// text, else base64): its transfer encoding, for 8-bit text the charset
// its bytes are in, and for a message MIME-Version. Returns the fields to
// add after the others, in order.
std::vector<std::string> ReencodedHeader(std::vector<Field>& fields, bool text, const std::string& charset, bool top) {
  std::vector<std::string> add;
  const char* word = text ? "quoted-printable" : "base64";
  if (!ReplaceCte(fields, word)) add.push_back(std::string("Content-Transfer-Encoding: ") + word);
  if (!charset.empty()) {
    const Field* contentType = nullptr;
    for (const Field& f : fields)
      if (SameText(f.name, "Content-Type")) contentType = &f;
    if (!contentType) {
      add.insert(add.begin(), "Content-Type: text/plain; charset=" + charset);
    } else if (Parameter(contentType->Value(), "charset").empty()) {
      for (Field& f : fields)
        if (SameText(f.name, "Content-Type")) f.lines.back().text += "; charset=" + charset;
    }
  }
  if (top && !HasField(fields, "MIME-Version")) add.insert(add.begin(), "MIME-Version: 1.0");
  return add;
}

// Appends the quoted-printable decoding of one body line (blanks at its
// end dropped, a soft break taken off) to `out`; true when it ended in a
// soft break. The whole line is decoded, escaped line breaks included.
bool DecodeQuotedLine(std::string_view line, std::string& out) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  const bool soft = !line.empty() && line.back() == '=';
  if (soft) line.remove_suffix(1);
  if (AppendDecodedQuotedLine(line, out)) out.resize(out.size() - 2);
  return soft;
}

class TFitter {
 public:
  explicit TFitter(const TRelayOffers& offers) : offers_(offers) {}

  bool changed = false;
  bool utf8Headers = false;

  // Fits the entity held by lines [b, e) into out.
  void Entity(const Lines& in, size_t b, size_t e, Lines& out, bool top) {
    std::vector<Field> fields;
    size_t i = b;
    while (i < e && !in[i].text.empty()) {
      const std::string& t = in[i].text;
      if (!fields.empty() && IsBlank(t[0])) {
        fields.back().lines.push_back(in[i]);
      } else if (IsFieldLine(t)) {
        fields.push_back({t.substr(0, t.find(':')), {in[i]}});
      } else {
        break;  // a body without an empty line before it
      }
      ++i;
    }
    const size_t headerEnd = i;
    const bool separated = i < e && in[i].text.empty();
    const size_t bodyBegin = separated ? i + 1 : i;

    std::string type = "text/plain", boundary, cte;
    const Field* contentType = nullptr;
    for (const Field& f : fields) {
      if (SameText(f.name, "Content-Type")) {
        contentType = &f;
        const std::string v = f.Value();
        type = LowerCase(Trim(v.substr(0, v.find(';'))));
        boundary = Parameter(v, "boundary");
      } else if (SameText(f.name, "Content-Transfer-Encoding")) {
        cte = LowerCase(Trim(f.Value()));
      }
    }

    // What the body needs.
    bool high = false, longLine = false;
    size_t firstLong = 0;
    for (size_t k = bodyBegin; k < e; ++k) {
      high = high || HasHigh(in[k].text);
      if (!longLine && in[k].text.size() > kMaxLineOctets) {
        longLine = true;
        firstLong = in[k].number;
      }
    }

    std::vector<std::string> addFields;  // new header lines for this entity
    Lines body;
    bool bodyDone = false;
    const bool multipart = type.rfind("multipart/", 0) == 0 && !boundary.empty();
    const bool identity = cte.empty() || cte == "7bit" || cte == "8bit" || cte == "binary";
    // 8-bit bytes in a part not declared 8-bit are re-encoded for every
    // relay (strict receivers refuse them, even with BODY=8BITMIME).
    const bool declared8Bit = cte == "8bit" || cte == "binary";
    if (multipart) {
      Multipart(in, bodyBegin, e, boundary, body);
      bodyDone = true;
    } else if (identity && type == "message/rfc822") {
      // The attached message is made fit in its turn, as a message of its
      // own; for a relay without 8BITMIME it is then 7-bit, and labelled so.
      Entity(in, bodyBegin, e, body, true);
      bodyDone = true;
      if (!offers_.eightBitMime && cte == "8bit") {
        ReplaceCte(fields, "7bit");
        changed = true;
      }
    } else if (identity && ((high && (!offers_.eightBitMime || !declared8Bit)) || longLine ||
                            (cte == "binary" && !offers_.eightBitMime))) {
      const bool text = type.rfind("text/", 0) == 0 || (!contentType && top);
      std::string bytes = Join(in, bodyBegin, e);
      std::string encoded;
      if (text) {
        TMemoryStream s;
        {
          TTextWriter writer(s, true);
          writer.Write(bytes);
          writer.Finish();
        }
        encoded = s.Data();
      } else {
        EncodeBase64Lines(bytes, encoded, true);
      }
      // Base64 ends with a line break of its own; the break before the next
      // boundary (or the end) comes from the joining.
      if (!text) DropFinalBreak(encoded);
      AppendLines(encoded, body);
      addFields = ReencodedHeader(fields, text, text && high ? DetectedCharset(bytes) : std::string(), top);
      bodyDone = true;
      changed = true;
    } else if (longLine && cte == "base64") {
      std::string compact;
      for (size_t k = bodyBegin; k < e; ++k)
        for (char c : in[k].text)
          if (!IsBlank(c)) compact += c;
      for (size_t p = 0; p < compact.size(); p += 76) body.push_back({compact.substr(p, 76), 0});
      bodyDone = true;
      changed = true;
    } else if (longLine && cte == "quoted-printable") {
      std::string decoded;
      for (size_t k = bodyBegin; k < e; ++k) {
        const bool soft = DecodeQuotedLine(in[k].text, decoded);
        if (!soft && k + 1 < e) decoded += "\r\n";
      }
      TMemoryStream s;
      {
        TTextWriter writer(s, true);
        writer.Write(decoded);
        writer.Finish();
      }
      AppendLines(s.Data(), body);
      bodyDone = true;
      changed = true;
    } else if (longLine) {
      Unfit(firstLong, "is longer than 998 octets and its part (" + cte + ") cannot be re-encoded");
    }

    for (Field& f : fields) FitField(f);
    for (const Field& f : fields)
      for (const Line& l : f.lines) out.push_back(l);
    for (const std::string& a : addFields) out.push_back({a, 0});
    for (size_t k = headerEnd; k < bodyBegin; ++k) out.push_back(in[k]);
    if (!separated && !addFields.empty() && bodyBegin < e) out.push_back({"", 0});
    if (bodyDone) {
      for (Line& l : body) out.push_back(std::move(l));
    } else {
      for (size_t k = bodyBegin; k < e; ++k) out.push_back(in[k]);
    }
  }

 private:
  static void DropFinalBreak(std::string& s) {
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0) s.resize(s.size() - 2);
  }
  // The CR LF lines of an encoder's output; one that ends with a break
  // ends with an empty line (the text ended with one).
  static void AppendLines(const std::string& encoded, Lines& out) {
    size_t pos = 0;
    for (size_t crlf; (crlf = encoded.find("\r\n", pos)) != std::string::npos; pos = crlf + 2)
      out.push_back({encoded.substr(pos, crlf - pos), 0});
    out.push_back({encoded.substr(pos), 0});
  }
  static std::string Join(const Lines& in, size_t b, size_t e) {
    std::string s;
    for (size_t k = b; k < e; ++k) {
      if (k > b) s += "\r\n";
      s += in[k].text;
    }
    return s;
  }

 public:
  // A header field with raw 8-bit text re-encoded for a relay without
  // SMTPUTF8, and a line over 998 octets folded.
  void FitField(Field& f) {
    bool high = false, longLine = false;
    for (const Line& l : f.lines) {
      high = high || HasHigh(l.text);
      longLine = longLine || l.text.size() > kMaxLineOctets;
    }
    if (!high && !longLine) return;
    std::string value = f.Value();
    if (high) {
      // Encoded wherever the standards allow it, for every relay: strict
      // receivers refuse raw 8-bit header text even under SMTPUTF8. Only
      // what cannot be encoded (an address beyond ASCII) stays raw, for a
      // relay that offers SMTPUTF8.
      try {
        if (IsAddressField(f.name)) {
          value = EncodedPhrases(value, f.lines[0].number);
        } else if (SameText(f.name, "Content-Type") || SameText(f.name, "Content-Disposition")) {
          value = EightBitParameters(value);
        } else {
          value = EncodeHeaderText(value, "");
        }
        if (HasHigh(value)) Unfit(f.lines[0].number, "holds 8-bit header text that cannot be encoded");
      } catch (const EMessageUnfit&) {
        if (!offers_.smtpUtf8) throw;
        utf8Headers = true;
        if (!longLine) return;
        value = f.Value();
      }
    }
    const std::string folded = FoldHeaderLine(f.name + ":" + value);
    Lines lines;
    bool unusedBreak = false;
    for (Line& l : SplitText(folded, unusedBreak)) {
      if (l.text.size() > kMaxLineOctets)
        Unfit(f.lines[0].number, "is a header line longer than 998 octets that cannot be folded");
      lines.push_back({std::move(l.text), f.lines[0].number});
    }
    f.lines = std::move(lines);
    changed = true;
  }

 private:
  void Multipart(const Lines& in, size_t b, size_t e, const std::string& boundary, Lines& out) {
    const std::string delimiter = "--" + boundary;
    auto isDelimiter = [&](const std::string& t, bool& close) {
      if (t.compare(0, delimiter.size(), delimiter) != 0) return false;
      std::string rest = t.substr(delimiter.size());
      close = rest.compare(0, 2, "--") == 0;
      if (close) rest = rest.substr(2);
      return rest.find_first_not_of(" \t") == std::string::npos;
    };
    size_t k = b;
    bool close = false;
    // The preamble and the epilogue are not shown to readers; they cannot
    // be re-encoded, but long lines or 8-bit bytes there are refused.
    auto plain = [&](size_t line) {
      const std::string& t = in[line].text;
      if (t.size() > kMaxLineOctets) Unfit(in[line].number, "is longer than 998 octets outside every part");
      if (HasHigh(t) && !offers_.eightBitMime)
        Unfit(in[line].number, "holds 8-bit bytes outside every part, which the relay (no 8BITMIME) cannot take");
      out.push_back(in[line]);
    };
    while (k < e && !isDelimiter(in[k].text, close)) plain(k++);
    while (k < e && !close) {
      out.push_back(in[k++]);  // the delimiter line
      const size_t partBegin = k;
      while (k < e && !isDelimiter(in[k].text, close)) ++k;
      Entity(in, partBegin, k, out, false);
    }
    if (k < e) out.push_back(in[k++]);  // the close delimiter
    while (k < e) plain(k++);
  }

  TRelayOffers offers_;
};

}  // namespace

TRelayFit FitForRelay(std::string_view text, const TRelayOffers& offers) {
  TRelayFit result;
  // Most texts are 7-bit in short lines: nothing to look into.
  bool high = false;
  size_t longest = 0, run = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      run = 0;
      continue;
    }
    high = high || IsHigh(c);
    longest = std::max(longest, ++run);
  }
  if (!high && longest <= kMaxLineOctets) return result;
  bool finalBreak = false;
  const Lines in = SplitText(text, finalBreak);
  TFitter fitter(offers);
  Lines out;
  out.reserve(in.size());
  fitter.Entity(in, 0, in.size(), out, true);
  result.utf8Headers = fitter.utf8Headers;
  result.changed = fitter.changed;
  if (!fitter.changed) return result;
  for (size_t i = 0; i < out.size(); ++i) {
    result.text += out[i].text;
    if (i + 1 < out.size() || finalBreak) result.text += "\r\n";
  }
  return result;
}

namespace {

// How a part's body goes out.
enum TBodyAction : uint8_t {
  kCopied,     // as it stands
  kQuoted,     // re-encoded as quoted-printable
  kBase64,     // re-encoded as base64
  kCompacted,  // base64 whose lines were too long, laid out anew
  kRequoted,   // quoted-printable whose lines were too long, encoded anew
};

bool IsDelimiter(std::string_view t, const std::string& delimiter, bool& close) {
  if (t.substr(0, delimiter.size()) != delimiter) return false;
  std::string_view rest = t.substr(delimiter.size());
  close = rest.substr(0, 2) == "--";
  if (close) rest.remove_prefix(2);
  return rest.find_first_not_of(" \t") == std::string_view::npos;
}

// The output of the second reading: the fit text's lines joined by CR LF,
// written to the stream in blocks. It is a stream itself, so that the text
// writer can put re-encoded lines straight into it.
class TFitOutput : public TStream {
 public:
  explicit TFitOutput(TStream& out) : out_(out) { buf_.reserve(kIoBlockSize + kMaxLineOctets + 2); }

  // Starts a line: the break after the one before it.
  void BeginLine() {
    if (any_) Put("\r\n");
    any_ = true;
  }
  void Line(std::string_view text) {
    BeginLine();
    Put(text);
  }
  void Put(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() >= kIoBlockSize) Flush();
  }
  void Finish(bool finalBreak) {
    if (any_ && finalBreak) Put("\r\n");
    Flush();
  }

  size_t Read(void*, size_t) override { throw EReadError("Stream read error: the stream is write-only"); }
  size_t Write(const void* buffer, size_t n) override {
    Put(std::string_view(static_cast<const char*>(buffer), n));
    return n;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  void SetSize(int64_t) override { throw EWriteError("Stream write error: the stream cannot be cut"); }

 private:
  void Flush() {
    out_.WriteString(buf_);
    buf_.clear();
  }
  TStream& out_;
  std::string buf_;
  bool any_ = false;
};

// Hands each line of the text to `take` (without its line break, split as
// FitForRelay splits); true when the text ends with a line break.
template <typename Take>
bool WalkLines(const TTextBlocks& text, Take&& take) {
  TByteLineWalker walker;
  char last = 0;
  text([&](std::string_view block) {
    if (block.empty()) return;
    last = block.back();
    walker.Add(block, take);
  });
  walker.Finish(take);
  return last == '\r' || last == '\n';
}

// Base64 input bytes gathered before a run of lines is encoded.
constexpr size_t kBase64Run = kBase64LineBytes * 1024;

// Walks a text line by line, as FitForRelay's recursion over its lines
// does, but with a stack of the parts open at the current line. The first
// reading (no output) notes each part's body facts and decides how its body
// goes; the second writes, taking those decisions from the plan.
class TStreamFitter {
 public:
  using Part = TStreamedFit::Part;

  TStreamFitter(const TRelayOffers& offers, std::vector<Part>& plan, TFitOutput* out)
      : offers_(offers), fields_(offers), plan_(plan), out_(out) {}

  void Run(const TTextBlocks& text) {
    Start(true);
    finalBreak_ = WalkLines(text, [&](std::string_view line) {
      fitsEveryRelay_ = fitsEveryRelay_ && FitsEveryRelay(line);
      Take(line, ++number_);
    });
    while (!stack_.empty()) End();
    if (out_ && parts_ != plan_.size()) Changed();
  }

  bool changed() const { return fields_.changed; }
  bool utf8Headers() const { return fields_.utf8Headers; }
  bool finalBreak() const { return finalBreak_; }
  // No byte over 127 and no line over 998 octets: the text goes as it is.
  bool fitsEveryRelay() const { return fitsEveryRelay_; }

 private:
  enum Phase { kHeader, kPreamble, kParts, kEpilogue, kBody, kMessage };

  struct Frame {
    bool top = false;
    size_t index = 0;  // in the plan
    Phase phase = kHeader;
    std::vector<Field> fields;
    size_t headerBytes = 0;
    bool separated = false;
    std::string type = "text/plain", delimiter, cte;
    bool contentType = false;
    // What the body holds.
    bool high = false, longLine = false, anyLine = false;
    size_t firstLong = 0;
    TTextScan scan;
    // The second reading's encoders.
    std::unique_ptr<TTextWriter> writer;
    std::string pending;  // base64 input, or compacted base64 text, not written yet
    bool pendingBreak = false;
  };

  [[noreturn]] static void Changed() {
    throw EMessageError("The message text changed while it was sent: it is no longer the one that was measured");
  }

  void Start(bool top) {
    if (plan_.size() >= TStreamedFit::kMaxParts && !out_) throw ETooLarge();
    Frame f;
    f.top = top;
    f.index = parts_++;
    if (!out_) plan_.emplace_back();
    if (out_ && f.index >= plan_.size()) Changed();
    stack_.push_back(std::move(f));
  }

  void Take(std::string_view t, size_t n) {
    for (;;) {
      // The line ends every part inside the outermost multipart it
      // delimits, as that multipart's part ranges are found first.
      for (size_t d = 0; d < stack_.size(); ++d) {
        Frame& m = stack_[d];
        bool close = false;
        if ((m.phase != kPreamble && m.phase != kParts) || !IsDelimiter(t, m.delimiter, close)) continue;
        while (stack_.size() > d + 1) End();
        Emit(t);
        if (close) {
          stack_.back().phase = kEpilogue;
        } else {
          stack_.back().phase = kParts;
          Start(false);
        }
        return;
      }
      Frame& f = stack_.back();
      switch (f.phase) {
        case kHeader:
          if (!t.empty() && ((!f.fields.empty() && IsBlank(t[0])) || IsFieldLine(t))) {
            f.headerBytes += t.size() + 2;
            if (f.headerBytes > TStreamedFit::kMaxHeaderBytes) {
              if (out_) Changed();
              throw ETooLarge();
            }
            if (IsBlank(t[0]))
              f.fields.back().lines.push_back({std::string(t), n});
            else
              f.fields.push_back({std::string(t.substr(0, t.find(':'))), {{std::string(t), n}}});
            return;
          }
          f.separated = t.empty();
          EndHeader(!f.separated);
          if (t.empty()) return;
          continue;  // the body's first line
        case kPreamble:
        case kEpilogue:
          // Not shown to readers and not re-encoded: refused when unfit.
          if (t.size() > kMaxLineOctets) Unfit(n, "is longer than 998 octets outside every part");
          if (HasHigh(t) && !offers_.eightBitMime)
            Unfit(n, "holds 8-bit bytes outside every part, which the relay (no 8BITMIME) cannot take");
          Emit(t);
          return;
        case kBody: Body(f, t, n); return;
        case kParts:
        case kMessage: return;  // never on top
      }
    }
  }

  void Emit(std::string_view t) {
    if (out_) out_->Line(t);
  }

  // The header of the part on top is complete: what kind of part it is,
  // and in the second reading its fit header lines.
  void EndHeader(bool bodyFollows) {
    Frame& f = stack_.back();
    std::string boundary;
    for (const Field& field : f.fields) {
      if (SameText(field.name, "Content-Type")) {
        f.contentType = true;
        const std::string v = field.Value();
        f.type = LowerCase(Trim(v.substr(0, v.find(';'))));
        boundary = Parameter(v, "boundary");
      } else if (SameText(field.name, "Content-Transfer-Encoding")) {
        f.cte = LowerCase(Trim(field.Value()));
      }
    }
    if (f.type.rfind("multipart/", 0) == 0 && !boundary.empty()) {
      f.phase = kPreamble;
      f.delimiter = "--" + boundary;
    } else if (Identity(f) && f.type == "message/rfc822") {
      f.phase = kMessage;
    } else {
      f.phase = kBody;
    }
    if (out_) {
      if (f.index >= plan_.size()) Changed();
      const std::vector<std::string> add = FitHeader(f, plan_[f.index]);
      for (const Field& field : f.fields)
        for (const Line& l : field.lines) out_->Line(l.text);
      for (const std::string& a : add) out_->Line(a);
      if (f.separated || (!add.empty() && bodyFollows)) out_->Line("");
      f.fields.clear();
      f.fields.shrink_to_fit();
      if (f.phase == kBody) StartBody(f, static_cast<TBodyAction>(plan_[f.index].body));
    }
    // An attached message is a message of its own, from the next line on.
    if (f.phase == kMessage) Start(true);
  }

  static bool Identity(const Frame& f) {
    return f.cte.empty() || f.cte == "7bit" || f.cte == "8bit" || f.cte == "binary";
  }
  static bool IsText(const Frame& f) { return f.type.rfind("text/", 0) == 0 || (!f.contentType && f.top); }

  // The header changes a part's body asks for, then each field fitted.
  std::vector<std::string> FitHeader(Frame& f, const Part& part) {
    std::vector<std::string> add;
    if (f.phase == kMessage && !offers_.eightBitMime && f.cte == "8bit") {
      ReplaceCte(f.fields, "7bit");
      fields_.changed = true;
    }
    if (f.phase == kBody && (part.body == kQuoted || part.body == kBase64)) {
      const bool text = part.body == kQuoted;
      add = ReencodedHeader(f.fields, text, text && part.high ? (part.utf8 ? "utf-8" : "iso-8859-1") : "", f.top);
    }
    for (Field& field : f.fields) fields_.FitField(field);
    return add;
  }

  void StartBody(Frame& f, TBodyAction action) {
    if (action == kQuoted || action == kRequoted) {
      out_->BeginLine();
      f.writer = std::make_unique<TTextWriter>(*out_, true);
    } else if (action == kBase64) {
      out_->BeginLine();
    }
  }

  void Body(Frame& f, std::string_view t, size_t n) {
    f.high = f.high || HasHigh(t);
    if (!f.longLine && t.size() > kMaxLineOctets) {
      f.longLine = true;
      f.firstLong = n;
    }
    const bool first = !f.anyLine;
    f.anyLine = true;
    if (!out_) {
      // The charset of re-encoded text is that of the body's bytes joined
      // by CR LF, as the whole-text fitting sees them.
      if (!first) f.scan.Add("\r\n");
      f.scan.Add(t);
      return;
    }
    switch (plan_[f.index].body) {
      case kCopied: out_->Line(t); break;
      case kQuoted:
        if (!first) f.writer->Write("\r\n");
        f.writer->Write(t);
        break;
      case kBase64:
        if (!first) f.pending += "\r\n";
        f.pending.append(t);
        if (f.pending.size() >= kBase64Run) Base64Lines(f, false);
        break;
      case kCompacted:
        for (char c : t) {
          if (IsBlank(c)) continue;
          f.pending += c;
          if (f.pending.size() == 76) {
            out_->Line(f.pending);
            f.pending.clear();
          }
        }
        break;
      case kRequoted: {
        std::string decoded;
        if (f.pendingBreak) decoded = "\r\n";
        f.pendingBreak = !DecodeQuotedLine(t, decoded);
        f.writer->Write(decoded);
        break;
      }
      default: Changed();
    }
  }

  // Writes the base64 lines of the input gathered; all of it when `final`,
  // its last line then without a line break (the next line's break or the
  // text's end follows it).
  void Base64Lines(Frame& f, bool final) {
    std::string lines;
    const size_t used = EncodeBase64Lines(f.pending, lines, final);
    f.pending.erase(0, used);
    if (final && lines.size() >= 2) lines.resize(lines.size() - 2);
    out_->Put(lines);
  }

  // The part on top ends.
  void End() {
    if (stack_.back().phase == kHeader) {
      EndHeader(false);
      // An attached message started just now, empty: it ends first.
      if (stack_.back().phase == kHeader) End();
    }
    Frame& f = stack_.back();
    if (f.phase == kBody) {
      if (out_) {
        EndBody(f);
      } else {
        Part& part = plan_[f.index];
        part.body = Decide(f);
        part.high = f.high;
        part.utf8 = f.scan.ValidUtf8();
        // The header is fitted after the body, as in the whole-text
        // fitting, so that the same fault is the one named first.
        FitHeader(f, part);
      }
    } else if (!out_) {
      FitHeader(f, plan_[f.index]);
    }
    stack_.pop_back();
  }

  TBodyAction Decide(const Frame& f) {
    const bool declared8Bit = f.cte == "8bit" || f.cte == "binary";
    TBodyAction action = kCopied;
    if (Identity(f) && ((f.high && (!offers_.eightBitMime || !declared8Bit)) || f.longLine ||
                        (f.cte == "binary" && !offers_.eightBitMime))) {
      action = IsText(f) ? kQuoted : kBase64;
    } else if (f.longLine && f.cte == "base64") {
      action = kCompacted;
    } else if (f.longLine && f.cte == "quoted-printable") {
      action = kRequoted;
    } else if (f.longLine) {
      Unfit(f.firstLong, "is longer than 998 octets and its part (" + f.cte + ") cannot be re-encoded");
    }
    if (action != kCopied) fields_.changed = true;
    return action;
  }

  void EndBody(Frame& f) {
    const Part& part = plan_[f.index];
    // A body that is not what the first reading saw would be written
    // wrongly: the text changed in between.
    if (f.high != part.high) Changed();
    switch (part.body) {
      case kCopied:
        if (f.longLine) Changed();
        break;
      case kQuoted:
      case kRequoted: f.writer->Finish(); break;
      case kBase64: Base64Lines(f, true); break;
      case kCompacted:
        if (!f.pending.empty()) out_->Line(f.pending);
        break;
      default: Changed();
    }
  }

  struct ETooLarge {};

 public:
  static bool Planned(const TTextBlocks& text, TStreamFitter& fitter) {
    try {
      fitter.Run(text);
    } catch (const ETooLarge&) {
      return false;
    }
    return true;
  }

 private:
  TRelayOffers offers_;
  TFitter fields_;
  std::vector<Part>& plan_;
  TFitOutput* out_;
  std::vector<Frame> stack_;
  size_t parts_ = 0;
  size_t number_ = 0;
  bool finalBreak_ = false;
  bool fitsEveryRelay_ = true;
};

}  // namespace

std::unique_ptr<TStreamedFit> TStreamedFit::Plan(const TTextBlocks& text, const TRelayOffers& offers) {
  auto fit = std::make_unique<TStreamedFit>();
  fit->offers_ = offers;
  TStreamFitter fitter(offers, fit->parts_, nullptr);
  if (!TStreamFitter::Planned(text, fitter)) return nullptr;
  // As in FitForRelay, a text that needs nothing is not looked into.
  fit->asItStands_ = fitter.fitsEveryRelay();
  fit->changed_ = !fit->asItStands_ && fitter.changed();
  fit->utf8Headers_ = !fit->asItStands_ && fitter.utf8Headers();
  return fit;
}

void TStreamedFit::Write(const TTextBlocks& text, TStream& out) const {
  TFitOutput output(out);
  if (!changed_) {
    // The lines as they stand, with CR LF line breaks.
    const bool finalBreak = WalkLines(text, [&](std::string_view line) {
      if (asItStands_ && !FitsEveryRelay(line))
        throw EMessageError("The message text changed while it was sent: a line now needs re-encoding");
      output.Line(line);
    });
    output.Finish(finalBreak);
    return;
  }
  std::vector<Part> plan = parts_;
  TStreamFitter fitter(offers_, plan, &output);
  if (!TStreamFitter::Planned(text, fitter)) throw EMessageError("The message text changed while it was sent");
  output.Finish(fitter.finalBreak());
}

}  // namespace tw
