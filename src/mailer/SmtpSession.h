// An SMTP session on standard input and output, for `sendmail -bs`: the
// way PHP mailers (Symfony, Laravel) and other programs hand over mail when
// they speak SMTP to a local program instead of a server. It answers the
// greeting, EHLO/HELO, MAIL, RCPT, DATA, RSET, NOOP, VRFY, HELP and QUIT
// as RFC 5321 says, and hands each message, with the envelope the session
// gave (the sender of MAIL FROM, the recipients of RCPT TO, never the
// header's), to the queueing function of the caller. Neither TLS nor AUTH
// is offered: the peer is a local program, already known by its user.
//
// A state machine: the session's state says which commands may come next,
// one function reads a command line and one handles each command. Input
// lines are bounded (kMaxCommandLine, kMaxTextLine, the message size) and
// every read waits at most kIdleSeconds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tw {

// RFC 5321's limits: a command line of 512 octets, a text line of 1000,
// both with CR LF; and the server's five minutes for a command.
inline constexpr size_t kMaxCommandLine = 512;
inline constexpr size_t kMaxTextLine = 1000;
inline constexpr int kIdleSeconds = 300;
// Recipients of one message (RFC 5321 asks a server to take at least 100).
inline constexpr size_t kMaxSessionRecipients = 1000;

struct TSessionMessage {
  std::string sender;                   // MAIL FROM, as qualified
  std::vector<std::string> recipients;  // RCPT TO, as qualified, each once
  std::string text;                     // the message with dots unstuffed, CR LF lines
};

struct TQueueOutcome {
  bool queued = false;
  bool permanent = false;  // not queued, and trying again will not help
  std::string text;
};

struct TSmtpSessionHooks {
  std::string hostName;    // named in the greeting and in EHLO's reply
  size_t maxMessageBytes;  // DATA beyond this is refused with 552
  // An address as it is queued (a bare name qualified; a recipient's may
  // go to the administrator); throws an Exception whose text says why it
  // cannot be used.
  std::function<std::string(const std::string& address, bool recipient)> address;
  // Queues one message: the text the 250 reply names (the pair), or why
  // it was not queued (451; 554 when it can never be).
  std::function<TQueueOutcome(const TSessionMessage&)> queue;
};

// Runs one session over the two descriptors until QUIT, the end of input
// or a read that waited kIdleSeconds (a 421 reply then). Returns 0 after
// QUIT or the end of input between messages, 74 when the input ended or
// timed out inside a message or the output could not be written.
int RunSmtpSession(int in, int out, const TSmtpSessionHooks& hooks);

}  // namespace tw
