// ThreadsTestSupport: what the tests of the thread family share: a bounded
// wait for a condition that another thread makes true, and the test whether
// an object behind a weak reference is gone.
#pragma once

#include <chrono>
#include <thread>

#include "Core/Utility/Object/WeakRefObject.h"

namespace ThreadsTestSupport {

/// Polls `condition` every millisecond for at most `seconds`; false when it
/// never held. Bounds every wait of these tests for another thread.
template <class Condition>
bool eventually(Condition condition, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// True once the weak reference's object has been destroyed.
inline bool isGone(WeakRefObject* weak) {
  BaseAutoreleasePool pool;
  return WeakRefObject::get(weak) == nullptr;
}

}  // namespace ThreadsTestSupport
