// BaseMatrix: shape, strides, memory ownership, equality and hash.
#include "Core/Utility/Values/BaseMatrix.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "Core/Utility/Text/BaseString.h"

bool BaseMatrixCommon::isEqualTo(BaseObject* other) {
  const auto* matrix = static_cast<BaseMatrixCommon*>(other);
  if (matrix->dimensionCount != dimensionCount || matrix->byteSize != byteSize) return false;
  if (std::memcmp(matrix->sizes, sizes, dimensionCount * sizeof(uint64_t)) != 0) return false;
  if (std::memcmp(matrix->strides, strides, dimensionCount * sizeof(uint64_t)) != 0) return false;
  return byteSize == 0 || std::memcmp(matrix->data, data, byteSize) == 0;
}

uint32_t BaseMatrixCommon::hash() {
  // Sizes and strides side by side, as one byte run.
  uint64_t shape[2 * kMaximumDimensions];
  std::memcpy(shape, sizes, dimensionCount * sizeof(uint64_t));
  std::memcpy(shape + dimensionCount, strides, dimensionCount * sizeof(uint64_t));
  const uint32_t shapeHash = BaseString::hashBytes(shape, static_cast<int64_t>(2 * dimensionCount * sizeof(uint64_t)));
  return shapeHash ^ BaseString::hashBytes(data, static_cast<int64_t>(data ? byteSize : 0));
}

LiteralString BaseMatrixCommon::getClass() {
  return LiteralString(className);
}

BaseMatrixCommon::~BaseMatrixCommon() {
  dropData();
}

void BaseMatrixCommon::dropData() {
  if (dataOwner) {
    dataOwner.reset();
  } else {
    std::free(data);
  }
  data = nullptr;
}

bool BaseMatrixCommon::setShape(const uint64_t* newSizes, uint8_t dimensions, uint64_t elementSize) {
  dropData();
  dimensionCount = 0;
  byteSize = 0;
  if (dimensions > kMaximumDimensions) return false;
  // Row-major: from the last dimension to the first, each stride is the
  // element size times the sizes of all later dimensions.
  uint64_t stride = elementSize;
  for (int d = dimensions - 1; d >= 0; --d) {
    strides[d] = stride;
    sizes[d] = newSizes[d];
    if (newSizes[d] != 0 && stride > UINT64_MAX / newSizes[d]) return false;
    stride *= newSizes[d];
  }
  void* memory = std::malloc(stride ? stride : 1);
  if (!memory) throw std::bad_alloc();
  data = static_cast<uint8_t*>(memory);
  dimensionCount = dimensions;
  byteSize = stride;
  return true;
}

bool BaseMatrixCommon::lendData(uint8_t* bytes, uint64_t byteCount, BaseObject* owner) {
  if (!bytes || !owner || byteCount < byteSize) return false;
  BaseRef<BaseObject> lender = BaseRef<BaseObject>::share(owner);  // before the drop: it may be the lender already
  dropData();
  data = bytes;
  dataOwner = std::move(lender);
  return true;
}
