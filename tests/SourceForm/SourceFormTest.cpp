// The source form compiles and rebuilds: every case's source text, written
// by SourceFormWriter into SourceFormRebuilt.cpp and compiled into this
// program, rebuilds an object isEqual to the original that writes the same
// source text again.
#include <gtest/gtest.h>

#include <string>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Text/BaseString.h"
#include "SourceFormCases.h"

using namespace Core;

BaseObject* rebuildSourceFormCase(std::size_t caseIndex, std::size_t formatIndex);

namespace {

std::string textOf(BaseObject* object, BaseEncodeFormat format) {
  BaseString* text = encodeToString(object, format);
  return text ? std::string(BaseString::bytesAt(text, 0), BaseString::length(text)) : "(null)";
}

TEST(SourceForm, CompiledTextsRebuildEqualObjects) {
  for (std::size_t i = 0; i < kSourceFormCaseCount; ++i) {
    for (std::size_t f = 0; f < 2; ++f) {
      BaseAutoreleasePool pool;
      SCOPED_TRACE(std::string(kSourceFormCases[i].name) + (f ? " (compact)" : " (indented)"));
      BaseObject* original = kSourceFormCases[i].make();
      BaseObject* rebuilt = rebuildSourceFormCase(i, f);
      ASSERT_NE(rebuilt, nullptr);
      EXPECT_TRUE(isEqualObjects(original, rebuilt));
      // The rebuilt object writes the same source text. Sorted, so that the
      // order in which rebuilt dictionaries happen to enumerate does not
      // matter. (Other formats may differ: a double or float with an
      // integral value, NBR(2), comes back as an integer, which is equal.)
      EXPECT_EQ(textOf(rebuilt, EncodeSource | EncodeSortKeys), textOf(original, EncodeSource | EncodeSortKeys));
    }
  }
}

}  // namespace
