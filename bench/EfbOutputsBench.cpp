// EfbOutputsBench: what the EFB feeds cost, beside the floor of this
// machine's loopback.
//
// BM_SampleToLastDatagram_EfbSender hands one sample to the sender and sends
// one round of every stream to one target on 127.0.0.1 (heartbeat with the
// device ID, ownship with geometric altitude, AHRS, XGPS, XATT, RMC and GGA:
// seven datagrams), the work from a sample's arrival at the outputs to the
// last datagram sent for it; it counts the heap allocations per datagram.
// Its peer, BM_SampleToLastDatagram_Sendto, sends seven datagrams of the same
// sizes, encoded beforehand, with plain sendto. BM_IdleCost_EfbOutputs runs
// the outputs' thread with every feed on, samples ten times a second and no
// app or target, and reports the share of one core it takes.
// BM_TrafficRound_EfbSender is a round of every stream with 3 or 20 other
// aircraft, whose traffic goes out once a second; its peer
// BM_TrafficRound_Sendto sends as many datagrams by plain sendto.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "Core/Utility/Object/BaseObject.h"
#include "Tools/prepar3d_plugin/EfbOutputs.h"

namespace {

std::atomic<std::uint64_t> gAllocationCount{0};

}  // namespace

// Every allocation of the program is counted; the benchmark reads the count
// around its loop. GCC takes the replaced pair for a mismatch once it
// inlines them into the library's allocator: they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t byteCount) {
  gAllocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(byteCount == 0 ? 1 : byteCount)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr int kDatagramsPerRound = 7;

/// A receiver on 127.0.0.1 that drops what it gets, so the sends never find
/// a full buffer: its port.
struct Sink {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread drainer;

  Sink() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval timeout{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    drainer = std::thread([this] {
      char buffer[2048];
      while (!stop.load()) ::recv(fd, buffer, sizeof buffer, 0);
    });
  }
  ~Sink() {
    stop.store(true);
    drainer.join();
    ::close(fd);
  }
};

EfbFeed::AircraftSample aSample() {
  EfbFeed::AircraftSample sample;
  sample.unixSeconds = 1798139107.25;
  sample.latitude = 47.7933;
  sample.longitude = 13.0043;
  sample.altitudeMsl = 430.0;
  sample.pressureAltitude = 420.0;
  sample.groundTrack = 157.0;
  sample.groundSpeed = 51.0;
  sample.trueAirspeed = 53.0;
  sample.trueHeading = 155.0;
  sample.pitch = 2.5;
  sample.roll = -10.0;
  sample.verticalSpeed = 2.0;
  return sample;
}

void BM_SampleToLastDatagram_EfbSender(benchmark::State& state) {
  BaseAutoreleasePool pool;
  Sink sink;
  EfbConfiguration::Settings settings;
  settings.discovery = false;
  settings.targets = {{"127.0.0.1", EfbConfiguration::kAllFeeds}};
  settings.gdl90Port = settings.xplanePort = settings.nmeaPort = sink.port;
  EfbSender sender(settings);
  if (!sender.open()) {
    state.SkipWithError("no datagram socket");
    return;
  }
  const EfbFeed::AircraftSample sample = aSample();
  // The sender's clock is moved on by a second a round, so that every
  // stream is due in each.
  auto now = EfbSender::Clock::now();
  sender.setSample(sample, now);
  sender.sendDue(now += std::chrono::seconds(1));  // the first round may set things up
  const std::uint64_t sentBefore = sender.count(EfbConfiguration::kFeedGdl90).sent +
                                   sender.count(EfbConfiguration::kFeedXPlane).sent +
                                   sender.count(EfbConfiguration::kFeedNmea).sent;
  const std::uint64_t allocationsBefore = gAllocationCount.load();
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    sender.setSample(sample, now);
    sender.sendDue(now);
  }
  const std::uint64_t allocations = gAllocationCount.load() - allocationsBefore;
  const std::uint64_t sent = sender.count(EfbConfiguration::kFeedGdl90).sent +
                             sender.count(EfbConfiguration::kFeedXPlane).sent +
                             sender.count(EfbConfiguration::kFeedNmea).sent - sentBefore;
  state.counters["datagrams_per_round"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
  state.counters["allocations_per_datagram"] = sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
}

void BM_SampleToLastDatagram_Sendto(benchmark::State& state) {
  Sink sink;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(sink.port);
  // The sizes of one round of the feeds.
  const std::size_t sizes[kDatagramsPerRound] = {56, 40, 16, 52, 30, 72, 72};
  std::vector<std::vector<char>> datagrams;
  for (std::size_t size : sizes) datagrams.emplace_back(size, 'x');
  for (auto _ : state)
    for (const auto& datagram : datagrams)
      benchmark::DoNotOptimize(::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                        reinterpret_cast<const sockaddr*>(&target), sizeof target));
  ::close(fd);
}

/// `count` other aircraft around aSample's position, one with a flight number.
std::vector<Traffic::Aircraft> someTraffic(std::size_t count) {
  std::vector<Traffic::Aircraft> traffic(count);
  for (std::size_t i = 0; i < count; ++i) {
    Traffic::Aircraft& aircraft = traffic[i];
    aircraft.objectId = 101 + static_cast<std::uint32_t>(i);
    aircraft.sample = aSample();
    aircraft.sample.latitude += 0.01 * static_cast<double>(i + 1);
    aircraft.sample.altitudeMsl += 100.0 * static_cast<double>(i);
    std::snprintf(aircraft.atcId, sizeof aircraft.atcId, "D-E%03u", static_cast<unsigned>(i % 1000));
    if (i % 3 == 1) std::snprintf(aircraft.flightNumber, sizeof aircraft.flightNumber, "%u", 400u + static_cast<unsigned>(i % 100));
  }
  return traffic;
}

/// One sender to one target on the sink with every feed, flying `traffic`.
struct TrafficSender {
  explicit TrafficSender(std::uint16_t port, std::size_t trafficCount) : sender(settingsFor(port)) {
    if (!sender.open()) return;
    opened = true;
    sender.setTraffic(someTraffic(trafficCount));
    sender.setSample(aSample(), now);
    sender.sendDue(now += std::chrono::seconds(1));  // the first round may set things up
  }
  static EfbConfiguration::Settings settingsFor(std::uint16_t port) {
    EfbConfiguration::Settings settings;
    settings.discovery = false;
    settings.targets = {{"127.0.0.1", EfbConfiguration::kAllFeeds}};
    settings.gdl90Port = settings.xplanePort = settings.nmeaPort = port;
    return settings;
  }
  std::uint64_t sent() const {
    return sender.count(EfbConfiguration::kFeedGdl90).sent + sender.count(EfbConfiguration::kFeedXPlane).sent +
           sender.count(EfbConfiguration::kFeedNmea).sent;
  }
  void round() {
    now += std::chrono::seconds(1);
    sender.setSample(aSample(), now);
    sender.sendDue(now);
  }

  EfbSender sender;
  bool opened = false;
  EfbSender::Clock::time_point now = EfbSender::Clock::now();
};

/// A round of every stream with state.range(0) other aircraft: the user's
/// datagrams and, once a second, each aircraft's traffic report, XTRAFFIC
/// and $PFLAA.
void BM_TrafficRound_EfbSender(benchmark::State& state) {
  BaseAutoreleasePool pool;
  Sink sink;
  TrafficSender traffic(sink.port, static_cast<std::size_t>(state.range(0)));
  if (!traffic.opened) {
    state.SkipWithError("no datagram socket");
    return;
  }
  const std::uint64_t sentBefore = traffic.sent();
  const std::uint64_t allocationsBefore = gAllocationCount.load();
  for (auto _ : state) traffic.round();
  const std::uint64_t allocations = gAllocationCount.load() - allocationsBefore;
  const std::uint64_t sent = traffic.sent() - sentBefore;
  state.counters["datagrams_per_round"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
  state.counters["allocations_per_datagram"] = sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
}

/// Its peer: as many datagrams a round as the sender sends with that
/// traffic (counted from one round of it), 60 bytes each, by plain sendto.
void BM_TrafficRound_Sendto(benchmark::State& state) {
  BaseAutoreleasePool pool;
  Sink sink;
  std::uint64_t perRound = kDatagramsPerRound;
  {
    TrafficSender traffic(sink.port, static_cast<std::size_t>(state.range(0)));
    const std::uint64_t before = traffic.sent();
    traffic.round();
    perRound = traffic.sent() - before;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(sink.port);
  const std::vector<char> datagram(60, 'x');
  for (auto _ : state)
    for (std::uint64_t i = 0; i < perRound; ++i)
      benchmark::DoNotOptimize(::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                        reinterpret_cast<const sockaddr*>(&target), sizeof target));
  state.counters["datagrams_per_round"] = static_cast<double>(perRound);
  ::close(fd);
}

double processCpuSeconds() {
  timespec time{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

void BM_IdleCost_EfbOutputs(benchmark::State& state) {
  BaseAutoreleasePool pool;
  ::setenv("TARVIK_EFB_NMEA_SERVER", "on", 1);
  for (auto _ : state) {
    EfbOutputs outputs;
    (void)outputs.start();
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    EfbFeed::AircraftSample sample = aSample();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      sample.unixSeconds += 0.1;
      outputs.takeSample(sample);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["core_percent"] = 100.0 * (processCpuSeconds() - cpuBefore) / wall;
    outputs.stop();
  }
  ::unsetenv("TARVIK_EFB_NMEA_SERVER");
}

}  // namespace

BENCHMARK(BM_SampleToLastDatagram_EfbSender);
BENCHMARK(BM_SampleToLastDatagram_Sendto);
BENCHMARK(BM_TrafficRound_EfbSender)->Arg(3)->Arg(20);
BENCHMARK(BM_TrafficRound_Sendto)->Arg(3)->Arg(20);
BENCHMARK(BM_IdleCost_EfbOutputs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
