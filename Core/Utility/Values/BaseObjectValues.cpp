// BaseObjectValues: the members of BaseObject that need the value classes:
// the associated data (a dictionary holding the weak reference) and the
// default key-value operations.
//
// BaseObject.h declares them with the rest of the object model; they are
// defined here, in the values layer, because an object's associated data is
// a BaseDictionary and the key-value defaults log their value's text.
#include "Core/Utility/Object/BaseObject.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseDictionary.h"

using Core::AUTORELEASE;
using Core::kBaseLogWarning;
using Core::kWeakReferenceKey;

// ---------------------------------------------------------------------------
// Associated data
// ---------------------------------------------------------------------------

// The last step of every destructor chain. The weak reference is cut before
// the memory goes (BaseObject::release frees it right after this), so a
// thread resolving it at this moment gets null instead of freed memory.
BaseObject::~BaseObject() {
  if (!associatedData) return;
  BaseObject* entry = BaseDictionary::objectForKey(associatedData, kWeakReferenceKey);
  if (auto* weakReference = dynamic_cast<WeakRefObject*>(entry)) weakReference->clearTarget();
  BaseObject::release(associatedData);
  associatedData = nullptr;
}

namespace {

// Enough stripes that unrelated objects rarely share one; each on its own
// cache line, so threads working on different objects do not slow each other.
constexpr std::size_t kAssociatedDataStripeCount = 64;

struct alignas(64) AssociatedDataStripe {
  BaseReadWriteSpinLock lock;
};

AssociatedDataStripe associatedDataStripes[kAssociatedDataStripeCount];

}  // namespace

BaseReadWriteSpinLock& BaseObject::associatedDataLock(const BaseObject* object) {
  // Objects are at least 16-byte aligned: the low bits carry no information.
  const auto address = reinterpret_cast<uintptr_t>(object);
  return associatedDataStripes[(address >> 4 ^ address >> 10) % kAssociatedDataStripeCount].lock;
}

BaseDictionary* BaseObject::associatedDataMadeLocked(BaseObject* object) {
  if (!object->associatedData) object->associatedData = new BaseDictionary();
  return object->associatedData;
}

// Under the associated-data lock, so that two threads asking for the first
// weak reference of one object (two observers added at once) make one.
WeakRefObject* BaseObject::getWeakReference(BaseObject* object) {
  if (!object) return nullptr;
  std::lock_guard<BaseReadWriteSpinLock> guard(associatedDataLock(object));
  associatedDataMadeLocked(object);
  BaseObject* entry = BaseDictionary::objectForKey(object->associatedData, kWeakReferenceKey);
  if (auto* existing = dynamic_cast<WeakRefObject*>(entry)) return existing;
  auto* weakReference = new (AUTORELEASE) WeakRefObject(object);
  object->associatedData->setObjectForKey(weakReference, kWeakReferenceKey);
  return weakReference;
}

// ---------------------------------------------------------------------------
// Key-value defaults
// ---------------------------------------------------------------------------

uint32_t BaseObject::_setValueForKeyInternal(BaseObject* value, BaseString* key) {
  BASE_LOG(kBaseLogWarning, "BaseObject::_setValueForKeyInternal",
           "BaseObject::setValueForKey : abstract implementation with value=%@ and key=%S", value, key);
  return 0xFFFFFFFFu;
}

BaseObject* BaseObject::_getValueForKeyInternal(BaseString* key) {
  BASE_LOG(kBaseLogWarning, "BaseObject::_getValueForKeyInternal",
           "BaseObject::setValueForKey : abstract implementation with key=%S", key);
  return nullptr;
}
