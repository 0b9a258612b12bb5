/*
 * Turns stored relay settings into a configured SMTP client. TRelayTable::Read takes one snapshot
 * of the store, holding a layer of defaults and one layer per relay key, and For then merges those
 * layers with the caller's overrides and rejects values it does not know. ApplyRelaySettings
 * copies the merged result into the client and, when a user is set, obtains the password or
 * installs a token source. Secret files are therefore opened when settings are applied, not when
 * the table is read. A password the store may not supply is carried along as a reason, and raises
 * an error only if a login turns out to need it.
 */
#include "mailer/RelaySettings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "mailer/KnownSettings.h"
#include "mailer/OAuthTokens.h"
#include "mailer/TokenCommand.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

constexpr int kSecretPipeWaitMs = 10000;  // for a secret pipe's writer
constexpr const char* kRelaysKey = "Relays";

// The mask drops the file type bits, so a regular file's 0100640 gives "0640". At most four octal
// digits remain, which fit the buffer.
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Nothing comes back for a missing value, another type or a failed read alike, so one bad entry
// falls through to the next layer instead of stopping the whole read. DWord and Flag keep the same
// rule.
std::optional<std::string> Text(const TRegistry& store, const std::string& key, const char* name) {
  try {
    auto v = store.ReadValue(key, name);
    if (v && (v->type == kRegSz || v->type == kRegExpandSz)) return v->text;
  } catch (const Exception&) {
  }
  return std::nullopt;
}

std::optional<uint32_t> DWord(const TRegistry& store, const std::string& key, const char* name) {
  try {
    auto v = store.ReadValue(key, name);
    if (v && v->type == kRegDWord) return v->dword;
  } catch (const Exception&) {
  }
  return std::nullopt;
}

// A number is true when it is not zero, and a string only when it trims to "1". Any other string,
// "yes" for example, is a set false and not an unset value, so it hides a true from a lower layer.
std::optional<bool> Flag(const TRegistry& store, const std::string& key, const char* name) {
  try {
    auto v = store.ReadValue(key, name);
    if (v && v->type == kRegDWord) return v->dword != 0;
    if (v && v->type == kRegSz) return Trim(v->text) == "1";
  } catch (const Exception&) {
  }
  return std::nullopt;
}

// The values of one key. A Password there is taken only when the settings
// file is its owner's alone, since producers read that file too.
TRelayValues ReadLayer(const TRegistry& store, const std::string& key, std::vector<std::string>& refusals) {
  TRelayValues v;
  // Set before the early return, so that even a layer without values can name its key in error
  // texts.
  v.where = key;
  // The store reads its file for each value: only the relay values the key
  // holds are read.
  bool any = false;
  // If the names cannot be listed, `any` stays false and the layer counts as empty.
  try {
    for (const std::string& name : store.ValueNames(key)) any = any || FindKnownSetting(name, true) != nullptr;
  } catch (const Exception&) {
  }
  if (!any) return v;
  v.tls = Text(store, key, "TLS");
  v.caFile = Text(store, key, "CAFile");
  v.user = Text(store, key, "User");
  v.passwordFile = Text(store, key, "PasswordFile");
  v.allowPlainAuth = Flag(store, key, "AllowPlainAuth");
  v.heloName = Text(store, key, "HeloName");
  v.greeting = Text(store, key, "Greeting");
  v.host = Text(store, key, "Host");
  v.authMethod = Text(store, key, "AuthMethod");
  v.tokenCommand = Text(store, key, "TokenCommand");
  v.tokenTimeout = DWord(store, key, "TokenTimeout");
  v.oauthTokenUrl = Text(store, key, "OAuthTokenUrl");
  v.oauthClientId = Text(store, key, "OAuthClientId");
  v.oauthClientSecretFile = Text(store, key, "OAuthClientSecretFile");
  v.oauthRefreshTokenFile = Text(store, key, "OAuthRefreshTokenFile");
  v.oauthAuthorizeUrl = Text(store, key, "OAuthAuthorizeUrl");
  v.oauthDeviceUrl = Text(store, key, "OAuthDeviceUrl");
  v.oauthScope = Text(store, key, "OAuthScope");
  // The password is kept only if no group or other permission bit is set on the settings file:
  // mode 0640 leaves 040 after the mask and is refused, 0600 leaves 0 and passes. A refusal is
  // stored in the layer, for the send that needs the password, and in `refusals`, for the table's
  // own list.
  if (auto password = Text(store, key, "Password")) {
    struct stat st {};
    if (::stat(store.Path().c_str(), &st) != 0) {
      v.passwordRefused = "Password in " + key + " refused: settings file " + store.Path() +
                          " cannot be checked: " + std::strerror(errno);
    } else if ((st.st_mode & 077) != 0) {
      v.passwordRefused = "Password in " + key + " refused: settings file " + store.Path() +
                          " may be read by others than its owner (mode " + ModeText(st.st_mode) +
                          "); use PasswordFile, or make the file mode 0600";
    } else {
      v.password = *password;
    }
    if (!v.passwordRefused.empty()) refusals.push_back(v.passwordRefused);
  }
  return v;
}

// The first layer that has the value wins, even when that value is an empty string: an empty User
// under a relay hides the default User. With none set, the result is the empty `bottom`. It
// returns a reference to one of its arguments, so these must outlive its use.
template <typename T>
const std::optional<T>& Pick(const std::optional<T>& top, const std::optional<T>& middle,
                             const std::optional<T>& bottom) {
  return top ? top : middle ? middle : bottom;
}

// The access token of a relay: from its TokenCommand, run at each login
// (a refused token is not asked for again: the command cannot know it was
// refused), or from the built-in refresh, which keeps it while it lasts.
std::function<std::string(bool)> TokenSourceFor(const TRelaySettings& settings) {
  if (!settings.tokenCommand.empty()) {
    const std::string where = "TokenCommand of " + settings.relayKey;
    // The command, timeout and name are captured by copy because the function is called at login,
    // when `settings` may be gone. A call with refresh set gets an empty string and does not run
    // the command.
    return [command = settings.tokenCommand, timeout = settings.tokenTimeout, where](bool refresh) {
      return refresh ? std::string() : TokenFromCommand(command, timeout, where);
    };
  }
  // Checked while the settings are being applied, so a login that does not fit fails before the
  // token source is ever called.
  const TOAuthLogin login = OAuthLoginOf(settings);
  CheckOAuthLogin(login);
  // The refused token tells the refresh whether another login has
  // already replaced it.
  auto last = std::make_shared<std::string>();
  // `last` is shared, so copies of this function all see the latest token. A plain call passes no
  // old token; a refresh passes the one handed out before.
  return [login, last](bool refresh) {
    *last = OAuthAccessToken(login, refresh ? *last : std::string(), refresh);
    return *last;
  };
}

}  // namespace

// The name may be a link (a secret mounted by a container runtime is one)
// and the file a pipe (`--password-file <(pass show relay)`); only a
// regular file has permission bits that say who else may read it, so only
// it is checked.
std::string ReadSecretFile(const std::string& path, const std::string& what, size_t maxBytes) {
  // O_NONBLOCK keeps open and read from hanging on a pipe, which leaves the waiting to the poll
  // below with its time limit. O_NOCTTY keeps a terminal named by mistake from becoming the
  // controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw ERelaySettingError(what + " cannot be opened: " + std::strerror(errno));
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the file read, even if the
  // name is changed in between.
  if (::fstat(fd.get(), &st) != 0) throw ERelaySettingError(what + " cannot be checked: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw ERelaySettingError(what + " is neither a regular file nor a pipe");
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    throw ERelaySettingError(what + " may be read by others than its owner (mode " + ModeText(st.st_mode) +
                             "); make it mode 0600");
  std::string data;
  char buf[512];
  // One deadline for the whole read: data that trickles in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSecretPipeWaitMs);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A pipe whose writer has not written yet: waited for, but not forever.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p {
        fd.get(), POLLIN, 0
      };
      // The test for zero or less must come first, since a negative timeout would make poll wait
      // without end. A poll that fails, on a signal for instance, just leads to another read and a
      // newly computed remainder.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
        throw ERelaySettingError(what + " gave nothing within " + std::to_string(kSecretPipeWaitMs / 1000) +
                                 " seconds");
      continue;
    }
    if (n < 0) throw ERelaySettingError(what + " cannot be read: " + std::strerror(errno));
    // Only end of file ends the loop, not the first line break, so a pipe's writer has to close
    // its end within the wait.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The limit counts the whole file and not just its first line. With 1024, a file of 1024 bytes
    // passes and one of 1025 is refused.
    if (data.size() > maxBytes)
      throw ERelaySettingError(what + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  // Cuts at the first CR or LF, so "abc\r\nxyz" gives "abc". Spaces are kept as part of the
  // secret, and a blank first line counts as empty.
  const size_t end = data.find_first_of("\r\n");
  if (end != std::string::npos) data.resize(end);
  if (data.empty()) throw ERelaySettingError(what + " is empty");
  return data;
}

// The authorize URL, device URL and scope are not carried over. The relay's CAFile goes along with
// the login.
TOAuthLogin OAuthLoginOf(const TRelaySettings& settings) {
  TOAuthLogin login;
  login.where = settings.relayKey;
  login.tokenUrl = settings.oauthTokenUrl;
  login.clientId = settings.oauthClientId;
  login.clientSecretFile = settings.oauthClientSecretFile;
  login.refreshTokenFile = settings.oauthRefreshTokenFile;
  login.caFile = settings.caFile;
  return login;
}

// An empty text is not a mode either, so a TLS value that is set but blank makes For raise an
// error instead of using the default.
std::optional<TTlsMode> ParseTlsMode(const std::string& text) {
  const std::string t = Trim(text);
  if (SameText(t, "Off")) return TTlsMode::kOff;
  if (SameText(t, "Opportunistic")) return TTlsMode::kOpportunistic;
  if (SameText(t, "Required")) return TTlsMode::kRequired;
  if (SameText(t, "Implicit")) return TTlsMode::kImplicit;
  return std::nullopt;
}

TRelayTable TRelayTable::Read(const TRegistry& store) {
  TRelayTable table;
  const std::string base = kServiceSettingsKey;
  table.defaults_ = ReadLayer(store, base, table.refusals_);
  std::vector<std::string> hosts;
  try {
    // `base` already ends in a backslash, so the subkey name is appended directly. If the list
    // cannot be read, the table has the defaults alone.
    hosts = store.SubKeys(base + kRelaysKey);
  } catch (const Exception&) {
  }
  for (const std::string& host : hosts)
    table.relays_[LowerCase(host)] = ReadLayer(store, base + kRelaysKey + "\\" + host, table.refusals_);
  return table;
}

bool TRelayTable::HasRelay(const std::string& name) const { return relays_.count(LowerCase(Trim(name))) != 0; }

// Looks at the relay's own layer only; a Host among the defaults is not used.
std::string TRelayTable::HostOf(const std::string& name) const {
  auto found = relays_.find(LowerCase(Trim(name)));
  return found != relays_.end() && found->second.host ? Trim(*found->second.host) : std::string();
}

TRelaySettings TRelayTable::For(const std::string& host, const TRelayValues& overrides,
                                const std::string& profile) const {
  // Stands in for a relay without a key, so that the lookups below need no special case. It is
  // static because `relay` refers to it.
  static const TRelayValues none;
  // A profile that has no key does not fall back to the host's own key: the defaults apply.
  auto found = relays_.find(LowerCase(profile.empty() ? host : profile));
  const TRelayValues& relay = found != relays_.end() ? found->second : none;
  const TRelayValues& top = overrides;
  TRelaySettings s;
  s.host = host;

  if (const auto& tls = Pick(top.tls, relay.tls, defaults_.tls)) {
    auto mode = ParseTlsMode(*tls);
    const std::string& where = top.tls ? std::string("--tls") : (relay.tls ? relay.where : defaults_.where) + " TLS";
    if (!mode)
      throw ERelaySettingError("Setting " + where + " has an unknown value '" + *tls +
                               "' (Off, Opportunistic, Required or Implicit)");
    s.tls = *mode;
  }
  // EHLO and a blank value both leave heloGreeting false, so a blank Greeting under a relay undoes
  // a default of HELO.
  if (const auto& greeting = Pick(top.greeting, relay.greeting, defaults_.greeting)) {
    const std::string where = (relay.greeting ? relay.where : defaults_.where) + " Greeting";
    if (SameText(Trim(*greeting), "HELO"))
      s.heloGreeting = true;
    else if (!SameText(Trim(*greeting), "EHLO") && !Trim(*greeting).empty())
      throw ERelaySettingError("Setting " + where + " has an unknown value '" + *greeting + "' (EHLO or HELO)");
  }
  s.caFile = Pick(top.caFile, relay.caFile, defaults_.caFile).value_or("");
  s.user = Pick(top.user, relay.user, defaults_.user).value_or("");
  s.heloName = Trim(Pick(top.heloName, relay.heloName, defaults_.heloName).value_or(""));
  s.allowPlainAuth = Pick(top.allowPlainAuth, relay.allowPlainAuth, defaults_.allowPlainAuth).value_or(false);
  s.passwordFile = Pick(top.passwordFile, relay.passwordFile, defaults_.passwordFile).value_or("");
  // The OAuth2 login belongs to the relay's own key alone.
  s.relayKey = found != relays_.end() ? relay.where : defaults_.where;
  // From here on neither the overrides nor the defaults are consulted. Without a relay key these
  // values are all empty, and the method becomes kBestForPassword.
  s.tokenCommand = Trim(relay.tokenCommand.value_or(""));
  // Within the table's range, else its default, as the check reports it.
  std::optional<RegValue> tokenTimeout;
  if (relay.tokenTimeout) tokenTimeout = RegValue{kRegDWord, {}, *relay.tokenTimeout};
  // The known settings must keep a TokenTimeout entry, because the pointer is dereferenced
  // directly.
  s.tokenTimeout = NumberSetting(*FindKnownSetting("TokenTimeout", true), tokenTimeout);
  s.oauthTokenUrl = Trim(relay.oauthTokenUrl.value_or(""));
  s.oauthClientId = Trim(relay.oauthClientId.value_or(""));
  s.oauthClientSecretFile = Trim(relay.oauthClientSecretFile.value_or(""));
  s.oauthRefreshTokenFile = Trim(relay.oauthRefreshTokenFile.value_or(""));
  s.oauthAuthorizeUrl = Trim(relay.oauthAuthorizeUrl.value_or(""));
  s.oauthDeviceUrl = Trim(relay.oauthDeviceUrl.value_or(""));
  s.oauthScope = Trim(relay.oauthScope.value_or(""));
  // A token URL alone is enough here; the login built from it goes through CheckOAuthLogin when
  // the settings are applied.
  const bool hasToken = !s.tokenCommand.empty() || !s.oauthTokenUrl.empty();
  const std::string method = UpperCase(Trim(relay.authMethod.value_or("")));
  if (method.empty())
    s.authMethod = hasToken ? TAuthMethod::kBestForToken : TAuthMethod::kBestForPassword;
  else if (method == "PLAIN")
    s.authMethod = TAuthMethod::kPlain;
  else if (method == "LOGIN")
    s.authMethod = TAuthMethod::kLogin;
  else if (method == "XOAUTH2")
    s.authMethod = TAuthMethod::kXOAuth2;
  else if (method == "OAUTHBEARER")
    s.authMethod = TAuthMethod::kOAuthBearer;
  else
    throw ERelaySettingError("Setting " + relay.where + " AuthMethod has an unknown value '" + *relay.authMethod +
                             "' (PLAIN, LOGIN, XOAUTH2, OAUTHBEARER or empty)");
  // Without this check, TokenSourceFor could be reached with neither a command nor a token URL. It
  // applies even when no user is set.
  if (TakesToken(s.authMethod) && !hasToken)
    throw ERelaySettingError("Setting " + relay.where + " AuthMethod " + method +
                             " needs an access token: set TokenCommand, or OAuthTokenUrl with OAuthClientId and "
                             "OAuthRefreshTokenFile");
  // A stored password belongs to its layer: the relay's own, else the default.
  const TRelayValues& stored = relay.password || !relay.passwordRefused.empty() ? relay : defaults_;
  // A refused password still counts as the relay's own, so the default password is not quietly
  // sent in its place.
  s.storedPassword = stored.password;
  s.passwordRefused = stored.passwordRefused;
  return s;
}

void ApplyRelaySettings(const TRelaySettings& settings, TmsSMTP& smtp) {
  smtp.Tls = settings.tls;
  smtp.CAFile = settings.caFile;
  smtp.User = settings.user;
  smtp.AllowPlainAuth = settings.allowPlainAuth;
  smtp.HeloName = settings.heloName;
  smtp.UseHelo = settings.heloGreeting;
  // Password and TokenSource are reset before anything can return or raise, so a client used for
  // an earlier relay does not carry that relay's secret into this one.
  smtp.Password.clear();
  smtp.AuthMethod = settings.authMethod;
  smtp.TokenSource = nullptr;
  // Without a user there is no login, so no secret is read and a refused password does no harm.
  if (settings.user.empty()) return;
  if (TakesToken(settings.authMethod)) {
    smtp.TokenSource = TokenSourceFor(settings);
    return;
  }
  // A PasswordFile from any layer comes before a stored password, so a default PasswordFile wins
  // over a Password in the relay's own key. A refusal matters only when there is no file.
  if (!settings.passwordFile.empty()) {
    smtp.Password =
        ReadSecretFile(settings.passwordFile, "PasswordFile " + settings.passwordFile + " of relay " + settings.host);
  } else if (settings.storedPassword) {
    smtp.Password = *settings.storedPassword;
  } else if (!settings.passwordRefused.empty()) {
    throw ERelaySettingError("No password for " + settings.user + " at " + settings.host + ": " +
                             settings.passwordRefused);
  } else {
    throw ERelaySettingError("No password for " + settings.user + " at " + settings.host +
                             ": set PasswordFile for the relay");
  }
}

}  // namespace tw
