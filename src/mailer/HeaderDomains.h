// Addresses without a domain in the header fields of a message handed to
// the sendmail front end ("From: root (Cron Daemon)", "To: root"): each
// gets the local domain, as the envelope's addresses do, so that receivers
// neither refuse the message nor add a domain of their own. Only the bytes
// "@domain" are inserted; comments, quoted names, groups and folding stay.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The header fields whose addresses are qualified: From, To, Cc, Reply-To
// and Sender (any letter case).
bool IsQualifiedAddressField(std::string_view name);

// `field` (a whole field, "Name: value" with its continuation lines and
// line breaks) with "@" + domain inserted after every address of its value
// that has no "@"; unchanged when every address has one.
std::string QualifyHeaderAddresses(std::string_view field, const std::string& domain);

}  // namespace tw
