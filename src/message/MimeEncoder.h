// The MIME encoder: writes a message object as the complete text of an
// Internet mail message (or news article) into a stream, line by line, each
// line ended by CR LF. Attachments are encoded straight from their in-memory
// bytes into the output; no second copy of the message is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

class TStream;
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

  // A boundary that differs from every one this encoder drew before.
  std::string NewBoundary();

 protected:
  virtual void WriteHeaders() = 0;

  void WriteLine(std::string_view text);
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
  void WriteAttachmentData(TmsAttItem& item);
  void WriteUUMessage();

  // Display name for a header line: between double quotes when it holds
  // characters with a meaning in address headers and no double quote.
  static std::string QuotedName(const std::string& name);

  TmsCustomMessage& message_;

 private:
  bool BodyNeedsQuotedPrintable() const;
  void WriteBodyQuotedPrintable();

  TStream* out_ = nullptr;
  bool longLines_ = false;
  std::vector<std::string> boundaries_;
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
