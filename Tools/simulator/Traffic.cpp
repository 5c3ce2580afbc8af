// Traffic: the three roles of the stand-in's other aircraft (see Traffic.h),
// placed in a local north/east plane around the user flight's start.
#include "Tools/simulator/Traffic.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace {

// Computes the other aircraft from the elapsed seconds and the user's flight model; only the count
// is kept between calls, so moments can be asked for in any order. aircraftAt takes the user's
// state at time 0 as the field and picks a role from the index modulo 3. A follower replays the
// user's flight with a delay, while crossing and taxiing fold the time into their own period and
// get metres along a line. placeFrom turns those metres into degrees.
constexpr double kDegrees = std::numbers::pi / 180.0;
constexpr std::uint32_t kFirstObjectId = 101;

constexpr double kCircuitDelaySeconds = 45.0;
constexpr double kCrossingHeight = 300.0;          // metres above the field
constexpr double kCrossingHalfLength = 8000.0;     // metres either side of the field
constexpr double kCrossingSeconds = 180.0;         // one pass
constexpr double kCrossingTrack = 45.0;            // degrees true
constexpr double kTaxiLength = 600.0;              // metres
constexpr double kTaxiSpeed = 8.0;                 // m/s
constexpr double kTaxiOffsetEast = 150.0;          // metres beside the field
constexpr double kPressureOffset = -28.0;          // pressure altitude below the GPS altitude, metres

struct Callsign {
  const char* atcId;
  const char* flightNumber;
};

// The roles take turns: circuit, crossing, taxiing, circuit, ...
constexpr Callsign kCallsigns[] = {
    {"D-EKTA", ""}, {"OE-LTV", "412"}, {"N172TV", ""}, {"D-EFTB", ""}, {"OE-LTW", "518"}, {"N182TV", ""},
};

/// `state` moved `north` and `east` metres from `origin` (a flat plane is
/// close enough over a few kilometres).
void placeFrom(const AircraftState& origin, double north, double east, AircraftState& state) {
  state.latitude = origin.latitude + north / kEarthRadiusMeters / kDegrees;
  // Meridians converge towards the poles, so the radius shrinks with the cosine of the latitude:
  // at 60 degrees the same metres span twice the longitude. The origin must not lie at a pole,
  // where the cosine nears zero.
  state.longitude = origin.longitude + east / (kEarthRadiusMeters * std::cos(origin.latitude * kDegrees)) / kDegrees;
  // Keeps the longitude in [-180, 180): 180.05 becomes -179.95. One turn is enough for offsets of
  // a few kilometres.
  if (state.longitude >= 180.0) state.longitude -= 360.0;
  if (state.longitude < -180.0) state.longitude += 360.0;
}

AircraftState crossing(const AircraftState& field, double seconds, std::size_t round) {
  // fmod keeps the sign of its dividend, so a negative time is first raised to 0. At 200 seconds t
  // is 20, early in the second pass.
  const double t = std::fmod(std::max(seconds, 0.0), kCrossingSeconds);
  // Runs from -8000 to 8000: t = 90 gives 0, over the field, and t = 135 gives 4000.
  const double along = -kCrossingHalfLength + 2 * kCrossingHalfLength * t / kCrossingSeconds;
  const double track = kCrossingTrack * kDegrees;
  AircraftState state;
  state.title = "Tarvik Crossing Airliner";
  placeFrom(field, along * std::cos(track), along * std::sin(track), state);
  // All crossing aircraft share one ground position at a given moment, so height alone separates
  // them: 300 m, then 450 m, then 600 m.
  state.gpsAltitude = field.gpsAltitude + kCrossingHeight + 150.0 * static_cast<double>(round);
  state.pressureAltitude = state.gpsAltitude + kPressureOffset;
  // Derived from the line so that the reported speed fits the motion: 16000 m in 180 s is about
  // 88.9 m/s.
  state.groundSpeed = state.trueAirspeed = 2 * kCrossingHalfLength / kCrossingSeconds;
  state.groundTrack = state.trueHeading = kCrossingTrack;
  return state;
}

AircraftState taxiing(const AircraftState& field, double seconds, std::size_t round) {
  // To the end of the line and back, at constant speed.
  const double leg = kTaxiLength / kTaxiSpeed;
  // A leg takes 600 / 8 = 75 seconds, so the whole cycle is 150.
  const double t = std::fmod(std::max(seconds, 0.0), 2 * leg);
  const bool outbound = t < leg;
  // On the way back the distance shrinks again: t = 100 gives 600 - 8 * 25 = 400.
  const double along = outbound ? kTaxiSpeed * t : kTaxiLength - kTaxiSpeed * (t - leg);
  AircraftState state;
  state.title = "Tarvik Taxiing Aircraft";
  placeFrom(field, along, kTaxiOffsetEast * static_cast<double>(round + 1), state);
  state.gpsAltitude = field.gpsAltitude;
  state.pressureAltitude = state.gpsAltitude + kPressureOffset;
  state.groundSpeed = state.trueAirspeed = kTaxiSpeed;
  state.groundTrack = state.trueHeading = outbound ? 0.0 : 180.0;
  state.onGround = 1.0;
  return state;
}

}  // namespace

TrafficModel::TrafficModel(std::size_t count) : count_(count) {}

std::vector<TrafficObject> TrafficModel::aircraftAt(const FlightModel& user, double seconds) const {
  std::vector<TrafficObject> aircraft;
  aircraft.reserve(count_);
  const AircraftState field = user.stateAt(0);
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t round = i / 3;
    AircraftState state;
    switch (i % 3) {
      case 0:
        // The time passed is negative until the delay is over: at 30 seconds the first follower
        // asks for -15, so stateAt must accept times before the start.
        state = user.stateAt(seconds - kCircuitDelaySeconds * static_cast<double>(round + 1));
        state.title = "Tarvik Circuit Aircraft";
        break;
      case 1: state = crossing(field, seconds, round); break;
      default: state = taxiing(field, seconds, round); break;
    }
    const Callsign& callsign = kCallsigns[i % std::size(kCallsigns)];
    state.atcId = callsign.atcId;
    // The table repeats after six aircraft, and the number of wraps keeps the ids distinct: index
    // 6 becomes D-EKTA1.
    if (i >= std::size(kCallsigns)) state.atcId += std::to_string(i / std::size(kCallsigns));
    state.atcFlightNumber = callsign.flightNumber;
    aircraft.push_back(TrafficObject{kFirstObjectId + static_cast<std::uint32_t>(i), std::move(state)});
  }
  return aircraft;
}

double distanceMeters(double latitude1, double longitude1, double latitude2, double longitude2) {
  const double phi1 = latitude1 * kDegrees, phi2 = latitude2 * kDegrees;
  const double dPhi = phi2 - phi1, dLambda = (longitude2 - longitude1) * kDegrees;
  // Haversine form, which stays accurate for small distances. The squared sine also makes a wrap
  // of dLambda unnecessary: 179.9 and -179.9 count as 0.2 degrees apart.
  const double a = std::sin(dPhi / 2) * std::sin(dPhi / 2) +
                   std::cos(phi1) * std::cos(phi2) * std::sin(dLambda / 2) * std::sin(dLambda / 2);
  // Rounding can lift the root just above 1 for opposite points, where asin would return NaN.
  return 2 * kEarthRadiusMeters * std::asin(std::min(1.0, std::sqrt(a)));
}
