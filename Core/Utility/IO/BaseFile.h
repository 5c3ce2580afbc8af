// BaseFile: the library's handle on one entry of the file system (a regular
// file or a directory), a stream over a file's bytes, and the operations on
// paths and trees: creating directories, removing, copying, moving, and
// writing a file atomically through a temporary file beside it.
//
// Paths are generic: '/' is the only separator (a '\' counts as one too).
// Before a path reaches the system every component is made safe for the
// Windows file system by a reversible mapping (genericFileNameToOS): device
// names, forbidden bytes and a trailing space or '.' are moved into the
// private-use range U+F000..U+F07F; names read back are mapped back
// (OSFileNameToGeneric). The same mapping runs on every platform, so a tree
// written on Linux reads the same on Windows.
//
// BaseFile.cpp holds the entry, its status and the stream; BaseFileOperations.cpp
// the tree operations and the atomic write. Tree walks never enter a
// symbolic link (or junction): a link is an entry of its own.
//
// Failures are reported by result and log line; nothing throws.
// Threading: a file object is used by one thread at a time. The reserved-name
// table and the temporary folder are made once, on first use, and read-only
// afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Platform/Platform.h"

class BaseDictionary;
class BaseMutableBuffer;
class BaseString;
template <class T>
class BaseTypedArray;

/// What the constructor does after reading the entry's status. Any other
/// value behaves as kFileModeQuiet.
enum BaseFileMode : uint32_t {
  kFileModeStat = 0,       ///< nothing more; a missing entry logs a warning
  kFileModeEnsure = 1,     ///< creates an empty file when the entry is missing
  kFileModeTruncate = 2,   ///< creates the file, or truncates it to empty
  kFileModeQuiet = 3,      ///< nothing more, no messages
  kFileModeRead = 4,       ///< as kFileModeStat, then opens the file read-only
  kFileModeReadWrite = 5,  ///< creates or truncates, then opens for reading and writing
  kFileModeAppend = 6,     ///< creates when missing, opens for reading and writing at its end
};

/// Flags of BaseFile::removePath.
enum BaseRemoveFlags : uint32_t {
  kRemoveRecursive = 1,     ///< a directory's contents are removed first
  kRemoveEmptyParents = 2,  ///< then the parents upwards, until one removal fails
};

namespace Core {
/// @name Keys and type values of a file's attribute dictionary
/// @{
inline constexpr char kFileAttributeName[] = "fa_name";       ///< last component, generic
inline constexpr char kFileAttributeType[] = "fa_type";       ///< one of the kFileType texts
inline constexpr char kFileAttributeSize[] = "fa_size";       ///< integer, 0 unless a regular file
inline constexpr char kFileAttributeCreation[] = "fa_cdate";  ///< BaseDate
inline constexpr char kFileAttributeModification[] = "fa_mdate";
inline constexpr char kFileAttributeAccess[] = "fa_adate";
inline constexpr char kFileAttributeTransferOffset[] = "fa_to";  ///< when above 0
inline constexpr char kFileAttributeResumable[] = "fa_res";      ///< boolean true when resumable
inline constexpr char kFileAttributeContext[] = "fa_ctx";        ///< the caller's context object
inline constexpr char kFileTypeRegular[] = "ft_reg";
inline constexpr char kFileTypeDirectory[] = "ft_dir";
inline constexpr char kFileTypeSpecial[] = "ft_spc";  ///< special, or missing
inline constexpr char kFileTypeLink[] = "ft_lnk";     ///< defined; never produced
/// @}
}  // namespace Core

class BaseFile : public IOAbstract {
 public:
  static constexpr char className[] = "BaseFile";
  /// Size of the chunks appendContentOfFile copies.
  static constexpr uint64_t kCopyChunkSize = 8192;
  /// Size of the buffer of a stream open for writing: several chunks go to
  /// the system in one call.
  static constexpr size_t kStreamBufferSize = 65536;

  /// @name Construction
  /// @{
  /// `path` (generic) becomes genericFileNameToOS(path) without one trailing
  /// '/' ("/" and a drive root such as C:/ keep theirs); the status is read;
  /// then `mode`'s step runs (see BaseFileMode). A created file is made with
  /// "wb+", closed, hidden when its name starts with '.', and its status read
  /// again. A null path counts as empty.
  ///
  /// Example:
  ///   BaseRef<BaseFile> file = BaseRef<BaseFile>::adopt(new BaseFile("data/log.txt"_S, kFileModeAppend));
  ///   file->writeString("line\n"_S);
  ///   file->close();
  BaseFile(BaseString* path, BaseFileMode mode);
  /// @}

  /// @name Paths (static; results autoreleased or the argument itself)
  /// @{
  /// The generic-to-OS conversion: '\' becomes '/', a first component of two
  /// characters ending in ':' (a drive) stays, every other component goes
  /// through the component rule. Itself when nothing changes; null for null.
  /// The component rule marks, in the component's UTF-8 bytes: the third byte
  /// when the part before the first '.' is a device name (con, prn, aux,
  /// nul, com0-9, lpt0-9, in any case); every byte 0x00-0x1F and \ : * ? " < > |;
  /// a trailing space; a trailing '.' (except in "." and ".."). Each marked
  /// byte c becomes U+F000 + c.
  [[nodiscard]] static BaseString* genericFileNameToOS(BaseString* path);
  /// The reverse mapping, component by component: U+F000..U+F07F become the
  /// byte they stand for, but only where the decoded component encodes back
  /// to exactly the text given and contains no '/', '\' or NUL; any other
  /// component stays as it is. So a listed name never turns into a separator
  /// or "..", and every name Core wrote comes back. Itself when nothing
  /// changes; null for null.
  [[nodiscard]] static BaseString* OSFileNameToGeneric(BaseString* name);
  /// The system's temporary folder, '/'-separated, with a trailing '/'.
  /// Made once (borrowed: it lives for the process).
  [[nodiscard]] static BaseString* temporaryDirectory();
  /// Gives the entry the file system's hidden attribute when the last
  /// component of generic `path` starts with '.' (a trailing '/' is ignored,
  /// so a/.cache/ marks .cache). On Windows it replaces the other attributes;
  /// on POSIX the dot itself hides and nothing is done.
  static void hideIfDotName(BaseString* path);
  /// exists() of a status-only file object for `path`.
  [[nodiscard]] static bool fileExistsAtPath(BaseString* path);
  /// @}

  /// @name Status (as read at construction, refreshed where said)
  /// @{
  /// The path in OS form (borrowed).
  [[nodiscard]] BaseString* path() const { return path_.get(); }
  /// OSFileNameToGeneric of path(); autoreleased or borrowed.
  [[nodiscard]] BaseString* genericPath() const;
  [[nodiscard]] bool exists() const { return (status_.typeBits & (Core::Platform::kFileTypeDirectory | Core::Platform::kFileTypeRegular)) != 0; }
  [[nodiscard]] bool isDirectory() const { return (status_.typeBits & Core::Platform::kFileTypeDirectory) != 0; }
  [[nodiscard]] bool isRegularFile() const { return (status_.typeBits & Core::Platform::kFileTypeRegular) != 0; }
  /// The entry itself is a symbolic link or junction (its type is the
  /// target's; a dangling link has none and does not exist()).
  [[nodiscard]] bool isLink() const { return status_.isLink; }
  /// The last component starts with '.', or the file system marks it hidden.
  [[nodiscard]] bool isHidden() const;
  /// A directory whose name, mapped back, is "." or "..".
  [[nodiscard]] bool isDotOrDotDot() const;
  /// The status record (tests and the tree operations).
  [[nodiscard]] const Core::Platform::FileStatus& status() const { return status_; }
  /// The entry names of this directory, mapped back, in the system's order;
  /// "." and ".." included unless `skipHidden`, which also leaves out the
  /// entries the system hides (POSIX: names starting with '.'). A new
  /// autoreleased array; empty when this is not a directory or cannot be listed.
  [[nodiscard]] BaseTypedArray<BaseString>* contentsOfDirectory(bool skipHidden) const;
  /// A new autoreleased attribute dictionary: "fa_name", "fa_type",
  /// "fa_size", "fa_cdate", "fa_mdate", "fa_adate", and "fa_to", "fa_res",
  /// "fa_ctx" when they apply (Core::kFileAttribute...).
  [[nodiscard]] BaseDictionary* attributes();
  /// @}

  /// @name Caller's values reported in the attributes
  /// @{
  void setContext(BaseObject* context) { context_ = BaseRef<BaseObject>::share(context); }
  [[nodiscard]] BaseObject* context() const { return context_.get(); }
  void setTransferOffset(int64_t offset) { transferOffset_ = offset; }
  [[nodiscard]] int64_t transferOffset() const { return transferOffset_; }
  [[nodiscard]] bool isResumable() const { return resumable_; }
  /// Announces the file as resumable in its attributes ("fa_res"), as a
  /// sender does whose receiver may continue a broken transfer.
  void setResumable(bool resumable) { resumable_ = resumable; }
  /// @}

  /// @name Opening and closing
  /// @{
  /// True when a stream is open already. False unless the entry is a regular
  /// file; else opens it with "rb" (`readOnly`) or "rb+" and says whether
  /// that worked.
  bool openForReading(bool readOnly);
  /// Commits a pending atomic write (and returns its result), or flushes and
  /// closes an open stream (true when both worked). The stream is forgotten
  /// in every case, so a second close does nothing and returns true.
  bool close();
  /// True while a stream is open (atomic or not).
  [[nodiscard]] bool isOpen() const { return stream_ != nullptr; }
  /// @}

  /// @name Virtual operations of BaseObject
  /// @{
  LiteralString getClass() override;
  /// The attribute dictionary: a file is encoded as its attributes.
  BaseObject* encodingReplacement() override;
  /// Abandons a pending atomic write (abortAtomicWrite) and closes an open stream.
  ~BaseFile() override;
  /// @}

  /// @name Stream operations (64-bit positions)
  /// @{
  /// At position 0 a UTF-8 byte order mark (EF BB BF) is skipped first. False
  /// when no stream is open or nothing was read.
  bool readBytes(void* bytes, uint64_t& length) override;
  /// True when every byte was written; forgets the size in the status. A
  /// failed write also fails the commit of an atomic write.
  bool writeBytes(const void* bytes, uint64_t count) override;
  /// False when no stream is open or the flush failed.
  bool flush() override;
  /// A relative seek forward; false when no stream is open or it failed.
  bool skipBytes(uint64_t count) override;
  /// The position, or -1 (no stream, or an error).
  int64_t offset() override;
  /// True without a stream (nothing to move). Otherwise seeks; a failure
  /// logs "setOffset failed %s" at Error level and returns false.
  bool setOffset(uint64_t position) override;
  /// 0 unless a regular file; the status size, or the size measured by
  /// seeking when that is 0 (the status is read again without a stream).
  int64_t length() override;
  /// @}

  /// @name Chunks, content and times
  /// @{
  /// Reads up to `count` bytes into the file's own buffer (no byte order mark
  /// dropped) and points `*bytes` at them; returns how many (0 at the end,
  /// logging "End of file" at Info level, or on an error, logging "File
  /// error" at Warning level). The bytes stay valid until the next call.
  /// Without a stream `*bytes` is null and the result 0.
  uint64_t getNextBytes(const uint8_t** bytes, uint64_t count);
  /// Appends the content of `other` from `startOffset` on to this file's
  /// stream, in chunks of 8192 bytes, then closes `other`. True only when
  /// `other` opened, every chunk was read and written, and all its bytes from
  /// the offset arrived. A missing `other` logs "other file do not exists".
  bool appendContentOfFile(BaseFile* other, uint64_t startOffset);
  /// Sets the access and modification times from "fa_adate" and "fa_mdate"
  /// (whole seconds, rounded down), in one call. Logs at Warning level when
  /// the system refuses, at Info level (changing nothing) when a date is
  /// missing. True when the times were set.
  bool setFileDatesFromAttributes(BaseDictionary* attributes);
  /// @}

  /// @name Directories and trees (static; generic paths)
  /// @{
  /// Creates the directory, with `intermediates` also the missing ones above
  /// it. True only when a directory exists there afterwards (a regular file
  /// of that name gives false). A failure other than an existing entry logs
  /// "%S failed %s" at Error level.
  static bool createDirectoryAtPath(BaseString* path, bool intermediates);
  /// Removes the entry: a link itself, a directory (after its contents with
  /// kRemoveRecursive), or a file. False when nothing is there or the
  /// removal failed. kRemoveEmptyParents then removes the parents upwards
  /// until one removal fails (without changing the result).
  static bool removePath(BaseString* path, uint32_t flags);
  /// Removes everything below the directory, deepest first; links are
  /// removed, never followed. True when every removal worked.
  static bool removeDirectoryContents(BaseString* path);
  /// Copies a file: `from` is copied with copyToPath, and a destination this
  /// call created or truncated is removed again when the copy failed; a
  /// directory goes to copyDirectory.
  static bool copyPath(BaseString* from, BaseString* to);
  /// Copies a tree: creates `to`, then every directory and file below
  /// `from` (links are skipped). False when either is no directory
  /// afterwards, when `to` is `from` or lies inside it (logged), or when a
  /// step failed.
  static bool copyDirectory(BaseString* from, BaseString* to);
  /// Renames `from` to `to` (replacing a file there). When that fails and
  /// `from` exists, copies it and removes the source only after a copy that
  /// worked (a directory only when empty). A failure logs "%S -> %S: %s".
  static bool movePath(BaseString* from, BaseString* to);
  /// @}

  /// @name Copying this file
  /// @{
  /// False unless this is a regular file, or when `destination` is this very
  /// file (logged). Otherwise creates or truncates the destination and
  /// appends this file's content to it; true when all of it arrived and the
  /// destination closed without error.
  bool copyToPath(BaseString* destination);
  /// @}

  /// @name Atomic writes (on a file object made for the destination)
  /// The bytes go to ".name.ext.temp" (".name.ext.partial" when resumable)
  /// beside the destination, which stays untouched until the commit replaces
  /// it in one rename. A write that fails, or a failed flush or close, makes
  /// the commit fail and keeps the old file.
  ///
  /// Example:
  ///   BaseRef<BaseFile> file = BaseRef<BaseFile>::adopt(new BaseFile("settings.json"_S, kFileModeQuiet));
  ///   if (file->openForAtomicWrite(false) && file->writeString(text)) ok = file->close();
  /// @{
  /// Opens the temporary file ("rb+" for a resumable one that exists, so a
  /// transfer continues where it stopped: position it with setOffset;
  /// otherwise "wb+"); its status becomes this object's. A pending atomic
  /// write is abandoned first, an open stream closed. True when it opened.
  bool openForAtomicWrite(bool resumable);
  /// Flushes and closes the temporary file and renames it onto the
  /// destination. False, with the old file kept, when nothing is pending
  /// (logs "tried to commit a non atomic file"), when a write, the flush or
  /// the close failed (the temporary file is discarded unless resumable), or
  /// when the rename failed (logs "Unable to move atomic file to final
  /// destination"). The status is the destination's afterwards.
  bool commitAtomicWrite();
  /// Closes the temporary file and removes it, unless resumable (then it
  /// stays for a later resume and the result is true). False when nothing
  /// is pending or the removal failed.
  bool abortAtomicWrite();
  /// The temporary file of the pending atomic write, or null (borrowed).
  [[nodiscard]] BaseString* atomicPath() const { return atomicPath_.get(); }
  /// @}

 private:
  friend class DirectoryStructureEnumerator;
  /// A status-only object for an entry whose status a walk has read
  /// already; `osPath` is in OS form without a trailing '/'.
  BaseFile(BaseString* osPath, const Core::Platform::FileStatus& status);
  /// The names a directory listing gave, mapped back: a new autoreleased array.
  [[nodiscard]] static BaseTypedArray<BaseString>* namesFromListing(const std::vector<std::string>& listed);
  /// The OS form of a generic path without its trailing '/'s ("dir//" names
  /// the directory "dir"; "/" and a drive root "C:/" stay whole).
  [[nodiscard]] static BaseString* osPathOf(BaseString* path);

  /// Reads the status of `path_` again; false when the system had none.
  bool refreshStatus();
  /// Creates or truncates `path_` ("wb+"), hides a dot name, reads the status.
  void createOrTruncate();
  /// Makes `stream` (just opened, or null) this object's stream; one opened
  /// for writing gets the object's own larger buffer. Whether it is open.
  bool attachStream(std::FILE* stream, bool forWriting);
  /// Closes the stream without committing; the result of fclose.
  bool closeStream();
  /// Before a read that follows a write (or the other way round) the C
  /// library asks for a seek; this makes it.
  void switchDirection(bool toWriting);
  /// copyToPath, telling whether the destination was created or truncated.
  bool copyToPathReportingTouch(BaseString* destination, bool* touched);

  BaseRef<BaseString> path_;        ///< OS form, no trailing '/'
  BaseRef<BaseString> atomicPath_;  ///< OS form, while an atomic write is pending
  Core::Platform::FileStatus status_;
  std::FILE* stream_ = nullptr;
  BaseRef<BaseMutableBuffer> readBuffer_;
  BaseRef<BaseObject> context_;
  bool resumable_ = false;
  bool writeFailed_ = false;  ///< a write failed since the atomic write began
  /// What the stream did last since it was opened: a switch between reading
  /// and writing needs a seek, the first operation none.
  enum class StreamDirection : uint8_t { none, reading, writing };
  StreamDirection direction_ = StreamDirection::none;
  /// The stream's buffer, made on the first open and kept for later ones.
  std::unique_ptr<char[]> streamBuffer_;
  bool pastStart_ = false;  ///< the position is known to be above 0 (no byte order mark to look for)
  int64_t transferOffset_ = 0;
};
