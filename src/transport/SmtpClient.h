// The SMTP client: delivers one message to one server in one connection.
// The session is a state machine: one enum of states, Enter sending each
// state's command, OnReply judging the reply and naming the next state, and
// the session's flags in one bit set. It greets with EHLO (HELO when the
// server refuses EHLO with 5xx, or when asked to), starts TLS (STARTTLS, or
// implicit TLS from the first byte) as the TLS mode says, logs in when a
// user is set (AUTH PLAIN or LOGIN with a password, XOAUTH2 or OAUTHBEARER
// with an OAuth2 access token), announces SIZE, 8BITMIME and SMTPUTF8
// where the server offers them (the message is written for what it offers), then sends MAIL, one RCPT per address,
// DATA, the text and the end of data, and QUIT. With PIPELINING offered (RFC 2920) the envelope's commands leave in one
// write and their replies are read in order. With KeepOpen the connection stays open after an accepted message, and the
// next Send on it begins with RSET instead of a new connection. A refusal raises EServerError with the server's reply
// line; a rule of the client's own that stops the session raises ESmtpSessionError; TLS failures raise ETlsError. A
// refusal that ends the message's attempts raises EPermanentError: 5xx to MAIL, DATA or the end of data, or every
// recipient refused with 5xx other than 552. Refused recipients are skipped while others are accepted. The transcript
// shows every state entered, and never a secret.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transport/MailBase.h"

namespace tw {

class TmsMessage;
class TComposedText;

// The reply one recipient's RCPT got in the last Send; code 0 when the
// session ended before its RCPT was answered.
struct TRcptReply {
  std::string address;
  int32_t code = 0;
  std::string reply;
};

// A refused login or TLS, and the replies that ask for one (530, 535, 538):
// the relay's setup is at fault, not the message or its recipients.
bool IsLoginRefusal(int32_t code);

// A recipient was refused; proceed comes in true, and false ends the send.
using TmsAddressRejectedEvent = std::function<void(TagSocket& sender, const std::string& theAddress,
                                                   const std::string& serverReply, bool& proceed)>;

// How the client logs in: the mechanism, or the best the server offers for
// the credential (a password: PLAIN, then LOGIN; a token: OAUTHBEARER, then
// XOAUTH2).
enum class TAuthMethod {
  kBestForPassword,
  kBestForToken,
  kPlain,
  kLogin,
  kXOAuth2,
  kOAuthBearer,
};

// Whether the method takes an access token instead of a password.
bool TakesToken(TAuthMethod method);

// How the client uses TLS with a relay.
enum class TTlsMode {
  kOff,            // never
  kOpportunistic,  // STARTTLS when offered, any certificate; a failed handshake is retried once in the clear
  kRequired,       // STARTTLS or fail; the certificate is checked
  kImplicit,       // TLS from the first byte (port 465 by default); the certificate is checked
};

// The states of one session, in the order a delivery passes them.
enum class TSmtpState {
  kConnected,  // the connection is made; nothing sent yet
  kTls,        // the TLS handshake (implicit TLS, or after STARTTLS)
  kBanner,     // waiting for the server's greeting
  kEhlo,
  kHelo,
  kHeloBare,  // "HELO" without a name, after EHLO and "HELO name" were refused with 5xx
  kStartTls,
  kAuthPlain,
  kAuthLogin,          // "AUTH LOGIN", answered with the user-name prompt
  kAuthLoginUser,      // the user name, answered with the password prompt
  kAuthLoginPass,      // the password
  kAuthOAuth,          // "AUTH XOAUTH2" or "AUTH OAUTHBEARER", with the initial response when it fits the line
  kAuthOAuthResponse,  // the response on a line of its own, after the server's empty 334
  kAuthOAuthAbort,     // the answer to the server's error challenge, before its final reply
  kReady,              // greeted (and secured, logged in): a transaction may start
  kRset,               // the reset before the next message on a connection kept open
  kMail,
  kRcpt,
  kData,
  kBody,  // the message text, followed by the end-of-data line
  kEom,   // waiting for the reply to the end of data
  kQuit,
  kClosed,  // QUIT answered
};

// The name of a state as the transcript shows it ("EHLO", "AUTH PLAIN").
const char* SmtpStateName(TSmtpState state);

// Session flags: what was asked for, what the server offers, what happened.
namespace smtp_flag {
constexpr uint32_t kTlsWanted = 1u << 0;    // STARTTLS when offered
constexpr uint32_t kTlsRequired = 1u << 1;  // no TLS, no delivery
constexpr uint32_t kTlsImplicit = 1u << 2;  // TLS from the first byte
constexpr uint32_t kTlsVerify = 1u << 3;    // check the certificate and the name
constexpr uint32_t kTlsActive = 1u << 4;    // TLS is running
constexpr uint32_t kTlsInClear = 1u << 5;   // the retry in the clear after a failed handshake
constexpr uint32_t kAuthWanted = 1u << 6;   // a user is set
constexpr uint32_t kAuthInClear = 1u << 7;  // AUTH allowed without TLS
constexpr uint32_t kAuthDone = 1u << 8;
constexpr uint32_t kHeloOnly = 1u << 9;   // greet with HELO, never EHLO
constexpr uint32_t kExtended = 1u << 10;  // the server answered EHLO
constexpr uint32_t kExtStartTls = 1u << 11;
constexpr uint32_t kExtAuthPlain = 1u << 12;
constexpr uint32_t kExtAuthLogin = 1u << 13;
constexpr uint32_t kExtSize = 1u << 14;
constexpr uint32_t kExt8BitMime = 1u << 15;
constexpr uint32_t kBody8Bit = 1u << 16;     // the message holds bytes above 127
constexpr uint32_t kExtSmtpUtf8 = 1u << 24;  // RFC 6531: raw UTF-8 header fields are taken
constexpr uint32_t kExtAuthXOAuth2 = 1u << 25;
constexpr uint32_t kExtAuthOAuthBearer = 1u << 26;
constexpr uint32_t kExtDsn = 1u << 28;         // delivery status notifications (RFC 3461)
constexpr uint32_t kExtPipelining = 1u << 29;  // RFC 2920: the envelope in one write
// The flags that describe the server's extensions, read again after STARTTLS.
constexpr uint32_t kExtensions = kExtended | kExtStartTls | kExtAuthPlain | kExtAuthLogin | kExtSize | kExt8BitMime |
                                 kExtSmtpUtf8 | kExtAuthXOAuth2 | kExtAuthOAuthBearer | kExtDsn | kExtPipelining;
}  // namespace smtp_flag

class TmsSMTP : public TmsMailBase {
 public:
  TmsSMTP();

  // The message to send; not owned.
  TmsMessage* MailMessage = nullptr;

  // Relay settings of the session.
  TTlsMode Tls = TTlsMode::kOpportunistic;
  std::string CAFile;    // PEM bundle trusted instead of the system's store
  std::string User;      // AUTH when not empty
  std::string Password;  // never shown anywhere
  TAuthMethod AuthMethod = TAuthMethod::kBestForPassword;
  // The access token for XOAUTH2 and OAUTHBEARER, asked for when the login
  // starts (refresh false) and once more after the server refused it
  // (refresh true: a new one, or "" when none can be had, which ends the
  // login with the refusal). Never shown anywhere.
  std::function<std::string(bool refresh)> TokenSource;
  bool AllowPlainAuth = false;  // AUTH also without TLS
  std::string HeloName;         // the greeting's name; empty: the host's full name or the address literal
  bool UseHelo = false;         // greet with HELO instead of EHLO

  TNotifyEvent OnPrepare;   // before the message writes its text
  TNotifyEvent OnSending;   // before the envelope commands
  TNotifyEvent OnMailSent;  // after the server accepted the message
  TmsAddressRejectedEvent OnAddressRejected;

  // Recipients refused in the last Send, each "<address> <reply>"; the
  // message went to the others.
  std::vector<std::string> RefusedRecipients;
  // The sender's notification wishes (RFC 3461), passed on as NOTIFY, RET,
  // ENVID and ORCPT where the server offers DSN; empty: not given.
  std::string DsnNotify, DsnRet, DsnEnvId;
  // Addresses of the message's lists that the envelope leaves out (those
  // already settled by earlier attempts).
  std::set<std::string> SkipRecipients;
  // Every envelope recipient of the last Send, in RCPT order, with its reply.
  const std::vector<TRcptReply>& RecipientReplies() const { return rcptReplies_; }
  // Where the last Send failed: the state it was in and the code of the
  // reply that ended it (0 for a broken link, a time-out or a local rule).
  TSmtpState FailedState() const { return failedState_; }
  int32_t FailedCode() const { return failedCode_; }
  // Seconds the client waits for the reply to the end of data, at least:
  // a relay that accepts late must not get the message twice.
  static constexpr int32_t kEndOfDataSeconds = 600;

  // The whole transaction on a new connection: Connect, SendMessage, and
  // always Disconnect. The goodbye cannot change the outcome: its errors are
  // dropped (the socket is closed all the same), so a message the server
  // accepted stays delivered and a refusal keeps its own reason. In the
  // opportunistic mode a failed TLS handshake is followed by one more
  // attempt in the clear.
  //
  // With KeepOpen an accepted message leaves the connection open and at
  // rest (no QUIT), and a Send on such a connection resets it with RSET
  // and sends there. When that connection proves gone before the message
  // text was sent (the link broken or timed out, 421, or RSET refused), a
  // new connection is made and the message goes there as if nothing had
  // happened; the lost connection is no failure of the message's.
  void Send();
  // Keep the connection open after an accepted message; see Send.
  bool KeepOpen = false;
  // True once the server has accepted the message data (2xx after the end
  // of data) in the last Send.
  bool Accepted() const { return accepted_; }
  // Messages accepted on the connection that is open now.
  int32_t MessagesOnConnection() const { return messagesOnConnection_; }
  // The last Send began on a connection kept open by an earlier one, and
  // whether it found that connection gone and made a new one.
  bool Reused() const { return reused_; }
  bool Replaced() const { return replaced_; }
  // The connection is open, at rest after an accepted message, and may
  // carry another (see Send).
  bool ReadyForMore() const;
  // QUIT when connected, then close; errors are dropped.
  void Quit() { SayGoodbye(); }
  // Everything that decides whether a kept connection fits a message: the
  // server, port, TLS mode and trust, login and greeting. Holds secrets:
  // compare it, never show it.
  std::string ConnectionKey() const;

  void Open() override;
  // Connects, then runs the session from the greeting to kReady.
  void Login() override;
  void Logout() override;

  // Validation, message text, envelope and data.
  void SendMessage();
  void SendEnvelope();
  void SendData();

  TSmtpState State() const { return state_; }
  uint32_t Flags() const { return flags_; }
  // The server's SIZE limit in bytes; 0 when it named none.
  int64_t SizeLimit() const { return sizeLimit_; }
  // The name the greeting sends (after Login).
  const std::string& GreetingName() const { return greetingName_; }

 private:
  // Sets the state, notes it in the transcript and sends its command;
  // states without a reply of their own go on to the next at once.
  void Enter(TSmtpState state);
  // Judges the reply to the current state's command; returns the next state
  // or raises.
  TSmtpState OnReply(int32_t code);
  // Enters `first`, then reads replies and enters the states they decide,
  // until the reply handler names `until`. A resting state (kReady, kClosed)
  // is entered then; kBody is left for SendData to enter.
  void Run(TSmtpState first, TSmtpState until);
  // After a greeting: STARTTLS, AUTH or kReady, as flags and offers say.
  TSmtpState AfterGreeting();
  void ReadExtensions();
  // The next recipient's RCPT, or DATA when none is left.
  TSmtpState NextRecipient();
  // The command line of an envelope state (RSET, MAIL, RCPT for the
  // recipient at nextRecipient_, DATA).
  std::string EnvelopeLine(TSmtpState state) const;
  // The envelope with PIPELINING: every command in one write, then each
  // reply judged in order as Run would; ends in kBody.
  void RunPipelined(bool reset);
  // After a failed Send that began on a kept connection: the connection
  // was gone rather than the message refused.
  bool ConnectionWasGone(const std::exception& e) const;
  // Raises EServerError, or EPermanentError when the refusal ends the
  // message's attempts.
  [[noreturn]] void Refuse(const std::string& text, bool permanent = false);
  bool Has(uint32_t flag) const { return (flags_ & flag) != 0; }

  // Logout and Close with every error dropped.
  void SayGoodbye();
  // The SASL response of the OAuth mechanism in use, for the token.
  std::string OAuthResponse() const;
  // After a refused OAuth login: a new token and another AUTH, once.
  TSmtpState RetryOAuth();

  // The message's text for this server (the message owns it); set only
  // while SendMessage runs.
  const TComposedText* messageText_ = nullptr;
  bool accepted_ = false;
  bool reused_ = false;
  bool replaced_ = false;
  bool resetFirst_ = false;  // the running envelope begins with RSET
  bool textSent_ = false;    // the running message's text has begun to go out
  int32_t messagesOnConnection_ = 0;
  TSmtpState state_ = TSmtpState::kClosed;
  uint32_t flags_ = 0;
  int64_t sizeLimit_ = 0;
  int64_t messageSize_ = 0;
  std::string greetingName_;
  std::vector<std::string> recipients_;  // of the running envelope
  std::vector<TRcptReply> rcptReplies_;
  TSmtpState failedState_ = TSmtpState::kClosed;
  int32_t failedCode_ = 0;
  int32_t replyCode_ = 0;  // of the reply being judged; 0 once a command is sent
  size_t nextRecipient_ = 0;
  size_t acceptedRecipients_ = 0;
  bool refusedForGood_ = true;                          // every recipient refusal so far was a lasting 5xx
  TAuthMethod oauthMechanism_ = TAuthMethod::kXOAuth2;  // the OAuth mechanism of the running login
  std::string token_;                                   // the access token of the running login
  bool oauthResponseSent_ = false;                      // the response went with AUTH, or on its own line
  bool tokenRefreshed_ = false;
};

}  // namespace tw
