/*
 * Reads the few settings a mail producer needs and works out the host's mail domain.
 * ReadProducerSettings first proves the file readable, then opens the store and reads the values
 * under SettingsLock.
 */
#include "mailer/ProducerSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "mailer/RelaySettings.h"
#include "platform/SettingsLock.h"
#include "platform/SettingsStore.h"
#include "transport/Socket.h"

namespace tw {

namespace {

// The store reads an unreadable file as an empty one; a producer must say
// so instead of queueing with no settings at all.
void CheckReadable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int err = 0;
  if (!fd) {
    // A missing file counts as no settings, so each value then reads as empty.
    if (errno == ENOENT) return;
    err = errno;
  } else {
    char byte;
    // Opening is not enough of a test: a directory opens for reading, but read then fails with
    // EISDIR.
    if (::read(fd.get(), &byte, 1) < 0) err = errno;
  }
  if (err != 0) throw ESettingsError("Cannot read settings file " + path + ": " + std::strerror(err));
}

std::string Text(const TRegistry& store, const char* name) {
  std::optional<RegValue> v;
  try {
    v = store.ReadValue(kServiceSettingsKey, name);
  } catch (const Exception&) {
    return {};
  }
  // Only the two string types count; other types read as empty.
  if (!v || (v->type != kRegSz && v->type != kRegExpandSz)) return {};
  return v->text;
}

}  // namespace

std::string MailDomain(const ProducerSettings& s) {
  if (!Trim(s.LocalDomain).empty()) return Trim(s.LocalDomain);
  // A missing file or a blank first line falls through to the host name.
  std::ifstream in("/etc/mailname");
  std::string line;
  if (in && std::getline(in, line) && !Trim(line).empty()) return Trim(line);
  return FullyQualifiedHostName();
}

ProducerSettings ReadProducerSettings(const std::string& storePath) {
  CheckReadable(storePath);
  TRegistry store(storePath);
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  ProducerSettings s;
  s.QuePath = Text(store, "QuePath");
  s.RelayHost = Text(store, "RelayHost");
  s.LocalDomain = Text(store, "LocalDomain");
  s.AdminAddress = Text(store, "AdminAddress");
  return s;
}

}  // namespace tw
