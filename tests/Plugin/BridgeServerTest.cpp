// BridgeServerTest: the bridge end to end, as navigation apps and the pilot
// meet it. The real module runs in the simulator stand-in; the tests fly
// replayed records, connect plain TCP clients to 127.0.0.1:21778, and read
// the replies, the on-screen reports and the module's log lines.

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "tests/Plugin/BridgeTestSupport.h"

namespace {

using namespace bridge_test;

// Goes in as an airspeed. JSON has no infinity, so the first test expects the key "as" to carry
// the number text 9e9999 instead.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Goes in as a pressure altitude. A NaN has no number text to send, so its key is expected to
// vanish from the reply.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One fully filled record for the tests to vary. Its numbers are all exact in binary (51.25,
// 1200.25, -122.25), so tests can compare parsed replies with == and logged text digit for digit.
// The accelerations differ from each other, so a mix-up between them shows in the raw log line.
// Keep both properties when changing a value.
AircraftState replayRow(const char* title = "Replay Aircraft") {
  AircraftState state;
  state.title = title;
  state.groundSpeed = 51.25;
  state.trueAirspeed = 55.5;
  state.groundTrack = 270.5;
  state.gpsAltitude = 1234.5;
  state.pressureAltitude = 1200.25;
  state.latitude = 47.5;
  state.longitude = -122.25;
  state.trueHeading = 268.0;
  state.pitch = 3.5;
  state.bank = -10.0;
  state.bodyAccelerationX = 0.125;
  state.worldAccelerationX = 0.25;
  state.worldAccelerationY = 0.5;
  state.worldAccelerationZ = 0.75;
  return state;
}

// Adds replayed flights and a sample reader to the shared host fixture. The usual order in a test
// is flyRows, startModule, startBridge, then latestReply; the samples it waits for are counted by
// the host, while the reply comes over a real TCP connection.
class BridgeServerTest : public BridgeHostFixture {
 protected:
  // May be called again while the bridge runs: the new rows replace the old flight, and a
  // following latestReply waits for further samples before it asks.
  void flyRows(std::vector<AircraftState> rows) { host.setFlightModel(std::make_unique<ReplayFlight>(std::move(rows))); }

  /// Lets `count` more samples arrive, then asks a new client for the sample.
  std::string latestReply(std::size_t count = 2) {
    // The target is relative to the answers given so far, so samples from before the call do not
    // count. With 40 answered and the default of 2, the loop runs until the host has answered 42.
    const std::size_t target = host.answeredRequestCount() + count;
    // The five seconds bound the wait for a bridge that asks for no samples. Running out of time
    // is no failure here; the caller's checks on the returned reply decide.
    const auto start = Clock::now();
    while (host.answeredRequestCount() < target && secondsSince(start) < 5) host.runFor(0.02);
    host.pump();  // the last reply is delivered
    // A new connection has no earlier reply left in its stream, so what is read belongs to this
    // request. A missing reply comes back as an empty string, which differs even from the empty
    // dictionary "{}" with its end mark.
    TestClient client;
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(client.send("data"));
    return client.readReply().value_or("");
  }
};

// ---------------------------------------------------------------------------
// Samples
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, AReplayedRecordReachesTheAppsInTheFixedKeyOrder) {
  AircraftState row = replayRow();
  // Replaces the usual 55.5, so this one record covers both ordinary numbers and the infinite
  // case.
  row.trueAirspeed = kInfinity;
  flyRows({row});
  startModule();
  startBridge();
  const std::string reply = latestReply();
  // The members come back as key and text pairs in the order of the reply, which lets the loop
  // below check order and number format as well as values.
  const auto members = replyMembers(reply);
  ASSERT_TRUE(members) << reply;

  struct Expected {
    const char* key;
    const char* text;  ///< exact number text, or null to check `value`
    double value;
  };
  // The row order is part of the check. Pitch and roll are expected with the opposite sign of the
  // record: pitch 3.5 becomes -3.5 and bank -10 becomes 10. The accelerations and slip are
  // expected as a plain "0" although the record holds non-zero ones.
  const Expected expected[] = {
      {"palt", nullptr, 1200.25}, {"vacc", "0", 0},          {"alt", nullptr, 1234.5},   {"tc", nullptr, 270.5},
      {"acc_z", "0", 0},          {"acc_y", "0", 0},         {"acc_x", "0", 0},          {"lon", nullptr, -122.25},
      {"roll", nullptr, 10.0},    {"ts", nullptr, 0},        {"yaw", nullptr, 268.0},    {"as", "9e9999", 0},
      {"lat", nullptr, 47.5},     {"gs", nullptr, 51.25},    {"hacc", "0", 0},           {"slip", "0", 0},
      {"pitch", nullptr, -3.5},
  };
  // Must be an ASSERT: the loop indexes the members by the table's length, and a shorter reply
  // would be read past its end.
  ASSERT_EQ(members->size(), std::size(expected)) << reply;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].key);
    const auto& [key, text] = (*members)[i];
    EXPECT_EQ(key, expected[i].key);
    if (expected[i].text) {
      EXPECT_EQ(text, expected[i].text);
    } else if (key == "ts") {
      // The time stamp is wall-clock time in Unix seconds, not a value of the record, so it can
      // only be compared loosely; a minute of tolerance covers a slow run.
      EXPECT_NEAR(std::strtod(text.c_str(), nullptr), static_cast<double>(std::time(nullptr)), 60.0);
    } else {
      // Exact equality is intended: the printed text must parse back to the very double that went
      // in, apart from the sign change of pitch and roll.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), expected[i].value) << text;
    }
  }
}

// A key's absence must follow the current sample, not stick: the same running bridge first gets a
// NaN altitude and then a proper one.
TEST_F(BridgeServerTest, ANaNRemovesItsKeyUntilANumberComesBackAndZeroBankIsMinusZero) {
  AircraftState row = replayRow();
  row.pressureAltitude = kNaN;
  row.bank = 0.0;
  flyRows({row});
  startModule();
  startBridge();
  std::string reply = latestReply();
  EXPECT_EQ(reply.find("\"palt\""), std::string::npos) << reply;
  // Changing the sign of a bank of 0.0 gives the floating-point negative zero, which is printed as
  // -0. The comma in the search text makes sure the number ends there and is not, say, -0.5.
  EXPECT_NE(reply.find("\"roll\":-0,"), std::string::npos) << reply;

  // Swapped in without restarting anything, so the key's return comes from the new samples alone.
  flyRows({replayRow()});
  reply = latestReply();
  EXPECT_NE(reply.find("\"palt\":1200.25"), std::string::npos) << reply;
}

TEST_F(BridgeServerTest, RepliesOtherThanTheUsersSamplesLeaveTheDictionaryAlone) {
  flyRows({replayRow("")});  // an empty title: no aircraft
  startModule();
  startBridge();
  EXPECT_EQ(latestReply(), "{}\r\n\r\n") << "the empty dictionary before the first sample";

  // A reply to another request id, with a whole record, changes nothing.
  std::vector<unsigned char> message(sizeof(SimConnectObjectDataMessage) + BridgeService::kSampleRecordByteCount, 0);
  // The value after the nested header is the request id: 1 here, while the next test sends 0 and
  // has its record accepted.
  SimConnectObjectDataMessage head{{static_cast<std::uint32_t>(message.size()), 1, kSimConnectMessageObjectDataByType},
                                   1, 1, 0, 1, 1, 15};
  std::memcpy(message.data(), &head, sizeof head);
  // A title that is not empty rules out the empty-title case as the reason why the record is
  // ignored.
  std::memcpy(message.data() + sizeof head, "Other", 5);
  host.sendRawMessage(message);
  // The flight still has its empty title, so the samples that arrive during this wait cannot fill
  // the dictionary either.
  EXPECT_EQ(latestReply(), "{}\r\n\r\n");
}

// The bridge is never started here: a sample message handed straight to the module is logged all
// the same, and the raw log line shows where the title was taken to end.
TEST_F(BridgeServerTest, ATitleFillingAllItsBytesIsReadNoFurther) {
  startModule();
  std::vector<unsigned char> message(sizeof(SimConnectObjectDataMessage) + BridgeService::kSampleRecordByteCount, 0);
  SimConnectObjectDataMessage head{{static_cast<std::uint32_t>(message.size()), 1, kSimConnectMessageObjectDataByType},
                                   0, 1, 0, 1, 1, 15};
  std::memcpy(message.data(), &head, sizeof head);
  // The title field is filled to its last byte, leaving no room for a terminating zero. Its end
  // must therefore come from the field's size, not from a search for a zero byte.
  constexpr std::size_t kTitleBytes = kSimConnectString256ByteCount;
  std::memset(message.data() + sizeof head, 'A', kTitleBytes);
  const double groundSpeed = 12.5;  // right behind the title: its bytes are not text
  std::memcpy(message.data() + sizeof head + kTitleBytes, &groundSpeed, sizeof groundSpeed);
  host.sendRawMessage(message);
  host.pump();
  // Apart from title and ground speed the record is zero, so the other numbers must read 0.000000.
  // A title length wrong by even one character would make this line differ.
  const std::string expected = "D OnRecvSimObjectDataBtype: RAW: ObjectID=1  Title='" + std::string(kTitleBytes, 'A') +
                               "' GS=12.500000 AS=0.000000 TC=0.000000 ALT=0.000000 PALT=0.000000 LAT=0.000000 "
                               "LON=0.000000 YAW=0.000000 PIT=0.000000 ROL=0.000000 SLP=0.000000 ACX=0.000000 "
                               "ACY=0.000000 ACZ=0.000000 ";
  EXPECT_EQ(countLogLines(expected), 1u);
}

TEST_F(BridgeServerTest, EachSampleIsLoggedRawAndAsItsJSON) {
  flyRows({replayRow()});
  startModule();
  startBridge(1);
  host.stopModule();
  const std::vector<std::string> lines = logLines();
  // The raw line holds the values as the simulator gave them: pitch 3.5 and bank -10 keep their
  // sign, and the accelerations appear, with the body one under SLP and the world ones under ACX,
  // ACY and ACZ.
  const std::string raw =
      "D OnRecvSimObjectDataBtype: RAW: ObjectID=1  Title='Replay Aircraft' GS=51.250000 AS=55.500000 "
      "TC=270.500000 ALT=1234.500000 PALT=1200.250000 LAT=47.500000 LON=-122.250000 YAW=268.000000 PIT=3.500000 "
      "ROL=-10.000000 SLP=0.125000 ACX=0.250000 ACY=0.500000 ACZ=0.750000 ";
  const std::string derived = "D OnRecvSimObjectDataBtype: DERIVED: ObjectID=1  Title='Replay Aircraft' JSON={\"palt\":";
  // lines.size() stands for "not found yet". The loop therefore keeps the first match of each
  // kind, and the two ASSERT_LT checks below reject a line that never came.
  std::size_t rawAt = lines.size(), derivedAt = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (rawAt == lines.size() && lines[i] == raw) rawAt = i;
    if (derivedAt == lines.size() && lines[i].starts_with(derived)) derivedAt = i;
  }
  ASSERT_LT(rawAt, lines.size());
  ASSERT_LT(derivedAt, lines.size());
  // Neighbouring lines show that both belong to the same sample; two matches further apart could
  // come from different ones.
  EXPECT_EQ(derivedAt, rawAt + 1);
  // Here the sign change of pitch is already applied, and the JSON ends at its brace, without the
  // end mark that a reply to a client carries.
  EXPECT_TRUE(lines[derivedAt].ends_with(",\"pitch\":-3.5}")) << lines[derivedAt];
}

// ---------------------------------------------------------------------------
// The request protocol
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, ChunksAreJudgedByWhatTheyContain) {
  flyRows({replayRow()});
  startModule();
  startBridge();
  // The spelling "recived" is the text the module writes; correcting it here alone would make the
  // counts below come out as zero.
  constexpr char kUnknown[] = "E CommunicatorThread: recived unknown cmd";
  struct Case {
    const char* name;
    const char* chunk;
    bool answered;
    std::size_t unknownLines;  ///< Error lines this chunk adds
  };
  const Case cases[] = {
      {"the word", "data", true, 0},
      {"the command form", "{\"cmd\"=\"data\"}", true, 0},
      {"inside a longer word", "metadata2", true, 0},
      {"two requests in one chunk get one reply", "data\r\ndata\r\n", true, 0},
      {"a line end alone", "\r\n", false, 0},
      {"other text", "hello", false, 1},
      {"a request split across chunks is not one", "da", false, 1},
  };
  // All cases share one connection, so a chunk that is not a request must also leave the
  // connection usable for the next case.
  TestClient client;
  ASSERT_TRUE(client.connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing from case to case, so each case compares with the count just before
    // its own chunk.
    const std::size_t before = countLogLines(kUnknown);
    ASSERT_TRUE(client.send(c.chunk));
    if (c.answered) {
      const auto reply = client.readReply();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(replyMembers(*reply)) << *reply;
    }
    // The silence does two more jobs: it gives the error line time to reach the log before it is
    // counted, and it keeps the next chunk from being joined to this one, since TCP itself keeps
    // no boundaries between sends.
    EXPECT_TRUE(client.staysSilentFor(0.3)) << "one reply at most";
    EXPECT_EQ(countLogLines(kUnknown), before + c.unknownLines);
  }
  ASSERT_TRUE(client.send("ta"));  // the rest of the split request: still nothing
  EXPECT_TRUE(client.staysSilentFor(0.2));
}

TEST_F(BridgeServerTest, TheThreadsLogUnderTheirOwnNames) {
  startModule();
  startBridge();
  {
    TestClient client = servedClient();
  }
  const std::string idle = "Quorva Tarvik Bridge V 2.0.0.1\n\nStatus: active\n";
  // Waiting for the free slot before stopping matters: the client's thread is then one that ended
  // because its client left, not because of the stop.
  ASSERT_EQ(awaitStatus(idle), idle) << "the client has gone";
  choose("Stop bridge");
  host.stopModule();
  const std::vector<std::string> lines = logLines();
  // Compares whole lines, so the level letter and the thread name in front are checked along with
  // the text.
  const auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  for (const char* line : {"I ServerThread: Starting up TCP server", "E ServerThread: Connection from 127.0.0.1",
                           "D CommunicatorThread: Starting receiver thread", "D CommunicatorThread: Socket closed",
                           "I ServerThread: Thread will close now"})
    EXPECT_TRUE(has(line)) << line;
  const auto buffer = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("D CommunicatorThread: BUFFER: {"); });
  ASSERT_NE(buffer, lines.end());
  // The reply's end mark is part of the logged text: the line ends in it,
  // which the file shows as two empty lines after it.
  ASSERT_LT(buffer + 2, lines.end());
  // The log is split at line feeds only. The reply's end mark is CR LF CR LF, so the first CR
  // stays at the end of this line and the rest falls into the lines after it.
  EXPECT_TRUE(buffer->ends_with("}\r")) << *buffer;
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, ASixthClientWaitsForAFreeSlotAndTheLowestFreeSlotIsTaken) {
  startModule();
  startBridge();
  std::vector<TestClient> clients;
  // Clients are served one after another, so they take slots 0 to 4 in this order and clients[n]
  // sits on slot n. The closes below rely on it.
  for (int i = 0; i < 5; ++i) clients.push_back(servedClient());
  EXPECT_EQ(awaitStatus(statusReport("active\n", {0, 1, 2, 3, 4}, "Connected clients: ")),
            statusReport("active\n", {0, 1, 2, 3, 4}, "Connected clients: "));

  TestClient sixth;
  // The system completes the handshake by itself and keeps the sent bytes, so both connecting and
  // sending succeed before the bridge has accepted the connection.
  ASSERT_TRUE(sixth.connect()) << "the sixth connection waits in the listen backlog";
  ASSERT_TRUE(sixth.send("data"));
  EXPECT_TRUE(sixth.staysSilentFor(0.4)) << "no slot for the sixth client yet";

  clients[3].close();
  clients[1].close();
  const auto reply = sixth.readReply();
  ASSERT_TRUE(reply) << "served once a client has left";
  // The sixth took slot 1 (or 3, if it came between the two closes); a
  // seventh takes the other.
  TestClient seventh = servedClient();
  EXPECT_EQ(awaitStatus(statusReport("active\n", {0, 1, 2, 3, 4}, "Connected clients: ")),
            statusReport("active\n", {0, 1, 2, 3, 4}, "Connected clients: "));
  // Slots 0 and 2 belong to original clients. With them gone, 1 and 3 can only be the sixth and
  // the seventh, which shows that the freed slots were reused.
  clients[0].close();
  clients[2].close();
  EXPECT_EQ(awaitStatus(statusReport("active\n", {1, 3, 4}, "Connected clients: ")),
            statusReport("active\n", {1, 3, 4}, "Connected clients: "));
}

// ---------------------------------------------------------------------------
// Status and data reports
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, TheStatusReportShowsStateCountAndSlots) {
  startModule();
  const std::string inactive = statusReport("not active\n", {});
  EXPECT_EQ(statusText(), inactive);
  const SimScreenText shown = host.texts().back();
  EXPECT_EQ(shown.textType, 0x102u) << "red while inactive";
  EXPECT_EQ(shown.eventId, 202u);
  EXPECT_EQ(shown.seconds, 5.0f);
  // The count handed to the simulator includes the terminating zero, hence one more than the
  // text's length.
  EXPECT_EQ(shown.byteCount, inactive.size() + 1);

  startBridge();
  // Written out in full instead of built by statusReport, so a mistake in that helper cannot hide
  // one in the module's text.
  EXPECT_EQ(statusText(), "Quorva Tarvik Bridge V 2.0.0.1\n\nStatus: active\n");
  EXPECT_EQ(host.texts().back().textType, 0x103u) << "green while active";

  std::vector<TestClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(servedClient());
  // With slots 0 to 3 in use, closing these two leaves a gap in the middle, so the report must
  // name the slots themselves and not just number the clients from 0.
  clients[1].close();
  clients[2].close();
  const std::string twoClients = statusReport("active\n", {0, 3}, "Connected clients: ");
  EXPECT_EQ(awaitStatus(twoClients), twoClients);

  clients.push_back(servedClient());  // the lowest free slot: 1, not 2 or 4
  const std::string threeClients = statusReport("active\n", {0, 1, 3}, "Connected clients: ");
  EXPECT_EQ(awaitStatus(threeClients), threeClients);

  choose("Stop bridge");
  const std::string pending = statusReport("not active\n", {0, 1, 3}, "Pending clients: ");
  const std::string stopped = statusReport("not active\n", {});
  // Asked once, without waiting. Whether the client threads have ended by now is a race, so both
  // the pending list and the finished state are accepted; the wait below then requires the
  // finished one.
  const std::string afterStop = statusText();
  EXPECT_TRUE(afterStop == pending || afterStop == stopped) << afterStop;
  EXPECT_EQ(awaitStatus(stopped), stopped) << "the clients' threads end by themselves";
}

TEST_F(BridgeServerTest, TheConnectionHelperAnswersOnScreenAndToALoopbackClient) {
  startModule();
  startBridge();
  // Connected first and therefore on slot 0; the asking client gets slot 1, which the status wait
  // further down expects to remain.
  TestClient other = servedClient();
  TestClient asking;
  ASSERT_TRUE(asking.connect());
  ASSERT_TRUE(asking.send("diagnose"));
  const std::optional<std::string> withOther = asking.readReply();
  ASSERT_TRUE(withOther);
  for (const char* line : {"Quorva Tarvik Bridge: connect an app\n", "\nBridge: active\n",
                           "\nOur apps: TCP 21778, found by DNS-SD as \"FSX\"\n",
                           "\nClients connected: 127.0.0.1\n"})  // the other client; the asking one is not news to itself
    EXPECT_NE(withOther->find(line), std::string::npos) << line << " in " << *withOther;
  EXPECT_TRUE(asking.staysSilentFor(0.2)) << "one reply";

  other.close();
  // A closed client leaves its slot only when its thread has noticed. Without this wait the second
  // answer could still list it.
  EXPECT_EQ(awaitStatus(statusReport("active\n", {1}, "Connected clients: ")),
            statusReport("active\n", {1}, "Connected clients: "));
  ASSERT_TRUE(asking.send("diagnose"));
  const std::optional<std::string> alone = asking.readReply();
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->find("\nClients connected: none\n"), std::string::npos) << *alone;
  // The menu text is compared with the last reply, which says that no client is connected. The
  // asking client left itself out of that reply, but the menu would have to count it, so it must
  // be gone first.
  asking.close();
  EXPECT_EQ(awaitStatus(statusReport("active\n", {})), statusReport("active\n", {}));

  // The menu shows the same text, without the reply end, in green while the
  // bridge runs and red once it is stopped.
  choose("Connect an app");
  const SimScreenText shown = host.texts().back();
  // Apart from the end mark the two texts must be identical, so nothing the helper reports may
  // change between the reply and the menu choice.
  EXPECT_EQ(shown.text + kReplyEnd, *alone);
  EXPECT_EQ(shown.eventId, 205u);
  EXPECT_EQ(shown.textType, 0x103u);
  choose("Stop bridge");
  choose("Connect an app");
  EXPECT_EQ(host.texts().back().textType, 0x102u);
  EXPECT_NE(host.texts().back().text.find("Most likely: the bridge is not started"), std::string::npos)
      << host.texts().back().text;
}

TEST_F(BridgeServerTest, TheAircraftDataReportShowsTheLatestSample) {
  flyRows({replayRow()});
  startModule();
  const auto menu = host.menu();
  ASSERT_EQ(menu.size(), 7u);
  EXPECT_EQ(menu[4].text, "Aircraft data");
  EXPECT_EQ(menu[4].eventId, 103u);

  // Chosen before the bridge starts: no sample has arrived, so the report must say so, in red,
  // rather than show zeros.
  choose("Aircraft data");
  EXPECT_EQ(host.texts().back().text, "Quorva Tarvik Bridge\n\nMost actual data: \nnot available\n");
  EXPECT_EQ(host.texts().back().textType, 0x102u);
  EXPECT_EQ(host.texts().back().eventId, 203u);

  startBridge();
  choose("Aircraft data");
  // The numbers follow the reply, not the raw record: pitch and roll have their sign changed, and
  // slip and the accelerations are zero. Three decimals are shown, so 51.25 reads 51.250.
  EXPECT_EQ(host.texts().back().text,
            "Quorva Tarvik Bridge\n\nMost actual data: \n"
            "\ngs = 51.250 meters per second\nas = 55.500 meters per second\ntc = 270.500 degrees true"
            "\nalt = 1234.500 meters\npalt = 1200.250 meters\nlat = 47.500 degrees\nlon = -122.250 degrees"
            "\nyaw = 268.000 degrees true\npitch = -3.500 degrees\nroll = 10.000 degrees\nslip = 0.000 G"
            "\nacc_x = 0.000 G\nacc_y = 0.000 G\nacc_z = 0.000 G");
  EXPECT_EQ(host.texts().back().textType, 0x103u);
  EXPECT_EQ(host.texts().back().seconds, 5.0f);
}

// ---------------------------------------------------------------------------
// Stopping
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, StopThenStartServesAgainAtOnce) {
  startModule();
  startBridge();
  // A client that is still connected at the stop makes this the hard case: its connection may
  // linger in the system on the same port when the new server socket is bound.
  TestClient before = servedClient();
  choose("Stop bridge");
  EXPECT_TRUE(before.seesEndWithin(1.0)) << "a stopped bridge lets its clients go";
  const auto start = Clock::now();
  choose("Start bridge");
  TestClient after;
  ASSERT_TRUE(after.connect(1.0));
  ASSERT_TRUE(after.send("data"));
  EXPECT_TRUE(after.readReply(1.0)) << "the port is served again";
  EXPECT_LT(secondsSince(start), 1.0);
  // A failed bind that was later retried could still serve the client in time, so the log is
  // checked for it as well.
  EXPECT_EQ(countLogLines("E ServerThread: Binding of the server socket failed"), 0u);
}

TEST_F(BridgeServerTest, DLLStopWithFiveIdleClientsReturnsQuicklyAndUnloadingIsSafe) {
  startModule();
  startBridge();
  std::vector<TestClient> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(servedClient());
  const auto start = Clock::now();
  host.stopModule();
  // The clients say nothing and stay connected, so their threads cannot count on incoming data to
  // wake them; the stop itself has to end them within the second.
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_TRUE(host.unloadModule()) << "no thread keeps the module mapped";
  for (TestClient& client : clients) EXPECT_TRUE(client.seesEndWithin(0.5));
  // One line for each of the five connections, none of which had been closed by its client.
  EXPECT_EQ(countLogLines("W CommunicatorThread: Forced shutdown of communicator thread"), 5u);
}

// ---------------------------------------------------------------------------
// Clients that misbehave
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, AClientThatResetsMidReplyHurtsNobody) {
  startModule(0);
  startBridge();
  // Requests enough for several receives are waiting when the reset comes:
  // the bridge goes on reading them and replying into a connection that is
  // gone, which must neither raise a signal nor stop the bridge.
  std::string requests;
  // 100 times 4 bytes make 400 bytes in a single send.
  for (int i = 0; i < 100; ++i) requests += "data";
  for (int round = 0; round < 20; ++round) {
    TestClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(requests));
    client.reset();
    // Pauses of 0, 1, 2 and 3 ms take turns, five rounds each, so the reset and the next
    // connection meet the bridge at different points of its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
  }
  // Every slot comes free once its thread has seen the reset (under Wine
  // that takes a moment longer), and the process lives and serves on.
  EXPECT_EQ(awaitStatus(statusReport("active\n", {})), statusReport("active\n", {}));
  // Getting slot 0 again shows that no slot was lost over the twenty resets.
  TestClient survivor = servedClient();
  EXPECT_EQ(awaitStatus(statusReport("active\n", {0}, "Connected clients: ")),
            statusReport("active\n", {0}, "Connected clients: "));
}

TEST_F(BridgeServerTest, AClientThatReadsSlowlyStillGetsWholeReplies) {
  flyRows({replayRow()});
  startModule(0);
  startBridge();
  TestClient client;
  ASSERT_TRUE(client.connect(3.0, 2048));
  // Many requests, read nothing: the bridge's sends fill the socket and go
  // short; each must go on until its reply is whole.
  constexpr int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(client.send("data"));
    // Requests that arrive in one chunk get one reply between them. The 5 ms after every 20
    // requests spread the load over more receives, and so over more replies.
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string received;
  client.drainInto(received, 1.5);
  ASSERT_FALSE(received.empty());
  std::size_t replies = 0;
  // Walks the stream reply by reply. The end mark is 4 bytes long: with at = 0 and the mark found
  // at 300, the reply is bytes 0 to 303 and the next one starts at 304. A stream that stops inside
  // a reply has no further mark and fails.
  for (std::size_t at = 0; at < received.size();) {
    const std::size_t end = received.find(kReplyEnd, at);
    ASSERT_NE(end, std::string::npos) << "a cut reply at byte " << at;
    const std::string reply = received.substr(at, end + 4 - at);
    const auto members = replyMembers(reply);
    // 17 is the full key count of a sample without NaN, so bytes lost in the middle of a reply
    // show up here even when its end mark is intact.
    ASSERT_TRUE(members && members->size() == 17u) << reply;
    at = end + 4;
    ++replies;
  }
  // Far below the 400 requests on purpose: how many of them share a chunk, and thus a reply,
  // depends on timing.
  EXPECT_GT(replies, 10u);
}

// ---------------------------------------------------------------------------
// Footprint
// ---------------------------------------------------------------------------

TEST_F(BridgeServerTest, AThousandClientsComingAndGoingLeaveNothingBehind) {
  startModule(0);
  startBridge();
  { TestClient first = servedClient(); }
  const std::string idle = "Quorva Tarvik Bridge V 2.0.0.1\n\nStatus: active\n";
  ASSERT_EQ(awaitStatus(idle), idle);
  // Measured after one client has come and gone, so whatever the process sets up once for its
  // first client is already in the baseline and does not count as a leak.
  const std::size_t descriptors = TestSupport::openHandleCount();
  const std::size_t threads = TestSupport::threadCount();

  for (int cycle = 0; cycle < 1000; ++cycle) {
    TestClient client;
    ASSERT_TRUE(client.connect()) << "cycle " << cycle;
    // Even cycles ask and read a reply, odd ones only connect, so 500 clients take each path.
    if (cycle % 2 == 0) {  // every other client leaves without a word
      ASSERT_TRUE(client.send("data"));
      ASSERT_TRUE(client.readReply()) << "cycle " << cycle;
    }
  }
  EXPECT_EQ(awaitStatus(idle, 5.0), idle) << "every slot is free again";
  const auto start = Clock::now();
  // A free slot does not mean that its thread and handles are already gone from the process, so
  // the counts get up to 3 seconds to settle before the exact comparison.
  while ((TestSupport::openHandleCount() != descriptors || TestSupport::threadCount() != threads) &&
         secondsSince(start) < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TestSupport::openHandleCount(), descriptors);
  EXPECT_EQ(TestSupport::threadCount(), threads);
}

}  // namespace
