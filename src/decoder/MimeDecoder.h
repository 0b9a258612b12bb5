// The MIME message decoder: parses a stored message text (headers, an empty
// line, a body) back into a message object. It reads plain text with UU
// blocks, single-part MIME messages, and multipart messages whose first part
// is the text (possibly a nested multipart/alternative) and whose further
// parts are attachments. A structural error does not fail the load: an error
// note goes into the body and the whole text is attached as "original.eml".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "decoder/LineStream.h"
#include "message/Message.h"

namespace tw {

TW_DECLARE_EXCEPTION(EMessageParserError, Exception);

inline constexpr int kParserNoHeaders = 57107;
inline constexpr int kParserNoContentType = 57108;
inline constexpr int kParserNoClosingBoundary = 57109;
inline constexpr int kParserNoBoundary = 57110;
inline constexpr int kParserBadAttachment = 57111;

// The text of a parser message number (57107 to 57111).
const char* ParserErrorText(int number);
[[noreturn]] void RaiseParserError(int number);

// The value of parameter `name` in a header value ("boundary", "name",
// "filename"), without its quotes; empty when absent.
std::string GetHeaderParam(std::string_view name, std::string_view value);
// The MIME type at the start of a header value ("text/plain").
std::string GetMimeType(std::string_view value);

class TmsCustomDecoder {
 public:
  // Copies the whole source stream, from its start, into the line source.
  explicit TmsCustomDecoder(TStream& source);
  virtual ~TmsCustomDecoder() = default;
  TmsCustomDecoder(const TmsCustomDecoder&) = delete;
  TmsCustomDecoder& operator=(const TmsCustomDecoder&) = delete;

  TmsCustomMessage* TargetMessage() const { return target_; }
  void SetTargetMessage(TmsCustomMessage* message) { target_ = message; }

  // Fills the target message. Raises for failures of the message's own
  // header block and of the text decoders outside attachment parts.
  void Decode();

 protected:
  // Hands MessageHeaders to the target's ReadHeaders.
  virtual void ApplyHeaders() = 0;

  TLineStream LineSource;
  TmsHeaders MessageHeaders;
  TmsHeaders PartHeaders;
  std::string Boundary;
  std::string OuterBoundary;
  bool Nested = false;
  bool AlternativeMode = false;

 private:
  void ReadHeaderBlock(TmsHeaders& list);
  void DecodePlain();
  void DecodeUUBlocks(std::string beginLine);
  void DecodeMime();
  void DecodeText();
  void DecodeSinglePart();
  void DecodeMultipart();
  void DecodeAlternative();
  void DecodeFirstPart();
  void DecodeParts();
  void AttachSourceText(const std::string& error);
  void RemoveFinalDot();
  // Replaces the body by the quoted-printable decoding of its lines.
  void DecodeQuotedBody();

  TmsCustomMessage* target_ = nullptr;
};

class TmsMessageDecoder : public TmsCustomDecoder {
 public:
  using TmsCustomDecoder::TmsCustomDecoder;

 protected:
  void ApplyHeaders() override;
};

class TmsArticleDecoder : public TmsCustomDecoder {
 public:
  using TmsCustomDecoder::TmsCustomDecoder;

 protected:
  void ApplyHeaders() override;
};

}  // namespace tw
