/*
 * Lists, shows, deletes and requeues queued messages, each held as a pair: an .ini control file
 * with the envelope and delivery state, and a .tmp body with the same base name. Listing and
 * showing load control files into QueuedPair values through ReadPair and then render them as text
 * or JSON. Deleting and requeueing first find the control file by name, then unlink or move both
 * halves. The control file is what makes a pair visible to the service, so it goes first on a
 * delete and last on a requeue. Failed pairs sit in the Failed subfolder. A flush request is just
 * the presence of a trigger file, created by one side and unlinked by the other.
 */
#include "mailer/QueueTools.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/Format.h"
#include "base/StringList.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "mailer/ControlFileValues.h"
#include "mailer/MailDate.h"
#include "mailer/RecipientStates.h"
#include "message/CompleteMessage.h"
#include "message/MessageParts.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "platform/SettingsLock.h"

namespace tw {

namespace {

constexpr const char* kMessage = "Message";
constexpr const char* kConnection = "Connection";
// The part of a complete message's body file read for its Subject.
constexpr size_t kHeaderPeekBytes = size_t{64} * 1024;
// How often FlushTaken looks for the trigger.
constexpr int kFlushPollMs = 20;

std::string FailedDir(const std::string& queueDir) { return queueDir + "/Failed"; }

std::string Reason(int err) { return std::strerror(err); }

// Makes a single read of at most 64 KiB, so a Subject that starts beyond that is not found. A body
// that is missing, unreadable or a symbolic link gives an empty string, not an error.
std::string PeekSubject(const std::string& bodyPath) {
  UniqueFd fd(::open(bodyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  std::string head(kHeaderPeekBytes, '\0');
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  // A failed read returns -1 and must shrink the buffer to nothing; otherwise the zero bytes it
  // was filled with would be parsed as headers.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return GetHeaderValue(HeaderBlock(head), "Subject");
}

// Combines three sources: the size of the body file, the values of the control file, and the
// delivery state recorded in it. The caller supplies `now`, so that all pairs of one listing are
// aged against the same moment.
QueuedPair ReadPair(const std::string& folder, const std::string& name, time_t now) {
  QueuedPair p;
  p.Name = name;
  const std::string path = folder + "/" + name;
  struct stat st {};
  const std::string body = ResolveNameCase(ChangeFileExt(path, "tmp"));
  // Size is set only when the body can be found; the renderers take a negative Size to mean that
  // there is no body file.
  if (::stat(body.c_str(), &st) == 0) p.Size = st.st_size;

  TProfileFile ini;
  {
    // Held only while the file is read; everything after works on the local copy.
    std::lock_guard<std::recursive_mutex> lock(SettingsLock());
    ini.LoadFromFile(path);
  }
  p.Failures = ProfileReadInteger(ini, kConnection, "Failures");
  p.From = ProfileReadString(ini, kMessage, "FromAddr");
  p.Subject = ProfileReadString(ini, kMessage, "Subject");
  // The body is opened only when the control file has no Subject and marks the message as
  // complete, since its headers are then in the body itself.
  if (p.Subject.empty() && ProfileReadBool(ini, kMessage, "CompleteMessage")) p.Subject = PeekSubject(body);
  int32_t count = 0;
  // Entries are counted by the numbers their keys carry, as the service
  // reads them: an empty entry does not end a list.
  for (const std::string list : {"TO", "CC", "BCC"}) {
    for (int i : ProfileListNumbers(ini, kMessage, {"N" + list, "A" + list})) {
      const std::string n = IntToStr(i);
      const std::string address = ProfileReadString(ini, kMessage, "A" + list + n);
      // An entry counts if it has either an address or a name, so FirstRecipient can be empty
      // although the pair has recipients.
      if (address.empty() && ProfileReadString(ini, kMessage, "N" + list + n).empty()) continue;
      if (count++ == 0) p.FirstRecipient = address;
    }
  }
  // Counts across all three lists: two TO entries and one CC give count 3 and MoreRecipients 2,
  // shown as "(+2)". With no recipients it stays 0 and does not become -1.
  p.MoreRecipients = count > 0 ? count - 1 : 0;
  p.QueuedAt = QueuedAtOf(ini, path, now);
  // A queue time later than `now`, as after the clock was set back, gives age 0 and not a negative
  // one.
  p.AgeSeconds = std::max<int64_t>(0, now - p.QueuedAt);
  // Read only once an attempt has failed. Text that is not a number parses as 0, which the
  // renderers treat as no time set.
  if (p.Failures > 0)
    p.NextAttempt = std::strtoll(ini.ReadString(kDeliverySection, "NextAttempt", "0").c_str(), nullptr, 10);
  p.LastReply = ini.ReadString(kDeliverySection, "LastReply", "");
  // The delivery section's reply wins; the one in the Message section is used only when that is
  // empty.
  if (p.LastReply.empty()) p.LastReply = ProfileReadString(ini, kMessage, "LastResp");
  for (const TRecipientOutcome& o : ReadRecipientStates(ini))
    if (o.State == TRecipientState::kDue) p.Due.push_back(o.Address);
  return p;
}

// Divides without rounding, so 3599 seconds give "59m" and 90000 give "1d". Up to 999 days the
// text fits the four columns that Lines gives it.
std::string Age(int64_t s) {
  if (s < 60) return IntToStr(s) + "s";
  if (s < 3600) return IntToStr(s / 60) + "m";
  if (s < 86400) return IntToStr(s / 3600) + "h";
  return IntToStr(s / 86400) + "d";
}

// A string already wider than the column is returned whole: the row shifts, but no digit is lost.
std::string PadLeft(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string Heading(const char* what, const std::string& folder, size_t count) {
  return Format("%s %s: ", what, folder) +
         (count == 0 ? std::string("empty")
                     : IntToStr(static_cast<int64_t>(count)) + (count == 1 ? " pair" : " pairs")) +
         "\n";
}

// When the next attempt is due: "now", or in how long.
std::string NextText(int64_t at, int64_t now) { return at <= now ? std::string("now") : "in " + Age(at - now); }

// The header and the rows use the same widths, so a change to one needs the same change in the
// other. An empty list gives no text at all, leaving the "empty" of Heading to stand alone.
std::string Lines(const std::vector<QueuedPair>& pairs) {
  if (pairs.empty()) return {};
  const int64_t now = std::time(nullptr);
  std::string s = PadRight("NAME", 14) + " " + PadLeft("AGE", 4) + " " + PadLeft("SIZE", 9) + " " +
                  PadLeft("FAILS", 5) + "  " + PadRight("FROM", 28) + " " + PadRight("TO", 36) + " SUBJECT\n";
  for (const QueuedPair& p : pairs) {
    std::string to = p.FirstRecipient;
    if (p.MoreRecipients > 0) to += " (+" + IntToStr(p.MoreRecipients) + ")";
    s += PadRight(p.Name, 14) + " " + PadLeft(Age(p.AgeSeconds), 4) + " " +
         PadLeft(p.Size < 0 ? std::string("-") : IntToStr(p.Size), 9) + " " + PadLeft(IntToStr(p.Failures), 5) + "  " +
         PadRight(p.From, 28) + " " + PadRight(to, 36) + " " + p.Subject + "\n";
    // What waits: the next attempt, who is still due, the last reply.
    if (p.Failures > 0 || !p.Due.empty() || !p.LastReply.empty()) {
      // A NextAttempt of 0 also prints as "now", because NextText compares it with the current
      // time only.
      std::string more = "    next attempt " + NextText(p.NextAttempt, now);
      if (!p.Due.empty()) {
        more += "; due:";
        for (const std::string& d : p.Due) more += " " + d;
      }
      if (!p.LastReply.empty()) more += "; last reply: " + p.LastReply;
      s += more + "\n";
    }
  }
  return s;
}

// Valid UTF-8 passes as it is; any other byte is taken as ISO-8859-1.
std::string JsonText(std::string_view bytes) {
  std::string s = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      s += Format("\\u%.4x", static_cast<int>(c));
    } else if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      // The lead byte sets the length of the sequence; 0 marks a byte that cannot begin one, such
      // as a stray continuation byte (0x80 to 0xBF).
      const size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      // The length is checked against the end of the text first, so the loop below cannot read
      // past it when a sequence is cut short.
      bool valid = len > 0 && i + len <= bytes.size();
      for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
      if (valid) {
        s.append(bytes.substr(i, len));
        // The loop's own ++i steps over the last byte of the sequence.
        i += len - 1;
      } else {
        // Writes the byte as the two-byte UTF-8 form of the same code point: a lone 0xE9 becomes
        // 0xC3 0xA9.
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  return s + "\"";
}

std::string JsonStrings(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + JsonText(items[i]);
  return s + "]";
}

// A missing body and an unset next attempt are written as null, so that a reader of the JSON does
// not take them for real numbers. Times are plain seconds since the epoch.
std::string JsonPairs(const std::vector<QueuedPair>& pairs) {
  std::string s = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    const QueuedPair& p = pairs[i];
    s += (i ? "," : "");
    s += "{\"name\":" + JsonText(p.Name) + ",\"age_seconds\":" + IntToStr(p.AgeSeconds) +
         ",\"size\":" + (p.Size < 0 ? std::string("null") : IntToStr(p.Size)) +
         ",\"failures\":" + IntToStr(p.Failures) + ",\"from\":" + JsonText(p.From) +
         ",\"first_recipient\":" + JsonText(p.FirstRecipient) + ",\"more_recipients\":" + IntToStr(p.MoreRecipients) +
         ",\"subject\":" + JsonText(p.Subject) + ",\"queued_at\":" + IntToStr(p.QueuedAt) +
         ",\"next_attempt\":" + (p.NextAttempt > 0 ? IntToStr(p.NextAttempt) : std::string("null")) +
         ",\"due\":" + JsonStrings(p.Due) + ",\"last_reply\":" + JsonText(p.LastReply) + "}";
  }
  return s + "]";
}

// A plain file name of a control file; raises for anything that could
// reach outside the folder.
std::string ControlName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw EQueueToolError("Not a pair name: '" + name + "' (give the control file's name, e.g. msg12AB.ini)");
  // The body's name is accepted too: msg12AB.tmp becomes msg12AB.ini. An extension that differs
  // only in case is kept, and the callers pass the path through ResolveNameCase.
  return SameText(ExtractFileExt(name), ".ini") ? name : ChangeFileExt(name, "ini");
}

// Turns the error number from MoveFileNoReplace into an exception. It does not overwrite, and
// RequeuePair relies on that when a name is taken after its own check.
void Move(const std::string& from, const std::string& to) {
  const int err = MoveFileNoReplace(from, to);
  if (err == EEXIST) throw EQueueToolError("Cannot move " + from + " to " + to + ": the target exists");
  if (err != 0) throw EQueueToolError("Cannot move " + from + " to " + to + ": " + Reason(err));
}

}  // namespace

std::vector<QueuedPair> ListPairs(const std::string& folder) {
  const time_t now = std::time(nullptr);
  std::vector<QueuedPair> pairs;
  TFileSearch search(folder, ".ini");
  for (std::string name; search.Next(name);) pairs.push_back(ReadPair(folder, name, now));
  std::sort(pairs.begin(), pairs.end(), [](const QueuedPair& a, const QueuedPair& b) {
    // Oldest first, and by name among equals, which keeps the order stable between runs: b at 300
    // s, a at 300 s and c at 20 s come out as a, b, c.
    return a.AgeSeconds != b.AgeSeconds ? a.AgeSeconds > b.AgeSeconds : a.Name < b.Name;
  });
  return pairs;
}

// Opens each folder for reading before the listing starts, so that one the caller may not read is
// reported and not shown as an empty queue.
void RequireListable(const std::string& queueDir) {
  for (const std::string& folder : {queueDir, FailedDir(queueDir)}) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failed/ may be absent and then simply lists as empty; a missing queue folder is an error.
    if (fd || (errno == ENOENT && folder != queueDir)) continue;
    const std::string what = folder == queueDir ? "the queue folder " : "the folder ";
    // A refusal for lack of permission has its own exception type, which lets the caller tell it
    // from other failures and give it a separate exit status.
    if (errno == EACCES || errno == EPERM)
      throw EQueueNotReadable("Cannot list " + what + folder + ": " + Reason(errno));
    throw EQueueToolError("Cannot list " + what + folder + ": " + Reason(errno));
  }
}

std::string QueueListingText(const std::string& queueDir) {
  RequireListable(queueDir);
  const auto waiting = ListPairs(queueDir);
  const auto failed = ListPairs(FailedDir(queueDir));
  return Heading("Queue", queueDir, waiting.size()) + Lines(waiting) +
         Heading("Failed", FailedDir(queueDir), failed.size()) + Lines(failed);
}

std::string QueueListingJson(const std::string& queueDir) {
  RequireListable(queueDir);
  return "{\"queue\":" + JsonText(queueDir) + ",\"waiting\":" + JsonPairs(ListPairs(queueDir)) +
         ",\"failed\":" + JsonPairs(ListPairs(FailedDir(queueDir))) + "}\n";
}

// The pair `name` in the queue folder, else in Failed/; its control file's
// path, and whether it is the failed one.
std::string FindPair(const std::string& queueDir, const std::string& name, bool& failed) {
  const std::string control = ControlName(name);
  for (const std::string& folder : {queueDir, FailedDir(queueDir)}) {
    std::string path = ResolveNameCase(folder + "/" + control);
    struct stat st {};
    // Uses lstat, so a symbolic link bearing the right name is not taken for a pair. The queue
    // folder is tried first and wins if both folders hold the name; `failed` is written only on a
    // match.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      failed = folder != queueDir;
      return path;
    }
  }
  throw EQueueToolError("No such pair in " + queueDir + " or " + FailedDir(queueDir) + ": " + control);
}

// One entry of a recipient list as ShowPair prints it. `list` is "to", "cc" or "bcc"; `reply` and
// `host` stay empty until a state is recorded for the address.
struct ShownRecipient {
  std::string address, list, state, reply, host;
};

// Every recipient of the lists, with its recorded state ("due" before any).
std::vector<ShownRecipient> ShownRecipients(const TProfileFile& ini) {
  std::vector<ShownRecipient> out;
  const std::vector<TRecipientOutcome> states = ReadRecipientStates(ini);
  for (const std::string list : {"TO", "CC", "BCC"}) {
    for (int i : ProfileListNumbers(ini, kMessage, {"N" + list, "A" + list})) {
      const std::string n = IntToStr(i);
      const std::string address = ProfileReadString(ini, kMessage, "A" + list + n);
      if (address.empty() && ProfileReadString(ini, kMessage, "N" + list + n).empty()) continue;
      ShownRecipient r{address, LowerCase(list), "due", "", ""};
      // States are matched by the exact address, so an address that stands in two lists shows the
      // same state in both. If several states carry it, the last one wins.
      for (const TRecipientOutcome& o : states)
        if (o.Address == address) {
          r.state = RecipientStateName(o.State);
          r.reply = o.Reply;
          r.host = o.Host;
        }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Zero or less means that no time is recorded and gives "-".
std::string WhenText(int64_t at) { return at > 0 ? FormatMailDate(LocalTime(static_cast<time_t>(at))) : "-"; }

// Looks in both folders through FindPair, then gives one JSON object or a block of labelled lines
// from the same values.
std::string ShowPair(const std::string& queueDir, const std::string& name, bool json) {
  bool failed = false;
  const std::string path = FindPair(queueDir, name, failed);
  const std::string folder = failed ? FailedDir(queueDir) : queueDir;
  const QueuedPair p = ReadPair(folder, ExtractFileName(path), std::time(nullptr));
  // The relay hosts, the notification settings and the full recipient states are not taken from
  // the QueuedPair, so the control file is loaded again for them.
  TProfileFile ini;
  {
    std::lock_guard<std::recursive_mutex> lock(SettingsLock());
    ini.LoadFromFile(path);
  }
  const std::string hosts = ProfileReadString(ini, kConnection, "RemoteHost");
  const std::string notify = ProfileReadString(ini, kMessage, "DsnNotify");
  const std::string ret = ProfileReadString(ini, kMessage, "DsnRet");
  const std::string envid = ProfileReadString(ini, kMessage, "DsnEnvId");
  const std::vector<ShownRecipient> recipients = ShownRecipients(ini);
  const int64_t now = std::time(nullptr);
  if (json) {
    std::string r = "[";
    for (size_t i = 0; i < recipients.size(); ++i) {
      const ShownRecipient& x = recipients[i];
      r += std::string(i ? "," : "") + "{\"address\":" + JsonText(x.address) + ",\"list\":" + JsonText(x.list) +
           ",\"state\":" + JsonText(x.state) + ",\"reply\":" + JsonText(x.reply) + ",\"host\":" + JsonText(x.host) +
           "}";
    }
    // A failed pair gets null for next_attempt even if its control file still holds a time, since
    // it is no longer waiting for one.
    return "{\"name\":" + JsonText(p.Name) + ",\"folder\":" + JsonText(folder) +
           ",\"state\":" + JsonText(failed ? "failed" : "waiting") + ",\"queued_at\":" + IntToStr(p.QueuedAt) +
           ",\"attempts\":" + IntToStr(p.Failures) +
           ",\"next_attempt\":" + (p.NextAttempt > 0 && !failed ? IntToStr(p.NextAttempt) : std::string("null")) +
           ",\"hosts\":" + JsonText(hosts) + ",\"sender\":" + JsonText(p.From) + ",\"subject\":" + JsonText(p.Subject) +
           ",\"size\":" + (p.Size < 0 ? std::string("null") : IntToStr(p.Size)) +
           ",\"last_reply\":" + JsonText(p.LastReply) + ",\"notify\":" + JsonText(notify) +
           ",\"ret\":" + JsonText(ret) + ",\"envid\":" + JsonText(envid) + ",\"recipients\":" + r + "]}\n";
  }
  std::string s = "Pair " + p.Name + " in " + folder + (failed ? " (failed)" : " (waiting)") + "\n";
  // Leaves out a line whose value is empty, so settings the message does not use are not listed.
  auto field = [&s](const char* label, const std::string& value) {
    if (!value.empty()) s += PadRight(std::string(label) + ":", 14) + " " + value + "\n";
  };
  field("Queued at", WhenText(p.QueuedAt) + " (" + Age(p.AgeSeconds) + " ago)");
  field("Attempts", IntToStr(p.Failures));
  if (!failed)
    field("Next attempt", p.NextAttempt > 0 ? NextText(p.NextAttempt, now) + " (" + WhenText(p.NextAttempt) + ")"
                                            : std::string("once it has settled"));
  field("Relay hosts", hosts);
  // An empty sender may be stored as "<>"; it is emptied first so that the line reads "<>" and not
  // "<<>>".
  field("Sender", "<" + (p.From == "<>" ? std::string() : p.From) + ">");
  field("Subject", p.Subject);
  field("Size", p.Size < 0 ? std::string("no body file") : IntToStr(p.Size) + " bytes");
  field("Last reply", p.LastReply);
  field("Notify", notify);
  field("Return", ret);
  field("Envelope id", envid);
  s += "Recipients:\n";
  for (const ShownRecipient& x : recipients) {
    s += "  " + PadRight("<" + x.address + ">", 34) + " " + PadRight(x.list, 3) + " " + PadRight(x.state, 9);
    if (!x.reply.empty()) s += " " + x.reply;
    if (!x.host.empty()) s += " (" + x.host + ")";
    s += "\n";
  }
  return s;
}

// Returns the path of the deleted control file. The caller's and the service's user ids are passed
// in, and the owner of the control file decides whether the caller may delete the pair.
std::string DeletePair(const std::string& queueDir, const std::string& name, uid_t caller, uid_t serviceUid) {
  bool failed = false;
  std::string path = FindPair(queueDir, name, failed);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw EQueueToolError("Cannot delete " + path + ": " + Reason(errno));
  // Unlinking depends on the permissions of the folder and not on who owns the file, so ownership
  // has to be compared here, before anything is removed.
  if (caller != 0 && caller != st.st_uid && caller != serviceUid)
    throw EQueueToolError("Cannot delete " + path + ": it is not yours (its owner, the service's user or root may)");
  // The control file first: without it the service never takes the body.
  if (::unlink(path.c_str()) != 0) throw EQueueToolError("Cannot delete " + path + ": " + Reason(errno));
  const std::string body = ResolveNameCase(ChangeFileExt(path, "tmp"));
  // A pair without a body is fully deleted at this point. Any other failure leaves the body behind
  // with its control file already gone, which the message spells out.
  if (::unlink(body.c_str()) != 0 && errno != ENOENT)
    throw EQueueToolError("Deleted " + path + " but not " + body + ": " + Reason(errno));
  return path;
}

// Looks in Failed/ only, so a pair that is still waiting is reported as not found. Returns the
// control file's name in the queue folder.
std::string RequeuePair(const std::string& queueDir, const std::string& name) {
  const std::string failed = FailedDir(queueDir);
  const std::string control = ResolveNameCase(failed + "/" + ControlName(name));
  if (!FileExists(control)) throw EQueueToolError("No such pair in " + failed + ": " + ExtractFileName(control));
  const std::string body = ResolveNameCase(ChangeFileExt(control, "tmp"));
  const std::string controlTo = queueDir + "/" + ExtractFileName(control);
  const std::string bodyTo = queueDir + "/" + ExtractFileName(body);
  // Checked first so that a taken name leaves the pair as it was.
  for (const std::string& to : {controlTo, bodyTo}) {
    if (::access(to.c_str(), F_OK) == 0) throw EQueueToolError("Cannot requeue " + control + ": " + to + " exists");
  }
  {
    // A new start: no failures, those that failed for good due again, and
    // a new lifetime; the delivered stay delivered.
    std::lock_guard<std::recursive_mutex> lock(SettingsLock());
    TProfileFile ini;
    // The reset is saved while the pair is still in Failed/, so the service never finds it in the
    // queue folder with its old failure count.
    bool saved = ini.LoadFromFile(control);
    if (saved) {
      ini.WriteString(kConnection, "Failures", "0");
      ReopenFailedRecipients(ini, std::time(nullptr));
      saved = ini.SaveToFile(control);
    }
    if (!saved) throw EQueueToolError("Cannot reset Failures in " + control + ": " + Reason(errno));
  }
  // The body first: the service takes a pair by its control file.
  const bool hasBody = FileExists(body);
  // Without a body the control file moves alone.
  if (hasBody) Move(body, bodyTo);
  try {
    Move(control, controlTo);
  } catch (const EQueueToolError&) {
    // Puts the body back beside its control file so that the pair stays whole in Failed/. The
    // result is ignored, because the error to report is the one that stopped the control file.
    if (hasBody) MoveFileNoReplace(bodyTo, body);
    throw;
  }
  return ExtractFileName(controlTo);
}

// Returns the names that were requeued and appends one message to `errors` for each pair that was
// not; a failure does not stop the rest.
std::vector<std::string> RequeueAllPairs(const std::string& queueDir, std::vector<std::string>& errors) {
  std::vector<std::string> names, done;
  {
    // All names are collected before the first move, because RequeuePair takes files out of the
    // very folder being searched.
    TFileSearch search(FailedDir(queueDir), ".ini");
    for (std::string name; search.Next(name);) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    try {
      done.push_back(RequeuePair(queueDir, n));
    } catch (const Exception& e) {
      errors.push_back(e.Message());
    }
  }
  return done;
}

// Nothing is written to the file: its presence is the whole request, so several requests made
// before the service takes it count as one.
void RequestFlush(const std::string& queueDir) {
  const std::string path = queueDir + "/" + kFlushTriggerName;
  // Created, never opened when there: a request another user left (root's,
  // mode 0644) stands for every producer, so one already there is enough.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd && errno != EEXIST) throw EQueueToolError("Cannot leave the flush request " + path + ": " + Reason(errno));
}

// Waits up to waitMs for the trigger file to disappear. The file is looked at before the deadline,
// so waitMs 0 still gives one look; 100 gives about six, 20 ms apart. The steady clock keeps the
// wait unaffected by changes of the system time.
bool FlushTaken(const std::string& queueDir, int waitMs) {
  const std::string path = queueDir + "/" + kFlushTriggerName;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::access(path.c_str(), F_OK) != 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::poll(nullptr, 0, kFlushPollMs);
  }
}

// The unlink is both the test and the taking, so of two callers only one gets true for the same
// request. A request left afterwards creates a new file and is found by the next call. False
// covers every failure, including the usual case of no request.
bool TakeFlushRequest(const std::string& queueDir) {
  return ::unlink((queueDir + "/" + kFlushTriggerName).c_str()) == 0;
}

}  // namespace tw
