// SimulatorHost: the simulator side of the client layer and the host around it.
//
// The layer functions (extern "C", at the end of this file) find the one host
// of the process, refuse calls from other threads, and hand the call to
// SimConnectCalls, which works on the host's State. Messages wait in one
// queue in the order they were caused and are delivered by pump(); a data
// request is answered at once from the flight model and its reply waits in
// the queue like any other message. See SimulatorHost.h for the contract.
#include "Tools/simulator/SimulatorHost.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "Tools/simulator/HostPlatform.h"

namespace {

// memcpy moves doubles into and out of message blocks in the machine's own byte order, so a
// big-endian build would deliver scrambled values. It is stopped at compile time instead.
static_assert(std::endian::native == std::endian::little, "data blocks are packed little-endian in place");

constexpr SimConnectResult kResultOk = 0;
constexpr SimConnectResult kResultFailed = static_cast<SimConnectResult>(0x80004005u);

constexpr std::uint32_t kMessageVersion = 1;
constexpr std::uint32_t kUserAircraftObjectId = 1;
// setTimer raises shorter periods to this, so a request for 1 ms, or for 0, runs as a 10 ms timer.
// It also keeps a period from being zero, which would make a timer due on every turn.
constexpr std::uint32_t kMinimumTimerPeriodMs = 10;
constexpr std::size_t kTitleByteCount = kSimConnectString256ByteCount;
// Upper bound of one sleep in runFor. The loop wakes at least this often while it waits, even when
// no timer is running.
constexpr double kLongestSleepSeconds = 0.010;

/// Keeps a record list to its newest `limit` entries (0: all of them). The
/// oldest are dropped in batches once the list holds twice the limit, so a
/// record costs constant time however long the host runs. Returns how many
/// were dropped.
template <class Record>
std::size_t keepNewest(std::vector<Record>& records, std::size_t limit) {
  // With a limit of 100 nothing happens until the list holds 200 entries. Then 100 are erased at
  // once and the next 100 additions cost no erase. A reader must therefore expect anything up to
  // twice the limit, not exactly the limit.
  if (limit == 0 || records.size() < 2 * limit) return 0;
  const std::size_t dropped = records.size() - limit;
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

/// Kind 1, sent when the host refuses a call of a module. Our own record:
/// the module does not read it.
struct SimExceptionMessage {
  // Must stay the first member: makeMessage writes the total size through a SimConnectMessage
  // pointer to the start of the record.
  SimConnectMessage head;
  std::uint32_t exceptionCode;
  std::uint32_t callNumber;  ///< 1-based position of the refused call in calls()
  std::uint32_t index;       ///< the datum's number within its definition, or 0
};

// The first code goes with the datum's number in the index field; the other two are sent with
// index 0. In all three cases the layer function itself has returned kResultOk, so this message is
// the module's sign of the refusal.
enum SimExceptionCode : std::uint32_t {
  kExceptionUnknownDatum = 1,
  kExceptionUnknownDefinition = 2,
  kExceptionUnsupportedObjectType = 3,
};

// The layer functions are plain C functions without a host argument, so they find their host here.
// The constructor claims the slot and the destructor clears it. It is atomic because a call from
// another thread also reads it, before enter() can turn that call away.
std::atomic<SimulatorHost*> gCurrentHost{nullptr};

using EntryPoint = void (*)();

// The address of this object is the handle the module holds. Objects are therefore kept on the
// heap behind unique_ptr and are only marked closed, not moved or freed, while the host lives. The
// dispatch routine is null until SimConnect_CallDispatch sets it; messages for the connection wait
// in the queue until then.
struct Connection {
  std::string clientName;
  SimConnectDispatchProc dispatch = nullptr;
  void* context = nullptr;
  bool open = true;
  std::vector<SimDatum> datums;  ///< every datum of every definition, in order
};

/// One message waiting for delivery: exactly byteCount bytes on the heap, so
/// that a module reading past the end of a message is caught by the address
/// sanitizer.
struct PendingMessage {
  // Not owned. It stays valid for as long as the message waits, because State keeps closed
  // connections in its list.
  Connection* connection;
  std::unique_ptr<unsigned char[]> bytes;
  std::uint32_t byteCount;
  // Counted from the first request the host ever took, not a position in dataRequests, so that it
  // still names the same request after old records are dropped. Empty for messages that answer
  // nothing, and for all but the last message of a reply in several parts.
  std::optional<std::size_t> requestIndex;  ///< the data request it answers
};

/// A running timer's callback: the layer's, or on Windows the one the module
/// gave SetTimer, which is called as a message loop calls it.
struct TimerEntry {
  // Exactly one of the two callbacks is expected to be set. setTimer refuses a timer with neither,
  // and fire() prefers this one.
  SimulatorTimerProc callback;
  HostPlatform::WindowsTimerProc windowsCallback;
  // In seconds on the host's clock, the same scale as State::seconds().
  double nextDue;

  void fire(std::uint32_t timerId, double seconds) const {
    // The Windows form gets no window, the timer message, the timer's id and the host's time in
    // milliseconds: 1.5 s on the host's clock is passed as 1500.
    if (callback) return callback();
    windowsCallback(nullptr, HostPlatform::kTimerMessage, timerId, static_cast<std::uint32_t>(seconds * 1000));
  }
};

// Builds one heap block from a fixed record and an optional tail of packed data. The record has to
// begin with a SimConnectMessage, whose size field is filled in here, once the full length is
// known. The connection pointer is only stored, and requestIndex is left empty for queueObjectData
// to set.
template <class Record>
PendingMessage makeMessage(Connection* connection, const Record& record, const unsigned char* tail = nullptr,
                           std::size_t tailByteCount = 0) {
  const auto byteCount = static_cast<std::uint32_t>(sizeof(Record) + tailByteCount);
  PendingMessage message{connection, std::make_unique<unsigned char[]>(byteCount), byteCount, std::nullopt};
  std::memcpy(message.bytes.get(), &record, sizeof(Record));
  reinterpret_cast<SimConnectMessage*>(message.bytes.get())->byteCount = byteCount;
  // Skipped for an empty tail, since the pointer is null by default and memcpy requires valid
  // pointers even for zero bytes.
  if (tailByteCount != 0) std::memcpy(message.bytes.get() + sizeof(Record), tail, tailByteCount);
  return message;
}

// The size is left at 0 because only makeMessage knows it. A head that is queued without
// makeMessage would carry a length of zero.
SimConnectMessage messageHead(std::uint32_t kind) { return SimConnectMessage{0, kMessageVersion, kind}; }

// The room a datum takes in a packed block, which decides the offset of every datum after it.
// packDefinition uses it for known and unknown datums alike.
std::size_t datumByteCount(std::uint32_t datumType) {
  switch (datumType) {
    case kSimConnectDatumString256: return kTitleByteCount;
    case kSimConnectDatumFloat64: return sizeof(double);
    default: return 0;  // unknown types are refused and take no room
  }
}

/// Whether the host can fill this datum with a value of the flight.
bool isKnownDatum(const SimDatum& datum) {
  // The lookup is tried on a default aircraft state and only the presence of a value counts, not
  // the value. A float without a unit is unknown, which is why packDefinition may dereference
  // unitName on a known float datum without testing it.
  if (datum.datumType == kSimConnectDatumString256) return aircraftText(AircraftState{}, datum.datumName).has_value();
  if (datum.datumType != kSimConnectDatumFloat64 || !datum.unitName) return false;
  return aircraftDatum(AircraftState{}, datum.datumName, *datum.unitName).has_value();
}

/// Packs the datums of one definition for `state`, in the order they were
/// added: a text datum as 256 zero-padded bytes (at most 255 of text), a
/// float as 8 bytes. Unknown datums keep their room, filled with zeros.
std::vector<unsigned char> packDefinition(const std::vector<SimDatum>& datums, std::uint32_t definitionId,
                                          const AircraftState& state, std::uint32_t& datumCount) {
  std::vector<unsigned char> block;
  datumCount = 0;
  for (const SimDatum& datum : datums) {
    // The list holds the datums of every definition of the connection, interleaved as they were
    // added. Filtering it keeps the order of addition within one definition.
    if (datum.definitionId != definitionId) continue;
    // Unknown datums are counted too, so the count can only be 0 when the definition has no datums
    // at all. The callers take that as the sign of an unknown definition.
    ++datumCount;
    const std::size_t offset = block.size();
    // The block grows before the known test, so the datums behind an unknown one keep the offsets
    // the module expects. A text followed by two floats gives offsets 0, 256 and 264 and a block
    // of 272 bytes, whether or not the first float is known.
    block.resize(offset + datumByteCount(datum.datumType), 0);
    if (!datum.known) continue;
    if (datum.datumType == kSimConnectDatumString256) {
      const std::string text = aircraftText(state, datum.datumName).value_or(std::string());
      // Copying at most 255 bytes into room that is already zeroed leaves a terminating zero, also
      // for a text of 256 characters or more.
      std::memcpy(block.data() + offset, text.data(), std::min(text.size(), kTitleByteCount - 1));
    } else {
      const double value = aircraftDatum(state, datum.datumName, *datum.unitName).value_or(0.0);
      std::memcpy(block.data() + offset, &value, sizeof value);
    }
  }
  return block;
}

}  // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct SimulatorHost::State {
  // The thread that constructs the host becomes the only one whose layer calls are accepted. The
  // module has to be started, pumped and stopped from that same thread, or its calls are counted
  // as off-thread and fail.
  std::thread::id thread = std::this_thread::get_id();
  // Zero of the time scale used for requests, timers and texts. The steady clock keeps timers from
  // jumping when the system time is changed.
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::unique_ptr<FlightModel> flight;
  TrafficModel traffic{0};
  // Not owned. Whoever sets it must keep it alive until it is replaced or the host is gone; the
  // destructor may still report to it while unloading.
  SimObserver* observer = nullptr;
  SimObserver silentObserver;
  bool openFails = false;

  void* module = nullptr;
  std::string modulePath;
  EntryPoint dllStart = nullptr;
  EntryPoint dllStop = nullptr;
  // Together these let the entry points run once per load: DLLStart only while started is false,
  // DLLStop only between start and stop. Only loadModule resets them, so a stopped module has to
  // be unloaded and loaded again before it can be started again.
  bool started = false;
  bool stopped = false;

  // Closed connections stay in the list. Their addresses are then not reused, so an old handle
  // cannot be mistaken for a later connection, and messages that still point at one can check its
  // open flag.
  std::vector<std::unique_ptr<Connection>> connections;
  std::deque<PendingMessage> queue;

  /// The newest layer calls and data requests are kept (historyLimit of each;
  /// 0 keeps all); the totals count every one.
  std::size_t historyLimit = SimulatorHost::kRecentHistoryEntries;
  std::vector<std::string> calls;
  std::size_t callTotal = 0;
  // Added to a position in dataRequests it gives the request's number since the host began. With
  // 100 dropped, dataRequests[5] is request number 105, counted from 0.
  std::size_t droppedRequestCount = 0;  ///< data requests no longer in dataRequests
  std::vector<SimMenuItem> menu;
  // Every insertion and erasure in menu has to be mirrored here, since the two are matched by
  // index alone.
  std::vector<Connection*> menuOwners;  // parallel to menu
  std::vector<SimDatum> dataDefinitions;
  std::vector<SimDataRequest> dataRequests;
  // Counts replies whose last message was handed to a dispatch routine. Requests that were
  // refused, or whose connection closed before delivery, are not in it.
  std::size_t answeredRequestCount = 0;
  // Passed to the flight model as the number of the request and reset when the model is replaced.
  // Only requests on the user object advance it; those on all aircraft are answered by time.
  std::size_t flightRequestCount = 0;  ///< requests the current flight model answered
  std::optional<AircraftState> lastAnsweredState;
  std::vector<SimScreenText> texts;
  std::vector<SimTimer> timers;
  // Kept apart because SimTimer is the record shown to callers, while the callbacks and due times
  // are the host's own. Killed timers keep their place in both lists, so an index stays valid.
  std::vector<TimerEntry> timerEntries;  // parallel to timers
  // Moves past 0 in setTimer, because 0 is what the layer returns when no timer was set.
  std::uint32_t nextTimerId = 1;
  // Atomic, as it is the one part of the state that calls from other threads change.
  std::atomic<std::size_t> offThreadCallCount{0};

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
  }
  // Falls back to an observer of the base type, so that callers can report without a null test.
  SimObserver& listener() { return observer ? *observer : silentObserver; }

  /// The open connection behind `handle`; null (with a notice naming `call`
  /// unless the handle is null) when there is none. Never dereferences an
  /// unknown handle.
  Connection* openConnection(SimConnectHandle handle, const char* call) {
    // The handle is only compared with known addresses, and a closed connection fails the test
    // even though its object still exists.
    for (const auto& connection : connections)
      if (connection.get() == handle && connection->open) return connection.get();
    if (handle != nullptr) listener().notice(std::string(call) + ": the connection is not open");
    return nullptr;
  }

  // Queued like any other message, so the module learns of the refusal at a later delivery, after
  // the refused call has returned. The call number is taken from the calls list as it stands now.
  // enter() has just added the current call there, so its last position is the refused one.
  void sendException(Connection* connection, std::uint32_t code, std::uint32_t index) {
    SimExceptionMessage record{messageHead(kSimConnectMessageException), code,
                               static_cast<std::uint32_t>(calls.size()), index};
    queue.push_back(makeMessage(connection, record));
  }

  void closeConnection(Connection* connection) {
    connection->open = false;
    // Goes from the back so that erasing an entry does not shift those still to be visited. With
    // entries 0, 1 and 2 of which 1 and 2 belong to the connection, 2 is erased first and 1 is
    // still in its place.
    for (std::size_t i = menu.size(); i-- > 0;) {
      if (menuOwners[i] != connection) continue;
      menu.erase(menu.begin() + static_cast<std::ptrdiff_t>(i));
      menuOwners.erase(menuOwners.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Drops messages already waiting for the connection. Data requests among them stay without an
    // answer time. The Connection object itself remains, because a delivery in progress may still
    // be using it.
    std::erase_if(queue, [connection](const PendingMessage& m) { return m.connection == connection; });
    listener().connectionClosed(connection->clientName);
  }

  void killTimer(std::size_t index) {
    // Only marks the timer. Erasing it would shift the entries under fireDueTimers, whose
    // callbacks can end up here. Callers check that it is still running, so the first kill time is
    // not overwritten.
    timers[index].killedAt = seconds();
    listener().timerKilled(timers[index]);
  }

  // Uses the same two conditions as deliverWaitingMessages. If they differed, runFor could either
  // spin on a message that stays in the queue or sleep on one that is ready.
  bool hasDeliverableMessage() const {
    return std::any_of(queue.begin(), queue.end(), [](const PendingMessage& m) {
      return m.connection->open && m.connection->dispatch != nullptr;
    });
  }

  std::size_t deliverWaitingMessages();
  std::size_t fireDueTimers();
};

std::size_t SimulatorHost::State::deliverWaitingMessages() {
  std::size_t delivered = 0;
  std::deque<PendingMessage> undeliverable;  // connections without a dispatch routine yet
  // Handles at most as many messages as were waiting at the start. A dispatch routine that
  // requests new data on every reply would otherwise keep this loop going without end. The queue
  // is tested as well, because a callback that closes its connection can shorten it.
  for (std::size_t remaining = queue.size(); remaining > 0 && !queue.empty(); --remaining) {
    // Taken out of the queue before the call, since the dispatch routine may add messages or erase
    // them by closing a connection. The local object owns the bytes, so they last until the
    // routine returns and are freed at the end of this turn of the loop.
    PendingMessage message = std::move(queue.front());
    queue.pop_front();
    Connection* connection = message.connection;
    // closeConnection clears the queue but cannot reach messages set aside in undeliverable. If
    // their connection closes during this pass, they return to the queue and are dropped here next
    // time.
    if (!connection->open) continue;
    if (connection->dispatch == nullptr) {
      undeliverable.push_back(std::move(message));
      continue;
    }
    connection->dispatch(reinterpret_cast<SimConnectMessage*>(message.bytes.get()), message.byteCount,
                         connection->context);
    ++delivered;
    if (message.requestIndex) {
      // Tested after the dispatch, because the routine may have made requests that pushed old
      // records out. With 100 records dropped, request 230 is found at position 130; with 250
      // dropped its record is gone and only the total below counts it.
      if (*message.requestIndex >= droppedRequestCount)
        dataRequests[*message.requestIndex - droppedRequestCount].answeredAt = seconds();
      ++answeredRequestCount;
    }
  }
  // Waiting messages stay ahead of those the deliveries caused.
  while (!undeliverable.empty()) {
    // Taken from the back and put at the front, so the original order survives: with A and B set
    // aside, B goes in first and A then lands ahead of it.
    queue.push_front(std::move(undeliverable.back()));
    undeliverable.pop_back();
  }
  return delivered;
}

std::size_t SimulatorHost::State::fireDueTimers() {
  std::size_t fired = 0;
  const std::size_t timerCount = timers.size();  // timers set by a callback wait for the next turn
  for (std::size_t i = 0; i < timerCount; ++i) {
    // Read anew for each timer, since the callbacks before it may have taken a while.
    const double now = seconds();
    if (timers[i].killedAt || now < timerEntries[i].nextDue) continue;
    const double period = timers[i].periodMs / 1000.0;
    // A late loop fires once, not once per missed period.
    timerEntries[i].nextDue += period;
    // A timer of 100 ms due at 1.00 s that fires at 1.05 s is next due at 1.10 s, which keeps its
    // rhythm. If it fires only at 1.35 s, 1.10 s has passed already, so the rhythm starts over and
    // it is next due at 1.45 s.
    if (timerEntries[i].nextDue <= now) timerEntries[i].nextDue = now + period;
    // Counted and rescheduled before the callback runs, so a callback that pumps again does not
    // find the same timer still due.
    ++timers[i].fireCount;
    const TimerEntry entry = timerEntries[i];
    entry.fire(timers[i].timerId, now);  // may set or kill timers: touch nothing by reference across it
    ++fired;
  }
  return fired;
}

// ---------------------------------------------------------------------------
// The layer functions, on the host's state
// ---------------------------------------------------------------------------

struct SimConnectCalls {
  // Every layer function starts here. A null result means there is no host or the caller is on
  // another thread, and the layer function then has to fail without touching the state. Calls on
  // the right thread are recorded before their arguments are checked, so failed calls appear in
  // the history as well.
  static SimulatorHost::State* enter(const char* call) {
    SimulatorHost* host = gCurrentHost.load();
    if (host == nullptr) return nullptr;
    SimulatorHost::State* state = host->state_.get();
    if (std::this_thread::get_id() != state->thread) {
      // A call from another thread only raises this counter. Recording it in calls would change a
      // vector the host's thread may be using at the same time.
      ++state->offThreadCallCount;
      return nullptr;
    }
    state->calls.emplace_back(call);
    ++state->callTotal;
    keepNewest(state->calls, state->historyLimit);
    return state;
  }

  static SimConnectResult open(SimulatorHost::State& s, SimConnectHandle* handle, const char* clientName) {
    // The handle is cleared before anything else can fail, so the module finds null rather than an
    // old value after a refused open.
    if (handle == nullptr) return kResultFailed;
    *handle = nullptr;
    if (s.openFails) return kResultFailed;
    auto connection = std::make_unique<Connection>();
    connection->clientName = clientName ? clientName : "";
    *handle = connection.get();
    // The opening message is queued although no dispatch routine can be set yet.
    // deliverWaitingMessages holds it back until SimConnect_CallDispatch has supplied one. The raw
    // pointer stays valid when the unique_ptr moves into the list below, because the object itself
    // does not move.
    s.queue.push_back(makeMessage(connection.get(), messageHead(kSimConnectMessageOpen)));
    s.listener().connectionOpened(connection->clientName);
    s.connections.push_back(std::move(connection));
    return kResultOk;
  }

  static SimConnectResult addMenuItem(SimulatorHost::State& s, Connection* connection, const char* text,
                                      std::uint32_t eventId, std::optional<std::uint32_t> parentEventId,
                                      std::uint32_t data) {
    // A parent must be a top-level item of the same connection, added earlier. Items of other
    // connections may use the same event number without being matched, and a sub-item cannot be a
    // parent, so menus are two levels deep.
    if (parentEventId) {
      bool parentFound = false;
      for (std::size_t i = 0; i < s.menu.size(); ++i)
        parentFound |= s.menuOwners[i] == connection && !s.menu[i].parentEventId && s.menu[i].eventId == *parentEventId;
      if (!parentFound) {
        s.listener().notice("SimConnect_MenuAddSubItem: no top-level item with event " +
                            std::to_string(*parentEventId));
        return kResultFailed;
      }
    }
    s.menu.push_back(SimMenuItem{eventId, parentEventId, text ? text : "", data});
    // Pushed right after the menu entry to keep the two lists parallel before the observer is
    // told.
    s.menuOwners.push_back(connection);
    s.listener().menuItemAdded(s.menu.back());
    return kResultOk;
  }

  static SimConnectResult addDatum(SimulatorHost::State& s, Connection* connection, SimDatum datum) {
    // Decided once, when the datum is added. packDefinition relies on this flag later instead of
    // repeating the test. The datum is stored even when it is unknown, so that it keeps its place
    // in the block.
    datum.known = isKnownDatum(datum);
    s.dataDefinitions.push_back(datum);
    connection->datums.push_back(datum);
    if (datum.known) return kResultOk;
    std::uint32_t number = 0;
    // The new datum is in the list already and counts itself, so the number is 1-based: the third
    // datum added to a definition gets 3, however many datums of other definitions lie between.
    for (const SimDatum& d : connection->datums) number += d.definitionId == datum.definitionId;
    s.listener().notice("SimConnect_AddToDataDefinition: unknown datum \"" + datum.datumName + "\" in " +
                        (datum.unitName ? "\"" + *datum.unitName + "\"" : std::string("no unit")) + " of type " +
                        std::to_string(datum.datumType));
    s.sendException(connection, kExceptionUnknownDatum, number);
    return kResultOk;  // refused asynchronously, as by the exception message
  }

  static SimConnectResult requestData(SimulatorHost::State& s, Connection* connection, SimDataRequest request) {
    // Trimmed before the new record is added, so the request being handled is always the last
    // element. queueObjectData depends on this when it works out the request's number.
    s.droppedRequestCount += keepNewest(s.dataRequests, s.historyLimit);
    s.dataRequests.push_back(request);
    // The record is added before the object type is looked at, so refused requests appear in
    // dataRequests too, without an answer time.
    if (request.objectType == kSimConnectObjectAircraft) return requestAircraft(s, connection, request);
    if (request.objectType != kSimConnectObjectUser) {
      s.listener().notice("SimConnect_RequestDataOnSimObjectType: only aircraft (object types 0 and 2) fly");
      s.sendException(connection, kExceptionUnsupportedObjectType, 0);
      return kResultOk;
    }
    std::uint32_t datumCount = 0;
    // The state is taken now, at the time of the request, not at delivery. However long the reply
    // waits in the queue, it shows the aircraft as it was when asked.
    AircraftState state = s.flight->stateForRequest(s.flightRequestCount++, request.requestedAt);
    const std::vector<unsigned char> block =
        packDefinition(connection->datums, request.definitionId, state, datumCount);
    s.lastAnsweredState = std::move(state);
    if (datumCount == 0) {
      s.sendException(connection, kExceptionUnknownDefinition, 0);
      return kResultOk;
    }
    queueObjectData(s, connection, request, kUserAircraftObjectId, block, 1, 1, datumCount);
    return kResultOk;
  }

  /// The user aircraft (by time, so that a replay's rows stay with the
  /// requests on the user aircraft) and the other aircraft within the radius,
  /// one message each, the last one marking the request answered.
  static SimConnectResult requestAircraft(SimulatorHost::State& s, Connection* connection,
                                          const SimDataRequest& request) {
    // The user aircraft is put first, so it is entry 1 of every reply and its position can serve
    // as the centre of the radius.
    std::vector<TrafficObject> objects{TrafficObject{kUserAircraftObjectId, s.flight->stateAt(request.requestedAt)}};
    // A radius of 0 asks for the user aircraft alone, and the reply is a single message with entry
    // 1 of 1.
    if (request.radiusMeters != 0) {
      // Copied out, because push_back below may move the vector's elements and would leave
      // references dangling.
      const double latitude = objects.front().state.latitude, longitude = objects.front().state.longitude;
      // A replay that carries other aircraft flies its own; else the stand-in's.
      std::optional<std::vector<TrafficObject>> others = s.flight->otherAircraftAt(request.requestedAt);
      if (!others) others = s.traffic.aircraftAt(*s.flight, request.requestedAt);
      for (TrafficObject& other : *others)
        if (distanceMeters(latitude, longitude, other.state.latitude, other.state.longitude) <=
            request.radiusMeters)
          objects.push_back(std::move(other));
    }
    // Fixed before the first message is queued, since each message states the total. With two
    // others in range the module receives entries 1, 2 and 3 of 3.
    const auto entryCount = static_cast<std::uint32_t>(objects.size());
    for (std::uint32_t entry = 1; entry <= entryCount; ++entry) {
      std::uint32_t datumCount = 0;
      const std::vector<unsigned char> block =
          packDefinition(connection->datums, request.definitionId, objects[entry - 1].state, datumCount);
      // Every object is packed with the same definition, so an empty one shows at the first entry,
      // before any reply has been queued.
      if (datumCount == 0) {
        s.sendException(connection, kExceptionUnknownDefinition, 0);
        return kResultOk;
      }
      queueObjectData(s, connection, request, objects[entry - 1].objectId, block, entry, entryCount, datumCount);
      // queueObjectData marks every message as the answer. The mark is removed from all but the
      // last, so the request counts once, and only when the whole set has been delivered.
      if (entry != entryCount) s.queue.back().requestIndex.reset();
    }
    return kResultOk;
  }

  static void queueObjectData(SimulatorHost::State& s, Connection* connection, const SimDataRequest& request,
                              std::uint32_t objectId, const std::vector<unsigned char>& block,
                              std::uint32_t entryNumber, std::uint32_t entryCount, std::uint32_t datumCount) {
    SimConnectObjectDataMessage record{messageHead(kSimConnectMessageObjectDataByType),
                                       request.requestId,
                                       objectId,
                                       request.definitionId,
                                       entryNumber,
                                       entryCount,
                                       datumCount};
    PendingMessage reply = makeMessage(connection, record, block.data(), block.size());
    // With 100 records dropped and 101 kept, the newest is request 200 counted from 0. Valid only
    // while the request being answered is the last in dataRequests.
    reply.requestIndex = s.droppedRequestCount + s.dataRequests.size() - 1;  // counted from the first request
    s.queue.push_back(std::move(reply));
  }

  static SimConnectResult showText(SimulatorHost::State& s, SimScreenText text, const void* bytes) {
    if (bytes != nullptr) {
      const char* characters = static_cast<const char*>(bytes);
      // Stops at the first zero byte or after byteCount characters, whichever comes first, so a
      // text without a terminator is not read past its stated length. Without a pointer the text
      // stays empty but is still recorded.
      text.text.assign(characters, strnlen(characters, text.byteCount));
    }
    s.texts.push_back(text);
    s.listener().textShown(s.texts.back());
    return kResultOk;
  }

  static std::uint32_t setTimer(SimulatorHost::State& s, std::uint32_t periodMs, SimulatorTimerProc callback,
                                HostPlatform::WindowsTimerProc windowsCallback = nullptr) {
    if (callback == nullptr && windowsCallback == nullptr) return 0;
    // After the counter has wrapped round, 0 is skipped, because it would read as a failure to the
    // caller.
    if (s.nextTimerId == 0) s.nextTimerId = 1;
    periodMs = std::max(periodMs, kMinimumTimerPeriodMs);
    const double now = s.seconds();
    s.timers.push_back(SimTimer{s.nextTimerId++, periodMs, now, std::nullopt, 0});
    // Has to be pushed together with the timer above, as the lists are matched by index. The first
    // firing comes one full period after the call, not at once.
    s.timerEntries.push_back(TimerEntry{callback, windowsCallback, now + periodMs / 1000.0});
    s.listener().timerSet(s.timers.back());
    return s.timers.back().timerId;
  }

  /// Windows' SetTimer and KillTimer as the module calls them: a timer without
  /// a window is the simulator's main-thread timer, recorded under the
  /// layer's names.
  static std::uintptr_t setWindowsTimer(void* window, std::uintptr_t, std::uint32_t periodMs,
                                        HostPlatform::WindowsTimerProc callback) {
    // Installed in place of the module's own import by loadModule. It goes through enter() like
    // the layer functions, so the thread check and the call history apply here too. The id the
    // module passes is ignored and a new one is returned.
    auto* s = enter("SimulatorSetTimer");
    if (s == nullptr) return 0;
    if (window != nullptr) {
      s->listener().notice("SetTimer: the simulator's timer has no window");
      return 0;
    }
    return callback ? setTimer(*s, periodMs, nullptr, callback) : 0;
  }

  static int killWindowsTimer(void* window, std::uintptr_t timerId) {
    auto* s = enter("SimulatorKillTimer");
    // Returns 1 only for a running timer without a window. A call that names a window is recorded
    // by enter() but kills nothing.
    return s && window == nullptr && killTimer(*s, static_cast<std::uint32_t>(timerId)) ? 1 : 0;
  }

  static bool killTimer(SimulatorHost::State& s, std::uint32_t timerId) {
    for (std::size_t i = 0; i < s.timers.size(); ++i) {
      // Killed timers stay in the list, so a second kill of the same id finds nothing running,
      // sends a notice and returns false.
      if (s.timers[i].timerId != timerId || s.timers[i].killedAt) continue;
      s.killTimer(i);
      return true;
    }
    s.listener().notice("SimulatorKillTimer: no timer " + std::to_string(timerId) + " is running");
    return false;
  }
};

// ---------------------------------------------------------------------------
// SimulatorHost
// ---------------------------------------------------------------------------

SimulatorHost::SimulatorHost(std::unique_ptr<FlightModel> flight) : state_(std::make_unique<State>()) {
  // Without a model the host flies a SteadyFlight, so the flight pointer is set from here on and
  // the other methods use it without a null test.
  state_->flight = flight ? std::move(flight) : std::make_unique<SteadyFlight>();
  SimulatorHost* none = nullptr;
  // Claims the single slot in one step, so of two hosts built at the same time only one succeeds.
  // When this throws, the destructor does not run, and the existing host stays registered.
  if (!gCurrentHost.compare_exchange_strong(none, this))
    throw std::logic_error("SimulatorHost: a simulator host exists already");
}

SimulatorHost::~SimulatorHost() {
  if (state_->module) {
    // The order matters: DLLStop and the clean-up may call layer functions, and those need this
    // host to be registered still. A module that was never started is unloaded without a stop.
    // stopModule does nothing if the stop has run already.
    if (state_->started) stopModule();
    unloadModule();
  }
  gCurrentHost.store(nullptr);
}

SimulatorHost* SimulatorHost::current() { return gCurrentHost.load(); }

bool SimulatorHost::loadModule(const std::string& path, std::string& errorText) {
  // Loads the module and checks its two entry points, but does not run them; startModule does
  // that. On failure errorText holds the reason, a library that was opened is closed again, and
  // the host's state is unchanged, so another path can be tried.
  State& s = *state_;
  const std::string prefix = "cannot load module \"" + path + "\": ";
  if (s.module) {
    errorText = prefix + "a module is loaded already (\"" + s.modulePath + "\")";
    return false;
  }
  const HostPlatform::PathKind kind = HostPlatform::pathKind(path);
  if (kind == HostPlatform::PathKind::missing) {
    errorText = prefix + "no such file";
    return false;
  }
  if (kind != HostPlatform::PathKind::file) {
    errorText = prefix + "not a file";
    return false;
  }
  std::string reason;
  void* module = HostPlatform::loadModule(path, reason);
  if (module == nullptr) {
    errorText = prefix + "not a loadable module (" + reason + ")";
    return false;
  }
  void* start = HostPlatform::findEntryPoint(module, "DLLStart");
  void* stop = HostPlatform::findEntryPoint(module, "DLLStop");
  if (start == nullptr || stop == nullptr) {
    HostPlatform::unloadModule(module);
    const char* missing = !start && !stop ? "DLLStart and DLLStop entry points" : !start ? "DLLStart entry point"
                                                                                           : "DLLStop entry point";
    errorText = prefix + "the module has no " + missing;
    return false;
  }
  // A name exported by data is no entry point: calling it would run bytes.
  const bool startIsCode = HostPlatform::isExecutableAddress(start);
  const bool stopIsCode = HostPlatform::isExecutableAddress(stop);
  if (!startIsCode || !stopIsCode) {
    HostPlatform::unloadModule(module);
    const char* which = !startIsCode && !stopIsCode ? "DLLStart and DLLStop are" : !startIsCode ? "DLLStart is"
                                                                                                : "DLLStop is";
    errorText = prefix + "its " + which + " not code (a data symbol of that name)";
    return false;
  }
  // Done after the last check that can fail and before DLLStart can run, so that the timers the
  // module sets through Windows land in the host's own list from the first one.
  HostPlatform::interceptTimerImports(module, SimConnectCalls::setWindowsTimer, SimConnectCalls::killWindowsTimer);
  s.module = module;
  s.modulePath = path;
  s.dllStart = reinterpret_cast<EntryPoint>(start);
  s.dllStop = reinterpret_cast<EntryPoint>(stop);
  s.started = s.stopped = false;
  return true;
}

bool SimulatorHost::isModuleLoaded() const { return state_->module != nullptr; }

void* SimulatorHost::moduleFunction(const char* name) const {
  // Null when no module is loaded, when the name is not exported or when it names data. The
  // address is good only until unloadModule.
  if (state_->module == nullptr) return nullptr;
  void* function = HostPlatform::findEntryPoint(state_->module, name);
  return function != nullptr && HostPlatform::isExecutableAddress(function) ? function : nullptr;
}

void SimulatorHost::startModule() {
  State& s = *state_;
  if (!s.module || s.started) return;
  // Set before the call, so that starting again from within DLLStart does nothing.
  s.started = true;
  s.dllStart();
}

void SimulatorHost::stopModule() {
  State& s = *state_;
  if (!s.module || !s.started || s.stopped) return;
  // Set first for the same reason as in startModule: a nested call returns at once and DLLStop
  // runs a single time.
  s.stopped = true;
  s.dllStop();
}

bool SimulatorHost::unloadModule() {
  State& s = *state_;
  // With nothing loaded there is nothing to do, and that counts as success. This does not call
  // DLLStop; a module that should stop in order needs stopModule first.
  if (!s.module) return true;
  // Nothing may call into the module once it is unmapped.
  for (std::size_t i = 0; i < s.timers.size(); ++i) {
    if (s.timers[i].killedAt) continue;
    s.listener().notice("the module left timer " + std::to_string(s.timers[i].timerId) +
                        " running; it is killed before unloading");
    // The callback lies in the module's code, so a timer left running would make the next pump()
    // jump into unmapped memory.
    s.killTimer(i);
  }
  for (const auto& connection : s.connections) {
    if (!connection->open) continue;
    s.listener().notice("the module left connection \"" + connection->clientName +
                        "\" open; it is closed before unloading");
    // The same holds for the dispatch routine. Closing also removes the connection's menu items
    // and waiting messages, so a later menu choice cannot reach it.
    s.closeConnection(connection.get());
  }
  HostPlatform::unloadModule(s.module);
  s.module = nullptr;
  s.dllStart = s.dllStop = nullptr;
  // The library may stay mapped although it was closed, for example while something else holds a
  // reference to it. The host has let go of it by then in either case; the false result only
  // reports this.
  if (HostPlatform::isModuleMapped(s.modulePath)) {
    s.listener().notice("the module stayed loaded after unloading");
    return false;
  }
  return true;
}

std::size_t SimulatorHost::pump() {
  // Messages go first and in a statement of their own, so a timer callback sees the data that was
  // delivered in the same turn. What a timer causes waits for the next pump. The result is the sum
  // of both and is 0 when nothing was ready.
  const std::size_t delivered = state_->deliverWaitingMessages();
  return delivered + state_->fireDueTimers();
}

void SimulatorHost::runFor(double seconds) {
  State& s = *state_;
  // Pumps at least once, even for a time of 0, and returns only after a pump that ended at or past
  // the end time.
  const double end = s.seconds() + seconds;
  for (;;) {
    pump();
    const double now = s.seconds();
    if (now >= end) return;
    // With 500 ms left and a timer due in 3 ms the loop sleeps 3 ms; with no timer it sleeps 10 ms
    // and looks again. An overdue timer makes the value negative, and the loop then goes round
    // without sleeping.
    double sleep = std::min(end - now, kLongestSleepSeconds);
    for (std::size_t i = 0; i < s.timers.size(); ++i)
      if (!s.timers[i].killedAt) sleep = std::min(sleep, s.timerEntries[i].nextDue - now);
    // Only a message that can be delivered is a reason not to sleep: one for
    // a connection without a dispatch routine waits for it, and the loop
    // would spin on it.
    if (s.hasDeliverableMessage()) sleep = 0;
    if (sleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep));
  }
}

bool SimulatorHost::selectMenuItem(std::string_view text) {
  State& s = *state_;
  for (std::size_t i = 0; i < s.menu.size(); ++i) {
    // The first item with this exact text is chosen, in the order of addition and across all
    // connections. The choice is only queued; the module hears of it at the next delivery.
    if (s.menu[i].text != text) continue;
    SimConnectEventMessage record{messageHead(kSimConnectMessageEvent), kSimConnectUnused, s.menu[i].eventId,
                                  s.menu[i].data};
    // The owner is known to be open, because closeConnection removes the items of a connection as
    // it closes.
    s.queue.push_back(makeMessage(s.menuOwners[i], record));
    return true;
  }
  return false;
}

void SimulatorHost::sendEvent(std::uint32_t eventId) {
  State& s = *state_;
  // Queues one copy for each open connection with a data value of 0, whether or not the event
  // belongs to a menu item.
  for (const auto& connection : s.connections) {
    if (!connection->open) continue;
    SimConnectEventMessage record{messageHead(kSimConnectMessageEvent), kSimConnectUnused, eventId, 0};
    s.queue.push_back(makeMessage(connection.get(), record));
  }
}

void SimulatorHost::sendQuit() {
  State& s = *state_;
  for (const auto& connection : s.connections)
    if (connection->open) s.queue.push_back(makeMessage(connection.get(), messageHead(kSimConnectMessageQuit)));
  // Delivered at once, not left for pump(), so that the module has heard of the quit when this
  // returns. Timers do not fire here. A connection without a dispatch routine keeps its message
  // waiting.
  s.deliverWaitingMessages();
}

// Queues the bytes exactly as given. makeMessage is bypassed on purpose here, so the size field
// inside the bytes may differ from the byteCount handed to the dispatch routine. This lets a
// caller show the module a message that is cut short or malformed.
void SimulatorHost::sendRawMessage(const std::vector<unsigned char>& bytes) {
  State& s = *state_;
  for (const auto& connection : s.connections) {
    if (!connection->open) continue;
    const auto byteCount = static_cast<std::uint32_t>(bytes.size());
    // An empty message still gets a block of one zero byte, while the length passed on is 0.
    PendingMessage message{connection.get(), std::make_unique<unsigned char[]>(std::max<std::size_t>(byteCount, 1)),
                           byteCount, std::nullopt};
    if (byteCount != 0) std::memcpy(message.bytes.get(), bytes.data(), byteCount);
    s.queue.push_back(std::move(message));
  }
}

// Affects later calls of SimConnect_Open only; connections that are open stay open.
void SimulatorHost::setOpenFails(bool fails) { state_->openFails = fails; }

// Replaces the whole traffic model, so the aircraft start afresh from the new count. They are used
// only when the flight model brings no other aircraft of its own.
void SimulatorHost::setTrafficCount(std::size_t count) { state_->traffic = TrafficModel(count); }

const TrafficModel& SimulatorHost::traffic() const { return state_->traffic; }

void SimulatorHost::setFlightModel(std::unique_ptr<FlightModel> flight) {
  // A null model is ignored, which keeps the rule that the host has one at all times.
  if (!flight) return;
  state_->flight = std::move(flight);
  // The new model is asked for its request 0 first, so a replay begins at its start. The time
  // passed to it still runs from the host's creation.
  state_->flightRequestCount = 0;
}

// The reference is valid only until setFlightModel replaces the model.
const FlightModel& SimulatorHost::flightModel() const { return *state_->flight; }

void SimulatorHost::setObserver(SimObserver* observer) { state_->observer = observer; }

double SimulatorHost::seconds() const { return state_->seconds(); }
const std::vector<std::string>& SimulatorHost::calls() const { return state_->calls; }
// Counts every accepted call. It is larger than calls().size() once old entries have been dropped.
std::size_t SimulatorHost::callCount() const { return state_->callTotal; }
std::size_t SimulatorHost::dataRequestCount() const {
  // Dropped and kept records together, so the number does not fall when the history is trimmed.
  return state_->droppedRequestCount + state_->dataRequests.size();
}
// Takes effect at the next call or request, when keepNewest runs again. Lowering it does not trim
// the lists at once.
void SimulatorHost::setHistoryLimit(std::size_t entries) { state_->historyLimit = entries; }
const std::vector<SimMenuItem>& SimulatorHost::menu() const { return state_->menu; }
const std::vector<SimDatum>& SimulatorHost::dataDefinitions() const { return state_->dataDefinitions; }
const std::vector<SimDataRequest>& SimulatorHost::dataRequests() const { return state_->dataRequests; }
std::size_t SimulatorHost::answeredRequestCount() const { return state_->answeredRequestCount; }
const std::optional<AircraftState>& SimulatorHost::lastAnsweredState() const { return state_->lastAnsweredState; }
const std::vector<SimScreenText>& SimulatorHost::texts() const { return state_->texts; }
const std::vector<SimTimer>& SimulatorHost::timers() const { return state_->timers; }
std::size_t SimulatorHost::offThreadCallCount() const { return state_->offThreadCallCount.load(); }

std::size_t SimulatorHost::runningTimerCount() const {
  return static_cast<std::size_t>(
      std::count_if(state_->timers.begin(), state_->timers.end(), [](const SimTimer& t) { return !t.killedAt; }));
}

std::size_t SimulatorHost::openConnectionCount() const {
  return static_cast<std::size_t>(std::count_if(state_->connections.begin(), state_->connections.end(),
                                                [](const auto& c) { return c->open; }));
}

bool SimulatorHost::hasDispatchRoutine() const {
  return std::any_of(state_->connections.begin(), state_->connections.end(),
                     [](const auto& c) { return c->open && c->dispatch != nullptr; });
}

// ---------------------------------------------------------------------------
// The simulator's side of SimConnectLayer.h
// ---------------------------------------------------------------------------

extern "C" {

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Open(SimConnectHandle* handle, const char* clientName, void*,
                                                        std::uint32_t, void*, std::uint32_t) {
  // The unnamed parameters are accepted for the sake of the signature and ignored.
  auto* s = SimConnectCalls::enter("SimConnect_Open");
  return s ? SimConnectCalls::open(*s, handle, clientName) : kResultFailed;
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_CallDispatch(SimConnectHandle handle,
                                                                SimConnectDispatchProc dispatch, void* context) {
  auto* s = SimConnectCalls::enter("SimConnect_CallDispatch");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_CallDispatch") : nullptr;
  if (connection == nullptr || dispatch == nullptr) return kResultFailed;
  // Only stores the routine; nothing is delivered inside this call, and waiting messages go out at
  // the next delivery. A second call replaces the routine and its context, while a null routine is
  // refused and leaves the earlier one in place.
  connection->dispatch = dispatch;
  connection->context = context;
  return kResultOk;
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_MenuAddItem(SimConnectHandle handle, const char* text,
                                                               std::uint32_t menuEventId, std::uint32_t data) {
  auto* s = SimConnectCalls::enter("SimConnect_MenuAddItem");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_MenuAddItem") : nullptr;
  if (connection == nullptr) return kResultFailed;
  return SimConnectCalls::addMenuItem(*s, connection, text, menuEventId, std::nullopt, data);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_MenuAddSubItem(SimConnectHandle handle,
                                                                  std::uint32_t parentEventId, const char* text,
                                                                  std::uint32_t subEventId, std::uint32_t data) {
  auto* s = SimConnectCalls::enter("SimConnect_MenuAddSubItem");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_MenuAddSubItem") : nullptr;
  if (connection == nullptr) return kResultFailed;
  return SimConnectCalls::addMenuItem(*s, connection, text, subEventId, parentEventId, data);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_AddToDataDefinition(SimConnectHandle handle,
                                                                       std::uint32_t definitionId,
                                                                       const char* datumName, const char* unitName,
                                                                       std::uint32_t datumType, float epsilon,
                                                                       std::uint32_t datumId) {
  auto* s = SimConnectCalls::enter("SimConnect_AddToDataDefinition");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_AddToDataDefinition") : nullptr;
  if (connection == nullptr) return kResultFailed;
  // The last field, known, starts as false and is decided in addDatum. A missing unit is kept
  // apart from an empty one, because a float datum without a unit is refused.
  SimDatum datum{definitionId,
                 datumName ? datumName : "",
                 unitName ? std::optional<std::string>(unitName) : std::nullopt,
                 datumType,
                 epsilon,
                 datumId,
                 false};
  return SimConnectCalls::addDatum(*s, connection, std::move(datum));
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_RequestDataOnSimObjectType(SimConnectHandle handle,
                                                                              std::uint32_t requestId,
                                                                              std::uint32_t definitionId,
                                                                              std::uint32_t radiusMeters,
                                                                              std::uint32_t objectType) {
  auto* s = SimConnectCalls::enter("SimConnect_RequestDataOnSimObjectType");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_RequestDataOnSimObjectType") : nullptr;
  if (connection == nullptr) return kResultFailed;
  // The time is stamped here, once, and also selects the flight state for the reply. The answer
  // time stays empty until the last message of the reply is delivered.
  return SimConnectCalls::requestData(
      *s, connection, SimDataRequest{requestId, definitionId, radiusMeters, objectType, s->seconds(), std::nullopt});
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Text(SimConnectHandle handle, std::uint32_t textType,
                                                        float seconds, std::uint32_t eventId,
                                                        std::uint32_t byteCount, const void* text) {
  auto* s = SimConnectCalls::enter("SimConnect_Text");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_Text") : nullptr;
  if (connection == nullptr) return kResultFailed;
  return SimConnectCalls::showText(*s, SimScreenText{textType, seconds, eventId, byteCount, {}, s->seconds()}, text);
}

SimConnectResult TARVIK_SIMCONNECT_CALL SimConnect_Close(SimConnectHandle handle) {
  auto* s = SimConnectCalls::enter("SimConnect_Close");
  Connection* connection = s ? s->openConnection(handle, "SimConnect_Close") : nullptr;
  if (connection == nullptr) return kResultFailed;
  // A second close of the same handle fails in openConnection above. Timers are not tied to a
  // connection and go on running after this.
  s->closeConnection(connection);
  return kResultOk;
}

std::uint32_t TARVIK_SIMCONNECT_CALL SimulatorSetTimer(std::uint32_t periodMs, SimulatorTimerProc callback) {
  auto* s = SimConnectCalls::enter("SimulatorSetTimer");
  // Returns the new timer's id, or 0 when there is no host, the thread is wrong or the callback is
  // null.
  return s ? SimConnectCalls::setTimer(*s, periodMs, callback) : 0;
}

bool TARVIK_SIMCONNECT_CALL SimulatorKillTimer(std::uint32_t timerId) {
  auto* s = SimConnectCalls::enter("SimulatorKillTimer");
  return s ? SimConnectCalls::killTimer(*s, timerId) : false;
}

}  // extern "C"
