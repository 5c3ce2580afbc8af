// Tests of BaseOperationQueue and BaseOperation: order and kinds of work,
// cancellation, the completion notification, the operation's self-reference,
// an exception leaving an operation, and a queue whose owner lets go while
// its thread is busy or idle.
#include "Core/Utility/Threads/BaseOperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Threads/BaseScheduler.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/Threads/ThreadsTestSupport.h"

namespace {

using ThreadsTestSupport::eventually;
using ThreadsTestSupport::isGone;

BaseString* text(const char* literal) { return BaseString::stringWithLiteral(literal); }

/// Appends names to a list shared by the operations of a test.
class Journal {
 public:
  // Operations append on the queue's thread while the test thread polls entries(), so both take
  // the lock.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so a test can compare it while operations go on appending.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Borrows the journal without owning it, so the journal must outlive each run of an operation that
// has this target.
class JournalTarget : public BaseObject {
 public:
  explicit JournalTarget(Journal* journal) : journal_(journal) {}
  // The argument is the operation's data dictionary passed as an integer. The entry joins the
  // event number and the text under "name": data with "d" there gives "target 0 d", and data
  // without that key gives "target 0 (null)".
  void executeEvent(uint32_t event, uintptr_t argument) override {
    auto* data = reinterpret_cast<BaseDictionary*>(argument);
    journal_->add("target " + std::to_string(event) + " " +
                  TestSupport::textOf(BaseDictionary::stringForKey(data, text("name"), nullptr)));
  }

 private:
  Journal* journal_;
};

// Is created with neither a function nor a target, which leaves main as its work.
class JournalOperation : public BaseOperation {
 public:
  explicit JournalOperation(Journal* journal) : journal_(journal) {}
  void main() override { journal_->add("main"); }

 private:
  Journal* journal_;
};

/// A gate an operation waits at until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex, so a thread between testing it and going to sleep cannot
  // miss the wake-up. The gate never closes again: a later pass() returns at once.
  void open() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    condition_.notify_all();
  }
  // Sets reached_ before waiting, so once reached() is true the operation is known to be running
  // and held here.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    condition_.notify_all();
    // The wait gives up the mutex while it sleeps, which lets reached() and open() take it. The
    // predicate covers spurious wake-ups and a gate opened before anyone arrived.
    condition_.wait(lock, [&] { return open_; });
  }
  bool reached() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
  bool reached_ = false;
};

/// Observes the completion notices that reach the main thread.
class CompletionObserver : public BaseObject {
 public:
  // Stores the message and the queue's name as one text, such as "bursts done bursts" for the
  // message "bursts done" from the queue "bursts".
  void receiveMessage(BaseString* message, BaseDictionary* data, BaseObject* sender) override {
    notices.push_back(TestSupport::textOf(message) + " " +
                      TestSupport::textOf(BaseDictionary::stringForKey(data, text("queue_name"), nullptr)));
    // A bare pointer that does not keep the sender alive: compare it, but do not follow it.
    senders.push_back(sender);
  }
  /// The notices naming `queueName`, delivering the main loop's messages.
  size_t countFor(const std::string& queueName) {
    // Notices wait until the main loop's messages are delivered, so polling this method is what
    // makes them arrive. The count covers the whole life of the observer, not just this call.
    BaseEventLoop::deliverMainThreadMessages();
    size_t count = 0;
    // The whole text must be equal, so notices from other queues or with another message add 0.
    for (const std::string& notice : notices) count += notice == "kQueueAllOperationCompleted " + queueName;
    return count;
  }
  std::vector<std::string> notices;
  std::vector<BaseObject*> senders;
};

class BaseOperationQueueTest : public TestSupport::PoolTest {
 protected:
  void SetUp() override {
    observer = BaseRef<CompletionObserver>::adopt(new CompletionObserver());
    NotificationCenter::sharedInstance()->addObserver(observer.get(), text("kQueueAllOperationCompleted"));
  }
  // The observer is unregistered while the fixture still holds it, so a notice from a later test
  // does not reach it.
  void TearDown() override { NotificationCenter::sharedInstance()->removeObserverFromAll(observer.get()); }

  static BaseRef<BaseOperationQueue> makeQueue(const char* name) {
    BaseRef<BaseOperationQueue> queue = BaseRef<BaseOperationQueue>::adopt(new BaseOperationQueue());
    queue->setName(text(name));
    return queue;
  }

  /// Queues an operation that waits at `gate`, then three that must never
  /// run; returns the three once the first is at the gate.
  std::vector<BaseRef<BaseOperation>> busyWithThreeBehind(BaseOperationQueue* queue, Gate* gate) {
    // The pointer is captured by value because the operation is still waiting after this method
    // has returned. Capturing by reference would leave it with a dead parameter.
    queue->addOperation(BaseOperation::operationWithFunction([gate] { gate->pass(); }));
    std::vector<BaseRef<BaseOperation>> rest;
    for (int index = 0; index < 3; ++index) {
      // Each operation gets a reference of its own, so its state can still be read after the queue
      // is gone.
      rest.push_back(BaseRef<BaseOperation>::share(
          BaseOperation::operationWithFunction([this] { journal.add("must not run"); })));
      queue->addOperation(rest.back().get());
    }
    // From here on the first operation occupies the queue's thread and the three are still queued.
    // EXPECT is used because a fatal ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(eventually([&] { return gate->reached(); }));
    return rest;
  }
  /// The three were taken off without running, and the queue's completion
  /// notice reached the main thread exactly once.
  void expectTakenOffAndPostedOnce(const std::vector<BaseRef<BaseOperation>>& rest, const std::string& queueName) {
    // Both flags matter: finished alone would also be true of an operation that ran.
    for (const BaseRef<BaseOperation>& operation : rest)
      EXPECT_TRUE(operation->isFinished() && operation->isCancelled());
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_TRUE(eventually([&] { return observer->countFor(queueName) == 1; }));
    // The check above succeeds at the first notice. The pause gives a wrong second one time to
    // arrive before the recount.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(observer->countFor(queueName), 1u) << "posted once";
  }

  BaseRef<CompletionObserver> observer;
  Journal journal;
};

TEST_F(BaseOperationQueueTest, OperationsRunInOrderEachByItsKindOfWork) {
  BaseRef<BaseOperationQueue> queue = makeQueue("kinds");
  BaseRef<JournalTarget> target = BaseRef<JournalTarget>::adopt(new JournalTarget(&journal));
  BaseDictionary* data = BaseDictionary::dictionary();
  data->setObjectForKey(text("d"), "name");
  // A function wins over a target; with neither, main runs.
  auto* both = new (Core::AUTORELEASE) BaseOperation(target.get(), data, [this] { journal.add("both"); });
  auto* withFunction = BaseOperation::operationWithFunction([this] { journal.add("function"); });
  queue->addOperation(withFunction);
  queue->addOperation(BaseOperation::operationWithTarget(target.get(), data));
  queue->addOperation(new (Core::AUTORELEASE) JournalOperation(&journal));
  // Created first but queued last: the expected journal follows the order of adding, not of
  // creation.
  queue->addOperation(both);
  // The fourth entry is written from inside the last function, before that operation is marked
  // finished, so the entry count alone would be too early a signal.
  ASSERT_TRUE(eventually([&] { return journal.entries().size() == 4 && both->isFinished(); }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"function", "target 0 d", "main", "both"}));
  EXPECT_TRUE(withFunction->isFinished());
  EXPECT_TRUE(queue->stopThread());
}

TEST_F(BaseOperationQueueTest, CancelledOperationsFinishWithoutRunning) {
  BaseRef<BaseOperationQueue> queue = makeQueue("cancelled");
  Gate gate;
  BaseRef<JournalTarget> target = BaseRef<JournalTarget>::adopt(new JournalTarget(&journal));
  queue->addOperation(BaseOperation::operationWithFunction([&] { gate.pass(); }));
  std::vector<BaseOperation*> later = {BaseOperation::operationWithFunction([this] { journal.add("function"); }),
                                       BaseOperation::operationWithTarget(target.get(), nullptr),
                                       new (Core::AUTORELEASE) JournalOperation(&journal)};
  for (BaseOperation* operation : later) queue->addOperation(operation);
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  // Cancelling comes before the gate opens. In the other order the thread could start some of the
  // three before they were cancelled.
  queue->cancelAll();
  gate.open();
  // The queue works in order, so when the last one is finished the two before it are as well.
  ASSERT_TRUE(eventually([&] { return later.back()->isFinished(); }));
  for (BaseOperation* operation : later) EXPECT_TRUE(operation->isFinished() && operation->isCancelled());
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_TRUE(queue->stopThread());
}

TEST_F(BaseOperationQueueTest, EachTimeTheQueueRunsEmptyOneCompletionIsPosted) {
  BaseRef<BaseOperationQueue> queue = makeQueue("bursts");
  // This message is posted in addition to kQueueAllOperationCompleted; the test observes both.
  queue->setCompletionMessage(text("bursts done"));
  BaseRef<CompletionObserver> doneObserver = BaseRef<CompletionObserver>::adopt(new CompletionObserver());
  NotificationCenter::sharedInstance()->addObserver(doneObserver.get(), text("bursts done"));
  for (int burst = 1; burst <= 2; ++burst) {
    Gate gate;
    queue->addOperation(BaseOperation::operationWithFunction([&] { gate.pass(); }));
    // Added while the first operation is running or held at the gate, so the queue does not run
    // empty between the two and each burst gives one notice, not two.
    queue->addOperation(BaseOperation::operationWithFunction([] {}));
    ASSERT_TRUE(eventually([&] { return gate.reached(); }));
    gate.open();
    ASSERT_TRUE(eventually([&] { return observer->countFor("bursts") == static_cast<size_t>(burst); }));
    // The next burst starts only after the thread has put down its last operation, which keeps the
    // two bursts apart.
    ASSERT_TRUE(eventually([&] { return queue->currentOperation() == nullptr; }));
  }
  EXPECT_EQ(doneObserver->notices, (std::vector<std::string>{"bursts done bursts", "bursts done bursts"}));
  EXPECT_EQ(observer->senders.back(), queue.get());
  // TearDown unregisters only the fixture's own observer, so this local one has to be removed
  // here.
  NotificationCenter::sharedInstance()->removeObserverFromAll(doneObserver.get());
  EXPECT_TRUE(queue->stopThread());
}

TEST_F(BaseOperationQueueTest, AnEventLoopsQueueIsNamedAfterIt) {
  BaseRef<BaseEventLoop> loop = BaseRef<BaseEventLoop>::adopt(new BaseEventLoop());
  loop->operationQueue()->addOperation(BaseOperation::operationWithFunction([] {}));
  EXPECT_TRUE(eventually([&] { return observer->countFor("BaseEventLoop - operationQueue") >= 1; }));
  loop->stopAllThreads();
}

// The inner pool and references end with the block, leaving the queue and the cycle through the
// data as what can keep the operation alive. The weak reference then shows whether the cycle was
// really cut.
TEST_F(BaseOperationQueueTest, TheOperationsSelfReferenceLeavesItsDataOnceRun) {
  BaseRef<BaseOperationQueue> queue = makeQueue("self");
  BaseRef<WeakRefObject> weak;
  {
    BaseAutoreleasePool pool;
    BaseRef<JournalTarget> target = BaseRef<JournalTarget>::adopt(new JournalTarget(&journal));
    BaseDictionary* data = BaseDictionary::dictionary();
    BaseOperation* operation = BaseOperation::operationWithTarget(target.get(), data);
    data->setObjectForKey(operation, Core::kBaseOperationObjectKey);  // a cycle while it is queued
    weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(operation));
    queue->addOperation(operation);
  }
  EXPECT_TRUE(eventually([&] { return isGone(weak.get()); })) << "the cycle was cut after the run";
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"target 0 (null)"});
  EXPECT_TRUE(queue->stopThread());
}

TEST_F(BaseOperationQueueTest, AStopThatCancelsAWaitInsideAnOperationStillFinishesIt) {
  BaseRef<BaseOperationQueue> queue = makeQueue("stopped");
  std::atomic<bool> entered{false};
  struct Sleeper : BaseOperation {
    explicit Sleeper(std::atomic<bool>* entered) : entered(entered) {}
    void main() override {
      // Set from inside main, so the stop request below meets an operation that is running and not
      // one still queued.
      entered->store(true);
      BaseThread::sleep(100);  // the stop request throws out of here
    }
    std::atomic<bool>* entered;
  };
  auto* sleeper = new (Core::AUTORELEASE) Sleeper(&entered);
  queue->addOperation(sleeper);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_TRUE(queue->stopThread());
  // The exception skips the rest of main, yet the operation must be marked finished, and the queue
  // must no longer name it as current.
  EXPECT_TRUE(sleeper->isFinished());
  EXPECT_EQ(queue->currentOperation(), nullptr);
}

TEST_F(BaseOperationQueueTest, AnIdleQueueWhoseOwnerLetsGoEndsItsThread) {
  BaseRef<WeakRefObject> weak;
  {
    BaseRef<BaseOperationQueue> queue = makeQueue("idle");
    std::atomic<bool> ran{false};
    queue->addOperation(BaseOperation::operationWithFunction([&] { ran.store(true); }));
    // The flag is set while the operation is still running; isWaiting() adds that the thread has
    // parked, which is the idle case meant here.
    ASSERT_TRUE(eventually([&] { return ran.load() && queue->isWaiting(); }));
    weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(queue.get()));
  }
  // The parked thread notices within a slice; the completion notice names
  // the queue as its sender and holds it until the main thread delivers it.
  EXPECT_TRUE(eventually([&] {
    BaseEventLoop::deliverMainThreadMessages();
    return isGone(weak.get());
  }));
}

TEST_F(BaseOperationQueueTest, AQueueReleasedWhileBusyCancelsTheRestAndPostsOnce) {
  BaseRef<WeakRefObject> weak;
  // The gate and the list live outside the block because the operation is still waiting at the
  // gate after the queue's owner has let go.
  Gate gate;
  std::vector<BaseRef<BaseOperation>> rest;
  {
    BaseRef<BaseOperationQueue> queue = makeQueue("released busy");
    rest = busyWithThreeBehind(queue.get(), &gate);
    weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(queue.get()));
  }
  // Opened only after the owner's reference is gone, so the release certainly happens while the
  // thread is inside the operation.
  gate.open();
  EXPECT_TRUE(eventually([&] { return isGone(weak.get()); }));
  expectTakenOffAndPostedOnce(rest, "released busy");
}

TEST_F(BaseOperationQueueTest, AQueueDeletedOnAnotherThreadWhileItRunsLetsItsThreadTakeTheRestOff) {
  // Deleted directly on this thread while its own thread is inside an
  // operation: the destructor waits for the thread to take the cancelled
  // rest off, then joins it. The thread's completion notice must not hold
  // the queue, whose memory is gone once delete returns.
  (void)BaseEventLoop::mainEventLoop();  // where the notice goes; it stays
  (void)BaseThread::currentThread();      // and this thread's DummyThread
  // Counted after the two calls above, so objects they create on first use are not mistaken for a
  // leak of the queue's thread.
  const uint32_t objectsBefore = BaseThreadManager::threadObjectCount();
  Gate gate;
  // Held by a plain pointer, so that delete runs the destructor on this thread.
  auto* queue = new BaseOperationQueue();
  queue->setName(text("deleted busy"));
  std::vector<BaseRef<BaseOperation>> rest = busyWithThreeBehind(queue, &gate);
  // Opened only after the destructor has waited through a slice or more.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    gate.open();
  });
  // Blocks until the gated operation ends, which is why another thread has to open the gate.
  delete queue;
  opener.join();
  EXPECT_EQ(BaseThreadManager::threadObjectCount(), objectsBefore);
  expectTakenOffAndPostedOnce(rest, "deleted busy");
  EXPECT_EQ(observer->senders.back(), nullptr) << "the notice names no sender";
}

TEST_F(BaseOperationQueueTest, ManyThreadsAddAndCancelWhileTheQueueRuns) {
  BaseRef<BaseOperationQueue> queue = makeQueue("many");
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  std::atomic<int> ran{0};
  // Sized before the threads start, with one list for each thread, so they can append without a
  // lock.
  std::vector<std::vector<BaseRef<BaseOperation>>> added(kThreads);
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    BaseAutoreleasePool pool;
    for (int index = 0; index < kEach; ++index) {
      BaseOperation* operation = BaseOperation::operationWithFunction([&] { ran.fetch_add(1); });
      // The shared reference outlives the thread's own pool, so the test can check each operation
      // after the threads have ended.
      added[t].push_back(BaseRef<BaseOperation>::share(operation));
      // Cancelled before it is added, so it cannot have started. Indexes 0, 4, 8 and so on make 50
      // of each thread's 200.
      if (index % 4 == 0) operation->cancel();
      queue->addOperation(operation);
      (void)queue->operationCount();
    }
  });
  ASSERT_TRUE(eventually([&] {
    for (auto& list : added)
      for (auto& operation : list)
        if (!operation->isFinished()) return false;
    return true;
  }));
  // 6 threads times 200 operations is 1200, and three quarters of them, 900, were not cancelled
  // and must have run exactly once.
  EXPECT_EQ(ran.load(), kThreads * kEach * 3 / 4);
  EXPECT_EQ(queue->operationCount(), 0u);
  EXPECT_TRUE(queue->stopThread());
}

}  // namespace
