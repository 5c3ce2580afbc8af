// SimConnectBindingWin32: the simulator side of SimConnectLayer.h as the
// module reaches it on Windows.
//
// The SimConnect operations are bound at run time by name from
// "SimConnect.dll", the simulator's client library, which the simulator has
// loaded before it loads any add-on; so the module links with GNU tools and
// needs no import library from a platform SDK. The library is looked for on
// the first call (in DLLStart, never during the module's static
// initialisation, which runs under the loader lock) and each function on its
// first use. While the library or a function is missing, an operation fails
// (E_FAIL) and SimConnect_Open hands out no connection.
//
// The main-thread timer is Windows' own: SetTimer without a window, whose
// four-argument callback the simulator's message loop calls on the thread
// that set it, and KillTimer.
//
// Threading: main thread only, like every layer function.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "Core/Utility/Platform/Platform.h"
#include "Tools/prepar3d_plugin/SimConnectLayer.h"

namespace {

constexpr SimConnectResult kResultFailed = static_cast<SimConnectResult>(0x80004005u);  // E_FAIL
constexpr char kSimConnectLibraryName[] = "SimConnect.dll";

void* simConnectLibrary() {
  static void* library = nullptr;
  if (library == nullptr) library = Core::Platform::loadLibrary(kSimConnectLibraryName);
  return library;
}

/// One operation of the library, looked up on its first use and remembered.
template <class Function>
class BoundOperation {
 public:
  explicit constexpr BoundOperation(const char* name) : name_(name) {}
  Function get() {
    if (address_ == nullptr) address_ = Core::Platform::findFunction(simConnectLibrary(), name_);
    return reinterpret_cast<Function>(address_);
  }

 private:
  const char* name_;
  void* address_ = nullptr;
};

/// Calls the bound operation, or fails when it is missing.
template <class Function, class... Args>
SimConnectResult callBound(BoundOperation<Function>& operation, Args... arguments) {
  const Function function = operation.get();
  return function ? function(arguments...) : kResultFailed;
}

BoundOperation<decltype(&SimConnect_Open)> gOpen{"SimConnect_Open"};
BoundOperation<decltype(&SimConnect_CallDispatch)> gCallDispatch{"SimConnect_CallDispatch"};
BoundOperation<decltype(&SimConnect_MenuAddItem)> gMenuAddItem{"SimConnect_MenuAddItem"};
BoundOperation<decltype(&SimConnect_MenuAddSubItem)> gMenuAddSubItem{"SimConnect_MenuAddSubItem"};
BoundOperation<decltype(&SimConnect_AddToDataDefinition)> gAddToDataDefinition{"SimConnect_AddToDataDefinition"};
BoundOperation<decltype(&SimConnect_RequestDataOnSimObjectType)> gRequestData{
    "SimConnect_RequestDataOnSimObjectType"};
BoundOperation<decltype(&SimConnect_Text)> gText{"SimConnect_Text"};
BoundOperation<decltype(&SimConnect_Close)> gClose{"SimConnect_Close"};

// The callbacks of the running timers by Windows' timer id. The bridge runs
// one timer; a few slots leave room.
struct TimerSlot {
  UINT_PTR timerId = 0;
  SimulatorTimerProc callback = nullptr;
};
TimerSlot gTimers[8];

void CALLBACK timerMessage(HWND, UINT, UINT_PTR timerId, DWORD) {
  for (const TimerSlot& slot : gTimers)
    if (slot.timerId == timerId && slot.callback) return slot.callback();
}

}  // namespace

extern "C" {

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Open(SimConnectHandle* handle, const char* clientName, void* window,
                                                        std::uint32_t userEventId, void* eventHandle,
                                                        std::uint32_t configIndex) {
  const auto open = gOpen.get();
  if (open == nullptr) {
    if (handle) *handle = nullptr;
    return kResultFailed;
  }
  return open(handle, clientName, window, userEventId, eventHandle, configIndex);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_CallDispatch(SimConnectHandle handle,
                                                                SimConnectDispatchProc dispatch, void* context) {
  return callBound(gCallDispatch, handle, dispatch, context);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_MenuAddItem(SimConnectHandle handle, const char* text,
                                                               std::uint32_t menuEventId, std::uint32_t data) {
  return callBound(gMenuAddItem, handle, text, menuEventId, data);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_MenuAddSubItem(SimConnectHandle handle,
                                                                  std::uint32_t parentEventId, const char* text,
                                                                  std::uint32_t subEventId, std::uint32_t data) {
  return callBound(gMenuAddSubItem, handle, parentEventId, text, subEventId, data);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_AddToDataDefinition(SimConnectHandle handle,
                                                                       std::uint32_t definitionId,
                                                                       const char* datumName, const char* unitName,
                                                                       std::uint32_t datumType, float epsilon,
                                                                       std::uint32_t datumId) {
  return callBound(gAddToDataDefinition, handle, definitionId, datumName, unitName, datumType, epsilon, datumId);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_RequestDataOnSimObjectType(SimConnectHandle handle,
                                                                              std::uint32_t requestId,
                                                                              std::uint32_t definitionId,
                                                                              std::uint32_t radiusMeters,
                                                                              std::uint32_t objectType) {
  return callBound(gRequestData, handle, requestId, definitionId, radiusMeters, objectType);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Text(SimConnectHandle handle, std::uint32_t textType,
                                                        float seconds, std::uint32_t eventId,
                                                        std::uint32_t byteCount, const void* text) {
  return callBound(gText, handle, textType, seconds, eventId, byteCount, text);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Close(SimConnectHandle handle) {
  return callBound(gClose, handle);
}

std::uint32_t TARVIK_SIMCONNECT_CALL SimulatorSetTimer(std::uint32_t periodMs, SimulatorTimerProc callback) {
  if (callback == nullptr) return 0;
  for (TimerSlot& slot : gTimers) {
    if (slot.timerId != 0) continue;
    const UINT_PTR timerId = ::SetTimer(nullptr, 0, periodMs, timerMessage);
    if (timerId == 0) return 0;
    slot = TimerSlot{timerId, callback};
    return static_cast<std::uint32_t>(timerId);
  }
  return 0;  // every slot is taken
}

bool TARVIK_SIMCONNECT_CALL SimulatorKillTimer(std::uint32_t timerId) {
  for (TimerSlot& slot : gTimers) {
    if (timerId == 0 || slot.timerId != timerId) continue;
    slot = TimerSlot{};
    return ::KillTimer(nullptr, timerId) != 0;
  }
  return false;
}

}  // extern "C"
