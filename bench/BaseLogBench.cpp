// The cost of log call sites that make no line: one below the threshold (it
// must cost only the test), and one above it whose only destination's filter
// rejects the message — beside an empty function call and snprintf of the
// same message, which is what a rejected message costs at least.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Text/BaseString.h"

using Core::AUTORELEASE;
using Core::BaseLogAddDestination;
using Core::BaseLogSetLevel;
using Core::kBaseLogDebug;
using Core::kBaseLogError;

namespace {

void BM_LogBelowThreshold_Core(benchmark::State& state) {
  BaseLogSetLevel(kBaseLogError);
  int kind = 9;
  for (auto _ : state) {
    BASE_LOG(kBaseLogDebug, "MyDispatchProcess", "Received: %d", kind);
    benchmark::DoNotOptimize(kind);
  }
  BaseLogSetLevel(-1);
}
BENCHMARK(BM_LogBelowThreshold_Core);

void BM_LogBelowThreshold_EmptyLoop(benchmark::State& state) {
  int kind = 9;
  for (auto _ : state) benchmark::DoNotOptimize(kind);
}
BENCHMARK(BM_LogBelowThreshold_EmptyLoop);

class DiscardingDestination : public LogDestination {
 public:
  void write(uint32_t, BaseString*) override {}
};

void BM_LogRejectedByFilter_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  const BaseRef<DiscardingDestination> destination = BaseRef<DiscardingDestination>::adopt(new DiscardingDestination());
  destination->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = kBaseLogError}));  // accepts errors only
  BaseLogAddDestination(destination.get());
  BaseLogSetLevel(kBaseLogDebug);
  int kind = 9;
  for (auto _ : state) {
    BASE_LOG(kBaseLogDebug, "MyDispatchProcess", "Received: %d", kind);
    benchmark::DoNotOptimize(kind);
  }
  BaseLogSetLevel(-1);
}
BENCHMARK(BM_LogRejectedByFilter_Core);

void BM_LogRejectedByFilter_Snprintf(benchmark::State& state) {
  char buffer[64];
  int kind = 9;
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, "Received: %d", kind);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_LogRejectedByFilter_Snprintf);

}  // namespace

BENCHMARK_MAIN();
