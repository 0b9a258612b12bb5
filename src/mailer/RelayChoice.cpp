/*
 * Picks the relay for a sender from a snapshot of the settings file. TLiveRelaySettings::Current
 * compares the file's stamp with that of its last reading and calls ReadRelaySnapshot only when
 * they differ; RouteFor then works on the immutable snapshot without a lock.
 */
#include "mailer/RelayChoice.h"

#include <sys/stat.h>

#include "base/StringUtils.h"
#include "platform/SettingsLock.h"
#include "platform/SettingsStore.h"

namespace tw {

namespace {

constexpr const char* kSenderRelaysKey = "SenderRelays";

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Inode and change time are compared too, so a file replaced by another of equal size and
// modification time still counts as changed.
bool TLiveRelaySettings::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && SameTime(mtime, o.mtime) && SameTime(ctime, o.ctime);
}

TRelayRoute TRelaySnapshot::RouteFor(const std::string& sender) const {
  const std::string address = LowerCase(Trim(sender));
  auto found = senderRelays.find(address);
  const size_t at = address.rfind('@');
  if (found == senderRelays.end() && at != std::string::npos) found = senderRelays.find(address.substr(at));
  TRelayRoute route;
  if (found == senderRelays.end()) {
    route.hosts = relayHost;
    route.rule = "RelayHost";
    return route;
  }
  route.rule = "SenderRelays \"" + found->first + "\"";
  const std::string& relay = found->second;
  if (table.HasRelay(relay)) {
    route.profile = Trim(relay);
    // A relay key without a Host value names its host itself.
    route.hosts = table.HostOf(relay);
    if (route.hosts.empty()) route.hosts = route.profile;
  } else {
    route.hosts = relay;
  }
  return route;
}

TRelaySnapshot ReadRelaySnapshot(const TRegistry& store) {
  TRelaySnapshot s;
  s.path = store.Path();
  std::lock_guard<std::recursive_mutex> g(SettingsLock());
  // A value that is missing, of another type or unreadable counts as unset, so one bad entry does
  // not stop the reading.
  auto text = [&](const std::string& key, const std::string& name) -> std::string {
    try {
      auto v = store.ReadValue(key, name);
      if (v && (v->type == kRegSz || v->type == kRegExpandSz)) return v->text;
    } catch (const Exception&) {
    }
    return {};
  };
  const std::string base = kServiceSettingsKey;
  s.relayHost = Trim(text(base, "RelayHost"));
  const std::string senders = base + kSenderRelaysKey;
  try {
    for (const std::string& name : store.ValueNames(senders)) {
      const std::string relay = Trim(text(senders, name));
      // Names are stored trimmed and in lower case because RouteFor searches for them in that
      // form.
      if (!Trim(name).empty() && !relay.empty()) s.senderRelays[LowerCase(Trim(name))] = relay;
    }
  } catch (const Exception&) {
  }
  s.table = TRelayTable::Read(store);
  return s;
}

TLiveRelaySettings::TLiveRelaySettings(std::string path) : path_(std::move(path)) {}

std::shared_ptr<const TRelaySnapshot> TLiveRelaySettings::Current() {
  Stamp now;
  struct stat st {};
  // The stamp is taken before the reading: a change made in between leaves an older stamp, and the
  // next call reads again. A file that cannot be examined keeps the default stamp, with size -1.
  if (::stat(path_.c_str(), &st) == 0) {
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
    now.ctime = st.st_ctim;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!snapshot_ || !(now == stamp_)) {
    snapshot_ = std::make_shared<const TRelaySnapshot>(ReadRelaySnapshot(TRegistry(path_)));
    stamp_ = now;
  }
  // Callers share ownership, so a snapshot in use survives its replacement here.
  return snapshot_;
}

}  // namespace tw
