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

void CheckLines(const char* list, const TStringList& lines) {
  for (int i = 0; i < lines.Count(); ++i) CheckHeaderValue(std::string(list) + " " + IntToStr(i + 1), lines[i]);
}

}  // namespace

void CheckHeaderFields(const TCustomMailer& m) {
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
  CheckLines("Attachments", m.Attachments);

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
