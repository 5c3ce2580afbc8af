// FlightModel: the user aircraft of the simulator stand-in.
//
// A flight model answers the aircraft's state for a moment of the flight
// (seconds since the flight began); the host packs that state into data
// replies by simulation-variable name and unit (aircraftDatum). SteadyFlight,
// a straight level flight at constant speed and track, is the one model so
// far; other models (a scripted demo flight, a replay) implement the same
// interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Everything a data definition can ask for, in the simulator's native units.
struct AircraftState {
  std::string title;              ///< the aircraft's title ("Title")
  double groundSpeed = 0;         ///< m/s ("GPS Ground Speed")
  double trueAirspeed = 0;        ///< m/s ("Airspeed True")
  double groundTrack = 0;         ///< degrees true, [0, 360) ("GPS Ground True Track")
  double gpsAltitude = 0;         ///< metres above mean sea level ("GPS Position Alt")
  double pressureAltitude = 0;    ///< metres ("Pressure Altitude")
  double latitude = 0;            ///< degrees, north positive ("GPS Position Lat")
  double longitude = 0;           ///< degrees, east positive, [-180, 180) ("GPS Position Lon")
  double trueHeading = 0;         ///< degrees true, [0, 360) ("Plane Heading Degrees True")
  double pitch = 0;               ///< degrees, nose down positive ("Plane Pitch Degrees")
  double bank = 0;                ///< degrees, left wing down positive ("Plane Bank Degrees")
  double bodyAccelerationX = 0;   ///< G ("Acceleration Body X")
  double worldAccelerationX = 0;  ///< G ("Acceleration World X")
  double worldAccelerationY = 0;  ///< G ("Acceleration World Y")
  double worldAccelerationZ = 0;  ///< G ("Acceleration World Z")
};

/// The interface of every flight model. Implementations are immutable after
/// construction, so stateAt may be called from any thread.
class FlightModel {
 public:
  virtual ~FlightModel() = default;
  /// The aircraft at `seconds` since the flight began (negative times count
  /// as 0).
  virtual AircraftState stateAt(double seconds) const = 0;
};

/// A straight, level, unaccelerated flight: constant ground speed, track,
/// altitude and attitude; the position moves along the rhumb line of the
/// track (a line of constant track) on a spherical earth.
class SteadyFlight final : public FlightModel {
 public:
  struct Settings {
    std::string title = "Tarvik Demo Aircraft";
    double latitude = 47.2603;    ///< start, degrees
    double longitude = 11.3439;   ///< start, degrees
    double groundSpeed = 110.0;   ///< m/s (about 214 knots)
    double trueAirspeed = 115.0;  ///< m/s: a light headwind
    double groundTrack = 68.0;    ///< degrees true
    double trueHeading = 66.5;    ///< degrees true: the wind correction angle
    double gpsAltitude = 3048.0;  ///< metres (10,000 ft)
    double pressureAltitude = 3020.0;
    double pitch = 0.0;
    double bank = 0.0;
  };

  SteadyFlight();
  explicit SteadyFlight(Settings settings);

  AircraftState stateAt(double seconds) const override;

 private:
  Settings settings_;
};

/// Mean earth radius in metres, the sphere SteadyFlight flies on.
inline constexpr double kEarthRadiusMeters = 6371008.8;

/// The value of simulation variable `datumName` in `unitName` for `state`,
/// or nothing when the name or the unit is unknown or the two do not fit
/// (a speed asked in degrees). Names and units compare without regard to
/// case. Known units: "meters per second", "knots", "feet per second";
/// "meters", "feet"; "degrees", "degrees latitude", "degrees longitude",
/// "radians"; "G Force". The title is not a number: see AircraftState::title.
std::optional<double> aircraftDatum(const AircraftState& state, std::string_view datumName,
                                    std::string_view unitName);

/// True when `datumName` names the aircraft's title ("Title").
bool isTitleDatum(std::string_view datumName);
