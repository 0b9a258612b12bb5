// Counters for alerting, written as a Prometheus text exposition file (the
// textfile collector convention of node_exporter: a temporary file in the
// same folder, then a rename, so a reader never sees half a file) every
// kMetricsIntervalSeconds while the service runs, when the MetricsFile
// setting names a file:
//
//   tarnwick_messages_total{outcome="delivered|deferred|failed|notified",relay="..."}
//   tarnwick_queue_pairs                 control files waiting in the queue folder
//   tarnwick_oldest_pair_age_seconds     age of the oldest of them (0 when none)
//
// Counts start at zero with each start of the service, as counters do.
// Alerts built on them do not depend on mail working.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tw {

inline constexpr int kMetricsIntervalSeconds = 5;

class TMetrics {
 public:
  // Counts one outcome of a message for a relay (its host list).
  void Count(const std::string& outcome, const std::string& relay);
  // The relay a pair's current attempt uses, so that the outcome decided
  // later (deferred or failed, by the queue table) is counted against it.
  void NoteRelay(const std::string& pair, const std::string& relay);
  std::string RelayOf(const std::string& pair) const;
  // Counts an outcome for the relay noted for the pair, and forgets it.
  void CountForPair(const std::string& outcome, const std::string& pair);

  // The file's text for the queue folder as it is now.
  std::string Exposition(const std::string& queueDir, int64_t now) const;
  // Writes `file` by a temporary and a rename. Returns "" or the reason it
  // could not, naming the file.
  std::string WriteFile(const std::string& file, const std::string& queueDir) const;

  void Reset();

 private:
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::string>, uint64_t> counts_;  // (outcome, relay)
  std::map<std::string, std::string> relays_;                       // pair -> relay
};

// The service's one set of counters.
TMetrics& Metrics();

}  // namespace tw
