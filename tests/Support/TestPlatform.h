// TestPlatform: what the tests need of the operating system beyond Core:
// setting environment variables, and starting the Linux programs that read
// what our code writes (python3, lua5.4).
//
// The peers are Linux programs. The Windows build of the tests runs under
// Wine, which cannot start them; there a test that needs one is skipped with
// a message that says so, and it runs in the Linux builds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the older winsock.h
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace TestSupport {

/// A path in the test temporary folder that no other test program on this
/// machine uses at the same time (test runs of several builds and work trees
/// may run the same test at once): `name` behind a number drawn once per
/// program.
inline std::string privateTempPath(std::string_view name) {
  static const std::string programMark = std::to_string(std::random_device{}());
  return testing::TempDir() + programMark + "-" + std::string(name);
}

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

/// @name This process's footprint
/// @{
#ifdef _WIN32
/// Open handles of this process (files, sockets, threads, events ...).
inline std::size_t openHandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

inline std::size_t threadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    count += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return count;
}
#else
inline std::size_t entriesIn(const char* folder) {
  std::error_code error;
  std::size_t count = 0;
  for (auto entry = std::filesystem::directory_iterator(folder, error); !error && entry != std::filesystem::directory_iterator();
       entry.increment(error))
    ++count;
  return count;
}
/// Open file descriptors of this process (files, sockets, pipes ...).
inline std::size_t openHandleCount() { return entriesIn("/proc/self/fd"); }
inline std::size_t threadCount() { return entriesIn("/proc/self/task"); }
#endif
/// @}

/// A lock that test programs of every build on this machine share, held
/// from acquire until destroyed: an exclusive flock on a file. A Windows test
/// program runs under Wine, whose file locks Linux programs do not see; its
/// launcher takes the same flock around it (tests/Plugin/CMakeLists.txt), so
/// there acquire has nothing left to do.
class MachineLock {
 public:
  MachineLock() = default;
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
#ifdef _WIN32
  bool acquire(const char*, double) { return true; }
#else
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  /// Waits at most `seconds` for the lock on the file at `path`.
  bool acquire(const char* path, double seconds) {
    if (fd_ < 0) fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const auto start = std::chrono::steady_clock::now();
    do {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds));
    return false;
  }

 private:
  int fd_ = -1;
#endif
};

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
