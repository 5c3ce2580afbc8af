// Tests of BaseDictionary: the enumeration order that follows from hashing and
// growth (the key order of the bridge's JSON), replacement and removal,
// typed setters and getters, change codes, copies and the lock.
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

// The bridge's sample keys in the order it stores them.
const char* const kSampleKeys[] = {"ts",  "gs",  "as",    "tc",   "alt",  "palt",  "vacc",  "hacc", "lat",
                                   "lon", "yaw", "pitch", "roll", "slip", "acc_x", "acc_y", "acc_z"};

// Reads through a const dictionary, as any function handed one does.
std::vector<std::string> keysInOrder(const BaseDictionary* dictionary) {
  std::vector<std::string> keys;
  for (auto [key, value] : BaseDictionary::enumerate(dictionary)) {
    keys.emplace_back(BaseString::view(static_cast<BaseString*>(key)));
  }
  return keys;
}

BaseString* key(const char* text) {
  return BaseString::stringWithBytes(text, static_cast<int64_t>(std::strlen(text)));
}

// The lock flag is named: a bare 0 ("with a lock" in the flag word) does not
// compile, and the names keep the flag word's values.
template <class Flag>
constexpr bool makesLockable = requires(Flag flag) { BaseDictionary::lockableDictionary(flag); };
static_assert(makesLockable<BaseCollectionLocking>);
static_assert(!makesLockable<int> && !makesLockable<uint32_t>);
static_assert(static_cast<uint32_t>(BaseCollectionLocking::WithLock) == 0);

// A dictionary changed while it is enumerated has no defined result; debug
// builds notice the change when the enumeration ends. Replacing a value in
// place changes no entry and stays allowed.
TEST(BaseDictionaryDeathTest, DebugBuildsCatchAChangeDuringAnEnumeration) {
  if (!TestSupport::kPreconditionsChecked) GTEST_SKIP() << "preconditions are asserted in debug builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BaseAutoreleasePool pool;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{1}), "a");
  for (auto [key, value] : BaseDictionary::enumerate(dictionary))
    dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{2}), key);
  EXPECT_DEATH(
      {
        for (auto [key, value] : BaseDictionary::enumerate(dictionary)) dictionary->setObjectForKey(value, "b");
      },
      "a dictionary changed during its enumeration");
}

TEST(BaseDictionary, BridgeSampleKeysEnumerateInTheirHashOrderAndKeepItWhenReplaced) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseDictionary> held =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  BaseDictionary* sample = held.get();
  const std::vector<std::string> expected = {"palt", "vacc", "alt",  "tc",  "acc_z", "acc_y", "acc_x", "lon",  "roll",
                                             "ts",   "yaw",  "as",   "lat", "gs",    "hacc",  "slip",  "pitch"};
  uint32_t stored = 0;
  for (const char* name : kSampleKeys) {
    sample->setDoubleForKey(1.0, name);
    ++stored;
    const uint32_t expectedBuckets = stored <= 8 ? 8 : stored <= 16 ? 16 : 32;  // grows at the 9th and 17th
    EXPECT_EQ(sample->bucketCountOf(), expectedBuckets) << "after " << name;
  }
  EXPECT_EQ(keysInOrder(sample), expected);
  for (int round = 0; round < 3; ++round) {
    for (const char* name : kSampleKeys) sample->setDoubleForKey(round * 2.5, name);
  }
  EXPECT_EQ(keysInOrder(sample), expected);
  EXPECT_EQ(BaseDictionary::count(sample), 17u);
}

TEST(BaseDictionary, NaNRemovesAKeyAndItsReturnMovesItToItsBucketHead) {
  BaseAutoreleasePool pool;
  BaseDictionary* sample = BaseDictionary::dictionary();
  for (const char* name : kSampleKeys) sample->setDoubleForKey(1.0, name);
  const std::vector<std::string> before = keysInOrder(sample);

  sample->setDoubleForKey(std::numeric_limits<double>::quiet_NaN(), "lat");
  EXPECT_EQ(BaseDictionary::objectForKey(sample, "lat"), nullptr);
  EXPECT_EQ(BaseDictionary::count(sample), 16u);
  sample->setDoubleForKey(std::numeric_limits<double>::quiet_NaN(), "missing");  // stores nothing
  EXPECT_EQ(BaseDictionary::count(sample), 16u);

  sample->setDoubleForKey(std::numeric_limits<double>::infinity(), "lat");
  EXPECT_EQ(BaseDictionary::doubleForKey(sample, key("lat"), 0.0), std::numeric_limits<double>::infinity());
  const std::vector<std::string> after = keysInOrder(sample);
  // "lat" now heads its bucket's chain: it moves in front of the first key
  // that shares its bucket.
  const uint32_t mask = sample->bucketCountOf() - 1;
  const uint32_t latBucket = key("lat")->hash() & mask;
  std::vector<std::string> expected = before;
  expected.erase(std::find(expected.begin(), expected.end(), "lat"));
  const auto firstInBucket = std::find_if(expected.begin(), expected.end(), [&](const std::string& name) {
    return (key(name.c_str())->hash() & mask) == latBucket;
  });
  expected.insert(firstInBucket, "lat");
  EXPECT_EQ(after, expected);
}

TEST(BaseDictionary, StoringADoubleNeverChangesANumberSomeoneElseHolds) {
  BaseAutoreleasePool pool;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  {
    BaseAutoreleasePool inner;
    dictionary->setDoubleForKey(1.0, "k");
  }
  const BaseRef<BaseNumber> held =
      BaseRef<BaseNumber>::share(static_cast<BaseNumber*>(BaseDictionary::objectForKey(dictionary, "k")));
  dictionary->setDoubleForKey(2.0, "k");
  EXPECT_EQ(held->doubleValue(), 1.0);
  EXPECT_EQ(BaseDictionary::doubleForKey(dictionary, key("k"), 0.0), 2.0);

  // A stored integer or a number given by the caller keeps its object too.
  BaseNumber* given = BaseNumber::numberWithValue(int64_t{5});
  dictionary->setObjectForKey(given, "n");
  dictionary->setDoubleForKey(6.5, "n");
  EXPECT_EQ(given->int64Value(), 5);
  EXPECT_EQ(BaseDictionary::doubleForKey(dictionary, key("n"), 0.0), 6.5);
}

TEST(BaseDictionary, EqualButDistinctKeyReplacesTheValueAndKeepsTheFirstKeyObject) {
  BaseAutoreleasePool pool;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  BaseString* first = key("name");
  BaseString* second = key("name");
  ASSERT_NE(first, second);
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{1}), first);
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{2}), second);
  EXPECT_EQ(BaseDictionary::count(dictionary), 1u);
  EXPECT_EQ(BaseArray::objectAtIndex(dictionary->allKeys(), 0), first);
  EXPECT_EQ(BaseDictionary::doubleForKey(dictionary, second, 0.0), 2.0);

  dictionary->setObjectForKey(nullptr, first);
  EXPECT_EQ(BaseDictionary::count(dictionary), 0u);
}

TEST(BaseDictionary, ChangeCodesOfKeyValueSets) {
  BaseAutoreleasePool pool;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  BaseNumber* one = BaseNumber::numberWithValue(int64_t{1});
  const struct {
    BaseObject* value;
    uint32_t code;
    uint32_t countAfter;
  } steps[] = {
      {one, BaseDictionary::kChangeInserted, 1},
      {one, BaseDictionary::kChangeReplaced, 1},
      {nullptr, BaseDictionary::kChangeRemoved, 0},
      {nullptr, BaseDictionary::kChangeNone, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(dictionary->_setValueForKeyInternal(step.value, key("k")), step.code);
    EXPECT_EQ(BaseDictionary::count(dictionary), step.countAfter);
  }
  dictionary->setObjectForKey(one, "k");
  EXPECT_EQ(dictionary->_getValueForKeyInternal(key("k")), one);
}

TEST(BaseDictionary, NullDictionaryAndNullKeyAnswerAsMissing) {
  BaseAutoreleasePool pool;
  BaseString* fallback = BaseString::stringWithLiteral("fallback");
  EXPECT_EQ(BaseDictionary::objectForKey(nullptr, "k"), nullptr);
  EXPECT_EQ(BaseDictionary::doubleForKey(nullptr, key("k"), 7.5), 7.5);
  EXPECT_EQ(BaseDictionary::stringForKey(nullptr, key("k"), fallback), fallback);
  EXPECT_EQ(BaseDictionary::count(nullptr), 0u);
  int entries = 0;
  for (auto entry : BaseDictionary::enumerate(nullptr)) entries += entry.key ? 1 : 1;
  for (auto entry : BaseDictionary::enumerateSorted(nullptr)) entries += entry.key ? 1 : 1;
  EXPECT_EQ(entries, 0);

  BaseDictionary* dictionary = BaseDictionary::dictionary();
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{1}), static_cast<BaseObject*>(nullptr));
  EXPECT_EQ(BaseDictionary::count(dictionary), 0u);
  EXPECT_EQ(BaseDictionary::objectForKey(dictionary, static_cast<BaseObject*>(nullptr)), nullptr);
  // Mutable containers have no immutable copy and cannot be keys.
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{1}), BaseArray::array());
  EXPECT_EQ(BaseDictionary::count(dictionary), 0u);
}

// Keys given as text need not be literals: a buffer that is written again,
// a std::string, a piece of a longer text. Each lookup and store goes by the
// text the key has at that moment, and a stored key keeps its own copy.
TEST(BaseDictionary, TextKeysMayBeAnyTextNotOnlyLiterals) {
  BaseAutoreleasePool pool;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  const char* const texts[] = {"alt", "lat", "ts", "gs", "acc_x"};
  for (int64_t i = 0; i < 5; ++i) dictionary->setObjectForKey(BaseNumber::numberWithValue(i), key(texts[i]));
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{99}), BaseNumber::numberWithValue(int64_t{1}));

  char buffer[16];
  for (int64_t i = 0; i < 5; ++i) {
    std::strcpy(buffer, texts[i]);  // the same address each time, another text
    SCOPED_TRACE(buffer);
    EXPECT_TRUE(isEqualObjects(BaseDictionary::objectForKey(dictionary, buffer), BaseNumber::numberWithValue(i)));
    EXPECT_TRUE(isEqualObjects(BaseDictionary::objectForKey(dictionary, std::string(texts[i])),
                               BaseNumber::numberWithValue(i)));
  }
  struct Miss {
    std::string_view text;
  };
  const Miss misses[] = {{"al"}, {"alt2"}, {"ALT"}, {""}, {"1"}};  // "1" is a number key, not a string
  for (const Miss& miss : misses) EXPECT_EQ(BaseDictionary::objectForKey(dictionary, miss.text), nullptr) << miss.text;
  const std::string_view line = "lat,alt";
  EXPECT_TRUE(isEqualObjects(BaseDictionary::objectForKey(dictionary, line.substr(4)), BaseNumber::numberWithValue(int64_t{0})));
  EXPECT_EQ(BaseDictionary::objectForKey(dictionary, static_cast<const char*>(nullptr)), nullptr);

  // Stores through a buffer that changes afterwards.
  std::strcpy(buffer, "vacc");
  dictionary->setDoubleForKey(1.5, buffer);
  std::strcpy(buffer, "hacc");
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{7}), buffer);
  std::strcpy(buffer, "alt");
  dictionary->setObjectForKey(BaseNumber::numberWithValue(int64_t{70}), buffer);  // replaces in place
  std::strcpy(buffer, "ts");
  dictionary->setObjectForKey(nullptr, buffer);  // removes
  std::strcpy(buffer, "zzzz");
  EXPECT_EQ(BaseDictionary::doubleForKey(dictionary, key("vacc"), 0), 1.5);
  EXPECT_TRUE(isEqualObjects(BaseDictionary::objectForKey(dictionary, "hacc"), BaseNumber::numberWithValue(int64_t{7})));
  EXPECT_TRUE(isEqualObjects(BaseDictionary::objectForKey(dictionary, "alt"), BaseNumber::numberWithValue(int64_t{70})));
  EXPECT_EQ(BaseDictionary::objectForKey(dictionary, "ts"), nullptr);
  EXPECT_EQ(BaseDictionary::objectForKey(dictionary, "zzzz"), nullptr);
  std::vector<std::string> keys;
  for (auto [storedKey, value] : BaseDictionary::enumerate(dictionary))
    if (BaseString* text = asString(storedKey)) keys.emplace_back(BaseString::view(text));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"acc_x", "alt", "gs", "hacc", "lat", "vacc"}));
}

TEST(BaseDictionary, CapacityGivesPowersOfTwoFromEight) {
  BaseAutoreleasePool pool;
  const struct {
    uint32_t capacity;
    uint32_t buckets;
  } cases[] = {{0, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {100, 128}};
  for (const auto& c : cases) {
    EXPECT_EQ((new (AUTORELEASE) BaseDictionary(c.capacity))->bucketCountOf(), c.buckets) << c.capacity;
  }
}

TEST(BaseDictionary, EqualityAndHashDoNotDependOnInsertionOrder) {
  BaseAutoreleasePool pool;
  BaseDictionary* forward = BaseDictionary::dictionary();
  BaseDictionary* backward = BaseDictionary::dictionary();
  for (int i = 0; i < 17; ++i) forward->setDoubleForKey(i, kSampleKeys[i]);
  for (int i = 16; i >= 0; --i) backward->setDoubleForKey(i, kSampleKeys[i]);
  EXPECT_TRUE(forward->isEqual(backward));
  EXPECT_EQ(forward->hash(), backward->hash());
  backward->setDoubleForKey(99, "ts");
  EXPECT_FALSE(forward->isEqual(backward));
}

TEST(BaseDictionary, CopiesHaveNoLockAndDeepCopiesLeaveOutWhatCannotBeCopied) {
  BaseAutoreleasePool pool;
  const BaseRef<BaseDictionary> heldSource =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  BaseDictionary* source = heldSource.get();
  ASSERT_NE(source->mutexPointer(), nullptr);
  source->setObjectForKey(BaseString::stringWithLiteral("text"), "s");
  source->setObjectForKey(BaseArray::array(), "a");
  source->setObjectForKey(new (AUTORELEASE) BaseObject(), "plain");  // copy gives null

  BaseDictionary* shallow = static_cast<BaseDictionary*>(source->copy(1));
  EXPECT_EQ(shallow->mutexPointer(), nullptr);
  EXPECT_EQ(BaseDictionary::count(shallow), 3u);
  EXPECT_EQ(BaseDictionary::objectForKey(shallow, "a"), BaseDictionary::objectForKey(source, "a"));

  BaseDictionary* deep = static_cast<BaseDictionary*>(source->copy(0));
  EXPECT_EQ(deep->mutexPointer(), nullptr);
  EXPECT_EQ(BaseDictionary::count(deep), 2u);
  EXPECT_NE(BaseDictionary::objectForKey(deep, "a"), BaseDictionary::objectForKey(source, "a"));
  EXPECT_EQ(BaseDictionary::objectForKey(deep, "s"), BaseDictionary::objectForKey(source, "s"));

  EXPECT_EQ(BaseDictionary::count(static_cast<BaseDictionary*>(source->copy(7))), 0u);
  EXPECT_EQ(source->immutableCopy(), nullptr);
}

TEST(BaseDictionary, SortedEnumerationYieldsKeysInCompareOrder) {
  BaseAutoreleasePool pool;
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  for (int i = 0; i < 17; ++i) dictionary->setDoubleForKey(i, kSampleKeys[i]);
  const BaseDictionary* reader = dictionary;  // sorted enumeration and lookup read a const dictionary
  std::vector<std::string> sorted;
  for (auto [entryKey, value] : BaseDictionary::enumerateSorted(reader)) {
    sorted.emplace_back(BaseString::view(static_cast<BaseString*>(entryKey)));
    EXPECT_EQ(value, BaseDictionary::objectForKey(reader, entryKey));
  }
  std::vector<std::string> expected(std::begin(kSampleKeys), std::end(kSampleKeys));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

TEST(BaseDictionary, DictionaryWithPairsStoresInTableOrder) {
  BaseAutoreleasePool pool;
  const BaseDictionary::Pair pairs[] = {{"a", BaseNumber::numberWithValue(int64_t{1})},
                                        {"b", BaseString::stringWithLiteral("two")},
                                        {"a", BaseNumber::numberWithValue(int64_t{3})}};
  BaseDictionary* dictionary = BaseDictionary::dictionaryWithPairs(pairs, 3);
  EXPECT_EQ(BaseDictionary::count(dictionary), 2u);
  EXPECT_EQ(BaseDictionary::doubleForKey(dictionary, key("a"), 0.0), 3.0);
  EXPECT_EQ(BaseDictionary::stringForKey(dictionary, key("b"), nullptr), pairs[1].value);
}

// A reader hands its freshly made keys and values over; the dictionary must
// come out as the same pairs stored one by one would make it (order of
// enumeration, which key object stays for a repeated key, which value wins),
// and every reference handed over must be accounted for: the survivors held
// once, the repeated key and the replaced value given back.
TEST(BaseDictionary, AdoptingPairsStoresAsSetObjectForKeyDoesAndKeepsEachReferenceOnce) {
  BaseAutoreleasePool pool;
  std::vector<BaseObject*> pairs;
  BaseRef<BaseDictionary> expected = BaseRef<BaseDictionary>::adopt(new BaseDictionary(std::size(kSampleKeys) + 1));
  for (size_t i = 0; i < std::size(kSampleKeys); ++i) {
    BaseString* sampleKey = BaseString::newStringWithBytes(kSampleKeys[i], std::strlen(kSampleKeys[i]));
    BaseNumber* value = BaseNumber::newNumberWithValue(NumberValue::ofDouble(static_cast<double>(i) + 0.5));
    expected->setObjectForKey(value, sampleKey);
    pairs.insert(pairs.end(), {sampleKey, value});
  }
  // "ts" once more: its first key object stays, this value wins.
  BaseRef<BaseString> repeatedKey = BaseRef<BaseString>::adopt(BaseString::newStringWithBytes("ts", 2));
  BaseRef<BaseNumber> lastValue = BaseRef<BaseNumber>::adopt(BaseNumber::newNumberWithValue(NumberValue::ofDouble(99)));
  BaseRef<BaseNumber> firstValue = BaseRef<BaseNumber>::share(static_cast<BaseNumber*>(pairs[1]));
  pairs.insert(pairs.end(), {BaseObject::retain(repeatedKey.get()), BaseObject::retain(lastValue.get())});
  expected->setObjectForKey(lastValue.get(), repeatedKey.get());

  BaseRef<BaseDictionary> adopted = BaseRef<BaseDictionary>::adopt(
      BaseDictionary::dictionaryAdoptingPairs(pairs.data(), static_cast<uint32_t>(pairs.size() / 2)));
  // Held by `expected`, `adopted` and the handle here: the reference handed
  // over was not retained again. The replaced value and the repeated key
  // went back to their holders here and in `expected`.
  EXPECT_EQ(BaseObject::retainCountOf(lastValue.get()), 3u);
  EXPECT_EQ(BaseObject::retainCountOf(pairs[0]), 2u);
  EXPECT_EQ(BaseObject::retainCountOf(firstValue.get()), 1u);
  EXPECT_EQ(BaseObject::retainCountOf(repeatedKey.get()), 1u);
  EXPECT_EQ(keysInOrder(adopted.get()), keysInOrder(expected.get()));
  EXPECT_TRUE(adopted->isEqual(expected.get()));
  EXPECT_EQ(BaseDictionary::objectForKey(adopted.get(), key("ts")), lastValue.get());
  EXPECT_EQ(BaseArray::objectAtIndex(adopted->allKeys(), 0), BaseArray::objectAtIndex(expected->allKeys(), 0));
}

// The entries made at once are not freed one by one: removing them, storing
// again, emptying and refilling must neither free nor reuse them wrongly (the
// sanitizer builds see any such free).
TEST(BaseDictionary, AdoptedEntriesSurviveRemovalRefillAndEmptying) {
  BaseAutoreleasePool pool;
  BaseObject* pairs[] = {BaseString::newStringWithBytes("a", 1), BaseString::newStringWithBytes("one", 3),
                         BaseString::newStringWithBytes("b", 1), BaseString::newStringWithBytes("two", 3),
                         // Not a key: left out, and its references given back.
                         new BaseArray(), BaseString::newStringWithBytes("lost", 4)};
  BaseRef<BaseDictionary> dictionary =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::dictionaryAdoptingPairs(pairs, 3));
  EXPECT_EQ(BaseDictionary::count(dictionary.get()), 2u);
  dictionary->removeObjectForKey(key("a"));
  dictionary->setObjectForKey(key("again"), key("a"));
  for (int i = 0; i < 20; ++i) dictionary->setObjectForKey(key("x"), BaseNumber::numberWithValue(int64_t{i}));
  EXPECT_EQ(BaseDictionary::count(dictionary.get()), 22u);
  EXPECT_EQ(TestSupport::textOf(BaseDictionary::stringForKey(dictionary.get(), key("a"), nullptr)), "again");
  EXPECT_EQ(TestSupport::textOf(BaseDictionary::stringForKey(dictionary.get(), key("b"), nullptr)), "two");
  dictionary->removeAllObjects();
  dictionary->setObjectForKey(key("three"), key("c"));
  EXPECT_EQ(BaseDictionary::count(dictionary.get()), 1u);
  BaseRef<BaseDictionary> empty = BaseRef<BaseDictionary>::adopt(BaseDictionary::dictionaryAdoptingPairs(nullptr, 0));
  EXPECT_EQ(BaseDictionary::count(empty.get()), 0u);
}

}  // namespace
