// BaseDate: an immutable point in time, the system clock now(), and the
// optional pretended clock.
//
// A date is a double count of seconds since 1970-01-01 00:00:00 UTC; now()
// answers on the same scale. Calendar components (proleptic Gregorian, UTC)
// are derived from the seconds only when text is made, in local storage, so
// any number of threads may make text of one date at once.
#pragma once

#include <cstdint>

#include "Core/Utility/Object/BaseObject.h"

class BaseString;

namespace Core {

/// Seconds since 1970-01-01 00:00:00 UTC: the clock's whole seconds plus its
/// milliseconds × 0.001. With a PretendingTime installed, the pretended time
/// instead. Any thread may call it.
[[nodiscard]] double now();

}  // namespace Core

/// The calendar fields of an instant, in UTC.
struct BaseDateComponents {
  uint32_t year = 0;
  uint8_t month = 0;    ///< 1..12
  uint8_t day = 0;      ///< 1..31
  uint8_t weekday = 0;  ///< 0 Sunday .. 6 Saturday
  uint8_t hour = 0;     ///< 0..23
  uint8_t minute = 0;   ///< 0..59
  uint8_t second = 0;   ///< 0..59
  uint16_t fraction = 0;  ///< of the second, in units of 1/65536 s

  bool operator==(const BaseDateComponents&) const = default;
};

class BaseDate : public BaseObject {
 public:
  static constexpr char className[] = "BaseDate";

  /// `new BaseDate(seconds)` gives one owned reference,
  /// `new(AUTORELEASE) BaseDate(seconds)` an autoreleased one. NaN is allowed.
  explicit BaseDate(double seconds) : seconds(seconds) {}
  /// A new autoreleased date.
  [[nodiscard]] static BaseDate* dateWithSeconds(double seconds);

  [[nodiscard]] double getSeconds() const { return seconds; }

  /// The calendar fields of `seconds`, correct for every instant from
  /// 1600-03-01 00:00:00 UTC on. Earlier, NaN and infinite instants give
  /// fields without meaning but always in their ranges above (the month and
  /// weekday always name a table entry). Pure; costs a few divisions.
  [[nodiscard]] static BaseDateComponents componentsOf(double seconds);
  [[nodiscard]] BaseDateComponents components() const { return componentsOf(seconds); }
  /// The calendar year, as the class's reflection reports it.
  [[nodiscard]] int32_t getYear() const { return static_cast<int32_t>(components().year); }

  /// @name Virtual operations (BaseObject's order)
  /// @{
  /// The two seconds are equal as doubles (NaN is never equal).
  bool isEqualTo(BaseObject* other) override;
  /// Against another date: by seconds (a NaN compares as the same as
  /// anything). Any other object: BaseObject's ordering by class name.
  BaseComparisonResult compare(BaseObject* other) override;
  /// hashOfBits of the seconds' bit pattern, as numbers hash.
  uint32_t hash() override;
  /// "BaseDate".
  LiteralString getClass() override;
  /// The date's own text in an encode format (the low three bits of the
  /// format word), annotated as the format asks; autoreleased. Fractions of
  /// a second are dropped from the calendar forms:
  ///   description  "Thu, 01 Jan 1970 00:00:00 GMT" (RFC 1123)
  ///   JSON         the seconds as "%.15g"; a NaN or infinite date as JSON
  ///                numbers spell them ("null", "9e9999", "-9e9999"; with
  ///                EncodeExtended "NaN", "Infinity", "-Infinity")
  ///   Lua, text    the seconds as "%.15g"
  ///   plist        "<date>1970-01-01T00:00:00Z</date>" (ISO 8601)
  ///   source       "new(AUTORELEASE)BaseDate(0_s)", with as many digits
  ///                as read back as the same seconds
  /// Codes 6 and 7 are no formats and give null. The calendar fields are
  /// made in local storage, so several threads may ask at once.
  BaseString* textForFormat(BaseEncodeFormat format) override;
  /// @}

 private:
  double seconds = 0.0;
};

/// A clock that runs from another starting point, or at another speed. At
/// most one is installed per process, and once installed it stays; nothing
/// in the library installs one.
class PretendingTime : public BaseObject {
 public:
  PretendingTime(double realReference, double pretendedReference, double speed)
      : realReference(realReference), pretendedReference(pretendedReference), speed(speed) {}

  /// Installs the process's pretended clock: from now on now() answers
  /// `pretendedStart` at this instant and runs at `speed` pretended seconds
  /// per real second. Only the first call installs; later calls change
  /// nothing. Returns the installed clock (borrowed; it lives for the
  /// process). Any thread may call it.
  static PretendingTime* install(double pretendedStart, double speed);
  /// The installed clock (borrowed), or null while there is none.
  [[nodiscard]] static PretendingTime* installed();

  /// The pretended seconds at the real instant `realSeconds`:
  /// (real − realReference) × speed + pretendedReference.
  [[nodiscard]] double pretend(double realSeconds) const {
    return (realSeconds - realReference) * speed + pretendedReference;
  }

  [[nodiscard]] double getRealReference() const { return realReference; }
  [[nodiscard]] double getPretendedReference() const { return pretendedReference; }
  [[nodiscard]] double getSpeed() const { return speed; }

 private:
  double realReference = 0.0;  ///< real seconds at which the pretence starts
  double pretendedReference = 0.0;  ///< the seconds reported at that instant
  double speed = 1.0;  ///< pretended seconds per real second
};
