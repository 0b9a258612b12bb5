#include "delivery/Notifications.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <random>

#include "base/Dates.h"
#include "base/StringUtils.h"
#include "delivery/Settings.h"
#include "mailer/ControlFileValues.h"
#include "mailer/DeliveryReport.h"
#include "mailer/MailDate.h"
#include "mailer/Mailer.h"
#include "mailer/MessageId.h"
#include "mailer/ProducerSettings.h"
#include "message/ComposedText.h"
#include "message/Message.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "platform/SettingsStore.h"
#include "transport/Socket.h"

namespace tw {

namespace {

// The most of a message a notification carries whole (RET=FULL); a larger
// one is returned as its header only.
constexpr int64_t kMaxReturnedBytes = int64_t{10} * 1024 * 1024;
// The most read of a composed message to find its header.
constexpr int64_t kMaxHeaderBytes = int64_t{256} * 1024;
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text up to (not including) the empty line that ends the header.
std::string HeaderOnly(const std::string& crlfText) {
  if (crlfText.compare(0, 2, "\r\n") == 0) return std::string();
  const size_t end = crlfText.find("\r\n\r\n");
  return end == std::string::npos ? crlfText : crlfText.substr(0, end + 2);
}

// The original as it went out: its header, or all of it when `full` and
// it is not too large. A composed message is made again from its pair (the
// same Date and Message-ID); when that fails, its stored fields stand in.
std::string OriginalText(TCustomMailer& m, bool full) {
  if (m.CompleteMessage) {
    const std::string text = WithCrLf(m.MessageText);
    return full && static_cast<int64_t>(text.size()) <= kMaxReturnedBytes ? text : HeaderOnly(text);
  }
  try {
    TmsMessage msg;
    m.BuildMessage(msg);
    // Measured, not stored: only the part that is returned is kept.
    TMeasureStream stream(static_cast<size_t>(full ? std::max(kMaxReturnedBytes, kMaxHeaderBytes) : kMaxHeaderBytes));
    msg.SaveToStream(stream);
    const int64_t size = stream.Size();
    const bool whole = full && size <= kMaxReturnedBytes;
    std::string text = stream.TakeKept();
    if (!whole) text.resize(std::min(text.size(), static_cast<size_t>(kMaxHeaderBytes)));
    return whole ? text : HeaderOnly(text);
  } catch (const std::exception&) {
    std::string h = "From: <" + m.FromAddress + ">\r\n";
    if (!m.Subject.empty()) h += "Subject: " + m.Subject + "\r\n";
    if (!m.DateTime.empty()) h += "Date: " + m.DateTime + "\r\n";
    for (const std::string& line : m.ExtraHdrs) h += line + "\r\n";
    return h;
  }
}

// No domain, or one of this host's: nobody outside can read mail there.
bool IsLocalSender(const std::string& address, const std::string& mailDomain) {
  const size_t at = address.rfind('@');
  if (at == std::string::npos) return true;
  const std::string domain = address.substr(at + 1);
  return SameText(domain, mailDomain) || SameText(domain, FullyQualifiedHostName()) || SameText(domain, "localhost");
}

std::string HostOnly(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.find(':'));
}

std::string RandomHex(int digits) {
  std::random_device rd;
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out.substr(0, static_cast<size_t>(digits));
}

}  // namespace

std::vector<TRecipientOutcome> DueRecipients(const std::string& controlPath, const std::string& reason) {
  TProfileFile ini;
  ini.LoadFromFile(controlPath);
  std::vector<TRecipientOutcome> due;
  const std::vector<TRecipientOutcome> states = ReadRecipientStates(ini);
  for (const TRecipientOutcome& o : states)
    if (o.State == TRecipientState::kDue) due.push_back(o);
  if (states.empty()) {
    // No attempt recorded any: every recipient of the lists.
    for (const std::string list : {"TO", "CC", "BCC"})
      for (int i : ProfileListNumbers(ini, "Message", {"A" + list})) {
        const std::string address = ProfileReadString(ini, "Message", "A" + list + IntToStr(i));
        if (address.empty()) continue;
        TRecipientOutcome o;
        o.Address = address;
        due.push_back(std::move(o));
      }
  }
  for (TRecipientOutcome& o : due)
    if (o.Reply.empty()) o.Reply = reason;
  return due;
}

TNoticeResult NotifySender(const std::string& controlPath, const std::vector<TRecipientOutcome>& recipients,
                           TNotice notice) {
  if (!Bounces || recipients.empty()) return {};
  const std::string name = ExtractFileName(controlPath);
  try {
    TCustomMailer m;
    m.ReadAsOwner = true;
    m.AttachmentFolders = AttachmentFolders;
    m.SetQueueFileName(controlPath);
    m.LoadFromQueue(TCustomMailer::TBodyReading::kFromFile);
    // Never about a message with the null sender: no notification loops.
    if (m.FromAddress.empty() || m.FromAddress == kNullPath) return {};
    const std::string notify = UpperCase(m.DsnNotify);
    if (notify == "NEVER") return {};
    if (!notify.empty() && notify.find(notice == TNotice::kDelayed ? "DELAY" : "FAILURE") == std::string::npos)
      return {};

    const ProducerSettings producer = ReadProducerSettings(TRegistry::DefaultPath());
    const std::string domain = MailDomain(producer);
    std::string to = m.FromAddress;
    if (IsLocalSender(to, domain)) {
      if (Trim(producer.AdminAddress).empty())
        return {"No notification for (" + name + "): its sender " + to +
                    " has no domain or is of this host, and AdminAddress is not set",
                {}};
      to = Trim(producer.AdminAddress);
    }

    TProfileFile ini;
    ini.LoadFromFile(controlPath);
    const int64_t now = std::time(nullptr);
    const int64_t queuedAt = QueuedAtOf(ini, controlPath, now);

    TReportInput in;
    in.Delayed = notice == TNotice::kDelayed;
    in.Expired = notice == TNotice::kExpired;
    in.ReportingMta = FullyQualifiedHostName();
    in.MailDomain = domain;
    in.NotifyTo = to;
    in.Date = FormatMailDate(LocalNow());
    in.ArrivalDate = FormatMailDate(LocalTime(static_cast<std::time_t>(queuedAt)));
    in.EnvelopeId = m.DsnEnvId;
    in.OriginalSubject = m.Subject;
    in.ReturnFull = UpperCase(m.DsnRet) == "FULL";
    in.Original = OriginalText(m, in.ReturnFull);
    in.Boundary = "=_tarnwick_report_" + RandomHex(24);
    in.MessageId = NewMessageId();
    in.WaitedSeconds = now - queuedAt;
    std::string about;
    for (const TRecipientOutcome& o : recipients) {
      in.Recipients.push_back({o.Address, "", o.Reply, HostOnly(o.Host)});
      about += (about.empty() ? "" : ", ") + o.Address;
    }

    TCustomMailer n;
    n.CompleteMessage = true;
    n.MessageText = ComposeDeliveryReport(in);
    n.FromAddress = kNullPath;
    n.ToAddresses.Add(to, "");
    // No host of its own while RelayHost is set: the relay is taken from the
    // settings at each attempt, like any pair whose producer named none.
    n.RemoteHost = Trim(producer.RelayHost).empty() ? m.RemoteHost : std::string();
    n.TimeOut = m.TimeOut > 0 ? m.TimeOut : 45;
    n.QueueDir = QuePath;
    if (!n.SaveToQueue()) return {"No notification for (" + name + "): " + n.LastResponse, {}};
    const std::string queued = ExtractFileName(n.SavedQueueFile());
    return {std::string(in.Delayed ? "Delay warning" : "Notification") + " (" + name + ") queued as " + queued +
                " to " + to + " for " + about,
            queued};
  } catch (const std::exception& e) {
    return {"No notification for (" + name + "): " + e.what(), {}};
  }
}

}  // namespace tw
