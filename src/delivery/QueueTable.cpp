#include "delivery/QueueTable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "delivery/ActivityLog.h"
#include "delivery/Journal.h"
#include "delivery/Metrics.h"
#include "delivery/Settings.h"
#include "mailer/RecipientStates.h"
#include "platform/Files.h"
#include "platform/MessagePump.h"
#include "platform/ProfileFile.h"
#include "platform/QueueFileOpen.h"

namespace tw {

namespace {

constexpr int32_t kSecondsPerDay = 86400;

std::string RaisedText(const Exception& e) { return Format("%s raised: %s", e.ClassName(), e.Message()); }

// The file's last change in local seconds, rounded up to the next whole
// second so that a settle time counted from it is never short.
bool ModifiedAt(const std::string& path, int64_t& at) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::time_t t = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec > 0 ? 1 : 0);
  at = LocalSeconds(LocalTime(t));
  return true;
}

// A file time (rounded up) lies ahead of the clock (truncated) only when it
// is beyond the current second: a change made earlier in this second rounds
// up to the next one and is not in the future, so the settle it starts is
// never short.
bool IsAhead(int64_t changed, int64_t now) { return changed > now + 1; }

// What tells that a control file has changed: a new file (atomic
// replacement) or a new change time.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  return Format("%u:%u:%u", static_cast<unsigned>(st.st_ino), static_cast<unsigned>(st.st_mtim.tv_sec),
                static_cast<unsigned>(st.st_mtim.tv_nsec));
}

// Writes the Failures count of one more failed attempt, keeping the pair's
// first queueing ([Delivery] QueuedAt) and the time of its next attempt
// (NextAttempt, for the queue listing) beside it, with one replacement of
// the file; returns the first queueing (seconds since 1970).
int64_t CountFailure(const std::string& path, int64_t failures) {
  TProfileFile ini;
  if (!ini.LoadFromFile(path)) throw Exception(Format("Unable to write to %s", path));
  const int64_t now = std::time(nullptr);
  KeepQueuedAt(ini, path, now);
  ini.WriteString("Connection", "Failures", IntToStr(failures));
  ini.WriteString(kDeliverySection, "NextAttempt", IntToStr(now + 1 + RetryWaitSeconds(failures)));
  if (!ini.SaveToFile(path)) throw Exception(Format("Unable to write to %s", path));
  return QueuedAtOf(ini, path, now);
}

}  // namespace

int64_t LocalSeconds(const DateTimeParts& t) {
  return static_cast<int64_t>(DayNumber(t)) * kSecondsPerDay + TimeOfDaySeconds(t);
}

int64_t RetryWaitSeconds(int64_t failures) {
  if (failures < 1) return 0;
  const int64_t cap = MaxRetryDelay;
  int64_t wait = RetryDelay;
  for (int64_t n = 1; n < failures && wait < cap; ++n) wait *= 2;
  return std::min(wait, cap);
}

std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& def) {
  try {
    return ReadProfileString(file, section, key, def, kProfileBufferSize);
  } catch (const std::exception&) {
    return def;
  }
}

void WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  if (!WriteProfileString(file, section, key, value)) throw Exception(Format("Unable to write to %s", file));
}

TQManager::TQManager() {
  for (int i = 1; i <= kQueueSlots; ++i) free_.insert(free_.end(), i);
}

TQManager::~TQManager() = default;

QueueSlot& TQManager::At(int index) {
  if (index < 1 || index > kQueueSlots) RaiseListIndexError(index);
  return entries_[static_cast<size_t>(index - 1)];
}

QueueSlot TQManager::Slot(int index) const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (index < 1 || index > kQueueSlots) RaiseListIndexError(index);
  return entries_[static_cast<size_t>(index - 1)];
}

int32_t TQManager::NextFree() const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return nextFree_;
}

namespace {
int64_t FoundSeconds(const QueueSlot& s) { return static_cast<int64_t>(s.FoundDate) * kSecondsPerDay + s.FoundTime; }
}  // namespace

void TQManager::SetSlotState(int index, uint8_t state) {
  QueueSlot& s = At(index);
  switch (s.State) {
    case qsFree: free_.erase(index); break;
    case qsAging:
      agingByReady_.erase({s.ReadyAt, index});
      agingByFound_.erase({FoundSeconds(s), index});
      break;
    case qsReady: ready_.erase(index); break;
    case qsDone:
    case qsFailed: settled_.erase(index); break;
    default: break;
  }
  if (s.State == qsFailed) --failedCount_;
  if (state == qsFree) {
    if (auto it = byName_.find(s.IniName); it != byName_.end() && it->second == index) byName_.erase(it);
    s = QueueSlot{};
    free_.insert(index);
    return;
  }
  s.State = state;
  switch (state) {
    case qsAging:
      agingByReady_.insert({s.ReadyAt, index});
      agingByFound_.insert({FoundSeconds(s), index});
      break;
    case qsReady: ready_.insert(index); break;
    case qsDone:
    case qsFailed: settled_.insert(index); break;
    default: break;
  }
  if (state == qsFailed) ++failedCount_;
}

int TQManager::SlotOf(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? 0 : it->second;
}

void TQManager::SetWaiting(const std::string& name, int64_t due) {
  EraseWaiting(name);
  waiting_[name] = due;
  waitingByDue_.insert({due, name});
}

void TQManager::EraseWaiting(const std::string& name) {
  if (!noBody_.empty())
    if (auto it = noBody_.find(LowerCase(name)); it != noBody_.end() && it->second == name) noBody_.erase(it);
  auto it = waiting_.find(name);
  if (it == waiting_.end()) return;
  waitingByDue_.erase({it->second, name});
  waiting_.erase(it);
}

void TQManager::Report(std::string text) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  pendingReports_.push_back(std::move(text));
}

void TQManager::FlushReports() {
  std::vector<std::string> lines, reports, givenUp;
  std::vector<std::pair<std::string, std::string>> expired;
  std::vector<TActivity> journal;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    lines.swap(pendingLogLines_);
    journal.swap(pendingJournal_);
    reports.swap(pendingReports_);
    givenUp.swap(pendingGivenUp_);
    expired.swap(pendingExpired_);
  }
  // Outside the table's lock, which is never held while a line or an event
  // is written: the log takes its lock and then the console's or syslog's,
  // the reporter the event sink's. Scan calls this holding its scan lock, so
  // the scan lock comes before those (src/delivery/THREADS.md).
  for (const auto& l : lines) {
    try {
      WriteLog(l, ekError);
    } catch (const Exception& e) {
      reports.push_back(RaisedText(e));
    }
  }
  // A blocking send to journald's socket, so never under the table's lock.
  for (const auto& j : journal) JournalActivity(j);
  if (OnEntryError) {
    for (const auto& r : reports) OnEntryError(r);
  }
  if (OnGivenUp) {
    for (const auto& g : givenUp) OnGivenUp(g);
  }
  if (OnExpired) {
    for (const auto& [control, reason] : expired) OnExpired(control, reason);
  }
}

void TQManager::PutAside(const std::string& name, const Exception& e) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  putAside_[name] = Aside{LocalSeconds(Clock()), FileStamp(Directory + "/" + name)};
  EraseWaiting(name);
  Report(RaisedText(e));
}

bool TQManager::StillAside(const std::string& name, int64_t now) {
  auto it = putAside_.find(name);
  if (it == putAside_.end()) return false;
  // A repaired control file (or five minutes) ends the time out.
  if (now - it->second.since < kPutAsideRetrySeconds && it->second.stamp == FileStamp(Directory + "/" + name))
    return true;
  putAside_.erase(it);
  return false;
}

void TQManager::Scan() {
  // One scan at a time: the watcher's and the main loop's share the listing
  // that a full table left open.
  std::lock_guard<std::mutex> hold(scanLock_);
  {
    // Full, with a name already refused: the Advance that frees a slot
    // scans again, so listing the folder now would find no room anyway.
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    if (free_.empty() && refusedForRoom_) return;
  }
  // A scan goes on where the last one stopped for want of room, so that a
  // large backlog is listed once, not again from its start for every slot
  // that frees. A pass that began earlier may have passed by names made
  // since: when it ends, a new pass from the start follows.
  // The folder is read through first: its body files are noted, so that
  // finding the body of each control file then takes no listing of its
  // own, and its control file names are kept in listing order.
  auto startListing = [this] {
    listings_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::recursive_mutex> guard(TableLock);
      bodies_.clear();
      bodiesKnown_ = false;
    }
    listed_.clear();
    TFileSearch search(Directory, "");
    for (std::string name; search.Next(name);) {
      if (EndsText(name, ".tmp"))
        NoteBody(name, false);
      else if (EndsText(name, ".ini"))
        listed_.push_back(std::move(name));
    }
    listingOpen_ = true;
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    bodiesKnown_ = true;
  };
  bool resumed = listingOpen_;
  if (!listingOpen_) startListing();
  for (;;) {
    std::string name;
    if (!refusedName_.empty()) {
      name.swap(refusedName_);
    } else if (!listed_.empty()) {
      name = std::move(listed_.front());
      listed_.pop_front();
    } else {
      listingOpen_ = false;
      {
        std::lock_guard<std::recursive_mutex> guard(TableLock);
        listingStopped_ = false;
      }
      if (!resumed) return;
      resumed = false;
      startListing();
      continue;
    }
    bool added = true;
    try {
      added = AddEntry(name);
    } catch (const Exception& e) {
      PutAside(name, e);
    }
    FlushReports();
    if (!added) {
      refusedName_ = std::move(name);
      std::lock_guard<std::recursive_mutex> guard(TableLock);
      listingStopped_ = true;
      return;
    }
    PumpMessages();
  }
}

bool TQManager::AddEntry(const std::string& name) {
  if (name.empty()) return true;
  const std::string path = Directory + "/" + name;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    if (SlotOf(name) != 0) return true;
    if (auto k = notMoved_.find(name); k != notMoved_.end()) {
      // Given up, but Failed/ would not take it: out until Failed/ changes
      // (it was repaired) or the service starts again, never sent again.
      if (k->second == FailedStamp()) return true;
      notMoved_.erase(k);
    }
    if (auto k = keptOut_.find(name); k != keptOut_.end()) {
      // Out for as long as it is the file that was delivered.
      if (k->second == FileStamp(path)) return true;
      keptOut_.erase(k);
    }
    const int64_t now = LocalSeconds(Clock());
    if (StillAside(name, now)) return true;
    // Still waiting for its retry: nothing on disk to look at yet.
    if (auto w = waiting_.find(name); w != waiting_.end() && w->second > now) return true;
  }
  // The pair's files are read before the table is held: a control file read
  // or a stat under the lock would hold up every worker and the watcher
  // meanwhile, once per pair of a backlog. What they said may be a moment
  // old when it is used, as it always is by the time a worker opens them.
  int64_t changed = 0;
  const bool exists = ModifiedAt(path, changed);
  const int32_t failures = exists ? StrToInt(ReadIniValue(path, "Connection", "Failures", "0")) : 0;
  std::string bodyPath;
  int64_t body = 0;
  bool hasBody = false;
  bool whole = false;
  if (exists && failures == 0) {
    bodyPath = BodyOf(name);
    hasBody = !bodyPath.empty() && ModifiedAt(bodyPath, body);
    whole = hasBody && IsWholePair(path, bodyPath);
  }

  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (SlotOf(name) != 0) return true;  // added meanwhile
  // Date and time from one reading, so an entry found at midnight does not
  // get yesterday's date with today's time.
  const DateTimeParts clock = Clock();
  const int64_t now = LocalSeconds(clock);
  auto waiting = waiting_.find(name);
  if (waiting != waiting_.end() && waiting->second > now) return true;  // put back to wait meanwhile
  if (!exists) {
    // Gone since it was listed or began to wait: nothing to add.
    EraseWaiting(name);
    return true;
  }
  // Only the count-only rule ends a pair by its count alone.
  if (QueueLifetime == 0 && failures >= MaxMsgRetries) {  // attempts used up
    EraseWaiting(name);
    return true;
  }
  int64_t readyAt = now;
  if (waiting != waiting_.end() && failures > 0) {
    // Its wait is over: ready at once.
    whole = false;
  } else if (failures > 0) {
    // Counted from the Failures write, so the wait survives a restart.
    if (changed > now) changed = now;
    const int64_t due = changed + RetryWaitSeconds(failures);
    if (due > now) {
      SetWaiting(name, due);
      return true;
    }
  } else {
    // A producer still writing keeps the pair waiting (also one postponed
    // while its body was missing); a file time in the future counts as this
    // first sighting.
    // Back from waiting for its body, which never came: its settle time
    // is over (counted from its first sighting where its file time lies
    // ahead).
    const bool waitedForBody = waiting != waiting_.end() && noBody_.count(LowerCase(name)) != 0;
    if (hasBody) changed = std::max(changed, body);
    if (IsAhead(changed, now)) changed = now;
    readyAt = changed + kSettleSeconds;
    if (dueAtOnce_.erase(name)) {
      readyAt = now;
      whole = false;
    } else if (whole) {
      readyAt = now;
    } else if (!hasBody && waitedForBody) {
      readyAt = std::min(readyAt, now);
    } else if (!hasBody && readyAt > now) {
      // No body yet: no slot either. Its body's coming takes it up (see
      // NamesChanged), else the end of its settle time, when it is tried
      // as it is.
      SetWaiting(name, readyAt);
      noBody_[LowerCase(name)] = name;
      return true;
    }
  }
  if (free_.empty()) {
    // Noted under the same hold of the lock, so an Advance that frees a slot
    // right after this refusal still takes it up.
    refusedForRoom_ = true;
    if (wantRoom_.insert(name).second) wantRoomOrder_.push_back(name);
    return false;
  }
  EraseWaiting(name);
  const int free = *free_.begin();
  nextFree_ = free;
  QueueSlot& s = At(free);
  s.IniName = name;
  s.FoundDate = DayNumber(clock);
  s.FoundTime = TimeOfDaySeconds(clock);
  s.ReadyAt = readyAt;
  s.Whole = whole;
  SetSlotState(free, qsAging);
  byName_[name] = free;
  if (OnEntryAdded) OnEntryAdded();
  return true;
}

std::string TQManager::BodyFileOf(const std::string& name) {
  const std::string body = BodyOf(name);
  return body.empty() ? Directory + "/" + ChangeFileExt(name, "tmp") : body;
}

std::string TQManager::BodyOf(const std::string& name) {
  // The files are looked at without holding the table; only the index is
  // read under it.
  std::string exact = Directory + "/" + ChangeFileExt(name, "tmp");
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  std::vector<std::string> others;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    if (bodiesKnown_) {
      auto it = bodies_.find(LowerCase(ChangeFileExt(name, "tmp")));
      if (it == bodies_.end()) return std::string();
      others = it->second;
    }
  }
  // Until a listing has ended, another letter case can only be found by one.
  if (others.empty()) {
    const std::string resolved = ResolveNameCase(exact);
    return resolved == exact ? std::string() : resolved;
  }
  // One gone since it was noted has its event still to come.
  for (const std::string& other : others) {
    std::string found = Directory + "/" + other;
    if (::lstat(found.c_str(), &st) == 0) return found;
  }
  return std::string();
}

void TQManager::NoteBody(const std::string& name, bool gone) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  const std::string key = LowerCase(name);
  if (!gone) {
    std::vector<std::string>& names = bodies_[key];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return;
  }
  auto it = bodies_.find(key);
  if (it == bodies_.end()) return;
  std::erase(it->second, name);
  if (it->second.empty()) bodies_.erase(it);
}

void TQManager::NamesChanged(const std::vector<TNameChange>& changes) {
  for (const TNameChange& c : changes) {
    std::string control;
    if (EndsText(c.name, ".tmp")) {
      NoteBody(c.name, c.gone);
      if (c.gone) continue;
      // The control file that waited for this body, if one did.
      std::lock_guard<std::recursive_mutex> guard(TableLock);
      auto waited = noBody_.find(LowerCase(ChangeFileExt(c.name, "ini")));
      if (waited == noBody_.end()) continue;
      control = waited->second;
      EraseWaiting(control);
    } else if (EndsText(c.name, ".ini") && !c.gone) {
      control = c.name;
    } else {
      continue;
    }
    try {
      AddEntry(control);
    } catch (const Exception& e) {
      PutAside(control, e);
    }
    // No room: the Advance that frees a slot takes it up by name (AddEntry
    // noted it), ahead of the rest of any backlog still to be listed.
    FlushReports();
  }
}

int32_t TQManager::ReadFailures(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return StrToInt(ReadIniValue(Directory + "/" + name, "Connection", "Failures", "0"));
}

void TQManager::TakeUpDue(int64_t now) {
  std::vector<std::string> due;
  for (auto it = waitingByDue_.begin(); it != waitingByDue_.end() && it->first <= now; ++it) due.push_back(it->second);
  for (const auto& [name, aside] : putAside_)
    if (now - aside.since >= kPutAsideRetrySeconds) due.push_back(name);
  for (const auto& name : due) {
    bool added = true;
    try {
      added = AddEntry(name);
    } catch (const Exception& e) {
      PutAside(name, e);
    }
    // A full table: the rest stay due and come in as slots free.
    if (!added) break;
  }
}

void TQManager::Advance() {
  const int64_t now = LocalSeconds(Clock());
  bool rescan = false;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    TakeUpDue(now);
    // The slots this pass has to look at, in slot order: aging ones that are
    // due (or whose first sighting lies ahead of a clock set back), done and
    // failed ones.
    std::set<int> visit(settled_);
    for (auto it = agingByReady_.begin(); it != agingByReady_.end() && it->first <= now; ++it) visit.insert(it->second);
    for (auto it = agingByFound_.rbegin(); it != agingByFound_.rend() && now <= it->first - kSettleSeconds; ++it)
      visit.insert(it->second);
    bool freed = false;
    for (int i : visit) {
      PumpMessages();
      QueueSlot& s = At(i);
      switch (s.State) {
        case qsAging: {
          // A clock set back behind the first sighting cannot tell the age:
          // the entry counts as settled.
          const int64_t found = FoundSeconds(s);
          if (now >= s.ReadyAt || now <= found - kSettleSeconds) SetSlotState(i, qsReady);
          break;
        }
        case qsDone:
          ClearSlot(i);
          freed = true;
          break;
        case qsFailed: {
          const std::string name = s.IniName;
          try {
            ProcessFailure(name, i);
          } catch (const Exception& e) {
            // Its files stay as they are; the name stays out of the table.
            PutAside(name, e);
            ClearSlot(i);
          }
          if (s.State == qsFree) freed = true;
          break;
        }
        default: break;
      }
    }
    if (freed && refusedForRoom_) {
      refusedForRoom_ = false;
      // Names the watcher brought while the table was full come first.
      while (!wantRoomOrder_.empty() && !free_.empty()) {
        const std::string name = wantRoomOrder_.front();
        wantRoomOrder_.pop_front();
        wantRoom_.erase(name);
        try {
          if (!AddEntry(name)) {
            wantRoom_.insert(name);
            wantRoomOrder_.push_front(name);
          }
        } catch (const Exception& e) {
          PutAside(name, e);
        }
      }
      rescan = listingStopped_ && !free_.empty();
      if (!rescan && (listingStopped_ || !wantRoomOrder_.empty())) refusedForRoom_ = true;
    }
  }
  FlushReports();
  // Names left on disk by a full table must not wait for the next change
  // in the folder.
  if (rescan) Scan();
}

int TQManager::MakeAllDue() {
  const int64_t now = LocalSeconds(Clock());
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  int changed = 0;
  while (!agingByReady_.empty()) {
    SetSlotState(agingByReady_.begin()->second, qsReady);
    ++changed;
  }
  std::vector<std::string> later;
  for (auto it = waitingByDue_.lower_bound({now + 1, std::string()}); it != waitingByDue_.end(); ++it)
    later.push_back(it->second);
  for (const auto& name : later) SetWaiting(name, now);
  return changed + static_cast<int>(later.size());
}

int64_t TQManager::NextDueMs() {
  const int64_t now = LocalSeconds(Clock());
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  // Only times still ahead: what is due already either went in with the
  // last Advance or waits for a slot, and a freed slot wakes the service.
  int64_t next = std::numeric_limits<int64_t>::max();
  auto consider = [&](int64_t at) {
    if (at > now) next = std::min(next, at);
  };
  if (auto a = agingByReady_.lower_bound({now + 1, 0}); a != agingByReady_.end()) consider(a->first);
  if (auto w = waitingByDue_.lower_bound({now + 1, std::string()}); w != waitingByDue_.end()) consider(w->first);
  for (const auto& a : putAside_) consider(a.second.since + kPutAsideRetrySeconds);
  if (next == std::numeric_limits<int64_t>::max()) return -1;
  // Whole seconds: a wake-up a full second per second ahead is never early.
  return (next - now) * 1000;
}

std::map<std::string, int64_t> TQManager::Waiting() const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return waiting_;
}

bool TQManager::WantsAdvance() const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return failedCount_ > 0 || settled_.size() >= kAdvanceBatch || ready_.size() < kAdvanceBatch;
}

std::string TQManager::TakeNext() {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (ready_.empty()) return {};
  const int index = *ready_.begin();
  SetSlotState(index, qsTaken);
  return At(index).IniName;
}

void TQManager::SetState(const std::string& name, uint8_t state) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (const int index = SlotOf(name)) SetSlotState(index, state);
}

void TQManager::SetFailed(const std::string& name, const std::string& reason, bool permanent) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (const int index = SlotOf(name)) {
    QueueSlot& s = At(index);
    s.Reason = reason;
    s.Permanent = permanent;
    SetSlotState(index, qsFailed);
  }
}

bool TQManager::TakenWhole(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  const int index = SlotOf(name);
  return index != 0 && entries_[static_cast<size_t>(index - 1)].Whole;
}

void TQManager::MakeDue(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  const int index = SlotOf(name);
  if (index == 0) {
    dueAtOnce_.insert(name);
    return;
  }
  if (At(index).State == qsAging) SetSlotState(index, qsReady);
}

void TQManager::Postpone(const std::string& name, int32_t seconds) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  const int index = SlotOf(name);
  if (index == 0) return;
  SetWaiting(name, LocalSeconds(Clock()) + std::max<int32_t>(seconds, 1));
  ClearSlot(index);
}

std::string TQManager::FailedStamp() const {
  struct stat st {};
  if (::stat(FailedPath.c_str(), &st) != 0) return "missing";
  // The change time: new names in it, and new modes or owners, count.
  return Format("%u:%u:%u", static_cast<unsigned>(st.st_ino), static_cast<unsigned>(st.st_ctim.tv_sec),
                static_cast<unsigned>(st.st_ctim.tv_nsec));
}

void TQManager::KeepOut(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  keptOut_[name] = FileStamp(Directory + "/" + name);
  SetState(name, qsDone);
}

void TQManager::ProcessFailure(const std::string& name, int32_t index) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  QueueSlot& s = At(index);
  // A control file removed while its message was tried has nothing left to
  // count in: writing the count would create a file holding only that key.
  if (!FileExists(Directory + "/" + name)) {
    ClearSlot(index);
    return;
  }
  const int64_t n = static_cast<int64_t>(ReadFailures(name)) + 1;
  // Stored before deciding, so the file always holds the attempts made;
  // the first queueing is kept beside it, so a rewrite never makes the pair
  // younger.
  const int64_t queuedAt = CountFailure(Directory + "/" + name, n);
  const int64_t age = static_cast<int64_t>(std::time(nullptr)) - queuedAt;
  const bool usedUp = QueueLifetime == 0 ? n >= MaxMsgRetries : age >= static_cast<int64_t>(QueueLifetime);
  if (!usedUp && !s.Permanent) {
    Metrics().CountForPair("deferred", name);
    // The wait runs from the write just made (the second under way counted
    // as over, so it is never short); meanwhile the slot is free.
    const int64_t wait = RetryWaitSeconds(n);
    if (wait <= 0) {
      SetSlotState(index, qsReady);
      return;
    }
    SetWaiting(name, LocalSeconds(Clock()) + 1 + wait);
    ClearSlot(index);
    return;
  }
  GiveUp(index, n);
}

void TQManager::GiveUp(int index, int64_t attempts) {
  QueueSlot& s = At(index);
  const std::string name = s.IniName;
  // The control file is the one counted in (its derived name differs at most
  // in letter case); the body file may carry another case than its pair.
  const std::string control = ChangeFileExt(name, "ini");
  const std::string from =
      SameText(control, name) ? Directory + "/" + name : ResolveNameCase(Directory + "/" + control);
  const std::string body = BodyOf(name);
  const std::string stamp = FailedStamp();
  const std::string reason = s.Reason.empty() ? std::string("none given") : s.Reason;
  const char* plural = attempts == 1 ? "" : "s";
  // The control file first: while it stays, the body stays beside it.
  if (!MoveToFailed(from)) {
    // Not moved, and said so; never sent again while Failed/ is as it was.
    notMoved_[name] = stamp;
    pendingLogLines_.push_back(
        Format("Not moved to Failed (%s) after %d attempt%s: kept in the queue and not sent "
               "again until %s changes. Last reason: %s",
               name, static_cast<int>(attempts), plural, FailedPath, reason));
    ClearSlot(index);
    return;
  }
  MoveToFailed(body.empty() ? Directory + "/" + ChangeFileExt(name, "tmp") : body);
  // Given up with recipients still due: their sender is told (a refusal for
  // good told them already).
  if (!s.Permanent) pendingExpired_.push_back({FailedPath + "/" + ExtractFileName(from), reason});
  const std::string text = Format("Moved to Failed (%s) after %d attempt%s. Last reason: %s", name,
                                  static_cast<int>(attempts), plural, reason);
  pendingLogLines_.push_back(text);
  pendingJournal_.push_back({text, name, Metrics().RelayOf(name), "given-up", s.Reason, true});
  Metrics().CountForPair("failed", name);
  // In the other modes the error line itself reaches the event log.
  if (LogMode == kLogFile) pendingGivenUp_.push_back(text);
  ClearSlot(index);
}

bool TQManager::MoveToFailed(const std::string& from) {
  const std::string to = FailedPath + "/" + ExtractFileName(from);
  // The folder is opened as the administrator's own (a link of root's or
  // the service's user's followed, anyone else's Failed never used) and the
  // move made relative to it. Modes stay as the producer left them.
  std::string reason;
  UniqueFd failed;
  int err = OpenTrustedFolder(FailedPath, failed);
  if (err == ELOOP || err == ENOTDIR || err == kNotTrusted) {
    // Refused and reported: the pair stays where it is.
    const EUnsafeFile refusal("Cannot open file " + FailedPath + ": " + TrustedOpenErrorText(FailedPath, err));
    Report(RaisedText(refusal));
    reason = refusal.Message();
  } else {
    if (err == 0) err = MoveIntoFolder(from, failed.get(), ExtractFileName(from));
    if (err == 0) return true;
    reason = std::system_category().message(err);
  }
  // Written by FlushReports once the table's lock is released.
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  pendingLogLines_.push_back(Format("Unable to move %s to %s: %s", from, to, reason));
  return false;
}

}  // namespace tw
