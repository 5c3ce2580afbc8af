// EfbFeed: what the EFB feeds share: the aircraft as they see it, the
// fixed-capacity datagram they are encoded into, and the number texts of the
// text feeds.
//
// The encoders (Gdl90.h, XPlaneFeed.h, Nmea.h) write into a Datagram and
// never allocate, so the sender thread (EfbOutputs.h) encodes a whole round
// without touching the heap. Numbers are spelled here, digit by digit, so
// the text feeds have the same bytes on every platform whatever the C
// runtime's printf does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace EfbFeed {

/// One aircraft sample in the units the feeds start from. Angles in
/// degrees; a NaN means the simulator gave no figure.
struct AircraftSample {
  double unixSeconds = 0;       ///< the sample's UTC time, seconds since 1970
  double latitude = 0;          ///< degrees, north positive
  double longitude = 0;         ///< degrees, east positive
  double altitudeMsl = 0;       ///< GPS altitude, metres above mean sea level
  double pressureAltitude = 0;  ///< metres; NaN when the simulator has none
  double groundTrack = 0;       ///< degrees true
  double groundSpeed = 0;       ///< metres per second
  double trueAirspeed = 0;      ///< metres per second
  double trueHeading = 0;       ///< degrees true
  double pitch = 0;             ///< degrees, nose up positive
  double roll = 0;              ///< degrees, right wing down positive
  double verticalSpeed = 0;     ///< metres per second, climbing positive; NaN when unknown
  bool onGround = false;
};

/// True when the sample carries a position the feeds may send: both
/// coordinates finite, in range, and not the 0,0 of a simulator that has
/// not placed the aircraft yet.
[[nodiscard]] bool hasUsablePosition(const AircraftSample& sample);

/// Degrees to [0, 360), 0 for a figure that is not finite; a value that
/// would be written as 360.0 with one decimal (359.96) is 0.
[[nodiscard]] double compassDegrees(double degrees);

inline constexpr double kFeetPerMetre = 1.0 / 0.3048;
inline constexpr double kKnotsPerMetrePerSecond = 3600.0 / 1852.0;

/// A datagram being built: at most kCapacity bytes, which keeps every
/// datagram under an Ethernet frame (1,500 bytes less the IPv4 and UDP
/// headers). Writes past the capacity are dropped and mark it overflowed,
/// which the encoders' callers test; nothing is ever written out of bounds.
class Datagram {
 public:
  static constexpr std::size_t kCapacity = 1472;

  void clear() {
    byteCount_ = 0;
    overflowed_ = false;
  }
  void append(std::uint8_t byte) {
    if (byteCount_ < kCapacity) bytes_[byteCount_++] = byte;
    else overflowed_ = true;
  }
  void append(std::string_view text) {
    for (char c : text) append(static_cast<std::uint8_t>(c));
  }

  [[nodiscard]] const std::uint8_t* bytes() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return byteCount_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  [[nodiscard]] std::string_view text() const { return {reinterpret_cast<const char*>(bytes_), byteCount_}; }
  /// The byte at `index`, which must be below size().
  [[nodiscard]] std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }

 private:
  std::uint8_t bytes_[kCapacity];
  std::size_t byteCount_ = 0;
  bool overflowed_ = false;
};

/// Appends `value` with exactly `decimals` digits after the point (0 to 9),
/// rounded half away from zero: "-80.110000", "359.1". A value that is not
/// finite, or too large for 18 digits, is written as 0.
void appendFixed(Datagram& out, double value, int decimals);
/// Appends `value` (0 to 10^width - 1) with at least `width` digits,
/// zero-padded: appendDigits(out, 7, 2) writes "07".
void appendDigits(Datagram& out, std::uint64_t value, int width);

/// The UTC calendar fields of a time in seconds since 1970.
struct UtcTime {
  int year, month, day, hour, minute, second, centisecond;
};
[[nodiscard]] UtcTime utcTimeOf(double unixSeconds);

}  // namespace EfbFeed
