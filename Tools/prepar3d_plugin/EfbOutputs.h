// EfbOutputs: the standard EFB feeds beside the bridge's JSON server:
// X-Plane-style XGPS/XATT texts (UDP 49002), GDL90 (UDP 4000) and NMEA 0183
// (UDP and a TCP server, port 10110), to the apps that announce themselves,
// to fixed targets and by directed broadcast.
//
// The bridge hands each new sample over on the simulator's main thread
// (takeSample, a copy under a short lock); a sender thread of the outputs'
// own sends on its own clock, evenly spaced, so that the simulator never
// waits for a socket. The sender also listens for the apps' announcements
// (UDP 63093) and serves the NMEA TCP clients. The settings are in
// EfbConfiguration.h, the encoders in Gdl90.h, XPlaneFeed.h and Nmea.h.
//
// Threading: start, stop, takeSample and statusReport are called on the
// simulator's main thread; everything else runs on the sender thread.
// `sampleMutex_` guards the handed-over sample, `statusMutex_` the status
// snapshot that the sender refreshes once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tools/prepar3d_plugin/BridgePlatform.h"
#include "Tools/prepar3d_plugin/EfbConfiguration.h"
#include "Tools/prepar3d_plugin/EfbCounters.h"
#include "Tools/prepar3d_plugin/EfbFeed.h"
#include "Tools/prepar3d_plugin/Traffic.h"

/// The sending side of the feeds without a thread: what one call of
/// sendDue sends, it sends at once on the calling thread. EfbOutputs runs
/// it on its sender thread; the bench drives it directly. Not thread-safe.
class EfbSender {
 public:
  using Clock = std::chrono::steady_clock;

  /// Counters of one feed since the start.
  struct FeedCount {
    std::uint64_t sent = 0;    ///< datagrams (and NMEA TCP writes) given to the network
    std::uint64_t failed = 0;  ///< sends that failed or were dropped
  };

  /// A place the feeds go, as the status report shows it.
  struct TargetView {
    std::string label;  ///< the app's name, the configured host, or "broadcast"
    std::string kind;   ///< "app", "target" or "broadcast"
    std::uint32_t address = 0;
    std::uint16_t port = 0;  ///< for apps: the GDL90 port they named
    unsigned feeds = 0;
    double secondsSinceHeard = -1;  ///< apps only
    bool resolved = true;
  };

  explicit EfbSender(const EfbConfiguration::Settings& settings);
  ~EfbSender();
  EfbSender(const EfbSender&) = delete;
  EfbSender& operator=(const EfbSender&) = delete;

  /// Opens the sockets and resolves the targets (which may wait for the
  /// name service). False when the sending socket cannot be opened.
  bool open();
  /// The latest sample and when it arrived.
  void setSample(const EfbFeed::AircraftSample& sample, Clock::time_point arrival);
  /// The other aircraft now known (never the user's): once a second each
  /// goes out as a GDL90 traffic report, an XTRAFFIC text and a $PFLAA
  /// sentence, while the user's own sample is current.
  void setTraffic(const std::vector<Traffic::Aircraft>& aircraft) { traffic_.assign(aircraft.begin(), aircraft.end()); }
  /// Sends every stream that is due at `now`; returns when the next is due.
  Clock::time_point sendDue(Clock::time_point now);
  /// Waits until `deadline` at most, taking the apps' announcements and the
  /// NMEA TCP clients as they come.
  void serveUntil(Clock::time_point deadline);
  /// Once a second: forgets apps not heard for 15 s, refreshes resolution
  /// and broadcast addresses, counts the rates.
  void keepHouse(Clock::time_point now);

  [[nodiscard]] const FeedCount& count(unsigned feed) const;
  /// Datagrams of each feed in the last whole second.
  [[nodiscard]] std::uint64_t ratePerSecond(unsigned feed) const;
  [[nodiscard]] std::vector<TargetView> targets(Clock::time_point now) const;
  [[nodiscard]] const std::string& lastError() const { return lastErrorText_; }
  [[nodiscard]] int nmeaClientCount() const;
  /// The other aircraft the feeds send now.
  [[nodiscard]] std::size_t trafficCount() const { return traffic_.size(); }
  /// When an app last announced itself (any app, also one forgotten since);
  /// the clock's zero when none has.
  [[nodiscard]] Clock::time_point lastAppHeard() const { return lastAppHeard_; }

 private:
  struct Place;
  struct Stream;
  struct NmeaClient;
  struct Batch;

  void sendStream(Stream& stream, Clock::time_point now);
  void sendTraffic(Clock::time_point now);
  /// Queues the datagram for every place that takes the feed; sendDue
  /// sends what is queued in one go at its end (flushDatagrams).
  void sendToFeed(unsigned feed, const EfbFeed::Datagram& datagram, Clock::time_point now);
  void flushDatagrams(Clock::time_point now);
  void sendToNmeaClients(const EfbFeed::Datagram& datagram);
  void noteSendFailure(Place& place, unsigned feed, std::uint16_t port, int error, Clock::time_point now);
  bool sampleIsCurrent(Clock::time_point now) const;
  void takeAnnouncements(Clock::time_point now);
  void acceptNmeaClient();
  void serviceNmeaClient(NmeaClient& client);
  void forgetSilentApps(Clock::time_point now);
  void resolveTargets(Clock::time_point now);
  void refreshBroadcast(Clock::time_point now);

  EfbConfiguration::Settings settings_;
  EfbFeed::AircraftSample sample_;
  Clock::time_point sampleArrival_{};
  bool haveSample_ = false;

  BridgePlatform::Socket sendSocket_ = BridgePlatform::kNoSocket;
  BridgePlatform::Socket discoverySocket_ = BridgePlatform::kNoSocket;
  BridgePlatform::Socket nmeaListener_ = BridgePlatform::kNoSocket;
  std::unique_ptr<NmeaClient[]> nmeaClients_;

  std::vector<Place> places_;  ///< reserved up front: no allocation while sending
  std::vector<Stream> streams_;
  EfbFeed::Datagram datagram_;
  std::unique_ptr<Batch> batch_;  ///< made once: no allocation while sending
  std::vector<Traffic::Aircraft> traffic_;

  FeedCount counts_[3];
  std::uint64_t countsAtLastSecond_[3] = {};
  std::uint64_t rates_[3] = {};
  Clock::time_point lastResolve_{};
  Clock::time_point lastBroadcastRefresh_{};
  std::string lastErrorText_;
  Clock::time_point lastAppHeard_{};
};

/// The feeds as the bridge runs them: an EfbSender on a thread of its own.
class EfbOutputs {
 public:
  EfbOutputs() = default;
  ~EfbOutputs() { stop(); }
  EfbOutputs(const EfbOutputs&) = delete;
  EfbOutputs& operator=(const EfbOutputs&) = delete;

  /// Reads the settings (the configuration file, then the TARVIK_EFB_*
  /// variables) and starts the sender thread. Returns what could not be
  /// read, in one sentence, or an empty text; the feeds run with the
  /// defaults for it. Main thread; a running sender is stopped first.
  std::string start();
  /// Asks the sender thread to end and returns at once: it notices within
  /// 50 ms. Main thread.
  void requestStop();
  /// Asks the sender thread to end and waits for it. Main thread; nothing
  /// happens when it is not running.
  void stop();
  /// Hands a new sample to the feeds: a copy under a short lock. Main thread.
  void takeSample(const EfbFeed::AircraftSample& sample);
  /// The table of other aircraft that the sender reads once a second (not
  /// owned; null for none). Main thread, before start.
  void setTrafficTable(const Traffic::TrafficTable* table) { trafficTable_ = table; }
  /// The "EFB outputs" report: each feed, its targets and rates, and the
  /// last send error. Main thread.
  [[nodiscard]] std::string statusReport() const;
  /// The counts of the status, for the stand-in's status line (EfbCounters.h).
  /// Any thread.
  void readCounters(TarvikEfbCounters& counters) const;

  /// What the connection helper reads, as of the sender's last second.
  struct Overview {
    bool running = false;
    EfbConfiguration::Settings settings;
    std::vector<EfbSender::TargetView> targets;
    double secondsRunning = 0;
    double secondsSinceAnyAppHeard = -1;  ///< negative: none since the start
    int nmeaClients = 0;
  };
  /// Any thread (under the status lock).
  [[nodiscard]] Overview overview() const;

 private:
  struct Status {
    bool running = false;
    EfbConfiguration::Settings settings;
    std::uint64_t rates[3] = {};
    std::uint64_t totals[3] = {};
    std::vector<EfbSender::TargetView> targets;
    std::string lastError;
    int nmeaClients = 0;
    std::size_t trafficCount = 0;
    /// The configuration file's keys that no setting reads: the file's
    /// name, then the keys quoted and joined by ", " (empty when none).
    std::string unknownKeys;
    EfbSender::Clock::time_point startedAt{};
    EfbSender::Clock::time_point lastAppHeard{};  ///< the clock's zero: none yet
  };

  void run(EfbConfiguration::Settings settings);
  void publishStatus(const EfbSender& sender, const EfbConfiguration::Settings& settings);

  std::thread thread_;
  std::atomic<bool> stopRequested_{false};
  const Traffic::TrafficTable* trafficTable_ = nullptr;

  mutable std::mutex sampleMutex_;
  EfbFeed::AircraftSample latest_;   ///< guarded by sampleMutex_
  std::uint64_t generation_ = 0;     ///< guarded by sampleMutex_; counts handed samples
  EfbSender::Clock::time_point latestArrival_{};  ///< guarded by sampleMutex_

  /// The previous sample, for the vertical speed. Main thread only.
  double previousAltitude_ = 0;
  double previousSeconds_ = 0;

  mutable std::mutex statusMutex_;
  Status status_;  ///< guarded by statusMutex_
};
