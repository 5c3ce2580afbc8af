// Tests of numbers: equality and ordering across kinds, conversions, hashes,
// copies, typed access, and the shared integers and booleans, including
// numbers released and asked for by several threads at once.
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

NumberValue integer(int64_t value) { return NumberValue::ofInteger(value); }
NumberValue boolean(bool value) { return NumberValue::ofBoolean(value); }
NumberValue real(double value, uint8_t quantity = 0) { return NumberValue::ofDouble(value, quantity); }
NumberValue single(float value, uint8_t quantity = 0) { return NumberValue::ofFloat(value, quantity); }

class BaseNumberTest : public TestSupport::PoolTest {};

// ---------------------------------------------------------------------------
// Equality and ordering
// ---------------------------------------------------------------------------

struct EqualityCase {
  const char* name;
  NumberValue left;
  NumberValue right;
  bool equal;
};

const EqualityCase kEqualityCases[] = {
    {"integer 1 and double 1.0", integer(1), real(1.0), true},
    {"integer 1 and true", integer(1), boolean(true), true},
    {"double 1.0 and true", real(1.0), boolean(true), true},
    {"integer 0 and false", integer(0), boolean(false), true},
    {"true and false", boolean(true), boolean(false), false},
    {"all 64 integer bits count", integer(0x100000001), integer(1), false},
    {"double 0.1 rounded to single equals 0.1f", real(0.1), single(0.1f), true},
    {"float 0.1f and double 0.1 in that order", single(0.1f), real(0.1), true},
    {"two doubles compare exactly", real(0.1), real(static_cast<double>(0.1f)), false},
    {"float and integer as doubles", single(2.0f), integer(2), true},
    {"float 0.1f and true", single(0.1f), boolean(true), false},
    {"double NaN is unequal to NaN", real(kNaN), real(kNaN), false},
    {"float NaN is unequal to NaN", single(NAN), single(NAN), false},
    {"double NaN and float NaN", real(kNaN), single(NAN), false},
    {"+0 equals -0", real(0.0), real(-0.0), true},
    {"double beyond the float range rounds to infinity", real(DBL_MAX), single(INFINITY), true},
    {"double just above FLT_MAX rounds to FLT_MAX", real(static_cast<double>(FLT_MAX) * (1 + 0x1p-30)),
     single(FLT_MAX), true},
    {"Distance and Speed are never equal", real(5.0, 2), real(5.0, 3), false},
    {"quantity 0 matches any quantity", real(5.0, 0), real(5.0, 3), true},
    {"same quantity, same value", real(5.0, 3), real(5.0, 3), true},
    {"same quantity, other value", real(5.0, 3), real(6.0, 3), false},
};

TEST_F(BaseNumberTest, EqualityAcrossKindsAndQuantities) {
  for (const EqualityCase& c : kEqualityCases) {
    SCOPED_TRACE(c.name);
    BaseNumber* left = BaseNumber::numberWithValue(c.left);
    BaseNumber* right = BaseNumber::numberWithValue(c.right);
    EXPECT_EQ(left->isEqual(right), c.equal);
    EXPECT_EQ(right->isEqual(left), c.equal);
    // A mutable number with the same value is equal in the same way.
    BaseNumber* mutableRight = new (AUTORELEASE) BaseMutableNumber(c.right);
    EXPECT_EQ(left->isEqual(mutableRight), c.equal);
  }
}

TEST_F(BaseNumberTest, EqualityWithOtherObjectsAndIdentity) {
  BaseNumber* zero = BaseNumber::numberWithValue(0.0);
  EXPECT_FALSE(zero->isEqual(nullptr));
  EXPECT_FALSE(zero->isEqual(BaseDate::dateWithSeconds(0.0)));
  EXPECT_FALSE(zero->isEqual(new (AUTORELEASE) BaseObject()));
  // A NaN is unequal to itself by value, but the object model's identity
  // test still finds the same object equal.
  BaseNumber* nan = BaseNumber::numberWithValue(kNaN);
  EXPECT_FALSE(nan->isEqual(nan));
  EXPECT_TRUE(isEqualObjects(nan, nan));
  EXPECT_FALSE(isEqualObjects(nan, BaseNumber::numberWithValue(kNaN)));
}

struct OrderCase {
  const char* name;
  NumberValue left;
  NumberValue right;
  BaseComparisonResult order;
};

const OrderCase kOrderCases[] = {
    {"integer 1 and double 1.0", integer(1), real(1.0), kBaseOrderedSame},
    {"signed integers", integer(-1), integer(1), kBaseOrderedAscending},
    {"integer extremes", integer(INT64_MIN), integer(INT64_MAX), kBaseOrderedAscending},
    {"integers beyond double precision keep their order", integer((int64_t{1} << 62) + 1), integer(int64_t{1} << 62),
     kBaseOrderedDescending},
    {"false before true", boolean(false), boolean(true), kBaseOrderedAscending},
    {"true and integer 1", boolean(true), integer(1), kBaseOrderedSame},
    {"double above integer", real(2.5), integer(2), kBaseOrderedDescending},
    {"float above double", single(0.5f), real(0.25), kBaseOrderedDescending},
    {"NaN is the same as anything", real(kNaN), integer(1), kBaseOrderedSame},
    {"NaN against infinity", real(kNaN), real(kInfinity), kBaseOrderedSame},
    {"infinities", real(-kInfinity), real(kInfinity), kBaseOrderedAscending},
    {"larger quantity index sorts last", real(1.0, 3), real(100.0, 2), kBaseOrderedDescending},
    {"equal quantities order by value", real(1.0, 3), real(100.0, 3), kBaseOrderedAscending},
    {"quantity 0 orders by value", real(100.0, 0), real(1.0, 3), kBaseOrderedDescending},
};

TEST_F(BaseNumberTest, OrderingAcrossKindsAndQuantities) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    BaseNumber* left = BaseNumber::numberWithValue(c.left);
    BaseNumber* right = new (AUTORELEASE) BaseMutableNumber(c.right);
    EXPECT_EQ(left->compare(right), c.order);
    EXPECT_EQ(right->compare(left), static_cast<BaseComparisonResult>(-c.order));
  }
}

TEST_F(BaseNumberTest, OrderingWithOtherClassesFallsBackToClassNames) {
  BaseNumber* number = BaseNumber::numberWithValue(1.0);
  BaseDate* date = BaseDate::dateWithSeconds(1.0);
  // "BaseDate" sorts before "BaseNumber" by bytes; the base ordering is the
  // reverse of byte order.
  EXPECT_EQ(number->compare(date), kBaseOrderedAscending);
  EXPECT_EQ(date->compare(number), kBaseOrderedDescending);
}

// ---------------------------------------------------------------------------
// Conversions and hashes
// ---------------------------------------------------------------------------

struct ConversionCase {
  const char* name;
  NumberValue number;
  bool boolValue;
  double doubleValue;
  int64_t int64Value;
  int32_t intValue;
};

const ConversionCase kConversionCases[] = {
    {"integer keeps its low 32 bits", integer(0x100000001), true, 4294967297.0, 0x100000001, 1},
    {"negative integer", integer(-7), true, -7.0, -7, -7},
    {"integer zero", integer(0), false, 0.0, 0, 0},
    {"true", boolean(true), true, 1.0, 1, 1},
    {"false", boolean(false), false, 0.0, 0, 0},
    {"double truncates toward zero", real(-2.7), true, -2.7, -2, -2},
    {"positive double", real(2.7), true, 2.7, 2, 2},
    {"double zero", real(-0.0), false, -0.0, 0, 0},
    {"float widens", single(1.5f), true, 1.5, 1, 1},
    {"float zero", single(0.0f), false, 0.0, 0, 0},
    {"double beyond 32 bits saturates", real(3e9), true, 3e9, 3000000000, INT32_MAX},
    {"double beyond 64 bits saturates", real(1e300), true, 1e300, INT64_MAX, INT32_MAX},
    {"negative double beyond 64 bits saturates", real(-1e300), true, -1e300, INT64_MIN, INT32_MIN},
    {"infinity saturates", real(kInfinity), true, kInfinity, INT64_MAX, INT32_MAX},
    {"float beyond 64 bits saturates", single(-1e30f), true, static_cast<double>(-1e30f), INT64_MIN, INT32_MIN},
    {"smallest 32-bit value", real(-2147483648.9), true, -2147483648.9, -2147483648, INT32_MIN},
};

TEST_F(BaseNumberTest, Conversions) {
  for (const ConversionCase& c : kConversionCases) {
    SCOPED_TRACE(c.name);
    BaseNumber* number = BaseNumber::numberWithValue(c.number);
    EXPECT_EQ(number->boolValue(), c.boolValue);
    EXPECT_EQ(number->doubleValue(), c.doubleValue);
    EXPECT_EQ(number->int64Value(), c.int64Value);
    EXPECT_EQ(number->intValue(), c.intValue);
  }
}

TEST_F(BaseNumberTest, NaNIsTrueAndConvertsToZero) {
  for (NumberValue nan : {real(kNaN), single(NAN)}) {
    BaseNumber* number = BaseNumber::numberWithValue(nan);
    EXPECT_TRUE(number->boolValue());
    EXPECT_TRUE(std::isnan(number->doubleValue()));
    EXPECT_EQ(number->int64Value(), 0);
    EXPECT_EQ(number->intValue(), 0);
  }
}

TEST_F(BaseNumberTest, HashIsTheXorOfTheValueHalves) {
  const struct {
    NumberValue number;
    uint32_t hash;
  } cases[] = {
      {integer(1), 1},
      {integer(0x0000000500000003), 6},
      {integer(-1), 0},
      {real(1.0), 0x3FF00000},
      {single(1.0f), 0x3F800000},
      {boolean(true), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseNumber::numberWithValue(c.number)->hash(), c.hash);
}

TEST_F(BaseNumberTest, RecordsWithStrayBytesAreStoredCanonically) {
  // Only the first byte of a boolean and the first 4 bytes of a float hold
  // the value; whatever else a record carries must not split equal values.
  NumberValue strayFloat = single(1.0f);
  strayFloat.value |= 0xDEADBEEF00000000u;
  BaseNumber* floatNumber = BaseNumber::numberWithValue(strayFloat);
  EXPECT_EQ(floatNumber->hash(), 0x3F800000u);
  EXPECT_TRUE(floatNumber->isEqual(BaseNumber::numberWithValue(single(1.0f))));

  NumberValue strayTrue{0x0101, NumberKind::Boolean, 0};
  EXPECT_EQ(BaseNumber::numberWithValue(strayTrue), BaseNumber::numberWithValue(true));
}

// ---------------------------------------------------------------------------
// Value texts
// ---------------------------------------------------------------------------

using TestSupport::textOf;

TEST_F(BaseNumberTest, ValueTexts) {
  const struct {
    NumberValue number;
    const char* text;
  } cases[] = {
      {integer(INT64_MIN), "-9223372036854775808"},
      {integer(0x100000001), "4294967297"},
      {integer(0), "0"},
      {boolean(true), "true"},
      {boolean(false), "false"},
      {real(0.1), "0.1"},
      {real(1.0 / 3), "0.333333333333333"},
      {real(2.5, 3), "2.5"},  // the quantity is not part of the value text
      {real(1e21), "1e+21"},
      {real(-0.0), "-0"},
      {real(kNaN), "nan"},
      {real(-kInfinity), "-inf"},
      {single(0.1f), "0.1"},
      {single(1.0f / 3), "0.3333333"},
      {single(16777217.0f), "1.677722e+07"},
  };
  for (const auto& c : cases) {
    BaseNumber* number = BaseNumber::numberWithValue(c.number);
    EXPECT_EQ(textOf(number->valueText()), c.text);
    EXPECT_EQ(textOf(stringValueOf(number, nullptr)), c.text);
  }
}

TEST_F(BaseNumberTest, StringAndDoubleValueOfOtherObjects) {
  BaseString* fallback = BaseString::stringWithLiteral("fallback");
  BaseString* text = BaseString::stringWithBytes("12.5", -1);
  BaseDate* date = BaseDate::dateWithSeconds(3.0);

  EXPECT_EQ(stringValueOf(text, fallback), text);
  EXPECT_EQ(stringValueOf(date, fallback), fallback);
  EXPECT_EQ(stringValueOf(nullptr, fallback), fallback);

  EXPECT_EQ(doubleValueOf(BaseNumber::numberWithValue(real(7.25, 2)), -1.0, 3), 7.25);  // quantity not consulted
  EXPECT_EQ(doubleValueOf(BaseNumber::numberWithValue(true), -1.0, 0), 1.0);
  EXPECT_EQ(doubleValueOf(text, -1.0, 0), 12.5);
  EXPECT_EQ(doubleValueOf(BaseString::stringWithBytes("twelve", -1), -1.0, 0), -1.0);
  EXPECT_EQ(doubleValueOf(date, -1.0, 0), -1.0);
  EXPECT_EQ(doubleValueOf(nullptr, -1.0, 0), -1.0);
}

// ---------------------------------------------------------------------------
// Copies and typed access
// ---------------------------------------------------------------------------

TEST_F(BaseNumberTest, ImmutableNumberCopiesAndClass) {
  BaseNumber* number = BaseNumber::numberWithValue(real(2.5, 3));
  EXPECT_FALSE(number->isMutable());
  EXPECT_TRUE(hasClass(number, LiteralString(BaseNumber::className)));
  EXPECT_EQ(number->immutableCopy(), number);
  const uint32_t count = BaseObject::retainCountOf(number);
  EXPECT_EQ(number->copy(0), number);
  EXPECT_EQ(BaseObject::retainCountOf(number), count + 1);  // the copy is an autoreleased reference

  BaseNumber* mutableCopy = asNumber(number->mutableCopy());
  ASSERT_NE(mutableCopy, nullptr);
  EXPECT_NE(mutableCopy, number);
  EXPECT_TRUE(mutableCopy->isMutable());
  EXPECT_EQ(mutableCopy->getKind(), NumberKind::Double);
  EXPECT_EQ(mutableCopy->getQuantity(), 3);
  EXPECT_EQ(mutableCopy->doubleValue(), 2.5);
}

TEST_F(BaseNumberTest, MutableNumberCopies) {
  BaseMutableNumber* number = new (AUTORELEASE) BaseMutableNumber(real(9.5, 4));
  EXPECT_TRUE(number->isMutable());
  EXPECT_TRUE(hasClass(number, LiteralString(BaseNumber::className)));

  // copy keeps value and kind but not the quantity.
  BaseNumber* copy = asNumber(number->copy(0));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, number);
  EXPECT_TRUE(copy->isMutable());
  EXPECT_EQ(copy->getQuantity(), 0);
  EXPECT_EQ(copy->doubleValue(), 9.5);

  BaseNumber* frozen = asNumber(number->immutableCopy());
  ASSERT_NE(frozen, nullptr);
  EXPECT_FALSE(frozen->isMutable());
  EXPECT_EQ(frozen->getQuantity(), 4);

  // The immutable copy of a mutable integer is the shared number.
  BaseMutableNumber* counter = new (AUTORELEASE) BaseMutableNumber(integer(0x5eed0042));
  EXPECT_EQ(counter->immutableCopy(), BaseNumber::numberWithValue(int64_t{0x5eed0042}));
  EXPECT_NE(static_cast<BaseNumber*>(counter), BaseNumber::numberWithValue(int64_t{0x5eed0042}));
}

class DerivedNumber : public BaseMutableNumber {
 public:
  DerivedNumber() : BaseMutableNumber(NumberValue::ofBoolean(true)) {}
};

TEST_F(BaseNumberTest, TypedAccessMatchesExactNumberClassesOnly) {
  BaseNumber* number = BaseNumber::numberWithValue(true);
  BaseNumber* mutableNumber = new (AUTORELEASE) BaseMutableNumber(integer(0));
  DerivedNumber* derived = new (AUTORELEASE) DerivedNumber();
  BaseDate* date = BaseDate::dateWithSeconds(1.0);

  EXPECT_EQ(asNumber(number), number);
  EXPECT_EQ(asNumber(mutableNumber), mutableNumber);
  EXPECT_EQ(asNumber(derived), nullptr);
  EXPECT_EQ(asNumber(date), nullptr);
  EXPECT_EQ(asNumber(nullptr), nullptr);

  EXPECT_TRUE(boolValueOf(number, false));
  EXPECT_FALSE(boolValueOf(mutableNumber, true));
  EXPECT_TRUE(boolValueOf(derived, true));
  EXPECT_FALSE(boolValueOf(derived, false));
  EXPECT_FALSE(boolValueOf(date, false));
  EXPECT_TRUE(boolValueOf(nullptr, true));
}

// ---------------------------------------------------------------------------
// Shared integers and booleans
// ---------------------------------------------------------------------------

// Values no other test is likely to keep alive.
constexpr int64_t kSharedValue = 0x5eed00000005;
constexpr int64_t kContendedValue = -0x5eed00000777;

TEST_F(BaseNumberTest, IntegersAndBooleansAreSharedWhileAlive) {
  {
    BaseAutoreleasePool inner;
    BaseNumber* first = BaseNumber::numberWithValue(kSharedValue);
    EXPECT_EQ(BaseObject::retainCountOf(first), 1u);  // a new number, held by the pool only
    EXPECT_EQ(BaseNumber::numberWithValue(kSharedValue), first);
    EXPECT_EQ(BaseObject::retainCountOf(first), 2u);
    EXPECT_EQ(BaseNumber::numberWithValue(true), BaseNumber::numberWithValue(true));
    EXPECT_NE(BaseNumber::numberWithValue(true), BaseNumber::numberWithValue(false));
    EXPECT_NE(BaseNumber::numberWithValue(int64_t{1}), BaseNumber::numberWithValue(true));
  }
  // The first number died with the pool: the next request makes a fresh one
  // (only the pool holds it), and the table never points to freed memory.
  BaseNumber* again = BaseNumber::numberWithValue(kSharedValue);
  EXPECT_EQ(BaseObject::retainCountOf(again), 1u);
  EXPECT_EQ(again->int64Value(), kSharedValue);
}

// Lookups retain a listed number through the table, which holds no
// reference, so each listed number must be marked for that before it is
// listed (else its last release may skip the atomic decrement while a lookup
// retains it); numbers the table never lists keep the plain last release.
TEST_F(BaseNumberTest, OnlyTheNumbersTheTableListsAllowTryRetain) {
  struct Case {
    const char* name;
    BaseNumber* number;
    bool listed;
  };
  const auto owned = BaseRef<BaseNumber>::adopt(BaseNumber::newNumberWithValue(integer(0x5eed0043)));
  const Case cases[] = {
      {"integer", BaseNumber::numberWithValue(int64_t{0x5eed0042}), true},
      {"boolean", BaseNumber::numberWithValue(false), true},
      {"owned integer", owned.get(), true},
      {"double", BaseNumber::numberWithValue(2.5), false},
      {"integer with a quantity", BaseNumber::numberWithValue(NumberValue{0x5eed0042, NumberKind::Integer, 3}), false},
      {"mutable integer", new (AUTORELEASE) BaseMutableNumber(integer(0x5eed0042)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseObject::allowsTryRetain(c.number), c.listed) << c.name;
}

TEST_F(BaseNumberTest, DoublesAndNumbersWithQuantitiesAreNotShared) {
  BaseNumber* first = BaseNumber::numberWithValue(5.0);
  BaseNumber* second = BaseNumber::numberWithValue(5.0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isEqual(second));

  // An integer with a quantity is a number of its own; the shared number of
  // the same value stays plain.
  BaseNumber* withQuantity = BaseNumber::numberWithValue(NumberValue{0x5eed0007, NumberKind::Integer, 3});
  BaseNumber* plain = BaseNumber::numberWithValue(int64_t{0x5eed0007});
  EXPECT_NE(withQuantity, plain);
  EXPECT_EQ(withQuantity->getQuantity(), 3);
  EXPECT_EQ(plain->getQuantity(), 0);
  EXPECT_NE(BaseNumber::numberWithValue(NumberValue{0x5eed0007, NumberKind::Integer, 3}), withQuantity);
  EXPECT_EQ(BaseNumber::numberWithValue(int64_t{0x5eed0007}), plain);
}

// The owned form makes the very number numberWithValue makes (the shared
// one for integers and booleans), with one reference for the caller.
TEST_F(BaseNumberTest, NewNumberWithValueIsTheSameNumberOwnedByTheCaller) {
  BaseNumber* shared = BaseNumber::numberWithValue(kSharedValue);
  const uint32_t sharedCount = BaseObject::retainCountOf(shared);
  BaseRef<BaseNumber> owned;
  {
    BaseAutoreleasePool inner;
    owned = BaseRef<BaseNumber>::adopt(BaseNumber::newNumberWithValue(NumberValue::ofInteger(kSharedValue)));
  }
  EXPECT_EQ(owned.get(), shared);
  EXPECT_EQ(BaseObject::retainCountOf(shared), sharedCount + 1);
  BaseRef<BaseNumber> flag = BaseRef<BaseNumber>::adopt(BaseNumber::newNumberWithValue(NumberValue::ofBoolean(true)));
  EXPECT_EQ(flag.get(), BaseNumber::numberWithValue(true));

  const std::size_t entriesBefore = BaseAutoreleasePool::current()->entryCount();
  BaseRef<BaseNumber> real = BaseRef<BaseNumber>::adopt(BaseNumber::newNumberWithValue(NumberValue::ofDouble(1.5, 3)));
  EXPECT_EQ(BaseObject::retainCountOf(real.get()), 1u);
  EXPECT_EQ(BaseAutoreleasePool::current()->entryCount(), entriesBefore);
  EXPECT_EQ(real->getKind(), NumberKind::Double);
  EXPECT_EQ(real->doubleValue(), 1.5);
  EXPECT_EQ(real->getQuantity(), 3);
}

TEST_F(BaseNumberTest, MutableIntegersNeverReplaceTheSharedNumber) {
  BaseNumber* shared = BaseNumber::numberWithValue(int64_t{0x5eed0099});
  {
    BaseAutoreleasePool inner;
    BaseMutableNumber* owned = new BaseMutableNumber(integer(0x5eed0099));
    BaseObject::release(owned);
  }
  EXPECT_EQ(BaseNumber::numberWithValue(int64_t{0x5eed0099}), shared);
}

// Many shared numbers live at once and die in an interleaved order, so the
// table grows, shrinks and removes entries from the middle of runs of keys
// that want the same slot (values of equal hash, e.g. n and n << 32, and
// neighbours). Every number still alive must remain the one shared number
// of its value; one lost from the table would come back as a second object.
TEST_F(BaseNumberTest, SharedNumbersStayFoundWhileOthersComeAndGo) {
  constexpr int64_t kBase = 0x5eed0000100;
  constexpr int kValues = 3000;
  std::vector<int64_t> values;
  for (int i = 0; i < kValues; ++i) {
    values.push_back(kBase + i);
    values.push_back((kBase + i) << 20);
    values.push_back(static_cast<int64_t>(static_cast<uint64_t>(kBase + i) << 32));
    values.push_back(~(kBase + i));
  }
  std::vector<BaseNumber*> held;  // the only references once the pool below is gone
  {
    BaseAutoreleasePool made;
    for (int64_t value : values) held.push_back(BaseObject::retain(BaseNumber::numberWithValue(value)));
  }
  auto expectStillShared = [&](const char* stage) {
    int lost = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!held[i]) continue;
      BaseAutoreleasePool inner;
      if (BaseNumber::numberWithValue(values[i]) != held[i]) ++lost;
    }
    EXPECT_EQ(lost, 0) << stage;
  };
  expectStillShared("all alive");
  // The stages: first each n dies while its namesake of equal hash, inserted
  // after it in the same run, lives on (the table is too full to shrink);
  // then two of every three die and all but every 97th, and the table
  // shrinks around the survivors.
  struct Stage {
    const char* name;
    bool (*dies)(std::size_t index);
  };
  const Stage stages[] = {
      {"n died", [](std::size_t i) { return i % 4 == 0; }},
      {"a third left", [](std::size_t i) { return i % 3 != 0; }},
      {"a few left", [](std::size_t i) { return i % 97 != 0; }},
  };
  for (const Stage& stage : stages) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!held[i] || !stage.dies(i)) continue;
      BaseObject::release(held[i]);
      held[i] = nullptr;
    }
    expectStillShared(stage.name);
  }
  for (BaseNumber* number : held) BaseObject::release(number);
}

// Several threads ask for the same value and release it at once, so shared
// numbers keep dying while others look them up. A number whose count reached
// zero must never be handed out again (ASan and TSan see a revived number as
// a use after free or a race with its destructor), and a dying number must
// not take the entry of its fresh successor with it: within one pool two
// requests always give the same object.
TEST_F(BaseNumberTest, SharedNumberIsNotRevivedWhileThreadsReleaseAndAsk) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::atomic<int> mismatches{0};
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      BaseAutoreleasePool roundPool;
      const int64_t value = (round + t) % 2 ? kContendedValue : ~kContendedValue;
      BaseNumber* first = BaseNumber::numberWithValue(value);
      BaseNumber* second = BaseNumber::numberWithValue(value);
      if (first != second || first->int64Value() != value || BaseObject::retainCountOf(first) < 2 ||
          !BaseObject::allowsTryRetain(first))  // a successor of a dying number is listed too
        mismatches.fetch_add(1);
      if (round % 3 == 0) BaseObject::release(BaseObject::retain(first));
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  BaseNumber* survivor = BaseNumber::numberWithValue(kContendedValue);
  EXPECT_EQ(BaseNumber::numberWithValue(kContendedValue), survivor);
}

}  // namespace
