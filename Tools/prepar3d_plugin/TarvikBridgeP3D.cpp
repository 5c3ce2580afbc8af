// TarvikBridgeP3D: the bridge module that the simulator loads as an add-on.
//
// The simulator calls DLLStart after loading the module and DLLStop before
// unloading it; in between everything arrives through the dispatch routine
// and the 100 ms timer, all on the simulator's main thread. This unit is the
// spine: the connection, the menu, data definition 0, starting and stopping
// the bridge and the timer that asks for the user's aircraft. It talks to the
// simulator only through SimConnectLayer.h. The client server, the service
// advertisement, storing the samples and the status report are not in this
// unit yet; where they will act, the code below says what happens today.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Core/Utility/BaseLazySlot.h"
#include "Core/Utility/BaseLog.h"
#include "Core/Utility/BaseObject.h"
#include "Tools/prepar3d_plugin/SimConnectLayer.h"

namespace {

// ---------------------------------------------------------------------------
// Texts and identifiers
// ---------------------------------------------------------------------------

constexpr char kClientName[] = "TarvikBridge";
constexpr char kMenuTitle[] = "Quorva Tarvik Bridge";
constexpr char kMenuStartBridge[] = "Start bridge";
constexpr char kMenuStopBridge[] = "Stop bridge";
constexpr char kMenuStatus[] = "Status";
constexpr char kStartedText[] = "Quorva Tarvik Bridge started";
constexpr char kStoppedText[] = "Quorva Tarvik Bridge stopped";

// The on-screen texts are passed with their size, terminating zero included.
static_assert(sizeof(kStartedText) == 29 && sizeof(kStoppedText) == 29);

/// Simulator event ids of the menu items and of the on-screen texts.
enum BridgeEventId : std::uint32_t {
  kEventMenu = 1,
  kEventStartBridge = 100,
  kEventStopBridge = 101,
  kEventStatus = 102,
  kEventStartedText = 200,
  kEventStoppedText = 201,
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

// ---------------------------------------------------------------------------
// Module-wide state
//
// One bridge per loaded module. The connection handle and the timer id are
// touched only on the simulator's main thread. The flags, the client counter
// and the selected slot index are shared with the server and communicator
// threads without a lock, hence atomic.
// ---------------------------------------------------------------------------

SimConnectHandle gSimConnect = nullptr;
std::uint32_t gTimerId = 0;

std::atomic<bool> gBridgeActive{false};
std::atomic<bool> gStopRequested{false};
std::atomic<bool> gConnectionPending{false};
std::atomic<std::int32_t> gConnectedClientCount{0};
std::atomic<std::int32_t> gSelectedSlotIndex{0};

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
  gConnectedClientCount.store(0);
  gConnectionPending.store(false);
  gStopRequested.store(false);
  gSelectedSlotIndex.store(0);
  gTimerId = SimulatorSetTimer(kTimerPeriodMs, TimerProc);
  // The flag is set last: the menu handlers and the client threads treat an
  // active bridge as a fully started one.
  gBridgeActive.store(true);
}

/// Active to inactive. Waits for nothing: the client threads watch the stop
/// flag themselves.
void StopBridge() {
  gBridgeActive.store(false);
  SimulatorKillTimer(gTimerId);
  gTimerId = 0;
  gStopRequested.store(true);
}

// ---------------------------------------------------------------------------
// Received messages
// ---------------------------------------------------------------------------

void OnRecvOpen(const SimConnectMessage*) {
  SimConnect_MenuAddItem(gSimConnect, kMenuTitle, kEventMenu, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuStartBridge, kEventStartBridge, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuStopBridge, kEventStopBridge, kMenuData);
  SimConnect_MenuAddSubItem(gSimConnect, kEventMenu, kMenuStatus, kEventStatus, kMenuData);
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
    case kEventStatus:  // the status report is not built yet: the choice shows nothing
    default:
      break;
  }
}

/// A reply to TimerProc's request. Only replies to request 0 that carry a
/// whole record with a title count as samples. The sample is not stored yet:
/// an accepted reply is dropped here.
void OnRecvSimObjectDataBtype(const SimConnectObjectDataMessage* reply, std::uint32_t byteCount) {
  if (reply->requestId != kSampleRequest) return;
  if (byteCount < sizeof(SimConnectObjectDataMessage) + kSampleRecordByteCount) return;
  const unsigned char* record = SimConnectObjectData(reply);
  if (record[0] == 0) return;  // an empty title: no aircraft loaded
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
  OpenSimConnection();
  gBridgeActive.store(false);
}

extern "C" TARVIK_ADDON_EXPORT void DLLStop() {
  {
    BaseAutoreleasePool pool;
    if (gBridgeActive.load()) StopBridge();
    SimConnect_Close(gSimConnect);  // also after a failed open: the handle is then null
    gSimConnect = nullptr;
    BaseLogResetEnvironmentConfiguration();
  }
  // The simulator unloads the module next: the process-wide objects of its
  // Core (literal strings, caches, shared numbers) go with it instead of
  // being lost with the module's memory.
  releaseLazySlotInstances();
}
