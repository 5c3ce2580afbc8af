// ConnectionHelper: the "Connect an app" text from the facts the bridge
// gathers. See ConnectionHelper.h.
#include "Tools/prepar3d_plugin/ConnectionHelper.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace ConnectionHelper {

namespace {

using EfbConfiguration::kFeedGdl90;
using EfbConfiguration::kFeedNmea;
using EfbConfiguration::kFeedXPlane;

std::string dotted(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                address & 0xFF);
  return text;
}

/// Whole seconds, rounded; spelled without the C runtime's float printing.
std::string wholeSeconds(double seconds) {
  // NaN, infinity, zero and negative times become 0 before the cast, because converting a NaN or
  // an infinity to an integer is undefined. Adding 0.5 and cutting off the fraction rounds halves
  // up: 2.5 gives "3 s".
  const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds + 0.5) : 0;
  return std::to_string(whole) + " s";
}

/// A name from the system or the network as one line of screen text:
/// control bytes become '?', so no name can end a line or the reply.
std::string printable(std::string_view name) {
  std::string text(name);
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative, count
  // as below 0x20 and turn every UTF-8 letter of a name into '?'.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// The interfaces' reachable addresses, one line per interface in the order
/// the system lists them.
void appendAddresses(std::string& text, const std::vector<BridgePlatform::InterfaceAddress>& interfaces) {
  // The two vectors run in parallel: lines[i] is the text for the interface names[i], so they must
  // grow together.
  std::vector<std::string> names;
  std::vector<std::string> lines;
  for (const BridgePlatform::InterfaceAddress& entry : interfaces) {
    if (!isReachableAddress(entry)) continue;
    const std::string name = printable(entry.interfaceName);
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    // The search ran off the end, so this is the interface's first reachable address and starts
    // its line. A later address of the same interface is added to that line after a comma.
    if (index == names.size()) {
      names.push_back(name);
      lines.push_back("  " + name + ": " + dotted(entry.address));
    } else {
      lines[index] += ", " + dotted(entry.address);
    }
  }
  // Interfaces with only loopback or link-local addresses never got a line, so this is the same
  // condition under which likelyReason blames a missing network address.
  if (lines.empty()) {
    text += "Addresses of this computer: none but its own (loopback)\n";
    return;
  }
  text += "Addresses of this computer (give an app one of them):\n";
  for (const std::string& line : lines) text += line + "\n";
}

/// Where one feed goes: the apps that announce themselves, the fixed
/// targets that take it, broadcast.
std::string destinations(const EfbConfiguration::Settings& settings, unsigned feed) {
  std::string where;
  const auto add = [&where](const std::string& part) { where += (where.empty() ? "" : ", ") + part; };
  // Discovery concerns GDL90 alone, so the other feeds never list announcing apps as a
  // destination.
  if (feed == kFeedGdl90 && settings.discovery)
    add("apps that announce themselves (UDP " + std::to_string(settings.discoveryPort) + ")");
  std::size_t targetCount = 0;
  // Each comparison adds 0 or 1. A target that takes several feeds is counted once in the line of
  // each of them.
  for (const EfbConfiguration::Target& target : settings.targets) targetCount += (target.feeds & feed) != 0;
  if (targetCount != 0) add(counted(targetCount, "target", "targets"));
  if (settings.broadcast && (settings.broadcastFeeds & feed) != 0) add("broadcast");
  return where.empty() ? "no target set" : where;
}

void appendFeeds(std::string& text, const Facts& facts) {
  text += "Our apps: TCP " + std::to_string(facts.jsonPort) + ", found by DNS-SD as \"FSX\"\n";
  // The settings are described only while the feeds run; otherwise one line replaces all three
  // feed lines.
  if (!facts.feedsRunning) {
    text += "EFB feeds: not running\n";
    return;
  }
  const EfbConfiguration::Settings& s = facts.settings;
  text += s.gdl90 ? "GDL90: UDP " + std::to_string(s.gdl90Port) + " to " + destinations(s, kFeedGdl90) + "\n"
                  : std::string("GDL90: off\n");
  text += s.xplane ? "XGPS/XATT: UDP " + std::to_string(s.xplanePort) + " to " + destinations(s, kFeedXPlane) + "\n"
                   : std::string("XGPS/XATT: off\n");
  if (!s.nmea) {
    text += "NMEA: off\n";
    return;
  }
  text += "NMEA: UDP " + std::to_string(s.nmeaPort) + " to " + destinations(s, kFeedNmea);
  // The TCP server shares the port number of the UDP feed, and its client count appears only when
  // the server is on.
  if (s.nmeaServer)
    text += "; TCP server on port " + std::to_string(s.nmeaPort) + ", " +
            counted(static_cast<std::size_t>(facts.nmeaClients), "client", "clients");
  text += "\n";
}

void appendHeard(std::string& text, const Facts& facts) {
  if (facts.apps.empty()) {
    text += "Apps heard: none\n";
  } else {
    text += "Apps heard:";
    // Empty before the first entry but for a space, then "; ", because each app's entry already
    // has a comma inside its parentheses.
    const char* separator = " ";
    for (const HeardApp& app : facts.apps) {
      text += separator + printable(app.name) + " at " + dotted(app.address) + " (GDL90 port " +
              std::to_string(app.port) + ", " + wholeSeconds(app.secondsAgo) + " ago)";
      separator = "; ";
    }
    text += "\n";
  }
  // These are the JSON clients only; NMEA clients are counted in the NMEA line by appendFeeds.
  text += "Clients connected:";
  if (facts.clients.empty()) text += " none";
  const char* separator = " ";
  for (std::uint32_t client : facts.clients) {
    text += separator + dotted(client);
    separator = ", ";
  }
  text += "\n";
}

bool anyReachableAddress(const std::vector<BridgePlatform::InterfaceAddress>& interfaces) {
  for (const BridgePlatform::InterfaceAddress& entry : interfaces)
    if (isReachableAddress(entry)) return true;
  return false;
}

}  // namespace

bool isReachableAddress(const BridgePlatform::InterfaceAddress& address) {
  const std::uint32_t a = address.address;
  return !address.loopback && a != 0 && (a >> 24) != 127 && (a >> 16) != 0xA9FE;
}

// The first test that holds decides, so the order runs from causes on this computer to causes on
// the tablet or the network. Moving a test changes which advice the pilot sees.
std::string likelyReason(const Facts& facts) {
  if (!facts.bridgeActive) return "the bridge is not started: choose \"Start bridge\"";
  // One app, JSON client or NMEA client is enough to show that the network works; the empty result
  // makes helpText leave out its last line.
  if (!facts.apps.empty() || !facts.clients.empty() || facts.nmeaClients > 0) return {};
  if (!anyReachableAddress(facts.interfaces))
    return "this computer has no network address: join it to the tablet's network (Wi-Fi or cable)";
  // The list of apps is empty here, so a time of 0 or more means that an app was heard earlier and
  // has since gone quiet. Negative means none was heard since the start.
  if (facts.secondsSinceAnyAppHeard >= 0)
    return "no app heard for " + wholeSeconds(facts.secondsSinceAnyAppHeard) +
           ": is the app still open on the tablet, and the tablet awake?";
  // Exactly 60 seconds already counts as quiet; at 59 the pilot is still told to open the app.
  if (facts.secondsRunning >= kQuietSeconds)
    return "no app heard in " + wholeSeconds(kQuietSeconds) +
           ": is the tablet on the same network? is the simulator allowed through the firewall for private networks?";
  return "no app heard yet: open the app on the tablet; apps announce themselves every few seconds";
}

std::string helpText(const Facts& facts) {
  std::string text = "Quorva Tarvik Bridge: connect an app\n\n";
  text += facts.bridgeActive ? "Bridge: active\n" : "Bridge: not active\n";
  appendAddresses(text, facts.interfaces);
  appendFeeds(text, facts);
  appendHeard(text, facts);
  if (const std::string reason = likelyReason(facts); !reason.empty()) text += "Most likely: " + reason + "\n";
  return text;
}

}  // namespace ConnectionHelper
