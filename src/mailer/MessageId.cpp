#include "mailer/MessageId.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

#include "transport/Socket.h"

namespace tw {

namespace {

// A name fit for the right side of a Message-ID (RFC 5322 dot-atom): the
// domain given, else this host's name.
std::string IdHost(std::string_view domain) {
  if (domain.empty()) {
    if (CachedLocalName().empty()) return "localhost";
    domain = CachedLocalName();
  }
  std::string host;
  for (const char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    host += ok ? c : '-';
  }
  while (!host.empty() && host.front() == '.') host.erase(0, 1);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host.empty() ? "localhost" : host;
}

uint64_t RandomBits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) == static_cast<ssize_t>(sizeof bits)) return bits;
  // No kernel randomness: the clock and a counter still differ per call.
  static std::atomic<uint64_t> counter{0};
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(std::time(nullptr)) ^ ++counter;
}

}  // namespace

std::string NewMessageId(std::string_view domain) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char id[96];
  std::snprintf(id, sizeof id, "<%04d%02d%02d%02d%02d%02d.%016llx.%ld@", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned long long>(RandomBits()),
                static_cast<long>(::getpid()));
  return id + IdHost(domain) + ">";
}

}  // namespace tw
