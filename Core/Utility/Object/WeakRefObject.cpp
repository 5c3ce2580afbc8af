// WeakRefObject: resolution under the weak reference's mutex, and the
// operations it forwards to a live target.
//
// Why a mutex and not the count test alone: a resolving thread reads the
// target's reference count, and the target's memory is freed right after its
// destructor chain ends. The destructor clears `target` under targetMutex
// before that, so a resolution holding the mutex and finding `target` set
// knows the memory is still there; tryRetainAutorelease then refuses a count
// that has already reached 0. Nothing is released while the mutex is held.
#include "Core/Utility/Object/WeakRefObject.h"


BaseObject* WeakRefObject::get(WeakRefObject* weakReference) {
  if (!weakReference) return nullptr;
  std::lock_guard<std::mutex> guard(weakReference->targetMutex);
  BaseObject* live = BaseObject::tryRetainAutorelease(weakReference->target);
  weakReference->target = live;  // a target found dying is forgotten for good
  return live;
}

BaseRef<BaseObject> WeakRefObject::getRetained(WeakRefObject* weakReference) {
  if (!weakReference) return nullptr;
  std::lock_guard<std::mutex> guard(weakReference->targetMutex);
  BaseObject* target = weakReference->target;
  if (!BaseObject::tryRetainObject(target)) {
    weakReference->target = nullptr;  // as in get: a target found dying is forgotten
    return nullptr;
  }
  return BaseRef<BaseObject>::adopt(target);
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
  std::lock_guard<std::mutex> guard(targetMutex);
  target = nullptr;
}
