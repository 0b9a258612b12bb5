/*
 * Holds an SMTP dialogue over two descriptors, gathering one message at a time and handing it to
 * the caller's queue hook. Run takes lines from TLineReader and picks a handler by verb; the
 * handlers share state_ and message_. MAIL, RCPT and DATA must come in that order after a
 * greeting, and one out of turn gets a 503 and leaves the state alone. Once a message's data has
 * ended, accepted or not, the session returns to ready and another MAIL may follow. A failed write
 * or read ends the session with kExIoErr.
 */
#include "mailer/SmtpSession.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringUtils.h"

namespace tw {

namespace {
// Has the same value as the constant of this name in mailer/SendmailCommand.h; keep the two equal.
constexpr int kExIoErr = 74;

enum class TState {
  kGreeted,  // before EHLO or HELO
  kReady,    // greeted: MAIL may come
  kMail,     // MAIL taken: RCPT may come
  kRcpt,     // at least one recipient: RCPT or DATA
};

const char* StateName(TState s) {
  switch (s) {
    case TState::kGreeted: return "greeted";
    case TState::kReady: return "ready";
    case TState::kMail: return "mail";
    case TState::kRcpt: return "rcpt";
  }
  return "?";
}

// Buffered lines from the input descriptor, each wait bounded.
class TLineReader {
 public:
  explicit TLineReader(int fd) : fd_(fd) {}
  enum class TResult { kLine, kTooLong, kEnd, kTimeOut, kError };

  // One line without its CR LF (or lone LF). A line longer than `limit`
  // is read to its end and reported as kTooLong.
  TResult Next(size_t limit, std::string& line) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      const size_t lf = buf_.find('\n', at_);
      if (lf != std::string::npos) {
        if (!tooLong) line.assign(buf_, at_, lf - at_);
        at_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The line end counts as two octets even when it was a lone LF: with a limit of 512, 510
        // characters pass and 511 do not.
        if (tooLong || line.size() + 2 > limit) return TResult::kTooLong;
        return TResult::kLine;
      }
      // Drops what has come of an overlong line, so the buffer cannot grow with it. tooLong stays
      // set until the LF turns up, and only then is the line reported, which keeps the next call
      // at the start of a line.
      if (buf_.size() - at_ > limit) {
        tooLong = true;
        at_ = buf_.size();
      }
      // Consumed bytes go only when more input is needed; until then, further lines already
      // received, such as pipelined commands, are served from the buffer.
      buf_.erase(0, at_);
      at_ = 0;
      if (TResult r = Fill(); r != TResult::kLine) {
        if (r == TResult::kEnd && !buf_.empty() && !tooLong) {
          line = buf_;  // a last line without its end
          buf_.clear();
          return TResult::kLine;
        }
        return r;
      }
    }
  }

 private:
  // Waits for input and appends one block to buf_. Here kLine means only that bytes arrived, not
  // that a line is complete. Each call has its own kIdleSeconds, so a line that comes in pieces
  // may take longer in total.
  TResult Fill() {
    pollfd p{fd_, POLLIN, 0};
    // A fixed deadline, so that interrupted or fruitless waits use up the same allowance and do
    // not start it afresh.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kIdleSeconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return TResult::kTimeOut;
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return TResult::kError;
      // Goes back to the deadline check above, which reports the timeout.
      if (r == 0) continue;
      char block[kIoBlockSize];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return TResult::kError;
      if (n == 0) return TResult::kEnd;
      buf_.append(block, static_cast<size_t>(n));
      return TResult::kLine;
    }
  }

  int fd_;
  std::string buf_;
  // Bytes of buf_ before this index have already been handed out or dropped.
  size_t at_ = 0;
};

// The address inside "FROM:<...>" or "TO:<...>" and whatever parameters follow.
std::optional<std::string> PathArgument(const std::string& args, const char* keyword) {
  const std::string k = keyword;
  if (!StartsText(k, args)) return std::nullopt;
  std::string rest = Trim(args.substr(k.size()));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '<') {
    const size_t close = rest.find('>');
    if (close == std::string::npos) return std::nullopt;
    return rest.substr(1, close - 1);
  }
  // Without brackets, as some clients write it: up to the first blank.
  return rest.substr(0, rest.find(' '));
}

class TSession {
 public:
  // hooks is kept by reference and must outlive the session.
  TSession(int in, int out, const TSmtpSessionHooks& hooks) : in_(in), out_(out), hooks_(hooks) {}

  int Run() {
    if (!Reply("220 " + hooks_.hostName + " ESMTP Tarnwick; sendmail -bs, mail is queued for the relay"))
      return kExIoErr;
    std::string line;
    for (;;) {
      switch (in_.Next(kMaxCommandLine, line)) {
        case TLineReader::TResult::kLine: break;
        case TLineReader::TResult::kTooLong:
          if (!Reply("500 5.5.2 Line too long (at most 512 octets)")) return kExIoErr;
          continue;
        case TLineReader::TResult::kTimeOut:
          Reply("421 4.4.2 " + hooks_.hostName + " no command for " + std::to_string(kIdleSeconds) +
                " seconds, closing the session");
          // Silence or end of input is a normal finish only between messages. After MAIL or RCPT a
          // message was begun and never queued, so the exit code reports a failure.
          return state_ == TState::kReady || state_ == TState::kGreeted ? 0 : kExIoErr;
        case TLineReader::TResult::kEnd: return state_ == TState::kReady || state_ == TState::kGreeted ? 0 : kExIoErr;
        case TLineReader::TResult::kError: return kExIoErr;
      }
      const size_t space = line.find(' ');
      const std::string verb = UpperCase(line.substr(0, space));
      const std::string args = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));
      bool ok = true;
      if (verb == "QUIT") return Reply("221 2.0.0 " + hooks_.hostName + " closing the session") ? 0 : kExIoErr;
      if (verb == "EHLO" || verb == "HELO")
        ok = Hello(verb == "EHLO", args);
      else if (verb == "MAIL")
        ok = Mail(args);
      else if (verb == "RCPT")
        ok = Rcpt(args);
      else if (verb == "DATA") {
        const std::optional<bool> r = Data();
        if (!r) return kExIoErr;
        ok = *r;
      } else if (verb == "RSET") {
        Reset();
        ok = Reply("250 2.0.0 Reset");
      } else if (verb == "NOOP")
        ok = Reply("250 2.0.0 OK");
      else if (verb == "VRFY")
        ok = Reply("252 2.1.5 Not verified here; send the message and the relay will decide");
      else if (verb == "HELP")
        ok = Reply("214 2.0.0 Commands: EHLO HELO MAIL RCPT DATA RSET NOOP VRFY HELP QUIT");
      else if (verb == "STARTTLS" || verb == "AUTH")
        ok = Reply("502 5.5.1 " + verb + " is not offered on standard input");
      else
        ok = Reply("500 5.5.1 Command not recognized: " + verb);
      // The handlers' result says whether the reply could be written, not whether the command was
      // accepted: a refused command still gives true and the session goes on.
      if (!ok) return kExIoErr;
    }
  }

 private:
  bool Reply(const std::string& text) {
    std::string data = text + "\r\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(out_, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A write may take only part of the reply, hence the loop; a result of 0 counts as failure,
      // as it would otherwise loop without progress.
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  bool OutOfOrder(const char* what) {
    return Reply(std::string("503 5.5.1 ") + what + " (the session is " + StateName(state_) + ")");
  }

  void Reset() {
    message_ = TSessionMessage{};
    // RSET before any greeting does not stand in for one: the state stays at kGreeted and MAIL is
    // still refused.
    if (state_ != TState::kGreeted) state_ = TState::kReady;
  }

  bool Hello(bool extended, const std::string& args) {
    if (args.empty()) return Reply("501 5.5.4 " + std::string(extended ? "EHLO" : "HELO") + " needs a name");
    state_ = TState::kGreeted;  // a new greeting resets the session
    Reset();
    state_ = TState::kReady;
    if (!extended) return Reply("250 " + hooks_.hostName + " Hello " + args);
    // The hyphen after 250 marks a reply line with more to follow; the last line must have a blank
    // there, or the client keeps waiting.
    return Reply("250-" + hooks_.hostName + " Hello " + args) && Reply("250-8BITMIME") && Reply("250-PIPELINING") &&
           Reply("250-ENHANCEDSTATUSCODES") && Reply("250 SIZE " + std::to_string(hooks_.maxMessageBytes));
  }

  bool Mail(const std::string& args) {
    if (state_ == TState::kGreeted) return OutOfOrder("Send EHLO or HELO first");
    if (state_ != TState::kReady) return OutOfOrder("Sender already given");
    const auto path = PathArgument(args, "FROM:");
    if (!path) return Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
    if (path->empty()) return Reply("550 5.1.7 The null sender <> is not taken on standard input");
    try {
      // The hook returns the address to use or throws to refuse it. On a throw the state stays
      // kReady, so the client may try another MAIL.
      message_.sender = hooks_.address(*path, false);
    } catch (const Exception& e) {
      return Reply("553 5.1.7 " + e.Message());
    }
    state_ = TState::kMail;
    return Reply("250 2.1.0 Sender <" + message_.sender + "> OK");
  }

  bool Rcpt(const std::string& args) {
    if (state_ != TState::kMail && state_ != TState::kRcpt) return OutOfOrder("Send MAIL first");
    const auto path = PathArgument(args, "TO:");
    if (!path || path->empty()) return Reply("501 5.5.4 Syntax: RCPT TO:<address>");
    // Checked before the search for duplicates, so at the limit even a repeated recipient gets the
    // 452.
    if (message_.recipients.size() >= kMaxSessionRecipients)
      return Reply("452 4.5.3 Too many recipients (at most " + std::to_string(kMaxSessionRecipients) + ")");
    std::string r;
    try {
      r = hooks_.address(*path, true);
    } catch (const Exception& e) {
      return Reply("553 5.1.3 " + e.Message());
    }
    bool known = false;
    for (const std::string& k : message_.recipients) known = known || k == r;
    // A repeated recipient is answered with 250 like a new one but stored once.
    if (!known) message_.recipients.push_back(r);
    state_ = TState::kRcpt;
    return Reply("250 2.1.5 Recipient <" + r + "> OK");
  }

  // nullopt: the input ended or failed inside the message.
  std::optional<bool> Data() {
    if (state_ == TState::kMail) return OutOfOrder("No valid recipients");
    if (state_ != TState::kRcpt) return OutOfOrder("Send MAIL and RCPT first");
    if (!Reply("354 Start mail input; end with <CRLF>.<CRLF>")) return std::nullopt;
    bool tooLong = false, tooLarge = false;
    std::string line;
    for (;;) {
      const TLineReader::TResult r = in_.Next(kMaxTextLine, line);
      if (r == TLineReader::TResult::kTooLong) {
        // Reading goes on to the lone dot although the message is already lost; stopping here
        // would have the rest of its text taken as commands.
        tooLong = true;
        continue;
      }
      if (r != TLineReader::TResult::kLine) {
        if (r == TLineReader::TResult::kTimeOut)
          Reply("421 4.4.2 " + hooks_.hostName + " the message's data stopped coming");
        // Without the closing dot nothing is queued, even if all the text had arrived.
        return std::nullopt;
      }
      if (line == ".") break;
      // The sender doubles a leading dot so that text is not mistaken for the end: "..x" arrives
      // for ".x", and one dot is removed here.
      if (!line.empty() && line.front() == '.') line.erase(0, 1);
      // Once set, tooLarge stays set, so no later, shorter line is appended after a gap and the
      // text held never exceeds the limit.
      if (message_.text.size() + line.size() + 2 > hooks_.maxMessageBytes) tooLarge = true;
      if (!tooLarge) message_.text.append(line).append("\r\n");
    }
    bool ok;
    if (tooLarge) {
      ok = Reply("552 5.3.4 The message is larger than " + std::to_string(hooks_.maxMessageBytes) + " octets");
    } else if (tooLong) {
      ok = Reply("500 5.5.2 A line of the message is longer than 1000 octets");
    } else {
      const TQueueOutcome q = hooks_.queue(message_);
      if (q.queued)
        ok = Reply("250 2.0.0 Queued as " + q.text);
      else
        ok = Reply(std::string(q.permanent ? "554 5.3.0 " : "451 4.3.0 ") + q.text);
    }
    // Sender, recipients and text are cleared after a refusal too, so a retry has to start from
    // MAIL.
    Reset();
    return ok;
  }

  TLineReader in_;
  int out_;
  const TSmtpSessionHooks& hooks_;
  TState state_ = TState::kGreeted;
  TSessionMessage message_;
};

}  // namespace

int RunSmtpSession(int in, int out, const TSmtpSessionHooks& hooks) { return TSession(in, out, hooks).Run(); }

}  // namespace tw
