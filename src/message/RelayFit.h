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

#include <string>
#include <string_view>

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

}  // namespace tw
