// TrafficFeedTest: other aircraft in the EFB feeds, read back by the rules
// of each format: GDL 90 traffic reports decoded field by field as the ICD
// defines them (the position within one unit of the last bit), XTRAFFIC's
// ten fields, FLARM's $PFLAA with a valid checksum and the traffic's place
// relative to the ownship.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/prepar3d_plugin/EfbFeed.h"
#include "Tools/prepar3d_plugin/Gdl90.h"
#include "Tools/prepar3d_plugin/Nmea.h"
#include "Tools/prepar3d_plugin/XPlaneFeed.h"

namespace {

/// A traffic report's fields as a receiver reads them.
struct DecodedReport {
  std::uint8_t id;
  std::uint32_t address;
  double latitude, longitude;
  int pressureAltitudeFeet;  ///< -1 for 0xFFF
  bool airborne;
  int speedKnots;
  int verticalSpeedFeetPerMinute;
  double trackDegrees;
  std::uint8_t emitterCategory;
  std::string callsign;
};

// Sign-extends a 24-bit two's complement number: with bit 23 set, 2^24 is subtracted. 0x7FFFFF
// stays 8388607, 0x800000 becomes -8388608 and 0xFFFFFF becomes -1.
std::int32_t signed24(std::uint32_t value) {
  return (value & 0x800000) != 0 ? static_cast<std::int32_t>(value) - 0x1000000 : static_cast<std::int32_t>(value);
}

// Reads the fields by their fixed offsets in the 28-byte message, the id first. A wrong size is
// only reported, not stopped on, so decoding goes on regardless. Bytes 1, 13 and 27 are left out
// here; the first test compares byte 1 itself, and the ICD example compares the whole message.
DecodedReport decode(const Gdl90::Message& message) {
  const std::uint8_t* b = message.bytes;
  EXPECT_EQ(message.size, 28u);
  DecodedReport r{};
  r.id = b[0];
  r.address = static_cast<std::uint32_t>(b[2] << 16 | b[3] << 8 | b[4]);
  // Half a turn is spread over 2^23 counts. 0x1FEF15 is 2092821 counts, which gives about 44.90707
  // degrees; south and west come out negative through signed24.
  r.latitude = signed24(static_cast<std::uint32_t>(b[5] << 16 | b[6] << 8 | b[7])) * 180.0 / 8388608.0;
  r.longitude = signed24(static_cast<std::uint32_t>(b[8] << 16 | b[9] << 8 | b[10])) * 180.0 / 8388608.0;
  // Twelve bits, byte 11 and the high half of byte 12, in steps of 25 ft from -1000 ft. Bytes 0x0F
  // 0x09 give 0x0F0 = 240, so 240 * 25 - 1000 = 5000 ft; the low half of byte 12 holds flags.
  const int altitude = b[11] << 4 | b[12] >> 4;
  r.pressureAltitudeFeet = altitude == 0xFFF ? -1 : altitude * 25 - 1000;
  r.airborne = (b[12] & 0x08) != 0;
  // Speed and vertical speed share byte 15: its high half ends the speed, its low half begins the
  // vertical speed. Bytes 0x07 0xB0 0x01 give 0x07B = 123 knots and 0x001, one step of 64 ft/min.
  r.speedKnots = b[14] << 4 | b[15] >> 4;
  int vertical = (b[15] & 0x0F) << 8 | b[16];
  // The vertical speed is 12-bit two's complement: 0xFFF becomes -1, a descent of 64 ft/min.
  if (vertical & 0x800) vertical -= 0x1000;
  r.verticalSpeedFeetPerMinute = vertical * 64;
  r.trackDegrees = b[17] * 360.0 / 256.0;
  r.emitterCategory = b[18];
  // The eight characters have no terminator, so the length is given explicitly.
  r.callsign.assign(reinterpret_cast<const char*>(b + 19), 8);
  return r;
}

// Takes knots and feet per minute, as the reports show them, and stores metres per second as the
// sample holds them: -1500 ft/min becomes about -7.62 m/s. Altitudes are passed and stored in
// metres.
EfbFeed::AircraftSample aircraft(double latitude, double longitude, double altitudeMetres, double knots,
                                 double track, double feetPerMinute, bool onGround) {
  EfbFeed::AircraftSample sample;
  sample.latitude = latitude;
  sample.longitude = longitude;
  sample.altitudeMsl = altitudeMetres;
  // Keeps the two altitudes 28 m (about 92 ft) apart, so an encoder that picked the wrong one
  // would miss the 12.5 ft tolerance.
  sample.pressureAltitude = altitudeMetres - 28.0;
  sample.groundSpeed = knots / EfbFeed::kKnotsPerMetrePerSecond;
  sample.groundTrack = track;
  sample.verticalSpeed = feetPerMinute / 60.0 / EfbFeed::kFeetPerMetre;
  sample.onGround = onGround;
  return sample;
}

// Degrees per count of a 24-bit coordinate, about 0.0000215, or some 2.4 m of latitude.
constexpr double kLastBit = 180.0 / 8388608.0;

TEST(TrafficFeedGdl90, ATrafficReportReadsBackByTheIcdsRules) {
  struct Case {
    EfbFeed::AircraftSample sample;
    std::uint32_t objectId;
    const char* callsign;
    std::uint8_t emitter;
  };
  // The cases cover both signs of latitude and longitude, a longitude just short of -180, an
  // aircraft on the ground, a climb, a descent that is no multiple of 64 ft/min, and a track just
  // below 360.
  const Case cases[] = {
      {aircraft(47.8123456, 13.0098765, 1030.0, 172.8, 45.0, 0.0, false), 102, "OE-LTV", 3},
      {aircraft(47.7901, 13.0041, 430.0, 15.6, 180.0, 0.0, true), 103, "N172TV", 1},
      {aircraft(-33.9461, -151.1772, 2500.0, 250.0, 359.0, -1500.0, false), 7, "VH-ABC", 1},
      {aircraft(60.5, -179.9999, 300.0, 95.0, 271.4, 640.0, false), 123456, "D-EKTA", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callsign);
    const std::uint32_t address = Gdl90::trafficAddress(c.objectId, 0xF00000);
    Gdl90::Message message;
    Gdl90::encodeTrafficReport(message, c.sample, address, c.callsign, c.emitter);
    const DecodedReport r = decode(message);
    EXPECT_EQ(r.id, 20);
    EXPECT_EQ(message.bytes[1], 0x00) << "no alert, ICAO address";
    EXPECT_EQ(r.address, address);
    // A whole count is allowed, not half of one, because the coordinate may be cut instead of
    // rounded: in the ICD example below, latitude 44.90708 is about 2092821.6 counts and is sent
    // as 2092821.
    EXPECT_LE(std::fabs(r.latitude - c.sample.latitude), kLastBit);
    EXPECT_LE(std::fabs(r.longitude - c.sample.longitude), kLastBit);
    // Here and for the speeds below the tolerance is half a step (25 ft, 1 knot, 64 ft/min), so
    // these values have to be rounded to the nearest step.
    EXPECT_NEAR(r.pressureAltitudeFeet, c.sample.pressureAltitude * EfbFeed::kFeetPerMetre, 12.5);
    EXPECT_EQ(r.airborne, !c.sample.onGround);
    EXPECT_NEAR(r.speedKnots, c.sample.groundSpeed * EfbFeed::kKnotsPerMetrePerSecond, 0.5);
    EXPECT_NEAR(r.verticalSpeedFeetPerMinute, c.sample.verticalSpeed * EfbFeed::kFeetPerMetre * 60.0, 32.0);
    // The track's step is 360/256 degrees, so half a step is 360/512. The remainder keeps a track
    // that rounds up to 0 close to one just under 360.
    EXPECT_LE(std::fabs(std::remainder(r.trackDegrees - c.sample.groundTrack, 360.0)), 360.0 / 512.0 + 1e-9);
    EXPECT_EQ(r.emitterCategory, c.emitter);
    // "OE-LTV" is expected as "OE LTV" and two more spaces: the hyphen turns into a space instead
    // of being dropped.
    std::string expected = c.callsign;
    for (char& ch : expected)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = ' ';
    expected.resize(8, ' ');
    EXPECT_EQ(r.callsign, expected) << "A-Z and 0-9 only, padded with spaces";
  }
}

TEST(TrafficFeedGdl90, TheIcdsTrafficReportExample) {
  // 20 00 AB 45 49 1F EF 15 A8 89 78 0F 09 A9 07 B0 01 20 01 4E 38 32 35 56 20 20 20 00, with the
  // simulator's integrity figures (NIC 11, NACp 11) instead of A9.
  EfbFeed::AircraftSample sample = aircraft(44.90708, -122.99488, 1000.0, 123.0, 45.0, 64.0, false);
  // Replaces the 972 m that the helper derived, since the example encodes exactly 5000 ft.
  sample.pressureAltitude = 5000.0 / EfbFeed::kFeetPerMetre;
  Gdl90::Message message;
  Gdl90::encodeTrafficReport(message, sample, 0xAB4549, "N825V", 1);
  const std::vector<std::uint8_t> expected{0x14, 0x00, 0xAB, 0x45, 0x49, 0x1F, 0xEF, 0x15, 0xA8, 0x89,
                                           0x78, 0x0F, 0x09, 0xBB, 0x07, 0xB0, 0x01, 0x20, 0x01, 0x4E,
                                           0x38, 0x32, 0x35, 0x56, 0x20, 0x20, 0x20, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(message.bytes, message.bytes + message.size), expected);
}

TEST(TrafficFeedGdl90, AddressesAreStableDistinctAndNeverTheOwnships) {
  // Takes the address object 5 would have as the ownship's, so object 5 must be given another one
  // in the loop.
  const std::uint32_t ownship = Gdl90::trafficAddress(5, 0);  // an ownship that one object would hit
  std::set<std::uint32_t> addresses;
  for (std::uint32_t id = 1; id <= 20000; ++id) {
    const std::uint32_t address = Gdl90::trafficAddress(id, ownship);
    EXPECT_EQ(address, Gdl90::trafficAddress(id, ownship));
    EXPECT_LE(address, 0xFFFFFFu);
    EXPECT_NE(address, ownship) << "object " << id;
    addresses.insert(address);
  }
  // A set keeps no duplicates, so the full count proves that object 5's replacement address
  // collides with none of the others either.
  EXPECT_EQ(addresses.size(), 20000u);
}

// Splits at every comma and knows no quotes, so a comma inside a callsign would show up as an
// extra field. Empty text gives no fields.
std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> fields;
  std::stringstream stream{std::string(text)};
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  // getline yields nothing after a final comma: without this line "a,b," would give two fields
  // instead of three, and a report with an empty callsign would seem to lack its last field.
  if (!text.empty() && text.back() == ',') fields.emplace_back();
  return fields;
}

TEST(TrafficFeedXPlane, XTrafficCarriesItsTenFields) {
  EfbFeed::Datagram out;
  XPlaneFeed::encodeTraffic(out, "Tarvik P3D", 11259375,
                            aircraft(47.8123456, -13.0098765, 1030.0, 172.8, 45.0, -512.0, false), "OE,LTV");
  const std::vector<std::string> fields = fieldsOf(out.text());
  ASSERT_EQ(fields.size(), 10u) << out.text();
  EXPECT_EQ(fields[0], "XTRAFFICTarvik P3D");
  EXPECT_EQ(fields[1], "11259375");
  EXPECT_EQ(fields[2], "47.812346");
  EXPECT_EQ(fields[3], "-13.009877");
  // 1030 m is 3379 ft. The pressure altitude, 1002 m, would read 3287, so this field carries the
  // altitude above sea level.
  EXPECT_EQ(fields[4], "3379");  // feet
  EXPECT_EQ(fields[5], "-512");  // ft/min
  EXPECT_EQ(fields[6], "1");     // airborne
  EXPECT_EQ(fields[7], "45.0");
  EXPECT_EQ(fields[8], "172.8");  // knots
  EXPECT_EQ(fields[9], "OELTV") << "no comma in a field";

  out.clear();
  XPlaneFeed::encodeTraffic(out, "Tarvik P3D", 1, aircraft(47.79, 13.0, 430.0, 15.0, 180.0, 0.0, true), "");
  const std::vector<std::string> onGround = fieldsOf(out.text());
  ASSERT_EQ(onGround.size(), 10u) << out.text();
  EXPECT_EQ(onGround[6], "0");
  EXPECT_EQ(onGround[9], "");
}

TEST(TrafficFeedNmea, FlarmTrafficSentenceFromTheOwnshipsPlace) {
  const EfbFeed::AircraftSample ownship = aircraft(47.8, 13.0, 1000.0, 100.0, 90.0, 0.0, false);
  // 0.01 degrees north (1,112 m) and 0.01 degrees east (747 m at 47.8 N), 150 m higher.
  const EfbFeed::AircraftSample traffic = aircraft(47.81, 13.01, 1150.0, 97.2, 225.4, -394.0, false);
  EfbFeed::Datagram out;
  Nmea::appendTrafficReport(out, ownship, traffic, 0xAB4549, false);
  const std::string sentence(out.text());
  ASSERT_GE(sentence.size(), 5u);
  ASSERT_EQ(sentence.substr(sentence.size() - 2), "\r\n");
  const std::size_t star = sentence.rfind('*');
  ASSERT_NE(star, std::string::npos);
  // The checksum covers what lies between '$' and '*', neither included: starting at 1 skips the
  // '$', and star - 1 characters end just before the '*'.
  EXPECT_EQ(std::strtoul(sentence.substr(star + 1, 2).c_str(), nullptr, 16),
            Nmea::checksum(std::string_view(sentence).substr(1, star - 1)));
  // Cut before the '*', so that the last field is compared without the checksum.
  const std::vector<std::string> fields = fieldsOf(sentence.substr(0, star));
  ASSERT_EQ(fields.size(), 12u) << sentence;
  EXPECT_EQ(fields[0], "$PFLAA");
  EXPECT_EQ(fields[1], "0");
  EXPECT_NEAR(std::atof(fields[2].c_str()), 1112.0, 1.0);
  EXPECT_NEAR(std::atof(fields[3].c_str()), 747.0, 1.0);
  EXPECT_EQ(fields[4], "150");
  EXPECT_EQ(fields[5], "1");
  EXPECT_EQ(fields[6], "AB4549");
  EXPECT_EQ(fields[7], "225");
  // The turn rate, left empty.
  EXPECT_EQ(fields[8], "");
  EXPECT_EQ(fields[9], "50");    // m/s
  EXPECT_EQ(fields[10], "-2.0");  // m/s
  EXPECT_EQ(fields[11], "8");     // powered
}

}  // namespace
