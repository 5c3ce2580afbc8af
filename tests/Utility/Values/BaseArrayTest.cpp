// Tests of BaseArray: growth, changes, key-value access by decimal index,
// copies, sorting, enumeration under the lock and the lockable collection.
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Text/BaseString.h"

using namespace Core;

namespace {

// A small value object with content equality, ordering and copies.
class Tag : public BaseObject {
 public:
  // Passing false for copyable makes copy() return null, which is how the deep copy test gets an
  // element that cannot be copied.
  explicit Tag(int value, bool copyable = true) : value(value), copyable(copyable) {}
  // The cast is unchecked, as in compare() and valuesOf(), so a Tag may only be compared with
  // another Tag.
  bool isEqualTo(BaseObject* other) override { return static_cast<Tag*>(other)->value == value; }
  // The hash is the value itself, which lets the test of the array's hash work out its expected
  // result by hand.
  uint32_t hash() override { return static_cast<uint32_t>(value); }
  BaseComparisonResult compare(BaseObject* other) override {
    const int otherValue = static_cast<Tag*>(other)->value;
    // Two comparisons instead of a subtraction, which could overflow for values far apart.
    return value < otherValue ? kBaseOrderedAscending : value > otherValue ? kBaseOrderedDescending : kBaseOrderedSame;
  }
  // The flag is ignored, and the new Tag is copyable again because only the value is passed on.
  BaseObject* copy(uint32_t) override { return copyable ? new (AUTORELEASE) Tag(value) : nullptr; }
  int value;
  bool copyable;
};

// The pool owns the new Tag, so a caller needs a live BaseAutoreleasePool on its thread, and an
// array that is to keep the Tag takes a reference of its own.
Tag* tag(int value) { return new (AUTORELEASE) Tag(value); }

// Reads through a const array, as any function handed one does.
std::vector<int> valuesOf(const BaseArray* array) {
  // Copies the ints out, so a whole array can be compared with a plain vector in one expectation.
  std::vector<int> values;
  for (BaseObject* element : BaseArray::enumerate(array)) values.push_back(static_cast<Tag*>(element)->value);
  return values;
}

// Elements go in one at a time through addObject(), so three values leave an array with capacity 8
// and not 3.
BaseArray* arrayOf(std::initializer_list<int> values) {
  BaseArray* array = BaseArray::array();
  for (int value : values) array->addObject(tag(value));
  return array;
}

TEST(BaseArray, GrowsToEightThenDoublesAndIgnoresNull) {
  BaseAutoreleasePool pool;
  BaseArray* array = BaseArray::array();
  EXPECT_EQ(array->capacity(), 0u);
  array->addObject(nullptr);
  EXPECT_EQ(BaseArray::count(array), 0u);
  // The counts sit on both sides of each growth: the 8th element still fits in 8 slots, the 9th
  // doubles them to 16, and the 17th doubles them to 32.
  const struct {
    uint32_t count;
    uint32_t capacity;
  } steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}};
  // Runs on across the steps, because one array is filled further from step to step and not
  // rebuilt.
  int next = 0;
  for (const auto& step : steps) {
    while (BaseArray::count(array) < step.count) array->addObject(tag(next++));
    EXPECT_EQ(array->capacity(), step.capacity) << "at " << step.count << " elements";
  }
}

// Appending n elements that do not fit grows the slots to the larger of
// capacity + n and twice the capacity, and to at least 8, whatever the count.
TEST(BaseArray, GrowsFromItsCapacityWhenSeveralAreAppended) {
  BaseAutoreleasePool pool;
  // The expected size is max(capacity + added, 2 * capacity, 8) once count + added exceeds the
  // capacity. With capacity 10, count 4 and 11 added, 15 do not fit, so the result is max(21, 20,
  // 8) = 21.
  const struct {
    uint32_t capacity, count, added, grown;
  } cases[] = {
      {3, 0, 17, 20},   // the capacity plus the need wins over twice 3
      {10, 0, 11, 21},  // room for 10, none used: 10 + 11, not 0 + 11
      {10, 4, 11, 21},
      {10, 6, 4, 10},   // fits: no growth
      {10, 6, 5, 20},   // twice the capacity wins
      {0, 0, 3, 8},     // at least 8
  };
  for (const auto& c : cases) {
    BaseArray* source = BaseArray::array();
    for (uint32_t i = 0; i < c.added; ++i) source->addObject(tag(static_cast<int>(i)));
    BaseArray* array = new (AUTORELEASE) BaseArray(c.capacity);
    for (uint32_t i = 0; i < c.count; ++i) array->addObject(tag(static_cast<int>(i)));
    // Stops the test if filling the array up to its count already grew it, since the growth
    // measured below must come from the one append.
    ASSERT_EQ(array->capacity(), c.capacity);
    array->addObjectsFromArray(source, 0);
    EXPECT_EQ(array->capacity(), c.grown) << "capacity " << c.capacity << ", count " << c.count << ", adding " << c.added;
    EXPECT_EQ(BaseArray::count(array), c.count + c.added);
  }
}

TEST(BaseArray, ElementAccessAndRemoval) {
  BaseAutoreleasePool pool;
  BaseArray* array = arrayOf({10, 20, 30, 20});
  // The Tag searched for is a new object, so it is found by equality and not by address. 20 is
  // stored at 1 and at 3, and the first match wins.
  EXPECT_EQ(BaseArray::indexOfObject(array, tag(20)), 1);
  EXPECT_EQ(BaseArray::indexOfObject(array, tag(99)), -1);
  EXPECT_EQ(BaseArray::indexOfObject(array, nullptr), -1);
  EXPECT_TRUE(BaseArray::containsObject(array, tag(30)));
  // The array holds four elements, so 4 is the first index past the end and reads as null.
  EXPECT_EQ(BaseArray::objectAtIndex(array, 4), nullptr);
  EXPECT_EQ(static_cast<Tag*>(BaseArray::lastObject(array))->value, 20);
  // The static readers take the array as an argument and accept null for it: no last object, and a
  // count of 0.
  EXPECT_EQ(BaseArray::lastObject(nullptr), nullptr);
  EXPECT_EQ(BaseArray::count(nullptr), 0u);

  EXPECT_FALSE(array->removeObjectAtIndex(4));  // index equal to count
  EXPECT_EQ(valuesOf(array), (std::vector<int>{10, 20, 30, 20}));
  EXPECT_TRUE(array->removeObjectAtIndex(1));
  EXPECT_EQ(valuesOf(array), (std::vector<int>{10, 30, 20}));
  // Replacing keeps the count, so {10, 30, 20} becomes {11, 30, 20}, and removing the last element
  // then leaves {11, 30}.
  array->replaceObjectAtIndex(0, tag(11));
  array->removeLastObject();
  EXPECT_EQ(valuesOf(array), (std::vector<int>{11, 30}));
  // The test function picks what goes, not what stays: 30 is greater than 20 and is removed, 11 is
  // kept.
  array->removeObjectsPassingTest([](BaseObject* e, void*) { return static_cast<Tag*>(e)->value > 20; });
  EXPECT_EQ(valuesOf(array), (std::vector<int>{11}));
  array->removeAllObjects();
  EXPECT_EQ(BaseArray::count(array), 0u);
  EXPECT_EQ(array->capacity(), 8u);  // the slots stay
}

TEST(BaseArray, ReleasesEveryElementItHolds) {
  BaseAutoreleasePool pool;
  // Adopting takes over the reference that new created, so the count starts at 1 and whatever is
  // above that belongs to the array.
  const BaseRef<Tag> held = BaseRef<Tag>::adopt(new Tag(1));
  BaseRef<BaseArray> array = BaseRef<BaseArray>::adopt(new BaseArray());
  array->addObject(held.get());
  // The same object stored twice is retained twice: 1 for held plus 2 for the slots gives 3.
  array->addObject(held.get());
  EXPECT_EQ(BaseObject::retainCountOf(held.get()), 3u);
  array->removeObjectAtIndex(0);
  EXPECT_EQ(BaseObject::retainCountOf(held.get()), 2u);
  // This was the only reference to the array, so it is destroyed here and has to release the
  // element it still held.
  array.reset();
  EXPECT_EQ(BaseObject::retainCountOf(held.get()), 1u);
}

// An array made from references handed over holds each exactly once, at
// exactly its size, and grows from there as any array does.
TEST(BaseArray, AdoptingObjectsHoldsEachHandedReferenceOnce) {
  BaseAutoreleasePool pool;
  const BaseRef<Tag> held = BaseRef<Tag>::adopt(new Tag(7));
  // Each entry carries one reference that the array takes over. The retain gives the array a
  // reference of its own to the shared Tag; without it the array's release would use up the one
  // that held owns.
  BaseObject* objects[] = {new Tag(1), BaseObject::retain(held.get()), new Tag(3)};
  BaseRef<BaseArray> array = BaseRef<BaseArray>::adopt(BaseArray::arrayAdoptingObjects(objects, 3));
  EXPECT_EQ(valuesOf(array.get()), (std::vector<int>{1, 7, 3}));
  EXPECT_EQ(array->capacity(), 3u);
  EXPECT_EQ(BaseObject::retainCountOf(held.get()), 2u);
  // Three elements fill the three slots exactly, so this add has to grow storage that was not made
  // by the usual growth.
  array->addObject(tag(4));
  EXPECT_EQ(valuesOf(array.get()), (std::vector<int>{1, 7, 3, 4}));
  array.reset();
  // Back to the one reference of held: the array gave up the reference handed to it exactly once.
  EXPECT_EQ(BaseObject::retainCountOf(held.get()), 1u);
  // With a count of 0 there is nothing to read, so a null pointer is accepted and gives an empty
  // array.
  BaseRef<BaseArray> empty = BaseRef<BaseArray>::adopt(BaseArray::arrayAdoptingObjects(nullptr, 0));
  EXPECT_EQ(BaseArray::count(empty.get()), 0u);
}

TEST(BaseArray, KeyValueAccessByDecimalIndex) {
  BaseAutoreleasePool pool;
  struct Case {
    const char* key;
    int value;  // 0: set null
    int32_t code;
    std::vector<int> after;
  };
  // With three elements, key 3 equals the count and appends, while 5 would leave a gap and is
  // refused. Null removes an existing element and changes nothing past the end. An index must be
  // written in its plain decimal form, so 00 is invalid, and so is a number too large for 32 bits.
  const Case cases[] = {
      {"3", 40, BaseArray::kChangeAppended, {10, 20, 30, 40}},
      {"5", 40, BaseArray::kChangeInvalid, {10, 20, 30}},
      {"1", 0, BaseArray::kChangeRemoved, {10, 30}},
      {"7", 0, BaseArray::kChangeNone, {10, 20, 30}},
      {"0", 99, BaseArray::kChangeReplaced, {99, 20, 30}},
      {"abc", 99, BaseArray::kChangeInvalid, {10, 20, 30}},
      {"00", 99, BaseArray::kChangeInvalid, {10, 20, 30}},
      {"-1", 99, BaseArray::kChangeInvalid, {10, 20, 30}},
      {"99999999999", 99, BaseArray::kChangeInvalid, {10, 20, 30}},
  };
  for (const Case& c : cases) {
    // A fresh array for each case, so no case sees the change made by the one before.
    BaseArray* array = arrayOf({10, 20, 30});
    BaseObject* value = c.value ? tag(c.value) : nullptr;
    EXPECT_EQ(static_cast<int32_t>(array->_setValueForKeyInternal(value, BaseString::stringWithLiteral(c.key))),
              c.code)
        << c.key;
    EXPECT_EQ(valuesOf(array), c.after) << c.key;
  }
  BaseArray* array = arrayOf({10, 20, 30});
  // Reading is stricter than writing at the end: key 3 appends when set, but reads as null because
  // no element is there yet.
  const struct {
    const char* key;
    int expected;  // 0: null
  } reads[] = {{"0", 10}, {"2", 30}, {"3", 0}, {"abc", 0}, {"00", 0}};
  for (const auto& read : reads) {
    BaseObject* got = array->_getValueForKeyInternal(BaseString::stringWithLiteral(read.key));
    EXPECT_EQ(got ? static_cast<Tag*>(got)->value : 0, read.expected) << read.key;
  }
}

TEST(BaseArray, AddingAnArrayToItselfDoublesItsContents) {
  BaseAutoreleasePool pool;
  BaseArray* array = arrayOf({1, 2, 3});
  // Source and target are one object, so the number of elements to take must be fixed before the
  // first is appended; a loop that read the count anew would chase its own end.
  array->addObjectsFromArray(array, 0);
  EXPECT_EQ(valuesOf(array), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  // The second argument is the index in the source to start from, so 1 skips the 7.
  array->addObjectsFromArray(arrayOf({7, 8, 9}), 1);
  EXPECT_EQ(valuesOf(array), (std::vector<int>{1, 2, 3, 1, 2, 3, 8, 9}));
}

TEST(BaseArray, CopiesDeepAndShallowWithoutALock) {
  BaseAutoreleasePool pool;
  // lockableArray() hands over a reference that the caller owns, hence the adopt, while array() is
  // used without one.
  const BaseRef<BaseArray> heldSource =
      BaseRef<BaseArray>::adopt(BaseArray::lockableArray(BaseCollectionLocking::WithLock));
  BaseArray* source = heldSource.get();
  source->addObject(tag(1));
  source->addObject(new (AUTORELEASE) Tag(2, false));  // no copy: left out of a deep copy
  source->addObject(BaseString::stringWithLiteral("text"));

  // Mode 1 is the shallow copy: the same three element pointers in a new array, which has no mutex
  // although its source has one.
  BaseArray* shallow = static_cast<BaseArray*>(source->copy(1));
  ASSERT_EQ(BaseArray::count(shallow), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(BaseArray::objectAtIndex(shallow, i), BaseArray::objectAtIndex(source, i));
  EXPECT_EQ(shallow->mutexPointer(), nullptr);

  // Mode 0 copies the elements too. The Tag that returns null from copy() is dropped, so the
  // string moves from index 2 in the source to index 1 here.
  BaseArray* deep = static_cast<BaseArray*>(source->copy(0));
  ASSERT_EQ(BaseArray::count(deep), 2u);
  EXPECT_NE(BaseArray::objectAtIndex(deep, 0), BaseArray::objectAtIndex(source, 0));
  EXPECT_TRUE(BaseArray::objectAtIndex(deep, 0)->isEqual(BaseArray::objectAtIndex(source, 0)));
  EXPECT_EQ(BaseArray::objectAtIndex(deep, 1), BaseArray::objectAtIndex(source, 2));  // immutable copies itself
  EXPECT_EQ(deep->mutexPointer(), nullptr);
  EXPECT_EQ(source->copy(2), nullptr);
  EXPECT_EQ(source->immutableCopy(), nullptr);
}

TEST(BaseArray, EqualityHashAndDynamicClass) {
  BaseAutoreleasePool pool;
  BaseArray* a = arrayOf({1, 2, 3});
  EXPECT_TRUE(a->isEqual(arrayOf({1, 2, 3})));
  EXPECT_FALSE(a->isEqual(arrayOf({1, 2})));
  EXPECT_FALSE(a->isEqual(arrayOf({1, 3, 2})));
  // 1 ^ 2 ^ 3 is 0. XOR does not depend on the order, so {1, 3, 2} combines to the same value
  // although it is not equal.
  EXPECT_EQ(a->hash(), 1u ^ 2u ^ 3u);

  BaseArray* plain = BaseArray::array();
  auto* typed = new (AUTORELEASE) BaseTypedArray<BaseString>();
  plain->addObject(BaseString::stringWithLiteral("x"));
  typed->addObject(BaseString::stringWithLiteral("x"));
  EXPECT_FALSE(plain->isEqual(typed));  // equal contents, other dynamic class
  EXPECT_TRUE(hasClass(typed, LiteralString(BaseArray::className)));
}

TEST(BaseArray, SortsByCompareAndByFunction) {
  BaseAutoreleasePool pool;
  BaseArray* numbers = BaseArray::array();
  // An integer, a double and a bool in one array: they are ordered by numeric value, with true
  // counting as 1, so the result is true, 1.5, 3.
  numbers->addObject(BaseNumber::numberWithValue(int64_t{3}));
  numbers->addObject(BaseNumber::numberWithValue(1.5));
  numbers->addObject(BaseNumber::numberWithValue(true));
  numbers->sort();
  EXPECT_TRUE(BaseArray::objectAtIndex(numbers, 0)->isEqual(BaseNumber::numberWithValue(true)));
  EXPECT_TRUE(BaseArray::objectAtIndex(numbers, 1)->isEqual(BaseNumber::numberWithValue(1.5)));
  EXPECT_TRUE(BaseArray::objectAtIndex(numbers, 2)->isEqual(BaseNumber::numberWithValue(int64_t{3})));

  BaseArray* tags = arrayOf({5, 1, 4, 2, 3});
  // Reaches the comparator through the context pointer. Multiplying by -1 swaps ascending and
  // descending, so 5 compared with 1 counts as coming first.
  int descending = -1;
  tags->sortUsingFunction(
      [](BaseObject* a, BaseObject* b, void* context) {
        // A comparator may sort another array on the same thread.
        BaseArray* inner = arrayOf({2, 1});
        // Orders by compare() while the outer sort is still running with its own function and
        // context, neither of which may be lost through this call.
        inner->sort();
        const int sign = *static_cast<int*>(context);
        return static_cast<BaseComparisonResult>(sign * a->compare(b));
      },
      &descending);
  EXPECT_EQ(valuesOf(tags), (std::vector<int>{5, 4, 3, 2, 1}));
}

TEST(BaseArray, TypedGettersFallBackToTheDefault) {
  BaseAutoreleasePool pool;
  BaseArray* array = BaseArray::array();
  array->addObject(BaseNumber::numberWithValue(true));
  array->addObject(BaseNumber::numberWithValue(2.5));
  array->addObject(BaseString::stringWithLiteral("text"));
  BaseString* fallback = BaseString::stringWithLiteral("fallback");
  EXPECT_TRUE(BaseArray::boolAtIndex(array, 0, false));
  EXPECT_FALSE(BaseArray::boolAtIndex(array, 2, false));  // strings are not converted
  EXPECT_EQ(BaseArray::doubleAtIndex(array, 1, -1.0), 2.5);
  EXPECT_EQ(BaseArray::doubleAtIndex(array, 3, -1.0), -1.0);  // past the end
  // Compares pointers: the getter returns the stored string itself and not a copy.
  EXPECT_EQ(BaseArray::stringAtIndex(array, 2, fallback), BaseArray::objectAtIndex(array, 2));
  EXPECT_EQ(BaseArray::stringAtIndex(nullptr, 0, fallback), fallback);
}

TEST(BaseArray, NullArrayEnumeratesAsEmpty) {
  BaseAutoreleasePool pool;
  int seen = 0;
  // Both arms add 1, so a pass with a null element would be counted as well.
  for (BaseObject* element : BaseArray::enumerate(nullptr)) seen += element ? 1 : 1;
  EXPECT_EQ(seen, 0);
}

TEST(BaseLockableCollection, EnumerationHoldsTheRecursiveLockThatOutsideCodeTakes) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseArray> heldArray =
      BaseRef<BaseArray>::adopt(BaseArray::lockableArray(BaseCollectionLocking::WithLock));
  BaseArray* array = heldArray.get();
  ASSERT_NE(array->mutexPointer(), nullptr);
  const BaseRef<BaseArray> unlocked =
      BaseRef<BaseArray>::adopt(BaseArray::lockableArray(BaseCollectionLocking::WithoutLock));
  EXPECT_EQ(unlocked->mutexPointer(), nullptr);  // another flag: no lock
  // The four slots must exist before the writer starts, because it only replaces elements and
  // never adds.
  for (int i = 0; i < 4; ++i) array->addObject(tag(-1));  // every round writes one value to all

  // A writer that takes the lock around its changes never interleaves with an
  // enumeration, which holds the same lock from the first element to the end.
  std::atomic<bool> stop{false};
  std::atomic<int> tornReads{0};
  // The thread needs a pool of its own for the Tags it autoreleases, 4 in each of 2000 rounds,
  // which stay in it until the thread's function ends.
  std::thread writer([&] {
    BaseAutoreleasePool writerPool;
    for (int round = 0; round < 2000; ++round) {
      // Held across all four replacements, so an enumeration sees the values of one round only.
      // Two calls to lock() need two calls to unlock() before the reader can get in.
      array->lock();
      array->lock();  // recursive
      for (uint32_t i = 0; i < 4; ++i) array->replaceObjectAtIndex(i, new (AUTORELEASE) Tag(round));
      array->unlock();
      array->unlock();
    }
    stop = true;
  });
  // The reader holds the array const; its enumeration takes the same lock.
  const BaseArray* reader = array;
  while (!stop.load()) {
    // -2 marks that no element has been read yet. It cannot be a stored value, since those run
    // from -1 to 1999.
    int first = -2;
    for (BaseObject* element : BaseArray::enumerate(reader)) {
      const int value = static_cast<Tag*>(element)->value;
      if (first == -2) first = value;
      if (value != first) tornReads.fetch_add(1);
    }
  }
  // The writer uses the array and the local atomics, so it must have ended before the total is
  // read and they go out of scope.
  writer.join();
  EXPECT_EQ(tornReads.load(), 0);
}

}  // namespace
