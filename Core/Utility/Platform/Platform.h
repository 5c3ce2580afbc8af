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
#include <vector>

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

/// @name File system
/// Paths are UTF-8 in the operating system's own form (Core's generic paths
/// after BaseFile::genericFileNameToOS); Windows receives them as UTF-16.
/// Every function that fails leaves the reason in the error number that
/// lastErrorNumber reports and lastErrorText spells.
/// @{
/// The type bits of FileStatus, as the C library spells them.
inline constexpr uint32_t kFileTypeDirectory = 0x4000;
inline constexpr uint32_t kFileTypeRegular = 0x8000;

/// What the file system says of one entry. All zero for an entry it did not
/// describe. Times are whole seconds since 1970-01-01 UTC.
struct FileStatus {
  uint32_t typeBits = 0;  ///< kFileTypeDirectory or kFileTypeRegular (of a link's target), else 0
  uint64_t size = 0;      ///< bytes of a regular file
  int64_t accessTime = 0;
  int64_t modificationTime = 0;
  int64_t creationTime = 0;  ///< creation where the system keeps it, else the last status change
  bool isLink = false;       ///< the entry itself is a symbolic link or junction
  bool isHidden = false;     ///< the file system's hidden attribute (never set on POSIX)
};

/// Fills `status` for the entry at `path`. A link is described by its
/// target's type and size with isLink set; a link whose target is missing
/// has isLink set and no type bits. False (and `status` all zero) when
/// there is no entry.
bool fileStatus(const char* path, FileStatus* status);
/// True when both paths name the same entry (device and inode; on Windows
/// the volume and file index); false when either is missing.
[[nodiscard]] bool isSameFile(const char* pathA, const char* pathB);
/// Opens a C stream with a C mode ("rb", "rb+", "wb+"); null on failure.
/// Binary on every platform.
[[nodiscard]] std::FILE* openFile(const char* path, const char* mode);
/// 64-bit seek (SEEK_SET, SEEK_CUR, SEEK_END) and position of a C stream;
/// the position is -1 on error.
bool seekFile(std::FILE* file, int64_t offset, int origin);
[[nodiscard]] int64_t filePosition(std::FILE* file);
/// Creates one directory. False when it failed; then lastErrorWasExisting
/// tells whether the reason was an existing entry.
bool createDirectory(const char* path);
/// True when the last failure was "an entry of that name exists".
[[nodiscard]] bool lastErrorWasExisting();
/// Removes an empty directory.
bool removeDirectory(const char* path);
/// Removes a file.
bool removeFile(const char* path);
/// Removes a symbolic link or junction itself, never what it points to.
bool removeLink(const char* path);
/// Renames `from` to `to` in one step, replacing an existing file at `to`
/// (POSIX rename; MoveFileExW with MOVEFILE_REPLACE_EXISTING). Never copies:
/// a move to another file system fails.
bool renamePath(const char* from, const char* to);
/// Sets the access and modification times in one call.
bool setFileTimes(const char* path, int64_t accessTime, int64_t modificationTime);
/// Gives the entry the file system's hidden attribute; on Windows it
/// replaces the entry's other attributes. Nothing on POSIX, where a name
/// starting with '.' is what hides it.
void setHidden(const char* path);
/// Appends the names of the entries of directory `path` ("." and ".."
/// included) to `names` in the order the system lists them. With
/// `skipHidden`, "." and "..", and the entries the system hides (POSIX:
/// names starting with '.'), are left out. False when it cannot be listed.
bool listDirectory(const char* path, bool skipHidden, std::vector<std::string>& names);
/// The operating system's temporary folder with '/' separators and a
/// trailing '/'.
[[nodiscard]] std::string temporaryDirectory();
/// Clears the error number, and the number and its text of the last failure.
void clearLastError();
[[nodiscard]] int lastErrorNumber();
[[nodiscard]] std::string lastErrorText();
/// @}

/// @name File system: open directories
/// A directory held open while a walk is in it, so that the status of its
/// entries is read by name without the system resolving the directory's
/// whole path again for each one (Windows keeps the path and resolves it).
/// @{
struct OpenDirectory;
/// Opens the directory at `path`; null when it cannot be opened (the error
/// number tells why). Closed with closeDirectory.
[[nodiscard]] OpenDirectory* openDirectory(const char* path);
/// listDirectory of the open directory: every entry from the first, each
/// time it is called.
bool listDirectory(OpenDirectory* directory, bool skipHidden, std::vector<std::string>& names);
/// fileStatus of the entry `name` (one component) of the open directory.
bool entryStatus(OpenDirectory* directory, const char* name, FileStatus* status);
/// Closes a directory from openDirectory; null is ignored.
void closeDirectory(OpenDirectory* directory);
/// @}

/// @name Threads
/// @{
/// An opaque handle naming the calling thread (stable for its life).
[[nodiscard]] void* currentThreadHandle();
/// The calling thread's numeric id, unique among the process's running
/// threads and never 0 (the kernel's thread id; Windows' thread id). The
/// thread registry of Threads/BaseThread.h is keyed by it.
[[nodiscard]] uint32_t currentThreadId();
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

/// @name Log files and module lifetime
/// @{
/// What openLogFile found.
enum class LogFileOpening { opened, cannotOpen, notAFileOrDevice };
/// Opens a file for appending (created when missing) from a UTF-8 path,
/// binary, without waiting: a named pipe without a reader does not block the
/// caller. Only a regular file or a character device (a terminal, the null
/// device) is accepted; anything else is closed again and refused. Null on
/// failure, with the reason in `result`. The caller closes it with fclose.
[[nodiscard]] std::FILE* openLogFile(const char* utf8Path, LogFileOpening& result);
/// Keeps the loaded module (shared library, DLL or the program) that holds
/// `address` in memory until the process ends, whatever unloads it later:
/// for a thread that may still return into the module's code after its
/// owner has let it go. False when the module cannot be found or pinned.
bool pinModuleContaining(const void* address);
/// @}

/// The readable name of a class as the run-time type information knows it
/// ("BaseMutableString", "Foo::Bar"), demangled where the platform mangles.
[[nodiscard]] std::string typeName(const std::type_info& type);

}  // namespace Core::Platform
