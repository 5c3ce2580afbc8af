// PlatformWin32: the platform interface of Platform.h on 64-bit Windows.
//
// Paths and library names arrive as UTF-8 and reach Windows as UTF-16 (the
// "W" functions), so that a path outside the ANSI code page still opens.
// Type names come from PlatformItaniumABI.cpp, as on Linux.
#include "Core/Utility/Platform/Platform.h"

#include <windows.h>

#include <time.h>

#include <cstdlib>

namespace Core::Platform {

namespace {

/// 100-nanosecond intervals from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr int64_t kFileTimeAt1970 = 116444736000000000;

/// The UTF-16 form of a UTF-8 text; empty when it is not valid UTF-8.
std::wstring wideFromUtf8(const char* utf8) {
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), count);
  wide.resize(static_cast<size_t>(count - 1));  // the count includes the terminating zero
  return wide;
}

/// Opens a file from a UTF-8 path with a C mode; null when either is unusable.
std::FILE* openFile(const char* utf8Path, const wchar_t* mode) {
  if (!utf8Path) return nullptr;
  const std::wstring path = wideFromUtf8(utf8Path);
  return path.empty() ? nullptr : _wfopen(path.c_str(), mode);
}

}  // namespace

double timeOfDaySeconds() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<double>(ticks - kFileTimeAt1970) * 1e-7;
}

int64_t performanceCounter() {
  // The counter's own unit is its frequency's; nanoseconds, as on POSIX, keep
  // the log's %C comparable between the platforms.
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const int64_t seconds = count.QuadPart / frequency.QuadPart;
  const int64_t rest = count.QuadPart % frequency.QuadPart;
  return seconds * 1000000000 + rest * 1000000000 / frequency.QuadPart;
}

uint32_t millisecondsSinceStart() { return static_cast<uint32_t>(GetTickCount64()); }

bool localTime(int64_t seconds, std::tm* out) {
  const __time64_t time = seconds;
  std::tm local{};
  if (_localtime64_s(&local, &time) != 0) return false;
  *out = local;
  return true;
}

std::FILE* openFileForAppend(const char* utf8Path) { return openFile(utf8Path, L"ab"); }

bool writeWholeFile(const char* utf8Path, const void* bytes, uint64_t length) {
  std::FILE* file = openFile(utf8Path, L"wb+");
  if (!file) return false;
  const bool written = length == 0 || std::fwrite(bytes, 1, length, file) == length;
  // Data still buffered reaches the file only when it closes: a failing close
  // (a full disk) is a failed write.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

const char* environmentValue(const char* name) { return name ? std::getenv(name) : nullptr; }

void* currentThreadHandle() {
  // GetCurrentThread gives the same pseudo handle on every thread; the id
  // names the thread.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(GetCurrentThreadId()));
}

void* loadLibrary(const char* name) {
  if (!name) return nullptr;
  const std::wstring wide = wideFromUtf8(name);
  return wide.empty() ? nullptr : reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
}

void* findFunction(void* library, const char* name) {
  if (!library || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(void* library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace Core::Platform
