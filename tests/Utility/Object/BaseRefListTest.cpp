// Tests of the owned-reference list: each entry released exactly once and in
// order, across the step from inline slots to the heap; moves that hand the
// entries on; values kept beside their entries; entries given up early or
// handed over; and destructors that reach back into the list or release
// another entry's object while the list is being released.
#include "Core/Utility/Object/BaseRefList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/Support/CoreTestSupport.h"

namespace {

using TestSupport::PoolTest;

/// An object that writes its id to a shared log when it is destroyed, and
/// may run a hook first.
class Probe : public BaseObject {
 public:
  Probe(int id, std::vector<int>* destroyed, std::function<void()> onDestroy = {})
      : id_(id), destroyed_(destroyed), onDestroy_(std::move(onDestroy)) {}
  ~Probe() override {
    if (onDestroy_) onDestroy_();
    destroyed_->push_back(id_);
  }
  [[nodiscard]] int id() const { return id_; }

 private:
  int id_;
  std::vector<int>* destroyed_;
  std::function<void()> onDestroy_;
};

constexpr int kInline = 4;
using ProbeList = BaseRefList<Probe, kInline>;
using MaskedList = BaseRefList<Probe, kInline, uint32_t>;

static_assert(!std::is_copy_constructible_v<ProbeList> && !std::is_copy_assignable_v<ProbeList>,
              "a copy would retain every entry silently");
static_assert(std::is_nothrow_move_constructible_v<ProbeList> && std::is_nothrow_move_assignable_v<ProbeList>);

std::vector<int> ids(int count) {
  std::vector<int> result;
  for (int id = 0; id < count; ++id) result.push_back(id);
  return result;
}

class BaseRefListTest : public PoolTest {
 protected:
  /// Appends `count` new probes with ids 0.. in order, half adopted and half
  /// through a handle, so both ways of appending meet the growth.
  void fill(ProbeList& list, int count, int firstId = 0) {
    for (int id = firstId; id < firstId + count; ++id) {
      if (id % 2 == 0) {
        list.adopt(new Probe(id, &destroyed));
      } else {
        list.append(BaseRef<Probe>::adopt(new Probe(id, &destroyed)));
      }
    }
  }
  static std::vector<int> idsIn(const ProbeList& list) {
    std::vector<int> result;
    for (uint32_t i = 0; i < list.size(); ++i) result.push_back(list[i]->id());
    return result;
  }

  std::vector<int> destroyed;
};

TEST_F(BaseRefListTest, ReleasesEachEntryOnceInOrderBeforeAndPastTheInlineSlots) {
  const int sizes[] = {0, 1, kInline - 1, kInline, kInline + 1, 2 * kInline, 2 * kInline + 1, 9 * kInline + 3};
  for (int size : sizes) {
    SCOPED_TRACE("entries: " + std::to_string(size));
    destroyed.clear();
    {
      ProbeList list;
      fill(list, size);
      ASSERT_EQ(list.size(), static_cast<uint32_t>(size));
      EXPECT_EQ(list.empty(), size == 0);
      EXPECT_EQ(idsIn(list), ids(size)) << "order kept through growth";
      for (uint32_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list.data()[i], list[i]) << "data() is contiguous at " << i;
        EXPECT_EQ(BaseObject::retainCountOf(list[i]), 1u) << "one reference, the list's, at " << i;
      }
      EXPECT_TRUE(destroyed.empty());
    }
    EXPECT_EQ(destroyed, ids(size)) << "each released once, first entry first";
  }
  EXPECT_EQ(pool.entryCount(), 0u) << "nothing went through the pool";
}

TEST_F(BaseRefListTest, ReleasesOnlyItsOwnReference) {
  auto kept = BaseRef<Probe>::adopt(new Probe(7, &destroyed));
  {
    ProbeList list;
    fill(list, kInline);  // the shared one lands past the inline slots
    list.append(BaseRef<Probe>(kept));  // a second reference, the list's
    EXPECT_EQ(BaseObject::retainCountOf(kept.get()), 2u);
    list.append(BaseRef<Probe>());
    EXPECT_EQ(list.size(), static_cast<uint32_t>(kInline + 2)) << "a null entry is kept";
    EXPECT_EQ(list[kInline + 1], nullptr);
  }
  EXPECT_EQ(destroyed, ids(kInline));
  EXPECT_EQ(BaseObject::retainCountOf(kept.get()), 1u);
}

TEST_F(BaseRefListTest, MovesHandTheEntriesOn) {
  struct Case {
    int sourceSize;  ///< inline or on the heap
    int targetSize;  ///< entries the target held before a move assignment
  };
  const Case cases[] = {{0, 0}, {kInline, 0}, {kInline + 3, 0}, {2, 3}, {kInline + 3, kInline + 2}, {1, kInline + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("source " + std::to_string(c.sourceSize) + ", target " + std::to_string(c.targetSize));
    for (bool assign : {false, true}) {
      SCOPED_TRACE(assign ? "move assignment" : "move construction");
      destroyed.clear();
      {
        ProbeList source;
        fill(source, c.sourceSize);
        ProbeList target;
        fill(target, c.targetSize, 100);
        if (assign) {
          target = std::move(source);
          std::vector<int> old;
          for (int id = 100; id < 100 + c.targetSize; ++id) old.push_back(id);
          EXPECT_EQ(destroyed, old) << "the target's own entries go at the assignment, in order";
        } else {
          ProbeList moved(std::move(source));
          target = std::move(moved);
        }
        destroyed.clear();
        EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from list is empty
        EXPECT_EQ(idsIn(target), ids(c.sourceSize));
        fill(source, kInline + 1, 200);  // a moved-from list is usable
        fill(target, 1, c.sourceSize);   // and the moved-to list grows on
      }
      // The target goes first (declared last), then the source.
      std::vector<int> expected = ids(c.sourceSize + 1);
      for (int id = 200; id <= 200 + kInline; ++id) expected.push_back(id);
      EXPECT_EQ(destroyed, expected) << "each entry released once, by the list that held it last";
    }
  }
}

TEST_F(BaseRefListTest, AnEntryReleasedByAnotherEntrysDestructorEndsWithTheListsReference) {
  // The first entry holds a second reference to the second entry's object
  // and drops it from its destructor: the list's own reference keeps that
  // object alive until the list releases it, once.
  for (int filler : {0, kInline}) {
    SCOPED_TRACE("entries before the pair: " + std::to_string(filler));
    destroyed.clear();
    {
      BaseRef<Probe> extra;  // outlives the list
      ProbeList list;
      fill(list, filler, 10);
      auto second = BaseRef<Probe>::adopt(new Probe(2, &destroyed));
      extra = second;
      list.adopt(new Probe(1, &destroyed, [&extra, filler, this] {
        EXPECT_EQ(BaseObject::retainCountOf(extra.get()), 2u);
        extra.reset();
        EXPECT_EQ(destroyed.size(), static_cast<std::size_t>(filler)) << "still alive: the list holds it";
      }));
      list.append(std::move(second));
    }
    std::vector<int> expected;
    for (int id = 10; id < 10 + filler; ++id) expected.push_back(id);
    expected.push_back(1);
    expected.push_back(2);
    EXPECT_EQ(destroyed, expected);
  }
}

TEST_F(BaseRefListTest, ADestructorReadingTheListFindsItsOwnEntryCleared) {
  // Whether the list is dropped whole or one entry is given up early, the
  // entry being released reads as null from its own destructor, while the
  // later entries are still there.
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "releaseAt" : "list destroyed");
    destroyed.clear();
    std::vector<std::string> seen;
    {
      ProbeList list;
      ProbeList* reach = &list;
      list.adopt(new Probe(0, &destroyed, [&] {
        seen.push_back(std::string(reach->size() > 0 && (*reach)[0] == nullptr ? "cleared" : "present") +
                       ((*reach)[1] != nullptr ? ", next present" : ", next gone"));
      }));
      fill(list, kInline + 1, 1);
      if (early) {
        list.releaseAt(0);
        EXPECT_EQ(list.size(), static_cast<uint32_t>(kInline + 2)) << "the size stays";
        EXPECT_EQ(list[0], nullptr);
        EXPECT_EQ(destroyed, std::vector<int>{0});
      }
    }
    EXPECT_EQ(seen, std::vector<std::string>{"cleared, next present"});
    EXPECT_EQ(destroyed, ids(kInline + 2)) << "the early one is not released again";
  }
}

TEST_F(BaseRefListTest, ValuesStayBesideTheirEntries) {
  destroyed.clear();
  {
    MaskedList list;
    const int count = 3 * kInline + 1;
    for (int id = 0; id < count; ++id) {
      const auto mask = static_cast<uint32_t>(0x100 + id);
      if (id % 2 == 0) {
        list.adopt(new Probe(id, &destroyed), mask);
      } else {
        list.append(BaseRef<Probe>::adopt(new Probe(id, &destroyed)), mask);
      }
    }
    list.releaseAt(2);
    MaskedList moved(std::move(list));
    ASSERT_EQ(moved.size(), static_cast<uint32_t>(count));
    for (uint32_t i = 0; i < moved.size(); ++i) {
      EXPECT_EQ(moved.value(i), 0x100u + i) << "value of entry " << i;
      if (i == 2) {
        EXPECT_EQ(moved[i], nullptr);
      } else {
        EXPECT_EQ(moved[i]->id(), static_cast<int>(i));
      }
    }
    EXPECT_EQ(destroyed, std::vector<int>{2});
  }
  std::vector<int> expected{2};
  for (int id = 0; id < 3 * kInline + 1; ++id)
    if (id != 2) expected.push_back(id);
  EXPECT_EQ(destroyed, expected);
}

TEST_F(BaseRefListTest, HandedOverEntriesAreLeftToTheirNewOwner) {
  for (int size : {2, 2 * kInline + 1}) {
    SCOPED_TRACE("entries: " + std::to_string(size));
    destroyed.clear();
    std::vector<Probe*> adopted;
    {
      ProbeList list;
      fill(list, size);
      adopted.assign(list.data(), list.data() + list.size());
      list.handOver();
      EXPECT_EQ(list.size(), 0u);
      fill(list, 1, 50);  // still usable, inline again
    }
    EXPECT_EQ(destroyed, std::vector<int>{50});
    for (Probe* probe : adopted) BaseObject::release(probe);
    EXPECT_EQ(destroyed.size(), static_cast<std::size_t>(size) + 1);
  }
}

}  // namespace
