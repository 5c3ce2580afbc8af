// Tests of the object model: reference counts, AUTORELEASE placement, pool
// growth and draining, direct deletion, the per-thread pool stack, identity.
#include "Core/Utility/Object/BaseObject.h"
#include "tests/Support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Core;

namespace {

// Records the order in which probes are destroyed; an optional hook runs
// inside the destructor.
struct DestructionLog {
  std::vector<int> order;
};

class Probe : public BaseObject {
 public:
  Probe(DestructionLog* log, int id, std::function<void(Probe*)> onDestroy = {})
      : log_(log), id_(id), onDestroy_(std::move(onDestroy)) {}
  ~Probe() override {
    if (onDestroy_) onDestroy_(this);
    if (log_) log_->order.push_back(id_);
  }

 private:
  DestructionLog* log_;
  int id_;
  std::function<void(Probe*)> onDestroy_;
};

class ThrowingProbe : public BaseObject {
 public:
  ThrowingProbe() { throw std::runtime_error("constructor failed"); }
};

// Runs `body` on a new thread, which starts without any pool stack.
void onFreshThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

TEST(BaseAutoreleasePool, GrowsInlineThenSixteenThenDoublesAndReleasesInArrivalOrder) {
  DestructionLog log;
  {
    BaseAutoreleasePool pool;
    struct Step {
      int addedSoFar;
      std::size_t overflowCapacity;
    };
    const Step steps[] = {{8, 0}, {9, 16}, {24, 16}, {25, 32}, {40, 32}, {41, 64}};
    int id = 0;
    for (const Step& step : steps) {
      while (id < step.addedSoFar) new (AUTORELEASE) Probe(&log, id++);
      EXPECT_EQ(pool.entryCount(), static_cast<std::size_t>(step.addedSoFar));
      EXPECT_EQ(pool.overflowCapacity(), step.overflowCapacity) << "after " << step.addedSoFar << " entries";
    }
    EXPECT_TRUE(log.order.empty());
  }
  ASSERT_EQ(log.order.size(), 41u);
  for (int i = 0; i < 41; ++i) EXPECT_EQ(log.order[i], i);
}

TEST(BaseAutoreleasePool, AutoreleasedObjectLivesUntilItsPoolCloses) {
  DestructionLog log;
  BaseAutoreleasePool outer;
  {
    BaseAutoreleasePool inner;
    Probe* probe = new (AUTORELEASE) Probe(&log, 1);
    EXPECT_EQ(BaseObject::retainCountOf(probe), 1u);  // the pool holds the creator's reference
    EXPECT_EQ(inner.entryCount(), 1u);
    EXPECT_EQ(outer.entryCount(), 0u);
  }
  EXPECT_EQ(log.order, std::vector<int>{1});
}

TEST(BaseAutoreleasePool, DepthOnePlacementGoesToTheParentPool) {
  DestructionLog log;
  {
    BaseAutoreleasePool outer;
    {
      BaseAutoreleasePool inner;
      new (BaseAutoreleaseTag{1}) Probe(&log, 7);
      EXPECT_EQ(inner.entryCount(), 0u);
      EXPECT_EQ(outer.entryCount(), 1u);
    }
    EXPECT_TRUE(log.order.empty());
  }
  EXPECT_EQ(log.order, std::vector<int>{7});
}

// A function with its own pool hands its result to the caller's pool.
Probe* makeInOwnPool(DestructionLog* log) {
  BaseAutoreleasePool local;
  Probe* result = new Probe(log, 3);
  BaseObject::retainAutoreleaseInParent(result);
  BaseObject::release(result);
  new (AUTORELEASE) Probe(log, 4);  // a temporary of the function itself
  return result;
}

TEST(BaseAutoreleasePool, RetainAutoreleaseInParentOutlivesTheInnerPool) {
  DestructionLog log;
  {
    BaseAutoreleasePool caller;
    Probe* result = makeInOwnPool(&log);
    EXPECT_EQ(log.order, std::vector<int>{4});
    EXPECT_EQ(BaseObject::retainCountOf(result), 1u);
    EXPECT_EQ(caller.entryCount(), 1u);
  }
  EXPECT_EQ(log.order, (std::vector<int>{4, 3}));
}

TEST(BaseAutoreleasePool, DrainReleasesWhatDestructorsAutoreleaseIntoTheSamePool) {
  DestructionLog log;
  {
    BaseAutoreleasePool pool;
    // Fill the inline entries so that the destructors' additions have to
    // create and grow the overflow array while the pool drains.
    for (int i = 0; i < 8; ++i) {
      new (AUTORELEASE) Probe(&log, i, [&log, i](Probe*) {
        for (int j = 0; j < 3; ++j) new (AUTORELEASE) Probe(&log, 100 + i * 10 + j);
      });
    }
  }
  EXPECT_EQ(log.order.size(), 8u + 24u);
  // The first eight go in order; each one's children are released in the same pass.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log.order[i], i);
  EXPECT_EQ(log.order[8], 100);
  EXPECT_EQ(log.order.back(), 172);
}

TEST(BaseAutoreleasePool, DirectDeletionLeavesANullEntryThatClosingSkips) {
  DestructionLog log;
  {
    BaseAutoreleasePool outer;
    Probe* early = new (AUTORELEASE) Probe(&log, 1);
    BaseAutoreleasePool inner;
    std::vector<Probe*> many;
    for (int i = 0; i < 12; ++i) many.push_back(new (AUTORELEASE) Probe(&log, 10 + i));
    delete early;     // listed in the outer pool
    delete many[10];  // listed in the inner pool's overflow array
    EXPECT_EQ(log.order, (std::vector<int>{1, 20}));
    EXPECT_EQ(inner.entryCount(), 12u);  // the entries stay, as nulls
  }
  EXPECT_EQ(log.order.size(), 13u);  // each probe destroyed exactly once
}

TEST(BaseAutoreleasePool, FailedConstructorIsScrubbedAndFreed) {
  DestructionLog log;
  BaseAutoreleasePool pool;
  EXPECT_THROW(new (AUTORELEASE) ThrowingProbe(), std::runtime_error);
  EXPECT_THROW(new ThrowingProbe(), std::runtime_error);
  EXPECT_EQ(pool.entryCount(), 1u);  // the failed object's entry, now null
  new (AUTORELEASE) Probe(&log, 1);  // the pending list holds nothing stale
  EXPECT_EQ(pool.entryCount(), 2u);
}

// An object that holds nothing: a placement to nest.
class Nested : public BaseObject {
 public:
  explicit Nested(BaseObject* = nullptr) {}
};

// Broken preconditions of the pools, caught by the debug builds' asserts.
TEST(BaseAutoreleasePoolDeathTest, DebugBuildsCatchPlacementsThatNoPoolCanTake) {
  if (!TestSupport::kPreconditionsChecked) GTEST_SKIP() << "preconditions are asserted in debug builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(new (AUTORELEASE) Nested(), "with no autorelease pool open");
  EXPECT_DEATH(BaseObject::retainAutorelease(new Nested()), "with no autorelease pool open");
  // Five placements pending at once: each allocation happens before its
  // constructor's arguments are made.
  EXPECT_DEATH(
      {
        BaseAutoreleasePool pool;
        new (AUTORELEASE) Nested(new (AUTORELEASE) Nested(
            new (AUTORELEASE) Nested(new (AUTORELEASE) Nested(new (AUTORELEASE) Nested()))));
      },
      "a fifth new\\(AUTORELEASE\\)");
}

TEST(BaseAutoreleasePool, LastCloseFreesTheThreadStackAndANewPoolStartsAnother) {
  onFreshThread([] {
    EXPECT_EQ(BaseAutoreleasePool::depthOfCurrentThread(), 0u);
    EXPECT_EQ(BaseAutoreleasePool::current(), nullptr);
    {
      BaseAutoreleasePool a;
      BaseAutoreleasePool b;
      EXPECT_EQ(BaseAutoreleasePool::depthOfCurrentThread(), 2u);
      EXPECT_EQ(BaseAutoreleasePool::current(0), &b);
      EXPECT_EQ(BaseAutoreleasePool::current(1), &a);
      EXPECT_EQ(BaseAutoreleasePool::current(2), nullptr);
    }
    EXPECT_EQ(BaseAutoreleasePool::depthOfCurrentThread(), 0u);
    BaseAutoreleasePool again;
    EXPECT_EQ(BaseAutoreleasePool::current(), &again);
  });
}

TEST(BaseObjectOwnership, NullIsAcceptedEverywhere) {
  BaseAutoreleasePool pool;
  BaseObject* none = nullptr;
  EXPECT_EQ(BaseObject::retain(none), nullptr);
  EXPECT_EQ(BaseObject::retainAutorelease(none), nullptr);
  EXPECT_EQ(BaseObject::retainAutoreleaseInParent(none), nullptr);
  EXPECT_EQ(BaseObject::tryRetainAutorelease(none), nullptr);
  BaseObject::release(none);
  EXPECT_EQ(BaseObject::retainCountOf(none), 0u);
  EXPECT_EQ(pool.entryCount(), 0u);
}

TEST(BaseObjectOwnership, TryRetainAutoreleaseDuringTheLastReleaseReturnsNull) {
  DestructionLog log;
  BaseAutoreleasePool pool;
  BaseObject* seen = reinterpret_cast<BaseObject*>(1);
  uint32_t countSeen = 99;
  Probe* probe = new Probe(&log, 1, [&](Probe* self) {
    seen = BaseObject::tryRetainAutorelease(self);
    countSeen = BaseObject::retainCountOf(self);
  });
  BaseObject::release(probe);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(countSeen, 0u);
  EXPECT_EQ(pool.entryCount(), 0u);
  EXPECT_EQ(log.order, std::vector<int>{1});
}

TEST(BaseObjectOwnership, ConcurrentRetainAndReleaseKeepTheExactCount) {
  DestructionLog log;
  Probe* shared;
  {
    BaseAutoreleasePool pool;
    shared = new Probe(&log, 1);
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      BaseAutoreleasePool pool;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        BaseObject::retain(shared);
        if (i % 2) BaseObject::retainAutorelease(shared);
        BaseObject::release(shared);
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();  // each pool has closed
  EXPECT_EQ(BaseObject::retainCountOf(shared), 1u);
  EXPECT_TRUE(log.order.empty());
  BaseAutoreleasePool pool;
  BaseObject::release(shared);
  EXPECT_EQ(log.order, std::vector<int>{1});
}

// A class that answers a name text of its own, to check class ordering.
class NamedProbe : public BaseObject {
 public:
  static constexpr char className[] = "BaseString";
  LiteralString getClass() override { return LiteralString(className); }
};

TEST(BaseObjectIdentity, CompareOrdersClassTextsInReverseByteOrderThenByAddress) {
  BaseAutoreleasePool pool;
  BaseObject* plain = new (AUTORELEASE) BaseObject();
  BaseObject* otherPlain = new (AUTORELEASE) BaseObject();
  BaseObject* named = new (AUTORELEASE) NamedProbe();
  // "BaseString" sorts after "BaseObject" by bytes.
  EXPECT_EQ(named->compare(plain), kBaseOrderedAscending);
  EXPECT_EQ(plain->compare(named), kBaseOrderedDescending);
  EXPECT_EQ(plain->compare(plain), kBaseOrderedSame);
  const bool plainIsLower = reinterpret_cast<uintptr_t>(plain) < reinterpret_cast<uintptr_t>(otherPlain);
  EXPECT_EQ(plain->compare(otherPlain), plainIsLower ? kBaseOrderedAscending : kBaseOrderedDescending);
  EXPECT_EQ(otherPlain->compare(plain), plainIsLower ? kBaseOrderedDescending : kBaseOrderedAscending);
}

TEST(BaseObjectIdentity, EqualityAndClassTests) {
  BaseAutoreleasePool pool;
  BaseObject* plain = new (AUTORELEASE) BaseObject();
  BaseObject* named = new (AUTORELEASE) NamedProbe();
  EXPECT_FALSE(plain->isEqual(plain));  // a plain object has no content equality
  EXPECT_TRUE(isEqualObjects(plain, plain));
  EXPECT_TRUE(isEqualObjects(nullptr, nullptr));
  EXPECT_FALSE(isEqualObjects(plain, nullptr));
  EXPECT_FALSE(isEqualObjects(nullptr, plain));
  EXPECT_FALSE(plain->isEqual(named));  // another dynamic class
  EXPECT_FALSE(plain->isEqual(nullptr));

  EXPECT_TRUE(hasClass(plain, LiteralString(BaseObject::className)));
  EXPECT_TRUE(hasClass(named, LiteralString(NamedProbe::className)));
  EXPECT_FALSE(hasClass(named, LiteralString(BaseObject::className)));
  static const char sameTextElsewhere[] = "BaseObject";
  EXPECT_FALSE(hasClass(plain, LiteralString(sameTextElsewhere)));  // identity, not content
  EXPECT_FALSE(hasClass(nullptr, LiteralString(BaseObject::className)));
}

TEST(BaseObjectIdentity, DefaultsOfTheVirtualOperations) {
  BaseAutoreleasePool pool;
  BaseObject* plain = new (AUTORELEASE) BaseObject();
  EXPECT_EQ(plain->hash(), 0u);
  EXPECT_EQ(plain->copy(0), nullptr);
  EXPECT_EQ(plain->immutableCopy(), nullptr);
  EXPECT_EQ(plain->mutableCopy(), plain);
  EXPECT_TRUE(plain->isMutable());
  EXPECT_EQ(plain->_setValueForKeyInternal(nullptr, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(plain->_getValueForKeyInternal(nullptr), nullptr);
  EXPECT_STREQ(plain->getClass().text, "BaseObject");
}

}  // namespace
