// Tests of BaseThread: starting and stopping, the cancellable waits, the
// registry, the DummyThread, the manager, and a thread object whose last
// outside reference goes while its thread runs.
#include "Core/Utility/Threads/BaseThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Platform/Platform.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/Threads/ThreadsTestSupport.h"
#include "tests/Support/TestPlatform.h"

namespace {

using ThreadsTestSupport::eventually;

/// A thread object whose body is given by the test.
class TestThread : public BaseObject, public BaseThread {
 public:
  // The body receives the thread object as an argument. Capturing a BaseRef to it instead would
  // make the object an owner of itself, and it would never be destroyed.
  explicit TestThread(std::function<void(TestThread&)> body) : BaseThread(true), body_(std::move(body)) {}
  bool run() override {
    try {
      body_(*this);
    } catch (const ThreadCancelException&) {
      // Notes that a wait was cancelled and passes the exception on, so the caller of `run` still
      // sees the cancellation.
      cancelled.store(true);
      throw;
    }
    // After false the body is not run again: the thread ends, which the tests that wait for
    // `isRunning()` to turn false rely on.
    return false;
  }
  // Both flags are set on the worker and read on the test's thread while it runs, hence atomic.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> entered{false};

 private:
  std::function<void(TestThread&)> body_;
};

BaseRef<TestThread> makeThread(std::function<void(TestThread&)> body) {
  return BaseRef<TestThread>::adopt(new TestThread(std::move(body)));
}

class BaseThreadTest : public TestSupport::PoolTest {};

TEST_F(BaseThreadTest, StopCancelsTheThreadsWaitAndJoinsIt) {
  BaseRef<TestThread> thread = makeThread([](TestThread& self) {
    self.entered.store(true);
    BaseThread::sleep(100);
  });
  ASSERT_TRUE(thread->startThread());
  EXPECT_TRUE(thread->isRunning());
  // Read while the thread runs, because the registry lookup after the stop needs the id that
  // belonged to it.
  const uint32_t id = thread->threadId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(BaseThread::threadForId(id, nullptr), thread.get());
  // `cancelled` is set only when the exception passes through the body, so the stop has to come
  // after the body has begun.
  ASSERT_TRUE(eventually([&] { return thread->entered.load(); }));
  EXPECT_TRUE(thread->stopThread());
  EXPECT_TRUE(thread->cancelled.load());
  EXPECT_FALSE(thread->isRunning());
  EXPECT_EQ(thread->state(), BaseThread::kStateNone);
  // While it runs, a thread holds a reference to its own object. Once it is joined, only the
  // BaseRef of the test may be left.
  EXPECT_EQ(BaseObject::retainCountOf(thread.get()), 1u) << "the thread released its reference";
  // Its registry entry went with it: the id now gives the default thread.
  EXPECT_EQ(BaseThread::threadForId(id, nullptr), DummyThread::sharedInstance());
}

TEST_F(BaseThreadTest, StopWithoutThreadLogsAndAnswersFalse) {
  BaseRef<TestThread> thread = makeThread([](TestThread&) {});
  TestSupport::LogCapture log;
  EXPECT_FALSE(thread->stopThread());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseThread::stopThread: thread '" +
                                                  TestSupport::addressText(thread.get()) + "' is not running"});
}

TEST_F(BaseThreadTest, StopOnItsOwnThreadMakesTheNextWaitThrow) {
  // Starts as true so that the false expected below can only have come from the call.
  std::atomic<bool> answered{true};
  BaseRef<TestThread> thread = makeThread([&](TestThread& self) {
    // A thread cannot join itself, so the call answers false and returns. The request remains in
    // force, though, and the sleep that follows throws instead of lasting 100 seconds.
    answered.store(self.stopThread());
    BaseThread::sleep(100);
  });
  ASSERT_TRUE(thread->startThread());
  ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(thread->cancelled.load());
}

TEST_F(BaseThreadTest, StateSixEndsWaitsNormallyInsteadOfThrowing) {
  std::atomic<int> results{0};
  BaseRef<TestThread> thread = makeThread([&](TestThread& self) {
    // Must be set before `entered`: the test interrupts as soon as it sees that flag, and in the
    // usual state the interrupt would make the wait throw.
    self.setState(BaseThread::kStateEnding);
    self.entered.store(true);
    self.waitUntil([&] { return !self.shouldContinue(); });  // ends once interrupted
    // The predicate never holds, yet the answer is true: in this state an interrupted wait ends as
    // if it had succeeded. The sleep below likewise returns normally, which gives the expected 2
    // results.
    if (self.waitFor([] { return false; }, 100)) results.fetch_add(1);
    BaseThread::sleep(100);
    results.fetch_add(1);
  });
  ASSERT_TRUE(thread->startThread());
  ASSERT_TRUE(eventually([&] { return thread->entered.load(); }));
  thread->interrupt();
  ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
  EXPECT_EQ(results.load(), 2);
  EXPECT_FALSE(thread->cancelled.load());
}

TEST_F(BaseThreadTest, TwoStopsAtOnceJoinOnce) {
  for (int round = 0; round < 20; ++round) {
    BaseRef<TestThread> thread = makeThread([](TestThread&) { BaseThread::sleep(100); });
    ASSERT_TRUE(thread->startThread());
    std::atomic<int> joined{0};
    // Four threads stop the same object at once. One of them joins the thread and answers true,
    // the others must answer false; the 20 rounds vary how the calls meet.
    TestSupport::runOnThreadsAtOnce(4, [&](int) {
      BaseAutoreleasePool pool;
      if (thread->stopThread()) joined.fetch_add(1);
    });
    EXPECT_EQ(joined.load(), 1) << "round " << round;
    EXPECT_FALSE(thread->isRunning());
  }
}

TEST_F(BaseThreadTest, AThreadEndsWhenItsObjectHasNoOtherOwner) {
  const uint32_t objectsBefore = BaseThreadManager::threadObjectCount();
  BaseRef<WeakRefObject> weak;
  std::atomic<uint32_t> id{0};
  {
    BaseRef<TestThread> thread = makeThread([&](TestThread& self) {
      // Stored from inside because the object, and `threadId()` with it, is gone by the time the
      // id is looked up.
      id.store(Core::Platform::currentThreadId());
      while (self.shouldContinue()) BaseThread::sleep(0.01);
    });
    weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(thread.get()));
    ASSERT_TRUE(thread->startThread());
    EXPECT_EQ(BaseThreadManager::threadObjectCount(), objectsBefore + 1);
  }  // the last outside reference goes while the thread runs
  EXPECT_TRUE(eventually([&] {
    // A pool for each poll drops whatever `get` leaves in it. Held any longer, a reference
    // obtained by one check could itself keep the object alive.
    BaseAutoreleasePool pool;
    return WeakRefObject::get(weak.get()) == nullptr;
  })) << "the thread ended and destroyed its object";
  // The weak reference fails from the last release on, a moment before the
  // destructor takes the object out of the manager's set.
  EXPECT_TRUE(eventually([&] { return BaseThreadManager::threadObjectCount() == objectsBefore; }));
  EXPECT_EQ(BaseThread::threadForId(id.load(), nullptr), DummyThread::sharedInstance());
}

TEST_F(BaseThreadTest, ARunningThreadFindsItselfAndOthersFindTheDummy) {
  std::atomic<BaseThread*> seenInside{nullptr};
  // Starts as true, so the false expected below proves that the body has written it.
  std::atomic<bool> mainInside{true};
  BaseRef<TestThread> thread = makeThread([&](TestThread&) {
    seenInside.store(BaseThread::currentThread());
    mainInside.store(BaseThread::isMainThread());
  });
  ASSERT_TRUE(thread->startThread());
  ASSERT_TRUE(eventually([&] { return !thread->isRunning(); }));
  EXPECT_EQ(seenInside.load(), thread.get());
  EXPECT_FALSE(mainInside.load());
  EXPECT_TRUE(BaseThread::isMainThread());
  EXPECT_EQ(BaseThread::currentThread(), DummyThread::sharedInstance());
  BaseThread* seenByPlainThread = nullptr;
  // Joined within the same statement, so the plain pointer is read only after the thread has
  // written it.
  std::thread([&] { seenByPlainThread = BaseThread::currentThread(); }).join();
  EXPECT_EQ(seenByPlainThread, DummyThread::sharedInstance());
  // A finished thread can be started again.
  EXPECT_TRUE(thread->startThread());
  EXPECT_TRUE(eventually([&] { return !thread->isRunning(); }));
}

TEST_F(BaseThreadTest, SleepWithoutThreadObjectWaitsOnTheDummy) {
  const auto start = std::chrono::steady_clock::now();
  BaseThread::sleep(0.25);
  // Leaves one millisecond of slack below the 250 asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(249));
}

TEST_F(BaseThreadTest, WaitingOnAnotherThreadsObjectIsNotCancelledByItsInterrupt) {
  BaseRef<TestThread> thread = makeThread([](TestThread& self) {
    self.entered.store(true);
    BaseThread::sleep(100);
  });
  ASSERT_TRUE(thread->startThread());
  ASSERT_TRUE(eventually([&] { return thread->entered.load(); }));
  std::atomic<bool> interrupted{false};
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread->interrupt();  // wakes every waiter of the object, this test's too
    interrupted.store(true);
  });
  // The main thread waits on the worker's object: only the time ends it,
  // however late the interrupter comes on a busy machine.
  int waits = 0;
  // The interrupt usually falls into the first wait of 0.2 seconds. If it comes later, the wait is
  // repeated until it has happened, at most 50 times or about 10 seconds. Each wait must time out
  // and answer false, interrupted or not.
  do {
    EXPECT_FALSE(thread->waitFor([] { return false; }, 0.2));
  } while (!interrupted.load() && ++waits < 50);
  interrupter.join();
  // And a predicate that comes true ends a long wait at once.
  EXPECT_TRUE(thread->waitFor([&] { return thread->cancelled.load(); }, 1e12));
  EXPECT_TRUE(eventually([&] { return !thread->isRunning(); }));
}

TEST_F(BaseThreadTest, WaitDurationsAreCappedAndRounded) {
  // Seconds become microseconds rounded to the nearest: 1.0000004 gives 1000000 and 1.0000006
  // gives 1000001. The cap is 1e15 microseconds, which 1e9 seconds reaches exactly and 1e12
  // exceeds. Infinity and NaN take the cap too, since converting either to an integer is undefined
  // in C++. Negative durations stay negative.
  const struct {
    double seconds;
    int64_t microseconds;
  } cases[] = {
      {0.25, 250000},
      {1.0000004, 1000000},
      {1.0000006, 1000001},
      {0, 0},
      {-0.5, -500000},
      {1e9, 1000000000000000},
      {1e12, 1000000000000000},
      {std::numeric_limits<double>::infinity(), 1000000000000000},
      {std::nan(""), 1000000000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(Core::base_detail::waitMicroseconds(c.seconds), c.microseconds) << c.seconds;
}

TEST_F(BaseThreadTest, ManagerCountsEveryThreadObject) {
  const uint32_t before = BaseThreadManager::threadObjectCount();
  BaseRef<TestThread> first = makeThread([](TestThread&) {});
  {
    BaseRef<TestThread> second = makeThread([](TestThread&) {});
    // Neither thread was started: an object counts from its construction, not from its start.
    EXPECT_EQ(BaseThreadManager::threadObjectCount(), before + 2);
    EXPECT_TRUE(BaseThreadManager::contains(second.get()));
  }
  // No polling is needed, since without a running thread the object is destroyed right at the end
  // of the block.
  EXPECT_EQ(BaseThreadManager::threadObjectCount(), before + 1);
  EXPECT_TRUE(BaseThreadManager::contains(first.get()));
}

TEST_F(BaseThreadTest, ManyThreadsRegisterAndLeaveTheRegistry) {
  // More threads than one probe run holds, started and stopped at once:
  // every one finds itself, and every entry is gone afterwards.
  constexpr int kThreads = 64;
  std::vector<BaseRef<TestThread>> threads;
  std::atomic<int> foundThemselves{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(makeThread([&](TestThread& self) {
      // Counted before the sleep, so the cancellation that ends the sleep cannot lose the count.
      if (BaseThread::currentThread() == &self) foundThemselves.fetch_add(1);
      BaseThread::sleep(100);
    }));
  }
  std::vector<uint32_t> ids;
  for (auto& thread : threads) {
    ASSERT_TRUE(thread->startThread());
    ids.push_back(thread->threadId());
  }
  // Each stop joins its thread. That makes the count final, and it ends the use of
  // `foundThemselves`, which is destroyed before `threads`.
  for (auto& thread : threads) EXPECT_TRUE(thread->stopThread());
  EXPECT_EQ(foundThemselves.load(), kThreads);
  for (uint32_t id : ids) EXPECT_EQ(BaseThread::threadForId(id, nullptr), DummyThread::sharedInstance());
}

}  // namespace
