/*
 * Converts bytes to base64 and quoted-printable text and back, and puts decoded bytes in place of
 * the encoded words of header values. Base64 works through two lookup tables filled at start-up.
 * Quoted-printable encoding pulls a stream in blocks through a TTextWriter, whose output goes
 * either straight to the target stream or through a splitter that cuts it into lines. Decoding
 * goes line by line and gathers soft-broken lines in one paragraph buffer before writing. Header
 * words reuse both decoders, and there a raised Exception costs just the one word, while direct
 * callers of the base64 decoder receive it.
 */
#include "message/TransferEncodings.h"

#include <array>
#include <cstring>
#include <memory>

#include "base/Streams.h"
#include "base/StringList.h"
#include "base/StringUtils.h"
#include "message/TextParts.h"
#include "platform/MessagePump.h"

namespace tw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 characters for every 12-bit value, so a group of 3 bytes takes
// two lookups.
struct PairTable {
  std::array<uint16_t, 4096> v{};
  PairTable() {
    for (int i = 0; i < 4096; ++i) {
      const char pair[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      // Copying the two characters as bytes keeps them in reading order on a machine of either
      // byte order, as long as Encode3 copies them out the same way.
      std::memcpy(&v[i], pair, 2);
    }
  }
};
const PairTable kPairs;

// Character values for decoding: 0..63, kPad for "=", kBad for the rest.
constexpr uint8_t kPad = 64, kBad = 255;
struct DecodeTable {
  std::array<uint8_t, 256> v{};
  DecodeTable() {
    // The fill comes first, so that whatever the next lines do not set reads as kBad.
    v.fill(kBad);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    v['='] = kPad;
  }
};
const DecodeTable kDecode;

// Reads exactly 3 bytes and writes 4 characters. "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give
// "TW" and the lower 12, 0x16E, give "Fu".
inline void Encode3(const unsigned char* s, char* d) {
  uint32_t n = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
  std::memcpy(d, &kPairs.v[n >> 12], 2);
  std::memcpy(d + 2, &kPairs.v[n & 0xFFF], 2);
}

// Writes the base64 form of n bytes to d; returns the characters written.
size_t EncodeBlock(const unsigned char* s, size_t n, char* d) {
  char* start = d;
  size_t whole = n - n % 3;
  for (size_t i = 0; i < whole; i += 3, d += 4) Encode3(s + i, d);
  size_t rest = n - whole;
  // One byte left carries 8 bits, so it needs two characters and two pads: "M" (0x4D) gives the
  // values 19 and 16, written "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(s[whole]) << 16;
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = '=';
    d[3] = '=';
    d += 4;
  } else if (rest == 2) {
    uint32_t v = (uint32_t(s[whole]) << 16) | (uint32_t(s[whole + 1]) << 8);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = '=';
    d += 4;
  }
  return static_cast<size_t>(d - start);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

[[noreturn]] void RaiseInvalidCharacter() { throw EInOutError(0, "Invalid Character"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void AppendBase64(std::string_view data, std::string& out) {
  size_t old = out.size();
  // The size is exact, 4 characters for each started group of 3 bytes. The pointer is taken after
  // the resize because growing may move the buffer.
  out.resize(old + (data.size() + 2) / 3 * 4);
  EncodeBlock(Bytes(data), data.size(), out.data() + old);
}

std::string EncodeBase64(std::string_view data) {
  PumpMessages();
  std::string out;
  AppendBase64(data, out);
  return out;
}

// Unless final is set, the caller must keep the bytes past the returned count and pass them again
// in front of the next block. Of 130 bytes, 114 are consumed and 16 are left over.
size_t EncodeBase64Lines(std::string_view data, std::string& out, bool final) {
  constexpr size_t kIn = 57, kOut = 76;
  PumpMessages();
  size_t lines = data.size() / kIn;
  size_t rest = data.size() - lines * kIn;
  size_t old = out.size();
  // Must match what is written below to the byte. For 130 bytes with final set: 2 lines of 78,
  // then 24 characters for the last 16 bytes and CR LF, 182 in all.
  size_t grow = lines * (kOut + 2) + (final ? (rest + 2) / 3 * 4 + 2 : 0);
  out.resize(old + grow);
  char* d = out.data() + old;
  const unsigned char* s = Bytes(data);
  for (size_t l = 0; l < lines; ++l, s += kIn) {
    // 57 is a multiple of 3, so a full line ends on a group boundary and never holds a pad.
    for (size_t i = 0; i < kIn; i += 3, d += 4) Encode3(s + i, d);
    *d++ = '\r';
    *d++ = '\n';
  }
  if (!final) return lines * kIn;
  d += EncodeBlock(s, rest, d);
  *d++ = '\r';
  *d++ = '\n';
  return data.size();
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  AppendDecodedBase64(text, out);
  return out;
}

void AppendDecodedBase64(std::string_view text, std::string& out) {
  PumpMessages();
  const size_t old = out.size();
  // An upper bound that counts a short last group as a full one; the closing resize cuts it to the
  // real length.
  out.resize(old + (text.size() + 3) / 4 * 3);
  char* d = out.data() + old;
  size_t i = 0;
  const unsigned char* s = Bytes(text);
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      uint8_t v = kDecode.v[s[i + k]];
      if (v == kBad) RaiseInvalidCharacter();
      // The mask turns kPad (64) into 0, so "=" adds six zero bits wherever it stands. "TWE="
      // gives "M", "a" and a zero byte, which the pad count removes at the end.
      n = (n << 6) | (v & 63);
    }
    d[0] = static_cast<char>(n >> 16);
    d[1] = static_cast<char>(n >> 8);
    d[2] = static_cast<char>(n);
    d += 3;
  }
  // A short last group gives the whole bytes its characters carry.
  size_t rest = text.size() - i;
  if (rest) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = 0;
      if (k < rest) {
        v = kDecode.v[s[i + k]];
        if (v == kBad) RaiseInvalidCharacter();
      }
      n = (n << 6) | (v & 63);
    }
    char tmp[3] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    // Two characters carry 12 bits and give 1 byte, three give 2, and a single one gives none.
    size_t bytes = rest * 6 / 8;
    std::memcpy(d, tmp, bytes);
    d += bytes;
  }
  size_t len = static_cast<size_t>(d - out.data()) - old;
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // The comparison keeps the unsigned subtraction from wrapping when there are at least as many
  // pads as bytes: "====" decodes to 3 bytes with 4 pads and appends nothing.
  out.resize(old + (pads >= len ? 0 : len - pads));
}

namespace {

// Feeds the whole stream from its start to a text writer in blocks.
void EncodeStream(TStream& in, TTextWriter& writer) {
  in.SetPosition(0);
  std::unique_ptr<char[]> buf(new char[kIoBlockSize]);
  for (size_t n; (n = in.Read(buf.get(), kIoBlockSize)) > 0;) writer.Write(std::string_view(buf.get(), n));
}

// A stream that hands each CR LF line written to it to a sink.
class TLineSplitter : public TStream {
 public:
  // Keeps a reference to the sink, not a copy, so the sink must outlive the splitter.
  explicit TLineSplitter(const TQuotedPrintable::LineSink& sink) : sink_(sink) {}
  size_t Read(void*, size_t) override { return 0; }
  // Line ends may fall anywhere in the writes. If one write ends in CR and the next begins with
  // LF, the CR waits in pending_ and is dropped when the LF arrives.
  size_t Write(const void* buffer, size_t n) override {
    std::string_view text(static_cast<const char*>(buffer), n);
    for (size_t lf; (lf = text.find('\n')) != std::string_view::npos;) {
      pending_.append(text.substr(0, lf));
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      sink_(pending_);
      pending_.clear();
      text.remove_prefix(lf + 1);
    }
    pending_.append(text);
    return n;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  void Finish() {
    // Passes on a last line that had no line end. After a final CR LF pending_ is empty, so no
    // extra line appears.
    if (!pending_.empty()) sink_(pending_);
  }

 private:
  const TQuotedPrintable::LineSink& sink_;
  std::string pending_;
};

}  // namespace

void TQuotedPrintable::EncodeToLines() {
  EncodeToLines([this](std::string_view line) { lines_.Add(std::string(line)); });
}

void TQuotedPrintable::EncodeToLines(const LineSink& sink) {
  TLineSplitter lines(sink);
  TTextWriter writer(lines, true);
  EncodeStream(stream_, writer);
  // The writer must finish first: its flush sends the last buffered text to the splitter, which
  // can then hand over its unfinished line.
  writer.Finish();
  lines.Finish();
}

void TQuotedPrintable::EncodeToStream(TStream& out) {
  TTextWriter writer(out, true);
  EncodeStream(stream_, writer);
  // Finish also returns true for empty output, so an empty stream gives no lone CR LF.
  if (!writer.Finish()) out.WriteBuffer("\r\n", 2);
}

bool AppendDecodedQuotedLine(std::string_view line, std::string& out) {
  // Blanks at a line's end were added in transport (RFC 2045).
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  bool soft = !line.empty() && line.back() == '=';
  if (soft) line.remove_suffix(1);
  // Remembers where this line's bytes begin, so that a byte 26 left in out by an earlier line is
  // not taken for the end of this one.
  size_t start = out.size();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Both digits must lie within the line. An "=" without two hex digits after it is copied as it
    // stands, so "=3D" gives "=" but "=ZZ" stays "=ZZ".
    if (c == '=' && i + 2 < line.size()) {
      int h = HexValue(line[i + 1]);
      int l = HexValue(line[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  if (soft) return false;
  // A line ending in byte 26 (end of file) gets no line break.
  bool eof26 = out.size() > start && static_cast<unsigned char>(out.back()) == 26;
  if (!eof26) out.append("\r\n", 2);
  return !eof26;
}

void TQuotedPrintable::DecodeToStream() {
  std::string para;
  para.reserve(kParagraphSize + kShortStringMax);
  const int count = lines_.Count();
  for (int li = 0; li < count; ++li) {
    std::string_view line = lines_[li];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Tested on the trimmed line, as AppendDecodedQuotedLine does, so both see the soft break in
    // "abc= " and the paragraph stays open.
    const bool soft = !line.empty() && line.back() == '=';
    AppendDecodedQuotedLine(line, para);
    // A long run of soft-broken lines is written in pieces: memory stays
    // bounded by the buffer, not by the length of the decoded line.
    if (!soft || li == count - 1 || para.size() >= kParagraphSize) {
      // The last line is written even if it ends in a soft break, since no later pass would empty
      // the buffer.
      stream_.WriteBuffer(para.data(), para.size());
      para.clear();
      if (!soft) PumpMessages();
    }
  }
}

std::string DecodeQuotedText(std::string_view text) {
  TStringList lines;
  // The whole text goes in as one list entry. Line breaks coded inside it, such as "=0D=0A",
  // become real ones in the decoding, and what follows the first is dropped.
  lines.Add(std::string(text));
  TMemoryStream decoded;
  TQuotedPrintable(decoded, lines).DecodeToStream();
  std::vector<std::string> result = SplitLines(decoded.Data());
  if (result.empty()) return std::string();
  return CutShort(result.front());
}

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Position of the "?=" that ends the encoded word opened at s, skipping the
// "?=" of an encoded text that begins with "=" (as in "?Q?=E9").
size_t FindEndMarker(std::string_view text, size_t s) {
  for (size_t i = s + 2; i + 1 < text.size(); ++i) {
    if (text[i] != '?' || text[i + 1] != '=') continue;
    // In "=?x?Q?=E9?=" the first "?=" follows "?Q", so it is the start of the text and the search
    // goes on to the last one.
    if (i >= 2 && text[i - 2] == '?') {
      char letter = text[i - 1];
      if (letter == 'B' || letter == 'Q' || letter == 'b' || letter == 'q') continue;
    }
    return i;
  }
  return std::string::npos;
}

// The bytes of the inside of an encoded word (charset?letter?text).
std::string DecodeWord(std::string_view inner) {
  size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos) return std::string();
  std::string_view rest = inner.substr(q1 + 1);
  char letter = rest.empty() ? '\0' : rest[0];
  // Skips the "?" after the letter when there is one; otherwise the text begins right behind the
  // letter.
  std::string_view encoded = rest.size() >= 2 && rest[1] == '?' ? rest.substr(2) : rest.substr(rest.empty() ? 0 : 1);
  if (letter == 'B' || letter == 'b') return DecodeBase64(encoded);
  if (letter == 'Q' || letter == 'q') {
    std::string q(encoded);
    for (char& c : q)
      if (c == '_') c = ' ';
    return DecodeQuotedText(q);
  }
  // An unknown encoding: its text is shown as it stands.
  return std::string(encoded);
}

bool AllBlank(std::string_view s) {
  for (char c : s)
    if (!IsBlankOrControl(c)) return false;
  return true;
}

}  // namespace

std::string DecodeHeaderWordsWith(std::string_view value, const HeaderWordConverter& convert) {
  std::string out;
  size_t p = 0;
  bool afterWord = false, anyWord = false;
  while (p < value.size()) {
    size_t s = value.find("=?", p);
    size_t e = s == std::string_view::npos ? s : FindEndMarker(value, s);
    if (e == std::string_view::npos) {
      out += value.substr(p);
      break;
    }
    std::string_view between = value.substr(p, s - p);
    std::string_view inner = value.substr(s + 2, e - s - 2);
    // Moves past the word before decoding, so the loop advances even when the word is rejected.
    p = e + 2;
    std::string decoded;
    try {
      decoded = convert(inner.substr(0, inner.find('?')), DecodeWord(inner));
    } catch (const Exception&) {
      // A word that does not decode is shown as it stands.
      out += between;
      out += value.substr(s, p - s);
      // The rejected word now counts as plain text, so blanks between it and the next word are
      // kept.
      afterWord = false;
      continue;
    }
    // Blanks between two encoded words are folding, not text.
    if (!afterWord || !AllBlank(between)) out += between;
    out += decoded;
    afterWord = anyWord = true;
  }
  // Blanks at the end are trimmed only when some word was decoded; a value without one comes back
  // unchanged.
  return anyWord ? TrimRight(out) : out;
}

std::string DecodeHeaderWords(std::string_view value) {
  auto keepBytes = [](std::string_view, std::string bytes) { return bytes; };
  return CutShort(DecodeHeaderWordsWith(CutShort(value), keepBytes));
}

}  // namespace tw
