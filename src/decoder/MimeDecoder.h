// The MIME message decoder: parses a stored message text (headers, an empty
// line, a body) back into a message object. It reads plain text with UU
// blocks, single-part MIME messages, and multipart messages to any depth up
// to kMaxDepth: the first text part on the first branch is the body, the
// first alternative of another type beside it is the alternative body
// ("_alt.N"), and every other leaf is an attachment. A structural error does
// not fail the load: an error note goes into the body and the whole text is
// attached as "original.eml". The text is read in blocks and every part is
// decoded as it is read, into the message object or into another output.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "decoder/DecodeOutput.h"
#include "decoder/LineStream.h"
#include "message/Message.h"

namespace tw {

TW_DECLARE_EXCEPTION(EMessageParserError, Exception);

inline constexpr int kParserNoHeaders = 57107;
inline constexpr int kParserNoContentType = 57108;
inline constexpr int kParserNoClosingBoundary = 57109;
inline constexpr int kParserNoBoundary = 57110;
inline constexpr int kParserBadAttachment = 57111;
inline constexpr int kParserTooDeep = 57112;

// The text of a parser message number (57107 to 57112).
const char* ParserErrorText(int number);
[[noreturn]] void RaiseParserError(int number);

// The value of parameter `name` in a header value ("boundary", "name",
// "filename"), without its quotes; empty when absent.
std::string GetHeaderParam(std::string_view name, std::string_view value);
// The MIME type at the start of a header value ("text/plain").
std::string GetMimeType(std::string_view value);
// The whole value of the first header called `name`, neither decoded nor
// cut; the decoder's header blocks hold each header on one line, its
// continuation lines joined.
std::string RawHeaderValue(const TStringList& headers, std::string_view name);

class TmsCustomDecoder {
 public:
  // Reads the source stream from its start, in blocks, while decoding; the
  // source must stay until Decode returns.
  explicit TmsCustomDecoder(TStream& source);
  virtual ~TmsCustomDecoder() = default;
  TmsCustomDecoder(const TmsCustomDecoder&) = delete;
  TmsCustomDecoder& operator=(const TmsCustomDecoder&) = delete;

  TmsCustomMessage* TargetMessage() const { return target_; }
  void SetTargetMessage(TmsCustomMessage* message) { target_ = message; }
  // Where the body lines and the attachments go instead of the target
  // message (which still takes the headers and what they tell).
  void SetOutput(TDecodeOutput* output) { output_ = output; }

  // Fills the target message. Raises for failures of the message's own
  // header block and of the text decoders outside attachment parts.
  void Decode();

  // Multipart levels read before the walk gives up with an error note.
  static constexpr int kMaxDepth = 64;

 protected:
  // Hands MessageHeaders to the target's ReadHeaders.
  virtual void ApplyHeaders() = 0;

  TLineStream LineSource;
  TmsHeaders MessageHeaders;
  // "--" and the boundary of every multipart being read, outermost first.
  std::vector<std::string> Boundaries;

 private:
  struct Part;
  // How a part's text ended: at a boundary line of the multipart at `level`
  // in Boundaries (its closing line when `closing`), or at the end of the
  // text (level -1).
  struct PartEnd {
    int level = -1;
    bool closing = false;
  };
  // Where a part lies: on the first branch from the top (where the body is
  // looked for), on the first branch of a later alternative beside the body
  // (where the alternative body is looked for), or elsewhere.
  enum class Branch { First, Alternative, Other };

  // The next line; false at the end of the text. Keeps track of where the
  // line lies in the text, so that unencoded parts are copied byte for byte.
  bool NextLine(std::string& line);
  void Rewind();
  // Header lines, continuation lines joined to the line they continue.
  void ReadHeaderBlock(TmsHeaders& list);
  void DecodePlain();
  void DecodeUUBlocks(std::string beginLine);
  void DecodeMime();
  void DecodeText();
  void DecodeSinglePart();
  PartEnd DecodeEntity(const TmsHeaders& headers, int depth, Branch branch, bool inDigest);
  PartEnd DecodeMultipart(const Part& part, int depth, Branch branch);
  PartEnd DecodeBodyPart(const Part& part);
  PartEnd DecodeLeaf(const Part& part, Branch branch);
  // Whether `line` is a boundary line of an open multipart (trailing blanks
  // allowed); the innermost match wins.
  bool IsBoundaryLine(const std::string& line, PartEnd& end) const;
  // The bytes of an unencoded part up to the line that ended it, written to
  // `out` as the lines are read.
  PartEnd ReadRawPart(TPartBytes& out);
  void AttachSourceText(const std::string& error);
  void RemoveFinalDot();
  TmsCustomMessage* target_ = nullptr;
  TDecodeOutput* output_ = nullptr;
  TDecodeOutput* out_ = nullptr;  // output_, or the target's own while decoding
  bool bodyFound_ = false;
  std::string bodyType_;
  // Whether each open multipart is an alternative (innermost last).
  std::vector<bool> alternativeLevels_;
  // The offset in the text where the next line starts. When a line is not
  // found there (a NUL byte cut a chunk), positions are given up and lines
  // are joined with lineEnd_.
  uint64_t nextStart_ = 0;
  bool inStep_ = true;
  std::string lineEnd_ = "\r\n";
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
