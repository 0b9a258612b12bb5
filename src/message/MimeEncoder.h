// The MIME encoder: writes a message object as the complete text of an
// Internet mail message (or news article) into a stream, line by line, each
// line ended by CR LF. Header text beyond ASCII goes as encoded words and
// long header lines are folded; each part's content is followed by exactly
// the delimiter's CR LF, and a multipart message ends with its closing
// boundary line. Attachments are encoded straight from their files (or
// in-memory bytes) in blocks; no copy of the message or of a file is held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/TextParts.h"

namespace tw {

class TStream;
class TStringList;
class TmsAddressList;
class TmsAttItem;
class TmsCustomMessage;
class TmsMessage;
class TmsArticle;

// A multipart boundary: 8 digits from 0 to 8, drawn from the calling
// thread's own pseudo-random generator after reseeding it from the clock.
std::string NewBoundary();

class TmsCustomEncoder {
 public:
  // Notes whether some body line is longer than 255 characters.
  explicit TmsCustomEncoder(TmsCustomMessage& message);
  virtual ~TmsCustomEncoder() = default;
  TmsCustomEncoder(const TmsCustomEncoder&) = delete;
  TmsCustomEncoder& operator=(const TmsCustomEncoder&) = delete;

  TStream* OutputStream() const { return out_; }
  void SetOutputStream(TStream& stream) { out_ = &stream; }
  bool LongLines() const { return longLines_; }

  // Writes the whole message from the start of OutputStream, which then
  // holds nothing else. Deletes the headers it writes itself from the
  // message's Headers and stores the derived content type.
  void Encode();

  // A boundary that differs from every other of the message: the one the
  // message had at this place when it was written before, else a new draw.
  std::string NewBoundary();

 protected:
  virtual void WriteHeaders() = 0;

  void WriteLine(std::string_view text);
  void WriteRaw(std::string_view bytes);
  // A header line with its text beyond ASCII as encoded words, folded.
  void WriteHeaderLine(std::string_view line);
  void WriteAddressHeader(std::string_view label, const TmsAddressList& list);
  void DeleteOwnHeaders();
  // Own headers deleted, the remaining extra headers, Subject, Mime-Version.
  void WriteCommonHeaders();
  // Writes the body lines as the text part carries them: quoted-printable
  // when a character set other than US-ASCII is named or a line is too
  // long for 7 bit, otherwise as they are.
  void EncodeBodyText();
  void WritePlainText(const std::string& contentType);
  void WriteFormattedBody(const std::string& contentType);
  void WriteSingleAttachment();
  void WriteMultipart(const std::string& contentType, bool alternative);
  // How one attachment is written: its transfer encoding (7-bit text that
  // 7-bit lines cannot carry goes as quoted-printable; an attached message
  // goes 8bit to a relay with 8BITMIME, or else as application/octet-stream
  // in base64, since RFC 2046 5.2.1 allows it no other encoding), its type
  // and, for text, the charset its bytes need.
  struct PartCoding {
    uint8_t encoding;
    std::string charset;
    std::string type;
  };
  PartCoding CodingOf(const TmsAttItem& item) const;
  static std::string CharsetParameter(const PartCoding& coding);
  // Writes the content; true when the output now ends with CR LF.
  bool WriteAttachmentData(TmsAttItem& item, const PartCoding& coding);
  void WriteUUMessage();

  // Display name as a phrase for an address header: encoded words beyond
  // ASCII, a quoted string with escapes when it holds specials.
  std::string QuotedName(const std::string& name) const;

  TmsCustomMessage& message_;

 private:
  bool BodyNeedsQuotedPrintable() const;
  // The charset named for the body: the message's choice, else what its
  // bytes are (utf-8 or iso-8859-1), else us-ascii.
  std::string BodyCharset() const;
  void WriteBodyQuotedPrintable();
  // The body lines as they are, each followed by CR LF.
  void WriteBodyLines();

  TStream* out_ = nullptr;
  bool longLines_ = false;
  bool bodyUnsafe_ = false;  // a body line holds CR, LF or NUL
  TTextScan bodyScan_;
  std::string headerCharset_;
  size_t boundariesUsed_ = 0;  // of the message's kept boundaries
};

// Writes a mail message.
class TmsMessageEncoder : public TmsCustomEncoder {
 public:
  explicit TmsMessageEncoder(TmsMessage& message);

 protected:
  void WriteHeaders() override;

 private:
  TmsMessage& mail_;
};

// Writes a news article: a "Newsgroups: " line after the From line.
class TmsArticleEncoder : public TmsCustomEncoder {
 public:
  explicit TmsArticleEncoder(TmsArticle& article);

 protected:
  void WriteHeaders() override;

 private:
  TmsArticle& article_;
};

}  // namespace tw
