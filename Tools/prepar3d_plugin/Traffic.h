// Traffic: the other aircraft around the user's, as the bridge hears them.
//
// Once a second the bridge asks the simulator for every aircraft within the
// traffic radius (definition kDefinitionId, request kRequestId, beside the
// user aircraft's definition 0 and request 0, which stay as they are). Each
// object of the reply comes back as one message; TrafficTable keeps the
// latest state of each by object id, never the user's own aircraft (object
// id 1, which the simulator includes in every reply on aircraft), and forgets
// an aircraft 10 seconds after it was last reported. The EFB feeds and the
// JSON "traffic" reply read it from their own threads.
//
// Threading: take, forgetSilent and clear are called on the simulator's main
// thread; snapshot on any thread. One mutex guards the table; nothing is
// called while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Tools/prepar3d_plugin/EfbFeed.h"
#include "Tools/prepar3d_plugin/SimConnectLayer.h"

namespace Traffic {

inline constexpr std::uint32_t kDefinitionId = 1;
inline constexpr std::uint32_t kRequestId = 1;
/// The object id of the user's aircraft in replies.
inline constexpr std::uint32_t kUserObjectId = 1;
inline constexpr double kDefaultRadiusNauticalMiles = 40.0;
inline constexpr double kRequestPeriodSeconds = 1.0;
/// An aircraft not reported for this long is gone.
inline constexpr double kForgetAfterSeconds = 10.0;

/// One other aircraft as last reported.
struct Aircraft {
  std::uint32_t objectId = 0;
  /// Position, altitudes, ground speed, track, vertical speed and on-ground
  /// as the feeds take them; heading, attitude and airspeed are not asked for.
  EfbFeed::AircraftSample sample;
  char atcId[32] = {};         ///< printable ASCII, cut at 31 bytes
  char flightNumber[16] = {};  ///< printable ASCII, cut at 15 bytes; often empty
  double heardAt = 0;          ///< seconds on the caller's clock
};

/// The radius for the request, metres (the request takes whole metres).
[[nodiscard]] std::uint32_t radiusMeters(double nauticalMiles);

/// The environment variable of the traffic radius in nautical miles; 0
/// switches traffic off (no definition, no requests). It overrides the
/// configuration file's "traffic.radius" (EfbConfiguration.h), read at each
/// start of the bridge; this variable alone decides, when the simulator
/// connection opens, whether the definition is added then.
inline constexpr char kRadiusVariable[] = "TARVIK_TRAFFIC_RADIUS_NM";
/// The radius a setting's text gives, nautical miles: kDefaultRadiusNauticalMiles
/// without a text; false (and the default) when the text is not a number
/// from 0 to 1000.
bool radiusFromSetting(const char* text, double& nauticalMiles);

/// Adds the datums of the traffic definition to the connection. Main thread.
void addDefinition(SimConnectHandle connection);
/// Asks once for every aircraft within `radius` metres. Main thread.
void request(SimConnectHandle connection, std::uint32_t radius);

/// Reads one object's data block of the traffic definition: false when the
/// block is shorter than the definition.
[[nodiscard]] bool readBlock(const unsigned char* block, std::size_t byteCount, Aircraft& aircraft);

/// The compact JSON array of `aircraft` that answers our own apps'
/// "traffic" request: one object per aircraft with "id" (the simulator's
/// object id), "callsign", "flight", "lat" and "lon" (degrees), "alt" (GPS,
/// metres MSL), "palt" (pressure altitude, metres), "gs" (m/s), "tc"
/// (track, degrees true), "vs" (m/s, climbing positive) and "gnd" (on the
/// ground). A figure the simulator did not give is null. "[]" for none.
[[nodiscard]] std::string trafficJson(const std::vector<Aircraft>& aircraft);

class TrafficTable {
 public:
  /// Takes one message of a reply. False when it is not a reply to the
  /// traffic request (the caller then reads it as something else); true
  /// otherwise, even when the message is the user's aircraft or too short
  /// and so changes nothing.
  bool take(const SimConnectObjectDataMessage* reply, std::uint32_t byteCount, double now);
  /// Drops the aircraft not reported since kForgetAfterSeconds before `now`.
  void forgetSilent(double now);
  void clear();
  /// The aircraft now known, in the order they were first heard.
  [[nodiscard]] std::vector<Aircraft> snapshot() const;
  /// The same into `aircraft`, which keeps its capacity: a reader that
  /// copies every second allocates only when the traffic grows.
  void copyInto(std::vector<Aircraft>& aircraft) const {
    std::lock_guard lock(mutex_);
    aircraft.assign(aircraft_.begin(), aircraft_.end());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Aircraft> aircraft_;  ///< guarded by mutex_
};

}  // namespace Traffic
