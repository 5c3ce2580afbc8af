// BaseScheduler: timed events fired on their targets by a thread of their
// own, and BaseEventLoop, which adds a time-ordered queue of messages for the
// main thread and an operation queue.
//
// A scheduled event names a target, an event number and an argument; once
// its time has passed, the scheduler's thread calls the target's executeEvent
// (on the first pass whose clock reading is later than the time: passes are
// 0.25 s apart). The main event loop (mainEventLoop) carries what other
// threads post to the main thread: messages wait in `messages`, earliest
// first (equal times in the order of posting), until the host's main thread
// calls deliverMainThreadMessages, which hands each due message to
// dispatchMessage and the notification center (NotificationCenter.h). A
// simulator host calls it from its main-thread timer. A queued message is
// kept as its parts; its dictionary form ("_MESSAGE", "_DATA", "_SENDER",
// "_TIME", "_ID") is made only for pendingMessages.
//
// Example:
//   BaseRef<BaseScheduler> scheduler = BaseRef<BaseScheduler>::adopt(new BaseScheduler());
//   scheduler->scheduleEvent(target, 7, 0, 1.5);  // target->executeEvent(7, 0) in about 1.5 s
//
//   BaseEventLoop::postMessage(BaseEventLoop::mainEventLoop(), name, data, sender, false, 0);
//   ...  // on the main thread, from the host's timer:
//   BaseEventLoop::deliverMainThreadMessages();
//
// Threading: every operation may be called from any thread unless it says
// otherwise. `events` and `messages` change only under their own locks; a
// target's executeEvent and a message's delivery run with no lock of this
// unit held, so they may schedule, cancel and post themselves. Before a
// module that used a loop is unloaded, stopAllThreads joins its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/BaseThread.h"
#include "Core/Utility/Values/BaseArray.h"

class BaseDictionary;
class BaseOperationQueue;

namespace Core {

/// The keys of a main-loop message dictionary.
inline constexpr char kMessageNameKey[] = "_MESSAGE";
inline constexpr char kMessageDataKey[] = "_DATA";
inline constexpr char kMessageSenderKey[] = "_SENDER";
inline constexpr char kMessageTimeKey[] = "_TIME";
inline constexpr char kMessageIdKey[] = "_ID";

/// The origins of a dispatchMessage call.
enum BaseMessageOrigin : int32_t {
  kMessageFromNotificationCenter = 1,  ///< the center has delivered it already
  kMessageFromMainThreadPump = 2,      ///< a queued message whose time has come
  kMessageFromImmediatePost = 3,       ///< a post on the main thread without delay
};

}  // namespace Core

/// One timed event: fixed at scheduling, so any thread may read it. Holds its
/// target until the event is destroyed.
class BaseScheduledEvent : public BaseObject {
 public:
  static constexpr char className[] = "BaseScheduledEvent";
  BaseScheduledEvent(double time, BaseObject* target, uintptr_t argument, uint32_t event);
  LiteralString getClass() override;
  ~BaseScheduledEvent() override;

  [[nodiscard]] double time() const { return time_; }
  [[nodiscard]] BaseObject* target() const { return target_.get(); }
  [[nodiscard]] uintptr_t argument() const { return argument_; }
  [[nodiscard]] uint32_t event() const { return event_; }
  /// True once the event was cancelled or has fired.
  [[nodiscard]] bool isDone() const { return done_.load(); }

 private:
  friend class BaseScheduler;
  const double time_;  ///< seconds since 1970 UTC, the scale of Core::now
  const BaseRef<BaseObject> target_;
  const uintptr_t argument_;
  const uint32_t event_;
  std::atomic<bool> done_{false};  ///< cancelled, or taken by a firing pass
};

class BaseScheduler : public BaseObject, public BaseThread {
 public:
  static constexpr char className[] = "BaseScheduler";
  /// The pause between two passes of the scheduler loop.
  static constexpr double kPassSeconds = 0.25;

  /// No events; the thread starts with the first scheduled event.
  BaseScheduler();

  /// @name Virtual operations
  /// @{
  /// "BaseScheduler" (for the event loop too).
  LiteralString getClass() override;
  ~BaseScheduler() override;
  /// The scheduler loop: a pass fires the due events in an autorelease pool
  /// of its own, then sleeps kPassSeconds, until shouldContinue fails or a
  /// stop request cancels the sleep.
  bool run() override;
  /// @}

  /// @name Events
  /// @{
  /// Schedules target->executeEvent(event, argument) for `delaySeconds` from
  /// now (Core::now). Events with equal times fire in the order scheduled.
  /// The event keeps the target alive until it has fired or was cancelled.
  /// Starts the scheduler's thread when none runs. Returns the event
  /// (autoreleased), the handle for cancelEvent; null for a null target.
  BaseScheduledEvent* scheduleEvent(BaseObject* target, uint32_t event, uintptr_t argument, double delaySeconds);
  /// Takes the event off if it is still scheduled; true when it was (it then
  /// never fires). Cancelling an event that is firing changes nothing.
  bool cancelEvent(BaseScheduledEvent* event);
  /// Takes off every scheduled event of the target; returns how many.
  uint32_t cancelEventsForTarget(BaseObject* target);
  /// The events scheduled now.
  [[nodiscard]] uint32_t scheduledEventCount() const;
  /// Fires every event whose time is before `clock`, earliest first, each
  /// once, with no lock held (one pass of the loop; the loop calls it with
  /// Core::now). An event that the pass finds cancelled does not fire.
  /// Returns the number fired. Passes of several threads take turns.
  uint32_t fireDueEvents(double clock);
  /// @}

 protected:
  /// Starts the thread unless one runs (callers hold no lock).
  void ensureThread();

 private:
  /// The lockable array of scheduled events, earliest first.
  BaseRef<BaseArray> events;
  /// Held for a whole firing pass: two passes would fire an event twice.
  std::mutex firingMutex_;
};

class BaseEventLoop : public BaseScheduler {
 public:
  /// The loop's messages, an empty operation queue named
  /// "BaseEventLoop - operationQueue" and a message counter at 0.
  BaseEventLoop();
  ~BaseEventLoop() override;

  /// Delivers a message: unless `origin` is 1 (the center delivered it
  /// itself), the notification center's notify with this loop as the
  /// delegate it came from.
  virtual void dispatchMessage(BaseString* message, BaseDictionary* data, BaseObject* sender, int32_t origin);

  /// The process's main event loop, made on first use (borrowed; it lives
  /// until the lazy instances are released). Making it makes it the
  /// notification center's delegate.
  [[nodiscard]] static BaseEventLoop* mainEventLoop();
  /// The main event loop if it was made, else null (makes nothing).
  [[nodiscard]] static BaseEventLoop* existingMainEventLoop();

  /// Queues a message on `loop`, or dispatches it at once on the main thread
  /// when `delaySeconds` is 0 or less (origin 3). Null `loop` does nothing.
  /// The message's "_TIME" is now plus the delay; equal times are delivered
  /// in the order of posting. With `waitUntilDone` it returns once the
  /// message has been delivered, looking every 0.25 s; on the main thread it
  /// delivers the due messages itself meanwhile (nobody else can).
  static void postMessage(BaseEventLoop* loop, BaseString* message, BaseDictionary* data, BaseObject* sender,
                          bool waitUntilDone, double delaySeconds);

  /// Queues a message for `time` (seconds since 1970) behind every message
  /// of that time or earlier, numbered by the loop's counter; keeps message,
  /// data and sender until the delivery. Returns the message's number (its
  /// "_ID"). postMessage's queueing step.
  uint64_t queueMessage(BaseString* message, BaseDictionary* data, BaseObject* sender, double time);

  /// Delivers the messages whose time has come (not after Core::now),
  /// earliest first, each through dispatchMessage with origin 2, with no
  /// lock held; what a delivery autoreleases is released when it ends. The
  /// due messages are taken off under the lock as one batch; a poster that
  /// waits for one returns only after its delivery, and when a delivery
  /// throws, the batch's undelivered rest goes back to the queue. Messages
  /// posted meanwhile wait for the next call. Returns the number delivered.
  /// Called on the main thread (for the main event loop).
  uint32_t deliverDueMessages();
  /// deliverDueMessages with the messages due by `clock`.
  uint32_t deliverMessagesDueBy(double clock);
  /// deliverDueMessages on the main event loop if it was made (it makes
  /// none: an idle host pays two atomic loads, no lock and no clock). The
  /// host's main thread calls it, for instance from a periodic timer.
  static uint32_t deliverMainThreadMessages();

  /// The loop's operation queue (borrowed; lives as long as the loop).
  [[nodiscard]] BaseOperationQueue* operationQueue() const { return operationQueue_.get(); }
  /// The messages waiting now.
  [[nodiscard]] uint32_t pendingMessageCount() const;
  /// A snapshot of the waiting messages in delivery order (autoreleased):
  /// dictionaries with "_MESSAGE", "_DATA", "_SENDER" (absent when null),
  /// "_TIME" (a number of quantity 7) and "_ID", made for this call.
  [[nodiscard]] BaseArray* pendingMessages() const;
  /// Stops and joins the scheduler's thread and the operation queue's
  /// thread. A module calls it before it is unloaded, so that no thread runs
  /// its code afterwards. Threads start again when there is work.
  void stopAllThreads();

 private:
  /// One queued message, kept as its parts.
  struct QueuedMessage {
    double time;      ///< "_TIME": seconds since 1970
    uint64_t number;  ///< "_ID"
    BaseRef<BaseString> name;
    BaseRef<BaseDictionary> data;
    BaseRef<BaseObject> sender;
    bool awaited;  ///< its poster waits for the delivery
  };

  uint64_t enqueue(BaseString* message, BaseDictionary* data, BaseObject* sender, double time, bool awaited);
  /// Whether a waiting poster's message is still undelivered.
  [[nodiscard]] bool isAwaited(uint64_t number) const;
  /// Takes the messages due by `clock` off the queue into `due` (empty).
  void takeDue(double clock, std::vector<QueuedMessage>* due);
  /// Tells the message's waiting poster, if any, that it was delivered.
  void told(const QueuedMessage& message);
  /// Puts undelivered messages back, each before every queued message of
  /// its time or later (they were posted before those).
  void putBack(std::vector<QueuedMessage>* due, size_t from);
  /// The dictionary form of a message (autoreleased).
  [[nodiscard]] BaseDictionary* dictionaryOf(const QueuedMessage& message) const;

  /// Guards `messages`, `messagesHead_`, `spareMessages_` and `awaited_`;
  /// never held while a
  /// message is delivered or an object released.
  mutable std::mutex messagesMutex_;
  /// The queued messages ordered by time from index messagesHead_ (the
  /// entries before it have been taken).
  std::vector<QueuedMessage> messages;
  size_t messagesHead_ = 0;
  /// Empty storage a finished batch left, given to the queue when a batch
  /// takes the whole of it, so that posts meanwhile need not grow a new one.
  std::vector<QueuedMessage> spareMessages_;
  /// Whether messages are queued, also read without the lock: a delivery
  /// that finds none takes no lock and reads no clock (the host's main
  /// thread asks often). Written only when the queue turns empty or not,
  /// and kept off the lines the posters write, so that asking costs a post
  /// nothing.
  char paddingBefore_[64] = {};
  std::atomic<bool> hasQueued_{false};
  char paddingAfter_[64] = {};
  /// The numbers of undelivered messages whose posters wait.
  std::unordered_set<uint64_t> awaited_;
  BaseRef<BaseOperationQueue> operationQueue_;
  std::atomic<uint64_t> messageCounter{0};
  /// The message keys of the dictionary form, kept for the loop's life.
  struct MessageKeys {
    BaseRef<BaseString> name, data, sender, time, id;
  } keys_;
};
