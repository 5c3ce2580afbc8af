// CoreTestSupport: helpers that Core's tests share.
//
// A fixture with an autorelease pool, the texts of strings and buffers for
// comparisons, log destinations that keep the lines they receive, and threads
// that start their work together. Each helper replaces copies that tests once
// wrote for themselves; a test includes this header instead.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Text/BaseString.h"

using namespace Core;

namespace TestSupport {

/// Whether this build checks Core's preconditions with assert (the debug
/// builds: the sanitizer presets). Tests of those checks skip elsewhere, as a
/// broken precondition has no defined result there.
#ifdef NDEBUG
inline constexpr bool kPreconditionsChecked = false;
#else
inline constexpr bool kPreconditionsChecked = true;
#endif

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

/// A test with an autorelease pool open from before its body until after
/// TearDown: what the test autoreleases lives until the test has ended.
///
/// Example:
///   class BaseArrayTest : public TestSupport::PoolTest {};
///   TEST_F(BaseArrayTest, Grows) { BaseArray* array = BaseArray::array(); ... }
class PoolTest : public testing::Test {
 protected:
  BaseAutoreleasePool pool;
};

/// PoolTest for parameterised tests (TEST_P).
template <class Param>
class PoolTestWithParam : public testing::TestWithParam<Param> {
 protected:
  BaseAutoreleasePool pool;
};

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

/// A string's bytes as a std::string, or "(null)" for no string: a
/// comparison then tells a missing result from an empty one (where
/// BaseString::view gives an empty view for both).
///
/// Example:
///   EXPECT_EQ(TestSupport::textOf(date->textForFormat(7)), "(null)");
inline std::string textOf(const BaseString* string) {
  return string ? std::string(BaseString::view(string)) : "(null)";
}

/// A buffer's data bytes (from the start, whatever its read position).
inline std::string bufferText(const BaseBuffer* buffer) {
  return std::string(reinterpret_cast<const char*>(BaseBuffer::bytesOf(buffer)), BaseBuffer::lengthOf(buffer));
}

/// Bytes as upper-case hexadecimal pairs separated by spaces ("0A 00 03"),
/// the way binary stream layouts are written down.
inline std::string hexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[static_cast<uint8_t>(byte) >> 4];
    text += kDigits[static_cast<uint8_t>(byte) & 15];
  }
  return text;
}

/// A buffer's data bytes as hexText spells them.
inline std::string hexTextOf(const BaseBuffer* buffer) {
  return hexText(bufferText(buffer));
}

/// The bytes a hexText spelling stands for ("0A 00 03" gives three bytes).
inline std::string bytesFromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 3)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
  return bytes;
}

// ---------------------------------------------------------------------------
// Log capture
// ---------------------------------------------------------------------------

/// A log destination that keeps each line it receives, and its level, in
/// the order they arrive; `write` may be called from several threads at once.
/// Read `lines` and `levels` when no thread logs any more (or under `mutex`).
class CapturingDestination : public LogDestination {
 public:
  explicit CapturingDestination(const char* lineFormat = "%m")
      : LogDestination(BaseString::stringWithLiteral(lineFormat)) {}
  void write(uint32_t level, BaseString* line) override {
    std::lock_guard<std::mutex> guard(mutex);
    lines.emplace_back(BaseString::view(line));
    levels.push_back(level);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<uint32_t> levels;
};

/// Captures the log while it lives: registers a CapturingDestination whose
/// one filter accepts every message up to `level`, and raises the threshold
/// to `level`. On destruction it removes the destination and silences the
/// log again (threshold -1, as a test program starts).
///
/// Example:
///   TestSupport::LogCapture log;  // lines as "%F: %m", every level
///   buffer->setLength(10);
///   EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseMutableBuffer::setLength: ..."});
class LogCapture {
 public:
  explicit LogCapture(const char* lineFormat = "%F: %m", int32_t level = kBaseLogVerbose)
      : destination_(BaseRef<CapturingDestination>::adopt(new CapturingDestination(lineFormat))) {
    destination_->addFilter(BaseRef<LogFilter>::adopt(new LogFilter({.maximumLevel = level})).get());
    BaseLogAddDestination(destination_.get());
    BaseLogSetLevel(level);
  }
  ~LogCapture() {
    BaseLogSetLevel(-1);
    BaseLogRemoveDestination(destination_.get());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The lines captured so far, in arrival order.
  const std::vector<std::string>& lines() const { return destination_->lines; }
  /// Forgets the lines captured so far.
  void clear() { destination_->lines.clear(), destination_->levels.clear(); }

 private:
  BaseRef<CapturingDestination> destination_;
};

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

/// Runs `body(threadIndex)` on `threadCount` threads at once and returns when
/// every one has ended. Each thread waits behind a ready counter until all of
/// them are running, so that their work overlaps instead of running one after
/// another as threads that start quickly would. The threads are alive together
/// until the last one has passed the counter.
///
/// Example:
///   std::vector<int> seen(4);
///   TestSupport::runOnThreadsAtOnce(4, [&](int t) { seen[t] = compute(t); });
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
