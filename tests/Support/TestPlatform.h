// TestPlatform: what the tests need of the operating system beyond Core:
// setting environment variables, and starting the Linux programs that read
// what our code writes (python3, lua5.4).
//
// The peers are Linux programs. The Windows build of the tests runs under
// Wine, which cannot start them; there a test that needs one is skipped with
// a message that says so, and it runs in the Linux builds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#endif

namespace TestSupport {

#ifdef _WIN32
inline constexpr bool kLinuxPeersRun = false;
#else
inline constexpr bool kLinuxPeersRun = true;
#endif

/// Sets an environment variable of this process. On Windows an empty value
/// removes the variable, since its run-time library cannot hold one.
inline void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void unsetEnvironment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

/// The file name of the DNS-SD client library the bridge binds.
#ifdef _WIN32
inline constexpr char kDnsServiceLibraryName[] = "dnssd.dll";
#else
inline constexpr char kDnsServiceLibraryName[] = "libdns_sd.so.1";
#endif

/// True when the shared library `name` is loaded in this process.
inline bool isLibraryLoaded(const char* name) {
#ifdef _WIN32
  return GetModuleHandleA(name) != nullptr;
#else
  void* library = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (library) dlclose(library);
  return library != nullptr;
#endif
}

/// True when the shared library `name` can be loaded (it is then loaded and
/// released again).
inline bool isLibraryLoadable(const char* name) {
#ifdef _WIN32
  HMODULE library = LoadLibraryA(name);
  if (library) FreeLibrary(library);
#else
  void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (library) dlclose(library);
#endif
  return library != nullptr;
}

/// Runs a shell command line; its output goes to the test's output. The
/// command's exit status, or -1 when it did not exit normally.
inline int runPeer(const std::string& command) {
  const int status = std::system(command.c_str());
#ifdef _WIN32
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

/// An address as Core writes it on every platform, which is the GNU C
/// library's "%p": "0x" and lower-case hex digits ("(nil)" for null). The
/// Windows run-time's own "%p" writes zero-padded digits without "0x".
inline std::string addressText(const void* address) {
  if (address == nullptr) return "(nil)";
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

}  // namespace TestSupport

/// First statement of a test whose peer is a Linux program.
#define TARVIK_NEEDS_LINUX_PEER()                                                          \
  if (!TestSupport::kLinuxPeersRun)                                                        \
  GTEST_SKIP() << "its peer is a Linux program, which Wine cannot start: this test runs " \
                  "in the Linux builds only"
