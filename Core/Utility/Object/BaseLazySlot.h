// BaseLazySlot: process-wide objects made on first use.
//
// A lazy slot is a static record holding an instance and the factory that
// makes it. The first caller makes the instance under a mutex that belongs to
// that slot alone, so a factory may use other slots and factories of
// different slots never wait for each other. Instances live until the process
// ends: the slot keeps the factory's reference and nothing releases it.
//
//   namespace {
//   BaseObject* makeTable() { return new LiteralTable(); }  // owned
//   constinit LazySlot tableSlot{nullptr, &makeTable};
//   }
//   LiteralTable* table = lazySlotInstance<LiteralTable>(tableSlot);
//
// Threading: any thread may ask any slot; exactly one factory call happens
// per slot, even under contention.
#pragma once

#include <atomic>

#include "Core/Utility/Object/BaseConfiguration.h"
#include "Core/Utility/Object/BaseObject.h"

struct LazySlot {
  /// Null until made; stored once, after the object is complete.
  std::atomic<BaseObject*> instance;
  /// Returns a new object with one reference, which the slot keeps. A factory
  /// that returns null leaves the slot empty, and the next call tries again.
  BaseObject* (*factory)();
};

namespace Core {

/// Makes the slot's instance if nobody has yet and returns it (borrowed; it
/// lives for the process). Callers read `instance` first and call this only
/// when it is null; lazySlotInstance does both.
[[nodiscard]] BaseObject* getLazySlot(LazySlot* slot);

/// The slot's instance, made on first use. After that, one acquire load.
template <class T>
[[nodiscard]] inline T* lazySlotInstance(LazySlot& slot) {
  BaseObject* instance = slot.instance.load(std::memory_order_acquire);
  if (!instance) instance = getLazySlot(&slot);
  return static_cast<T*>(instance);
}

}  // namespace Core

/// A lazy slot declared inside a function: `static LocalLazySlot slot(&make);`.
/// It is initialised, and the unit's configuration checked again, the first
/// time the function runs.
struct LocalLazySlot : LazySlot {
  explicit LocalLazySlot(BaseObject* (*make)()) : LazySlot{nullptr, make} {
    Core::baseCheckConfiguration(BASE_CONFIGURATION_TEXT);
  }
};

namespace Core {

/// Releases every instance that lazy slots have made, the most recently made
/// first, and empties the slots (a later use makes a new instance). For a
/// module about to be unloaded, whose process-wide objects would otherwise be
/// lost with it: call it only when no other thread uses Core and nothing
/// else holds one of those instances. Returns the number released.
uint32_t releaseLazySlotInstances();

}  // namespace Core

namespace Core::base_detail {
/// Number of per-slot mutexes alive right now (tests and diagnostics).
[[nodiscard]] int liveLazySlotMutexCount();
}  // namespace Core::base_detail
