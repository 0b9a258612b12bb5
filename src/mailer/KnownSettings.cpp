/*
 * Holds the table of settings and judges stored values against it. CheckSettings walks the
 * service's key, then its subkeys: relay keys go through the same value check as the service's
 * key, while SenderRelays has a check of its own. For each value the row is looked up,
 * ValueProblem says why the value is bad, and the report adds what follows from that.
 * NumberSetting applies the same rows when a number is read, so the fallback it takes has to agree
 * with the one the report announces.
 */
#include "mailer/KnownSettings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "mailer/RelaySettings.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

// 604800 and 31536000 seconds, the upper bounds of the delay and lifetime rows below.
constexpr uint32_t kWeekSeconds = 7 * 24 * 3600;
constexpr uint32_t kYearSeconds = 365 * 24 * 3600;
constexpr const char* kRelaysKeyName = "Relays";
constexpr const char* kSenderRelaysKeyName = "SenderRelays";
// A name this close to a known one (letters changed, added or dropped) is
// taken for a misspelling of it.
constexpr size_t kMisspellingDistance = 2;

// An empty text is refused here, unlike in the two checks that follow. CheckSettings passes in
// values the store holds, so a setting that is simply absent is not reported.
std::string AbsolutePathProblem(std::string_view text) {
  if (text.empty() || text.front() != '/') return "not a full path (it must begin with /)";
  return {};
}

// Empty passes, since it equals the row's default and leaves the name to be worked out.
std::string DomainProblem(std::string_view text) {
  if (text.empty()) return {};
  if (text.find_first_of(" \t@,;<>") != std::string_view::npos)
    return "not a domain name (no blanks, @, commas or angle brackets)";
  return {};
}

std::string HttpsUrlProblem(std::string_view text) {
  if (text.empty()) return {};
  if (!SameText(text.substr(0, std::min<size_t>(text.size(), 8)), "https://") || text.size() <= 8)
    return "not an https:// URL";
  return {};
}

// Built once, on first use, and const from then on, so the row pointers FindKnownSetting hands out
// stay valid for the life of the program.
const std::vector<TKnownSetting>& Table() {
  static const std::vector<TKnownSetting> table = [] {
    std::vector<TKnownSetting> t;
    // The reference points into a vector that is still growing: the next emplace_back may move the
    // rows. Finish setting up one row before adding another, as the code below does.
    auto row = [&](const char* name, TSettingType type, const char* def) -> TKnownSetting& {
      TKnownSetting& s = t.emplace_back();
      s.name = name;
      s.type = type;
      s.def = def;
      return s;
    };
    auto text = [&](const char* name, const char* def) -> TKnownSetting& {
      return row(name, TSettingType::kText, def);
    };
    auto dword = [&](const char* name, const char* def, uint32_t low, uint32_t high) -> TKnownSetting& {
      TKnownSetting& s = row(name, TSettingType::kDWord, def);
      s.low = low;
      s.high = high;
      return s;
    };
    text("QuePath", "");
    // The one row that clamps: a stored 20 gives 16 workers rather than the default 10.
    dword("Threads", "10", 0, kMaxWorkers).clamp = true;
    dword("MaxMessagesPerConnection", "100", 1, 10000);
    // Without anyCase these are compared exactly, so "both" is reported as invalid.
    text("EventLogging", "Message Log").choices = {"Message Log", "NT Event Log", "Both"};
    dword("MaxMsgRetries", "5", 0, 1000);
    dword("RetryDelay", "60", 0, kWeekSeconds);
    dword("MaxRetryDelay", "3600", 0, kWeekSeconds);
    dword("MaxTimeOut", "300", 1, 3600);
    dword("QueueLifetime", "432000", 0, kYearSeconds);
    dword("DelayWarning", "0", 0, kYearSeconds);
    row("Bounces", TSettingType::kFlag, "1").high = 1;
    TKnownSetting& relayHost = text("RelayHost", "");
    relayHost.form = HostListProblem;
    // Replaces the "using the default" ending of the report, because a bad host list does not fall
    // back to the default.
    relayHost.whenBad = "messages that name no host cannot be sent until it is mended";
    TKnownSetting& localDomain = text("LocalDomain", "");
    localDomain.madeDefault = "/etc/mailname, else the host's fully qualified name";
    localDomain.form = DomainProblem;
    localDomain.whenBad = "addresses completed with it cannot be delivered";
    text("AdminAddress", "");
    text("AttachmentFolders", "");
    text("ServiceUser", "");
    text("MetricsFile", "").form = AbsolutePathProblem;
    // How relays are reached: the defaults here, a relay's own in Relays\<host>.
    auto relay = [&](TKnownSetting& s) -> TKnownSetting& {
      s.relay = true;
      return s;
    };
    TKnownSetting& tls = relay(text("TLS", "Opportunistic"));
    tls.choices = {"Off", "Opportunistic", "Required", "Implicit"};
    tls.anyCase = true;
    // CheckKeyValues copies this into the problem's refusesStart, and the report then says that
    // the service does not start.
    tls.refuseStart = true;
    relay(text("CAFile", "")).madeDefault = "the system's store";
    relay(text("User", ""));
    relay(text("Password", ""));
    relay(text("PasswordFile", ""));
    relay(row("AllowPlainAuth", TSettingType::kFlag, "0")).high = 1;
    relay(text("HeloName", "")).madeDefault = "the host's fully qualified name";
    TKnownSetting& greeting = relay(text("Greeting", "EHLO"));
    greeting.choices = {"EHLO", "HELO"};
    greeting.anyCase = true;
    greeting.refuseStart = true;
    // A relay's own key only: a relay profile's hosts and the OAuth2 login.
    auto relayOnly = [&](TKnownSetting& s) -> TKnownSetting& {
      s.relay = true;
      s.relayOnly = true;
      return s;
    };
    auto checked = [](TKnownSetting& s, std::string (*form)(std::string_view), const char* whenBad) {
      s.form = form;
      s.whenBad = whenBad;
    };
    TKnownSetting& host = relayOnly(text("Host", ""));
    host.madeDefault = "the key's name";
    checked(host, HostListProblem, "mail for that relay cannot be sent until it is mended");
    TKnownSetting& authMethod = relayOnly(text("AuthMethod", ""));
    authMethod.madeDefault = "the best offered";
    authMethod.choices = {"PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"};
    authMethod.anyCase = true;
    authMethod.refuseStart = true;
    relayOnly(text("TokenCommand", ""));
    relayOnly(dword("TokenTimeout", "30", 1, 3600));
    checked(relayOnly(text("OAuthTokenUrl", "")), HttpsUrlProblem,
            "the relay's login cannot be used until it is mended");
    relayOnly(text("OAuthClientId", ""));
    checked(relayOnly(text("OAuthClientSecretFile", "")), AbsolutePathProblem,
            "the relay's login cannot be used until it is mended");
    checked(relayOnly(text("OAuthRefreshTokenFile", "")), AbsolutePathProblem,
            "the relay's login cannot be used until it is mended");
    checked(relayOnly(text("OAuthAuthorizeUrl", "")), HttpsUrlProblem,
            "--oauth-authorize cannot use it until it is mended");
    checked(relayOnly(text("OAuthDeviceUrl", "")), HttpsUrlProblem,
            "--oauth-authorize cannot use it until it is mended");
    relayOnly(text("OAuthScope", ""));
    return t;
  }();
  return table;
}

bool IsText(const RegValue& v) { return v.type == kRegSz || v.type == kRegExpandSz; }

std::string Hex8(uint32_t n) {
  // Needs 15 bytes: "dword:", eight digits and the terminator. 10 comes out as "dword:0000000a".
  char buf[16];
  std::snprintf(buf, sizeof buf, "dword:%08x", n);
  return buf;
}

// Letters changed, added or dropped between two names, ignoring case.
size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = LowerCase(a), y = LowerCase(b);
  // Edit distance kept in a single row: after pass i, row[j] is the cost of turning the first i
  // letters of x into the first j of y. "Thread" against "Threads" gives 1.
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // Saved before it is overwritten, since the old row[j] is the diagonal of the next column.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// Starts one above the limit, so a name 3 edits away yields no hint and the result is an empty
// string. On a tie the earlier row of the table wins. "RetryDely" is 1 edit from "RetryDelay" and
// is answered with that name.
std::string Suggestion(std::string_view name, bool inRelayKey) {
  const TKnownSetting* best = nullptr;
  size_t bestDistance = kMisspellingDistance + 1;
  for (const TKnownSetting& s : Table()) {
    // The same rule of place as FindKnownSetting, so a name that would be ignored in this key is
    // never suggested.
    if (inRelayKey ? !s.relay : s.relayOnly) continue;
    const size_t d = Distance(name, s.name);
    if (d < bestDistance) {
      best = &s;
      bestDistance = d;
    }
  }
  return best ? std::string(" (did you mean \"") + best->name + "\"?)" : std::string();
}

// One host of a list: HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT.
std::string HostProblem(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "'" + std::string(host) + "' lacks its closing ]";
    // For "[::1]:25" close is 4, inside becomes "::1" and rest ":25", which leaves "25" as the
    // port.
    std::string inside(host.substr(1, close - 1));
    // Mail address literals write IPv6 with this prefix, which inet_pton does not accept.
    if (StartsText("IPv6:", inside)) inside.erase(0, 5);
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET6, inside.c_str(), &a6) != 1 && ::inet_pton(AF_INET, inside.c_str(), &a4) != 1)
      return "'" + std::string(host) + "' holds no IP address in its brackets";
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "'" + std::string(host) + "' has something other than :PORT after ]";
      port = rest.substr(1);
      if (port.empty()) return "'" + std::string(host) + "' names no port after its colon";
    }
    // The brackets' content has been checked as an address; an empty name keeps the host name
    // letters check below from applying to it.
    name = {};
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    // With two or more colons outside brackets, nothing tells the address from the port.
    if (host.find(':', colon + 1) != std::string_view::npos)
      return "'" + std::string(host) + "': an IPv6 address goes in brackets ([2001:db8::1]:25)";
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return "'" + std::string(host) + "' names no port after its colon";
  }
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      return "'" + std::string(host) + "' is not a host name (letters, digits, '.', '-' and '_' only)";
  // An empty port here means none was written, as a colon with nothing after it has already been
  // refused.
  if (!port.empty()) {
    int32_t n = 0;
    if (!TryStrToInt(port, n) || n < 1 || n > 65535) return "'" + std::string(host) + "' has a port outside 1 to 65535";
  }
  return {};
}

// The text a problem begins with: the value as written, its key when it is
// not the service's own, and the file.
std::string Where(const TRegistry& store, const std::string& key, const std::string& name, const RegValue* v) {
  std::string text = "Setting \"" + name + "\"";
  if (v) text += "=" + ShownValue(*v);
  // The key may come with or without its closing backslash: CheckSettings strips it, so both
  // spellings count as the service's own key.
  if (!SameText(key, kServiceSettingsKey) && !SameText(key + "\\", kServiceSettingsKey)) text += " of [" + key + "]";
  return text + " in " + store.Path();
}

// Appends to out and never throws for a key or value that cannot be read: an Exception from the
// store ends the key or skips the value without a report.
void CheckKeyValues(const TRegistry& store, const std::string& key, bool relayKey, std::vector<TSettingProblem>& out) {
  std::vector<std::string> names;
  try {
    names = store.ValueNames(key);
  } catch (const Exception&) {
    return;
  }
  for (const std::string& name : names) {
    const TKnownSetting* s = FindKnownSetting(name, relayKey);
    if (!s) {
      // Tells a misplaced name from an unknown one. TokenCommand directly under the service's key
      // gets the first text, Threads in a relay's key the second, and a name found in neither
      // place the third, with a hint if one is close.
      std::string why = !relayKey && FindKnownSetting(name, true)
                            ? " is a setting of a relay's own key (Relays\\<name>) only; it is ignored"
                        : FindKnownSetting(name)
                            ? " is not a setting a relay's own key may hold; it is ignored"
                            : " is not a known setting" + Suggestion(name, relayKey) + "; it is ignored";
      out.push_back({Where(store, key, name, nullptr) + why, false});
      continue;
    }
    std::optional<RegValue> v;
    try {
      v = store.ReadValue(key, name);
    } catch (const Exception&) {
      continue;
    }
    if (!v) continue;
    if (auto why = ValueProblem(*s, *v)) {
      std::string text = Where(store, key, name, &*v) + " is not valid (" + *why + "); ";
      // The order matters: a refused start outranks whenBad, and both outrank the fallback values,
      // which would not be used in those cases.
      if (s->refuseStart) {
        text += "the service does not start until it is mended";
      } else if (s->whenBad) {
        text += s->whenBad;
      } else if (s->type == TSettingType::kDWord && s->clamp && v->type == kRegDWord) {
        // The value is already known to be out of range, so if it is not below low it is above
        // high. A text stored for Threads does not get here and is reported with the default, as
        // NumberSetting treats it.
        text += "using " + std::to_string(v->dword < s->low ? s->low : s->high);
      } else {
        text += "using the default ";
        if (!*s->def)
          text += "(none)";
        else if (s->type == TSettingType::kText)
          text += "\"" + std::string(s->def) + "\"";
        else
          text += s->def;
      }
      out.push_back({std::move(text), s->refuseStart});
    }
  }
}

}  // namespace

const std::vector<TKnownSetting>& KnownSettings() { return Table(); }

// Rows marked relay are found from either place, relayOnly rows just with inRelayKey. Callers must
// expect nullptr for an unknown or misplaced name.
const TKnownSetting* FindKnownSetting(std::string_view name, bool inRelayKey) {
  for (const TKnownSetting& s : Table())
    if (SameText(name, s.name) && (inRelayKey ? s.relay : !s.relayOnly)) return &s;
  return nullptr;
}

std::string ShownValue(const RegValue& v) {
  if (IsText(v)) return "\"" + v.text + "\"";
  // A value that could not be parsed carries its raw data in text, shown without quotes to set it
  // apart from a real string.
  if (v.type == kRegInvalid) return v.text;
  if (v.type == kRegDWord) return Hex8(v.dword);
  return "a value of type " + std::to_string(v.type);
}

std::string ExpectedValue(const TKnownSetting& s) {
  switch (s.type) {
    case TSettingType::kFlag: return "0 or 1";
    case TSettingType::kDWord: return "a dword from " + std::to_string(s.low) + " to " + std::to_string(s.high);
    case TSettingType::kText: break;
  }
  if (s.choices.empty()) return "a text";
  std::string text = "one of ";
  for (size_t i = 0; i < s.choices.size(); ++i) {
    // The last choice is joined with "or", the ones before it with commas.
    if (i > 0) text += i + 1 == s.choices.size() ? " or " : ", ";
    text += std::string("\"") + s.choices[i] + "\"";
  }
  return text;
}

uint32_t DefaultNumber(const TKnownSetting& s) {
  uint32_t n = 0;
  // Stops at the first character that is not a digit, so an empty default gives 0. There is no
  // overflow check; a new row's default has to fit 32 bits.
  for (const char* c = s.def; *c >= '0' && *c <= '9'; ++c) n = n * 10 + static_cast<uint32_t>(*c - '0');
  return n;
}

// Does not fail: whatever is missing or unusable ends as a number the row allows. MaxTimeOut
// stored as 0 lies below its low of 1 and gives 300, while Threads stored as 20 gives 16.
uint32_t NumberSetting(const TKnownSetting& s, const std::optional<RegValue>& v) {
  const uint32_t def = DefaultNumber(s);
  if (!v) return def;
  uint32_t n = 0;
  if (v->type == kRegDWord) {
    n = v->dword;
  } else if (s.type == TSettingType::kFlag && IsText(*v) && (Trim(v->text) == "0" || Trim(v->text) == "1")) {
    n = Trim(v->text) == "1" ? 1 : 0;
  } else {
    return def;
  }
  // Flags leave before the range test, so a stored 2 counts as 1 although ValueProblem reports it.
  if (s.type == TSettingType::kFlag) return n != 0 ? 1 : 0;
  if (n > s.high) return s.clamp ? s.high : def;
  if (n < s.low) return s.clamp ? s.low : def;
  return n;
}

// Flags and dwords are settled inside the switch; only texts go on to the choices or the form
// check. A row with choices never reaches its form.
std::optional<std::string> ValueProblem(const TKnownSetting& s, const RegValue& v) {
  switch (s.type) {
    case TSettingType::kFlag:
      if (v.type == kRegDWord && v.dword <= 1) return std::nullopt;
      if (IsText(v) && (Trim(v.text) == "0" || Trim(v.text) == "1")) return std::nullopt;
      return ExpectedValue(s);
    case TSettingType::kDWord:
      if (v.type != kRegDWord || v.dword < s.low || v.dword > s.high) return ExpectedValue(s);
      return std::nullopt;
    case TSettingType::kText: break;
  }
  if (!IsText(v)) return ExpectedValue(s);
  if (!s.choices.empty()) {
    // Blanks around the value are forgiven for anyCase rows only: " required " passes for TLS,
    // while an exact row compares the text as stored.
    const std::string t = s.anyCase ? Trim(v.text) : v.text;
    for (const char* c : s.choices)
      if (s.anyCase ? SameText(t, c) : t == c) return std::nullopt;
    if (s.anyCase && t.empty()) return std::nullopt;  // empty: the default
    return ExpectedValue(s);
  }
  if (s.form) {
    std::string why = s.form(v.text);
    if (!why.empty()) return why;
  }
  return std::nullopt;
}

std::string HostListProblem(std::string_view text) {
  size_t hosts = 0;
  // Stepping to end + 1 ends the loop once end is the text's size. Empty entries are skipped, so
  // "a.example;;b.example" counts two hosts and an empty text is no problem.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find_first_of(",;", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string host = Trim(text.substr(at, end - at));
    if (!host.empty()) {
      if (std::string why = HostProblem(host); !why.empty()) return why;
      ++hosts;
    }
    at = end + 1;
  }
  // Counted after the whole list is read, so a malformed host is named before the number of hosts
  // is.
  if (hosts > 2) return "only the first two hosts of the list are ever tried";
  return {};
}

namespace {

// SenderRelays: values named by a sender address or "@domain", each naming
// a relay key or a host list.
void CheckSenderRelays(const TRegistry& store, const std::string& key, const std::string& relays,
                       std::vector<TSettingProblem>& out) {
  std::vector<std::string> names, profiles;
  // A failure leaves what was read so far: without names nothing is checked, and without profiles
  // each value is judged as a host list.
  try {
    names = store.ValueNames(key);
    profiles = store.SubKeys(relays);
  } catch (const Exception&) {
  }
  for (const std::string& name : names) {
    const std::string where = "\"" + name + "\" of [" + key + "] in " + store.Path();
    if (name.find('@') == std::string::npos) {
      out.push_back({where + " names no sender address or @domain; it is ignored", false});
      continue;
    }
    std::optional<RegValue> v;
    try {
      v = store.ReadValue(key, name);
    } catch (const Exception&) {
    }
    // A value that could not be read is reported here together with those of the wrong type,
    // whereas CheckKeyValues passes over it.
    if (!v || !IsText(*v) || Trim(v->text).empty()) {
      out.push_back({where + " is not a relay name or host list; mail from that sender goes to RelayHost", false});
      continue;
    }
    bool profile = false;
    // A value that names an existing relay key, in any case, is accepted as it stands; the host
    // list rules apply to the others.
    for (const std::string& p : profiles) profile = profile || SameText(p, Trim(v->text));
    if (const std::string why = profile ? std::string() : HostListProblem(v->text); !why.empty())
      out.push_back(
          {where + " is not valid (" + why + "); mail from that sender cannot be sent until it is mended", false});
  }
}

}  // namespace

// Problems come out with the service's own values first, then subkey by subkey in the order the
// store lists them.
std::vector<TSettingProblem> CheckSettings(const TRegistry& store) {
  std::vector<TSettingProblem> out;
  // Drops the closing backslash of the constant, since the subkey paths below add their own.
  const std::string base(kServiceSettingsKey, std::string_view(kServiceSettingsKey).size() - 1);
  CheckKeyValues(store, base, false, out);
  std::vector<std::string> subkeys;
  try {
    // If this fails, the problems already found in the service's own values are still returned.
    subkeys = store.SubKeys(base);
  } catch (const Exception&) {
  }
  for (const std::string& sub : subkeys) {
    if (SameText(sub, kSenderRelaysKeyName)) {
      CheckSenderRelays(store, base + "\\" + sub, base + "\\" + kRelaysKeyName, out);
      continue;
    }
    if (!SameText(sub, kRelaysKeyName)) {
      out.push_back(
          {"Key [" + base + "\\" + sub + "] in " + store.Path() + " is not a known key; it is ignored", false});
      continue;
    }
    const std::string relays = base + "\\" + sub;
    std::vector<std::string> hosts;
    try {
      hosts = store.SubKeys(relays);
    } catch (const Exception&) {
    }
    for (const std::string& host : hosts) {
      in6_addr a6{};
      const bool address = ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
      // A bare IPv6 address such as "::1" is a good key name although HostProblem would ask for
      // brackets. Any other name with a colon is reported, so "mx.example:25" and "[::1]" are
      // refused here even though a host list takes them.
      if (!address && (!HostProblem(host).empty() || host.find(':') != std::string::npos))
        out.push_back({"Key [" + relays + "\\" + host + "] in " + store.Path() +
                           " does not name a host as a host list writes it without its port; it is ignored",
                       false});
      // Runs for a key with a bad name too, so one check shows the problems of both the name and
      // its values.
      CheckKeyValues(store, relays + "\\" + host, true, out);
    }
  }
  return out;
}

}  // namespace tw
