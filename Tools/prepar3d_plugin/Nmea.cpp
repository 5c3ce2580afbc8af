// Nmea: the $GPRMC and $GPGGA sentences. See Nmea.h.
#include "Tools/prepar3d_plugin/Nmea.h"

#include <cmath>

namespace Nmea {

namespace {

// Upper case because the checksum and the six-digit aircraft address are both written with
// upper-case hex digits.
constexpr char kHexDigits[] = "0123456789ABCDEF";
/// Positions are written in ten-thousandths of a minute.
constexpr double kUnitsPerDegree = 60.0 * 10000.0;

// Writes hhmmss.cc, so 10:15:30 becomes "101530.00". The parts must not be negative, since the
// casts would turn them into huge unsigned values.
void appendTime(EfbFeed::Datagram& out, const EfbFeed::UtcTime& time) {
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.hour), 2);
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.minute), 2);
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.second), 2);
  out.append('.');
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.centisecond), 2);
}

/// ddmm.mmmm,N (or dddmm.mmmm,E with three degree digits). The rounding is
/// done on the whole figure, so 59.99999 minutes become the next degree
/// instead of "60.0000".
void appendCoordinate(EfbFeed::Datagram& out, double degrees, int degreeDigits, char positive, char negative) {
  // The sign is dropped here and comes back only as the hemisphere letter. `degrees` must be
  // finite, because llround has no defined result otherwise. Example: 47.793333... gives
  // 28,676,000 units, which split into 47 degrees and 476,000 units, written as "4747.6000".
  const auto units = static_cast<std::uint64_t>(std::llround(std::fabs(degrees) * kUnitsPerDegree));
  const std::uint64_t wholeDegrees = units / static_cast<std::uint64_t>(kUnitsPerDegree);
  const std::uint64_t minuteUnits = units % static_cast<std::uint64_t>(kUnitsPerDegree);
  EfbFeed::appendDigits(out, wholeDegrees, degreeDigits);
  EfbFeed::appendDigits(out, minuteUnits / 10000, 2);
  out.append('.');
  EfbFeed::appendDigits(out, minuteUnits % 10000, 4);
  out.append(',');
  out.append(static_cast<std::uint8_t>(degrees < 0 ? negative : positive));
}

void appendPosition(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& sample) {
  appendCoordinate(out, sample.latitude, 2, 'N', 'S');
  out.append(',');
  appendCoordinate(out, sample.longitude, 3, 'E', 'W');
}

/// Appends "*hh\r\n" for the sentence that starts at `start` with its '$'.
void finishSentence(EfbFeed::Datagram& out, std::size_t start) {
  // The sum is taken before '*' is appended and skips the '$' at `start`, so it covers the body
  // alone. Working from `start` also leaves out sentences already in the datagram.
  const std::uint8_t sum = checksum(out.text().substr(start + 1));
  out.append('*');
  out.append(static_cast<std::uint8_t>(kHexDigits[sum >> 4]));
  out.append(static_cast<std::uint8_t>(kHexDigits[sum & 0xF]));
  out.append("\r\n");
}

}  // namespace

std::uint8_t checksum(std::string_view body) {
  std::uint8_t sum = 0;
  for (char c : body) sum = static_cast<std::uint8_t>(sum ^ static_cast<std::uint8_t>(c));
  return sum;
}

void appendRecommendedMinimum(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& sample) {
  // Remembered before anything is appended, since the datagram may already hold other sentences.
  const std::size_t start = out.size();
  const EfbFeed::UtcTime time = EfbFeed::utcTimeOf(sample.unixSeconds);
  out.append("$GPRMC,");
  appendTime(out, time);
  out.append(",A,");
  appendPosition(out, sample);
  out.append(',');
  // fmax returns the other operand for a NaN, so an unknown speed is written as 0.0, as is a
  // negative one.
  EfbFeed::appendFixed(out, std::fmax(0.0, sample.groundSpeed * EfbFeed::kKnotsPerMetrePerSecond), 1);
  out.append(',');
  EfbFeed::appendFixed(out, EfbFeed::compassDegrees(sample.groundTrack), 1);
  out.append(',');
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.day), 2);
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.month), 2);
  EfbFeed::appendDigits(out, static_cast<std::uint64_t>(time.year % 100), 2);
  // The two empty fields are the magnetic variation and its direction; the last is the mode.
  out.append(",,,A");
  finishSentence(out, start);
}

void appendFixData(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& sample) {
  const std::size_t start = out.size();
  out.append("$GPGGA,");
  appendTime(out, EfbFeed::utcTimeOf(sample.unixSeconds));
  out.append(',');
  appendPosition(out, sample);
  out.append(",1,12,1.0,");
  EfbFeed::appendFixed(out, sample.altitudeMsl, 1);
  // The two fields left empty at the end are the age of differential corrections and the reference
  // station.
  out.append(",M,0.0,M,,");
  finishSentence(out, start);
}

void appendTrafficReport(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& ownship,
                         const EfbFeed::AircraftSample& traffic, std::uint32_t address, bool large) {
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  constexpr double kEarthRadius = 6371008.8;
  const std::size_t start = out.size();
  // Over the few tens of kilometres FLARM reports, a flat plane at the
  // ownship's latitude is within metres.
  const double north = (traffic.latitude - ownship.latitude) * kRadians * kEarthRadius;
  double eastDegrees = traffic.longitude - ownship.longitude;
  // Takes the short way across the 180 degree meridian: from 179.9 to -179.9 the difference is
  // -359.8, which becomes 0.2 degrees east instead of most of the way round the globe.
  if (eastDegrees > 180.0) eastDegrees -= 360.0;
  if (eastDegrees < -180.0) eastDegrees += 360.0;
  // Meridians converge towards the poles, so a degree of longitude shrinks with the cosine of the
  // latitude; at 60 degrees it is half as long as at the equator.
  const double east = eastDegrees * kRadians * kEarthRadius * std::cos(ownship.latitude * kRadians);
  out.append("$PFLAA,0,");
  EfbFeed::appendFixed(out, north, 0);
  out.append(',');
  EfbFeed::appendFixed(out, east, 0);
  out.append(',');
  EfbFeed::appendFixed(out, traffic.altitudeMsl - ownship.altitudeMsl, 0);
  out.append(",1,");
  // Takes four bits at a time from bit 23 down, which keeps leading zeros and drops anything above
  // 24 bits: 0x00A1B2 becomes "00A1B2".
  for (int shift = 20; shift >= 0; shift -= 4) out.append(static_cast<std::uint8_t>(kHexDigits[(address >> shift) & 0xF]));
  out.append(',');
  EfbFeed::appendFixed(out, std::round(EfbFeed::compassDegrees(traffic.groundTrack)), 0);
  out.append(",,");
  // Stays in metres per second, unlike the knots of $GPRMC.
  EfbFeed::appendFixed(out, std::fmax(0.0, traffic.groundSpeed), 0);
  out.append(',');
  // An unknown climb rate may be NaN, which is written as level flight.
  EfbFeed::appendFixed(out, std::isfinite(traffic.verticalSpeed) ? traffic.verticalSpeed : 0.0, 1);
  out.append(large ? ",9" : ",8");
  finishSentence(out, start);
}

}  // namespace Nmea
