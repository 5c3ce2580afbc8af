// BridgeTestSupport: what the bridge's end-to-end tests share: a plain TCP
// client of the bridge on 127.0.0.1:21778, a reader of the flat JSON object
// the bridge sends, and a host fixture that loads the real module with its
// logging going to a file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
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

namespace bridge_test {

constexpr std::uint16_t kBridgePort = BridgeService::kPort;
using BridgeService::kReplyEnd;

using Clock = std::chrono::steady_clock;

/// A path in the test temporary folder that no other test program on this
/// machine uses at the same time: test runs of several builds and work trees
/// may run the same test at once.
inline std::string privateTempPath(std::string_view name) {
  return testing::TempDir() + std::string(name) + "-" + std::to_string(::getpid());
}

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The machine-wide claim on the bridge's port: CTest's resource lock keeps
/// the tests of one run apart, this file lock those of several runs (other
/// builds, other work trees) on the same machine. Held until destroyed.
class PortClaim {
 public:
  PortClaim() = default;
  ~PortClaim() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  /// Waits at most `seconds` for the claim.
  bool acquire(double seconds = 240.0) {
    if (fd_ < 0) fd_ = ::open("/tmp/tarvik-bridge-port-21778.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const auto start = Clock::now();
    do {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (secondsSince(start) < seconds);
    return false;
  }

 private:
  int fd_ = -1;
};

/// Waits until nothing holds the bridge's port (a bridge of another test
/// program on this machine, say), at most `seconds`. The tests of one build
/// never overlap on it; programs of other builds may.
inline bool awaitFreePort(double seconds = 60.0) {
  const auto start = Clock::now();
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kBridgePort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return true;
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
  TestClient(TestClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

  /// Connects, retrying while nothing listens yet (the server thread binds
  /// shortly after "Start bridge"). `receiveBuffer` > 0 shrinks the socket's
  /// receive buffer first.
  bool connect(double timeoutSeconds = 3.0, int receiveBuffer = 0) {
    const auto start = Clock::now();
    do {
      close();
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kBridgePort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (secondsSince(start) < timeoutSeconds);
    close();
    return false;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left * 1000) + 1) > 0) return false;
    }
    return true;
  }

  /// True when the bridge closes the connection within `seconds` (bytes
  /// before the end are read and dropped).
  bool seesEndWithin(double seconds) {
    const auto start = Clock::now();
    double left;
    while ((left = seconds - secondsSince(start)) > 0) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) return true;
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
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left * 1000) + 1) <= 0) return;
      char buffer[65536];
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) return;
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }

  /// Ends the connection with a reset instead of an orderly close.
  void reset() {
    if (fd_ < 0) return;
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  bool isOpen() const { return fd_ >= 0; }

 private:
  bool receiveSome(double timeoutSeconds) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeoutSeconds * 1000) + 1) <= 0) return false;
    char buffer[4096];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  int fd_ = -1;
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

  void startModule(int logLevel = 3) {
    ASSERT_TRUE(portClaim.acquire()) << "another test program keeps port 21778";
    ASSERT_TRUE(awaitFreePort()) << "another program holds port 21778";
    logPath = privateTempPath(std::string("bridge-") + testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
    std::remove(logPath.c_str());
    const std::string level = std::to_string(logLevel);
    setenv("TARVIK_LOG_LEVEL", level.c_str(), 1);
    setenv("TARVIK_LOG_FILE", logPath.c_str(), 1);
    setenv("TARVIK_LOG_FORMAT", "%s %F: %m", 1);
    std::string errorText;
    ASSERT_TRUE(host.loadModule(TARVIK_BRIDGE_MODULE_PATH, errorText)) << errorText;
    host.startModule();
    unsetenv("TARVIK_LOG_LEVEL");
    unsetenv("TARVIK_LOG_FILE");
    unsetenv("TARVIK_LOG_FORMAT");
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

  std::vector<std::string> logLines() const {
    std::ifstream file(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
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
