// The checks of the mailer's fields before anything is built, queued or
// sent. A sender, recipient, display name, subject, extra header line or
// attachment name ends up in a header or an SMTP command: a line break or
// another control character inside it would start a header or a command
// the producer was never meant to write, and an address that is not a
// plain path would carry ESMTP parameters or break the header it is in.
// The rules themselves are message/AddressCheck's, shared by every caller.
#pragma once

#include "message/AddressCheck.h"

namespace tw {

class TCustomMailer;
class TmsMessage;

// Checks every field of the mailer that reaches a header or a command: the
// sender and its name, the recipient texts and lists (names and addresses),
// Reply-To, Subject, Organization, DateTime, ContentType, CustomCharSet,
// the X-mailer name, each extra header line and each attachment path, as
// header values (CheckHeaderValue); then the sender (the null path "<>"
// only for a complete message), each listed recipient and the Reply-To
// address as addresses (CheckAddress). Raises the first EFieldRefused.
void CheckHeaderFields(const TCustomMailer& mailer);

// Checks the envelope of a built message: its sender (the null path only
// with `null` kAllowed) and every recipient of its three lists, recipient
// texts included.
void CheckEnvelope(const TmsMessage& msg, NullPath null);

}  // namespace tw
