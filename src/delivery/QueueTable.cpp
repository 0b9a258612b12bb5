#include "delivery/QueueTable.h"

#include <cstdlib>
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

}  // namespace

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
  std::vector<std::string> lines, reports;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    lines.swap(pendingLogLines_);
    reports.swap(pendingReports_);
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
}

void TQManager::PutAside(const std::string& name, const Exception& e) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  putAside_.insert(name);
  Report(RaisedText(e));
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
  if (putAside_.count(name)) return true;
  if (ReadFailures(name) >= MaxMsgRetries) return true;  // attempts used up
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
  nextFree_ = free;
  // Date and time from one reading, so an entry found at midnight does not
  // get yesterday's date with today's time.
  const DateTimeParts now = Clock();
  QueueSlot& s = At(free);
  s.IniName = name;
  s.FoundDate = DayNumber(now);
  s.FoundTime = TimeOfDaySeconds(now);
  s.State = qsAging;
  return true;
}

int32_t TQManager::ReadFailures(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  return StrToInt(ReadIniValue(Directory + "/" + name, "Connection", "Failures", "0"));
}

void TQManager::Advance() {
  const DateTimeParts now = Clock();
  const int64_t today = DayNumber(now);
  const int64_t seconds = TimeOfDaySeconds(now);
  bool rescan = false;
  {
    std::lock_guard<std::recursive_mutex> guard(TableLock);
    bool freed = false;
    for (int i = 1; i <= kQueueSlots; ++i) {
      PumpMessages();
      QueueSlot& s = At(i);
      switch (s.State) {
        case qsAging: {
          int64_t age = std::llabs((today - s.FoundDate) * kSecondsPerDay + (seconds - s.FoundTime));
          if (age >= kSettleSeconds) s.State = qsReady;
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

int TQManager::MakeAllDue() {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  int changed = 0;
  for (auto& s : slots_) {
    if (s.State == qsAging) {
      s.State = qsReady;
      ++changed;
    }
  }
  return changed;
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

void TQManager::ProcessFailure(const std::string& name, int32_t index) {
  std::lock_guard<std::recursive_mutex> guard(TableLock);
  QueueSlot& s = At(index);
  const int64_t n = static_cast<int64_t>(ReadFailures(name)) + 1;
  // Stored before deciding, so the file always holds the attempts made.
  WriteIniValue(Directory + "/" + name, "Connection", "Failures", IntToStr(n));
  if (n < MaxMsgRetries) {
    s.State = qsReady;
    return;
  }
  // The control file is the one counted in (its derived name differs at most
  // in letter case); the body file may carry another case than its pair.
  const std::string control = ChangeFileExt(name, "ini");
  MoveToFailed(SameText(control, name) ? Directory + "/" + name : ResolveNameCase(Directory + "/" + control));
  MoveToFailed(ResolveNameCase(Directory + "/" + ChangeFileExt(name, "tmp")));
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
