// FlightModel: the user aircraft of the simulator stand-in.
//
// A flight model answers the aircraft's state for a moment of the flight
// (seconds since the flight began); the host packs that state into data
// replies by simulation-variable name and unit (aircraftDatum). SteadyFlight
// is a straight level flight at constant speed and track; CircuitFlight, the
// stand-in's demo, flies traffic circuits with touch-and-goes; ReplayFlight
// plays recorded rows from a CSV file, one per data request, and the other
// aircraft the file carries beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  double verticalSpeed = 0;       ///< m/s, climbing positive ("Vertical Speed")
  double onGround = 0;            ///< 1 on the ground, 0 in the air ("Sim On Ground", "bool")
  std::string atcId;              ///< the registration or callsign ("ATC ID")
  std::string atcFlightNumber;    ///< the airline's flight number, often empty ("ATC Flight Number")
};

/// One other aircraft at one moment, by the simulator's object id.
struct TrafficObject {
  std::uint32_t objectId;
  AircraftState state;
};

/// The interface of every flight model. Implementations are immutable after
/// construction, so stateAt may be called from any thread.
class FlightModel {
 public:
  virtual ~FlightModel() = default;
  /// The aircraft at `seconds` since the flight began (negative times count
  /// as 0).
  virtual AircraftState stateAt(double seconds) const = 0;
  /// The aircraft for the data request number `requestNumber` (0 for the
  /// first one this model answers), asked at `seconds`. Models that follow
  /// the clock answer stateAt(seconds); a replay answers by number.
  virtual AircraftState stateForRequest(std::size_t requestNumber, double seconds) const;
  /// The other aircraft the model flies itself at `seconds`, or nothing when
  /// it flies none of its own (the stand-in's TrafficModel then flies them).
  virtual std::optional<std::vector<TrafficObject>> otherAircraftAt(double seconds) const;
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

/// A left-hand traffic circuit from runway 33 at Salzburg, flown again and
/// again: take-off roll, climb on the runway heading, crosswind, downwind,
/// base and final with a 3-degree approach, and a touch-and-go that starts
/// the next circuit. Calm wind, so heading is the track and true airspeed
/// the ground speed; turns are standard-rate (3 degrees a second) and
/// coordinated, with the bank that needs; pitch is the flight path angle plus
/// the wing's attitude. Every value follows from the same path, so track,
/// speed and position always agree. One circuit takes periodSeconds().
class CircuitFlight final : public FlightModel {
 public:
  CircuitFlight();
  AircraftState stateAt(double seconds) const override;
  double periodSeconds() const { return periodSeconds_; }
  /// Field elevation, metres.
  static constexpr double kFieldElevation = 430.0;

  /// One piece of the circuit (exposed for the tests' reading only).
  struct Leg {
    const char* name;
    double seconds;
    double endSpeed;       ///< m/s; a turn keeps its start speed
    double turnRate;       ///< degrees a second, negative to the left; 0 straight
    double verticalSpeed;  ///< m/s
    bool onGround;
    // Filled in by the constructor: the state at the leg's start.
    double startNorth = 0, startEast = 0, startAltitude = 0, startTrack = 0, startSpeed = 0;
  };
  const std::vector<Leg>& legs() const { return legs_; }

 private:
  std::vector<Leg> legs_;
  double periodSeconds_ = 0;
};

/// Recorded samples played back: the n-th data request it answers gets row
/// n, every request after the last row gets the last row again. By time
/// (stateAt) a row lasts a tenth of a second, the bridge's period. Values
/// are passed on as they are, NaN and infinities included.
class ReplayFlight final : public FlightModel {
 public:
  /// `rows` must not be empty.
  explicit ReplayFlight(std::vector<AircraftState> rows);

  /// Reads a CSV text: one row per line with 15 fields in the order of the
  /// bridge's record, the title first (quoted with "" when it holds a
  /// comma or a quote), then GPS Ground Speed, Airspeed True, GPS Ground True
  /// Track, GPS Position Alt, Pressure Altitude, GPS Position Lat, GPS
  /// Position Lon, Plane Heading Degrees True, Plane Pitch Degrees, Plane
  /// Bank Degrees, Acceleration Body X and Acceleration World X, Y, Z, in the
  /// units the bridge asks for (m/s, degrees, metres, G). Numbers are read
  /// as C's strtod reads them, so "nan", "inf" and "-inf" are allowed. Empty
  /// lines and lines starting with '#' are skipped, and so is a first line
  /// starting with "Title," (a header). Null on failure, with `errorText`
  /// naming the line and the fault.
  ///
  /// Other aircraft: a line starting with '+' after a row is one other
  /// aircraft at that row's moment, 11 fields: "+" and its object id (2 or
  /// more; 1 is the user's), ATC ID, ATC flight number (either may be
  /// empty), then GPS Position Lat, GPS Position Lon, GPS Position Alt,
  /// Pressure Altitude, GPS Ground Speed, GPS Ground True Track, Vertical
  /// Speed (m/s) and Sim On Ground (0 or 1). A row followed by no such line
  /// has no other aircraft; a file without any flies the stand-in's own.
  static std::unique_ptr<ReplayFlight> fromCsv(std::istream& input, std::string& errorText);
  static std::unique_ptr<ReplayFlight> fromCsvFile(const std::string& path, std::string& errorText);

  AircraftState stateAt(double seconds) const override;
  AircraftState stateForRequest(std::size_t requestNumber, double seconds) const override;
  /// The other aircraft of the row that stateAt(seconds) gives, when the
  /// file carries any.
  std::optional<std::vector<TrafficObject>> otherAircraftAt(double seconds) const override;
  std::size_t rowCount() const { return rows_.size(); }

  /// The rows' other aircraft, one list per row (empty when the file
  /// carries none): `others` must then have one entry per row.
  ReplayFlight(std::vector<AircraftState> rows, std::vector<std::vector<TrafficObject>> others);

 private:
  std::size_t rowAt(double seconds) const;

  std::vector<AircraftState> rows_;
  std::vector<std::vector<TrafficObject>> others_;  ///< empty, or one list per row
};

/// Mean earth radius in metres, the sphere SteadyFlight flies on.
inline constexpr double kEarthRadiusMeters = 6371008.8;

/// The value of simulation variable `datumName` in `unitName` for `state`,
/// or nothing when the name or the unit is unknown or the two do not fit
/// (a speed asked in degrees). Names and units compare without regard to
/// case. Known units: "meters per second", "knots", "feet per second";
/// "meters", "feet"; "degrees", "degrees latitude", "degrees longitude",
/// "radians"; "G Force"; "feet per minute" for speeds; "bool" for "Sim On
/// Ground". Texts are not numbers: see aircraftText.
std::optional<double> aircraftDatum(const AircraftState& state, std::string_view datumName,
                                    std::string_view unitName);

/// True when `datumName` names the aircraft's title ("Title").
bool isTitleDatum(std::string_view datumName);

/// The text of a text datum ("Title", "ATC ID", "ATC Flight Number", without
/// regard to case) for `state`, or nothing when `datumName` is not one.
std::optional<std::string> aircraftText(const AircraftState& state, std::string_view datumName);
