// BaseThread: the thread family of Core.
//
// BaseMutex is the recursive mutex that is shared by reference count: whoever
// holds a std::shared_ptr to it keeps it alive, and a std::weak_ptr names it
// without keeping it (the lazy slots keep their per-slot mutexes that way).
#pragma once

#include <memory>
#include <mutex>

class BaseMutex {
 public:
  /// A new mutex with one shared reference, held by the caller.
  [[nodiscard]] static std::shared_ptr<BaseMutex> make() { return std::make_shared<BaseMutex>(); }

  /// Recursive: the thread that holds it may lock it again. Lockable, so
  /// std::lock_guard and std::unique_lock work with it.
  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }
  bool try_lock() { return mutex.try_lock(); }

 private:
  std::recursive_mutex mutex;
};
