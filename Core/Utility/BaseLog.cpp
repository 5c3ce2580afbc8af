// BaseLog: the threshold and the log call.
//
// The destination registry, filters and line formats live here with the
// logging unit; until a destination can be registered the registry is empty,
// and an empty registry means the message is dropped and 0 is returned.
#include "Core/Utility/BaseLog.h"

std::atomic<int32_t> BaseLogLevel{-1};

int32_t BaseLog(const char* /*path*/, int32_t /*line*/, const char* /*function*/, uint32_t /*level*/,
                const uint8_t* /*kinds*/, const char* /*format*/, ...) {
  return 0;
}
