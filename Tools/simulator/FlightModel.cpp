// FlightModel: the steady flight and the table of simulation variables.
//
// The position of SteadyFlight follows the rhumb line of its track: latitude
// changes with the north component of the distance flown, longitude with the
// change of the Mercator ordinate (or, on an east-west track, with the east
// component over the parallel's radius). Variables are looked up by name in
// one table, their units in another; see FlightModel.h.
#include "Tools/simulator/FlightModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <utility>

namespace {

constexpr double kDegrees = std::numbers::pi / 180.0;

/// Latitudes are kept this far from the poles, where rhumb lines spiral.
constexpr double kMaxLatitude = 89.9;

double normalizedDegrees(double degrees) {  // [0, 360)
  double value = std::fmod(degrees, 360.0);
  return value < 0 ? value + 360.0 : value;
}

double normalizedLongitude(double degrees) {  // [-180, 180)
  return normalizedDegrees(degrees + 180.0) - 180.0;
}

double mercatorOrdinate(double latitudeRadians) {
  return std::log(std::tan(std::numbers::pi / 4 + latitudeRadians / 2));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

enum class Quantity { speed, length, angle, acceleration };

struct VariableEntry {
  std::string_view datumName;
  Quantity quantity;
  double AircraftState::*field;
};

constexpr VariableEntry kVariables[] = {
    {"GPS Ground Speed", Quantity::speed, &AircraftState::groundSpeed},
    {"Airspeed True", Quantity::speed, &AircraftState::trueAirspeed},
    {"GPS Ground True Track", Quantity::angle, &AircraftState::groundTrack},
    {"GPS Position Alt", Quantity::length, &AircraftState::gpsAltitude},
    {"Pressure Altitude", Quantity::length, &AircraftState::pressureAltitude},
    {"GPS Position Lat", Quantity::angle, &AircraftState::latitude},
    {"GPS Position Lon", Quantity::angle, &AircraftState::longitude},
    {"Plane Heading Degrees True", Quantity::angle, &AircraftState::trueHeading},
    {"Plane Pitch Degrees", Quantity::angle, &AircraftState::pitch},
    {"Plane Bank Degrees", Quantity::angle, &AircraftState::bank},
    {"Acceleration Body X", Quantity::acceleration, &AircraftState::bodyAccelerationX},
    {"Acceleration World X", Quantity::acceleration, &AircraftState::worldAccelerationX},
    {"Acceleration World Y", Quantity::acceleration, &AircraftState::worldAccelerationY},
    {"Acceleration World Z", Quantity::acceleration, &AircraftState::worldAccelerationZ},
};

struct UnitEntry {
  std::string_view unitName;
  Quantity quantity;
  double perNativeUnit;  ///< value in this unit of one native unit (m/s, m, degree, G)
};

constexpr UnitEntry kUnits[] = {
    {"meters per second", Quantity::speed, 1.0},
    {"knots", Quantity::speed, 3600.0 / 1852.0},
    {"feet per second", Quantity::speed, 1.0 / 0.3048},
    {"meters", Quantity::length, 1.0},
    {"feet", Quantity::length, 1.0 / 0.3048},
    {"degrees", Quantity::angle, 1.0},
    {"degrees latitude", Quantity::angle, 1.0},
    {"degrees longitude", Quantity::angle, 1.0},
    {"radians", Quantity::angle, kDegrees},
    {"G Force", Quantity::acceleration, 1.0},
};

}  // namespace

SteadyFlight::SteadyFlight() : SteadyFlight(Settings{}) {}

SteadyFlight::SteadyFlight(Settings settings) : settings_(std::move(settings)) {}

AircraftState SteadyFlight::stateAt(double seconds) const {
  const Settings& s = settings_;
  const double distance = s.groundSpeed * std::max(seconds, 0.0);
  const double track = normalizedDegrees(s.groundTrack) * kDegrees;
  const double startLatitude = s.latitude * kDegrees;

  double latitude = startLatitude + distance * std::cos(track) / kEarthRadiusMeters;
  const double limit = kMaxLatitude * kDegrees;
  latitude = std::clamp(latitude, -limit, limit);

  // On a track close to east or west the Mercator difference vanishes with
  // the latitude difference; the parallel's radius gives the same answer
  // without dividing by almost zero.
  const double northSouth = latitude - startLatitude;
  double longitudeChange;
  if (std::abs(northSouth) < 1e-12)
    longitudeChange = distance * std::sin(track) / (kEarthRadiusMeters * std::cos(startLatitude));
  else
    longitudeChange = std::tan(track) * (mercatorOrdinate(latitude) - mercatorOrdinate(startLatitude));

  AircraftState state;
  state.title = s.title;
  state.groundSpeed = s.groundSpeed;
  state.trueAirspeed = s.trueAirspeed;
  state.groundTrack = normalizedDegrees(s.groundTrack);
  state.gpsAltitude = s.gpsAltitude;
  state.pressureAltitude = s.pressureAltitude;
  state.latitude = latitude / kDegrees;
  state.longitude = normalizedLongitude(s.longitude + longitudeChange / kDegrees);
  state.trueHeading = normalizedDegrees(s.trueHeading);
  state.pitch = s.pitch;
  state.bank = s.bank;
  return state;
}

std::optional<double> aircraftDatum(const AircraftState& state, std::string_view datumName,
                                    std::string_view unitName) {
  const auto variable = std::find_if(std::begin(kVariables), std::end(kVariables), [&](const VariableEntry& v) {
    return equalsIgnoringCase(v.datumName, datumName);
  });
  if (variable == std::end(kVariables)) return std::nullopt;
  const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const UnitEntry& u) {
    return u.quantity == variable->quantity && equalsIgnoringCase(u.unitName, unitName);
  });
  if (unit == std::end(kUnits)) return std::nullopt;
  return state.*(variable->field) * unit->perNativeUnit;
}

bool isTitleDatum(std::string_view datumName) { return equalsIgnoringCase(datumName, "Title"); }
