// CoreTestSupport: helpers that Core's tests share.
//
// Threads that start their work together. Each helper replaces copies that
// tests once wrote for themselves; a test includes this header instead.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace TestSupport {

/// Runs `body(threadIndex)` on `threadCount` threads at once and returns when
/// every one has ended. Each thread waits behind a ready counter until all of
/// them are running, so that their work overlaps instead of running one after
/// another as threads that start quickly would. The threads are alive together
/// until the last one has passed the counter.
///
/// Example:
///   std::vector<int> seen(4);
///   runOnThreadsAtOnce(4, [&](int t) { seen[t] = compute(t); });
template <class Body>
void runOnThreadsAtOnce(int threadCount, const Body& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(threadCount));
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&ready, &body, threadCount, t] {
      ready.fetch_add(1);
      while (ready.load() < threadCount) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace TestSupport
