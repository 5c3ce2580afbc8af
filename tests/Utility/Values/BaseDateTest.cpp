// Tests of dates: the calendar components against the C++ library's calendar
// from 1600-03-01 to 2400, equality, ordering and hashes, the clock
// now(), and the pretended clock.
#include "Core/Utility/Values/BaseDate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>
#include <thread>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Platform/Platform.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The calendar comparisons start here and not in January, so instants from the first two months of
// 1600 are left out of them.
constexpr int64_t kFirstOfMarch1600 = -11670912000;  // 1600-03-01 00:00:00 UTC
constexpr int64_t kEndOf2400 = 13601087999;          // 2400-12-31 23:59:59 UTC

// The C++ library's proleptic Gregorian calendar (std::chrono) as the
// oracle: unlike gmtime, it knows instants before 1970 on every platform.
BaseDateComponents referenceComponents(int64_t seconds) {
  using namespace std::chrono;
  // The fraction is not set in this function, so comparing its result with wholeComponents()
  // counts on a default of 0.
  const sys_seconds instant{std::chrono::seconds{seconds}};
  // Rounds toward the past, which matters before 1970: second -1 belongs to day -1, leaving 86399
  // seconds, or 23:59:59. Truncation would give day 0 and a negative time of day.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{instant - day};
  BaseDateComponents expected;
  expected.year = static_cast<uint32_t>(static_cast<int>(date.year()));
  expected.month = static_cast<uint8_t>(static_cast<unsigned>(date.month()));
  expected.day = static_cast<uint8_t>(static_cast<unsigned>(date.day()));
  // c_encoding() counts from Sunday as 0 to Saturday as 6, the numbering that the expected
  // weekdays in this file use.
  expected.weekday = static_cast<uint8_t>(weekday{day}.c_encoding());
  expected.hour = static_cast<uint8_t>(time.hours().count());
  expected.minute = static_cast<uint8_t>(time.minutes().count());
  expected.second = static_cast<uint8_t>(time.seconds().count());
  return expected;
}

int64_t utcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  using namespace std::chrono;
  // Adding seconds makes the sum count in seconds even for a bare date, so 1970-01-02 gives 86400
  // and not 1.
  const sys_days date{std::chrono::year{year} / month / day};
  return (date + hours{hour} + minutes{minute} + seconds{second}).time_since_epoch().count();
}

// Components without the fraction, which the oracle does not give.
BaseDateComponents wholeComponents(double seconds) {
  // Clearing the fraction lets the whole structures be compared with one operator.
  BaseDateComponents fields = BaseDate::componentsOf(seconds);
  fields.fraction = 0;
  return fields;
}

// Used for failure messages and also as the compared value. It leaves out the fraction, so a test
// that cares about that has to check it separately.
std::string describe(const BaseDateComponents& c) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u wd%u %02u:%02u:%02u", c.year, c.month, c.day, c.weekday, c.hour,
                c.minute, c.second);
  return text;
}

// ---------------------------------------------------------------------------
// Calendar components
// ---------------------------------------------------------------------------

TEST(BaseDate, ComponentsMatchTheCalendarFrom1600To2400) {
  // A step that is no whole number of days, so every time of day and every
  // day of the week come up; negative instants (before 1970) included.
  constexpr int64_t kStep = 49999;
  // The loop ends after five mismatches, because one calendar error could otherwise report many
  // thousands of instants.
  int failures = 0;
  // The step is 13 hours, 53 minutes and 19 seconds, which makes about half a million instants
  // over the 800 years.
  for (int64_t t = kFirstOfMarch1600; t <= kEndOf2400 && failures < 5; t += kStep) {
    const BaseDateComponents expected = referenceComponents(t);
    // The conversion is exact: a double holds whole numbers up to 2^53, far beyond these seconds.
    const BaseDateComponents actual = wholeComponents(static_cast<double>(t));
    if (actual != expected) {
      ++failures;
      ADD_FAILURE() << "at " << t << ": " << describe(actual) << ", the calendar says " << describe(expected);
    }
  }
}

TEST(BaseDate, ComponentsAtEveryLeapDayAndYearBoundary) {
  int failures = 0;
  for (int year = 1600; year <= 2400 && failures < 5; ++year) {
    // The Gregorian rule written out: 1900 is divisible by 100 but not by 400 and has no leap day,
    // while 2000 has one.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int64_t instants[] = {
        utcSeconds(year, 2, 28, 23, 59, 59),
        utcSeconds(year, 3, 1),
        utcSeconds(year, 3, 1) - 1,  // the last second of February: the 29th in leap years
        utcSeconds(year, 12, 31, 23, 59, 59),
        utcSeconds(year, 1, 1),
    };
    for (int64_t t : instants) {
      // For 1600 this drops 1 January and both instants in February, and leaves 1 March and 31
      // December.
      if (t < kFirstOfMarch1600) continue;
      const BaseDateComponents actual = wholeComponents(static_cast<double>(t));
      if (actual != referenceComponents(t)) {
        ++failures;
        ADD_FAILURE() << year << " at " << t << ": " << describe(actual) << ", the calendar says "
                      << describe(referenceComponents(t));
      }
    }
    if (year == 1600) continue;  // its February lies before the exact range
    // Checks the day against the leap rule above as well as the library's calendar: 29 for 2000,
    // 28 for 1900.
    const BaseDateComponents lastOfFebruary = BaseDate::componentsOf(static_cast<double>(utcSeconds(year, 3, 1) - 1));
    EXPECT_EQ(lastOfFebruary.day, leap ? 29 : 28) << year;
  }
}

// The expected fields are year, month, day, weekday, hour, minute, second and fraction. The
// fraction counts 65536ths of a second, so 0.5 gives 32768. At -0.25 the whole second is rounded
// down to -1, which is 23:59:59 on the day before, and the remaining 0.75 gives 49152.
TEST(BaseDate, ComponentsOfNotableInstants) {
  const struct {
    const char* name;
    double seconds;
    BaseDateComponents expected;
  } cases[] = {
      {"the epoch is a Thursday", 0.0, {1970, 1, 1, 4, 0, 0, 0, 0}},
      {"2000-02-29 is a Tuesday", 951782400.0, {2000, 2, 29, 2, 0, 0, 0, 0}},
      {"the day after 2000-02-29", 951782400.0 + 86400.0, {2000, 3, 1, 3, 0, 0, 0, 0}},
      {"the day after 2100-02-28 (no leap year)", 4107456000.0 + 86400.0, {2100, 3, 1, 1, 0, 0, 0, 0}},
      {"the first instant of the exact range", -11670912000.0, {1600, 3, 1, 3, 0, 0, 0, 0}},
      {"half a second", 0.5, {1970, 1, 1, 4, 0, 0, 0, 32768}},
      {"a quarter second before the epoch", -0.25, {1969, 12, 31, 3, 23, 59, 59, 49152}},
      {"the last second of 2400", 13601087999.0, {2400, 12, 31, 0, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the texts shows both dates in full when a case fails.
    EXPECT_EQ(describe(BaseDate::componentsOf(c.seconds)), describe(c.expected));
    EXPECT_EQ(BaseDate::componentsOf(c.seconds).fraction, c.expected.fraction);
  }
  // One millisecond before midnight is still 23:59:59 of the day before.
  const BaseDateComponents late = BaseDate::componentsOf(86399.999);
  EXPECT_EQ(describe(late), "1970-01-01 wd4 23:59:59");
  // 0.999 * 65536 is about 65470. A lower limit is enough, since 86399.999 has no exact double,
  // and the fraction must not round up into the next second.
  EXPECT_GT(late.fraction, 65400);
  BaseAutoreleasePool pool;
  EXPECT_EQ(BaseDate::dateWithSeconds(951782400.0)->getYear(), 2000);
}

TEST(BaseDate, ComponentsOutsideTheCalendarStayInRange) {
  // Their values mean nothing, but they must never index past the name
  // tables or come from an undefined conversion.
  for (double seconds : {kNaN, kInfinity, -kInfinity, -1e300, 1e300, -2e10, -11676096000.5, 4e14}) {
    SCOPED_TRACE(seconds);
    const BaseDateComponents c = BaseDate::componentsOf(seconds);
    // The inputs cover values that are no number, values too large for an integer and dates before
    // the range: -11676096000.5 is half a second before 1600 begins. 4e14 seconds are about 4.6
    // billion days, more than 32 bits can count.
    EXPECT_GE(c.month, 1);
    EXPECT_LE(c.month, 12);
    EXPECT_LE(c.weekday, 6);
    EXPECT_LE(c.hour, 23);
    EXPECT_LE(c.minute, 59);
    EXPECT_LE(c.second, 59);
  }
}

// ---------------------------------------------------------------------------
// Equality, ordering, hashes
// ---------------------------------------------------------------------------

class BaseDateObjects : public TestSupport::PoolTest {};

// NaN is neither less nor greater than anything, so it compares as the same and is still not
// equal, even to NaN. An order of same therefore does not imply equality. 0.0 and -0.0 are equal
// in both senses.
TEST_F(BaseDateObjects, EqualityAndOrderingBySeconds) {
  const struct {
    double left;
    double right;
    bool equal;
    BaseComparisonResult order;
  } cases[] = {
      {1.5, 1.5, true, kBaseOrderedSame},
      {1.5, 2.5, false, kBaseOrderedAscending},
      {-1e9, -2e9, false, kBaseOrderedDescending},
      {0.0, -0.0, true, kBaseOrderedSame},
      {kNaN, kNaN, false, kBaseOrderedSame},
      {kNaN, 1.0, false, kBaseOrderedSame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " vs " << c.right);
    BaseDate* left = BaseDate::dateWithSeconds(c.left);
    // One date comes from the factory and the other from the constructor, so even the pairs with
    // equal seconds are two separate objects.
    BaseDate* right = new (AUTORELEASE) BaseDate(c.right);
    EXPECT_EQ(left->isEqual(right), c.equal);
    EXPECT_EQ(left->compare(right), c.order);
    // Swapping the sides must negate the result, and same stays same. Sorting depends on this
    // symmetry.
    EXPECT_EQ(right->compare(left), static_cast<BaseComparisonResult>(-c.order));
  }
}

TEST_F(BaseDateObjects, OtherClassesAreNeverEqualAndOrderByClassName) {
  BaseDate* date = BaseDate::dateWithSeconds(1.0);
  BaseNumber* number = BaseNumber::numberWithValue(1.0);
  // Both objects hold 1.0, so it is the class alone that makes them unequal.
  EXPECT_FALSE(date->isEqual(number));
  EXPECT_FALSE(date->isEqual(nullptr));
  EXPECT_EQ(date->compare(number), kBaseOrderedDescending);
  EXPECT_TRUE(hasClass(date, LiteralString(BaseDate::className)));
}

TEST_F(BaseDateObjects, HashIsTheXorOfTheSecondsHalves) {
  EXPECT_EQ(BaseDate::dateWithSeconds(0.0)->hash(), 0u);
  // The bits of 1.0 are 0x3FF0000000000000: the upper half 0x3FF00000 XOR a lower half of 0.
  EXPECT_EQ(BaseDate::dateWithSeconds(1.0)->hash(), 0x3FF00000u);
  // A date and a number of the same value share a hash although they are not equal, so a hash
  // match has to be followed by isEqual().
  EXPECT_EQ(BaseDate::dateWithSeconds(1.0)->hash(), BaseNumber::numberWithValue(1.0)->hash());
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

using TestSupport::textOf;

constexpr BaseEncodeFormat kDescription = EncodeDescription, kJSON = EncodeJSON, kLua = EncodeLua, kPlist = EncodePlist,
                           kText = EncodeText, kSource = EncodeSource;

// JSON has no literal for infinity, so 9e9999 stands in: a valid number far above the largest
// double, about 1.8e308. NaN has no such substitute and becomes null. The extended flag switches
// to the literal names instead.
TEST_F(BaseDateObjects, TextForms) {
  const struct {
    double seconds;
    BaseEncodeFormat format;
    const char* text;
  } cases[] = {
      {0.0, kDescription, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {0.0, kPlist, "<date>1970-01-01T00:00:00Z</date>"},
      {0.0, kJSON, "0"},
      {0.0, kLua, "0"},
      {0.0, kText, "0"},
      {0.0, kSource, "new(AUTORELEASE)BaseDate(0_s)"},
      {951782400.0, kDescription, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951782400.0, kPlist, "<date>2000-02-29T00:00:00Z</date>"},
      // Fractions are dropped from the calendar forms, kept in the numbers.
      {86399.999, kDescription, "Thu, 01 Jan 1970 23:59:59 GMT"},
      {86399.999, kPlist, "<date>1970-01-01T23:59:59Z</date>"},
      {86399.999, kJSON, "86399.999"},
      {86399.999, kSource, "new(AUTORELEASE)BaseDate(86399.999_s)"},
      {1766400000.125, kText, "1766400000.125"},
      {-11670912000.0, kDescription, "Wed, 01 Mar 1600 00:00:00 GMT"},
      {13601087999.0, kPlist, "<date>2400-12-31T23:59:59Z</date>"},
      // Flags above the format code do not change the date's own text.
      {0.0, kJSON | EncodeCompact | EncodeSortKeys, "0"},
      {0.0, kDescription | EncodeCompact, "Thu, 01 Jan 1970 00:00:00 GMT"},
      // A date that is no instant is still valid JSON.
      {kNaN, kJSON, "null"},
      {kInfinity, kJSON, "9e9999"},
      {-kInfinity, kJSON, "-9e9999"},
      {kNaN, kJSON | EncodeExtended, "NaN"},
      {kInfinity, kJSON | EncodeExtended, "Infinity"},
      {-kInfinity, kJSON | EncodeExtended, "-Infinity"},
      {kNaN, kLua, "nan"},
      // Codes 6 and 7 name no format.
      {0.0, BaseEncodeFormat::fromBits(6), "(null)"},
      {0.0, BaseEncodeFormat::fromBits(7), "(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " in format " << c.format);
    EXPECT_EQ(textOf(BaseDate::dateWithSeconds(c.seconds)->textForFormat(c.format)), c.text);
  }
}

TEST_F(BaseDateObjects, SeveralThreadsDescribeOneDateAtOnce) {
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds, so hour, minute and second differ and a
  // mix-up between them would show in the text.
  BaseDate* date = BaseDate::dateWithSeconds(951782400.0 + 3723.0);
  std::vector<std::thread> threads;
  // One counter for each thread. No two threads write the same element and the vector is not
  // resized while they run, so plain ints are enough.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, because the loop changes t while the thread may still be
    // starting.
    threads.emplace_back([date, &wrong, t] {
      BaseAutoreleasePool threadPool;
      for (int i = 0; i < 200; ++i) {
        BaseAutoreleasePool roundPool;
        // The text is autoreleased into the pool of this round, which frees it before the next
        // round begins.
        if (textOf(date->textForFormat(kDescription)) != "Tue, 29 Feb 2000 01:02:03 GMT") ++wrong[t];
      }
    });
  }
  // The counters may be read only after the joins, and the date must outlive the threads, which
  // hold a bare pointer to it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

TEST(BaseDateClock, NowIsTheTimeOfDayInWholeMilliseconds) {
  // The real clock is read before and after now(), so the result has to lie between the two
  // readings.
  const double before = Core::Platform::timeOfDaySeconds();
  const double current = now();
  const double after = Core::Platform::timeOfDaySeconds();
  // now() drops the part below a millisecond and can fall short of the first reading: 100.0007
  // becomes 100.000. The limit is therefore rounded down the same way, and 1e-6 absorbs the
  // rounding of doubles.
  EXPECT_GE(current, std::floor(before * 1000.0) / 1000.0 - 1e-6);
  EXPECT_LE(current, after + 1e-6);
  const double milliseconds = (current - std::floor(current)) * 1000.0;
  // At present-day values neighbouring doubles are about 2.4e-7 seconds apart, which is 2.4e-4
  // milliseconds, so the tolerance has to be wider than that.
  EXPECT_NEAR(milliseconds, std::round(milliseconds), 1e-3);
  EXPECT_EQ(PretendingTime::installed(), nullptr);  // the library installs none
}

// The expected value is pretendedReference + (real - realReference) * speed. Ten real seconds at
// speed 60 add 600, ten seconds before the reference at speed 0.5 subtract 5, and speed 0 holds
// the clock at 42.
TEST_F(BaseDateObjects, PretendedTimeRunsFromItsReferenceAtItsSpeed) {
  const struct {
    double realReference, pretendedReference, speed, real, pretended;
  } cases[] = {
      {1000.0, 0.0, 1.0, 1010.0, 10.0},
      {1000.0, 5e8, 60.0, 1010.0, 5e8 + 600.0},
      {1000.0, 5e8, 0.5, 990.0, 5e8 - 5.0},
      {1000.0, 42.0, 0.0, 2000.0, 42.0},
  };
  for (const auto& c : cases) {
    // Constructed but not installed, so it answers pretend() without changing what now() returns
    // to other tests.
    PretendingTime* clock = new (AUTORELEASE) PretendingTime(c.realReference, c.pretendedReference, c.speed);
    EXPECT_DOUBLE_EQ(clock->pretend(c.real), c.pretended);
  }
}

// Installing a pretended clock lasts for the process, so it is tried in a
// child process of its own.
TEST(BaseDateClock, InstalledPretendedClockDrivesNow) {
  // In this style the child runs the test program afresh up to this statement, instead of going on
  // from a fork of a process that may have had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, and the parent checks its exit code and what it wrote to stderr.
  // A sleep of 250 ms at speed 4 advances the clock by at least 1 second; 0.99 leaves room for the
  // rounding to milliseconds, and 3.0 allows for a late wake-up. The first reading may be up to
  // 0.2 pretended seconds off the start, which is 50 real milliseconds. The printed values show
  // which condition failed.
  EXPECT_EXIT(
      {
        BaseAutoreleasePool pool;
        constexpr double kStart = 1e9;
        PretendingTime* clock = PretendingTime::install(kStart, 4.0);
        const double first = now();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const double second = now();
        // A second install changes nothing.
        const bool kept = PretendingTime::install(0.0, 1.0) == clock && PretendingTime::installed() == clock;
        const bool started = std::fabs(first - kStart) < 0.2;
        const double elapsed = second - first;  // 4 × at least 0.25 real seconds
        const bool running = elapsed >= 0.99 && elapsed < 3.0;
        std::fprintf(stderr, "started=%d running=%d kept=%d elapsed=%g\n", started, running, kept, elapsed);
        std::exit(started && running && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "started=1 running=1 kept=1");
  // The parent process must still have no pretended clock, or the tests that compare now() with
  // real time would fail after this one.
  EXPECT_EQ(PretendingTime::installed(), nullptr);
}

}  // namespace
