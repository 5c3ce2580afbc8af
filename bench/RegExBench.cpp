// RegExBench: a cached pattern matched again and again, beside std::regex
// compiled once by hand.
//
// Each iteration runs 100,000 searches of the class registry's signature
// pattern over a method signature. Core: componentsMatchingRegex with a
// literal pattern (the cache lookup, the bounded search and the array of
// group strings). Peer: std::regex_search with a std::regex made once before
// the loop, the groups copied into a vector of std::string. Both make the
// texts of the whole match and of each group.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Text/RegExWrapper.h"
#include "Core/Utility/Values/BaseArray.h"

namespace {

constexpr int kSearches = 100000;
constexpr char kPattern[] = R"((\w+)\((.*)\))";
constexpr char kSignature[] = "BaseObject* objectForKey(BaseObject* key)";

void BM_CachedPatternMatch_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  BaseString* subject = BaseString::stringWithLiteral(kSignature);
  BaseString* pattern = BaseString::stringWithLiteral(kPattern);
  for (auto _ : state) {
    for (int i = 0; i < kSearches; ++i) {
      BaseAutoreleasePool pool;
      benchmark::DoNotOptimize(RegExWrapper::componentsMatchingRegex(subject, pattern));
    }
  }
  state.SetItemsProcessed(state.iterations() * kSearches);
}

void BM_CachedPatternMatch_StdRegex(benchmark::State& state) {
  const std::regex expression(kPattern);
  const std::string subject(kSignature);
  for (auto _ : state) {
    for (int i = 0; i < kSearches; ++i) {
      std::cmatch match;
      std::vector<std::string> components;
      if (std::regex_search(subject.data(), subject.data() + subject.size(), match, expression)) {
        components.reserve(match.size());
        for (const auto& group : match) components.emplace_back(group.first, group.second);
      }
      benchmark::DoNotOptimize(components.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSearches);
}

}  // namespace

BENCHMARK(BM_CachedPatternMatch_Core)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedPatternMatch_StdRegex)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
