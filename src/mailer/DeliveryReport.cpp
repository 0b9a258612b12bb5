/*
 * Builds the text of a delivery status notification by appending lines to one string: the header,
 * a part for people, a part for programs and the returned original, with the boundary around them.
 * Delayed and Expired choose the wording and, together with each recipient's last reply, the
 * status code that StatusOfReply works out.
 */
#include "mailer/DeliveryReport.h"

#include <cctype>

namespace tw {

namespace {

constexpr const char* kCrLf = "\r\n";

// "d.d.d" with each part of digits (RFC 3463), the first of `cls`.
bool IsEnhancedCode(const std::string& word, char cls) {
  // Five characters is the shortest code, as in "5.1.1". With word[1] known to be a dot, the loop
  // can start there and look back at word[i - 1].
  if (word.size() < 5 || word[0] != cls || word[1] != '.') return false;
  int dots = 0;
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] == '.') {
      if (word[i - 1] == '.') return false;
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return dots == 2 && word.back() != '.';
}

// A line of the delivery-status part holds no line break.
std::string OneLine(const std::string& s) {
  // Each break character becomes one blank, so CR LF leaves two.
  std::string out;
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

}  // namespace

std::string StatusOfReply(const std::string& reply, bool expired) {
  // An empty reply, or one that starts with neither 4 nor 5, counts as temporary.
  const char cls = !reply.empty() && (reply[0] == '4' || reply[0] == '5') ? reply[0] : '4';
  // Comes before the search for a code: an expired "451 4.7.1 busy" gives 5.4.7, while an expired
  // "550 5.1.1 unknown" goes on and gives 5.1.1.
  if (expired && cls != '5') return "5.4.7";
  const size_t start = reply.find(' ');
  if (start != std::string::npos) {
    const size_t end = reply.find(' ', start + 1);
    std::string word = reply.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    // A code of another class is dropped: "450 5.1.1 unknown" ends as 4.0.0.
    if (IsEnhancedCode(word, cls)) return word;
  }
  return std::string(1, cls) + ".0.0";
}

std::string ComposeDeliveryReport(const TReportInput& in) {
  const std::string& b = in.Boundary;
  std::string t;
  auto line = [&t](const std::string& s) { t += s + kCrLf; };
  line("From: Mail Delivery System <MAILER-DAEMON@" + in.MailDomain + ">");
  line("To: <" + in.NotifyTo + ">");
  line(std::string("Subject: ") +
       (in.Delayed ? "Delayed Mail (still being retried)" : "Undelivered Mail Returned to Sender"));
  line("Date: " + in.Date);
  line("Message-ID: " + in.MessageId);
  // Automatic: no auto-reply answers it (RFC 3834).
  line("Auto-Submitted: auto-replied");
  line("MIME-Version: 1.0");
  line("Content-Type: multipart/report; report-type=delivery-status;");
  line("\tboundary=\"" + b + "\"");
  line("");
  line("This is a MIME-encapsulated message.");
  line("");

  // The part for people.
  line("--" + b);
  line("Content-Type: text/plain; charset=us-ascii");
  line("Content-Description: Notification");
  line("");
  line("This is the mail system at host " + in.ReportingMta + ".");
  line("");
  if (in.Delayed) {
    line("Your message has not been delivered yet to the recipients below. It has");
    // 9000 seconds read as 2 hours and 30 minutes; leftover seconds are dropped.
    line("waited " + std::to_string(in.WaitedSeconds / 3600) + " hours and " +
         std::to_string(in.WaitedSeconds % 3600 / 60) + " minutes so far; the mail system goes on trying.");
    line("You need not send it again.");
  } else if (in.Expired) {
    line("Your message could not be delivered to the recipients below in the time");
    line("the mail system keeps trying, and has been given up.");
  } else {
    line("Your message could not be delivered to the recipients below: their");
    line("mail servers refused it for good.");
  }
  if (!in.OriginalSubject.empty()) line("Subject of the message: " + OneLine(in.OriginalSubject));
  line("");
  for (const TReportRecipient& r : in.Recipients)
    line("<" + r.Address + ">: " + (r.Reply.empty() ? std::string("no answer from any host") : OneLine(r.Reply)));
  line("");

  // The part for programs (RFC 3464 section 2).
  line("--" + b);
  line("Content-Type: message/delivery-status");
  line("Content-Description: Delivery report");
  line("");
  line("Reporting-MTA: dns; " + in.ReportingMta);
  if (!in.EnvelopeId.empty()) line("Original-Envelope-Id: " + OneLine(in.EnvelopeId));
  if (!in.ArrivalDate.empty()) line("Arrival-Date: " + in.ArrivalDate);
  for (const TReportRecipient& r : in.Recipients) {
    // The empty line closes the group of fields before it and starts this recipient's own.
    line("");
    if (!r.OriginalRecipient.empty()) line("Original-Recipient: " + OneLine(r.OriginalRecipient));
    line("Final-Recipient: rfc822; " + OneLine(r.Address));
    line(std::string("Action: ") + (in.Delayed ? "delayed" : "failed"));
    // A warning must not show a permanent status beside "Action: delayed": with no reply, or one
    // not starting with 4, the text "4" is passed instead and gives 4.0.0. `expired` is false
    // here, as 5.4.7 would say the message was given up.
    line("Status: " + (in.Delayed ? StatusOfReply(r.Reply.empty() || r.Reply[0] != '4' ? "4" : r.Reply, false)
                                  : StatusOfReply(r.Reply, in.Expired)));
    if (!r.RemoteMta.empty()) line("Remote-MTA: dns; " + OneLine(r.RemoteMta));
    if (!r.Reply.empty()) line("Diagnostic-Code: smtp; " + OneLine(r.Reply));
  }
  line("");

  // The original: its header, or all of it.
  line("--" + b);
  line(in.ReturnFull ? "Content-Type: message/rfc822" : "Content-Type: text/rfc822-headers");
  line(in.ReturnFull ? "Content-Description: Undelivered message" : "Content-Description: Undelivered message headers");
  line("");
  t += in.Original;
  // In MIME the line break just before a boundary belongs to the boundary, so the original first
  // gets a last line break of its own; the empty line after it supplies the other.
  if (!in.Original.empty() && in.Original.back() != '\n') t += kCrLf;
  line("");
  line("--" + b + "--");
  return t;
}

}  // namespace tw
