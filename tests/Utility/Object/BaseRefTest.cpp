// Tests of the owning handle: what adopt, share, copies, moves, assignment,
// reset and take do to an object's count, that a destructor reaching back
// through the handle finds it already cleared, and that the handle is one
// pointer wide.
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "tests/Support/CoreTestSupport.h"

namespace {

using TestSupport::PoolTest;

/// An object that counts its destructions and may run a hook in its
/// destructor.
class Probe : public BaseObject {
 public:
  // The probe keeps only the pointer, so the counter must outlive it; the tests declare their
  // counter before the handles, which are then destroyed first.
  explicit Probe(int* destroyedCount, std::function<void()> onDestroy = {})
      : destroyedCount_(destroyedCount), onDestroy_(std::move(onDestroy)) {}
  ~Probe() override {
    // The hook runs before the count goes up, so a hook that reads the counter does not yet see
    // this destruction.
    if (onDestroy_) onDestroy_();
    // Adding rather than setting a flag makes a second destruction show up as 2, and lets several
    // probes share one counter.
    ++*destroyedCount_;
  }

 private:
  int* destroyedCount_;
  std::function<void()> onDestroy_;
};

// Adds no behaviour; it only supplies a distinct derived type for the conversion checks.
class DerivedProbe : public Probe {
 public:
  using Probe::Probe;
};

static_assert(sizeof(BaseRef<Probe>) == sizeof(void*));
static_assert(std::is_convertible_v<BaseRef<DerivedProbe>, BaseRef<Probe>>, "a derived handle converts to its base");
static_assert(!std::is_convertible_v<BaseRef<Probe>, BaseRef<DerivedProbe>>, "never the other way round");
static_assert(!std::is_convertible_v<BaseRef<Probe>, bool>, "the bool conversion is explicit");
static_assert(!std::is_convertible_v<Probe*, BaseRef<Probe>>, "a raw pointer says adopt or share");

class BaseRefTest : public PoolTest {};

/// One step on two handles `a` and `b` and a probe made with a count of 1
/// that `a` adopted; then the probe's count and which handles hold it.
struct CountStep {
  const char* name;
  // Gets both handles by reference so it can change them; the raw pointer is there for the step
  // that shares the object.
  std::function<void(BaseRef<Probe>& a, BaseRef<Probe>& b, Probe* probe)> step;
  uint32_t countAfter;
  bool aHolds, bHolds;
};

TEST_F(BaseRefTest, EachOperationChangesTheCountAsDocumented) {
  using Ref = BaseRef<Probe>;
  // The count covers both handles together. In "assigning the same object twice", the first `b =
  // a` raises it from 1 to 2, and the second must leave it at 2, because the reference gained is
  // matched by the one `b` gives up.
  const CountStep cases[] = {
      {"adopt takes the caller's reference", [](Ref&, Ref&, Probe*) {}, 1, true, false},
      {"share retains", [](Ref&, Ref& b, Probe* p) { b = Ref::share(p); }, 2, true, true},
      {"copy construction retains", [](Ref& a, Ref& b, Probe*) { b = Ref(a); }, 2, true, true},
      {"copy assignment retains", [](Ref& a, Ref& b, Probe*) { b = a; }, 2, true, true},
      {"move construction hands on", [](Ref& a, Ref& b, Probe*) { b = Ref(std::move(a)); }, 1, false, true},
      {"move assignment hands on", [](Ref& a, Ref& b, Probe*) { b = std::move(a); }, 1, false, true},
      {"self-assignment keeps it", [](Ref& a, Ref&, Probe*) { a = static_cast<const Ref&>(a); }, 1, true, false},
      {"self-move keeps it", [](Ref& a, Ref&, Probe*) { a = std::move(static_cast<Ref&>(a)); }, 1, true, false},
      {"assigning the same object twice", [](Ref& a, Ref& b, Probe*) { b = a; b = a; }, 2, true, true},
      {"reset of a copy drops one", [](Ref& a, Ref& b, Probe*) { b = a; b.reset(); }, 1, true, false},
      {"null assignment of a copy drops one", [](Ref& a, Ref& b, Probe*) { b = a; b = nullptr; }, 1, true, false},
      {"a copy that ends drops one", [](Ref& a, Ref&, Probe*) { Ref copy = a; }, 1, true, false},
  };
  for (const CountStep& c : cases) {
    int destroyed = 0;
    // The raw pointer stays usable for checks when a step has emptied `a`, as long as one handle
    // still holds the object.
    Probe* probe = new Probe(&destroyed);
    {
      Ref a = Ref::adopt(probe);
      Ref b;
      c.step(a, b, probe);
      // Read inside the block, because the object is gone once both handles have ended.
      EXPECT_EQ(BaseObject::retainCountOf(probe), c.countAfter) << c.name;
      EXPECT_EQ(a.get() == probe, c.aHolds) << c.name;
      EXPECT_EQ(b.get() == probe, c.bHolds) << c.name;
      EXPECT_EQ(destroyed, 0) << c.name;
    }
    // With a count of 2, `b` ends first and leaves 1, then `a` ends and frees the object; a leaked
    // reference would leave 0 here.
    EXPECT_EQ(destroyed, 1) << c.name << ": the last handle frees it, once";
  }
}

TEST_F(BaseRefTest, DerivedHandlesConvertByCopyAndByMove) {
  int destroyed = 0;
  BaseRef<DerivedProbe> derived = BaseRef<DerivedProbe>::adopt(new DerivedProbe(&destroyed));
  DerivedProbe* object = derived.get();
  BaseRef<Probe> copied = derived;
  EXPECT_EQ(BaseObject::retainCountOf(object), 2u);
  // The count stays at 2 because the move passes on the reference of `derived`, which is left
  // null.
  BaseRef<Probe> moved = std::move(derived);
  EXPECT_EQ(BaseObject::retainCountOf(object), 2u);
  EXPECT_FALSE(derived);
  EXPECT_EQ(copied.get(), object);
  EXPECT_EQ(moved.get(), object);
  // The count goes from 2 to 1 here, and the next reset frees the object through a base handle.
  copied.reset();
  moved.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(BaseRefTest, TakeHandsTheReferenceOutAndLeavesTheHandleNull) {
  int destroyed = 0;
  BaseRef<Probe> handle = BaseRef<Probe>::adopt(new Probe(&destroyed));
  Probe* owned = handle.take();
  EXPECT_FALSE(handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(BaseObject::retainCountOf(owned), 1u);
  // Had the handle kept the pointer, this would free the object and the release below would touch
  // freed memory.
  handle.reset();  // nothing left to drop
  EXPECT_EQ(destroyed, 0);
  // The reference now belongs to the caller, so it has to be released by hand.
  BaseObject::release(owned);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(BaseRefTest, NullHandlesDoNothing) {
  BaseRef<Probe> adopted = BaseRef<Probe>::adopt(nullptr);
  BaseRef<Probe> shared = BaseRef<Probe>::share(nullptr);
  BaseRef<Probe> copy = shared;
  EXPECT_FALSE(adopted);
  EXPECT_FALSE(shared);
  EXPECT_FALSE(copy);
  EXPECT_EQ(copy.take(), nullptr);
  adopted.reset();
  // Two null handles compare equal, whichever way they were made.
  EXPECT_EQ(adopted, shared);
}

TEST_F(BaseRefTest, AccessGoesToTheHeldObject) {
  int destroyed = 0;
  Probe* probe = new Probe(&destroyed);
  const BaseRef<Probe> handle = BaseRef<Probe>::adopt(probe);
  EXPECT_TRUE(handle);
  EXPECT_EQ(handle.get(), probe);
  EXPECT_EQ(&*handle, probe);
  EXPECT_EQ(handle->getClass(), probe->getClass());
  // Equality goes by the object held, not by the handle. The temporary takes a second reference
  // and drops it at the end of the statement.
  EXPECT_EQ(handle, BaseRef<Probe>::share(probe));
}

// A destructor that reaches back through the handle that held the last
// reference sees it cleared, never the object being freed (nor, after an
// assignment, anything but the new object).
TEST_F(BaseRefTest, ADestructorReachingBackThroughTheHandleFindsItCleared) {
  struct Case {
    const char* name;
    std::function<void(BaseRef<Probe>& holder, int* destroyed)> dropLast;
    bool seesTheNewObject;
  };
  const Case cases[] = {
      {"reset", [](BaseRef<Probe>& holder, int*) { holder.reset(); }, false},
      {"null assignment", [](BaseRef<Probe>& holder, int*) { holder = nullptr; }, false},
      {"copy assignment",
       [](BaseRef<Probe>& holder, int* destroyed) {
         // This local keeps its own reference until the lambda returns, after which `holder` alone
         // owns the new probe.
         const BaseRef<Probe> replacement = BaseRef<Probe>::adopt(new Probe(destroyed));
         holder = replacement;
       },
       true},
      {"move assignment",
       [](BaseRef<Probe>& holder, int* destroyed) { holder = BaseRef<Probe>::adopt(new Probe(destroyed)); }, true},
  };
  for (const Case& c : cases) {
    int destroyed = 0;
    // Declared after the counter, so a replacement probe still held at the end of the iteration
    // can count its destruction safely.
    BaseRef<Probe> holder;
    Probe* dying = nullptr;
    Probe* seen = nullptr;
    bool ran = false;
    // The hook records what it sees instead of checking it there; the captured locals are all
    // alive when `dropLast` triggers it.
    dying = new Probe(&destroyed, [&] {
      seen = holder.get();
      ran = true;
    });
    holder = BaseRef<Probe>::adopt(dying);
    c.dropLast(holder, &destroyed);
    // If the hook never ran, `seen` would still be null and the cases that expect null would pass
    // without testing anything.
    ASSERT_TRUE(ran) << c.name;
    // `dying` is already freed here, so only the pointer values are compared.
    EXPECT_NE(seen, dying) << c.name;
    EXPECT_EQ(seen != nullptr, c.seesTheNewObject) << c.name;
    // The handle already had its final value when the destructor ran: null, or the replacement.
    EXPECT_EQ(seen, holder.get()) << c.name;
  }
}

}  // namespace
