// SimulatorHost: the simulator stand-in that loads an add-on module and plays
// the simulator for it.
//
// libSimConnect.so holds two sides. The simulator's side of the client layer
// (Tools/prepar3d_plugin/SimConnectLayer.h): the functions the module calls.
// And this host, which the tarvik-sim program and the tests use: it loads a
// module by path, calls its entry points, runs the main loop that delivers
// messages and fires timers, answers data requests from a flight model, and
// records everything the module did so that a caller can look at it.
//
// Threading: one host exists at a time, and it belongs to the thread that
// made it, the simulator's main thread. Every member function and every layer
// function is called on that thread; a layer function called on any other
// thread is refused (it fails and changes nothing) and counted in
// offThreadCallCount. Callbacks into the module (entry points, the dispatch
// routine, timers) run on that thread too, inside the host's member functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/prepar3d_plugin/SimConnectLayer.h"
#include "Tools/simulator/FlightModel.h"
#include "Tools/simulator/Traffic.h"

/// @name Records of what the module did
/// Times are host seconds (SimulatorHost::seconds).
/// @{

struct SimMenuItem {
  std::uint32_t eventId;
  std::optional<std::uint32_t> parentEventId;  ///< empty for a top-level item
  std::string text;
  std::uint32_t data;
};

struct SimDatum {
  std::uint32_t definitionId;
  std::string datumName;
  std::optional<std::string> unitName;  ///< empty when the module passed null
  std::uint32_t datumType;
  float epsilon;
  std::uint32_t datumId;
  bool known;  ///< false: name, unit or type unknown; the reply holds zeros
};

struct SimDataRequest {
  std::uint32_t requestId;
  std::uint32_t definitionId;
  std::uint32_t radiusMeters;
  std::uint32_t objectType;
  double requestedAt;
  std::optional<double> answeredAt;  ///< when the reply was delivered
};

struct SimScreenText {
  std::uint32_t textType;
  float seconds;
  std::uint32_t eventId;
  std::uint32_t byteCount;  ///< as passed; the host reads no more bytes than this
  std::string text;         ///< the bytes up to the first zero byte
  double shownAt;
};

struct SimTimer {
  std::uint32_t timerId;
  std::uint32_t periodMs;  ///< after the 10 ms minimum
  double setAt;
  std::optional<double> killedAt;  ///< empty while the timer runs
  std::uint32_t fireCount = 0;
};

/// @}

/// Hears what the module does as it happens (tarvik-sim prints it). Every
/// method runs on the host's thread, inside the layer call that caused it;
/// none may call back into the host.
class SimObserver {
 public:
  virtual ~SimObserver() = default;
  virtual void connectionOpened(std::string_view /*clientName*/) {}
  virtual void connectionClosed(std::string_view /*clientName*/) {}
  virtual void menuItemAdded(const SimMenuItem&) {}
  virtual void textShown(const SimScreenText&) {}
  virtual void timerSet(const SimTimer&) {}
  virtual void timerKilled(const SimTimer&) {}
  /// Something the module should not have done, or that the host refused
  /// ("SimConnect_Text: the connection is not open").
  virtual void notice(std::string_view /*text*/) {}
};

class SimulatorHost {
 public:
  /// Makes the host of this process and its clock (seconds() starts at 0).
  /// `flight` flies the user aircraft; null means a SteadyFlight. A second
  /// host while one exists is a programming error (std::logic_error).
  explicit SimulatorHost(std::unique_ptr<FlightModel> flight = nullptr);
  /// Stops and unloads a module that is still loaded (DLLStop first if
  /// DLLStart ran), so that no code of the module is left referenced.
  ~SimulatorHost();
  SimulatorHost(const SimulatorHost&) = delete;
  SimulatorHost& operator=(const SimulatorHost&) = delete;

  /// The host of this process, or null.
  static SimulatorHost* current();

  /// @name The module
  /// @{

  /// Loads the module at `path` and finds DLLStart and DLLStop. On failure
  /// returns false and sets `errorText` to a sentence naming the path and the
  /// reason: no such file, not a loadable module (with the loader's message),
  /// no DLLStart / DLLStop entry point, or a module already loaded.
  bool loadModule(const std::string& path, std::string& errorText);
  bool isModuleLoaded() const;
  /// The loaded module's exported function `name`, or null when there is no
  /// module, no such export, or one that is not code. Valid until the module
  /// is unloaded.
  void* moduleFunction(const char* name) const;
  /// Calls the module's DLLStart (once per load; later calls do nothing).
  void startModule();
  /// Calls the module's DLLStop (once, and only after startModule).
  void stopModule();
  /// Unloads the module. Timers it left running are killed and connections
  /// it left open are closed first, each with a notice. Returns false when
  /// the module stayed mapped after unloading (for instance because of
  /// unique symbols or threads), true otherwise.
  bool unloadModule();

  /// @}
  /// @name The main loop
  /// @{

  /// One turn of the loop: delivers the messages that were waiting when it
  /// began, in order (those a delivery causes wait for the next turn), then
  /// fires every timer that is due. Returns the number of deliveries and
  /// timer calls.
  std::size_t pump();
  /// Turns the loop until `seconds` of host time have passed, sleeping
  /// between turns until the next timer is due (at most 10 ms at a time).
  void runFor(double seconds);

  /// Sends the event of the menu item whose text is `text` (the first such
  /// item) to its connection; it is delivered on the next turn. False when
  /// no item has that text.
  bool selectMenuItem(std::string_view text);
  /// Sends event `eventId` to every open connection (next turn).
  void sendEvent(std::uint32_t eventId);
  /// Sends the quit message to every open connection and delivers it now.
  void sendQuit();
  /// Queues `bytes` as one message for every open connection, as they are:
  /// lets a test send malformed or unknown messages.
  void sendRawMessage(const std::vector<unsigned char>& bytes);

  /// @}
  /// @name Settings
  /// @{

  /// While set, SimConnect_Open fails (negative result, null handle).
  void setOpenFails(bool fails);
  /// Replaces the flight model; the flight goes on at the current time, and
  /// the next data request is the new model's first (a replay starts at its
  /// first row).
  void setFlightModel(std::unique_ptr<FlightModel> flight);
  const FlightModel& flightModel() const;
  /// Flies `count` other aircraft beside the user's (Traffic.h); none until
  /// set. They answer requests on kSimConnectObjectAircraft with a radius.
  void setTrafficCount(std::size_t count);
  const TrafficModel& traffic() const;
  /// The observer (not owned; null for none).
  void setObserver(SimObserver* observer);
  /// How many of the newest layer calls and data requests calls() and
  /// dataRequests() keep at least (they hold up to twice as many before the
  /// oldest go); 0 keeps every one, for a test that needs the whole
  /// history. A host that runs for hours thus stays the same size.
  static constexpr std::size_t kRecentHistoryEntries = 10000;
  void setHistoryLimit(std::size_t entries);

  /// @}
  /// @name What happened
  /// @{

  /// Seconds on the host's monotonic clock since the host was made.
  double seconds() const;
  /// Names of the layer functions the module called, in order, refused
  /// calls included ("SimConnect_Open", ..., "SimulatorSetTimer"): the
  /// newest of them, see setHistoryLimit.
  const std::vector<std::string>& calls() const;
  /// How many layer calls the module made in all.
  std::size_t callCount() const;
  /// The items of the menu, in the order they were added; items of a closed
  /// connection are gone.
  const std::vector<SimMenuItem>& menu() const;
  const std::vector<SimDatum>& dataDefinitions() const;
  /// The newest data requests (see setHistoryLimit), oldest first.
  const std::vector<SimDataRequest>& dataRequests() const;
  /// How many data requests the module made in all.
  std::size_t dataRequestCount() const;
  std::size_t answeredRequestCount() const;
  /// The aircraft as the last data request on it was answered, if any.
  const std::optional<AircraftState>& lastAnsweredState() const;
  const std::vector<SimScreenText>& texts() const;
  const std::vector<SimTimer>& timers() const;
  std::size_t runningTimerCount() const;
  /// Connections opened and not yet closed.
  std::size_t openConnectionCount() const;
  /// True when some open connection has a dispatch routine.
  bool hasDispatchRoutine() const;
  /// Layer calls refused because they came from another thread.
  std::size_t offThreadCallCount() const;

  /// @}

 private:
  friend struct SimConnectCalls;  // the layer functions, in SimulatorHost.cpp
  struct State;
  std::unique_ptr<State> state_;
};
