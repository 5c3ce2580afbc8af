// Nmea: the NMEA 0183 sentences of the position feed, $GPRMC and $GPGGA.
//
// Each sentence ends in its checksum (the XOR of the characters between '$'
// and '*', two upper-case hex digits) and CR LF. Latitude and longitude are
// degrees and minutes with four decimals of a minute, speed in knots, track
// true, altitude in metres above mean sea level; the geoid separation is
// given as 0, since the simulator's altitude is already MSL. Fix quality 1
// (GPS), twelve satellites and an HDOP of 1.0: a simulator's fix is perfect.
//
// Example:
//   EfbFeed::Datagram datagram;
//   Nmea::appendRecommendedMinimum(datagram, sample);
//   // "$GPRMC,101530.00,A,4747.6000,N,01300.2600,E,100.0,270.0,241226,,,A*.."
#pragma once

#include <cstdint>
#include <string_view>

#include "Tools/prepar3d_plugin/EfbFeed.h"

namespace Nmea {

/// The checksum of a sentence's body (the text between '$' and '*').
[[nodiscard]] std::uint8_t checksum(std::string_view body);

/// Appends the $GPRMC sentence of the sample (time, valid status, position,
/// speed, track, date, FAA mode A), CR LF included.
void appendRecommendedMinimum(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& sample);
/// Appends the $GPGGA sentence of the sample (time, position, fix quality,
/// satellites, HDOP, altitude, geoid separation), CR LF included.
void appendFixData(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& sample);

/// Appends FLARM's $PFLAA sentence of another aircraft as seen from
/// `ownship`: no alarm, its distance north and east and its height above
/// the ownship in metres, address type 1 (ICAO) with the 24-bit `address`
/// in six hex digits, track in degrees true, no turn rate, ground speed in
/// m/s, climb rate in m/s with one decimal, aircraft type 9 (jet) when
/// `large`, else 8 (powered). CR LF included.
void appendTrafficReport(EfbFeed::Datagram& out, const EfbFeed::AircraftSample& ownship,
                         const EfbFeed::AircraftSample& traffic, std::uint32_t address, bool large);

}  // namespace Nmea
