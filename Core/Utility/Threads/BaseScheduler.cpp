// BaseScheduler: scheduling, cancelling and firing timed events; the event
// loop's message queue, its delivery on the main thread and the main event
// loop.
//
// A firing pass takes the due events under the lock, fires them without it,
// then takes the fired events off by identity in one sweep: a target that
// cancels events or schedules earlier ones while it runs never makes the
// pass remove or fire the wrong event. Deliveries of messages work the same
// way, and a message leaves the queue only after its delivery, so a poster
// that waits for it knows it was delivered.
#include "Core/Utility/Threads/BaseScheduler.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/BaseOperationQueue.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"

namespace {

/// The quantity of a message's "_TIME" number (seconds since 1970).
constexpr uint8_t kTimeQuantity = 7;

/// Inserts `object` into a time-ordered array after every element whose time
/// is not later than `time`: equal times keep the order of insertion. The
/// usual insertion is the latest and costs one comparison.
template <class TimeOf>
void insertByTime(BaseArray* array, BaseObject* object, double time, TimeOf timeOf) {
  array->addObject(object);
  const uint32_t last = BaseArray::count(array) - 1;
  uint32_t index = last;
  while (index > 0 && timeOf(BaseArray::objectAtIndex(array, index - 1)) > time) --index;
  if (index == last) return;
  // Shift the later elements one place right; the array keeps a reference
  // to each of them throughout, and `object` is held by its new slot last.
  BaseRef<BaseObject> inserted = BaseRef<BaseObject>::share(object);
  for (uint32_t slot = last; slot > index; --slot)
    array->replaceObjectAtIndex(slot, BaseArray::objectAtIndex(array, slot - 1));
  array->replaceObjectAtIndex(index, object);
}

/// Removes the elements of `array` that are in the sorted list `taken`
/// (compared by address), keeping the order of the others. One sweep.
void removeTaken(BaseArray* array, const std::vector<BaseObject*>& taken) {
  if (taken.empty()) return;
  struct Context {
    const std::vector<BaseObject*>* taken;
  } context{&taken};
  array->removeObjectsPassingTest(
      [](BaseObject* element, void* raw) {
        const auto* list = static_cast<Context*>(raw)->taken;
        return std::binary_search(list->begin(), list->end(), element);
      },
      &context);
}

double scheduledTimeOf(BaseObject* object) { return static_cast<BaseScheduledEvent*>(object)->time(); }

double messageTimeOf(BaseObject* message, BaseString* timeKey) {
  BaseNumber* time = Core::asNumber(BaseDictionary::objectForKey(static_cast<BaseDictionary*>(message), timeKey));
  return time ? time->doubleValue() : 0;
}

/// The decimal text of a message number.
BaseString* decimalText(uint64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return BaseString::stringWithBytes(digits, end - digits);
}

int32_t indexOfIdentical(const BaseArray* array, const BaseObject* object) {
  const uint32_t count = BaseArray::count(array);
  for (uint32_t index = 0; index < count; ++index)
    if (BaseArray::objectAtIndex(array, index) == object) return static_cast<int32_t>(index);
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// BaseScheduledEvent
// ---------------------------------------------------------------------------

BaseScheduledEvent::BaseScheduledEvent(double time, BaseObject* target, uintptr_t argument, uint32_t event)
    : time_(time), target_(BaseRef<BaseObject>::share(target)), argument_(argument), event_(event) {}

LiteralString BaseScheduledEvent::getClass() { return LiteralString(className); }

BaseScheduledEvent::~BaseScheduledEvent() = default;

// ---------------------------------------------------------------------------
// BaseScheduler
// ---------------------------------------------------------------------------

BaseScheduler::BaseScheduler()
    : BaseThread(true), events(BaseRef<BaseArray>::adopt(BaseArray::lockableArray(BaseCollectionLocking::WithLock))) {}

LiteralString BaseScheduler::getClass() { return LiteralString(className); }

BaseScheduler::~BaseScheduler() = default;

void BaseScheduler::ensureThread() {
  if (!isRunning()) startThread();
}

BaseScheduledEvent* BaseScheduler::scheduleEvent(BaseObject* target, uint32_t event, uintptr_t argument,
                                                 double delaySeconds) {
  if (!target) return nullptr;
  const double time = Core::now() + delaySeconds;
  BaseScheduledEvent* scheduled = new (Core::AUTORELEASE) BaseScheduledEvent(time, target, argument, event);
  {
    BaseCollectionLock lock(events.get());
    insertByTime(events.get(), scheduled, time, scheduledTimeOf);
  }
  ensureThread();
  return scheduled;
}

bool BaseScheduler::cancelEvent(BaseScheduledEvent* event) {
  if (!event) return false;
  BaseRef<BaseScheduledEvent> kept = BaseRef<BaseScheduledEvent>::share(event);
  BaseCollectionLock lock(events.get());
  const int32_t index = indexOfIdentical(events.get(), event);
  // An event a pass has taken is firing: it is no longer cancelled.
  if (index < 0 || event->done_.exchange(true)) return false;
  events->removeObjectAtIndex(static_cast<uint32_t>(index));
  return true;
}

uint32_t BaseScheduler::cancelEventsForTarget(BaseObject* target) {
  if (!target) return 0;
  struct Context {
    BaseObject* target;
    uint32_t cancelled;
    std::vector<BaseRef<BaseObject>> removed;  // released after the lock
  } context{target, 0, {}};
  {
    BaseCollectionLock lock(events.get());
    events->removeObjectsPassingTest(
        [](BaseObject* element, void* raw) {
          auto* c = static_cast<Context*>(raw);
          auto* event = static_cast<BaseScheduledEvent*>(element);
          if (event->target() != c->target || event->done_.exchange(true)) return false;
          c->removed.push_back(BaseRef<BaseObject>::share(element));
          ++c->cancelled;
          return true;
        },
        &context);
  }
  return context.cancelled;
}

uint32_t BaseScheduler::scheduledEventCount() const {
  BaseCollectionLock lock(events.get());
  return BaseArray::count(events.get());
}

uint32_t BaseScheduler::fireDueEvents(double clock) {
  std::lock_guard<std::mutex> firing(firingMutex_);
  uint32_t fired = 0;
  for (;;) {
    // Take the due events, each held by a reference of its own.
    std::vector<BaseRef<BaseScheduledEvent>> due;
    {
      BaseCollectionLock lock(events.get());
      for (BaseObject* element : BaseArray::enumerate(events.get())) {
        auto* event = static_cast<BaseScheduledEvent*>(element);
        if (!(clock > event->time())) break;
        due.push_back(BaseRef<BaseScheduledEvent>::share(event));
      }
    }
    if (due.empty()) return fired;
    std::vector<BaseObject*> taken;
    taken.reserve(due.size());
    for (const BaseRef<BaseScheduledEvent>& event : due) {
      // Cancelled since it was taken (by an earlier event of this pass): skip.
      if (event->done_.exchange(true)) continue;
      taken.push_back(event.get());
      event->target()->executeEvent(event->event(), event->argument());
      ++fired;
    }
    std::sort(taken.begin(), taken.end());
    BaseCollectionLock lock(events.get());
    removeTaken(events.get(), taken);
  }
}

bool BaseScheduler::run() {
  while (shouldContinue()) {
    {
      // Everything the events autorelease goes with the pass.
      BaseAutoreleasePool pool;
      fireDueEvents(Core::now());
    }
    sleep(kPassSeconds);
  }
  return false;
}

// ---------------------------------------------------------------------------
// BaseEventLoop
// ---------------------------------------------------------------------------

namespace {

BaseObject* makeMainEventLoop() {
  auto* loop = new BaseEventLoop();
  NotificationCenter::sharedInstance()->setDelegate(loop);
  return loop;
}
constinit LazySlot mainEventLoopSlot{nullptr, &makeMainEventLoop};

}  // namespace

BaseEventLoop::BaseEventLoop()
    : messages(BaseRef<BaseArray>::adopt(BaseArray::lockableArray(BaseCollectionLocking::WithLock))),
      operationQueue_(BaseRef<BaseOperationQueue>::adopt(new BaseOperationQueue())),
      keys_{BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageNameKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageDataKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageSenderKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageTimeKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageIdKey))} {
  operationQueue_->setName(BaseString::stringWithLiteral(BaseOperationQueue::kEventLoopQueueName));
}

BaseEventLoop::~BaseEventLoop() {
  NotificationCenter::forgetDelegate(this);
  messages.reset();
  operationQueue_.reset();
}

BaseEventLoop* BaseEventLoop::mainEventLoop() { return Core::lazySlotInstance<BaseEventLoop>(mainEventLoopSlot); }

BaseEventLoop* BaseEventLoop::existingMainEventLoop() {
  return static_cast<BaseEventLoop*>(mainEventLoopSlot.instance.load(std::memory_order_acquire));
}

void BaseEventLoop::dispatchMessage(BaseString* message, BaseDictionary* data, BaseObject* sender, int32_t origin) {
  if (origin == Core::kMessageFromNotificationCenter) return;
  NotificationCenter::sharedInstance()->notify(message, data, sender, this);
}

bool BaseEventLoop::isQueued(BaseDictionary* message) const {
  BaseCollectionLock lock(messages.get());
  return indexOfIdentical(messages.get(), message) >= 0;
}

uint32_t BaseEventLoop::pendingMessageCount() const {
  BaseCollectionLock lock(messages.get());
  return BaseArray::count(messages.get());
}

BaseArray* BaseEventLoop::pendingMessages() const {
  BaseArray* snapshot = BaseArray::array();
  snapshot->addObjectsFromArray(messages.get());
  return snapshot;
}

BaseDictionary* BaseEventLoop::queueMessage(BaseString* message, BaseDictionary* data, BaseObject* sender,
                                            double time) {
  BaseDictionary* queued = new (Core::AUTORELEASE) BaseDictionary();
  queued->setObjectForKey(message, keys_.name.get());
  queued->setObjectForKey(data, keys_.data.get());
  queued->setObjectForKey(sender, keys_.sender.get());
  queued->setDoubleForKey(time, keys_.time.get(), kTimeQuantity);
  // "%d" of the counter: plain decimal digits.
  queued->setObjectForKey(decimalText(messageCounter.fetch_add(1)), keys_.id.get());
  BaseString* timeKey = keys_.time.get();
  BaseCollectionLock lock(messages.get());
  insertByTime(messages.get(), queued, time, [timeKey](BaseObject* element) { return messageTimeOf(element, timeKey); });
  return queued;
}

void BaseEventLoop::postMessage(BaseEventLoop* loop, BaseString* message, BaseDictionary* data, BaseObject* sender,
                                bool waitUntilDone, double delaySeconds) {
  if (!loop) return;
  const bool onMainThread = isMainThread();
  if (onMainThread && delaySeconds <= 0) {
    loop->dispatchMessage(message, data, sender, Core::kMessageFromImmediatePost);
    return;
  }
  BaseAutoreleasePool pool;
  BaseDictionary* queued = loop->queueMessage(message, data, sender, delaySeconds + Core::now());
  if (!waitUntilDone) return;
  for (;;) {
    // Only the main thread delivers: waiting there without delivering
    // would wait for ever.
    if (onMainThread) loop->deliverDueMessages();
    if (!loop->isQueued(queued)) return;
    sleep(0.25);
  }
}

uint32_t BaseEventLoop::deliverDueMessages() { return deliverMessagesDueBy(Core::now()); }

uint32_t BaseEventLoop::deliverMessagesDueBy(double clock) {
  std::vector<BaseRef<BaseDictionary>> due;
  {
    BaseCollectionLock lock(messages.get());
    for (BaseObject* element : BaseArray::enumerate(messages.get())) {
      if (messageTimeOf(element, keys_.time.get()) > clock) break;
      // A delivery further out on this thread's stack has taken it already.
      if (!inDelivery_.insert(element).second) continue;
      due.push_back(BaseRef<BaseDictionary>::share(static_cast<BaseDictionary*>(element)));
    }
  }
  if (due.empty()) return 0;
  // The taken messages leave the queue even when a delivery throws.
  struct Removal {
    BaseEventLoop* loop;
    std::vector<BaseObject*> taken;
    ~Removal() {
      std::sort(taken.begin(), taken.end());
      BaseCollectionLock lock(loop->messages.get());
      removeTaken(loop->messages.get(), taken);
      for (BaseObject* message : taken) loop->inDelivery_.erase(message);
    }
  } removal{this, {}};
  for (const BaseRef<BaseDictionary>& message : due) removal.taken.push_back(message.get());
  for (const BaseRef<BaseDictionary>& message : due) {
    BaseAutoreleasePool pool;
    BaseDictionary* entry = message.get();
    dispatchMessage(static_cast<BaseString*>(BaseDictionary::objectForKey(entry, keys_.name.get())),
                    static_cast<BaseDictionary*>(BaseDictionary::objectForKey(entry, keys_.data.get())),
                    BaseDictionary::objectForKey(entry, keys_.sender.get()), Core::kMessageFromMainThreadPump);
  }
  return static_cast<uint32_t>(due.size());
}

uint32_t BaseEventLoop::deliverMainThreadMessages() {
  BaseEventLoop* loop = existingMainEventLoop();
  if (!loop) return 0;
  BaseAutoreleasePool pool;
  return loop->deliverDueMessages();
}

void BaseEventLoop::stopAllThreads() {
  if (isRunning()) stopThread();
  if (operationQueue_->isRunning()) operationQueue_->stopThread();
}
