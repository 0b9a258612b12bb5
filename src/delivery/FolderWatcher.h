// The directory watcher: a thread that runs a callback after every change of
// a file name in the queue folder, so the queue table is rescanned as soon as
// a producer leaves a new pair there.
//
// The watch is armed by the constructor, on the creating thread, so that a
// scan made right after construction misses nothing created meanwhile.
// In the names mode (CreateForNames) the callback is told which names came
// and went, as soon as the kernel reports them, so a caller can look at the
// new names alone instead of listing the folder; it is told to look at
// everything (`all`) when events were lost or the watch had to be armed
// anew.
//
// The thread ends only when cancelled (its waits wake on the cancel signal)
// or when its terminate flag is seen, at most about a second later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "platform/ChangeNotify.h"

namespace tw {

class TFileChangeNotification : public TThread {
 public:
  using ChangeEvent = std::function<void(const std::string& dir)>;
  // Told of errors the watcher contains: a folder it cannot watch (once per
  // outage) and errors escaping OnChange.
  using ErrorEvent = std::function<void(const std::string& className, const std::string& message)>;

  struct Changes {
    std::vector<TNameChange> names;
    bool all = false;  // events were lost: any name may have changed
  };
  using NamesEvent = std::function<void(const Changes& changes)>;

  // Arms the watch and starts the thread at once. When the folder cannot be
  // watched yet, OnError hears of it and the thread retries every second;
  // once armed it runs OnChange one time to catch up.
  static std::shared_ptr<TFileChangeNotification> Create(const std::string& dir, ChangeEvent onChange, uint32_t filter,
                                                         ErrorEvent onError = nullptr);
  // The same in the names mode, watching for names that come and go.
  static std::shared_ptr<TFileChangeNotification> CreateForNames(const std::string& dir, NamesEvent onNames,
                                                                 ErrorEvent onError = nullptr);

  ~TFileChangeNotification() override;

  const std::string WatchedDir;
  const ChangeEvent OnChange;
  const uint32_t NotifyFilter;

  // Longest wait between looks at the terminate flag, and the pause after
  // every wake-up that lets a burst of changes collect into one callback.
  static constexpr uint32_t kWaitMs = 1000;
  // (Not in the names mode, whose callback looks at the names alone.)
  static constexpr uint32_t kSettleMs = 50;
  // The names mode's gathering of the names that come together.
  static constexpr uint32_t kGatherMs = 2;

  // Passes of the watch loop completed so far (a wait that ended in a change
  // or a time-out, and its callback). A change made before pass N started
  // has been reported once Passes() exceeds N.
  uint64_t Passes() const { return passes_.load(std::memory_order_acquire); }

 protected:
  TFileChangeNotification(const std::string& dir, ChangeEvent onChange, uint32_t filter, ErrorEvent onError);
  void Execute() override;

 private:
  bool Arm();
  void Deliver(const Changes& changes);
  void Report(const std::string& className, const std::string& message);

  ErrorEvent onError_;
  NamesEvent onNames_;
  std::unique_ptr<TChangeNotification> notify_;
  bool reportedArmFailure_ = false;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace tw
