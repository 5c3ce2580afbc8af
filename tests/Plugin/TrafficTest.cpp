// TrafficTest: the bridge keeps the other aircraft the simulator reports, by
// object id, never the user's own, and forgets those no longer reported; it
// asks for them once a second on a definition and request of its own, beside
// the user aircraft's requests, which stay as they are.
#include "Tools/prepar3d_plugin/Traffic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/Plugin/BridgeTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One aircraft as the simulator would report it, in metres, metres per second and degrees. The
// on-ground flag is a double too, because it travels among the eight numbers of the block.
struct Report {
  std::uint32_t objectId;
  double latitude, longitude, altitude, pressureAltitude, groundSpeed, track, verticalSpeed, onGround;
  std::string atcId, flightNumber;
};

/// One message of a reply on the traffic definition, packed as the
/// simulator packs it: eight doubles and two 256-byte texts.
Bytes replyMessage(const Report& r, std::uint32_t requestId = Traffic::kRequestId) {
  // The order is part of the format: the block carries no names, so a swapped pair would be read
  // back as the wrong fields.
  const double numbers[] = {r.latitude,    r.longitude, r.altitude,      r.pressureAltitude,
                            r.groundSpeed, r.track,     r.verticalSpeed, r.onGround};
  // Filled with zeros, which end both texts and pad them to 256 bytes. The block after the header
  // is 8 * 8 + 2 * 256 = 576 bytes.
  Bytes bytes(sizeof(SimConnectObjectDataMessage) + sizeof numbers + 2 * kSimConnectString256ByteCount, 0);
  const SimConnectObjectDataMessage record{{static_cast<std::uint32_t>(bytes.size()), 1,
                                            kSimConnectMessageObjectDataByType},
                                           requestId, r.objectId, Traffic::kDefinitionId, 1, 1, 10};
  std::memcpy(bytes.data(), &record, sizeof record);
  unsigned char* block = bytes.data() + sizeof record;
  std::memcpy(block, numbers, sizeof numbers);
  // Only the characters are copied; the terminator is the zero already there. Both texts must
  // therefore be shorter than 256 characters, which nothing here checks.
  std::memcpy(block + sizeof numbers, r.atcId.data(), r.atcId.size());
  std::memcpy(block + sizeof numbers + kSimConnectString256ByteCount, r.flightNumber.data(), r.flightNumber.size());
  return bytes;
}

// Hands over the real byte count beside the record. For a message cut short the two differ, as the
// record's own size field still holds the full length.
bool take(Traffic::TrafficTable& table, const Bytes& bytes, double now) {
  return table.take(reinterpret_cast<const SimConnectObjectDataMessage*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()), now);
}

// The common starting point: tests copy it and change the one field they are about.
const Report kCrossing{102, 47.8, 13.0, 1000.0, 972.0, 88.9, 45.0, -2.5, 0.0, "OE-LTV", "412"};

TEST(TrafficTableTest, KeepsEachAircraftByIdWithItsFields) {
  Traffic::TrafficTable table;
  EXPECT_TRUE(take(table, replyMessage(kCrossing), 1.0));
  const auto aircraft = table.snapshot();
  ASSERT_EQ(aircraft.size(), 1u);
  const Traffic::Aircraft& a = aircraft[0];
  EXPECT_EQ(a.objectId, 102u);
  // Compared for exact equality, since the numbers pass from the message into the sample without
  // conversion.
  EXPECT_EQ(a.sample.latitude, 47.8);
  EXPECT_EQ(a.sample.longitude, 13.0);
  EXPECT_EQ(a.sample.altitudeMsl, 1000.0);
  EXPECT_EQ(a.sample.pressureAltitude, 972.0);
  EXPECT_EQ(a.sample.groundSpeed, 88.9);
  EXPECT_EQ(a.sample.groundTrack, 45.0);
  EXPECT_EQ(a.sample.verticalSpeed, -2.5);
  EXPECT_FALSE(a.sample.onGround);
  EXPECT_STREQ(a.atcId, "OE-LTV");
  EXPECT_STREQ(a.flightNumber, "412");

  // A later report of the same aircraft replaces it; another one is added.
  Report moved = kCrossing;
  moved.latitude = 47.9;
  Report taxiing{103, 47.79, 13.004, 430.0, 402.0, 8.0, 180.0, 0.0, 1.0, "N172TV", ""};
  EXPECT_TRUE(take(table, replyMessage(moved), 2.0));
  EXPECT_TRUE(take(table, replyMessage(taxiing), 2.0));
  // Two entries after three reports: object 102 keeps its place with the new latitude, and 103
  // follows it.
  const auto later = table.snapshot();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].sample.latitude, 47.9);
  EXPECT_EQ(later[1].objectId, 103u);
  EXPECT_TRUE(later[1].sample.onGround);
  EXPECT_STREQ(later[1].flightNumber, "");
}

// take() tells whether the message answered the traffic request, not whether an aircraft was
// stored. A traffic reply without usable content still returns true and leaves the table empty; a
// reply to another request returns false.
TEST(TrafficTableTest, TakesNothingButOtherAircraftWithAPosition) {
  Report user = kCrossing;
  user.objectId = Traffic::kUserObjectId;
  Report nowhere = kCrossing;
  // Latitude and longitude both exactly zero count as no position.
  nowhere.latitude = nowhere.longitude = 0.0;
  Report unknownPosition = kCrossing;
  unknownPosition.latitude = std::nan("");
  Bytes cut = replyMessage(kCrossing);
  // One byte less than a full block is enough for the message to be dropped, although all the
  // numbers are still in it.
  cut.resize(cut.size() - 1);
  struct Case {
    const char* name;
    Bytes message;
    bool traffic;  ///< a reply to the traffic request
  };
  const Case cases[] = {
      {"the user's aircraft", replyMessage(user), true},
      {"position 0,0", replyMessage(nowhere), true},
      {"no latitude", replyMessage(unknownPosition), true},
      {"a block cut short", cut, true},
      {"the user aircraft's request", replyMessage(kCrossing, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Traffic::TrafficTable table;
    EXPECT_EQ(take(table, c.message, 1.0), c.traffic);
    EXPECT_TRUE(table.snapshot().empty());
  }
}

TEST(TrafficTableTest, TextsAreCutAndMadePrintable) {
  Report odd = kCrossing;
  // 31 characters are kept. The control character at the end lies beyond the cut; the flight
  // number below covers the replacement of unprintable ones.
  odd.atcId = std::string(40, 'A') + "\x01";
  // The literal is split because a hexadecimal escape takes in all hex digits that follow: "\x7F2"
  // would be one escape, not the character 0x7F and a 2.
  odd.flightNumber = "4\x7F" "2";
  Traffic::TrafficTable table;
  take(table, replyMessage(odd), 1.0);
  ASSERT_EQ(table.snapshot().size(), 1u);
  EXPECT_EQ(std::string(table.snapshot()[0].atcId), std::string(31, 'A'));
  EXPECT_STREQ(table.snapshot()[0].flightNumber, "4?2");
}

TEST(TrafficTableTest, ForgetsAnAircraftTenSecondsAfterItsLastReport) {
  Traffic::TrafficTable table;
  take(table, replyMessage(kCrossing), 100.0);
  table.forgetSilent(109.9);
  EXPECT_EQ(table.snapshot().size(), 1u);
  // Moves the aircraft's last report from 100 to 105. At 114.9 it is 14.9 s after the first report
  // but only 9.9 s after the latest, so it stays.
  take(table, replyMessage(kCrossing), 105.0);
  table.forgetSilent(114.9);
  EXPECT_EQ(table.snapshot().size(), 1u) << "reported again at 105";
  // Exactly ten seconds after the last report the aircraft is already gone: the limit itself
  // counts as silent.
  table.forgetSilent(115.0);
  EXPECT_TRUE(table.snapshot().empty());
}

// Settings are nautical miles and requests are metres: 2.5 * 1852 = 4630. An unset variable (null)
// is valid and means 40 miles, while empty text is an error. Zero is valid and stays zero;
// negative, non-numeric and too large values return false.
TEST(TrafficTableTest, RadiusSettings) {
  struct Case {
    const char* text;
    bool valid;
    double miles;
    std::uint32_t metres;
  };
  const Case cases[] = {
      {nullptr, true, 40.0, 74080}, {"40", true, 40.0, 74080}, {"0", true, 0.0, 0},      {"2.5", true, 2.5, 4630},
      {"-1", false, 40.0, 74080},   {"ten", false, 40.0, 74080}, {"", false, 40.0, 74080}, {"5000", false, 40.0, 74080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // Starts at a value that no case expects, which shows that the radius is written on failure
    // too, with the default of 40.
    double miles = -1;
    EXPECT_EQ(Traffic::radiusFromSetting(c.text, miles), c.valid);
    EXPECT_EQ(miles, c.miles);
    EXPECT_EQ(Traffic::radiusMeters(miles), c.metres);
  }
}

// Pins the exact text: whole numbers lose their decimal point (13.0 becomes 13), quotes and
// backslashes in a callsign are escaped, and a number that JSON cannot express becomes null.
TEST(TrafficTableTest, TheTrafficReplyIsACompactJsonArray) {
  EXPECT_EQ(Traffic::trafficJson({}), "[]");
  Traffic::TrafficTable table;
  Report quoted{104, -33.5, 151.25, 100.0, 72.0, 50.0, 270.0, 1.5, 0.0, "VH\"A\\B", ""};
  take(table, replyMessage(kCrossing), 1.0);
  take(table, replyMessage(quoted), 1.0);
  std::vector<Traffic::Aircraft> aircraft = table.snapshot();
  // Set in the copied list, after the table, so that only the JSON writer deals with the NaN.
  aircraft[1].sample.pressureAltitude = std::nan("");
  EXPECT_EQ(Traffic::trafficJson(aircraft),
            "[{\"id\":102,\"callsign\":\"OE-LTV\",\"flight\":\"412\",\"lat\":47.8,\"lon\":13,\"alt\":1000,"
            "\"palt\":972,\"gs\":88.9,\"tc\":45,\"vs\":-2.5,\"gnd\":false},"
            "{\"id\":104,\"callsign\":\"VH\\\"A\\\\B\",\"flight\":\"\",\"lat\":-33.5,\"lon\":151.25,\"alt\":100,"
            "\"palt\":null,\"gs\":50,\"tc\":270,\"vs\":1.5,\"gnd\":false}]");
}

/// The real module in the stand-in with three other aircraft and traffic on.
class BridgeTrafficTest : public bridge_test::BridgeHostFixture {
 protected:
  // The variable has to be set before startModule(), because the module decides when the
  // connection opens whether to define the traffic data.
  void SetUp() override {
    host.setTrafficCount(3);
    TestSupport::setEnvironment(Traffic::kRadiusVariable, "40");
  }
  void TearDown() override {
    BridgeHostFixture::TearDown();
    // Zero and not unset: without the variable the default of 40 miles would apply and switch
    // traffic on for whatever runs next in this process.
    TestSupport::setEnvironment(Traffic::kRadiusVariable, "0");
    TestSupport::unsetEnvironment("TARVIK_EFB_CONFIG");
  }
};

TEST_F(BridgeTrafficTest, AsksForTheAircraftWithinTheRadiusOnceASecond) {
  startModule();
  // The user aircraft's 15 data come first, then the ten of the traffic definition: eight numbers
  // and two texts.
  ASSERT_EQ(host.dataDefinitions().size(), 15u + 10u);
  for (std::size_t i = 15; i < host.dataDefinitions().size(); ++i) {
    EXPECT_EQ(host.dataDefinitions()[i].definitionId, Traffic::kDefinitionId);
    EXPECT_TRUE(host.dataDefinitions()[i].known) << host.dataDefinitions()[i].datumName;
  }
  startBridge();
  host.runFor(3.2);
  std::vector<double> trafficRequests;
  for (const SimDataRequest& request : host.dataRequests()) {
    if (request.requestId == Traffic::kRequestId) {
      EXPECT_EQ(request.definitionId, Traffic::kDefinitionId);
      EXPECT_EQ(request.radiusMeters, 74080u);
      EXPECT_EQ(request.objectType, kSimConnectObjectAircraft);
      trafficRequests.push_back(request.requestedAt);
    } else {
      // The user aircraft's own requests must look just as they do without traffic: request and
      // definition 0, no radius, the user object only.
      EXPECT_EQ(request.requestId, 0u);
      EXPECT_EQ(request.definitionId, 0u);
      EXPECT_EQ(request.radiusMeters, 0u);
      EXPECT_EQ(request.objectType, kSimConnectObjectUser);
    }
  }
  // In 3.2 s about one request per second is expected; the range leaves room for when the first
  // one falls. The loop below then checks that they are spaced and not sent in a burst.
  ASSERT_GE(trafficRequests.size(), 3u);
  ASSERT_LE(trafficRequests.size(), 5u);
  for (std::size_t i = 1; i < trafficRequests.size(); ++i)
    EXPECT_GE(trafficRequests[i] - trafficRequests[i - 1], 0.95) << "request " << i;
}

/// The radii of the traffic requests from the `from`-th data request on.
std::vector<std::uint32_t> trafficRadii(const SimulatorHost& host, std::size_t from) {
  std::vector<std::uint32_t> radii;
  for (std::size_t i = from; i < host.dataRequests().size(); ++i)
    if (host.dataRequests()[i].requestId == Traffic::kRequestId) radii.push_back(host.dataRequests()[i].radiusMeters);
  return radii;
}

// One module is started and stopped seven times, each time with a new file and variable. The
// variable wins over the file, also when it is 0, and a radius the file gives wrongly falls back
// to 40 miles instead of turning traffic off. Keys may stand with or without quotes.
TEST_F(BridgeTrafficTest, TheConfigurationFileSetsTheRadiusAtEachStartAndTheEnvironmentOverridesIt) {
  const std::string path = TestSupport::privateTempPath("traffic-radius") + "-TarvikBridge.json";
  TestSupport::setEnvironment("TARVIK_EFB_CONFIG", path.c_str());
  startModule();
  ASSERT_EQ(host.dataDefinitions().size(), 15u + 10u) << "traffic defined when the connection opens";
  const struct {
    const char* fileText;
    const char* variable;  ///< null: unset
    std::uint32_t radius;  ///< metres; 0: no traffic requests
  } cases[] = {
      {"{traffic: {radius: 5}}", nullptr, 9260},
      {"{\"traffic\": {\"radius\": 2.5}}", nullptr, 4630},
      {"{traffic: {radius: 5}}", "2", 3704},
      {"{traffic: {radius: 0}}", nullptr, 0},
      {"{traffic: {radius: 5}}", "0", 0},
      {"{traffic: {radius: -3}}", nullptr, 74080},  // cannot be read: the default
      {"{}", nullptr, 74080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fileText) + " with " + (c.variable ? c.variable : "no variable"));
    // The unnamed stream is destroyed at the end of the statement, so the file is written out and
    // closed before the bridge starts and reads it.
    std::ofstream(path, std::ios::binary) << c.fileText;
    if (c.variable)
      TestSupport::setEnvironment(Traffic::kRadiusVariable, c.variable);
    else
      TestSupport::unsetEnvironment(Traffic::kRadiusVariable);
    // Requests from earlier rounds stay in the host's list, so only those from this count on
    // belong to this case.
    const std::size_t before = host.dataRequests().size();
    startBridge();
    host.runFor(1.3);
    const std::vector<std::uint32_t> radii = trafficRadii(host, before);
    if (c.radius == 0) {
      EXPECT_TRUE(radii.empty());
    } else {
      ASSERT_FALSE(radii.empty());
      for (std::uint32_t radius : radii) EXPECT_EQ(radius, c.radius);
    }
    // The next round's settings are taken up at a start, so the bridge must be stopped first.
    choose("Stop bridge");
  }
  EXPECT_EQ(host.dataDefinitions().size(), 15u + 10u) << "defined once";
}

TEST_F(BridgeTrafficTest, ARadiusFromTheFileAddsTheDefinitionThatTheEnvironmentLeftOutAtTheOpen) {
  const std::string path = TestSupport::privateTempPath("traffic-late") + "-TarvikBridge.json";
  std::ofstream(path, std::ios::binary) << "{traffic: {radius: 5}}";
  TestSupport::setEnvironment("TARVIK_EFB_CONFIG", path.c_str());
  TestSupport::setEnvironment(Traffic::kRadiusVariable, "0");
  startModule();
  ASSERT_EQ(host.dataDefinitions().size(), 15u);
  // With the variable gone, the file's 5 miles apply at the start: the ten data are added then,
  // and the requests use 5 * 1852 = 9260 m.
  TestSupport::unsetEnvironment(Traffic::kRadiusVariable);
  startBridge();
  host.runFor(1.3);
  EXPECT_EQ(host.dataDefinitions().size(), 15u + 10u);
  const std::vector<std::uint32_t> radii = trafficRadii(host, 0);
  ASSERT_FALSE(radii.empty());
  EXPECT_EQ(radii.front(), 9260u);
  bridge_test::TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send("traffic"));
  const std::optional<std::string> traffic = client.readReply();
  ASSERT_TRUE(traffic);
  EXPECT_NE(traffic->find("{\"id\":101,"), std::string::npos) << *traffic;
}

TEST_F(BridgeTrafficTest, AppsAskForTheTrafficAloneOrWithTheSample) {
  startModule();
  startBridge();
  // Leaves time for a first traffic request and its reply, so the table is filled before the app
  // asks.
  host.runFor(1.5);
  bridge_test::TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send("traffic"));
  const std::optional<std::string> traffic = client.readReply();
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->front(), '[');
  for (const char* id : {"{\"id\":101,", "{\"id\":102,", "{\"id\":103,"})
    EXPECT_NE(traffic->find(id), std::string::npos) << id << " in " << *traffic;
  // The comma matters: without it the search would also find the beginning of "id":101.
  EXPECT_EQ(traffic->find("\"id\":1,"), std::string::npos) << "the user's aircraft is not traffic";

  ASSERT_TRUE(client.send("{\"cmd\":\"data\",\"also\":\"traffic\"}"));
  // The declarators are evaluated from left to right, so sample takes the first reply and both the
  // second. One command is answered by two messages.
  const std::optional<std::string> sample = client.readReply(), both = client.readReply();
  ASSERT_TRUE(sample && both);
  EXPECT_EQ(sample->front(), '{') << "the sample's reply first";
  EXPECT_EQ(both->front(), '[');
}

}  // namespace
