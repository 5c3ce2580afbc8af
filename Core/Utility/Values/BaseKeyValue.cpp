// BaseKeyValue: key-value access and observation, the members of BaseObject
// that reach values by key and key path and tell observers about changes.
//
// BaseObject.h declares them; they are defined here, in the values layer,
// because observer lists are arrays of dictionaries kept in the object's
// associated data and the masks are numbers. Containers supply the keyed
// reads and writes themselves (_getValueForKeyInternal and
// _setValueForKeyInternal of BaseArray and BaseDictionary).
//
// Locking: an object's observer lists live in its associated data, guarded by
// BaseObject::associatedDataLock(object). Registration and removal change a
// list under that lock; a notification copies the live observers it will call
// under the lock (each retained) and calls them after releasing it, so a
// callback may add or remove observers, or release the observed object,
// without the loop walking a list that changed or went away. The will-change
// and did-change of one setValueForKey share one such copy while no observer
// list changes in between (PendingChange), so a write takes the lock once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Object/BaseRefList.h"
#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"

using Core::AUTORELEASE;
using Core::kBaseLogWarning;

namespace {

constexpr char kObserverKey[] = "kvo_obs";
constexpr char kMaskKey[] = "kvo_mask";
// The entry of the regular-expression cache in a pattern string's associated data.
constexpr char kRegexCacheKey[] = "regexp";
constexpr uint32_t kAllChangeKinds = 15;
constexpr uint32_t kChangeNotApplicable = 0xFFFFFFFFu;

// The object as a T when its dynamic class is exactly T, else null. Observer
// lists are made by this unit as exactly BaseArray; the exact comparison
// costs less than a checked downcast and refuses any other object found under
// a key. The class-name pointer is compared first: objects of other classes
// are told apart without comparing type names.
template <class T>
T* exactly(BaseObject* object) {
  if (!object || object->getClass() != LiteralString(T::className)) return nullptr;
  return typeid(*object) == typeid(T) ? static_cast<T*>(object) : nullptr;
}

// An observation record: a dictionary holding the observer's weak reference
// under "kvo_obs" and the mask number under "kvo_mask", as every record is.
// The record also keeps the two in fields of its own, written once when it is
// made (entries and fields never change afterwards): a notification reads
// them there instead of looking the entries up in every record it passes.
class ObservationRecord final : public BaseDictionary {
 public:
  ObservationRecord(WeakRefObject* observerReference, uint32_t observedKinds)
      : weakReference(observerReference), mask(observedKinds) {
    setObjectForKey(observerReference, kObserverKey);
    setObjectForKey(BaseNumber::numberWithValue(static_cast<int64_t>(observedKinds)), kMaskKey);
  }

  WeakRefObject* const weakReference;  ///< also held by the "kvo_obs" entry
  const uint32_t mask;
};

struct RecordFields {
  WeakRefObject* weakReference = nullptr;
  uint32_t mask = 0;
};

// The fields of a record in an observer list (only this unit puts records
// there, each an ObservationRecord; anything else counts as no record).
RecordFields readRecord(BaseObject* element) {
  if (!element || typeid(*element) != typeid(ObservationRecord)) return {};
  auto* record = static_cast<ObservationRecord*>(element);
  return {record->weakReference, record->mask};
}

// Keys under which an object keeps its own data beside the observer lists:
// an observer list stored there would take the place of that data.
bool isReservedKey(const BaseString* key) {
  const std::string_view text = BaseString::view(key);
  return text == Core::kWeakReferenceKey || text == kRegexCacheKey;
}

// The observers a notification calls, each retained, with the masks they
// were registered with; eight inline, as one key rarely has more, and a heap
// array beyond. A slot whose reference was given up early holds null.
using ObserverSnapshot = BaseRefList<BaseObject, 8, uint32_t>;

// Gives up the references no one else holds: those observers were let go
// while they were being called, and end now, as they would have if the
// snapshot had been dropped.
void releaseUnshared(ObserverSnapshot& snapshot) {
  for (uint32_t i = 0; i < snapshot.size(); ++i) {
    if (BaseObject::retainCountOf(snapshot[i]) == 1) snapshot.releaseAt(i);
  }
}


// Counts every change of any observer list (an observer added or removed, the
// lists cleared), each made under the list owner's lock. A notification that
// finds the count as it was when it took its observers knows that no list
// changed since, so the observers it took are still the ones registered.
std::atomic<uint64_t> observerListChanges{0};

void noteObserverListChangeLocked() {
  observerListChanges.fetch_add(1, std::memory_order_relaxed);
}

// The observer list under `key`, or null: only an array counts, so an entry
// of another kind under that key (the object's own data) is never taken for
// one.
BaseArray* observerListLocked(BaseDictionary* associatedData, BaseString* key) {
  return exactly<BaseArray>(BaseDictionary::objectForKey(associatedData, key));
}

// The live observers of one record list whose mask holds every bit of
// `kind`. The caller holds the associated-data lock.
void takeObserversLocked(BaseArray* list, uint32_t kind, ObserverSnapshot& snapshot) {
  const uint32_t recordCount = BaseArray::count(list);
  for (uint32_t i = 0; i < recordCount; ++i) {
    const RecordFields record = readRecord(BaseArray::objectAtIndex(list, i));
    if ((record.mask & kind) != kind) continue;
    // The sender is skipped only when the callbacks are made: a reference
    // dropped here could be an observer's last, and its destructor must not
    // run under the lock (it may well remove observers itself).
    if (BaseRef<BaseObject> observer = WeakRefObject::getRetained(record.weakReference)) {
      snapshot.append(std::move(observer), record.mask);
    }
  }
}

// Fills `snapshot` with the observers of `key` on `object` that a change of
// `kind` reaches (any kind for will-change: pass 0), and answers the count of
// list changes seen under the lock.
// `associatedData` is the object's field, read only once the lock is held.
uint64_t snapshotObservers(BaseDictionary* const& associatedData, BaseReadWriteSpinLock& lock, BaseString* key,
                           uint32_t kind, ObserverSnapshot& snapshot) {
  std::lock_guard<BaseReadWriteSpinLock> guard(lock);
  const uint64_t changes = observerListChanges.load(std::memory_order_relaxed);
  if (associatedData) takeObserversLocked(observerListLocked(associatedData, key), kind, snapshot);
  return changes;
}

// The change setValueForKey is making, for its will-change and did-change
// notifications to share one snapshot: the will-change takes every live
// observer of the key (with its mask) under the lock once, and the
// did-change calls those whose mask fits, without the lock, when no list has
// changed meanwhile. Observers let go of in between are not called: a
// snapshot reference that has become the only one is given up instead. Any
// other will-change or did-change (a direct call, an override that does not
// reach these) takes its own snapshot as before.
struct PendingChange {
  PendingChange(BaseObject* changed, BaseString* changedKey, PendingChange* enclosing)
      : object(changed), key(changedKey), outer(enclosing) {}

  BaseObject* object;
  BaseString* key;
  PendingChange* outer;  ///< the change of an enclosing setValueForKey on this thread
  ObserverSnapshot observers;
  uint64_t listChanges = 0;
  bool taken = false;

  [[nodiscard]] bool isFor(const BaseObject* changed, const BaseString* changedKey) const {
    return object == changed && key == changedKey;
  }
};

thread_local PendingChange* tlsPendingChange = nullptr;

// Makes `change` the thread's pending change for the scope, restoring the
// enclosing one when the scope ends (before the change's observers go).
class PendingChangeScope {
 public:
  explicit PendingChangeScope(PendingChange& change) : change(change) { tlsPendingChange = &change; }
  PendingChangeScope(const PendingChangeScope&) = delete;
  PendingChangeScope& operator=(const PendingChangeScope&) = delete;
  ~PendingChangeScope() { tlsPendingChange = change.outer; }

 private:
  PendingChange& change;
};

// The object whose key the path's last component names, following the
// components before it; null when one of them leads nowhere.
BaseObject* objectHoldingLastKey(BaseObject* start, BaseArray* components) {
  const uint32_t componentCount = BaseArray::count(components);
  BaseObject* current = start;
  for (uint32_t i = 0; current && i + 1 < componentCount; ++i) {
    current = current->_getValueForKeyInternal(static_cast<BaseString*>(BaseArray::objectAtIndex(components, i)));
  }
  return current;
}

BaseString* lastComponent(BaseArray* components) {
  return static_cast<BaseString*>(BaseArray::lastObject(components));
}

bool isRecordOf(BaseObject* record, void* weakReference) {
  return readRecord(record).weakReference == static_cast<WeakRefObject*>(weakReference);
}

}  // namespace

// ---------------------------------------------------------------------------
// Key paths
// ---------------------------------------------------------------------------

BaseArray* BaseObject::keyPathComponents(BaseString* keyPath) {
  if (BaseString::length(keyPath) == 0) return BaseArray::array();
  if (BaseString::byteAt(keyPath, 0) != '/') return BaseString::componentsSeparatedByString(keyPath, ".", 0xFFFFFFFFu);
  BaseArray* parts = BaseString::componentsSeparatedByString(keyPath, "/", 0xFFFFFFFFu);
  // The text before the leading '/' is no key.
  BaseArray* components = new (AUTORELEASE) BaseArray(BaseArray::count(parts));
  components->addObjectsFromArray(parts, 1);
  return components;
}

BaseObject* BaseObject::getValueForKey(BaseObject* object, BaseString* key) {
  return object ? object->_getValueForKeyInternal(key) : nullptr;
}

BaseObject* BaseObject::getValueForKeyPath(BaseObject* object, BaseString* keyPath) {
  BaseArray* components = keyPathComponents(keyPath);
  if (!object || BaseArray::count(components) == 0) return nullptr;
  return getValueForKey(objectHoldingLastKey(object, components), lastComponent(components));
}

uint32_t BaseObject::setValueForKeyPath(BaseObject* object, BaseObject* value, BaseString* keyPath,
                                        BaseObject* sender, bool createMissing) {
  if (!object) return kChangeNotApplicable;
  return static_cast<uint32_t>(
      object->setValueForKeyPathComponents(value, keyPathComponents(keyPath), 0, sender, createMissing));
}

// ---------------------------------------------------------------------------
// Writing with notification
// ---------------------------------------------------------------------------

uint32_t BaseObject::setValueForKey(BaseObject* object, BaseObject* value, BaseString* key, BaseObject* sender) {
  if (!object) return kChangeNotApplicable;
  // Held for the whole call: an observer may release the last other reference.
  BaseRef<BaseObject> hold = BaseRef<BaseObject>::share(object);
  if (!sender) sender = object;
  PendingChange change{object, key, tlsPendingChange};
  PendingChangeScope scope(change);
  object->willChangeValueForKey(key, value, sender);
  const uint32_t kind = object->_setValueForKeyInternal(value, key);
  object->didChangeValueForKey(key, value, kind, sender);
  return kind;
}

// Without a component at `index` (an empty path) there is nothing to write:
// stopping here is what keeps an empty path from walking on without end.
int32_t BaseObject::setValueForKeyPathComponents(BaseObject* value, BaseArray* components, uint32_t index,
                                                 BaseObject* sender, bool createMissing) {
  const uint32_t componentCount = BaseArray::count(components);
  if (index >= componentCount) return static_cast<int32_t>(kChangeNotApplicable);
  auto* key = static_cast<BaseString*>(BaseArray::objectAtIndex(components, index));
  if (index == componentCount - 1) return static_cast<int32_t>(setValueForKey(this, value, key, sender));
  BaseObject* next = _getValueForKeyInternal(key);
  if (!next) {
    if (!createMissing) return static_cast<int32_t>(kChangeNotApplicable);
    auto* nextKey = static_cast<BaseString*>(BaseArray::objectAtIndex(components, index + 1));
    BaseObject* container = BaseString::view(nextKey) == "0" ? static_cast<BaseObject*>(new (AUTORELEASE) BaseArray())
                                                             : new (AUTORELEASE) BaseDictionary();
    // A container that could not be stored (an index past an array's end, a
    // key of an object that stores nothing) would take the value with it.
    if (setValueForKey(this, container, key, sender) == kChangeNotApplicable) {
      return static_cast<int32_t>(kChangeNotApplicable);
    }
    next = container;
  }
  return next->setValueForKeyPathComponents(value, components, index + 1, sender, createMissing);
}

// ---------------------------------------------------------------------------
// Observation
// ---------------------------------------------------------------------------

void BaseObject::addObserver(BaseObject* observer, BaseString* keyPath) {
  BaseArray* components = keyPathComponents(keyPath);
  BaseObject* target = objectHoldingLastKey(this, components);
  BaseString* key = lastComponent(components);
  if (!target || !key) return;
  if (isReservedKey(key)) {
    BASE_LOG(kBaseLogWarning, "BaseObject::addObserver", "the key %S holds the object's own data and is not observed",
             key);
    return;
  }
  // Made before the target's lock is taken: two associated-data locks are
  // never held at once.
  WeakRefObject* weakReference = getWeakReference(observer);
  if (!weakReference) return;
  BaseRef<ObservationRecord> record = BaseRef<ObservationRecord>::adopt(new ObservationRecord(weakReference, kAllChangeKinds));

  std::lock_guard<BaseReadWriteSpinLock> guard(associatedDataLock(target));
  BaseDictionary* associatedData = associatedDataMadeLocked(target);
  BaseArray* list = observerListLocked(associatedData, key);
  if (!list) {
    list = new (AUTORELEASE) BaseArray();
    associatedData->setObjectForKey(list, key);
  }
  list->addObject(record.get());
  noteObserverListChangeLocked();
}

void BaseObject::removeObserver(BaseObject* observer, BaseString* keyPath) {
  BaseArray* components = keyPathComponents(keyPath);
  BaseObject* target = objectHoldingLastKey(this, components);
  BaseString* key = lastComponent(components);
  if (!target || !key) return;
  WeakRefObject* weakReference = getWeakReference(observer);
  // The removed records are released once the lock is given up.
  BaseRef<BaseArray> keepUntilUnlocked;
  std::lock_guard<BaseReadWriteSpinLock> guard(associatedDataLock(target));
  BaseArray* list = target->associatedData ? observerListLocked(target->associatedData, key) : nullptr;
  if (!list) return;
  keepUntilUnlocked = BaseRef<BaseArray>::adopt(new BaseArray(BaseArray::count(list)));
  keepUntilUnlocked->addObjectsFromArray(list);
  list->removeObjectsPassingTest(isRecordOf, weakReference);
  noteObserverListChangeLocked();
}

void BaseObject::removeAllObservers() {
  BaseRef<BaseArray> keepUntilUnlocked = BaseRef<BaseArray>::adopt(new BaseArray());
  std::lock_guard<BaseReadWriteSpinLock> guard(associatedDataLock(this));
  if (!associatedData) return;
  BaseArray* keys = associatedData->allKeys();
  const uint32_t keyCount = BaseArray::count(keys);
  for (uint32_t i = 0; i < keyCount; ++i) {
    auto* key = dynamic_cast<BaseString*>(BaseArray::objectAtIndex(keys, i));
    if (!key || isReservedKey(key)) continue;
    BaseArray* list = observerListLocked(associatedData, key);
    if (!list) continue;
    keepUntilUnlocked->addObject(list);
    associatedData->removeObjectForKey(key);
  }
  noteObserverListChangeLocked();
}

void BaseObject::willChangeValueForKey(BaseString* key, BaseObject* value, BaseObject* sender) {
  (void)value;  // observers learn the new value only once it is stored
  PendingChange* change = tlsPendingChange;
  const bool forPendingChange = change && change->isFor(this, key) && !change->taken;
  ObserverSnapshot ownSnapshot;
  ObserverSnapshot& observers = forPendingChange ? change->observers : ownSnapshot;
  const uint64_t listChanges = snapshotObservers(associatedData, associatedDataLock(this), key, 0, observers);
  if (forPendingChange) {
    change->listChanges = listChanges;
    change->taken = true;
  }
  for (uint32_t i = 0; i < observers.size(); ++i) {
    BaseObject* observer = observers[i];
    if (observer != sender) observer->observeWillChange(key, this, sender);
  }
  if (forPendingChange) releaseUnshared(observers);
}

void BaseObject::didChangeValueForKey(BaseString* key, BaseObject* value, uint32_t changeKind, BaseObject* sender) {
  PendingChange* change = tlsPendingChange;
  const bool reusesSnapshot = change && change->isFor(this, key) && change->taken &&
                              change->listChanges == observerListChanges.load(std::memory_order_relaxed);
  ObserverSnapshot ownSnapshot;
  if (reusesSnapshot) {
    releaseUnshared(change->observers);
  } else {
    snapshotObservers(associatedData, associatedDataLock(this), key, changeKind, ownSnapshot);
  }
  ObserverSnapshot& observers = reusesSnapshot ? change->observers : ownSnapshot;
  for (uint32_t i = 0; i < observers.size(); ++i) {
    BaseObject* observer = observers[i];
    if (!observer || (observers.value(i) & changeKind) != changeKind || observer == sender) continue;
    observer->observeDidChange(key, value, changeKind, sender);
  }
}
