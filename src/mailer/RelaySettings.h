// The SMTP settings of each relay, from the settings store: the values
// directly under the service's key are the defaults for every relay, and a
// key "Relays\<host>" below it holds a relay's own (TLS, CAFile, User,
// Password, PasswordFile, AllowPlainAuth, HeloName, Greeting). The command
// line of tarnwick-queue may replace any of them for every relay.
//
// Secrets: a password comes from PasswordFile, a file its owner alone may
// read, read at each send. A Password value in the store is used only when
// the settings file itself is its owner's alone; otherwise it is refused
// (Refusals() gives the texts for the event log) and a send that needs it
// fails saying why. No text made here ever holds a password.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "mailer/OAuthTokens.h"
#include "transport/SmtpClient.h"

namespace tw {

class TRegistry;

// The service's settings key, with the trailing "\" the configuration tool writes.
inline constexpr const char* kServiceSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\";

// A relay setting cannot be used; the text names the setting or file and why.
TW_DECLARE_EXCEPTION(ERelaySettingError, Exception);

// One layer of settings: the defaults, a relay's key, or the command line.
// A value that is not set leaves the one below it in force.
struct TRelayValues {
  std::optional<std::string> tls;  // "Off", "Opportunistic", "Required", "Implicit"
  std::optional<std::string> caFile;
  std::optional<std::string> user;
  std::optional<std::string> password;  // from the store, once accepted
  std::optional<std::string> passwordFile;
  std::optional<bool> allowPlainAuth;
  std::optional<std::string> heloName;
  std::optional<std::string> greeting;  // "EHLO" or "HELO"
  std::optional<std::string> host;      // a relay profile's host list ("Host")
  // The OAuth2 login; taken from a relay's own key only.
  std::optional<std::string> authMethod;  // "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER" or "" (the best offered)
  std::optional<std::string> tokenCommand;
  std::optional<uint32_t> tokenTimeout;  // seconds
  std::optional<std::string> oauthTokenUrl;
  std::optional<std::string> oauthClientId;
  std::optional<std::string> oauthClientSecretFile;
  std::optional<std::string> oauthRefreshTokenFile;
  std::optional<std::string> oauthAuthorizeUrl;
  std::optional<std::string> oauthDeviceUrl;
  std::optional<std::string> oauthScope;
  std::string passwordRefused;  // why the store's Password was refused; empty when it was not
  std::string where;            // the key the values came from, for error texts
};

// The settings for one relay, every layer applied.
struct TRelaySettings {
  std::string host;
  TTlsMode tls = TTlsMode::kOpportunistic;
  std::string caFile;
  std::string user;
  std::string passwordFile;
  bool allowPlainAuth = false;
  std::string heloName;
  bool heloGreeting = false;
  // Either the store's accepted password or the reason it was refused.
  std::optional<std::string> storedPassword;
  std::string passwordRefused;
  // The login: a password (PasswordFile, Password) for PLAIN and LOGIN, an
  // access token (TokenCommand, or the built-in refresh with OAuthTokenUrl)
  // for XOAUTH2 and OAUTHBEARER.
  TAuthMethod authMethod = TAuthMethod::kBestForPassword;
  std::string relayKey;  // the relay key these came from ("Relays\<name>"), or the defaults' key
  std::string tokenCommand;
  uint32_t tokenTimeout = 0;  // seconds; For gives the table's default when none is set
  std::string oauthTokenUrl;
  std::string oauthClientId;
  std::string oauthClientSecretFile;
  std::string oauthRefreshTokenFile;
  std::string oauthAuthorizeUrl;
  std::string oauthDeviceUrl;
  std::string oauthScope;
};

// "Off", "Opportunistic", "Required" or "Implicit" (any case); nothing for another text.
std::optional<TTlsMode> ParseTlsMode(const std::string& text);

class TRelayTable {
 public:
  TRelayTable() = default;
  // Reads the defaults and every relay key of the store. Unreadable or
  // mistyped values count as not set.
  static TRelayTable Read(const TRegistry& store);

  // The settings for a host (its name as in the host list, without the
  // port), with `overrides` above everything stored. With a `profile`, the
  // relay key of that name stands in for the host's own key: a profile
  // holds one sender's TLS and login for every host of its list. Raises
  // ERelaySettingError for a TLS or Greeting value it does not know.
  TRelaySettings For(const std::string& host, const TRelayValues& overrides = {},
                     const std::string& profile = {}) const;

  // Whether a key "Relays\<name>" exists (any case).
  bool HasRelay(const std::string& name) const;
  // Its "Host" value, trimmed; empty when it has none or there is no key.
  std::string HostOf(const std::string& name) const;

  // The event texts of passwords refused while reading.
  const std::vector<std::string>& Refusals() const { return refusals_; }

 private:
  TRelayValues defaults_;
  std::map<std::string, TRelayValues> relays_;  // by lower-case host name
  std::vector<std::string> refusals_;
};

// Puts the settings into the SMTP client, reading the password file when
// there is a user and the login takes a password; a token is asked for
// (TokenCommand or the built-in refresh) only when the login starts. Raises
// ERelaySettingError when the password cannot be had (naming the file or
// the refused value and the reason), or the login's settings do not fit.
void ApplyRelaySettings(const TRelaySettings& settings, TmsSMTP& smtp);

// The built-in refresh's settings of a relay login.
TOAuthLogin OAuthLoginOf(const TRelaySettings& settings);

// The first line of a secret file its owner alone may read (a regular
// file of mode 0600, a link to one, or a pipe, read for at most ten
// seconds). `what` names it in errors ("PasswordFile ...
// of relay ..."). Raises ERelaySettingError when it cannot be used, is
// empty or is longer than maxBytes.
std::string ReadSecretFile(const std::string& path, const std::string& what, size_t maxBytes = 1024);

}  // namespace tw
