// BaseScheduler: scheduling, cancelling and firing timed events; the event
// loop's message queue, its delivery on the main thread and the main event
// loop.
//
// A firing pass takes the due events under the lock, fires them without it,
// then takes the fired events off by identity in one sweep: a target that
// cancels events or schedules earlier ones while it runs never makes the
// pass remove or fire the wrong event. A delivery of messages takes the due
// ones off as a batch under one lock and delivers them without it; a poster
// that waits is told only once its message was delivered.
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

/// The most queue storage (in messages) a loop keeps spare after a burst.
constexpr size_t kSpareMessageCapacity = 4096;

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
    : operationQueue_(BaseRef<BaseOperationQueue>::adopt(new BaseOperationQueue())),
      keys_{BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageNameKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageDataKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageSenderKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageTimeKey)),
            BaseRef<BaseString>::share(BaseString::stringWithLiteral(Core::kMessageIdKey))} {
  operationQueue_->setName(BaseString::stringWithLiteral(BaseOperationQueue::kEventLoopQueueName));
}

BaseEventLoop::~BaseEventLoop() {
  NotificationCenter::forgetDelegate(this);
  messages.clear();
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

bool BaseEventLoop::isAwaited(uint64_t number) const {
  std::lock_guard<std::mutex> guard(messagesMutex_);
  return awaited_.count(number) != 0;
}

uint32_t BaseEventLoop::pendingMessageCount() const {
  std::lock_guard<std::mutex> guard(messagesMutex_);
  return static_cast<uint32_t>(messages.size() - messagesHead_);
}

BaseDictionary* BaseEventLoop::dictionaryOf(const QueuedMessage& message) const {
  BaseDictionary* entry = BaseDictionary::dictionary();
  entry->setObjectForKey(message.name.get(), keys_.name.get());
  entry->setObjectForKey(message.data.get(), keys_.data.get());
  entry->setObjectForKey(message.sender.get(), keys_.sender.get());
  entry->setDoubleForKey(message.time, keys_.time.get(), kTimeQuantity);
  // "%d" of the counter: plain decimal digits.
  entry->setObjectForKey(decimalText(message.number), keys_.id.get());
  return entry;
}

BaseArray* BaseEventLoop::pendingMessages() const {
  std::vector<QueuedMessage> copies;
  {
    std::lock_guard<std::mutex> guard(messagesMutex_);
    copies.assign(messages.begin() + static_cast<std::ptrdiff_t>(messagesHead_), messages.end());
  }
  BaseArray* snapshot = BaseArray::array();
  for (const QueuedMessage& message : copies) snapshot->addObject(dictionaryOf(message));
  return snapshot;
}

uint64_t BaseEventLoop::enqueue(BaseString* message, BaseDictionary* data, BaseObject* sender, double time,
                                bool awaited) {
  QueuedMessage entry{time,
                      messageCounter.fetch_add(1),
                      BaseRef<BaseString>::share(message),
                      BaseRef<BaseDictionary>::share(data),
                      BaseRef<BaseObject>::share(sender),
                      awaited};
  const uint64_t number = entry.number;
  std::lock_guard<std::mutex> guard(messagesMutex_);
  if (awaited) awaited_.insert(number);
  if (messages.size() == messagesHead_) hasQueued_.store(true, std::memory_order_relaxed);
  // The usual message is the latest: appended without a search.
  if (messages.size() == messagesHead_ || !(time < messages.back().time)) {
    messages.push_back(std::move(entry));
    return number;
  }
  const auto later = std::upper_bound(messages.begin() + static_cast<std::ptrdiff_t>(messagesHead_), messages.end(),
                                      time, [](double t, const QueuedMessage& queued) { return t < queued.time; });
  messages.insert(later, std::move(entry));
  return number;
}

uint64_t BaseEventLoop::queueMessage(BaseString* message, BaseDictionary* data, BaseObject* sender, double time) {
  return enqueue(message, data, sender, time, false);
}

void BaseEventLoop::postMessage(BaseEventLoop* loop, BaseString* message, BaseDictionary* data, BaseObject* sender,
                                bool waitUntilDone, double delaySeconds) {
  if (!loop) return;
  const bool onMainThread = isMainThread();
  if (onMainThread && delaySeconds <= 0) {
    loop->dispatchMessage(message, data, sender, Core::kMessageFromImmediatePost);
    return;
  }
  const uint64_t number = loop->enqueue(message, data, sender, delaySeconds + Core::now(), waitUntilDone);
  if (!waitUntilDone) return;
  for (;;) {
    // Only the main thread delivers: waiting there without delivering
    // would wait for ever.
    if (onMainThread) loop->deliverDueMessages();
    if (!loop->isAwaited(number)) return;
    sleep(0.25);
  }
}

void BaseEventLoop::told(const QueuedMessage& message) {
  if (!message.awaited) return;
  std::lock_guard<std::mutex> guard(messagesMutex_);
  awaited_.erase(message.number);
}

void BaseEventLoop::takeDue(double clock, std::vector<QueuedMessage>* due) {
  if (!hasQueued_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(messagesMutex_);
  size_t end = messagesHead_;
  while (end < messages.size() && !(messages[end].time > clock)) ++end;
  if (end == messagesHead_) return;
  if (end == messages.size()) hasQueued_.store(false, std::memory_order_relaxed);
  if (messagesHead_ == 0 && end == messages.size()) {
    // All of them: the batch takes the storage, the queue the spare.
    due->swap(messages);
    messages.swap(spareMessages_);
    return;
  }
  due->assign(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(messagesHead_)),
              std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
  messagesHead_ = end;
  if (messagesHead_ == messages.size()) {
    messages.clear();
    messagesHead_ = 0;
  } else if (messagesHead_ >= 64 && messagesHead_ * 2 >= messages.size()) {
    // The taken entries are empty shells; drop them once they are the half.
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messagesHead_));
    messagesHead_ = 0;
  }
}

void BaseEventLoop::putBack(std::vector<QueuedMessage>* due, size_t from) {
  std::lock_guard<std::mutex> guard(messagesMutex_);
  for (size_t index = due->size(); index > from; --index) {
    QueuedMessage& message = (*due)[index - 1];
    const auto notEarlier = std::lower_bound(
        messages.begin() + static_cast<std::ptrdiff_t>(messagesHead_), messages.end(), message.time,
        [](const QueuedMessage& queued, double t) { return queued.time < t; });
    messages.insert(notEarlier, std::move(message));
  }
  if (due->size() > from) hasQueued_.store(true, std::memory_order_relaxed);
}

uint32_t BaseEventLoop::deliverDueMessages() {
  // An empty queue is the usual answer to a host that asks often: no clock.
  if (!hasQueued_.load(std::memory_order_relaxed)) return 0;
  return deliverMessagesDueBy(Core::now());
}

uint32_t BaseEventLoop::deliverMessagesDueBy(double clock) {
  // The pool holds nothing of this function's own: whatever it holds after
  // a delivery was autoreleased by that delivery and goes with it. It
  // outlives the batch, whose releases may autorelease too.
  BaseAutoreleasePool pool;
  std::vector<QueuedMessage> due;
  takeDue(clock, &due);
  if (due.empty()) return 0;
  // When a delivery throws, it counts as made (its poster is told), and
  // the messages after it go back to the queue.
  struct Unwind {
    BaseEventLoop* loop;
    std::vector<QueuedMessage>* due;
    size_t started = 0;
    bool completed = false;
    ~Unwind() {
      if (completed) return;
      loop->told((*due)[started - 1]);
      loop->putBack(due, started);
    }
  } unwind{this, &due};
  for (QueuedMessage& message : due) {
    ++unwind.started;
    dispatchMessage(message.name.get(), message.data.get(), message.sender.get(), Core::kMessageFromMainThreadPump);
    told(message);
    if (pool.entryCount() != 0) pool.drain();
  }
  unwind.completed = true;
  const uint32_t count = static_cast<uint32_t>(due.size());
  // Released outside the lock (a release may post); the emptied storage
  // becomes the spare when that has less, up to a bound.
  due.clear();
  if (due.capacity() > kSpareMessageCapacity) return count;
  std::lock_guard<std::mutex> guard(messagesMutex_);
  if (spareMessages_.capacity() < due.capacity()) spareMessages_.swap(due);
  return count;
}

uint32_t BaseEventLoop::deliverMainThreadMessages() {
  BaseEventLoop* loop = existingMainEventLoop();
  // Each delivery has a pool of its own.
  return loop ? loop->deliverDueMessages() : 0;
}

void BaseEventLoop::stopAllThreads() {
  if (isRunning()) stopThread();
  if (operationQueue_->isRunning()) operationQueue_->stopThread();
}
