// EfbFeedTest: the EFB feeds' encoders against known answers: the GDL 90
// ICD's examples (heartbeat frame, traffic-report field encodings, byte
// stuffing), ForeFlight's published layouts, the NMEA example checksum and
// sentences worked out by hand, the X-Plane texts; and the settings' value
// forms. The encoders are plain functions, tested without the module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/prepar3d_plugin/EfbConfiguration.h"
#include "Tools/prepar3d_plugin/EfbFeed.h"
#include "Tools/prepar3d_plugin/Gdl90.h"
#include "Tools/prepar3d_plugin/Nmea.h"
#include "Tools/prepar3d_plugin/XPlaneFeed.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Marks a value the simulator does not supply. The binary encoders answer it with the field's
// "unknown" pattern, and the text feeds print it as zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the bytes into a vector, so that a whole message is compared at once and a failure prints
// every byte.
Bytes bytesOf(const EfbFeed::Datagram& datagram) { return Bytes(datagram.bytes(), datagram.bytes() + datagram.size()); }
Bytes bytesOf(const Gdl90::Message& message) { return Bytes(message.bytes, message.bytes + message.size); }

Gdl90::Message messageOf(const Bytes& bytes) {
  Gdl90::Message message;
  for (std::uint8_t byte : bytes) message.append(byte);
  return message;
}

/// A frame's message and check sequence, unstuffed, between its flags.
Bytes unframed(const Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(frame.front(), 0x7E);
  EXPECT_EQ(frame.back(), 0x7E);
  Bytes content;
  // Walks the bytes between the two flags. An escape byte is dropped and the byte after it is
  // XORed with 0x20, so 7D 5E becomes 7E and 7D 5D becomes 7D. The check for a stray flag looks at
  // the byte before it is decoded, since a decoded 0x7E is legitimate content.
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    EXPECT_NE(frame[i], 0x7E) << "a flag inside the frame at " << i;
    content.push_back(frame[i] == 0x7D ? static_cast<std::uint8_t>(frame[++i] ^ 0x20) : frame[i]);
  }
  return content;
}

/// The ICD's traffic-report example aircraft, as the simulator would give it.
EfbFeed::AircraftSample icdExampleAircraft() {
  // The sample is in metres and metres per second, so the example's feet, knots and feet per
  // minute are converted here and the encoder has to convert them back. The mean sea level
  // altitude is 1000 m, far from the 5000 ft of pressure altitude, so a report that took the wrong
  // one would show it.
  EfbFeed::AircraftSample sample;
  sample.latitude = 44.90708;
  sample.longitude = -122.99488;
  sample.pressureAltitude = 5000.0 / EfbFeed::kFeetPerMetre;
  sample.altitudeMsl = 1000.0;
  sample.groundTrack = 45.0;
  sample.groundSpeed = 123.0 / EfbFeed::kKnotsPerMetrePerSecond;
  // 64 ft/min is divided by 60 for feet per second, then by feet per metre. It is one unit of the
  // report's vertical speed field, which therefore reads 0x001.
  sample.verticalSpeed = 64.0 / 60.0 / EfbFeed::kFeetPerMetre;
  return sample;
}

// ---------------------------------------------------------------------------
// GDL90 framing
// ---------------------------------------------------------------------------

TEST(Gdl90Framing, TheIcdHeartbeatExampleIsTheKnownAnswer) {
  const Bytes heartbeat = {0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02};
  // The check sequence is a 16-bit number sent low byte first: 0x8BB3 appears in the frame below
  // as B3 8B, just before the closing flag.
  EXPECT_EQ(Gdl90::frameCheckSequence(heartbeat.data(), heartbeat.size()), 0x8BB3);
  EfbFeed::Datagram datagram;
  Gdl90::appendFrame(datagram, messageOf(heartbeat));
  EXPECT_EQ(bytesOf(datagram), (Bytes{0x7E, 0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02, 0xB3, 0x8B, 0x7E}));
}

TEST(Gdl90Framing, FlagAndEscapeBytesAreStuffedAfterTheCheckSequenceIsTaken) {
  struct Case {
    Bytes message;
    Bytes stuffedBody;  // the frame without its flags and check sequence
  };
  // Each message byte of 0x7E or 0x7D grows to two bytes, 0x7D and the original XOR 0x20. The last
  // row holds the bytes that occur as second halves of such pairs; without a 0x7D before them they
  // must pass unchanged.
  const Case cases[] = {
      {{0x7E}, {0x7D, 0x5E}},                          // the ICD's flag example
      {{0x7D}, {0x7D, 0x5D}},                          // and its escape example
      {{0x01, 0x7E, 0x7D, 0x02}, {0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x02}},
      {{0x5E, 0x5D, 0x20}, {0x5E, 0x5D, 0x20}},        // look-alikes stay as they are
  };
  for (const Case& c : cases) {
    EfbFeed::Datagram datagram;
    Gdl90::appendFrame(datagram, messageOf(c.message));
    const Bytes frame = bytesOf(datagram);
    // Two flags and at least two check bytes surround the body. The test stops here when the frame
    // is shorter, because the iterator range below would otherwise run past its end.
    ASSERT_GE(frame.size(), c.stuffedBody.size() + 4);
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 1 + static_cast<std::ptrdiff_t>(c.stuffedBody.size())),
              c.stuffedBody);
    const Bytes content = unframed(frame);
    ASSERT_EQ(content.size(), c.message.size() + 2);
    EXPECT_EQ(Bytes(content.begin(), content.end() - 2), c.message);
    // The check sequence is computed over the plain message, not the stuffed bytes, so a receiver
    // has to unstuff first and verify afterwards. Its low byte comes first.
    const std::uint16_t check = Gdl90::frameCheckSequence(c.message.data(), c.message.size());
    EXPECT_EQ(content[content.size() - 2], check & 0xFF);
    EXPECT_EQ(content[content.size() - 1], check >> 8);
  }
}

TEST(Gdl90Framing, AStuffedCheckSequenceIsStillReadBack) {
  // Search a message whose check sequence holds a flag or escape byte, so
  // that the stuffing of the check sequence itself is exercised.
  for (unsigned value = 0; value < 65536; ++value) {
    // A fixed first byte followed by the counter's high and low byte gives 65536 different
    // messages to search.
    const Bytes message = {0x00, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    const std::uint16_t check = Gdl90::frameCheckSequence(message.data(), message.size());
    const bool needsStuffing = (check & 0xFF) == 0x7E || (check & 0xFF) == 0x7D || (check >> 8) == 0x7E ||
                               (check >> 8) == 0x7D;
    if (!needsStuffing) continue;
    EfbFeed::Datagram datagram;
    Gdl90::appendFrame(datagram, messageOf(message));
    const Bytes content = unframed(bytesOf(datagram));
    ASSERT_EQ(content.size(), 5u);
    // The shift binds tighter than the OR, so this joins the low byte at index 3 with the high
    // byte at index 4. The indexes are valid because the size of 5, three message bytes and two
    // check bytes, was asserted just before.
    EXPECT_EQ(content[3] | content[4] << 8, check);
    // One match is enough; the failure after the loop is reached only when no message in the whole
    // range qualifies.
    return;
  }
  FAIL() << "no message with a check sequence to stuff";
}

// ---------------------------------------------------------------------------
// GDL90 messages
// ---------------------------------------------------------------------------

TEST(Gdl90Messages, TheIcdTrafficExampleFieldsComeOutInTheOwnshipReport) {
  EfbFeed::AircraftSample sample = icdExampleAircraft();
  Gdl90::Message message;
  // The callsign goes in as lower case and comes out as upper case, padded with spaces to eight
  // characters. The other fields can be worked out too: (5000 + 1000) / 25 is 0x0F0 for the
  // altitude, 123 knots is 0x07B, and a track of 45 degrees is 32 of 256 steps, 0x20.
  Gdl90::encodeOwnshipReport(message, sample, 0xAB4549, "n825v");
  // The ICD's example traffic report, 20 00 AB 45 49 1F EF 15 A8 89 78 0F 09
  // A9 07 B0 01 20 01 4E 38 32 35 56 20 20 20 00, with the ownship's ID and
  // the simulator's integrity figures (NIC 11, NACp 11) instead of A9.
  EXPECT_EQ(bytesOf(message), (Bytes{0x0A, 0x00, 0xAB, 0x45, 0x49, 0x1F, 0xEF, 0x15, 0xA8, 0x89, 0x78, 0x0F, 0x09, 0xBB,
                                     0x07, 0xB0, 0x01, 0x20, 0x01, 0x4E, 0x38, 0x32, 0x35, 0x56, 0x20, 0x20, 0x20, 0x00}));
  sample.onGround = true;
  sample.pressureAltitude = kNaN;
  sample.verticalSpeed = kNaN;
  sample.groundSpeed = kNaN;
  // Encodes into the message that already holds the first report, so the size of 28 asserted below
  // also shows that the encoder starts over instead of appending. The callsign's hyphen becomes a
  // space and the text is cut to eight characters.
  Gdl90::encodeOwnshipReport(message, sample, 0xAB4549, "TOO-LONG-CALLSIGN");
  const Bytes report = bytesOf(message);
  ASSERT_EQ(report.size(), 28u);
  EXPECT_EQ(report[11], 0xFF);                       // pressure altitude 0xFFF ...
  // This byte is shared: its high nibble ends the 12-bit altitude and its low nibble holds the
  // status flags. In the air the low nibble was 9; on the ground it is 1.
  EXPECT_EQ(report[12], 0xF1);                       // ... on the ground, true track
  EXPECT_EQ(report[14], 0xFF);                       // no horizontal speed: 0xFFF ...
  // Also a shared byte: the high nibble F ends the speed's 0xFFF, and the low nibble 8 starts the
  // vertical speed's 0x800, which the next byte completes.
  EXPECT_EQ(report[15], 0xF8);                       // ... vertical speed unknown: 0x800
  EXPECT_EQ(report[16], 0x00);
  EXPECT_EQ(std::string(report.begin() + 19, report.begin() + 27), "TOO LONG");
}

TEST(Gdl90Messages, LatitudeLongitudeAndAltitudeEncodings) {
  struct AngleCase {
    double degrees;
    std::uint32_t encoded;
  };
  // One unit is 180 / 2^23 degrees and negative angles are two's complement in 24 bits, so 90
  // degrees is 2^22 = 0x400000 and minus one unit is 0xFFFFFF. Plus and minus 180 degrees share
  // the pattern 0x800000. The row with 0.999 of a unit gives 0, which shows the truncation.
  const AngleCase angles[] = {
      {44.90708, 0x1FEF15},   // the ICD's example: 2092821.3 units, truncated
      {-122.99488, 0xA88978}, // -5731976.97 units truncated toward zero, not rounded to ...77
      {0.0, 0x000000},       {90.0, 0x400000},     {-90.0, 0xC00000},
      {180.0, 0x800000},     {-180.0, 0x800000},   {179.99999, 0x7FFFFF},
      {180.0 / 8388608.0 * 0.999, 0x000000},       {-180.0 / 8388608.0, 0xFFFFFF},
  };
  for (const AngleCase& c : angles) EXPECT_EQ(Gdl90::encodeAngle24(c.degrees), c.encoded) << c.degrees;

  struct AltitudeCase {
    double feet;
    std::uint16_t encoded;
  };
  // Altitude counts in steps of 25 ft from -1000 ft, rounded to the nearest: 12.4 ft is step
  // 40.496, so 40 (0x028), and 12.6 ft is step 40.504, so 41 (0x029). Values outside the range
  // stop at 0x000 and 0xFFE, because 0xFFF is kept for an unknown altitude.
  const AltitudeCase altitudes[] = {
      {5000, 0x0F0}, {-1000, 0x000}, {-1300, 0x000}, {0, 0x028},  {12.4, 0x028},
      {12.6, 0x029}, {101350, 0xFFE}, {200000, 0xFFE}, {kNaN, 0xFFF},
  };
  for (const AltitudeCase& c : altitudes) EXPECT_EQ(Gdl90::encodePressureAltitude(c.feet), c.encoded) << c.feet;
}

TEST(Gdl90Messages, HeartbeatCarriesValidityUtcAndTheSeventeenBitTimeStamp) {
  struct Case {
    double unixSeconds;
    bool positionValid;
    Bytes expected;
  };
  const double midnight = 1798070400.0;  // 2026-12-24 00:00:00 UTC
  // The time stamp is the count of whole seconds since midnight UTC, low byte first: 53467 is
  // 0xD0DB, sent as DB D0, and the .9 in the second row is dropped. An invalid position clears
  // 0x80 in the first status byte. Only 16 bits fit in the two time bytes, so the seventeenth
  // moves to 0x80 of the second status byte.
  const Case cases[] = {
      {midnight + 53467, true, {0x00, 0x81, 0x01, 0xDB, 0xD0, 0x00, 0x00}},
      {midnight + 53467.9, false, {0x00, 0x01, 0x01, 0xDB, 0xD0, 0x00, 0x00}},
      {midnight + 86399, true, {0x00, 0x81, 0x81, 0x7F, 0x51, 0x00, 0x00}},  // 0x1517F: bit 16 in status 2
      {0.0, false, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},               // no time: UTC not OK
  };
  for (const Case& c : cases) {
    Gdl90::Message message;
    Gdl90::encodeHeartbeat(message, c.unixSeconds, c.positionValid);
    EXPECT_EQ(bytesOf(message), c.expected) << c.unixSeconds;
  }
}

TEST(Gdl90Messages, GeometricAltitudeIsInFiveFootUnitsWithAnUnknownFigureOfMerit) {
  EfbFeed::AircraftSample sample;
  Gdl90::Message message;
  sample.altitudeMsl = 1000.0;  // 3280.84 ft: 656 units
  Gdl90::encodeOwnshipGeometricAltitude(message, sample);
  EXPECT_EQ(bytesOf(message), (Bytes{0x0B, 0x02, 0x90, 0x7F, 0xFF}));
  // -100 m is -328.08 ft, or -65.6 units, which rounds to -66 and is sent as the two's complement
  // 0xFFBE, high byte first.
  sample.altitudeMsl = -100.0;  // below sea level: -66 units
  Gdl90::encodeOwnshipGeometricAltitude(message, sample);
  EXPECT_EQ(bytesOf(message), (Bytes{0x0B, 0xFF, 0xBE, 0x7F, 0xFF}));
}

TEST(Gdl90Messages, ForeFlightIdAndAhrsFollowThePublishedLayouts) {
  Gdl90::Message message;
  // Both names have fixed widths: the short one is filled up with zero bytes to 8, the long one is
  // cut to 16. With three leading bytes, an eight-byte number and four closing bytes this makes 3
  // + 8 + 8 + 16 + 4 = 39.
  Gdl90::encodeForeFlightId(message, 0xFFFFFFFFFFFFFFFFull, "Tarvik", "Tarvik Bridge P3D with a long name");
  const Bytes id = bytesOf(message);
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 3), (Bytes{0x65, 0x00, 0x01}));
  EXPECT_EQ(Bytes(id.begin() + 3, id.begin() + 11), Bytes(8, 0xFF));
  // The length is given explicitly because the expected text ends in zero bytes; without it the
  // string would stop at the first of them and hold six characters.
  EXPECT_EQ(std::string(id.begin() + 11, id.begin() + 19), std::string("Tarvik\0\0", 8));
  EXPECT_EQ(std::string(id.begin() + 19, id.begin() + 35), "Tarvik Bridge P3");
  EXPECT_EQ(Bytes(id.begin() + 35, id.end()), (Bytes{0x00, 0x00, 0x00, 0x01}));  // geometric altitude is MSL

  struct AhrsCase {
    double roll, pitch, heading, trueAirspeedKnots, indicatedKnots;
    Bytes expected;
  };
  // Angles are in tenths of a degree, high byte first: a roll of 10.5 is 105 = 0x0069 and a pitch
  // of -5 is -50 = 0xFFCE. Heading is brought into 0 to 359.9, so 359.96 rounds to 3600 and wraps
  // to 0, and -90 becomes 2700 = 0x0A8C. Unknown roll and pitch read 0x7FFF; unknown heading and
  // speeds read 0xFFFF.
  const AhrsCase cases[] = {
      {10.5, -5.0, 90.0, 100.0, kNaN, {0x65, 0x01, 0x00, 0x69, 0xFF, 0xCE, 0x03, 0x84, 0xFF, 0xFF, 0x00, 0x64}},
      {-180.0, 2.5, 359.96, 0.0, 95.0, {0x65, 0x01, 0xF8, 0xF8, 0x00, 0x19, 0x00, 0x00, 0x00, 0x5F, 0x00, 0x00}},
      {kNaN, kNaN, kNaN, kNaN, kNaN, {0x65, 0x01, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0.0, 0.0, -90.0, 0.0, kNaN, {0x65, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x8C, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (const AhrsCase& c : cases) {
    EfbFeed::AircraftSample sample;
    sample.roll = c.roll;
    sample.pitch = c.pitch;
    sample.trueHeading = c.heading;
    // True airspeed travels in the sample in metres per second, whereas indicated airspeed is a
    // separate argument already in knots. In the message the indicated one comes first.
    sample.trueAirspeed = c.trueAirspeedKnots / EfbFeed::kKnotsPerMetrePerSecond;
    Gdl90::encodeForeFlightAhrs(message, sample, c.indicatedKnots);
    EXPECT_EQ(bytesOf(message), c.expected) << c.roll << " " << c.heading;
  }
}

TEST(Gdl90Discovery, AnnouncementsAreReadWhateverTheAppAndMalformedOnesAreRefused) {
  struct Case {
    std::string_view datagram;
    bool accepted;
    std::string_view appName;
    std::uint16_t port;
  };
  // Key order, spaces and additional members do not matter, and a missing app name is accepted as
  // empty. The port decides: it must be a number from 1 to 65535 inside the GDL90 object, so a
  // quoted number, a port outside that object and a text that breaks off are refused. A long name
  // is cut to 31 characters, not refused.
  const Case cases[] = {
      {R"({"App":"ForeFlight","GDL90":{"port":4000}})", true, "ForeFlight", 4000},
      {R"({ "GDL90" : { "port" : 4001 } , "App" : "Garmin Pilot" })", true, "Garmin Pilot", 4001},
      {R"({"App":"SkyDemon","GDL90":{"other":1,"port":43211}})", true, "SkyDemon", 43211},
      {R"({"GDL90":{"port":4000}})", true, "", 4000},
      {R"({"App":"ForeFlight"})", false, "", 0},
      {R"({"App":"X","GDL90":{"port":0}})", false, "", 0},
      {R"({"App":"X","GDL90":{"port":70000}})", false, "", 0},
      {R"({"App":"X","GDL90":{"port":"4000"}})", false, "", 0},
      {R"({"App":"X","GDL90":{},"port":4000})", false, "", 0},
      {R"({"App":"X","GDL90":{"port":)", false, "", 0},
      {R"({"App":"X","GDL90":4000})", false, "", 0},
      {"", false, "", 0},
      {"\x7E\x00\x81\x41", false, "", 0},
      {R"({"App":"A name far longer than thirty-one bytes","GDL90":{"port":4000}})", true,
       "A name far longer than thirty-o", 4000},
  };
  for (const Case& c : cases) {
    Gdl90::AppAnnouncement announcement;
    EXPECT_EQ(Gdl90::parseAppAnnouncement(c.datagram, announcement), c.accepted) << c.datagram;
    // For a refused datagram only the result is checked; nothing is expected of the announcement's
    // fields.
    if (!c.accepted) continue;
    EXPECT_EQ(std::string_view(announcement.appName), c.appName);
    EXPECT_EQ(announcement.port, c.port);
  }
}

// ---------------------------------------------------------------------------
// The text feeds
// ---------------------------------------------------------------------------

TEST(EfbFeedNumbers, FixedDecimalsAreSpelledTheSameEverywhere) {
  struct Case {
    double value;
    int decimals;
    std::string_view text;
  };
  // Rounding goes to the nearest last digit, with 1234.5 going up to 1235, and zero decimals leave
  // out the point. A small negative that rounds to zero loses its sign, so -0.04 reads "0.0". NaN
  // and a number as large as 1e300 are written as zero, so a field always holds a plain number.
  const Case cases[] = {
      {-80.11, 6, "-80.110000"}, {359.04999, 1, "359.0"}, {0.05, 1, "0.1"},  {-0.04, 1, "0.0"},
      {1234.5, 0, "1235"},       {7.0, 2, "7.00"},        {kNaN, 1, "0.0"},  {1e300, 2, "0.00"},
      {-122.994880, 6, "-122.994880"},
  };
  for (const Case& c : cases) {
    EfbFeed::Datagram datagram;
    EfbFeed::appendFixed(datagram, c.value, c.decimals);
    EXPECT_EQ(datagram.text(), c.text) << c.value;
  }
}

TEST(EfbFeedNumbers, UtcFieldsOfTimesAroundLeapDaysAndMidnight) {
  struct Case {
    double unixSeconds;
    EfbFeed::UtcTime expected;
  };
  // The second row is the last second of 29 February 2000, a leap day in a year divisible by 100
  // that is a leap year because 400 divides it. The third shows the fraction .25 coming out as 25
  // centiseconds.
  const Case cases[] = {
      {0.0, {1970, 1, 1, 0, 0, 0, 0}},
      {951868799.0, {2000, 2, 29, 23, 59, 59, 0}},
      {1798139107.25, {2026, 12, 24, 19, 5, 7, 25}},
  };
  for (const Case& c : cases) {
    const EfbFeed::UtcTime t = EfbFeed::utcTimeOf(c.unixSeconds);
    // Both times are flattened into lists of numbers, so one comparison covers all seven fields
    // and a failure prints them side by side.
    EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.centisecond}),
              (std::vector<int>{c.expected.year, c.expected.month, c.expected.day, c.expected.hour, c.expected.minute,
                                c.expected.second, c.expected.centisecond}))
        << c.unixSeconds;
  }
}

TEST(EfbFeedSamples, NoPositionAtZeroZeroOrOutOfRange) {
  struct Case {
    double latitude, longitude;
    bool usable;
  };
  // A zero in one coordinate is a real place on the equator or the prime meridian and stays
  // usable; only both zeros together count as no position. NaN, infinity, a latitude beyond 90 and
  // a longitude beyond 180 degrees are refused in either sign.
  const Case cases[] = {{47.8, 13.0, true}, {0.0, 13.0, true}, {0.0, 0.0, false}, {kNaN, 13.0, false},
                        {47.8, INFINITY, false}, {91.0, 13.0, false}, {-47.8, -181.0, false}};
  for (const Case& c : cases) {
    EfbFeed::AircraftSample sample;
    sample.latitude = c.latitude;
    sample.longitude = c.longitude;
    EXPECT_EQ(EfbFeed::hasUsablePosition(sample), c.usable) << c.latitude << "," << c.longitude;
  }
}

TEST(XPlaneTexts, PositionAndBothAttitudeForms) {
  EfbFeed::AircraftSample sample;
  sample.longitude = -80.11;
  sample.latitude = 34.55;
  sample.altitudeMsl = 1200.08;
  // A negative track is turned into the range from 0 to 360: -0.94 becomes 359.06 and is printed
  // as 359.1.
  sample.groundTrack = -0.94;
  sample.groundSpeed = 55.56;
  // Rounded to one decimal this would be 360.0; the texts below expect it to wrap to 0.0.
  sample.trueHeading = 359.97;
  sample.pitch = 2.46;
  sample.roll = -10.0;
  EfbFeed::Datagram datagram;
  // Commas separate the fields of this text, so the one in the simulator's name is removed; left
  // in, it would shift every value after it. Longitude comes before latitude, the reverse of the
  // order in the NMEA sentences.
  XPlaneFeed::encodePosition(datagram, "My, Sim", sample);
  EXPECT_EQ(datagram.text(), "XGPSMy Sim,-80.110000,34.550000,1200.1,359.1,55.6");
  datagram.clear();
  XPlaneFeed::encodeAttitude(datagram, "My Sim", sample, XPlaneFeed::AttitudeForm::short3);
  EXPECT_EQ(datagram.text(), "XATTMy Sim,0.0,2.5,-10.0");
  datagram.clear();
  // The long form keeps the three angles of the short one and adds nine values with two decimals.
  // The sample sets nothing for those, and the eleventh value of the twelve is expected as 1.00
  // while the other added ones are 0.00.
  XPlaneFeed::encodeAttitude(datagram, "My Sim", sample, XPlaneFeed::AttitudeForm::long12);
  EXPECT_EQ(datagram.text(), "XATTMy Sim,0.0,2.5,-10.0,0.00,0.00,0.00,0.00,0.00,0.00,0.00,1.00,0.00");
}

TEST(NmeaSentences, TheChecksumOfTheWellKnownExample) {
  // The argument is the sentence body alone, without the leading dollar sign and the closing
  // asterisk, since neither takes part in the checksum, an XOR over the characters between them.
  EXPECT_EQ(Nmea::checksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 0x47);
}

TEST(NmeaSentences, RecommendedMinimumAndFixDataOfWorkedSamples) {
  struct Case {
    double unixSeconds, latitude, longitude, altitude, knots, track;
    std::string_view rmc, gga;
  };
  // Angles are whole degrees followed by minutes with four decimals: 47.79333 is 47 degrees and
  // 0.79333 x 60 = 47.6 minutes, so 4747.6000, with the sign moved to the letter N or S. Longitude
  // has three digits of degrees. The date is day, month, year, and a track of 360 is written as
  // 0.0.
  const Case cases[] = {
      {1798139107.25, 47.793333333333333, 13.004333333333333, 430.0, 100.0, 270.0,
       "$GPRMC,190507.25,A,4747.6000,N,01300.2600,E,100.0,270.0,241226,,,A*56\r\n",
       "$GPGGA,190507.25,4747.6000,N,01300.2600,E,1,12,1.0,430.0,M,0.0,M,,*54\r\n"},
      // Minutes that round up carry into the degrees instead of reading 60.
      {951868799.0, -33.9999999999, -118.9999999999, 0.0, 0.0, 360.0,
       "$GPRMC,235959.00,A,3400.0000,S,11900.0000,W,0.0,0.0,290200,,,A*57\r\n", ""},
  };
  for (const Case& c : cases) {
    EfbFeed::AircraftSample sample;
    sample.unixSeconds = c.unixSeconds;
    sample.latitude = c.latitude;
    sample.longitude = c.longitude;
    sample.altitudeMsl = c.altitude;
    sample.groundSpeed = c.knots / EfbFeed::kKnotsPerMetrePerSecond;
    sample.groundTrack = c.track;
    EfbFeed::Datagram datagram;
    Nmea::appendRecommendedMinimum(datagram, sample);
    EXPECT_EQ(datagram.text(), c.rmc);
    // A row may leave the second sentence out; then only the first is checked.
    if (c.gga.empty()) continue;
    // Empties the datagram so that the next comparison sees the second sentence alone.
    datagram.clear();
    Nmea::appendFixData(datagram, sample);
    EXPECT_EQ(datagram.text(), c.gga);
  }
}

TEST(EfbDatagram, WritesBeyondTheCapacityAreDroppedAndMarked) {
  EfbFeed::Datagram datagram;
  // Filling to exactly the capacity is still allowed; the mark appears only with the first byte
  // that does not fit. That byte is dropped and the size stays at the capacity, so a caller has to
  // ask for the mark to learn that the content is incomplete.
  for (std::size_t i = 0; i < EfbFeed::Datagram::kCapacity; ++i) datagram.append('x');
  EXPECT_FALSE(datagram.overflowed());
  datagram.append('y');
  EXPECT_TRUE(datagram.overflowed());
  EXPECT_EQ(datagram.size(), EfbFeed::Datagram::kCapacity);
  // Clearing removes the mark along with the bytes, so a datagram that overflowed can be used
  // again.
  datagram.clear();
  EXPECT_EQ(datagram.size(), 0u);
  EXPECT_FALSE(datagram.overflowed());
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

TEST(EfbSettings, TargetListsAndTheirFeeds) {
  using EfbConfiguration::kAllFeeds;
  using EfbConfiguration::kFeedGdl90;
  using EfbConfiguration::kFeedNmea;
  using EfbConfiguration::kFeedXPlane;
  struct Case {
    std::string_view text;
    bool accepted;
    std::vector<std::pair<std::string, unsigned>> targets;
  };
  // Entries are split at commas and at spaces alike, so "a  b ,c" gives three hosts. A slash
  // introduces feeds joined by plus signs, read without regard to case; without a slash a host
  // gets all feeds. A slash with nothing after it, an unknown feed or a missing host refuses the
  // whole list.
  const Case cases[] = {
      {"192.168.1.20", true, {{"192.168.1.20", kAllFeeds}}},
      {"192.168.1.20/gdl90+xplane, ipad.local/NMEA", true,
       {{"192.168.1.20", kFeedGdl90 | kFeedXPlane}, {"ipad.local", kFeedNmea}}},
      {"  a  b ,c ", true, {{"a", kAllFeeds}, {"b", kAllFeeds}, {"c", kAllFeeds}}},
      {"", true, {}},
      {"host/", false, {}},
      {"host/gdl91", false, {}},
      {"/gdl90", false, {}},
  };
  for (const Case& c : cases) {
    // Starting with one entry makes both outcomes visible: an accepted list must replace it, not
    // add to it, and a refused one must leave it as it was.
    std::vector<EfbConfiguration::Target> targets{{"kept", kFeedNmea}};
    EXPECT_EQ(EfbConfiguration::parseTargets(c.text, targets), c.accepted) << c.text;
    if (!c.accepted) {
      ASSERT_EQ(targets.size(), 1u);  // a list that cannot be read changes nothing
      EXPECT_EQ(targets[0].host, "kept");
      continue;
    }
    // Turns the targets into pairs of host and feed bits, the form in which the table states them,
    // so that number, order and content are compared together.
    std::vector<std::pair<std::string, unsigned>> parsed;
    for (const auto& target : targets) parsed.emplace_back(target.host, target.feeds);
    EXPECT_EQ(parsed, c.targets) << c.text;
  }
  EXPECT_EQ(EfbConfiguration::feedNames(kFeedGdl90 | kFeedNmea), "gdl90+nmea");
}

TEST(EfbSettings, TheEnvironmentOverridesAndABadValueKeepsItsDefault) {
  // Good and bad values are mixed in one pass, so the test also shows that a refused value does
  // not keep the others from being applied. The table is static, which lets the lookup below use
  // it without a capture and return pointers that stay valid.
  static const std::pair<const char*, const char*> kVariables[] = {
      {"TARVIK_EFB_GDL90_PORT", "4444"},  {"TARVIK_EFB_XATT_FORM", "long"}, {"TARVIK_EFB_NMEA_SERVER", "on"},
      {"TARVIK_EFB_OWNSHIP_RATE", "50"},  {"TARVIK_EFB_BROADCAST", "maybe"}, {"TARVIK_EFB_TARGETS", "127.0.0.1/xplane"},
      {"TARVIK_EFB_CALLSIGN", " N825V "},
  };
  // Stands in for the process environment, so the test neither depends on nor changes real
  // variables. As with getenv, a null pointer means that the variable is not set.
  const EfbConfiguration::EnvironmentLookup lookup = [](const char* name) -> const char* {
    for (const auto& [variable, value] : kVariables)
      if (std::string_view(variable) == name) return value;
    return nullptr;
  };
  EfbConfiguration::Settings settings;
  std::string problems;
  EfbConfiguration::applyEnvironment(settings, lookup, problems);
  EXPECT_EQ(settings.gdl90Port, 4444);
  EXPECT_EQ(settings.attitudeForm, XPlaneFeed::AttitudeForm::long12);
  EXPECT_TRUE(settings.nmeaServer);
  // The 50 is refused and the default of 5 stays; the value is not limited to the nearest allowed
  // one.
  EXPECT_EQ(settings.ownshipRate, 5);
  EXPECT_FALSE(settings.broadcast);
  ASSERT_EQ(settings.targets.size(), 1u);
  EXPECT_EQ(settings.targets[0].feeds, EfbConfiguration::kFeedXPlane);
  // The spaces around the value are trimmed.
  EXPECT_EQ(settings.callsign, "N825V");
  // The report quotes the variable together with the refused text, so a user can find the setting
  // to correct. Both bad values must be in it, which shows that reading goes on after the first.
  EXPECT_NE(problems.find("TARVIK_EFB_OWNSHIP_RATE=\"50\""), std::string::npos) << problems;
  EXPECT_NE(problems.find("TARVIK_EFB_BROADCAST=\"maybe\""), std::string::npos) << problems;
  // The defaults a pilot can live with.
  const EfbConfiguration::Settings defaults;
  // Fresh settings send GDL90 and listen for apps, but neither broadcast nor open the NMEA server,
  // and they name no targets; a feed then goes only to apps that announce themselves until
  // something is configured.
  EXPECT_TRUE(defaults.gdl90 && defaults.discovery);
  EXPECT_FALSE(defaults.broadcast || defaults.nmeaServer);
  EXPECT_TRUE(defaults.targets.empty());
}

}  // namespace
