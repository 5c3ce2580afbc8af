// RegExFuzz: regular expressions compiled from the input and searched over
// it, within the length limits and the search budget.
//
// Input: the pattern, then a line end, then the subject (without a line end
// the input is both). Each input compiles a fresh pattern string (a new
// string object has no cached expression), searches the subject, and
// checks what a match returns: at least the whole match, which lies inside
// the subject, and groups no longer than it. The search limits turn runaway
// patterns into a logged failure, so a slow input here is a finding.
#include <cstddef>
#include <cstdint>

#include "Core/Utility/Text/RegExWrapper.h"
#include "Core/Utility/Values/BaseArray.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::logIntoNothing();
  BaseAutoreleasePool pool;
  const FuzzSupport::TwoParts parts = FuzzSupport::splitAtFirstLine(FuzzSupport::viewOf(data, size));
  BaseString* pattern = FuzzSupport::stringOf(parts.first);
  BaseString* subject = parts.second.empty() ? pattern : FuzzSupport::stringOf(parts.second);
  BaseTypedArray<BaseString>* components = RegExWrapper::componentsMatchingRegex(subject, pattern);
  if (!components) return 0;
  FuzzSupport::check(BaseArray::count(components) >= 1, "a match has its whole text");
  const std::string_view whole = BaseString::view(BaseTypedArray<BaseString>::objectAtIndex(components, 0));
  FuzzSupport::check(BaseString::view(subject).find(whole) != std::string_view::npos, "the match is in the subject");
  for (uint32_t i = 1; i < BaseArray::count(components); ++i) {
    FuzzSupport::check(BaseString::length(BaseTypedArray<BaseString>::objectAtIndex(components, i)) <=
                           BaseString::length(subject),
                       "a group is no longer than the subject");
  }
  // The cached form is the one regexp hands out from now on.
  FuzzSupport::check(RegExWrapper::regexp(pattern) == RegExWrapper::regexp(pattern), "one expression per pattern");
  return 0;
}
