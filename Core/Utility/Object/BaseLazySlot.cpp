// BaseLazySlot: the slot lock table and the configuration check.
//
// Two mutexes are involved and never held together: the process-wide one,
// only while the slot lock table is updated, and the slot's own mutex, around
// the test of `instance` and the factory call. The table maps a slot to a
// weak reference to its BaseMutex, so the per-slot mutex exists only while
// some thread holds it; the next caller after that makes a new one.
#include "Core/Utility/Object/BaseLazySlot.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Core/Utility/Object/BaseLocks.h"

namespace {

struct SlotLockTable {
  std::recursive_mutex mutex;
  std::unordered_map<const LazySlot*, std::weak_ptr<BaseMutex>> entries;
  std::vector<LazySlot*> made;  ///< slots with an instance, in the order they were made
};

// Made on first use, so that slots used during other units' static
// initialisation find it; destroyed at process exit.
SlotLockTable& slotLockTable() {
  static SlotLockTable table;
  return table;
}

std::shared_ptr<BaseMutex> mutexForSlot(const LazySlot* slot) {
  SlotLockTable& table = slotLockTable();
  std::lock_guard<std::recursive_mutex> guard(table.mutex);
  std::weak_ptr<BaseMutex>& entry = table.entries[slot];
  std::shared_ptr<BaseMutex> mutex = entry.lock();
  if (!mutex) {
    mutex = BaseMutex::make();
    entry = mutex;
  }
  return mutex;
}

}  // namespace

BaseObject* Core::getLazySlot(LazySlot* slot) {
  const std::shared_ptr<BaseMutex> slotMutex = mutexForSlot(slot);
  std::lock_guard<BaseMutex> guard(*slotMutex);
  BaseObject* instance = slot->instance.load(std::memory_order_acquire);
  if (instance) return instance;  // another thread made it meanwhile
  {
    BaseAutoreleasePool pool;
    instance = slot->factory ? slot->factory() : nullptr;
  }
  slot->instance.store(instance, std::memory_order_release);
  if (instance) {
    SlotLockTable& table = slotLockTable();
    std::lock_guard<std::recursive_mutex> tableGuard(table.mutex);
    table.made.push_back(slot);
  }
  return instance;
}

uint32_t Core::releaseLazySlotInstances() {
  uint32_t released = 0;
  SlotLockTable& table = slotLockTable();
  // A destructor may itself use (and so make) a slot: go on until none is left.
  for (;;) {
    LazySlot* slot = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(table.mutex);
      if (table.made.empty()) break;
      slot = table.made.back();
      table.made.pop_back();
    }
    // The slot is empty before its instance goes, so destructors that look
    // for it (a literal string leaving its table) see it gone.
    BaseObject* instance = slot->instance.exchange(nullptr, std::memory_order_acq_rel);
    BaseAutoreleasePool pool;
    BaseObject::release(instance);
    ++released;
  }
  return released;
}

int Core::base_detail::liveLazySlotMutexCount() {
  SlotLockTable& table = slotLockTable();
  std::lock_guard<std::recursive_mutex> guard(table.mutex);
  int live = 0;
  for (const auto& entry : table.entries) live += entry.second.expired() ? 0 : 1;
  return live;
}

bool Core::baseCheckConfiguration(const char* unitText) {
  static const char libraryText[] = BASE_CONFIGURATION_TEXT;
  if (unitText && std::strcmp(unitText, libraryText) == 0) return true;
  std::fprintf(stderr,
               "Some compilation switches do not match between the different libraries!\n"
               "Compare those two strings:\n%s\n%s\n\n",
               libraryText, unitText ? unitText : "");
  return false;
}
