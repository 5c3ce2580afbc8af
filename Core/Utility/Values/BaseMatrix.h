// BaseMatrix: N-dimensional arrays of fixed-size elements over one block of
// memory.
//
// BaseMatrixCommon holds the memory, the shape and the row-major strides;
// BaseMatrixStorage<Element, Dimensions> adds typed element access. The
// memory is either the matrix's own or lent by another object (`dataOwner`),
// which the matrix then keeps alive instead of freeing the memory.
//
// Threading: a matrix is not locked; share it between threads read-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

class BaseTextWriter;

class BaseMatrixCommon : public BaseObject {
 public:
  static constexpr char className[] = "BaseMatrix";
  static constexpr uint8_t kMaximumDimensions = 8;

  BaseMatrixCommon() = default;

  /// Same dimension count and byte size, equal bytes, sizes and strides.
  bool isEqualTo(BaseObject* other) override;
  /// The byte hash of the sizes and strides XOR the byte hash of the data.
  uint32_t hash() override;
  LiteralString getClass() override;
  /// The same text in every format, annotated as the format asks;
  /// autoreleased, null for format codes 6 and 7. Nested braces from the
  /// first dimension, each level and element followed by ", ": a 2 x 2
  /// matrix of 1, 2, 3, 4 gives "{{1, 2}, {3, 4}}, ". Elements of 8 bytes
  /// as "%.15g", others as "%.7g"; a dimension of size 0 gives "{}".
  BaseString* textForFormat(BaseEncodeFormat format) override;
  ~BaseMatrixCommon() override;
  /// The element at a byte offset into `data`, as a double.
  virtual double elementValue(uint64_t byteOffset) const = 0;

  /// Drops the current memory (freeing it, or releasing `dataOwner`), takes
  /// the `dimensions` sizes, computes row-major strides (the last dimension
  /// contiguous) and allocates sizes × element size bytes, contents undefined.
  /// False (and an empty matrix) for more than kMaximumDimensions dimensions
  /// or a size whose product overflows.
  bool setShape(const uint64_t* sizes, uint8_t dimensions, uint64_t elementSize);
  /// Uses `bytes` of `owner` (retained; not null) as the element memory
  /// instead of memory of its own. False, changing nothing, when `byteCount`
  /// does not cover the current shape.
  bool lendData(uint8_t* bytes, uint64_t byteCount, BaseObject* owner);

  [[nodiscard]] uint8_t* getData() const { return data; }
  [[nodiscard]] uint64_t getByteSize() const { return byteSize; }
  [[nodiscard]] uint8_t getDimensionCount() const { return dimensionCount; }
  [[nodiscard]] uint64_t getSize(uint8_t dimension) const { return dimension < dimensionCount ? sizes[dimension] : 0; }
  [[nodiscard]] uint64_t getStride(uint8_t dimension) const {
    return dimension < dimensionCount ? strides[dimension] : 0;
  }

 private:
  void dropData();
  void writeDimension(BaseTextWriter& writer, uint8_t dimension, uint64_t byteOffset) const;

  uint8_t* data = nullptr;
  BaseRef<BaseObject> dataOwner;  ///< the lender, or null when `data` is ours
  uint8_t dimensionCount = 0;
  uint64_t byteSize = 0;
  uint64_t sizes[kMaximumDimensions] = {};
  uint64_t strides[kMaximumDimensions] = {};
};

/// A matrix of `Element` values (an arithmetic type) in `Dimensions`
/// dimensions. `new` gives an owned matrix, `new(AUTORELEASE)` an
/// autoreleased one; call setShape before use.
template <class Element, uint8_t Dimensions>
class BaseMatrixStorage : public BaseMatrixCommon {
  static_assert(std::is_arithmetic_v<Element>, "matrix elements are numbers");
  static_assert(Dimensions >= 1 && Dimensions <= kMaximumDimensions);

 public:
  bool setShape(const uint64_t (&shape)[Dimensions]) {
    return BaseMatrixCommon::setShape(shape, Dimensions, sizeof(Element));
  }
  /// The element at `index` (row-major), unchecked.
  Element& at(const uint64_t (&index)[Dimensions]) {
    uint64_t offset = 0;
    for (uint8_t d = 0; d < Dimensions; ++d) offset += index[d] * getStride(d);
    return *reinterpret_cast<Element*>(getData() + offset);
  }
  double elementValue(uint64_t byteOffset) const override {
    Element value;
    std::memcpy(&value, getData() + byteOffset, sizeof value);
    return static_cast<double>(value);
  }
};

/// The one-dimensional byte matrix (signed one-byte elements).
using BaseByteMatrix = BaseMatrixStorage<int8_t, 1>;
