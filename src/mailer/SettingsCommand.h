// One setting read or written by name, for `tarnwick-queue --get KEY` and
// `--set KEY=VALUE`: the name is checked against the table of known
// settings and the value against its type and range, and a write changes
// only that value's line (the store keeps every other byte and holds its
// lock across the change). KEY is a setting's name (`RelayHost`), or
// `Relays\HOST\NAME` (also `Relays/HOST/NAME`) for a relay's own value.
#pragma once

#include <string>

#include "mailer/ProducerSettings.h"

namespace tw {

class TRegistry;

// The value in force: the one stored (a dword as a decimal number), or the
// default when none is stored ("" when there is none). Raises
// ESettingsError for a name the table does not know.
std::string GetSetting(const TRegistry& store, const std::string& key);

// Stores `value`, typed as the table says: a dword as a decimal (or 0x hex)
// number in its range, a flag as 0/1 (also no/yes, off/on, false/true), a
// text from its choices in their spelling. An empty value removes the
// value, so the default is in force again. Raises ESettingsError naming
// the setting, the value and what it should be, or the file and the
// system's reason when it cannot be written.
void SetSetting(TRegistry& store, const std::string& key, const std::string& value);

}  // namespace tw
