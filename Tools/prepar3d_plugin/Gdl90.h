// Gdl90: the GDL 90 data interface as EFB apps read it over UDP: the
// heartbeat, the ownship report and geometric altitude, and ForeFlight's
// device ID and AHRS extensions.
//
// A message is its bytes from the message ID on; appendFrame adds the frame
// check sequence (the GDL 90 ICD's CRC table algorithm, low byte first),
// escapes flag and control bytes (0x7E, 0x7D become 0x7D and the byte XOR
// 0x20) and puts it between two 0x7E flags. Several frames go into one
// datagram. Multi-byte fields are most significant byte first, except the
// heartbeat's time stamp and the frame check sequence, as the ICD has them.
//
// Example: one second's heartbeat, ready to send.
//   EfbFeed::Datagram datagram;
//   Gdl90::Message message;
//   Gdl90::encodeHeartbeat(message, sample, true);
//   Gdl90::appendFrame(datagram, message);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Tools/prepar3d_plugin/EfbFeed.h"

namespace Gdl90 {

/// A message before framing: the ID byte and its fields.
struct Message {
  static constexpr std::size_t kCapacity = 64;
  std::uint8_t bytes[kCapacity];
  std::size_t size = 0;
  void append(std::uint8_t byte) {
    if (size < kCapacity) bytes[size++] = byte;
  }
};

/// @name Message IDs
/// @{
inline constexpr std::uint8_t kHeartbeatId = 0x00;
inline constexpr std::uint8_t kOwnshipReportId = 0x0A;
inline constexpr std::uint8_t kOwnshipGeometricAltitudeId = 0x0B;
inline constexpr std::uint8_t kTrafficReportId = 0x14;
inline constexpr std::uint8_t kForeFlightId = 0x65;
inline constexpr std::uint8_t kForeFlightDeviceSubId = 0x00;
inline constexpr std::uint8_t kForeFlightAhrsSubId = 0x01;
/// @}

/// The frame check sequence of `byteCount` bytes: the ICD's CRC-16 (CCITT
/// polynomial 0x1021, no initial or final inversion) computed by its table
/// algorithm, in which each byte is added after the table step.
[[nodiscard]] std::uint16_t frameCheckSequence(const std::uint8_t* bytes, std::size_t byteCount);

/// Appends the message as one frame: flag, stuffed message and check
/// sequence, flag.
void appendFrame(EfbFeed::Datagram& out, const Message& message);

/// @name Field encodings
/// @{
/// A latitude or longitude in degrees as the 24-bit two's complement of
/// units of 180 / 2^23 degrees, truncated toward zero as the ICD's example
/// is. The result is in the low 24 bits.
[[nodiscard]] std::uint32_t encodeAngle24(double degrees);
/// Pressure altitude in feet as the 12-bit field: 25 ft units offset by
/// -1,000 ft, rounded to the nearest unit, limited to 0x000..0xFFE;
/// 0xFFF when the altitude is not finite.
[[nodiscard]] std::uint16_t encodePressureAltitude(double feet);
/// @}

/// @name Messages
/// @{
/// The heartbeat (ID 0): UAT initialized always; GPS position valid when
/// `positionValid`; UTC OK and the seconds since 0000Z from the sample's
/// time when that is set (the sample's time is then also the ICD's 17-bit
/// time stamp). Message counts 0.
void encodeHeartbeat(Message& message, double unixSeconds, bool positionValid);
/// The ownship report (ID 10), the traffic report's layout for the user's
/// aircraft: address `address` (24 bits, ICAO type), position, pressure
/// altitude (0xFFF without one), airborne flag, true track, ground speed in
/// knots, vertical speed in 64 ft/min units (0x800 when unknown), NIC and
/// NACp 11 (a simulator's position is exact), emitter category light, the
/// callsign (at most 8 characters of A-Z and 0-9, padded with spaces).
void encodeOwnshipReport(Message& message, const EfbFeed::AircraftSample& sample, std::uint32_t address,
                         std::string_view callsign);
/// A traffic report (ID 20): another aircraft in the ownship report's
/// layout, with its own address and emitter category (1 light, 3 large, as
/// the ICD numbers them).
void encodeTrafficReport(Message& message, const EfbFeed::AircraftSample& sample, std::uint32_t address,
                         std::string_view callsign, std::uint8_t emitterCategory);
/// The 24-bit address of the simulator's object `objectId`: the same for
/// the same id, different for different ids (below 2^24), and never
/// `ownshipAddress`.
[[nodiscard]] std::uint32_t trafficAddress(std::uint32_t objectId, std::uint32_t ownshipAddress);
/// Ownship geometric altitude (ID 11): the GPS altitude in 5 ft units,
/// vertical figure of merit "not available" (0x7FFF), no warning.
void encodeOwnshipGeometricAltitude(Message& message, const EfbFeed::AircraftSample& sample);
/// ForeFlight's device ID message (0x65, sub-ID 0): version 1, the serial
/// (all ones: none), the short name (8 bytes) and long name (16 bytes),
/// padded with zero bytes, and the capabilities word with bit 0 set: the
/// geometric altitude is above mean sea level.
void encodeForeFlightId(Message& message, std::uint64_t serial, std::string_view shortName,
                        std::string_view longName);
/// ForeFlight's AHRS message (0x65, sub-ID 1): roll, pitch and true heading
/// in tenths of a degree, indicated and true airspeed in knots; 0x7FFF
/// (angles) and 0xFFFF (heading, speeds) where the sample has no figure.
/// `indicatedAirspeedKnots` is NaN when unknown.
void encodeForeFlightAhrs(Message& message, const EfbFeed::AircraftSample& sample, double indicatedAirspeedKnots);
/// @}

/// @name Finding the apps
///
/// A GDL90 app announces itself every few seconds with a JSON datagram to
/// UDP port 63093: {"App":"ForeFlight","GDL90":{"port":4000}}; other apps
/// send the same shape with their own name.
/// @{
struct AppAnnouncement {
  char appName[32] = {};  ///< printable ASCII, cut at 31 bytes; empty when none was given
  std::uint16_t port = 0;
};
/// Reads an announcement: true when it names a GDL90 port (1 to 65535).
/// Any other text, however malformed, is false; nothing is read beyond
/// `datagram`.
[[nodiscard]] bool parseAppAnnouncement(std::string_view datagram, AppAnnouncement& announcement);
/// @}

}  // namespace Gdl90
