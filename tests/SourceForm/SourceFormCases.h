// SourceFormCases: the object graphs whose source texts the source-form test
// compiles. The writer program and the test program both build them from
// here, so the test can compare what its compiled expressions rebuild with
// the originals.
#pragma once

#include <cstddef>

#include "Core/Utility/Encoding/BaseEncoding.h"

class BaseObject;

struct SourceFormCase {
  const char* name;
  /// The original graph, autoreleased (an open pool is needed).
  BaseObject* (*make)();
};

extern const SourceFormCase kSourceFormCases[];
extern const std::size_t kSourceFormCaseCount;

/// The format words each graph is written in: indented and compact.
inline constexpr BaseEncodeFormat kSourceFormFormats[] = {Core::EncodeSource, Core::EncodeSource | Core::EncodeCompact};
