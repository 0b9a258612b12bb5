/*
 * Checks the fields of a mailer and the addresses of a message, and reports only by throwing, as
 * its checks return nothing. CheckHeaderFields first tests the length of four fields, then the
 * header values, then the addresses, so the first refusal hides later ones. CheckEnvelope applies
 * the address check to the sender and recipient lists of a TmsMessage. Errors in a list are
 * labelled with the entry's number, counted from 1.
 */
#include "mailer/FieldChecks.h"

#include <string>
#include <vector>

#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "message/Addresses.h"
#include "message/Message.h"

namespace tw {

namespace {

void CheckListValues(const char* list, const TmsAddressList& items) {
  for (int i = 0; i < items.Count(); ++i) {
    const std::string n = IntToStr(i + 1);
    CheckHeaderValue(std::string(list) + " " + n + " address", items.Items(i).Address());
    CheckHeaderValue(std::string(list) + " " + n + " name", items.Items(i).Name());
  }
}

void CheckListAddresses(const char* list, const TmsAddressList& items) {
  for (int i = 0; i < items.Count(); ++i)
    CheckAddress(std::string(list) + " " + IntToStr(i + 1) + " address", items.Items(i).Address());
}

// A limit of 0 means no length check, as for ExtraHdrs.
void CheckLines(const char* list, const TStringList& lines, size_t limit = 0) {
  for (int i = 0; i < lines.Count(); ++i) {
    CheckHeaderValue(std::string(list) + " " + IntToStr(i + 1), lines[i]);
    if (limit > 0) RefuseLongField(std::string(list) + " " + IntToStr(i + 1), lines[i], limit);
  }
}

// The entries of an address list header value: split at commas outside
// quotes, comments and angle brackets.
std::vector<std::string> ListEntries(std::string_view list) {
  // One entry exists from the start, so out.back() is valid at once and an empty list gives one
  // empty entry.
  std::vector<std::string> out(1);
  bool quoted = false;
  int angle = 0, comment = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    // Inside quotes a backslash and the character after it are copied as a pair, so an escaped
    // quote does not end the quoted text.
    if (quoted && c == '\\' && i + 1 < list.size()) {
      out.back() += c;
      out.back() += list[++i];
      continue;
    }
    if (c == '"' && comment == 0) quoted = !quoted;
    if (!quoted) {
      // Comments nest, so their depth is counted; a closing mark with nothing open leaves the
      // count at 0.
      if (c == '(') ++comment;
      if (c == ')' && comment > 0) --comment;
      if (c == '<' && comment == 0) ++angle;
      if (c == '>' && comment == 0 && angle > 0) --angle;
      // Only the splitting comma is dropped, blanks stay: "Doe, J" <a@x>, b@x gives two entries,
      // the second with a leading blank.
      if (c == ',' && comment == 0 && angle == 0) {
        out.emplace_back();
        continue;
      }
    }
    out.back() += c;
  }
  return out;
}

}  // namespace

void RefuseLongField(std::string_view field, std::string_view value, size_t limit) {
  if (value.size() > limit) {
    throw EFieldTooLong(std::string(field) + " is " + std::to_string(value.size()) +
                        " characters long, more than the " + std::to_string(limit) + " it may hold");
  }
}

void CheckHeaderFields(const TCustomMailer& m) {
  RefuseLongField("FromAddress", m.FromAddress, kFieldShortMax);
  RefuseLongField("FromName", m.FromName, kFieldShortMax);
  RefuseLongField("ContentType", m.ContentType, kContentTypeMax);
  RefuseLongField("HtmlFile", m.HtmlFile, kFieldShortMax);
  CheckHeaderValue("FromAddress", m.FromAddress);
  CheckHeaderValue("FromName", m.FromName);
  CheckHeaderValue("ReplyTo", m.ReplyTo);
  CheckHeaderValue("RecipientText", m.RecipientText);
  CheckHeaderValue("CCText", m.CCText);
  CheckHeaderValue("BCCText", m.BCCText);
  CheckListValues("ToAddresses", m.ToAddresses);
  CheckListValues("CCAddresses", m.CCAddresses);
  CheckListValues("BCCAddresses", m.BCCAddresses);
  CheckHeaderValue("Subject", m.Subject);
  CheckHeaderValue("Organization", m.Organization);
  CheckHeaderValue("DateTime", m.DateTime);
  CheckHeaderValue("ContentType", m.ContentType);
  CheckHeaderValue("CustomCharSet", m.CustomCharSet);
  CheckHeaderValue("XMailerName", m.XMailerName);
  CheckLines("ExtraHdrs", m.ExtraHdrs);
  CheckLines("Attachments", m.Attachments, kFieldShortMax);

  // A blank sender is the build's own refusal (EEmptyFromAddress).
  if (!m.FromAddress.empty())
    CheckAddress("FromAddress", m.FromAddress, m.CompleteMessage ? NullPath::kAllowed : NullPath::kRefused);
  CheckListAddresses("ToAddresses", m.ToAddresses);
  CheckListAddresses("CCAddresses", m.CCAddresses);
  CheckListAddresses("BCCAddresses", m.BCCAddresses);
  // Reply-To is a list of "Name <address>" or bare addresses; the address
  // of each is what counts.
  if (!Trim(m.ReplyTo).empty()) {
    // The blank test above is needed because ListEntries gives an entry even for blank text. An
    // empty entry, as after a trailing comma, is checked like the others.
    for (const std::string& entry : ListEntries(m.ReplyTo)) {
      TmsMailAddress reply;
      try {
        // An entry that ParseAddress throws on is taken whole as the address, which leaves the
        // verdict to CheckAddress under the ReplyTo label.
        ParseAddress(entry, reply);
      } catch (const Exception&) {
        reply.SetAddress(entry);
      }
      // Words after the brackets are no part of a name-addr.
      const size_t gt = entry.rfind('>');
      // For "<a@x> (note)" the tail is a comment and only the address is checked; for "<a@x> more"
      // the whole entry goes to CheckAddress.
      const std::string tail = gt == std::string::npos ? std::string() : Trim(entry.substr(gt + 1));
      CheckAddress("ReplyTo", !tail.empty() && tail.front() != '(' ? entry : reply.Address());
    }
  }
}

void CheckEnvelope(const TmsMessage& msg, NullPath null) {
  // Unlike in CheckHeaderFields, an empty sender is not skipped; the caller's `null` goes along to
  // CheckAddress.
  CheckAddress("FromAddress", msg.Sender().Address(), null);
  CheckListAddresses("To", msg.Recipients());
  CheckListAddresses("Cc", msg.CC());
  CheckListAddresses("Bcc", msg.BCC());
}

}  // namespace tw
