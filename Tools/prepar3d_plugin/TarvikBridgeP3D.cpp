// TarvikBridgeP3D: the bridge module that the simulator loads as an add-on.
//
// The simulator calls DLLStart after loading the module and DLLStop before
// unloading it; in between everything arrives through the dispatch routine
// and the 100 ms timer, all on the simulator's main thread. The timer asks
// for the user's aircraft, and each reply becomes the latest sample in one
// lockable dictionary. While the bridge is active a server thread accepts up
// to five navigation apps on TCP port 21778, each served by a communicator
// thread that answers every chunk containing "data" with the sample as
// compact JSON, and the service is advertised by DNS-SD. The simulator is
// reached only through SimConnectLayer.h, the operating system through
// BridgePlatform.h, and the DNS-SD library is bound at run time
// (DnsServiceInterface.h); the fixed values that others rely on are in
// BridgeService.h. Each sample also goes to the standard EFB feeds
// (EfbOutputs.h), which send from a thread of their own.
//
// The module's state is in four groups, each a struct that says which
// thread writes and which reads it: the simulator session, the sample store,
// the client server and the advertisement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/BaseScheduler.h"
#include "Core/Utility/Platform/Platform.h"
#include "Tools/prepar3d_plugin/BridgePlatform.h"
#include "Tools/prepar3d_plugin/BridgeService.h"
#include "Tools/prepar3d_plugin/ConnectionHelper.h"
#include "Tools/prepar3d_plugin/DnsServiceInterface.h"
#include "Tools/prepar3d_plugin/EfbOutputs.h"
#include "Tools/prepar3d_plugin/SimConnectLayer.h"
#include "Tools/prepar3d_plugin/Traffic.h"

using Core::AUTORELEASE;
using Core::BaseLogConfigureFromEnvironment;
using Core::BaseLogResetEnvironmentConfiguration;
using Core::EncodeCompact;
using Core::EncodeJSON;
using Core::appendFormat;
using Core::encodeToString;
using Core::kBaseLogDebug;
using Core::kBaseLogError;
using Core::kBaseLogInfo;
using Core::kBaseLogWarning;
using Core::now;
using Core::releaseLazySlotInstances;

namespace {

using BridgePlatform::Readiness;
using BridgePlatform::Socket;

// ---------------------------------------------------------------------------
// Texts and identifiers
// ---------------------------------------------------------------------------

using BridgeService::kMenuAircraftData;
using BridgeService::kMenuConnectApp;
using BridgeService::kMenuEfbOutputs;
using BridgeService::kMenuStartBridge;
using BridgeService::kMenuStatus;
using BridgeService::kMenuStopBridge;
using BridgeService::kMenuTitle;

constexpr char kClientName[] = "TarvikBridge";
/// Names the environment variables that switch logging on (TARVIK_LOG_LEVEL ...).
constexpr char kLogVariablePrefix[] = "TARVIK";
constexpr char kStartedText[] = "Quorva Tarvik Bridge started";
constexpr char kStoppedText[] = "Quorva Tarvik Bridge stopped";
constexpr char kVersionText[] = "2.0.0.1";

// The on-screen texts are passed with their size, terminating zero included.
static_assert(sizeof(kStartedText) == 29 && sizeof(kStoppedText) == 29);

/// Simulator event ids of the menu items and of the on-screen texts.
enum BridgeEventId : std::uint32_t {
  kEventMenu = 1,
  kEventStartBridge = 100,
  kEventStopBridge = 101,
  kEventStatus = 102,
  kEventAircraftData = 103,
  kEventEfbOutputs = 104,
  kEventConnectApp = 105,
  kEventStartedText = 200,
  kEventStoppedText = 201,
  kEventStatusText = 202,
  kEventAircraftDataText = 203,
  kEventEfbOutputsText = 204,
  kEventConnectAppText = 205,
};

constexpr std::uint32_t kMenuData = 0;
constexpr std::uint32_t kSampleDefinition = 0;
constexpr std::uint32_t kSampleRequest = 0;
constexpr std::uint32_t kUserAircraftRadius = 0;
constexpr std::uint32_t kTimerPeriodMs = 100;
constexpr float kTextSeconds = 5.0f;

// ---------------------------------------------------------------------------
// Data definition 0: the user's aircraft
// ---------------------------------------------------------------------------

struct SampleDatum {
  const char* datumName;
  const char* unitName;  ///< null: the datum is a text
  std::uint32_t datumType;
};

/// The datums in the order they are registered and packed into a reply.
constexpr SampleDatum kSampleDatums[] = {
    {"Title", nullptr, kSimConnectDatumString256},
    {"GPS Ground Speed", "meters per second", kSimConnectDatumFloat64},
    {"Airspeed True", "meters per second", kSimConnectDatumFloat64},
    {"GPS Ground True Track", "degrees", kSimConnectDatumFloat64},
    {"GPS Position Alt", "meters", kSimConnectDatumFloat64},
    {"Pressure Altitude", "meters", kSimConnectDatumFloat64},
    {"GPS Position Lat", "degrees latitude", kSimConnectDatumFloat64},
    {"GPS Position Lon", "degrees longitude", kSimConnectDatumFloat64},
    {"Plane Heading Degrees True", "degrees", kSimConnectDatumFloat64},
    {"Plane Pitch Degrees", "degrees", kSimConnectDatumFloat64},
    {"Plane Bank Degrees", "degrees", kSimConnectDatumFloat64},
    {"Acceleration Body X", "G Force", kSimConnectDatumFloat64},
    {"Acceleration World X", "G Force", kSimConnectDatumFloat64},
    {"Acceleration World Y", "G Force", kSimConnectDatumFloat64},
    {"Acceleration World Z", "G Force", kSimConnectDatumFloat64},
};

constexpr std::size_t kTitleByteCount = kSimConnectString256ByteCount;

constexpr std::size_t sampleRecordByteCount() {
  std::size_t byteCount = 0;
  for (const SampleDatum& datum : kSampleDatums)
    byteCount += datum.datumType == kSimConnectDatumString256 ? kTitleByteCount : sizeof(double);
  return byteCount;
}

/// Size of the packed reply record: the title, then fourteen doubles.
constexpr std::size_t kSampleRecordByteCount = sampleRecordByteCount();
static_assert(kSampleRecordByteCount == BridgeService::kSampleRecordByteCount);

/// The fourteen floats of a reply, in record order.
struct AircraftRecord {
  double groundSpeed, trueAirspeed, groundTrack, gpsAltitude, pressureAltitude, latitude, longitude, trueHeading,
      pitch, bank, bodyAccelerationX, worldAccelerationX, worldAccelerationY, worldAccelerationZ;
};
static_assert(sizeof(AircraftRecord) == kSampleRecordByteCount - kTitleByteCount);

// ---------------------------------------------------------------------------
// The client server: constants and the request protocol
// ---------------------------------------------------------------------------

using BridgeService::kClientSlotCount;
constexpr std::uint16_t kServerPort = BridgeService::kPort;
/// One receive takes at most this many bytes; a zero byte follows them.
constexpr std::size_t kReceiveByteCount = 99;
/// The reply text: compact JSON, then the end mark.
constexpr BaseEncodeFormat kReplyFormat = EncodeJSON | EncodeCompact;
static_assert(static_cast<std::uint32_t>(kReplyFormat) == 257);
using BridgeService::kReplyEnd;

/// How long a bridge thread waits for a socket before it looks at the stop
/// flag again: a stop is noticed within this time.
constexpr int kStopCheckMs = 50;
/// After a failed accept (no descriptor left, say) the server waits this
/// long before it tries again, instead of spinning on a listening socket
/// that stays ready.
constexpr int kAcceptBackOffMs = 100;
/// A client that has asked for no sample for this long loses its slot when
/// another client is waiting for one: five silent connections must not lock
/// every app out. Apps ask several times a second.
constexpr auto kIdleClientTimeout = std::chrono::seconds(30);
/// How many lines of one kind a thread logs per second at most; the rest
/// are counted and their number logged once.
constexpr int kRepeatedLinesPerSecond = 5;
/// How long DLLStop and a restart wait for the threads of a stopped bridge
/// before they say so; they go on waiting, since a thread that outlived the
/// module would run unmapped code.
constexpr auto kThreadEndTimeout = std::chrono::seconds(3);

using SteadyClock = std::chrono::steady_clock;

/// Lets at most a few lines of one kind through per second. A line held
/// back is counted, and the count is handed to the first line let through
/// in a later second (or taken at the end), so the log says how many went
/// unwritten. One thread uses one budget.
class LineBudget {
 public:
  explicit LineBudget(int linesPerSecond) : linesPerSecond_(linesPerSecond) {}

  /// Whether a line may be logged now; `heldBack` receives the number of
  /// lines held back before it (0 when none).
  bool take(std::int32_t& heldBack) {
    const SteadyClock::time_point now = SteadyClock::now();
    heldBack = 0;
    if (!started_ || now - windowStart_ >= std::chrono::seconds(1)) {
      started_ = true;
      windowStart_ = now;
      usedInWindow_ = 0;
      heldBack = std::exchange(heldBack_, 0);
    }
    if (usedInWindow_ < linesPerSecond_) {
      ++usedInWindow_;
      return true;
    }
    ++heldBack_;
    return false;
  }

  /// The lines held back since the last one let through; resets the count.
  std::int32_t takeHeldBack() { return std::exchange(heldBack_, 0); }

 private:
  int linesPerSecond_;
  bool started_ = false;
  SteadyClock::time_point windowStart_{};
  int usedInWindow_ = 0;
  std::int32_t heldBack_ = 0;
};

/// Milliseconds on the steady clock, for times kept in atomics.
std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

/// A copy of outside text (an aircraft title, a name the DNS-SD library
/// gives) that is safe in a log line: each control byte becomes \xHH, so
/// the text can neither break the line nor reach a terminal as an escape
/// sequence. Autoreleased.
BaseString* printableText(const char* bytes, std::size_t byteCount) {
  BaseMutableString* text = new (AUTORELEASE) BaseMutableString();
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::size_t plainFrom = 0;
  for (std::size_t at = 0; at < byteCount; ++at) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    BaseMutableString::appendBytes(text, bytes + plainFrom, static_cast<std::int64_t>(at - plainFrom));
    const char escaped[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
    BaseMutableString::appendBytes(text, escaped, 4);
    plainFrom = at + 1;
  }
  BaseMutableString::appendBytes(text, bytes + plainFrom, static_cast<std::int64_t>(byteCount - plainFrom));
  return text;
}

BaseString* printableText(const char* zeroTerminated) {
  return zeroTerminated == nullptr ? BaseString::stringWithLiteral("") : printableText(zeroTerminated, std::strlen(zeroTerminated));
}

enum class ChunkKind { dataRequest, trafficRequest, dataAndTrafficRequest, diagnoseRequest, lineEnd, unknownCommand };

/// A chunk that contains "data" anywhere (so also {"cmd"="data"}) asks for
/// the sample, one that contains "traffic" for the other aircraft, one with
/// both words for both (the sample's reply first); else one that contains
/// "diagnose" asks for the connection helper's text (answered only on the
/// loopback address); else one that contains a line end is ignored; else it
/// is an unknown command. Each chunk is judged alone.
ChunkKind judgeChunk(std::string_view chunk) {
  const bool traffic = chunk.find("traffic") != std::string_view::npos;
  if (chunk.find("data") != std::string_view::npos)
    return traffic ? ChunkKind::dataAndTrafficRequest : ChunkKind::dataRequest;
  if (traffic) return ChunkKind::trafficRequest;
  if (chunk.find(BridgeService::kDiagnoseWord) != std::string_view::npos) return ChunkKind::diagnoseRequest;
  if (chunk.find("\r\n") != std::string_view::npos) return ChunkKind::lineEnd;
  return ChunkKind::unknownCommand;
}

// ---------------------------------------------------------------------------
// Module-wide state
//
// One bridge per loaded module, in four groups by the threads that use them.
// What more than one thread touches without a lock is atomic; the sample
// store is guarded by the sample dictionary's own recursive lock.
// ---------------------------------------------------------------------------

/// The simulator session. Main thread only: the entry points, the dispatch
/// routine and the timer write and read it. The active flag is atomic as
/// the bridge's other flags are.
struct SimulatorSession {
  SimConnectHandle connection = nullptr;
  std::uint32_t timerId = 0;
  std::atomic<bool> bridgeActive{false};
};

/// The sample store. DLLStart makes the dictionary and DLLStop releases it,
/// on the main thread; between them the main thread writes samples
/// (OnRecvSimObjectDataBtype) and reads them (the data report), and the
/// communicator threads read them (sendReply), every access under the
/// dictionary's lock. The reply cache and the generations are guarded by the
/// same lock.
///
/// A sample lasts a tenth of a second while apps may ask far more often, so
/// the first request after a new sample makes the reply text and the others
/// share it: the lock is then held for a retain instead of an encoding, and
/// five clients do not queue behind each other's encodings.
struct SampleStore {
  BaseRef<BaseDictionary> dictionary;     ///< from DLLStart to DLLStop
  BaseRef<BaseString> replyCache;         ///< or null
  std::uint64_t generation = 0;           ///< counts stored samples
  std::uint64_t replyCacheGeneration = 0; ///< the sample replyCache was made from
};

/// One client of the server. A free slot is written only by the server
/// thread; a slot in use belongs to its communicator thread, which frees it
/// as its last step. The status report reads the slots from the main thread
/// as they are, so every field it reads is atomic; the address is stored
/// before the in-use flag, so a slot seen in use shows its own client.
struct ClientSlot {
  std::atomic<bool> inUse{false};
  std::atomic<Socket> socket{BridgePlatform::kNoSocket};
  std::atomic<std::uint16_t> family{0};
  std::atomic<std::uint16_t> port{0};      ///< network byte order
  std::atomic<std::uint32_t> address{0};   ///< network byte order
  /// When the client last asked for a sample (or was accepted), in
  /// steadyMilliseconds: written by the communicator thread, read by the
  /// server thread when another client waits.
  std::atomic<std::int64_t> lastRequestMs{0};
  /// Set by the server thread: the client has been idle too long while
  /// another waits; its communicator thread closes it.
  std::atomic<bool> evictRequested{false};
  /// The communicator thread (its id and handle). Server thread only.
  std::thread communicator;
  /// The slot's previous communicator thread, which freed the slot and is
  /// ending when the slot is taken again: the server thread joins it once
  /// no connection waits, at the slot's next reuse, or before it ends
  /// itself, never on the way of a new client to its first reply.
  std::thread retired;
};

/// The client server. The main thread resets the flags and counters and
/// starts the server thread (StartBridge), sets the stop flag (StopBridge),
/// and waits for and joins the server thread (awaitBridgeThreads); the
/// server and communicator threads share the flags, the counter and the
/// selected slot index without a lock, hence atomic. The server thread of
/// the current or last run ends only after every communicator thread it
/// started has ended, and sets serverThreadEnded as its last step, so the
/// main thread can wait for the whole bridge with a bound and then join.
struct ClientServer {
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> connectionPending{false};
  std::atomic<std::int32_t> connectedClientCount{0};
  std::atomic<std::int32_t> selectedSlotIndex{0};
  ClientSlot slots[kClientSlotCount];
  std::thread serverThread;  ///< main thread only
  std::atomic<bool> serverThreadEnded{true};
  /// Wakes the server thread when a communicator thread frees its slot
  /// while all five were taken; the mutex guards nothing else.
  std::mutex slotFreedMutex;
  std::condition_variable slotFreed;
};

/// The advertisement. Main thread only (StartBridge registers, StopBridge
/// withdraws). The registration of the current run is null while there is
/// none. The TXT record is built in storage of our own rather than the
/// library's: the library's buffer would need an eighth function to be
/// freed, and every start would lose one.
struct Advertisement {
  DnsService::ServiceRef serviceRef = nullptr;
  DnsService::TxtRecord txtRecord{};
  alignas(8) unsigned char txtStorage[256];
};

/// The EFB feeds: started and stopped with the bridge, fed each sample, all
/// from the main thread.
EfbOutputs gEfbOutputs;

/// The other aircraft (Traffic.h) and when they were last asked for, on the
/// main thread's steady clock.
Traffic::TrafficTable gTraffic;
double gTrafficRequestedAt = -Traffic::kRequestPeriodSeconds;
std::uint32_t gTrafficRadius = 0;  ///< metres; 0: traffic is off
bool gTrafficDefined = false;      ///< the traffic definition was added on this connection

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SimulatorSession gSession;
SampleStore gSamples;
ClientServer gServer;
Advertisement gAdvertisement;

// ---------------------------------------------------------------------------
// DNS-SD binding
//
// The library is loaded by name when DLLStart first runs, not while the
// module is being loaded: on Windows the module's static initialisation runs
// inside DllMain, under the loader lock, where loading a library is unsafe.
// Each function is
// looked up on its first use and remembered; one that is not found is looked
// up again next time. While the library or a function is missing, the calls
// below answer as a library whose service does not run.
//
// The library stays loaded when the module is unloaded: Avahi's, and the
// D-Bus library under it, keep process-wide state beyond their last
// registration (caches, thread-local slots with destructors), which must not
// outlive their code. A second load of the module finds it loaded.
// ---------------------------------------------------------------------------

void* gDnsServiceLibrary = nullptr;  ///< main thread only

void loadDnsServiceLibrary() {
  if (gDnsServiceLibrary == nullptr)
    gDnsServiceLibrary = Core::Platform::loadLibrary(BridgePlatform::kDnsServiceLibraryName);
}

/// One function of the library, called like the function itself. The first
/// call looks it up; while the library or the name is missing a call answers
/// as a library whose service does not run: `kWhenMissing` when one is
/// given, else zero, null or nothing. Main thread only.
template <class Function, auto... kWhenMissing>
class BoundFunction {
 public:
  explicit constexpr BoundFunction(const char* name) : name_(name) {}

  template <class... Args>
  std::invoke_result_t<Function, Args...> operator()(Args&&... args) {
    using Result = std::invoke_result_t<Function, Args...>;
    const Function function = get();
    if constexpr (std::is_void_v<Result>) {
      if (function != nullptr) function(std::forward<Args>(args)...);
    } else {
      if (function == nullptr) return Result{kWhenMissing...};
      return function(std::forward<Args>(args)...);
    }
  }

 private:
  /// The function, or null while the library or the name is missing; one
  /// not found is looked up again next time.
  Function get() {
    if (address_ == nullptr) address_ = Core::Platform::findFunction(gDnsServiceLibrary, name_);
    return reinterpret_cast<Function>(address_);
  }

  const char* name_;
  void* address_ = nullptr;
};

BoundFunction<DnsService::RegisterFunction, DnsService::kErrorServiceNotRunning> DNSServiceRegister{
    "DNSServiceRegister"};
BoundFunction<DnsService::DeallocateFunction> DNSServiceRefDeallocate{"DNSServiceRefDeallocate"};
BoundFunction<DnsService::TxtCreateFunction> TXTRecordCreate{"TXTRecordCreate"};
BoundFunction<DnsService::TxtSetValueFunction, DnsService::kErrorServiceNotRunning> TXTRecordSetValue{
    "TXTRecordSetValue"};
BoundFunction<DnsService::TxtContainsKeyFunction> TXTRecordContainsKey{"TXTRecordContainsKey"};
BoundFunction<DnsService::TxtGetLengthFunction> TXTRecordGetLength{"TXTRecordGetLength"};
BoundFunction<DnsService::TxtGetBytesFunction> TXTRecordGetBytesPtr{"TXTRecordGetBytesPtr"};

// ---------------------------------------------------------------------------
// Service advertisement
// ---------------------------------------------------------------------------

using BridgeService::kServiceName;
using BridgeService::kServiceType;

/// One entry of the TXT record: a key and its value, whose length is the
/// value's byte count.
struct TxtEntry {
  const char* key;
  std::string_view value;
};

/// The TXT record's entries, in the order they are added.
constexpr TxtEntry kTxtEntries[] = {{"txtvers", "1"}, {"qtotal", "1"}, {"priority", "30"}};

/// The port in network byte order, whatever the host's order.
std::uint16_t networkOrder(std::uint16_t port) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void TARVIK_DNSSD_CALL reg_reply(DnsService::ServiceRef, DnsService::Flags flags, DnsService::ErrorCode errorCode,
                                 const char* name, const char* serviceType, const char* domain, void*) {
  BaseAutoreleasePool pool;  // the library may call from a thread of its own
  BASE_LOG(kBaseLogDebug, "reg_reply", "Got a reply for Bonjour service %s.%s%s: ", printableText(name),
           printableText(serviceType), printableText(domain));
  if (errorCode == DnsService::kNoError && (flags & DnsService::kFlagsAdd) != 0)
    BASE_LOG(kBaseLogDebug, "reg_reply", "Bridge now registered and active");
  else if (errorCode == DnsService::kNoError)
    BASE_LOG(kBaseLogDebug, "reg_reply", "Bridge registration removed");
  else if (errorCode == DnsService::kErrorNameConflict)
    BASE_LOG(kBaseLogDebug, "reg_reply", "Name in use, bridge will not run");
  else
    BASE_LOG(kBaseLogDebug, "reg_reply", "Bonjour Error. Bridge may have stopped %d", errorCode);
}

/// Builds the TXT record and registers the service. Every failure is logged
/// and otherwise ignored: the server runs with or without advertisement.
void RegisterBonjourService() {
  DnsService::TxtRecord& txtRecord = gAdvertisement.txtRecord;
  TXTRecordCreate(&txtRecord, static_cast<std::uint16_t>(sizeof gAdvertisement.txtStorage), gAdvertisement.txtStorage);
  for (const TxtEntry& entry : kTxtEntries) {
    const DnsService::ErrorCode result =
        TXTRecordSetValue(&txtRecord, entry.key, static_cast<std::uint8_t>(entry.value.size()), entry.value.data());
    if (result != DnsService::kNoError)
      BASE_LOG(kBaseLogError, "RegisterBonjourService", "error adding %s TXT to bonjour service (%d)", entry.key,
               result);
  }
  if (BASE_LOG_ENABLED(kBaseLogDebug)) {
    const int found = TXTRecordContainsKey(TXTRecordGetLength(&txtRecord), TXTRecordGetBytesPtr(&txtRecord), "txtvers");
    BASE_LOG(kBaseLogDebug, "RegisterBonjourService", "txt record value : %d", found);
  }
  DnsService::ServiceRef& serviceRef = gAdvertisement.serviceRef;
  serviceRef = nullptr;
  const DnsService::ErrorCode result =
      DNSServiceRegister(&serviceRef, 0, 0, kServiceName, kServiceType, nullptr, nullptr, networkOrder(kServerPort),
                         TXTRecordGetLength(&txtRecord), TXTRecordGetBytesPtr(&txtRecord), reg_reply, nullptr);
  if (result != DnsService::kNoError) {
    serviceRef = nullptr;  // a failed registration leaves nothing to withdraw
    BASE_LOG(kBaseLogError, "RegisterBonjourService",
             "error registering service with Bonjour. Bridge not running (%d)", result);
  }
}

/// Withdraws the registration of the current run, if any.
void WithdrawBonjourService() {
  if (gAdvertisement.serviceRef == nullptr) return;
  DNSServiceRefDeallocate(gAdvertisement.serviceRef);
  gAdvertisement.serviceRef = nullptr;
}

// ---------------------------------------------------------------------------
// The connection helper's facts
// ---------------------------------------------------------------------------

/// The four bytes of an address in network byte order, first to last.
std::uint32_t hostOrder(std::uint32_t networkOrder) {
  unsigned char bytes[4];
  std::memcpy(bytes, &networkOrder, sizeof bytes);
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

/// A client on this computer's loopback network (127/8): only such a client
/// may read the helper's text, which names the addresses and the clients.
bool isLoopbackClient(const ClientSlot& slot) { return hostOrder(slot.address.load()) >> 24 == 127; }

/// What the helper's text is made from, as it is now: the interfaces, the
/// feeds' overview, and the clients in their slots except the one at
/// `askingSlot` (the client that asks is not news to itself; -1 for none).
/// Any thread: everything read here is atomic or under its own lock.
ConnectionHelper::Facts connectionFacts(int askingSlot) {
  ConnectionHelper::Facts facts;
  facts.bridgeActive = gSession.bridgeActive.load();
  BridgePlatform::InterfaceAddress addresses[32];
  const std::size_t addressCount = BridgePlatform::listInterfaceAddresses(addresses, std::size(addresses));
  facts.interfaces.assign(addresses, addresses + addressCount);
  facts.jsonPort = kServerPort;
  const EfbOutputs::Overview overview = gEfbOutputs.overview();
  facts.feedsRunning = overview.running;
  facts.settings = overview.settings;
  facts.secondsRunning = overview.secondsRunning;
  facts.secondsSinceAnyAppHeard = overview.secondsSinceAnyAppHeard;
  facts.nmeaClients = overview.nmeaClients;
  for (const EfbSender::TargetView& target : overview.targets)
    if (target.kind == "app")
      facts.apps.push_back({target.label, target.address, target.port, target.secondsSinceHeard});
  for (int index = 0; index < kClientSlotCount; ++index)
    if (index != askingSlot && gServer.slots[index].inUse.load())
      facts.clients.push_back(hostOrder(gServer.slots[index].address.load()));
  return facts;
}

// ---------------------------------------------------------------------------
// Communicator threads
// ---------------------------------------------------------------------------

/// Gives all the bytes to the socket, waiting while its buffer is full. False
/// when the connection is gone, or the bridge stops while the client does not
/// read: a reply is never cut short otherwise, since a truncated JSON text is
/// corrupted data to the app.
bool sendWhole(Socket socket, const char* bytes, std::size_t byteCount) {
  std::size_t sentCount = 0;
  while (sentCount < byteCount) {
    const std::ptrdiff_t count = BridgePlatform::sendAvailable(socket, bytes + sentCount, byteCount - sentCount);
    if (count < 0) return false;
    sentCount += static_cast<std::size_t>(count);
    if (count > 0) continue;
    const Readiness readiness = BridgePlatform::waitUntilWritable(socket, kStopCheckMs);
    if (readiness == Readiness::failed) return false;
    if (readiness == Readiness::timedOut && gServer.stopRequested.load()) return false;
  }
  return true;
}

/// The reply to a data request: the sample as compact JSON and the end mark,
/// made under the dictionary's lock so that it holds one whole sample, then
/// sent as one block. Its strings go with the request's own pool, so a
/// client served for hours costs no memory.
void sendReply(Socket socket) {
  BaseAutoreleasePool requestPool;
  BaseString* replyText;
  {
    BaseCollectionLock guard(gSamples.dictionary.get());
    if (!gSamples.replyCache || gSamples.replyCacheGeneration != gSamples.generation) {
      BaseString* fresh = BaseString::stringByAppendingString(encodeToString(gSamples.dictionary.get(), kReplyFormat),
                                                              BaseString::stringWithLiteral(kReplyEnd));
      gSamples.replyCache = BaseRef<BaseString>::share(fresh);
      gSamples.replyCacheGeneration = gSamples.generation;
    }
    // Our own reference: the text lives through the send even when a newer
    // sample replaces it in the cache meanwhile.
    replyText = BaseObject::retainAutorelease(gSamples.replyCache.get());
  }
  BASE_LOG(kBaseLogDebug, "CommunicatorThread", "BUFFER: %S", replyText);
  sendWhole(socket, BaseString::bytesAt(replyText, 0), BaseString::length(replyText));
}

/// The "traffic" reply: the other aircraft as a compact JSON array, then the
/// reply end.
void sendTrafficReply(Socket socket) {
  const std::string reply = Traffic::trafficJson(gTraffic.snapshot()) + kReplyEnd;
  sendWhole(socket, reply.data(), reply.size());
}

/// The "diagnose" reply: the connection helper's text, then the reply end.
/// The asking client is left out of the clients it names.
void sendDiagnoseReply(Socket socket, const ClientSlot& slot) {
  const int slotIndex = static_cast<int>(&slot - gServer.slots);
  const std::string reply = ConnectionHelper::helpText(connectionFacts(slotIndex)) + kReplyEnd;
  sendWhole(socket, reply.data(), reply.size());
}

enum class ClientEnd { closed, forced, idle };

/// Logs the Part's line for a chunk that is no command, a few times a second
/// at most: one client cannot write the log as fast as it can send.
void logUnknownCommand(LineBudget& budget) {
  std::int32_t heldBack = 0;
  if (!budget.take(heldBack)) return;
  if (heldBack != 0)
    BASE_LOG(kBaseLogError, "CommunicatorThread", "recived unknown cmd: %d more not logged", heldBack);
  BASE_LOG(kBaseLogError, "CommunicatorThread", "recived unknown cmd");
}

/// Why serving stops between two chunks, if it does: the bridge stops, or
/// the server took the slot of this idle client for a waiting one.
std::optional<ClientEnd> endRequested(const ClientSlot& slot) {
  if (gServer.stopRequested.load()) return ClientEnd::forced;
  if (slot.evictRequested.load()) return ClientEnd::idle;
  return std::nullopt;
}

/// Receives and answers chunks until the client leaves, the bridge stops or
/// the slot is taken for a waiting client.
ClientEnd serveClient(ClientSlot& slot, Socket socket, LineBudget& unknownCommandLines) {
  char buffer[kReceiveByteCount + 1] = {};
  for (;;) {
    // Waiting with a timeout rather than in the receive itself lets a
    // stopping bridge end this thread while the client is silent.
    if (BridgePlatform::waitUntilReadable(socket, kStopCheckMs) == Readiness::timedOut) {
      if (const auto end = endRequested(slot)) return *end;
      continue;
    }
    const std::ptrdiff_t count = BridgePlatform::receiveBytes(socket, buffer, kReceiveByteCount);
    if (count == 0) {
      BASE_LOG(kBaseLogDebug, "CommunicatorThread", "Socket closed");
      return ClientEnd::closed;
    }
    if (count < 0) {
      BASE_LOG(kBaseLogError, "CommunicatorThread", "recv failed: %d", BridgePlatform::lastSocketError());
      return ClientEnd::closed;
    }
    buffer[count] = 0;
    switch (const ChunkKind kind = judgeChunk(std::string_view(buffer, static_cast<std::size_t>(count)))) {
      case ChunkKind::dataRequest:
        slot.lastRequestMs.store(steadyMilliseconds());
        sendReply(socket);
        break;
      case ChunkKind::trafficRequest:
      case ChunkKind::dataAndTrafficRequest:
        slot.lastRequestMs.store(steadyMilliseconds());
        if (kind == ChunkKind::dataAndTrafficRequest) sendReply(socket);
        sendTrafficReply(socket);
        break;
      case ChunkKind::diagnoseRequest:
        if (!isLoopbackClient(slot)) {  // a client elsewhere gets what any unknown command gets
          logUnknownCommand(unknownCommandLines);
          break;
        }
        slot.lastRequestMs.store(steadyMilliseconds());
        sendDiagnoseReply(socket, slot);
        break;
      case ChunkKind::lineEnd:
        break;
      case ChunkKind::unknownCommand:
        logUnknownCommand(unknownCommandLines);
        break;
    }
    buffer[0] = 0;
    if (const auto end = endRequested(slot)) return *end;
  }
}

/// The body of a communicator thread: finds its slot through the selected
/// slot index, hands the pending flag back to the server, serves the client
/// and frees the slot.
int CommunicatorThread() {
  BaseAutoreleasePool threadPool;
  BASE_LOG(kBaseLogDebug, "CommunicatorThread", "Starting receiver thread");
  const std::int32_t slotIndex = gServer.selectedSlotIndex.load();
  ClientSlot& slot = gServer.slots[slotIndex];
  const Socket socket = slot.socket.load();
  gServer.connectionPending.store(false);
  LineBudget unknownCommandLines(kRepeatedLinesPerSecond);
  const ClientEnd end =
      gServer.stopRequested.load() ? ClientEnd::forced : serveClient(slot, socket, unknownCommandLines);
  if (const std::int32_t heldBack = unknownCommandLines.takeHeldBack(); heldBack != 0)
    BASE_LOG(kBaseLogError, "CommunicatorThread", "recived unknown cmd: %d more not logged", heldBack);
  if (end == ClientEnd::forced) BASE_LOG(kBaseLogWarning, "CommunicatorThread", "Forced shutdown of communicator thread");
  if (end == ClientEnd::idle) BASE_LOG(kBaseLogInfo, "CommunicatorThread", "idle client on slot %d closed", slotIndex);
  BridgePlatform::closeSocket(socket);
  slot.socket.store(BridgePlatform::kNoSocket);
  slot.inUse.store(false);
  {
    // Under the mutex, so that a server that has just found all slots taken
    // is already waiting and sees the notification.
    std::lock_guard<std::mutex> guard(gServer.slotFreedMutex);
    gServer.connectedClientCount.fetch_sub(1);
  }
  gServer.slotFreed.notify_one();
  return 0;
}

// ---------------------------------------------------------------------------
// The server thread
// ---------------------------------------------------------------------------

/// Closes a socket at the end of a scope.
class SocketHolder {
 public:
  explicit SocketHolder(Socket socket) : socket_(socket) {}
  ~SocketHolder() { close(); }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  Socket get() const { return socket_; }
  void close() {
    BridgePlatform::closeSocket(socket_);
    socket_ = BridgePlatform::kNoSocket;
  }

 private:
  Socket socket_;
};

/// Keeps the socket layer started for a scope.
class SocketLayerHolder {
 public:
  SocketLayerHolder() = default;
  ~SocketLayerHolder() { BridgePlatform::stopSocketLayer(); }
  SocketLayerHolder(const SocketLayerHolder&) = delete;
  SocketLayerHolder& operator=(const SocketLayerHolder&) = delete;
};

int lowestFreeSlot() {
  for (int index = 0; index < kClientSlotCount; ++index)
    if (!gServer.slots[index].inUse.load()) return index;
  return -1;
}

/// Puts an accepted client into the lowest free slot and starts its
/// communicator thread.
void admitClient(Socket socket, const BridgePlatform::ClientAddress& client) {
  const int index = lowestFreeSlot();
  if (index < 0) {  // cannot happen while the counter is below five; never lose the socket
    BridgePlatform::closeSocket(socket);
    gServer.connectionPending.store(false);
    return;
  }
  ClientSlot& slot = gServer.slots[index];
  if (slot.communicator.joinable()) {
    // The last client's thread is ending: put aside, not waited for now.
    // One put aside a whole client before has long ended.
    if (slot.retired.joinable()) slot.retired.join();
    slot.retired = std::move(slot.communicator);
  }
  gServer.selectedSlotIndex.store(index);
  slot.lastRequestMs.store(steadyMilliseconds());  // a new client has its full grace time
  slot.evictRequested.store(false);
  slot.socket.store(socket);
  slot.family.store(client.family);
  slot.port.store(client.port);
  slot.address.store(client.address);
  slot.inUse.store(true);
  gServer.connectedClientCount.fetch_add(1);
  try {
    slot.communicator = std::thread(CommunicatorThread);
  } catch (const std::system_error&) {  // no thread: the client is let go at once
    BridgePlatform::closeSocket(socket);
    slot.socket.store(BridgePlatform::kNoSocket);
    slot.inUse.store(false);
    gServer.connectedClientCount.fetch_sub(1);
    gServer.connectionPending.store(false);
  }
}

/// Waits until the newest communicator thread has read its slot index (the
/// pending flag is down) or the bridge stops. A new thread does that among
/// its first steps, so this yields rather than sleeps: a timer here would
/// cost every new connection its length.
void awaitHandOver() {
  while (gServer.connectionPending.load() && !gServer.stopRequested.load()) std::this_thread::yield();
}

/// While a client waits in the listen queue, takes the slot of every client
/// that has asked for nothing for kIdleClientTimeout: its communicator
/// thread closes it within kStopCheckMs.
void evictIdleClientsForWaitingOnes(Socket listening) {
  if (BridgePlatform::waitUntilReadable(listening, 0) != Readiness::ready) return;
  const std::int64_t idleSince =
      steadyMilliseconds() - std::chrono::duration_cast<std::chrono::milliseconds>(kIdleClientTimeout).count();
  for (ClientSlot& slot : gServer.slots)
    if (slot.inUse.load() && slot.lastRequestMs.load() <= idleSince) slot.evictRequested.store(true);
}

/// All slots are taken: waits up to kStopCheckMs for one to come free,
/// making room for a waiting client when some are idle.
void awaitFreeSlot(Socket listening) {
  evictIdleClientsForWaitingOnes(listening);
  std::unique_lock<std::mutex> lock(gServer.slotFreedMutex);
  gServer.slotFreed.wait_for(lock, std::chrono::milliseconds(kStopCheckMs), [] {
    return gServer.connectedClientCount.load() < kClientSlotCount || gServer.stopRequested.load();
  });
}

/// Waits `milliseconds`, looking at the stop flag every kStopCheckMs.
void pauseUnlessStopped(int milliseconds) {
  for (int waited = 0; waited < milliseconds && !gServer.stopRequested.load(); waited += kStopCheckMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStopCheckMs, milliseconds - waited)));
}

/// A failed accept, logged once a second at most with the number of
/// failures in between, then a short pause: the listening socket stays ready
/// while the connection waits, and trying again at once would spin.
void handleFailedAccept(LineBudget& failureLines) {
  const int error = BridgePlatform::lastSocketError();
  std::int32_t heldBack = 0;
  if (failureLines.take(heldBack)) {
    if (heldBack == 0)
      BASE_LOG(kBaseLogError, "ServerThread", "accept failed: %d", error);
    else
      BASE_LOG(kBaseLogError, "ServerThread", "accept failed: %d (%d more failures since the last line)", error,
               heldBack);
  }
  pauseUnlessStopped(kAcceptBackOffMs);
}

/// Joins the communicator threads that were put aside when their slots
/// were taken again; each has freed its slot and ends at once.
void joinRetiredThreads() {
  for (ClientSlot& slot : gServer.slots)
    if (slot.retired.joinable()) slot.retired.join();
}

/// Accepts clients until the stop flag is set.
void acceptClients(Socket listening) {
  LineBudget failureLines(1);
  while (!gServer.stopRequested.load()) {
    if (gServer.connectedClientCount.load() >= kClientSlotCount) {
      awaitFreeSlot(listening);
      continue;
    }
    // Accept only what is waiting, so the stop flag is seen while no client
    // comes; a new connection is taken as soon as it arrives. Ended threads
    // are joined while none waits.
    if (BridgePlatform::waitUntilReadable(listening, 0) != Readiness::ready) {
      joinRetiredThreads();
      if (BridgePlatform::waitUntilReadable(listening, kStopCheckMs) != Readiness::ready) continue;
    }
    awaitHandOver();
    if (gServer.stopRequested.load()) break;
    gServer.connectionPending.store(true);
    BridgePlatform::ClientAddress client;
    const Socket socket = BridgePlatform::acceptClient(listening, client);
    if (socket == BridgePlatform::kNoSocket) {  // a failed accept takes no slot and starts no thread
      gServer.connectionPending.store(false);
      handleFailedAccept(failureLines);
      continue;
    }
    if (BASE_LOG_ENABLED(kBaseLogError)) {
      char dotted[16];
      BridgePlatform::formatDottedAddress(client.address, dotted);
      BASE_LOG(kBaseLogError, "ServerThread", "Connection from %s", static_cast<const char*>(dotted));
    }
    admitClient(socket, client);
  }
}

/// Waits for every communicator thread of this server; each sees the stop
/// flag within kStopCheckMs.
void joinCommunicatorThreads() {
  joinRetiredThreads();
  for (ClientSlot& slot : gServer.slots)
    if (slot.communicator.joinable()) slot.communicator.join();
}

int ServerThread() {
  BaseAutoreleasePool threadPool;
  BASE_LOG(kBaseLogInfo, "ServerThread", "Starting up TCP server");
  if (!BridgePlatform::startSocketLayer()) {
    BASE_LOG(kBaseLogError, "ServerThread", "Initialization of wsa failed");
    return 0;
  }
  SocketLayerHolder socketLayer;
  SocketHolder listening(BridgePlatform::openStreamSocket());
  if (listening.get() == BridgePlatform::kNoSocket) {
    BASE_LOG(kBaseLogError, "ServerThread", "Initialization of the server socket failed");
    return 0;
  }
  if (!BridgePlatform::bindToAnyAddress(listening.get(), kServerPort)) {
    BASE_LOG(kBaseLogError, "ServerThread", "Binding of the server socket failed");
    return 0;
  }
  // The platform's longest listen queue: clients beyond the five wait there
  // for a slot instead of being turned away.
  if (!BridgePlatform::listenWithBacklog(listening.get(), BridgePlatform::kMaximumListenBacklog)) {
    BASE_LOG(kBaseLogError, "ServerThread", "Listening the server socket failed");
    return 0;
  }
  for (ClientSlot& slot : gServer.slots) slot.inUse.store(false);
  acceptClients(listening.get());
  BASE_LOG(kBaseLogInfo, "ServerThread", "Thread will close now");
  listening.close();  // the port is free again for the next start at once
  joinCommunicatorThreads();
  return 0;
}

void startServerThread() {
  gServer.serverThreadEnded.store(false);
  try {
    gServer.serverThread = std::thread([] {
      ServerThread();
      gServer.serverThreadEnded.store(true);
    });
  } catch (const std::system_error&) {
    gServer.serverThreadEnded.store(true);
  }
}

/// Waits until the server thread of the last run and its communicator
/// threads have ended, then joins it. The stop flag must be set. Every wait
/// of those threads is bounded by kStopCheckMs and none waits on the log
/// (its destinations queue lines), so they end soon; one that overstays
/// kThreadEndTimeout gets an Error line and is still waited for: a thread
/// let go would run the module's code after it is unloaded.
void awaitBridgeThreads() {
  if (!gServer.serverThread.joinable()) return;
  const auto deadline = SteadyClock::now() + kThreadEndTimeout;
  while (!gServer.serverThreadEnded.load() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!gServer.serverThreadEnded.load())
    BASE_LOG(kBaseLogError, "awaitBridgeThreads", "the server thread did not end in time");
  gServer.serverThread.join();
}

// ---------------------------------------------------------------------------
// Aircraft samples
// ---------------------------------------------------------------------------

/// Writes the seventeen keys of one sample, in their fixed order. The
/// caller holds the dictionary's lock. A NaN removes its key.
void storeSample(BaseDictionary* samples, const AircraftRecord& record) {
  ++gSamples.generation;
  samples->setDoubleForKey(now(), "ts");
  samples->setDoubleForKey(record.groundSpeed, "gs");
  samples->setDoubleForKey(record.trueAirspeed, "as");
  samples->setDoubleForKey(record.groundTrack, "tc");
  samples->setDoubleForKey(record.gpsAltitude, "alt");
  samples->setDoubleForKey(record.pressureAltitude, "palt");
  samples->setDoubleForKey(0.0, "vacc");
  samples->setDoubleForKey(0.0, "hacc");
  samples->setDoubleForKey(record.latitude, "lat");
  samples->setDoubleForKey(record.longitude, "lon");
  samples->setDoubleForKey(record.trueHeading, "yaw");
  // The simulator counts pitch nose down and bank left wing down; the apps
  // want them the other way round.
  samples->setDoubleForKey(record.pitch * -1.0, "pitch");
  samples->setDoubleForKey(record.bank * -1.0, "roll");
  samples->setDoubleForKey(0.0, "slip");
  samples->setDoubleForKey(0.0, "acc_x");
  samples->setDoubleForKey(0.0, "acc_y");
  samples->setDoubleForKey(0.0, "acc_z");
}

/// The sample as the EFB feeds take it: pitch up and roll right positive,
/// as in the dictionary. No airborne datum is asked for, so an aircraft
/// slower than 30 knots over the ground counts as on the ground.
void handToEfbOutputs(const AircraftRecord& record) {
  EfbFeed::AircraftSample sample;
  sample.unixSeconds = now();
  sample.latitude = record.latitude;
  sample.longitude = record.longitude;
  sample.altitudeMsl = record.gpsAltitude;
  sample.pressureAltitude = record.pressureAltitude;
  sample.groundTrack = record.groundTrack;
  sample.groundSpeed = record.groundSpeed;
  sample.trueAirspeed = record.trueAirspeed;
  sample.trueHeading = record.trueHeading;
  sample.pitch = record.pitch * -1.0;
  sample.roll = record.bank * -1.0;
  sample.onGround = !(record.groundSpeed * EfbFeed::kKnotsPerMetrePerSecond >= 30.0);
  gEfbOutputs.takeSample(sample);
}

/// The two Debug lines of a sample. `json` is the sample's reply text as it
/// was stored; nothing here takes the dictionary's lock.
void logSample(std::int32_t objectId, BaseString* title, const AircraftRecord& r, BaseString* json) {
  BASE_LOG(kBaseLogDebug, "OnRecvSimObjectDataBtype",
           "RAW: ObjectID=%d  Title='%s' GS=%f AS=%f TC=%f ALT=%f PALT=%f LAT=%f LON=%f YAW=%f PIT=%f ROL=%f "
           "SLP=%f ACX=%f ACY=%f ACZ=%f ",
           objectId, title, r.groundSpeed, r.trueAirspeed, r.groundTrack, r.gpsAltitude, r.pressureAltitude,
           r.latitude, r.longitude, r.trueHeading, r.pitch, r.bank, r.bodyAccelerationX, r.worldAccelerationX,
           r.worldAccelerationY, r.worldAccelerationZ);
  BASE_LOG(kBaseLogDebug, "OnRecvSimObjectDataBtype", "DERIVED: ObjectID=%d  Title='%s' JSON=%S", objectId, title,
           json);
}

/// A reply to TimerProc's request. Only replies to request 0 that carry a
/// whole record with a title count as samples; the sample replaces the
/// previous one under the dictionary's lock, so a reply never mixes two.
/// The lock is released before anything is logged: the communicator threads
/// wait for it, and nothing that holds it may wait on anything else.
void OnRecvSimObjectDataBtype(const SimConnectObjectDataMessage* reply, std::uint32_t byteCount) {
  if (gTraffic.take(reply, byteCount, steadySeconds())) return;
  if (reply->requestId != kSampleRequest) return;
  if (byteCount < sizeof(SimConnectObjectDataMessage) + kSampleRecordByteCount) return;
  const unsigned char* block = SimConnectObjectData(reply);
  if (block[0] == 0) return;  // an empty title: no aircraft loaded
  BaseAutoreleasePool pool;
  AircraftRecord record;
  std::memcpy(&record, block + kTitleByteCount, sizeof record);
  BaseString* json = nullptr;
  {
    BaseCollectionLock guard(gSamples.dictionary.get());
    storeSample(gSamples.dictionary.get(), record);
    if (BASE_LOG_ENABLED(kBaseLogDebug)) json = encodeToString(gSamples.dictionary.get(), kReplyFormat);
  }
  handToEfbOutputs(record);
  if (json != nullptr) {
    // The title field need not end in a zero byte: read no more than it
    // holds. It is outside text: its control bytes are escaped.
    const char* titleBytes = reinterpret_cast<const char*>(block);
    logSample(static_cast<std::int32_t>(reply->objectId), printableText(titleBytes, strnlen(titleBytes, kTitleByteCount)),
              record, json);
  }
}

// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

void TARVIK_SIMCONNECT_CALL TimerProc() {
  BaseAutoreleasePool pool;
  BASE_LOG(kBaseLogDebug, "TimerProc", "Timer func got called");
  SimConnect_RequestDataOnSimObjectType(gSession.connection, kSampleRequest, kSampleDefinition, kUserAircraftRadius,
                                        kSimConnectObjectUser);
  if (const double seconds = steadySeconds();
      gTrafficRadius != 0 && seconds - gTrafficRequestedAt >= Traffic::kRequestPeriodSeconds) {
    gTrafficRequestedAt = seconds;
    gTraffic.forgetSilent(seconds);
    Traffic::request(gSession.connection, gTrafficRadius);
  }
  // The simulator's main thread is where Core's threads send their messages.
  BaseEventLoop::deliverMainThreadMessages();
}

/// The traffic radius of this run, from the settings the EFB feeds started
/// with (the configuration file's "traffic.radius", the environment over
/// it). The definition is added now if the connection has none yet.
void useTrafficRadius(double nauticalMiles) {
  gTrafficRadius = Traffic::radiusMeters(nauticalMiles);
  if (gTrafficRadius == 0 || gTrafficDefined) return;
  Traffic::addDefinition(gSession.connection);
  gTrafficDefined = true;
}

/// Inactive to active; does nothing when the bridge is already active.
void StartBridge() {
  if (gSession.bridgeActive.load()) return;
  // The threads of a stop just before may still be ending: the new server
  // needs the port, the slots and the counter they are giving back.
  awaitBridgeThreads();
  gServer.connectedClientCount.store(0);
  gServer.connectionPending.store(false);
  gServer.stopRequested.store(false);
  gServer.selectedSlotIndex.store(0);
  startServerThread();
  gSession.timerId = SimulatorSetTimer(kTimerPeriodMs, TimerProc);
  RegisterBonjourService();
  gEfbOutputs.setTrafficTable(&gTraffic);
  const std::string efbProblems = gEfbOutputs.start();
  useTrafficRadius(gEfbOutputs.overview().settings.trafficRadius);
  if (!efbProblems.empty())
    SimConnect_Text(gSession.connection, kSimConnectTextPrintRed, kTextSeconds, kEventEfbOutputsText,
                    static_cast<std::uint32_t>(efbProblems.size() + 1), efbProblems.c_str());
  // The flag is set last: the menu handlers and the client threads treat an
  // active bridge as a fully started one.
  gSession.bridgeActive.store(true);
}

/// Active to inactive. Returns at once: the server and communicator threads
/// see the stop flag within kStopCheckMs and end by themselves.
void StopBridge() {
  gSession.bridgeActive.store(false);
  WithdrawBonjourService();
  SimulatorKillTimer(gSession.timerId);
  gSession.timerId = 0;
  gServer.stopRequested.store(true);
  gEfbOutputs.requestStop();
  gTraffic.clear();
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void showText(std::uint32_t textType, std::uint32_t eventId, BaseString* text) {
  SimConnect_Text(gSession.connection, textType, kTextSeconds, eventId,
                  static_cast<std::uint32_t>(BaseString::length(text) + 1), BaseString::bytesAt(text, 0));
}

/// The status report: version, state, client count and the clients'
/// addresses, read as they are at this moment.
void showStatusReport() {
  BaseMutableString* text = new (AUTORELEASE) BaseMutableString();
  appendFormat(text, "Quorva Tarvik Bridge V %s\n\nStatus: ", kVersionText);
  const bool active = gSession.bridgeActive.load();
  const std::int32_t clientCount = gServer.connectedClientCount.load();
  if (active) {
    BaseMutableString::appendBytes(text, "active\n", -1);
    if (clientCount != 0) appendFormat(text, "Connected clients: %d\n", clientCount);
  } else {
    BaseMutableString::appendBytes(text, "not active\n", -1);
    if (clientCount != 0) appendFormat(text, "Pending clients: %d\n", clientCount);
  }
  if (clientCount != 0) {
    for (std::int32_t index = 0; index < kClientSlotCount; ++index) {
      if (!gServer.slots[index].inUse.load()) continue;
      char dotted[16];
      BridgePlatform::formatDottedAddress(gServer.slots[index].address.load(), dotted);
      appendFormat(text, "Slot %d: %s\n", index, static_cast<const char*>(dotted));
    }
  }
  showText(active ? kSimConnectTextPrintGreen : kSimConnectTextPrintRed, kEventStatusText, text);
}

struct ReportedDatum {
  const char* key;
  const char* unitName;
};

constexpr ReportedDatum kReportedData[] = {
    {"gs", "meters per second"}, {"as", "meters per second"}, {"tc", "degrees true"}, {"alt", "meters"},
    {"palt", "meters"},          {"lat", "degrees"},          {"lon", "degrees"},     {"yaw", "degrees true"},
    {"pitch", "degrees"},        {"roll", "degrees"},         {"slip", "G"},          {"acc_x", "G"},
    {"acc_y", "G"},              {"acc_z", "G"},
};

/// The data report: the latest sample as the apps receive it, one value a line.
void showAircraftDataReport() {
  BaseMutableString* text = new (AUTORELEASE) BaseMutableString();
  BaseMutableString::appendBytes(text, "Quorva Tarvik Bridge\n\nMost actual data: \n", -1);
  const bool active = gSession.bridgeActive.load();
  if (active) {
    BaseCollectionLock guard(gSamples.dictionary.get());
    for (const ReportedDatum& datum : kReportedData) {
      const double value =
          BaseDictionary::doubleForKey(gSamples.dictionary.get(), BaseString::stringWithLiteral(datum.key), 0, 0);
      appendFormat(text, "\n%s = %.3f %s", datum.key, value, datum.unitName);
    }
  } else {
    BaseMutableString::appendBytes(text, "not available\n", -1);
  }
  showText(active ? kSimConnectTextPrintGreen : kSimConnectTextPrintRed, kEventAircraftDataText, text);
}

/// The connection helper: what a pilot needs to get an app to hear the
/// bridge (ConnectionHelper.h).
void showConnectionHelp() {
  const std::string text = ConnectionHelper::helpText(connectionFacts(-1));
  SimConnect_Text(gSession.connection, gSession.bridgeActive.load() ? kSimConnectTextPrintGreen : kSimConnectTextPrintRed,
                  kTextSeconds, kEventConnectAppText, static_cast<std::uint32_t>(text.size() + 1), text.c_str());
}

// ---------------------------------------------------------------------------
// Received messages
// ---------------------------------------------------------------------------

void OnRecvOpen(const SimConnectMessage*) {
  SimConnect_MenuAddItem(gSession.connection, kMenuTitle, kEventMenu, kMenuData);
  SimConnect_MenuAddSubItem(gSession.connection, kEventMenu, kMenuStartBridge, kEventStartBridge, kMenuData);
  SimConnect_MenuAddSubItem(gSession.connection, kEventMenu, kMenuStopBridge, kEventStopBridge, kMenuData);
  SimConnect_MenuAddSubItem(gSession.connection, kEventMenu, kMenuStatus, kEventStatus, kMenuData);
  SimConnect_MenuAddSubItem(gSession.connection, kEventMenu, kMenuAircraftData, kEventAircraftData, kMenuData);
  SimConnect_MenuAddSubItem(gSession.connection, kEventMenu, kMenuEfbOutputs, kEventEfbOutputs, kMenuData);
  SimConnect_MenuAddSubItem(gSession.connection, kEventMenu, kMenuConnectApp, kEventConnectApp, kMenuData);
  for (const SampleDatum& datum : kSampleDatums)
    SimConnect_AddToDataDefinition(gSession.connection, kSampleDefinition, datum.datumName, datum.unitName,
                                   datum.datumType, 0.0f, kSimConnectUnused);
  double trafficMiles = 0;
  if (!Traffic::radiusFromSetting(Core::Platform::environmentValue(Traffic::kRadiusVariable), trafficMiles))
    BASE_LOG(kBaseLogError, "OnRecvOpen", "%s is not a radius from 0 to 1000 nautical miles: the default is used",
             Traffic::kRadiusVariable);
  gTrafficRadius = Traffic::radiusMeters(trafficMiles);
  gTrafficDefined = gTrafficRadius != 0;
  if (gTrafficDefined) Traffic::addDefinition(gSession.connection);
}

void OnRecvEvent(const SimConnectEventMessage* event) {
  BaseAutoreleasePool pool;
  switch (event->eventId) {
    case kEventStartBridge:
      StartBridge();
      SimConnect_Text(gSession.connection, kSimConnectTextPrintGreen, kTextSeconds, kEventStartedText,
                      sizeof(kStartedText), kStartedText);
      break;
    case kEventStopBridge:
      if (gSession.bridgeActive.load()) StopBridge();
      SimConnect_Text(gSession.connection, kSimConnectTextPrintRed, kTextSeconds, kEventStoppedText,
                      sizeof(kStoppedText), kStoppedText);
      break;
    case kEventStatus:
      showStatusReport();
      break;
    case kEventAircraftData:
      showAircraftDataReport();
      break;
    case kEventEfbOutputs: {
      const std::string report = gEfbOutputs.statusReport();
      SimConnect_Text(gSession.connection, gSession.bridgeActive.load() ? kSimConnectTextPrintGreen : kSimConnectTextPrintRed,
                      kTextSeconds, kEventEfbOutputsText, static_cast<std::uint32_t>(report.size() + 1), report.c_str());
      break;
    }
    case kEventConnectApp:
      showConnectionHelp();
      break;
    default:
      break;
  }
}

/// The dispatch routine. The size that comes with a message decides which
/// record may be read from it: a message too short for its kind's record is
/// dropped, so a malformed message never makes the bridge read past its end.
void TARVIK_SIMCONNECT_CALL MyDispatchProcess(SimConnectMessage* message, std::uint32_t byteCount, void*) {
  BaseAutoreleasePool pool;
  if (message == nullptr || byteCount < sizeof(SimConnectMessage)) return;
  const std::uint32_t kind = message->kind;
  switch (kind) {
    case kSimConnectMessageOpen:
      OnRecvOpen(message);
      break;
    case kSimConnectMessageQuit:
      break;
    case kSimConnectMessageEvent:
      if (byteCount >= sizeof(SimConnectEventMessage))
        OnRecvEvent(reinterpret_cast<const SimConnectEventMessage*>(message));
      break;
    case kSimConnectMessageObjectDataByType:
      if (byteCount >= sizeof(SimConnectObjectDataMessage))
        OnRecvSimObjectDataBtype(reinterpret_cast<const SimConnectObjectDataMessage*>(message), byteCount);
      break;
    default:
      BASE_LOG(kBaseLogWarning, "MyDispatchProcess", "Received: %d", static_cast<std::int32_t>(kind));
      break;
  }
}

/// Opens the connection and installs the dispatch routine; after a failed
/// open nothing else happens until DLLStop.
void OpenSimConnection() {
  if (SimConnect_Open(&gSession.connection, kClientName, nullptr, 0, nullptr, kSimConnectUnused) < 0) return;
  BASE_LOG(kBaseLogInfo, "OpenSimConnection", "Connected to TarvikBridge!");
  SimConnect_CallDispatch(gSession.connection, MyDispatchProcess, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

extern "C" TARVIK_ADDON_EXPORT void DLLStart() {
  BaseAutoreleasePool pool;
  // Logging is off unless the user switched it on through the environment
  // (TARVIK_LOG_LEVEL, TARVIK_LOG_FILE, TARVIK_LOG_FORMAT), read once here.
  BaseLogConfigureFromEnvironment(kLogVariablePrefix);
  loadDnsServiceLibrary();
  gSamples.dictionary =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  OpenSimConnection();
  gSession.bridgeActive.store(false);
}

extern "C" TARVIK_ADDON_EXPORT void DLLStop() {
  {
    BaseAutoreleasePool pool;
    if (gSession.bridgeActive.load()) StopBridge();
    // The module is unloaded next: no thread of the bridge may still run its
    // code or use the sample dictionary by then.
    awaitBridgeThreads();
    gEfbOutputs.stop();
    SimConnect_Close(gSession.connection);  // also after a failed open: the handle is then null
    gSession.connection = nullptr;
    gSamples.replyCache.reset();
    gSamples.dictionary.reset();
    BaseLogResetEnvironmentConfiguration();
  }
  // The process-wide objects of the module's Core (literal strings, caches,
  // shared numbers) go with it instead of being lost with the module's memory.
  releaseLazySlotInstances();
}

// Not an entry point of the simulator: the stand-in's status line reads the
// EFB feeds' counts through it (EfbCounters.h).
extern "C" TARVIK_ADDON_EXPORT int TarvikBridgeEfbCounters(TarvikEfbCounters* counters) {
  if (counters == nullptr || counters->byteCount < sizeof(TarvikEfbCounters)) return 0;
  gEfbOutputs.readCounters(*counters);
  return 1;
}
