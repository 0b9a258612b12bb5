// Where each recipient of a queued message stands: delivered, failed for
// good, or still due. The producer's recipient lists never change (they also
// make the To and Cc header lines); the service keeps each recipient's state
// in its own section of the control file, [Delivery], one numbered group of
// keys per recipient (Rcpt<n>, State<n>, Reply<n>, Host<n>), beside the
// pair's first queueing time (QueuedAt, seconds since 1970) and the last
// reply. Also the judging of one SMTP attempt's replies into those states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class TProfileFile;
class TmsSMTP;

// The service's own section of a control file.
inline constexpr const char* kDeliverySection = "Delivery";

enum class TRecipientState : uint8_t { kDue, kDelivered, kFailed };

// "due", "delivered", "failed".
const char* RecipientStateName(TRecipientState state);

struct TRecipientOutcome {
  std::string Address;
  TRecipientState State = TRecipientState::kDue;
  std::string Reply;  // the last reply about it; empty before any
  std::string Host;   // the relay that gave it
  bool Now = false;   // settled or answered by the attempt just made
};

// The states recorded in the control file, in key order; empty before the
// first attempt that recorded any.
std::vector<TRecipientOutcome> ReadRecipientStates(const TProfileFile& ini);
// Writes the states (and nothing else) into the control file's content,
// replacing those there.
void WriteRecipientStates(TProfileFile& ini, const std::vector<TRecipientOutcome>& states);

// The recipients of one attempt, as the client's last Send with this host
// left them: delivered (2xx to its RCPT and to the message), failed for good
// (5xx to its RCPT, or to MAIL, DATA or the end of data), or due (4xx, no
// answer, no connection, a time-out). A refused login or TLS, and anything
// that ended the session before a transaction began, leaves every
// recipient due whatever its code: a relay set up wrongly never fails mail
// for good. `reason` is the attempt's failure text (empty after acceptance).
std::vector<TRecipientOutcome> JudgeAttempt(const TmsSMTP& smtp, const std::vector<std::string>& envelope,
                                            const std::string& reason);

// `recorded` (the states before the attempt) with the attempt's outcomes
// merged in, in the envelope's order: a recipient settled earlier stays as
// it was; every other takes its new outcome.
std::vector<TRecipientOutcome> MergeOutcomes(const std::vector<std::string>& envelope,
                                             const std::vector<TRecipientOutcome>& recorded,
                                             const std::vector<TRecipientOutcome>& attempt);

// "<address> <reply>" of each outcome in `states` that is in `state` and
// was settled (or answered) by the attempt just made, joined with "; ".
std::string OutcomeList(const std::vector<TRecipientOutcome>& states, TRecipientState state);

// The pair's first queueing in seconds since 1970: QueuedAt when the control
// file holds it, else the control file's last change (the producer's write,
// before the service first rewrote it), at most `now`.
int64_t QueuedAtOf(const TProfileFile& ini, const std::string& controlPath, int64_t now);
// Sets QueuedAt in the content when it is missing, by the rule above.
void KeepQueuedAt(TProfileFile& ini, const std::string& controlPath, int64_t now);

// For a pair brought back from Failed/: every recipient that failed for
// good is due again, and the pair's lifetime starts anew at `now`.
void ReopenFailedRecipients(TProfileFile& ini, int64_t now);

// Writes the recipients' states, the attempt's last reply (LastReply) and
// QueuedAt into the control file with one replacement. Raises Exception
// naming the file and the system's reason when it cannot.
void RecordRecipientStates(const std::string& controlPath, const std::vector<TRecipientOutcome>& states,
                           const std::string& lastReply);

}  // namespace tw
