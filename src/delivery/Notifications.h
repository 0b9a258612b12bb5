// Telling the sender: when recipients of a queued message fail for good,
// when a message is given up at its lifetime, and (with DelayWarning) when
// it has waited long, the service queues one delivery status notification
// (mailer/DeliveryReport) for that event to the message's envelope sender.
// It goes through the queue like any message: a complete message with the
// null sender (so it can never cause another), due at once, to RelayHost
// (or the original's hosts when RelayHost is empty).
//
// None is made when Bounces is 0, for a message with the null sender (a
// notification, an automatic reply), or against the sender's own wishes
// (NOTIFY=NEVER, or a NOTIFY without FAILURE or DELAY). A sender without a
// domain, or one of this host's own domain, is told through AdminAddress
// when that is set, else through the activity log only.
#pragma once

#include <string>
#include <vector>

#include "mailer/RecipientStates.h"

namespace tw {

enum class TNotice { kFailed, kExpired, kDelayed };

struct TNoticeResult {
  // The activity-log line that says what was done (queued, or why none was
  // made); empty when nothing is to be said (Bounces 0, the null sender,
  // the sender's wish).
  std::string line;
  // The new pair's control file name; empty when none was queued.
  std::string queued;
};

// Queues the notification about `recipients` (their replies and hosts) of
// the pair whose control file is `controlPath` (in the queue folder or in
// Failed/). Raises nothing. The caller makes the new pair due at once
// (TQManager::MakeDue): the service wrote it whole, nothing is to settle.
TNoticeResult NotifySender(const std::string& controlPath, const std::vector<TRecipientOutcome>& recipients,
                           TNotice notice);

// The recipients a give-up is about: those still due in the control file's
// states (all of its recipients when it records none), each with its last
// reply, or `reason` when it has none.
std::vector<TRecipientOutcome> DueRecipients(const std::string& controlPath, const std::string& reason);

}  // namespace tw
