// Tests of matrices: row-major strides, byte sizes, equality by shape and
// bytes, element values, and memory lent by another object.
#include "Core/Utility/Values/BaseMatrix.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Core;

namespace {

TEST(BaseMatrix, ShapesGiveRowMajorStridesAndByteSizes) {
  BaseAutoreleasePool pool;
  struct Case {
    std::vector<uint64_t> sizes;
    uint64_t elementSize;
    std::vector<uint64_t> strides;
    uint64_t byteSize;
  };
  // Each stride is the element size times the sizes of all later dimensions. {2, 3, 4} with 4-byte
  // elements gives 4, then 4 * 4 = 16, then 3 * 16 = 48, and 2 * 48 = 96 bytes in all. A zero size
  // is accepted: {3, 0} has strides 0 and 8 and no bytes.
  const Case cases[] = {
      {{2, 3}, 8, {24, 8}, 48},
      {{5}, 1, {1}, 5},
      {{2, 3, 4}, 4, {48, 16, 4}, 96},
      {{3, 0}, 8, {0, 8}, 0},
  };
  for (const Case& c : cases) {
    // The same storage type serves every case, because this form of setShape takes the rank and
    // element size at run time.
    BaseMatrixCommon* matrix = new (AUTORELEASE) BaseMatrixStorage<double, 1>();
    ASSERT_TRUE(matrix->setShape(c.sizes.data(), static_cast<uint8_t>(c.sizes.size()), c.elementSize));
    EXPECT_EQ(matrix->getByteSize(), c.byteSize);
    for (uint8_t d = 0; d < c.sizes.size(); ++d) {
      EXPECT_EQ(matrix->getStride(d), c.strides[d]);
      EXPECT_EQ(matrix->getSize(d), c.sizes[d]);
    }
  }
  BaseMatrixCommon* tooMany = new (AUTORELEASE) BaseByteMatrix();
  const uint64_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_FALSE(tooMany->setShape(nine, 9, 1));
  // The product of these sizes does not fit in 64 bits, so the shape must be refused rather than
  // given a wrapped byte size.
  const uint64_t huge[2] = {UINT64_MAX / 2, 4};
  EXPECT_FALSE(tooMany->setShape(huge, 2, 1));
  EXPECT_EQ(tooMany->getByteSize(), 0u);
}

TEST(BaseMatrix, EqualBytesAndShapesAreEqualAndAnotherShapeIsNot) {
  BaseAutoreleasePool pool;
  auto make = [](uint64_t rows, uint64_t columns) {
    auto* matrix = new (AUTORELEASE) BaseMatrixStorage<int8_t, 2>();
    matrix->setShape({rows, columns});
    // Both 2x3 and 3x2 get the bytes 0, 7, 14, 21, 28, 35, so only the shape can tell them apart.
    for (uint64_t i = 0; i < rows * columns; ++i) matrix->getData()[i] = static_cast<uint8_t>(i * 7);
    return matrix;
  };
  BaseMatrixCommon* a = make(2, 3);
  EXPECT_TRUE(a->isEqual(make(2, 3)));
  EXPECT_EQ(a->hash(), make(2, 3)->hash());
  EXPECT_FALSE(a->isEqual(make(3, 2)));  // same bytes, other shape
  BaseMatrixCommon* changed = make(2, 3);
  changed->getData()[5] ^= 1;
  EXPECT_FALSE(a->isEqual(changed));
  EXPECT_STREQ(a->getClass().text, "BaseMatrix");
}

TEST(BaseMatrix, ElementValuesAndIndexing) {
  BaseAutoreleasePool pool;
  auto* bytes = new (AUTORELEASE) BaseByteMatrix();
  bytes->setShape({3});
  bytes->at({0}) = -5;
  bytes->at({2}) = 100;
  EXPECT_EQ(bytes->elementValue(0), -5.0);  // one-byte elements are signed
  EXPECT_EQ(bytes->elementValue(2), 100.0);

  auto* grid = new (AUTORELEASE) BaseMatrixStorage<double, 2>();
  grid->setShape({2, 3});
  grid->at({1, 2}) = 2.5;
  // elementValue takes a byte offset, not an element index: row 1 starts at 24, column 2 adds 16,
  // so the value is read at byte 40.
  EXPECT_EQ(grid->elementValue(1 * 24 + 2 * 8), 2.5);
}

// The lent bytes live inside this object and die with it; the flag lies outside, so it can still
// be read afterwards.
class Owner : public BaseObject {
 public:
  explicit Owner(bool* gone) : gone(gone) {}
  ~Owner() override { *gone = true; }
  uint8_t bytes[16] = {1, 2, 3, 4};
  bool* gone;
};

TEST(BaseMatrix, LentMemoryKeepsItsOwnerAliveUntilTheShapeChanges) {
  BaseAutoreleasePool pool;
  bool ownerGone = false;
  BaseRef<Owner> owner = BaseRef<Owner>::adopt(new Owner(&ownerGone));
  const BaseRef<BaseByteMatrix> matrix = BaseRef<BaseByteMatrix>::adopt(new BaseByteMatrix());
  matrix->setShape({4});
  ASSERT_TRUE(matrix->lendData(owner->bytes, sizeof owner->bytes, owner.get()));
  EXPECT_FALSE(matrix->lendData(owner->bytes, 2, owner.get()));  // too small for the shape
  EXPECT_FALSE(matrix->lendData(owner->bytes, 16, nullptr));
  owner.reset();  // the matrix keeps it
  EXPECT_FALSE(ownerGone);
  // Reading bytes[3] also shows that the two refused loans left the first one in place.
  EXPECT_EQ(matrix->elementValue(3), 4.0);
  matrix->setShape({2});  // releases the owner instead of freeing its bytes
  EXPECT_TRUE(ownerGone);
}

}  // namespace
