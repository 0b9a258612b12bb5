// Descriptors closed on helper threads of their own. The last close of a
// deleted file frees its inode and blocks; where the file system discards
// freed blocks, that close waits for the disk (a tenth of a millisecond and
// more for each file). A sender that deletes a delivered pair hands that
// wait here: the names go at once, so nothing can find or send the pair
// again, and only the freeing comes later.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"

namespace tw {

class TDeferredClose {
 public:
  static constexpr size_t kThreads = 8;
  // Descriptors beside those waiting that the table is grown for at once.
  static constexpr size_t kSpareDescriptors = 1024;

  // At most `capacity` descriptors wait to be closed; beyond that, and
  // when no helper thread can be started, a descriptor is closed at once.
  explicit TDeferredClose(size_t capacity = DefaultCapacity());
  // Closes every descriptor still waiting, then ends the helpers.
  ~TDeferredClose();
  TDeferredClose(const TDeferredClose&) = delete;
  TDeferredClose& operator=(const TDeferredClose&) = delete;

  // Deletes the file at `path` as EraseFile does (EInOutError with the
  // system's reason when the name cannot be removed). Its file is held
  // open until a helper closes it, so the freeing happens there.
  void Erase(const std::string& path);
  void Close(UniqueFd fd);

  // Grows the process's descriptor table to hold the default capacity and
  // the spare. Called before any thread starts: grown while threads share
  // it, each doubling waits for every processor to pass a quiescent point,
  // and every thread opening a file waits with it.
  static void ReserveDescriptors();
  // A quarter of the process's open-files limit, at most 8192: room for
  // the service's own descriptors stays whatever the limit is.
  static size_t DefaultCapacity();

 private:
  // Starts another helper when the waiting outnumber them; false when
  // there is none to close what is handed over. Called under the lock.
  bool HelperReady();
  void Serve();

  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<UniqueFd> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tw
