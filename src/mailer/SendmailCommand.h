// The sendmail-compatible front end: its command line (the options that
// programs calling /usr/sbin/sendmail use, those it ignores as such programs
// do, and the refusal of any other), reading the message from standard
// input, the few header lines it adds to a message that lacks them, the
// envelope recipients (arguments, or To/Cc/Bcc with -t) qualified with the
// local domain, and the queueing of the result as a complete-message pair.
// Errors end the program with the sysexits code of their kind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"

namespace tw {

// Exit codes of <sysexits.h>.
inline constexpr int kExUsage = 64;
inline constexpr int kExDataErr = 65;
inline constexpr int kExNoInput = 66;
inline constexpr int kExSoftware = 70;
inline constexpr int kExOsFile = 72;
inline constexpr int kExCantCreat = 73;
inline constexpr int kExIoErr = 74;
inline constexpr int kExNoPerm = 77;
inline constexpr int kExConfig = 78;

// A failure with the exit code it ends the program with.
class ESendmailError : public Exception {
 public:
  ESendmailError(int exitCode, std::string message) : Exception(std::move(message)), code_(exitCode) {}
  const char* ClassName() const noexcept override { return "ESendmailError"; }
  int ExitCode() const noexcept { return code_; }

 private:
  int code_;
};

// The largest message taken from standard input.
inline constexpr size_t kMaxMessageBytes = size_t{64} * 1024 * 1024;

struct SendmailOptions {
  // kSmtp: -bs, an SMTP session on standard input and output;
  // kNewAliases: -bi, or called as newaliases.
  enum class Action { kSend, kList, kFlush, kSmtp, kNewAliases };
  Action action = Action::kSend;
  bool headerRecipients = false;        // -t
  bool dotEnds = true;                  // a lone "." line ends the input; -i and -oi turn it off
  std::string sender;                   // -f / -r, as given
  std::string fullName;                 // -F
  std::string dsnNotify;                // -N: "never", or success, failure and delay separated by ","
  std::string dsnRet;                   // -R: "hdrs" or "full"
  std::string dsnEnvId;                 // -V: the envelope id
  std::vector<std::string> recipients;  // arguments, as given
};

// Parses the arguments after the program name. Options may be clustered
// ("-ti"), values attached or separate ("-FCron" or "-F Cron"); "--" ends
// the options. Raises ESendmailError(kExUsage) for any other option.
SendmailOptions ParseSendmailArgs(const std::vector<std::string>& args);

// The usage line shown with a usage error.
extern const char* const kSendmailUsage;

// Reads the message from fd up to its end, or up to a line that is a lone
// "." when dotEnds (the line itself is not part of it). Raises
// ESendmailError: kExDataErr beyond `limit` bytes, kExIoErr when fd cannot
// be read.
std::string ReadMessageInput(int fd, bool dotEnds, size_t limit = kMaxMessageBytes);

// The addresses of an address list ("A <a@x>, b@y (Bee), Group: c@z;"),
// each as its bare address; quoted strings, comments and group names are
// skipped over.
std::vector<std::string> SplitAddressList(std::string_view list);

// What the front end adds to and takes from a message.
struct MessageFacts {
  std::string envelopeSender;  // the From line's address when the message has none
  std::string fullName;        // its display name, when given
  std::string domain;          // the Message-ID's right-hand side
  std::string date;            // the Date value when the message has none
  std::string messageId;       // the Message-ID value (with brackets) when the message has none
};

// The message to queue: `text` with every Bcc field removed, addresses
// without a domain in From, To, Cc, Reply-To and Sender given facts.domain
// (mailer/HeaderDomains), and From, Date and Message-ID added at the end of
// the header when absent; every other byte stays as it was. With `collect`, the addresses of its To, Cc and Bcc
// fields are appended to `headerRecipients`; `subject` gets the Subject
// value on one line.
std::string PrepareMessage(std::string_view text, const MessageFacts& facts, bool collect,
                           std::vector<std::string>& headerRecipients, std::string& subject);

// An envelope recipient as queued: without a domain, the administrator's
// address when one is set, else the address @ localDomain. Raises
// ESendmailError(badCode) for an address that cannot go into an SMTP command.
std::string QualifyRecipient(const std::string& address, const std::string& localDomain,
                             const std::string& adminAddress, int badCode);

// The whole program; returns the exit code. Called by the name "mailq", it
// lists the queue as -bp does; called "newaliases", it does what -bi does.
int RunSendmail(int argc, char** argv);

}  // namespace tw
