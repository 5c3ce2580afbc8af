// FlightModelTest: the steady flight and the demo circuit go where their
// speed and track take them, a replay plays its CSV rows one per request,
// and simulation variables come out in the units asked for.
#include "Tools/simulator/FlightModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <optional>
#include <ostream>
#include <string>

namespace {

// Radians in one degree: multiply by it to get radians, divide by it to get degrees.
constexpr double kDegrees = std::numbers::pi / 180.0;

// The haversine formula, which stays exact for the few metres between two close states, where an
// arc cosine of nearly 1 would lose its digits. The longitude difference needs no wrapping:
// -359.998 degrees gives the same squared sine of the half angle as 0.002.
double greatCircleMeters(const AircraftState& a, const AircraftState& b) {
  const double dLat = (b.latitude - a.latitude) * kDegrees;
  const double dLon = (b.longitude - a.longitude) * kDegrees;
  const double h = std::pow(std::sin(dLat / 2), 2) +
                   std::cos(a.latitude * kDegrees) * std::cos(b.latitude * kDegrees) * std::pow(std::sin(dLon / 2), 2);
  return 2 * kEarthRadiusMeters * std::asin(std::sqrt(h));
}

// The initial bearing at a towards b, from -180 to 180 degrees: due west comes out as -90, not
// 270. Compare it with a track only through angleBetween().
double bearingDegrees(const AircraftState& a, const AircraftState& b) {
  const double lat1 = a.latitude * kDegrees, lat2 = b.latitude * kDegrees;
  const double dLon = (b.longitude - a.longitude) * kDegrees;
  const double y = std::sin(dLon) * std::cos(lat2);
  const double x = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dLon);
  return std::atan2(y, x) / kDegrees;
}

// The smaller angle between two directions, from 0 to 180 degrees: 359 and 1 are 2 apart, and -90
// and 270 are the same.
double angleBetween(double a, double b) { return std::abs(std::remainder(a - b, 360.0)); }

struct FlightCase {
  const char* name;
  double latitude, longitude, groundTrack, groundSpeed;
};

// GoogleTest finds this function through the type's namespace and prints the case's name in its
// messages; without it, it would show the raw bytes of the struct.
void PrintTo(const FlightCase& c, std::ostream* out) { *out << c.name; }

class SteadyFlightTest : public testing::TestWithParam<FlightCase> {};

TEST_P(SteadyFlightTest, FliesAtItsSpeedAlongItsTrack) {
  const FlightCase& c = GetParam();
  SteadyFlight::Settings settings;
  settings.latitude = c.latitude;
  settings.longitude = c.longitude;
  settings.groundTrack = c.groundTrack;
  settings.groundSpeed = c.groundSpeed;
  const SteadyFlight flight(settings);

  const AircraftState start = flight.stateAt(0);
  EXPECT_DOUBLE_EQ(start.latitude, c.latitude);
  // Compared as an angle, so that a longitude written on the other side of the date line would
  // still count as the same.
  EXPECT_NEAR(angleBetween(start.longitude, c.longitude), 0, 1e-12);
  // A time before the start gives the starting position; the flight is not extended backwards.
  EXPECT_EQ(flight.stateAt(-5).latitude, start.latitude);

  // Two states one second apart, so the metres between them are the speed in metres per second.
  // The late times show that no error builds up over ten minutes.
  for (double t : {1.0, 30.0, 600.0}) {
    SCOPED_TRACE(t);
    const AircraftState before = flight.stateAt(t - 1);
    const AircraftState after = flight.stateAt(t);
    EXPECT_NEAR(greatCircleMeters(before, after), c.groundSpeed, c.groundSpeed * 1e-6);
    // The track is held at every moment, as on a line of constant bearing. On a great circle the
    // bearing would drift: for the Alps case by more than half a degree within ten minutes.
    EXPECT_LT(angleBetween(bearingDegrees(before, after), c.groundTrack), 1e-3);
    // Longitudes lie in a half-open range: 180 itself must be given as -180.
    EXPECT_GE(after.longitude, -180.0);
    EXPECT_LT(after.longitude, 180.0);
    EXPECT_EQ(after.title, settings.title);
    EXPECT_EQ(after.gpsAltitude, settings.gpsAltitude);
    EXPECT_EQ(after.groundSpeed, c.groundSpeed);
    EXPECT_EQ(after.groundTrack, c.groundTrack);
    EXPECT_EQ(after.pitch, settings.pitch);
    EXPECT_EQ(after.bank, settings.bank);
  }
}

// The directions run along the equator, along meridians, over the date line and diagonally in both
// hemispheres. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tracks, SteadyFlightTest,
                         testing::Values(FlightCase{"Alps", 47.26, 11.34, 68.0, 110.0},
                                         FlightCase{"NorthOnEquator", 0.0, 0.0, 0.0, 100.0},
                                         FlightCase{"EastOverDateLine", 0.0, 179.999, 90.0, 200.0},
                                         FlightCase{"WestFromSydney", -33.9, 151.2, 270.0, 80.0},
                                         FlightCase{"SouthFromNorway", 60.0, 10.0, 180.0, 120.0},
                                         FlightCase{"SouthEast", 10.0, 20.0, 135.0, 150.0}),
                         [](const testing::TestParamInfo<FlightCase>& info) { return std::string(info.param.name); });

TEST(SteadyFlightTest, CrossingTheDateLineWrapsTheLongitude) {
  SteadyFlight::Settings settings;
  settings.latitude = 0;
  settings.longitude = 179.99;
  settings.groundTrack = 90;
  settings.groundSpeed = 100;
  const double later = SteadyFlight(settings).stateAt(60).longitude;  // 6 km east: about 0.054 degrees
  // The start plus the distance flown, less a full turn: 179.99 + d - 360 is the same as -179.99 +
  // d - 0.02. With d about 0.054 the result is about -179.956.
  EXPECT_NEAR(later, -179.99 + 6000 / (kEarthRadiusMeters * kDegrees) - 0.02, 1e-6);
}

// ---------------------------------------------------------------------------
// The demo circuit
// ---------------------------------------------------------------------------

TEST(CircuitFlightTest, EveryTenthOfASecondAgreesWithTheMovement) {
  // Walks through one circuit in steps of 0.1 s and compares each state with the one before, so
  // position, speed, track, bank and altitude must agree with each other and not with a stored
  // table. The checks are ASSERTs because the loop runs at least 2,400 times: the first bad step
  // ends it instead of flooding the output.
  const CircuitFlight flight;
  const double period = flight.periodSeconds();
  ASSERT_GT(period, 240.0);
  ASSERT_LT(period, 900.0);
  constexpr double step = 0.1;  // the bridge's period
  for (double t = step; t < period; t += step) {
    SCOPED_TRACE(t);
    const AircraftState before = flight.stateAt(t - step), after = flight.stateAt(t);
    const double flown = greatCircleMeters(before, after);
    const double meanSpeed = (before.groundSpeed + after.groundSpeed) / 2;
    // One percent of the speed plus 0.05 m/s: the fixed part keeps the tolerance from vanishing
    // where the aircraft is slow.
    ASSERT_NEAR(flown / step, meanSpeed, meanSpeed * 0.01 + 0.05) << "ground speed matches the distance flown";
    // In a turn the chord of a tenth of a second points half way between the two tracks.
    const double meanTrack = after.groundTrack - std::remainder(after.groundTrack - before.groundTrack, 360.0) / 2;
    ASSERT_LT(angleBetween(bearingDegrees(before, after), meanTrack), 0.2) << "the track is the direction flown";
    ASSERT_EQ(after.trueHeading, after.groundTrack) << "calm wind";
    ASSERT_GE(after.gpsAltitude, CircuitFlight::kFieldElevation - 1e-6);
    // The whole circuit stays between the field and 300 m above it; the millionth of a metre only
    // absorbs rounding.
    ASSERT_LE(after.gpsAltitude, CircuitFlight::kFieldElevation + 300.0 + 1e-6);
    const double turnRate = std::remainder(after.groundTrack - before.groundTrack, 360.0) / step;
    // Below one degree per second the step counts as straight flight, and the bank is not checked.
    if (std::abs(turnRate) > 1.0) {
      // At the start or end of a turn one of the two is still wings level.
      const double bank = std::abs(after.bank) > std::abs(before.bank) ? after.bank : before.bank;
      // In a right turn the track grows and the bank is negative, so the product with the negated
      // turn rate is positive; in a left turn both signs flip and it stays positive.
      ASSERT_GT(bank * -turnRate, 0) << "banked into the turn (the simulator counts left wing down)";
      ASSERT_GT(std::abs(bank), 5.0);
    }
  }
}

// Looks at seven named legs in the middle of their time, away from the changes between legs, and
// then at the seam between two circuits.
TEST(CircuitFlightTest, TheCircuitFollowsItsProfileAndCloses) {
  const CircuitFlight flight;
  const double period = flight.periodSeconds();
  struct Phase {
    const char* leg;
    double fraction;  ///< of the leg's time
    bool climbing, descending, turning, onGround;
  };
  const Phase phases[] = {
      {"take-off roll", 0.5, false, false, false, true}, {"initial climb", 0.5, true, false, false, false},
      {"crosswind turn", 0.5, true, false, true, false}, {"downwind", 0.5, false, false, false, false},
      {"base turn", 0.5, false, true, true, false},      {"final", 0.5, false, true, false, false},
      {"landing roll", 0.5, false, false, false, true},
  };
  // Each leg's start is the sum of the seconds of the legs before it. The loop stops at the first
  // leg of that name, before its own time is added, and a name that is not found fails the
  // assertion below.
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.leg);
    double start = 0;
    const CircuitFlight::Leg* found = nullptr;
    for (const CircuitFlight::Leg& leg : flight.legs()) {
      if (std::string(leg.name) == phase.leg) {
        found = &leg;
        break;
      }
      start += leg.seconds;
    }
    ASSERT_NE(found, nullptr);
    const double t = start + found->seconds * phase.fraction;
    const AircraftState before = flight.stateAt(t - 1), now = flight.stateAt(t);
    // Metres gained in one second, so in effect the rate of climb in m/s; anything within 0.5
    // counts as level.
    const double climb = now.gpsAltitude - before.gpsAltitude;
    // Comparing booleans checks both ways: a climbing leg has to climb, and a level or descending
    // one must not.
    EXPECT_EQ(climb > 0.5, phase.climbing) << climb;
    EXPECT_EQ(climb < -0.5, phase.descending) << climb;
    EXPECT_EQ(std::abs(now.bank) > 1.0, phase.turning) << now.bank;
    if (phase.onGround) {
      EXPECT_EQ(now.gpsAltitude, CircuitFlight::kFieldElevation);
      EXPECT_EQ(now.pitch, 0.0);
    } else if (phase.climbing) {
      EXPECT_LT(now.pitch, -3.0) << "nose up in the climb (the simulator counts nose down)";
    }
    // The pressure altitude stays 39 m below the GPS altitude in every phase, also on the ground.
    EXPECT_NEAR(now.pressureAltitude - now.gpsAltitude, -39.0, 1e-9);
  }
  // The circuit closes: the next one starts where this one began.
  const AircraftState first = flight.stateAt(0), again = flight.stateAt(period - 1e-9);
  EXPECT_LT(greatCircleMeters(first, again), 1.0);
  EXPECT_NEAR(again.gpsAltitude, first.gpsAltitude, 1e-6);
  EXPECT_NEAR(flight.stateAt(period + 12).latitude, flight.stateAt(12).latitude, 1e-9);
}

// ---------------------------------------------------------------------------
// The replay
// ---------------------------------------------------------------------------

TEST(ReplayFlightTest, PlaysOneRowPerRequestAndHoldsTheLast) {
  // Two rows among lines that must not count: the header, a comment and an empty line. The first
  // row ends in CR LF; the second has a quoted title with a comma and doubled quotes, and numbers
  // that are not finite, which are read and not refused.
  std::istringstream csv(
      "Title,GPS Ground Speed,Airspeed True,GPS Ground True Track,GPS Position Alt,Pressure Altitude,"
      "GPS Position Lat,GPS Position Lon,Plane Heading Degrees True,Plane Pitch Degrees,Plane Bank Degrees,"
      "Acceleration Body X,Acceleration World X,Acceleration World Y,Acceleration World Z\n"
      "# a comment, then an empty line\n"
      "\n"
      "First,1,2,3,4,5,6,7,8,3.5,-10,0.1,0.2,0.3,0.4\r\n"
      "\"Quoted, \"\"with\"\" a comma\",nan,inf,-inf,+infinity,0,0,0,0,0,0,0,0,0,0\n");
  std::string errorText;
  const auto flight = ReplayFlight::fromCsv(csv, errorText);
  ASSERT_TRUE(flight) << errorText;
  ASSERT_EQ(flight->rowCount(), 2u);

  // By request the row number alone decides: row 0 is returned at 99 s and row 1 at 0 s.
  const AircraftState first = flight->stateForRequest(0, 99.0);
  EXPECT_EQ(first.title, "First");
  EXPECT_EQ(first.groundSpeed, 1.0);
  EXPECT_EQ(first.trueHeading, 8.0);
  EXPECT_EQ(first.pitch, 3.5);
  EXPECT_EQ(first.bank, -10.0);
  // The last field of the line that ends in CR LF: the carriage return must not stay attached to
  // the number.
  EXPECT_EQ(first.worldAccelerationZ, 0.4);

  const AircraftState second = flight->stateForRequest(1, 0.0);
  EXPECT_EQ(second.title, "Quoted, \"with\" a comma");
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(second.groundSpeed));
  EXPECT_EQ(second.trueAirspeed, std::numeric_limits<double>::infinity());
  EXPECT_EQ(second.groundTrack, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(second.gpsAltitude, std::numeric_limits<double>::infinity());
  EXPECT_EQ(flight->stateForRequest(7, 0.0).title, second.title) << "the last row after the end";
  // stateAt() goes by time instead of the request count. The times 0.05 and 0.15 lie in the middle
  // of a row's tenth of a second, clear of rounding at its edges.
  EXPECT_EQ(flight->stateAt(0.05).title, "First") << "by time: a tenth of a second a row";
  EXPECT_EQ(flight->stateAt(0.15).title, second.title);
}

TEST(ReplayFlightTest, AByteOrderMarkBeforeTheHeaderIsNoText) {
  // The first three bytes are the UTF-8 byte order mark. Left in the text, they would stand before
  // "Title" and the header would no longer begin with that word. The escape ends at the T, which
  // is no hex digit.
  std::istringstream csv("\xEF\xBB\xBFTitle,GS,AS,TC,ALT,PALT,LAT,LON,YAW,PIT,BANK,ABX,AWX,AWY,AWZ\n"
                         "First,1,2,3,4,5,6,7,8,3.5,-10,0.1,0.2,0.3,0.4\n");
  std::string errorText;
  const auto flight = ReplayFlight::fromCsv(csv, errorText);
  ASSERT_TRUE(flight) << errorText;
  EXPECT_EQ(flight->rowCount(), 1u);
  EXPECT_EQ(flight->stateForRequest(0, 0.0).title, "First");
}

TEST(ReplayFlightTest, RefusesRowsItCannotRead) {
  struct Case {
    std::string csv;
    std::string error;
  };
  // With the x before it the field has 60001 bytes, yet its line stays under the limit of 65536,
  // so the error is about the number and not about the length.
  const std::string longField(60000, '7');
  // Every refusal names the line, counted from 1 with comments and empty lines included. The
  // limits are met from both sides: 65537 bytes are too long, while a comment of exactly 65536 is
  // accepted and the file then fails only for having no rows. An empty number field is an error,
  // not zero.
  const Case cases[] = {
      {"A,1,2,3\n", "line 1: 4 fields, 15 expected (the title and 14 numbers)"},
      // A bad field is quoted by its first 40 bytes, however long it is.
      {"A,1,2,3,4,5,6,7,8,9,10,11,12,13,x" + longField + "\n",
       "line 1: field 15 is not a number: \"x" + longField.substr(0, 39) + "\"... (60001 bytes)"},
      // A line has at most 64 kB: a file without line ends is not read whole.
      {"# a comment\n" + std::string(65537, 'A'), "line 2: longer than 65536 bytes"},
      {std::string(65536, '#') + "\n\n", "no rows"},
      {"A,1,2,3,4,5,6,7,8,9,10,11,12,13,x\n", "line 1: field 15 is not a number: \"x\""},
      {"A,1,2,3,4,5,6,7,8,9,10,11,12,13,\n", "line 1: field 15 is not a number: \"\""},
      {"# only a comment\n\"A,1,2,3,4,5,6,7,8,9,10,11,12,13,14\n", "line 2: a quoted title is not closed"},
      {"\n", "no rows"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters, as some cases are more than 60 kB long.
    SCOPED_TRACE(c.csv.substr(0, 80));
    std::istringstream csv(c.csv);
    std::string errorText;
    EXPECT_FALSE(ReplayFlight::fromCsv(csv, errorText));
    EXPECT_EQ(errorText, c.error);
  }
}

TEST(ReplayFlightTest, LinesOfOtherAircraftBelongToTheRowBeforeThem) {
  // A line that starts with '+' describes another aircraft at the time of the row above it; a
  // comment between them does not break that tie. Object 101 may appear again under a later row.
  std::istringstream csv(
      "Title,GS,AS,TC,ALT,PALT,LAT,LON,YAW,PIT,BANK,ABX,AWX,AWY,AWZ\n"
      "First,1,2,3,4,5,47.5,13,8,0,0,0,0,0,0\n"
      "+101,D-EKTA,,47.6,13.1,900,872,50,45,-2.5,0\n"
      "# a comment among them\n"
      "+4294967295,\"OE, LTV\",412,47.7,13.2,1000,972,88.9,90,0,1\n"
      "Second,1,2,3,4,5,47.5,13,8,0,0,0,0,0,0\n"
      "Third,1,2,3,4,5,47.5,13,8,0,0,0,0,0,0\n"
      "+101,D-EKTA,,47.61,13.11,905,877,50,45,-2.5,0\n"
      "Fourth,1,2,3,4,5,47.5,13,8,0,0,0,0,0,0\n");
  std::string errorText;
  const std::unique_ptr<ReplayFlight> flight = ReplayFlight::fromCsv(csv, errorText);
  // The row count is read only if a flight was returned, as && stops at a null pointer.
  ASSERT_TRUE(flight && flight->rowCount() == 4u) << errorText << ": other aircraft are no rows of the user's";
  EXPECT_EQ(flight->stateForRequest(1, 0.0).title, "Second");

  const auto first = flight->otherAircraftAt(0.05);
  // Having no value differs from an empty list: the list says that the replay governs the other
  // aircraft and there are none now, no value says that the replay has nothing to say about them.
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  const AircraftState& ekta = (*first)[0].state;
  EXPECT_EQ((*first)[0].objectId, 101u);
  EXPECT_EQ(ekta.atcId, "D-EKTA");
  EXPECT_EQ(ekta.atcFlightNumber, "");
  // The numbers in the order of the line: lat, lon, alt, palt, gs, track, vs, on ground.
  const double read[] = {ekta.latitude,    ekta.longitude,   ekta.gpsAltitude,   ekta.pressureAltitude,
                         ekta.groundSpeed, ekta.groundTrack, ekta.verticalSpeed, ekta.onGround};
  const double written[] = {47.6, 13.1, 900, 872, 50, 45, -2.5, 0};
  for (std::size_t i = 0; i < std::size(read); ++i) EXPECT_EQ(read[i], written[i]) << "number " << i;
  // The largest id that 32 bits can hold, read without loss.
  EXPECT_EQ((*first)[1].objectId, 4294967295u);
  EXPECT_EQ((*first)[1].state.atcId, "OE, LTV");
  EXPECT_EQ((*first)[1].state.atcFlightNumber, "412");
  EXPECT_EQ((*first)[1].state.onGround, 1.0);

  // The times fall in rows two, three and four, and then far past the end, where the last row
  // holds. Row two has no aircraft although row one had two: each row lists its aircraft anew, and
  // nothing is carried over.
  const struct {
    double seconds;
    std::size_t count;
  } moments[] = {{0.15, 0}, {0.25, 1}, {0.35, 0}, {99.0, 0}};
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.seconds);
    const auto others = flight->otherAircraftAt(moment.seconds);
    ASSERT_TRUE(others) << "a replay with other aircraft flies its own, also in rows without any";
    EXPECT_EQ(others->size(), moment.count);
  }
  EXPECT_EQ((*flight->otherAircraftAt(0.25))[0].state.latitude, 47.61);

  std::istringstream without("First,1,2,3,4,5,47.5,13,8,0,0,0,0,0,0\n");
  EXPECT_FALSE(ReplayFlight::fromCsv(without, errorText)->otherAircraftAt(0.0))
      << "a replay without other aircraft leaves them to the stand-in";
}

TEST(ReplayFlightTest, RefusesLinesOfOtherAircraftItCannotRead) {
  const std::string row = "A,1,2,3,4,5,6,7,8,9,10,11,12,13,14\n";
  // The id must be from 2 to 4294967295: one more is refused instead of wrapping round to 0, and a
  // sign after the '+' is refused too. Fields are counted from the id, so the third number is
  // field 6. An id may not occur twice under one row, as it could not be told which line holds.
  const struct {
    std::string csv;
    std::string error;
  } cases[] = {
      {"+101,X,,1,2,3,4,5,6,7,0\n" + row, "line 1: an other aircraft before the first row"},
      {row + "+101,X,,1,2,3,4,5,6,7\n", "line 2: 10 fields, 11 expected for an other aircraft (+id, ATC id, flight number and 8 numbers)"},
      {row + "+1,X,,1,2,3,4,5,6,7,0\n", "line 2: the other aircraft's id is not + and a number from 2 (1 is the user's): \"+1\""},
      {row + "+0,X,,1,2,3,4,5,6,7,0\n", "line 2: the other aircraft's id is not + and a number from 2 (1 is the user's): \"+0\""},
      {row + "+4294967296,X,,1,2,3,4,5,6,7,0\n",
       "line 2: the other aircraft's id is not + and a number from 2 (1 is the user's): \"+4294967296\""},
      {row + "+-5,X,,1,2,3,4,5,6,7,0\n", "line 2: the other aircraft's id is not + and a number from 2 (1 is the user's): \"+-5\""},
      {row + "+,X,,1,2,3,4,5,6,7,0\n", "line 2: the other aircraft's id is not + and a number from 2 (1 is the user's): \"+\""},
      {row + "+101,X,,1,2,north,4,5,6,7,0\n", "line 2: field 6 is not a number: \"north\""},
      {row + "+101,X,,1,2,3,4,5,6,7,0\n+101,Y,,1,2,3,4,5,6,7,0\n", "line 3: other aircraft 101 twice in one row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    std::istringstream csv(c.csv);
    std::string errorText;
    EXPECT_FALSE(ReplayFlight::fromCsv(csv, errorText));
    EXPECT_EQ(errorText, c.error);
  }
}

struct DatumCase {
  const char* datumName;
  const char* unitName;
  // Empty where the variable has no value in that unit, or is no number at all.
  std::optional<double> expected;
};

TEST(AircraftDatumTest, ConvertsToTheUnitAskedFor) {
  // The state is metric: 3048 m is 10000 ft, and 2.54 m/s is 2.54 / 0.3048 * 60 = 500 ft/min.
  AircraftState state;
  state.groundSpeed = 100;
  state.gpsAltitude = 3048;
  state.trueHeading = 90;
  state.latitude = 47.5;
  state.worldAccelerationY = 0.25;
  state.verticalSpeed = 2.54;
  state.onGround = 1;
  // Names and units are matched without regard to case. A unit must suit the variable: a speed in
  // degrees, an unknown unit or an unknown variable gives no value instead of an unconverted
  // number.
  const DatumCase cases[] = {
      {"GPS Ground Speed", "meters per second", 100.0},
      {"gps ground speed", "Meters Per Second", 100.0},
      {"GPS Ground Speed", "knots", 100 * 3600.0 / 1852.0},
      {"GPS Position Alt", "feet", 10000.0},
      {"Plane Heading Degrees True", "radians", std::numbers::pi / 2},
      {"GPS Position Lat", "degrees latitude", 47.5},
      {"Acceleration World Y", "G Force", 0.25},
      {"Vertical Speed", "feet per minute", 500.0},
      {"Sim On Ground", "bool", 1.0},
      {"Sim On Ground", "meters", std::nullopt},
      {"Vertical Speed", "bool", std::nullopt},
      {"GPS Ground Speed", "degrees", std::nullopt},
      {"GPS Position Alt", "furlongs", std::nullopt},
      {"No Such Variable", "meters", std::nullopt},
      {"Title", "meters", std::nullopt},
  };
  for (const DatumCase& c : cases) {
    SCOPED_TRACE(std::string(c.datumName) + " in " + c.unitName);
    const std::optional<double> value = aircraftDatum(state, c.datumName, c.unitName);
    // Ends the test if just one of the two has a value, so that the comparison below never reads
    // an empty expected value.
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
      EXPECT_NEAR(*value, *c.expected, 1e-9);
    }
  }
  EXPECT_TRUE(isTitleDatum("Title"));
  EXPECT_TRUE(isTitleDatum("TITLE"));
  // The whole name has to match; beginning with "Title" is not enough.
  EXPECT_FALSE(isTitleDatum("Titles"));
}

TEST(AircraftDatumTest, TextDatumsByName) {
  AircraftState state;
  state.title = "Demo";
  state.atcId = "D-EKTA";
  state.atcFlightNumber = "412";
  EXPECT_EQ(aircraftText(state, "Title"), "Demo");
  EXPECT_EQ(aircraftText(state, "atc id"), "D-EKTA");
  EXPECT_EQ(aircraftText(state, "ATC Flight Number"), "412");
  // A variable that exists but is a number gives no text, the counterpart of "Title" having no
  // number above.
  EXPECT_EQ(aircraftText(state, "GPS Position Lat"), std::nullopt);
}

}  // namespace
