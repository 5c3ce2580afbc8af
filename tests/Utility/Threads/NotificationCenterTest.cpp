// Tests of NotificationCenter: who receives a notification and in which
// order, dead observers, observers that change the list or release the
// sender while they are called, the delegate, and notifications for the
// main thread.
#include "Core/Utility/Threads/NotificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/IO/BaseRPC.h"
#include "Core/Utility/Threads/BaseScheduler.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "tests/Support/CoreTestSupport.h"

namespace {

BaseString* text(const char* literal) { return BaseString::stringWithLiteral(literal); }

/// Writes "<name>:<message>" into a shared list; `onMessage` runs after.
class Listener : public BaseObject {
 public:
  Listener(std::vector<std::string>* heard, std::string name) : heard_(heard), name_(std::move(name)) {}
  void receiveMessage(BaseString* message, BaseDictionary*, BaseObject*) override {
    heard_->push_back(name_ + ":" + TestSupport::textOf(message));
    if (onMessage) onMessage();
  }
  std::function<void()> onMessage;

 private:
  std::vector<std::string>* heard_;
  std::string name_;
};

/// A delegate that records the origins it is called with.
class RecordingDelegate : public BaseEventLoop {
 public:
  void dispatchMessage(BaseString* message, BaseDictionary*, BaseObject*, int32_t origin) override {
    calls.push_back(TestSupport::textOf(message) + "/" + std::to_string(origin));
  }
  std::vector<std::string> calls;
};

class NotificationCenterTest : public TestSupport::PoolTest {
 protected:
  BaseRef<Listener> listener(const char* name) {
    return BaseRef<Listener>::adopt(new Listener(&heard, name));
  }
  BaseRef<NotificationCenter> center = BaseRef<NotificationCenter>::adopt(new NotificationCenter());
  std::vector<std::string> heard;
};

TEST_F(NotificationCenterTest, ObserversOfTheNameHearItBeforeThoseOfEveryMessage) {
  center->notify(text("nobody"), nullptr);  // no observers, no delegate: nothing
  BaseRef<Listener> named = listener("named");
  BaseRef<Listener> all = listener("all");
  BaseRef<Listener> both = listener("both");
  BaseRef<Listener> other = listener("other");
  center->addObserver(all.get(), text(""));
  center->addObserver(both.get(), nullptr);
  center->addObserver(named.get(), text("ping"));
  center->addObserver(both.get(), text("ping"));
  center->addObserver(both.get(), text("ping"));  // once per name
  center->addObserver(other.get(), text("pong"));
  center->notify(text("ping"), nullptr);
  ASSERT_EQ(heard.size(), 4u);
  // The name's observers (in their dictionary's order), then those of "".
  std::vector<std::string> first(heard.begin(), heard.begin() + 2), last(heard.begin() + 2, heard.end());
  std::sort(first.begin(), first.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(first, (std::vector<std::string>{"both:ping", "named:ping"}));
  EXPECT_EQ(last, (std::vector<std::string>{"all:ping", "both:ping"}));
  EXPECT_EQ(center->observerCount(text("ping")), 2u);

  heard.clear();
  center->removeObserver(both.get(), text("ping"));
  center->removeObserver(all.get(), nullptr);
  center->notify(text("ping"), nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"named:ping", "both:ping"}));
  heard.clear();
  center->removeObserverFromAll(both.get());
  center->notify(text("ping"), nullptr);
  EXPECT_EQ(heard, std::vector<std::string>{"named:ping"});
}

TEST_F(NotificationCenterTest, ADestroyedObserverIsSkipped) {
  BaseRef<Listener> kept = listener("kept");
  center->addObserver(kept.get(), text("ping"));
  {
    BaseRef<Listener> gone = listener("gone");
    center->addObserver(gone.get(), text("ping"));
  }
  center->notify(text("ping"), nullptr);
  EXPECT_EQ(heard, std::vector<std::string>{"kept:ping"});
}

TEST_F(NotificationCenterTest, ObserversMayChangeTheListAndReleaseTheSenderWhileCalled) {
  // Each observer changes what the delivery walks: the list is a snapshot
  // taken before anyone is called, and each observer is held meanwhile.
  BaseRef<Listener> selfRemover = listener("selfRemover");
  BaseRef<Listener> adder = listener("adder");
  BaseRef<Listener> late = listener("late");
  BaseRef<Listener> releaser = listener("releaser");
  BaseRef<BaseObject> sender = BaseRef<BaseObject>::adopt(new BaseObject());
  selfRemover->onMessage = [&] { center->removeObserver(selfRemover.get(), text("ping")); };
  adder->onMessage = [&] { center->addObserver(late.get(), text("ping")); };
  releaser->onMessage = [&] {
    sender.reset();
    adder.reset();  // the delivery holds it still if it comes later
  };
  for (Listener* observer : {selfRemover.get(), adder.get(), releaser.get()})
    center->addObserver(observer, text("ping"));
  BaseObject* rawSender = sender.get();
  center->notify(text("ping"), nullptr, rawSender);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"adder:ping", "releaser:ping", "selfRemover:ping"}));
  heard.clear();
  center->notify(text("ping"), nullptr);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"late:ping", "releaser:ping"}));
}

TEST_F(NotificationCenterTest, RepeatedNotificationsSeeEveryChangeOfTheObservers) {
  // Each change between two notifications of one name shows in the second.
  BaseRef<Listener> first = listener("first");
  BaseRef<Listener> all = listener("all");
  BaseRef<Listener> doomed = listener("doomed");
  auto heardAfter = [&](BaseString* message) {
    heard.clear();
    center->notify(message, nullptr);
    std::vector<std::string> sorted = heard;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  center->addObserver(first.get(), text("ping"));
  EXPECT_EQ(heardAfter(text("ping")), std::vector<std::string>{"first:ping"});
  center->addObserver(all.get(), nullptr);
  EXPECT_EQ(heardAfter(text("ping")), (std::vector<std::string>{"all:ping", "first:ping"}));
  center->addObserver(doomed.get(), text("ping"));
  EXPECT_EQ(heardAfter(text("ping")), (std::vector<std::string>{"all:ping", "doomed:ping", "first:ping"}));
  doomed.reset();
  EXPECT_EQ(heardAfter(text("ping")), (std::vector<std::string>{"all:ping", "first:ping"}));
  center->removeObserver(first.get(), text("ping"));
  EXPECT_EQ(heardAfter(text("ping")), std::vector<std::string>{"all:ping"});
  center->addObserver(first.get(), text("ping"));
  center->removeObserverFromAll(all.get());
  EXPECT_EQ(heardAfter(text("ping")), std::vector<std::string>{"first:ping"});
  EXPECT_EQ(heardAfter(nullptr), std::vector<std::string>{}) << "a null name reaches the observers of \"\" only";
}

TEST_F(NotificationCenterTest, NamesAreMatchedByTheirTextAcrossManyNames) {
  // More names than the center keeps lists for, each notified in turn,
  // some as strings of their own or as a mutable string changed between
  // notifications: each reaches the observers of its text.
  const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5"};
  std::vector<BaseRef<Listener>> listeners;
  for (const char* name : names) {
    listeners.push_back(listener(name));
    center->addObserver(listeners.back().get(), text(name));
  }
  for (int round = 0; round < 3; ++round) {
    for (const char* name : names) {
      heard.clear();
      BaseString* message = round == 1 ? BaseString::stringWithView(name) : text(name);
      center->notify(message, nullptr);
      EXPECT_EQ(heard, std::vector<std::string>{std::string(name) + ":" + name}) << name << " in round " << round;
    }
  }
  BaseRef<BaseMutableString> changing = BaseRef<BaseMutableString>::adopt(new BaseMutableString("n1", 2));
  heard.clear();
  center->notify(changing.get(), nullptr);
  BaseMutableString::setBytes(changing.get(), "n2", 2);
  center->notify(changing.get(), nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"n1:n1", "n2:n2"}));
}

TEST_F(NotificationCenterTest, ThreadsNotifyWhileOthersChangeTheObservers) {
  // Notifying threads and threads that add and remove observers of the
  // same names at once: the observer that stays registered hears every
  // notification exactly once.
  struct Counter : BaseObject {
    void receiveMessage(BaseString*, BaseDictionary*, BaseObject*) override { received.fetch_add(1); }
    std::atomic<int> received{0};
  };
  constexpr int kNotifiers = 4;
  constexpr int kChangers = 2;
  constexpr int kRounds = 500;
  BaseRef<Counter> steady = BaseRef<Counter>::adopt(new Counter());
  center->addObserver(steady.get(), text("ping"));
  TestSupport::runOnThreadsAtOnce(kNotifiers + kChangers, [&](int t) {
    BaseAutoreleasePool pool;
    if (t < kNotifiers) {
      for (int round = 0; round < kRounds; ++round) center->notify(text(round % 2 ? "ping" : "pong"), nullptr);
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      BaseAutoreleasePool roundPool;
      BaseRef<Counter> passing = BaseRef<Counter>::adopt(new Counter());
      center->addObserver(passing.get(), text(round % 3 ? "ping" : ""));
      if (round % 2) center->removeObserverFromAll(passing.get());
    }
  });
  EXPECT_EQ(steady->received.load(), kNotifiers * kRounds / 2);
}

TEST_F(NotificationCenterTest, WhatADeliveryAutoreleasesGoesWithThatDelivery) {
  // Each delivery's temporaries are released when it ends, not when the
  // whole notification does; the caller's own temporaries stay.
  struct Probe : BaseObject {
    explicit Probe(int* destroyed) : destroyed(destroyed) {}
    ~Probe() override { ++*destroyed; }
    int* destroyed;
  };
  int destroyed = 0;
  int destroyedWhenSecondCalled = -1;
  (void)new (Core::AUTORELEASE) Probe(&destroyed);  // the caller's
  BaseRef<Listener> first = listener("first");
  BaseRef<Listener> second = listener("second");
  first->onMessage = [&] {
    for (int index = 0; index < 20; ++index) (void)new (Core::AUTORELEASE) Probe(&destroyed);
  };
  second->onMessage = [&] {
    destroyedWhenSecondCalled = destroyed;
    (void)new (Core::AUTORELEASE) Probe(&destroyed);
  };
  center->addObserver(first.get(), text("ping"));
  center->addObserver(second.get(), nullptr);  // after the name's observers
  for (int round = 1; round <= 2; ++round) {
    center->notify(text("ping"), nullptr);
    EXPECT_EQ(destroyedWhenSecondCalled, 21 * round - 1);
    EXPECT_EQ(destroyed, 21 * round);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"first:ping", "second:ping", "first:ping", "second:ping"}));
}

TEST_F(NotificationCenterTest, AnObserverMayWaitForAThreadThatChangesTheObservers) {
  // Calling out with the list locked would deadlock here: the observer
  // waits for a thread that needs the list.
  BaseRef<Listener> waiter = listener("waiter");
  BaseRef<Listener> added = listener("added");
  waiter->onMessage = [&] {
    std::thread([&] {
      BaseAutoreleasePool pool;
      center->addObserver(added.get(), text("other"));
    }).join();
  };
  center->addObserver(waiter.get(), text("ping"));
  center->notify(text("ping"), nullptr);
  EXPECT_EQ(center->observerCount(text("other")), 1u);
}

TEST_F(NotificationCenterTest, TheDelegateHearsEachNotificationOnceExceptItsOwn) {
  BaseRef<RecordingDelegate> delegate = BaseRef<RecordingDelegate>::adopt(new RecordingDelegate());
  center->setDelegate(delegate.get());
  center->notify(text("ping"), nullptr);
  center->notify(text("own"), nullptr, nullptr, delegate.get());
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"ping/1"});
  center->setDelegate(nullptr);
}

TEST_F(NotificationCenterTest, TheMainEventLoopIsTheSharedCentersDelegate) {
  BaseEventLoop* loop = BaseEventLoop::mainEventLoop();
  EXPECT_EQ(NotificationCenter::sharedInstance()->delegate(), loop);
  EXPECT_EQ(BaseEventLoop::existingMainEventLoop(), loop);
}

TEST_F(NotificationCenterTest, NotificationsForTheMainThread) {
  NotificationCenter* shared = NotificationCenter::sharedInstance();
  BaseEventLoop* loop = BaseEventLoop::mainEventLoop();
  BaseEventLoop::deliverMainThreadMessages();  // what earlier tests left
  BaseRef<Listener> observer = listener("main");
  shared->addObserver(observer.get(), text("for main"));
  // On the main thread: delivered before the call returns.
  shared->notifyOnMainThread(text("for main"), nullptr, nullptr, false);
  EXPECT_EQ(heard, std::vector<std::string>{"main:for main"});
  // From another thread: queued with the time of the post.
  double before = 0, after = 0;
  std::thread([&] {
    BaseAutoreleasePool pool;
    before = Core::now();
    shared->notifyOnMainThread(text("for main"), nullptr, nullptr, false);
    after = Core::now();
  }).join();
  BaseArray* pending = loop->pendingMessages();
  ASSERT_EQ(BaseArray::count(pending), 1u);
  const double time = BaseDictionary::doubleForKey(static_cast<BaseDictionary*>(BaseArray::objectAtIndex(pending, 0)),
                                                   text("_TIME"), 0);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(BaseEventLoop::deliverMainThreadMessages(), 1u);
  EXPECT_EQ(heard, (std::vector<std::string>{"main:for main", "main:for main"}));
  shared->removeObserverFromAll(observer.get());
}

TEST_F(NotificationCenterTest, ThePublishedMethodsReachTheSharedCenter) {
  BaseRPC::Registry* registry = BaseRPC::Registry::shared();
  bool refused = true;
  BaseObject* shared = registry->callClassMethod(text("NotificationCenter"), text("sharedInstance"), nullptr, &refused);
  ASSERT_FALSE(refused);
  ASSERT_EQ(shared, NotificationCenter::sharedInstance());
  BaseRef<Listener> observer = listener("published");
  NotificationCenter::sharedInstance()->addObserver(observer.get(), text("by name"));
  auto arguments = [](std::initializer_list<BaseObject*> objects) {
    BaseArray* array = BaseArray::array();
    for (BaseObject* object : objects) array->addObject(object);
    return array;
  };
  // notify with message and data (sender and delegate defaulted), then
  // notifyOnMainThread without waitUntilDone: on this, the main thread, both
  // deliver before they return.
  registry->call(shared, text("notify"), arguments({text("by name"), BaseNull::null()}), &refused);
  EXPECT_FALSE(refused);
  registry->call(shared, text("notifyOnMainThread"), arguments({text("by name"), BaseNull::null(), BaseNull::null()}),
                 &refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(heard, (std::vector<std::string>{"published:by name", "published:by name"}));
  NotificationCenter::sharedInstance()->removeObserverFromAll(observer.get());
}

}  // namespace
