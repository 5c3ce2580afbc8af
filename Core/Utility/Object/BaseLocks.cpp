// BaseLocks: the spin lock's waiting and the collection lock's mutex.
#include "Core/Utility/Object/BaseLocks.h"

#include <thread>

namespace {

void spinWait(uint32_t* spins) {
  // A holder keeps the word for a few instructions; after a short spin the
  // thread yields so that a preempted holder can run (two cores are common).
  if (++*spins > 32) std::this_thread::yield();
}

}  // namespace

// ---------------------------------------------------------------------------
// BaseReadWriteSpinLock
// ---------------------------------------------------------------------------

void BaseReadWriteSpinLock::lock_shared() {
  uint32_t spins = 0;
  uint32_t current = word.load(std::memory_order_relaxed);
  for (;;) {
    if (current == kWriterHolds) {
      spinWait(&spins);
      current = word.load(std::memory_order_relaxed);
      continue;
    }
    // On failure `current` is reloaded and the loop retries.
    if (word.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void BaseReadWriteSpinLock::lock() {
  uint32_t spins = 0;
  for (;;) {
    uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, kWriterHolds, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    spinWait(&spins);
  }
}

// ---------------------------------------------------------------------------
// BaseLockableCollection
// ---------------------------------------------------------------------------

BaseLockableCollection::BaseLockableCollection(BaseCollectionLocking locking) {
  if (locking == BaseCollectionLocking::WithLock) mutex = new std::recursive_mutex();
}

BaseLockableCollection::~BaseLockableCollection() {
  delete mutex;
}
