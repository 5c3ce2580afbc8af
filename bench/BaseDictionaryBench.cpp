// The bridge's access pattern on its sample dictionary: 17 stores of doubles
// under literal keys into a lockable dictionary that already holds them, then
// 17 lookups — beside std::unordered_map<std::string, double> doing the same.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Values/BaseNumber.h"

namespace {

// Times storing and reading back one small set of doubles in two containers. Both benchmarks
// insert the keys before the loop, so timed stores overwrite entries, and both pass the sum of the
// lookups to DoNotOptimize so that the reads are not dropped.
const char* const kSampleKeys[] = {"ts",  "gs",  "as",    "tc",   "alt",  "palt",  "vacc",  "hacc", "lat",
                                   "lon", "yaw", "pitch", "roll", "slip", "acc_x", "acc_y", "acc_z"};

void BM_DictionarySample_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  const BaseRef<BaseDictionary> heldSample =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  BaseDictionary* sample = heldSample.get();
  for (const char* key : kSampleKeys) sample->setDoubleForKey(0.0, key);
  double value = 1.0;
  for (auto _ : state) {
    // Objects autoreleased in this iteration go at its end instead of piling up in the outer pool.
    BaseAutoreleasePool pool;
    {
      // One guard spans the whole batch of stores; the braces end it before the lookups.
      BaseCollectionLock guard(sample);
      for (const char* key : kSampleKeys) sample->setDoubleForKey(value, key);
    }
    double sum = 0;
    for (const char* key : kSampleKeys) sum += BaseDictionary::doubleForKey(sample, BaseString::stringWithLiteral(key), 0.0);
    benchmark::DoNotOptimize(sum);
    value += 0.25;
  }
}
BENCHMARK(BM_DictionarySample_Core);

void BM_DictionarySample_UnorderedMap(benchmark::State& state) {
  std::unordered_map<std::string, double> sample;
  for (const char* key : kSampleKeys) sample[key] = 0.0;
  double value = 1.0;
  for (auto _ : state) {
    // Each access builds a std::string from the literal, which is part of the measured cost.
    for (const char* key : kSampleKeys) sample[key] = value;
    double sum = 0;
    // The result of find needs no check, because every key was inserted before the loop.
    for (const char* key : kSampleKeys) sum += sample.find(key)->second;
    benchmark::DoNotOptimize(sum);
    value += 0.25;
  }
}
BENCHMARK(BM_DictionarySample_UnorderedMap);

}  // namespace

BENCHMARK_MAIN();
