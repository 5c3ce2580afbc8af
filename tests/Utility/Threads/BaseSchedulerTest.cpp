// Tests of BaseScheduler and BaseEventLoop: the order and the once-only
// firing of timed events, cancellation, the pool of each pass, the message
// queue and its delivery on the main thread, waiting posters, a scheduler
// and a loop released while their threads run, and many threads scheduling,
// cancelling and posting at once.
#include "Core/Utility/Threads/BaseScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Threads/BaseOperationQueue.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/Threads/ThreadsTestSupport.h"

namespace {

using ThreadsTestSupport::eventually;
using ThreadsTestSupport::isGone;

/// Records the events it receives; `onEvent` runs inside executeEvent.
class RecordingTarget : public BaseObject {
 public:
  // The lock covers only the append. `onEvent` runs after it is released, so a callback may call
  // `seen()` or cause a nested `executeEvent` on this target without locking the non-recursive
  // mutex twice.
  void executeEvent(uint32_t event, uintptr_t) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      events.push_back(event);
    }
    if (onEvent) onEvent(event);
  }
  // Returns a copy taken under the lock, so a test can poll it while another thread is still
  // appending.
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }
  // Read without the lock, so it must be set before an event that could fire on another thread is
  // scheduled.
  std::function<void(uint32_t)> onEvent;

 private:
  std::mutex mutex;
  std::vector<uint32_t> events;
};

/// Counts its destruction.
class Probe : public BaseObject {
 public:
  // The counter is borrowed, not owned: it must outlive every probe that points to it.
  explicit Probe(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

/// An event loop that records what it dispatches instead of notifying.
class RecordingLoop : public BaseEventLoop {
 public:
  // The origin becomes part of the recorded text, which lets the tests tell the two paths apart: a
  // post dispatched directly is recorded as "now/3", a message taken from the queue as "one/2".
  void dispatchMessage(BaseString* message, BaseDictionary*, BaseObject*, int32_t origin) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      delivered.push_back(TestSupport::textOf(message) + "/" + std::to_string(origin));
    }
    // Called outside the lock and after the recording. A callback may therefore start a nested
    // delivery that comes back into this method, and a callback that throws still leaves its
    // message recorded.
    if (onDispatch) onDispatch(message);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return delivered;
  }
  std::function<void(BaseString*)> onDispatch;

 private:
  std::mutex mutex;
  std::vector<std::string> delivered;
};

BaseString* text(const char* literal) { return BaseString::stringWithLiteral(literal); }

template <class T>
BaseRef<T> make() {
  // `adopt` takes over the reference that `new` creates, which leaves the returned BaseRef as the
  // only owner. The tests that release an object while its thread runs depend on there being no
  // second one.
  return BaseRef<T>::adopt(new T());
}

class BaseSchedulerTest : public TestSupport::PoolTest {};

TEST_F(BaseSchedulerTest, DueEventsFireEarliestFirstAndEqualTimesInSchedulingOrder) {
  BaseRef<BaseScheduler> scheduler = make<BaseScheduler>();
  BaseRef<RecordingTarget> target = make<RecordingTarget>();
  // Far in the future, so that only the explicit passes below fire them.
  const double base = 1000;
  // Scheduled as 3, 1, 2, 4 with delays of 1003, 1001, 1002 and 1001 seconds. By time the order is
  // 1, 4, 2, 3: events 1 and 4 have the same delay, and 1 was scheduled first.
  scheduler->scheduleEvent(target.get(), 3, 0, base + 3);
  scheduler->scheduleEvent(target.get(), 1, 0, base + 1);
  scheduler->scheduleEvent(target.get(), 2, 0, base + 2);
  BaseScheduledEvent* equal = scheduler->scheduleEvent(target.get(), 4, 0, base + 1);
  EXPECT_EQ(scheduler->scheduledEventCount(), 4u);
  // An event fires only on a clock strictly later than its time.
  const double latest = Core::now() + base + 3;
  // One second before event 4 is also before event 1, so nothing is due and all four stay queued
  // for the next pass.
  EXPECT_EQ(scheduler->fireDueEvents(equal->time() - 1), 0u);
  EXPECT_EQ(scheduler->fireDueEvents(latest + 1), 4u);
  EXPECT_EQ(target->seen(), (std::vector<uint32_t>{1, 4, 2, 3}));
  EXPECT_EQ(scheduler->scheduledEventCount(), 0u);
  // No test calls `startThread` on a scheduler: scheduling an event has already started its
  // thread, which is why there is one to stop here and the answer is true.
  EXPECT_TRUE(scheduler->stopThread());
}

TEST_F(BaseSchedulerTest, AnEventWhoseTimeEqualsTheClockWaitsForALaterPass) {
  BaseRef<BaseScheduler> scheduler = make<BaseScheduler>();
  BaseRef<RecordingTarget> target = make<RecordingTarget>();
  BaseScheduledEvent* event = scheduler->scheduleEvent(target.get(), 1, 0, 1000);
  // The first pass uses exactly the event's own time and has to leave it queued. A millisecond
  // more is then enough for the second pass to fire it, which shows that the comparison is strict
  // and that the first pass took nothing.
  EXPECT_EQ(scheduler->fireDueEvents(event->time()), 0u);
  EXPECT_EQ(scheduler->fireDueEvents(event->time() + 1e-3), 1u);
  EXPECT_TRUE(scheduler->stopThread());
}

TEST_F(BaseSchedulerTest, AFiringTargetThatCancelsAndSchedulesEarlierEventsFiresEachOnce) {
  // While event 1 fires, its target cancels event 2 and schedules event 3
  // before everything else: removing "the first event" after the firing
  // would drop 3 unfired and fire 1 again.
  BaseRef<BaseScheduler> scheduler = make<BaseScheduler>();
  BaseRef<RecordingTarget> first = make<RecordingTarget>();
  BaseRef<RecordingTarget> second = make<RecordingTarget>();
  scheduler->scheduleEvent(first.get(), 1, 0, 1000);
  BaseScheduledEvent* last = scheduler->scheduleEvent(second.get(), 2, 0, 1001);
  first->onEvent = [&](uint32_t event) {
    // Event 3 goes to the same target and so runs this callback again. Without the check it would
    // schedule another event 3 each time, and the cancel count of 1 would fail because event 2 is
    // already gone.
    if (event != 1) return;
    EXPECT_EQ(scheduler->cancelEventsForTarget(second.get()), 1u);
    // A delay of -1 gives a time one second in the past, ahead of everything else that is queued.
    scheduler->scheduleEvent(first.get(), 3, 0, -1);
  };
  // The expected 2 stands for events 1 and 3: an event scheduled during the pass is still fired by
  // that pass if it is due, while the cancelled event 2 is not counted.
  EXPECT_EQ(scheduler->fireDueEvents(last->time() + 1), 2u);
  EXPECT_EQ(first->seen(), (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(second->seen().empty());
  EXPECT_EQ(scheduler->scheduledEventCount(), 0u);
  EXPECT_TRUE(scheduler->stopThread());
}

TEST_F(BaseSchedulerTest, CancelledEventsNeverFireAndReleaseTheirTarget) {
  BaseRef<BaseScheduler> scheduler = make<BaseScheduler>();
  BaseRef<WeakRefObject> weak;
  BaseScheduledEvent* event = nullptr;
  {
    BaseRef<RecordingTarget> target = make<RecordingTarget>();
    weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(target.get()));
    // Declared after `target`, so it is drained before `target` lets go. After the block nothing
    // but the event should still hold the target.
    BaseAutoreleasePool pool;
    // Retained by hand because the pointer is used after the pool is gone and after the scheduler
    // has dropped the event. The `release` further down balances it.
    event = BaseObject::retain(scheduler->scheduleEvent(target.get(), 1, 0, 1000));
  }
  EXPECT_FALSE(isGone(weak.get())) << "the event keeps its target";
  EXPECT_TRUE(scheduler->cancelEvent(event));
  EXPECT_FALSE(scheduler->cancelEvent(event)) << "already cancelled";
  EXPECT_TRUE(event->isDone());
  // The test gives up its own reference before looking at the weak one, so that a target still
  // alive afterwards can only be held by the scheduler.
  BaseObject::release(event);
  EXPECT_TRUE(isGone(weak.get()));
  EXPECT_EQ(scheduler->fireDueEvents(Core::now() + 2000), 0u);
  EXPECT_TRUE(scheduler->stopThread());
}

TEST_F(BaseSchedulerTest, TheThreadFiresEventsAndDrainsWhatEachPassAutoreleases) {
  BaseRef<BaseScheduler> scheduler = make<BaseScheduler>();
  BaseRef<RecordingTarget> target = make<RecordingTarget>();
  std::atomic<int> destroyed{0};
  // The callback runs on the scheduler's thread, so the probe lands in the pool of that thread's
  // current pass and not in one of the test's pools.
  target->onEvent = [&](uint32_t) { (void)new (Core::AUTORELEASE) Probe(&destroyed); };
  scheduler->scheduleEvent(target.get(), 9, 0, 0.01);
  EXPECT_TRUE(scheduler->isRunning());
  ASSERT_TRUE(eventually([&] { return target->seen().size() == 1; }));
  // The thread goes on running: its pass's pool is what frees the probe.
  EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }));
  EXPECT_TRUE(scheduler->isRunning());
  // The callback refers to `destroyed` on this stack, so the thread has to be stopped before the
  // test returns.
  EXPECT_TRUE(scheduler->stopThread());
}

TEST_F(BaseSchedulerTest, ASchedulerReleasedWhileItsThreadRunsEndsIt) {
  // Thread objects from elsewhere may exist already, so the count is compared with this starting
  // value and not with zero.
  const uint32_t objectsBefore = BaseThreadManager::threadObjectCount();
  BaseRef<WeakRefObject> weak;
  {
    BaseRef<BaseScheduler> scheduler = make<BaseScheduler>();
    BaseRef<RecordingTarget> target = make<RecordingTarget>();
    // The event does two things: it starts the thread, and at 1000 seconds away it leaves the
    // thread waiting when the last outside reference goes.
    scheduler->scheduleEvent(target.get(), 1, 0, 1000);
    weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(scheduler.get()));
    ASSERT_TRUE(scheduler->isRunning());
  }
  // Polled, because nobody joins the thread here: it notices the release and ends in its own time.
  EXPECT_TRUE(eventually([&] { return isGone(weak.get()); }));
  // The weak reference fails from the last release on, a moment before the
  // destructor takes the object out of the manager's set.
  EXPECT_TRUE(eventually([&] { return BaseThreadManager::threadObjectCount() == objectsBefore; }));
}

TEST_F(BaseSchedulerTest, AnEventLoopReleasedWhileBothItsThreadsRunEndsThem) {
  (void)BaseEventLoop::mainEventLoop();  // where the queue's completion goes; it stays
  BaseEventLoop::deliverMainThreadMessages();  // and the senders earlier tests left in it
  // Taken only after the main loop exists. That loop stays alive, so creating it later would leave
  // the count above the starting value for good.
  const uint32_t objectsBefore = BaseThreadManager::threadObjectCount();
  BaseRef<WeakRefObject> loopWeak, queueWeak;
  {
    BaseRef<RecordingLoop> loop = make<RecordingLoop>();
    BaseRef<RecordingTarget> target = make<RecordingTarget>();
    loop->scheduleEvent(target.get(), 1, 0, 1000);
    // The operation brings the second thread to life, the queue's, next to the loop's own thread
    // started by the event above.
    loop->operationQueue()->addOperation(BaseOperation::operationWithFunction([] {}));
    loopWeak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(loop.get()));
    queueWeak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(loop->operationQueue()));
  }
  // The queue's completion notice, which names the queue as its sender,
  // holds it until the main thread has delivered it.
  EXPECT_TRUE(eventually([&] {
    // Delivery is repeated in every poll because the completion notice can arrive at any moment. A
    // single delivery before the wait could miss it, and the queue would then stay alive.
    BaseEventLoop::deliverMainThreadMessages();
    return isGone(loopWeak.get()) && isGone(queueWeak.get());
  }));
  EXPECT_TRUE(eventually([&] { return BaseThreadManager::threadObjectCount() == objectsBefore; }));
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

TEST_F(BaseSchedulerTest, APostOnTheMainThreadWithoutDelayIsDispatchedAtOnce) {
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  BaseEventLoop::postMessage(loop.get(), text("now"), nullptr, nullptr, false, 0);
  EXPECT_EQ(loop->seen(), std::vector<std::string>{"now/3"});
  // The message was dispatched inside `postMessage` and never entered the queue, in keeping with
  // its origin of 3.
  EXPECT_EQ(loop->pendingMessageCount(), 0u);
  BaseEventLoop::postMessage(nullptr, text("nowhere"), nullptr, nullptr, false, 0);  // does nothing
}

TEST_F(BaseSchedulerTest, DelayedPostsAreQueuedByTimeWithTheirKeys) {
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  BaseDictionary* data = BaseDictionary::dictionary();
  const double before = Core::now();
  // Posted as five, one, three, so that the order of posting differs from the order of time. The
  // ids count the posts from 0, hence "five" has id 0 although it is listed last.
  BaseEventLoop::postMessage(loop.get(), text("five"), data, loop.get(), false, 5);
  BaseEventLoop::postMessage(loop.get(), text("one"), nullptr, nullptr, false, 1);
  BaseEventLoop::postMessage(loop.get(), text("three"), nullptr, nullptr, false, 3);
  const double after = Core::now();
  BaseArray* pending = loop->pendingMessages();
  ASSERT_EQ(BaseArray::count(pending), 3u);
  const struct {
    const char* name;
    const char* id;
    double delay;
  } expected[] = {{"one", "1", 1}, {"three", "2", 3}, {"five", "0", 5}};
  for (uint32_t index = 0; index < 3; ++index) {
    auto* message = static_cast<BaseDictionary*>(BaseArray::objectAtIndex(pending, index));
    EXPECT_EQ(TestSupport::textOf(BaseDictionary::stringForKey(message, text("_MESSAGE"), nullptr)),
              expected[index].name);
    EXPECT_EQ(TestSupport::textOf(BaseDictionary::stringForKey(message, text("_ID"), nullptr)), expected[index].id);
    const double time = BaseDictionary::doubleForKey(message, text("_TIME"), 0);
    // The exact time of a post is unknown, but the clock was read before the first and after the
    // last. For "one" the stored time must thus lie between `before + 1` and `after + 1`.
    EXPECT_GE(time, before + expected[index].delay);
    EXPECT_LE(time, after + expected[index].delay);
  }
  auto* five = static_cast<BaseDictionary*>(BaseArray::objectAtIndex(pending, 2));
  // Compares pointers: the queued message refers to the very dictionary and sender that were
  // posted, not to copies.
  EXPECT_EQ(BaseDictionary::objectForKey(five, "_DATA"), data);
  EXPECT_EQ(BaseDictionary::objectForKey(five, "_SENDER"), loop.get());
  EXPECT_EQ(BaseDictionary::objectForKey(static_cast<BaseDictionary*>(BaseArray::objectAtIndex(pending, 0)), "_DATA"),
            nullptr)
      << "no data stores no key";
  // A clock of `after + 3.5` covers "one" and "three", due by `after + 3` at the latest, and
  // leaves "five" for the second delivery.
  EXPECT_EQ(loop->deliverMessagesDueBy(after + 3.5), 2u);
  EXPECT_EQ(loop->deliverMessagesDueBy(after + 10), 1u);
  EXPECT_EQ(loop->seen(), (std::vector<std::string>{"one/2", "three/2", "five/2"}));
  EXPECT_EQ(loop->pendingMessageCount(), 0u);
}

TEST_F(BaseSchedulerTest, MessagesOfEqualTimeAreDeliveredInTheOrderPosted) {
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  const double time = Core::now() + 100;
  loop->queueMessage(text("c"), nullptr, nullptr, time + 1);
  for (const char* name : {"a1", "a2", "a3"}) loop->queueMessage(text(name), nullptr, nullptr, time);
  loop->queueMessage(text("b"), nullptr, nullptr, time - 1);
  // "c" is due at exactly `time + 1` and is still among the five: a message whose time equals the
  // clock is delivered, whereas a scheduled event at its exact time waits.
  EXPECT_EQ(loop->deliverMessagesDueBy(time + 1), 5u);
  EXPECT_EQ(loop->seen(), (std::vector<std::string>{"b/2", "a1/2", "a2/2", "a3/2", "c/2"}));
}

TEST_F(BaseSchedulerTest, ADeliveryInsideADeliveryDeliversEachMessageOnce) {
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  loop->onDispatch = [&](BaseString* message) {
    // Limited to "outer" so that the nested delivery does not nest again.
    if (TestSupport::textOf(message) == "outer") loop->deliverMessagesDueBy(Core::now() + 10);
  };
  const double time = Core::now();
  loop->queueMessage(text("outer"), nullptr, nullptr, time);
  loop->queueMessage(text("second"), nullptr, nullptr, time);
  loop->queueMessage(text("third"), nullptr, nullptr, time + 5);
  loop->deliverMessagesDueBy(time + 1);
  // The outer delivery has already taken "outer" and "second" when the nested one runs. The nested
  // one therefore finds only "third", due 5 seconds later but within its 10, and "second" follows
  // once it returns.
  EXPECT_EQ(loop->seen(), (std::vector<std::string>{"outer/2", "third/2", "second/2"}));
  EXPECT_EQ(loop->pendingMessageCount(), 0u);
}

TEST_F(BaseSchedulerTest, PartialDeliveriesAndLatePostsKeepTheTimeOrder) {
  // Deliveries that take part of a long queue, with posts in between for
  // passed, queued and equal times: the order is that of a multimap by
  // time (equal times as posted), each message once.
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  const double base = Core::now() + 1000;
  std::multimap<double, std::string> model;
  std::vector<std::string> expected;
  // Posts to the loop and to the model alike. `std::multimap::emplace` puts a key behind the equal
  // ones already there, which is exactly the order the queue must keep.
  auto post = [&](double offset, const std::string& name) {
    loop->queueMessage(BaseString::stringWithView(name), nullptr, nullptr, base + offset);
    model.emplace(offset, name);
  };
  auto deliver = [&](double offset) {
    loop->deliverMessagesDueBy(base + offset);
    // The `<=` mirrors the loop's rule that a message due exactly at the clock is delivered.
    while (!model.empty() && model.begin()->first <= offset) {
      expected.push_back(model.begin()->second + "/2");
      model.erase(model.begin());
    }
  };
  for (int index = 0; index < 300; ++index) post(index, std::to_string(index));
  // Each pair covers another place in the queue. After 9.5, three posts join the queued 50 and
  // must follow it. After 49.5, posts for 5 are already overdue and must come first in the next
  // delivery, before 50. After 120.5, posts for 121 go behind the message at the head. The
  // delivery at 400 empties the queue, and the posts for 0 then enter an empty one.
  const struct {
    double dueBy;
    double lateOffset;  // then three posts for this time
  } steps[] = {{9.5, 50}, {49.5, 5}, {120.5, 121}, {121.5, 250}, {199.5, 199}, {400, 0}};
  for (const auto& step : steps) {
    deliver(step.dueBy);
    for (int index = 0; index < 3; ++index)
      post(step.lateOffset, "late" + std::to_string(static_cast<int>(step.lateOffset)) + "." + std::to_string(index));
  }
  deliver(500);
  EXPECT_EQ(loop->pendingMessageCount(), 0u);
  EXPECT_EQ(loop->seen(), expected);
}

TEST_F(BaseSchedulerTest, ADeliveryThatThrowsLeavesTheRestQueued) {
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  loop->onDispatch = [](BaseString* message) {
    if (TestSupport::textOf(message) == "throws") throw std::runtime_error("delivery failed");
  };
  const double time = Core::now();
  for (const char* name : {"first", "throws", "third", "fourth"}) loop->queueMessage(text(name), nullptr, nullptr, time);
  loop->queueMessage(text("later"), nullptr, nullptr, time + 100);
  EXPECT_THROW(loop->deliverMessagesDueBy(time + 1), std::runtime_error);
  // "throws" counts as delivered although its callback threw. "third" and "fourth" were due in the
  // same delivery and must be back in the queue, with "later" behind them.
  EXPECT_EQ(loop->pendingMessageCount(), 3u) << "the undelivered two and the later one";
  EXPECT_EQ(loop->deliverMessagesDueBy(time + 1), 2u);
  EXPECT_EQ(loop->deliverMessagesDueBy(time + 101), 1u);
  // "throws/2" appears once: the failed message is not delivered again by the next call.
  EXPECT_EQ(loop->seen(), (std::vector<std::string>{"first/2", "throws/2", "third/2", "fourth/2", "later/2"}));
}

TEST_F(BaseSchedulerTest, AWaitingPostFromAnotherThreadReturnsOnceDelivered) {
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  std::atomic<bool> returned{false};
  std::thread poster([&] {
    // A plain `std::thread` has no pool of its own, so the objects autoreleased here need one.
    BaseAutoreleasePool pool;
    BaseEventLoop::postMessage(loop.get(), text("waited"), nullptr, nullptr, true, 0);
    // Delivered before the post returned.
    EXPECT_EQ(loop->seen(), std::vector<std::string>{"waited/2"});
    returned.store(true);
  });
  // The message must be in the queue before the pause begins, otherwise the pause might only show
  // that the poster had not got that far.
  ASSERT_TRUE(eventually([&] { return loop->pendingMessageCount() == 1; }));
  // Gives a post that wrongly returned early the time to set `returned`.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "nobody delivered it yet";
  loop->deliverDueMessages();
  poster.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(BaseSchedulerTest, AWaitingDelayedPostOnTheMainThreadDeliversItself) {
  // Only the main thread delivers the loop's messages: waiting for one
  // there must deliver it, or the wait lasts for ever.
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  BaseEventLoop::postMessage(loop.get(), text("later"), nullptr, nullptr, true, 0.3);
  // Origin 2 shows that the message went through the queue and was delivered by the waiting call
  // itself.
  EXPECT_EQ(loop->seen(), std::vector<std::string>{"later/2"});
  EXPECT_EQ(loop->pendingMessageCount(), 0u);
}

// ---------------------------------------------------------------------------
// Stress
// ---------------------------------------------------------------------------

class CountingTarget : public BaseObject {
 public:
  // Atomic because two threads fire events at the same time in the test below, so this can run on
  // both at once.
  void executeEvent(uint32_t, uintptr_t) override { fired.fetch_add(1); }
  std::atomic<int> fired{0};
};

TEST_F(BaseSchedulerTest, ManyThreadsScheduleCancelAndPostWithExactCounts) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  BaseRef<RecordingLoop> loop = make<RecordingLoop>();
  BaseRef<CountingTarget> target = make<CountingTarget>();
  std::atomic<int> cancelled{0};
  std::atomic<int> postersDone{0};
  // Two threads now compete for every due event. If both could take the same one, `fired` would
  // end above 3200; if one got lost, it would end below.
  std::thread firer([&] {
    // A second firing thread beside the scheduler's own.
    BaseAutoreleasePool pool;
    while (postersDone.load() < kThreads) loop->fireDueEvents(Core::now());
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      BaseAutoreleasePool pool;
      for (int round = 0; round < kRounds; ++round) {
        // A pool for each round keeps the temporaries of 400 rounds from piling up until the
        // thread ends.
        BaseAutoreleasePool roundPool;
        loop->scheduleEvent(target.get(), 1, 0, -1);                          // fires
        BaseScheduledEvent* doomed = loop->scheduleEvent(target.get(), 2, 0, 1000);  // cancelled
        // The event lies 1000 seconds ahead, so neither firing thread can take it first and each
        // cancel must succeed. With 8 threads of 400 rounds that makes exactly 3200.
        if (loop->cancelEvent(doomed)) cancelled.fetch_add(1);
        BaseEventLoop::postMessage(loop.get(), text("stress"), nullptr, nullptr, false, 0);
      }
      postersDone.fetch_add(1);
    });
  }
  // Only this thread delivers messages, so a plain int is enough for the count.
  int delivered = 0;
  while (postersDone.load() < kThreads) delivered += static_cast<int>(loop->deliverDueMessages());
  for (std::thread& poster : posters) poster.join();
  firer.join();
  // Messages posted after the last delivery in the loop above are still queued. With the posters
  // joined no more can follow, so one delivery collects the rest, and the next line does the same
  // for events.
  delivered += static_cast<int>(loop->deliverMessagesDueBy(Core::now() + 1));
  loop->fireDueEvents(Core::now() + 1);
  EXPECT_EQ(cancelled.load(), kThreads * kRounds);
  EXPECT_EQ(target->fired.load(), kThreads * kRounds);
  EXPECT_EQ(loop->scheduledEventCount(), 0u);
  EXPECT_EQ(delivered, kThreads * kRounds);
  EXPECT_EQ(loop->seen().size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(loop->pendingMessageCount(), 0u);
  loop->stopAllThreads();
}

}  // namespace
