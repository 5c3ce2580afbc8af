// XPlaneFeed: the X-Plane-style position and attitude texts that EFB apps
// take on UDP port 49002.
//
//   XGPS<name>,<longitude>,<latitude>,<altitude m MSL>,<track true>,<ground speed m/s>
//   XATT<name>,<true heading>,<pitch up>,<roll right>
//
// and the long attitude form, the three figures followed by the nine more
// that X-Plane itself sends (turn, pitch and roll rates, three more rates
// and the side, normal and axial load factors), which some Android apps
// insist on. The simulator's sample has none of the nine, so they are those
// of steady flight: rates 0 and load factors 0, 1, 0. The name never holds a
// comma, which would shift every field after it.
//
// Example:
//   EfbFeed::Datagram datagram;
//   XPlaneFeed::encodePosition(datagram, "Tarvik P3D", sample);
//   // "XGPSTarvik P3D,13.004333,47.793333,430.0,157.0,0.0"
#pragma once

#include <cstdint>
#include <string_view>

#include "Tools/prepar3d_plugin/EfbFeed.h"

namespace XPlaneFeed {

enum class AttitudeForm { short3, long12 };

/// The XGPS text: longitude and latitude with 6 decimals, altitude, track
/// and ground speed with 1 (track in [0, 360)).
void encodePosition(EfbFeed::Datagram& out, std::string_view name, const EfbFeed::AircraftSample& sample);
/// The XATT text in the given form: heading in [0, 360), pitch and roll with
/// 1 decimal.
void encodeAttitude(EfbFeed::Datagram& out, std::string_view name, const EfbFeed::AircraftSample& sample,
                    AttitudeForm form);

/// The XTRAFFIC text of another aircraft:
///   XTRAFFIC<name>,<id>,<latitude>,<longitude>,<altitude ft>,<vertical speed ft/min>,<airborne 1/0>,
///   <track true>,<ground speed kt>,<callsign>
/// `id` is its 24-bit address in decimal; the callsign loses commas and
/// control characters.
void encodeTraffic(EfbFeed::Datagram& out, std::string_view name, std::uint32_t id,
                   const EfbFeed::AircraftSample& sample, std::string_view callsign);

}  // namespace XPlaneFeed
