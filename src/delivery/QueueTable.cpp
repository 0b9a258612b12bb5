#include "delivery/QueueTable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "delivery/ActivityLog.h"
#include "delivery/Settings.h"
#include "platform/Files.h"
#include "platform/MessagePump.h"
#include "platform/ProfileFile.h"

namespace tw {

namespace {

constexpr int32_t kSecondsPerDay = 86400;
constexpr uint8_t kErrorLine = 3;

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

// What tells that a control file has changed: a new file (atomic
// replacement) or a new change time.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  return Format("%u:%u:%u", static_cast<unsigned>(st.st_ino), static_cast<unsigned>(st.st_mtim.tv_sec),
                static_cast<unsigned>(st.st_mtim.tv_nsec));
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

TQManager::TQManager() = default;
TQManager::~TQManager() = default;

QueueSlot& TQManager::At(int index) {
  if (index < 1 || index > kQueueSlots) RaiseListIndexError(index);
  return slots_[static_cast<size_t>(index - 1)];
}

QueueSlot TQManager::Slot(int index) const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (index < 1 || index > kQueueSlots) RaiseListIndexError(index);
  return slots_[static_cast<size_t>(index - 1)];
}

int32_t TQManager::NextFree() const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return nextFree_;
}

void TQManager::Clear(QueueSlot& slot) { slot = QueueSlot{}; }

void TQManager::Report(std::string text) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  pendingReports_.push_back(std::move(text));
}

void TQManager::FlushReports() {
  std::vector<std::string> lines, reports, givenUp;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    lines.swap(pendingLogLines_);
    reports.swap(pendingReports_);
    givenUp.swap(pendingGivenUp_);
  }
  // Outside the table's lock: the log and the reporter take their own locks,
  // and no lock is taken while another one is held.
  for (const auto& l : lines) {
    try {
      WriteLog(l, kErrorLine);
    } catch (const Exception& e) {
      reports.push_back(RaisedText(e));
    }
  }
  if (OnEntryError) {
    for (const auto& r : reports) OnEntryError(r);
  }
  if (OnGivenUp) {
    for (const auto& g : givenUp) OnGivenUp(g);
  }
}

void TQManager::PutAside(const std::string& name, const Exception& e) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  putAside_[name] = Aside{LocalSeconds(Clock()), FileStamp(Directory + "/" + name)};
  waiting_.erase(name);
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
  TFileSearch search(Directory, ".ini");
  std::string name;
  while (search.Next(name)) {
    bool added = true;
    try {
      added = AddEntry(name);
    } catch (const Exception& e) {
      PutAside(name, e);
    }
    FlushReports();
    if (!added) break;
    PumpMessages();
  }
}

bool TQManager::AddEntry(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  if (name.empty()) return true;
  for (const auto& s : slots_) {
    if (s.IniName == name) return true;
  }
  if (auto k = keptOut_.find(name); k != keptOut_.end()) {
    // Out for as long as it is the file that was delivered.
    if (k->second == FileStamp(Directory + "/" + name)) return true;
    keptOut_.erase(k);
  }
  // Date and time from one reading, so an entry found at midnight does not
  // get yesterday's date with today's time.
  const DateTimeParts clock = Clock();
  const int64_t now = LocalSeconds(clock);
  if (StillAside(name, now)) return true;
  auto waiting = waiting_.find(name);
  if (waiting != waiting_.end() && waiting->second > now) return true;  // still waiting for its retry
  const int32_t failures = ReadFailures(name);
  if (failures >= MaxMsgRetries) {  // attempts used up
    waiting_.erase(name);
    return true;
  }
  const std::string path = Directory + "/" + name;
  int64_t readyAt = now;
  if (waiting != waiting_.end()) {
    // Its wait is over: ready at once.
  } else if (failures > 0) {
    // Counted from the Failures write, so the wait survives a restart.
    int64_t changed = now;
    if (!ModifiedAt(path, changed) || changed > now) changed = now;
    const int64_t due = changed + RetryWaitSeconds(failures);
    if (due > now) {
      waiting_[name] = due;
      return true;
    }
  } else {
    // A producer still writing keeps the pair waiting; a file time in the
    // future counts as this first sighting.
    int64_t changed = 0, body = 0;
    if (!ModifiedAt(path, changed)) changed = now;
    if (ModifiedAt(ResolveNameCase(Directory + "/" + ChangeFileExt(name, "tmp")), body))
      changed = std::max(changed, body);
    if (changed > now) changed = now;
    readyAt = changed + kSettleSeconds;
  }
  int free = 0;
  for (int i = 1; i <= kQueueSlots && free == 0; ++i) {
    if (At(i).State == qsFree) free = i;
  }
  if (free == 0) {
    // Noted under the same hold of the lock, so an Advance that frees a slot
    // right after this refusal still knows to scan again.
    refusedForRoom_ = true;
    return false;
  }
  waiting_.erase(name);
  nextFree_ = free;
  QueueSlot& s = At(free);
  s.IniName = name;
  s.FoundDate = DayNumber(clock);
  s.FoundTime = TimeOfDaySeconds(clock);
  s.ReadyAt = readyAt;
  s.State = qsAging;
  if (OnEntryAdded) OnEntryAdded();
  return true;
}

int32_t TQManager::ReadFailures(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return StrToInt(ReadIniValue(Directory + "/" + name, "Connection", "Failures", "0"));
}

void TQManager::TakeUpDue(int64_t now) {
  std::vector<std::string> due;
  for (const auto& [name, at] : waiting_)
    if (at <= now) due.push_back(name);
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
    bool freed = false;
    for (int i = 1; i <= kQueueSlots; ++i) {
      PumpMessages();
      QueueSlot& s = At(i);
      switch (s.State) {
        case qsAging: {
          // A clock set back behind the first sighting cannot tell the age:
          // the entry counts as settled.
          const int64_t found = static_cast<int64_t>(s.FoundDate) * kSecondsPerDay + s.FoundTime;
          if (now >= s.ReadyAt || now <= found - kSettleSeconds) s.State = qsReady;
          break;
        }
        case qsDone:
          Clear(s);
          freed = true;
          break;
        case qsFailed: {
          const std::string name = s.IniName;
          try {
            ProcessFailure(name, i);
          } catch (const Exception& e) {
            // Its files stay as they are; the name stays out of the table.
            PutAside(name, e);
            Clear(s);
          }
          if (s.State == qsFree) freed = true;
          break;
        }
        default:
          break;
      }
    }
    if (freed && refusedForRoom_) {
      refusedForRoom_ = false;
      rescan = true;
    }
  }
  FlushReports();
  // Names left on disk by a full table must not wait for the next change
  // in the folder.
  if (rescan) Scan();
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
  for (const auto& s : slots_)
    if (s.State == qsAging) consider(s.ReadyAt);
  for (const auto& w : waiting_) consider(w.second);
  for (const auto& a : putAside_) consider(a.second.since + kPutAsideRetrySeconds);
  if (next == std::numeric_limits<int64_t>::max()) return -1;
  // Whole seconds: a wake-up a full second per second ahead is never early.
  return (next - now) * 1000;
}

std::map<std::string, int64_t> TQManager::Waiting() const {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return waiting_;
}

std::string TQManager::TakeNext() {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  for (auto& s : slots_) {
    if (s.State == qsReady) {
      s.State = qsTaken;
      return s.IniName;
    }
  }
  return {};
}

void TQManager::SetState(const std::string& name, uint8_t state) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  for (auto& s : slots_) {
    if (s.State != qsFree && s.IniName == name) {
      s.State = state;
      return;
    }
  }
}

void TQManager::SetFailed(const std::string& name, const std::string& reason, bool permanent) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  for (auto& s : slots_) {
    if (s.State != qsFree && s.IniName == name) {
      s.State = qsFailed;
      s.Reason = reason;
      s.Permanent = permanent;
      return;
    }
  }
}

void TQManager::KeepOut(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  keptOut_[name] = FileStamp(Directory + "/" + name);
  SetState(name, qsDone);
}

void TQManager::ProcessFailure(const std::string& name, int32_t index) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  QueueSlot& s = At(index);
  const int64_t n = static_cast<int64_t>(ReadFailures(name)) + 1;
  // Stored before deciding, so the file always holds the attempts made.
  WriteIniValue(Directory + "/" + name, "Connection", "Failures", IntToStr(n));
  if (n < MaxMsgRetries && !s.Permanent) {
    // The wait runs from the write just made (the second under way counted
    // as over, so it is never short); meanwhile the slot is free.
    const int64_t wait = RetryWaitSeconds(n);
    if (wait <= 0) {
      s.State = qsReady;
      return;
    }
    waiting_[name] = LocalSeconds(Clock()) + 1 + wait;
    Clear(s);
    return;
  }
  GiveUp(s, n);
}

void TQManager::GiveUp(QueueSlot& s, int64_t attempts) {
  const std::string name = s.IniName;
  // The control file is the one counted in (its derived name differs at most
  // in letter case); the body file may carry another case than its pair.
  const std::string control = ChangeFileExt(name, "ini");
  MoveToFailed(SameText(control, name) ? Directory + "/" + name : ResolveNameCase(Directory + "/" + control));
  MoveToFailed(ResolveNameCase(Directory + "/" + ChangeFileExt(name, "tmp")));
  const std::string text =
      Format("Moved to Failed (%s) after %d attempt%s. Last reason: %s", name, static_cast<int>(attempts),
             attempts == 1 ? "" : "s", s.Reason.empty() ? std::string("none given") : s.Reason);
  pendingLogLines_.push_back(text);
  // In the other modes the error line itself reaches the event log.
  if (LogMode == kLogFile) pendingGivenUp_.push_back(text);
  Clear(s);
}

void TQManager::MoveToFailed(const std::string& from) {
  const std::string to = FailedPath + "/" + ExtractFileName(from);
  const int err = MoveFileNoReplace(from, to);
  if (err == 0) return;
  // Written by FlushReports once the table's lock is released.
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  pendingLogLines_.push_back(Format("Unable to move %s to %s: %s", from, to, std::system_category().message(err)));
}

}  // namespace tw
