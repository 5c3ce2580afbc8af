// BaseNull: the shared instance and its few operations.
#include "Core/Utility/Values/BaseNull.h"

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseString.h"

using Core::lazySlotInstance;

namespace {
BaseObject* makeSharedNull() {
  return new BaseNull();
}
// Constant initialization makes the slot ready before any dynamic initializer can call null().
constinit LazySlot sharedNullSlot{nullptr, &makeSharedNull};
}  // namespace

BaseNull* BaseNull::null() {
  return lazySlotInstance<BaseNull>(sharedNullSlot);
}

// False even when passed this very object, so a match has to come from comparing pointers.
bool BaseNull::isEqualTo(BaseObject*) {
  return false;
}

LiteralString BaseNull::getClass() {
  return LiteralString(className);
}

// Whatever the mode, the result still matches null() by pointer.
BaseObject* BaseNull::copy(uint32_t) {
  return null();
}

BaseNull::~BaseNull() = default;
