// BaseThreadsBench: the thread family's three busy paths beside plain peers
// written with the standard library in this file.
//
//   BM_MainLoopMessages_*  1,000,000 messages posted by a second thread and
//                          delivered on this one: BaseEventLoop's queue
//                          against std::mutex + std::condition_variable +
//                          std::deque.
//   BM_TimedEvents_*       100,000 timed events scheduled, then fired on their
//                          targets: BaseScheduler against a std::priority_queue
//                          under a std::mutex.
//   BM_Notify_*            10 observers notified 1,000,000 times:
//                          NotificationCenter (weak observers, a pool per
//                          delivery) against a loop over std::function.
//   BM_Notify_HeldFloor    the same loop over std::function where each
//                          receiver is a BaseObject held by a reference for
//                          its call (retain before, release after), as a
//                          delivery must hold each target: the least any
//                          center with reference-counted, weakly held
//                          observers can cost, beside the plain peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/BaseScheduler.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Core/Utility/Values/BaseDate.h"

namespace {

constexpr int kMessageCount = 1000000;
constexpr int kEventCount = 100000;
constexpr int kObserverCount = 10;
constexpr int kNotificationCount = 1000000;

// ---------------------------------------------------------------------------
// Main-loop messages
// ---------------------------------------------------------------------------

/// Counts what it delivers instead of notifying: both sides measure the
/// queue, not the receivers.
class CountingLoop : public BaseEventLoop {
 public:
  void dispatchMessage(BaseString*, BaseDictionary*, BaseObject*, int32_t) override { ++delivered; }
  int64_t delivered = 0;
};

void BM_MainLoopMessages_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  BaseString* name = BaseString::stringWithLiteral("bench message");
  for (auto _ : state) {
    BaseRef<CountingLoop> loop = BaseRef<CountingLoop>::adopt(new CountingLoop());
    std::thread producer([&] {
      BaseAutoreleasePool producerPool;
      for (int index = 0; index < kMessageCount; ++index)
        BaseEventLoop::postMessage(loop.get(), name, nullptr, nullptr, false, 0);
    });
    // The host's main thread looks now and then (a simulator's timer every
    // 100 ms); here again at once while it finds messages, and after 50 us
    // when it found none. Spinning instead would take the producer's CPU
    // whenever the two threads share one, and measure the scheduler.
    while (loop->delivered < kMessageCount)
      if (loop->deliverDueMessages() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    producer.join();
    benchmark::DoNotOptimize(loop->delivered);
  }
  state.SetItemsProcessed(state.iterations() * kMessageCount);
}

/// What a message carries, in a plain queue.
struct PlainMessage {
  const char* name;
  void* data;
  void* sender;
  double time;
  uint64_t id;
};

class PlainMessageQueue {
 public:
  void post(const PlainMessage& message) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      messages_.push_back(message);
    }
    condition_.notify_one();
  }
  /// Delivers what is queued, waiting for at least one message.
  int64_t deliver(const std::function<void(const PlainMessage&)>& dispatch) {
    std::deque<PlainMessage> taken;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [&] { return !messages_.empty(); });
      taken.swap(messages_);
    }
    for (const PlainMessage& message : taken) dispatch(message);
    return static_cast<int64_t>(taken.size());
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<PlainMessage> messages_;
};

void BM_MainLoopMessages_MutexDeque(benchmark::State& state) {
  for (auto _ : state) {
    PlainMessageQueue queue;
    std::atomic<uint64_t> counter{0};
    std::thread producer([&] {
      for (int index = 0; index < kMessageCount; ++index)
        queue.post(PlainMessage{"bench message", nullptr, nullptr, Core::now(), counter.fetch_add(1)});
    });
    int64_t delivered = 0;
    int64_t seen = 0;
    while (delivered < kMessageCount) delivered += queue.deliver([&](const PlainMessage&) { ++seen; });
    producer.join();
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kMessageCount);
}

// ---------------------------------------------------------------------------
// Timed events
// ---------------------------------------------------------------------------

/// The scheduler's own thread may fire some of the events too.
class CountingTarget : public BaseObject {
 public:
  void executeEvent(uint32_t, uintptr_t argument) override { fired.fetch_add(static_cast<int64_t>(argument)); }
  std::atomic<int64_t> fired{0};
};

void BM_TimedEvents_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  for (auto _ : state) {
    BaseRef<BaseScheduler> scheduler = BaseRef<BaseScheduler>::adopt(new BaseScheduler());
    BaseRef<CountingTarget> target = BaseRef<CountingTarget>::adopt(new CountingTarget());
    {
      BaseAutoreleasePool schedulingPool;
      // Due at once, in the order they are scheduled (the usual case of
      // events set for a fixed delay).
      for (int index = 0; index < kEventCount; ++index) scheduler->scheduleEvent(target.get(), 1, 1, -1);
    }
    while (target->fired < kEventCount) scheduler->fireDueEvents(Core::now());
    scheduler->stopThread();
    benchmark::DoNotOptimize(target->fired.load());
  }
  state.SetItemsProcessed(state.iterations() * kEventCount);
}

struct PlainTarget {
  virtual ~PlainTarget() = default;
  virtual void executeEvent(uint32_t, uintptr_t argument) { fired += static_cast<int64_t>(argument); }
  int64_t fired = 0;
};

struct PlainEvent {
  double time;
  uint64_t order;  ///< equal times fire in scheduling order
  PlainTarget* target;
  uintptr_t argument;
  uint32_t event;
  bool operator>(const PlainEvent& other) const {
    return time != other.time ? time > other.time : order > other.order;
  }
};

void BM_TimedEvents_PriorityQueue(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::priority_queue<PlainEvent, std::vector<PlainEvent>, std::greater<PlainEvent>> events;
    PlainTarget target;
    for (int index = 0; index < kEventCount; ++index) {
      const double time = Core::now() - 1;
      std::lock_guard<std::mutex> guard(mutex);
      events.push(PlainEvent{time, static_cast<uint64_t>(index), &target, 1, 1});
    }
    const double clock = Core::now();
    for (;;) {
      PlainEvent event;
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (events.empty() || !(clock > events.top().time)) break;
        event = events.top();
        events.pop();
      }
      event.target->executeEvent(event.event, event.argument);
    }
    benchmark::DoNotOptimize(target.fired);
  }
  state.SetItemsProcessed(state.iterations() * kEventCount);
}

// ---------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------

class CountingObserver : public BaseObject {
 public:
  void receiveMessage(BaseString*, BaseDictionary*, BaseObject*) override { ++received; }
  int64_t received = 0;
};

void BM_Notify_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  BaseRef<NotificationCenter> center = BaseRef<NotificationCenter>::adopt(new NotificationCenter());
  BaseString* name = BaseString::stringWithLiteral("bench notification");
  std::vector<BaseRef<CountingObserver>> observers;
  for (int index = 0; index < kObserverCount; ++index) {
    observers.push_back(BaseRef<CountingObserver>::adopt(new CountingObserver()));
    center->addObserver(observers.back().get(), name);
  }
  for (auto _ : state) {
    for (int index = 0; index < kNotificationCount; ++index) center->notify(name, nullptr);
  }
  benchmark::DoNotOptimize(observers.front()->received);
  state.SetItemsProcessed(state.iterations() * kNotificationCount * kObserverCount);
}

void BM_Notify_StdFunction(benchmark::State& state) {
  std::vector<int64_t> received(kObserverCount);
  std::vector<std::function<void(const char*, void*, void*)>> observers;
  for (int index = 0; index < kObserverCount; ++index)
    observers.emplace_back([&received, index](const char*, void*, void*) { ++received[index]; });
  const char* name = "bench notification";
  for (auto _ : state) {
    for (int index = 0; index < kNotificationCount; ++index) {
      benchmark::DoNotOptimize(name);
      for (const auto& observer : observers) observer(name, nullptr, nullptr);
    }
  }
  benchmark::DoNotOptimize(received.front());
  state.SetItemsProcessed(state.iterations() * kNotificationCount * kObserverCount);
}

void BM_Notify_HeldFloor(benchmark::State& state) {
  BaseAutoreleasePool pool;
  std::vector<BaseRef<CountingObserver>> targets;
  std::vector<std::function<void(const char*, void*, void*)>> observers;
  for (int index = 0; index < kObserverCount; ++index) {
    targets.push_back(BaseRef<CountingObserver>::adopt(new CountingObserver()));
    CountingObserver* target = targets.back().get();
    observers.emplace_back([target](const char*, void*, void*) {
      BaseObject::retain(target);
      target->receiveMessage(nullptr, nullptr, nullptr);
      BaseObject::release(target);
    });
  }
  const char* name = "bench notification";
  for (auto _ : state) {
    for (int index = 0; index < kNotificationCount; ++index) {
      benchmark::DoNotOptimize(name);
      for (const auto& observer : observers) observer(name, nullptr, nullptr);
    }
  }
  benchmark::DoNotOptimize(targets.front()->received);
  state.SetItemsProcessed(state.iterations() * kNotificationCount * kObserverCount);
}

}  // namespace

BENCHMARK(BM_MainLoopMessages_Core)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MainLoopMessages_MutexDeque)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TimedEvents_Core)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TimedEvents_PriorityQueue)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Notify_Core)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Notify_StdFunction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Notify_HeldFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
