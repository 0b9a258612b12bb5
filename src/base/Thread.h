// The thread class: a body run on its own thread, started once by Resume,
// with a terminate flag, an optional termination callback, optional
// self-destruction, a waitable end and a cancel signal.
//
// Cancelling is how a thread is cut off at once: the cancel signal wakes every
// wait of the calling thread (Waitable.h, and the platform waits built on it)
// with ThreadCancelled, which unwinds the body; a cancelled thread skips its
// termination callback. Objects managed by shared_ptr keep themselves alive
// while their body runs, so whatever a cancelled thread still touches stays
// valid until it has unwound.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/Waitable.h"

namespace tw {

class TThread;

// The cancel signal of the calling thread; nullptr on threads not run by TThread.
const TSignal* CurrentCancelSignal();
// The TThread running on the calling thread, or nullptr.
TThread* CurrentThread();
// Throws ThreadCancelled when the calling thread has been cancelled.
void CancellationPoint();

class TThread : public std::enable_shared_from_this<TThread> {
 public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the body; later calls do nothing. Raises Exception when no thread
  // can be created.
  void Resume();
  bool Started() const { return started_.load(); }
  // Acquire order: what the body did is seen by whoever saw it finished.
  bool Finished() const { return state_->finished.load(std::memory_order_acquire); }

  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }

  // Raises the cancel signal: the body's next or current wait throws
  // ThreadCancelled. Safe from any thread, also after the body has ended.
  void Cancel() {
    state_->cancelled.store(true);
    state_->cancel.Signal();
  }
  bool Cancelled() const { return state_->cancelled.load(); }

  // Waits for the body (and the callback) to end; true when it has.
  bool WaitFor(uint32_t timeoutMs = kInfinite);
  // Readable once the body and the termination callback have ended.
  int EndFd() const { return state_->ended.Fd(); }
  // The shared end signal, for waiters that may outlive the object.
  std::shared_ptr<const TSignal> EndSignal() const;

  // With FreeOnTerminate an object that no shared_ptr manages deletes itself
  // after its body; shared objects are released by the running thread.
  bool FreeOnTerminate = false;
  // Runs on the thread after the body, unless the thread was cancelled.
  std::function<void(TThread&)> OnTerminate;

  bool IsCurrent() const;

 protected:
  virtual void Execute() = 0;
  // Calls OnTerminate; a derived class may add to it.
  virtual void DoTerminate();
  // For destructors of derived classes: tells a running body to end and
  // waits for it, so that it never runs on a half-destroyed object.
  void TerminateAndWait();

 private:
  struct State {
    TSignal ended;
    TSignal cancel;
    // Set with release order just before `ended` is signalled and read with
    // acquire order by the waiter, so what the body did is seen by whoever
    // saw it end (an eventfd alone orders nothing for the memory model).
    std::atomic<bool> finished{false};
    // Set with the cancel signal, so that a cancellation point, which loops
    // call at every step, reads a flag instead of polling the descriptor.
    std::atomic<bool> cancelled{false};
  };
  static void Run(TThread* self, std::shared_ptr<TThread> keep, const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::once_flag once_;
};

// A thread whose body is a function; handy for helpers and tests.
class TFunctionThread : public TThread {
 public:
  explicit TFunctionThread(std::function<void(TFunctionThread&)> body) : body_(std::move(body)) {}
  ~TFunctionThread() override { TerminateAndWait(); }

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TFunctionThread&)> body_;
};

}  // namespace tw
