// BaseBufferBench: buffers filled and drained as streams, and weak
// references resolved, each beside the standard library doing the same work.
//
// Fill: a new buffer receives 4096 pieces of 24 bytes through writeBytes,
// against std::string::append. Drain: a 96 KiB buffer is read back in
// 64-byte pieces through readBytes, against memcpy from a std::string with a
// position. Weak: resolving a live target through WeakRefObject::get (mutex,
// count test, autorelease), against std::weak_ptr::lock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Object/WeakRefObject.h"

using Core::AUTORELEASE;

namespace {

constexpr int kPieces = 4096;
constexpr int kPieceSize = 24;
constexpr int kReadSize = 64;

const char kPiece[kPieceSize + 1] = "lat=51.4775,lon=-0.4614;";

void BM_BufferFill_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  for (auto _ : state) {
    auto* buffer = new BaseMutableBuffer();
    for (int i = 0; i < kPieces; ++i) buffer->writeBytes(kPiece, kPieceSize);
    benchmark::DoNotOptimize(BaseBuffer::bytesOf(buffer));
    BaseObject::release(buffer);
  }
  state.SetBytesProcessed(state.iterations() * kPieces * kPieceSize);
}
BENCHMARK(BM_BufferFill_Core);

void BM_BufferFill_StdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string buffer;
    for (int i = 0; i < kPieces; ++i) buffer.append(kPiece, kPieceSize);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * kPieceSize);
}
BENCHMARK(BM_BufferFill_StdString);

std::string drainSource() {
  std::string source;
  for (int i = 0; i < kPieces; ++i) source.append(kPiece, kPieceSize);
  return source;
}

void BM_BufferDrain_Core(benchmark::State& state) {
  BaseAutoreleasePool pool;
  const std::string source = drainSource();
  BaseBuffer* buffer = BaseBuffer::bufferWithBytes(source.data(), source.size());
  char piece[kReadSize];
  for (auto _ : state) {
    buffer->setOffset(0);
    uint64_t count = kReadSize;
    while (buffer->readBytes(piece, count)) {
      benchmark::DoNotOptimize(piece);
      count = kReadSize;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_BufferDrain_Core);

void BM_BufferDrain_StdString(benchmark::State& state) {
  const std::string source = drainSource();
  char piece[kReadSize];
  for (auto _ : state) {
    for (size_t position = 0; position < source.size();) {
      const size_t count = std::min<size_t>(kReadSize, source.size() - position);
      std::memcpy(piece, source.data() + position, count);
      position += count;
      benchmark::DoNotOptimize(piece);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_BufferDrain_StdString);

void BM_WeakReferenceResolve_Core(benchmark::State& state) {
  BaseAutoreleasePool outer;
  auto* target = new (AUTORELEASE) BaseObject();
  WeakRefObject* weak = BaseObject::getWeakReference(target);
  BaseAutoreleasePool pool;
  int resolved = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WeakRefObject::get(weak));
    // Keep the pool's entries inline, as a short-lived caller's pool would.
    if (++resolved == 8) {
      pool.drain();
      resolved = 0;
    }
  }
}
BENCHMARK(BM_WeakReferenceResolve_Core);

void BM_WeakReferenceResolve_StdWeakPtr(benchmark::State& state) {
  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> weak = target;
  for (auto _ : state) {
    std::shared_ptr<int> resolved = weak.lock();
    benchmark::DoNotOptimize(resolved.get());
  }
}
BENCHMARK(BM_WeakReferenceResolve_StdWeakPtr);

}  // namespace

BENCHMARK_MAIN();
