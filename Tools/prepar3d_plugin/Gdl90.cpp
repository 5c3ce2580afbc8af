// Gdl90: the GDL 90 messages the bridge sends and their framing. See
// Gdl90.h; the field layouts follow the GDL 90 ICD and ForeFlight's
// published extension.
#include "Tools/prepar3d_plugin/Gdl90.h"

#include <array>
#include <cmath>

namespace Gdl90 {

namespace {

constexpr std::uint8_t kFlagByte = 0x7E;
// A flag byte marks both ends of a frame, so neither it nor the escape byte may appear raw between
// them. appendStuffed replaces each with the escape byte and the value XORed with the mask: 0x7E
// goes out as 7D 5E, 0x7D as 7D 5D.
constexpr std::uint8_t kControlEscape = 0x7D;
constexpr std::uint8_t kEscapeMask = 0x20;

/// The ICD's table: entry i is the CRC of the byte i shifted through
/// polynomial 0x1021.
constexpr std::array<std::uint16_t, 256> makeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    // The test looks at bit 15 before the shift. Bits pushed above 16 stay in the wider type
    // without affecting later tests, and the cast drops them: entry 1 starts as 0x0100, reaches
    // 0x8000 after seven steps and ends as 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x8000) != 0 ? 0x1021 : 0);
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = makeCrcTable();

void appendStuffed(EfbFeed::Datagram& out, std::uint8_t byte) {
  if (byte == kFlagByte || byte == kControlEscape) {
    out.append(kControlEscape);
    out.append(static_cast<std::uint8_t>(byte ^ kEscapeMask));
  } else {
    out.append(byte);
  }
}

void appendBigEndian16(Message& message, std::uint16_t value) {
  message.append(static_cast<std::uint8_t>(value >> 8));
  message.append(static_cast<std::uint8_t>(value));
}

void appendBigEndian24(Message& message, std::uint32_t value) {
  message.append(static_cast<std::uint8_t>(value >> 16));
  message.append(static_cast<std::uint8_t>(value >> 8));
  message.append(static_cast<std::uint8_t>(value));
}

/// `text` in exactly `width` bytes, cut or padded with `pad`.
void appendPadded(Message& message, std::string_view text, std::size_t width, std::uint8_t pad) {
  for (std::size_t i = 0; i < width; ++i) message.append(i < text.size() ? static_cast<std::uint8_t>(text[i]) : pad);
}

/// A rounded figure limited to [low, high], or `invalid` when not finite.
std::int32_t roundedField(double value, std::int32_t low, std::int32_t high, std::int32_t invalid) {
  // Must come first: NaN would pass both range tests below, and casting it to an integer is
  // undefined. Limiting before the cast likewise keeps huge values convertible.
  if (!std::isfinite(value)) return invalid;
  const double rounded = std::round(value);
  if (rounded < low) return low;
  if (rounded > high) return high;
  return static_cast<std::int32_t>(rounded);
}

/// The ICD's callsign characters are 0-9, A-Z and space.
std::uint8_t callsignCharacter(char c) {
  // Lower case is folded and everything else becomes a space, so that the field keeps its length:
  // "n12-ab" is sent as "N12 AB" and padded.
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 'A');
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint8_t>(c);
  return ' ';
}

// Bits of the heartbeat's two status bytes: the first two constants belong to the first byte, the
// next two to the second. The same values therefore recur with other meanings.
constexpr std::uint8_t kUatInitialized = 0x01;
constexpr std::uint8_t kGpsPositionValid = 0x80;
constexpr std::uint8_t kUtcOk = 0x01;
constexpr std::uint8_t kTimeStampBit16 = 0x80;

// These two share the low four bits of a byte with the end of the altitude, so they must stay
// below 0x10.
constexpr std::uint8_t kAirborne = 0x08;
constexpr std::uint8_t kTrueTrack = 0x01;
constexpr std::uint8_t kNicAndNacp = 0xBB;  // NIC 11 (< 7.5 m), NACp 11 (< 3 m)
constexpr std::uint8_t kEmitterLight = 1;
constexpr std::uint16_t kVerticalFigureOfMeritUnknown = 0x7FFF;
constexpr std::uint32_t kMslCapability = 0x00000001;

/// The position after `key` (a quoted name), its colon and the spaces
/// around it, or npos.
std::size_t valueAfterKey(std::string_view text, std::string_view key, std::size_t from = 0) {
  for (std::size_t at = text.find(key, from); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::size_t next = text.find_first_not_of(" \t\r\n", at + key.size());
    // A match without a colon is a value and not a key, as in "App":"GDL90", and the search goes
    // on behind it. An index that is returned always lies inside the text, so callers may read it
    // without a further check.
    if (next == std::string_view::npos || text[next] != ':') continue;
    next = text.find_first_not_of(" \t\r\n", next + 1);
    if (next != std::string_view::npos) return next;
  }
  return std::string_view::npos;
}

}  // namespace

bool parseAppAnnouncement(std::string_view datagram, AppAnnouncement& announcement) {
  std::size_t at = valueAfterKey(datagram, "\"GDL90\"");
  if (at == std::string_view::npos || datagram[at] != '{') return false;
  // The object ends at the first closing brace, so a nested object before the port would cut the
  // search short.
  const std::size_t objectEnd = datagram.find('}', at);
  if (objectEnd == std::string_view::npos) return false;
  // The cut keeps a "port" behind the object from being taken for this one. As it starts at 0, the
  // positions found still hold for the whole datagram.
  at = valueAfterKey(datagram.substr(0, objectEnd), "\"port\"", at);
  if (at == std::string_view::npos) return false;
  std::uint32_t port = 0;
  std::size_t digitCount = 0;
  // Six digits suffice to see that a number such as 100000 is too large, and they cannot overflow
  // the sum. A quoted port has no digit here and is refused.
  for (; at < objectEnd && datagram[at] >= '0' && datagram[at] <= '9' && digitCount < 6; ++at, ++digitCount)
    port = port * 10 + static_cast<std::uint32_t>(datagram[at] - '0');
  if (digitCount == 0 || port == 0 || port > 65535) return false;
  // Written only once the port is accepted, so a refused datagram leaves the caller's announcement
  // as it was. The name is optional and may stand before or after the GDL90 object.
  announcement = AppAnnouncement{};
  announcement.port = static_cast<std::uint16_t>(port);
  at = valueAfterKey(datagram, "\"App\"");
  if (at != std::string_view::npos && datagram[at] == '"') {
    std::size_t length = 0;
    // Stops one short of the array, so the last byte is never written here. Control characters,
    // non-ASCII bytes and backslashes are skipped without using up room.
    for (++at; at < datagram.size() && datagram[at] != '"' && length + 1 < sizeof announcement.appName; ++at) {
      const auto c = static_cast<unsigned char>(datagram[at]);
      if (c >= 0x20 && c < 0x7F && c != '\\') announcement.appName[length++] = static_cast<char>(c);
    }
  }
  return true;
}

std::uint16_t frameCheckSequence(const std::uint8_t* bytes, std::size_t byteCount) {
  // Starting from 0, each byte is XORed in after the table step, not into the table index as in
  // other common CRC-16 forms. A one-byte message therefore has that byte as its check, and no
  // bytes give 0.
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < byteCount; ++i)
    crc = static_cast<std::uint16_t>(kCrcTable[crc >> 8] ^ (crc << 8) ^ bytes[i]);
  return crc;
}

void appendFrame(EfbFeed::Datagram& out, const Message& message) {
  // The check covers the message before stuffing; a receiver has to unstuff first. Frames are
  // added behind what the datagram already holds, so several can share one.
  const std::uint16_t check = frameCheckSequence(message.bytes, message.size);
  out.append(kFlagByte);
  for (std::size_t i = 0; i < message.size; ++i) appendStuffed(out, message.bytes[i]);
  // Low byte first, unlike the big-endian message fields. The check bytes can equal a flag or
  // escape too, hence the stuffing.
  appendStuffed(out, static_cast<std::uint8_t>(check));
  appendStuffed(out, static_cast<std::uint8_t>(check >> 8));
  out.append(kFlagByte);
}

std::uint32_t encodeAngle24(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  // 2^23 units are 180 degrees; +180 itself wraps to -180, which is the same meridian.
  double units = std::trunc(std::fmax(-180.0, std::fmin(180.0, degrees)) * (8388608.0 / 180.0));
  // Only +180 reaches this limit; it becomes -8388608, which is sent as 0x800000, just like -180.
  if (units >= 8388608.0) units -= 16777216.0;
  // Going through the signed type gives two's complement, of which 24 bits are kept: 45 degrees is
  // 0x200000, -45 is 0xE00000.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(units)) & 0xFFFFFF;
}

std::uint16_t encodePressureAltitude(double feet) {
  // 25 ft steps counted from -1000 ft: 0 ft gives 40, 5000 ft gives 240. The top figure is 0xFFE,
  // 101350 ft, because 0xFFF is kept for an unknown altitude.
  return static_cast<std::uint16_t>(roundedField((feet + 1000.0) / 25.0, 0, 0xFFE, 0xFFF));
}

void encodeHeartbeat(Message& message, double unixSeconds, bool positionValid) {
  // Every encoder here empties the message first, so one Message can be reused, but it must be
  // framed before the next encoding.
  message.size = 0;
  const bool utcKnown = std::isfinite(unixSeconds) && unixSeconds > 0;
  const auto secondsOfDay =
      utcKnown ? static_cast<std::uint32_t>(static_cast<std::int64_t>(std::floor(unixSeconds)) % 86400) : 0;
  message.append(kHeartbeatId);
  message.append(static_cast<std::uint8_t>(kUatInitialized | (positionValid ? kGpsPositionValid : 0)));
  // A day has 86400 seconds, more than 16 bits hold, so bit 16 travels in this status byte.
  // 20:00:00 is 72000, or 0x11940: the bit is set and the bytes 40 and 19 follow.
  message.append(static_cast<std::uint8_t>((utcKnown ? kUtcOk : 0) | ((secondsOfDay & 0x10000) != 0 ? kTimeStampBit16 : 0)));
  message.append(static_cast<std::uint8_t>(secondsOfDay));  // the time stamp is low byte first
  message.append(static_cast<std::uint8_t>(secondsOfDay >> 8));
  message.append(0);  // message counts: no uplink, no basic and long reports
  message.append(0);
}

namespace {

/// The layout that ownship and traffic reports share, with message ID `id`.
void encodeReport(Message& message, std::uint8_t id, const EfbFeed::AircraftSample& sample, std::uint32_t address,
                  std::string_view callsign, std::uint8_t emitterCategory) {
  message.size = 0;
  message.append(id);
  message.append(0x00);  // no traffic alert; ADS-B with an ICAO address
  appendBigEndian24(message, address & 0xFFFFFF);
  appendBigEndian24(message, encodeAngle24(sample.latitude));
  appendBigEndian24(message, encodeAngle24(sample.longitude));
  const std::uint16_t altitude = encodePressureAltitude(sample.pressureAltitude * EfbFeed::kFeetPerMetre);
  const std::uint8_t miscellaneous = static_cast<std::uint8_t>((sample.onGround ? 0 : kAirborne) | kTrueTrack);
  // The altitude's 12 bits and the four flags fill two bytes: 5000 ft in the air is 0x0F0 with
  // 0x9, sent as 0F 09.
  message.append(static_cast<std::uint8_t>(altitude >> 4));
  message.append(static_cast<std::uint8_t>((altitude & 0xF) << 4 | miscellaneous));
  // A fixed figure for the user's aircraft and traffic alike; it does not depend on the sample.
  message.append(kNicAndNacp);
  const auto horizontal = static_cast<std::uint32_t>(
      roundedField(sample.groundSpeed * EfbFeed::kKnotsPerMetrePerSecond, 0, 0xFFE, 0xFFF));
  // 64 ft/min units, 12-bit two's complement; +-510 units is the ICD's largest figure.
  const std::int32_t vertical =
      roundedField(sample.verticalSpeed * EfbFeed::kFeetPerMetre * 60.0 / 64.0, -510, 510, -2048);
  // Two 12-bit fields in three bytes. 100 knots is 0x064 and a descent of 500 ft/min rounds to -8,
  // or 0xFF8, giving 06 4F F8. An unknown climb, -2048, becomes 0x800.
  appendBigEndian24(message, horizontal << 12 | (static_cast<std::uint32_t>(vertical) & 0xFFF));
  // One unit is 360/256 degrees. A track of 359.5 rounds to 256, which the mask turns into 0,
  // north.
  message.append(static_cast<std::uint8_t>(
      static_cast<std::uint32_t>(std::round(EfbFeed::compassDegrees(sample.groundTrack) * 256.0 / 360.0)) & 0xFF));
  message.append(emitterCategory);
  for (std::size_t i = 0; i < 8; ++i) message.append(i < callsign.size() ? callsignCharacter(callsign[i]) : ' ');
  message.append(0x00);  // no emergency, no priority
}

}  // namespace

void encodeOwnshipReport(Message& message, const EfbFeed::AircraftSample& sample, std::uint32_t address,
                         std::string_view callsign) {
  encodeReport(message, kOwnshipReportId, sample, address, callsign, kEmitterLight);
}

void encodeTrafficReport(Message& message, const EfbFeed::AircraftSample& sample, std::uint32_t address,
                         std::string_view callsign, std::uint8_t emitterCategory) {
  encodeReport(message, kTrafficReportId, sample, address, callsign, emitterCategory);
}

std::uint32_t trafficAddress(std::uint32_t objectId, std::uint32_t ownshipAddress) {
  // Multiplying by an odd number is a one-to-one map of the 24-bit values:
  // two objects whose ids differ in the low 24 bits never share an address.
  std::uint32_t address = (objectId * 0x9E3779B1u) & 0xFFFFFF;
  // Flipping the top bit always yields an address other than the user's own, so an app does not
  // take this aircraft for it. The same object id gives the same address on each call.
  if (address == (ownshipAddress & 0xFFFFFF)) address ^= 0x800000;
  return address;
}

void encodeOwnshipGeometricAltitude(Message& message, const EfbFeed::AircraftSample& sample) {
  message.size = 0;
  message.append(kOwnshipGeometricAltitudeId);
  // 5 ft steps in two's complement: 10000 ft is 2000. No value is set aside for an unknown
  // altitude here; it is sent as 0.
  const std::int32_t altitude = roundedField(sample.altitudeMsl * EfbFeed::kFeetPerMetre / 5.0, -32768, 32767, 0);
  appendBigEndian16(message, static_cast<std::uint16_t>(altitude));
  appendBigEndian16(message, kVerticalFigureOfMeritUnknown);
}

void encodeForeFlightId(Message& message, std::uint64_t serial, std::string_view shortName,
                        std::string_view longName) {
  message.size = 0;
  message.append(kForeFlightId);
  message.append(kForeFlightDeviceSubId);
  message.append(1);  // version
  for (int shift = 56; shift >= 0; shift -= 8) message.append(static_cast<std::uint8_t>(serial >> shift));
  appendPadded(message, shortName, 8, 0);
  appendPadded(message, longName, 16, 0);
  // The capability word is 32 bits, sent high half first. Its MSL bit matches
  // encodeOwnshipGeometricAltitude, which sends the height above sea level.
  appendBigEndian16(message, static_cast<std::uint16_t>(kMslCapability >> 16));
  appendBigEndian16(message, static_cast<std::uint16_t>(kMslCapability));
}

void encodeForeFlightAhrs(Message& message, const EfbFeed::AircraftSample& sample, double indicatedAirspeedKnots) {
  message.size = 0;
  message.append(kForeFlightId);
  message.append(kForeFlightAhrsSubId);
  // Tenths of a degree in two's complement: -12.34 degrees becomes -123, or 0xFF85. 0x7FFF lies
  // outside the limits and so can only mean unknown.
  appendBigEndian16(message, static_cast<std::uint16_t>(roundedField(sample.roll * 10.0, -1800, 1800, 0x7FFF)));
  appendBigEndian16(message, static_cast<std::uint16_t>(roundedField(sample.pitch * 10.0, -1800, 1800, 0x7FFF)));
  // Bit 15 clear: the heading is true. Tenths of a degree, 0 to 3599.
  const std::int32_t heading =
      std::isfinite(sample.trueHeading) ? roundedField(EfbFeed::compassDegrees(sample.trueHeading) * 10.0, 0, 3600, 0xFFFF) % 3600
                                        : 0xFFFF;
  // 359.97 degrees rounds to 3600, which the remainder brings back to 0. An unknown heading is
  // kept out of that remainder, since 0xFFFF would turn into 735, a plausible 73.5 degrees.
  appendBigEndian16(message, static_cast<std::uint16_t>(heading));
  // This speed arrives in knots already, while the true airspeed below is converted from metres
  // per second. Both stop at 0xFFFE to keep 0xFFFF for unknown.
  appendBigEndian16(message, static_cast<std::uint16_t>(roundedField(indicatedAirspeedKnots, 0, 0xFFFE, 0xFFFF)));
  appendBigEndian16(message, static_cast<std::uint16_t>(
                                 roundedField(sample.trueAirspeed * EfbFeed::kKnotsPerMetrePerSecond, 0, 0xFFFE, 0xFFFF)));
}

}  // namespace Gdl90
