// ConnectionHelper: the "Connect an app" text, what a pilot needs to get an
// app on a tablet to hear the bridge.
//
// A few lines: this computer's IPv4 addresses per interface (an app that
// does not find the bridge by itself is given one of them), the ports and
// feeds in use and where they go, the EFB apps heard and when, the clients
// connected, and, when nothing is heard, the one most likely reason. The
// bridge gathers the facts (TarvikBridgeP3D.cpp, from the platform, the
// client slots and EfbOutputs) and shows the text in the menu; the same text
// answers a "diagnose" request from this computer (tarvik-client
// --diagnose). Plain C++, no Core: tested on its own with made-up facts.
//
// Example:
//   ConnectionHelper::Facts facts;
//   facts.bridgeActive = true;
//   facts.interfaces = {{"eth0", 0xC0A8010A, false}};
//   const std::string text = ConnectionHelper::helpText(facts);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tools/prepar3d_plugin/BridgePlatform.h"
#include "Tools/prepar3d_plugin/EfbConfiguration.h"

namespace ConnectionHelper {

/// Nothing heard for this long after the start makes the network or the
/// firewall the likely reason: apps announce themselves every few seconds.
inline constexpr double kQuietSeconds = 60;

/// An app heard on the network (it announced itself for GDL90).
struct HeardApp {
  std::string name;
  std::uint32_t address = 0;  ///< host byte order
  std::uint16_t port = 0;     ///< the GDL90 port it asked for
  double secondsAgo = 0;
};

/// What the text is made from, as it is at one moment.
struct Facts {
  bool bridgeActive = false;
  /// Every IPv4 address of every interface that is up; loopback and
  /// link-local ones are left out of the text.
  std::vector<BridgePlatform::InterfaceAddress> interfaces;
  std::uint16_t jsonPort = 0;
  /// The EFB feeds run (they start with the bridge) with these settings.
  bool feedsRunning = false;
  EfbConfiguration::Settings settings;
  std::vector<HeardApp> apps;
  /// Since the feeds started.
  double secondsRunning = 0;
  /// Since any app was last heard; negative when none was since the start.
  double secondsSinceAnyAppHeard = -1;
  /// The JSON clients connected (host byte order), in slot order.
  std::vector<std::uint32_t> clients;
  int nmeaClients = 0;
};

/// True for an address an app on another device can reach this computer
/// at: not a loopback (127/8) or link-local (169.254/16) one, nor 0.0.0.0.
[[nodiscard]] bool isReachableAddress(const BridgePlatform::InterfaceAddress& address);

/// The helper's text: lines ending in "\n" (never "\r\n", so the text
/// never holds the JSON protocol's reply end).
[[nodiscard]] std::string helpText(const Facts& facts);

/// The one most likely reason why nothing is heard, or an empty text when
/// an app or a client is heard. Part of helpText.
[[nodiscard]] std::string likelyReason(const Facts& facts);

}  // namespace ConnectionHelper
