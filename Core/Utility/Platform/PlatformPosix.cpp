// PlatformPosix: the platform interface of Platform.h on Linux and POSIX.
#include "Core/Utility/Platform/Platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace Core::Platform {

double timeOfDaySeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int64_t performanceCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t millisecondsSinceStart() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

bool localTime(int64_t seconds, std::tm* out) {
  // localtime_r may fill fields before it finds that the year does not fit:
  // convert into a local copy, so that a failure leaves `out` as it was.
  const time_t time = static_cast<time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return false;
  *out = local;
  return true;
}

std::FILE* openFileForAppend(const char* utf8Path) {
  return utf8Path ? std::fopen(utf8Path, "a") : nullptr;
}

bool writeWholeFile(const char* utf8Path, const void* bytes, uint64_t length) {
  std::FILE* file = utf8Path ? std::fopen(utf8Path, "wb+") : nullptr;
  if (!file) return false;
  const bool written = length == 0 || std::fwrite(bytes, 1, length, file) == length;
  // Data still buffered reaches the file only when it closes: a failing close
  // (a full disk) is a failed write.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

const char* environmentValue(const char* name) {
  return name ? std::getenv(name) : nullptr;
}

void* currentThreadHandle() {
  return reinterpret_cast<void*>(pthread_self());
}

void* loadLibrary(const char* name) {
  return name ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

void* findFunction(void* library, const char* name) {
  return (library && name) ? dlsym(library, name) : nullptr;
}

void freeLibrary(void* library) {
  if (library) dlclose(library);
}

}  // namespace Core::Platform
