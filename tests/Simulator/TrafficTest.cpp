// TrafficTest: the stand-in's other aircraft fly their three roles beside the
// user's flight, each with its own id and callsign, the same at the same
// moment.
#include "Tools/simulator/Traffic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(TrafficTest, ThreeRolesBesideTheUsersFlight) {
  const CircuitFlight user;
  const AircraftState field = user.stateAt(0);
  const double seconds = 100.0;
  const std::vector<TrafficObject> aircraft = TrafficModel().aircraftAt(user, seconds);
  ASSERT_EQ(aircraft.size(), 3u);

  // In the circuit, 45 seconds behind the user.
  const AircraftState behind = user.stateAt(seconds - 45.0);
  EXPECT_DOUBLE_EQ(aircraft[0].state.latitude, behind.latitude);
  EXPECT_DOUBLE_EQ(aircraft[0].state.longitude, behind.longitude);
  EXPECT_DOUBLE_EQ(aircraft[0].state.gpsAltitude, behind.gpsAltitude);
  EXPECT_DOUBLE_EQ(aircraft[0].state.verticalSpeed, behind.verticalSpeed);

  // Crossing 300 m above the field, within the 8 km of its line, airborne.
  const AircraftState& crossing = aircraft[1].state;
  EXPECT_DOUBLE_EQ(crossing.gpsAltitude, field.gpsAltitude + 300.0);
  EXPECT_EQ(crossing.onGround, 0.0);
  EXPECT_LE(distanceMeters(field.latitude, field.longitude, crossing.latitude, crossing.longitude), 8000.0 + 1.0);
  EXPECT_DOUBLE_EQ(crossing.groundTrack, 45.0);

  // Taxiing beside the field, on the ground, slowly.
  const AircraftState& taxiing = aircraft[2].state;
  EXPECT_EQ(taxiing.onGround, 1.0);
  EXPECT_DOUBLE_EQ(taxiing.gpsAltitude, field.gpsAltitude);
  EXPECT_LT(taxiing.groundSpeed, 10.0);
  EXPECT_LT(distanceMeters(field.latitude, field.longitude, taxiing.latitude, taxiing.longitude), 1000.0);
}

TEST(TrafficTest, EveryAircraftHasItsOwnIdAndCallsign) {
  for (const std::size_t count : {0u, 1u, 3u, 7u, 13u}) {
    const std::vector<TrafficObject> aircraft = TrafficModel(count).aircraftAt(SteadyFlight(), 30.0);
    ASSERT_EQ(aircraft.size(), count);
    std::set<std::uint32_t> ids;
    std::set<std::string> callsigns;
    for (const TrafficObject& object : aircraft) {
      EXPECT_NE(object.objectId, 1u) << "the user aircraft's id";
      ids.insert(object.objectId);
      EXPECT_FALSE(object.state.atcId.empty());
      callsigns.insert(object.state.atcId);
    }
    EXPECT_EQ(ids.size(), count);
    EXPECT_EQ(callsigns.size(), count);
  }
}

TEST(TrafficTest, TheSameMomentGivesTheSameStatesAndTheyMove) {
  const CircuitFlight user;
  const TrafficModel traffic;
  const auto first = traffic.aircraftAt(user, 200.0), again = traffic.aircraftAt(user, 200.0);
  const auto later = traffic.aircraftAt(user, 210.0);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].objectId, again[i].objectId);
    EXPECT_EQ(first[i].state.latitude, again[i].state.latitude);
    EXPECT_EQ(first[i].state.longitude, again[i].state.longitude);
    EXPECT_GT(distanceMeters(first[i].state.latitude, first[i].state.longitude, later[i].state.latitude,
                             later[i].state.longitude),
              10.0)
        << "aircraft " << i << " stands still";
  }
}

TEST(TrafficTest, DistancesOnTheSphere) {
  struct Case {
    double latitude1, longitude1, latitude2, longitude2, meters;
  };
  const Case cases[] = {
      {47.0, 11.0, 47.0, 11.0, 0.0},
      {0.0, 0.0, 1.0, 0.0, 111195.1},      // one degree of a meridian
      {0.0, 179.5, 0.0, -179.5, 111195.1},  // across the antimeridian
      {60.0, 0.0, 60.0, 2.0, 111190.8},     // two degrees of longitude at 60 degrees north
  };
  for (const Case& c : cases)
    EXPECT_NEAR(distanceMeters(c.latitude1, c.longitude1, c.latitude2, c.longitude2), c.meters, 1.0)
        << c.latitude1 << "," << c.longitude1 << " to " << c.latitude2 << "," << c.longitude2;
}

}  // namespace
