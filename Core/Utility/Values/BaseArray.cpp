// BaseArray: storage, growth, changes, key-value access by decimal index,
// enumeration under the lock, copies and sorting.
#include "Core/Utility/Values/BaseArray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Text/BaseString.h"

using Core::AUTORELEASE;
using Core::boolValueOf;
using Core::doubleValueOf;
using Core::isEqualObjects;
using Core::lazySlotInstance;
using Core::stringValueOf;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace {

// A single empty array stands in for each null array given to an Enumeration; the default
// constructor gives it neither slots nor a lock.
BaseObject* makeSharedEmptyArray() {
  return new BaseArray();
}
constinit LazySlot sharedEmptyArraySlot{nullptr, &makeSharedEmptyArray};

// The comparator of the sort in progress on this thread. Saved and restored
// around each sort, so a comparator may itself sort another array.
struct SortContext {
  BaseComparisonResult (*comparator)(BaseObject*, BaseObject*, void*);
  void* context;
};
// Null while no sortUsingFunction runs on this thread; otherwise it points at a SortContext in
// that function's stack frame, so it must not be kept beyond the sort.
thread_local const SortContext* tlsSortContext = nullptr;

// qsort hands over the addresses of two slots, not the elements, hence the extra dereference
// before the virtual call.
int compareByVirtualCompare(const void* a, const void* b) {
  BaseObject* left = *static_cast<BaseObject* const*>(a);
  BaseObject* right = *static_cast<BaseObject* const*>(b);
  return left->compare(right);
}

// qsort has no parameter for a context, so the comparator and its argument arrive through the
// thread-local pointer, which sortUsingFunction must have set.
int compareByFunction(const void* a, const void* b) {
  const SortContext* sortContext = tlsSortContext;
  return sortContext->comparator(*static_cast<BaseObject* const*>(a), *static_cast<BaseObject* const*>(b),
                                 sortContext->context);
}

// The key as a decimal index: read like "%d"; a reading of 0 counts only for
// the key "0" itself. Returns false for an invalid key.
bool indexForKey(BaseString* key, uint32_t* index) {
  if (!key) return false;
  const char* text = BaseString::bytesAt(key, 0);
  char* stop = nullptr;
  // 64 bits on every platform (long is 32 bits on Windows).
  const long long value = std::strtoll(text, &stop, 10);
  // strtoll also answers 0 when it finds no digits, so "abc" and the empty key are refused here,
  // and so is "00". Trailing text after a nonzero number is tolerated: "12abc" reads as 12.
  if (value == 0 && !(BaseString::length(key) == 1 && text[0] == '0')) return false;
  if (value < 0) return false;
  // An index beyond what 32 bits hold is past the end of any array.
  *index = value > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

BaseArray::BaseArray(uint32_t capacity) {
  // Zero capacity leaves items null, which reserveFor can still grow, since realloc of null
  // allocates afresh.
  if (capacity == 0) return;
  items = static_cast<BaseObject**>(std::calloc(capacity, sizeof(BaseObject*)));
  if (!items) throw std::bad_alloc();
  capacity_ = capacity;
}

BaseArray* BaseArray::arrayAdoptingObjects(BaseObject* const* objects, uint32_t count) {
  auto* array = new BaseArray(count);
  // The pointers are copied without a retain because the caller's references move into the array;
  // releasing them afterwards as well would be one release too many. With a count of 0 there are
  // no slots to copy into.
  if (count > 0) std::memcpy(array->items, objects, count * sizeof(BaseObject*));
  array->count_ = count;
  return array;
}

BaseArray* BaseArray::lockableArray(BaseCollectionLocking locking) {
  return new BaseArray(locking, LockableTag{});
}

BaseArray* BaseArray::array() {
  return new (AUTORELEASE) BaseArray();
}

BaseArray::~BaseArray() {
  // The elements go first, while their slots still exist; removeAllObjects leaves the slots
  // themselves to the free below.
  removeAllObjects();
  std::free(items);
}

// ---------------------------------------------------------------------------
// Virtual operations
// ---------------------------------------------------------------------------

bool BaseArray::isEqualTo(BaseObject* other) {
  // The cast is unchecked, so the caller must already know that other is a non-null array.
  BaseArray* otherArray = static_cast<BaseArray*>(other);
  if (otherArray->count_ != count_) return false;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!isEqualObjects(items[i], otherArray->items[i])) return false;
  }
  return true;
}

uint32_t BaseArray::hash() {
  BaseCollectionLock guard(this);
  uint32_t combined = 0;
  // XOR ignores order, and equal hashes cancel in pairs: [a, b] and [b, a] hash alike, and [a, a]
  // gives 0 like an empty array. Equal arrays still hash alike as long as equal elements do.
  for (uint32_t i = 0; i < count_; ++i) combined ^= items[i]->hash();
  return combined;
}

LiteralString BaseArray::getClass() {
  return LiteralString(className);
}

BaseObject* BaseArray::copy(uint32_t mode) {
  if (mode > 1) return nullptr;
  BaseArray* result = new (AUTORELEASE) BaseArray();
  // Mode 1 shares the elements, each retained once more; addObjectsFromArray takes this array's
  // lock itself. Mode 0 goes on to copy each element under the lock.
  if (mode == 1) {
    result->addObjectsFromArray(this, 0);
    return result;
  }
  BaseCollectionLock guard(this);
  result->reserveFor(count_);
  for (uint32_t i = 0; i < count_; ++i) result->addObject(items[i]->copy(0));  // null copies are left out
  return result;
}

BaseObject* BaseArray::immutableCopy() {
  return nullptr;  // an array cannot be a dictionary key
}

// The key picks the change. With three elements, a value for "1" replaces, for "3" appends and for
// "4" is invalid, so no gap can arise. A null value for "1" removes that element and moves the
// later ones down by one; for "3" it changes nothing.
uint32_t BaseArray::_setValueForKeyInternal(BaseObject* value, BaseString* key) {
  uint32_t index = 0;
  if (!indexForKey(key, &index)) return static_cast<uint32_t>(kChangeInvalid);
  if (!value) {
    if (index >= count_) return kChangeNone;
    removeObjectAtIndex(index);
    return kChangeRemoved;
  }
  if (index < count_) {
    replaceObjectAtIndex(index, value);
    return kChangeReplaced;
  }
  if (index == count_) {
    addObject(value);
    return kChangeAppended;
  }
  return static_cast<uint32_t>(kChangeInvalid);
}

BaseObject* BaseArray::_getValueForKeyInternal(BaseString* key) {
  uint32_t index = 0;
  if (!indexForKey(key, &index)) return nullptr;
  return objectAtIndex(this, index);
}

// ---------------------------------------------------------------------------
// Element access
// ---------------------------------------------------------------------------

BaseObject* BaseArray::objectAtIndex(const BaseArray* array, uint32_t index) {
  return (array && index < array->count_) ? array->items[index] : nullptr;
}

BaseObject* BaseArray::lastObject(const BaseArray* array) {
  return (array && array->count_) ? array->items[array->count_ - 1] : nullptr;
}

// A linear search that asks each element, not the object sought, whether the two are equal.
int32_t BaseArray::indexOfObject(const BaseArray* array, BaseObject* object) {
  if (!array || !object) return -1;
  for (uint32_t i = 0; i < array->count_; ++i) {
    if (array->items[i]->isEqual(object)) return static_cast<int32_t>(i);
  }
  return -1;
}

bool BaseArray::boolAtIndex(const BaseArray* array, uint32_t index, bool defaultValue) {
  return boolValueOf(objectAtIndex(array, index), defaultValue);
}

double BaseArray::doubleAtIndex(const BaseArray* array, uint32_t index, double defaultValue, uint8_t quantity) {
  return doubleValueOf(objectAtIndex(array, index), defaultValue, quantity);
}

BaseString* BaseArray::stringAtIndex(const BaseArray* array, uint32_t index, BaseString* defaultValue) {
  return stringValueOf(objectAtIndex(array, index), defaultValue);
}

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------

// Room for `additional` more elements. When they do not fit, the slots grow
// to the larger of the old capacity plus `additional` and twice the old
// capacity, and to at least 8: growth is measured from the capacity, not from
// the count, so an array with room to spare still doubles.
void BaseArray::reserveFor(uint32_t additional) {
  // Summed in 64 bits, so a large request cannot wrap around and seem to fit.
  if (static_cast<uint64_t>(count_) + additional <= capacity_) return;
  // From a full capacity of 10, one more element gives max(11, 20) = 20 slots, and 25 more give
  // max(35, 20) = 35.
  uint64_t capacity = static_cast<uint64_t>(capacity_) + additional;
  if (capacity < 2 * static_cast<uint64_t>(capacity_)) capacity = 2 * static_cast<uint64_t>(capacity_);
  if (capacity < 8) capacity = 8;
  if (capacity > UINT32_MAX) throw std::bad_alloc();  // the count is 32-bit
  // realloc leaves the old block in place when it fails, so items is replaced only after the check
  // and the array stays intact if this throws. On success the slots may move, which invalidates
  // pointers into them.
  void* grown = std::realloc(items, capacity * sizeof(BaseObject*));
  if (!grown) throw std::bad_alloc();
  items = static_cast<BaseObject**>(grown);
  capacity_ = static_cast<uint32_t>(capacity);
}

void BaseArray::addObject(BaseObject* object) {
  if (!object) return;
  // Room is made before the retain, so a failed allocation leaves no stray reference.
  reserveFor(1);
  items[count_++] = BaseObject::retain(object);
}

void BaseArray::addObjectsFromArray(BaseArray* other, uint32_t start) {
  if (!other) return;
  // Appending directly from itself would never end, because count_ would grow with each step of
  // the loop below. The snapshot is a different array, so the inner call takes the ordinary path;
  // the pool then drops the snapshot, and the appended elements keep their own references.
  if (other == this) {
    BaseAutoreleasePool pool;
    addObjectsFromArray(static_cast<BaseArray*>(copy(1)), start);
    return;
  }
  BaseCollectionLock guard(other);
  // This also keeps the unsigned subtraction below from wrapping when start is past the end.
  if (start >= other->count_) return;
  reserveFor(other->count_ - start);
  for (uint32_t i = start; i < other->count_; ++i) items[count_++] = BaseObject::retain(other->items[i]);
}

void BaseArray::replaceObjectAtIndex(uint32_t index, BaseObject* object) {
  if (index >= count_ || !object) return;
  BaseObject* previous = items[index];
  // Retained before the old element is released, so storing the same object again cannot destroy
  // it in between.
  items[index] = BaseObject::retain(object);
  BaseObject::release(previous);
}

bool BaseArray::removeObjectAtIndex(uint32_t index) {
  if (index >= count_) return false;
  BaseObject* removed = items[index];
  // The ranges overlap, hence memmove: removing index 1 of [a, b, c, d] moves two pointers and
  // leaves [a, c, d].
  std::memmove(items + index, items + index + 1, (count_ - index - 1) * sizeof(BaseObject*));
  --count_;
  // Released last, because this may run the element's destructor; by then the array no longer
  // contains it.
  BaseObject::release(removed);
  return true;
}

void BaseArray::removeLastObject() {
  // The count drops before the release runs, so the element is already outside the array when it
  // may be destroyed.
  if (count_) BaseObject::release(items[--count_]);
}

void BaseArray::removeAllObjects() {
  while (count_) BaseObject::release(items[--count_]);
}

// Compacts in one pass: when the test picks b from [a, b, c, d], c moves to slot 1, d to slot 2,
// and the count becomes 3. Until the end count_ is still the old one and slots may hold released
// elements, so the test must not use or change this array.
void BaseArray::removeObjectsPassingTest(bool (*test)(BaseObject*, void*), void* context) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    BaseObject* element = items[i];
    if (test(element, context)) {
      BaseObject::release(element);
    } else {
      items[kept++] = element;
    }
  }
  count_ = kept;
}

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

void BaseArray::sort() {
  // Only the pointers change places, so no reference counts are touched.
  if (count_ > 1) std::qsort(items, count_, sizeof(BaseObject*), &compareByVirtualCompare);
}

void BaseArray::sortUsingFunction(BaseComparisonResult (*comparator)(BaseObject*, BaseObject*, void*),
                                  void* context) {
  if (count_ < 2 || !comparator) return;
  const SortContext sortContext{comparator, context};
  const SortContext* outer = tlsSortContext;
  // The context must be in place before qsort makes its first comparison; the outer one returns
  // afterwards, so a sort whose comparator called this one continues with its own comparator.
  tlsSortContext = &sortContext;
  std::qsort(items, count_, sizeof(BaseObject*), &compareByFunction);
  tlsSortContext = outer;
}

// ---------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------

BaseArray::Enumeration::Enumeration(const BaseArray* array)
    : array_(array ? array : lazySlotInstance<BaseArray>(sharedEmptyArraySlot)) {
  // A recursive lock does not stop the looping thread itself from changing the array. A range-for
  // reads begin and end once, so an append that moves the slots would leave it walking the old
  // block.
  array_->lock();
}

BaseArray::Enumeration::~Enumeration() {
  // Runs however the loop is left, break and return included. The array is not retained, so the
  // caller must keep it alive until here.
  array_->unlock();
}

// ---------------------------------------------------------------------------
// Strings split into arrays (declared with BaseString)
// ---------------------------------------------------------------------------

namespace {

// Calls visit(from, to) for each piece between occurrences of the separator,
// at most maxParts pieces (at least one), the last holding the rest.
template <class Visit>
void forEachComponentRange(const BaseString* string, const char* separator, uint32_t maxParts, Visit&& visit) {
  const uint64_t total = BaseString::length(string);
  const uint64_t separatorLength = separator ? std::strlen(separator) : 0;
  uint64_t from = 0;
  // "a,b,c" split at "," with maxParts 2 visits (0, 1) and then (2, 5), the rest unsplit. A null
  // or empty separator, or maxParts of 0 or 1, skips the loop and yields the whole string.
  for (uint32_t pieces = 1; separatorLength != 0 && pieces < maxParts; ++pieces) {
    const int64_t hit = BaseString::findBytes(string, from, separator, separatorLength);
    if (hit < 0) break;
    visit(from, static_cast<uint64_t>(hit));
    // The search resumes behind the separator, so matches never overlap; a separator at the very
    // end leaves an empty last range.
    from = static_cast<uint64_t>(hit) + separatorLength;
  }
  visit(from, total);
}

}  // namespace

BaseTypedArray<BaseString>* BaseString::componentsSeparatedByString(BaseString* string, const char* separator,
                                                                   uint32_t maxParts) {
  if (!string) return nullptr;
  auto* pieces = new (AUTORELEASE) BaseTypedArray<BaseString>();  // into the caller's pool
  BaseAutoreleasePool pool;  // the pieces' own references; the array keeps one each
  forEachComponentRange(string, separator, maxParts, [&](uint64_t from, uint64_t to) {
    // The array's retain is what keeps each piece alive once the local pool goes at the return.
    pieces->addObject(substring(string, from, to));
  });
  return pieces;
}
