// SimulatorHostTest: the stand-in plays the simulator faithfully. The test is
// the client here: it calls the layer functions itself, as a module would, and
// collects what its dispatch routine receives.
#include "Tools/simulator/SimulatorHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the message's bytes, so a test can still read them once pump() has returned. `context`
// has to be the address of a std::vector<Bytes>, as the cast is unchecked; the tests pass
// &received.
void TARVIK_SIMCONNECT_CALL collectMessage(SimConnectMessage* message, std::uint32_t byteCount, void* context) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message);
  // The copy is sized by byteCount and not by sizeof(SimConnectMessage), which keeps the data
  // block that follows the header in an object data reply.
  static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + byteCount);
}

// Copies out of the byte buffer instead of casting its pointer, so neither alignment nor aliasing
// matters; Record has to be trivially copyable. A message that is too short fails the test but is
// still read within its bounds: std::min limits the copy and the rest of the record stays zero.
template <class Record>
Record recordOf(const Bytes& bytes) {
  Record record{};
  EXPECT_GE(bytes.size(), sizeof(Record));
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(Record)));
  return record;
}

std::uint32_t kindOf(const Bytes& bytes) { return recordOf<SimConnectMessage>(bytes).kind; }

// The SimConnect_ functions take no host argument; they reach the one that
// SimulatorHost::current() names. Each test gets a fresh fixture, so `host` is in place before the
// test makes its first call, and no connection, menu or count carries over from one test to the
// next.
class SimulatorHostTest : public testing::Test {
 protected:
  // Gives a test a connection whose open message is already delivered and dropped, so `received`
  // starts empty and index 0 is the first message the test itself caused. The calls made here
  // count in host.callCount() too.
  SimConnectHandle connect() {
    SimConnectHandle handle = nullptr;
    EXPECT_GE(SimConnect_Open(&handle, "HostTest", nullptr, 0, nullptr, kSimConnectUnused), 0);
    EXPECT_GE(SimConnect_CallDispatch(handle, collectMessage, &received), 0);
    host.pump();  // the open message
    received.clear();
    return handle;
  }

  SimulatorHost host;
  std::vector<Bytes> received;
};

TEST_F(SimulatorHostTest, TheOpenMessageWaitsForTheDispatchRoutine) {
  SimConnectHandle handle = nullptr;
  ASSERT_GE(SimConnect_Open(&handle, "HostTest", nullptr, 0, nullptr, kSimConnectUnused), 0);
  ASSERT_NE(handle, nullptr);
  // pump() returns how many messages it delivered. Without a dispatch routine that is 0, yet the
  // open message is kept: the pump after SimConnect_CallDispatch brings it.
  EXPECT_EQ(host.pump(), 0u);
  ASSERT_GE(SimConnect_CallDispatch(handle, collectMessage, &received), 0);
  EXPECT_EQ(host.pump(), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(kindOf(received[0]), kSimConnectMessageOpen);
  EXPECT_EQ(recordOf<SimConnectMessage>(received[0]).byteCount, received[0].size());
}

TEST_F(SimulatorHostTest, AFailedOpenGivesNoConnection) {
  host.setOpenFails(true);
  // The handle starts as a non-null junk value, so the null check below proves that the failed
  // open cleared it and did not merely leave it alone.
  SimConnectHandle handle = reinterpret_cast<SimConnectHandle>(&received);
  EXPECT_LT(SimConnect_Open(&handle, "HostTest", nullptr, 0, nullptr, kSimConnectUnused), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(host.openConnectionCount(), 0u);
  // Handle is null from here on, and the layer has to answer a null handle with a negative result.
  EXPECT_LT(SimConnect_CallDispatch(handle, collectMessage, &received), 0);
  EXPECT_LT(SimConnect_Close(handle), 0);
  host.setOpenFails(false);
  EXPECT_GE(SimConnect_Open(&handle, "HostTest", nullptr, 0, nullptr, kSimConnectUnused), 0);
  EXPECT_EQ(host.openConnectionCount(), 1u);
}

TEST_F(SimulatorHostTest, ChoosingAMenuItemSendsItsEvent) {
  SimConnectHandle handle = connect();
  ASSERT_GE(SimConnect_MenuAddItem(handle, "Top", 1, 0), 0);
  ASSERT_GE(SimConnect_MenuAddSubItem(handle, 1, "First", 10, 7), 0);
  ASSERT_GE(SimConnect_MenuAddSubItem(handle, 1, "Second", 11, 8), 0);
  EXPECT_LT(SimConnect_MenuAddSubItem(handle, 99, "Orphan", 12, 0), 0);  // no such parent
  // One top item and two sub-items; the refused orphan leaves no entry behind.
  ASSERT_EQ(host.menu().size(), 3u);
  // parentEventId is optional: a top item has none, while a sub-item holds the event id of its
  // parent, here 1.
  EXPECT_FALSE(host.menu()[0].parentEventId);
  EXPECT_EQ(host.menu()[2].parentEventId, 1u);

  // Chosen in the reverse of the menu's order, so the checks below can tell order of choice from
  // order of menu. Items are found by their text, and an unknown text gives false and sends no
  // event.
  EXPECT_TRUE(host.selectMenuItem("Second"));
  EXPECT_TRUE(host.selectMenuItem("First"));
  EXPECT_FALSE(host.selectMenuItem("Third"));
  EXPECT_TRUE(received.empty()) << "events arrive on the next turn of the loop";
  host.pump();
  ASSERT_EQ(received.size(), 2u);
  const auto second = recordOf<SimConnectEventMessage>(received[0]);
  const auto first = recordOf<SimConnectEventMessage>(received[1]);
  EXPECT_EQ(second.head.kind, kSimConnectMessageEvent);
  EXPECT_EQ(second.eventId, 11u);
  EXPECT_EQ(second.data, 8u);
  EXPECT_EQ(first.eventId, 10u);
  EXPECT_EQ(first.data, 7u);
}

// The record the bridge reads: the title, then fourteen doubles, 368 bytes.
struct RecordDatum {
  const char* datumName;
  // Null for the title, as a text has no unit; a number without a unit is refused, as
  // RefusedCallsComeBackAsExceptionMessages shows.
  const char* unitName;
  std::uint32_t datumType;
  // Where the datum starts, in bytes from the beginning of the reply's data block, which comes
  // after SimConnectObjectDataMessage.
  std::size_t offset;
};

// The order matters: replies are packed in the order in which the data were added, with no gaps.
// The title takes bytes 0 to 255 and entry i, from 1 on, starts at 256 + 8 * (i - 1). The last
// one, i = 14, starts at 360 and ends at 368. A datum inserted in the middle moves the offsets of
// those behind it.
constexpr RecordDatum kAircraftRecord[] = {
    {"Title", nullptr, kSimConnectDatumString256, 0},
    {"GPS Ground Speed", "meters per second", kSimConnectDatumFloat64, 256},
    {"Airspeed True", "meters per second", kSimConnectDatumFloat64, 264},
    {"GPS Ground True Track", "degrees", kSimConnectDatumFloat64, 272},
    {"GPS Position Alt", "meters", kSimConnectDatumFloat64, 280},
    {"Pressure Altitude", "meters", kSimConnectDatumFloat64, 288},
    {"GPS Position Lat", "degrees latitude", kSimConnectDatumFloat64, 296},
    {"GPS Position Lon", "degrees longitude", kSimConnectDatumFloat64, 304},
    {"Plane Heading Degrees True", "degrees", kSimConnectDatumFloat64, 312},
    {"Plane Pitch Degrees", "degrees", kSimConnectDatumFloat64, 320},
    {"Plane Bank Degrees", "degrees", kSimConnectDatumFloat64, 328},
    {"Acceleration Body X", "G Force", kSimConnectDatumFloat64, 336},
    {"Acceleration World X", "G Force", kSimConnectDatumFloat64, 344},
    {"Acceleration World Y", "G Force", kSimConnectDatumFloat64, 352},
    {"Acceleration World Z", "G Force", kSimConnectDatumFloat64, 360},
};

TEST_F(SimulatorHostTest, ALongRunKeepsCountsAndOnlyTheNewestRecords) {
  SimConnectHandle handle = connect();
  SimConnect_AddToDataDefinition(handle, 0, "GPS Position Alt", "meters", kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  // Taken after the connection and the definition are made, so the difference below counts the
  // requests alone.
  const std::size_t callsBefore = host.callCount();
  // Some hours of a busy module: every request and call would otherwise stay.
  constexpr std::size_t kRequests = 3 * SimulatorHost::kRecentHistoryEntries;
  for (std::size_t r = 0; r < kRequests; ++r) {
    ASSERT_GE(SimConnect_RequestDataOnSimObjectType(handle, static_cast<std::uint32_t>(r), 0, 0, kSimConnectObjectUser),
              0);
    // Pumping after each hundredth request answers the queue in portions while the history is
    // being trimmed; the pump after the loop answers whatever is left.
    if (r % 100 == 99) host.pump();
  }
  host.pump();
  EXPECT_EQ(host.dataRequestCount(), kRequests);
  EXPECT_EQ(host.answeredRequestCount(), kRequests);
  EXPECT_EQ(host.callCount() - callsBefore, kRequests);
  // The totals above are exact, but the kept list may hold between one and two times
  // kRecentHistoryEntries. That leaves the host free to trim in batches instead of at each new
  // entry.
  EXPECT_LE(host.dataRequests().size(), 2 * SimulatorHost::kRecentHistoryEntries);
  EXPECT_GE(host.dataRequests().size(), SimulatorHost::kRecentHistoryEntries);
  EXPECT_LE(host.calls().size(), 2 * SimulatorHost::kRecentHistoryEntries);
  EXPECT_EQ(host.dataRequests().back().requestId, kRequests - 1) << "the newest are kept";
  EXPECT_TRUE(host.dataRequests().back().answeredAt) << "and marked when answered";

  // A limit of 0 means that nothing is trimmed, not that nothing is kept.
  host.setHistoryLimit(0);  // a test that needs everything from here on
  const std::size_t kept = host.dataRequests().size();
  // There is no pump in this loop: a request enters the history when it is made, not when it is
  // answered.
  for (std::size_t r = 0; r < 2 * SimulatorHost::kRecentHistoryEntries; ++r)
    SimConnect_RequestDataOnSimObjectType(handle, 1, 0, 0, kSimConnectObjectUser);
  EXPECT_EQ(host.dataRequests().size(), kept + 2 * SimulatorHost::kRecentHistoryEntries);
}

TEST_F(SimulatorHostTest, AReplyPacksItsDefinitionInOrder) {
  SteadyFlight::Settings settings;
  settings.pitch = 3.5;
  settings.bank = -10;
  host.setFlightModel(std::make_unique<SteadyFlight>(settings));
  SimConnectHandle handle = connect();
  for (std::size_t i = 0; i < std::size(kAircraftRecord); ++i) {
    const RecordDatum& datum = kAircraftRecord[i];
    SimConnect_AddToDataDefinition(handle, 0, datum.datumName, datum.unitName, datum.datumType, 0.0f,
                                   kSimConnectUnused);
    // Adding to definition 5 after the fourth datum of definition 0 shows that a definition is
    // gathered by its id and not by the order of the calls. Were the two mixed, the offsets from
    // 288 on would shift by 8 bytes.
    if (i == 3)  // another definition in between keeps to itself
      SimConnect_AddToDataDefinition(handle, 5, "GPS Position Alt", "feet", kSimConnectDatumFloat64, 0.0f,
                                     kSimConnectUnused);
  }
  ASSERT_GE(SimConnect_RequestDataOnSimObjectType(handle, 7, 0, 0, kSimConnectObjectUser), 0);
  ASSERT_GE(SimConnect_RequestDataOnSimObjectType(handle, 8, 5, 0, kSimConnectObjectUser), 0);
  host.pump();
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(host.dataRequests().size(), 2u);
  EXPECT_EQ(host.answeredRequestCount(), 2u);

  const Bytes& reply = received[0];
  const auto record = recordOf<SimConnectObjectDataMessage>(reply);
  EXPECT_EQ(record.head.kind, kSimConnectMessageObjectDataByType);
  // 368 is the 256 bytes of the title plus 14 * 8 for the doubles; a padded or missing datum would
  // change the size.
  ASSERT_EQ(reply.size(), sizeof(SimConnectObjectDataMessage) + 368);
  EXPECT_EQ(record.head.byteCount, reply.size());
  EXPECT_EQ(record.requestId, 7u);
  EXPECT_EQ(record.objectId, 1u);
  EXPECT_EQ(record.definitionId, 0u);
  EXPECT_EQ(record.datumCount, 15u);

  const unsigned char* block = reply.data() + sizeof(SimConnectObjectDataMessage);
  // The expected values come from the flight model at the moment of the request, not of the pump
  // that answered it. The same state gives the same doubles, so the loop below can compare
  // exactly.
  const AircraftState state = host.flightModel().stateAt(host.dataRequests()[0].requestedAt);
  EXPECT_STREQ(reinterpret_cast<const char*>(block), "Tarvik Demo Aircraft");
  for (const RecordDatum& datum : kAircraftRecord) {
    // The title is a text and has been compared above.
    if (datum.datumType != kSimConnectDatumFloat64) continue;
    SCOPED_TRACE(datum.datumName);
    double value = 0;
    // memcpy, because a double's place in the byte buffer need not be aligned for a double.
    std::memcpy(&value, block + datum.offset, sizeof value);
    EXPECT_EQ(value, aircraftDatum(state, datum.datumName, datum.unitName).value());
  }
  // The loop takes its expected values from aircraftDatum. This check holds the pitch at offset
  // 320 against the plain 3.5 of the settings, so an error in aircraftDatum itself would show as
  // well.
  double pitch = 0;
  std::memcpy(&pitch, block + 320, sizeof pitch);
  EXPECT_EQ(pitch, 3.5);

  const Bytes& altitudeReply = received[1];
  ASSERT_EQ(altitudeReply.size(), sizeof(SimConnectObjectDataMessage) + 8);
  double feet = 0;
  std::memcpy(&feet, altitudeReply.data() + sizeof(SimConnectObjectDataMessage), sizeof feet);
  // Definition 5 asks for feet where definition 0 asks for meters, so the unit belongs to the
  // datum in its definition. The tolerance allows for rounding in the conversion.
  EXPECT_NEAR(feet, state.gpsAltitude / 0.3048, 1e-9);
}

TEST_F(SimulatorHostTest, ALongTitleIsCutToKeepItsZeroByte) {
  SteadyFlight::Settings settings;
  // 300 characters do not fit a 256-byte text: 255 are kept and byte 256 is the terminating zero.
  settings.title = std::string(300, 'x');
  host.setFlightModel(std::make_unique<SteadyFlight>(settings));
  SimConnectHandle handle = connect();
  SimConnect_AddToDataDefinition(handle, 0, "Title", nullptr, kSimConnectDatumString256, 0.0f, kSimConnectUnused);
  SimConnect_RequestDataOnSimObjectType(handle, 0, 0, 0, kSimConnectObjectUser);
  host.pump();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].size(), sizeof(SimConnectObjectDataMessage) + 256);
  const unsigned char* title = received[0].data() + sizeof(SimConnectObjectDataMessage);
  // This constructor reads up to the first zero byte, so the comparison depends on the terminator
  // being inside the field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(title)), std::string(255, 'x'));
}

// The refusals arrive as messages on the next pump, one for each of the four calls: an unknown
// variable, a number without a unit, a definition that was never made and an object type that is
// not served.
TEST_F(SimulatorHostTest, RefusedCallsComeBackAsExceptionMessages) {
  SimConnectHandle handle = connect();
  SimConnect_AddToDataDefinition(handle, 0, "No Such Variable", "meters", kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  SimConnect_AddToDataDefinition(handle, 0, "GPS Ground Speed", nullptr, kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  SimConnect_RequestDataOnSimObjectType(handle, 0, 3, 0, kSimConnectObjectUser);  // no definition 3
  SimConnect_RequestDataOnSimObjectType(handle, 0, 0, 0, 4);                     // boats: nothing the stand-in flies
  host.pump();
  ASSERT_EQ(received.size(), 4u);
  for (const Bytes& message : received) EXPECT_EQ(kindOf(message), kSimConnectMessageException);
  // A refused datum stays in the list with `known` false, so a test can see what a module asked
  // for.
  ASSERT_EQ(host.dataDefinitions().size(), 2u);
  EXPECT_FALSE(host.dataDefinitions()[0].known);
  EXPECT_FALSE(host.dataDefinitions()[1].known);
  EXPECT_EQ(host.answeredRequestCount(), 0u);
}

/// Reads a text datum of 256 bytes at `offset` of a reply's data block.
std::string textAt(const Bytes& message, std::size_t offset) {
  // Relies on the zero byte that the host keeps inside a text field; see
  // ALongTitleIsCutToKeepItsZeroByte.
  return std::string(reinterpret_cast<const char*>(message.data() + sizeof(SimConnectObjectDataMessage) + offset));
}

double numberAt(const Bytes& message, std::size_t offset) {
  double value = 0;
  std::memcpy(&value, message.data() + sizeof(SimConnectObjectDataMessage) + offset, sizeof value);
  return value;
}

TEST_F(SimulatorHostTest, ARequestOnAircraftAnswersTheUserAndTheOthersWithinTheRadius) {
  host.setFlightModel(std::make_unique<CircuitFlight>());
  // Three others plus the user make four aircraft, the largest reply expected below.
  host.setTrafficCount(3);
  SimConnectHandle handle = connect();
  // Definition 4 packs the ATC id at 0, the ground flag at 256 and the vertical speed at 264;
  // textAt and numberAt below use the first two offsets.
  SimConnect_AddToDataDefinition(handle, 4, "ATC ID", nullptr, kSimConnectDatumString256, 0.0f, kSimConnectUnused);
  SimConnect_AddToDataDefinition(handle, 4, "Sim On Ground", "bool", kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  SimConnect_AddToDataDefinition(handle, 4, "Vertical Speed", "feet per minute", kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  ASSERT_TRUE(std::all_of(host.dataDefinitions().begin(), host.dataDefinitions().end(),
                          [](const SimDatum& d) { return d.known; }));
  // Near the start of the circuit: the user and the one behind it on the
  // runway, the taxiing one 150 m away, the crossing one about 8 km out.
  struct Case {
    std::uint32_t radiusMeters;
    std::uint32_t entryCount;
  };
  // Radius 0 gives the user alone. 1000 m adds the one behind and the taxiing one, which makes 3,
  // and 74080 m takes in the crossing one at about 8 km, which makes 4.
  const Case cases[] = {{0, 1}, {1000, 3}, {74080, 4}};
  // A new id for each case, so a late reply to the previous request would be noticed.
  std::uint32_t requestId = 30;
  for (const Case& c : cases) {
    received.clear();
    ASSERT_GE(SimConnect_RequestDataOnSimObjectType(handle, requestId, 4, c.radiusMeters, kSimConnectObjectAircraft),
              0);
    host.pump();
    ASSERT_EQ(received.size(), c.entryCount) << "radius " << c.radiusMeters;
    // Gathers the object ids; an aircraft reported twice would leave the set smaller than
    // entryCount.
    std::set<std::uint32_t> objects;
    for (std::uint32_t i = 0; i < received.size(); ++i) {
      const auto record = recordOf<SimConnectObjectDataMessage>(received[i]);
      EXPECT_EQ(record.head.kind, kSimConnectMessageObjectDataByType);
      EXPECT_EQ(record.requestId, requestId);
      EXPECT_EQ(record.definitionId, 4u);
      // Entry numbers start at 1, so the last entry has entryNumber equal to entryCount.
      EXPECT_EQ(record.entryNumber, i + 1);
      EXPECT_EQ(record.entryCount, c.entryCount);
      EXPECT_EQ(record.datumCount, 3u);
      ASSERT_EQ(received[i].size(), sizeof(SimConnectObjectDataMessage) + 256 + 8 + 8);
      objects.insert(record.objectId);
      // The user aircraft is not held to the checks on the others, such as having an ATC id.
      if (record.objectId == 1) continue;
      EXPECT_FALSE(textAt(received[i], 0).empty()) << "object " << record.objectId << " has no ATC id";
      EXPECT_TRUE(numberAt(received[i], 256) == 0.0 || numberAt(received[i], 256) == 1.0);
    }
    EXPECT_EQ(recordOf<SimConnectObjectDataMessage>(received[0]).objectId, 1u) << "the user aircraft first";
    EXPECT_EQ(objects.size(), c.entryCount);
    ++requestId;
  }
  // Counts requests and not messages: the three cases brought 1 + 3 + 4 = 8 replies but are three
  // answered requests.
  EXPECT_EQ(host.answeredRequestCount(), std::size(cases));
}

// A replay moves on by one row for each request on the user aircraft. The request on aircraft in
// the middle reports the user too, but must not use up the second row, or the recording would run
// ahead of the module that reads it.
TEST_F(SimulatorHostTest, RequestsOnAircraftLeaveTheReplayToTheUsersRequests) {
  AircraftState first, second;
  first.latitude = 10.0;
  second.latitude = 20.0;
  host.setFlightModel(std::make_unique<ReplayFlight>(std::vector<AircraftState>{first, second}));
  host.setTrafficCount(3);
  SimConnectHandle handle = connect();
  SimConnect_AddToDataDefinition(handle, 0, "GPS Position Lat", "degrees", kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  SimConnect_RequestDataOnSimObjectType(handle, 0, 0, 0, kSimConnectObjectUser);
  SimConnect_RequestDataOnSimObjectType(handle, 1, 0, 74080, kSimConnectObjectAircraft);
  SimConnect_RequestDataOnSimObjectType(handle, 0, 0, 0, kSimConnectObjectUser);
  host.pump();
  std::vector<double> userRows;
  // Keeps the two replies to request id 0 and skips those to request 1, which include the user
  // aircraft and the traffic.
  for (const Bytes& message : received)
    if (recordOf<SimConnectObjectDataMessage>(message).requestId == 0) userRows.push_back(numberAt(message, 0));
  EXPECT_EQ(userRows, (std::vector<double>{10.0, 20.0}));
}

TEST_F(SimulatorHostTest, AReplayWithOtherAircraftAnswersWithItsOwnInsteadOfTheStandIns) {
  AircraftState user;
  user.latitude = 47.0;
  user.longitude = 13.0;
  TrafficObject near{202, user}, far{203, user};
  // A degree of latitude is about 111 km, so 0.1 degrees is 11 km and 2 degrees are 222 km. The
  // radius of 74080 m lies between them.
  near.state.latitude = 47.1;  // 11 km
  far.state.latitude = 49.0;   // 222 km
  // The second argument holds one list of other aircraft for each row of the first.
  host.setFlightModel(std::make_unique<ReplayFlight>(std::vector<AircraftState>{user},
                                                     std::vector<std::vector<TrafficObject>>{{near, far}}));
  host.setTrafficCount(3);
  SimConnectHandle handle = connect();
  SimConnect_AddToDataDefinition(handle, 0, "GPS Position Lat", "degrees", kSimConnectDatumFloat64, 0.0f,
                                 kSimConnectUnused);
  SimConnect_RequestDataOnSimObjectType(handle, 1, 0, 74080, kSimConnectObjectAircraft);
  host.pump();
  std::vector<std::pair<std::uint32_t, double>> objects;
  for (const Bytes& message : received)
    objects.emplace_back(recordOf<SimConnectObjectDataMessage>(message).objectId, numberAt(message, 0));
  EXPECT_EQ(objects, (std::vector<std::pair<std::uint32_t, double>>{{1, 47.0}, {202, 47.1}}))
      << "the user, then the replay's aircraft within the radius; none of the stand-in's 101, 102, 103";
}

TEST_F(SimulatorHostTest, TextsAreReadWithinTheirByteCount) {
  SimConnectHandle handle = connect();
  // Five letters and no zero byte: a reader that looked for the end of the text would run past the
  // array.
  const char unterminated[5] = {'S', 'h', 'o', 'r', 't'};
  SimConnect_Text(handle, kSimConnectTextPrintGreen, 5.0f, 200, sizeof unterminated, unterminated);
  // The count cuts the text after six bytes, the blank included.
  SimConnect_Text(handle, kSimConnectTextPrintRed, 2.5f, 201, 6, "Hello world");
  // Here the count is larger than the text, and the zero byte ends it. Reading stops at whichever
  // comes first.
  SimConnect_Text(handle, kSimConnectTextPrintRed, 1.0f, 202, 100, "Tail");
  ASSERT_EQ(host.texts().size(), 3u);
  EXPECT_EQ(host.texts()[0].text, "Short");
  EXPECT_EQ(host.texts()[1].text, "Hello ");
  EXPECT_EQ(host.texts()[1].byteCount, 6u);
  EXPECT_EQ(host.texts()[1].textType, kSimConnectTextPrintRed);
  EXPECT_EQ(host.texts()[1].seconds, 2.5f);
  EXPECT_EQ(host.texts()[1].eventId, 201u);
  EXPECT_EQ(host.texts()[2].text, "Tail");
}

TEST_F(SimulatorHostTest, AClosedConnectionGetsNothingMore) {
  SimConnectHandle handle = connect();
  SimConnect_MenuAddItem(handle, "Top", 1, 0);
  SimConnect_AddToDataDefinition(handle, 0, "Title", nullptr, kSimConnectDatumString256, 0.0f, kSimConnectUnused);
  // This request is still waiting when the connection closes; the pump afterwards must drop it and
  // not call the routine of a closed connection.
  SimConnect_RequestDataOnSimObjectType(handle, 0, 0, 0, kSimConnectObjectUser);
  ASSERT_GE(SimConnect_Close(handle), 0);
  host.pump();
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(host.menu().empty());
  // The old handle is not null, but it no longer names an open connection, so both calls are
  // refused.
  EXPECT_LT(SimConnect_Text(handle, kSimConnectTextPrintRed, 1.0f, 0, 2, "x"), 0);
  EXPECT_LT(SimConnect_Close(handle), 0);
  EXPECT_TRUE(host.texts().empty());
}

// A timer routine gets no argument, so what it counts and the id it kills have to be globals. The
// test resets the count before each use.
std::uint32_t gTimerCalls = 0;
std::uint32_t gSelfKillingTimer = 0;

void TARVIK_SIMCONNECT_CALL countTimerCall() { ++gTimerCalls; }
// Kills its timer from inside the timer's own call, so the host has to cope with its timers
// changing while it fires them.
void TARVIK_SIMCONNECT_CALL killOwnTimer() {
  ++gTimerCalls;
  SimulatorKillTimer(gSelfKillingTimer);
}

TEST_F(SimulatorHostTest, TimersFireAtTheirPeriodUntilKilled) {
  gTimerCalls = 0;
  const std::uint32_t timerId = SimulatorSetTimer(20, countTimerCall);
  ASSERT_NE(timerId, 0u);
  host.runFor(0.3);
  // 15 periods in 0.3 s; loose bounds, for loaded machines and sanitizers.
  EXPECT_GE(gTimerCalls, 5u);
  // One more than the 15 full periods of 20 ms, for a call at the edge of the interval.
  EXPECT_LE(gTimerCalls, 16u);
  EXPECT_EQ(host.timers()[0].fireCount, gTimerCalls);
  EXPECT_TRUE(SimulatorKillTimer(timerId));
  const std::uint32_t callsAtKill = gTimerCalls;
  host.runFor(0.1);
  EXPECT_EQ(gTimerCalls, callsAtKill);
  // Killing twice is harmless and gives false, as the timer no longer runs.
  EXPECT_FALSE(SimulatorKillTimer(timerId));
  EXPECT_EQ(host.runningTimerCount(), 0u);

  gTimerCalls = 0;
  // The id is stored before runFor() lets the timer fire, so killOwnTimer finds it set.
  gSelfKillingTimer = SimulatorSetTimer(0, killOwnTimer);
  // A period of 0 is raised to 10 ms. The killed first timer is still listed, so the new one is
  // looked up at the back.
  EXPECT_EQ(host.timers().back().periodMs, 10u);
  host.runFor(0.1);
  // A 10 ms timer could fire about ten times in 0.1 s; one call shows that the kill took effect at
  // once.
  EXPECT_EQ(gTimerCalls, 1u);
  // 0 is the id that means no timer was set.
  EXPECT_EQ(SimulatorSetTimer(100, nullptr), 0u);
}

TEST_F(SimulatorHostTest, CallsFromAnotherThreadAreRefused) {
  SimConnectHandle handle = connect();
  SimConnectResult result = 0;
  // join() comes before `result` is read, so the two threads do not race for it.
  std::thread([&] { result = SimConnect_Text(handle, kSimConnectTextPrintRed, 1.0f, 0, 2, "x"); }).join();
  EXPECT_LT(result, 0);
  EXPECT_EQ(host.offThreadCallCount(), 1u);
  EXPECT_TRUE(host.texts().empty());
}

TEST_F(SimulatorHostTest, OnlyOneHostAtATime) {
  EXPECT_EQ(SimulatorHost::current(), &host);
  // The constructor throws, and the failed attempt must leave the first host as the current one.
  EXPECT_THROW(SimulatorHost second, std::logic_error);
  EXPECT_EQ(SimulatorHost::current(), &host);
}

TEST_F(SimulatorHostTest, TheLoaderRefusesWhatIsNoAddOn) {
  const std::string directory = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string path;
    // A part of the expected sentence. The case of the source file stops at the opening bracket,
    // as the text behind it is not fixed here.
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/TarvikBridgeP3D.so", "no such file"},
      {"", "no such file"},
      {directory, "not a file"},
      {TARVIK_TEST_SOURCE_PATH, "not a loadable module ("},
      {TARVIK_FIXTURE_MODULE_PATH, "the module has no DLLStart and DLLStop entry points"},
      {TARVIK_DATA_ENTRY_MODULE_PATH, "its DLLStart is not code (a data symbol of that name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string errorText;
    // The cases share one host, so a refusal also has to leave it ready for the next attempt.
    EXPECT_FALSE(host.loadModule(c.path, errorText));
    EXPECT_NE(errorText.find("\"" + c.path + "\""), std::string::npos) << errorText;
    EXPECT_NE(errorText.find(c.reason), std::string::npos) << errorText;
    EXPECT_FALSE(host.isModuleLoaded());
  }
}

}  // namespace
