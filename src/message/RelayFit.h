// A complete message (a text a producer handed over whole) made fit for
// the relay it goes to, as the standards allow and as a relay re-encoding
// it would: without 8BITMIME, 8-bit text parts become quoted-printable and
// other 8-bit parts base64 (RFC 6152), and so do, for every relay, parts
// holding 8-bit bytes without declaring them (8bit or binary); raw 8-bit
// header text (Subject, Comments, display names, unstructured fields)
// becomes RFC 2047 encoded words and 8-bit file names in Content-Type and
// Content-Disposition RFC 2231 parameters, since strict receivers refuse
// raw header text even under SMTPUTF8 (only an address beyond ASCII stays
// raw, for a relay that offers SMTPUTF8); and whatever the relay, a line
// longer than 998 octets is re-encoded with its part (quoted-printable for
// text, base64 otherwise) and a header line that long is folded. A text
// that needs none of this is returned byte for byte, so a signature over it
// stays good. Parts are found through multipart boundaries and inside
// message/rfc822 parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/Message.h"

namespace tw {

// The message cannot be made fit; the text names the line (counted from 1
// in the text as given) and why: a header line too long to fold, a long
// line in a multipart preamble, an address that needs SMTPUTF8.
TW_DECLARE_EXCEPTION(EMessageUnfit, EMessageError);

struct TRelayFit {
  bool changed = false;      // false: the input is fit as it is
  std::string text;          // when changed: the fit text, line breaks CR LF
  bool utf8Headers = false;  // an address beyond ASCII was kept raw (the relay offers SMTPUTF8)
};

// Raises EMessageUnfit when the text cannot be made fit for `offers`.
TRelayFit FitForRelay(std::string_view text, const TRelayOffers& offers);

// Reads a text from its start, handing its bytes to `take` block by block.
using TTextBlocks = std::function<void(const std::function<void(std::string_view block)>& take)>;

// The same fitting for a text read in blocks, in two readings, so that
// memory does not grow with the text's size or its number of lines (only
// with its longest line and the header blocks of its open parts). The
// first reading (Plan) looks at the structure and notes for each part what
// the fitting does with its body; the second (Write) writes the fit text,
// re-encoding bodies as they are read. The bytes written are the ones
// FitForRelay gives (its text, or the input with CR LF line breaks when it
// needs nothing).
class TStreamedFit {
 public:
  // Most parts of a text fitted this way, and the longest header block of
  // one part; past them Plan returns null (the caller fits the text whole).
  static constexpr size_t kMaxParts = 100000;
  static constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

  // Raises EMessageUnfit as FitForRelay does, naming the same line.
  static std::unique_ptr<TStreamedFit> Plan(const TTextBlocks& text, const TRelayOffers& offers);

  bool Changed() const { return changed_; }
  bool Utf8Headers() const { return utf8Headers_; }

  // Writes the fit text into `out`. Raises EMessageError when the text is
  // no longer the one planned for (its file changed in between).
  void Write(const TTextBlocks& text, TStream& out) const;

  // What the plan notes for one part: how its body is written, and what
  // its header needs to know of the body.
  struct Part {
    uint8_t body = 0;   // how the body goes: as it stands, or how re-encoded
    bool high = false;  // the body holds bytes over 127
    bool utf8 = false;  // and they are valid UTF-8
  };

 private:
  TRelayOffers offers_;
  std::vector<Part> parts_;
  bool changed_ = false;
  bool utf8Headers_ = false;
  bool asItStands_ = false;  // no byte over 127, no line over 998 octets
};

}  // namespace tw
