// BaseLocks: the locks of Core's objects and tables.
//
// BaseReadWriteSpinLock guards the process-wide tables that are read far
// more often than written (literal strings, checked formats, shared
// numbers); BaseLockableCollection is the optional recursive lock of arrays
// and dictionaries, and BaseCollectionLock holds one for a scope; BaseMutex
// is the recursive mutex shared by reference count. All of them meet the
// standard Lockable requirements, so std::lock_guard works with each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

/// A reader-writer spin lock in one 32-bit word: 0 free, 0xFFFF0000 held by
/// one writer, any other value the number of readers. Readers wait while a
/// writer holds it and enter by compare-and-swap; writers swap 0 for
/// 0xFFFF0000. Meant for tables that are read far more often than written
/// and held for a few instructions. Not recursive: a holder must not lock it
/// again. The names match the standard Lockable and SharedLockable
/// requirements, so std::lock_guard and std::shared_lock work with it.
class BaseReadWriteSpinLock {
 public:
  static constexpr uint32_t kWriterHolds = 0xFFFF0000u;

  void lock_shared();
  void unlock_shared() { word.fetch_sub(1, std::memory_order_release); }
  void lock();
  void unlock() { word.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word{0};
};

/// The lock flag of a lockable collection (lockableArray, lockableDictionary):
/// whether it gets its recursive mutex. The values are the object model's
/// flag word, in which 0 means "with a lock"; any other word means without.
enum class BaseCollectionLocking : uint32_t {
  WithLock = 0,
  WithoutLock = 1,
};

/// The optional recursive mutex of a collection. A collection made without a
/// lock has none, and its lock and unlock do nothing. The mutex is recursive
/// because a holder of the lock calls operations that take it again (a
/// writer that keeps a dictionary locked while it encodes it). Outside code
/// may take it through lock/unlock or mutexPointer.
class BaseLockableCollection {
 public:
  BaseLockableCollection() = default;
  /// WithLock creates the recursive mutex; any other value makes none.
  explicit BaseLockableCollection(BaseCollectionLocking locking);
  ~BaseLockableCollection();
  BaseLockableCollection(const BaseLockableCollection&) = delete;
  BaseLockableCollection& operator=(const BaseLockableCollection&) = delete;

  // Const: the mutex lives behind a pointer, so a reader of a const
  // collection can still take the lock around its traversal.
  void lock() const {
    if (mutex) mutex->lock();
  }
  void unlock() const {
    if (mutex) mutex->unlock();
  }
  /// The collection's mutex, or null when it has none.
  [[nodiscard]] std::recursive_mutex* mutexPointer() const { return mutex; }

 private:
  std::recursive_mutex* mutex = nullptr;  ///< owned
};

/// Holds a collection's lock for a scope (nothing for null or lock-less).
class BaseCollectionLock {
 public:
  explicit BaseCollectionLock(const BaseLockableCollection* collection) : collection_(collection) {
    if (collection_) collection_->lock();
  }
  ~BaseCollectionLock() {
    if (collection_) collection_->unlock();
  }
  BaseCollectionLock(const BaseCollectionLock&) = delete;
  BaseCollectionLock& operator=(const BaseCollectionLock&) = delete;

 private:
  const BaseLockableCollection* collection_;
};

/// The recursive mutex that is shared by reference count: whoever holds a
/// std::shared_ptr to it keeps it alive, and a std::weak_ptr names it
/// without keeping it (the lazy slots keep their per-slot mutexes that way).
class BaseMutex {
 public:
  /// A new mutex with one shared reference, held by the caller.
  [[nodiscard]] static std::shared_ptr<BaseMutex> make() { return std::make_shared<BaseMutex>(); }

  /// Recursive: the thread that holds it may lock it again. Lockable, so
  /// std::lock_guard and std::unique_lock work with it.
  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }
  [[nodiscard]] bool try_lock() { return mutex.try_lock(); }

 private:
  std::recursive_mutex mutex;
};
