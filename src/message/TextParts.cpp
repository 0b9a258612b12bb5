#include "message/TextParts.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/Streams.h"
#include "base/StringList.h"
#include "platform/MessagePump.h"

namespace tw {

namespace {

// Characters before a soft break's "=" (and on any quoted-printable line).
constexpr size_t kQpRoom = kMaxQuotedPrintableLine - 1;
constexpr char kHex[] = "0123456789ABCDEF";

enum ByteClass : uint8_t { kLiteral, kEscaped, kBlank, kCr, kLf };

// Quoted-printable classes: printable ASCII but "=" as it is, blanks held
// back (a blank before a line end must be escaped), everything else "=XX".
struct ClassTable {
  std::array<uint8_t, 256> v{};
  ClassTable() {
    for (int i = 0; i < 256; ++i) v[i] = (i >= 33 && i <= 126 && i != '=') ? kLiteral : kEscaped;
    v[' '] = v['\t'] = kBlank;
    v['\r'] = kCr;
    v['\n'] = kLf;
  }
};
const ClassTable kClass;

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when some byte of w equals b.
inline bool HasByte(uint64_t w, unsigned char b) {
  const uint64_t x = w ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

}  // namespace

void TTextScan::Add(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  for (;;) {
    // A running line in one step up to its end: no NUL, CR or LF, and no
    // byte over 127 while the bytes could still be UTF-8.
    const bool seenAll8Bit = high_ && !utf8Valid_;
    if (utf8Pending_ == 0 || seenAll8Bit) {
      const char* stop = seenAll8Bit ? FindLineBreak(p, end) : FindLineBreakOrHighByte(p, end);
      line_ += static_cast<size_t>(stop - p);
      p = stop;
    }
    if (line_ > longest_) longest_ = line_;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '\r' || c == '\n') {
      line_ = 0;
      breaks_ = true;
    } else if (++line_ > longest_) {
      longest_ = line_;
    }
    if (c == 0) nul_ = true;
    if (c < 128) {
      if (utf8Pending_) utf8Valid_ = false;
      utf8Pending_ = 0;
      continue;
    }
    high_ = true;
    if (c < 0xC0) {  // a continuation byte
      if (utf8Pending_ == 0)
        utf8Valid_ = false;
      else
        --utf8Pending_;
      continue;
    }
    if (utf8Pending_) utf8Valid_ = false;
    if (c >= 0xC2 && c <= 0xDF)
      utf8Pending_ = 1;
    else if (c >= 0xE0 && c <= 0xEF)
      utf8Pending_ = 2;
    else if (c >= 0xF0 && c <= 0xF4)
      utf8Pending_ = 3;
    else
      utf8Valid_ = false, utf8Pending_ = 0;
  }
}

void TTextScan::EndLine() {
  line_ = 0;
  if (utf8Pending_) utf8Valid_ = false;
  utf8Pending_ = 0;
}

std::string DetectedCharset(const TTextScan& scan) {
  if (!scan.HighBytes()) return "";
  return scan.ValidUtf8() ? "utf-8" : "iso-8859-1";
}

std::string DetectedCharset(std::string_view text) {
  TTextScan scan;
  scan.Add(text);
  return DetectedCharset(scan);
}

// Input bytes handled between two checks of the buffer: each byte gives at
// most 9 output bytes (a held blank escaped, a soft break, an escape).
constexpr size_t kSlice = 4096;
constexpr size_t kBufferSize = kIoBlockSize + kSlice * 9 + 64;

TTextWriter::TTextWriter(TStream& out, bool quotedPrintable)
    : out_(out), qp_(quotedPrintable), buf_(new char[kBufferSize]) {}

TTextWriter::~TTextWriter() = default;

void TTextWriter::Flush() {
  if (len_ == 0) return;
  out_.WriteBuffer(buf_.get(), len_);
  len_ = 0;
  PumpMessages();
}

void TTextWriter::Write(std::string_view bytes) {
  if (!bytes.empty()) any_ = true;
  while (!bytes.empty()) {
    if (len_ >= kIoBlockSize) Flush();
    const size_t n = std::min(bytes.size(), kSlice);
    if (qp_)
      WriteQuoted(reinterpret_cast<const unsigned char*>(bytes.data()), n);
    else
      WritePlain(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

void TTextWriter::WritePlain(const char* p, size_t n) {
  const char* end = p + n;
  char* d = buf_.get() + len_;
  while (p < end) {
    if (afterCr_ && *p == '\n') {
      afterCr_ = false;
      ++p;
      continue;
    }
    afterCr_ = false;
    const char* run = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    if (p > run) {
      std::memcpy(d, run, static_cast<size_t>(p - run));
      d += p - run;
      endsWithBreak_ = false;
    }
    if (p == end) break;
    afterCr_ = *p == '\r';
    ++p;
    *d++ = '\r';
    *d++ = '\n';
    endsWithBreak_ = true;
  }
  len_ = static_cast<size_t>(d - buf_.get());
}

void TTextWriter::WriteQuoted(const unsigned char* p, size_t n) {
  const unsigned char* end = p + n;
  char* d = buf_.get() + len_;
  // The state lives in locals here; the members get it back at the end.
  size_t col = col_;
  unsigned char blank = static_cast<unsigned char>(blank_);
  bool afterCr = afterCr_;
  bool endsWithBreak = endsWithBreak_;
  auto soft = [&] {
    d[0] = '=';
    d[1] = '\r';
    d[2] = '\n';
    d += 3;
    col = 0;
  };
  auto escape = [&](unsigned char c) {
    if (col + 3 > kQpRoom) soft();
    d[0] = '=';
    d[1] = kHex[c >> 4];
    d[2] = kHex[c & 15];
    d += 3;
    col += 3;
  };
  // A held blank goes out as it is before more text, escaped before a line end.
  auto releaseBlank = [&](bool atLineEnd) {
    const unsigned char b = blank;
    blank = 0;
    if (atLineEnd) {
      escape(b);
      return;
    }
    if (col + 1 > kQpRoom) soft();
    *d++ = static_cast<char>(b);
    ++col;
  };
  while (p < end) {
    // Eight printable characters (spaces among them, not last) at a time,
    // when they fit on the line.
    if (!blank && col + 8 <= kQpRoom && end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const bool below20 = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
      if (!(w & kHighs) && !below20 && !HasByte(w, 0x7F) && !HasByte(w, '=') && p[7] != ' ') {
        std::memcpy(d, p, 8);
        d += 8;
        p += 8;
        col += 8;
        afterCr = endsWithBreak = false;
        continue;
      }
    }
    const unsigned char c = *p++;
    const uint8_t cls = kClass.v[c];
    // The common case: printable characters, and blanks that more text
    // follows within this slice, go as they are.
    if (cls == kLiteral || (cls == kBlank && p < end && kClass.v[*p] <= kBlank)) {
      if (blank) releaseBlank(false);
      if (col + 1 > kQpRoom) soft();
      *d++ = static_cast<char>(c);
      ++col;
      afterCr = endsWithBreak = false;
      continue;
    }
    if (cls == kLf && afterCr) {
      afterCr = false;
      continue;
    }
    afterCr = false;
    switch (cls) {
      case kEscaped:
        if (blank) releaseBlank(false);
        escape(c);
        break;
      case kBlank:
        if (blank) releaseBlank(false);
        blank = c;
        break;
      default:  // CR or LF: a line break
        if (blank) releaseBlank(true);
        d[0] = '\r';
        d[1] = '\n';
        d += 2;
        col = 0;
        afterCr = cls == kCr;
        break;
    }
    endsWithBreak = cls == kCr || cls == kLf;
  }
  col_ = col;
  blank_ = static_cast<char>(blank);
  afterCr_ = afterCr;
  endsWithBreak_ = endsWithBreak;
  len_ = static_cast<size_t>(d - buf_.get());
}

bool TTextWriter::Finish() {
  if (blank_) FinishBlank();
  Flush();
  return !any_ || endsWithBreak_;
}

void TTextWriter::FinishBlank() {
  // The text ends after a blank: escaped, or a reader would drop it.
  char* d = buf_.get() + len_;
  const unsigned char b = static_cast<unsigned char>(blank_);
  blank_ = 0;
  if (col_ + 3 > kQpRoom) {
    std::copy_n("=\r\n", 3, d);
    d += 3;
    col_ = 0;
  }
  d[0] = '=';
  d[1] = kHex[b >> 4];
  d[2] = kHex[b & 15];
  col_ += 3;
  len_ = static_cast<size_t>(d + 3 - buf_.get());
}

}  // namespace tw
