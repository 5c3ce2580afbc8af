// Tests of lazy slots: one factory call under contention, factories that use
// other slots, per-slot mutexes that expire, and the configuration check.
#include "Core/Utility/Object/BaseLazySlot.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

class Made : public BaseObject {};

std::atomic<int> contendedCalls{0};
BaseObject* makeSlowly() {
  contendedCalls.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return new Made();
}
constinit LazySlot contendedSlot{nullptr, &makeSlowly};

TEST(LazySlot, ManyThreadsAtOnceCauseOneFactoryCallAndShareTheInstance) {
  constexpr int kThreads = 8;
  std::vector<Made*> seen(kThreads, nullptr);
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    BaseAutoreleasePool pool;
    seen[t] = lazySlotInstance<Made>(contendedSlot);
  });
  EXPECT_EQ(contendedCalls.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (Made* instance : seen) EXPECT_EQ(instance, seen[0]);
  // Every caller has returned: the slot's mutex is gone, and the made slot
  // answers on the fast path.
  EXPECT_EQ(Core::base_detail::liveLazySlotMutexCount(), 0);
  EXPECT_EQ(lazySlotInstance<Made>(contendedSlot), seen[0]);
  EXPECT_EQ(contendedCalls.load(), 1);
}

BaseObject* makeInner() { return new Made(); }
constinit LazySlot innerSlot{nullptr, &makeInner};
Made* innerSeenByOuter = nullptr;
BaseObject* makeOuterUsingInner() {
  innerSeenByOuter = lazySlotInstance<Made>(innerSlot);
  return new Made();
}
constinit LazySlot outerSlot{nullptr, &makeOuterUsingInner};

TEST(LazySlot, FactoryThatUsesAnotherSlotCompletes) {
  BaseAutoreleasePool pool;
  Made* outer = lazySlotInstance<Made>(outerSlot);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(innerSeenByOuter, lazySlotInstance<Made>(innerSlot));
  EXPECT_NE(innerSeenByOuter, outer);
}

// Slot A's factory waits until slot B's factory runs on another thread: it
// can only see that if factories of different slots run in parallel.
std::mutex parallelMutex;
std::condition_variable parallelChanged;
bool factoryBStarted = false;
bool aSawB = false;
BaseObject* makeA() {
  std::unique_lock<std::mutex> lock(parallelMutex);
  aSawB = parallelChanged.wait_for(lock, std::chrono::seconds(5), [] { return factoryBStarted; });
  return new Made();
}
BaseObject* makeB() {
  {
    std::lock_guard<std::mutex> lock(parallelMutex);
    factoryBStarted = true;
  }
  parallelChanged.notify_all();
  return new Made();
}
constinit LazySlot slotA{nullptr, &makeA};
constinit LazySlot slotB{nullptr, &makeB};

TEST(LazySlot, FactoriesOfDifferentSlotsRunInParallel) {
  std::thread first([] {
    BaseAutoreleasePool pool;
    (void)lazySlotInstance<Made>(slotA);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread second([] {
    BaseAutoreleasePool pool;
    (void)lazySlotInstance<Made>(slotB);
  });
  first.join();
  second.join();
  EXPECT_TRUE(aSawB);
}

std::atomic<int> refusingCalls{0};
BaseObject* makeNothing() {
  refusingCalls.fetch_add(1);
  return nullptr;
}
constinit LazySlot refusingSlot{nullptr, &makeNothing};

TEST(LazySlot, FactoryReturningNullIsAskedAgainNextTime) {
  BaseAutoreleasePool pool;
  EXPECT_EQ(lazySlotInstance<Made>(refusingSlot), nullptr);
  EXPECT_EQ(lazySlotInstance<Made>(refusingSlot), nullptr);
  EXPECT_EQ(refusingCalls.load(), 2);
}

Made* madeInFunction() {
  static LocalLazySlot slot([]() -> BaseObject* { return new Made(); });
  return lazySlotInstance<Made>(slot);
}

TEST(LazySlot, FunctionLocalSlotMakesOneInstance) {
  BaseAutoreleasePool pool;
  Made* first = madeInFunction();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(madeInFunction(), first);
}

TEST(ConfigurationCheck, MismatchPrintsBothTextsAndStartUpGoesOn) {
  EXPECT_TRUE(baseCheckConfiguration(BASE_CONFIGURATION_TEXT));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(baseCheckConfiguration("CplOptCkStr211013101000000001"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Some compilation switches do not match between the different libraries!\n"
            "Compare those two strings:\n"
            "CplOptCkStr211013101000000000\n"
            "CplOptCkStr211013101000000001\n\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(baseCheckConfiguration(BASE_CONFIGURATION_TEXT));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What a module does before it is unloaded: every made instance goes, the
// most recently made first, and a later use makes a new one.
std::vector<int>* releaseOrder = nullptr;
class Recorded : public BaseObject {
 public:
  explicit Recorded(int id) : id(id) {}
  ~Recorded() override {
    if (releaseOrder) releaseOrder->push_back(id);
  }
  int id;
};
std::atomic<int> firstMade{0};
BaseObject* makeFirst() { return new Recorded(100 + firstMade.fetch_add(1)); }
BaseObject* makeSecond() { return new Recorded(2); }
constinit LazySlot firstSlot{nullptr, &makeFirst};
constinit LazySlot secondSlot{nullptr, &makeSecond};

TEST(LazySlot, ReleasingInstancesEmptiesTheSlotsNewestFirst) {
  std::vector<int> order;
  {
    BaseAutoreleasePool pool;
    (void)lazySlotInstance<Recorded>(firstSlot);
    (void)lazySlotInstance<Recorded>(secondSlot);
    (void)BaseString::stringWithLiteral("a literal made before the release");
  }
  releaseOrder = &order;
  EXPECT_GE(releaseLazySlotInstances(), 2u);  // with whatever else the tests made
  releaseOrder = nullptr;
  const auto first = std::find(order.begin(), order.end(), 100);
  const auto second = std::find(order.begin(), order.end(), 2);
  ASSERT_NE(first, order.end());
  ASSERT_NE(second, order.end());
  EXPECT_LT(second, first);
  EXPECT_EQ(firstSlot.instance.load(), nullptr);

  BaseAutoreleasePool pool;
  EXPECT_EQ(lazySlotInstance<Recorded>(firstSlot)->id, 101);  // made anew
  // Literal strings are made anew too, and stay shared per text.
  static const char literal[] = "a literal after the release";
  EXPECT_EQ(BaseString::stringWithLiteral(literal), BaseString::stringWithLiteral(literal));
}

}  // namespace
