// PlatformPosix: the platform interface of Platform.h on Linux and POSIX.
#include "Core/Utility/Platform/Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

// ---------------------------------------------------------------------------
// File system
// ---------------------------------------------------------------------------

namespace {

void fillStatus(const struct stat& info, FileStatus* status) {
  if (S_ISDIR(info.st_mode)) status->typeBits = kFileTypeDirectory;
  if (S_ISREG(info.st_mode)) status->typeBits = kFileTypeRegular;
  status->size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
  status->accessTime = static_cast<int64_t>(info.st_atime);
  status->modificationTime = static_cast<int64_t>(info.st_mtime);
  status->creationTime = static_cast<int64_t>(info.st_ctime);
}

/// fileStatus of `path`, relative to the directory `directory` (AT_FDCWD:
/// the current one).
bool statusAt(int directory, const char* path, FileStatus* status) {
  *status = FileStatus{};
  struct stat info{};
  if (!path || fstatat(directory, path, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(info.st_mode)) {
    fillStatus(info, status);
    return true;
  }
  status->isLink = true;
  struct stat target{};
  if (fstatat(directory, path, &target, 0) == 0) fillStatus(target, status);
  return true;
}

/// Appends the names of an open directory stream, from its current place.
void appendNames(DIR* directory, bool skipHidden, std::vector<std::string>& names) {
  while (const dirent* entry = readdir(directory)) {
    if (skipHidden && entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name);
  }
}

}  // namespace

bool fileStatus(const char* path, FileStatus* status) { return statusAt(AT_FDCWD, path, status); }

bool isSameFile(const char* pathA, const char* pathB) {
  struct stat a{}, b{};
  if (!pathA || !pathB || stat(pathA, &a) != 0 || stat(pathB, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::FILE* openFile(const char* path, const char* mode) {
  return (path && mode) ? std::fopen(path, mode) : nullptr;
}

bool seekFile(std::FILE* file, int64_t offset, int origin) {
  return file && fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

int64_t filePosition(std::FILE* file) {
  return file ? static_cast<int64_t>(ftello(file)) : -1;
}

bool createDirectory(const char* path) { return path && mkdir(path, 0777) == 0; }

bool lastErrorWasExisting() { return errno == EEXIST; }

bool removeDirectory(const char* path) { return path && rmdir(path) == 0; }

bool removeFile(const char* path) { return path && unlink(path) == 0; }

bool removeLink(const char* path) { return path && unlink(path) == 0; }

bool renamePath(const char* from, const char* to) { return from && to && std::rename(from, to) == 0; }

bool setFileTimes(const char* path, int64_t accessTime, int64_t modificationTime) {
  const timespec times[2] = {{static_cast<time_t>(accessTime), 0}, {static_cast<time_t>(modificationTime), 0}};
  return path && utimensat(AT_FDCWD, path, times, 0) == 0;
}

void setHidden(const char*) {}

bool listDirectory(const char* path, bool skipHidden, std::vector<std::string>& names) {
  DIR* directory = path ? opendir(path) : nullptr;
  if (!directory) return false;
  appendNames(directory, skipHidden, names);
  closedir(directory);
  return true;
}

// --- File system: open directories ------------------------------------------

struct OpenDirectory {
  DIR* stream;
};

OpenDirectory* openDirectory(const char* path) {
  DIR* stream = path ? opendir(path) : nullptr;
  return stream ? new OpenDirectory{stream} : nullptr;
}

bool listDirectory(OpenDirectory* directory, bool skipHidden, std::vector<std::string>& names) {
  if (!directory) return false;
  rewinddir(directory->stream);
  appendNames(directory->stream, skipHidden, names);
  return true;
}

bool entryStatus(OpenDirectory* directory, const char* name, FileStatus* status) {
  if (!directory) {
    *status = FileStatus{};
    return false;
  }
  return statusAt(dirfd(directory->stream), name, status);
}

void closeDirectory(OpenDirectory* directory) {
  if (!directory) return;
  closedir(directory->stream);
  delete directory;
}

std::string temporaryDirectory() {
  const char* folder = std::getenv("TMPDIR");
  std::string text = (folder && *folder) ? folder : "/tmp";
  if (text.back() != '/') text += '/';
  return text;
}

void clearLastError() { errno = 0; }

int lastErrorNumber() { return errno; }

std::string lastErrorText() { return std::strerror(errno); }

void* currentThreadHandle() {
  return reinterpret_cast<void*>(pthread_self());
}

// --- Threads: thread identity ------------------------------------------------
uint32_t currentThreadId() {
  // The kernel's id is small and unique among live threads; pthread_self is
  // an address and does not fit 32 bits.
  return static_cast<uint32_t>(gettid());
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

// ---------------------------------------------------------------------------
// Log files and module lifetime
// ---------------------------------------------------------------------------

namespace {
bool isFileOrDevice(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }
}  // namespace

std::FILE* openLogFile(const char* utf8Path, LogFileOpening& result) {
  result = LogFileOpening::cannotOpen;
  if (!utf8Path) return nullptr;
  // Not blocking in the open: a FIFO without a reader would hold the caller
  // until one comes. The kind is checked again on the open descriptor, since
  // the path may change in between.
  struct stat status {};
  if (::stat(utf8Path, &status) == 0 && !isFileOrDevice(status.st_mode)) {
    result = LogFileOpening::notAFileOrDevice;
    return nullptr;
  }
  const int descriptor = ::open(utf8Path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  if (::fstat(descriptor, &status) != 0 || !isFileOrDevice(status.st_mode)) {
    ::close(descriptor);
    result = LogFileOpening::notAFileOrDevice;
    return nullptr;
  }
  // Writes may wait again (the log's writer thread does them).
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(descriptor, "a");
  if (!file) {
    ::close(descriptor);
    return nullptr;
  }
  result = LogFileOpening::opened;
  return file;
}

bool pinModuleContaining(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return false;
  // A second reference that is never released, marked not to be deleted:
  // dlclose of the module's own handle then leaves it mapped.
  return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace Core::Platform
