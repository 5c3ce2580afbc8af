// Tests of the shared null object.
#include "Core/Utility/Values/BaseNull.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Core;

namespace {

TEST(BaseNull, OneSharedInstanceEvenWhenFirstAskedFromManyThreads) {
  std::vector<BaseNull*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The vector has its full size beforehand and each thread writes only its own slot, so no lock
    // is needed; the joins come before any read.
    threads.emplace_back([&seen, t] {
      BaseAutoreleasePool pool;
      seen[t] = BaseNull::null();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (BaseNull* null : seen) EXPECT_EQ(null, seen[0]);
  // Four null pointers would pass the comparison above, so one slot is checked as well.
  ASSERT_NE(seen[0], nullptr);
}

TEST(BaseNull, CopyIsTheSharedInstanceAndEqualityIsIdentity) {
  BaseAutoreleasePool pool;
  BaseNull* shared = BaseNull::null();
  EXPECT_EQ(shared->copy(0), shared);
  EXPECT_TRUE(isEqualObjects(shared, shared));
  // Constructing directly makes a second, unequal object, yet its copy still leads back to the
  // shared one.
  BaseNull* another = new (AUTORELEASE) BaseNull();
  EXPECT_FALSE(isEqualObjects(shared, another));
  EXPECT_EQ(another->copy(1), shared);
  EXPECT_TRUE(hasClass(shared, LiteralString(BaseNull::className)));
  EXPECT_EQ(shared->hash(), 0u);
}

}  // namespace
