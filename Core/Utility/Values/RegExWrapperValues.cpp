// RegExWrapperValues: the members of RegExWrapper that need the value
// classes: the cache in the pattern string's associated data (a
// BaseDictionary) and the match array (a BaseTypedArray of strings).
//
// RegExWrapper.h declares them with the rest of the class; the compilation
// and the bounded search they call are in Text/RegExWrapper.cpp.
#include "Core/Utility/Text/RegExWrapper.h"

#include <mutex>

#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"

using Core::AUTORELEASE;
using Core::kBaseLogError;

namespace {

constexpr char kRegExpKey[] = "regexp";

// The wrapper stored under "regexp" in an object's associated data, or null;
// borrowed. Logs nothing (a null dictionary does, with objectForKey): the
// caller holds the associated-data lock, under which no log line is made.
RegExWrapper* cachedIn(const BaseDictionary* associatedData, BaseString* key) {
  if (!associatedData) return nullptr;
  return static_cast<RegExWrapper*>(BaseDictionary::objectForKey(associatedData, key));
}
constexpr char kRegExpFunction[] = "RegExWrapper::regexp";
constexpr char kMatchFunction[] = "RegExWrapper::componentsMatchingRegex";

}  // namespace

// ---------------------------------------------------------------------------
// The cache
// ---------------------------------------------------------------------------

// The cache is guarded by the pattern's associated-data lock, which guards
// every entry of an object's associated data (its weak reference and
// observers are written under it too). The key is made before the lock is
// taken: stringWithLiteral takes the literal table's lock, and a lock is
// never held while another is taken. Two threads that miss together both
// compile; the first to store wins and both hand out that one, so a wrapper
// that a caller holds is never replaced under it.
RegExWrapper* RegExWrapper::cachedExpression(BaseString* pattern) {
  // Looked up on every call, not kept in a static: releaseLazySlotInstances
  // empties the literal table (a module does so before it is unloaded), and a
  // kept key would then be a freed string.
  BaseString* const key = BaseString::stringWithLiteral(kRegExpKey);
  BaseReadWriteSpinLock& lock = associatedDataLock(pattern);
  {
    std::lock_guard<BaseReadWriteSpinLock> reading(lock);
    if (RegExWrapper* cached = cachedIn(pattern->associatedData, key)) return cached;
  }
  BaseRef<RegExWrapper> compiled = BaseRef<RegExWrapper>::adopt(compile(pattern, kRegExpFunction));
  if (!compiled) return nullptr;
  std::lock_guard<BaseReadWriteSpinLock> writing(lock);
  BaseDictionary* associatedData = associatedDataMadeLocked(pattern);
  if (RegExWrapper* cached = cachedIn(associatedData, key)) return cached;
  associatedData->setObjectForKey(compiled.get(), key);
  return compiled.get();  // the cache's reference keeps it
}

RegExWrapper* RegExWrapper::regexp(BaseString* pattern) {
  if (!pattern) return nullptr;
  RegExWrapper* expression = cachedExpression(pattern);
  return expression ? BaseObject::retainAutorelease(expression) : nullptr;
}

// ---------------------------------------------------------------------------
// Matching
// ---------------------------------------------------------------------------

BaseTypedArray<BaseString>* RegExWrapper::componentsMatchingRegex(BaseString* string, BaseString* pattern) {
  if (!string) return nullptr;
  if (!pattern) return nullptr;
  // Borrowed: the pattern, which the caller holds, keeps it in its cache.
  const RegExWrapper* expression = cachedExpression(pattern);
  if (!expression) return nullptr;
  Match match;
  switch (expression->search(BaseString::view(string), match)) {
    case SearchResult::Found:
      break;
    case SearchResult::NotFound:
      return nullptr;
    case SearchResult::SubjectTooLong:
      BASE_LOG(kBaseLogError, kMatchFunction, "Text of %u bytes is longer than the limit of %u bytes for '%S'",
               BaseString::length(string),
               kMaximumSubjectLength, pattern);
      return nullptr;
    case SearchResult::BudgetSpent:
      BASE_LOG(kBaseLogError, kMatchFunction,
               "Search for '%S' in %u bytes stopped: it needs more than %u steps or %u bytes of stack", pattern,
               BaseString::length(string),
               kMaximumSearchSteps,
               kMaximumSearchStack);
      return nullptr;
  }
  auto* components = new (AUTORELEASE) BaseTypedArray<BaseString>(static_cast<uint32_t>(match.size()));
  // Each text goes straight into the array, which holds its one reference.
  for (const auto& group : match) {
    const char* first = group.first.base();
    BaseString* text = BaseString::newStringWithBytes(
        first, group.matched ? static_cast<uint64_t>(group.second.base() - first) : 0);
    components->addObject(text);
    BaseObject::release(text);
  }
  return components;
}
