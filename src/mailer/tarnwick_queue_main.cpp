// tarnwick-queue: the producer command. Fills one mailer from its options
// and either writes the message into a queue folder for the service, sends
// it now by SMTP, or prints its complete text; also the operator's queue
// tools (listing, requeueing failed pairs, the flush request).
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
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
#include "platform/QueueLayout.h"
#include "platform/SettingsStore.h"

namespace {

using tw::TCustomMailer;

constexpr const char* kUsage =
    "Usage: tarnwick-queue [MODE] [OPTION]...\n"
    "Builds one mail message and queues, sends or prints it, or works on the queue.\n"
    "\n"
    "Modes (at most one; without one the message is queued):\n"
    "  --queue DIR            the queue folder (default: QuePath of the settings);\n"
    "                         queueing prints the path of the new control file\n"
    "  --send                 deliver the message now by SMTP\n"
    "  --print                write the complete message text to standard output\n"
    "  --list                 list the queued pairs and those in Failed/\n"
    "  --json                 with --list or --show: as JSON\n"
    "  --show NAME            everything about the pair NAME (queued or failed):\n"
    "                         its envelope, attempts, next attempt and each recipient\n"
    "  --delete NAME          remove the pair NAME (its owner, the service's user or root)\n"
    "  --requeue NAME         move the pair NAME from Failed/ back into the queue\n"
    "                         with its failure count reset\n"
    "  --requeue-all          the same for every pair in Failed/\n"
    "  --flush                have the running service attempt every waiting pair now\n"
    "  --prepare-queue DIR    make or repair the queue folder's owners, modes and\n"
    "                         access lists (with --service-user and --producer-group)\n"
    "  --service-user USER    the user the service runs as\n"
    "  --producer-group GROUP the group whose members may queue\n"
    "  --get KEY              print the value of one setting (the default when unset)\n"
    "  --set KEY=VALUE        change one setting, every other byte of the file kept;\n"
    "                         an empty VALUE removes it (KEY: NAME or Relays/HOST/NAME)\n"
    "  --check-settings       report every setting that is unknown or cannot be used\n"
    "  --settings FILE        the settings file (default: $TARNWICK_REGISTRY or\n"
    "                         /etc/tarnwick/registry.reg)\n"
    "  --oauth-authorize NAME get the first OAuth2 refresh token of the relay key\n"
    "                         Relays\\NAME: sign in with a browser on this machine\n"
    "                         (or, with --device, on any device) and the token goes\n"
    "                         into its OAuthRefreshTokenFile\n"
    "  --device               with --oauth-authorize: the device grant\n"
    "  --wait SECONDS         with --oauth-authorize: how long to wait (default 300)\n"
    "\n"
    "Connection:\n"
    "  --host LIST            SMTP hosts separated by ',' or ';' (HOST or HOST:PORT);\n"
    "                         the second is tried when the first fails\n"
    "                         (default: the relay the settings name when the\n"
    "                         message is sent: RelayHost or SenderRelays)\n"
    "  --port N               port for every host that names none\n"
    "  --timeout SECONDS      SMTP time-out (default 45)\n"
    "  --transcript FILE      write the SMTP dialogue to FILE (--send)\n"
    "  --show-body            put the message body into the transcript too\n"
    "  --tls MODE             Off, Opportunistic, Required or Implicit (--send)\n"
    "  --ca-file FILE         PEM bundle of trusted CAs instead of the system's\n"
    "  --user NAME            log in with AUTH as NAME\n"
    "  --password-file FILE   the password's file (its owner's alone)\n"
    "  --helo NAME            the name the greeting sends\n"
    "  Settings not given here come from the settings file, as for the service.\n"
    "\n"
    "Message:\n"
    "  --from ADDR            sender address (required)\n"
    "  --from-name NAME       sender display name\n"
    "  --to ADDR|NAME|ADDR    TO recipient (repeatable)\n"
    "  --cc ADDR|NAME|ADDR    CC recipient (repeatable)\n"
    "  --bcc ADDR|NAME|ADDR   BCC recipient (repeatable)\n"
    "  --subject TEXT         subject line\n"
    "  --body FILE            body text; standard input when absent or '-'\n"
    "  --attach PATH          attach a file (repeatable; read while the message is\n"
    "                         written, so it must still be there when it is sent)\n"
    "  --html FILE            HTML body: alone, the message is that HTML; with\n"
    "                         --body, text and HTML are alternatives; with\n"
    "                         attachments, the HTML is the inline first part.\n"
    "                         Without --body, standard input is not read\n"
    "  --header LINE          add a complete header line (repeatable)\n"
    "  --reply-to ADDR        add a Reply-To line\n"
    "  --organization TEXT    add an Organization line\n"
    "  --date TEXT            Date value to use instead of the current time\n"
    "  --priority low|normal|high\n"
    "  --urgent               add 'Priority: urgent'\n"
    "  --confirm-read         ask for a reading confirmation\n"
    "  --return-receipt       ask for a return receipt\n"
    "  --uu                   UU-encode attachments in a plain message instead of MIME\n"
    "  --charset iso-8859-1   name ISO-8859-1 for text parts (us-ascii is the default)\n"
    "  --custom-charset NAME  name this character set for the text part\n"
    "  --content-type TYPE    content type of a message without attachments\n"
    "  --wrap N               wrap body lines at N characters (0: no wrapping)\n"
    "  --no-msmail-headers    leave out the X-MSMail-Priority line\n"
    "  --remove-x-headers     leave out the X-mailer line and remove every X- line\n"
    "  --x-mailer NAME        the X-mailer line reads Velmorn 2.62 (NAME); default Tarnwick\n"
    "\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Options take their value as the next argument or after '='.\n"
    "Exit status: 0 on success, 1 when the message could not be queued, sent or\n"
    "built (the reason goes to standard error), 2 for a usage error, 65 for an\n"
    "address that is no usable path or a field holding a control character, 77\n"
    "for a listing of a folder the caller may not read.\n";

// The exit status of a refused field (sysexits EX_DATAERR, as tarnwick-sendmail).
constexpr int kExitDataError = 65;
// A queue folder the caller may not list (sysexits EX_NOPERM).
constexpr int kExitNoPermission = 77;

struct UsageError {
  std::string text;
};

bool ParseNumber(std::string_view text, long long low, long long high, long long& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && !text.empty() && out >= low && out <= high;
}

long long Number(const std::string& option, const std::string& value, long long low, long long high) {
  long long n = 0;
  if (!ParseNumber(value, low, high, n)) {
    throw UsageError{"invalid value '" + value + "' for " + option + " (a number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ")"};
  }
  return n;
}

// "NAME|ADDR" or "ADDR" into a list.
void AddRecipient(tw::TmsAddressList& list, const std::string& value) {
  const size_t bar = value.find('|');
  const std::string name = bar == std::string::npos ? std::string() : value.substr(0, bar);
  const std::string address = bar == std::string::npos ? value : value.substr(bar + 1);
  // The list would cut a longer name or address.
  try {
    tw::RefuseLongField("Recipient name", name, tw::kFieldShortMax);
    tw::RefuseLongField("Recipient address", address, tw::kFieldShortMax);
  } catch (const tw::EFieldTooLong& e) {
    throw UsageError{e.Message()};
  }
  list.Add(address, name);
}

// Writes ":port" after every host of the list that names no port, keeping
// the separators and blanks. The SMTP component takes its default port only
// when the system lists no port for "smtp", and the queued file keeps no
// port of its own, so the list is the one place a chosen port survives.
std::string WithPort(const std::string& hosts, uint16_t port) {
  std::string out;
  size_t i = 0;
  while (i < hosts.size()) {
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
std::vector<std::string> ReadByteLines(int fd, const char* what) {
  tw::TByteLineSplitter split;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw tw::EInOutError(tw::InOutCodeFromErrno(err), std::string("Cannot read ") + what + ": " + std::strerror(err));
    }
    if (n == 0) break;
    split.Add(std::string_view(buf, static_cast<size_t>(n)));
  }
  return split.Finish();
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Mode {
  kNone, kQueue, kSend, kPrint, kList, kShow, kDelete, kRequeue, kRequeueAll, kFlush, kGet, kSet, kCheckSettings,
  kAuthorize, kPrepare
};

struct Options {
  Mode mode = Mode::kNone;
  std::string body = "-";
  bool bodyGiven = false;
  std::string requeue;   // --requeue NAME, --show NAME, --delete NAME
  std::string prepare, serviceUser, producerGroup;  // --prepare-queue DIR and its users
  std::string setting;   // --get KEY, --set KEY=VALUE
  std::string settings = tw::TRegistry::DefaultPath();  // --settings FILE
  std::string relay;     // --oauth-authorize NAME
  bool device = false;
  bool waitGiven = false;
  uint32_t waitSeconds = 300;
  bool queueGiven = false;
  bool hostGiven = false;
  bool json = false;
  bool help = false;
  bool version = false;
};

// Standard output as a write-only stream, in writes of 64 KiB, so that a
// printed message never waits whole in memory.
class StdoutStream : public tw::TStream {
 public:
  ~StdoutStream() override = default;
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void* buffer, size_t n) override {
    buf_.append(static_cast<const char*>(buffer), n);
    written_ += static_cast<int64_t>(n);
    if (buf_.size() >= kFlushAt) Flush();
    return n;
  }
  // Only the current position can be reached: the text is never rewritten.
  int64_t Seek(int64_t offset, tw::SeekOrigin origin) override {
    const int64_t target = origin == tw::SeekOrigin::Current ? written_ + offset
                           : origin == tw::SeekOrigin::End   ? written_ + offset
                                                             : offset;
    if (target != written_) throw tw::EStreamError("Cannot seek standard output");
    return written_;
  }
  void SetSize(int64_t size) override {
    if (size != written_) throw tw::EStreamError("Cannot truncate standard output");
  }
  int64_t Size() override { return written_; }
  void Flush() {
    if (!WriteAll(STDOUT_FILENO, buf_)) throw tw::EWriteError("Cannot write standard output");
    buf_.clear();
  }

 private:
  static constexpr size_t kFlushAt = size_t{64} * 1024;
  std::string buf_;
  int64_t written_ = 0;
};

Options Parse(int argc, char** argv, TCustomMailer& m) {
  Options o;
  auto setMode = [&o](Mode mode) {
    if (o.mode != Mode::kNone)
      throw UsageError{"choose only one of --send, --print, --list, --show, --delete, --requeue, --requeue-all, "
                       "--flush, --get, --set, --check-settings, --oauth-authorize and --prepare-queue"};
    o.mode = mode;
  };
  using Handler = std::function<void(const std::string& option, const std::string& value)>;
  // Options with a value.
  const std::map<std::string, Handler> valued = {
      {"--queue", [&](auto&, auto& v) { o.queueGiven = true; m.QueueDir = v; }},
      {"--host", [&](auto&, auto& v) { o.hostGiven = true; m.RemoteHost = v; }},
      {"--requeue", [&](auto&, auto& v) { setMode(Mode::kRequeue); o.requeue = v; }},
      {"--show", [&](auto&, auto& v) { setMode(Mode::kShow); o.requeue = v; }},
      {"--delete", [&](auto&, auto& v) { setMode(Mode::kDelete); o.requeue = v; }},
      {"--prepare-queue", [&](auto&, auto& v) { setMode(Mode::kPrepare); o.prepare = v; }},
      {"--service-user", [&](auto&, auto& v) { o.serviceUser = v; }},
      {"--producer-group", [&](auto&, auto& v) { o.producerGroup = v; }},
      {"--get", [&](auto&, auto& v) { setMode(Mode::kGet); o.setting = v; }},
      {"--set",
       [&](auto&, auto& v) {
         if (v.find('=') == std::string::npos) throw UsageError{"--set needs KEY=VALUE"};
         setMode(Mode::kSet);
         o.setting = v;
       }},
      {"--settings", [&](auto&, auto& v) { o.settings = v; }},
      {"--oauth-authorize", [&](auto&, auto& v) { setMode(Mode::kAuthorize); o.relay = v; }},
      {"--wait",
       [&](auto& opt, auto& v) {
         o.waitGiven = true;
         o.waitSeconds = static_cast<uint32_t>(Number(opt, v, 1, 86400));
       }},
      {"--port", [&](auto& opt, auto& v) { m.SMTPPort = static_cast<uint16_t>(Number(opt, v, 1, 65535)); }},
      {"--from", [&](auto&, auto& v) { m.FromAddress = v; }},
      {"--from-name", [&](auto&, auto& v) { m.FromName = v; }},
      {"--to", [&](auto&, auto& v) { AddRecipient(m.ToAddresses, v); }},
      {"--cc", [&](auto&, auto& v) { AddRecipient(m.CCAddresses, v); }},
      {"--bcc", [&](auto&, auto& v) { AddRecipient(m.BCCAddresses, v); }},
      {"--subject", [&](auto&, auto& v) { m.Subject = v; }},
      {"--body", [&](auto&, auto& v) { o.body = v; o.bodyGiven = true; }},
      {"--html", [&](auto&, auto& v) { m.HtmlFile = std::filesystem::absolute(v).string(); }},
      // Stored as full paths: the service reads them later from its own folder.
      {"--attach", [&](auto&, auto& v) { m.Attachments.Add(std::filesystem::absolute(v).string()); }},
      {"--header", [&](auto&, auto& v) { m.ExtraHdrs.Add(v); }},
      {"--reply-to", [&](auto&, auto& v) { m.ReplyTo = v; }},
      {"--organization", [&](auto&, auto& v) { m.Organization = v; }},
      {"--date", [&](auto&, auto& v) { m.DateTime = v; }},
      {"--priority",
       [&](auto& opt, auto& v) {
         const std::string p = tw::LowerCase(v);
         if (p == "low") m.Priority = 0;
         else if (p == "normal") m.Priority = 3;
         else if (p == "high") m.Priority = 2;
         else throw UsageError{"invalid value '" + v + "' for " + opt + " (low, normal or high)"};
       }},
      {"--charset",
       [&](auto& opt, auto& v) {
         if (tw::SameText(v, "iso-8859-1")) m.CharSet = 2;
         else if (tw::SameText(v, "us-ascii")) m.CharSet = 1;
         else throw UsageError{"invalid value '" + v + "' for " + opt + " (iso-8859-1 or us-ascii)"};
       }},
      {"--custom-charset", [&](auto&, auto& v) { m.CustomCharSet = v; }},
      {"--content-type", [&](auto&, auto& v) { m.ContentType = v; }},
      {"--wrap",
       [&](auto& opt, auto& v) {
         m.WordWrapLength = static_cast<uint16_t>(Number(opt, v, 0, 65535));
         m.WordWrap = m.WordWrapLength != 0;
       }},
      {"--x-mailer", [&](auto&, auto& v) { m.XMailerName = v; }},
      {"--timeout", [&](auto& opt, auto& v) { m.TimeOut = static_cast<int32_t>(Number(opt, v, 0, 2147483647)); }},
      {"--transcript", [&](auto&, auto& v) { m.TranscriptFile = v; }},
      {"--tls",
       [&](auto& opt, auto& v) {
         if (!tw::ParseTlsMode(v))
           throw UsageError{"invalid value '" + v + "' for " + opt + " (Off, Opportunistic, Required or Implicit)"};
         m.RelayOverrides.tls = v;
       }},
      {"--ca-file", [&](auto&, auto& v) { m.RelayOverrides.caFile = v; }},
      {"--user", [&](auto&, auto& v) { m.RelayOverrides.user = v; }},
      {"--password-file", [&](auto&, auto& v) { m.RelayOverrides.passwordFile = v; }},
      {"--helo", [&](auto&, auto& v) { m.RelayOverrides.heloName = v; }},
  };
  // Switches.
  const std::map<std::string, std::function<void()>> switches = {
      {"--send", [&] { setMode(Mode::kSend); }},
      {"--print", [&] { setMode(Mode::kPrint); }},
      {"--list", [&] { setMode(Mode::kList); }},
      {"--json", [&] { o.json = true; }},
      {"--requeue-all", [&] { setMode(Mode::kRequeueAll); }},
      {"--flush", [&] { setMode(Mode::kFlush); }},
      {"--check-settings", [&] { setMode(Mode::kCheckSettings); }},
      {"--device", [&] { o.device = true; }},
      {"--urgent", [&] { m.Urgent = true; }},
      {"--confirm-read", [&] { m.ConfirmRead = true; }},
      {"--return-receipt", [&] { m.ReturnReceipt = true; }},
      {"--uu", [&] { m.Encoding = 1; }},
      {"--no-msmail-headers", [&] { m.UseMSMailHeaders = false; }},
      {"--remove-x-headers", [&] { m.RemoveXHeaders = true; }},
      {"--show-body", [&] { m.SuppressMsgBody = false; }},
      {"--help", [&] { o.help = true; }},
      {"--version", [&] { o.version = true; }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    if (auto s = switches.find(arg); s != switches.end()) {
      if (inlineValue) throw UsageError{"option " + arg + " takes no value"};
      s->second();
      continue;
    }
    auto v = valued.find(arg);
    if (v == valued.end()) throw UsageError{"unknown option '" + std::string(argv[i]) + "'"};
    if (!inlineValue) {
      if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
      value = argv[++i];
    }
    v->second(arg, value);
  }
  if (o.help || o.version) return o;
  if (o.mode == Mode::kNone) o.mode = Mode::kQueue;
  if (o.queueGiven && (o.mode == Mode::kSend || o.mode == Mode::kPrint))
    throw UsageError{"--queue does not go with --send or --print"};
  if (o.queueGiven && m.QueueDir.empty()) throw UsageError{"--queue needs a folder"};
  if (o.json && o.mode != Mode::kList && o.mode != Mode::kShow) throw UsageError{"--json goes only with --list or --show"};
  if ((o.mode == Mode::kPrepare) != (!o.serviceUser.empty() && !o.producerGroup.empty()) ||
      (o.mode != Mode::kPrepare && (!o.serviceUser.empty() || !o.producerGroup.empty())))
    throw UsageError{"--prepare-queue DIR goes with --service-user USER and --producer-group GROUP"};
  if ((o.device || o.waitGiven) && o.mode != Mode::kAuthorize)
    throw UsageError{"--device and --wait go only with --oauth-authorize"};
  if (o.mode == Mode::kQueue) m.UseQueue = true;
  // The queue keeps no relay settings (and never a secret): the service
  // takes its own when it sends.
  const tw::TRelayValues& r = m.RelayOverrides;
  if (o.mode != Mode::kSend && (r.tls || r.caFile || r.user || r.passwordFile || r.heloName))
    throw UsageError{"--tls, --ca-file, --user, --password-file and --helo go with --send only"};
  return o;
}

int Fail(const std::string& reason) {
  std::fprintf(stderr, "tarnwick-queue: %s\n", reason.c_str());
  return 1;
}

// How long --flush waits to see the service take its request.
constexpr int kFlushWaitMs = 3000;

// Fills the queue folder and the host list from the settings where the
// options named none.
void ApplySettings(const Options& o, TCustomMailer& m) {
  const bool needFolder = !o.queueGiven && o.mode != Mode::kSend && o.mode != Mode::kPrint && o.mode != Mode::kPrepare;
  // Without --host the relay comes from the settings when the message is
  // sent (the service's at each attempt), unless --port asks for RelayHost's
  // hosts at another port, which the pair then keeps.
  const bool needHost = !o.hostGiven && m.SMTPPort != 0 && (o.mode == Mode::kQueue || o.mode == Mode::kSend);
  if (!needFolder && !needHost) return;
  const std::string& store = o.settings;
  const tw::ProducerSettings settings = tw::ReadProducerSettings(store);
  if (needFolder) {
    if (settings.QuePath.empty()) throw UsageError{"no queue folder: give --queue DIR or set QuePath in " + store};
    m.QueueDir = settings.QuePath;
  }
  if (needHost) m.RemoteHost = settings.RelayHost;
}

// The uid of the settings' ServiceUser ("user" or "user:group"); root's
// when none is set (the service then runs as root).
uid_t ServiceUid(const std::string& settingsFile) {
  try {
    const std::string value = tw::GetSetting(tw::TRegistry(settingsFile), "ServiceUser");
    const std::string user = value.substr(0, value.find(':'));
    if (user.empty()) return 0;
    if (const struct passwd* pw = ::getpwnam(user.c_str())) return pw->pw_uid;
  } catch (const tw::Exception&) {
  }
  return 0;
}

int RunQueueTool(const Options& o, const std::string& dir) {
  switch (o.mode) {
    case Mode::kList: {
      const std::string text = o.json ? tw::QueueListingJson(dir) : tw::QueueListingText(dir);
      return WriteAll(STDOUT_FILENO, text) ? 0 : Fail("Cannot write standard output");
    }
    case Mode::kShow: {
      const std::string text = tw::ShowPair(dir, o.requeue, o.json);
      return WriteAll(STDOUT_FILENO, text) ? 0 : Fail("Cannot write standard output");
    }
    case Mode::kDelete:
      std::printf("Deleted %s\n", tw::DeletePair(dir, o.requeue, ::getuid(), ServiceUid(o.settings)).c_str());
      return 0;
    case Mode::kRequeue:
      std::printf("Requeued %s\n", tw::RequeuePair(dir, o.requeue).c_str());
      return 0;
    case Mode::kRequeueAll: {
      std::vector<std::string> errors;
      for (const std::string& n : tw::RequeueAllPairs(dir, errors)) std::printf("Requeued %s\n", n.c_str());
      for (const std::string& e : errors) Fail(e);
      return errors.empty() ? 0 : 1;
    }
    case Mode::kFlush:
      tw::RequestFlush(dir);
      if (!tw::FlushTaken(dir, kFlushWaitMs))
        std::fprintf(stderr, "tarnwick-queue: the service has not taken the flush request yet; it will when it runs\n");
      return 0;
    default:
      return 2;
  }
}

// --get, --set, --check-settings.
int RunSettingsTool(const Options& o) {
  tw::TRegistry store(o.settings);
  switch (o.mode) {
    case Mode::kGet:
      std::printf("%s\n", tw::GetSetting(store, o.setting).c_str());
      return 0;
    case Mode::kSet: {
      const size_t eq = o.setting.find('=');
      tw::SetSetting(store, o.setting.substr(0, eq), o.setting.substr(eq + 1));
      return 0;
    }
    default: {
      tw::ReadProducerSettings(o.settings);  // an unreadable file is said so, not taken as empty
      const auto problems = tw::CheckSettings(store);
      for (const tw::TSettingProblem& p : problems) std::printf("%s\n", p.text.c_str());
      return problems.empty() ? 0 : 1;
    }
  }
}

int Run(int argc, char** argv) {
  TCustomMailer m;
  Options o;
  try {
    o = Parse(argc, argv, m);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarnwick-queue: %s\nTry 'tarnwick-queue --help'.\n", e.text.c_str());
    return 2;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.version) {
    std::fputs("tarnwick-queue " TARNWICK_VERSION "\n", stdout);
    return 0;
  }
  if (o.mode == Mode::kAuthorize) {
    try {
      const std::string file =
          tw::AuthorizeRelay(tw::TRelayTable::Read(tw::TRegistry(o.settings)), o.relay,
                             o.device ? tw::TGrant::kDevice : tw::TGrant::kBrowser, o.waitSeconds, stdout);
      std::printf("The refresh token of Relays\\%s is in %s.\n", o.relay.c_str(), file.c_str());
      return 0;
    } catch (const tw::Exception& e) {
      return Fail(e.Message());
    }
  }
  if (o.mode == Mode::kGet || o.mode == Mode::kSet || o.mode == Mode::kCheckSettings) {
    try {
      return RunSettingsTool(o);
    } catch (const tw::Exception& e) {
      return Fail(e.Message());
    }
  }
  try {
    ApplySettings(o, m);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarnwick-queue: %s\nTry 'tarnwick-queue --help'.\n", e.text.c_str());
    return 2;
  } catch (const tw::Exception& e) {
    return Fail(e.Message());
  }
  if (o.mode == Mode::kPrepare) {
    const tw::QueueLayoutReport r = tw::PrepareQueue(o.prepare, o.serviceUser, o.producerGroup);
    for (const std::string& c : r.changes) std::printf("%s\n", c.c_str());
    for (const std::string& f : r.failures) Fail(f);
    if (r.changes.empty() && r.failures.empty()) std::printf("Queue folder %s: nothing to change\n", o.prepare.c_str());
    return r.failures.empty() ? 0 : 1;
  }
  if (m.SMTPPort != 0) m.RemoteHost = WithPort(m.RemoteHost, m.SMTPPort);
  if (o.mode == Mode::kList || o.mode == Mode::kShow || o.mode == Mode::kDelete || o.mode == Mode::kRequeue ||
      o.mode == Mode::kRequeueAll || o.mode == Mode::kFlush) {
    try {
      return RunQueueTool(o, m.QueueDir);
    } catch (const tw::EQueueNotReadable& e) {
      Fail(e.Message());
      return kExitNoPermission;
    } catch (const tw::Exception& e) {
      return Fail(e.Message());
    }
  }

  try {
    if (!m.HtmlFile.empty() && !o.bodyGiven) {
      // An HTML message needs no text body.
    } else if (o.body == "-") {
      // Byte lines: a NUL in the body is carried, not taken as its end.
      m.BodyText.Lines() = ReadByteLines(STDIN_FILENO, "standard input");
    } else {
      tw::TFileStream in(o.body, tw::FileMode::OpenRead);
      m.BodyText.Lines() = ReadByteLines(in.Handle(), ("file " + o.body).c_str());
    }
  } catch (const tw::Exception& e) {
    return Fail(e.Message());
  }

  // A field that may not reach a header or an SMTP command is the caller's
  // data at fault (sysexits EX_DATAERR), refused before anything is built.
  try {
    tw::CheckHeaderFields(m);
  } catch (const tw::EFieldRefused& e) {
    std::fprintf(stderr, "tarnwick-queue: %s\n", e.Message().c_str());
    return kExitDataError;
  }

  switch (o.mode) {
    case Mode::kQueue:
      if (!m.SendMail()) return Fail(m.LastResponse);
      std::printf("%s\n", m.SavedQueueFile().c_str());
      return 0;
    case Mode::kSend: {
      // The same relay choice and settings as the service's.
      m.RelaySource = std::make_shared<tw::TLiveRelaySettings>(o.settings);
      for (const std::string& refusal : m.RelaySource->Current()->table.Refusals())
        std::fprintf(stderr, "tarnwick-queue: %s\n", refusal.c_str());
      if (!m.SendMail()) return Fail(m.LastResponse);
      if (!m.LastResponse.empty()) std::fprintf(stderr, "tarnwick-queue: first host failed: %s\n", m.LastResponse.c_str());
      std::printf("Sent: %s\n", m.MessageSummary.c_str());
      return 0;
    }
    case Mode::kPrint: {
      try {
        tw::TmsMessage msg;
        m.BuildMessage(msg);
        StdoutStream out;
        msg.SaveToStream(out);
        out.Flush();
      } catch (const tw::Exception& e) {
        return Fail(e.Message());
      }
      return 0;
    }
    default:
      break;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
