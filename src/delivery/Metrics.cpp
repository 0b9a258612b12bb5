/*
 * Keeps message counts by outcome and relay in memory and writes them out as text together with
 * the size and age of the queue. An attempt notes its relay with NoteRelay. The outcome decided
 * later is counted by CountForPair, which looks the note up and drops it, so RelayOf has to be
 * asked before that. One mutex guards both maps, while the queue figures are read from the folder
 * afresh for each text.
 */
#include "delivery/Metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/StringUtils.h"
#include "base/UniqueFd.h"

namespace tw {

namespace {

// A label value with \, " and line breaks escaped, as the format asks.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

struct QueueFacts {
  int64_t pairs = 0;
  int64_t oldestMtime = 0;  // 0 when there is none
};

// A folder that cannot be opened gives the same zeros as an empty one.
QueueFacts ScanQueue(const std::string& dir) {
  QueueFacts f;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return f;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The name must be longer than the suffix, so a file called just ".ini" is not counted.
    if (name.size() <= 4 || !SameText(name.substr(name.size() - 4), ".ini")) continue;
    struct stat st {};
    // Links are not followed and so not counted, nor is an entry that went away after it was
    // listed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++f.pairs;
    if (f.oldestMtime == 0 || st.st_mtime < f.oldestMtime) f.oldestMtime = st.st_mtime;
  }
  ::closedir(d);
  return f;
}

}  // namespace

TMetrics& Metrics() {
  static TMetrics metrics;
  return metrics;
}

// The relay is trimmed here as in NoteRelay, so that both ways of counting add to the same series.
void TMetrics::Count(const std::string& outcome, const std::string& relay) {
  std::lock_guard<std::mutex> guard(lock_);
  ++counts_[{outcome, Trim(relay)}];
}

void TMetrics::NoteRelay(const std::string& pair, const std::string& relay) {
  std::lock_guard<std::mutex> guard(lock_);
  relays_[pair] = Trim(relay);
}

std::string TMetrics::RelayOf(const std::string& pair) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = relays_.find(pair);
  return it == relays_.end() ? std::string() : it->second;
}

// Lookup, removal and count happen under one hold of the lock. A pair with no noted relay is
// counted under an empty relay label.
void TMetrics::CountForPair(const std::string& outcome, const std::string& pair) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string relay;
  if (auto it = relays_.find(pair); it != relays_.end()) {
    relay = it->second;
    relays_.erase(it);
  }
  ++counts_[{outcome, relay}];
}

void TMetrics::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  counts_.clear();
  relays_.clear();
}

std::string TMetrics::Exposition(const std::string& queueDir, int64_t now) const {
  std::string text =
      "# HELP tarnwick_messages_total Messages by outcome and relay since the service started.\n"
      "# TYPE tarnwick_messages_total counter\n";
  {
    // Held for the counters only: the folder scan below can take long, and threads that count must
    // not wait for it.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, n] : counts_)
      text += "tarnwick_messages_total{outcome=\"" + LabelValue(key.first) + "\",relay=\"" + LabelValue(key.second) +
              "\"} " + std::to_string(n) + "\n";
  }
  const QueueFacts q = ScanQueue(queueDir);
  // A clock behind the file's time gives 0 rather than a negative age: with an oldest time of
  // 1000, now 1060 gives 60 and now 990 gives 0.
  const int64_t age = q.oldestMtime == 0 || now < q.oldestMtime ? 0 : now - q.oldestMtime;
  text +=
      "# HELP tarnwick_queue_pairs Pairs waiting in the queue folder (Failed/ not counted).\n"
      "# TYPE tarnwick_queue_pairs gauge\n"
      "tarnwick_queue_pairs " +
      std::to_string(q.pairs) +
      "\n"
      "# HELP tarnwick_oldest_pair_age_seconds Age of the oldest waiting pair's control file.\n"
      "# TYPE tarnwick_oldest_pair_age_seconds gauge\n"
      "tarnwick_oldest_pair_age_seconds " +
      std::to_string(age) + "\n";
  return text;
}

std::string TMetrics::WriteFile(const std::string& file, const std::string& queueDir) const {
  const std::string text = Exposition(queueDir, static_cast<int64_t>(std::time(nullptr)));
  // A name the textfile collector does not read (it takes *.prom only).
  std::string tmp = ExtractFilePath(file) + "." + ExtractFileName(file) + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return "Cannot write the metrics file " + file + ": " + std::strerror(errno);
  // Takes the error number by value, so the unlink cannot change the one that is reported.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return "Cannot write the metrics file " + file + ": " + std::strerror(err);
  };
  // Readable by the collector, whoever it runs as.
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as an I/O error, else the loop would never end.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Closed before the rename, so that an error reported only at close leaves the old file in
  // place.
  if (!fd.Close()) return fail(errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace tw
