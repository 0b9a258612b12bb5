#include "mailer/FieldChecks.h"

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

void CheckLines(const char* list, const TStringList& lines, size_t limit = 0) {
  for (int i = 0; i < lines.Count(); ++i) {
    CheckHeaderValue(std::string(list) + " " + IntToStr(i + 1), lines[i]);
    if (limit > 0) RefuseLongField(std::string(list) + " " + IntToStr(i + 1), lines[i], limit);
  }
}

}  // namespace

void RefuseLongField(std::string_view field, std::string_view value, size_t limit) {
  if (value.size() > limit) {
    throw EFieldTooLong(std::string(field) + " is " + std::to_string(value.size()) + " characters long, more than the " +
                        std::to_string(limit) + " it may hold");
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
  if (!m.ReplyTo.empty()) {
    // Reply-To may be "Name <address>"; the address inside is what counts.
    TmsMailAddress reply;
    try {
      ParseAddress(m.ReplyTo, reply);
    } catch (const Exception&) {
      reply.SetAddress(m.ReplyTo);
    }
    CheckAddress("ReplyTo", reply.Address());
  }
}

void CheckEnvelope(const TmsMessage& msg, NullPath null) {
  CheckAddress("FromAddress", msg.Sender().Address(), null);
  CheckListAddresses("To", msg.Recipients());
  CheckListAddresses("Cc", msg.CC());
  CheckListAddresses("Bcc", msg.BCC());
}

}  // namespace tw
