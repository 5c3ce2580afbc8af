// TestPlatform: what the tests need of the operating system beyond Core:
// setting environment variables, and starting the Linux programs that read
// what our code writes (python3, lua5.4).
//
// The peers are Linux programs. The Windows build of the tests runs under
// Wine, which cannot start them; there a test that needs one is skipped with
// a message that says so, and it runs in the Linux builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

namespace detail {

/// Removes the temporary files of each test that passed, and names those of
/// a test that failed (kept for a look) in the test's output. A file
/// belongs to the test that drew its path from privateTempPath: the path
/// itself, and the path followed by a suffix that does not go on with a
/// letter or digit ("<path>.log", "<path>-TarvikBridge.json", the files of
/// a folder "<path>"), so that "<path>Other" of another test stays.
class TempFileSweeper : public testing::EmptyTestEventListener {
 public:
  /// The sweeper of this program, installed among the test event listeners
  /// on first use (GoogleTest owns it from then on).
  static TempFileSweeper& instance() {
    static TempFileSweeper* const sweeper = [] {
      auto* made = new TempFileSweeper;
      testing::UnitTest::GetInstance()->listeners().Append(made);
      return made;
    }();
    return *sweeper;
  }

  void add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    (testing::UnitTest::GetInstance()->current_test_info() != nullptr ? testPaths_ : programPaths_).push_back(path);
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths.swap(testPaths_);
    }
    settle(paths, !test.result()->Failed(), std::string(test.test_suite_name()) + "." + test.name());
  }

  void OnTestProgramEnd(const testing::UnitTest& program) override {
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths.swap(programPaths_);
    }
    settle(paths, program.Passed(), "the test program");
  }

 private:
  static bool belongsTo(const std::string& file, const std::string& path) {
    if (file.compare(0, path.size(), path) != 0) return false;
    if (file.size() == path.size()) return true;
    const unsigned char next = static_cast<unsigned char>(file[path.size()]);
    return !std::isalnum(next);
  }

  /// The files and folders in the temporary folder that belong to `paths`.
  static std::vector<std::filesystem::path> filesOf(const std::vector<std::string>& paths) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const std::string& path : paths) {
      const std::filesystem::path whole(path);
      for (const auto& entry : std::filesystem::directory_iterator(whole.parent_path(), error)) {
        const std::filesystem::path& file = entry.path();
        if (belongsTo(file.string(), whole.string()) &&
            std::find(files.begin(), files.end(), file) == files.end())
          files.push_back(file);
      }
    }
    return files;
  }

  static void settle(const std::vector<std::string>& paths, bool passed, const std::string& owner) {
    const std::vector<std::filesystem::path> files = filesOf(paths);
    if (files.empty()) return;
    if (passed) {
      std::error_code ignored;
      for (const std::filesystem::path& file : files) {
        std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(file, ignored);
      }
      return;
    }
    std::string list;
    for (const std::filesystem::path& file : files) list += "\n  " + file.string();
    std::printf("%s failed; its temporary files are kept:%s\n", owner.c_str(), list.c_str());
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::vector<std::string> testPaths_;     ///< drawn by the running test
  std::vector<std::string> programPaths_;  ///< drawn outside any test
};

}  // namespace detail

/// A path in the test temporary folder that no other test program on this
/// machine uses at the same time (test runs of several builds and work trees
/// may run the same test at once): `name` behind a number drawn once per
/// program. What the test makes there (the path, and the path with a suffix
/// such as ".log") is removed when the test has passed; when it failed, the
/// files stay and the test's output names them.
inline std::string privateTempPath(std::string_view name) {
  static const std::string programMark = std::to_string(std::random_device{}());
  std::string path = testing::TempDir() + programMark + "-" + std::string(name);
  detail::TempFileSweeper::instance().add(path);
  return path;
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
