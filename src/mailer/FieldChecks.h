// The checks of the mailer's fields before anything is built, queued or
// sent. A sender, recipient, display name, subject, extra header line or
// attachment name ends up in a header or an SMTP command: a line break or
// another control character inside it would start a header or a command
// the producer was never meant to write, an address that is not a plain
// path would carry ESMTP parameters or break the header it is in, and a
// field longer than the message model holds would be cut. The rules of
// addresses and header values are message/AddressCheck's, shared by every
// caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "message/AddressCheck.h"

namespace tw {

class TCustomMailer;
class TmsMessage;

// A field is longer than the message model holds: "<field> is N characters
// long, more than the LIMIT it may hold".
TW_DECLARE_EXCEPTION(EFieldTooLong, Exception);

// Fields the message model holds in at most 255 characters: names,
// addresses, attachment paths. The content type shares its header line of
// 255 with "Content-Type: " and "; charset=".
inline constexpr size_t kFieldShortMax = 255;
inline constexpr size_t kContentTypeMax = kFieldShortMax - 24;

// Raises EFieldTooLong naming field when value is longer than limit.
void RefuseLongField(std::string_view field, std::string_view value, size_t limit);

// Checks every field of the mailer that reaches a header or a command: the
// sender and its name, the recipient texts and lists (names and addresses),
// Reply-To, Subject, Organization, DateTime, ContentType, CustomCharSet,
// the X-mailer name, each extra header line and each attachment path, as
// header values (CheckHeaderValue); that the sender, its name, the content
// type and every attachment path fit the message model (EFieldTooLong);
// then the sender (the null path "<>" only for a complete message), each
// listed recipient and the Reply-To address as addresses (CheckAddress).
void CheckHeaderFields(const TCustomMailer& mailer);

// Checks the envelope of a built message: its sender (the null path only
// with `null` kAllowed) and every recipient of its three lists, recipient
// texts included.
void CheckEnvelope(const TmsMessage& msg, NullPath null);

}  // namespace tw
