// BridgeRobustnessTest: the bridge under a hostile network and a careless
// host, end to end through the real module and real sockets: a log that
// nobody reads, silent connections that hold every slot, a process out of
// descriptors, clients that flood it with junk, titles with control bytes.
// Some conditions are made with POSIX calls (a full pipe, the descriptor
// limit, non-blocking connects); the Windows build skips those and says so.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>

#include "tests/Plugin/BridgeTestSupport.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace {

using namespace bridge_test;

class BridgeRobustnessTest : public BridgeHostFixture {
 protected:
  void flyTitle(const char* title) {
    AircraftState state;
    state.title = title;
    state.latitude = 47.5;
    state.longitude = 13.0;
    host.setFlightModel(std::make_unique<ReplayFlight>(std::vector<AircraftState>{state}));
  }

  /// The log lines that begin with `prefix`.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : logLines())
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }

  /// A client that connects and then says nothing.
  TestClient silentClient() {
    TestClient client;
    EXPECT_TRUE(client.connect());
    return client;
  }
};

#ifndef _WIN32
/// For its scope, standard error of this process is a pipe that is full
/// already and that nobody reads, as when the simulator's error output goes
/// to a program that has stopped reading. At the end standard error comes
/// back and the pipe is read empty, so a write still waiting in it ends.
class BlockedStandardError {
 public:
  BlockedStandardError() {
    std::signal(SIGPIPE, SIG_IGN);  // a write into the pipe after its end must not end the tests
    EXPECT_EQ(::pipe(ends_), 0);
    ::fcntl(ends_[1], F_SETFL, ::fcntl(ends_[1], F_GETFL) | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(ends_[1], block.data(), block.size()) > 0) {
    }
    while (::write(ends_[1], "x", 1) > 0) {  // the last bytes too: not even a short line fits
    }
    ::fcntl(ends_[1], F_SETFL, ::fcntl(ends_[1], F_GETFL) & ~O_NONBLOCK);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(ends_[1], 2);
  }
  ~BlockedStandardError() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(ends_[1]);
    char buffer[65536];
    pollfd entry{ends_[0], POLLIN, 0};
    while (::poll(&entry, 1, 300) > 0 && ::read(ends_[0], buffer, sizeof buffer) > 0) {
    }
    ::close(ends_[0]);
  }
  BlockedStandardError(const BlockedStandardError&) = delete;
  BlockedStandardError& operator=(const BlockedStandardError&) = delete;

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};
#endif

// ---------------------------------------------------------------------------
// A log destination that blocks
// ---------------------------------------------------------------------------

TEST_F(BridgeRobustnessTest, ALogThatNobodyReadsHoldsUpNeitherTheAppsNorTheSimulator) {
#ifdef _WIN32
  GTEST_SKIP() << "the blocked standard error is a POSIX pipe; the Linux builds run this";
#else
  BlockedStandardError blocked;
  // Verbose: every sample, tick, connection and reply is logged, on the
  // simulator's main thread and on the bridge's threads alike.
  startModule(4, /*logToFile=*/false);
  startBridge(5);
  EXPECT_GE(host.answeredRequestCount(), 5u) << "the main thread goes on while the log is stuck";
  std::vector<TestClient> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(servedClient());
  for (TestClient& client : clients) {
    ASSERT_TRUE(client.send("data"));
    EXPECT_TRUE(client.readReply()) << "clients are still served";
  }
  const auto start = Clock::now();
  choose("Stop bridge");
  host.stopModule();
  EXPECT_LT(secondsSince(start), 3.0) << "Stop and DLLStop return in bounded time";
  for (TestClient& client : clients) EXPECT_TRUE(client.seesEndWithin(1.0));
  // The log's writer may still wait in the pipe; the module must survive
  // its unloading all the same (the process would end here otherwise).
  host.unloadModule();
#endif
}

// ---------------------------------------------------------------------------
// Silent connections
// ---------------------------------------------------------------------------

TEST_F(BridgeRobustnessTest, IdleConnectionsGiveTheirSlotsToAWaitingAppButAPollingAppKeepsItsOwn) {
  startModule(2);
  startBridge();
  TestClient app = servedClient();  // slot 0, asks once a second
  std::vector<TestClient> squatters;
  for (int i = 0; i < 4; ++i) squatters.push_back(silentClient());  // slots 1 to 4
  const std::string full = statusReport("active\n", {0, 1, 2, 3, 4}, "Connected clients: ");
  ASSERT_EQ(awaitStatus(full), full);

  // One app waits in the listen queue for each squatter, its request already
  // sent. The squatters connected one after another, so they reach their 30
  // idle seconds one after another: the server takes the slots of those idle
  // so long while an app waits, and the next waiting app keeps the rest going.
  std::vector<TestClient> waiting(4);
  for (TestClient& client : waiting) {
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send("data"));
  }
  std::vector<bool> served(waiting.size(), false);
  std::size_t servedCount = 0;
  double firstServedAfter = 0;
  const auto start = Clock::now();
  while (servedCount < waiting.size() && secondsSince(start) < 45) {
    ASSERT_TRUE(app.send("data"));
    ASSERT_TRUE(app.readReply()) << "the polling app is served throughout, after " << secondsSince(start) << " s";
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (served[i] || !waiting[i].readReply(0.25).has_value()) continue;
      served[i] = true;
      if (servedCount++ == 0) firstServedAfter = secondsSince(start);
    }
  }
  ASSERT_EQ(servedCount, waiting.size()) << "every waiting app got a slot";
  EXPECT_GT(firstServedAfter, 25.0) << "a silent client keeps its slot for 30 seconds";
  for (TestClient& squatter : squatters) EXPECT_TRUE(squatter.seesEndWithin(1.0));
  ASSERT_TRUE(app.send("data"));
  EXPECT_TRUE(app.readReply()) << "the polling app keeps its slot";
  for (int slot = 1; slot <= 4; ++slot)
    EXPECT_EQ(countLogLines("I CommunicatorThread: idle client on slot " + std::to_string(slot) + " closed"), 1u);
  EXPECT_EQ(countLogLines("I CommunicatorThread: idle client on slot 0 closed"), 0u);
}

TEST_F(BridgeRobustnessTest, ManyClientsWaitInTheListenQueueWhileTheSlotsAreTaken) {
#ifdef _WIN32
  GTEST_SKIP() << "the queue is counted with non-blocking POSIX connects; the Linux builds run this";
#else
  startModule(0);
  startBridge();
  std::vector<TestClient> holders;
  for (int i = 0; i < 5; ++i) holders.push_back(servedClient());
  // Each connection that the system completes is one the listen queue
  // holds; with a short queue the rest would hang in their handshakes.
  constexpr int kWaiting = 60;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_in address = TestSockets::detail::addressOf(INADDR_LOOPBACK, kBridgePort);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    waiting.push_back(fd);
  }
  int established = 0;
  const auto start = Clock::now();
  for (int fd : waiting) {
    pollfd entry{fd, POLLOUT, 0};
    const int left = std::max(0, 1000 - static_cast<int>(secondsSince(start) * 1000));
    int error = -1;
    socklen_t length = sizeof error;
    if (::poll(&entry, 1, left) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      ++established;
  }
  for (int fd : waiting) ::close(fd);
  EXPECT_EQ(established, kWaiting);
#endif
}

// ---------------------------------------------------------------------------
// A failing accept
// ---------------------------------------------------------------------------

TEST_F(BridgeRobustnessTest, AFailingAcceptBacksOffAndIsLoggedOnceASecond) {
#ifdef _WIN32
  GTEST_SKIP() << "the descriptor limit is a POSIX resource limit; the Linux builds run this";
#else
  startModule(0);
  startBridge();
  // One client first: its "Connection from" line runs the log's formatting
  // once while descriptors are plentiful (the sanitizers' checks of it need
  // one of their own the first time).
  { TestClient first = servedClient(); }
  // The bridge closes its side of that connection on its own time: wait until
  // the slot is free, so that the descriptor it held is counted as free below.
  const std::string idle = statusReport("active\n", {});
  ASSERT_EQ(awaitStatus(idle), idle);
  // Every descriptor number below the limit is taken: the bridge's accept
  // of the connection fails (EMFILE) for as long as the limit holds.
  const TestSockets::Handle socket = TestSockets::open();
  ASSERT_NE(socket, TestSockets::kNone);
  const int lowestFree = ::fcntl(0, F_DUPFD, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  // A descriptor that another thread of the process gives back meanwhile
  // would let an accept succeed: every one that becomes free below the limit
  // is taken at once, until the limit is lifted.
  std::vector<int> fillers;
  const auto takeFreeDescriptors = [&fillers] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  };
  takeFreeDescriptors();
  const bool connected = TestSockets::connectLoopback(socket, kBridgePort);
  const auto limitedSince = Clock::now();
  while (secondsSince(limitedSince) < 2.3) {
    takeFreeDescriptors();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);

  // Once descriptors are free again the waiting client is served.
  ASSERT_TRUE(TestSockets::sendSome(socket, "data", 4) == 4);
  EXPECT_TRUE(TestSockets::waitReadable(socket, 3.0)) << "served after the failures";
  TestSockets::close(socket);

  const std::vector<std::string> failures = linesStartingWith("E ServerThread: accept failed: 24");
  ASSERT_GE(failures.size(), 2u);
  EXPECT_LE(failures.size(), 4u) << "at most one line a second";
  EXPECT_EQ(failures[0], "E ServerThread: accept failed: 24");
  const std::regex repeated(R"(E ServerThread: accept failed: 24 \((\d+) more failures since the last line\))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(failures[1], match, repeated)) << failures[1];
  // A tenth of a second between tries: about ten a second, not thousands.
  const int repeats = std::stoi(match[1]);
  EXPECT_GE(repeats, 4);
  EXPECT_LE(repeats, 15);
#endif
}

// ---------------------------------------------------------------------------
// Floods and outside text
// ---------------------------------------------------------------------------

TEST_F(BridgeRobustnessTest, AFloodOfJunkIsLoggedAFewTimesASecondWithTheCountOfTheRest) {
  startModule(0);
  startBridge();
  const auto start = Clock::now();
  {
    TestClient flood;
    ASSERT_TRUE(flood.connect());
    const std::string junk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(flood.send(junk));  // 1 MB, some ten thousand receives
    ASSERT_TRUE(flood.send("data"));
    EXPECT_TRUE(flood.readReply(10.0)) << "the flood is read to its end";
  }
  const double seconds = secondsSince(start);
  const std::string idle = statusReport("active\n", {});
  ASSERT_EQ(awaitStatus(idle), idle);
  const std::size_t plain = countLogLines("E CommunicatorThread: recived unknown cmd");
  EXPECT_GE(plain, 1u) << "the Part's line is kept";
  EXPECT_LE(plain, static_cast<std::size_t>(5 * (seconds + 2))) << "at most five a second";
  const std::vector<std::string> counts = linesStartingWith("E CommunicatorThread: recived unknown cmd: ");
  ASSERT_FALSE(counts.empty()) << "the lines not written are counted";
  std::size_t notLogged = 0;
  const std::regex countLine(R"(E CommunicatorThread: recived unknown cmd: (\d+) more not logged)");
  for (const std::string& line : counts) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, countLine)) << line;
    notLogged += std::stoul(match[1]);
  }
  EXPECT_GT(notLogged + plain, 1000u) << "every receive of junk is one unknown command";
}

TEST_F(BridgeRobustnessTest, ControlBytesOfATitleAreEscapedInTheLog) {
  flyTitle("Evil\x1b[31mRed\tTab\nNew line\x7f");
  startModule(3);
  startBridge(1);
  host.stopModule();
  const std::vector<std::string> raw = linesStartingWith("D OnRecvSimObjectDataBtype: RAW: ObjectID=1  Title='");
  ASSERT_FALSE(raw.empty());
  EXPECT_TRUE(raw[0].starts_with(
      "D OnRecvSimObjectDataBtype: RAW: ObjectID=1  Title='Evil\\x1b[31mRed\\x09Tab\\x0aNew line\\x7f' GS="))
      << raw[0];
  for (const std::string& line : logLines())
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c == '\x1b' || c == '\t'; }), 0) << line;
}

}  // namespace
