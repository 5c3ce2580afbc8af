// TarvikBridgeP3DTest: the bridge module as the simulator sees it. Each test
// loads the real TarvikBridgeP3D.so into the simulator stand-in, calls its
// entry points and chooses its menu items, and checks what the module asked
// of the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Tools/simulator/SimulatorHost.h"
#include "tests/Support/TestPlatform.h"

namespace {

using Calls = std::vector<std::string>;

// Both texts are 28 characters long, which lets expectText check one byte count for the two of
// them.
constexpr char kStartedText[] = "Quorva Tarvik Bridge started";
constexpr char kStoppedText[] = "Quorva Tarvik Bridge stopped";

// Tests drive the module through startModule and choose, then read what the host recorded. The
// helpers return void because GoogleTest's ASSERT macros need that.
class TarvikBridgeP3DTest : public testing::Test {
 protected:
  /// Loads the module, calls DLLStart and delivers the open message.
  void startModule() {
    std::string errorText;
    ASSERT_TRUE(host.loadModule(TARVIK_BRIDGE_MODULE_PATH, errorText)) << errorText;
    host.startModule();
    // The module sets up its menu and data definition in answer to the open message, so without
    // this pump choose would find no items.
    host.pump();
  }

  // Finds the item by its text and pumps, so that the module has already reacted when the caller
  // looks at the host.
  void choose(const char* itemText) {
    ASSERT_TRUE(host.selectMenuItem(itemText)) << itemText;
    host.pump();
  }

  /// The layer calls made since `mark` (an earlier host.calls().size()).
  Calls callsSince(std::size_t mark) const {
    // The mark is a count and not an iterator, so it stays valid while the call list grows. If
    // nothing was called since, the result is empty.
    return Calls(host.calls().begin() + static_cast<std::ptrdiff_t>(mark), host.calls().end());
  }

  static void expectText(const SimScreenText& text, std::uint32_t textType, std::uint32_t eventId,
                         const char* expected) {
    EXPECT_EQ(text.textType, textType);
    EXPECT_EQ(text.seconds, 5.0f);
    EXPECT_EQ(text.eventId, eventId);
    // 28 characters and the terminating zero.
    EXPECT_EQ(text.byteCount, 29u);
    EXPECT_EQ(text.text, expected);
  }

  // GoogleTest builds a new fixture for each test, so each one begins with its own host and an
  // empty call list.
  SimulatorHost host;
};

TEST_F(TarvikBridgeP3DTest, TheOpenMessageBringsTheMenuAndDefinitionZero) {
  startModule();
  struct MenuRow {
    // Empty for the top item. The other rows hold 1, the event id of that top item, which is how
    // they hang below it.
    std::optional<std::uint32_t> parentEventId;
    const char* text;
    std::uint32_t eventId;
  };
  const MenuRow menu[] = {
      {std::nullopt, "Quorva Tarvik Bridge", 1},
      {1, "Start bridge", 100},
      {1, "Stop bridge", 101},
      {1, "Status", 102},
      {1, "Aircraft data", 103},
      {1, "EFB outputs", 104},
      {1, "Connect an app", 105},
  };
  // Sizes are asserted before the loop, because a shorter menu would otherwise be indexed past its
  // end.
  ASSERT_EQ(host.menu().size(), std::size(menu));
  for (std::size_t i = 0; i < std::size(menu); ++i) {
    SCOPED_TRACE(menu[i].text);
    EXPECT_EQ(host.menu()[i].parentEventId, menu[i].parentEventId);
    EXPECT_EQ(host.menu()[i].text, menu[i].text);
    EXPECT_EQ(host.menu()[i].eventId, menu[i].eventId);
    EXPECT_EQ(host.menu()[i].data, 0u);
  }

  struct DatumRow {
    const char* datumName;
    const char* unitName;
    std::uint32_t datumType;
  };
  // The order is part of the check: SimConnect lays out the values of a reply in the order in
  // which they were added to the definition, so swapping two rows would move values to other
  // places in the block.
  const DatumRow datums[] = {
      {"Title", nullptr, 9},
      {"GPS Ground Speed", "meters per second", 4},
      {"Airspeed True", "meters per second", 4},
      {"GPS Ground True Track", "degrees", 4},
      {"GPS Position Alt", "meters", 4},
      {"Pressure Altitude", "meters", 4},
      {"GPS Position Lat", "degrees latitude", 4},
      {"GPS Position Lon", "degrees longitude", 4},
      {"Plane Heading Degrees True", "degrees", 4},
      {"Plane Pitch Degrees", "degrees", 4},
      {"Plane Bank Degrees", "degrees", 4},
      {"Acceleration Body X", "G Force", 4},
      {"Acceleration World X", "G Force", 4},
      {"Acceleration World Y", "G Force", 4},
      {"Acceleration World Z", "G Force", 4},
  };
  ASSERT_EQ(host.dataDefinitions().size(), std::size(datums));
  for (std::size_t i = 0; i < std::size(datums); ++i) {
    const SimDatum& datum = host.dataDefinitions()[i];
    SCOPED_TRACE(datums[i].datumName);
    EXPECT_EQ(datum.definitionId, 0u);
    EXPECT_EQ(datum.datumName, datums[i].datumName);
    // The title's unit is a null pointer, from which no std::string may be built, so that row
    // takes the other branch.
    if (datums[i].unitName) {
      EXPECT_EQ(datum.unitName, std::string(datums[i].unitName));
    } else {
      EXPECT_FALSE(datum.unitName) << "the title has no unit";
    }
    EXPECT_EQ(datum.datumType, datums[i].datumType);
    EXPECT_EQ(datum.epsilon, 0.0f);
    EXPECT_EQ(datum.datumId, 0xFFFFFFFFu);
    EXPECT_TRUE(datum.known) << "the simulator knows every datum the bridge asks for";
  }

  // The whole start-up sequence is fixed, 24 calls in all: three named here, six sub-items and
  // fifteen datums. The dispatch routine is registered before the menu is built, because the menu
  // waits for the open message which that routine receives.
  Calls expected = {"SimConnect_Open", "SimConnect_CallDispatch", "SimConnect_MenuAddItem"};
  expected.insert(expected.end(), std::size(menu) - 1, "SimConnect_MenuAddSubItem");
  expected.insert(expected.end(), std::size(datums), "SimConnect_AddToDataDefinition");
  EXPECT_EQ(host.calls(), expected);
}

TEST_F(TarvikBridgeP3DTest, StartingTwiceStartsOneTimerAndShowsTwoTexts) {
  startModule();
  choose("Start bridge");
  choose("Start bridge");
  // The second choice shows its text again but must not add a timer, since each timer would send
  // its own data requests.
  ASSERT_EQ(host.timers().size(), 1u);
  EXPECT_EQ(host.timers()[0].periodMs, 100u);
  EXPECT_EQ(host.runningTimerCount(), 1u);
  ASSERT_EQ(host.texts().size(), 2u);
  for (const SimScreenText& text : host.texts()) expectText(text, 0x103, 200, kStartedText);
}

TEST_F(TarvikBridgeP3DTest, StoppingWhileInactiveOnlyShowsTheStoppedText) {
  startModule();
  const std::size_t mark = host.calls().size();
  choose("Stop bridge");
  // The mark was taken after start-up, so only the effect of the menu item is compared. With no
  // timer started there must be no kill call either.
  EXPECT_EQ(callsSince(mark), Calls{"SimConnect_Text"});
  ASSERT_EQ(host.texts().size(), 1u);
  expectText(host.texts()[0], 0x102, 201, kStoppedText);
}

TEST_F(TarvikBridgeP3DTest, StoppingWhileActiveKillsTheTimer) {
  startModule();
  choose("Start bridge");
  const std::size_t mark = host.calls().size();
  choose("Stop bridge");
  // The timer goes before the text is shown. The extra parentheses keep the comma inside the
  // braces from splitting the macro's arguments; lists of one call do not need them.
  EXPECT_EQ(callsSince(mark), (Calls{"SimulatorKillTimer", "SimConnect_Text"}));
  EXPECT_EQ(host.runningTimerCount(), 0u);
  expectText(host.texts().back(), 0x102, 201, kStoppedText);
}

TEST_F(TarvikBridgeP3DTest, DLLStopWhileInactiveOnlyClosesTheConnection) {
  startModule();
  const std::size_t mark = host.calls().size();
  host.stopModule();
  // Unlike the "Stop bridge" item, DLLStop shows no text.
  EXPECT_EQ(callsSince(mark), Calls{"SimConnect_Close"});
  EXPECT_EQ(host.openConnectionCount(), 0u);
  EXPECT_TRUE(host.unloadModule()) << "nothing of the module may stay mapped after unloading";
}

TEST_F(TarvikBridgeP3DTest, DLLStopWhileActiveStopsTheBridgeFirst) {
  startModule();
  choose("Start bridge");
  const std::size_t mark = host.calls().size();
  host.stopModule();
  // The order matters: the timer's ticks request data over the connection, so the timer has to end
  // before the connection is closed.
  EXPECT_EQ(callsSince(mark), (Calls{"SimulatorKillTimer", "SimConnect_Close"}));
  EXPECT_EQ(host.runningTimerCount(), 0u);
  EXPECT_EQ(host.openConnectionCount(), 0u);
}

TEST_F(TarvikBridgeP3DTest, AFailedOpenLeavesNoDispatchRoutineAndNoMenu) {
  // Must be set before startModule, because the module opens its connection within DLLStart.
  host.setOpenFails(true);
  startModule();
  // The call list ends at the failed open, so startModule's pump has no routine to deliver to.
  EXPECT_EQ(host.calls(), Calls{"SimConnect_Open"});
  EXPECT_FALSE(host.hasDispatchRoutine());
  EXPECT_TRUE(host.menu().empty());
  EXPECT_TRUE(host.dataDefinitions().empty());
  host.stopModule();
  // DLLStop makes its close call even when the open failed.
  EXPECT_EQ(host.calls(), (Calls{"SimConnect_Open", "SimConnect_Close"}));
}

TEST_F(TarvikBridgeP3DTest, AnActiveBridgeAsksForTheAircraftEveryTenthOfASecond) {
  startModule();
  choose("Start bridge");
  host.runFor(1.0);
  // Kept as a copy, so that its size can be compared with the host's list after the bridge has
  // stopped.
  const std::vector<SimDataRequest> requests = host.dataRequests();
  // Ten ticks in a second; loose bounds, for loaded machines and sanitizers.
  ASSERT_GE(requests.size(), 5u);
  ASSERT_LE(requests.size(), 11u);
  for (const SimDataRequest& request : requests) {
    EXPECT_EQ(request.requestId, 0u);
    EXPECT_EQ(request.definitionId, 0u);
    EXPECT_EQ(request.radiusMeters, 0u);
    EXPECT_EQ(request.objectType, 0u);
  }
  // Ten requests span nine intervals, so the time from first to last is divided by the count less
  // one: 0.9 s / 9 = 0.1 s. The lower bound asserted above keeps the divisor from being zero.
  const double meanInterval =
      (requests.back().requestedAt - requests.front().requestedAt) / static_cast<double>(requests.size() - 1);
  EXPECT_GT(meanInterval, 0.08);
  EXPECT_LT(meanInterval, 0.25);
  // The last request may still be waiting for its reply when the second ends, so one may be
  // missing.
  EXPECT_GE(host.answeredRequestCount(), requests.size() - 1) << "each request gets its reply";

  choose("Stop bridge");
  host.runFor(0.5);
  // Half a second would hold about five more ticks if the timer were still running.
  EXPECT_EQ(host.dataRequests().size(), requests.size()) << "no request after \"Stop bridge\"";
}

TEST_F(TarvikBridgeP3DTest, MessagesToIgnoreChangeNothing) {
  startModule();  // inactive, so that no timer call mixes in
  // Builds a zero-filled message of the given size and writes as much of the five-word head as
  // fits. The fifth word carries the event id for event messages. With 6 bytes only the size word
  // and half of the next are written, and with header-sized messages the event id is cut off.
  const auto message = [](std::uint32_t kind, std::size_t byteCount, std::uint32_t word = 0) {
    std::vector<unsigned char> bytes(byteCount, 0);
    const std::uint32_t head[] = {static_cast<std::uint32_t>(byteCount), 1, kind, kSimConnectUnused, word};
    std::memcpy(bytes.data(), head, std::min(byteCount, sizeof head));
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  // The rows go from well-formed messages that call for no action to ones cut ever later: in the
  // head, after it, before the data block and inside it. Event 1 is the top menu item, which only
  // opens the submenu, and the last row has 8 bytes where fifteen values are due.
  const Case cases[] = {
      {"quit", message(kSimConnectMessageQuit, sizeof(SimConnectMessage))},
      {"unlisted kind", message(7, sizeof(SimConnectMessage))},
      {"top menu item", message(kSimConnectMessageEvent, sizeof(SimConnectEventMessage), 1)},
      {"unknown event", message(kSimConnectMessageEvent, sizeof(SimConnectEventMessage), 999)},
      {"empty message", {}},
      {"cut head", message(kSimConnectMessageEvent, 6)},
      {"event without its fields", message(kSimConnectMessageEvent, sizeof(SimConnectMessage))},
      {"data without its fields", message(kSimConnectMessageObjectDataByType, sizeof(SimConnectMessage))},
      {"data without its block", message(kSimConnectMessageObjectDataByType, sizeof(SimConnectObjectDataMessage))},
      {"data with a short block", message(kSimConnectMessageObjectDataByType, sizeof(SimConnectObjectDataMessage) + 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marked anew for each case, so that a stray call is reported under the message that caused
    // it.
    const std::size_t mark = host.calls().size();
    host.sendRawMessage(c.bytes);
    host.pump();
    EXPECT_EQ(callsSince(mark), Calls{});
  }
}

// Loading the module runs only its static initialisation, which on Windows
// runs inside DllMain under the loader lock, where loading a library is
// unsafe: the DNS-SD library is looked for by DLLStart.
TEST_F(TarvikBridgeP3DTest, TheDnsSdLibraryIsLoadedByDLLStartNotByLoadingTheModule) {
  const char* const library = TestSupport::kDnsServiceLibraryName;
  // A library loaded earlier in this process, for example by a test that ran DLLStart, would make
  // the check after loading meaningless, so the test is skipped.
  if (TestSupport::isLibraryLoaded(library)) GTEST_SKIP() << "the process has loaded " << library << " already";
  std::string errorText;
  // Loads the module directly instead of through startModule, which would also call DLLStart and
  // leave no moment in between to look.
  ASSERT_TRUE(host.loadModule(TARVIK_BRIDGE_MODULE_PATH, errorText)) << errorText;
  EXPECT_FALSE(TestSupport::isLibraryLoaded(library));
  host.startModule();
  // Where the library is missing (under Wine) there is nothing to load.
  if (!TestSupport::isLibraryLoaded(library)) {
    // Not being loaded after DLLStart is accepted only if the library cannot be loaded here at
    // all.
    EXPECT_FALSE(TestSupport::isLibraryLoadable(library));
  }
}

// Logging is switched on through the environment, which the module reads in
// DLLStart: its lines then reach the file exactly as the call sites write them.
TEST_F(TarvikBridgeP3DTest, LoggingSwitchedOnByTheEnvironmentWritesTheBridgesLines) {
  const std::string path = TestSupport::privateTempPath("bridge-environment.log");
  // Clears the file of an earlier run, because the checks below expect this run's lines at fixed
  // positions from the top.
  std::remove(path.c_str());
  // All three variables have to be set before startModule, as DLLStart reads them. They are unset
  // right after it, so that modules started by later tests in the same process do not log.
  TestSupport::setEnvironment("TARVIK_LOG_LEVEL", "3");
  TestSupport::setEnvironment("TARVIK_LOG_FILE", path.c_str());
  // Gives a severity letter, the function name and the message, as in "W MyDispatchProcess:
  // Received: 7".
  TestSupport::setEnvironment("TARVIK_LOG_FORMAT", "%s %F: %m");
  startModule();
  TestSupport::unsetEnvironment("TARVIK_LOG_LEVEL");
  TestSupport::unsetEnvironment("TARVIK_LOG_FILE");
  TestSupport::unsetEnvironment("TARVIK_LOG_FORMAT");

  // Builds a message of the bare header, with only its size, second word and kind filled in.
  const auto header = [](std::uint32_t kind) {
    const std::uint32_t words[] = {static_cast<std::uint32_t>(sizeof(SimConnectMessage)), 1, kind};
    std::vector<unsigned char> bytes(sizeof(SimConnectMessage), 0);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
  };
  host.sendRawMessage(header(kSimConnectMessageQuit));  // ignored without a line
  // As the quit message leaves no line, this one's warning must directly follow the connection
  // line, at index 1.
  host.sendRawMessage(header(7));
  host.pump();
  choose("Start bridge");
  // At 100 ms a tick this leaves time for two, and the test asks for only one.
  host.runFor(0.25);
  choose("Stop bridge");
  host.stopModule();

  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  // Two fixed lines and at least one from the timer.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "I OpenSimConnection: Connected to TarvikBridge!");
  EXPECT_EQ(lines[1], "W MyDispatchProcess: Received: 7");
  // The running bridge's other lines (server, advertisement, samples) are
  // checked where those are tested; the timer's line is always the same.
  std::size_t timerLines = 0;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // Lines are picked by their prefix and then compared whole, so a changed timer message fails
    // as a mismatch and is not passed over as some other line.
    if (!lines[i].starts_with("D TimerProc: ")) continue;
    EXPECT_EQ(lines[i], "D TimerProc: Timer func got called");
    ++timerLines;
  }
  EXPECT_GE(timerLines, 1u);
}

}  // namespace
