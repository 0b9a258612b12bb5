#include "mailer/RelaySettings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

constexpr size_t kMaxPasswordBytes = 1024;  // of a password file; a longer file is refused
constexpr int kPasswordPipeWaitMs = 10000;  // for a password pipe's writer
constexpr const char* kRelaysKey = "Relays";

std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::optional<std::string> Text(const TRegistry& store, const std::string& key, const char* name) {
  try {
    auto v = store.ReadValue(key, name);
    if (v && (v->type == kRegSz || v->type == kRegExpandSz)) return v->text;
  } catch (const Exception&) {
  }
  return std::nullopt;
}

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
  v.where = key;
  // The store reads its file for each value: only the relay values the key
  // holds are read.
  bool any = false;
  try {
    for (const std::string& name : store.ValueNames(key))
      for (const char* known : {"TLS", "CAFile", "User", "Password", "PasswordFile", "AllowPlainAuth", "HeloName",
                                "Greeting"})
        any = any || SameText(name, known);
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

template <typename T>
const std::optional<T>& Pick(const std::optional<T>& top, const std::optional<T>& middle,
                             const std::optional<T>& bottom) {
  return top ? top : middle ? middle : bottom;
}

// The first line of a password file its owner alone may read. The name may
// be a link (a secret mounted by a container runtime is one) and the file a
// pipe (`--password-file <(pass show relay)`); only a regular file has
// permission bits that say who else may read it, so only it is checked.
std::string ReadPasswordFile(const std::string& path, const std::string& host) {
  const std::string what = "PasswordFile " + path + " of relay " + host;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw ERelaySettingError(what + " cannot be opened: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ERelaySettingError(what + " cannot be checked: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw ERelaySettingError(what + " is neither a regular file nor a pipe");
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    throw ERelaySettingError(what + " may be read by others than its owner (mode " + ModeText(st.st_mode) +
                             "); make it mode 0600");
  std::string data;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPasswordPipeWaitMs);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A pipe whose writer has not written yet: waited for, but not forever.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p {fd.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
        throw ERelaySettingError(what + " gave no password within " + std::to_string(kPasswordPipeWaitMs / 1000) +
                                 " seconds");
      continue;
    }
    if (n < 0) throw ERelaySettingError(what + " cannot be read: " + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPasswordBytes) throw ERelaySettingError(what + " is longer than 1024 bytes");
  }
  const size_t end = data.find_first_of("\r\n");
  if (end != std::string::npos) data.resize(end);
  if (data.empty()) throw ERelaySettingError(what + " holds no password");
  return data;
}

}  // namespace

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
    hosts = store.SubKeys(base + kRelaysKey);
  } catch (const Exception&) {
  }
  for (const std::string& host : hosts)
    table.relays_[LowerCase(host)] = ReadLayer(store, base + kRelaysKey + "\\" + host, table.refusals_);
  return table;
}

TRelaySettings TRelayTable::For(const std::string& host, const TRelayValues& overrides) const {
  static const TRelayValues none;
  auto found = relays_.find(LowerCase(host));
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
  if (const auto& greeting = Pick(top.greeting, relay.greeting, defaults_.greeting)) {
    const std::string where = (relay.greeting ? relay.where : defaults_.where) + " Greeting";
    if (SameText(Trim(*greeting), "HELO")) s.heloGreeting = true;
    else if (!SameText(Trim(*greeting), "EHLO") && !Trim(*greeting).empty())
      throw ERelaySettingError("Setting " + where + " has an unknown value '" + *greeting + "' (EHLO or HELO)");
  }
  s.caFile = Pick(top.caFile, relay.caFile, defaults_.caFile).value_or("");
  s.user = Pick(top.user, relay.user, defaults_.user).value_or("");
  s.heloName = Trim(Pick(top.heloName, relay.heloName, defaults_.heloName).value_or(""));
  s.allowPlainAuth = Pick(top.allowPlainAuth, relay.allowPlainAuth, defaults_.allowPlainAuth).value_or(false);
  s.passwordFile = Pick(top.passwordFile, relay.passwordFile, defaults_.passwordFile).value_or("");
  // A stored password belongs to its layer: the relay's own, else the default.
  const TRelayValues& stored = relay.password || !relay.passwordRefused.empty() ? relay : defaults_;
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
  smtp.Password.clear();
  if (settings.user.empty()) return;
  if (!settings.passwordFile.empty()) {
    smtp.Password = ReadPasswordFile(settings.passwordFile, settings.host);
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
