// Traffic: the other aircraft of the simulator stand-in.
//
// The host answers a data request on aircraft (object type
// kSimConnectObjectAircraft) with the user aircraft and every other aircraft
// within the request's radius; this unit flies those others. They keep to
// the user's flight: where the flight began is "the field" (the runway of
// the demo circuit), and the aircraft take turns in three roles:
//   - in the circuit behind the user: the user's own flight model 45 seconds
//     (90, 135, ... for later ones) behind;
//   - crossing above: a straight line over the field, 300 m above it, from
//     8 km south-west to 8 km north-east in 3 minutes, then again;
//   - taxiing: along a 600 m line beside the field at 8 m/s, to and fro.
// Every aircraft has its own object id (101, 102, ...), ATC id and flight
// number; the same moment gives the same states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tools/simulator/FlightModel.h"

class TrafficModel {
 public:
  /// `count` other aircraft; 0 for none.
  explicit TrafficModel(std::size_t count = kDefaultCount);
  static constexpr std::size_t kDefaultCount = 3;

  std::size_t count() const { return count_; }
  /// Every other aircraft at `seconds` since the flight began, beside the
  /// user aircraft flown by `user`.
  std::vector<TrafficObject> aircraftAt(const FlightModel& user, double seconds) const;

 private:
  std::size_t count_;
};

/// Great-circle distance in metres between two positions in degrees, on the
/// sphere of kEarthRadiusMeters.
double distanceMeters(double latitude1, double longitude1, double latitude2, double longitude2);
