// Which relay a message goes to, and with which settings, for messages
// whose producer named no host: the settings file is looked at again at
// each attempt, so a changed RelayHost (or SenderRelays, or a relay's key)
// reaches messages queued before the change. The key
// "...\Kestra\SenderRelays" maps an envelope sender ("b@two.example") or a
// domain ("@one.example") to a relay: the name of a "Relays\<name>" key (a
// relay profile: its Host value is the host list, its values the sender's
// own TLS and login), or, where no such key exists, a host list.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mailer/RelaySettings.h"

namespace tw {

class TRegistry;

// Where one message goes.
struct TRelayRoute {
  std::string hosts;    // the host list, as RelayHost writes it
  std::string profile;  // the Relays key that holds the login; empty: each host's own key
  std::string rule;     // what chose it, for texts ("RelayHost", "SenderRelays \"@one.example\"")
};

// The relay settings of one reading of the settings file.
struct TRelaySnapshot {
  std::string path;                                 // the settings file
  std::string relayHost;                            // "RelayHost"
  std::map<std::string, std::string> senderRelays;  // lower-case sender or "@domain" -> relay name
  TRelayTable table;

  // The route for mail from `sender`: its own entry, else its domain's,
  // else RelayHost. The hosts are empty when none of them is set.
  TRelayRoute RouteFor(const std::string& sender) const;
};

TRelaySnapshot ReadRelaySnapshot(const TRegistry& store);

// The settings file's relay settings, read again whenever the file has
// changed since the last reading. Shared by every send worker.
class TLiveRelaySettings {
 public:
  explicit TLiveRelaySettings(std::string path);
  // The settings as the file holds them now.
  std::shared_ptr<const TRelaySnapshot> Current();

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  std::string path_;
  std::mutex lock_;
  Stamp stamp_;
  std::shared_ptr<const TRelaySnapshot> snapshot_;
};

}  // namespace tw
