// EfbOutputs: the sender of the EFB feeds and its thread. See EfbOutputs.h.
//
// One thread does all the network work of the feeds: it sends each stream
// when it is due (a schedule per stream, so the datagrams of one stream are
// evenly spaced whatever the simulator's timer does), and between sends
// waits on the announcement socket and the NMEA TCP sockets. Every socket
// is non-blocking for sends, so a target that is slow, missing or refusing
// costs one failed call and, at most once a minute, one log line.
#include "Tools/prepar3d_plugin/EfbOutputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "Core/Utility/Encoding/JSONParser.h"
#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Platform/Platform.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Tools/prepar3d_plugin/Gdl90.h"
#include "Tools/prepar3d_plugin/Nmea.h"
#include "Tools/prepar3d_plugin/XPlaneFeed.h"

using Core::kBaseLogError;
using Core::kBaseLogInfo;
using Core::kBaseLogWarning;
using EfbConfiguration::kFeedGdl90;
using EfbConfiguration::kFeedNmea;
using EfbConfiguration::kFeedXPlane;

namespace {

using Clock = EfbSender::Clock;

/// Places the feeds go to at most: apps, targets and broadcast addresses.
constexpr std::size_t kMostPlaces = 64;
// Sizes the array on the stack in refreshBroadcast; it is also the limit handed to the platform
// call that fills it.
constexpr std::size_t kMostBroadcastAddresses = 16;
// The client slots are a fixed array of this size, and serveUntil sizes its wait arrays from it,
// so both follow a change here.
constexpr std::size_t kMostNmeaClients = 8;
/// GDL90 goes to an app for this long after its last announcement.
constexpr auto kAppSilenceLimit = std::chrono::seconds(15);
/// A sample older than this is not sent: the simulator has stopped giving them.
constexpr auto kSampleLifetime = std::chrono::seconds(2);
// Counted for each place, not for each feed: see noteSendFailure.
constexpr auto kErrorLogInterval = std::chrono::seconds(60);
// Applies to targets that still have no address; a resolved one is not looked up again.
constexpr auto kResolveInterval = std::chrono::seconds(60);
// The broadcast places are rebuilt this often, so that addresses gained or lost while the feeds
// run are picked up.
constexpr auto kBroadcastRefreshInterval = std::chrono::seconds(30);
/// The sender looks at the stop flag at least this often.
constexpr int kLongestWaitMs = 50;

/// The ownship's 24-bit address in the GDL90 reports: a fixed figure, since
/// the simulated aircraft has no transponder of its own.
constexpr std::uint32_t kOwnshipAddress = 0xF0A7B1;
/// Emitter categories of traffic: an aircraft with an airline flight number
/// is taken for an airliner.
constexpr std::uint8_t kEmitterLight = 1;
constexpr std::uint8_t kEmitterLarge = 3;
/// Room for this many other aircraft is made up front.
constexpr std::size_t kExpectedTraffic = 64;
constexpr char kDeviceShortName[] = "Tarvik";
/// ForeFlight's "no serial number".
constexpr std::uint64_t kNoSerial = 0xFFFFFFFFFFFFFFFFull;

// Maps a single feed bit to its index in the count arrays, in the order of
// EfbCounters::kFeedNames. It must not get a combination of bits: anything but the first two lands
// on 2, the NMEA entry.
unsigned feedIndex(unsigned feed) { return feed == kFeedGdl90 ? 0 : feed == kFeedXPlane ? 1 : 2; }

const char* feedName(unsigned feed) { return feed == kFeedGdl90 ? "GDL90" : feed == kFeedXPlane ? "X-Plane" : "NMEA"; }

// The address is a number with the first part in its top byte, as the shifts show. Four parts of
// three digits with three dots make 15 characters, so 16 bytes hold the longest text and its zero.
std::string dotted(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                address & 0xFF);
  return text;
}

/// The time of day now, for a heartbeat without a sample.
double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------

constexpr char kConfigurationFileName[] = "TarvikBridge.json";
/// Names another configuration file (the stand-in's and the tests').
constexpr char kConfigurationVariable[] = "TARVIK_EFB_CONFIG";

std::filesystem::path configurationPath() {
  // An environment variable that is set but empty counts as not set, so the file beside the module
  // is used then.
  if (const char* path = Core::Platform::environmentValue(kConfigurationVariable); path != nullptr && *path != 0)
    return std::filesystem::path(path);
  return BridgePlatform::moduleFolder() / kConfigurationFileName;
}

// A checked cast: an object of another class gives null, which callers use to tell a group or a
// target object from a plain value.
BaseDictionary* asDictionary(BaseObject* object) {
  return Core::hasClass(object, LiteralString(BaseDictionary::className)) ? static_cast<BaseDictionary*>(object)
                                                                          : nullptr;
}

BaseArray* asArray(BaseObject* object) {
  return Core::hasClass(object, LiteralString(BaseArray::className)) ? static_cast<BaseArray*>(object) : nullptr;
}

/// A value of the file as the text its setting reads: a string as it is,
/// true and false as "on" and "off", a number as its plain text; the
/// targets' array as "host/feeds, host" (each a string or an object with
/// "host" and "feeds"). Nothing for a value of another kind.
std::optional<std::string> settingText(BaseObject* value) {
  // The length is passed along with the bytes, so a zero byte inside the string does not cut the
  // text short.
  if (BaseString* text = Core::asString(value)) return std::string(BaseString::bytesAt(text, 0), BaseString::length(text));
  if (BaseNumber* number = Core::asNumber(value)) {
    // A boolean is a BaseNumber too, so its kind has to be tested before the general number text
    // is made; otherwise true and false would not become "on" and "off".
    if (number->getKind() == NumberKind::Boolean) return std::string(number->boolValue() ? "on" : "off");
    BaseString* text = Core::stringValueOf(number, nullptr);
    return std::string(BaseString::bytesAt(text, 0), BaseString::length(text));
  }
  BaseArray* array = asArray(value);
  if (array == nullptr) return std::nullopt;
  // Builds the same list a user could write as one string: ["tablet", {"host": "cabin", "feeds":
  // "gdl90"}] becomes "tablet, cabin/gdl90". An empty array gives an empty text, which is still a
  // value and not the same as nothing.
  std::string list;
  for (uint32_t index = 0; index < BaseArray::count(array); ++index) {
    BaseObject* item = BaseArray::objectAtIndex(array, index);
    std::optional<std::string> entry;
    if (BaseDictionary* target = asDictionary(item)) {
      entry = settingText(BaseDictionary::objectForKey(target, "host"));
      const std::optional<std::string> feeds = settingText(BaseDictionary::objectForKey(target, "feeds"));
      // The feeds are optional: a target object with only a host adds just the host.
      if (entry && feeds) *entry += "/" + *feeds;
    } else {
      entry = settingText(item);
    }
    if (!entry || entry->empty()) return std::string("/");  // reads as a list that cannot be read
    if (!list.empty()) list += ", ";
    list += *entry;
  }
  return list;
}

/// The value at a key path ("gdl90.port") of the file's object, or null.
BaseObject* valueAtPath(BaseDictionary* root, const char* keyPath) {
  BaseObject* value = root;
  // Takes one key from the path on each pass. For "gdl90.port" the first pass looks up "gdl90" in
  // the root and cuts the path to "port"; the second finds no dot and returns what "port" gives. A
  // null on the way ends the loop.
  for (std::string_view path = keyPath; value != nullptr;) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    // A literal key must be a static text; this one is made from the path.
    value = BaseDictionary::objectForKey(asDictionary(value),
                                         BaseString::stringWithBytes(key.data(), static_cast<int64_t>(key.size())));
    if (dot == std::string_view::npos) return value;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

/// A key of the file as the log and the report show it: control bytes and
/// bytes outside ASCII as \xHH, so that a stray byte cannot break a line.
std::string printableKey(BaseObject* key) {
  BaseString* text = Core::asString(key);
  if (text == nullptr) return "?";
  std::string shown;
  const char* bytes = BaseString::bytesAt(text, 0);
  for (std::size_t i = 0; i < BaseString::length(text); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
    } else {
      // Four characters, such as \x09 for a tab, and the closing zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}

/// Adds the key paths of `object` (a group of the file at `prefix`, or the
/// file's root) that no setting reads to `unknownKeys`, in key order; a
/// group given as something other than an object adds a sentence to
/// `problems`, since none of its settings can be read from it.
void collectUnknownKeys(BaseDictionary* object, const std::string& prefix, const std::string& fileName,
                        std::vector<std::string>& unknownKeys, std::string& problems) {
  // Sorted order makes the same file give the same list of keys and the same problem text each
  // time.
  for (const BaseDictionary::Entry entry : BaseDictionary::enumerateSorted(object)) {
    // The path grows by one key at each level: "port" inside the group "gdl90" is "gdl90.port",
    // the form that keyKind judges and that the warning shows.
    const std::string path = (prefix.empty() ? "" : prefix + ".") + printableKey(entry.key);
    switch (EfbConfiguration::keyKind(path)) {
      case EfbConfiguration::KeyKind::setting:
        // "targets" is one setting to keyKind, so the field names inside its array would go
        // unnoticed without this extra look. A field "prot" in the second entry is reported as
        // targets[1].prot, counting from 0. Entries that are plain strings have no fields and are
        // passed over.
        if (path == "targets") {
          BaseArray* targets = asArray(entry.value);
          for (uint32_t index = 0; index < BaseArray::count(targets); ++index) {
            BaseDictionary* target = asDictionary(BaseArray::objectAtIndex(targets, index));
            if (target == nullptr) continue;
            for (const BaseDictionary::Entry field : BaseDictionary::enumerateSorted(target)) {
              const std::string key = printableKey(field.key);
              if (std::find(std::begin(EfbConfiguration::kTargetKeys), std::end(EfbConfiguration::kTargetKeys), key) ==
                  std::end(EfbConfiguration::kTargetKeys))
                unknownKeys.push_back("targets[" + std::to_string(index) + "]." + key);
            }
          }
        }
        break;
      case EfbConfiguration::KeyKind::group:
        if (BaseDictionary* group = asDictionary(entry.value)) {
          // Goes down with the group's own path as the prefix; both output lists are shared by all
          // levels, so the findings add up in place.
          collectUnknownKeys(group, path, fileName, unknownKeys, problems);
        } else {
          if (!problems.empty()) problems += ' ';
          problems += fileName + ": " + path + " is not an object ({...}); its settings keep their defaults.";
        }
        break;
      case EfbConfiguration::KeyKind::unknown:
        unknownKeys.push_back(path);
        break;
    }
  }
}

/// Applies the configuration file, when there is one. A file that cannot
/// be read, or is not one JSON object, adds a sentence to `problems` and
/// changes nothing; a setting of the wrong form adds its own. Keys that no
/// setting reads go to `unknownKeys` and change nothing.
void applyConfigurationFile(EfbConfiguration::Settings& settings, std::string& problems,
                            std::vector<std::string>& unknownKeys, std::string& fileName) {
  const std::filesystem::path path = configurationPath();
  std::error_code error;
  // No file is the ordinary case and no problem: the settings stay as they came in, and fileName
  // stays empty.
  if (!std::filesystem::exists(path, error)) return;
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only the standard name is shown as it is; a file named through the environment variable is
  // called "the configuration file" in the log and the report.
  fileName = kConfigurationFileName == path.filename() ? kConfigurationFileName : "the configuration file";
  BaseDictionary* root = nullptr;
  // A file that exists but could not be opened has its fail bit set and no end-of-file, so it
  // skips the parser and ends in the same message as malformed JSON.
  if (file.good() || file.eof()) {
    BaseString* text = BaseString::stringWithBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
    // The parser is autoreleased, so the caller needs a pool around this function; start opens one
    // just for the call.
    auto* parser = new (Core::AUTORELEASE) JSONParser::Parser(text, true, 0);
    BaseObject* value = nullptr;
    if (parser->scanDocument(&value)) root = asDictionary(value);
  }
  if (root == nullptr) {
    problems += fileName + " is not one JSON object (comments allowed); the defaults are used.";
    return;
  }
  // Runs before the settings are applied, so sentences about malformed groups come ahead of those
  // about single settings in `problems`.
  collectUnknownKeys(root, "", fileName, unknownKeys, problems);
  // applySettings asks for each setting by its key path. Nothing means the file does not give it;
  // otherwise `where` names the file and key, so that a complaint can point at the place, as in
  // "TarvikBridge.json: gdl90.port".
  EfbConfiguration::applySettings(
      settings,
      [&](const char*, const char* keyPath, std::string& where) -> std::optional<std::string> {
        BaseObject* value = valueAtPath(root, keyPath);
        if (value == nullptr) return std::nullopt;
        where = fileName + ": " + keyPath;
        // A value of a kind no setting takes reads as a text no setting accepts.
        return settingText(value).value_or(std::string("\x01"));
      },
      problems);
}

}  // namespace

// ---------------------------------------------------------------------------
// The sender's records
// ---------------------------------------------------------------------------

struct EfbSender::Place {
  // Apps come from announcements and go when silent, targets come from the settings and stay, and
  // broadcast places are replaced at each refresh.
  enum class Kind { app, target, broadcast };
  Kind kind = Kind::target;
  std::string label;
  std::uint32_t address = 0;
  // While this is false the address means nothing and sendToFeed passes the place over. Apps and
  // broadcast places are made with it true; only targets wait for a lookup.
  bool resolved = false;
  std::uint16_t port = 0;  ///< an app's GDL90 port
  // A set of feed bits; sendToFeed tests the one feed it sends against it.
  unsigned feeds = 0;
  Clock::time_point lastHeard{};
  Clock::time_point lastResolveAttempt{};
  Clock::time_point lastErrorLogged{};
  // Tells "not logged yet" apart from a default lastErrorLogged, which could lie less than a
  // minute back on a clock that has just started.
  bool errorLogged = false;
  /// An app that a configured target already serves at the same address
  /// and port: it is shown but not sent to twice.
  bool shadowed = false;
};

enum class StreamKind { heartbeat, ownship, ahrs, position, attitude, nmea, traffic };

// One schedule entry. `due` moves on by `period` from its own old value and not from the time of
// sending, so small delays do not add up.
struct EfbSender::Stream {
  StreamKind kind;
  unsigned feed;
  Clock::duration period;
  Clock::time_point due;
};

// A slot is free exactly when its socket is kNoSocket; whoever closes the socket has to set that
// value again.
struct EfbSender::NmeaClient {
  BridgePlatform::Socket socket = BridgePlatform::kNoSocket;
};

/// The datagrams of one sendDue, queued by sendToFeed and given to the
/// platform together: one system call for a round of every stream on
/// Linux. A datagram for several places is queued once and sent to each.
struct EfbSender::Batch {
  // Filling either limit is no error: sendToFeed flushes and goes on. The datagrams are fewer than
  // the sends because one datagram can serve many places.
  static constexpr std::size_t kMostDatagrams = 16;
  static constexpr std::size_t kMostSends = 64;
  /// Whose send it is: the place's index and the feed, for the counts and
  /// the failure report.
  struct Owner {
    // An index into places_, which holds only while that list is unchanged. sendDue forgets silent
    // apps before it queues anything and flushes before it returns, so no erase falls between
    // queueing and use.
    std::size_t placeIndex;
    unsigned feed;
  };
  // Full copies, since the senders reuse datagram_ for the next message while these wait. `sends`
  // points into them.
  EfbFeed::Datagram datagrams[kMostDatagrams];
  std::size_t datagramCount = 0;
  BridgePlatform::OutgoingDatagram sends[kMostSends];
  Owner owners[kMostSends];
  std::size_t sendCount = 0;
};

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

EfbSender::EfbSender(const EfbConfiguration::Settings& settings)
    : settings_(settings), nmeaClients_(new NmeaClient[kMostNmeaClients]), batch_(std::make_unique<Batch>()) {
  // Every addition to places_ checks against kMostPlaces, so the list does not reallocate after
  // this.
  places_.reserve(kMostPlaces);
  // Turns a rate into a period: 5 a second gives 200 ms. The rate is a divisor and must be at
  // least 1.
  const auto every = [](int ratePerSecond) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / ratePerSecond));
  };
  if (settings_.gdl90) {
    streams_.push_back({StreamKind::heartbeat, kFeedGdl90, every(1), {}});
    streams_.push_back({StreamKind::ownship, kFeedGdl90, every(settings_.ownshipRate), {}});
    streams_.push_back({StreamKind::ahrs, kFeedGdl90, every(5), {}});
  }
  if (settings_.xplane) {
    streams_.push_back({StreamKind::position, kFeedXPlane, every(settings_.positionRate), {}});
    streams_.push_back({StreamKind::attitude, kFeedXPlane, every(settings_.attitudeRate), {}});
  }
  if (settings_.nmea) streams_.push_back({StreamKind::nmea, kFeedNmea, every(1), {}});
  // One stream serves all three feeds, so its feed value is a combination of bits. sendStream
  // hands it to sendTraffic, which picks the feeds that are on; the combined value must not reach
  // sendToFeed or feedIndex as if it were one feed.
  if (settings_.gdl90 || settings_.xplane || settings_.nmea)
    streams_.push_back({StreamKind::traffic, kFeedGdl90 | kFeedXPlane | kFeedNmea, every(1), {}});
  traffic_.reserve(kExpectedTraffic);
  for (const EfbConfiguration::Target& target : settings_.targets) {
    if (places_.size() == kMostPlaces) break;
    Place place;
    place.kind = Place::Kind::target;
    place.label = target.host;
    place.feeds = target.feeds;
    places_.push_back(std::move(place));
  }
}

EfbSender::~EfbSender() {
  // The sockets are closed before the socket layer is stopped.
  BridgePlatform::closeSocket(sendSocket_);
  BridgePlatform::closeSocket(discoverySocket_);
  BridgePlatform::closeSocket(nmeaListener_);
  for (std::size_t i = 0; i < kMostNmeaClients; ++i) BridgePlatform::closeSocket(nmeaClients_[i].socket);
  // The send socket doubles as the mark that open succeeded: when open fails it has already
  // stopped the layer, or did not get it started, and a second stop would not match a start.
  if (sendSocket_ != BridgePlatform::kNoSocket) BridgePlatform::stopSocketLayer();
}

// Fails only without the socket layer or the send socket, which all feeds need. A port for
// announcements or for the NMEA server that cannot be had is logged, its socket goes back to
// kNoSocket, and the other outputs carry on.
bool EfbSender::open() {
  BaseAutoreleasePool pool;
  if (!BridgePlatform::startSocketLayer()) {
    BASE_LOG(kBaseLogError, "EfbSender::open", "EFB outputs: the socket layer cannot be started");
    return false;
  }
  sendSocket_ = BridgePlatform::openDatagramSocket(settings_.broadcast);
  if (sendSocket_ == BridgePlatform::kNoSocket) {
    BridgePlatform::stopSocketLayer();
    BASE_LOG(kBaseLogError, "EfbSender::open", "EFB outputs: no datagram socket (%d)", BridgePlatform::lastSocketError());
    return false;
  }
  if (settings_.gdl90 && settings_.discovery) {
    discoverySocket_ = BridgePlatform::openDatagramSocket(false);
    if (!BridgePlatform::bindDatagramToAnyAddress(discoverySocket_, settings_.discoveryPort)) {
      BASE_LOG(kBaseLogError, "EfbSender::open", "EFB outputs: cannot listen for apps on UDP port %d (%d)",
               static_cast<int>(settings_.discoveryPort), BridgePlatform::lastSocketError());
      BridgePlatform::closeSocket(discoverySocket_);
      discoverySocket_ = BridgePlatform::kNoSocket;
    }
  }
  if (settings_.nmea && settings_.nmeaServer) {
    nmeaListener_ = BridgePlatform::openStreamSocket();
    if (!BridgePlatform::bindToAnyAddress(nmeaListener_, settings_.nmeaPort) ||
        !BridgePlatform::listenWithBacklog(nmeaListener_, 4)) {
      BASE_LOG(kBaseLogError, "EfbSender::open", "EFB outputs: the NMEA server cannot listen on TCP port %d (%d)",
               static_cast<int>(settings_.nmeaPort), BridgePlatform::lastSocketError());
      BridgePlatform::closeSocket(nmeaListener_);
      nmeaListener_ = BridgePlatform::kNoSocket;
    }
  }
  const Clock::time_point now = Clock::now();
  // The places have to exist before the first sendDue, or its first round would have nowhere to
  // go.
  resolveTargets(now);
  refreshBroadcast(now);
  // Everything is due at once, so the first sendDue runs every stream; from then on each keeps its
  // own period.
  for (Stream& stream : streams_) stream.due = now;
  return true;
}

void EfbSender::setSample(const EfbFeed::AircraftSample& sample, Clock::time_point arrival) {
  // The sample and its arrival are stored without a lock: the sender belongs to one thread, and
  // EfbOutputs::run does the locking when it hands the sample over.
  sample_ = sample;
  sampleArrival_ = arrival;
  haveSample_ = true;
}

bool EfbSender::sampleIsCurrent(Clock::time_point now) const {
  // Age is counted from the arrival on the local clock, not from the sample's own UTC time, which
  // is the simulator's. A sample that arrived at 10.0 s still counts at 12.0 s and no longer at
  // 12.1 s.
  return haveSample_ && now - sampleArrival_ <= kSampleLifetime && EfbFeed::hasUsablePosition(sample_);
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

Clock::time_point EfbSender::sendDue(Clock::time_point now) {
  // Has to come before any queueing, since erasing a place shifts the indices that the batch
  // stores.
  forgetSilentApps(now);
  // The upper limit for the return value: even with no stream due soon, the caller is back within
  // 50 ms to look at the stop flag.
  Clock::time_point next = now + std::chrono::milliseconds(kLongestWaitMs);
  for (Stream& stream : streams_) {
    if (stream.due <= now) {
      sendStream(stream, now);
      stream.due += stream.period;
      // With a 200 ms period and a stream due at 1.0 s, a call at 1.05 s sets 1.2 s and keeps the
      // rhythm. A call at 1.5 s would leave 1.2 s in the past, so the next is set to 1.7 s and the
      // missed sends are dropped.
      if (stream.due <= now) stream.due = now + stream.period;  // fell behind: no burst to catch up
    }
    next = std::min(next, stream.due);
  }
  // Sends what all the streams of this round have queued. The indices in the batch refer to
  // places_ as it is now, so this must not move past the return.
  flushDatagrams(now);
  return next;
}

void EfbSender::sendStream(Stream& stream, Clock::time_point now) {
  // Decided once for the whole message, so that the heartbeat's time and its position flag rest on
  // the same answer.
  const bool current = sampleIsCurrent(now);
  // Without a current position only the heartbeat goes out, saying so:
  // no app ever sees a position of 0,0.
  if (!current && stream.kind != StreamKind::heartbeat) return;
  // Leaves before datagram_ is touched and before the shared sendToFeed at the end, since traffic
  // builds and sends several datagrams of its own.
  if (stream.kind == StreamKind::traffic) return sendTraffic(now);
  Gdl90::Message message;
  datagram_.clear();
  switch (stream.kind) {
    case StreamKind::heartbeat:
      Gdl90::encodeHeartbeat(message, current ? sample_.unixSeconds : wallClockSeconds(), current);
      Gdl90::appendFrame(datagram_, message);
      // Both frames travel in one datagram; the message buffer can be reused because appendFrame
      // has already written the heartbeat out.
      Gdl90::encodeForeFlightId(message, kNoSerial, kDeviceShortName, settings_.name);
      Gdl90::appendFrame(datagram_, message);
      break;
    case StreamKind::ownship:
      Gdl90::encodeOwnshipReport(message, sample_, kOwnshipAddress, settings_.callsign);
      Gdl90::appendFrame(datagram_, message);
      Gdl90::encodeOwnshipGeometricAltitude(message, sample_);
      Gdl90::appendFrame(datagram_, message);
      break;
    case StreamKind::ahrs:
      Gdl90::encodeForeFlightAhrs(message, sample_, std::nan(""));
      Gdl90::appendFrame(datagram_, message);
      break;
    case StreamKind::position:
      XPlaneFeed::encodePosition(datagram_, settings_.name, sample_);
      break;
    case StreamKind::attitude:
      XPlaneFeed::encodeAttitude(datagram_, settings_.name, sample_, settings_.attitudeForm);
      break;
    case StreamKind::nmea:
      // One sentence a datagram: some apps read a datagram as one line.
      Nmea::appendRecommendedMinimum(datagram_, sample_);
      // The first sentence is sent here and the second by the shared call after the switch.
      // Clearing in between does no harm, because the batch holds its own copy.
      sendToFeed(kFeedNmea, datagram_, now);
      sendToNmeaClients(datagram_);
      datagram_.clear();
      Nmea::appendFixData(datagram_, sample_);
      sendToNmeaClients(datagram_);
      break;
    case StreamKind::traffic:
      break;
  }
  sendToFeed(stream.feed, datagram_, now);
}

/// GDL90 traffic reports packed several to a datagram, one XTRAFFIC text and
/// one $PFLAA sentence a datagram, each feed only when it is on.
void EfbSender::sendTraffic(Clock::time_point now) {
  if (traffic_.empty()) return;
  if (settings_.gdl90) {
    Gdl90::Message message;
    datagram_.clear();
    for (const Traffic::Aircraft& aircraft : traffic_) {
      // The address is made from the object's id and given the ownship's, here and for the text
      // feeds below, so one aircraft carries the same address in every feed.
      Gdl90::encodeTrafficReport(message, aircraft.sample, Gdl90::trafficAddress(aircraft.objectId, kOwnshipAddress),
                                 aircraft.atcId, aircraft.flightNumber[0] != '\0' ? kEmitterLarge : kEmitterLight);
      // A stuffed frame is at most twice the message and its check, plus two flags.
      if (datagram_.size() + 2 * (message.size + 2) + 2 > EfbFeed::Datagram::kCapacity) {
        // Sends what has been packed so far. For a message of 28 bytes the test allows 2 * 30 + 2
        // = 62 bytes, so another frame is added while the datagram holds at most 1410 of its 1472.
        // Testing first matters, as an overflowed datagram would be dropped whole by sendToFeed.
        sendToFeed(kFeedGdl90, datagram_, now);
        datagram_.clear();
      }
      Gdl90::appendFrame(datagram_, message);
    }
    // The last, partly filled datagram; the loop only sends those that ran full.
    sendToFeed(kFeedGdl90, datagram_, now);
  }
  for (const Traffic::Aircraft& aircraft : traffic_) {
    const std::uint32_t address = Gdl90::trafficAddress(aircraft.objectId, kOwnshipAddress);
    if (settings_.xplane) {
      datagram_.clear();
      XPlaneFeed::encodeTraffic(datagram_, settings_.name, address, aircraft.sample, aircraft.atcId);
      sendToFeed(kFeedXPlane, datagram_, now);
    }
    if (settings_.nmea) {
      datagram_.clear();
      // Takes the ownship sample as well as the other aircraft's. sendStream lets traffic through
      // only with a current sample, so sample_ holds a usable position here.
      Nmea::appendTrafficReport(datagram_, sample_, aircraft.sample, address, aircraft.flightNumber[0] != '\0');
      sendToFeed(kFeedNmea, datagram_, now);
      sendToNmeaClients(datagram_);
    }
  }
  datagram_.clear();
}

void EfbSender::sendToFeed(unsigned feed, const EfbFeed::Datagram& datagram, Clock::time_point now) {
  // An overflowed datagram lacks its end, so it is dropped whole; it adds to neither the sent nor
  // the failed count.
  if (datagram.size() == 0 || datagram.overflowed()) return;
  Batch& batch = *batch_;
  const EfbFeed::Datagram* queued = nullptr;
  for (std::size_t index = 0; index < places_.size(); ++index) {
    const Place& place = places_[index];
    if ((place.feeds & feed) == 0 || !place.resolved || place.shadowed) continue;
    // An app gets the port it announced; targets and broadcast addresses get the configured port
    // of the feed.
    const std::uint16_t port = place.kind == Place::Kind::app ? place.port
                               : feed == kFeedGdl90           ? settings_.gdl90Port
                               : feed == kFeedXPlane          ? settings_.xplanePort
                                                              : settings_.nmeaPort;
    // Flushes when no send is left, or when this datagram still needs a slot and none is free.
    // With 20 places, three datagrams take 60 sends; the fourth gets 4 more, then the batch goes
    // out and the other 16 places follow in a new one.
    if (batch.sendCount == Batch::kMostSends || (queued == nullptr && batch.datagramCount == Batch::kMostDatagrams)) {
      flushDatagrams(now);
      // The flush has released the slot `queued` pointed to, so the datagram must be copied again
      // before the next send refers to it.
      queued = nullptr;
    }
    if (queued == nullptr) {
      // Copied on the first place that takes it, so a feed nobody receives costs no slot.
      batch.datagrams[batch.datagramCount] = datagram;
      queued = &batch.datagrams[batch.datagramCount++];
    }
    // Points at the batch's copy and not at the argument, which the caller is about to clear.
    // Result and error start at 0 and are read after the platform call.
    batch.sends[batch.sendCount] = {place.address, port, queued->bytes(), queued->size(), 0, 0};
    batch.owners[batch.sendCount++] = {index, feed};
  }
}

void EfbSender::flushDatagrams(Clock::time_point now) {
  Batch& batch = *batch_;
  BridgePlatform::sendDatagrams(sendSocket_, batch.sends, batch.sendCount);
  for (std::size_t i = 0; i < batch.sendCount; ++i) {
    const BridgePlatform::OutgoingDatagram& send = batch.sends[i];
    const Batch::Owner& owner = batch.owners[i];
    FeedCount& count = counts_[feedIndex(owner.feed)];
    // Only a send of the full length counts as sent; an error or a short result goes to the failed
    // count and the report.
    if (send.result == static_cast<std::ptrdiff_t>(send.byteCount)) {
      ++count.sent;
    } else {
      ++count.failed;
      noteSendFailure(places_[owner.placeIndex], owner.feed, send.port, send.error, now);
    }
  }
  // Empties the batch by its counts alone; the old contents are overwritten by later use.
  batch.sendCount = 0;
  batch.datagramCount = 0;
}

void EfbSender::sendToNmeaClients(const EfbFeed::Datagram& datagram) {
  for (std::size_t i = 0; i < kMostNmeaClients; ++i) {
    NmeaClient& client = nmeaClients_[i];
    if (client.socket == BridgePlatform::kNoSocket) continue;
    const std::ptrdiff_t sent = BridgePlatform::sendAvailable(
        client.socket, reinterpret_cast<const char*>(datagram.bytes()), datagram.size());
    // A client gets the whole datagram or is closed. Each success counts as one NMEA datagram, so
    // the NMEA total covers TCP clients as well as UDP places.
    if (sent == static_cast<std::ptrdiff_t>(datagram.size())) {
      ++counts_[feedIndex(kFeedNmea)].sent;
      continue;
    }
    // A client that cannot take two short lines a second is gone or stuck;
    // a sentence cut in half would confuse it anyway.
    ++counts_[feedIndex(kFeedNmea)].failed;
    BridgePlatform::closeSocket(client.socket);
    client.socket = BridgePlatform::kNoSocket;
  }
}

void EfbSender::noteSendFailure(Place& place, unsigned feed, std::uint16_t port, int error, Clock::time_point now) {
  // The limit belongs to the place: once one feed to it has failed, failures of its other feeds in
  // the next minute are neither logged nor put into lastErrorText_. They are still counted by
  // flushDatagrams.
  if (place.errorLogged && now - place.lastErrorLogged < kErrorLogInterval) return;
  place.errorLogged = true;
  place.lastErrorLogged = now;
  char text[160];
  std::snprintf(text, sizeof text, "sending %s to %s (%s:%u) failed (%d)", feedName(feed), place.label.c_str(),
                dotted(place.address).c_str(), static_cast<unsigned>(port), error);
  // Kept after later successes, so the status report shows the last logged failure and not the
  // present state.
  lastErrorText_ = text;
  BaseAutoreleasePool pool;
  BASE_LOG(kBaseLogWarning, "EfbSender::sendToFeed", "EFB outputs: %s; next report in a minute at most",
           static_cast<const char*>(text));
}

// ---------------------------------------------------------------------------
// Listening
// ---------------------------------------------------------------------------

void EfbSender::serveUntil(Clock::time_point deadline) {
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, a mere look at the sockets; a distant one is cut to 50 ms.
  const int timeoutMs = static_cast<int>(std::clamp<long long>(remaining, 0, kLongestWaitMs));
  BridgePlatform::Socket sockets[2 + kMostNmeaClients];
  bool readable[2 + kMostNmeaClients];
  // The positions are fixed: announcements, listener, then the client slots in order. A socket
  // that is not open keeps its place as kNoSocket, so that readable[2 + i] still belongs to slot
  // i.
  sockets[0] = discoverySocket_;
  sockets[1] = nmeaListener_;
  for (std::size_t i = 0; i < kMostNmeaClients; ++i) sockets[2 + i] = nmeaClients_[i].socket;
  // Covers both a timeout and a failed wait; `readable` is not looked at in either case.
  if (BridgePlatform::waitUntilAnyReadable(sockets, readable, std::size(sockets), timeoutMs) <= 0) return;
  const Clock::time_point now = Clock::now();
  if (readable[0]) takeAnnouncements(now);
  if (readable[1]) acceptNmeaClient();
  for (std::size_t i = 0; i < kMostNmeaClients; ++i)
    if (readable[2 + i]) serviceNmeaClient(nmeaClients_[i]);
}

void EfbSender::takeAnnouncements(Clock::time_point now) {
  char buffer[1500];
  // Bounded, so that a stream of announcements cannot hold up the sends; what is left over is
  // taken in the next round.
  for (int taken = 0; taken < 32; ++taken) {
    std::uint32_t address = 0;
    std::uint16_t senderPort = 0;
    const std::ptrdiff_t count =
        BridgePlatform::receiveDatagram(discoverySocket_, buffer, sizeof buffer, address, senderPort);
    if (count < 0) return;
    Gdl90::AppAnnouncement announcement;
    if (!Gdl90::parseAppAnnouncement(std::string_view(buffer, static_cast<std::size_t>(count)), announcement)) continue;
    lastAppHeard_ = now;
    // An app is known by address and port together: two apps on one device that listen on
    // different ports get a place each.
    const auto known = std::find_if(places_.begin(), places_.end(), [&](const Place& place) {
      return place.kind == Place::Kind::app && place.address == address && place.port == announcement.port;
    });
    if (known != places_.end()) {
      known->lastHeard = now;
      continue;
    }
    // Comes after the search, so a full list turns away new apps while those already in it are
    // still refreshed.
    if (places_.size() == kMostPlaces) continue;
    Place app;
    app.kind = Place::Kind::app;
    app.label = announcement.appName[0] != 0 ? announcement.appName : "an app";
    app.address = address;
    app.resolved = true;
    app.port = announcement.port;
    app.feeds = kFeedGdl90;
    app.lastHeard = now;
    // A target counts only if it is resolved, takes GDL90 and the app asks for the very port
    // targets are sent to. The app then stays in the list for the status report, and sendToFeed
    // skips it.
    for (const Place& place : places_)
      if (place.kind == Place::Kind::target && place.resolved && place.address == address &&
          (place.feeds & kFeedGdl90) != 0 && settings_.gdl90Port == announcement.port)
        app.shadowed = true;
    BaseAutoreleasePool pool;
    BASE_LOG(kBaseLogInfo, "EfbSender::takeAnnouncements", "EFB outputs: %s at %s asks for GDL90 on port %d",
             app.label.c_str(), dotted(address).c_str(), static_cast<int>(app.port));
    places_.push_back(std::move(app));
  }
}

void EfbSender::forgetSilentApps(Clock::time_point now) {
  for (auto place = places_.begin(); place != places_.end();) {
    // Targets and broadcast places do not expire. An app heard exactly 15 s ago is kept.
    if (place->kind != Place::Kind::app || now - place->lastHeard <= kAppSilenceLimit) {
      ++place;
      continue;
    }
    BaseAutoreleasePool pool;
    BASE_LOG(kBaseLogInfo, "EfbSender::forgetSilentApps", "EFB outputs: %s at %s not heard for 15 s; GDL90 to it stops",
             place->label.c_str(), dotted(place->address).c_str());
    // erase returns the element after the removed one, so the loop must not step forward here as
    // well.
    place = places_.erase(place);
  }
}

void EfbSender::acceptNmeaClient() {
  BridgePlatform::ClientAddress address;
  const BridgePlatform::Socket socket = BridgePlatform::acceptClient(nmeaListener_, address);
  if (socket == BridgePlatform::kNoSocket) return;
  // The accepted socket has to end in a slot or be closed; with all eight slots in use a ninth
  // client is closed at once.
  for (std::size_t i = 0; i < kMostNmeaClients; ++i) {
    if (nmeaClients_[i].socket != BridgePlatform::kNoSocket) continue;
    nmeaClients_[i].socket = socket;
    return;
  }
  BridgePlatform::closeSocket(socket);  // all taken
}

void EfbSender::serviceNmeaClient(NmeaClient& client) {
  // A reader of the feed has nothing to say; what it sends is read and
  // dropped, and its close ends the connection.
  char discard[256];
  // Takes at most 256 bytes a call; the rest leaves the socket readable for the next round.
  if (BridgePlatform::receiveBytes(client.socket, discard, sizeof discard) > 0) return;
  BridgePlatform::closeSocket(client.socket);
  client.socket = BridgePlatform::kNoSocket;
}

// ---------------------------------------------------------------------------
// Housekeeping
// ---------------------------------------------------------------------------

void EfbSender::keepHouse(Clock::time_point now) {
  // The rate is the growth since the last call, so it is a figure per second only because run
  // calls this once a second: totals of 120 and then 131 give 11.
  for (unsigned index = 0; index < 3; ++index) {
    rates_[index] = counts_[index].sent - countsAtLastSecond_[index];
    countsAtLastSecond_[index] = counts_[index].sent;
  }
  // Both refreshes may change places_. That is allowed here because run calls this after sendDue,
  // when the batch is empty.
  if (now - lastResolve_ >= kResolveInterval) resolveTargets(now);
  if (settings_.broadcast && now - lastBroadcastRefresh_ >= kBroadcastRefreshInterval) refreshBroadcast(now);
}

void EfbSender::resolveTargets(Clock::time_point now) {
  lastResolve_ = now;
  for (Place& place : places_) {
    // Skips what already has an address, so after the first success a target keeps it for the
    // sender's lifetime.
    if (place.kind != Place::Kind::target || place.resolved) continue;
    place.lastResolveAttempt = now;
    place.resolved = BridgePlatform::resolveIPv4(place.label.c_str(), place.address);
    if (place.resolved) continue;
    BaseAutoreleasePool pool;
    BASE_LOG(kBaseLogWarning, "EfbSender::resolveTargets", "EFB outputs: target %s has no address; trying again in a minute",
             place.label.c_str());
  }
}

void EfbSender::refreshBroadcast(Clock::time_point now) {
  lastBroadcastRefresh_ = now;
  if (!settings_.broadcast) return;
  // Old broadcast places go first, or every refresh would add the same addresses again. The list
  // changes order and size, so no index into it may be held across this call.
  places_.erase(std::remove_if(places_.begin(), places_.end(),
                               [](const Place& place) { return place.kind == Place::Kind::broadcast; }),
                places_.end());
  std::uint32_t addresses[kMostBroadcastAddresses];
  const std::size_t count = BridgePlatform::listBroadcastAddresses(addresses, kMostBroadcastAddresses);
  // Apps and targets already in the list keep their places; broadcast addresses take only what
  // room is left.
  for (std::size_t i = 0; i < count && places_.size() < kMostPlaces; ++i) {
    Place place;
    place.kind = Place::Kind::broadcast;
    place.label = "broadcast";
    place.address = addresses[i];
    place.resolved = true;
    place.feeds = settings_.broadcastFeeds;
    places_.push_back(std::move(place));
  }
}

// ---------------------------------------------------------------------------
// What the status report reads
// ---------------------------------------------------------------------------

const EfbSender::FeedCount& EfbSender::count(unsigned feed) const { return counts_[feedIndex(feed)]; }

// The figure from the last keepHouse, not a live one.
std::uint64_t EfbSender::ratePerSecond(unsigned feed) const { return rates_[feedIndex(feed)]; }

int EfbSender::nmeaClientCount() const {
  int count = 0;
  // Adds the comparison itself, 1 for a slot in use and 0 for a free one.
  for (std::size_t i = 0; i < kMostNmeaClients; ++i) count += nmeaClients_[i].socket != BridgePlatform::kNoSocket;
  return count;
}

// Makes copies, so that the result can be handed to another thread while the sender goes on
// changing its places.
std::vector<EfbSender::TargetView> EfbSender::targets(Clock::time_point now) const {
  std::vector<TargetView> views;
  for (const Place& place : places_) {
    TargetView view;
    view.label = place.label;
    // statusReport compares against these very words, so a change here has to be made there too.
    view.kind = place.kind == Place::Kind::app ? "app" : place.kind == Place::Kind::target ? "target" : "broadcast";
    view.address = place.address;
    // Filled for apps only; for the other kinds it is 0, as their port depends on the feed.
    view.port = place.port;
    view.feeds = place.feeds;
    view.resolved = place.resolved;
    // Left at its default for targets and broadcast places, which are not listened for.
    if (place.kind == Place::Kind::app) view.secondsSinceHeard = std::chrono::duration<double>(now - place.lastHeard).count();
    views.push_back(std::move(view));
  }
  return views;
}

// ---------------------------------------------------------------------------
// EfbOutputs: the thread
// ---------------------------------------------------------------------------

std::string EfbOutputs::start() {
  // Ends a sender that still runs; assigning to thread_ while it is joinable would terminate the
  // program.
  stop();
  EfbConfiguration::Settings settings;
  std::string problems;
  std::vector<std::string> unknownKeys;
  std::string fileName;
  {
    BaseAutoreleasePool pool;
    applyConfigurationFile(settings, problems, unknownKeys, fileName);
  }
  // Applied after the file, so a setting given in the environment wins over the same one in the
  // file.
  EfbConfiguration::applyEnvironment(settings, Core::Platform::environmentValue, problems);
  if (!problems.empty()) {
    BaseAutoreleasePool pool;
    BASE_LOG(kBaseLogError, "EfbOutputs::start", "EFB outputs: %s", problems.c_str());
  }
  std::string unknownKeyList;
  for (const std::string& key : unknownKeys) unknownKeyList += (unknownKeyList.empty() ? "\"" : ", \"") + key + "\"";
  if (!unknownKeyList.empty()) {
    BaseAutoreleasePool pool;
    BASE_LOG(kBaseLogWarning, "EfbOutputs::start", "EFB outputs: %s: unknown %s %s ignored", fileName.c_str(),
             unknownKeys.size() == 1 ? "key" : "keys", unknownKeyList.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    // A fresh status drops the counts, targets and last error of the run before. This happens
    // before the thread exists, so it cannot wipe out anything the new one publishes.
    status_ = Status{};
    status_.running = true;
    status_.settings = settings;
    if (!unknownKeyList.empty()) status_.unknownKeys = fileName + ": " + unknownKeyList;
    status_.startedAt = Clock::now();
  }
  // Must come before the thread is created, or a stop requested earlier would end its loop at
  // once.
  stopRequested_.store(false);
  try {
    // The thread owns its settings. They are moved only now, after status_ has taken its copy.
    thread_ = std::thread([this, settings = std::move(settings)]() mutable { run(std::move(settings)); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.running = false;
  }
  // Problems do not keep the feeds from starting; the text is returned for the caller as well as
  // logged, and it is empty when there were none.
  return problems.empty() ? problems : "EFB outputs: " + problems;
}

void EfbOutputs::requestStop() {
  // Only asks and does not wait. The loop sees the flag after its current wait, which is at most
  // 50 ms.
  stopRequested_.store(true);
  std::lock_guard<std::mutex> lock(statusMutex_);
  // publishStatus leaves `running` alone, so a last round of the thread cannot turn it on again.
  status_.running = false;
}

void EfbOutputs::stop() {
  // Makes a second stop, or one without a start, do nothing.
  if (!thread_.joinable()) return;
  requestStop();
  // The wait for the thread happens without statusMutex_, which the thread may need for a last
  // publishStatus.
  thread_.join();
}

void EfbOutputs::takeSample(const EfbFeed::AircraftSample& sample) {
  EfbFeed::AircraftSample handed = sample;
  // The vertical speed from the previous sample, when it is a recent one.
  const double elapsed = sample.unixSeconds - previousSeconds_;
  // From 100 m to 101 m in 0.5 s gives 2 m/s. A repeated or nearly simultaneous sample would
  // divide by almost nothing, and one after a gap or a jump back in time tells nothing about the
  // present climb, so both give NaN.
  handed.verticalSpeed = elapsed > 0.02 && elapsed <= 2.0 ? (sample.altitudeMsl - previousAltitude_) / elapsed : NAN;
  // Kept even when no speed came out, so the next sample has a fresh start. These two fields lie
  // outside the lock, so calls of this method must not overlap.
  previousAltitude_ = sample.altitudeMsl;
  previousSeconds_ = sample.unixSeconds;
  const Clock::time_point arrival = Clock::now();
  std::lock_guard<std::mutex> lock(sampleMutex_);
  latest_ = handed;
  latestArrival_ = arrival;
  // Tells the thread that there is something new; samples that arrive between two of its rounds
  // replace each other, and only the latest is sent.
  ++generation_;
}

void EfbOutputs::run(EfbConfiguration::Settings settings) {
  BaseAutoreleasePool threadPool;
  EfbSender sender(settings);
  if (!sender.open()) return;
  std::uint64_t seenGeneration = 0;
  Clock::time_point nextHousekeeping = Clock::now();
  std::vector<Traffic::Aircraft> traffic;
  traffic.reserve(kExpectedTraffic);
  while (!stopRequested_.load()) {
    {
      std::lock_guard<std::mutex> lock(sampleMutex_);
      // Passing on only new samples keeps the old arrival time in force, so a simulator that stops
      // giving them lets the sample go stale.
      if (generation_ != seenGeneration) {
        sender.setSample(latest_, latestArrival_);
        seenGeneration = generation_;
      }
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point nextSend = sender.sendDue(now);
    if (now >= nextHousekeeping) {
      sender.keepHouse(now);
      if (trafficTable_ != nullptr) {
        // Traffic is renewed with the housekeeping, once a second, which matches the period of the
        // traffic stream. The vector is reused from round to round.
        trafficTable_->copyInto(traffic);
        sender.setTraffic(traffic);
      }
      // After keepHouse, so that the published rates are those of the second just ended.
      publishStatus(sender, settings);
      nextHousekeeping += std::chrono::seconds(1);
      // As in sendDue, a late round sets the next one a full second ahead instead of running
      // several in a row.
      if (nextHousekeeping <= now) nextHousekeeping = now + std::chrono::seconds(1);
    }
    // Waits for whichever comes first and meanwhile serves the sockets. A readable socket ends the
    // wait early, which is harmless, since the loop then finds nothing due.
    sender.serveUntil(std::min(nextSend, nextHousekeeping));
  }
}

void EfbOutputs::publishStatus(const EfbSender& sender, const EfbConfiguration::Settings& settings) {
  // Built before the lock is taken, so that readers of the status are not held up by the copying
  // of names.
  std::vector<EfbSender::TargetView> targets = sender.targets(Clock::now());
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_.settings = settings;
  for (unsigned feed : {kFeedGdl90, kFeedXPlane, kFeedNmea}) {
    status_.rates[feedIndex(feed)] = sender.ratePerSecond(feed);
    status_.totals[feedIndex(feed)] = sender.count(feed).sent;
  }
  status_.targets = std::move(targets);
  status_.lastError = sender.lastError();
  status_.nmeaClients = sender.nmeaClientCount();
  status_.lastAppHeard = sender.lastAppHeard();
  status_.trafficCount = sender.trafficCount();
}

EfbOutputs::Overview EfbOutputs::overview() const {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(statusMutex_);
  Overview overview;
  overview.running = status_.running;
  overview.settings = status_.settings;
  overview.targets = status_.targets;
  overview.nmeaClients = status_.nmeaClients;
  overview.secondsRunning = std::chrono::duration<double>(now - status_.startedAt).count();
  // A default time point means that no app has been heard in this run; the figure then keeps its
  // default instead of the time since the clock began.
  if (status_.lastAppHeard != Clock::time_point{})
    overview.secondsSinceAnyAppHeard = std::chrono::duration<double>(now - status_.lastAppHeard).count();
  return overview;
}

void EfbOutputs::readCounters(TarvikEfbCounters& counters) const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  counters.running = status_.running ? 1 : 0;
  for (unsigned index = 0; index < 3; ++index) {
    counters.datagramsPerSecond[index] = status_.rates[index];
    counters.datagramsSent[index] = status_.totals[index];
  }
  // Cuts a longer text to 159 characters and always writes the closing zero, as the record
  // promises.
  std::snprintf(counters.lastSendError, sizeof counters.lastSendError, "%s", status_.lastError.c_str());
}

std::string EfbOutputs::statusReport() const {
  // Held to the end, so that all lines of the report describe the same published state.
  std::lock_guard<std::mutex> lock(statusMutex_);
  const Status& s = status_;
  std::string text = "Quorva Tarvik Bridge EFB outputs\n\n";
  if (!s.running) return text + "not running (start the bridge)\n";
  char line[200];
  const auto feedLine = [&](unsigned feed, bool on, const char* what) {
    if (!on) {
      std::snprintf(line, sizeof line, "%s: off\n", what);
    } else {
      std::snprintf(line, sizeof line, "%s: %llu datagrams/s, %llu sent\n", what,
                    static_cast<unsigned long long>(s.rates[feedIndex(feed)]),
                    static_cast<unsigned long long>(s.totals[feedIndex(feed)]));
    }
    text += line;
  };
  std::snprintf(line, sizeof line, "GDL90 (UDP %u)", static_cast<unsigned>(s.settings.gdl90Port));
  // `line` is copied into a string first because feedLine writes into the same buffer, and
  // snprintf must not read from the buffer it is writing.
  feedLine(kFeedGdl90, s.settings.gdl90, std::string(line).c_str());
  std::snprintf(line, sizeof line, "XGPS/XATT (UDP %u)", static_cast<unsigned>(s.settings.xplanePort));
  feedLine(kFeedXPlane, s.settings.xplane, std::string(line).c_str());
  std::snprintf(line, sizeof line, "NMEA (port %u%s)", static_cast<unsigned>(s.settings.nmeaPort),
                s.settings.nmeaServer ? ", TCP server on" : "");
  feedLine(kFeedNmea, s.settings.nmea, std::string(line).c_str());
  if (s.settings.nmeaServer) {
    std::snprintf(line, sizeof line, "NMEA TCP clients: %d\n", s.nmeaClients);
    text += line;
  }
  // A radius of 0 is how traffic is switched off.
  if (s.settings.trafficRadius > 0) {
    std::snprintf(line, sizeof line, "Traffic: %zu aircraft within %g nm\n", s.trafficCount,
                  s.settings.trafficRadius);
    text += line;
  } else {
    text += "Traffic: off\n";
  }
  // Both settings are needed, as in open, which listens for announcements only when the GDL90 feed
  // is on.
  text += s.settings.gdl90 && s.settings.discovery ? "Apps announcing themselves: listening\n"
                                                   : "Apps announcing themselves: not listening\n";
  text += s.settings.broadcast ? "Broadcast: " + EfbConfiguration::feedNames(s.settings.broadcastFeeds) + "\n"
                               : std::string("Broadcast: off\n");
  if (s.targets.empty()) text += "No apps heard, no targets\n";
  for (const EfbSender::TargetView& target : s.targets) {
    if (target.kind == "app") {
      std::snprintf(line, sizeof line, "App %s at %s:%u, heard %.0f s ago\n", target.label.c_str(),
                    dotted(target.address).c_str(), static_cast<unsigned>(target.port), target.secondsSinceHeard);
    } else if (target.kind == "target") {
      std::snprintf(line, sizeof line, "Target %s (%s): %s\n", target.label.c_str(),
                    target.resolved ? dotted(target.address).c_str() : "no address",
                    EfbConfiguration::feedNames(target.feeds).c_str());
    } else {
      std::snprintf(line, sizeof line, "Broadcast to %s\n", dotted(target.address).c_str());
    }
    text += line;
  }
  if (!s.unknownKeys.empty()) text += "Unknown keys (ignored): " + s.unknownKeys + "\n";
  text += "Last send error: " + (s.lastError.empty() ? std::string("none") : s.lastError) + "\n";
  return text;
}
