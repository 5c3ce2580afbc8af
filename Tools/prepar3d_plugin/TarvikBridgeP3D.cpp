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
// (DnsServiceInterface.h).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Platform/Platform.h"
#include "Tools/prepar3d_plugin/BridgePlatform.h"
#include "Tools/prepar3d_plugin/DnsServiceInterface.h"
#include "Tools/prepar3d_plugin/SimConnectLayer.h"

namespace {

using BridgePlatform::Readiness;
using BridgePlatform::Socket;

// ---------------------------------------------------------------------------
// Texts and identifiers
// ---------------------------------------------------------------------------

constexpr char kClientName[] = "TarvikBridge";
constexpr char kMenuTitle[] = "Quorva Tarvik Bridge";
constexpr char kMenuStartBridge[] = "Start bridge";
constexpr char kMenuStopBridge[] = "Stop bridge";
constexpr char kMenuStatus[] = "Status";
/// The data report: what the apps receive, readable without an app.
constexpr char kMenuAircraftData[] = "Aircraft data";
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
  kEventStartedText = 200,
  kEventStoppedText = 201,
  kEventStatusText = 202,
  kEventAircraftDataText = 203,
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

constexpr std::size_t kTitleByteCount = 256;

constexpr std::size_t sampleRecordByteCount() {
  std::size_t byteCount = 0;
  for (const SampleDatum& datum : kSampleDatums)
    byteCount += datum.datumType == kSimConnectDatumString256 ? kTitleByteCount : sizeof(double);
  return byteCount;
}

/// Size of the packed reply record: the title, then fourteen doubles.
constexpr std::size_t kSampleRecordByteCount = sampleRecordByteCount();
static_assert(kSampleRecordByteCount == 368);

/// The fourteen floats of a reply, in record order.
struct AircraftRecord {
  double groundSpeed, trueAirspeed, groundTrack, gpsAltitude, pressureAltitude, latitude, longitude, trueHeading,
      pitch, bank, bodyAccelerationX, worldAccelerationX, worldAccelerationY, worldAccelerationZ;
};
static_assert(sizeof(AircraftRecord) == kSampleRecordByteCount - kTitleByteCount);

// ---------------------------------------------------------------------------
// The client server: constants and the request protocol
// ---------------------------------------------------------------------------

constexpr std::uint16_t kServerPort = 21778;
constexpr int kListenBacklog = 10;
constexpr int kClientSlotCount = 5;
/// One receive takes at most this many bytes; a zero byte follows them.
constexpr std::size_t kReceiveByteCount = 99;
/// The reply text: compact JSON, then the end mark.
constexpr std::uint32_t kReplyFormat = EncodeJSON | EncodeCompact;
static_assert(kReplyFormat == 257);
constexpr char kReplyEnd[] = "\r\n\r\n";

/// How long a bridge thread waits for a socket before it looks at the stop
/// flag again: a stop is noticed within this time.
constexpr int kStopCheckMs = 50;
/// The server's pause while the pending flag is set or all slots are taken.
constexpr auto kServerPause = std::chrono::milliseconds(2);
/// How long DLLStop and a restart wait for the threads of a stopped bridge.
constexpr auto kThreadEndTimeout = std::chrono::seconds(3);

enum class ChunkKind { dataRequest, lineEnd, unknownCommand };

/// A chunk that contains "data" anywhere (so also {"cmd"="data"}) asks for
/// the sample; else one that contains a line end is ignored; else it is an
/// unknown command. Each chunk is judged alone.
ChunkKind judgeChunk(std::string_view chunk) {
  if (chunk.find("data") != std::string_view::npos) return ChunkKind::dataRequest;
  if (chunk.find("\r\n") != std::string_view::npos) return ChunkKind::lineEnd;
  return ChunkKind::unknownCommand;
}

// ---------------------------------------------------------------------------
// Module-wide state
//
// One bridge per loaded module. The connection handle, the timer id, the
// server's std::thread and the DNS-SD objects are touched only on the
// simulator's main thread. The flags, the client counter and the selected
// slot index are shared with the server and communicator threads without a
// lock, hence atomic. The sample dictionary is written and encoded only under
// its own recursive lock.
// ---------------------------------------------------------------------------

SimConnectHandle gSimConnect = nullptr;
std::uint32_t gTimerId = 0;
BaseDictionary* gSampleDictionary = nullptr;  ///< owned, from DLLStart to DLLStop

/// The reply text of the current sample, guarded by the sample dictionary's
/// lock. A sample lasts a tenth of a second while apps may ask far more
/// often, so the first request after a new sample makes the text and the
/// others share it: the lock is then held for a retain instead of an
/// encoding, and five clients do not queue behind each other's encodings.
BaseString* gReplyCache = nullptr;         ///< owned, or null
std::uint64_t gSampleGeneration = 0;       ///< counts stored samples
std::uint64_t gReplyCacheGeneration = 0;   ///< the sample gReplyCache was made from

std::atomic<bool> gBridgeActive{false};
std::atomic<bool> gStopRequested{false};
std::atomic<bool> gConnectionPending{false};
std::atomic<std::int32_t> gConnectedClientCount{0};
std::atomic<std::int32_t> gSelectedSlotIndex{0};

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
  /// The communicator thread (its id and handle). The server thread joins
  /// it before it reuses the slot and before it ends itself.
  std::thread communicator;
};

ClientSlot gClientSlots[kClientSlotCount];

/// The server thread of the current or last run. It ends only after every
/// communicator thread it started has ended, and sets gServerThreadEnded as
/// its last step, so the main thread can wait for the whole bridge with a
/// bound and then join.
std::thread gServerThread;
std::atomic<bool> gServerThreadEnded{true};

// ---------------------------------------------------------------------------
// DNS-SD binding
//
// The library is loaded by name when the module is loaded. Each function is
// looked up on its first use and remembered; one that is not found is looked
// up again next time. While the library or a function is missing, the calls
// below answer as a library whose service does not run.
//
// The library stays loaded when the module is unloaded: Avahi's, and the
// D-Bus library under it, keep process-wide state beyond their last
// registration (caches, thread-local slots with destructors), which must not
// outlive their code. A second load of the module finds it loaded.
// ---------------------------------------------------------------------------

void* const gDnsServiceLibrary = Platform::loadLibrary(BridgePlatform::kDnsServiceLibraryName);

template <class Function>
class BoundFunction {
 public:
  explicit constexpr BoundFunction(const char* name) : name_(name) {}
  /// The function, or null while the library or the name is missing.
  Function get() {
    if (address_ == nullptr) address_ = Platform::findFunction(gDnsServiceLibrary, name_);
    return reinterpret_cast<Function>(address_);
  }

 private:
  const char* name_;
  void* address_ = nullptr;  ///< main thread only
};

BoundFunction<DnsService::RegisterFunction> gRegister{"DNSServiceRegister"};
BoundFunction<DnsService::DeallocateFunction> gDeallocate{"DNSServiceRefDeallocate"};
BoundFunction<DnsService::TxtCreateFunction> gTxtCreate{"TXTRecordCreate"};
BoundFunction<DnsService::TxtSetValueFunction> gTxtSetValue{"TXTRecordSetValue"};
BoundFunction<DnsService::TxtContainsKeyFunction> gTxtContainsKey{"TXTRecordContainsKey"};
BoundFunction<DnsService::TxtGetLengthFunction> gTxtGetLength{"TXTRecordGetLength"};
BoundFunction<DnsService::TxtGetBytesFunction> gTxtGetBytes{"TXTRecordGetBytesPtr"};

DnsService::ErrorCode DNSServiceRegister(DnsService::ServiceRef* service, DnsService::Flags flags,
                                         std::uint32_t interfaceIndex, const char* name, const char* serviceType,
                                         const char* domain, const char* host, std::uint16_t port,
                                         std::uint16_t txtLength, const void* txtBytes,
                                         DnsService::RegisterReply reply, void* context) {
  const auto function = gRegister.get();
  if (function == nullptr) return DnsService::kErrorServiceNotRunning;
  return function(service, flags, interfaceIndex, name, serviceType, domain, host, port, txtLength, txtBytes, reply,
                  context);
}

void DNSServiceRefDeallocate(DnsService::ServiceRef service) {
  if (const auto function = gDeallocate.get()) function(service);
}

void TXTRecordCreate(DnsService::TxtRecord* record, std::uint16_t bufferLength, void* buffer) {
  if (const auto function = gTxtCreate.get()) function(record, bufferLength, buffer);
}

DnsService::ErrorCode TXTRecordSetValue(DnsService::TxtRecord* record, const char* key, std::uint8_t valueSize,
                                        const void* value) {
  const auto function = gTxtSetValue.get();
  return function ? function(record, key, valueSize, value) : DnsService::kErrorServiceNotRunning;
}

int TXTRecordContainsKey(std::uint16_t txtLength, const void* txtBytes, const char* key) {
  const auto function = gTxtContainsKey.get();
  return function ? function(txtLength, txtBytes, key) : 0;
}

std::uint16_t TXTRecordGetLength(const DnsService::TxtRecord* record) {
  const auto function = gTxtGetLength.get();
  return function ? function(record) : 0;
}

const void* TXTRecordGetBytesPtr(const DnsService::TxtRecord* record) {
  const auto function = gTxtGetBytes.get();
  return function ? function(record) : nullptr;
}

// ---------------------------------------------------------------------------
// Service advertisement
// ---------------------------------------------------------------------------

constexpr char kServiceName[] = "FSX";
constexpr char kServiceType[] = "_tarvik_fsx._tcp";

/// The registration of the current run (null while none), and its TXT
/// record. The record is built in storage of our own rather than the
/// library's: the library's buffer would need an eighth function to be
/// freed, and every start would lose one.
DnsService::ServiceRef gServiceRef = nullptr;
DnsService::TxtRecord gTxtRecord{};
alignas(8) unsigned char gTxtStorage[256];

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
  BASE_LOG(kBaseLogDebug, "reg_reply", "Got a reply for Bonjour service %s.%s%s: ", name, serviceType, domain);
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
  TXTRecordCreate(&gTxtRecord, sizeof gTxtStorage, gTxtStorage);
  DnsService::ErrorCode result = TXTRecordSetValue(&gTxtRecord, "txtvers", 1, "1");
  if (result != DnsService::kNoError)
    BASE_LOG(kBaseLogError, "RegisterBonjourService", "error adding txtvers TXT to bonjour service (%d)", result);
  result = TXTRecordSetValue(&gTxtRecord, "qtotal", 1, "1");
  if (result != DnsService::kNoError)
    BASE_LOG(kBaseLogError, "RegisterBonjourService", "error adding qtotal TXT to bonjour service (%d)", result);
  result = TXTRecordSetValue(&gTxtRecord, "priority", 2, "30");
  if (result != DnsService::kNoError)
    BASE_LOG(kBaseLogError, "RegisterBonjourService", "error adding priority TXT to bonjour service (%d)", result);
  if (BASE_LOG_ENABLED(kBaseLogDebug)) {
    const int found = TXTRecordContainsKey(TXTRecordGetLength(&gTxtRecord), TXTRecordGetBytesPtr(&gTxtRecord), "txtvers");
    BASE_LOG(kBaseLogDebug, "RegisterBonjourService", "txt record value : %d", found);
  }
  gServiceRef = nullptr;
  result = DNSServiceRegister(&gServiceRef, 0, 0, kServiceName, kServiceType, nullptr, nullptr,
                              networkOrder(kServerPort), TXTRecordGetLength(&gTxtRecord),
                              TXTRecordGetBytesPtr(&gTxtRecord), reg_reply, nullptr);
  if (result != DnsService::kNoError) {
    gServiceRef = nullptr;  // a failed registration leaves nothing to withdraw
    BASE_LOG(kBaseLogError, "RegisterBonjourService",
             "error registering service with Bonjour. Bridge not running (%d)", result);
  }
}

/// Withdraws the registration of the current run, if any.
void WithdrawBonjourService() {
  if (gServiceRef == nullptr) return;
  DNSServiceRefDeallocate(gServiceRef);
  gServiceRef = nullptr;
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
    if (readiness == Readiness::timedOut && gStopRequested.load()) return false;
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
    BaseCollectionLock guard(gSampleDictionary);
    if (gReplyCache == nullptr || gReplyCacheGeneration != gSampleGeneration) {
      BaseString* fresh = BaseString::stringByAppendingString(encodeToString(gSampleDictionary, kReplyFormat),
                                                              BaseString::stringWithLiteral(kReplyEnd));
      BaseObject::release(gReplyCache);
      gReplyCache = BaseObject::retain(fresh);
      gReplyCacheGeneration = gSampleGeneration;
    }
    // Our own reference: the text lives through the send even when a newer
    // sample replaces it in the cache meanwhile.
    replyText = BaseObject::retainAutorelease(gReplyCache);
  }
  BASE_LOG(kBaseLogDebug, "CommunicatorThread", "BUFFER: %S", replyText);
  sendWhole(socket, BaseString::bytesAt(replyText, 0), BaseString::length(replyText));
}

enum class ClientEnd { closed, forced };

/// Receives and answers chunks until the client leaves or the bridge stops.
ClientEnd serveClient(Socket socket) {
  char buffer[kReceiveByteCount + 1] = {};
  for (;;) {
    // Waiting with a timeout rather than in the receive itself lets a
    // stopping bridge end this thread while the client is silent.
    if (BridgePlatform::waitUntilReadable(socket, kStopCheckMs) == Readiness::timedOut) {
      if (gStopRequested.load()) return ClientEnd::forced;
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
    switch (judgeChunk(std::string_view(buffer, static_cast<std::size_t>(count)))) {
      case ChunkKind::dataRequest:
        sendReply(socket);
        break;
      case ChunkKind::lineEnd:
        break;
      case ChunkKind::unknownCommand:
        BASE_LOG(kBaseLogError, "CommunicatorThread", "recived unknown cmd");
        break;
    }
    buffer[0] = 0;
    if (gStopRequested.load()) return ClientEnd::forced;
  }
}

/// The body of a communicator thread: finds its slot through the selected
/// slot index, hands the pending flag back to the server, serves the client
/// and frees the slot.
int CommunicatorThread() {
  BaseAutoreleasePool threadPool;
  BASE_LOG(kBaseLogDebug, "CommunicatorThread", "Starting receiver thread");
  ClientSlot& slot = gClientSlots[gSelectedSlotIndex.load()];
  const Socket socket = slot.socket.load();
  gConnectionPending.store(false);
  const ClientEnd end = gStopRequested.load() ? ClientEnd::forced : serveClient(socket);
  if (end == ClientEnd::forced) BASE_LOG(kBaseLogWarning, "CommunicatorThread", "Forced shutdown of communicator thread");
  BridgePlatform::closeSocket(socket);
  slot.socket.store(BridgePlatform::kNoSocket);
  slot.inUse.store(false);
  gConnectedClientCount.fetch_sub(1);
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
    if (!gClientSlots[index].inUse.load()) return index;
  return -1;
}

/// Puts an accepted client into the lowest free slot and starts its
/// communicator thread.
void admitClient(Socket socket, const BridgePlatform::ClientAddress& client) {
  const int index = lowestFreeSlot();
  if (index < 0) {  // cannot happen while the counter is below five; never lose the socket
    BridgePlatform::closeSocket(socket);
    gConnectionPending.store(false);
    return;
  }
  ClientSlot& slot = gClientSlots[index];
  if (slot.communicator.joinable()) slot.communicator.join();  // the last client's thread, ended or ending
  gSelectedSlotIndex.store(index);
  slot.socket.store(socket);
  slot.family.store(client.family);
  slot.port.store(client.port);
  slot.address.store(client.address);
  slot.inUse.store(true);
  gConnectedClientCount.fetch_add(1);
  try {
    slot.communicator = std::thread(CommunicatorThread);
  } catch (const std::system_error&) {  // no thread: the client is let go at once
    BridgePlatform::closeSocket(socket);
    slot.socket.store(BridgePlatform::kNoSocket);
    slot.inUse.store(false);
    gConnectedClientCount.fetch_sub(1);
    gConnectionPending.store(false);
  }
}

/// Accepts clients until the stop flag is set.
void acceptClients(Socket listening) {
  while (!gStopRequested.load()) {
    // The pending flag is up until the newest communicator thread has read
    // its slot index; all slots may be taken. A short pause rather than a
    // spin: this thread shares the simulator's machine.
    if (gConnectionPending.load() || gConnectedClientCount.load() >= kClientSlotCount) {
      std::this_thread::sleep_for(kServerPause);
      continue;
    }
    // Accept only what is waiting, so the stop flag is seen while no client comes.
    if (BridgePlatform::waitUntilReadable(listening, kStopCheckMs) != Readiness::ready) continue;
    gConnectionPending.store(true);
    BridgePlatform::ClientAddress client;
    const Socket socket = BridgePlatform::acceptClient(listening, client);
    if (socket == BridgePlatform::kNoSocket) {  // a failed accept takes no slot and starts no thread
      gConnectionPending.store(false);
      BASE_LOG(kBaseLogError, "ServerThread", "accept failed: %d", BridgePlatform::lastSocketError());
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
  for (ClientSlot& slot : gClientSlots)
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
  if (!BridgePlatform::listenWithBacklog(listening.get(), kListenBacklog)) {
    BASE_LOG(kBaseLogError, "ServerThread", "Listening the server socket failed");
    return 0;
  }
  for (ClientSlot& slot : gClientSlots) slot.inUse.store(false);
  acceptClients(listening.get());
  BASE_LOG(kBaseLogInfo, "ServerThread", "Thread will close now");
  listening.close();  // the port is free again for the next start at once
  joinCommunicatorThreads();
  return 0;
}

void startServerThread() {
  gServerThreadEnded.store(false);
  try {
    gServerThread = std::thread([] {
      ServerThread();
      gServerThreadEnded.store(true);
    });
  } catch (const std::system_error&) {
    gServerThreadEnded.store(true);
  }
}

/// Waits, at most kThreadEndTimeout, until the server thread of the last run
/// and its communicator threads have ended, then joins it. The stop flag
/// must be set. A thread that overstays is let go with an Error line.
void awaitBridgeThreads() {
  if (!gServerThread.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + kThreadEndTimeout;
  while (!gServerThreadEnded.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (gServerThreadEnded.load()) {
    gServerThread.join();
  } else {
    BASE_LOG(kBaseLogError, "awaitBridgeThreads", "the server thread did not end in time");
    gServerThread.detach();
  }
}

// ---------------------------------------------------------------------------
// Aircraft samples
// ---------------------------------------------------------------------------

/// Writes the seventeen keys of one sample, in their fixed order. The
/// caller holds the dictionary's lock. A NaN removes its key.
void storeSample(BaseDictionary* samples, const AircraftRecord& record) {
  ++gSampleGeneration;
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

void logSample(std::int32_t objectId, BaseString* title, const AircraftRecord& r) {
  BASE_LOG(kBaseLogDebug, "OnRecvSimObjectDataBtype",
           "RAW: ObjectID=%d  Title='%s' GS=%f AS=%f TC=%f ALT=%f PALT=%f LAT=%f LON=%f YAW=%f PIT=%f ROL=%f "
           "SLP=%f ACX=%f ACY=%f ACZ=%f ",
           objectId, title, r.groundSpeed, r.trueAirspeed, r.groundTrack, r.gpsAltitude, r.pressureAltitude,
           r.latitude, r.longitude, r.trueHeading, r.pitch, r.bank, r.bodyAccelerationX, r.worldAccelerationX,
           r.worldAccelerationY, r.worldAccelerationZ);
  BASE_LOG(kBaseLogDebug, "OnRecvSimObjectDataBtype", "DERIVED: ObjectID=%d  Title='%s' JSON=%S", objectId, title,
           encodeToString(gSampleDictionary, kReplyFormat));
}

/// A reply to TimerProc's request. Only replies to request 0 that carry a
/// whole record with a title count as samples; the sample replaces the
/// previous one under the dictionary's lock, so a reply never mixes two.
void OnRecvSimObjectDataBtype(const SimConnectObjectDataMessage* reply, std::uint32_t byteCount) {
  if (reply->requestId != kSampleRequest) return;
  if (byteCount < sizeof(SimConnectObjectDataMessage) + kSampleRecordByteCount) return;
  const unsigned char* block = SimConnectObjectData(reply);
  if (block[0] == 0) return;  // an empty title: no aircraft loaded
  BaseAutoreleasePool pool;
  AircraftRecord record;
  std::memcpy(&record, block + kTitleByteCount, sizeof record);
  BaseCollectionLock guard(gSampleDictionary);
  storeSample(gSampleDictionary, record);
  if (BASE_LOG_ENABLED(kBaseLogDebug)) {
    // The title field need not end in a zero byte: read no more than it holds.
    const char* titleBytes = reinterpret_cast<const char*>(block);
    BaseString* title = BaseString::stringWithBytes(titleBytes, static_cast<int64_t>(strnlen(titleBytes, kTitleByteCount)));
    logSample(static_cast<std::int32_t>(reply->objectId), title, record);
  }
}

// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

void TARVIK_SIMCONNECT_CALL TimerProc() {
  BaseAutoreleasePool pool;
  BASE_LOG(kBaseLogDebug, "TimerProc", "Timer func got called");
  SimConnect_RequestDataOnSimObjectType(gSimConnect, kSampleRequest, kSampleDefinition, kUserAircraftRadius,
                                        kSimConnectObjectUser);
}

/// Inactive to active; does nothing when the bridge is already active.
void StartBridge() {
  if (gBridgeActive.load()) return;
  // The threads of a stop just before may still be ending: the new server
  // needs the port, the slots and the counter they are giving back.
  awaitBridgeThreads();
  gConnectedClientCount.store(0);
  gConnectionPending.store(false);
  gStopRequested.store(false);
  gSelectedSlotIndex.store(0);
  startServerThread();
  gTimerId = SimulatorSetTimer(kTimerPeriodMs, TimerProc);
  RegisterBonjourService();
  // The flag is set last: the menu handlers and the client threads treat an
  // active bridge as a fully started one.
  gBridgeActive.store(true);
}

/// Active to inactive. Returns at once: the server and communicator threads
/// see the stop flag within kStopCheckMs and end by themselves.
void StopBridge() {
  gBridgeActive.store(false);
  WithdrawBonjourService();
  SimulatorKillTimer(gTimerId);
  gTimerId = 0;
  gStopRequested.store(true);
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void showText(std::uint32_t textType, std::uint32_t eventId, BaseString* text) {
  SimConnect_Text(gSimConnect, textType, kTextSeconds, eventId, static_cast<std::uint32_t>(BaseString::length(text) + 1),
                  BaseString::bytesAt(text, 0));
}

/// The status report: version, state, client count and the clients'
/// addresses, read as they are at this moment.
void showStatusReport() {
  BaseMutableString* text = new (AUTORELEASE) BaseMutableString();
  appendFormat(text, "Quorva Tarvik Bridge V %s\n\nStatus: ", kVersionText);
  const bool active = gBridgeActive.load();
  const std::int32_t clientCount = gConnectedClientCount.load();
  if (active) {
    BaseMutableString::appendBytes(text, "active\n", -1);
    if (clientCount != 0) appendFormat(text, "Connected clients: %d\n", clientCount);
  } else {
    BaseMutableString::appendBytes(text, "not active\n", -1);
    if (clientCount != 0) appendFormat(text, "Pending clients: %d\n", clientCount);
  }
  if (clientCount != 0) {
    for (std::int32_t index = 0; index < kClientSlotCount; ++index) {
      if (!gClientSlots[index].inUse.load()) continue;
      char dotted[16];
      BridgePlatform::formatDottedAddress(gClientSlots[index].address.load(), dotted);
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
  const bool active = gBridgeActive.load();
  if (active) {
    BaseCollectionLock guard(gSampleDictionary);
    for (const ReportedDatum& datum : kReportedData) {
      const double value =
          BaseDictionary::doubleForKey(gSampleDictionary, BaseString::stringWithLiteral(datum.key), 0, 0);
      appendFormat(text, "\n%s = %.3f %s", datum.key, value, datum.unitName);
    }
  } else {
    BaseMutableString::appendBytes(text, "not available\n", -1);
  }
  showText(active ? kSimConnectTextPrintGreen : kSimConnectTextPrintRed, kEventAircraftDataText, text);
}

// ---------------------------------------------------------------------------
// Received messages
// ---------------------------------------------------------------------------

void OnRecvOpen(const SimConnectMessage*) {
  SimConnect_MenuAddItem(gSimConnect, kMenuTitle, kEventMenu, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuStartBridge, kEventStartBridge, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuStopBridge, kEventStopBridge, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuStatus, kEventStatus, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuAircraftData, kEventAircraftData, kMenuData);
  for (const SampleDatum& datum : kSampleDatums)
    SimConnect_AddToDataDefinition(gSimConnect, kSampleDefinition, datum.datumName, datum.unitName,
                                   datum.datumType, 0.0f, kSimConnectUnused);
}

void OnRecvEvent(const SimConnectEventMessage* event) {
  BaseAutoreleasePool pool;
  switch (event->eventId) {
    case kEventStartBridge:
      StartBridge();
      SimConnect_Text(gSimConnect, kSimConnectTextPrintGreen, kTextSeconds, kEventStartedText,
                      sizeof(kStartedText), kStartedText);
      break;
    case kEventStopBridge:
      if (gBridgeActive.load()) StopBridge();
      SimConnect_Text(gSimConnect, kSimConnectTextPrintRed, kTextSeconds, kEventStoppedText,
                      sizeof(kStoppedText), kStoppedText);
      break;
    case kEventStatus:
      showStatusReport();
      break;
    case kEventAircraftData:
      showAircraftDataReport();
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
  if (SimConnect_Open(&gSimConnect, kClientName, nullptr, 0, nullptr, kSimConnectUnused) < 0) return;
  BASE_LOG(kBaseLogInfo, "OpenSimConnection", "Connected to TarvikBridge!");
  SimConnect_CallDispatch(gSimConnect, MyDispatchProcess, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

extern "C" TARVIK_ADDON_EXPORT void DLLStart() {
  BaseAutoreleasePool pool;
  // Logging is off unless the user switched it on through the environment
  // (TARVIK_LOG_LEVEL, TARVIK_LOG_FILE, TARVIK_LOG_FORMAT), read once here.
  BaseLogConfigureFromEnvironment();
  gSampleDictionary = BaseDictionary::lockableDictionary(0);
  OpenSimConnection();
  gBridgeActive.store(false);
}

extern "C" TARVIK_ADDON_EXPORT void DLLStop() {
  {
    BaseAutoreleasePool pool;
    if (gBridgeActive.load()) StopBridge();
    // The module is unloaded next: no thread of the bridge may still run its
    // code or use the sample dictionary by then.
    awaitBridgeThreads();
    SimConnect_Close(gSimConnect);  // also after a failed open: the handle is then null
    gSimConnect = nullptr;
    BaseObject::release(gReplyCache);
    gReplyCache = nullptr;
    BaseObject::release(gSampleDictionary);
    gSampleDictionary = nullptr;
    BaseLogResetEnvironmentConfiguration();
  }
  // The process-wide objects of the module's Core (literal strings, caches,
  // shared numbers) go with it instead of being lost with the module's memory.
  releaseLazySlotInstances();
}
