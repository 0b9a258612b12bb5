#include "mailer/FieldChecks.h"

#include "base/StringUtils.h"
#include "mailer/Mailer.h"

namespace tw {

namespace {

void CheckList(const char* list, const TmsAddressList& items) {
  for (int i = 0; i < items.Count(); ++i) {
    const std::string n = IntToStr(i + 1);
    RefuseLineBreaks(std::string(list) + " " + n + " address", items.Items(i).Address());
    RefuseLineBreaks(std::string(list) + " " + n + " name", items.Items(i).Name());
  }
}

void CheckLines(const char* list, const TStringList& lines, size_t limit = 0) {
  for (int i = 0; i < lines.Count(); ++i) {
    RefuseLineBreaks(std::string(list) + " " + IntToStr(i + 1), lines[i]);
    if (limit > 0) RefuseLongField(std::string(list) + " " + IntToStr(i + 1), lines[i], limit);
  }
}

}  // namespace

void RefuseLineBreaks(std::string_view field, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw ELineBreakInField(std::string(field) + " holds a line break (CR or LF)");
  }
}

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
  RefuseLineBreaks("FromAddress", m.FromAddress);
  RefuseLineBreaks("FromName", m.FromName);
  RefuseLineBreaks("ReplyTo", m.ReplyTo);
  RefuseLineBreaks("RecipientText", m.RecipientText);
  RefuseLineBreaks("CCText", m.CCText);
  RefuseLineBreaks("BCCText", m.BCCText);
  CheckList("ToAddresses", m.ToAddresses);
  CheckList("CCAddresses", m.CCAddresses);
  CheckList("BCCAddresses", m.BCCAddresses);
  RefuseLineBreaks("Subject", m.Subject);
  RefuseLineBreaks("Organization", m.Organization);
  RefuseLineBreaks("DateTime", m.DateTime);
  RefuseLineBreaks("ContentType", m.ContentType);
  RefuseLineBreaks("CustomCharSet", m.CustomCharSet);
  RefuseLineBreaks("XMailerName", m.XMailerName);
  CheckLines("ExtraHdrs", m.ExtraHdrs);
  CheckLines("Attachments", m.Attachments, kFieldShortMax);
}

}  // namespace tw
