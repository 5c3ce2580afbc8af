// BaseFormatBench: stringWithFormat beside snprintf into a buffer followed by
// a std::string, for the three shapes of text the system formats most: a
// status line, a message of %.15g doubles, and a long text through %S.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseString.h"

using Core::stringWithFormat;

namespace {

const std::string& longText() {
  static const std::string text(400, 'a');
  return text;
}

// The autoreleased results go to one pool that is drained every 8 iterations
// (the entries a pool holds without allocating), so every string is freed
// inside the measured loop as a caller's pool would free it, without timing
// the opening of a pool per call.
class DrainedPool {
 public:
  void tick() {
    if (++count % 8 == 0) pool.drain();
  }

 private:
  BaseAutoreleasePool pool;
  unsigned count = 0;
};

void BM_FormatStatusLine_Core(benchmark::State& state) {
  DrainedPool pool;
  int slot = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stringWithFormat("Slot %d: %s\n", slot++ & 7, "connected"));
    pool.tick();
  }
}
BENCHMARK(BM_FormatStatusLine_Core);

void BM_FormatStatusLine_Snprintf(benchmark::State& state) {
  int slot = 0;
  for (auto _ : state) {
    char buffer[128];
    const int length = std::snprintf(buffer, sizeof buffer, "Slot %d: %s\n", slot++ & 7, "connected");
    std::string result(buffer, static_cast<size_t>(length));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FormatStatusLine_Snprintf);

void BM_FormatDoubles_Core(benchmark::State& state) {
  DrainedPool pool;
  double latitude = 47.45612345678, longitude = 8.5543219876;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stringWithFormat("lat=%.15g lon=%.15g alt=%.15g", latitude, longitude, 1234.5));
    latitude += 1e-9;
    pool.tick();
  }
}
BENCHMARK(BM_FormatDoubles_Core);

void BM_FormatDoubles_Snprintf(benchmark::State& state) {
  double latitude = 47.45612345678, longitude = 8.5543219876;
  for (auto _ : state) {
    char buffer[128];
    const int length = std::snprintf(buffer, sizeof buffer, "lat=%.15g lon=%.15g alt=%.15g", latitude, longitude,
                                     1234.5);
    std::string result(buffer, static_cast<size_t>(length));
    benchmark::DoNotOptimize(result);
    latitude += 1e-9;
  }
}
BENCHMARK(BM_FormatDoubles_Snprintf);

void BM_FormatLongText_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  BaseString* text = BaseString::stringWithBytes(longText().data(), static_cast<int64_t>(longText().size()));
  DrainedPool pool;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stringWithFormat("reply: %S\r\n\r\n", text));
    pool.tick();
  }
}
BENCHMARK(BM_FormatLongText_Core);

void BM_FormatLongText_Snprintf(benchmark::State& state) {
  const char* text = longText().c_str();
  for (auto _ : state) {
    char buffer[1024];
    const int length = std::snprintf(buffer, sizeof buffer, "reply: %s\r\n\r\n", text);
    std::string result(buffer, static_cast<size_t>(length));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FormatLongText_Snprintf);

}  // namespace

BENCHMARK_MAIN();
