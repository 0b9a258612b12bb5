// The queue table: up to 200 control files of the queue folder, each moved
// through aging (a 15-second settle time), ready, taken by a worker, and
// done or failed. Failed attempts are counted in the control file itself
// ([Connection] Failures, with the pair's first queueing kept beside it as
// [Delivery] QueuedAt); once the pair is QueueLifetime old (or, with
// QueueLifetime 0, at MaxMsgRetries), or at once after a permanent refusal,
// the pair is moved to FailedPath with an error line and an event.
//
// Timing comes from the files, so it survives a restart. A new pair settles
// 15 seconds from the later of its two files' last change (a pair that has
// been lying in the folder is ready at once); a file time in the future
// counts as the moment the table first saw the pair. A pair its producer
// marked as written whole (mailer/WholePair.h), with the mark still holding,
// is ready at once. A control file without its body holds no slot: it
// waits by name until its body comes or its settle time is over, whichever
// is first.
//
// The folder is listed in full only at the first scan, after the watcher
// lost events, and to go on with a backlog a full table left; otherwise the
// watcher's names are looked at one by one (NamesChanged), so names that
// are no pair's, and pairs that cannot be taken yet, cost nothing more than
// their own event. The body files seen are kept by name (any letter case),
// so finding a body never lists the folder either. A pair with failures
// waits min(RetryDelay x 2^(n-1), MaxRetryDelay) seconds from its control
// file's last change; while it waits it holds no slot, only its name and due
// time, and the next Advance after that time takes it up again.
//
// Finding the next ready entry, an entry by name, a free slot or the entries
// an Advance has to look at goes through indexes kept beside the slots, so
// no operation walks all 200 slots; every change of a slot's state goes
// through one function that keeps them in step.
//
// Besides the Failures and QueuedAt keys and those moves the table never creates, deletes
// or changes queue files. A control file whose entry cannot be handled (a
// malformed Failures value, a control file that cannot be written) is
// reported through OnEntryError and put aside: it is tried again when its
// control file changes or 5 minutes later. A delivered pair whose files could
// not be deleted is kept out for the table's lifetime, so it is never sent
// twice.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Dates.h"
#include "base/Exception.h"
#include "delivery/Journal.h"
#include "mailer/WholePair.h"
#include "platform/ChangeNotify.h"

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
  std::string IniName;    // control file name as listed; empty when free
  int32_t FoundDate = 0;  // day number of the local date it was added
  int32_t FoundTime = 0;  // local time of day it was added, whole seconds
  uint8_t State = qsFree;
  // Local seconds (day number x 86400 + time of day) from which an aging
  // entry is ready.
  int64_t ReadyAt = 0;
  // The outcome a worker reported with qsFailed: the reason, and whether the
  // server's answer ends the message's attempts.
  std::string Reason;
  bool Permanent = false;
  // Made ready at once for its producer's whole-pair mark.
  bool Whole = false;
};

constexpr int kQueueSlots = 200;
// Settled or ready entries counted by WantsAdvance.
constexpr size_t kAdvanceBatch = 16;
constexpr int32_t kSettleSeconds = kPairSettleSeconds;
// An entry put aside after an error is tried again after this long.
constexpr int32_t kPutAsideRetrySeconds = 300;

// Local seconds of a broken-down local time: day number x 86400 + time of day.
int64_t LocalSeconds(const DateTimeParts& t);
// The wait after the n-th failed attempt, in seconds:
// min(RetryDelay x 2^(n-1), MaxRetryDelay); 0 for n below 1.
int64_t RetryWaitSeconds(int64_t failures);

class TFileSearch;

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
  // aside; the service reports it as an ekServiceError event.
  std::function<void(const std::string& text)> OnEntryError;
  // Receives the text of every pair moved to FailedPath (also written as an
  // error line of the activity log); the service reports it as an event.
  std::function<void(const std::string& text)> OnGivenUp;
  // Called under the table's lock whenever an entry is added, so the
  // service's main loop can look at the table at once; it must do no more
  // than signal.
  std::function<void()> OnEntryAdded;

  // Guards the slots, their indexes, the waiting, put-aside and kept-out
  // names and the pending texts; re-entered by the operations below. Taken
  // after the scan lock, never while a log line or an event is written
  // (src/delivery/THREADS.md).
  mutable std::recursive_mutex TableLock;

  // Adds every control file ("*.ini", any letter case) of Directory, in
  // listing order, until the listing ends or the table is full. A scan that
  // the full table stopped goes on from there the next time, ahead of a new
  // pass from the start.
  void Scan();
  // The names the folder watcher saw come and go: each new control file is
  // added, each new body file takes up the control file that waited for
  // it, and the body files known are kept up to date.
  void NamesChanged(const std::vector<TNameChange>& changes);
  // The body file of control file `name` as it is on disk (found in any
  // letter case without listing the folder), or the path it would have.
  std::string BodyFileOf(const std::string& name);
  // Adds one control file name: aging until its settle time, or kept as
  // waiting (no slot) while its retry time lies ahead. False only when no
  // slot was free.
  bool AddEntry(const std::string& name);
  // Takes up waiting and put-aside entries that are due, then one pass over
  // all slots: ages, clears and counts entries. When a name had been refused
  // on a full table and this pass freed a slot, scans again.
  void Advance();
  // Makes every entry that waits (settling, or deferred until its next
  // attempt) due now; the number of entries it changed. The next Advance
  // takes the deferred ones up.
  int MakeAllDue();
  // Milliseconds until the next aging, waiting or put-aside entry falls due,
  // counting only times still ahead (never early, at most a second late);
  // -1 when none.
  int64_t NextDueMs();
  // The name of the lowest ready slot, now taken; empty when none is ready.
  std::string TakeNext();
  // Whether an Advance has work that should not wait: a failed attempt to
  // count, kAdvanceBatch settled entries to clear, or fewer than that ready.
  // Workers that take their next entry themselves wake the main loop only
  // then, so a backlog costs one pass per batch, not one per message.
  bool WantsAdvance() const;
  // Sets the state of the lowest slot holding exactly this name.
  void SetState(const std::string& name, uint8_t state);
  // A failed attempt: qsFailed with the reason; a permanent one moves the
  // pair to FailedPath at the next Advance whatever its count.
  void SetFailed(const std::string& name, const std::string& reason, bool permanent);
  // An attempt that could not be made for a passing local reason (a body
  // not there yet, a shortage of descriptors): the entry waits `seconds`
  // without a slot and is not counted as failed.
  void Postpone(const std::string& name, int32_t seconds);
  // Whether the entry of this name was made ready at once for its
  // whole-pair mark, which the worker then checks on the files it opens.
  bool TakenWhole(const std::string& name) const;
  // A pair the service itself wrote whole (a notification): due at once,
  // without the settle time, whether the table has seen it yet or not.
  void MakeDue(const std::string& name);
  // Receives the control file path in FailedPath of each pair given up
  // with recipients still due (at its lifetime or its count), and the last
  // reason; called once the table's lock is released.
  std::function<void(const std::string& failedControl, const std::string& reason)> OnExpired;
  // A delivered pair whose control file could not be deleted: done, and
  // kept out of the table while that file stays as it is, so it is never
  // sent again.
  void KeepOut(const std::string& name);
  // Names waiting out their retry time (no slot held), with the local second
  // they are due.
  std::map<std::string, int64_t> Waiting() const;
  // The Failures count of Directory/name; raises EConvertError when it is
  // not an integer.
  int32_t ReadFailures(const std::string& name);
  // Counts one failed attempt of slot index (1-based): stores the new count,
  // then makes the entry ready again or moves the pair to FailedPath. A file
  // that cannot be moved gets an activity-log error line, written once
  // Advance has released the table.
  void ProcessFailure(const std::string& name, int32_t index);

  // Full listings of the folder begun so far (first scans, lost events,
  // backlogs a full table left).
  uint64_t Listings() const { return listings_.load(std::memory_order_relaxed); }

  // A copy of slot index (1..200).
  QueueSlot Slot(int index) const;
  // Index of the slot that received the most recent new entry; 1 at first.
  int32_t NextFree() const;

 private:
  QueueSlot& At(int index);
  // The body file of control file `name` as it is on disk (its letter case
  // resolved); empty when there is none.
  std::string BodyOf(const std::string& name);
  void NoteBody(const std::string& name, bool gone);
  // The one way a slot changes state: keeps the indexes below in step. A
  // slot made free loses its name and every other field.
  void SetSlotState(int index, uint8_t state);
  void ClearSlot(int index) { SetSlotState(index, qsFree); }
  // The slot holding exactly this name; 0 when none does.
  int SlotOf(const std::string& name) const;
  void SetWaiting(const std::string& name, int64_t due);
  void EraseWaiting(const std::string& name);
  void PutAside(const std::string& name, const Exception& e);
  bool StillAside(const std::string& name, int64_t now);
  void TakeUpDue(int64_t now);
  void GiveUp(int index, int64_t attempts);
  void Report(std::string text);
  void FlushReports();
  // False (after the error line) when the file could not be moved.
  bool MoveToFailed(const std::string& from);
  // FailedPath's identity and change time: a pair that could not be moved
  // there stays out until it changes.
  std::string FailedStamp() const;

  std::array<QueueSlot, kQueueSlots> entries_;
  int32_t nextFree_ = 1;
  // Indexes over entries_ (slot numbers 1..200).
  std::unordered_map<std::string, int> byName_;  // every name that holds a slot
  std::set<int> free_;
  std::set<int> ready_;
  std::set<int> settled_;                           // done and failed slots, for the next Advance
  int failedCount_ = 0;                             // the failed ones among them
  std::set<std::pair<int64_t, int>> agingByReady_;  // aging slots by ReadyAt
  std::set<std::pair<int64_t, int>> agingByFound_;  // aging slots by first sighting, local seconds
  struct Aside {
    int64_t since = 0;  // local seconds when it was put aside
    std::string stamp;  // its control file's identity and change time then
  };
  std::map<std::string, Aside> putAside_;                   // names kept out after an error
  std::map<std::string, int64_t> waiting_;                  // names waiting for their retry, with their due time
  std::set<std::pair<int64_t, std::string>> waitingByDue_;  // the same, by due time
  std::map<std::string, std::string> keptOut_;  // delivered pairs that could not be deleted, with their stamps
  std::set<std::string> dueAtOnce_;             // names to be ready as soon as they are added
  // Waiting names whose body file was not there, by their lower-cased name.
  std::unordered_map<std::string, std::string> noBody_;
  // The body files of the folder, lower-cased name to every name of those
  // letters (almost always one), and whether they are all known (a full
  // listing has ended since the last one began). Every name is kept, so a
  // body that goes never needs a listing to find another of its letters.
  std::unordered_map<std::string, std::vector<std::string>> bodies_;
  bool bodiesKnown_ = false;
  // A listing stopped for want of room, to be gone on with as slots free.
  bool listingStopped_ = false;
  // Names the watcher brought while the table was full, in their order.
  std::set<std::string> wantRoom_;
  std::deque<std::string> wantRoomOrder_;
  std::atomic<uint64_t> listings_{0};
  std::vector<std::pair<std::string, std::string>> pendingExpired_;  // for OnExpired
  std::map<std::string, std::string> notMoved_;  // pairs Failed/ would not take, with its stamp then
  bool refusedForRoom_ = false;                  // a name was refused on a full table
  // Scans: one at a time; the listing a full table stopped, and the name it
  // could not take, both taken up by the next scan.
  std::mutex scanLock_;
  std::deque<std::string> listed_;  // control file names of the open listing still to be taken
  bool listingOpen_ = false;
  std::string refusedName_;
  std::vector<std::string> pendingLogLines_;  // error lines of failed moves, written likewise
  std::vector<std::string> pendingReports_;   // reported once the lock is released
  std::vector<std::string> pendingGivenUp_;   // likewise, to OnGivenUp
  std::vector<TActivity> pendingJournal_;     // the journal entries of given-up pairs, likewise
};

// One profile value with the 1024-byte reading buffer (at most 1023
// characters); a missing file, section or key, or any failure, gives def.
std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& def);
// Writes one profile value; raises Exception "Unable to write to %s".
void WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value);

}  // namespace tw
