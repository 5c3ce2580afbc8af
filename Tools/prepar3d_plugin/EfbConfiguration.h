// EfbConfiguration: the settings of the EFB feeds, their defaults, and how
// the environment overrides them.
//
// Defaults a pilot can live with: GDL90 goes to every app that announces
// itself on the local network; nothing is broadcast and no fixed target is
// served until configured; the NMEA TCP server is off. The configuration
// file TarvikBridge.json beside the module sets the same keys (README,
// "Using it with ForeFlight, Garmin Pilot, SkyDemon and other EFB apps");
// the TARVIK_EFB_* environment variables override the file, for the
// simulator stand-in and the tests. A value that cannot be read leaves its
// default and is reported; the feeds run anyway.
//
// Example:
//   EfbConfiguration::Settings settings;
//   std::string problems;
//   EfbConfiguration::applyEnvironment(settings, Core::Platform::environmentValue, problems);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/prepar3d_plugin/XPlaneFeed.h"

namespace EfbConfiguration {

/// The feeds, as bits of a target's feed set.
enum Feed : unsigned {
  kFeedGdl90 = 1u << 0,
  kFeedXPlane = 1u << 1,
  kFeedNmea = 1u << 2,
  kAllFeeds = kFeedGdl90 | kFeedXPlane | kFeedNmea,
};

/// A fixed target: a host name or dotted address and the feeds it takes,
/// each at the feed's port.
struct Target {
  std::string host;
  unsigned feeds = kAllFeeds;
};

/// Rates are per second, 1 to 10.
struct Settings {
  /// The simulator's name in the X-Plane texts, and the GDL90 device name.
  std::string name = "Tarvik P3D";
  /// The ownship's callsign in the GDL90 ownship report (at most 8 of A-Z, 0-9).
  std::string callsign = "TARVIK";

  bool gdl90 = true;
  std::uint16_t gdl90Port = 4000;
  int ownshipRate = 5;
  /// Listen for the apps' announcements and send GDL90 to each.
  bool discovery = true;
  std::uint16_t discoveryPort = 63093;

  bool xplane = true;
  std::uint16_t xplanePort = 49002;
  int positionRate = 1;
  int attitudeRate = 5;
  XPlaneFeed::AttitudeForm attitudeForm = XPlaneFeed::AttitudeForm::short3;

  bool nmea = true;
  bool nmeaServer = false;
  std::uint16_t nmeaPort = 10110;

  /// Directed broadcast on every IPv4 interface, of these feeds.
  bool broadcast = false;
  unsigned broadcastFeeds = kFeedGdl90 | kFeedXPlane;

  std::vector<Target> targets;

  /// The other aircraft within this many nautical miles are asked for and
  /// sent as traffic; 0 for none.
  double trafficRadius = 40;
};

/// Looks a variable up: its value, or null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name);

/// Gives a setting's text by its environment variable or its key path in
/// the configuration file ("gdl90.port", "targets"), or nothing when the
/// source does not set it; names where it came from in `where` (for the
/// problem sentence: "TARVIK_EFB_GDL90_PORT", "TarvikBridge.json: gdl90.port").
using SettingSource =
    std::function<std::optional<std::string>(const char* variable, const char* keyPath, std::string& where)>;

/// Applies every setting the source gives. Each one that cannot be read
/// keeps the setting as it was and adds a sentence to `problems`.
void applySettings(Settings& settings, const SettingSource& source, std::string& problems);

/// Applies every TARVIK_EFB_* variable that is set. Each one that cannot be
/// read keeps the setting as it was and adds a sentence to `problems`.
void applyEnvironment(Settings& settings, EnvironmentLookup lookup, std::string& problems);

/// What a key path of the configuration file ("gdl90.port") names: a
/// setting, a group of settings ("gdl90", an object in the file), or
/// nothing this bridge knows (a typo such as "gld90", which it ignores).
enum class KeyKind { setting, group, unknown };
[[nodiscard]] KeyKind keyKind(std::string_view keyPath);

/// The keys of an object in the "targets" array.
inline constexpr const char* kTargetKeys[] = {"host", "feeds"};

/// @name The value forms, shared with the configuration file
/// @{
/// "on", "off", "true", "false", "1", "0", "yes", "no".
[[nodiscard]] bool parseSwitch(std::string_view text, bool& value);
/// A port, 1 to 65535.
[[nodiscard]] bool parsePort(std::string_view text, std::uint16_t& port);
/// A rate per second, 1 to 10.
[[nodiscard]] bool parseRate(std::string_view text, int& rate);
/// "short" (3 figures) or "long" (12).
[[nodiscard]] bool parseAttitudeForm(std::string_view text, XPlaneFeed::AttitudeForm& form);
/// A traffic radius in nautical miles, 0 to 1000 (a decimal fraction allowed).
[[nodiscard]] bool parseRadius(std::string_view text, double& nauticalMiles);
/// Feed names joined by '+': "gdl90+xplane+nmea".
[[nodiscard]] bool parseFeeds(std::string_view text, unsigned& feeds);
/// Targets separated by commas or spaces, each HOST or HOST/FEEDS:
/// "192.168.1.20/gdl90+xplane, ipad.local".
[[nodiscard]] bool parseTargets(std::string_view text, std::vector<Target>& targets);
/// The names of the feeds in `feeds`, joined by '+'.
[[nodiscard]] std::string feedNames(unsigned feeds);
/// @}

}  // namespace EfbConfiguration
