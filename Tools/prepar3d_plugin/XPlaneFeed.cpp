// XPlaneFeed: the XGPS and XATT texts. See XPlaneFeed.h.
#include "Tools/prepar3d_plugin/XPlaneFeed.h"

#include <cmath>

namespace XPlaneFeed {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
// dropped along with the control characters.
void appendName(EfbFeed::Datagram& out, std::string_view name) {
  for (char c : name)
    if (c != ',' && static_cast<unsigned char>(c) >= 0x20) out.append(static_cast<std::uint8_t>(c));
}

// The comma goes before the value, so fields can be chained after the name and the text ends
// without a stray separator.
void appendField(EfbFeed::Datagram& out, double value, int decimals) {
  out.append(',');
  EfbFeed::appendFixed(out, value, decimals);
}

/// What X-Plane sends after heading, pitch and roll, for steady flight.
constexpr double kSteadyFlightTail[] = {0, 0, 0, 0, 0, 0, 0, 1, 0};

}  // namespace

void encodePosition(EfbFeed::Datagram& out, std::string_view name, const EfbFeed::AircraftSample& sample) {
  out.append("XGPS");
  appendName(out, name);
  // Longitude comes first here, whereas encodeTraffic puts latitude first.
  appendField(out, sample.longitude, 6);
  appendField(out, sample.latitude, 6);
  appendField(out, sample.altitudeMsl, 1);
  appendField(out, EfbFeed::compassDegrees(sample.groundTrack), 1);
  appendField(out, sample.groundSpeed, 1);
}

void encodeAttitude(EfbFeed::Datagram& out, std::string_view name, const EfbFeed::AircraftSample& sample,
                    AttitudeForm form) {
  out.append("XATT");
  appendName(out, name);
  appendField(out, EfbFeed::compassDegrees(sample.trueHeading), 1);
  appendField(out, sample.pitch, 1);
  appendField(out, sample.roll, 1);
  if (form == AttitudeForm::short3) return;
  // Brings the three figures to twelve, each of these with two decimals, such as 0.00 and 1.00.
  for (double value : kSteadyFlightTail) appendField(out, value, 2);
}

void encodeTraffic(EfbFeed::Datagram& out, std::string_view name, std::uint32_t id,
                   const EfbFeed::AircraftSample& sample, std::string_view callsign) {
  out.append("XTRAFFIC");
  appendName(out, name);
  out.append(',');
  EfbFeed::appendDigits(out, id, 1);
  appendField(out, sample.latitude, 6);
  appendField(out, sample.longitude, 6);
  appendField(out, sample.altitudeMsl * EfbFeed::kFeetPerMetre, 0);
  // An unknown vertical speed is sent as level flight, keeping the field numeric. A climb of 5 m/s
  // becomes about 984 ft/min.
  appendField(out, std::isfinite(sample.verticalSpeed) ? sample.verticalSpeed * EfbFeed::kFeetPerMetre * 60.0 : 0.0, 0);
  // The field means airborne, so the on-ground flag is inverted.
  out.append(sample.onGround ? ",0" : ",1");
  appendField(out, EfbFeed::compassDegrees(sample.groundTrack), 1);
  appendField(out, sample.groundSpeed * EfbFeed::kKnotsPerMetrePerSecond, 1);
  out.append(',');
  // An empty callsign leaves the text ending in a comma, so the field count stays the same.
  appendName(out, callsign);
}

}  // namespace XPlaneFeed
