// The queue table: up to 200 control files of the queue folder, each moved
// through aging (a 15-second settle time), ready, taken by a worker, and
// done or failed. Failed attempts are counted in the control file itself
// ([Connection] Failures); at MaxMsgRetries the pair is moved to FailedPath.
//
// Besides the Failures key and those moves the table never creates, deletes
// or changes queue files. A control file whose entry cannot be handled (a
// malformed Failures value, a control file that cannot be written) is
// reported through OnEntryError and kept out of the table for the table's
// lifetime, so it never stops the other entries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/Dates.h"
#include "base/Exception.h"

namespace tw {

enum : uint8_t {
  qsFree = 0,
  qsAging = 1,
  qsReady = 2,
  qsTaken = 3,
  qsDone = 4,
  qsFailed = 5,
};

struct QueueSlot {
  std::string IniName;   // control file name as listed; empty when free
  int32_t FoundDate = 0;  // day number of the local date it was added
  int32_t FoundTime = 0;  // local time of day it was added, whole seconds
  uint8_t State = qsFree;
};

constexpr int kQueueSlots = 200;
constexpr int32_t kSettleSeconds = 15;

class TQManager {
 public:
  TQManager();
  ~TQManager();
  TQManager(const TQManager&) = delete;
  TQManager& operator=(const TQManager&) = delete;

  // The queue folder; set by the creator before the first Scan.
  std::string Directory;
  // Local date and time; tests set their own clock.
  std::function<DateTimeParts()> Clock = LocalNow;
  // Receives "<class> raised: <message>" for an entry that had to be put
  // aside; the service reports it as an event of kind 4.
  std::function<void(const std::string& text)> OnEntryError;

  // Guards the slots; re-entered by the operations below.
  mutable std::recursive_mutex TableLock;

  // Adds every control file ("*.ini", any letter case) of Directory, in
  // listing order, until the listing ends or the table is full.
  void Scan();
  // Adds one control file name. False only when no slot was free.
  bool AddEntry(const std::string& name);
  // One pass over all slots: ages, clears and counts entries. When a name had
  // been refused on a full table and this pass freed a slot, scans again.
  void Advance();
  // Makes every entry that waits (settling, or deferred until a later
  // attempt) ready now; the number of entries it changed.
  int MakeAllDue();
  // The name of the lowest ready slot, now taken; empty when none is ready.
  std::string TakeNext();
  // Sets the state of the lowest slot holding exactly this name.
  void SetState(const std::string& name, uint8_t state);
  // The Failures count of Directory/name; raises EConvertError when it is
  // not an integer.
  int32_t ReadFailures(const std::string& name);
  // Counts one failed attempt of slot index (1-based): stores the new count,
  // then makes the entry ready again or moves the pair to FailedPath. A file
  // that cannot be moved gets an activity-log error line, written once
  // Advance has released the table.
  void ProcessFailure(const std::string& name, int32_t index);

  // A copy of slot index (1..200).
  QueueSlot Slot(int index) const;
  // Index of the slot that received the most recent new entry; 1 at first.
  int32_t NextFree() const;

 private:
  QueueSlot& At(int index);
  void Clear(QueueSlot& slot);
  void PutAside(const std::string& name, const Exception& e);
  void Report(std::string text);
  void FlushReports();
  void MoveToFailed(const std::string& from);

  std::array<QueueSlot, kQueueSlots> slots_;
  int32_t nextFree_ = 1;
  std::set<std::string> putAside_;  // names kept out after an error
  bool refusedForRoom_ = false;  // a name was refused on a full table
  std::vector<std::string> pendingLogLines_;  // error lines of failed moves, written likewise
  std::vector<std::string> pendingReports_;  // reported once the lock is released
};

// One profile value with the 1024-byte reading buffer (at most 1023
// characters); a missing file, section or key, or any failure, gives def.
std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& def);
// Writes one profile value; raises Exception "Unable to write to %s".
void WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value);

}  // namespace tw
