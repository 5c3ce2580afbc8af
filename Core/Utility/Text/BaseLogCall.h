// BaseLogCall: what a log call site needs (the levels, the threshold, the
// BaseLog entry point and the BASE_LOG macro), without the destinations.
//
// A call site names a level, the operation's name as the message requires
// ("BaseDictionary::objectForKey"), a format in the format engine's
// directives and its arguments. BASE_LOG tests the threshold BaseLogLevel
// before anything else is evaluated: with the threshold below the level the
// call costs one relaxed load and a compare. Every layer from Text up logs
// through this header; BaseLog (Log/BaseLog.h) defines BaseLog and holds the
// destinations, filters, line formats and configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseFormatKinds.h"

namespace Core {

/// Levels: the low four bits of a level word; higher bits are category
/// flags that a filter can select by mask.
enum BaseLogLevelValue : int32_t {
  kBaseLogError = 0,
  kBaseLogWarning = 1,
  kBaseLogInfo = 2,
  kBaseLogDebug = 3,
  kBaseLogVerbose = 4,
};

/// The module-wide threshold: a message of level L is made only when
/// BaseLogLevel >= L. Starts at -1, so a freshly loaded module writes nothing.
/// Read without a lock by any thread.
extern std::atomic<int32_t> BaseLogLevel;

/// Formats the message once and hands it to the registered destinations
/// whose filters accept it. `kinds` is the zero-terminated kind list of the
/// arguments that follow `format` (BaseFormatKinds.h); both have static
/// storage. Does not test the threshold (call sites do). Returns the number
/// of destinations that were registered. Any thread may call it, several at once.
int32_t BaseLog(const char* path, int32_t line, const char* function, uint32_t level, const uint8_t* kinds,
                const char* format, ...);

namespace base_detail {
template <class... Args>
inline int32_t logCall(const char* path, int32_t line, const char* function, uint32_t level,
                       BaseFormatFor<Args...> format, Args&&... arguments) {
  return BaseLog(path, line, function, level, BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                 baseFormatSlot(arguments)...);
}
}  // namespace base_detail

}  // namespace Core

/// Whether a message of this level word would be made now.
#define BASE_LOG_ENABLED(level) \
  (::Core::BaseLogLevel.load(std::memory_order_relaxed) >= static_cast<int32_t>((level) & 15))

/// BASE_LOG(kBaseLogWarning, "MyDispatchProcess", "Received: %d", kind);
#define BASE_LOG(level, function, format, ...)                                                 \
  do {                                                                                         \
    if (BASE_LOG_ENABLED(level))                                                               \
      ::Core::base_detail::logCall(__FILE__, __LINE__, function, static_cast<uint32_t>(level), \
                                   format __VA_OPT__(, ) __VA_ARGS__);                         \
  } while (0)
