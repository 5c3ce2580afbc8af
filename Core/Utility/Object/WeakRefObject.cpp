// WeakRefObject: resolution under the weak reference's busy bit, and the
// operations it forwards to a live target.
//
// Why a lock and not the count test alone: a resolving thread reads the
// target's reference count, and the target's memory is freed right after its
// destructor chain ends. The destructor clears the word while no resolution
// holds its busy bit, before that, so a resolution holding the bit and
// finding a target knows the memory is still there; tryRetainAutorelease then
// refuses a count that has already reached 0. Nothing is released while the
// bit is held, and a holder keeps it for one compare-and-swap, so waiters
// spin (yielding after a short while, for a holder that was preempted).
#include "Core/Utility/Object/WeakRefObject.h"

#include <thread>

namespace {

void waitForHolder(uint32_t* spins) {
  if (++*spins > 32) std::this_thread::yield();
}

}  // namespace

WeakRefObject::WeakRefObject(BaseObject* targetObject) : targetWord(reinterpret_cast<uintptr_t>(targetObject)) {
  // Resolutions retain the target through this word, which holds no reference.
  BaseObject::allowTryRetain(targetObject);
}

BaseObject* WeakRefObject::lockTarget() {
  uint32_t spins = 0;
  uintptr_t word = targetWord.load(std::memory_order_relaxed);
  for (;;) {
    if (word == 0) return nullptr;
    if (word & kResolving) {
      waitForHolder(&spins);
      word = targetWord.load(std::memory_order_relaxed);
      continue;
    }
    // On failure `word` is reloaded and the loop retries.
    if (targetWord.compare_exchange_weak(word, word | kResolving, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return reinterpret_cast<BaseObject*>(word);
    }
  }
}

void WeakRefObject::unlockTarget(BaseObject* target) {
  targetWord.store(reinterpret_cast<uintptr_t>(target), std::memory_order_release);
}

BaseObject* WeakRefObject::get(WeakRefObject* weakReference) {
  if (!weakReference) return nullptr;
  BaseObject* target = weakReference->lockTarget();
  if (!target) return nullptr;
  BaseObject* live = BaseObject::tryRetainAutorelease(target);
  weakReference->unlockTarget(live);  // a target found dying is forgotten for good
  return live;
}

BaseRef<BaseObject> WeakRefObject::getRetained(WeakRefObject* weakReference) {
  if (!weakReference) return nullptr;
  BaseObject* target = weakReference->lockTarget();
  if (!target) return nullptr;
  const bool live = BaseObject::tryRetainObject(target);
  weakReference->unlockTarget(live ? target : nullptr);  // as in get: a target found dying is forgotten
  return live ? BaseRef<BaseObject>::adopt(target) : nullptr;
}

uint32_t WeakRefObject::hash() {
  BaseObject* live = get(this);
  return live ? live->hash() : 0;
}

LiteralString WeakRefObject::getClass() {
  return LiteralString(className);
}

BaseObject* WeakRefObject::encodingReplacement() {
  BaseObject* live = get(this);
  return live ? live->encodingReplacement() : nullptr;
}

void WeakRefObject::receiveMessage(BaseString* message, BaseDictionary* data, BaseObject* sender) {
  if (BaseObject* live = get(this)) live->receiveMessage(message, data, sender);
}

WeakRefObject::~WeakRefObject() = default;

void WeakRefObject::clearTarget() {
  // Every load acquires: a resolution that found the target dying and gave
  // the bit up with the word cleared has used the target before the memory
  // goes, as has one that gave it up with the target still set.
  uint32_t spins = 0;
  uintptr_t word = targetWord.load(std::memory_order_acquire);
  for (;;) {
    if (word == 0) return;
    if (word & kResolving) {
      waitForHolder(&spins);
      word = targetWord.load(std::memory_order_acquire);
      continue;
    }
    if (targetWord.compare_exchange_weak(word, 0, std::memory_order_acquire, std::memory_order_acquire)) return;
  }
}
