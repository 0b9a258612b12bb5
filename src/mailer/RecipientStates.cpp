/*
 * Judges one SMTP attempt recipient by recipient and keeps the results in the control file, so
 * that a retry concerns only those still due. JudgeAttempt turns the client's replies into
 * outcomes, MergeOutcomes lays them over the states read from the file, and RecordRecipientStates
 * writes the merged list back under the settings lock. A delivered or failed state is final for
 * the merge; ReopenFailedRecipients is what turns failed ones back to due.
 */
#include "mailer/RecipientStates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "platform/ProfileFile.h"
#include "platform/SettingsLock.h"
#include "transport/SmtpClient.h"

namespace tw {

namespace {

// Takes 550 or 554 as final, but not 450 (450 / 100 is 4), nor 552, nor a code that IsLoginRefusal
// claims; those leave the recipient due for another attempt.
bool IsLastingRefusal(int32_t code) { return code / 100 == 5 && code != 552 && !IsLoginRefusal(code); }

bool InTransaction(TSmtpState s) {
  return s == TSmtpState::kMail || s == TSmtpState::kRcpt || s == TSmtpState::kData || s == TSmtpState::kBody ||
         s == TSmtpState::kEom;
}

// An absent or unknown state reads as due, so a damaged entry leads to another attempt rather than
// to a recipient silently dropped.
TRecipientState StateFromName(const std::string& name) {
  if (SameText(name, "delivered")) return TRecipientState::kDelivered;
  if (SameText(name, "failed")) return TRecipientState::kFailed;
  return TRecipientState::kDue;
}

}  // namespace

const char* RecipientStateName(TRecipientState state) {
  switch (state) {
    case TRecipientState::kDelivered: return "delivered";
    case TRecipientState::kFailed: return "failed";
    case TRecipientState::kDue: break;
  }
  return "due";
}

std::vector<TRecipientOutcome> ReadRecipientStates(const TProfileFile& ini) {
  std::vector<TRecipientOutcome> states;
  // Groups count from 1 without gaps: the first missing Rcpt<n> ends the list, and anything
  // numbered after a gap is not read.
  for (int n = 1;; ++n) {
    const std::string i = IntToStr(n);
    auto address = ini.Find(kDeliverySection, "Rcpt" + i);
    if (!address) break;
    TRecipientOutcome o;
    o.Address = *address;
    o.State = StateFromName(ini.ReadString(kDeliverySection, "State" + i, ""));
    o.Reply = ini.ReadString(kDeliverySection, "Reply" + i, "");
    o.Host = ini.ReadString(kDeliverySection, "Host" + i, "");
    states.push_back(std::move(o));
  }
  return states;
}

void WriteRecipientStates(TProfileFile& ini, const std::vector<TRecipientOutcome>& states) {
  // A value the file cannot hold (a reply with a line break) is cut at it.
  auto oneLine = [](const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); };
  for (size_t k = 0; k < states.size(); ++k) {
    const std::string i = IntToStr(static_cast<int64_t>(k + 1));
    ini.WriteString(kDeliverySection, "Rcpt" + i, oneLine(states[k].Address));
    ini.WriteString(kDeliverySection, "State" + i, RecipientStateName(states[k].State));
    // The line break is cut first, then the length, which keeps the stored reply below
    // kProfileBufferSize characters.
    ini.WriteString(kDeliverySection, "Reply" + i, oneLine(states[k].Reply).substr(0, kProfileBufferSize - 1));
    ini.WriteString(kDeliverySection, "Host" + i, oneLine(states[k].Host));
  }
}

std::vector<TRecipientOutcome> JudgeAttempt(const TmsSMTP& smtp, const std::vector<std::string>& envelope,
                                            const std::string& reason) {
  std::map<std::string, TRcptReply> replies;
  // If an address was answered more than once, its last reply counts.
  for (const TRcptReply& r : smtp.RecipientReplies()) replies[r.address] = r;
  const TSmtpState at = smtp.FailedState();
  const int32_t code = smtp.FailedCode();
  // A transaction refused as a whole for good (5xx to MAIL, DATA or the end
  // of data) fails every recipient it had taken.
  const bool wholeRefused = !smtp.Accepted() && InTransaction(at) && at != TSmtpState::kRcpt && IsLastingRefusal(code);
  std::vector<TRecipientOutcome> out;
  for (const std::string& address : envelope) {
    TRecipientOutcome o;
    o.Address = address;
    o.Host = smtp.Server;
    o.Now = true;
    o.Reply = reason;
    auto r = replies.find(address);
    // Code 0 stands for an address without a reply; it matches neither the 2xx nor the 5xx tests
    // below, so unless MAIL itself was refused the recipient stays due.
    const int32_t rcpt = r == replies.end() ? 0 : r->second.code;
    if (rcpt != 0) o.Reply = r->second.reply;
    // Tested before acceptance, since a message can be accepted for some recipients and refused
    // for others: with replies 250 and 550 and the message taken, the first is delivered and the
    // second failed.
    if (IsLastingRefusal(rcpt)) {
      o.State = TRecipientState::kFailed;
    } else if (smtp.Accepted()) {
      o.State = rcpt / 100 == 2 ? TRecipientState::kDelivered : TRecipientState::kDue;
    } else if (wholeRefused && (rcpt / 100 == 2 || at == TSmtpState::kMail)) {
      o.State = TRecipientState::kFailed;
      o.Reply = reason;
    } else {
      // Taken by the relay but the message not: the reason is the message's.
      if (rcpt / 100 == 2) o.Reply = reason;
      o.State = TRecipientState::kDue;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<TRecipientOutcome> MergeOutcomes(const std::vector<std::string>& envelope,
                                             const std::vector<TRecipientOutcome>& recorded,
                                             const std::vector<TRecipientOutcome>& attempt) {
  // The maps point into the caller's vectors, which outlive this call; emplace keeps the first
  // outcome of a repeated address.
  std::map<std::string, const TRecipientOutcome*> before, now;
  for (const auto& o : recorded) before.emplace(o.Address, &o);
  for (const auto& o : attempt) now.emplace(o.Address, &o);
  std::vector<TRecipientOutcome> merged;
  for (const std::string& address : envelope) {
    auto b = before.find(address);
    // A settled state wins even over a new outcome for the same address. Clearing Now keeps
    // OutcomeList from reporting it a second time.
    if (b != before.end() && b->second->State != TRecipientState::kDue) {
      TRecipientOutcome kept = *b->second;
      kept.Now = false;
      merged.push_back(std::move(kept));
    } else if (auto n = now.find(address); n != now.end()) {
      merged.push_back(*n->second);
    } else if (b != before.end()) {
      merged.push_back(*b->second);
    } else {
      TRecipientOutcome due;
      due.Address = address;
      merged.push_back(std::move(due));
    }
  }
  return merged;
}

std::string OutcomeList(const std::vector<TRecipientOutcome>& states, TRecipientState state) {
  std::string text;
  for (const auto& o : states) {
    if (!o.Now || o.State != state) continue;
    if (!text.empty()) text += "; ";
    text += o.Address + " " + o.Reply;
  }
  return text;
}

int64_t QueuedAtOf(const TProfileFile& ini, const std::string& controlPath, int64_t now) {
  if (auto v = ini.Find(kDeliverySection, "QueuedAt")) {
    char* end = nullptr;
    const long long at = std::strtoll(v->c_str(), &end, 10);
    // Only a whole positive number is accepted: "1700x", "0" or an empty value falls through to
    // the file's time. The cap at `now` keeps the pair's age from going negative.
    if (end && *end == '\0' && !v->empty() && at > 0) return std::min<int64_t>(at, now);
  }
  struct stat st {};
  // If the file's status cannot be read, the pair counts as queued just now.
  if (::lstat(controlPath.c_str(), &st) != 0) return now;
  return std::min<int64_t>(st.st_mtim.tv_sec, now);
}

void KeepQueuedAt(TProfileFile& ini, const std::string& controlPath, int64_t now) {
  if (ini.Find(kDeliverySection, "QueuedAt")) return;
  ini.WriteString(kDeliverySection, "QueuedAt", IntToStr(QueuedAtOf(ini, controlPath, now)));
}

// Delivered recipients keep their state, so the message is not sent to them again. Unlike
// KeepQueuedAt, this overwrites an existing QueuedAt.
void ReopenFailedRecipients(TProfileFile& ini, int64_t now) {
  std::vector<TRecipientOutcome> states = ReadRecipientStates(ini);
  for (TRecipientOutcome& o : states)
    if (o.State == TRecipientState::kFailed) o.State = TRecipientState::kDue;
  WriteRecipientStates(ini, states);
  ini.WriteString(kDeliverySection, "QueuedAt", IntToStr(now));
}

void RecordRecipientStates(const std::string& controlPath, const std::vector<TRecipientOutcome>& states,
                           const std::string& lastReply) {
  // Held from load to save, so that another thread taking this lock cannot change the file in
  // between and have its change overwritten.
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  TProfileFile ini;
  if (!ini.LoadFromFile(controlPath)) throw Exception("Unable to read " + controlPath + ": " + std::strerror(errno));
  // Must come before the save: without a QueuedAt key the first queueing is taken from the file's
  // modification time, which the save itself moves.
  KeepQueuedAt(ini, controlPath, std::time(nullptr));
  WriteRecipientStates(ini, states);
  ini.WriteString(kDeliverySection, "LastReply",
                  lastReply.substr(0, lastReply.find_first_of("\r\n")).substr(0, kProfileBufferSize - 1));
  if (!ini.SaveToFile(controlPath)) throw Exception("Unable to write to " + controlPath + ": " + std::strerror(errno));
}

}  // namespace tw
