// The line-break check of the mailer's fields. A sender, recipient, display
// name, subject, extra header line or attachment name ends up in a header or
// an SMTP command; a CR or LF inside it would start a header or a command
// the producer was never meant to write. Every such field is checked where
// the mailer takes it, before anything is built, queued or sent.
#pragma once

#include <string>
#include <string_view>

#include "base/Exception.h"

namespace tw {

class TCustomMailer;

// A field holds a line break: "<field> holds a line break (CR or LF)".
TW_DECLARE_EXCEPTION(ELineBreakInField, Exception);

// Raises ELineBreakInField naming field when value holds CR or LF.
void RefuseLineBreaks(std::string_view field, std::string_view value);

// Checks every field of the mailer that reaches a header or a command: the
// sender and its name, the recipient texts and lists (names and addresses),
// Reply-To, Subject, Organization, DateTime, ContentType, CustomCharSet,
// the X-mailer name, each extra header line and each attachment path.
void CheckHeaderFields(const TCustomMailer& mailer);

}  // namespace tw
