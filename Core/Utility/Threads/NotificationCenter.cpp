// NotificationCenter: the observer table, the delivery and the post to the
// main thread.
//
// observers: message name -> dictionary (observer's address as a number ->
// the observer's weak reference). The address names the observer while it
// lives; a dead entry is overwritten when another object at that address
// registers, and skipped until then.
#include "Core/Utility/Threads/NotificationCenter.h"

#include <vector>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseRefList.h"
#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/BaseScheduler.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"

namespace {

BaseObject* makeNotificationCenter() { return new NotificationCenter(); }
constinit LazySlot notificationCenterSlot{nullptr, &makeNotificationCenter};

/// The key under which an observer is registered.
BaseNumber* observerKey(BaseObject* observer) {
  return BaseNumber::numberWithValue(static_cast<int64_t>(reinterpret_cast<intptr_t>(observer)));
}

/// Null and "" both name the observers of every message.
BaseString* nameOrAll(BaseString* message) { return message ? message : BaseString::stringWithLiteral(""); }

/// The live observers collected under the lock, each with a reference the
/// list owns, so that none vanishes during its delivery; released when the
/// list goes. Most notifications have few observers: the first sixteen need
/// no heap, and no pool entry is spent on them.
using TargetList = BaseRefList<BaseObject, 16>;

void appendWeakReferences(BaseDictionary* registrations, std::vector<WeakRefObject*>* list) {
  for (auto [key, weak] : BaseDictionary::enumerate(registrations)) {
    (void)key;
    list->push_back(static_cast<WeakRefObject*>(weak));
  }
}

}  // namespace

NotificationCenter* NotificationCenter::sharedInstance() {
  return Core::lazySlotInstance<NotificationCenter>(notificationCenterSlot);
}

NotificationCenter::NotificationCenter()
    : observers(BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock))),
      allMessagesKey_(BaseRef<BaseString>::share(BaseString::stringWithLiteral(""))) {}

LiteralString NotificationCenter::getClass() { return LiteralString(className); }

NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::forgetDelegate(BaseObject* delegate) {
  auto* center = static_cast<NotificationCenter*>(notificationCenterSlot.instance.load(std::memory_order_acquire));
  if (!center) return;
  BaseObject* expected = delegate;
  center->delegate_.compare_exchange_strong(expected, nullptr);
}

void NotificationCenter::notify(BaseString* message, BaseDictionary* data, BaseObject* sender,
                                BaseObject* fromDelegate) {
  BaseAutoreleasePool pool;
  TargetList targets;
  BaseRef<BaseString> replacedName;  // released after the lock
  {
    BaseCollectionLock lock(observers.get());
    for (WeakRefObject* weak : observerListLocked(message, &replacedName)) {
      BaseRef<BaseObject> target = WeakRefObject::getRetained(weak);
      if (target) targets.append(std::move(target));
    }
  }
  // The pool holds nothing of notify's own: whatever it holds after a
  // delivery was autoreleased by that delivery and goes with it, as if each
  // delivery had a pool of its own (opening one costs more than the usual
  // delivery).
  for (uint32_t index = 0; index < targets.size(); ++index) {
    targets[index]->receiveMessage(message, data, sender);
    if (pool.entryCount() != 0) pool.drain();
  }
  BaseObject* delegate = delegate_.load();
  if (delegate && delegate != fromDelegate) {
    // The only delegate is an event loop (the main one).
    static_cast<BaseEventLoop*>(delegate)->dispatchMessage(message, data, sender,
                                                           Core::kMessageFromNotificationCenter);
  }
}

const std::vector<WeakRefObject*>& NotificationCenter::observerListLocked(BaseString* message,
                                                                          BaseRef<BaseString>* replacedName) {
  for (const ObserverList& list : cachedLists_) {
    if (list.generation != generation_) continue;
    if (list.name.get() == message || (message && list.name && Core::isEqualObjects(list.name.get(), message)))
      return list.weakReferences;
  }
  ObserverList& list = cachedLists_[nextCachedList_];
  nextCachedList_ = (nextCachedList_ + 1) % kCachedListCount;
  *replacedName = std::move(list.name);
  {
    // The key must not change under the cache: a mutable name is copied.
    BaseAutoreleasePool copyPool;
    list.name = BaseRef<BaseString>::share(message ? static_cast<BaseString*>(message->immutableCopy()) : nullptr);
  }
  list.generation = generation_;
  list.weakReferences.clear();
  if (message)
    appendWeakReferences(static_cast<BaseDictionary*>(BaseDictionary::objectForKey(observers.get(), message)),
                         &list.weakReferences);
  appendWeakReferences(static_cast<BaseDictionary*>(BaseDictionary::objectForKey(observers.get(), allMessagesKey_.get())),
                       &list.weakReferences);
  return list.weakReferences;
}

void NotificationCenter::notifyOnMainThread(BaseString* message, BaseDictionary* data, BaseObject* sender,
                                            bool waitUntilDone) {
  BaseEventLoop::postMessage(BaseEventLoop::mainEventLoop(), message, data, sender, waitUntilDone, 0);
}

void NotificationCenter::addObserver(BaseObject* observer, BaseString* message) {
  if (!observer) return;
  BaseAutoreleasePool pool;
  BaseString* name = nameOrAll(message);
  // Made before the lock: the first weak reference of an object is made
  // without synchronisation, and the observer is the caller's.
  WeakRefObject* weak = BaseObject::getWeakReference(observer);
  BaseCollectionLock lock(observers.get());
  auto* registrations = static_cast<BaseDictionary*>(BaseDictionary::objectForKey(observers.get(), name));
  if (!registrations) {
    registrations = BaseDictionary::dictionary();
    observers->setObjectForKey(registrations, name);
  }
  registrations->setObjectForKey(weak, observerKey(observer));
  ++generation_;
}

void NotificationCenter::removeObserver(BaseObject* observer, BaseString* message) {
  if (!observer) return;
  BaseAutoreleasePool pool;
  BaseCollectionLock lock(observers.get());
  auto* registrations =
      static_cast<BaseDictionary*>(BaseDictionary::objectForKey(observers.get(), nameOrAll(message)));
  if (registrations) registrations->removeObjectForKey(observerKey(observer));
  ++generation_;
}

void NotificationCenter::removeObserverFromAll(BaseObject* observer) {
  if (!observer) return;
  BaseAutoreleasePool pool;
  BaseNumber* key = observerKey(observer);
  BaseCollectionLock lock(observers.get());
  for (auto [name, registrations] : BaseDictionary::enumerate(observers.get())) {
    (void)name;
    static_cast<BaseDictionary*>(registrations)->removeObjectForKey(key);
  }
  ++generation_;
}

uint32_t NotificationCenter::observerCount(BaseString* message) const {
  BaseAutoreleasePool pool;
  BaseCollectionLock lock(observers.get());
  return BaseDictionary::count(
      static_cast<BaseDictionary*>(BaseDictionary::objectForKey(observers.get(), nameOrAll(message))));
}
