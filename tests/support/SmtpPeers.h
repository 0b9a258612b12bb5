// SMTP peers for tests, all on loopback ports the kernel picks:
//
// ScriptedSmtpServer: a server of our own that plays one script of expected
// commands and canned replies per connection and records what it received.
// It can send a multi-line reply, raw bytes, stall, close, and turns away
// connections beyond its scripts.
//
// AiosmtpdServer: a real SMTP server (Debian's python3-aiosmtpd, run by
// /usr/bin/python3 with tests/support/smtp_store.py) that stores every
// message it accepts, envelope and data, where the test can read it. The
// process is stopped by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"

namespace tw::test {

struct SmtpStep {
  enum class Kind {
    kSay,       // send `text` (lines split at "\n", each sent with CR LF)
    kRaw,       // send `text` as it is
    kExpect,    // read a command line; it must begin with `expect`; then say `text`
    kData,      // read message data up to the line "."; then say `text`
    kAnyBytes,  // read whatever the client sends next (a TLS hello, say); then send `text` as it is
    kStall,     // answer nothing more; hold the connection until the client closes it
    kPause,     // wait `text` milliseconds (a slow relay), then go on
    kClose,     // close the connection
  };
  Kind kind;
  std::string expect;
  std::string text;
};

// Script building blocks.
SmtpStep Say(std::string reply);
SmtpStep Raw(std::string bytes);
SmtpStep Expect(std::string prefix, std::string reply);
SmtpStep Data(std::string reply);
SmtpStep AnyBytes(std::string bytes);
SmtpStep Stall();
SmtpStep Pause(int milliseconds);
SmtpStep CloseConnection();

using SmtpScript = std::vector<SmtpStep>;

// The whole accepted dialogue for one message with `recipients` RCPT
// commands: greeting, EHLO (answered without extensions), MAIL, RCPT..., DATA,
// the data, QUIT.
SmtpScript AcceptingScript(int recipients);

struct SmtpSession {
  std::vector<std::string> commands;    // every line read outside the data, without CR LF
  std::vector<std::string> data;        // each message's data as on the wire, without the final ".\r\n"
  std::vector<std::string> mismatches;  // lines that did not match the script, and reads past its end
  bool ended = false;                   // the client closed, or the script closed the connection
};

class ScriptedSmtpServer {
 public:
  // Connection i plays scripts[i]; connections beyond them are closed at
  // once. The server listens on the loopback address `bindAddress` ("::1"
  // for IPv6); it throws std::runtime_error when it cannot.
  explicit ScriptedSmtpServer(std::vector<SmtpScript> scripts, const std::string& bindAddress = "127.0.0.1",
                              uint16_t port = 0);
  explicit ScriptedSmtpServer(SmtpScript script) : ScriptedSmtpServer(std::vector<SmtpScript>{std::move(script)}) {}
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>", the form of a Server property.
  std::string Address() const;

  // Waits up to timeoutMs until `count` sessions have ended; false on time-out.
  bool WaitSessions(size_t count, int timeoutMs = 5000);
  // A copy of the records so far.
  std::vector<SmtpSession> Sessions();
  // The record of one connection (empty when it has not happened).
  SmtpSession Session(size_t index);

 private:
  void Serve();
  void Play(int fd, const SmtpScript& script, size_t index);

  std::vector<SmtpScript> scripts_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::string bindAddress_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SmtpSession> sessions_;
  std::thread thread_;
};

// A loopback port nothing listened on when it was found (bound once, then
// released), for a server started next that retries on another port when
// it cannot bind this one. A test that needs refused connections takes a
// RefusingPort: a port merely found free can be taken by another test's
// server before the connection is tried.
uint16_t UnusedLoopbackPort();

// A loopback port that refuses every connection for as long as the object
// lives: a socket is bound to it and never listens, so no other server can
// bind the port meanwhile and a connection gets a reset at once.
class RefusingPort {
 public:
  RefusingPort();  // throws std::runtime_error when no port can be bound
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Gives the port up, for a server of the test's own to take it.
  void Release() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

struct StoredMessage {
  std::string mailFrom;
  std::vector<std::string> rcptTos;
  std::string content;  // the data as received, dots restored, without the final "."
};

// A self-signed test certificate made with `openssl req` in `folder`, for
// the DNS names and IP addresses in `altNames` ("DNS:localhost,IP:127.0.0.1").
// The certificate file is also the CA file that trusts it. Throws
// std::runtime_error when openssl fails.
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
};
TestCertificate MakeTestCertificate(const std::string& folder, const std::string& name, const std::string& altNames);

// How an AiosmtpdServer runs (the options of tests/support/smtp_store.py).
struct AiosmtpdOptions {
  std::string tls = "none";  // "none", "starttls" or "implicit"
  std::string certFile, keyFile;
  bool requireStartTls = false;
  std::string auth;         // "USER:PASSWORD": AUTH over TLS, required for MAIL
  std::string authExclude;  // a mechanism not offered ("PLAIN")
  std::string oauth;        // "USER:TOKENS-FILE": XOAUTH2 and OAUTHBEARER over TLS, checking the tokens
  std::string replies;      // a JSON file of replies per recipient and attempt (see smtp_store.py)
};

// A server with TLS ("starttls" or "implicit") on the certificate.
AiosmtpdOptions TlsServerOptions(const std::string& tls, const TestCertificate& cert);

// Starts /usr/bin/python3 tests/support/<script> with `args`, a server that
// prints its port once it listens; returns the port and sets `pid`. On
// failure removes `folder` and throws std::runtime_error.
uint16_t StartPythonServer(const std::string& script, std::vector<std::string> args, const std::string& folder,
                           pid_t& pid);

class AiosmtpdServer {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  AiosmtpdServer() : AiosmtpdServer(AiosmtpdOptions{}) {}
  explicit AiosmtpdServer(const AiosmtpdOptions& options);
  ~AiosmtpdServer();
  AiosmtpdServer(const AiosmtpdServer&) = delete;
  AiosmtpdServer& operator=(const AiosmtpdServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const;
  pid_t Pid() const { return pid_; }
  // Where the messages are stored, and sni.txt: the host name each TLS
  // client sent in its hello, one line each.
  const std::string& Folder() const { return folder_; }

  // Waits up to timeoutMs until at least `count` messages are stored and
  // returns all stored so far, in arrival order.
  std::vector<StoredMessage> WaitMessages(size_t count, int timeoutMs = 10000);
  // How often RCPT named this address so far, accepted or not.
  int RcptCount(const std::string& address) const;
  // How many connections greeted it with EHLO so far.
  int Connections() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The fake OAuth2 provider of tests/support/oauth_provider.py: an HTTPS
// token endpoint (with the authorization and device endpoints) on the test
// certificate. Its state folder holds the client, the refresh token it
// accepts, the access tokens it issued (`Tokens()`, the file an
// AiosmtpdOptions::oauth server checks) and grants.log.
class OAuthProvider {
 public:
  // `secret` "-" for a public client.
  OAuthProvider(const TestCertificate& cert, const std::string& clientId, const std::string& secret,
                const std::string& refreshToken);
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  // "https://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  const std::string& Folder() const { return folder_; }
  std::string Tokens() const { return folder_ + "/tokens"; }
  // The lines of grants.log.
  std::vector<std::string> Grants() const;
  // The refresh token it accepts now.
  std::string RefreshToken() const;
  // Every access and refresh token it has issued or accepted.
  std::vector<std::string> IssuedSecrets() const;
  void SetLifetime(int seconds);
  void SetRotation(bool on);
  // Voids every access token issued so far, as a provider's revocation does.
  void RevokeAccessTokens();

 private:
  std::string folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> refreshTokens_;
};

}  // namespace tw::test
