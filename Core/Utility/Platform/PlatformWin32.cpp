// PlatformWin32: the platform interface of Platform.h on 64-bit Windows.
//
// Paths and library names arrive as UTF-8 and reach Windows as UTF-16 (the
// "W" functions), so that a path outside the ANSI code page still opens.
// Type names come from PlatformItaniumABI.cpp, as on Linux.
#include "Core/Utility/Platform/Platform.h"

#include <windows.h>

#include <errno.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/utime.h>
#include <time.h>
#include <wchar.h>

#include <cstdlib>
#include <cstring>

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

// ---------------------------------------------------------------------------
// File system
// ---------------------------------------------------------------------------
//
// The C runtime's wide functions report through errno; the Win32 calls used
// where it has none (attributes, listing, replacing rename, file identity)
// have their Win32 error translated into errno, so that one error number and
// its text serve both.

namespace {

/// errno for the Win32 errors the file functions meet.
void setErrnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_NOT_SAME_DEVICE:
      errno = EXDEV;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
      break;
  }
}

std::wstring widePath(const char* path) { return path ? wideFromUtf8(path) : std::wstring(); }

/// The volume serial number and file index of an entry (its identity).
bool fileIdentity(const std::wstring& path, uint64_t* volume, uint64_t* index) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  if (!known) return false;
  *volume = information.dwVolumeSerialNumber;
  *index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

}  // namespace

bool fileStatus(const char* path, FileStatus* status) {
  *status = FileStatus{};
  const std::wstring wide = widePath(path);
  if (wide.empty()) {
    errno = ENOENT;
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    setErrnoFromWin32(GetLastError());
    return false;
  }
  status->isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  status->isHidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  struct _stat64 info{};
  if (_wstat64(wide.c_str(), &info) != 0) return status->isLink;
  if (info.st_mode & _S_IFDIR) status->typeBits = kFileTypeDirectory;
  if (info.st_mode & _S_IFREG) status->typeBits = kFileTypeRegular;
  status->size = (info.st_mode & _S_IFREG) ? static_cast<uint64_t>(info.st_size) : 0;
  status->accessTime = info.st_atime;
  status->modificationTime = info.st_mtime;
  status->creationTime = info.st_ctime;
  return true;
}

bool isSameFile(const char* pathA, const char* pathB) {
  uint64_t volumeA = 0, indexA = 0, volumeB = 0, indexB = 0;
  if (!fileIdentity(widePath(pathA), &volumeA, &indexA) || !fileIdentity(widePath(pathB), &volumeB, &indexB))
    return false;
  return volumeA == volumeB && indexA == indexB;
}

std::FILE* openFile(const char* path, const char* mode) {
  if (!mode) return nullptr;
  const std::wstring wideMode = wideFromUtf8(mode);
  return openFile(path, wideMode.c_str());
}

bool seekFile(std::FILE* file, int64_t offset, int origin) { return file && _fseeki64(file, offset, origin) == 0; }

int64_t filePosition(std::FILE* file) { return file ? _ftelli64(file) : -1; }

bool createDirectory(const char* path) {
  const std::wstring wide = widePath(path);
  return !wide.empty() && _wmkdir(wide.c_str()) == 0;
}

bool lastErrorWasExisting() { return errno == EEXIST; }

bool removeDirectory(const char* path) {
  const std::wstring wide = widePath(path);
  return !wide.empty() && _wrmdir(wide.c_str()) == 0;
}

bool removeFile(const char* path) {
  const std::wstring wide = widePath(path);
  return !wide.empty() && _wunlink(wide.c_str()) == 0;
}

bool removeLink(const char* path) {
  // A link to a directory (or a junction) is a directory entry of its own:
  // RemoveDirectoryW removes the link and leaves its target alone.
  const std::wstring wide = widePath(path);
  if (wide.empty()) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  const bool removed = (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                           ? RemoveDirectoryW(wide.c_str()) != 0
                           : DeleteFileW(wide.c_str()) != 0;
  if (!removed) setErrnoFromWin32(GetLastError());
  return removed;
}

bool renamePath(const char* from, const char* to) {
  const std::wstring wideFrom = widePath(from), wideTo = widePath(to);
  if (wideFrom.empty() || wideTo.empty()) return false;
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  setErrnoFromWin32(GetLastError());
  return false;
}

bool setFileTimes(const char* path, int64_t accessTime, int64_t modificationTime) {
  const std::wstring wide = widePath(path);
  __utimbuf64 times{accessTime, modificationTime};
  return !wide.empty() && _wutime64(wide.c_str(), &times) == 0;
}

void setHidden(const char* path) {
  const std::wstring wide = widePath(path);
  if (!wide.empty()) SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

bool listDirectory(const char* path, bool skipHidden, std::vector<std::string>& names) {
  const std::wstring pattern = widePath(path) + L"/*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    setErrnoFromWin32(GetLastError());
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (skipHidden && (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))) continue;
    const int count = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0) continue;
    std::string utf8(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, utf8.data(), count, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(count - 1));
    names.push_back(std::move(utf8));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

// --- File system: open directories ------------------------------------------
// Windows resolves paths by name anyway: an open directory keeps its path.

struct OpenDirectory {
  std::string path;
};

OpenDirectory* openDirectory(const char* path) {
  FileStatus status;
  if (!fileStatus(path, &status)) return nullptr;
  if (!(status.typeBits & kFileTypeDirectory)) {
    errno = ENOTDIR;
    return nullptr;
  }
  return new OpenDirectory{path};
}

bool listDirectory(OpenDirectory* directory, bool skipHidden, std::vector<std::string>& names) {
  return directory && listDirectory(directory->path.c_str(), skipHidden, names);
}

bool entryStatus(OpenDirectory* directory, const char* name, FileStatus* status) {
  if (!directory || !name) {
    *status = FileStatus{};
    return false;
  }
  const std::string& folder = directory->path;
  const bool endsWithSeparator = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  return fileStatus((folder + (endsWithSeparator ? "" : "/") + name).c_str(), status);
}

void closeDirectory(OpenDirectory* directory) { delete directory; }

std::string temporaryDirectory() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD count = GetTempPathW(MAX_PATH + 1, folder);
  std::string text;
  if (count > 0 && count <= MAX_PATH) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, folder, -1, nullptr, 0, nullptr, nullptr);
    text.assign(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, folder, -1, text.data(), size, nullptr, nullptr);
  }
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

void clearLastError() { errno = 0; }

int lastErrorNumber() { return errno; }

std::string lastErrorText() { return std::strerror(errno); }


void* currentThreadHandle() {
  // GetCurrentThread gives the same pseudo handle on every thread; the id
  // names the thread.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(GetCurrentThreadId()));
}

// --- Threads: thread identity ------------------------------------------------
uint32_t currentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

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

// ---------------------------------------------------------------------------
// Log files and module lifetime
// ---------------------------------------------------------------------------

std::FILE* openLogFile(const char* utf8Path, LogFileOpening& result) {
  result = LogFileOpening::cannotOpen;
  // Opening a pipe on Windows never waits for its server, so a plain open
  // serves; the kind is checked on the opened handle.
  std::FILE* file = openFile(utf8Path, L"ab");
  if (!file) return nullptr;
  const DWORD kind = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
  if (kind != FILE_TYPE_DISK && kind != FILE_TYPE_CHAR) {
    std::fclose(file);
    result = LogFileOpening::notAFileOrDevice;
    return nullptr;
  }
  result = LogFileOpening::opened;
  return file;
}

bool pinModuleContaining(const void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(address), &module) != 0;
}

}  // namespace Core::Platform
