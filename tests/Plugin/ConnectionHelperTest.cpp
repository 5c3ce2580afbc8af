// ConnectionHelperTest: the "Connect an app" text from made-up facts: which
// addresses a pilot is shown (never loopback or link-local, grouped by
// interface), where each feed goes, the apps and clients heard, and the one
// likely reason when nothing is heard.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Tools/prepar3d_plugin/ConnectionHelper.h"

namespace {

using BridgePlatform::InterfaceAddress;
using ConnectionHelper::Facts;

InterfaceAddress interfaceAddress(const char* name, std::uint32_t address, bool loopback = false) {
  InterfaceAddress entry;
  // Copies at most one byte less than the array holds: a longer name is cut, and the array's last
  // byte is not written here.
  std::strncpy(entry.interfaceName, name, sizeof entry.interfaceName - 1);
  entry.address = address;
  entry.loopback = loopback;
  return entry;
}

/// A bridge running a while with the default feeds on a machine with a
/// loopback, two addresses on one interface, one on another and a
/// link-local one.
Facts runningBridge() {
  Facts facts;
  facts.bridgeActive = true;
  // The two eth0 entries stand apart with wlan0 between them, so one eth0 line with both addresses
  // comes out only when grouping goes by name, not by neighbourhood. The order matters to another
  // test too: the case without a usable address erases the entries at index 1 to 3.
  facts.interfaces = {interfaceAddress("lo", 0x7F000001, true), interfaceAddress("eth0", 0xC0A8010A),
                      interfaceAddress("wlan0", 0x0A000005), interfaceAddress("eth0", 0xC0A8020A),
                      interfaceAddress("eth1", 0xA9FE0102)};
  facts.jsonPort = 21778;
  facts.feedsRunning = true;
  // Well below the 60 s from which the firewall reason is expected, so these facts left unchanged
  // give the "no app heard yet" reason.
  facts.secondsRunning = 5;
  return facts;
}

TEST(ConnectionHelperTest, ReachableAddressesLeaveOutLoopbackLinkLocalAndNone) {
  const struct {
    InterfaceAddress address;
    bool reachable;
  } cases[] = {
      {interfaceAddress("lo", 0x7F000001, true), false},
      {interfaceAddress("lo", 0x7F000001), false},          // loopback by its address alone
      {interfaceAddress("lo:1", 0x7F0A0B0C), false},        // anywhere in 127/8
      {interfaceAddress("tap", 0x0A000001, true), false},   // a loopback interface with another address
      {interfaceAddress("eth1", 0xA9FE0102), false},        // 169.254.1.2, link-local
      {interfaceAddress("eth1", 0xA9FF0102), true},         // 169.255.1.2 is not
      {interfaceAddress("ppp0", 0x00000000), false},
      {interfaceAddress("eth0", 0xC0A8010A), true},
      {interfaceAddress("wlan0", 0x0A000005), true},
  };
  for (const auto& c : cases) {
    // Names the failing row; the address appears as a decimal number, so 0x0A000001 reads
    // 167772161.
    SCOPED_TRACE(std::string(c.address.interfaceName) + " " + std::to_string(c.address.address));
    EXPECT_EQ(ConnectionHelper::isReachableAddress(c.address), c.reachable);
  }
}

TEST(ConnectionHelperTest, TheTextOfARunningBridgeWithAnAppAndAClient) {
  Facts facts = runningBridge();
  facts.settings.nmeaServer = true;
  facts.settings.broadcast = true;
  // The first target takes every feed and the second only two, so the counts differ by feed: GDL90
  // has 1 target, while XGPS/XATT and NMEA have 2 each.
  facts.settings.targets = {{"192.168.1.30", EfbConfiguration::kAllFeeds},
                            {"ipad.local", EfbConfiguration::kFeedXPlane | EfbConfiguration::kFeedNmea}};
  // The ages are shown in whole seconds, rounded to the nearest: 2.6 becomes "3 s ago" and 0.2
  // becomes "0 s ago".
  facts.apps = {{"ForeFlight", 0xC0A80114, 4000, 2.6}, {"Garmin Pilot", 0xC0A80115, 4100, 0.2}};
  // The second client is on this computer. Loopback is left out of the addresses offered to an
  // app, but a connected client is listed whatever its address.
  facts.clients = {0xC0A80116, 0x7F000001};
  facts.nmeaClients = 1;
  // Compares the whole text, so it also proves what is absent: no lo or eth1 line, and no "Most
  // likely" line once an app or client is there.
  EXPECT_EQ(ConnectionHelper::helpText(facts),
            "Quorva Tarvik Bridge: connect an app\n"
            "\n"
            "Bridge: active\n"
            "Addresses of this computer (give an app one of them):\n"
            "  eth0: 192.168.1.10, 192.168.2.10\n"
            "  wlan0: 10.0.0.5\n"
            "Our apps: TCP 21778, found by DNS-SD as \"FSX\"\n"
            "GDL90: UDP 4000 to apps that announce themselves (UDP 63093), 1 target, broadcast\n"
            "XGPS/XATT: UDP 49002 to 2 targets, broadcast\n"
            "NMEA: UDP 10110 to 2 targets; TCP server on port 10110, 1 client\n"
            "Apps heard: ForeFlight at 192.168.1.20 (GDL90 port 4000, 3 s ago); "
            "Garmin Pilot at 192.168.1.21 (GDL90 port 4100, 0 s ago)\n"
            "Clients connected: 192.168.1.22, 127.0.0.1\n");
}

TEST(ConnectionHelperTest, FeedsOffOrWithoutTargetsSaySo) {
  Facts facts = runningBridge();
  facts.settings.gdl90 = false;
  facts.settings.nmea = false;
  // The settings hold neither targets nor broadcast here, so the feed that is still on reports "no
  // target set" while the two switched off report "off".
  const std::string text = ConnectionHelper::helpText(facts);
  EXPECT_NE(text.find("GDL90: off\n"), std::string::npos) << text;
  EXPECT_NE(text.find("XGPS/XATT: UDP 49002 to no target set\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NMEA: off\n"), std::string::npos) << text;

  facts.feedsRunning = false;
  EXPECT_NE(ConnectionHelper::helpText(facts).find("EFB feeds: not running\n"), std::string::npos);
}

// Every row starts from the running bridge, changes a few facts and names the single reason
// expected. Together the rows fix the precedence: a stopped bridge or a missing address is
// reported rather than silence, and any app or client heard removes the reason.
TEST(ConnectionHelperTest, TheOneLikelyReasonWhenNothingIsHeard) {
  const std::string firewall =
      "no app heard in 60 s: is the tablet on the same network? is the simulator allowed through the firewall "
      "for private networks?";
  const struct {
    const char* what;
    void (*change)(Facts&);
    std::string reason;
  } cases[] = {
      {"just started", [](Facts&) {}, "no app heard yet: open the app on the tablet; apps announce themselves every few seconds"},
      {"a minute without an app", [](Facts& f) { f.secondsRunning = 60; }, firewall},
      {"an hour without an app", [](Facts& f) { f.secondsRunning = 3600; }, firewall},
      {"an app heard, then gone",
       [](Facts& f) {
         f.secondsRunning = 600;
         // An app heard earlier outweighs the 600 s of running, which alone would give the
         // firewall reason. The age is rounded, so 40.4 reads "40 s".
         f.secondsSinceAnyAppHeard = 40.4;
       },
       "no app heard for 40 s: is the app still open on the tablet, and the tablet awake?"},
      {"no address but loopback and link-local",
       [](Facts& f) {
         f.secondsRunning = 600;
         // The end of the range is exclusive: entries 1, 2 and 3 go, which leaves lo and the
         // link-local eth1, neither of them reachable.
         f.interfaces.erase(f.interfaces.begin() + 1, f.interfaces.begin() + 4);
       },
       "this computer has no network address: join it to the tablet's network (Wi-Fi or cable)"},
      {"no interface at all", [](Facts& f) { f.interfaces.clear(); },
       "this computer has no network address: join it to the tablet's network (Wi-Fi or cable)"},
      {"bridge stopped",
       [](Facts& f) {
         f.bridgeActive = false;
         f.feedsRunning = false;
       },
       "the bridge is not started: choose \"Start bridge\""},
      {"an app heard", [](Facts& f) { f.secondsRunning = 600; f.apps = {{"ForeFlight", 0xC0A80114, 4000, 1}}; }, ""},
      {"a JSON client", [](Facts& f) { f.secondsRunning = 600; f.clients = {0xC0A80116}; }, ""},
      {"an NMEA client", [](Facts& f) { f.secondsRunning = 600; f.settings.nmeaServer = true; f.nmeaClients = 2; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Facts facts = runningBridge();
    c.change(facts);
    EXPECT_EQ(ConnectionHelper::likelyReason(facts), c.reason);
    const std::string text = ConnectionHelper::helpText(facts);
    const std::size_t at = text.find("Most likely: ");
    if (c.reason.empty()) {
      EXPECT_EQ(at, std::string::npos) << text;
    } else {
      // The line break is part of the search, so the reason must fill the rest of its line with
      // nothing after it.
      EXPECT_NE(text.find("Most likely: " + c.reason + "\n"), std::string::npos) << text;
    }
  }
}

TEST(ConnectionHelperTest, NamesFromOutsideCannotBreakLinesOrTheReply) {
  Facts facts = runningBridge();
  facts.interfaces.push_back(interfaceAddress("Wi-Fi\r\n\r\nx", 0x0A000009));
  facts.apps = {{std::string("App\r\n\r\n\x7f"), 0xC0A80114, 4000, 1}};
  const std::string text = ConnectionHelper::helpText(facts);
  // A line feed cannot be searched for in the same way, because the text's own lines end with it.
  // The exact question marks expected below show that those in the names were replaced.
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
  EXPECT_NE(text.find("  Wi-Fi????x: 10.0.0.9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Apps heard: App????? at 192.168.1.20"), std::string::npos) << text;
}

}  // namespace
