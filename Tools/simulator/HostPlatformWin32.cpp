// HostPlatformWin32: the stand-in host's module loading on Windows, and its
// hold on the module's window-less timer.
//
// A module is loaded by its full path with the folder of the module searched
// first for the DLLs it needs (SimConnect.dll is found loaded already). The
// timer: Prepar3D runs a message loop on its main thread, and an add-on's
// SetTimer(NULL, ...) callback is called from it. The host plays that loop
// itself, so it points the module's import entries of SetTimer and KillTimer
// (in the import address table of the module's image) at its own functions.
// The same way it sees the module's listening and accepted sockets (its
// imports of listen, accept and closesocket), which the status line counts:
// the system's TCP table names no owners under Wine. tarvik-sim's
// surroundings: the console's control handler for Ctrl-C and the closing of
// its window, and a reader thread for standard input (Windows has no poll on
// it). See HostPlatform.h.
#include "Tools/simulator/HostPlatform.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace HostPlatform {

namespace {

std::wstring wideFromUtf8(const std::string& text) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), count);
  wide.resize(static_cast<size_t>(count - 1));
  return wide;
}

std::wstring fullPath(const std::string& path) {
  const std::wstring wide = wideFromUtf8(path);
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  return length == 0 || length >= std::size(full) ? wide : std::wstring(full, length);
}

/// The system's text for an error code, without its line break.
std::string errorText(DWORD error) {
  char* message = nullptr;
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
  std::string text = length ? std::string(message, length) : "error " + std::to_string(error);
  LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

/// Replaces one entry of the import address table.
void replaceImport(void** entry, void* replacement) {
  DWORD protection = 0;
  if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection)) return;
  *entry = replacement;
  VirtualProtect(entry, sizeof *entry, protection, &protection);
}

using Replacements = std::initializer_list<std::pair<const char*, void*>>;

/// Points the module's imports of the named functions of `libraryName` at
/// the replacements.
void replaceImports(void* module, const char* libraryName, Replacements replacements) {
  auto* base = static_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + library->Name), libraryName) != 0) continue;
    // The names in the lookup table, the addresses the loader wrote beside them.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
        base + (library->OriginalFirstThunk ? library->OriginalFirstThunk : library->FirstThunk));
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      for (const auto& [name, replacement] : replacements)
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0)
          replaceImport(reinterpret_cast<void**>(&addresses->u1.Function), replacement);
    }
  }
}

/// The module's listening and accepted sockets. Its server and communicator
/// threads call these, so the sets are guarded.
struct ModuleSockets {
  std::mutex mutex;
  std::set<SOCKET> listening;
  std::set<SOCKET> accepted;
};
ModuleSockets gModuleSockets;

int WSAAPI listenRecorded(SOCKET socket, int backlog) {
  const int result = ::listen(socket, backlog);
  std::lock_guard<std::mutex> guard(gModuleSockets.mutex);
  if (result == 0) gModuleSockets.listening.insert(socket);
  return result;
}

SOCKET WSAAPI acceptRecorded(SOCKET socket, sockaddr* address, int* length) {
  const SOCKET client = ::accept(socket, address, length);
  std::lock_guard<std::mutex> guard(gModuleSockets.mutex);
  if (client != INVALID_SOCKET) gModuleSockets.accepted.insert(client);
  return client;
}

int WSAAPI closeSocketRecorded(SOCKET socket) {
  {
    std::lock_guard<std::mutex> guard(gModuleSockets.mutex);
    gModuleSockets.listening.erase(socket);
    gModuleSockets.accepted.erase(socket);
  }
  return ::closesocket(socket);
}

/// The local port of a socket, or 0.
std::uint16_t localPort(SOCKET socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

PathKind pathKind(const std::string& path) {
  if (path.empty()) return PathKind::missing;
  const DWORD attributes = GetFileAttributesW(wideFromUtf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::other : PathKind::file;
}

void* loadModule(const std::string& path, std::string& reason) {
  HMODULE module = LoadLibraryExW(fullPath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) reason = errorText(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* findEntryPoint(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unloadModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

bool isExecutableAddress(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof region) == 0 || region.State != MEM_COMMIT) return false;
  constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (region.Protect & kExecutable) != 0;
}

bool isModuleMapped(const std::string& path) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, fullPath(path).c_str(), &module) != 0;
}

void interceptTimerImports(void* module, SetTimerReplacement setTimer, KillTimerReplacement killTimer) {
  replaceImports(module, "user32.dll",
                 {{"SetTimer", reinterpret_cast<void*>(setTimer)}, {"KillTimer", reinterpret_cast<void*>(killTimer)}});
  // The status line's count of the module's sockets (ownPortUse) comes along.
  replaceImports(module, "ws2_32.dll",
                 {{"listen", reinterpret_cast<void*>(listenRecorded)},
                  {"accept", reinterpret_cast<void*>(acceptRecorded)},
                  {"closesocket", reinterpret_cast<void*>(closeSocketRecorded)}});
}

const char* const kModuleFileName = "TarvikBridgeP3D.dll";

std::string programFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  if (length == 0 || length >= std::size(path)) return std::string();
  const std::u8string folder = std::filesystem::path(std::wstring(path, length)).parent_path().u8string();
  return std::string(folder.begin(), folder.end());
}

bool standardOutputIsTerminal() {
  // A console shows the colours once it reads escape sequences.
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(output, &mode) && SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void setEnvironment(const char* name, const char* value, bool replace) {
  if (replace || std::getenv(name) == nullptr) _putenv_s(name, value);
}

namespace {

volatile int* gStopFlag = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  *gStopFlag = 1;
  // A closing window ends the process when this returns: give the main loop
  // the time to stop and unload the module first.
  if (event == CTRL_CLOSE_EVENT) Sleep(3000);
  return TRUE;
}

/// Standard input, read by a thread of its own that blocks on it.
struct InputReader {
  /// The most bytes read and not yet taken; the reader waits beyond it.
  static constexpr std::size_t kHeldByteCount = 65536;

  std::mutex mutex;
  std::condition_variable taken;  ///< room in `text` again
  std::string text;  ///< read and not yet taken
  bool ended = false;

  void run() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      taken.wait(lock, [this] { return text.size() < kHeldByteCount; });
      text.append(buffer, count);
    }
    std::lock_guard<std::mutex> guard(mutex);
    ended = true;
  }
};

}  // namespace

void stopOnInterrupt(volatile int* flag) {
  gStopFlag = flag;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool readAvailableInput(std::string& text, std::size_t maximumByteCount) {
  // Lives as long as the process: the thread may be blocked in ReadFile at
  // exit, and the system ends it there.
  static InputReader* reader = [] {
    auto* made = new InputReader;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  std::lock_guard<std::mutex> guard(reader->mutex);
  const std::size_t count = std::min(maximumByteCount, reader->text.size());
  text.append(reader->text, 0, count);
  reader->text.erase(0, count);
  reader->taken.notify_one();
  return !reader->ended || !reader->text.empty();
}

PortUse ownPortUse(std::uint16_t port) {
  PortUse use;
  std::lock_guard<std::mutex> guard(gModuleSockets.mutex);
  for (SOCKET socket : gModuleSockets.listening) use.listening |= localPort(socket) == port;
  for (SOCKET socket : gModuleSockets.accepted) use.connectionCount += localPort(socket) == port;
  return use;
}

}  // namespace HostPlatform
