// Tests of the object model: reference counts, AUTORELEASE placement, pool
// growth and draining, direct deletion, the per-thread pool stack, the
// per-thread cache of freed blocks, identity.
#include "Core/Utility/Object/BaseObject.h"
#include "tests/Support/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
  for (const bool tryRetainAllowed : {false, true}) {
    SCOPED_TRACE(tryRetainAllowed ? "allowTryRetain" : "plain");
    DestructionLog log;
    BaseAutoreleasePool pool;
    BaseObject* seen = reinterpret_cast<BaseObject*>(1);
    uint32_t countSeen = 99;
    Probe* probe = new Probe(&log, 1, [&](Probe* self) {
      seen = BaseObject::tryRetainAutorelease(self);
      countSeen = BaseObject::retainCountOf(self);
    });
    if (tryRetainAllowed) BaseObject::allowTryRetain(probe);
    BaseObject::release(probe);
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(countSeen, 0u);
    EXPECT_EQ(pool.entryCount(), 0u);
    EXPECT_EQ(log.order, std::vector<int>{1});
  }
}

// The try-retain mark shares the count's word: it must change no count
// anyone reads and stay through retains and releases, and the last release
// must destroy the object once, marked or not.
TEST(BaseObjectOwnership, TheLastReleaseDestroysOnceMarkedOrNot) {
  struct Case {
    const char* name;
    bool marked;
    int extraReferences;  // taken before the mark
    int triedRetains;     // tryRetainAutorelease calls after it, held by the pool
  };
  const Case cases[] = {
      {"sole reference", false, 0, 0},       {"sole reference, marked", true, 0, 0},
      {"shared", false, 2, 0},               {"shared, marked", true, 2, 0},
      {"tried", false, 0, 3},                {"tried, marked", true, 0, 3},
      {"shared and tried, marked", true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestructionLog log;
    {
      BaseAutoreleasePool pool;
      Probe* probe = new Probe(&log, 1);
      EXPECT_FALSE(BaseObject::allowsTryRetain(probe));
      for (int i = 0; i < c.extraReferences; ++i) BaseObject::retain(probe);
      if (c.marked) {
        BaseObject::allowTryRetain(probe);
        BaseObject::allowTryRetain(probe);  // twice changes nothing
      }
      EXPECT_EQ(BaseObject::allowsTryRetain(probe), c.marked);
      EXPECT_EQ(BaseObject::retainCountOf(probe), static_cast<uint32_t>(1 + c.extraReferences));
      for (int i = 0; i < c.triedRetains; ++i) EXPECT_EQ(BaseObject::tryRetainAutorelease(probe), probe);
      EXPECT_EQ(BaseObject::retainCountOf(probe), static_cast<uint32_t>(1 + c.extraReferences + c.triedRetains));
      for (int i = 0; i < c.extraReferences; ++i) BaseObject::release(probe);
      EXPECT_EQ(BaseObject::allowsTryRetain(probe), c.marked);
      EXPECT_EQ(BaseObject::retainCountOf(probe), static_cast<uint32_t>(1 + c.triedRetains));
      BaseObject::release(probe);
      EXPECT_EQ(log.order, c.triedRetains ? std::vector<int>{} : std::vector<int>{1});
    }
    EXPECT_EQ(log.order, std::vector<int>{1});
  }
  EXPECT_FALSE(BaseObject::allowsTryRetain(nullptr));
  BaseObject::allowTryRetain(nullptr);
}

// Each thread writes its own field of every shared object, without any
// synchronisation of its own, and then drops its reference; the destructor
// reads every field on whichever thread released last. The last release
// must be ordered after every other thread's writes (ThreadSanitizer reports
// a race otherwise), on both release paths.
TEST(BaseObjectOwnership, TheLastReleaseSeesWhatEveryOtherOwnerWrote) {
  constexpr int kOwners = 4;
  constexpr int kObjects = 3000;
  struct Shared : BaseObject {
    explicit Shared(std::atomic<int>* incomplete) : incomplete(incomplete) {}
    ~Shared() override {
      for (int written : byOwner)
        if (written != 1) incomplete->fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int>* incomplete;
    int byOwner[kOwners] = {};
  };
  for (const bool tryRetainAllowed : {false, true}) {
    SCOPED_TRACE(tryRetainAllowed ? "allowTryRetain" : "plain");
    std::atomic<int> incomplete{0};
    std::vector<Shared*> objects(kObjects);
    {
      BaseAutoreleasePool pool;
      for (Shared*& object : objects) {
        object = new Shared(&incomplete);
        for (int extra = 1; extra < kOwners; ++extra) BaseObject::retain(object);
        if (tryRetainAllowed) BaseObject::allowTryRetain(object);
      }
    }
    TestSupport::runOnThreadsAtOnce(kOwners, [&](int t) {
      BaseAutoreleasePool pool;
      for (int step = 0; step < kObjects; ++step) {
        Shared* object = objects[(step + t * 7) % kObjects];  // the owners meet on nearby objects
        object->byOwner[t] = 1;
        BaseObject::release(object);
      }
    });
    EXPECT_EQ(incomplete.load(), 0);
  }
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

// ---------------------------------------------------------------------------
// The per-thread cache of freed blocks
// ---------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// An object of about 16 + 8·WordCount bytes whose words tell whether anyone
// else wrote into it.
template <int WordCount>
class Payload : public BaseObject {
 public:
  explicit Payload(uint64_t seed) {
    for (int i = 0; i < WordCount; ++i) words[i] = seed * 131 + static_cast<uint64_t>(i);
  }
  bool holds(uint64_t seed) const {
    for (int i = 0; i < WordCount; ++i)
      if (words[i] != seed * 131 + static_cast<uint64_t>(i)) return false;
    return true;
  }
  uint64_t words[WordCount];
};

using SmallPayload = Payload<3>;   // 48 bytes: cached
using LargePayload = Payload<40>;  // over 256 bytes: never cached

TEST(BaseObjectBlockCache, ReusedBlocksAreZeroFilledAsNewOnesAre) {
  struct Case {
    std::size_t size;
    std::size_t unfilledTail;  // 0: the plain and AUTORELEASE forms
  };
  const Case cases[] = {{24, 0}, {40, 0}, {100, 0}, {255, 0}, {256, 0}, {257, 0}, {1000, 0},
                        {64, 30}, {200, 150}, {256, 1}, {600, 500}};
  BaseAutoreleasePool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", unfilled tail " << c.unfilledTail);
    const std::size_t zeroed = c.size - c.unfilledTail;
    for (int round = 0; round < 3; ++round) {  // the first may be new; the others reuse
      void* memory = c.unfilledTail ? BaseObject::operator new(c.size, BaseUnfilledTail{c.unfilledTail})
                                    : BaseObject::operator new(c.size);
      const auto* bytes = static_cast<const unsigned char*>(memory);
      std::size_t firstNonZero = 0;
      while (firstNonZero < zeroed && bytes[firstNonZero] == 0) ++firstNonZero;
      EXPECT_EQ(firstNonZero, zeroed) << "round " << round;
      std::memset(memory, 0xA5, c.size);  // what the last object left behind
      BaseObject::operator delete(memory);
    }
    // The AUTORELEASE form's block comes from the same cache.
    void* memory = BaseObject::operator new(c.size);
    std::memset(memory, 0xA5, c.size);
    BaseObject::operator delete(memory);
    void* tagged = BaseObject::operator new(c.size, AUTORELEASE);
    const auto* bytes = static_cast<const unsigned char*>(tagged);
    EXPECT_EQ(std::count(bytes, bytes + c.size, 0), static_cast<std::ptrdiff_t>(c.size));
    BaseObject::operator delete(tagged, AUTORELEASE);  // also takes the placement back
  }
  EXPECT_EQ(pool.entryCount(), 0u);
}

TEST(BaseObjectBlockCache, AThreadKeepsABoundedNumberOfBlocksWhilePoolsAreOpen) {
  onFreshThread([] {
    const uint32_t bound = BaseObject::blockCacheCounts().blocksPerSizeClass;
    {
      BaseAutoreleasePool outer;
      EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, 0u);
      {
        BaseAutoreleasePool inner;
        std::vector<SmallPayload*> small;
        for (uint32_t i = 0; i < bound + 10; ++i) small.push_back(new SmallPayload(i));
        for (SmallPayload* object : small) BaseObject::release(object);
        EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, bound);  // the rest went back at once
        BaseObject::release(new LargePayload(1));
        EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, bound);  // never kept
        SmallPayload* reused = new SmallPayload(7);
        EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, bound - 1);
        EXPECT_TRUE(reused->holds(7));
        BaseObject::release(reused);
      }
      EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, bound);  // an inner pool keeps them
    }
    // The last pool gave them back, as before the thread ends.
    EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, 0u);
    // Freed with no pool open (a caller error the library tolerates): not kept.
    SmallPayload* late = new SmallPayload(9);
    BaseObject::release(late);
    EXPECT_EQ(BaseObject::blockCacheCounts().cachedOnThisThread, 0u);
  });
}

// Objects made on one thread, each shared by several others that read it and
// drop their reference: the last release happens on any of them, and the
// block then serves that thread's next objects.
TEST(BaseObjectBlockCache, ObjectsMadeOnOneThreadAreReleasedAndReusedOnOthers) {
  constexpr int kObjects = 2000;
  constexpr int kSharers = 4;
  std::vector<SmallPayload*> made(kObjects);
  onFreshThread([&] {
    BaseAutoreleasePool pool;
    for (int i = 0; i < kObjects; ++i) {
      made[i] = new SmallPayload(static_cast<uint64_t>(i));
      for (int extra = 1; extra < kSharers; ++extra) BaseObject::retain(made[i]);
    }
  });
  std::atomic<int> damaged{0};
  TestSupport::runOnThreadsAtOnce(kSharers, [&](int t) {
    BaseAutoreleasePool pool;
    for (int step = 0; step < kObjects; ++step) {
      const int i = (step + t * kObjects / kSharers) % kObjects;  // each starts elsewhere
      if (!made[i]->holds(static_cast<uint64_t>(i))) damaged.fetch_add(1);
      BaseObject::release(made[i]);
      SmallPayload* own = new (AUTORELEASE) SmallPayload(static_cast<uint64_t>(step) + 1000000);
      if (!own->holds(static_cast<uint64_t>(step) + 1000000)) damaged.fetch_add(1);
      if (pool.entryCount() == 8) pool.drain();
    }
  });
  EXPECT_EQ(damaged.load(), 0);
}

TEST(BaseObjectBlockCacheDeathTest, AUseAfterTheLastReleaseIsStillReported) {
  if (!kAddressSanitized) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BaseAutoreleasePool pool;
        SmallPayload* object = new SmallPayload(3);
        volatile uint64_t* word = &object->words[1];
        BaseObject::release(object);  // the block stays in this thread's cache
        (void)*word;
      },
      "use-after-poison");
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
