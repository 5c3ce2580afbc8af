// EfbOutputsTest: the EFB feeds end to end. The real module flies in the
// simulator stand-in with its feeds pointed at receivers on 127.0.0.1 (the
// TARVIK_EFB_* variables, read when the bridge starts); the tests decode
// what arrives: rates and spacing over ten seconds, datagram sizes, frames
// and their check sequences, never a position of 0,0, the apps that
// announce themselves and are forgotten, the NMEA TCP server, a target that
// fails every send, a setting that cannot be read, and the JSON server
// beside it all.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Tools/prepar3d_plugin/Gdl90.h"
#include "Tools/prepar3d_plugin/Nmea.h"
#include "Tools/prepar3d_plugin/Traffic.h"
#include "tests/Plugin/BridgeTestSupport.h"

namespace {

using namespace bridge_test;

/// One datagram as it arrived.
struct Arrival {
  double seconds;  ///< since the receiver started
  std::string bytes;
};

/// A UDP receiver on 127.0.0.1 that keeps every datagram, read on a thread
/// of its own so that nothing is lost while the test turns the simulator.
class DatagramReceiver {
 public:
  // The port number is written into port_ while socket_ is being opened, so port_ must stay
  // declared before socket_. In the other order, port_'s own initializer would run afterwards and
  // set it back to 0.
  DatagramReceiver() : socket_(TestSockets::openLoopbackDatagram(port_)), start_(Clock::now()) {
    // Started in the body, when every member already exists, because receive() uses the mutex, the
    // stop flag and the vector at once.
    thread_ = std::thread([this] { receive(); });
  }
  // The order matters: the flag ends the loop, join() waits until the thread is out of it, and
  // only then is the socket closed, so the thread never waits on a closed handle.
  ~DatagramReceiver() {
    stop_.store(true);
    thread_.join();
    TestSockets::close(socket_);
  }
  std::uint16_t port() const { return port_; }
  /// Now on the clock of the arrivals.
  double now() const { return secondsSince(start_); }
  // Returns a copy made under the lock, so a test can walk through it while the thread goes on
  // appending. Two calls may therefore give different lengths.
  std::vector<Arrival> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void receive() {
    while (!stop_.load()) {
      // The 0.05 s limit lets the loop look at stop_ again even when nothing arrives, which keeps
      // the destructor's join short.
      if (!TestSockets::waitReadable(socket_, 0.05)) continue;
      // Larger than the biggest UDP payload, so no datagram is cut off and the size checks see
      // true lengths.
      char buffer[65536];
      const std::ptrdiff_t count = TestSockets::receiveSome(socket_, buffer, sizeof buffer);
      // Only errors are skipped. A datagram of zero bytes has count 0 and is kept as an empty
      // string.
      if (count < 0) continue;
      // Locked only after the wait and the read, so arrivals() is not held up while the thread
      // waits for data.
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back({secondsSince(start_), std::string(buffer, static_cast<std::size_t>(count))});
    }
  }

  std::uint16_t port_ = 0;
  TestSockets::Handle socket_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

/// The GDL90 messages of a datagram (ID byte first, check sequence
/// removed); a frame whose check sequence is wrong fails the test.
std::vector<std::string> gdl90Messages(const std::string& datagram) {
  std::vector<std::string> messages;
  std::string frame;
  bool inFrame = false;
  for (std::size_t i = 0; i < datagram.size(); ++i) {
    const auto byte = static_cast<unsigned char>(datagram[i]);
    // An unescaped 0x7E opens a frame or closes the open one. Closing clears inFrame, so each
    // frame needs an opening and a closing flag of its own. Two flags with nothing between them
    // leave the frame open and yield no message.
    if (byte == 0x7E) {
      if (inFrame && !frame.empty()) {
        // One ID byte and two check bytes are the least a frame can hold. EXPECT records the
        // failure and the return then avoids indexing before the start of a shorter frame; ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_GE(frame.size(), 3u);
        if (frame.size() < 3) return messages;
        const std::string message = frame.substr(0, frame.size() - 2);
        // The check sequence comes low byte first: trailing bytes 0x34 0x12 give 0x1234. The casts
        // keep bytes above 0x7F from turning negative where char is signed.
        const auto check = static_cast<std::uint16_t>(static_cast<unsigned char>(frame[frame.size() - 2]) |
                                                      static_cast<unsigned char>(frame[frame.size() - 1]) << 8);
        EXPECT_EQ(Gdl90::frameCheckSequence(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                  check);
        messages.push_back(message);
        frame.clear();
        inFrame = false;
      } else {
        inFrame = true;
      }
      continue;
    }
    // Undoes the byte stuffing: 0x7D 0x5E becomes 0x7E and 0x7D 0x5D becomes 0x7D. The escaped
    // byte is consumed here by ++i, so it is never taken for a flag. A 0x7D that ends the datagram
    // has no partner and is kept as it is.
    frame += byte == 0x7D && i + 1 < datagram.size() ? static_cast<char>(datagram[++i] ^ 0x20) : datagram[i];
  }
  return messages;
}

/// A message's kind: its ID, and for ForeFlight's its sub-ID as well.
std::string kindOf(const std::string& message) {
  // Reading byte 0 needs a message that is not empty, which gdl90Messages() guarantees by refusing
  // frames under three bytes. Kinds not listed here, traffic reports among them, come out as
  // "unknown".
  const auto id = static_cast<unsigned char>(message[0]);
  if (id == Gdl90::kHeartbeatId) return "heartbeat";
  if (id == Gdl90::kOwnshipReportId) return "ownship";
  if (id == Gdl90::kOwnshipGeometricAltitudeId) return "geometric altitude";
  if (id == Gdl90::kForeFlightId && message.size() > 1) return message[1] == 0 ? "ForeFlight ID" : "ForeFlight AHRS";
  return "unknown";
}

/// The text feeds' kind: "XGPS", "XATT", "$GPRMC" ...
std::string textKindOf(const std::string& datagram) {
  // These two are cut to four characters whatever follows, so text between the tag and the first
  // comma does not split one kind into several.
  if (datagram.rfind("XGPS", 0) == 0 || datagram.rfind("XATT", 0) == 0) return datagram.substr(0, 4);
  // Without a comma find() gives npos and the whole datagram becomes the kind.
  return datagram.substr(0, datagram.find(','));
}

/// The arrival times of each kind.
using Timeline = std::map<std::string, std::vector<double>>;

Timeline gdl90Timeline(const std::vector<Arrival>& arrivals) {
  Timeline timeline;
  // A datagram may carry several messages; each is filed under its own kind with the arrival time
  // of the datagram they share.
  for (const Arrival& arrival : arrivals)
    for (const std::string& message : gdl90Messages(arrival.bytes)) timeline[kindOf(message)].push_back(arrival.seconds);
  return timeline;
}

Timeline textTimeline(const std::vector<Arrival>& arrivals) {
  Timeline timeline;
  for (const Arrival& arrival : arrivals) timeline[textKindOf(arrival.bytes)].push_back(arrival.seconds);
  return timeline;
}

/// The 24-bit field at `offset` as degrees.
double angleAt(const std::string& message, std::size_t offset) {
  // The bytes come high first and form a signed number in which 0x800000 stands for 180 degrees.
  // For example 0x400000 gives 90, while 0xC00000 is 12582912, becomes -4194304 once 0x1000000 is
  // taken off, and gives -90. The caller must make sure that offset + 2 lies inside the message.
  std::int32_t value = static_cast<unsigned char>(message[offset]) << 16 |
                       static_cast<unsigned char>(message[offset + 1]) << 8 | static_cast<unsigned char>(message[offset + 2]);
  if (value & 0x800000) value -= 0x1000000;
  return value * 180.0 / 8388608.0;
}

// The tests share one pattern: open receivers, put their ports into the environment, start module
// and bridge, fly for some real time, then judge what the receivers collected. The environment
// must be complete before startBridge(), because the bridge reads it there.
class EfbOutputsTest : public BridgeHostFixture {
 protected:
  // The base class is torn down first, so the settings stay in place until it has finished.
  // Removing them afterwards keeps them from reaching the next test in the same process.
  void TearDown() override {
    BridgeHostFixture::TearDown();
    for (const std::string& name : setVariables_) TestSupport::unsetEnvironment(name.c_str());
  }

  /// Sets a TARVIK_EFB_* variable for the next start of the bridge.
  void setting(const char* name, const std::string& value) {
    TestSupport::setEnvironment(name, value.c_str());
    setVariables_.push_back(name);
  }

  /// Every feed to the receivers, nothing else.
  void feedsTo(const DatagramReceiver& gdl90, const DatagramReceiver& xplane, const DatagramReceiver& nmea) {
    // Each feed gets a receiver of its own, so a datagram in the wrong format shows up at a
    // receiver where the test does not expect it.
    setting("TARVIK_EFB_TARGETS", "127.0.0.1");
    setting("TARVIK_EFB_GDL90_PORT", std::to_string(gdl90.port()));
    setting("TARVIK_EFB_XPLANE_PORT", std::to_string(xplane.port()));
    setting("TARVIK_EFB_NMEA_PORT", std::to_string(nmea.port()));
    setting("TARVIK_EFB_DISCOVERY", "off");
  }

  // Turns the simulator in slices of 0.02 s and checks the clock between them, so the flight lasts
  // at least `seconds` and runs over by about one slice.
  void flyFor(double seconds) {
    const auto start = Clock::now();
    while (secondsSince(start) < seconds) host.runFor(0.02);
  }

  /// The count of a log line once it reaches `expected` (the log is written
  /// by a thread of its own), or after a second.
  std::size_t awaitLogLines(const std::string& line, std::size_t expected) {
    // Returns the count itself and not just success, so a caller that compares for equality also
    // notices a line that was logged more often than expected.
    const auto start = Clock::now();
    std::size_t count;
    while ((count = countLogLines(line)) < expected && secondsSince(start) < 1.0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count;
  }

  // Defined further down, next to the two tests that call it.
  void expectOnlyHeartbeats(const char* title, double latitude, double longitude);

  std::vector<std::string> setVariables_;
};

// ---------------------------------------------------------------------------
// Rates, spacing, sizes and contents
// ---------------------------------------------------------------------------

TEST_F(EfbOutputsTest, TenSecondsOfFlightKeepEveryRateAndSpacingAndTheJsonServerServes) {
  DatagramReceiver gdl90, xplane, nmea;
  feedsTo(gdl90, xplane, nmea);
  startModule(1);
  startBridge();
  flyFor(10.0);
  TestClient client = servedClient();  // the JSON server answers with every feed on

  // Holds a pointer to a timeline, not a copy, so the timelines below must outlive the table.
  struct Expected {
    const Timeline* timeline;
    const char* kind;
    double perSecond;
  };
  const Timeline gdl90Kinds = gdl90Timeline(gdl90.arrivals());
  const Timeline textKinds = textTimeline(xplane.arrivals());
  const Timeline nmeaKinds = textTimeline(nmea.arrivals());
  const Expected expected[] = {
      {&gdl90Kinds, "heartbeat", 1},         {&gdl90Kinds, "ForeFlight ID", 1}, {&gdl90Kinds, "ownship", 5},
      {&gdl90Kinds, "geometric altitude", 5}, {&gdl90Kinds, "ForeFlight AHRS", 5}, {&textKinds, "XGPS", 1},
      {&textKinds, "XATT", 5},               {&nmeaKinds, "$GPRMC", 1},          {&nmeaKinds, "$GPGGA", 1},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.kind);
    const auto found = e.timeline->find(e.kind);
    // Must stop the test here, since the code below dereferences the iterator and takes the first
    // arrival time.
    ASSERT_NE(found, e.timeline->end());
    const std::vector<double>& times = found->second;
    // Over the ten seconds after the first, the count is the rate's, give or
    // take one (two for the faster streams: a busy machine may delay a send
    // past the next one's time, and the sender does not burst to catch up).
    const auto inWindow = std::count_if(times.begin(), times.end(),
                                        [&](double t) { return t >= times.front() && t < times.front() + 10.0; });
    // A stream of one per second must show 9 to 11 arrivals in the window, a stream of five per
    // second 48 to 52.
    EXPECT_NEAR(static_cast<double>(inWindow), 10.0 * e.perSecond, e.perSecond > 1 ? 2.0 : 1.0);
    // Evenly spaced: the median gap is the period, and no gap is three times as long.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    // The median and the largest gap are read from this vector, which would be undefined if it
    // were empty.
    ASSERT_FALSE(gaps.empty());
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    // At five per second the median gap must lie between 0.17 and 0.23 s and the longest below 0.6
    // s; at one per second the limits are 0.85 to 1.15 s and 3 s. The median lets a few late sends
    // pass that would distort an average.
    EXPECT_NEAR(sorted[sorted.size() / 2], 1.0 / e.perSecond, 0.15 / e.perSecond);
    EXPECT_LT(sorted.back(), 3.0 / e.perSecond);
  }

  for (const auto* receiver : {&gdl90, &xplane, &nmea})
    for (const Arrival& arrival : receiver->arrivals()) EXPECT_LE(arrival.bytes.size(), 1472u);
  for (const Arrival& arrival : gdl90.arrivals())
    for (const std::string& message : gdl90Messages(arrival.bytes)) {
      if (kindOf(message) != "ownship") continue;
      // The fixed length is asserted first because angleAt() then reads bytes 5 to 10 without a
      // check of its own.
      ASSERT_EQ(message.size(), 28u);
      // Fails only when both angles are exactly zero; a position on the equator or on the prime
      // meridian alone is allowed.
      EXPECT_FALSE(angleAt(message, 5) == 0.0 && angleAt(message, 8) == 0.0) << "a position of 0,0";
    }
  for (const Arrival& arrival : nmea.arrivals()) {
    const std::string& sentence = arrival.bytes;
    // A dollar sign, a star, two hex digits, carriage return and line feed make six characters.
    // The check also keeps size() - 2 below from wrapping around.
    ASSERT_GE(sentence.size(), 6u);
    EXPECT_EQ(sentence.substr(sentence.size() - 2), "\r\n");
    const std::size_t star = sentence.rfind('*');
    ASSERT_NE(star, std::string::npos);
    char hex[3];
    // The checksum covers what stands between the dollar sign and the star, neither included: in
    // "$AB*hh" the star is at index 3, so substr(1, 2) is "AB". "%02X" keeps a leading zero and
    // demands capital letters.
    std::snprintf(hex, sizeof hex, "%02X", Nmea::checksum(std::string_view(sentence).substr(1, star - 1)));
    EXPECT_EQ(sentence.substr(star + 1, 2), hex) << sentence;
  }
}

/// Flies one replayed record for 2.5 s and expects heartbeats that say the
/// position is not valid, the device ID, and nothing else on any feed.
void EfbOutputsTest::expectOnlyHeartbeats(const char* title, double latitude, double longitude) {
  // The fake aircraft has to be installed in the host before the module and the bridge start, so
  // that no sample of the default flight can reach a feed.
  DatagramReceiver gdl90, xplane, nmea;
  feedsTo(gdl90, xplane, nmea);
  AircraftState state;
  state.title = title;
  state.latitude = latitude;
  state.longitude = longitude;
  host.setFlightModel(std::make_unique<ReplayFlight>(std::vector<AircraftState>{state}));
  startModule(1);
  startBridge();
  // Long enough that a feed sending once a second would have shown itself at least twice over, so
  // the empty receivers below mean something.
  flyFor(2.5);
  const Timeline kinds = gdl90Timeline(gdl90.arrivals());
  ASSERT_TRUE(kinds.count("heartbeat"));
  // The heartbeat is known to be there, so one other kind is allowed. An ownship, altitude or
  // attitude message beside the device ID would raise the count above two.
  EXPECT_EQ(kinds.size(), 2u) << "heartbeats and the device ID only";
  for (const Arrival& arrival : gdl90.arrivals())
    for (const std::string& message : gdl90Messages(arrival.bytes))
      if (kindOf(message) == "heartbeat") {
        EXPECT_EQ(message[1] & 0x80, 0) << "position valid is clear";
      }
  EXPECT_TRUE(xplane.arrivals().empty());
  EXPECT_TRUE(nmea.arrivals().empty());
}

// The coordinates are good ones on purpose: the empty title alone must be enough to hold the
// position back.
TEST_F(EfbOutputsTest, WithoutAnAircraftOnlyHeartbeatsGoOutAndSayIt) { expectOnlyHeartbeats("", 47.5, 13.0); }

// The counterpart of the test above: here the aircraft has a title, and only the position is
// unusable.
TEST_F(EfbOutputsTest, AnAircraftAtZeroZeroIsNeverSentAsAPosition) {
  expectOnlyHeartbeats("Unplaced Aircraft", 0.0, 0.0);
}

// ---------------------------------------------------------------------------
// Apps that announce themselves
// ---------------------------------------------------------------------------

TEST_F(EfbOutputsTest, AnAnnouncingAppGetsGdl90UntilItFallsSilentForFifteenSeconds) {
  std::uint16_t discoveryPort = 0;
  const TestSockets::Handle probe = TestSockets::openLoopbackDatagram(discoveryPort);
  TestSockets::close(probe);  // a free port for the bridge to listen on
  // Discovery stays on and no target is set, so nothing but the announcement tells the bridge of
  // the app's port.
  setting("TARVIK_EFB_DISCOVERY_PORT", std::to_string(discoveryPort));
  DatagramReceiver app;
  startModule(2);
  startBridge();
  std::uint16_t senderPort = 0;
  // The announcement leaves from a different socket than the one the app listens on. Data that
  // reaches `app` therefore proves that the bridge uses the port named in the JSON text and not
  // the port the datagram came from.
  const TestSockets::Handle sender = TestSockets::openLoopbackDatagram(senderPort);
  const std::string announcement = R"({"App":"Test EFB","GDL90":{"port":)" + std::to_string(app.port()) + "}}";
  const auto announce = [&] {
    TestSockets::sendLoopbackDatagram(sender, discoveryPort, announcement.data(), announcement.size());
  };
  // Announces at about 0, 1 and 2 s, each time followed by a second of flight in which the bridge
  // can hear it and send.
  for (int i = 0; i < 3; ++i) {
    announce();
    flyFor(1.0);
  }
  // The loop flew one more second after its last announcement, so that moment lies 1 s back on the
  // receiver's clock.
  const double lastAnnouncement = app.now() - 1.0;
  TestSockets::close(sender);
  ASSERT_FALSE(app.arrivals().empty()) << "the app gets GDL90 at the port it named";
  EXPECT_TRUE(gdl90Timeline(app.arrivals()).count("ownship"));

  choose("EFB outputs");
  const std::string report = host.texts().back().text;
  EXPECT_NE(report.find("\nTraffic: off\n"), std::string::npos) << "traffic is off in these tests: " << report;
  EXPECT_NE(report.find("App Test EFB at 127.0.0.1:" + std::to_string(app.port())), std::string::npos) << report;

  // With the second already flown this reaches about 18 s after the last announcement, well past
  // the latest time allowed below. Stopping earlier could pass without the feed ever having ended.
  flyFor(17.0);
  // The app has received data before, so back() below always has an element.
  const std::vector<Arrival> arrivals = app.arrivals();
  EXPECT_GT(arrivals.back().seconds, lastAnnouncement + 13.0) << "GDL90 goes on while the app was heard lately";
  EXPECT_LT(arrivals.back().seconds, lastAnnouncement + 15.5) << "and ends 15 s after its last announcement";
  bool forgotten = false;
  for (const std::string& line : logLines())
    forgotten |= line.find("Test EFB at 127.0.0.1 not heard for 15 s") != std::string::npos;
  EXPECT_TRUE(forgotten);
}

// ---------------------------------------------------------------------------
// The NMEA TCP server
// ---------------------------------------------------------------------------

TEST_F(EfbOutputsTest, TheNmeaServerStreamsBothSentencesToEachClient) {
  std::uint16_t port = 0;
  {
    const TestSockets::Handle listener = TestSockets::open();
    // Opens a listener only to learn a free port number, then gives it up so that the bridge can
    // listen there.
    port = TestSockets::listenLoopback(listener);
    TestSockets::close(listener);
  }
  setting("TARVIK_EFB_NMEA_SERVER", "on");
  setting("TARVIK_EFB_NMEA_PORT", std::to_string(port));
  setting("TARVIK_EFB_DISCOVERY", "off");
  startModule(1);
  startBridge();
  std::vector<TestSockets::Handle> clients;
  for (int i = 0; i < 2; ++i) {
    const TestSockets::Handle client = TestSockets::open();
    // The server may not be listening yet, so each client tries up to 100 times and flies 0.02 s
    // between attempts to let the bridge get on. A client that never connects collects no text and
    // fails the checks below.
    for (int attempt = 0; attempt < 100 && !TestSockets::connectLoopback(client, port); ++attempt) flyFor(0.02);
    clients.push_back(client);
  }
  // Two sentences a second over 2.5 s make at least two full rounds, which is where the four line
  // ends expected below come from.
  flyFor(2.5);
  for (const TestSockets::Handle client : clients) {
    std::string text;
    // Reads until nothing has come for 0.1 s. The simulator is not being turned meanwhile.
    while (TestSockets::waitReadable(client, 0.1)) {
      char buffer[4096];
      const std::ptrdiff_t count = TestSockets::receiveSome(client, buffer, sizeof buffer);
      // Zero means that the other side closed the connection. Such a socket stays readable, so
      // without the break the loop would not end.
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(text.rfind("$GPRMC,", 0), 0u) << "whole sentences from the first byte: " << text;
    EXPECT_NE(text.find("$GPGGA,"), std::string::npos);
    TestSockets::close(client);
  }
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(EfbOutputsTest, ATargetThatFailsEverySendCostsOneLogLineAndNothingElse) {
  DatagramReceiver gdl90, xplane, nmea;
  // Only the ports of this call matter here: the target list is set again below, and the second
  // value replaces the first before the bridge starts.
  feedsTo(gdl90, xplane, nmea);
  // The limited broadcast address without broadcast switched on: every send
  // to it fails at once.
  setting("TARVIK_EFB_TARGETS", "127.0.0.1/gdl90, 255.255.255.255/gdl90");
  startModule(1);
  startBridge();
  const std::size_t answeredBefore = host.answeredRequestCount();
  flyFor(4.0);
  EXPECT_GE(host.answeredRequestCount() - answeredBefore, 30u) << "the samples keep coming";
  const Timeline kinds = gdl90Timeline(gdl90.arrivals());
  ASSERT_TRUE(kinds.count("ownship"));
  // Five a second for 4 s make 20, less two for a slow start or a late send.
  EXPECT_GE(kinds.at("ownship").size(), 18u) << "the good target is served at full rate";
  // A fixed wait instead of awaitLogLines(), which would return as soon as the first line is there
  // and leave a second one no time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the log's writer thread catches up
  // Counts each line that names the address, whatever its wording, so a repeat phrased differently
  // would be noticed too.
  std::size_t failureLines = 0;
  for (const std::string& line : logLines()) failureLines += line.find("255.255.255.255") != std::string::npos;
  EXPECT_EQ(failureLines, 1u) << "one line a minute at most";
  choose("EFB outputs");
  EXPECT_NE(host.texts().back().text.find("Last send error: sending GDL90 to 255.255.255.255"), std::string::npos)
      << host.texts().back().text;
}

TEST_F(EfbOutputsTest, ASettingThatCannotBeReadIsReportedOnceAndTheDefaultServes) {
  DatagramReceiver gdl90, xplane, nmea;
  feedsTo(gdl90, xplane, nmea);
  setting("TARVIK_EFB_OWNSHIP_RATE", "fast");
  startModule(0);
  startBridge();
  flyFor(1.5);
  const std::string problem = "EFB outputs: TARVIK_EFB_OWNSHIP_RATE=\"fast\" cannot be read; its default stays.";
  const auto shown = std::find_if(host.texts().begin(), host.texts().end(),
                                  [&](const SimScreenText& text) { return text.text == problem; });
  // Ends the test if the text is missing, because the next line dereferences the iterator.
  ASSERT_NE(shown, host.texts().end()) << "the problem is shown on screen";
  EXPECT_EQ(shown->textType, 0x102u);
  EXPECT_EQ(awaitLogLines("E EfbOutputs::start: " + problem, 1), 1u);
  EXPECT_TRUE(gdl90Timeline(gdl90.arrivals()).count("ownship")) << "the feeds run with the default";
}

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------

TEST_F(EfbOutputsTest, TheConfigurationFileSetsTheFeedsAndTheEnvironmentOverridesIt) {
  DatagramReceiver gdl90, xplane, nmea;
  const std::string path = privateTempPath("efb-config") + "-TarvikBridge.json";
  {
    // The inner scope closes the stream, so the file is completely written before the bridge opens
    // it.
    std::ofstream file(path, std::ios::binary);
    // Deliberately loose JSON: both styles of comment, a key without quotes and trailing commas
    // must all be accepted.
    file << "// The feeds of this test\n{\n"
            "  targets: [{\"host\": \"127.0.0.1\", \"feeds\": \"gdl90+xplane\"}],  /* no NMEA */\n"
            "  \"gdl90\": {\"port\": " << gdl90.port() << ", \"discovery\": false},\n"
            "  \"xplane\": {\"port\": 1, \"attitudeForm\": \"long\"},\n"
            "  \"nmea\": {\"port\": " << nmea.port() << "},\n}\n";
  }
  setting("TARVIK_EFB_CONFIG", path);
  // Nothing would reach the receiver on the file's port, so the XATT datagram found below shows
  // that the environment won.
  setting("TARVIK_EFB_XPLANE_PORT", std::to_string(xplane.port()));  // over the file's 1
  startModule(1);
  startBridge();
  flyFor(1.5);
  EXPECT_TRUE(gdl90Timeline(gdl90.arrivals()).count("ownship"));
  const std::vector<Arrival> texts = xplane.arrivals();
  const auto attitude = std::find_if(texts.begin(), texts.end(), [](const Arrival& a) { return a.bytes.rfind("XATT", 0) == 0; });
  ASSERT_NE(attitude, texts.end());
  // Twelve commas separate thirteen fields, which tells the long form from a shorter one without
  // looking at the values.
  EXPECT_EQ(std::count(attitude->bytes.begin(), attitude->bytes.end(), ','), 12) << "the long form: " << attitude->bytes;
  // The file does give the receiver's NMEA port, so the silence can only come from the target's
  // list of feeds.
  EXPECT_TRUE(nmea.arrivals().empty()) << "the target takes no NMEA";
  std::remove(path.c_str());
}

TEST_F(EfbOutputsTest, ABadConfigurationFileIsReportedAndTheBridgeRunsWithTheDefaults) {
  struct Case {
    const char* fileText;
    const char* problem;
  };
  // The cases are text that breaks off, valid JSON that is not an object, a value of the wrong
  // type, a target without a host (reported as "/"), and a section that is not an object.
  const Case cases[] = {
      {"{ \"gdl90\": { \"port\": 4000 ", "TarvikBridge.json is not one JSON object (comments allowed); the defaults are used."},
      {"[1, 2]", "TarvikBridge.json is not one JSON object (comments allowed); the defaults are used."},
      {"{\"gdl90\": {\"port\": \"four thousand\"}}",
       "TarvikBridge.json: gdl90.port=\"four thousand\" cannot be read; its default stays."},
      {"{\"targets\": [{\"feeds\": \"gdl90\"}]}", "TarvikBridge.json: targets=\"/\" cannot be read; its default stays."},
      {"{\"gdl90\": false}", "TarvikBridge.json: gdl90 is not an object ({...}); its settings keep their defaults."},
  };
  const std::string folder = privateTempPath("efb-bad-config");
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/TarvikBridge.json";
  setting("TARVIK_EFB_CONFIG", path);
  startModule(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileText);
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // startBridge(). Opening it also discards the text of the previous case.
    std::ofstream(path, std::ios::binary) << c.fileText;
    const std::string line = std::string("E EfbOutputs::start: EFB outputs: ") + c.problem;
    // The first two cases log the same text, so the count is compared with the one before: the
    // second case starts at 1 and must reach 2.
    const std::size_t linesBefore = countLogLines(line);
    startBridge();
    const auto shown = std::find_if(host.texts().begin(), host.texts().end(),
                                    [&](const SimScreenText& text) { return text.text == std::string("EFB outputs: ") + c.problem; });
    EXPECT_NE(shown, host.texts().end()) << "shown on screen";
    EXPECT_EQ(awaitLogLines(line, linesBefore + 1), linesBefore + 1) << "one line";
    choose("EFB outputs");
    EXPECT_NE(host.texts().back().text.find("GDL90 (UDP 4000)"), std::string::npos) << host.texts().back().text;
    // The next case needs a fresh start of the bridge, because the file is read again only then.
    choose("Stop bridge");
  }
  std::filesystem::remove_all(folder);
}

// A pilot's typos in the file: each key no setting reads is named in one
// Warning line and in the report, and every key that is right still
// applies. A file without such keys (the comments, bare keys and target
// objects above) gives no such line.
TEST_F(EfbOutputsTest, UnknownKeysOfTheFileAreNamedOnceAndTheRightOnesStillApply) {
  const std::string folder = privateTempPath("efb-unknown-keys");
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/TarvikBridge.json";
  setting("TARVIK_EFB_CONFIG", path);
  struct Case {
    const char* fileText;     ///< PORT stands for the receiver's port
    const char* unknownKeys;  ///< as the log line and the report name them; null for none
  };
  // The unknown keys are expected in alphabetical order, not in file order: "gld90" opens the
  // first file but is named after "gdl90.prot". An unknown section is named once as a whole,
  // without the keys inside it, and a key in a list carries its index.
  const Case cases[] = {
      {"{gld90: {port: 4001}, gdl90: {port: PORT, prot: 4002, discovery: false},\n"
       " targets: [{host: \"127.0.0.1\", feed: \"xplane\"}], xplane: {enabled: false}, nmea: {enabled: false}}",
       "\"gdl90.prot\", \"gld90\", \"targets[0].feed\""},
      {"{\"Callsign\": \"N1\", \"gdl90\": {\"port\": PORT, \"discovery\": false},"
       " \"targets\": [\"127.0.0.1\"], \"broadcast\": {\"enabled\": false, \"feeds\": \"gdl90\"}}",
       "\"Callsign\""},
      {"// nothing unknown\n{gdl90: {port: PORT, discovery: false, ownshipRate: 5},\n"
       " targets: [{host: \"127.0.0.1\", feeds: \"gdl90\"}], xplane: {positionRate: 1}, nmea: {server: false},}",
       nullptr},
  };
  const std::string warning = "W EfbOutputs::start: EFB outputs: TarvikBridge.json: unknown";
  // Matches only the common beginning of the warning, so an additional line naming other keys is
  // counted as well.
  const auto countWarnings = [&] {
    std::size_t count = 0;
    for (const std::string& line : logLines()) count += line.rfind(warning, 0) == 0;
    return count;
  };
  startModule(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileText);
    // A new receiver for each case, so that its arrivals can only stem from this start of the
    // bridge.
    const DatagramReceiver gdl90;
    std::string fileText = c.fileText;
    // The search is case-sensitive, so it skips the key "port" and finds the placeholder. Every
    // case text must contain PORT, since replace() throws when find() returns npos.
    fileText.replace(fileText.find("PORT"), 4, std::to_string(gdl90.port()));
    std::ofstream(path, std::ios::binary) << fileText;
    const std::size_t warningsBefore = countWarnings();
    startBridge();
    flyFor(1.0);
    EXPECT_TRUE(gdl90Timeline(gdl90.arrivals()).count("ownship")) << "the keys that are right apply";
    choose("EFB outputs");
    const std::string report = host.texts().back().text;
    if (c.unknownKeys == nullptr) {
      // A line that must not appear cannot be awaited, so the test gives it a fixed time to show
      // up.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the log's writer thread catches up
      EXPECT_EQ(countWarnings(), warningsBefore);
      EXPECT_EQ(report.find("Unknown keys"), std::string::npos) << report;
    } else {
      // A comma in the expected text means more than one key and selects the plural: "Callsign"
      // alone gives " key ", the three of the first case give " keys ".
      const bool several = std::string(c.unknownKeys).find(',') != std::string::npos;
      const std::string line = warning + (several ? " keys " : " key ") + c.unknownKeys + " ignored";
      EXPECT_EQ(awaitLogLines(line, 1), 1u) << "one line naming each";
      // Together with the line above: the right warning is there, and it is the only new one.
      EXPECT_EQ(countWarnings(), warningsBefore + 1);
      EXPECT_NE(report.find(std::string("Unknown keys (ignored): TarvikBridge.json: ") + c.unknownKeys + "\n"),
                std::string::npos)
          << report;
    }
    choose("Stop bridge");
  }
  std::filesystem::remove_all(folder);
}

// The stand-in's three other aircraft reach every feed once a second each,
// with stable addresses and never the user's own aircraft, and go from the
// feeds within 10 s (and the next second's round) after they stop being
// reported.
TEST_F(EfbOutputsTest, TrafficReachesEveryFeedAndLeavesItWhenNoLongerReported) {
  const DatagramReceiver gdl90, xplane, nmea;
  feedsTo(gdl90, xplane, nmea);
  setting("TARVIK_TRAFFIC_RADIUS_NM", "40");
  host.setTrafficCount(3);
  startModule(0);
  startBridge();
  flyFor(4.5);
  choose("EFB outputs");
  EXPECT_NE(host.texts().back().text.find("\nTraffic: 3 aircraft within 40 nm\n"), std::string::npos)
      << host.texts().back().text;
  host.setTrafficCount(0);
  // Taken from the GDL90 receiver because it is compared with that receiver's arrivals; each
  // receiver counts from its own start.
  const double removedAt = gdl90.now();
  // Must outlast the latest time allowed for a last report, which is 12 s after the removal.
  flyFor(12.5);
  choose("EFB outputs");
  EXPECT_NE(host.texts().back().text.find("\nTraffic: 0 aircraft within 40 nm\n"), std::string::npos)
      << host.texts().back().text;
  TestSupport::setEnvironment("TARVIK_TRAFFIC_RADIUS_NM", "0");

  const AircraftState field = host.flightModel().stateAt(0);
  std::map<std::uint32_t, std::vector<double>> reports;  // address: arrival times
  std::uint32_t ownshipAddress = 0;
  for (const Arrival& arrival : gdl90.arrivals()) {
    for (const std::string& message : gdl90Messages(arrival.bytes)) {
      // Bytes 2 to 4, high byte first: 0x12 0x34 0x56 give 0x123456. The ownship report keeps its
      // address in the same place, so one expression serves both kinds.
      const auto address = static_cast<std::uint32_t>(static_cast<unsigned char>(message[2]) << 16 |
                                                      static_cast<unsigned char>(message[3]) << 8 |
                                                      static_cast<unsigned char>(message[4]));
      if (static_cast<unsigned char>(message[0]) == Gdl90::kOwnshipReportId) ownshipAddress = address;
      if (static_cast<unsigned char>(message[0]) != Gdl90::kTrafficReportId) continue;
      ASSERT_EQ(message.size(), 28u);
      EXPECT_NEAR(angleAt(message, 5), field.latitude, 0.2);
      EXPECT_NEAR(angleAt(message, 8), field.longitude, 0.2);
      reports[address].push_back(arrival.seconds);
    }
  }
  // An aircraft whose address changed during the flight would add a fourth entry here.
  ASSERT_EQ(reports.size(), 3u) << "three aircraft, each under one address";
  EXPECT_EQ(reports.count(ownshipAddress), 0u) << "the user's aircraft is not traffic";
  for (const auto& [address, times] : reports) {
    SCOPED_TRACE(address);
    std::size_t beforeRemoval = 0;
    for (double t : times) beforeRemoval += t < removedAt;
    // About 4.5 s at one report a second should give four or five; the limits of 2 and 6 leave
    // room for a late first round and a busy machine.
    EXPECT_GE(beforeRemoval, 2u);
    EXPECT_LE(beforeRemoval, 6u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.8) << "once a second";
    // With 10 s to forget, the last report must come between 8 and 12 s after the removal, neither
    // at once nor much later.
    EXPECT_LT(times.back(), removedAt + Traffic::kForgetAfterSeconds + 2.0) << "dropped after 10 s";
    EXPECT_GT(times.back(), removedAt + Traffic::kForgetAfterSeconds - 2.0) << "kept while it may come back";
  }

  std::map<std::string, std::size_t> callsigns;
  for (const Arrival& arrival : xplane.arrivals()) {
    if (arrival.bytes.rfind("XTRAFFIC", 0) != 0) continue;
    // The callsign is taken as everything after the last comma.
    const std::size_t lastComma = arrival.bytes.rfind(',');
    ++callsigns[arrival.bytes.substr(lastComma + 1)];
  }
  EXPECT_EQ(callsigns.size(), 3u);
  // Each count is 0 or 1, so a sum of three together with three entries in the map means exactly
  // these names and no other.
  EXPECT_EQ(callsigns.count("D-EKTA") + callsigns.count("OE-LTV") + callsigns.count("N172TV"), 3u);

  std::size_t flarm = 0;
  for (const Arrival& arrival : nmea.arrivals()) {
    if (arrival.bytes.rfind("$PFLAA,", 0) != 0) continue;
    ++flarm;
    const std::size_t star = arrival.bytes.rfind('*');
    ASSERT_NE(star, std::string::npos);
    // Compared as numbers, so unlike the sentence check in the ten-second test this one does not
    // depend on the case of the hex digits.
    EXPECT_EQ(std::stoul(arrival.bytes.substr(star + 1, 2), nullptr, 16),
              Nmea::checksum(std::string_view(arrival.bytes).substr(1, star - 1)));
  }
  // Three aircraft in at least two rounds make six sentences.
  EXPECT_GE(flarm, 6u);
}

}  // namespace
