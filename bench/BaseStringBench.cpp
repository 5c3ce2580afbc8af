// BaseStringBench: strings made from bytes and literals, beside std::string.
//
// Keys: a string made from bytes, hashed and compared with an equal string,
// as a dictionary lookup does, against std::string, std::hash and ==, for
// keys of 2 to 40 bytes. Literals: stringWithLiteral of a literal already in
// the table (a lookup, no allocation) against constructing a std::string
// from the same literal. Both sides of a pair see the same inputs.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "Core/Utility/Text/BaseString.h"

namespace {

constexpr int kKeyVariants = 16;

// Sixteen different keys of one length, so that neither side sees one input
// over and over.
std::vector<std::string> keysOfLength(int64_t length) {
  std::vector<std::string> keys;
  for (int variant = 0; variant < kKeyVariants; ++variant) {
    std::string key;
    for (int64_t i = 0; i < length; ++i) key.push_back(static_cast<char>('a' + (variant * 7 + i * 3) % 26));
    keys.push_back(key);
  }
  return keys;
}

void BM_KeyHashEqual_Core(benchmark::State& state) {
  const std::vector<std::string> keys = keysOfLength(state.range(0));
  BaseAutoreleasePool outer;
  std::vector<BaseString*> references;
  for (const std::string& key : keys)
    references.push_back(BaseObject::retain(BaseString::stringWithBytes(key.data(), static_cast<int64_t>(key.size()))));
  BaseAutoreleasePool pool;
  int variant = 0;
  for (auto _ : state) {
    const std::string& key = keys[variant];
    BaseString* string = BaseString::stringWithBytes(key.data(), static_cast<int64_t>(key.size()));
    benchmark::DoNotOptimize(string->hash());
    benchmark::DoNotOptimize(string->isEqual(references[variant]));
    variant = (variant + 1) % kKeyVariants;
    // Temporaries go back to the allocator as they do in a working pool:
    // released in batches when the pool drains.
    if (pool.entryCount() == 8) pool.drain();
  }
  for (BaseString* reference : references) BaseObject::release(reference);
}

void BM_KeyHashEqual_StdString(benchmark::State& state) {
  const std::vector<std::string> keys = keysOfLength(state.range(0));
  const std::vector<std::string> references = keys;
  int variant = 0;
  for (auto _ : state) {
    const std::string& key = keys[variant];
    std::string string(key.data(), key.size());
    benchmark::DoNotOptimize(std::hash<std::string>{}(string));
    benchmark::DoNotOptimize(string == references[variant]);
    variant = (variant + 1) % kKeyVariants;
  }
}

BENCHMARK(BM_KeyHashEqual_Core)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Arg(16)->Arg(24)->Arg(40);
BENCHMARK(BM_KeyHashEqual_StdString)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Arg(16)->Arg(24)->Arg(40);

// A short key that fits std::string's inline buffer, and a longer text that
// does not.
constexpr const char* kHotLiterals[] = {"alt", "BaseDictionary::objectForKey"};

void BM_HotLiteral_Core(benchmark::State& state) {
  const char* literal = kHotLiterals[state.range(0)];
  BaseAutoreleasePool pool;
  benchmark::DoNotOptimize(BaseString::stringWithLiteral(literal));  // first use makes it
  for (auto _ : state) benchmark::DoNotOptimize(BaseString::stringWithLiteral(literal));
}

void BM_HotLiteral_StdString(benchmark::State& state) {
  const char* literal = kHotLiterals[state.range(0)];
  for (auto _ : state) {
    std::string string(literal);
    benchmark::DoNotOptimize(string);
  }
}

BENCHMARK(BM_HotLiteral_Core)->Arg(0)->Arg(1);
BENCHMARK(BM_HotLiteral_StdString)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
