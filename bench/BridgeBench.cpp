// BridgeBench: the bridge's client server under load, beside the floor of
// this machine's loopback.
//
// The real module runs in the simulator stand-in on a thread of its own (the
// simulator's main thread here), flying the demo circuit. Its peer is a bare
// echo server with the same thread model (one accepting thread, one thread
// per client, receives of 99 bytes) that answers every request with a
// ready-made reply of the bridge's reply size: what any server on this
// machine costs at least. Each round trip benchmark runs 1 or 5 clients that
// send "data" and read the reply as fast as they can for a fixed number of
// requests, and reports replies per second and latency percentiles. The
// connection benchmark connects, asks once, reads the reply and closes, one
// client after the other: what every new app pays before its first sample.
// Two more report what an idle bridge costs in CPU and what a long-lived
// client costs in resident memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tools/prepar3d_plugin/BridgeService.h"
#include "Tools/simulator/SimulatorHost.h"

namespace {

using BridgeService::kReplyEnd;
constexpr std::uint16_t kBridgePort = BridgeService::kPort;
constexpr std::uint16_t kEchoPort = 21779;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------

int connectTo(std::uint16_t port) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

/// One request and its whole reply; false when the connection ended.
bool roundTrip(int fd, std::string& pending) {
  if (::send(fd, "data", 4, MSG_NOSIGNAL) != 4) return false;
  char buffer[4096];
  for (;;) {
    if (const auto end = pending.find(kReplyEnd); end != std::string::npos) {
      pending.erase(0, end + 4);
      return true;
    }
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string oneReply(std::uint16_t port) {
  const int fd = connectTo(port);
  std::string pending;
  ::send(fd, "data", 4, MSG_NOSIGNAL);
  char buffer[4096];
  while (pending.find(kReplyEnd) == std::string::npos) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return pending;
}

// ---------------------------------------------------------------------------
// The bridge in the stand-in, on its own simulator thread
// ---------------------------------------------------------------------------

class SimulatorThread {
 public:
  void start() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
    if (!errorText_.empty()) throw std::runtime_error(errorText_);
  }
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    SimulatorHost host(std::make_unique<CircuitFlight>());
    std::string errorText;
    if (host.loadModule(TARVIK_BRIDGE_MODULE_PATH, errorText)) {
      host.startModule();
      host.pump();
      host.selectMenuItem("Start bridge");
      host.runFor(0.3);
    }
    {
      std::lock_guard lock(mutex_);
      errorText_ = errorText;
      started_ = true;
    }
    ready_.notify_all();
    while (!stopping_.load()) host.runFor(0.05);
    host.stopModule();
    host.unloadModule();
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string errorText_;
  std::atomic<bool> stopping_{false};
};

// ---------------------------------------------------------------------------
// The peer: a bare echo server with the bridge's thread model
// ---------------------------------------------------------------------------

class EchoServer {
 public:
  void start(std::string reply) {
    reply_ = std::move(reply);
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kEchoPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, SOMAXCONN) != 0)  // the bridge's listen queue
      throw std::runtime_error("the echo server cannot listen on port " + std::to_string(kEchoPort));
    acceptor_ = std::thread([this] { acceptClients(); });
  }
  void stop() {
    stopping_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    // Client threads are detached (thousands come and go in the connection
    // benchmark); each sees the stop flag within 50 ms.
    while (liveClients_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(listening_);
  }

 private:
  void acceptClients() {
    while (!stopping_.load()) {
      pollfd entry{listening_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      liveClients_.fetch_add(1);
      std::thread([this, fd] {
        serve(fd);
        liveClients_.fetch_sub(1);
      }).detach();
    }
  }
  void serve(int fd) {
    char buffer[100];
    while (!stopping_.load()) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t count = ::recv(fd, buffer, 99, 0);
      if (count <= 0) break;
      if (::memmem(buffer, static_cast<std::size_t>(count), "data", 4) == nullptr) continue;
      ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::string reply_;
  int listening_ = -1;
  std::thread acceptor_;
  std::atomic<int> liveClients_{0};
  std::atomic<bool> stopping_{false};
};

// ---------------------------------------------------------------------------
// Measurements
// ---------------------------------------------------------------------------

constexpr int kRequestsPerClient = 20000;

/// `clientCount` clients, each `kRequestsPerClient` round trips at once.
void measureRoundTrips(benchmark::State& state, std::uint16_t port) {
  const int clientCount = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < clientCount; ++i) fds.push_back(connectTo(port));
    std::vector<std::vector<double>> perClient(static_cast<std::size_t>(clientCount));
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < clientCount; ++i) {
      clients.emplace_back([&, i] {
        std::string pending;
        auto& mine = perClient[static_cast<std::size_t>(i)];
        mine.reserve(kRequestsPerClient);
        for (int r = 0; r < kRequestsPerClient; ++r) {
          const auto before = Clock::now();
          if (!roundTrip(fds[static_cast<std::size_t>(i)], pending)) break;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
      });
    }
    for (std::thread& t : clients) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    for (int fd : fds) ::close(fd);
    latencies.clear();
    for (const auto& mine : perClient) latencies.insert(latencies.end(), mine.begin(), mine.end());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["replies_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p90_us"] = percentile(0.90);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["replies"] = static_cast<double>(latencies.size());
}

void BM_RoundTrip_Bridge(benchmark::State& state) { measureRoundTrips(state, kBridgePort); }
void BM_RoundTrip_EchoServer(benchmark::State& state) { measureRoundTrips(state, kEchoPort); }

constexpr int kConnections = 2000;

/// `kConnections` clients one after the other: connect, "data", the whole
/// reply, close. Reports connections per second and latency percentiles.
void measureConnectAndFirstReply(benchmark::State& state, std::uint16_t port) {
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    latencies.clear();
    latencies.reserve(kConnections);
    const auto start = Clock::now();
    for (int c = 0; c < kConnections; ++c) {
      const auto before = Clock::now();
      const int fd = connectTo(port);
      std::string pending;
      const bool answered = roundTrip(fd, pending);
      ::close(fd);
      if (!answered) break;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["connections_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["connections"] = static_cast<double>(latencies.size());
}

void BM_ConnectAndFirstReply_Bridge(benchmark::State& state) { measureConnectAndFirstReply(state, kBridgePort); }
void BM_ConnectAndFirstReply_EchoServer(benchmark::State& state) { measureConnectAndFirstReply(state, kEchoPort); }

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// CPU of the whole process (the stand-in's main loop, the active bridge
/// and the idle echo server) over two seconds without a client.
void BM_IdleCpuShareOfOneCore_Bridge(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    share = (processCpuSeconds() - cpuBefore) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_percent_of_core"] = share * 100.0;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

/// Resident memory before and after 100,000 requests of one client.
void measureLongLivedClient(benchmark::State& state, std::uint16_t port) {
  constexpr int kRequests = 100000;
  long growth = 0;
  for (auto _ : state) {
    const int fd = connectTo(port);
    std::string pending;
    for (int r = 0; r < 2000; ++r) roundTrip(fd, pending);  // warm: pools, caches, buffers
    const long before = residentKilobytes();
    const auto start = Clock::now();
    for (int r = 0; r < kRequests; ++r)
      if (!roundTrip(fd, pending)) break;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    growth = residentKilobytes() - before;
    ::close(fd);
  }
  state.counters["rss_growth_kB"] = static_cast<double>(growth);
  state.counters["requests"] = kRequests;
}

void BM_LongLivedClientMemory_Bridge(benchmark::State& state) { measureLongLivedClient(state, kBridgePort); }
void BM_LongLivedClientMemory_EchoServer(benchmark::State& state) { measureLongLivedClient(state, kEchoPort); }

}  // namespace

BENCHMARK(BM_RoundTrip_EchoServer)->Arg(1)->Arg(5)->ArgName("clients")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Bridge)->Arg(1)->Arg(5)->ArgName("clients")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectAndFirstReply_EchoServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectAndFirstReply_Bridge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpuShareOfOneCore_Bridge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLivedClientMemory_EchoServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLivedClientMemory_Bridge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  // The tests of every build on this machine claim the bridge's port with
  // this file lock; the benchmark holds it too, so they never meet.
  const int portClaim = ::open("/tmp/tarvik-bridge-port-21778.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (portClaim < 0 || ::flock(portClaim, LOCK_EX) != 0) {
    std::fprintf(stderr, "BridgeBench: cannot claim port %u\n", static_cast<unsigned>(kBridgePort));
    return 1;
  }
  SimulatorThread simulator;
  EchoServer echo;
  try {
    simulator.start();
    const std::string reply = oneReply(kBridgePort);  // the echo answers with replies of this size
    echo.start(std::string(reply.size() - 4, 'x') + kReplyEnd);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "BridgeBench: %s\n", error.what());
    simulator.stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  echo.stop();
  simulator.stop();
  benchmark::Shutdown();
  return 0;
}
