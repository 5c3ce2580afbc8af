// EfbFeed: the sample check, number texts and UTC fields shared by the EFB
// feeds. See EfbFeed.h.
#include "Tools/prepar3d_plugin/EfbFeed.h"

#include <cmath>

namespace EfbFeed {

namespace {

// The index is a count of decimals and must lie in 0 to 9; appendFixed clamps it first.
constexpr std::uint64_t kPowersOfTen[] = {1,         10,         100,         1000,         10000,
                                          100000,    1000000,    10000000,    100000000,    1000000000};
/// Beyond this the scaled value no longer fits the 64-bit digits comfortably.
constexpr double kLargestScaled = 1e18;

/// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civilFromDays(std::int64_t days, int& year, int& month, int& day) {
  // Counting from 1 March of year 0 puts the leap day last in its year, so one formula fits the
  // month lengths. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year,
  // month index 10, which comes out as 1 January 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

bool hasUsablePosition(const AircraftSample& sample) {
  if (!std::isfinite(sample.latitude) || !std::isfinite(sample.longitude)) return false;
  if (std::fabs(sample.latitude) > 90.0 || std::fabs(sample.longitude) > 180.0) return false;
  return !(sample.latitude == 0.0 && sample.longitude == 0.0);
}

double compassDegrees(double degrees) {
  if (!std::isfinite(degrees)) return 0.0;
  double wrapped = std::fmod(degrees, 360.0);
  if (wrapped < 0) wrapped += 360.0;
  return std::round(wrapped * 10.0) >= 3600.0 ? 0.0 : wrapped;
}

void appendDigits(Datagram& out, std::uint64_t value, int width) {
  char digits[20];
  int count = 0;
  // Runs at least once, so that 0 still gives a digit. The digits come out lowest first and are
  // written back in reverse.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 20);
  for (int pad = count; pad < width; ++pad) out.append('0');
  while (count > 0) out.append(static_cast<std::uint8_t>(digits[--count]));
}

void appendFixed(Datagram& out, double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  const std::uint64_t scale = kPowersOfTen[decimals];
  double scaled = std::round(std::fabs(value) * static_cast<double>(scale));
  if (!std::isfinite(scaled) || scaled >= kLargestScaled) scaled = 0;
  const auto units = static_cast<std::uint64_t>(scaled);
  // The sign waits for the rounding: -0.04 with one decimal leaves units at 0 and is written
  // "0.0", not "-0.0".
  if (value < 0 && units != 0) out.append('-');
  appendDigits(out, units / scale, 1);
  if (decimals == 0) return;
  out.append('.');
  // The width keeps the fraction's leading zeros: 80.05 with two decimals is 8005 units, so 80 and
  // then 5, written "05".
  appendDigits(out, units % scale, decimals);
}

UtcTime utcTimeOf(double unixSeconds) {
  if (!std::isfinite(unixSeconds) || unixSeconds < 0) unixSeconds = 0;
  // Every field is cut from this one whole count, so they agree at a carry. The floor keeps 59.999
  // s at 59.99 instead of moving it into the next minute.
  const auto centiseconds = static_cast<std::int64_t>(std::floor(unixSeconds * 100.0));
  const std::int64_t seconds = centiseconds / 100;
  const std::int64_t secondOfDay = seconds % 86400;
  UtcTime time{};
  civilFromDays(seconds / 86400, time.year, time.month, time.day);
  time.hour = static_cast<int>(secondOfDay / 3600);
  time.minute = static_cast<int>(secondOfDay / 60 % 60);
  time.second = static_cast<int>(secondOfDay % 60);
  time.centisecond = static_cast<int>(centiseconds % 100);
  return time;
}

}  // namespace EfbFeed
