// SimConnectLayer: what the bridge calls on the simulator and receives from it.
//
// Our own declarations of the eight SimConnect operations the bridge uses, the
// four message records it reads, the constants it passes, and the simulator's
// window-less main-thread timer. The bridge is written against this header
// only; on Linux the stand-in library (Tools/simulator, libSimConnect.so)
// implements it, so the module links against it as an add-on links the
// simulator's client library.
//
// Threading: every function here is called on the simulator's main thread,
// the one that calls the module's entry points, and every callback (the
// dispatch routine, a timer) arrives on that thread.
#pragma once

#include <cstdint>

/// Calling convention of the simulator's functions and callbacks. Empty here;
/// a build for the simulator's own platform defines it (for example as
/// __stdcall) on the compiler's command line.
#ifndef TARVIK_SIMCONNECT_CALL
#define TARVIK_SIMCONNECT_CALL
#endif

/// Marks the module's exported entry points. A build for another platform
/// defines it on the command line (for example as __declspec(dllexport)).
#ifndef TARVIK_ADDON_EXPORT
#define TARVIK_ADDON_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

/// @name Values
/// @{

/// One connection to the simulator, as SimConnect_Open hands it out. Opaque;
/// null is never a valid connection.
using SimConnectHandle = void*;

/// Result of an operation: zero or positive is success, negative is failure.
using SimConnectResult = std::int32_t;

/// Kinds of received messages (the `kind` word of every message).
enum SimConnectMessageKind : std::uint32_t {
  kSimConnectMessageException = 1,         ///< a call was refused (not read by the bridge)
  kSimConnectMessageOpen = 2,              ///< the connection is established
  kSimConnectMessageQuit = 3,              ///< the simulator is closing
  kSimConnectMessageEvent = 4,             ///< a client event, such as a chosen menu item
  kSimConnectMessageObjectDataByType = 9,  ///< a reply to SimConnect_RequestDataOnSimObjectType
};

/// Text types of SimConnect_Text.
enum SimConnectTextType : std::uint32_t {
  kSimConnectTextPrintRed = 0x102,
  kSimConnectTextPrintGreen = 0x103,
};

/// Datum types of SimConnect_AddToDataDefinition.
enum SimConnectDatumType : std::uint32_t {
  kSimConnectDatumFloat64 = 4,    ///< 8 bytes, a little-endian IEEE double
  kSimConnectDatumString256 = 9,  ///< 256 bytes, a zero-terminated text
};

/// Object types of SimConnect_RequestDataOnSimObjectType.
enum SimConnectObjectType : std::uint32_t {
  kSimConnectObjectUser = 0,      ///< the user's aircraft
  kSimConnectObjectAircraft = 2,  ///< every aircraft within the radius, the user's included
};

/// Bytes of a kSimConnectDatumString256 datum in a data block: the text,
/// padded with zero bytes to this size.
inline constexpr std::uint32_t kSimConnectString256ByteCount = 256;

/// The "no id" value: a datum without a datum id, the configuration index
/// that picks the default connection.
inline constexpr std::uint32_t kSimConnectUnused = 0xFFFFFFFFu;

/// @}
/// @name Received messages
///
/// Every message starts with a SimConnectMessage; `kind` tells which record
/// it is. The records are plain little-endian words with no padding. A
/// message is valid only during the dispatch call that delivers it.
/// @{

/// The common head; also the whole of the open and quit messages.
struct SimConnectMessage {
  std::uint32_t byteCount;  ///< size of the whole message, head included
  std::uint32_t version;    ///< version of the record layout
  std::uint32_t kind;       ///< a SimConnectMessageKind
};

/// Kind 4: a client event, here the menu item that the user chose.
struct SimConnectEventMessage {
  SimConnectMessage head;
  std::uint32_t groupId;  ///< notification group (unused by menus: kSimConnectUnused)
  std::uint32_t eventId;  ///< the event id given when the item was added
  std::uint32_t data;     ///< the event's data word
};

/// Kind 9: the data of one object for a request by object type. The data
/// block, packed in the order of the data definition, follows this record
/// directly; head.byteCount covers it.
struct SimConnectObjectDataMessage {
  SimConnectMessage head;
  std::uint32_t requestId;     ///< the request id given with the request
  std::uint32_t objectId;      ///< the object (1: the user's aircraft)
  std::uint32_t definitionId;  ///< the data definition of the block
  std::uint32_t entryNumber;   ///< 1-based number of this object in the reply
  std::uint32_t entryCount;    ///< objects in the reply
  std::uint32_t datumCount;    ///< datums in the block
};

/// @}
/// @name Operations
/// @{

/// The dispatch routine: called on the main thread for every message of the
/// connection; `byteCount` repeats message->head.byteCount.
using SimConnectDispatchProc = void(TARVIK_SIMCONNECT_CALL*)(SimConnectMessage* message, std::uint32_t byteCount,
                                                             void* context);

/// Opens a connection under `clientName`. On success stores the handle in
/// `*handle` and returns 0; on failure stores null and returns a negative
/// value. `window`, `userEventId` and `eventHandle` are for window-message
/// notification (the bridge passes null, 0, null); `configIndex`
/// kSimConnectUnused selects the default configuration. The open message
/// (kind 2) follows once a dispatch routine is installed.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Open(SimConnectHandle* handle, const char* clientName, void* window,
                                                        std::uint32_t userEventId, void* eventHandle,
                                                        std::uint32_t configIndex);

/// Installs `dispatch` for the connection: from now on every message of the
/// connection, those already waiting included, is delivered to it with
/// `context`.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_CallDispatch(SimConnectHandle handle,
                                                                SimConnectDispatchProc dispatch, void* context);

/// Adds a top-level item `text` to the simulator's add-on menu; choosing it
/// sends event `menuEventId` with `data`.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_MenuAddItem(SimConnectHandle handle, const char* text,
                                                               std::uint32_t menuEventId, std::uint32_t data);

/// Adds `text` under the item of `parentEventId`; choosing it sends event
/// `subEventId` with `data`.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_MenuAddSubItem(SimConnectHandle handle,
                                                                  std::uint32_t parentEventId, const char* text,
                                                                  std::uint32_t subEventId, std::uint32_t data);

/// Appends one datum, the simulation variable `datumName` in `unitName`
/// (null for a text datum), to data definition `definitionId`. Replies pack
/// the datums in the order they were added. `epsilon` is the change below
/// which a periodic reply is not sent; `datumId` tags the datum in tagged
/// replies (kSimConnectUnused: untagged).
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_AddToDataDefinition(SimConnectHandle handle,
                                                                       std::uint32_t definitionId,
                                                                       const char* datumName, const char* unitName,
                                                                       std::uint32_t datumType, float epsilon,
                                                                       std::uint32_t datumId);

/// Asks once for the data of definition `definitionId` of every object of
/// `objectType` within `radiusMeters` of the user's aircraft (0: the user's
/// aircraft only). Each object comes back as one kind-9 message carrying
/// `requestId`, numbered by entryNumber (1 to entryCount) in the reply; the
/// user's aircraft, object id 1, is one of them when it is of that type.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_RequestDataOnSimObjectType(SimConnectHandle handle,
                                                                              std::uint32_t requestId,
                                                                              std::uint32_t definitionId,
                                                                              std::uint32_t radiusMeters,
                                                                              std::uint32_t objectType);

/// Shows `byteCount` bytes of `text` (a zero-terminated text; the count
/// includes the zero byte) on screen as `textType` for `seconds`; `eventId`
/// names the text for the events it may send back.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Text(SimConnectHandle handle, std::uint32_t textType,
                                                        float seconds, std::uint32_t eventId,
                                                        std::uint32_t byteCount, const void* text);

/// Closes the connection; no message of it is delivered afterwards.
SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Close(SimConnectHandle handle);

/// @}
/// @name The main-thread timer
///
/// A timer without a window: the simulator's main loop calls the callback on
/// the main thread about every period until the timer is killed.
/// @{

using SimulatorTimerProc = void(TARVIK_SIMCONNECT_CALL*)();

/// Starts a timer of `periodMs` milliseconds (periods below 10 count as 10)
/// that calls `callback`. Returns its id, never 0; 0 means it could not be
/// set.
std::uint32_t TARVIK_SIMCONNECT_CALL SimulatorSetTimer(std::uint32_t periodMs, SimulatorTimerProc callback);

/// Stops the timer `timerId`. Returns true when such a timer was running.
bool TARVIK_SIMCONNECT_CALL SimulatorKillTimer(std::uint32_t timerId);

/// @}

}  // extern "C"

/// The data block of a kind-9 message: the bytes that follow the record.
/// There are head.byteCount - sizeof(SimConnectObjectDataMessage) of them.
inline const unsigned char* SimConnectObjectData(const SimConnectObjectDataMessage* message) {
  return reinterpret_cast<const unsigned char*>(message) + sizeof(SimConnectObjectDataMessage);
}
