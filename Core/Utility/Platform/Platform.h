// Platform: the one interface through which Core reaches the operating system.
//
// Clocks, thread identity, run-time library binding and the names that the
// compiler's run-time type information gives to classes. Every call of Core
// into the operating system goes through here; the rest of Core is portable
// C++. PlatformPosix.cpp implements it for Linux and other POSIX systems,
// PlatformWin32.cpp for Windows (CMake builds one of them), and
// PlatformItaniumABI.cpp the type names for the compilers both use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <typeinfo>

namespace Core::Platform {

/// @name Clocks
/// @{
/// Seconds since 1970-01-01 00:00:00 UTC, with the fraction of the current
/// second (at least millisecond resolution).
[[nodiscard]] double timeOfDaySeconds();
/// A high-resolution counter for ordering and measuring; its unit is
/// platform-defined (nanoseconds here). Monotonic.
[[nodiscard]] int64_t performanceCounter();
/// Milliseconds since the system started, wrapping at 2^32.
[[nodiscard]] uint32_t millisecondsSinceStart();
/// The local calendar time of `seconds` since 1970 UTC. False when the
/// platform cannot convert it (then `out` is unchanged).
bool localTime(int64_t seconds, std::tm* out);
/// @}

/// @name Files and environment
/// @{
/// Opens a file for appending (created when missing) from a UTF-8 path, in
/// binary mode: the bytes written are the file's bytes on every platform (no
/// line-end translation). Null when it cannot be opened. The caller closes
/// it with std::fclose.
[[nodiscard]] std::FILE* openFileForAppend(const char* utf8Path);
/// Creates or truncates the file at a UTF-8 path (C mode "wb+") and writes
/// `length` bytes to it. True when the file was opened, every byte written
/// and the file closed without error; false otherwise (a null path too).
bool writeWholeFile(const char* utf8Path, const void* bytes, uint64_t length);
/// The value of an environment variable, or null when it is not set. The
/// text is valid until the environment changes.
[[nodiscard]] const char* environmentValue(const char* name);
/// @}

/// @name Threads
/// @{
/// An opaque handle naming the calling thread (stable for its life).
[[nodiscard]] void* currentThreadHandle();
/// @}

/// @name Run-time library binding
/// @{
/// Loads a shared library by file name or path. Returns null when it cannot
/// be loaded. The handle stays valid until freeLibrary.
[[nodiscard]] void* loadLibrary(const char* name);
/// Looks up an exported function by name; null when the library or the name
/// is missing.
[[nodiscard]] void* findFunction(void* library, const char* name);
/// Releases a handle from loadLibrary (null is ignored).
void freeLibrary(void* library);
/// @}

/// The readable name of a class as the run-time type information knows it
/// ("BaseMutableString", "Foo::Bar"), demangled where the platform mangles.
[[nodiscard]] std::string typeName(const std::type_info& type);

}  // namespace Core::Platform
