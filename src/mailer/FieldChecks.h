// The line-break check of the mailer's fields. A sender, recipient, display
// name, subject, extra header line or attachment name ends up in a header or
// an SMTP command; a CR or LF inside it would start a header or a command
// the producer was never meant to write. Every such field is checked where
// the mailer takes it, before anything is built, queued or sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace tw {

class TCustomMailer;

// A field holds a line break: "<field> holds a line break (CR or LF)".
TW_DECLARE_EXCEPTION(ELineBreakInField, Exception);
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

// Raises ELineBreakInField naming field when value holds CR or LF.
void RefuseLineBreaks(std::string_view field, std::string_view value);

// Checks every field of the mailer that reaches a header or a command: the
// sender and its name, the recipient texts and lists (names and addresses),
// Reply-To, Subject, Organization, DateTime, ContentType, CustomCharSet,
// the X-mailer name, each extra header line and each attachment path; and
// that the sender, its name, the content type and every attachment path
// fit the message model, which would cut them.
void CheckHeaderFields(const TCustomMailer& mailer);

}  // namespace tw
