// BaseThread: the base of every class that owns a worker thread, the
// process-wide thread registry, the shared DummyThread and the manager of all
// thread objects.
//
// A thread class derives from BaseObject first and BaseThread second and
// implements run, the thread body. startThread runs it on a new platform
// thread that holds one reference to the object for its whole life. The
// waits (waitUntil, waitFor, sleep) called by that thread on its own object
// end with ThreadCancelException once a stop is requested; the body ends
// through it. The registry maps platform thread ids to thread objects, so
// that any code finds the object of the thread it runs on; a thread without
// an object gets the shared DummyThread. BaseScheduler.h, BaseOperationQueue.h
// build on it; BaseMutex lives with the other locks in Object/BaseLocks.h.
//
// Example:
//   class Worker : public BaseObject, public BaseThread {
//    public:
//     Worker() : BaseThread(true) {}
//     bool run() override {
//       while (shouldContinue()) sleep(0.25);  // a stop request cancels the sleep
//       return false;
//     }
//   };
//   BaseRef<Worker> worker = BaseRef<Worker>::adopt(new Worker());
//   worker->startThread();
//   worker->stopThread();  // cancels the sleep and joins: true
//
// Threading: lock order is a thread object's `mutex`, then the registry's
// spin lock. interrupt and setState release `mutex` before they wake the
// waiters. Never call startThread, stopThread or a wait while holding the
// object's `mutex` more than once (a wait releases one level only).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Core/Utility/Object/BaseObject.h"

namespace Core::base_detail {
/// The whole microseconds a wait of `seconds` lasts: floor(seconds x 1e6 +
/// 0.5), with NaN and durations of 1e9 seconds or more taken as 1e9 seconds.
/// Negative durations give negative counts (a deadline already passed).
[[nodiscard]] int64_t waitMicroseconds(double seconds);
}  // namespace Core::base_detail

class BaseThread {
 public:
  /// Thrown by a wait that a stop request cancels; it carries no data.
  class ThreadCancelException {};

  /// The values of `state`. 0, 5 and 6 have the meaning every thread class
  /// relies on; 1 is this implementation's own.
  enum State : uint8_t {
    kStateNone = 0,           ///< no thread
    kStateRunning = 1,        ///< a thread runs the body
    kStateStopRequested = 5,  ///< stopThread from another thread is under way
    kStateEnding = 6,         ///< the body runs to its end; waits are no longer cancelled
  };

  /// No thread, state 0, not waiting, not alive; the object joins the
  /// manager's set. With `ownedByObject` the run loop also ends once the
  /// thread's own reference is the object's last (every thread class of Core
  /// passes true).
  explicit BaseThread(bool ownedByObject);
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  /// @name Virtual operations, in their fixed order
  /// @{
  /// Clears `alive` under `mutex`, then wakes every waiter: the thread's next
  /// (or current) wait on its own object throws ThreadCancelException unless
  /// the state is 6.
  virtual void interrupt();
  /// A thread still attached is detached, not joined (a thread cannot join
  /// itself, and a thread that made its object's last release is ending).
  virtual ~BaseThread();
  /// The thread body. Returns when the work is done or shouldContinue fails.
  virtual bool run() = 0;
  /// @}

  /// Starts a platform thread that runs the body: it registers itself under
  /// its id, keeps one autorelease pool and one reference to the object for
  /// its life, calls run, ends quietly when ThreadCancelException leaves it,
  /// removes its registry entry and releases the reference as its last act.
  /// Returns once the thread is registered (isRunning is then true). False
  /// when a thread is already attached or none can be created. Any thread may
  /// call it, not holding `mutex`.
  bool startThread();

  /// Stops and joins the thread. False, with an Info line "thread '%p' is not
  /// running", when no thread is attached; false when another stopThread is
  /// already joining it; false when called by the thread itself on its own
  /// object (then, unless the state is 6, it interrupts, so that the next wait
  /// throws). True once the thread was stopped and joined. The caller holds a
  /// reference to the object.
  bool stopThread();

  /// Stores the state under `mutex`, then wakes every waiter.
  void setState(uint8_t value);
  [[nodiscard]] uint8_t state() const { return state_.load(); }
  /// A thread is attached (its id is not 0).
  [[nodiscard]] bool isRunning() const { return threadId_.load() != 0; }
  /// The attached thread's platform id, 0 for none.
  [[nodiscard]] uint32_t threadId() const { return threadId_.load(); }
  /// `alive`, and with ownedByObject the object's count above 1.
  [[nodiscard]] bool shouldContinue() const;
  /// True while an operation queue waits for work.
  [[nodiscard]] bool isWaiting() const { return waiting.load(); }

  /// @name Waits
  /// On the calling thread's own object a wait throws ThreadCancelException
  /// once `alive` is cleared (state 6 ends it normally instead); on another
  /// thread's object only the predicate or the time ends it. The predicate
  /// runs under `mutex`.
  /// @{
  /// Returns when the predicate holds.
  template <class Predicate>
  void waitUntil(Predicate predicate);
  /// The predicate's value at the end; waits at most `seconds` (capped at
  /// 1e9, NaN taken as 1e9, rounded to whole microseconds), measured on a
  /// monotonic clock.
  template <class Predicate>
  bool waitFor(Predicate predicate, double seconds);
  /// Waits `seconds` on the calling thread's object (the DummyThread for a
  /// thread without one); a stop request cancels it with the exception.
  static void sleep(double seconds);
  /// @}

  /// @name The registry
  /// @{
  /// The object of the calling thread, or the DummyThread.
  [[nodiscard]] static BaseThread* currentThread();
  /// id not 0: the object registered under it; not registered and `thread`
  /// given: registers `thread` under id and returns it; else the DummyThread.
  /// id 0: removes the calling thread's entry and returns null.
  static BaseThread* threadForId(uint32_t id, BaseThread* thread);
  /// The calling thread is the one that ran Core's static initialisation.
  [[nodiscard]] static bool isMainThread();
  /// @}

 protected:
  /// Wakes every waiter of `condition` (call it after a change under `mutex`).
  void wakeWaiters() { condition.notify_all(); }
  /// Sets `alive` without a thread (the DummyThread, which is always alive).
  void markAlive() { alive_.store(true); }

  /// Guards `state` and `alive`, and what a derived class guards with it.
  mutable std::recursive_mutex mutex;
  /// Woken by interrupt, setState and the derived class's changes.
  std::condition_variable_any condition;
  /// True while an operation queue waits for work.
  std::atomic<bool> waiting{false};

 private:
  static void threadMain(BaseThread* self, BaseObject* owner);
  /// Throws the cancel exception, or answers whether the wait ends normally
  /// (state 6); called under `mutex` when the own thread finds `alive` false.
  bool endOfCancelledWait() const;
  /// Whether the calling thread is this object's thread.
  [[nodiscard]] bool isCallingThread() const;

  std::thread handle_;  ///< guarded by `mutex`; taken out by the one stopThread that joins
  std::atomic<uint32_t> threadId_{0};
  std::atomic<uint8_t> state_{kStateNone};
  const bool ownedByObject_;
  std::atomic<bool> alive_{false};
  uint64_t startCount_ = 0;          ///< guarded by `mutex`; the start handshake
  std::atomic<BaseObject*> owner_{nullptr};  ///< the object this thread part belongs to; set by startThread
};

/// The shared thread object of threads that have none: alive, never started.
/// One per process, made on first use by currentThread or threadForId.
class DummyThread : public BaseObject, public BaseThread {
 public:
  static constexpr char className[] = "DummyThread";
  DummyThread() : BaseThread(true) { markAlive(); }
  /// Removes the calling thread's registry entry.
  ~DummyThread() override;
  bool run() override { return false; }
  /// The process's default thread object (borrowed; lives for the process).
  [[nodiscard]] static DummyThread* sharedInstance();
};

/// The process-wide set of every BaseThread object. Each thread object adds
/// itself when constructed and removes itself when destroyed, under the
/// manager's own mutex.
class BaseThreadManager : public BaseObject {
 public:
  static constexpr char className[] = "BaseThreadManager";
  /// The process's manager, made on first use (borrowed).
  [[nodiscard]] static BaseThreadManager* sharedInstance();
  /// Number of thread objects alive now (0 when no manager was made).
  [[nodiscard]] static uint32_t threadObjectCount();
  /// Whether `thread` is a live thread object.
  [[nodiscard]] static bool contains(const BaseThread* thread);
  /// Made by sharedInstance's slot; other code uses the shared one.
  BaseThreadManager();
  ~BaseThreadManager() override;

 private:
  friend class BaseThread;
  struct Set;
  Set* set_;  ///< owned
};

// ---------------------------------------------------------------------------
// The waits
// ---------------------------------------------------------------------------

template <class Predicate>
void BaseThread::waitUntil(Predicate predicate) {
  std::unique_lock<std::recursive_mutex> lock(mutex);
  const bool own = isCallingThread();
  for (;;) {
    if (own && !alive_.load() && endOfCancelledWait()) return;
    if (predicate()) return;
    condition.wait(lock);
  }
}

template <class Predicate>
bool BaseThread::waitFor(Predicate predicate, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(Core::base_detail::waitMicroseconds(seconds));
  std::unique_lock<std::recursive_mutex> lock(mutex);
  const bool own = isCallingThread();
  for (;;) {
    if (own && !alive_.load() && endOfCancelledWait()) return true;
    if (predicate()) return true;
    if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (own && !alive_.load() && endOfCancelledWait()) return true;
      return predicate();
    }
  }
}
