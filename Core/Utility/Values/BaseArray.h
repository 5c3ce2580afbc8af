// BaseArray: the ordered collection of retained objects (its optional
// recursive lock, BaseLockableCollection, is in Object/BaseLocks.h).
//
// An array holds one reference to each element; elements are never null.
// Single-element operations and sorting take no lock: code that shares an
// array between threads takes its mutex around changes. Enumeration,
// addObjectsFromArray (on the source), copy and hash take the lock.
#pragma once

#include <cstdint>

#include "Core/Utility/Object/BaseLocks.h"
#include "Core/Utility/Object/BaseObject.h"

class BaseTextWriter;

class BaseArray : public BaseObject, public BaseLockableCollection {
 public:
  static constexpr char className[] = "BaseArray";

  /// Change codes of indexed sets.
  enum : int32_t { kChangeInvalid = -1, kChangeAppended = 1, kChangeRemoved = 2, kChangeReplaced = 4, kChangeNone = 8 };

  /// @name Construction (`new` gives an owned array, `new(AUTORELEASE)` an autoreleased one)
  /// @{
  /// Empty, nothing allocated, no lock.
  BaseArray() = default;
  /// Slots for `capacity` elements, no lock.
  explicit BaseArray(uint32_t capacity);
  /// Lockable: with BaseCollectionLocking::WithLock the array gets its
  /// recursive mutex. Owned.
  [[nodiscard]] static BaseArray* lockableArray(BaseCollectionLocking locking);
  /// A new, empty, autoreleased array.
  [[nodiscard]] static BaseArray* array();
  /// A new array of exactly `count` slots holding `objects` in order; owned.
  /// It takes over the one reference the caller held to each object (none
  /// of them null), as a reader that has just made them does.
  [[nodiscard]] static BaseArray* arrayAdoptingObjects(BaseObject* const* objects, uint32_t count);
  /// @}

  /// @name Virtual operations
  /// @{
  bool isEqualTo(BaseObject* other) override;
  uint32_t hash() override;
  LiteralString getClass() override;
  BaseObject* copy(uint32_t mode) override;
  /// The elements' texts in the format (each with the full format word;
  /// elements without text are left out) joined by the array syntax of the
  /// format, under the lock, annotated as the format asks; autoreleased.
  /// Null for format codes 6 and 7.
  BaseString* textForFormat(BaseEncodeFormat format) override;
  BaseObject* immutableCopy() override;
  uint32_t _setValueForKeyInternal(BaseObject* value, BaseString* key) override;
  BaseObject* _getValueForKeyInternal(BaseString* key) override;
  ~BaseArray() override;
  /// @}

  /// @name Element access (no lock; null arrays answer 0 / null / -1)
  /// @{
  [[nodiscard]] static uint32_t count(const BaseArray* array) { return array ? array->count_ : 0; }
  /// Borrowed element, or null when `index` is past the end.
  [[nodiscard]] static BaseObject* objectAtIndex(const BaseArray* array, uint32_t index);
  [[nodiscard]] static BaseObject* lastObject(const BaseArray* array);
  /// First index whose element isEqual the object, or -1 (also for null).
  [[nodiscard]] static int32_t indexOfObject(const BaseArray* array, BaseObject* object);
  [[nodiscard]] static bool containsObject(const BaseArray* array, BaseObject* object) {
    return indexOfObject(array, object) != -1;
  }
  /// Typed getters: the element's value, or `defaultValue` past the end or
  /// for an element of another kind (a number's boolean; a number or numeric
  /// string as a double; a string or a number's text).
  [[nodiscard]] static bool boolAtIndex(const BaseArray* array, uint32_t index, bool defaultValue);
  [[nodiscard]] static double doubleAtIndex(const BaseArray* array, uint32_t index, double defaultValue,
                                            uint8_t quantity = 0);
  [[nodiscard]] static BaseString* stringAtIndex(const BaseArray* array, uint32_t index, BaseString* defaultValue);
  /// @}

  /// @name Changes (no lock)
  /// @{
  /// Appends and retains; null is ignored.
  void addObject(BaseObject* object);
  /// Appends the elements of `other` from `start` on, under other's lock; an
  /// array appended to itself appends a snapshot of its contents.
  void addObjectsFromArray(BaseArray* other, uint32_t start = 0);
  /// Stores `object` at `index` (which must be below count), releasing the old element.
  void replaceObjectAtIndex(uint32_t index, BaseObject* object);
  /// False (and no change) when `index` is not below count.
  bool removeObjectAtIndex(uint32_t index);
  void removeLastObject();
  /// Releases the elements from the last to the first; the slots stay allocated.
  void removeAllObjects();
  /// Releases the elements for which `test` answers true; the others keep their order.
  void removeObjectsPassingTest(bool (*test)(BaseObject* element, void* context), void* context = nullptr);
  /// @}

  /// @name Sorting (no lock; equal elements may change places)
  /// @{
  /// By the elements' virtual compare.
  void sort();
  void sortUsingFunction(BaseComparisonResult (*comparator)(BaseObject* a, BaseObject* b, void* context),
                         void* context = nullptr);
  /// @}

  /// @name Enumeration
  /// `for (BaseObject* element : BaseArray::enumerate(array))` holds the
  /// array's lock for the whole loop; a null array enumerates as empty.
  /// @{
  class Enumeration {
   public:
    explicit Enumeration(const BaseArray* array);
    ~Enumeration();
    Enumeration(const Enumeration&) = delete;
    Enumeration& operator=(const Enumeration&) = delete;
    BaseObject* const* begin() const { return array_->items; }
    BaseObject* const* end() const { return array_->items + array_->count_; }

   private:
    const BaseArray* array_;
  };
  [[nodiscard]] static Enumeration enumerate(const BaseArray* array) { return Enumeration(array); }
  /// @}

  /// Appends the text of textForFormat, without annotation, to `writer`;
  /// returns the element count seen under the lock.
  uint32_t writeText(BaseTextWriter& writer, BaseEncodeFormat format) const;

  /// Allocated element slots (tests and diagnostics).
  [[nodiscard]] uint32_t capacity() const { return capacity_; }

 private:
  struct LockableTag {};
  BaseArray(BaseCollectionLocking locking, LockableTag) : BaseLockableCollection(locking) {}
  void reserveFor(uint32_t additional);

  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  BaseObject** items = nullptr;  ///< each element holds one reference
};

/// An array whose elements are of type T. Same storage, behaviour and class
/// name as BaseArray, but another dynamic class.
template <class T>
class BaseTypedArray : public BaseArray {
 public:
  using BaseArray::BaseArray;
  [[nodiscard]] static T* objectAtIndex(const BaseTypedArray* array, uint32_t index) {
    return static_cast<T*>(BaseArray::objectAtIndex(array, index));
  }
  void addObject(T* object) { BaseArray::addObject(object); }
};
