// The settings producers read: the queue folder, the relay hosts for
// messages that name none, the local mail domain and the address that takes
// mail for local recipients. Read from the settings store directly, so that
// the producer commands need nothing of the delivery service; each value is
// read on its own, and nothing else of the store is looked at.
#pragma once

#include <string>

#include "base/Exception.h"

namespace tw {

// The settings file exists but cannot be read; the text names the file and
// the system's reason.
TW_DECLARE_EXCEPTION(ESettingsError, Exception);

struct ProducerSettings {
  std::string QuePath;       // "QuePath": the queue folder, as stored
  std::string RelayHost;     // "RelayHost": host list as in a control file
  std::string LocalDomain;   // "LocalDomain": domain of recipients without one
  std::string AdminAddress;  // "AdminAddress": receives mail for local recipients
};

// Reads the four text values from the settings key of the store file at
// `storePath`. A missing file or key, or a value of another type, reads as
// empty; a file that exists but cannot be read raises ESettingsError.
ProducerSettings ReadProducerSettings(const std::string& storePath);

// The mail domain of this host: LocalDomain, else the first line of
// /etc/mailname, else the host's full name.
std::string MailDomain(const ProducerSettings& s);

}  // namespace tw
