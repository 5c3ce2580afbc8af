// HostPlatformPosix: the stand-in host's module loading on Linux and POSIX,
// through the dynamic loader, and tarvik-sim's surroundings: signals, poll on
// standard input, and the kernel's socket table in /proc. See HostPlatform.h.
#include "Tools/simulator/HostPlatform.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace HostPlatform {

namespace {

// A name without a slash would make the loader search the library path.
std::string loaderPath(const std::string& path) {
  // "TarvikBridgeP3D.so" becomes "./TarvikBridgeP3D.so", taken from the working directory, while
  // "build/a.so" stays as it is.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

PathKind pathKind(const std::string& path) {
  struct stat info{};
  // stat follows symbolic links, so a link to a regular file counts as a file and a dangling link
  // as missing, as does a path that can't be examined.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return PathKind::missing;
  return S_ISREG(info.st_mode) ? PathKind::file : PathKind::other;
}

void* loadModule(const std::string& path, std::string& reason) {
  // RTLD_NOW resolves every function here, so an undefined one fails the load with a reason
  // instead of at its first call. RTLD_LOCAL keeps the module's symbols from serving modules
  // loaded later.
  void* module = ::dlopen(loaderPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its message when it is read, so it is called once and the result kept.
    const char* message = ::dlerror();
    reason = message ? message : "unknown reason";
  }
  return module;
}

void* findEntryPoint(void* module, const char* name) { return ::dlsym(module, name); }

void unloadModule(void* module) { ::dlclose(module); }

bool isExecutableAddress(const void* address) {
  // The process's own map: "start-end perms ...", addresses in hexadecimal.
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) != 3) continue;
    // The end address is exclusive. In "r-xp" the third character grants execution; an address in
    // no mapping, null included, falls through to false.
    if (at >= start && at < end) return perms[2] == 'x';
  }
  return false;
}

bool isModuleMapped(const std::string& path) {
  // RTLD_NOLOAD loads nothing, but a handle it returns adds a reference. Without the dlclose
  // below, asking would itself keep the module mapped.
  void* still = ::dlopen(loaderPath(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still) ::dlclose(still);
  return still != nullptr;
}

void interceptTimerImports(void*, SetTimerReplacement, KillTimerReplacement) {}

const char* const kModuleFileName = "TarvikBridgeP3D.so";

std::string programFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : program.parent_path().string();
}

bool standardOutputIsTerminal() { return ::isatty(1) == 1; }

void setEnvironment(const char* name, const char* value, bool replace) { ::setenv(name, value, replace ? 1 : 0); }

namespace {

volatile int* gStopFlag = nullptr;

extern "C" void onStopSignal(int) { *gStopFlag = 1; }

/// The inodes of this process's sockets ("socket:[inode]" descriptors).
std::set<unsigned long> ownSocketInodes() {
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The prefix is 8 characters long and strtoul stops at the bracket: "socket:[48213]" gives
    // 48213. A descriptor closed since it was listed sets the error and is skipped.
    if (!error && target.starts_with("socket:[")) inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  return inodes;
}

}  // namespace

void stopOnInterrupt(volatile int* flag) {
  // Set before the handlers are installed, because onStopSignal writes through this pointer
  // without a check.
  gStopFlag = flag;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool readAvailableInput(std::string& text, std::size_t maximumByteCount) {
  pollfd input{0, POLLIN, 0};
  // Polling with a zero timeout before each read keeps read from blocking. With a maximum of 5000
  // and enough waiting, the reads ask for 4096 and then 904 bytes.
  for (std::size_t taken = 0; taken < maximumByteCount && ::poll(&input, 1, 0) > 0;) {
    char buffer[4096];
    const ssize_t count = ::read(0, buffer, std::min(sizeof buffer, maximumByteCount - taken));
    if (count < 0 && errno == EINTR) return true;  // a signal: the loop looks at it first
    // Earlier passes may already have appended bytes, so text can hold new input even when the
    // result is false.
    if (count <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(count));
    taken += static_cast<std::size_t>(count);
  }
  return true;
}

PortUse ownPortUse(std::uint16_t port) {
  PortUse use;
  const std::set<unsigned long> inodes = ownSocketInodes();
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is found by position: the queue and timer pairs are joined by colons and so count
    // as one field each.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    // The port is hexadecimal after the colon: "0100007F:1F90" is port 8080.
    if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (!inodes.contains(inode)) continue;
    if (state == "0A") use.listening = true;
    if (state == "01") ++use.connectionCount;
  }
  return use;
}

}  // namespace HostPlatform
