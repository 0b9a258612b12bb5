// Text content as a message carries it: a scan that tells whether a text
// can go as 7-bit lines and which charset names its bytes, and the writer
// that turns a text (fed in blocks of any size) into CR LF lines, plain or
// quoted-printable. CR LF, a lone LF and a lone CR are each one line break;
// the output ends with CR LF only when the text ends with a line break, so
// that a part's content is followed by exactly the delimiter's CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tw {

class TStream;

// RFC 5322 and 2045: longest line of 7-bit text, without its CR LF.
constexpr size_t kMaxLineOctets = 998;
// RFC 2045: longest quoted-printable line, the soft break "=" included.
constexpr size_t kMaxQuotedPrintableLine = 76;

// What a text holds, gathered block by block.
class TTextScan {
 public:
  void Add(std::string_view bytes);
  // Ends a line fed without its line break, as the lines of a list are: the
  // next bytes start a new line, and a UTF-8 sequence left open is invalid.
  void EndLine();

  bool HighBytes() const { return high_; }
  // Bytes over 127 that form valid UTF-8 (true for pure ASCII too).
  bool ValidUtf8() const { return utf8Valid_ && utf8Pending_ == 0; }
  // NUL, or a line over kMaxLineOctets: not sendable as 7-bit lines.
  bool Needs7BitEscape() const { return nul_ || longest_ > kMaxLineOctets; }
  // Neither of the above nor any byte over 127.
  bool Is7Bit() const { return !high_ && !Needs7BitEscape(); }
  bool HasNul() const { return nul_; }
  // A CR or LF among the bytes added.
  bool LineBreaks() const { return breaks_; }

 private:
  bool high_ = false;
  bool nul_ = false;
  bool breaks_ = false;
  bool utf8Valid_ = true;
  int utf8Pending_ = 0;  // continuation bytes still expected
  size_t line_ = 0;      // length of the line running at the end
  size_t longest_ = 0;
};

// The charset a text's bytes are labelled with when none was chosen:
// empty for ASCII, "utf-8" for valid UTF-8, otherwise "iso-8859-1".
std::string DetectedCharset(const TTextScan& scan);
std::string DetectedCharset(std::string_view text);

// Writes text to a stream as CR LF lines, quoted-printable or plain, in
// writes of about 64 KiB. Memory stays bounded whatever the line lengths.
class TTextWriter {
 public:
  TTextWriter(TStream& out, bool quotedPrintable);
  ~TTextWriter();
  TTextWriter(const TTextWriter&) = delete;
  TTextWriter& operator=(const TTextWriter&) = delete;

  void Write(std::string_view bytes);
  // Ends the text and flushes; true when the output is empty or ends with
  // CR LF (the text ended with a line break).
  bool Finish();

 private:
  void Flush();
  void WritePlain(const char* p, size_t n);
  void WriteQuoted(const unsigned char* p, size_t n);
  void FinishBlank();

  TStream& out_;
  bool qp_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  size_t col_ = 0;        // characters on the current output line
  bool afterCr_ = false;  // the last byte was CR: an LF now belongs to it
  char blank_ = 0;        // a blank held back until we know whether a line ends after it
  bool endsWithBreak_ = false;
  bool any_ = false;  // some text was written
};

}  // namespace tw
