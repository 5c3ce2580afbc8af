// TestGraphs: deep comparison of object graphs read back from the binary
// serializer, shared by its tests and its fuzz target.
//
// isEqual alone is too lenient for a round trip: an integer 1 and the
// boolean true are equal numbers, and 0.0 equals -0.0. This comparison also
// tells the number kinds apart and compares floating values by their bits.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/BasePackageIndex.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"

namespace TestSupport {

/// True when `a` and `b` are the same graph: the same classes, numbers and
/// dates of the same kind and bits, arrays alike element by element,
/// dictionaries with the same keys holding alike values, other objects
/// isEqual. With `anyFile`, files and package indexes compare by their class
/// only (a file may have been received differently on disk the second time).
inline bool sameGraph(BaseObject* a, BaseObject* b, bool anyFile = false) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (!(a->getClass() == b->getClass())) return false;
  const std::string_view name = a->getClass().text;
  if (name == BaseNumber::className) {
    const NumberValue left = static_cast<BaseNumber*>(a)->getValue();
    const NumberValue right = static_cast<BaseNumber*>(b)->getValue();
    return left.kind == right.kind && left.value == right.value;
  }
  if (name == BaseDate::className)
    return std::bit_cast<uint64_t>(static_cast<BaseDate*>(a)->getSeconds()) ==
           std::bit_cast<uint64_t>(static_cast<BaseDate*>(b)->getSeconds());
  if (name == BaseArray::className) {
    auto* left = static_cast<BaseArray*>(a);
    auto* right = static_cast<BaseArray*>(b);
    if (BaseArray::count(left) != BaseArray::count(right)) return false;
    for (uint32_t i = 0; i < BaseArray::count(left); ++i)
      if (!sameGraph(BaseArray::objectAtIndex(left, i), BaseArray::objectAtIndex(right, i), anyFile)) return false;
    return true;
  }
  if (name == BaseDictionary::className) {
    auto* left = static_cast<BaseDictionary*>(a);
    auto* right = static_cast<BaseDictionary*>(b);
    if (BaseDictionary::count(left) != BaseDictionary::count(right)) return false;
    for (const auto [key, value] : BaseDictionary::enumerate(left))
      if (!sameGraph(value, BaseDictionary::objectForKey(right, key), anyFile)) return false;
    return true;
  }
  if (anyFile && (name == BaseFile::className || name == BasePackageIndex::className)) return true;
  return a->isEqual(b);
}

}  // namespace TestSupport
