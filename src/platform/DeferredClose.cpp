#include "platform/DeferredClose.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/Files.h"

namespace tw {

TDeferredClose::TDeferredClose(size_t capacity) : capacity_(capacity) {}

void TDeferredClose::ReserveDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t want = std::min<rlim_t>(DefaultCapacity() + kSpareDescriptors, limit.rlim_cur - 1);
  UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
  if (root) UniqueFd(::fcntl(root.get(), F_DUPFD_CLOEXEC, static_cast<int>(want)));
}

TDeferredClose::~TDeferredClose() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Left by helpers that could not be started: closed here.
  waiting_.clear();
}

size_t TDeferredClose::DefaultCapacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return std::min<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 8192);
}

void TDeferredClose::Erase(const std::string& path) {
  // A path-only descriptor needs no right to read the file and keeps its
  // inode alive past the unlink; a link is held as itself, not followed.
  UniqueFd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  EraseFile(path);
  if (held) Close(std::move(held));
}

void TDeferredClose::Close(UniqueFd fd) {
  if (!fd) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopping_ && waiting_.size() < capacity_ && HelperReady()) {
      waiting_.push_back(std::move(fd));
      ready_.notify_one();
      return;
    }
  }
  fd.Reset();  // no room: closed here, and the caller waits for it
}

bool TDeferredClose::HelperReady() {
  // A burst starts helpers up to the most; a trickle keeps one busy.
  if (threads_.size() < kThreads && threads_.size() <= waiting_.size()) {
    try {
      threads_.emplace_back([this] { Serve(); });
    } catch (const std::system_error&) {
      return !threads_.empty();
    }
  }
  return true;
}

void TDeferredClose::Serve() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ready_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
    // At the stop the helpers first close whatever still waits.
    if (waiting_.empty()) return;
    UniqueFd next = std::move(waiting_.front());
    waiting_.pop_front();
    guard.unlock();
    next.Reset();
    guard.lock();
  }
}

}  // namespace tw
