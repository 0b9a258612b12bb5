/*
 * Implements the tarnwick-queue command line. Parse walks the arguments, lets the handlers in
 * kOptions fill a QueueRequest and then checks which options go together. Run answers --help and
 * --version, serves the authorization and settings modes, lets ApplySettings fill in what the
 * options left open, and passes the request to RunPrepare, RunQueueTool or RunMessage. Errors
 * travel as exceptions and become an exit status in Run, RunMessage or RunQueueCommand. The same
 * option table produces the help text, so parsing and help cannot drift apart.
 */
#include "mailer/QueueCommand.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/Streams.h"
#include "base/StringList.h"
#include "base/StringUtils.h"
#include "mailer/FieldChecks.h"
#include "mailer/KnownSettings.h"
#include "mailer/Mailer.h"
#include "mailer/OAuthAuthorize.h"
#include "mailer/ProducerSettings.h"
#include "mailer/QueueTools.h"
#include "mailer/RelayChoice.h"
#include "mailer/RelaySettings.h"
#include "mailer/SettingsCommand.h"
#include "message/Message.h"
#include "platform/Files.h"
#include "platform/QueueLayout.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

// kNone means that no mode option was seen; Parse turns it into kQueue after the last argument. No
// option selects kQueue directly: --queue names the folder, which is why it can accompany --list
// or --flush.
enum class Mode {
  kNone,
  kQueue,
  kSend,
  kPrint,
  kList,
  kShow,
  kDelete,
  kRequeue,
  kRequeueAll,
  kFlush,
  kGet,
  kSet,
  kCheckSettings,
  kAuthorize,
  kPrepare
};

}  // namespace

// Collects everything the command line says. The defaults stand for options not given, and the
// ...Given flags exist where a default or an empty value could not be told from one the user
// typed.
struct QueueRequest {
  TCustomMailer m;
  Mode mode = Mode::kNone;
  std::string modeOption;  // the option that chose the mode, for a second one's refusal
  std::string body = "-";
  // Tells an explicit '--body -' from no --body at all: with --html the first still reads standard
  // input, the second does not.
  bool bodyGiven = false;
  std::string pair;                                 // --requeue NAME, --show NAME, --delete NAME
  std::string prepare, serviceUser, producerGroup;  // --prepare-queue DIR and its users
  std::string setting;                              // --get KEY, --set KEY=VALUE
  std::string settings = TRegistry::DefaultPath();  // --settings FILE
  std::string relay;                                // --oauth-authorize NAME
  bool device = false;
  // Needed because '--wait 300' equals the default, yet must be refused outside --oauth-authorize
  // like any other value.
  bool waitGiven = false;
  uint32_t waitSeconds = 300;
  bool queueGiven = false;
  bool hostGiven = false;
  bool json = false;
  bool help = false;
  bool version = false;
};

namespace {

// The exit status of a refused field (sysexits EX_DATAERR, as tarnwick-sendmail).
constexpr int kExitDataError = 65;
// A queue folder the caller may not list (sysexits EX_NOPERM).
constexpr int kExitNoPermission = 77;
constexpr int kExitUsage = 2;
// How long --flush waits to see the service take its request.
constexpr int kFlushWaitMs = 3000;
// The column where --help starts an option's text, and the width it wraps
// that text to.
constexpr size_t kHelpColumn = 25;
constexpr size_t kHelpWidth = 79;
constexpr const char* kModes = "Modes (at most one; without one the message is queued)";
constexpr const char* kSettings = "Settings";
constexpr const char* kConnection = "Connection";
constexpr const char* kMessage = "Message";
constexpr const char* kOther = "Other";
// The order of the sections in --help. QueueHelp prints just the options whose section is listed
// here, so a new section has to be added to this array as well.
constexpr const char* const kSections[] = {kModes, kSettings, kConnection, kMessage, kOther};

// Even the same mode given twice is refused, since the test looks only at whether a mode is
// already set. Handlers call this before they store their value.
void SetMode(QueueRequest& r, const std::string& option, Mode mode) {
  if (r.mode != Mode::kNone) throw EQueueUsage("choose only one mode: " + r.modeOption + " or " + option);
  r.mode = mode;
  r.modeOption = option;
}

// The whole value has to be a number: '30s' stops at the 's' and is refused, as are an empty
// value, a leading '+' and a number too large for long long. The limits also protect the narrowing
// casts in the handlers, such as 65535 for a uint16_t port.
long long Number(const std::string& option, const std::string& value, long long low, long long high) {
  long long n = 0;
  const char* end = value.data() + value.size();
  auto [p, ec] = std::from_chars(value.data(), end, n);
  if (ec != std::errc() || p != end || value.empty() || n < low || n > high) {
    throw EQueueUsage("invalid value '" + value + "' for " + option + " (a number from " + std::to_string(low) +
                      " to " + std::to_string(high) + ")");
  }
  return n;
}

// "NAME|ADDR" or "ADDR" into a list.
void AddRecipient(TmsAddressList& list, const std::string& value) {
  // The first bar divides the value: 'Sales|ADDR' gives the name Sales and the address ADDR, and a
  // later bar stays in the address. Without a bar the whole value is the address and the name is
  // empty.
  const size_t bar = value.find('|');
  const std::string name = bar == std::string::npos ? std::string() : value.substr(0, bar);
  const std::string address = bar == std::string::npos ? value : value.substr(bar + 1);
  // The list would cut a longer name or address.
  try {
    RefuseLongField("Recipient name", name, kFieldShortMax);
    RefuseLongField("Recipient address", address, kFieldShortMax);
  } catch (const EFieldTooLong& e) {
    // Passed on as a usage error, so that Run answers with status 2 and the hint to --help.
    throw EQueueUsage(e.Message());
  }
  list.Add(address, name);
}

// Handlers take the request, the option as written and its value; a
// captureless lambda of (auto&, auto&, auto&) becomes the table's pointer.
const QueueOption kOptions[] = {
    // Modes.
    {"--queue", "DIR", kModes,
     "the queue folder (default: QuePath of the settings); queueing prints the path of the new control file",
     [](auto& r, auto&, auto& v) {
       r.queueGiven = true;
       r.m.QueueDir = v;
     }},
    {"--send", nullptr, kModes, "deliver the message now by SMTP",
     [](auto& r, auto& opt, auto&) { SetMode(r, opt, Mode::kSend); }},
    {"--print", nullptr, kModes, "write the complete message text to standard output",
     [](auto& r, auto& opt, auto&) { SetMode(r, opt, Mode::kPrint); }},
    {"--list", nullptr, kModes, "list the queued pairs and those in Failed/",
     [](auto& r, auto& opt, auto&) { SetMode(r, opt, Mode::kList); }},
    {"--json", nullptr, kModes, "with --list or --show: as JSON", [](auto& r, auto&, auto&) { r.json = true; }},
    {"--show", "NAME", kModes,
     "everything about the pair NAME (queued or failed): its envelope, attempts, next attempt and each recipient",
     [](auto& r, auto& opt, auto& v) {
       SetMode(r, opt, Mode::kShow);
       r.pair = v;
     }},
    {"--delete", "NAME", kModes, "remove the pair NAME (by its owner, the service's user or root)",
     [](auto& r, auto& opt, auto& v) {
       SetMode(r, opt, Mode::kDelete);
       r.pair = v;
     }},
    {"--requeue", "NAME", kModes,
     "move the pair NAME from Failed/ back into the queue with its failure count reset",
     [](auto& r, auto& opt, auto& v) {
       SetMode(r, opt, Mode::kRequeue);
       r.pair = v;
     }},
    {"--requeue-all", nullptr, kModes, "the same for every pair in Failed/",
     [](auto& r, auto& opt, auto&) { SetMode(r, opt, Mode::kRequeueAll); }},
    {"--flush", nullptr, kModes, "the running service attempts every waiting pair now",
     [](auto& r, auto& opt, auto&) { SetMode(r, opt, Mode::kFlush); }},
    {"--prepare-queue", "DIR", kModes,
     "make or repair the queue folder's owners, modes and access lists (with --service-user and --producer-group)",
     [](auto& r, auto& opt, auto& v) {
       SetMode(r, opt, Mode::kPrepare);
       r.prepare = v;
     }},
    {"--service-user", "USER", kModes, "with --prepare-queue: the user the service runs as",
     [](auto& r, auto&, auto& v) { r.serviceUser = v; }},
    {"--producer-group", "GROUP", kModes, "with --prepare-queue: the group that may queue",
     [](auto& r, auto&, auto& v) { r.producerGroup = v; }},
    {"--oauth-authorize", "NAME", kModes,
     "get the first OAuth2 refresh token of the relay key Relays\\NAME: sign in with a browser on this machine (or, with --device, on any device) and the token goes into its OAuthRefreshTokenFile",
     [](auto& r, auto& opt, auto& v) {
       SetMode(r, opt, Mode::kAuthorize);
       r.relay = v;
     }},
    {"--device", nullptr, kModes, "with --oauth-authorize: the device grant",
     [](auto& r, auto&, auto&) { r.device = true; }},
    {"--wait", "SECONDS", kModes, "with --oauth-authorize: how long to wait (default 300)",
     [](auto& r, auto& opt, auto& v) {
       r.waitGiven = true;
       r.waitSeconds = static_cast<uint32_t>(Number(opt, v, 1, 86400));
     }},
    // Settings.
    {"--get", "KEY", kSettings, "print the value of one setting (the default when unset)",
     [](auto& r, auto& opt, auto& v) {
       SetMode(r, opt, Mode::kGet);
       r.setting = v;
     }},
    {"--set", "KEY=VALUE", kSettings,
     "change one setting, every other byte of the file kept; an empty VALUE removes it (KEY: NAME or Relays/HOST/NAME)",
     [](auto& r, auto& opt, auto& v) {
       // Checked here so that RunSettingsTool can split at the '=' without testing again whether
       // there is one.
       if (v.find('=') == std::string::npos) throw EQueueUsage("--set needs KEY=VALUE");
       SetMode(r, opt, Mode::kSet);
       r.setting = v;
     }},
    {"--check-settings", nullptr, kSettings, "report every setting that is unknown or cannot be used",
     [](auto& r, auto& opt, auto&) { SetMode(r, opt, Mode::kCheckSettings); }},
    {"--settings", "FILE", kSettings,
     "the settings file of every mode (default: $TARNWICK_REGISTRY or /etc/tarnwick/registry.reg)",
     [](auto& r, auto&, auto& v) { r.settings = v; }},
    // Connection.
    {"--host", "LIST", kConnection,
     "SMTP hosts separated by ',' or ';' (HOST or HOST:PORT); the second is tried when the first fails (default: the relay the settings name when the message is sent: RelayHost or SenderRelays)",
     [](auto& r, auto&, auto& v) {
       r.hostGiven = true;
       r.m.RemoteHost = v;
     }},
    {"--port", "N", kConnection, "port for every host that names none",
     [](auto& r, auto& opt, auto& v) { r.m.SMTPPort = static_cast<uint16_t>(Number(opt, v, 1, 65535)); }},
    {"--timeout", "SECONDS", kConnection, "SMTP time-out (default 45)",
     [](auto& r, auto& opt, auto& v) { r.m.TimeOut = static_cast<int32_t>(Number(opt, v, 0, 2147483647)); }},
    {"--transcript", "FILE", kConnection, "write the SMTP dialogue to FILE (--send)",
     [](auto& r, auto&, auto& v) { r.m.TranscriptFile = v; }},
    {"--show-body", nullptr, kConnection, "put the message body into the transcript too",
     [](auto& r, auto&, auto&) { r.m.SuppressMsgBody = false; }},
    {"--tls", "MODE", kConnection, "Off, Opportunistic, Required or Implicit (--send)",
     [](auto& r, auto& opt, auto& v) {
       // The mode is tried out now, so that a typing error ends as a usage error and not later
       // during the delivery; what is stored is the text as given.
       if (!ParseTlsMode(v))
         throw EQueueUsage("invalid value '" + v + "' for " + opt + " (Off, Opportunistic, Required or Implicit)");
       r.m.RelayOverrides.tls = v;
     }},
    {"--ca-file", "FILE", kConnection, "PEM bundle of trusted CAs instead of the system's",
     [](auto& r, auto&, auto& v) { r.m.RelayOverrides.caFile = v; }},
    {"--user", "NAME", kConnection, "log in with AUTH as NAME",
     [](auto& r, auto&, auto& v) { r.m.RelayOverrides.user = v; }},
    {"--password-file", "FILE", kConnection, "the password's file (its owner's alone)",
     [](auto& r, auto&, auto& v) { r.m.RelayOverrides.passwordFile = v; }},
    {"--helo", "NAME", kConnection, "the name the greeting sends",
     [](auto& r, auto&, auto& v) { r.m.RelayOverrides.heloName = v; }},
    // Message.
    {"--from", "ADDR", kMessage, "sender address (required)", [](auto& r, auto&, auto& v) { r.m.FromAddress = v; }},
    {"--from-name", "NAME", kMessage, "sender display name", [](auto& r, auto&, auto& v) { r.m.FromName = v; }},
    {"--to", "ADDR|NAME|ADDR", kMessage, "TO recipient (repeatable)",
     [](auto& r, auto&, auto& v) { AddRecipient(r.m.ToAddresses, v); }},
    {"--cc", "ADDR|NAME|ADDR", kMessage, "CC recipient (repeatable)",
     [](auto& r, auto&, auto& v) { AddRecipient(r.m.CCAddresses, v); }},
    {"--bcc", "ADDR|NAME|ADDR", kMessage, "BCC recipient (repeatable)",
     [](auto& r, auto&, auto& v) { AddRecipient(r.m.BCCAddresses, v); }},
    {"--subject", "TEXT", kMessage, "subject line", [](auto& r, auto&, auto& v) { r.m.Subject = v; }},
    {"--body", "FILE", kMessage, "body text; standard input when absent or '-'",
     [](auto& r, auto&, auto& v) {
       r.body = v;
       r.bodyGiven = true;
     }},
    // Stored as full paths: the service reads them later from its own folder.
    {"--attach", "PATH", kMessage,
     "attach a file (repeatable; read while the message is written, so it must still be there when it is sent)",
     [](auto& r, auto&, auto& v) { r.m.Attachments.Add(std::filesystem::absolute(v).string()); }},
    {"--html", "FILE", kMessage,
     "HTML body: alone, the message is that HTML; with --body, text and HTML are alternatives; with attachments, the HTML is the inline first part. Without --body, standard input is not read",
     [](auto& r, auto&, auto& v) { r.m.HtmlFile = std::filesystem::absolute(v).string(); }},
    {"--header", "LINE", kMessage, "add a complete header line (repeatable)",
     [](auto& r, auto&, auto& v) { r.m.ExtraHdrs.Add(v); }},
    {"--reply-to", "ADDR", kMessage, "add a Reply-To line", [](auto& r, auto&, auto& v) { r.m.ReplyTo = v; }},
    {"--organization", "TEXT", kMessage, "add an Organization line",
     [](auto& r, auto&, auto& v) { r.m.Organization = v; }},
    {"--date", "TEXT", kMessage, "Date value to use instead of the current time",
     [](auto& r, auto&, auto& v) { r.m.DateTime = v; }},
    {"--priority", "low|normal|high", kMessage, "the message's priority",
     [](auto& r, auto& opt, auto& v) {
       const std::string p = LowerCase(v);
       if (p == "low") r.m.Priority = 0;
       else if (p == "normal") r.m.Priority = 3;
       else if (p == "high") r.m.Priority = 2;
       else throw EQueueUsage("invalid value '" + v + "' for " + opt + " (low, normal or high)");
     }},
    {"--urgent", nullptr, kMessage, "add 'Priority: urgent'", [](auto& r, auto&, auto&) { r.m.Urgent = true; }},
    {"--confirm-read", nullptr, kMessage, "ask for a reading confirmation",
     [](auto& r, auto&, auto&) { r.m.ConfirmRead = true; }},
    {"--return-receipt", nullptr, kMessage, "ask for a return receipt",
     [](auto& r, auto&, auto&) { r.m.ReturnReceipt = true; }},
    {"--uu", nullptr, kMessage, "UU-encode attachments in a plain message instead of MIME",
     [](auto& r, auto&, auto&) { r.m.Encoding = 1; }},
    {"--charset", "iso-8859-1|us-ascii", kMessage, "the character set text parts name (us-ascii is the default)",
     [](auto& r, auto& opt, auto& v) {
       if (SameText(v, "iso-8859-1")) r.m.CharSet = 2;
       else if (SameText(v, "us-ascii")) r.m.CharSet = 1;
       else throw EQueueUsage("invalid value '" + v + "' for " + opt + " (iso-8859-1 or us-ascii)");
     }},
    {"--custom-charset", "NAME", kMessage, "name this character set for the text part",
     [](auto& r, auto&, auto& v) { r.m.CustomCharSet = v; }},
    {"--content-type", "TYPE", kMessage, "content type of a message without attachments",
     [](auto& r, auto&, auto& v) { r.m.ContentType = v; }},
    {"--wrap", "N", kMessage, "wrap body lines at N characters (0: no wrapping)",
     [](auto& r, auto& opt, auto& v) {
       // '--wrap 72' sets the length to 72 and turns wrapping on; '--wrap 0' turns it off.
       r.m.WordWrapLength = static_cast<uint16_t>(Number(opt, v, 0, 65535));
       r.m.WordWrap = r.m.WordWrapLength != 0;
     }},
    {"--no-msmail-headers", nullptr, kMessage, "leave out the X-MSMail-Priority line",
     [](auto& r, auto&, auto&) { r.m.UseMSMailHeaders = false; }},
    {"--remove-x-headers", nullptr, kMessage, "leave out the X-mailer line and remove every X- line",
     [](auto& r, auto&, auto&) { r.m.RemoveXHeaders = true; }},
    {"--x-mailer", "NAME", kMessage, "the X-mailer line reads Velmorn 2.62 (NAME); default Tarnwick",
     [](auto& r, auto&, auto& v) { r.m.XMailerName = v; }},
    // Other.
    {"--help", nullptr, kOther, "show this help and exit", [](auto& r, auto&, auto&) { r.help = true; }},
    {"--version", nullptr, kOther, "show the version and exit", [](auto& r, auto&, auto&) { r.version = true; }},
};

// What --help says after a section's options.
const char* SectionNote(const char* section) {
  // Compares addresses, not texts. This works because the table, kSections and this test all use
  // the same constants; an equal text from elsewhere might not match.
  return section == kConnection ? "Settings not given here come from the settings file, as for the service." : nullptr;
}

constexpr const char* kHelpHead =
    "Usage: tarnwick-queue [MODE] [OPTION]...\n"
    "Builds one mail message and queues, sends or prints it, or works on the queue.\n";

constexpr const char* kHelpTail =
    "Options take their value as the next argument or after '='.\n"
    "Exit status: 0 on success, 1 when the message could not be queued, sent or\n"
    "built (the reason goes to standard error), 2 for a usage error, 65 for an\n"
    "address that is no usable path or a field holding a control character, 77\n"
    "for a listing of a folder the caller may not read.\n";

// Names must match in full, abbreviations are not completed. The pointer leads into the static
// table and stays valid throughout; null means an unknown option.
const QueueOption* FindOption(std::string_view name) {
  for (const QueueOption& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Applies the arguments after the program name, then the rules between
// options. Raises EQueueUsage.
void Parse(int argc, char** argv, QueueRequest& r) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Splits at the first '=': '--port=25' becomes '--port' and '25', and '--set=KEY=VALUE' keeps
    // 'KEY=VALUE' as its value. inlineValue remembers the '=' so that '--queue=' counts as an
    // empty value and does not swallow the next argument.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    const QueueOption* option = FindOption(arg);
    if (!option) throw EQueueUsage("unknown option '" + std::string(argv[i]) + "'");
    if (!option->argument && inlineValue) throw EQueueUsage("option " + arg + " takes no value");
    if (option->argument && !inlineValue) {
      if (i + 1 >= argc) throw EQueueUsage("option " + arg + " needs a value");
      // The next argument is taken as it stands, even when it begins with dashes: '--subject
      // --list' sets the subject to '--list' and chooses no mode.
      value = argv[++i];
    }
    option->handler(r, arg, value);
  }
  // Help and version skip the rules between options, so they work beside an incomplete command
  // line. An unknown option before or after them has already been refused by the loop.
  if (r.help || r.version) return;
  if (r.mode == Mode::kNone) r.mode = Mode::kQueue;
  if (r.queueGiven && (r.mode == Mode::kSend || r.mode == Mode::kPrint))
    throw EQueueUsage("--queue does not go with --send or --print");
  if (r.queueGiven && r.m.QueueDir.empty()) throw EQueueUsage("--queue needs a folder");
  if (r.json && r.mode != Mode::kList && r.mode != Mode::kShow)
    throw EQueueUsage("--json goes only with --list or --show");
  // The first line demands that the mode and the complete pair of names come together or not at
  // all. The second catches a single name without the mode, where both sides of the first
  // comparison are false and so equal.
  if ((r.mode == Mode::kPrepare) != (!r.serviceUser.empty() && !r.producerGroup.empty()) ||
      (r.mode != Mode::kPrepare && (!r.serviceUser.empty() || !r.producerGroup.empty())))
    throw EQueueUsage("--prepare-queue DIR goes with --service-user USER and --producer-group GROUP");
  if ((r.device || r.waitGiven) && r.mode != Mode::kAuthorize)
    throw EQueueUsage("--device and --wait go only with --oauth-authorize");
  // RunMessage calls the same SendMail for queueing and for sending; this flag is what Parse sets
  // to tell the two apart.
  if (r.mode == Mode::kQueue) r.m.UseQueue = true;
  // The queue keeps no relay settings (and never a secret): the service
  // takes its own when it sends.
  const TRelayValues& o = r.m.RelayOverrides;
  if (r.mode != Mode::kSend && (o.tls || o.caFile || o.user || o.passwordFile || o.heloName))
    throw EQueueUsage("--tls, --ca-file, --user, --password-file and --helo go with --send only");
}

// Returns the status along with printing, so that callers can write 'return Fail(...)'. Loops that
// report several errors ignore the result and work out their own status at the end.
int Fail(const std::string& reason) {
  std::fprintf(stderr, "tarnwick-queue: %s\n", reason.c_str());
  return 1;
}

int UsageFailure(const std::string& reason) {
  std::fprintf(stderr, "tarnwick-queue: %s\nTry 'tarnwick-queue --help'.\n", reason.c_str());
  return kExitUsage;
}

int WriteOut(std::string_view text) { return WriteAll(STDOUT_FILENO, text) ? 0 : Fail("Cannot write standard output"); }

// Writes ":port" after every host of the list that names no port, keeping
// the separators and blanks. The SMTP component takes its default port only
// when the system lists no port for "smtp", and the queued file keeps no
// port of its own, so the list is the one place a chosen port survives.
std::string WithPort(const std::string& hosts, uint16_t port) {
  // With port 2525, 'a; b:26 ,c' becomes 'a:2525; b:26 ,c:2525'. The port goes directly behind the
  // name, before trailing blanks. Entries that are empty or blank are copied unchanged, so an
  // empty list stays empty.
  std::string out;
  size_t i = 0;
  while (i < hosts.size()) {
    // Without a further separator the search gives npos, which min turns into the end of the list.
    const size_t end = std::min(hosts.find_first_of(",;", i), hosts.size());
    std::string_view host = std::string_view(hosts).substr(i, end - i);
    const size_t last = host.find_last_not_of(' ');
    if (last != std::string_view::npos && host.find(':') == std::string_view::npos) {
      out.append(host.substr(0, last + 1)).append(":" + std::to_string(port)).append(host.substr(last + 1));
    } else {
      out.append(host);
    }
    if (end < hosts.size()) out += hosts[end];
    i = end + 1;
  }
  return out;
}

// The byte lines of standard input or of a file, read in blocks so that a
// large body is never held whole beside its lines.
std::vector<std::string> ReadByteLines(int fd, const std::string& what) {
  // The splitter carries an unfinished line from one block to the next, so a line may be longer
  // than the buffer; Finish hands over the collected lines.
  TByteLineSplitter split;
  std::vector<char> buf(kIoBlockSize);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept at once, because the calls that build the message may change errno.
      const int err = errno;
      throw EInOutError(InOutCodeFromErrno(err), "Cannot read " + what + ": " + std::strerror(err));
    }
    if (n == 0) break;
    split.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return split.Finish();
}

// Standard output as a write-only stream, in writes of kIoBlockSize, so that a
// printed message never waits whole in memory.
class StdoutStream : public TStream {
 public:
  // Does not flush: text still in the buffer would be lost here, and a destructor is no place to
  // report a failed write. Whoever writes to this stream has to call Flush at the end, as
  // RunMessage does.
  ~StdoutStream() override = default;
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void* buffer, size_t n) override {
    buf_.append(static_cast<const char*>(buffer), n);
    // Counts the bytes accepted, including those still waiting in the buffer, so position and size
    // are right between flushes.
    written_ += static_cast<int64_t>(n);
    if (buf_.size() >= kIoBlockSize) Flush();
    return n;
  }
  // Only the current position can be reached: the text is never rewritten.
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    // End and current position are the same place in a stream that only grows, so both origins
    // other than Begin count from written_. A caller asking for its position with offset 0 gets an
    // answer; a real move throws.
    const int64_t target = origin == SeekOrigin::Begin ? offset : written_ + offset;
    if (target != written_) throw EStreamError("Cannot seek standard output");
    return written_;
  }
  void SetSize(int64_t size) override {
    if (size != written_) throw EStreamError("Cannot truncate standard output");
  }
  int64_t Size() override { return written_; }
  void Flush() {
    if (!WriteAll(STDOUT_FILENO, buf_)) throw EWriteError("Cannot write standard output");
    buf_.clear();
  }

 private:
  std::string buf_;
  int64_t written_ = 0;
};

// Fills the queue folder and the host list from the settings where the
// options named none.
void ApplySettings(QueueRequest& r) {
  // --send and --print work without a queue folder, and --prepare-queue brings its own. Run has
  // dealt with the authorization and settings modes before this point.
  const bool needFolder = !r.queueGiven && r.mode != Mode::kSend && r.mode != Mode::kPrint && r.mode != Mode::kPrepare;
  // Without --host the relay comes from the settings when the message is
  // sent (the service's at each attempt), unless --port asks for RelayHost's
  // hosts at another port, which the pair then keeps.
  const bool needHost = !r.hostGiven && r.m.SMTPPort != 0 && (r.mode == Mode::kQueue || r.mode == Mode::kSend);
  // Nothing is missing, so the settings file is not opened; --print, for instance, works even
  // where that file cannot be read.
  if (!needFolder && !needHost) return;
  const ProducerSettings settings = ReadProducerSettings(r.settings);
  if (needFolder) {
    // Thrown as a usage error, which Run turns into status 2, since giving --queue would solve it.
    if (settings.QuePath.empty())
      throw EQueueUsage("no queue folder: give --queue DIR or set QuePath in " + r.settings);
    r.m.QueueDir = settings.QuePath;
  }
  if (needHost) r.m.RemoteHost = settings.RelayHost;
}

// The uid of the settings' ServiceUser ("user" or "user:group"); root's
// when none is set (the service then runs as root).
uid_t ServiceUid(const std::string& settingsFile) {
  try {
    const std::string value = GetSetting(TRegistry(settingsFile), "ServiceUser");
    // 'mail:adm' gives 'mail'. Without a colon find returns npos and the whole value is the user.
    const std::string user = value.substr(0, value.find(':'));
    if (user.empty()) return 0;
    // A name the system does not know falls through to 0, the same answer as for no ServiceUser.
    if (const struct passwd* pw = ::getpwnam(user.c_str())) return pw->pw_uid;
  } catch (const Exception&) {
    // An unreadable settings file names no service user: only the owner
    // and root may then delete.
  }
  return 0;
}

// --oauth-authorize.
int RunAuthorize(const QueueRequest& r) {
  const std::string file = AuthorizeRelay(TRelayTable::Read(TRegistry(r.settings)), r.relay,
                                          r.device ? TGrant::kDevice : TGrant::kBrowser, r.waitSeconds, stdout);
  std::printf("The refresh token of Relays\\%s is in %s.\n", r.relay.c_str(), file.c_str());
  return 0;
}

// --get, --set, --check-settings.
int RunSettingsTool(const QueueRequest& r) {
  TRegistry store(r.settings);
  switch (r.mode) {
    case Mode::kGet: std::printf("%s\n", GetSetting(store, r.setting).c_str()); return 0;
    case Mode::kSet: {
      // The first '=' ends the key, so the value may contain more of them: 'NAME=a=b' sets NAME to
      // 'a=b'. An empty rest is passed on as the empty value.
      const size_t eq = r.setting.find('=');
      SetSetting(store, r.setting.substr(0, eq), r.setting.substr(eq + 1));
      return 0;
    }
    default: {
      // Called for its exception alone; the values it returns are not used.
      ReadProducerSettings(r.settings);  // an unreadable file is said so, not taken as empty
      const auto problems = CheckSettings(store);
      for (const TSettingProblem& p : problems) std::printf("%s\n", p.text.c_str());
      return problems.empty() ? 0 : 1;
    }
  }
}

// --prepare-queue.
int RunPrepare(const QueueRequest& r) {
  const QueueLayoutReport report = PrepareQueue(r.prepare, r.serviceUser, r.producerGroup);
  for (const std::string& c : report.changes) std::printf("%s\n", c.c_str());
  // The failures go to standard error one by one, after the changes that did succeed have been
  // listed on standard output. One failure is enough for status 1.
  for (const std::string& f : report.failures) Fail(f);
  if (report.changes.empty() && report.failures.empty())
    std::printf("Queue folder %s: nothing to change\n", r.prepare.c_str());
  return report.failures.empty() ? 0 : 1;
}

// --list, --show, --delete, --requeue, --requeue-all, --flush.
int RunQueueTool(const QueueRequest& r) {
  const std::string& dir = r.m.QueueDir;
  switch (r.mode) {
    case Mode::kList: return WriteOut(r.json ? QueueListingJson(dir) : QueueListingText(dir));
    case Mode::kShow: return WriteOut(ShowPair(dir, r.pair, r.json));
    case Mode::kDelete:
      // DeletePair receives the real uid of the caller and that of the service user, the two it
      // needs to decide whether this caller may remove the pair.
      std::printf("Deleted %s\n", DeletePair(dir, r.pair, ::getuid(), ServiceUid(r.settings)).c_str());
      return 0;
    case Mode::kRequeue: std::printf("Requeued %s\n", RequeuePair(dir, r.pair).c_str()); return 0;
    case Mode::kRequeueAll: {
      std::vector<std::string> errors;
      // The pairs that were moved are listed even when others failed. The errors are gathered in
      // the vector and printed afterwards, and any of them makes the status 1.
      for (const std::string& n : RequeueAllPairs(dir, errors)) std::printf("Requeued %s\n", n.c_str());
      for (const std::string& e : errors) Fail(e);
      return errors.empty() ? 0 : 1;
    }
    default:  // kFlush
      RequestFlush(dir);
      // The request has been left in the folder by now, so a service that does not react within
      // kFlushWaitMs earns a note on standard error but still status 0.
      if (!FlushTaken(dir, kFlushWaitMs))
        std::fprintf(stderr, "tarnwick-queue: the service has not taken the flush request yet; it will when it runs\n");
      return 0;
  }
}

// The body from standard input or --body, unless an HTML message has none.
void LoadBody(QueueRequest& r) {
  // An HTML file without --body is a complete message. Reading on would leave the command waiting
  // for standard input that nobody means to supply.
  if (!r.m.HtmlFile.empty() && !r.bodyGiven) return;
  // Byte lines: a NUL in the body is carried, not taken as its end.
  if (r.body == "-") {
    r.m.BodyText.Lines() = ReadByteLines(STDIN_FILENO, "standard input");
  } else {
    TFileStream in(r.body, FileMode::OpenRead);
    r.m.BodyText.Lines() = ReadByteLines(in.Handle(), "file " + r.body);
  }
}

// The message modes: queue it, send it now or print it.
int RunMessage(QueueRequest& r) {
  TCustomMailer& m = r.m;
  try {
    // Comes first so that an unreadable body ends with status 1, ahead of the field check with its
    // status of 65.
    LoadBody(r);
  } catch (const Exception& e) {
    return Fail(e.Message());
  }
  // A field that may not reach a header or an SMTP command is the caller's
  // data at fault (sysexits EX_DATAERR), refused before anything is built.
  try {
    CheckHeaderFields(m);
  } catch (const EFieldRefused& e) {
    std::fprintf(stderr, "tarnwick-queue: %s\n", e.Message().c_str());
    return kExitDataError;
  }
  switch (r.mode) {
    case Mode::kQueue:
      // SendMail reports failure by its result and leaves the reason in LastResponse, so no
      // exception is needed to reach Fail.
      if (!m.SendMail()) return Fail(m.LastResponse);
      std::printf("%s\n", m.SavedQueueFile().c_str());
      return 0;
    case Mode::kSend:
      // The same relay choice and settings as the service's.
      m.RelaySource = std::make_shared<TLiveRelaySettings>(r.settings);
      // Relay entries that were refused are reported but do not stop the sending; the remaining
      // ones may still serve this message.
      for (const std::string& refusal : m.RelaySource->Current()->table.Refusals())
        std::fprintf(stderr, "tarnwick-queue: %s\n", refusal.c_str());
      if (!m.SendMail()) return Fail(m.LastResponse);
      // A text left behind after success comes from a host that failed before another one took the
      // message, so it is a warning and the status stays 0.
      if (!m.LastResponse.empty())
        std::fprintf(stderr, "tarnwick-queue: first host failed: %s\n", m.LastResponse.c_str());
      std::printf("Sent: %s\n", m.MessageSummary.c_str());
      return 0;
    default: {  // kPrint
      try {
        TmsMessage msg;
        m.BuildMessage(msg);
        StdoutStream out;
        msg.SaveToStream(out);
        // Writes out the last partial block, which the stream would otherwise drop. It stays
        // inside the try so that a closed or full output ends as status 1.
        out.Flush();
      } catch (const Exception& e) {
        return Fail(e.Message());
      }
      return 0;
    }
  }
}

int Run(int argc, char** argv) {
  // Usage errors have their own inner handlers, as they need status 2; what reaches the outer
  // handler becomes status 1.
  QueueRequest r;
  try {
    Parse(argc, argv, r);
  } catch (const EQueueUsage& e) {
    return UsageFailure(e.Message());
  }
  if (r.help) return WriteOut(QueueHelp());
  if (r.version) return WriteOut("tarnwick-queue " TARNWICK_VERSION "\n");
  try {
    // These modes work on the settings file itself, so they run before ApplySettings could
    // complain about a missing queue folder.
    switch (r.mode) {
      case Mode::kAuthorize: return RunAuthorize(r);
      case Mode::kGet:
      case Mode::kSet:
      case Mode::kCheckSettings: return RunSettingsTool(r);
      default: break;
    }
    try {
      ApplySettings(r);
    } catch (const EQueueUsage& e) {
      return UsageFailure(e.Message());
    }
    if (r.mode == Mode::kPrepare) return RunPrepare(r);
    // Has to follow ApplySettings, so that hosts taken from RelayHost get the port as well. Zero
    // means that --port was not given, since the option accepts 1 to 65535.
    if (r.m.SMTPPort != 0) r.m.RemoteHost = WithPort(r.m.RemoteHost, r.m.SMTPPort);
    switch (r.mode) {
      case Mode::kList:
      case Mode::kShow:
      case Mode::kDelete:
      case Mode::kRequeue:
      case Mode::kRequeueAll:
      case Mode::kFlush: try { return RunQueueTool(r);
        } catch (const EQueueNotReadable& e) {
          Fail(e.Message());
          return kExitNoPermission;
        }
      default: return RunMessage(r);
    }
  } catch (const Exception& e) {
    return Fail(e.Message());
  }
}

}  // namespace

// The span refers to the static table, so callers may keep it as long as the program runs.
std::span<const QueueOption> QueueOptions() { return kOptions; }

std::span<const char* const> QueueSections() { return kSections; }

namespace {

// `text` from the help column on, its words wrapped at kHelpWidth.
void AppendWrapped(std::string& out, std::string_view text) {
  // `used` is the column reached so far and starts at the help column, because the caller has
  // already filled the line up to there.
  size_t used = kHelpColumn;
  bool first = true;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Blanks in a row yield empty words, which are dropped, so the output has single blanks
    // between words.
    if (word.empty()) continue;
    // The 1 is the blank before the word: from column 35 a word of 43 characters ends at 79 and
    // stays, one of 44 moves to the next line. Words are not broken, so one longer than the 54
    // columns available runs past the edge.
    if (!first && used + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(kHelpColumn, ' ');
      used = kHelpColumn;
    } else if (!first) {
      out += ' ';
      ++used;
    }
    out.append(word);
    used += word.size();
    first = false;
  }
  out += "\n";
}

}  // namespace

std::string QueueHelp() {
  std::string out = kHelpHead;
  for (const char* section : kSections) {
    out += "\n";
    out += section;
    out += ":\n";
    for (const QueueOption& o : kOptions) {
      // The table is searched anew for each section, so options appear in table order within their
      // section even if the table mixes sections.
      if (o.section != section) continue;
      // '  --port N' has 10 characters and gets 15 blanks to reach column 25. '  --producer-group
      // GROUP' has 24 and just fits with one blank; from 25 on the text starts on a new line.
      std::string left = std::string("  ") + o.name;
      if (o.argument) left += std::string(" ") + o.argument;
      // A long name and argument put the text on the next line.
      if (left.size() < kHelpColumn)
        out += left + std::string(kHelpColumn - left.size(), ' ');
      else
        out += left + "\n" + std::string(kHelpColumn, ' ');
      AppendWrapped(out, o.help);
    }
    if (const char* note = SectionNote(section)) out += std::string("  ") + note + "\n";
  }
  return out + "\n" + kHelpTail;
}

// The outermost barrier: an exception Run does not handle, such as one from
// std::filesystem::absolute while the arguments are parsed, ends here as status 1.
int RunQueueCommand(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // Anything else (a standard library failure, memory) still ends with
    // the program's name and a reason.
    return Fail(e.what());
  }
}

}  // namespace tw
