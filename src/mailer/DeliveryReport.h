// The delivery status notification (RFC 3464) sent back to the sender of a
// message that could not be delivered to some or all of its recipients, or
// has waited long: a multipart/report of report-type delivery-status with a
// text for people, the machine-readable message/delivery-status part (the
// reporting host, the arrival date, and per recipient Final-Recipient,
// Action, Status, Remote-MTA and Diagnostic-Code) and the original message's
// header (text/rfc822-headers) or the whole message (message/rfc822). This
// unit only composes the text; queueing it is the service's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct TReportRecipient {
  std::string Address;            // the recipient as the envelope had it
  std::string OriginalRecipient;  // ORCPT as the producer gave it; empty when none
  std::string Reply;              // the last reply about it; empty when no host answered
  std::string RemoteMta;          // the relay that gave the reply; empty when none
};

struct TReportInput {
  bool Delayed = false;      // a warning (Action: delayed), not a failure
  bool Expired = false;      // given up at the queue lifetime, not refused
  std::string ReportingMta;  // this host's name
  std::string MailDomain;    // From: MAILER-DAEMON@<MailDomain>
  std::string NotifyTo;      // the envelope sender (or the administrator)
  std::string Date;          // the report's Date value (RFC 5322)
  std::string ArrivalDate;   // the original's first queueing (RFC 5322 date)
  std::string EnvelopeId;    // ENVID given by the producer; empty when none
  std::string OriginalSubject;
  std::string OriginalMessageId;
  std::string Original;  // the original's header, or the whole message with ReturnFull
  bool ReturnFull = false;
  std::string Boundary;   // a boundary that is in no part
  std::string MessageId;  // the report's own, with its angle brackets
  std::vector<TReportRecipient> Recipients;
  int64_t WaitedSeconds = 0;  // how long the message has waited (for a warning)
};

// The status code of a reply: its enhanced code (RFC 3463) when it has one
// of the reply's class ("550 5.1.1 ..."), else the class's general code
// ("5.0.0", "4.0.0"); for a message given up at its lifetime without a
// permanent reply, 5.4.7 (delivery time expired).
std::string StatusOfReply(const std::string& reply, bool expired);

// The whole notification: header and body, lines ending in CR LF.
std::string ComposeDeliveryReport(const TReportInput& in);

}  // namespace tw
