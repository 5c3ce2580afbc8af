// BaseDate: the clock, the pretended clock, the calendar components and the
// date's virtual operations.
//
// The calendar works on day numbers since 1600-01-01 in unsigned 32-bit
// arithmetic; it is exact from 1600-03-01 on (the first 1 March after the
// origin). The contracts are in BaseDate.h.
#include "Core/Utility/Values/BaseDate.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Platform/Platform.h"

using Core::AUTORELEASE;
using Core::hasClass;
using Core::hashOfBits;
using Core::kBaseOrderedAscending;
using Core::kBaseOrderedDescending;
using Core::kBaseOrderedSame;
using Core::lazySlotInstance;

namespace {

// ---------------------------------------------------------------------------
// Calendar tables and constants
// ---------------------------------------------------------------------------

constexpr double kSecondsFrom1600To1970 = 11676096000.0;  // 135140 days
constexpr double kSecondsPerDay = 86400.0;
// Day numbers are unsigned 32-bit: the last instant they can name.
constexpr double kLastSecondOfDayRange = 4294967295.0 * kSecondsPerDay + 86399.0;

// Days before each month of a common year.
constexpr uint32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool isLeapYear(uint32_t year) {
  return year % 4 == 0 && (year % 400 == 0 || year % 100 != 0);
}

// ---------------------------------------------------------------------------
// The pretended clock's slot
// ---------------------------------------------------------------------------

// The slot starts empty and only PretendingTime::install fills it. The
// factory takes its parameters from `pendingPretence`, which install writes
// under `installMutex` just before it asks the slot (the factory runs on
// the same thread, inside that hold).
struct Pretence {
  double start = 0.0;
  double speed = 1.0;
};
std::mutex installMutex;
Pretence pendingPretence;

double realNow() {
  const double clock = Core::Platform::timeOfDaySeconds();
  const double wholeSeconds = std::floor(clock);
  const double milliseconds = std::floor((clock - wholeSeconds) * 1000.0);
  return wholeSeconds + milliseconds * 0.001;
}

BaseObject* makePretendingTime() {
  return new PretendingTime(realNow(), pendingPretence.start, pendingPretence.speed);  // owned by the slot
}
constinit LazySlot pretendingTimeSlot{nullptr, &makePretendingTime};

}  // namespace

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

double Core::now() {
  const double real = realNow();
  if (BaseObject* installed = pretendingTimeSlot.instance.load(std::memory_order_acquire))
    return static_cast<PretendingTime*>(installed)->pretend(real);
  return real;
}

PretendingTime* PretendingTime::install(double pretendedStart, double speed) {
  std::lock_guard<std::mutex> hold(installMutex);
  if (PretendingTime* existing = installed()) return existing;
  pendingPretence = Pretence{pretendedStart, speed};
  return lazySlotInstance<PretendingTime>(pretendingTimeSlot);
}

PretendingTime* PretendingTime::installed() {
  return static_cast<PretendingTime*>(pretendingTimeSlot.instance.load(std::memory_order_acquire));
}

// ---------------------------------------------------------------------------
// Calendar components
// ---------------------------------------------------------------------------

BaseDateComponents BaseDate::componentsOf(double seconds) {
  double x = seconds + kSecondsFrom1600To1970;
  // Outside the range of day numbers (NaN included) the fields mean nothing;
  // clamping keeps every conversion below defined.
  if (!(x >= 0.0)) x = 0.0;
  if (x > kLastSecondOfDayRange) x = kLastSecondOfDayRange;

  BaseDateComponents fields;
  const uint32_t dayNumber = static_cast<uint32_t>(x / kSecondsPerDay);  // since 1600-01-01
  fields.weekday = static_cast<uint8_t>((uint64_t{dayNumber} + 6) % 7);  // 1600-01-01 was a Saturday

  double secondOfDay = x - dayNumber * kSecondsPerDay;
  if (secondOfDay < 0.0) secondOfDay = 0.0;
  if (secondOfDay > 86399.0) secondOfDay = 86399.0;
  const uint32_t daySecond = static_cast<uint32_t>(secondOfDay);
  const uint32_t hour = daySecond / 3600;
  const uint32_t minute = (daySecond - hour * 3600) / 60;
  fields.hour = static_cast<uint8_t>(hour);
  fields.minute = static_cast<uint8_t>(minute);
  fields.second = static_cast<uint8_t>(daySecond - hour * 3600 - minute * 60);
  fields.fraction = static_cast<uint16_t>(static_cast<uint32_t>((x - std::floor(x)) * 65536.0));

  // A first estimate of the year, and whether the day lies before its
  // 1 March (the early flag); then the year and day of year with the leap
  // days of the whole years before taken out.
  const uint32_t D = dayNumber;
  const uint32_t estimate = (D - D / 1505) / 365 + 1600;
  const uint32_t estimateYears = estimate - 1600;
  const uint32_t firstOfMarch = estimate * 365 + estimateYears / 4 - estimateYears / 100 + estimateYears / 400 - 583940;
  const bool early = D < firstOfMarch;
  const uint32_t wholeYears = estimateYears - (early ? 1 : 0);
  const uint32_t r = D - 1 - wholeYears / 4 + wholeYears / 100 - wholeYears / 400;
  fields.year = r / 365 + 1600;
  const uint32_t dayOfYear = r % 365;

  const uint32_t adjust = (isLeapYear(estimate) && early && dayOfYear > 40) ? 1 : 0;
  uint32_t month = 12;
  for (uint32_t m = 1; m <= 11; ++m) {
    if (kDaysBeforeMonth[m] > dayOfYear - adjust) {
      month = m;
      break;
    }
  }
  fields.month = static_cast<uint8_t>(month);
  fields.day = static_cast<uint8_t>(dayOfYear - kDaysBeforeMonth[month - 1] + 1);
  return fields;
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

namespace {

}  // namespace

// ---------------------------------------------------------------------------
// Making dates and virtual operations
// ---------------------------------------------------------------------------

BaseDate* BaseDate::dateWithSeconds(double seconds) {
  return new (AUTORELEASE) BaseDate(seconds);
}

bool BaseDate::isEqualTo(BaseObject* other) {
  // isEqual has checked that `other` is a BaseDate.
  return seconds == static_cast<BaseDate*>(other)->seconds;
}

BaseComparisonResult BaseDate::compare(BaseObject* other) {
  const BaseDate* date = dynamic_cast<BaseDate*>(other);
  if (!date || !hasClass(other, LiteralString(className))) return BaseObject::compare(other);
  if (seconds > date->seconds) return kBaseOrderedDescending;
  if (date->seconds > seconds) return kBaseOrderedAscending;
  return kBaseOrderedSame;
}

uint32_t BaseDate::hash() {
  uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  return hashOfBits(bits);
}

LiteralString BaseDate::getClass() {
  return LiteralString(BaseDate::className);
}
