#include "base/Thread.h"

#include <pthread.h>

#include <cstring>
#include <thread>

#include "base/Exception.h"

namespace tw {

namespace {
thread_local TThread* g_current = nullptr;
thread_local const TSignal* g_cancel = nullptr;
thread_local const std::atomic<bool>* g_cancelled = nullptr;
}  // namespace

const TSignal* CurrentCancelSignal() { return g_cancel; }
TThread* CurrentThread() { return g_current; }

void CancellationPoint() {
  if (g_cancelled && g_cancelled->load()) throw ThreadCancelled();
}

TThread::TThread() : state_(std::make_shared<State>()) {}

TThread::~TThread() {
  if (started_.load() && !IsCurrent()) {
    Terminate();
    WaitFor(kInfinite);
  }
}

bool TThread::IsCurrent() const { return g_current == this; }

std::shared_ptr<const TSignal> TThread::EndSignal() const {
  return std::shared_ptr<const TSignal>(state_, &state_->ended);
}

void TThread::Resume() {
  std::call_once(once_, [this] {
    std::shared_ptr<TThread> keep = weak_from_this().lock();
    try {
      std::thread t(&TThread::Run, this, std::move(keep), state_);
      t.detach();
    } catch (const std::system_error& e) {
      throw Exception(std::string("Thread creation error: ") + e.what());
    }
    started_.store(true);
  });
}

void TThread::Run(TThread* self, std::shared_ptr<TThread> keep, const std::shared_ptr<State>& state) {
  g_current = self;
  g_cancel = &state->cancel;
  g_cancelled = &state->cancelled;
  bool cancelled = false;
  try {
    self->Execute();
  } catch (const ThreadCancelled&) {
    cancelled = true;
  } catch (...) {
    // A body's own errors end the body; the boundary that reports them is
    // the body itself.
  }
  if (!cancelled && !state->cancelled.load()) {
    try {
      self->DoTerminate();
    } catch (...) {
      // The termination callback runs on a thread that is ending: nothing
      // above it could take the error.
    }
  }
  bool selfDelete = !keep && self->FreeOnTerminate;
  // Deleted while still current, so its destructor does not wait for itself.
  if (selfDelete) delete self;
  g_current = nullptr;
  g_cancel = nullptr;
  g_cancelled = nullptr;
  // Once the end is seen the owner may destroy the object; the reference
  // dropped after it may be the last one, whose destructor then finds the
  // end already signalled.
  state->finished.store(true, std::memory_order_release);
  state->ended.Signal();
  keep.reset();
}

void TThread::DoTerminate() {
  if (OnTerminate) OnTerminate(*this);
}

bool TThread::WaitFor(uint32_t timeoutMs) {
  if (!started_.load()) return true;
  if (IsCurrent()) return false;
  int fd = state_->ended.Fd();
  return WaitForFds(std::span<const int>(&fd, 1), false, timeoutMs) == 0 &&
         state_->finished.load(std::memory_order_acquire);
}

void TThread::TerminateAndWait() {
  if (started_.load() && !IsCurrent()) {
    Terminate();
    WaitFor(kInfinite);
  }
}

}  // namespace tw
