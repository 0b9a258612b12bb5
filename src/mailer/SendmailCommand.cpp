#include "mailer/SendmailCommand.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Dates.h"
#include "base/Streams.h"
#include "base/StringUtils.h"
#include "mailer/HeaderDomains.h"
#include "mailer/MailDate.h"
#include "mailer/Mailer.h"
#include "mailer/MessageId.h"
#include "mailer/ProducerSettings.h"
#include "mailer/QueueTools.h"
#include "mailer/SmtpSession.h"
#include "message/AddressCheck.h"
#include "message/CompleteMessage.h"
#include "message/HeaderFields.h"
#include "message/MessageParts.h"
#include "message/RelayFit.h"
#include "message/TransferEncodings.h"
#include "platform/SettingsStore.h"
#include "transport/Socket.h"

namespace tw {

const char* const kSendmailUsage =
    "Usage: tarnwick-sendmail [-t] [-i] [-f ADDR] [-F NAME] [RECIPIENT]... < MESSAGE\n"
    "       tarnwick-sendmail -bp (list the queue) | -q (flush the queue) | -bs (SMTP on standard input)\n";

namespace {

constexpr const char* kSendmailHelp =
    "Queues the message on standard input for the Tarnwick service.\n"
    "\n"
    "  -t             recipients also from the To, Cc and Bcc lines (Bcc is never stored)\n"
    "  -i, -oi        a line holding only '.' does not end the input\n"
    "  -f ADDR        envelope sender (also the From line when the message has none)\n"
    "  -F NAME        the sender's name for an added From line\n"
    "  -bp            list the queue (as when called as mailq)\n"
    "  -q             have the running service attempt every waiting pair now\n"
    "  -bs            speak SMTP on standard input and output; each message is\n"
    "                 queued with the session's sender and recipients\n"
    "  -bi            (also as newaliases) nothing to build: there are no aliases\n"
    "  -N DSN         never, or success,failure,delay: when the sender is told\n"
    "  -R RET         hdrs or full: the header or the whole message in a notification\n"
    "  -V ENVID       the envelope id a notification names\n"
    "  -bm, -v, -oXXX, -B TYPE   accepted and ignored\n"
    "\n"
    "Recipients without a domain get LocalDomain, or go to AdminAddress when set.\n"
    "Exit status: 0, or a sysexits code (64 usage, 65 data, 72 no queue folder,\n"
    "73 no flush request, 74 not queued, 77 no permission, 78 settings).\n";
// How long -q waits to see the service take the flush request.
constexpr int kFlushWaitMs = 3000;

[[noreturn]] void Usage(const std::string& text) { throw ESendmailError(kExUsage, text); }

bool IsLoneDot(std::string_view line) { return line == "." || line == ".\r"; }

// The value of a field (the bytes after its colon), unfolded.
std::string FieldValue(std::string_view field) {
  std::string v(field.substr(field.find(':') + 1));
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return Trim(text);
}

std::string LoginName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0])
    return found->pw_name;
  return "uid" + std::to_string(::getuid());
}

void CheckQueueFolder(const std::string& dir, const std::string& store) {
  struct stat st {};
  const std::string where = "queue folder " + dir + " (QuePath in " + store + ")";
  if (::stat(dir.c_str(), &st) != 0)
    throw ESendmailError(kExOsFile, "Cannot use the " + where + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw ESendmailError(kExOsFile, "Cannot use the " + where + ": not a folder");
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw ESendmailError(errno == EACCES || errno == EPERM ? kExNoPerm : kExOsFile,
                         "Cannot write into the " + where + ": " + std::strerror(errno));
}

// -N, -R and -V as RFC 3461 allows them.
void CheckDsnWishes(const TCustomMailer& m) {
  if (!m.DsnNotify.empty() && m.DsnNotify != "NEVER") {
    for (size_t at = 0; at <= m.DsnNotify.size();) {
      size_t end = m.DsnNotify.find(',', at);
      if (end == std::string::npos) end = m.DsnNotify.size();
      const std::string word = Trim(m.DsnNotify.substr(at, end - at));
      if (word != "SUCCESS" && word != "FAILURE" && word != "DELAY")
        Usage("-N takes never, or success, failure and delay separated by commas, not '" + m.DsnNotify + "'");
      at = end + 1;
    }
  }
  if (!m.DsnRet.empty() && m.DsnRet != "HDRS" && m.DsnRet != "FULL")
    Usage("-R takes hdrs or full, not '" + m.DsnRet + "'");
  for (char c : m.DsnEnvId)
    if (c < 33 || c > 126 || c == '+' || c == '=') Usage("-V takes printable characters other than + and =");
}

// -f's address: brackets and a display name dropped; "<>" is the null
// sender, kept as it is.
std::string SenderAddress(const std::string& given, const std::string& domain) {
  if (Trim(given) == kNullPath) return std::string(kNullPath);
  std::vector<std::string> parts = SplitAddressList(given);
  if (parts.size() != 1) Usage("-f needs one sender address, not '" + given + "'");
  return QualifyRecipient(parts[0], domain, "", kExUsage);
}

// What is added to a message that lacks it: From, a Date of now, a new Message-ID.
MessageFacts FactsFor(const std::string& sender, const std::string& fullName, const std::string& domain) {
  MessageFacts facts;
  facts.envelopeSender = sender;
  facts.fullName = fullName;
  facts.domain = domain;
  facts.date = FormatMailDate(LocalNow());
  facts.messageId = NewMessageId(domain);
  return facts;
}

// Queues the complete message in `m` with its envelope; returns the
// control file's name.
std::string QueueComplete(TCustomMailer& m, const ProducerSettings& settings, const std::string& sender,
                          const std::vector<std::string>& recipients, const std::string& subject) {
  // Refused now what no relay could be sent: the service makes the text
  // fit for its relay when it sends it, and this is the text it cannot
  // make fit for any (an address beyond ASCII still goes to a relay with
  // SMTPUTF8).
  try {
    FitForRelay(m.MessageText, TRelayOffers{true, true});
  } catch (const EMessageUnfit& e) {
    throw ESendmailError(kExDataErr, "The message cannot be sent: " + e.Message());
  }
  m.CompleteMessage = true;
  m.QueueDir = settings.QuePath;
  // No host in the pair: the service takes RelayHost (or the sender's
  // relay) from the settings at each attempt.
  m.FromAddress = sender;
  m.Subject = subject;
  for (const std::string& r : recipients) m.ToAddresses.Add(r, "");
  if (!m.SaveToQueue())
    throw ESendmailError(kExIoErr, "Cannot queue the message in " + settings.QuePath + ": " + m.LastResponse);
  return ExtractFileName(m.SavedQueueFile());
}

// -bs: each message of the session queued as it stands, with the
// session's envelope; only a missing From, Date or Message-ID is added
// and Bcc lines dropped, as for a message read with -t.
int RunSmtpOnStdin(const ProducerSettings& settings, const std::string& domain) {
  TSmtpSessionHooks hooks;
  hooks.hostName = FullyQualifiedHostName();
  hooks.maxMessageBytes = kMaxMessageBytes;
  hooks.address = [&](const std::string& a, bool recipient) {
    return QualifyRecipient(a, domain, recipient ? settings.AdminAddress : std::string(), kExDataErr);
  };
  hooks.queue = [&](const TSessionMessage& msg) {
    TQueueOutcome outcome;
    try {
      const MessageFacts facts = FactsFor(msg.sender, "", domain);
      std::vector<std::string> unused;
      std::string subject;
      TCustomMailer m;
      m.MessageText = PrepareMessage(msg.text, facts, false, unused, subject);
      // MAIL FROM:<> keeps the null sender.
      outcome.text =
          QueueComplete(m, settings, msg.sender.empty() ? std::string(kNullPath) : msg.sender, msg.recipients, subject);
      outcome.queued = true;
    } catch (const std::exception& e) {
      outcome.text = e.what();
    }
    return outcome;
  };
  return RunSmtpSession(STDIN_FILENO, STDOUT_FILENO, hooks);
}

}  // namespace

SendmailOptions ParseSendmailArgs(const std::vector<std::string>& args) {
  SendmailOptions o;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      if (a == "-") Usage("invalid option -- '-'");
      o.recipients.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      // The rest of this argument, or the next one.
      auto value = [&]() -> std::string {
        std::string v;
        if (k + 1 < a.size()) {
          v = a.substr(k + 1);
        } else {
          if (i + 1 >= args.size()) Usage(std::string("option requires an argument -- '") + c + "'");
          v = args[++i];
        }
        k = a.size();
        return v;
      };
      switch (c) {
        case 't': o.headerRecipients = true; break;
        case 'i': o.dotEnds = false; break;
        // Verbose, "me too", no aliasing, initial submission: nothing to do.
        case 'v':
        case 'm':
        case 'n':
        case 'U': break;
        // -f '' names the null sender as -f '<>' does.
        case 'f':
        case 'r':
          o.sender = value();
          if (Trim(o.sender).empty()) o.sender = kNullPath;
          break;
        case 'F': o.fullName = value(); break;
        // The sender's wishes for delivery status notifications (RFC 3461).
        case 'N': o.dsnNotify = value(); break;
        case 'R': o.dsnRet = value(); break;
        case 'V': o.dsnEnvId = value(); break;
        // Body type, hop count, log tag, option settings: accepted and not used.
        case 'B':
        case 'h':
        case 'L':
        case 'O': value(); break;
        case 'o':
          if (value() == "i") o.dotEnds = false;  // other -oXXX are accepted and not used
          break;
        case 'b': {
          const std::string mode = value();
          if (mode == "m")
            o.action = SendmailOptions::Action::kSend;
          else if (mode == "p")
            o.action = SendmailOptions::Action::kList;
          else if (mode == "s")
            o.action = SendmailOptions::Action::kSmtp;
          else if (mode == "i")
            o.action = SendmailOptions::Action::kNewAliases;
          else
            Usage("unsupported mode -b" + mode);
          break;
        }
        case 'q':  // an interval or selector after it does not matter: flush now
          o.action = SendmailOptions::Action::kFlush;
          k = a.size();
          break;
        default: Usage(std::string("invalid option -- '") + c + "'");
      }
    }
  }
  return o;
}

std::string ReadMessageInput(int fd, bool dotEnds, size_t limit) {
  std::string text;
  size_t scanned = 0;  // start of the first line not yet looked at
  char buf[kIoBlockSize];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ESendmailError(kExIoErr,
                           std::string("Cannot read the message from standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (dotEnds) {
      for (size_t lf; (lf = text.find('\n', scanned)) != std::string::npos; scanned = lf + 1) {
        if (IsLoneDot(std::string_view(text).substr(scanned, lf - scanned))) {
          text.resize(scanned);
          return text;
        }
      }
    }
    if (text.size() > limit)
      throw ESendmailError(kExDataErr,
                           "The message is larger than " + std::to_string(limit / (size_t{1024} * 1024)) + " MiB");
  }
  if (dotEnds && IsLoneDot(std::string_view(text).substr(scanned))) text.resize(scanned);
  return text;
}

std::vector<std::string> SplitAddressList(std::string_view list) {
  std::vector<std::string> out;
  std::string bare, angle, raw;
  // haveAngle: an <address> was read; closed: its '>' too. An entry that is
  // no name-addr (a stray '>', a second '<', words after the '>') is kept
  // whole, so the address check refuses it as written instead of taking
  // the part in brackets.
  bool haveAngle = false, inAngle = false, closed = false, broken = false;
  auto flush = [&] {
    std::string a = Trim(broken ? raw : haveAngle ? angle : bare);
    // A source route ("<@relay:user@host>") keeps only its address.
    if (!broken && haveAngle && a.starts_with('@') && a.find(':') != std::string::npos) a = a.substr(a.find(':') + 1);
    if (!a.empty()) out.push_back(a);
    bare.clear();
    angle.clear();
    raw.clear();
    haveAngle = inAngle = closed = broken = false;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (!inAngle && (c == ',' || c == ';')) {
      flush();
      continue;
    }
    raw += c;
    std::string& target = inAngle ? angle : bare;
    if (closed && c != ' ' && c != '\t' && c != '(') broken = true;
    if (c == '"') {
      // A quoted string, escapes included, goes to the address it is part of.
      target += c;
      for (++i; i < list.size(); ++i) {
        raw += list[i];
        target += list[i];
        if (list[i] == '\\' && i + 1 < list.size()) {
          target += list[++i];
          raw += list[i];
        } else if (list[i] == '"') {
          break;
        }
      }
    } else if (c == '(') {
      const size_t end = CommentEnd(list, i);
      const size_t stop = end == std::string::npos ? list.size() : end;
      raw.append(list.substr(i + 1, stop - i - 1));
      i = stop - 1;
    } else if (c == '<') {
      if (haveAngle) broken = true;
      inAngle = haveAngle = true;
      angle.clear();
    } else if (c == '>') {
      if (!inAngle) broken = true;
      inAngle = false;
      closed = true;
    } else if (!inAngle && c == ':') {
      bare.clear();  // a group's name
      raw.clear();
    } else {
      target += c;
    }
  }
  flush();
  return out;
}

std::string PrepareMessage(std::string_view text, const MessageFacts& facts, bool collect,
                           std::vector<std::string>& headerRecipients, std::string& subject) {
  const HeaderLayout h = ParseHeaderLayout(text);
  const size_t firstBreak = text.find('\n');
  const std::string eol =
      firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r' ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size() + 256);
  bool hasFrom = false, hasDate = false, hasId = false;
  for (const HeaderField& f : h.fields) {
    const std::string_view field = text.substr(f.begin, f.end - f.begin);
    try {
      CheckHeaderValue("The message's " + std::string(f.name) + " header", FieldValue(field));
    } catch (const EFieldRefused& e) {
      throw ESendmailError(kExDataErr, e.Message());
    }
    const bool bcc = SameText(f.name, "Bcc");
    if (collect && (bcc || SameText(f.name, "To") || SameText(f.name, "Cc"))) {
      for (std::string& a : SplitAddressList(FieldValue(field))) headerRecipients.push_back(std::move(a));
    }
    if (bcc) continue;  // never stored: it would show the blind copies to every recipient
    hasFrom = hasFrom || SameText(f.name, "From");
    hasDate = hasDate || SameText(f.name, "Date");
    hasId = hasId || SameText(f.name, "Message-ID");
    if (IsQualifiedAddressField(f.name)) {
      out += QualifyHeaderAddresses(field, facts.domain);
    } else {
      out.append(field);
    }
  }
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += eol;
  if (!hasFrom) {
    // A null envelope sender names no author: the From line names the user.
    const std::string author =
        facts.envelopeSender == kNullPath ? LoginName() + "@" + facts.domain : facts.envelopeSender;
    // Folded like every composed header line; in the input's own line ends.
    std::string from = FoldHeaderLine(
        "From: " + (facts.fullName.empty() ? author : DisplayNamePhrase(facts.fullName, "") + " <" + author + ">"));
    if (eol == "\n")
      for (size_t at; (at = from.find("\r\n")) != std::string::npos;) from.erase(at, 1);
    out += from + eol;
  }
  if (!hasDate) out += "Date: " + facts.date + eol;
  if (!hasId) out += "Message-ID: " + facts.messageId + eol;
  if (h.separated) {
    out.append(text.substr(h.headerEnd));
  } else if (h.bodyStart < text.size()) {
    out += eol;
    out.append(text.substr(h.bodyStart));
  }
  subject = OneLine(GetHeaderValue(HeaderBlock(text), "Subject"));
  return out;
}

std::string QualifyRecipient(const std::string& address, const std::string& localDomain,
                             const std::string& adminAddress, int badCode) {
  std::string a = Trim(address);
  if (!a.empty() && a.find('@') == std::string::npos)
    a = adminAddress.empty() ? a + "@" + localDomain : Trim(adminAddress);
  const std::string fault = AddressFault(a);
  if (!fault.empty()) throw ESendmailError(badCode, "Not a usable address: '" + OneLine(address) + "' (" + fault + ")");
  return a;
}

namespace {

ProducerSettings ReadSettingsFor(const std::string& store) {
  ProducerSettings settings;
  try {
    settings = ReadProducerSettings(store);
  } catch (const ESettingsError& e) {
    throw ESendmailError(kExConfig, e.Message());
  }
  if (settings.QuePath.empty()) throw ESendmailError(kExConfig, "QuePath is not set in " + store);
  return settings;
}

// -bp, or called as mailq.
int ListQueue(const ProducerSettings& settings) {
  std::string listing;
  try {
    listing = QueueListingText(settings.QuePath);
  } catch (const EQueueNotReadable& e) {
    throw ESendmailError(kExNoPerm, e.Message());
  } catch (const EQueueToolError& e) {
    throw ESendmailError(kExOsFile, e.Message());
  }
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExIoErr;
}

// -q.
int FlushQueue(const ProducerSettings& settings) {
  try {
    RequestFlush(settings.QuePath);
  } catch (const EQueueToolError& e) {
    throw ESendmailError(kExCantCreat, e.Message());
  }
  if (!FlushTaken(settings.QuePath, kFlushWaitMs))
    std::fprintf(stderr, "tarnwick-sendmail: the service has not taken the flush request yet; it will when it runs\n");
  return 0;
}

// What queueing needs before any input is read: a relay to send to and a
// folder this user may write. Returns the local mail domain.
std::string ReadyToQueue(const ProducerSettings& settings, const std::string& store) {
  if (Trim(settings.RelayHost).empty()) throw ESendmailError(kExConfig, "RelayHost is not set in " + store);
  CheckQueueFolder(settings.QuePath, store);
  return MailDomain(settings);
}

// The default mode: one message from standard input, its recipients from
// the arguments and, with -t, its header.
int QueueFromInput(const SendmailOptions& o, const ProducerSettings& settings, const std::string& domain) {
  const std::string text = ReadMessageInput(STDIN_FILENO, o.dotEnds);

  // The null sender (bounces, automatic replies) stays null in the
  // envelope; a From line added for it names the login.
  const bool nullSender = Trim(o.sender) == kNullPath;
  const MessageFacts facts =
      FactsFor(o.sender.empty() || nullSender ? LoginName() + "@" + domain : SenderAddress(o.sender, domain),
               o.fullName, domain);
  std::vector<std::string> fromHeader;
  std::string subject;
  TCustomMailer m;
  m.MessageText = PrepareMessage(text, facts, o.headerRecipients, fromHeader, subject);

  std::vector<std::string> recipients;
  auto add = [&](const std::string& a, int badCode) {
    const std::string r = QualifyRecipient(a, domain, settings.AdminAddress, badCode);
    if (std::find(recipients.begin(), recipients.end(), r) == recipients.end()) recipients.push_back(r);
  };
  for (const std::string& arg : o.recipients) {
    for (const std::string& a : SplitAddressList(arg)) add(a, kExUsage);
  }
  for (const std::string& a : fromHeader) add(a, kExDataErr);
  if (recipients.empty())
    throw ESendmailError(kExUsage, o.headerRecipients ? "No recipients: the message has no To, Cc or Bcc address"
                                                      : "No recipients: name them as arguments, or use -t");

  m.DsnNotify = UpperCase(Trim(o.dsnNotify));
  m.DsnRet = UpperCase(Trim(o.dsnRet));
  m.DsnEnvId = o.dsnEnvId;
  CheckDsnWishes(m);
  QueueComplete(m, settings, nullSender ? std::string(kNullPath) : facts.envelopeSender, recipients, subject);
  return 0;
}

}  // namespace

int RunSendmail(int argc, char** argv) {
  // Set-group-ID, the caller's environment is not ours to trust: no
  // variable of it is read (the settings file is the installed one).
  const bool privileged = ::getauxval(AT_SECURE) != 0 || ::getegid() != ::getgid() || ::geteuid() != ::getuid();
  if (privileged) ::clearenv();
  // The service, in the queue folder's group, must be able to update and
  // remove what is written here.
  ::umask(007);
  // The long options every program of ours answers, as the only argument.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kSendmailUsage, stdout);
    std::fputs(kSendmailHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("tarnwick-sendmail " TARNWICK_VERSION "\n", stdout);
    return 0;
  }
  try {
    SendmailOptions o = ParseSendmailArgs(std::vector<std::string>(argv + 1, argv + argc));
    // Called as mailq or newaliases (links to this program), it does what
    // -bp or -bi does.
    const std::string name = argc > 0 ? ExtractFileName(argv[0]) : std::string();
    if (name == "mailq") o.action = SendmailOptions::Action::kList;
    if (name == "newaliases") o.action = SendmailOptions::Action::kNewAliases;
    if (o.action == SendmailOptions::Action::kNewAliases) {
      std::puts(
          "tarnwick-sendmail: there are no aliases to build: every message goes to the relay "
          "(RelayHost), and AdminAddress takes the mail of recipients without a domain");
      return 0;
    }
    const std::string store = privileged ? std::string(kDefaultSettingsPath) : TRegistry::DefaultPath();
    const ProducerSettings settings = ReadSettingsFor(store);
    switch (o.action) {
      case SendmailOptions::Action::kList: return ListQueue(settings);
      case SendmailOptions::Action::kFlush: return FlushQueue(settings);
      case SendmailOptions::Action::kSmtp: return RunSmtpOnStdin(settings, ReadyToQueue(settings, store));
      default: return QueueFromInput(o, settings, ReadyToQueue(settings, store));
    }
  } catch (const ESendmailError& e) {
    std::fprintf(stderr, "tarnwick-sendmail: %s\n", e.Message().c_str());
    if (e.ExitCode() == kExUsage) std::fputs(kSendmailUsage, stderr);
    return e.ExitCode();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-sendmail: %s\n", e.what());
    return kExSoftware;
  }
}

}  // namespace tw
