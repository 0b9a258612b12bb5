// The table of every setting the programs know: its name, type, default and
// the values it may take, and where it may stand (directly under the
// service's key, or also in a relay's own key "Relays\<host>"). The service
// checks the settings file against it when it starts, so that a misspelt
// name, a value of the wrong type or one outside its range is reported once,
// naming the value and the file, instead of being silently taken as the
// default or failing at every send; `tarnwick-queue --set/--get` use it to
// write and read one value with the right type.
//
// The service's variables take their defaults and ranges from here
// (delivery/Settings.cpp binds each to its row). Whoever adds a setting adds
// its row here (KnownSettings.cpp), and its entry to man/tarnwick.8, the
// README's tables and config/registry.reg.example: a test compares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class TRegistry;
struct RegValue;

// The most send workers a service runs: the top of the Threads setting.
inline constexpr int32_t kMaxWorkers = 16;

enum class TSettingType {
  kText,   // a string value ("Name"="text")
  kDWord,  // a number ("Name"=dword:0000000a)
  kFlag,   // 0 or 1, as a dword (a text "0" or "1" is read too)
};

struct TKnownSetting {
  const char* name = "";
  TSettingType type = TSettingType::kText;
  const char* def = "";  // the default as a person reads it; "" when there is none
  // A default that is worked out rather than a fixed value ("the host's
  // fully qualified name"), for the documentation; nullptr for none.
  const char* madeDefault = nullptr;
  // Dwords: the range allowed. A value outside it is reported and the
  // default used, unless `clamp` (then the nearest bound is used).
  uint32_t low = 0;
  uint32_t high = UINT32_MAX;
  bool clamp = false;
  // Texts: the only values allowed, spelt as the programs compare them
  // (exactly, unless `anyCase`); empty allows any text.
  std::vector<const char*> choices;
  bool anyCase = false;
  // Texts: a check of the value's form; returns why it cannot be used, or "".
  std::string (*form)(std::string_view text) = nullptr;
  // A bad value refuses the service's start, since no default may safely
  // stand in for it (a TLS mode mistyped must not become a weaker one).
  bool refuseStart = false;
  // What a bad value leads to, when it is not the default taken instead.
  const char* whenBad = nullptr;
  // Allowed in a relay's own key as well as under the service's key.
  bool relay = false;
  // Allowed only in a relay's own key (a relay profile's host list, its
  // OAuth2 login).
  bool relayOnly = false;
};

// Every known setting, in the order the example settings file lists them.
const std::vector<TKnownSetting>& KnownSettings();
// The row of a name (any case), or nullptr. `inRelayKey`: only the rows a
// relay's own key may hold.
const TKnownSetting* FindKnownSetting(std::string_view name, bool inRelayKey = false);

// The value as the file holds it, for a report: "text" in quotes,
// dword:0000000a, or the data as written for a value that could not be read.
std::string ShownValue(const RegValue& v);

// What a person should write, for a report: "a dword from 0 to 16",
// "one of Off, Opportunistic, Required or Implicit", ...
std::string ExpectedValue(const TKnownSetting& s);

// The number a dword or flag setting takes from `v` (nothing: not set):
// the bits of a dword as stored (for a flag a text "0" or "1" too, as the
// check accepts it, and any other number counts as 1); outside the row's
// range its nearest bound when the row clamps, else the default, as does a
// value of the wrong type. The check has reported every such value.
uint32_t NumberSetting(const TKnownSetting& s, const std::optional<RegValue>& v);
// The default of a dword or flag setting as a number.
uint32_t DefaultNumber(const TKnownSetting& s);

// Why `v` cannot be used as the value of `s`, or nothing when it can.
std::optional<std::string> ValueProblem(const TKnownSetting& s, const RegValue& v);

// The host list form of RelayHost: HOST, HOST:PORT, [ADDRESS] or
// [ADDRESS]:PORT, separated by "," or ";".
std::string HostListProblem(std::string_view text);

struct TSettingProblem {
  std::string text;           // names the value as written, the key when not the service's, and the file
  bool refusesStart = false;  // the service does not start on it
};

// Checks every value under the service's key and its relay keys against
// the table: unknown names and keys, wrong types, values outside their
// range or choices, malformed host lists. One problem per value, in the
// file's order.
std::vector<TSettingProblem> CheckSettings(const TRegistry& store);

}  // namespace tw
