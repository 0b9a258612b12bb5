#include "transport/SmtpClient.h"

#include <algorithm>

#include "base/StringUtils.h"
#include "message/AddressCheck.h"
#include "message/ComposedText.h"
#include "message/Message.h"
#include "message/TransferEncodings.h"
#include "platform/MessagePump.h"
#include "transport/TlsSession.h"

namespace tw {

namespace {

using namespace smtp_flag;

int ReplyClass(int32_t code) { return code / 100; }

constexpr uint16_t kImplicitTlsPort = 465;
// The longest command line a server must take (RFC 5321 4.5.3.1.4); a
// longer AUTH initial response goes on a line of its own after the
// server's empty challenge, where RFC 4954 allows 12,288 octets.
constexpr size_t kCommandLineMax = 512;

// An authorization identity in the GS2 header of OAUTHBEARER: "," and "="
// written as "=2C" and "=3D" (RFC 5801 4).
std::string Gs2Name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// The host's full name when it is a dotted one; empty otherwise.
std::string FullLocalName() {
  const std::string& name = CanonicalLocalName();
  return name.find('.') == std::string::npos ? std::string() : name;
}

// The SIZE extension's limit; 0 (no limit) when it names none or garbage.
int64_t SizeValue(const std::string& text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// xtext (RFC 3461 4): "+" and "=", controls, blanks and bytes above 126 as
// "+XX".
std::string XText(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 33 || c > 126 || c == '+' || c == '=') {
      out += '+';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool IsLoginRefusal(int32_t code) { return code == 530 || code == 535 || code == 538 || code == 454; }

bool TakesToken(TAuthMethod method) {
  return method == TAuthMethod::kBestForToken || method == TAuthMethod::kXOAuth2 || method == TAuthMethod::kOAuthBearer;
}

const char* SmtpStateName(TSmtpState state) {
  switch (state) {
    case TSmtpState::kConnected: return "CONNECTED";
    case TSmtpState::kTls: return "TLS";
    case TSmtpState::kBanner: return "BANNER";
    case TSmtpState::kEhlo: return "EHLO";
    case TSmtpState::kHelo: return "HELO";
    case TSmtpState::kHeloBare: return "HELO (bare)";
    case TSmtpState::kStartTls: return "STARTTLS";
    case TSmtpState::kAuthPlain: return "AUTH PLAIN";
    case TSmtpState::kAuthLogin: return "AUTH LOGIN";
    case TSmtpState::kAuthLoginUser: return "AUTH LOGIN USER";
    case TSmtpState::kAuthLoginPass: return "AUTH LOGIN PASSWORD";
    case TSmtpState::kAuthOAuth: return "AUTH OAUTH";
    case TSmtpState::kAuthOAuthResponse: return "AUTH OAUTH RESPONSE";
    case TSmtpState::kAuthOAuthAbort: return "AUTH OAUTH ABORT";
    case TSmtpState::kReady: return "READY";
    case TSmtpState::kRset: return "RSET";
    case TSmtpState::kMail: return "MAIL";
    case TSmtpState::kRcpt: return "RCPT";
    case TSmtpState::kData: return "DATA";
    case TSmtpState::kBody: return "BODY";
    case TSmtpState::kEom: return "EOM";
    case TSmtpState::kQuit: return "QUIT";
    case TSmtpState::kClosed: return "CLOSED";
  }
  return "?";
}

TmsSMTP::TmsSMTP() {
  DefaultPort = 25;
  LookupService = "smtp";
  // The greeting's name is looked up while the message is built and the
  // connection made.
  StartCanonicalNameLookup();
}

void TmsSMTP::Send() {
  accepted_ = false;
  failedState_ = TSmtpState::kClosed;
  failedCode_ = 0;
  rcptReplies_.clear();
  // Where the session stood when it failed, before the goodbye moves on.
  auto noteFailure = [this] {
    failedState_ = state_;
    failedCode_ = replyCode_;
  };
  flags_ &= ~kTlsInClear;
  // A link left open is used again only when it was kept for that, at rest
  // after an accepted message; any other is closed.
  bool reuse = KeepOpen && ReadyForMore();
  if (Connected() && !reuse) Close();
  reused_ = reuse;
  replaced_ = false;
  auto startOver = [this, &reuse] {
    AddTranscript("[the kept connection is gone; sending on a new one]");
    Close();
    reuse = false;
    replaced_ = true;
  };
  for (;;) {
    try {
      if (!reuse) {
        Connect();
        messagesOnConnection_ = 0;
      }
      resetFirst_ = reuse;
      SendMessage();
      break;
    } catch (const ThreadCancelled&) {
      // A cancelled thread unwinds without talking to the server again.
      Close();
      throw;
    } catch (const ETlsError&) {
      // A kept TLS connection that broke is gone like any other.
      if (reuse && !textSent_) {
        startOver();
        continue;
      }
      noteFailure();
      // Opportunistic TLS: a handshake that failed is tried once more with
      // no TLS at all, the way a relay that merely offers TLS expects.
      const bool retry = state_ == TSmtpState::kTls && Tls == TTlsMode::kOpportunistic && !Has(kTlsInClear);
      if (!retry) {
        SayGoodbye();
        throw;
      }
      Close();
      flags_ |= kTlsInClear;
      AddTranscript("[retrying in the clear after the failed TLS handshake]");
    } catch (const std::exception& e) {
      // A kept connection the server dropped (or is dropping) while it
      // waited: the message goes on a new one, and nothing of it was sent.
      if (reuse && !textSent_ && ConnectionWasGone(e)) {
        startOver();
        continue;
      }
      noteFailure();
      SayGoodbye();
      throw;
    } catch (...) {
      noteFailure();
      SayGoodbye();
      throw;
    }
  }
  ++messagesOnConnection_;
  if (!KeepOpen) SayGoodbye();
}

bool TmsSMTP::ReadyForMore() const { return Connected() && state_ == TSmtpState::kReady && messagesOnConnection_ > 0; }

bool TmsSMTP::ConnectionWasGone(const std::exception& e) const {
  if (dynamic_cast<const ESocketError*>(&e) || dynamic_cast<const ETimedOutError*>(&e)) return true;
  // 421: the server is closing the channel (RFC 5321 3.8), whatever the
  // command; a refused RSET leaves the session unusable.
  return replyCode_ == 421 || (state_ == TSmtpState::kRset && replyCode_ != 0);
}

std::string TmsSMTP::ConnectionKey() const {
  // Fields joined with a NUL, which none of them can hold.
  const char sep = '\0';
  std::string key = Server;
  for (const std::string& part : {std::to_string(DefaultPort), std::to_string(static_cast<int>(Tls)), CAFile, User,
                                  Password, std::to_string(static_cast<int>(AuthMethod)),
                                  std::string(AllowPlainAuth ? "1" : "0"), HeloName, std::string(UseHelo ? "1" : "0")})
    key += sep + part;
  return key;
}

void TmsSMTP::SayGoodbye() {
  try {
    Disconnect();
  } catch (const ThreadCancelled&) {
    // Cancelled while saying goodbye: the outcome is known, the thread
    // learns of its cancellation at its next wait.
  } catch (const Exception&) {
  }
  Close();
}

void TmsSMTP::Open() {
  CheckServer();
  ResetState();
  if (Tls == TTlsMode::kImplicit) {
    LookupService = "submissions";
    if (DefaultPort == 25) DefaultPort = kImplicitTlsPort;
  } else {
    LookupService = "smtp";
  }
  TagSocket::Open();
}

void TmsSMTP::Login() {
  ConnectSocket();
  // The flags of what was asked for; kTlsInClear lives through one Send.
  flags_ &= kTlsInClear;
  if (Tls == TTlsMode::kImplicit) flags_ |= kTlsImplicit | kTlsRequired | kTlsVerify;
  if (Tls == TTlsMode::kRequired) flags_ |= kTlsWanted | kTlsRequired | kTlsVerify;
  if (Tls == TTlsMode::kOpportunistic && !Has(kTlsInClear)) flags_ |= kTlsWanted;
  if (!User.empty()) flags_ |= kAuthWanted;
  if (AllowPlainAuth) flags_ |= kAuthInClear;
  if (UseHelo) flags_ |= kHeloOnly;
  sizeLimit_ = 0;
  token_.clear();
  tokenRefreshed_ = false;
  greetingName_ = !HeloName.empty() ? HeloName : FullLocalName();
  if (greetingName_.empty()) greetingName_ = LocalAddressLiteral();
  state_ = TSmtpState::kConnected;
  Run(Has(kTlsImplicit) ? TSmtpState::kTls : TSmtpState::kBanner, TSmtpState::kReady);
}

void TmsSMTP::Logout() {
  PumpMessages();
  Run(TSmtpState::kQuit, TSmtpState::kClosed);
}

void TmsSMTP::Run(TSmtpState first, TSmtpState until) {
  // The reply to the end of data may come late (RFC 5321 4.5.3.2.6).
  auto reply = [this] {
    return state_ == TSmtpState::kEom ? ReadReply(std::max(TimeOut(), kEndOfDataSeconds)) : ReadReply();
  };
  for (TSmtpState next = first;; next = OnReply(reply())) {
    // The message text is the caller's to send (SendData).
    if (next == until && until == TSmtpState::kBody) return;
    Enter(next);
    if (next == until) return;
  }
}

void TmsSMTP::Enter(TSmtpState state) {
  AddTranscript(std::string("[") + SmtpStateName(state_) + " -> " + SmtpStateName(state) + "]");
  state_ = state;
  replyCode_ = 0;
  switch (state) {
    case TSmtpState::kConnected:
    case TSmtpState::kBanner:  // the server speaks first
    case TSmtpState::kReady:
    case TSmtpState::kClosed: return;
    case TSmtpState::kTls: {
      TTlsOptions options;
      options.verify = Has(kTlsVerify);
      options.caFile = CAFile;
      options.peerName = HostPart();
      options.sessionKey = HostPart() + ":" + std::to_string(Port());
      StartTls(options);
      flags_ |= kTlsActive;
      if (TlsResumed()) AddTranscript("[TLS session resumed]");
      // Implicit TLS: the greeting comes now. After STARTTLS the server
      // forgets what was said before (RFC 3207): greet again.
      if (Has(kTlsImplicit)) return Enter(TSmtpState::kBanner);
      flags_ &= ~kExtensions;
      return Enter(Has(kHeloOnly) ? TSmtpState::kHelo : TSmtpState::kEhlo);
    }
    case TSmtpState::kEhlo: return SendLine("EHLO " + greetingName_);
    case TSmtpState::kHelo: return SendLine("HELO " + greetingName_);
    case TSmtpState::kHeloBare: return SendLine("HELO");
    case TSmtpState::kStartTls: return SendLine("STARTTLS");
    case TSmtpState::kAuthPlain:
      return SendSecretLine("AUTH PLAIN " + EncodeBase64(std::string(1, '\0') + User + '\0' + Password),
                            "AUTH PLAIN ****");
    case TSmtpState::kAuthLogin: return SendLine("AUTH LOGIN");
    case TSmtpState::kAuthLoginUser: return SendSecretLine(EncodeBase64(User), "****");
    case TSmtpState::kAuthLoginPass: return SendSecretLine(EncodeBase64(Password), "****");
    case TSmtpState::kAuthOAuth: {
      if (token_.empty() && TokenSource) token_ = TokenSource(false);
      if (token_.empty()) throw ESmtpSessionError("No access token for " + User + " at " + HostPart());
      const std::string command =
          std::string("AUTH ") + (oauthMechanism_ == TAuthMethod::kXOAuth2 ? "XOAUTH2" : "OAUTHBEARER");
      const std::string line = command + " " + EncodeBase64(OAuthResponse());
      oauthResponseSent_ = line.size() + 2 <= kCommandLineMax;
      if (oauthResponseSent_) return SendSecretLine(line, command + " ****");
      return SendLine(command);
    }
    case TSmtpState::kAuthOAuthResponse:
      oauthResponseSent_ = true;
      return SendSecretLine(EncodeBase64(OAuthResponse()), "****");
    case TSmtpState::kAuthOAuthAbort:
      // The client's answer to an error challenge: an empty response for
      // XOAUTH2, a single %x01 for OAUTHBEARER (RFC 7628 3.2.3).
      return SendLine(oauthMechanism_ == TAuthMethod::kXOAuth2 ? "" : "AQ==");
    case TSmtpState::kRset:
    case TSmtpState::kMail:
    case TSmtpState::kRcpt:
    case TSmtpState::kData: return SendLine(EnvelopeLine(state));
    case TSmtpState::kBody: {
      textSent_ = true;
      // Written straight into the connection, block by block.
      TSocketDataWriter data(*this, TStreamMode::smDotStuffed, messageSize_);
      messageText_->WriteTo(*MailMessage, data);
      data.Finish();
      return Enter(TSmtpState::kEom);
    }
    case TSmtpState::kEom:
      // The end-of-data line follows the message's own last line end; only
      // a text without one gets it here, so no empty line is added.
      if (!messageText_ || !messageText_->EndsWithLineBreak()) SendLine("", true);
      return SendLine(".");
    case TSmtpState::kQuit: return SendLine("QUIT");
  }
}

std::string TmsSMTP::EnvelopeLine(TSmtpState state) const {
  switch (state) {
    case TSmtpState::kRset: return "RSET";
    case TSmtpState::kMail: {
      // The null reverse path is "<>" as it stands.
      const std::string& sender = MailMessage->Sender().Address();
      std::string line = "MAIL FROM:<" + (sender == kNullPath ? std::string() : sender) + ">";
      if (Has(kExtSize)) line += " SIZE=" + std::to_string(messageSize_);
      if (Has(kBody8Bit) && Has(kExt8BitMime)) line += " BODY=8BITMIME";
      if (messageText_ && messageText_->Utf8Headers() && Has(kExtSmtpUtf8)) line += " SMTPUTF8";
      if (Has(kExtDsn) && !DsnRet.empty()) line += " RET=" + DsnRet;
      if (Has(kExtDsn) && !DsnEnvId.empty()) line += " ENVID=" + XText(DsnEnvId);
      return line;
    }
    case TSmtpState::kRcpt: {
      std::string line = "RCPT TO:<" + recipients_[nextRecipient_] + ">";
      if (Has(kExtDsn) && !DsnNotify.empty())
        line += " NOTIFY=" + DsnNotify + " ORCPT=rfc822;" + XText(recipients_[nextRecipient_]);
      return line;
    }
    case TSmtpState::kData: return "DATA";
    default: return std::string();
  }
}

void TmsSMTP::RunPipelined(bool reset) {
  // RFC 2920: RSET, MAIL and every RCPT may go in one group, DATA last.
  std::vector<TSmtpState> group;
  if (reset) group.push_back(TSmtpState::kRset);
  group.push_back(TSmtpState::kMail);
  group.insert(group.end(), recipients_.size(), TSmtpState::kRcpt);
  group.push_back(TSmtpState::kData);
  std::vector<std::string> lines;
  for (TSmtpState s : group) {
    lines.push_back(EnvelopeLine(s));
    if (s == TSmtpState::kRcpt) ++nextRecipient_;
  }
  nextRecipient_ = 0;
  AddTranscript("[pipelining " + std::to_string(group.size()) + " commands]");
  SendLines(lines);
  // The replies, in the order of the commands, judged as one at a time
  // would be. After a refusal the rest of the group's replies are read, so
  // the goodbye gets its own; a DATA that was taken all the same leaves the
  // session in the text, which only closing ends.
  size_t answered = 0;
  try {
    for (TSmtpState s : group) {
      AddTranscript(std::string("[") + SmtpStateName(state_) + " -> " + SmtpStateName(s) + "]");
      state_ = s;
      replyCode_ = 0;
      ++answered;
      OnReply(ReadReply());
    }
  } catch (const Exception&) {
    const int32_t code = replyCode_;
    try {
      for (; answered < group.size(); ++answered)
        if (ReplyClass(ReadReply()) == 3) Close();
    } catch (const Exception&) {
      // The refusal stands; the session is closed by the goodbye.
    }
    replyCode_ = code;
    throw;
  }
}

TSmtpState TmsSMTP::OnReply(int32_t code) {
  const int cls = ReplyClass(code);
  replyCode_ = code;
  switch (state_) {
    case TSmtpState::kRset:
      if (cls != 2) Refuse(LastReply());
      return TSmtpState::kMail;
    case TSmtpState::kBanner:
      if (cls != 2) Refuse(LastReply());
      return Has(kHeloOnly) ? TSmtpState::kHelo : TSmtpState::kEhlo;
    case TSmtpState::kEhlo:
      if (cls == 5) return TSmtpState::kHelo;  // RFC 5321 3.2: an older server
      if (cls != 2) Refuse(LastReply());
      ReadExtensions();
      return AfterGreeting();
    case TSmtpState::kHelo:
      // Some old servers take only a HELO without a name.
      if (cls == 5) return TSmtpState::kHeloBare;
      [[fallthrough]];
    case TSmtpState::kHeloBare:
      if (cls != 2) Refuse(LastReply());
      flags_ &= ~kExtensions;
      return AfterGreeting();
    case TSmtpState::kStartTls:
      if (cls == 2) return TSmtpState::kTls;
      if (Has(kTlsRequired)) Refuse(LastReply());
      flags_ &= ~kTlsWanted;  // opportunistic: go on in the clear
      return AfterGreeting();
    case TSmtpState::kAuthPlain:
    case TSmtpState::kAuthLoginPass:
      if (code != 235) Refuse(LastReply());
      flags_ |= kAuthDone;
      return AfterGreeting();
    case TSmtpState::kAuthOAuth:
    case TSmtpState::kAuthOAuthResponse:
      if (code == 235) {
        flags_ |= kAuthDone;
        return AfterGreeting();
      }
      // 334 before the response was sent asks for it; after, it is the
      // server's error challenge.
      if (code == 334) return oauthResponseSent_ ? TSmtpState::kAuthOAuthAbort : TSmtpState::kAuthOAuthResponse;
      // Only a refused credential is worth a new token (not, say, 504).
      if (code != 535) Refuse(LastReply());
      return RetryOAuth();
    case TSmtpState::kAuthOAuthAbort:
      if (code == 235) {
        flags_ |= kAuthDone;
        return AfterGreeting();
      }
      return RetryOAuth();
    case TSmtpState::kAuthLogin:
      if (code != 334) Refuse(LastReply());
      return TSmtpState::kAuthLoginUser;
    case TSmtpState::kAuthLoginUser:
      if (code != 334) Refuse(LastReply());
      return TSmtpState::kAuthLoginPass;
    case TSmtpState::kMail:
      // A relay that wants a login or TLS first is set up wrongly: temporary.
      if (cls != 2) Refuse(LastReply(), cls == 5 && !IsLoginRefusal(code));
      return NextRecipient();
    case TSmtpState::kRcpt: {
      const std::string address = recipients_[nextRecipient_];
      rcptReplies_[nextRecipient_].code = code;
      rcptReplies_[nextRecipient_++].reply = LastReply();
      if (cls == 2) {
        ++acceptedRecipients_;
      } else {
        bool proceed = true;
        if (OnAddressRejected) OnAddressRejected(*this, address, LastReply(), proceed);
        if (!proceed) Refuse(LastReply());
        RefusedRecipients.push_back(address + " " + LastReply());
        // 552 to RCPT is temporary (RFC 5321 4.5.3.1.10).
        if (cls != 5 || code == 552 || IsLoginRefusal(code)) refusedForGood_ = false;
      }
      const TSmtpState next = NextRecipient();
      // Nobody left to send to: no DATA.
      if (next == TSmtpState::kData && acceptedRecipients_ == 0) Refuse(LastReply(), refusedForGood_);
      return next;
    }
    case TSmtpState::kData:
      if (cls != 3) Refuse(LastReply(), cls == 5);
      return TSmtpState::kBody;
    case TSmtpState::kEom:
      if (cls != 2) Refuse(LastReply(), cls == 5);
      accepted_ = true;
      return TSmtpState::kReady;
    case TSmtpState::kQuit:
      if (cls != 2) Refuse(LastReply());
      return TSmtpState::kClosed;
    default: break;
  }
  Refuse(LastReply());
}

void TmsSMTP::Refuse(const std::string& text, bool permanent) {
  if (permanent) throw EPermanentError(text);
  throw EServerError(text);
}

void TmsSMTP::ReadExtensions() {
  flags_ = (flags_ & ~kExtensions) | kExtended;
  sizeLimit_ = 0;
  const std::vector<std::string>& lines = ReplyLines();
  // The first line greets; each later one names an extension and its values.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() < 5) continue;
    const std::string ext = UpperCase(Trim(lines[i].substr(4)));
    const std::string keyword = ext.substr(0, ext.find_first_of(" ="));
    const std::string values = " " + (keyword.size() < ext.size() ? ext.substr(keyword.size() + 1) : "") + " ";
    if (keyword == "STARTTLS") flags_ |= kExtStartTls;
    if (keyword == "8BITMIME") flags_ |= kExt8BitMime;
    if (keyword == "SMTPUTF8") flags_ |= kExtSmtpUtf8;
    if (keyword == "DSN") flags_ |= kExtDsn;
    if (keyword == "PIPELINING") flags_ |= kExtPipelining;
    if (keyword == "SIZE") {
      flags_ |= kExtSize;
      sizeLimit_ = SizeValue(Trim(values));
    }
    if (keyword == "AUTH") {
      if (values.find(" PLAIN ") != std::string::npos) flags_ |= kExtAuthPlain;
      if (values.find(" LOGIN ") != std::string::npos) flags_ |= kExtAuthLogin;
      if (values.find(" XOAUTH2 ") != std::string::npos) flags_ |= kExtAuthXOAuth2;
      if (values.find(" OAUTHBEARER ") != std::string::npos) flags_ |= kExtAuthOAuthBearer;
    }
  }
}

TSmtpState TmsSMTP::AfterGreeting() {
  if (Has(kTlsWanted) && !Has(kTlsActive)) {
    if (Has(kExtStartTls)) return TSmtpState::kStartTls;
    if (Has(kTlsRequired)) throw ETlsError("STARTTLS not offered by " + HostPart());
  }
  if (Has(kTlsRequired) && !Has(kTlsActive)) throw ETlsError("STARTTLS not offered by " + HostPart());
  if (Has(kAuthWanted) && !Has(kAuthDone)) {
    if (!Has(kTlsActive) && !Has(kAuthInClear))
      throw ESmtpSessionError("AUTH for " + User + " at " + HostPart() +
                              " refused without TLS (AllowPlainAuth is not 1)");
    // The chosen mechanism is tried whether offered or not: the server's
    // refusal says more than a guess of ours.
    switch (AuthMethod) {
      case TAuthMethod::kPlain: return TSmtpState::kAuthPlain;
      case TAuthMethod::kLogin: return TSmtpState::kAuthLogin;
      case TAuthMethod::kXOAuth2:
      case TAuthMethod::kOAuthBearer: oauthMechanism_ = AuthMethod; return TSmtpState::kAuthOAuth;
      case TAuthMethod::kBestForToken:
        if (Has(kExtAuthOAuthBearer) || Has(kExtAuthXOAuth2)) {
          oauthMechanism_ = Has(kExtAuthOAuthBearer) ? TAuthMethod::kOAuthBearer : TAuthMethod::kXOAuth2;
          return TSmtpState::kAuthOAuth;
        }
        throw ESmtpSessionError(HostPart() + " offers no AUTH mechanism for an access token (OAUTHBEARER, XOAUTH2)");
      case TAuthMethod::kBestForPassword: break;
    }
    if (Has(kExtAuthPlain)) return TSmtpState::kAuthPlain;
    if (Has(kExtAuthLogin)) return TSmtpState::kAuthLogin;
    throw ESmtpSessionError(HostPart() + " offers no AUTH mechanism the client knows (PLAIN, LOGIN)");
  }
  return TSmtpState::kReady;
}

std::string TmsSMTP::OAuthResponse() const {
  // Fields end with ^A (kept apart from the next letter, which would read
  // as a hex digit of the escape).
  const std::string ctrlA = "\x01";
  if (oauthMechanism_ == TAuthMethod::kXOAuth2) return "user=" + User + ctrlA + "auth=Bearer " + token_ + ctrlA + ctrlA;
  return "n,a=" + Gs2Name(User) + "," + ctrlA + "host=" + HostPart() + ctrlA + "port=" + std::to_string(Port()) +
         ctrlA + "auth=Bearer " + token_ + ctrlA + ctrlA;
}

TSmtpState TmsSMTP::RetryOAuth() {
  // A refused token may have expired early or been revoked: one new token
  // and one more try in the same session; then the refusal stands.
  if (tokenRefreshed_ || !TokenSource) Refuse(LastReply());
  tokenRefreshed_ = true;
  const std::string refusal = LastReply();
  std::string fresh = TokenSource(true);
  if (fresh.empty()) Refuse(refusal);
  token_ = std::move(fresh);
  AddTranscript("[login refused; trying once more with a new access token]");
  return TSmtpState::kAuthOAuth;
}

TSmtpState TmsSMTP::NextRecipient() {
  return nextRecipient_ < recipients_.size() ? TSmtpState::kRcpt : TSmtpState::kData;
}

void TmsSMTP::SendMessage() {
  if (!MailMessage) RaiseError(kMsgNoMailMessage);
  MailMessage->Validate();
  textSent_ = false;
  struct Release {
    const TComposedText*& text;
    ~Release() { text = nullptr; }
  } release{messageText_};

  if (OnPrepare) OnPrepare(*this);
  // The text is written for this server: without 8BITMIME or SMTPUTF8 its
  // 8-bit parts and header fields are re-encoded. The text the message
  // kept from an earlier server goes again where this one can take it.
  MailMessage->SetRelayOffers({Has(kExt8BitMime), Has(kExtSmtpUtf8)});
  messageText_ = &MailMessage->ComposedText();
  SendEnvelope();
  SendData();
  if (OnMailSent) OnMailSent(*this);
}

void TmsSMTP::SendEnvelope() {
  if (!MailMessage) RaiseError(kMsgNoMailMessage);
  if (OnSending) OnSending(*this);
  // 8-bit bytes left in the text are announced where the server takes them.
  flags_ &= ~kBody8Bit;
  messageSize_ = 0;
  if (messageText_) {
    messageSize_ = messageText_->Size();
    if (messageText_->HighBytes()) flags_ |= kBody8Bit;
  }
  if (Has(kExtSize) && sizeLimit_ > 0 && messageSize_ > sizeLimit_)
    throw ESmtpSessionError("Message of " + std::to_string(messageSize_) + " bytes exceeds the limit of " +
                            std::to_string(sizeLimit_) + " bytes of " + HostPart() + " (SIZE)");
  recipients_.clear();
  nextRecipient_ = 0;
  acceptedRecipients_ = 0;
  refusedForGood_ = true;
  RefusedRecipients.clear();
  rcptReplies_.clear();
  for (const TmsAddressList* list : {&MailMessage->Recipients(), &MailMessage->CC(), &MailMessage->BCC()})
    for (int i = 0; i < list->Count(); ++i) {
      const std::string& address = list->Items(i).Address();
      if (SkipRecipients.count(address)) continue;
      recipients_.push_back(address);
      rcptReplies_.push_back({address, 0, {}});
    }
  state_ = TSmtpState::kReady;
  // An empty sender is the null reverse-path: MAIL FROM:<>.
  if (Has(kExtPipelining))
    RunPipelined(resetFirst_);
  else
    Run(resetFirst_ ? TSmtpState::kRset : TSmtpState::kMail, TSmtpState::kBody);
  resetFirst_ = false;
}

void TmsSMTP::SendData() {
  // The text exists only while SendMessage runs.
  if (!MailMessage || !messageText_) RaiseError(kMsgNoMailMessage);
  Run(TSmtpState::kBody, TSmtpState::kReady);
}

}  // namespace tw
