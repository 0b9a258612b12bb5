/*
 * Turns a setting's typed name into a store key and an entry of the known-settings table, then
 * reads, writes or deletes that one value. GetSetting and SetSetting both call Resolve before they
 * take the settings lock, so an unknown name fails without touching the store. On a write, Typed
 * converts the text and checks it against the entry before anything is stored.
 */
#include "mailer/SettingsCommand.h"

#include <charconv>

#include "base/StringUtils.h"
#include "mailer/KnownSettings.h"
#include "mailer/RelaySettings.h"
#include "platform/SettingsLock.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

// Resolve returns this only with known set and throws otherwise, so the functions below
// dereference known without a check.
struct TNamedSetting {
  std::string key;  // the store key holding it
  const TKnownSetting* known = nullptr;
};

TNamedSetting Resolve(const std::string& text) {
  std::string base(kServiceSettingsKey);
  base.pop_back();
  std::string spelt = text;
  for (char& c : spelt)
    if (c == '/') c = '\\';
  const size_t last = spelt.rfind('\\');
  TNamedSetting s;
  if (last == std::string::npos) {
    s.key = base;
    s.known = FindKnownSetting(spelt);
  } else {
    const size_t first = spelt.find('\\');
    // For Relays/mx1/NAME, first is 6 and last is 10, so host is the 3 characters from index 7,
    // mx1.
    const std::string host = spelt.substr(first + 1, last - first - 1);
    if (!SameText(spelt.substr(0, first), "Relays") || host.empty() || host.find('\\') != std::string::npos)
      throw ESettingsError("'" + text + "' is neither a setting's name nor Relays\\HOST\\NAME");
    s.key = base + "\\Relays\\" + host;
    s.known = FindKnownSetting(spelt.substr(last + 1), true);
    // The second lookup, without the relay flag, only picks the message: a name that is known but
    // not allowed under a relay is told apart from an unknown one.
    if (!s.known && FindKnownSetting(spelt.substr(last + 1)))
      throw ESettingsError("'" + spelt.substr(last + 1) + "' is not a setting a relay's own key may hold");
  }
  if (!s.known) throw ESettingsError("'" + text + "' is not a known setting (see tarnwick-queue(1), SETTINGS)");
  return s;
}

std::string Shown(const RegValue& v) {
  if (v.type == kRegDWord) return std::to_string(v.dword);
  if (v.type == kRegSz || v.type == kRegExpandSz) return v.text;
  return ShownValue(v);
}

bool ParseDWord(const std::string& text, uint32_t& out) {
  const bool hex = StartsText("0x", text);
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(begin, end, out, hex ? 16 : 10);
  // The whole text must be used up: 0x10 gives 16, while 12a stops at the a and 4294967296
  // overflows 32 bits, so both fail.
  return ec == std::errc() && p == end && begin != end;
}

RegValue Typed(const TNamedSetting& s, const std::string& value) {
  const TKnownSetting& k = *s.known;
  RegValue v;
  auto refuse = [&]() -> ESettingsError {
    return ESettingsError(std::string(k.name) + " takes " + ExpectedValue(k) + "; '" + value + "' is not one");
  };
  switch (k.type) {
    case TSettingType::kFlag: {
      v.type = kRegDWord;
      const std::string t = LowerCase(Trim(value));
      if (t == "1" || t == "yes" || t == "on" || t == "true")
        v.dword = 1;
      else if (t == "0" || t == "no" || t == "off" || t == "false")
        v.dword = 0;
      else
        throw refuse();
      // Returns without going through ValueProblem, since only 0 or 1 can get here.
      return v;
    }
    case TSettingType::kDWord:
      v.type = kRegDWord;
      if (!ParseDWord(Trim(value), v.dword)) throw refuse();
      break;
    case TSettingType::kText:
      v.type = kRegSz;
      // Text is kept untrimmed; only a match with a choice replaces it. Text that matches no
      // choice goes on to ValueProblem as typed.
      v.text = value;
      // A choice is written as the programs spell it.
      for (const char* c : k.choices)
        if (SameText(Trim(value), c)) v.text = c;
      break;
  }
  if (auto why = ValueProblem(k, v)) {
    if (k.type == TSettingType::kText && k.choices.empty())
      throw ESettingsError(std::string(k.name) + " '" + value + "' cannot be used: " + *why);
    throw refuse();
  }
  return v;
}

}  // namespace

std::string GetSetting(const TRegistry& store, const std::string& key) {
  const TNamedSetting s = Resolve(key);
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  std::optional<RegValue> v;
  try {
    v = store.ReadValue(s.key, s.known->name);
  } catch (const Exception& e) {
    throw ESettingsError("Cannot read settings file " + store.Path() + ": " + e.Message());
  }
  // The stored value is shown as it is, without a check against the table's range or choices.
  return v ? Shown(*v) : std::string(s.known->def);
}

void SetSetting(TRegistry& store, const std::string& key, const std::string& value) {
  const TNamedSetting s = Resolve(key);
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  try {
    if (value.empty()) {
      store.DeleteValue(s.key, s.known->name);
      return;
    }
    const RegValue typed = Typed(s, value);
    // The name as the file already spells it, else as the table does.
    std::string name = s.known->name;
    for (const std::string& n : store.ValueNames(s.key))
      if (SameText(n, name)) name = n;
    store.WriteValue(s.key, name, typed);
  } catch (const ESettingsError&) {
    // The refusals from Typed pass unchanged; the next handler turns the store's own exceptions
    // into the same type, so callers have one to catch.
    throw;
  } catch (const Exception& e) {
    throw ESettingsError(e.Message());
  }
}

}  // namespace tw
