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
// without the loop walking a list that changed or went away.
#include <cstdint>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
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
// lists, records and weak references are made by this unit with exactly
// these classes; the exact comparison costs less than a checked downcast and
// refuses any other object found under a key. The class-name pointer is
// compared first: objects of other classes are told apart without comparing
// type names.
template <class T>
T* exactly(BaseObject* object) {
  if (!object || object->getClass() != LiteralString(T::className)) return nullptr;
  return typeid(*object) == typeid(T) ? static_cast<T*>(object) : nullptr;
}

// What an observation record holds: the observer's weak reference under
// "kvo_obs" and the mask number under "kvo_mask". Read by walking the two
// entries and telling them apart by class (the record is made by this unit,
// with exactly these classes), which costs less than looking the keys up:
// that would ask the literal table for the key strings on every notification.
struct RecordFields {
  WeakRefObject* weakReference = nullptr;
  uint32_t mask = 0;
};

RecordFields readRecord(BaseObject* element) {
  RecordFields fields;
  auto* record = exactly<BaseDictionary>(element);
  for (auto [key, value] : BaseDictionary::enumerate(record)) {
    (void)key;
    if (auto* weakReference = exactly<WeakRefObject>(value)) {
      fields.weakReference = weakReference;
    } else if (BaseNumber* mask = Core::asNumber(value)) {
      fields.mask = static_cast<uint32_t>(mask->int64Value());
    }
  }
  return fields;
}

// Keys under which an object keeps its own data beside the observer lists:
// an observer list stored there would take the place of that data.
bool isReservedKey(const BaseString* key) {
  const std::string_view text = BaseString::view(key);
  return text == Core::kWeakReferenceKey || text == kRegexCacheKey;
}

// The observers a notification calls, each retained; eight inline, as one
// key rarely has more, and a heap array beyond.
class ObserverSnapshot {
 public:
  ObserverSnapshot() = default;
  ObserverSnapshot(const ObserverSnapshot&) = delete;
  ObserverSnapshot& operator=(const ObserverSnapshot&) = delete;
  ~ObserverSnapshot() {
    for (uint32_t i = 0; i < count; ++i) BaseObject::release(at(i));
    delete[] overflow;
  }

  void add(BaseRef<BaseObject> observer) {
    if (count >= kInlineCount) growIfFull();
    BaseObject*& slot = count < kInlineCount ? inlineItems[count] : overflow[count - kInlineCount];
    slot = observer.take();
    ++count;
  }
  [[nodiscard]] uint32_t size() const { return count; }
  [[nodiscard]] BaseObject* at(uint32_t index) const {
    return index < kInlineCount ? inlineItems[index] : overflow[index - kInlineCount];
  }

 private:
  static constexpr uint32_t kInlineCount = 8;

  void growIfFull() {
    const uint32_t used = count - kInlineCount;
    if (used < overflowCapacity) return;
    const uint32_t capacity = overflowCapacity ? overflowCapacity * 2 : 16;
    auto* grown = new BaseObject*[capacity];
    for (uint32_t i = 0; i < used; ++i) grown[i] = overflow[i];
    delete[] overflow;
    overflow = grown;
    overflowCapacity = capacity;
  }

  BaseObject* inlineItems[kInlineCount] = {};
  BaseObject** overflow = nullptr;
  uint32_t overflowCapacity = 0;
  uint32_t count = 0;
};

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
      snapshot.add(std::move(observer));
    }
  }
}

// Fills `snapshot` with the observers of `key` on `object` that a change of
// `kind` reaches (any kind for will-change: pass 0).
// `associatedData` is the object's field, read only once the lock is held.
void snapshotObservers(BaseDictionary* const& associatedData, std::mutex& lock, BaseString* key, uint32_t kind,
                       ObserverSnapshot& snapshot) {
  std::lock_guard<std::mutex> guard(lock);
  if (!associatedData) return;
  takeObserversLocked(observerListLocked(associatedData, key), kind, snapshot);
}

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
  BaseRef<BaseDictionary> record = BaseRef<BaseDictionary>::adopt(new BaseDictionary());
  record->setObjectForKey(weakReference, kObserverKey);
  record->setObjectForKey(BaseNumber::numberWithValue(static_cast<int64_t>(kAllChangeKinds)), kMaskKey);

  std::lock_guard<std::mutex> guard(associatedDataLock(target));
  BaseDictionary* associatedData = associatedDataMadeLocked(target);
  BaseArray* list = observerListLocked(associatedData, key);
  if (!list) {
    list = new (AUTORELEASE) BaseArray();
    associatedData->setObjectForKey(list, key);
  }
  list->addObject(record.get());
}

void BaseObject::removeObserver(BaseObject* observer, BaseString* keyPath) {
  BaseArray* components = keyPathComponents(keyPath);
  BaseObject* target = objectHoldingLastKey(this, components);
  BaseString* key = lastComponent(components);
  if (!target || !key) return;
  WeakRefObject* weakReference = getWeakReference(observer);
  // The removed records are released once the lock is given up.
  BaseRef<BaseArray> keepUntilUnlocked;
  std::lock_guard<std::mutex> guard(associatedDataLock(target));
  BaseArray* list = target->associatedData ? observerListLocked(target->associatedData, key) : nullptr;
  if (!list) return;
  keepUntilUnlocked = BaseRef<BaseArray>::adopt(new BaseArray(BaseArray::count(list)));
  keepUntilUnlocked->addObjectsFromArray(list);
  list->removeObjectsPassingTest(isRecordOf, weakReference);
}

void BaseObject::removeAllObservers() {
  BaseRef<BaseArray> keepUntilUnlocked = BaseRef<BaseArray>::adopt(new BaseArray());
  std::lock_guard<std::mutex> guard(associatedDataLock(this));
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
}

void BaseObject::willChangeValueForKey(BaseString* key, BaseObject* value, BaseObject* sender) {
  (void)value;  // observers learn the new value only once it is stored
  ObserverSnapshot observers;
  snapshotObservers(associatedData, associatedDataLock(this), key, 0, observers);
  for (uint32_t i = 0; i < observers.size(); ++i) {
    if (observers.at(i) != sender) observers.at(i)->observeWillChange(key, this, sender);
  }
}

void BaseObject::didChangeValueForKey(BaseString* key, BaseObject* value, uint32_t changeKind, BaseObject* sender) {
  ObserverSnapshot observers;
  snapshotObservers(associatedData, associatedDataLock(this), key, changeKind, observers);
  for (uint32_t i = 0; i < observers.size(); ++i) {
    if (observers.at(i) != sender) observers.at(i)->observeDidChange(key, value, changeKind, sender);
  }
}
