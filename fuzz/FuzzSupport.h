// FuzzSupport: what the fuzz targets of Core share.
//
// Every target reads one input per call of LLVMFuzzerTestOneInput inside its
// own autorelease pool. Logging is on at every level into a destination that
// drops the lines, so that each input also runs the message formatting of
// the failures it provokes (bytes of the input end up in those messages).
// A broken invariant ends the run through check(), which libFuzzer reports
// with the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"

namespace FuzzSupport {

/// Once per process: logging on, every line dropped.
inline void logIntoNothing() {
  static const bool registered = [] {
    auto nothing = BaseRef<LogDestination>::adopt(new LogDestination(BaseString::stringWithLiteral("%m")));
    nothing->addFilter(BaseRef<LogFilter>::adopt(new LogFilter({.maximumLevel = Core::kBaseLogVerbose})).get());
    Core::BaseLogAddDestination(nothing.get());
    Core::BaseLogSetLevel(Core::kBaseLogVerbose);
    return true;
  }();
  (void)registered;
}

/// The input as a view of its bytes.
inline std::string_view viewOf(const uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

/// A new autoreleased string with the bytes of `text`.
inline BaseString* stringOf(std::string_view text) {
  return BaseString::stringWithView(text);
}

/// The input cut at its first line end: the part before it and the part
/// after it (the whole input and nothing when it has none).
struct TwoParts {
  std::string_view first;
  std::string_view second;
};
inline TwoParts splitAtFirstLine(std::string_view input) {
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return {input, std::string_view()};
  return {input.substr(0, end), input.substr(end + 1)};
}

/// Ends the run with a message when an invariant does not hold.
inline void check(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", invariant);
  std::abort();
}

}  // namespace FuzzSupport
