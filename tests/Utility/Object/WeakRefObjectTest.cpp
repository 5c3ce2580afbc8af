// Tests of weak references: one per object, resolution while the target lives
// and null afterwards, the forwarded operations, and targets dying on one
// thread while others resolve them (meant for ThreadSanitizer and
// AddressSanitizer: a resolution that read freed memory or raced on the
// target pointer fails there).
#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

// A target that records what reaches it and whether it still lives.
class Beacon : public BaseObject {
 public:
  static constexpr uint32_t kAliveMark = 0xBEAC0001u;

  explicit Beacon(std::atomic<int>* destroyedCount = nullptr) : destroyedCount(destroyedCount) {}
  ~Beacon() override {
    mark.store(0);
    // Widen the window between the count reaching 0 and the weak reference
    // being cut, where resolutions must give null.
    std::this_thread::yield();
    if (destroyedCount) destroyedCount->fetch_add(1);
  }
  uint32_t hash() override { return 4242; }
  BaseObject* encodingReplacement() override { return BaseString::stringWithLiteral("beacon"); }
  void receiveMessage(BaseString* message, BaseDictionary*, BaseObject* sender) override {
    ++messages;
    lastMessage = message;
    lastSender = sender;
  }

  std::atomic<uint32_t> mark{kAliveMark};
  std::atomic<int>* destroyedCount = nullptr;
  int messages = 0;
  BaseString* lastMessage = nullptr;
  BaseObject* lastSender = nullptr;
};

TEST(WeakRefObject, OneWeakReferencePerObjectKeptByTheObject) {
  BaseAutoreleasePool pool;
  auto* target = new (AUTORELEASE) Beacon();
  WeakRefObject* weak = BaseObject::getWeakReference(target);
  ASSERT_NE(weak, nullptr);
  EXPECT_EQ(BaseObject::getWeakReference(target), weak);
  EXPECT_NE(BaseObject::getWeakReference(new (AUTORELEASE) Beacon()), weak);
  EXPECT_EQ(BaseObject::getWeakReference(nullptr), nullptr);
  EXPECT_EQ(weak->getClass(), LiteralString(WeakRefObject::className));
  EXPECT_EQ(WeakRefObject::get(weak), target);
  EXPECT_EQ(WeakRefObject::getAs<Beacon>(weak), target);
  EXPECT_EQ(WeakRefObject::get(nullptr), nullptr);
  // Not equal to its target, only to itself.
  EXPECT_FALSE(isEqualObjects(weak, target));
  EXPECT_TRUE(isEqualObjects(weak, BaseObject::getWeakReference(target)));
}

// Resolutions retain the target through the weak reference, which holds no
// reference: the target is marked for that before its weak reference exists
// (its last release then always decrements, see the thread tests below).
TEST(WeakRefObject, MakingTheWeakReferenceAllowsTryRetainOnTheTarget) {
  BaseAutoreleasePool pool;
  auto* target = new (AUTORELEASE) Beacon();
  EXPECT_FALSE(BaseObject::allowsTryRetain(target));
  WeakRefObject* weak = BaseObject::getWeakReference(target);
  EXPECT_TRUE(BaseObject::allowsTryRetain(target));
  EXPECT_FALSE(BaseObject::allowsTryRetain(weak));  // held by owned references only
  EXPECT_EQ(BaseObject::retainCountOf(target), 1u);
}

TEST(WeakRefObject, ResolvesToNullOnceTheTargetIsGone) {
  BaseAutoreleasePool pool;
  std::atomic<int> destroyed{0};
  auto* target = new Beacon(&destroyed);
  const BaseRef<WeakRefObject> weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(target));
  EXPECT_EQ(weak->hash(), 4242u);
  {
    BaseAutoreleasePool inner;  // the resolution above went to the outer pool; this one is clean
    BaseObject::release(target);
  }
  EXPECT_EQ(destroyed.load(), 0);  // the outer pool still holds the resolution from hash()
  pool.drain();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(WeakRefObject::get(weak.get()), nullptr);
  EXPECT_EQ(weak->hash(), 0u);
  EXPECT_EQ(weak->encodingReplacement(), nullptr);
  EXPECT_EQ(BaseObject::retainCountOf(weak.get()), 1u);  // the target's data let go of it
}

TEST(WeakRefObject, AResolutionKeepsTheTargetUntilThePoolCloses) {
  BaseAutoreleasePool pool;
  std::atomic<int> destroyed{0};
  auto* target = new Beacon(&destroyed);
  const BaseRef<WeakRefObject> weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(target));
  {
    BaseAutoreleasePool resolving;
    Beacon* resolved = WeakRefObject::getAs<Beacon>(weak.get());
    ASSERT_EQ(resolved, target);
    BaseObject::release(target);  // every other reference is gone
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(resolved->mark.load(), Beacon::kAliveMark);
    EXPECT_EQ(WeakRefObject::get(weak.get()), target);
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(WeakRefObject::get(weak.get()), nullptr);
}

TEST(WeakRefObject, ForwardsMessagesAndEncodingWhileTheTargetLives) {
  BaseAutoreleasePool pool;
  auto* target = new Beacon();
  const BaseRef<WeakRefObject> weak = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(target));
  BaseString* message = BaseString::stringWithLiteral("kBridgeStarted");
  auto* sender = new (AUTORELEASE) BaseObject();
  weak->receiveMessage(message, nullptr, sender);
  EXPECT_EQ(target->messages, 1);
  EXPECT_EQ(target->lastMessage, message);
  EXPECT_EQ(target->lastSender, sender);
  EXPECT_EQ(weak->encodingReplacement(), BaseString::stringWithLiteral("beacon"));
  {
    BaseAutoreleasePool inner;
    BaseObject::release(target);
  }
  pool.drain();
  weak->receiveMessage(message, nullptr, sender);  // dropped: nothing to reach, nothing logged
}

TEST(WeakRefObject, AnObjectThatOutlivesItsWeakReferenceHoldersIsUnaffected) {
  BaseAutoreleasePool pool;
  auto* target = new (AUTORELEASE) Beacon();
  {
    BaseAutoreleasePool inner;
    (void)BaseObject::getWeakReference(target);
  }
  // The object's associated data alone keeps the weak reference.
  EXPECT_EQ(BaseObject::retainCountOf(BaseObject::getWeakReference(target)), 1u);
  EXPECT_EQ(WeakRefObject::get(BaseObject::getWeakReference(target)), target);
}

// Targets die while other threads resolve them. Each resolver checks that
// what it got is alive and stays alive until its pool closes; the final
// release happens on whichever thread drops the last reference.
TEST(WeakRefObjectThreads, ResolutionsRacingTheLastReleaseNeverSeeFreedMemory) {
  constexpr int kRounds = 40;
  constexpr int kTargets = 64;
  constexpr int kResolvers = 3;
  BaseAutoreleasePool pool;
  std::atomic<int> destroyed{0};
  std::atomic<int> liveResolutions{0};
  std::atomic<int> deadAfterResolution{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Beacon*> targets;
    std::vector<BaseRef<WeakRefObject>> weakReferences;
    for (int i = 0; i < kTargets; ++i) {
      targets.push_back(new Beacon(&destroyed));
      weakReferences.push_back(BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(targets.back())));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> resolvers;
    for (int r = 0; r < kResolvers; ++r) {
      resolvers.emplace_back([&, r] {
        BaseAutoreleasePool threadPool;
        while (!go.load()) std::this_thread::yield();
        for (int pass = 0;; ++pass) {
          int resolvedThisPass = 0;
          BaseAutoreleasePool passPool;
          for (int i = 0; i < kTargets; ++i) {
            WeakRefObject* weak = weakReferences[(i * 7 + r * 13 + pass) % kTargets].get();
            Beacon* resolved = WeakRefObject::getAs<Beacon>(weak);
            if (!resolved) continue;
            ++resolvedThisPass;
            liveResolutions.fetch_add(1, std::memory_order_relaxed);
            if (resolved->mark.load() != Beacon::kAliveMark) deadAfterResolution.fetch_add(1);
            if (weak->hash() != 0 && weak->hash() != 4242u) deadAfterResolution.fetch_add(1);
          }
          if (resolvedThisPass == 0) break;  // every target is gone
        }
      });
    }
    go.store(true);
    for (Beacon* target : targets) BaseObject::release(target);
    for (std::thread& resolver : resolvers) resolver.join();
    for (const BaseRef<WeakRefObject>& weak : weakReferences) EXPECT_EQ(WeakRefObject::get(weak.get()), nullptr);
  }
  EXPECT_EQ(destroyed.load(), kRounds * kTargets);
  EXPECT_EQ(deadAfterResolution.load(), 0);
  EXPECT_GT(liveResolutions.load(), 0);
}

// Several threads each release their share of one set of targets while the
// same threads resolve the others' shares.
TEST(WeakRefObjectThreads, ReleasingAndResolvingOnEveryThreadAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kTargetsPerThread = 200;
  BaseAutoreleasePool pool;
  std::atomic<int> destroyed{0};
  std::vector<Beacon*> targets;
  std::vector<BaseRef<WeakRefObject>> weakReferences;
  for (int i = 0; i < kThreads * kTargetsPerThread; ++i) {
    targets.push_back(new Beacon(&destroyed));
    weakReferences.push_back(BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(targets.back())));
  }
  std::atomic<int> deadAfterResolution{0};
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    BaseAutoreleasePool threadPool;
    for (int i = 0; i < kTargetsPerThread; ++i) {
      BaseObject::release(targets[t * kTargetsPerThread + i]);
      BaseAutoreleasePool stepPool;
      const int other = ((t + 1) % kThreads) * kTargetsPerThread + i;
      for (int probe = other; probe < other + 4 && probe < kThreads * kTargetsPerThread; ++probe) {
        if (Beacon* resolved = WeakRefObject::getAs<Beacon>(weakReferences[probe].get())) {
          if (resolved->mark.load() != Beacon::kAliveMark) deadAfterResolution.fetch_add(1);
        }
      }
    }
  });
  EXPECT_EQ(destroyed.load(), kThreads * kTargetsPerThread);
  EXPECT_EQ(deadAfterResolution.load(), 0);
  for (const BaseRef<WeakRefObject>& weak : weakReferences) EXPECT_EQ(WeakRefObject::get(weak.get()), nullptr);
}

}  // namespace
