// Transfer encodings of message bodies, attachments and header words:
// base64, quoted-printable (with our own paragraph and line breaking) and the
// decoding of encoded header words. The routines work on whole buffers; the
// short-text forms keep the 255-character results the message model expects.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace tw {

class TStream;
class TStringList;

// Base64 text of `data` (normally 57 bytes, one line of 76 characters), padded
// with "=" to a multiple of 4. Empty input gives empty text.
std::string EncodeBase64(std::string_view data);
// The same, appended to `out`.
void AppendBase64(std::string_view data, std::string& out);
// Appends base64 lines of 57 input bytes (76 characters) to `out`, each
// followed by CR LF. Only whole 57-byte groups are encoded unless `final` is
// set, in which case the remaining bytes give one more, shorter line, which is
// empty when nothing remains. Returns the number of input bytes consumed.
size_t EncodeBase64Lines(std::string_view data, std::string& out, bool final);

// Bytes of a base64 text. "=" counts as a placeholder; the number of "=" at
// the end is the number of bytes dropped from the end of the result. Any
// other character outside the alphabet (blanks and line breaks included)
// raises EInOutError "Invalid Character".
std::string DecodeBase64(std::string_view text);
// The same, appending the bytes to `out`; after a raise, what follows out's
// old size is undefined.
void AppendDecodedBase64(std::string_view text, std::string& out);
// Appends the quoted-printable decoding of one line to `out`, followed by
// CR LF unless the line ends in a soft break ("=") or its bytes end in byte
// 26; blanks at its end are dropped. Returns whether CR LF was appended.
bool AppendDecodedQuotedLine(std::string_view line, std::string& out);

// Quoted-printable coder bound to a stream and a list of lines; it owns
// neither. Encoding follows TTextWriter (message/TextParts): any line
// length, lines of at most 76 characters; decoding works one paragraph at a
// time in a buffer of kParagraphSize bytes.
class TQuotedPrintable {
 public:
  static constexpr size_t kParagraphSize = 24576;
  // Receives each encoded line as it is formed, without a line end.
  using LineSink = std::function<void(std::string_view line)>;

  TQuotedPrintable(TStream& stream, TStringList& lines) : stream_(stream), lines_(lines) {}

  // Encodes the whole stream (from position 0) and appends the lines to the
  // list; a text ending in a line break gives no empty last line.
  void EncodeToLines();
  // The same, handing the lines to `sink` instead of the list.
  void EncodeToLines(const LineSink& sink);
  // The same, writing every line followed by CR LF to `out` in large blocks.
  void EncodeToStream(TStream& out);

  // Decodes the lines of the list into the stream (at its position), lines
  // and paragraphs of any length; blanks at the end of a line are dropped.
  void DecodeToStream();

 private:
  TStream& stream_;
  TStringList& lines_;
};

// The first line of the quoted-printable decoding of `text`, at most 255
// characters; empty when the decoding holds no line.
std::string DecodeQuotedText(std::string_view text);

// A header value with its encoded words ("=?charset?B?...?=" and
// "=?charset?Q?...?=") decoded; at most 255 characters. The bytes of a word
// are kept as they are, whatever its charset. A word that does not decode
// (bad base64) and an unclosed "=?" are shown as they stand.
std::string DecodeHeaderWords(std::string_view value);
// Receives each encoded word's charset name and decoded bytes and returns the
// text that takes the word's place; an Exception it raises keeps the word as
// it stands.
using HeaderWordConverter = std::function<std::string(std::string_view charset, std::string bytes)>;
// The same as DecodeHeaderWords without the length cut, each word's bytes
// handed to `convert`.
std::string DecodeHeaderWordsWith(std::string_view value, const HeaderWordConverter& convert);

}  // namespace tw
