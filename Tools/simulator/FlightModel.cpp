// FlightModel: the steady flight, the demo circuit, the replay and the table
// of simulation variables.
//
// The position of SteadyFlight follows the rhumb line of its track: latitude
// changes with the north component of the distance flown, longitude with the
// change of the Mercator ordinate (or, on an east-west track, with the east
// component over the parallel's radius). CircuitFlight is a chain of legs,
// each a straight line with constant acceleration or an arc at constant
// speed, solved in closed form in a local north/east plane around the
// runway; the downwind leg is as long as closes the circuit. Variables are
// looked up by name in one table, their units in another; see FlightModel.h.
#include "Tools/simulator/FlightModel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <istream>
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

enum class Quantity { speed, length, angle, acceleration, flag };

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
    {"Vertical Speed", Quantity::speed, &AircraftState::verticalSpeed},
    {"Sim On Ground", Quantity::flag, &AircraftState::onGround},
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
    {"feet per minute", Quantity::speed, 60.0 / 0.3048},
    {"meters", Quantity::length, 1.0},
    {"feet", Quantity::length, 1.0 / 0.3048},
    {"degrees", Quantity::angle, 1.0},
    {"degrees latitude", Quantity::angle, 1.0},
    {"degrees longitude", Quantity::angle, 1.0},
    {"radians", Quantity::angle, kDegrees},
    {"G Force", Quantity::acceleration, 1.0},
    {"bool", Quantity::flag, 1.0},
};

constexpr double kGravity = 9.80665;  // m/s² per G

}  // namespace

AircraftState FlightModel::stateForRequest(std::size_t, double seconds) const { return stateAt(seconds); }

std::optional<std::vector<TrafficObject>> FlightModel::otherAircraftAt(double) const { return std::nullopt; }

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

// ---------------------------------------------------------------------------
// CircuitFlight
// ---------------------------------------------------------------------------

namespace {

// Runway 33 at Salzburg, rounded: the touchdown point and the true heading.
constexpr double kRunwayLatitude = 47.7853;
constexpr double kRunwayLongitude = 13.0076;
constexpr double kRunwayTrack = 333.0;
constexpr double kApproachSpeed = 36.0;  // m/s, about 70 knots
constexpr double kTouchdownSpeed = 28.0;
constexpr double kStandardRate = 3.0;      // degrees a second
constexpr double kWingAttitude = 3.0;      // degrees of pitch above the flight path
constexpr double kPressureOffset = -39.0;  // metres: QNH 1018 hPa
constexpr double kDownwindSeconds = 0;     // solved by the constructor

/// Where the aircraft is `t` seconds into `leg`, in the local plane.
struct PlanePoint {
  double north, east, altitude, track, speed, acceleration;
};

PlanePoint pointOnLeg(const CircuitFlight::Leg& leg, double t) {
  const double track0 = leg.startTrack * kDegrees;
  PlanePoint point{leg.startNorth, leg.startEast, leg.startAltitude + leg.verticalSpeed * t, leg.startTrack,
                   leg.startSpeed, 0};
  if (leg.turnRate == 0) {
    const double acceleration = leg.seconds > 0 ? (leg.endSpeed - leg.startSpeed) / leg.seconds : 0;
    const double distance = leg.startSpeed * t + 0.5 * acceleration * t * t;
    point.north += distance * std::cos(track0);
    point.east += distance * std::sin(track0);
    point.speed = leg.startSpeed + acceleration * t;
    point.acceleration = acceleration;
    return point;
  }
  const double rate = leg.turnRate * kDegrees;
  const double radius = leg.startSpeed / rate;  // signed with the turn
  point.north += radius * (std::sin(track0 + rate * t) - std::sin(track0));
  point.east -= radius * (std::cos(track0 + rate * t) - std::cos(track0));
  point.track = normalizedDegrees(leg.startTrack + leg.turnRate * t);
  return point;
}

std::vector<CircuitFlight::Leg> circuitLegs() {
  constexpr double left = -kStandardRate;
  // A 3-degree final from 100 m above the field at an average of 33 m/s.
  constexpr double finalSeconds = 58.0;
  return {
      {"take-off roll", 8, 34, 0, 0, true},
      {"initial climb", 50, kApproachSpeed, 0, 3.5, false},
      {"crosswind turn", 30, kApproachSpeed, left, 3.5, false},
      {"crosswind", 20, kApproachSpeed, 0, 1.0, false},
      {"downwind turn", 30, kApproachSpeed, left, 0, false},
      {"downwind", kDownwindSeconds, kApproachSpeed, 0, 0, false},
      {"base turn", 30, kApproachSpeed, left, -2.5, false},
      {"base", 20, kApproachSpeed, 0, -2.5, false},
      {"final turn", 30, kApproachSpeed, left, -2.5, false},
      {"final", finalSeconds, 30, 0, -100.0 / finalSeconds, false},
      {"landing roll", 2, kTouchdownSpeed, 0, 0, true},
  };
}

/// Fills in the start state of every leg from the end of the one before.
void chainLegs(std::vector<CircuitFlight::Leg>& legs) {
  double north = 0, east = 0, altitude = CircuitFlight::kFieldElevation, track = kRunwayTrack,
         speed = kTouchdownSpeed;
  for (CircuitFlight::Leg& leg : legs) {
    leg.startNorth = north;
    leg.startEast = east;
    leg.startAltitude = altitude;
    leg.startTrack = track;
    leg.startSpeed = speed;
    const PlanePoint end = pointOnLeg(leg, leg.seconds);
    north = end.north;
    east = end.east;
    altitude = end.altitude;
    track = end.track;
    speed = leg.turnRate == 0 ? leg.endSpeed : leg.startSpeed;
  }
}

}  // namespace

CircuitFlight::CircuitFlight() : legs_(circuitLegs()) {
  // Fly the circuit without a downwind leg, then give the downwind leg the
  // length that brings the aircraft back to its touchdown point: it flies
  // exactly against the runway heading, so it closes the along-runway gap.
  chainLegs(legs_);
  const Leg& last = legs_.back();
  const PlanePoint end = pointOnLeg(last, last.seconds);
  const double runway = kRunwayTrack * kDegrees;
  const double gap = end.north * std::cos(runway) + end.east * std::sin(runway);
  for (Leg& leg : legs_)
    if (std::string_view(leg.name) == "downwind") leg.seconds = gap / leg.endSpeed;
  chainLegs(legs_);
  for (const Leg& leg : legs_) periodSeconds_ += leg.seconds;
}

AircraftState CircuitFlight::stateAt(double seconds) const {
  double t = std::fmod(std::max(seconds, 0.0), periodSeconds_);
  std::size_t index = 0;
  while (index + 1 < legs_.size() && t >= legs_[index].seconds) t -= legs_[index++].seconds;
  const Leg& leg = legs_[index];
  const PlanePoint point = pointOnLeg(leg, std::min(t, leg.seconds));

  AircraftState state;
  state.title = "Tarvik Demo Aircraft";
  const double latitude0 = kRunwayLatitude * kDegrees;
  state.latitude = kRunwayLatitude + point.north / kEarthRadiusMeters / kDegrees;
  state.longitude = normalizedLongitude(kRunwayLongitude + point.east / (kEarthRadiusMeters * std::cos(latitude0)) / kDegrees);
  state.groundSpeed = point.speed;
  state.trueAirspeed = point.speed;  // calm wind
  state.groundTrack = point.track;
  state.trueHeading = point.track;
  state.gpsAltitude = point.altitude;
  state.pressureAltitude = point.altitude + kPressureOffset;
  // The simulator counts pitch nose down and bank left wing down.
  const double pathAngle = std::atan2(leg.verticalSpeed, std::max(point.speed, 1.0)) / kDegrees;
  state.pitch = leg.onGround ? 0.0 : -(pathAngle + kWingAttitude);
  state.verticalSpeed = leg.verticalSpeed;
  state.onGround = leg.onGround ? 1.0 : 0.0;
  const double rate = leg.turnRate * kDegrees;
  state.bank = -std::atan(point.speed * rate / kGravity) / kDegrees;
  // World accelerations, G: along the track on a straight leg, towards the
  // centre of the turn on an arc (x east, y up, z north).
  const double track = point.track * kDegrees;
  const double along = point.acceleration, across = point.speed * rate;
  state.worldAccelerationX = (along * std::sin(track) + across * std::cos(track)) / kGravity;
  state.worldAccelerationY = 0;
  state.worldAccelerationZ = (along * std::cos(track) - across * std::sin(track)) / kGravity;
  state.bodyAccelerationX = 0;  // coordinated: no side force
  return state;
}

// ---------------------------------------------------------------------------
// ReplayFlight
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kReplayFieldCount = 15;

/// The number fields of a row, in record order.
constexpr double AircraftState::*kReplayNumbers[] = {
    &AircraftState::groundSpeed,       &AircraftState::trueAirspeed,       &AircraftState::groundTrack,
    &AircraftState::gpsAltitude,       &AircraftState::pressureAltitude,   &AircraftState::latitude,
    &AircraftState::longitude,         &AircraftState::trueHeading,        &AircraftState::pitch,
    &AircraftState::bank,              &AircraftState::bodyAccelerationX,  &AircraftState::worldAccelerationX,
    &AircraftState::worldAccelerationY, &AircraftState::worldAccelerationZ,
};
static_assert(std::size(kReplayNumbers) + 1 == kReplayFieldCount);

constexpr std::size_t kOtherAircraftFieldCount = 11;

/// The number fields of an other aircraft's line after its id and two
/// texts, in the order of the bridge's traffic definition.
constexpr double AircraftState::*kOtherAircraftNumbers[] = {
    &AircraftState::latitude,    &AircraftState::longitude,     &AircraftState::gpsAltitude,
    &AircraftState::pressureAltitude, &AircraftState::groundSpeed, &AircraftState::groundTrack,
    &AircraftState::verticalSpeed, &AircraftState::onGround,
};
static_assert(std::size(kOtherAircraftNumbers) + 3 == kOtherAircraftFieldCount);

/// Splits one CSV line; a field in double quotes may hold commas and "" for
/// a quote. False on an unclosed quote.
bool splitCsvLine(const std::string& line, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') fields.back() += c;
      else if (i + 1 < line.size() && line[i + 1] == '"') fields.back() += line[++i];
      else quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return !quoted;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool parseNumber(const std::string& field, double& value) {
  const std::string text = trimmed(field);
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

/// The longest replay line; a longer one is an error, so that a file
/// without line ends (or /dev/zero) is refused instead of read whole.
constexpr std::size_t kLongestReplayLine = 65536;
/// How much of a bad field an error message quotes.
constexpr std::size_t kQuotedFieldBytes = 40;

enum class LineRead { line, end, tooLong };

/// The next line without its line end, at most kLongestReplayLine bytes.
LineRead readBoundedLine(std::istream& input, std::string& line) {
  line.clear();
  for (std::streambuf* buffer = input.rdbuf();;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) return line.empty() ? LineRead::end : LineRead::line;
    if (c == '\n') return LineRead::line;
    if (line.size() == kLongestReplayLine) return LineRead::tooLong;
    line.push_back(static_cast<char>(c));
  }
}

/// A field as an error message quotes it: at most kQuotedFieldBytes bytes.
std::string quotedField(const std::string& field) {
  if (field.size() <= kQuotedFieldBytes) return "\"" + field + "\"";
  return "\"" + field.substr(0, kQuotedFieldBytes) + "\"... (" + std::to_string(field.size()) + " bytes)";
}

/// An object id of an other aircraft's line ("+102"): 2 to 2^32 - 1.
bool parseObjectId(const std::string& field, std::uint32_t& objectId) {
  const std::string text = trimmed(field);
  if (text.size() < 2 || text[0] != '+' || !std::all_of(text.begin() + 1, text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      }))
    return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str() + 1, nullptr, 10);
  if (errno != 0 || value < 2 || value > 0xFFFFFFFFull) return false;
  objectId = static_cast<std::uint32_t>(value);
  return true;
}

/// One other aircraft's line, split into `fields`; an empty text when it is
/// read, else what is wrong with it.
std::string readOtherAircraft(const std::vector<std::string>& fields, TrafficObject& other) {
  if (fields.size() != kOtherAircraftFieldCount)
    return std::to_string(fields.size()) + " fields, " + std::to_string(kOtherAircraftFieldCount) +
           " expected for an other aircraft (+id, ATC id, flight number and 8 numbers)";
  if (!parseObjectId(fields[0], other.objectId))
    return "the other aircraft's id is not + and a number from 2 (1 is the user's): " + quotedField(fields[0]);
  other.state.atcId = fields[1];
  other.state.atcFlightNumber = fields[2];
  for (std::size_t i = 0; i < std::size(kOtherAircraftNumbers); ++i)
    if (!parseNumber(fields[i + 3], other.state.*kOtherAircraftNumbers[i]))
      return "field " + std::to_string(i + 4) + " is not a number: " + quotedField(fields[i + 3]);
  return {};
}

}  // namespace

ReplayFlight::ReplayFlight(std::vector<AircraftState> rows) : rows_(std::move(rows)) {
  if (rows_.empty()) rows_.emplace_back();
}

ReplayFlight::ReplayFlight(std::vector<AircraftState> rows, std::vector<std::vector<TrafficObject>> others)
    : ReplayFlight(std::move(rows)) {
  if (!others.empty()) {
    others_ = std::move(others);
    others_.resize(rows_.size());
  }
}

std::unique_ptr<ReplayFlight> ReplayFlight::fromCsv(std::istream& input, std::string& errorText) {
  std::vector<AircraftState> rows;
  std::vector<std::vector<TrafficObject>> others;  ///< up to the last row with other aircraft
  std::vector<std::string> fields;
  std::size_t lineNumber = 0;
  bool firstLine = true;
  std::string line;
  for (LineRead read; (read = readBoundedLine(input, line)) != LineRead::end;) {
    ++lineNumber;
    if (read == LineRead::tooLong) {
      errorText = "line " + std::to_string(lineNumber) + ": longer than " + std::to_string(kLongestReplayLine) + " bytes";
      return nullptr;
    }
    // A byte-order mark before the first line (spreadsheets write one) is no text.
    if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    const std::string content = trimmed(line);
    if (content.empty() || content == "\r" || content[0] == '#') continue;
    const bool header = firstLine && content.size() > 6 && equalsIgnoringCase(content.substr(0, 6), "Title,");
    firstLine = false;
    if (header) continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (!splitCsvLine(line, fields)) {
      errorText = where + "a quoted title is not closed";
      return nullptr;
    }
    if (content[0] == '+') {
      if (rows.empty()) {
        errorText = where + "an other aircraft before the first row";
        return nullptr;
      }
      TrafficObject other{};
      if (const std::string fault = readOtherAircraft(fields, other); !fault.empty()) {
        errorText = where + fault;
        return nullptr;
      }
      others.resize(rows.size());
      for (const TrafficObject& known : others.back()) {
        if (known.objectId != other.objectId) continue;
        errorText = where + "other aircraft " + std::to_string(other.objectId) + " twice in one row";
        return nullptr;
      }
      others.back().push_back(std::move(other));
      continue;
    }
    if (fields.size() != kReplayFieldCount) {
      errorText = where + std::to_string(fields.size()) + " fields, " + std::to_string(kReplayFieldCount) +
                  " expected (the title and 14 numbers)";
      return nullptr;
    }
    AircraftState state;
    state.title = fields[0];
    for (std::size_t i = 0; i < std::size(kReplayNumbers); ++i) {
      if (!parseNumber(fields[i + 1], state.*kReplayNumbers[i])) {
        errorText = where + "field " + std::to_string(i + 2) + " is not a number: " + quotedField(fields[i + 1]);
        return nullptr;
      }
    }
    rows.push_back(std::move(state));
  }
  if (rows.empty()) {
    errorText = "no rows";
    return nullptr;
  }
  if (!others.empty()) others.resize(rows.size());
  return std::make_unique<ReplayFlight>(std::move(rows), std::move(others));
}

std::unique_ptr<ReplayFlight> ReplayFlight::fromCsvFile(const std::string& path, std::string& errorText) {
  std::ifstream file(path);
  if (!file) {
    errorText = "cannot read \"" + path + "\"";
    return nullptr;
  }
  auto flight = fromCsv(file, errorText);
  if (!flight) errorText = "\"" + path + "\", " + errorText;
  return flight;
}

std::size_t ReplayFlight::rowAt(double seconds) const {
  const double row = std::floor(std::max(seconds, 0.0) * 10.0);
  return row >= static_cast<double>(rows_.size()) ? rows_.size() - 1 : static_cast<std::size_t>(row);
}

AircraftState ReplayFlight::stateAt(double seconds) const { return rows_[rowAt(seconds)]; }

std::optional<std::vector<TrafficObject>> ReplayFlight::otherAircraftAt(double seconds) const {
  if (others_.empty()) return std::nullopt;
  return others_[rowAt(seconds)];
}

AircraftState ReplayFlight::stateForRequest(std::size_t requestNumber, double) const {
  return rows_[std::min(requestNumber, rows_.size() - 1)];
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

std::optional<std::string> aircraftText(const AircraftState& state, std::string_view datumName) {
  if (isTitleDatum(datumName)) return state.title;
  if (equalsIgnoringCase(datumName, "ATC ID")) return state.atcId;
  if (equalsIgnoringCase(datumName, "ATC Flight Number")) return state.atcFlightNumber;
  return std::nullopt;
}
