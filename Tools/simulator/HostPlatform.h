// HostPlatform: the operating-system calls of the simulator stand-in's host.
//
// Loading an add-on module by path and finding its entry points differ
// between platforms, and so do the program's surroundings (its folder,
// standard input without waiting, Ctrl-C, this process's sockets on the
// bridge's port) and the simulator's main-thread timer: on Linux
// the module sets it through the layer's SimulatorSetTimer, on Windows with
// user32's window-less SetTimer, which the host takes over for the loaded
// module so that it runs and records the timer as it does the layer's.
// HostPlatformPosix.cpp and HostPlatformWin32.cpp implement it; CMake builds
// one of them.
//
// Threading: the host's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace HostPlatform {

/// What a path names.
enum class PathKind { missing, file, other };
PathKind pathKind(const std::string& path);

/// Loads the module at `path`. Null on failure, with the loader's reason in
/// `reason`.
void* loadModule(const std::string& path, std::string& reason);
/// The exported function `name` of a loaded module, or null.
void* findEntryPoint(void* module, const char* name);
/// True when `address` lies in mapped memory that may be executed: an
/// exported name that is data is not an entry point to call.
bool isExecutableAddress(const void* address);
void unloadModule(void* module);
/// True when the module at `path` is still mapped in the process.
bool isModuleMapped(const std::string& path);

/// @name Windows' window-less timer
/// The callback of SetTimer, and the host's replacements of SetTimer and
/// KillTimer, in the types of their Windows signatures.
/// @{
using WindowsTimerProc = void (*)(void* window, std::uint32_t message, std::uintptr_t timerId, std::uint32_t ticks);
using SetTimerReplacement = std::uintptr_t (*)(void* window, std::uintptr_t timerId, std::uint32_t periodMs,
                                               WindowsTimerProc callback);
using KillTimerReplacement = int (*)(void* window, std::uintptr_t timerId);
/// The message a timer callback receives (WM_TIMER).
inline constexpr std::uint32_t kTimerMessage = 0x0113;
/// Makes the module's calls of SetTimer and KillTimer call the replacements,
/// and records the module's sockets for ownPortUse (on Windows; a module
/// elsewhere does not call them, and nothing changes).
void interceptTimerImports(void* module, SetTimerReplacement setTimer, KillTimerReplacement killTimer);
/// @}

/// @name The tarvik-sim program
/// @{
/// The file name of the bridge module on this platform.
extern const char* const kModuleFileName;
/// The folder of the running program ("" when unknown).
std::string programFolder();
/// True when standard output is a terminal (it then shows colours).
bool standardOutputIsTerminal();
/// Sets an environment variable (`replace` false: only when it is unset).
void setEnvironment(const char* name, const char* value, bool replace);
/// Makes Ctrl-C, SIGTERM or the closing of the console window set `*flag`
/// instead of ending the process.
void stopOnInterrupt(volatile int* flag);
/// Appends what standard input has now to `text`, at most
/// `maximumByteCount` bytes, without waiting. False once standard input has
/// ended (then nothing more comes).
bool readAvailableInput(std::string& text, std::size_t maximumByteCount);
/// This process's TCP sockets on a local port: whether one listens, and how
/// many connections are established. (On Windows: the loaded module's
/// sockets, which the host sees as it sees the module's timer.)
struct PortUse {
  bool listening = false;
  int connectionCount = 0;
};
PortUse ownPortUse(std::uint16_t port);
/// @}

}  // namespace HostPlatform
