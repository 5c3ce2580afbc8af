// FlightModelTest: the steady flight goes where its speed and track take it,
// and simulation variables come out in the units asked for.
#include "Tools/simulator/FlightModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>

namespace {

// Radians per degree: multiplying turns degrees into radians and dividing turns them back. The
// Earth radius times this value is the length in metres of one degree of arc.
constexpr double kDegrees = std::numbers::pi / 180.0;

// Uses the haversine formula, which keeps its precision for the short hops measured here, where
// taking an arc cosine would lose digits. The longitude difference needs no wrapping, because a
// shift of 360 degrees only flips the sign of a sine that is then squared.
double greatCircleMeters(const AircraftState& a, const AircraftState& b) {
  const double dLat = (b.latitude - a.latitude) * kDegrees;
  const double dLon = (b.longitude - a.longitude) * kDegrees;
  const double h = std::pow(std::sin(dLat / 2), 2) +
                   std::cos(a.latitude * kDegrees) * std::cos(b.latitude * kDegrees) * std::pow(std::sin(dLon / 2), 2);
  return 2 * kEarthRadiusMeters * std::asin(std::sqrt(h));
}

// Gives the initial bearing from a to b, clockwise from north. atan2 returns -180 to 180, so a
// westward leg comes out near -90 and not 270; compare the result through angleBetween.
double bearingDegrees(const AircraftState& a, const AircraftState& b) {
  const double lat1 = a.latitude * kDegrees, lat2 = b.latitude * kDegrees;
  const double dLon = (b.longitude - a.longitude) * kDegrees;
  const double y = std::sin(dLon) * std::cos(lat2);
  const double x = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dLon);
  return std::atan2(y, x) / kDegrees;
}

// The remainder brings the difference into -180 to 180 before the sign is dropped, so -90 and 270
// are 0 apart and 359 and 1 are 2 apart.
double angleBetween(double a, double b) { return std::abs(std::remainder(a - b, 360.0)); }

struct FlightCase {
  const char* name;
  double latitude, longitude, groundTrack, groundSpeed;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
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
  // Compared as an angle, so that a longitude written as 180 and one written as -180 would count
  // as equal.
  EXPECT_NEAR(angleBetween(start.longitude, c.longitude), 0, 1e-12);
  // A time before the start must give the start position, not one extrapolated backwards.
  EXPECT_EQ(flight.stateAt(-5).latitude, start.latitude);

  // The two states are one second apart, so the distance in metres between them must equal the
  // speed in metres per second. At t = 1 the earlier state is the start itself.
  for (double t : {1.0, 30.0, 600.0}) {
    SCOPED_TRACE(t);
    const AircraftState before = flight.stateAt(t - 1);
    const AircraftState after = flight.stateAt(t);
    EXPECT_NEAR(greatCircleMeters(before, after), c.groundSpeed, c.groundSpeed * 1e-6);
    // The bearing is measured afresh late in the flight, so the model must hold its compass track.
    // Along a great circle the Alps case would have turned by about half a degree after 600
    // seconds, far beyond this tolerance.
    EXPECT_LT(angleBetween(bearingDegrees(before, after), c.groundTrack), 1e-3);
    // Longitudes stay in a half-open range, with -180 allowed and 180 not. EastOverDateLine tests
    // this from the first second, since it starts about 111 m before the line and flies 200 m.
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

// The last argument names each instance after its case, so the names must be unique and hold only
// characters that GoogleTest accepts in a test name.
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
  // Unwrapped, the flight ends at 179.99 + 0.054 degrees. Taking off 360 turns 179.99 into
  // -180.01, which is written here as -179.99 - 0.02, so the result is about -179.956.
  EXPECT_NEAR(later, -179.99 + 6000 / (kEarthRadiusMeters * kDegrees) - 0.02, 1e-6);
}

struct DatumCase {
  const char* datumName;
  const char* unitName;
  // Empty where the lookup must give no number: a unit that does not fit the variable, an unknown
  // unit or name, or the title, which is text.
  std::optional<double> expected;
};

TEST(AircraftDatumTest, ConvertsToTheUnitAskedFor) {
  AircraftState state;
  state.groundSpeed = 100;
  state.gpsAltitude = 3048;
  state.trueHeading = 90;
  state.latitude = 47.5;
  state.worldAccelerationY = 0.25;
  // The inputs make the conversions easy to check: 3048 m is exactly 10000 ft, and 100 m/s is
  // about 194.38 knots. The second row shows that letter case does not matter in either name.
  const DatumCase cases[] = {
      {"GPS Ground Speed", "meters per second", 100.0},
      {"gps ground speed", "Meters Per Second", 100.0},
      {"GPS Ground Speed", "knots", 100 * 3600.0 / 1852.0},
      {"GPS Position Alt", "feet", 10000.0},
      {"Plane Heading Degrees True", "radians", std::numbers::pi / 2},
      {"GPS Position Lat", "degrees latitude", 47.5},
      {"Acceleration World Y", "G Force", 0.25},
      {"GPS Ground Speed", "degrees", std::nullopt},
      {"GPS Position Alt", "furlongs", std::nullopt},
      {"No Such Variable", "meters", std::nullopt},
      {"Title", "meters", std::nullopt},
  };
  for (const DatumCase& c : cases) {
    SCOPED_TRACE(std::string(c.datumName) + " in " + c.unitName);
    const std::optional<double> value = aircraftDatum(state, c.datumName, c.unitName);
    // This has to be an ASSERT, because the comparison below dereferences the expected value and
    // may do so only when both sides agree that there is one.
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
      EXPECT_NEAR(*value, *c.expected, 1e-9);
    }
  }
  EXPECT_TRUE(isTitleDatum("Title"));
  EXPECT_TRUE(isTitleDatum("TITLE"));
  // The whole name has to match, not just its beginning.
  EXPECT_FALSE(isTitleDatum("Titles"));
}

}  // namespace
