// BridgeTestSupport: what the bridge's end-to-end tests share: a plain TCP
// client of the bridge on 127.0.0.1:21778, a reader of the flat JSON object
// the bridge sends, and a host fixture that loads the real module with its
// logging going to a file.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Tools/prepar3d_plugin/BridgeService.h"
#include "Tools/simulator/SimulatorHost.h"
#include "tests/Support/TestPlatform.h"
#include "tests/Support/TestSockets.h"

namespace bridge_test {

constexpr std::uint16_t kBridgePort = BridgeService::kPort;
using BridgeService::kReplyEnd;

using Clock = std::chrono::steady_clock;

using TestSupport::privateTempPath;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The machine-wide claim on the bridge's port: CTest's resource lock keeps
/// the tests of one run apart, this file lock those of several runs (other
/// builds, other work trees) on the same machine. Held until destroyed.
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  /// Waits at most `seconds` for the claim.
  bool acquire(double seconds = 240.0) { return lock_.acquire("/tmp/tarvik-bridge-port-21778.lock", seconds); }

 private:
  TestSupport::MachineLock lock_;
};

/// Waits until nothing holds the bridge's port (a bridge of another test
/// program on this machine, say), at most `seconds`. The tests of one build
/// never overlap on it; programs of other builds may.
inline bool awaitFreePort(double seconds = 60.0) {
  const auto start = Clock::now();
  do {
    if (TestSockets::canBindAnyAddress(kBridgePort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (secondsSince(start) < seconds);
  return false;
}

/// A navigation app as the bridge sees it: one TCP connection to the port.
class TestClient {
 public:
  TestClient() = default;
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  TestClient(TestClient&& other) noexcept
      : fd_(std::exchange(other.fd_, TestSockets::kNone)), pending_(std::move(other.pending_)) {}

  /// Connects, retrying while nothing listens yet (the server thread binds
  /// shortly after "Start bridge"). `receiveBuffer` > 0 shrinks the socket's
  /// receive buffer first.
  bool connect(double timeoutSeconds = 3.0, int receiveBuffer = 0) {
    const auto start = Clock::now();
    do {
      close();
      fd_ = TestSockets::open();
      if (receiveBuffer > 0) TestSockets::setReceiveBuffer(fd_, receiveBuffer);
      if (TestSockets::connectLoopback(fd_, kBridgePort)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (secondsSince(start) < timeoutSeconds);
    close();
    return false;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::ptrdiff_t count = TestSockets::sendSome(fd_, bytes.data(), bytes.size());
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }

  /// The next reply, end mark included; nothing when none comes in time or
  /// the connection ends first.
  std::optional<std::string> readReply(double timeoutSeconds = 3.0) {
    const auto start = Clock::now();
    for (;;) {
      if (const auto end = pending_.find(kReplyEnd); end != std::string::npos) {
        std::string reply = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return reply;
      }
      const double left = timeoutSeconds - secondsSince(start);
      if (left <= 0 || !receiveSome(left)) return std::nullopt;
    }
  }

  /// True when no byte arrives for `seconds` and the connection stays open.
  bool staysSilentFor(double seconds) {
    if (!pending_.empty()) return false;
    const auto start = Clock::now();
    double left;
    while ((left = seconds - secondsSince(start)) > 0) {
      if (TestSockets::waitReadable(fd_, left)) return false;
    }
    return true;
  }

  /// True when the bridge closes the connection within `seconds` (bytes
  /// before the end are read and dropped).
  bool seesEndWithin(double seconds) {
    const auto start = Clock::now();
    double left;
    while ((left = seconds - secondsSince(start)) > 0) {
      if (!TestSockets::waitReadable(fd_, left)) continue;
      char buffer[4096];
      if (TestSockets::receiveSome(fd_, buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

  /// Reads whatever arrives within `seconds`, appending it to `text`.
  void drainInto(std::string& text, double seconds) {
    text += pending_;
    pending_.clear();
    const auto start = Clock::now();
    double left;
    while ((left = seconds - secondsSince(start)) > 0) {
      if (!TestSockets::waitReadable(fd_, left)) return;
      char buffer[65536];
      const std::ptrdiff_t count = TestSockets::receiveSome(fd_, buffer, sizeof buffer);
      if (count <= 0) return;
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }

  /// Ends the connection with a reset instead of an orderly close.
  void reset() {
    if (fd_ == TestSockets::kNone) return;
    TestSockets::resetOnClose(fd_);
    close();
  }

  void close() {
    TestSockets::close(fd_);
    fd_ = TestSockets::kNone;
    pending_.clear();
  }

  bool isOpen() const { return fd_ != TestSockets::kNone; }

 private:
  bool receiveSome(double timeoutSeconds) {
    if (!TestSockets::waitReadable(fd_, timeoutSeconds)) return false;
    char buffer[4096];
    const std::ptrdiff_t count = TestSockets::receiveSome(fd_, buffer, sizeof buffer);
    if (count <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  TestSockets::Handle fd_ = TestSockets::kNone;
  std::string pending_;
};

/// The members of the flat JSON object of a reply, as (key, number text)
/// in the order they appear; nothing when the text is not such an object
/// followed by the end mark.
inline std::optional<std::vector<std::pair<std::string, std::string>>> replyMembers(const std::string& reply) {
  if (reply.size() < 6 || reply.compare(reply.size() - 4, 4, kReplyEnd) != 0) return std::nullopt;
  const std::string body = reply.substr(0, reply.size() - 4);
  if (body.front() != '{' || body.back() != '}') return std::nullopt;
  std::vector<std::pair<std::string, std::string>> members;
  std::size_t at = 1;
  while (at < body.size() - 1) {
    if (body[at] != '"') return std::nullopt;
    const std::size_t keyEnd = body.find('"', at + 1);
    if (keyEnd == std::string::npos || body[keyEnd + 1] != ':') return std::nullopt;
    std::size_t valueEnd = body.find(',', keyEnd + 2);
    if (valueEnd == std::string::npos) valueEnd = body.size() - 1;
    members.emplace_back(body.substr(at + 1, keyEnd - at - 1), body.substr(keyEnd + 2, valueEnd - keyEnd - 2));
    at = valueEnd + 1;
  }
  return members;
}

/// Loads the real module into the stand-in with its logging sent to a file
/// (level 3, lines "<letter> <function>: <message>"), and chooses menu items.
class BridgeHostFixture : public testing::Test {
 protected:
  void TearDown() override {
    if (host.isModuleLoaded()) {
      host.stopModule();
      host.unloadModule();
    }
  }

  /// Loads and starts the module, logging at `logLevel` to the fixture's
  /// file, or to standard error when `logToFile` is false.
  void startModule(int logLevel = 3, bool logToFile = true) {
    ASSERT_TRUE(portClaim.acquire()) << "another test program keeps port 21778";
    ASSERT_TRUE(awaitFreePort()) << "another program holds port 21778";
    logPath = privateTempPath(std::string("bridge-") + testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
    std::remove(logPath.c_str());
    const std::string level = std::to_string(logLevel);
    TestSupport::setEnvironment("TARVIK_LOG_LEVEL", level.c_str());
    if (logToFile) TestSupport::setEnvironment("TARVIK_LOG_FILE", logPath.c_str());
    TestSupport::setEnvironment("TARVIK_LOG_FORMAT", "%s %F: %m");
    std::string errorText;
    ASSERT_TRUE(host.loadModule(TARVIK_BRIDGE_MODULE_PATH, errorText)) << errorText;
    host.startModule();
    TestSupport::unsetEnvironment("TARVIK_LOG_LEVEL");
    TestSupport::unsetEnvironment("TARVIK_LOG_FILE");
    TestSupport::unsetEnvironment("TARVIK_LOG_FORMAT");
    host.pump();
  }

  void choose(const char* itemText) {
    ASSERT_TRUE(host.selectMenuItem(itemText)) << itemText;
    host.pump();
  }

  /// Starts the bridge and turns the main loop until `samples` data
  /// requests have been answered.
  void startBridge(std::size_t samples = 2) {
    choose("Start bridge");
    const std::size_t target = host.answeredRequestCount() + samples;
    const auto start = Clock::now();
    while (host.answeredRequestCount() < target && secondsSince(start) < 5) host.runFor(0.02);
  }

  /// A client that the bridge serves already: its "data" was answered.
  TestClient servedClient() {
    TestClient client;
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(client.send("data"));
    EXPECT_TRUE(client.readReply()) << "the bridge answers a new client";
    return client;
  }

  /// The log's lines once the module has written what it logged: its log
  /// destination writes from a thread of its own, so the file is read when
  /// it has not grown for 100 ms (after 2 s at most).
  std::vector<std::string> logLines() const {
    awaitQuietLog();
    std::ifstream file(logPath, std::ios::binary);  // the bytes the bridge wrote, on every platform
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  void awaitQuietLog() const {
    const auto start = Clock::now();
    auto quietSince = Clock::now();
    std::uintmax_t lastSize = 0;
    while (secondsSince(quietSince) < 0.1 && secondsSince(start) < 2.0) {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(logPath, error);
      if (!error && size != lastSize) {
        lastSize = size;
        quietSince = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::size_t countLogLines(std::string_view line) const {
    std::size_t count = 0;
    for (const std::string& l : logLines()) count += l == line;
    return count;
  }

  /// Chooses "Status" and returns the text it showed.
  std::string statusText() {
    choose("Status");
    return host.texts().empty() ? std::string() : host.texts().back().text;
  }

  /// Chooses "Status" until its text is `expected` (the bridge's threads
  /// change the counts on their own time), at most `seconds`.
  std::string awaitStatus(const std::string& expected, double seconds = 3.0) {
    const auto start = Clock::now();
    std::string text;
    while ((text = statusText()) != expected && secondsSince(start) < seconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
  }

  PortClaim portClaim;  // destroyed after the host, so after DLLStop
  SimulatorHost host;
  std::string logPath;
};

inline std::string statusReport(const char* state, const std::vector<int>& slots, const char* countLabel = nullptr) {
  std::string text = std::string("Quorva Tarvik Bridge V 2.0.0.1\n\nStatus: ") + state;
  if (!slots.empty()) text += std::string(countLabel) + std::to_string(slots.size()) + "\n";
  for (int slot : slots) text += "Slot " + std::to_string(slot) + ": 127.0.0.1\n";
  return text;
}

}  // namespace bridge_test
