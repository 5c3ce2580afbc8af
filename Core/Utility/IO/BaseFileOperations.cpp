// BaseFileOperations: BaseFile's operations on paths and trees and its atomic
// write (declared in BaseFile.h).
//
// Tree walks use DirectoryStructureEnumerator and never follow a link: removal
// removes the link itself, copying leaves it out. The atomic write keeps the
// destination untouched until one rename in its own directory replaces it,
// so a crash or a full disk at any moment leaves either the old file or the
// new one.
#include <string>
#include <string_view>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/DirectoryStructureEnumerator.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"

using namespace Core;
namespace Platform = Core::Platform;

namespace {

const char* cPath(const BaseString* path) { return BaseString::view(path).data(); }

bool isDirectoryAt(const char* path) {
  Platform::FileStatus status;
  return Platform::fileStatus(path, &status) && (status.typeBits & Platform::kFileTypeDirectory);
}

/// A prefix that names no directory of its own: "/" or a drive root "C:/".
bool isRootPrefix(std::string_view prefix) {
  return prefix == "/" || (prefix.size() == 3 && prefix[1] == ':' && prefix[2] == '/');
}

/// Hides a directory just created from an OS path (whose last component is
/// a dot name exactly when the generic one is).
void hideCreated(BaseString* path) { BaseFile::hideIfDotName(BaseFile::OSFileNameToGeneric(path)); }

/// The generic paths of every entry below `path` (links reported, not entered).
BaseArray* entriesBelow(BaseString* path) {
  BaseArray* entries = BaseArray::array();
  DirectoryStructureEnumerator* walk =
      DirectoryStructureEnumerator::enumeratorAtPath(path, DirectoryStructureEnumerator::kTreeOptions);
  while (BaseString* entry = walk->nextPath()) entries->addObject(entry);
  return entries;
}

/// True when `inner` (OS form) is `outer` or lies below it: inner itself or
/// one of its ancestors (the current directory for a relative path) is the
/// same entry as `outer`.
bool isSameOrInside(BaseString* inner, BaseString* outer) {
  std::string prefix(BaseString::view(inner));
  for (;;) {
    if (!prefix.empty() && Platform::isSameFile(prefix.c_str(), cPath(outer))) return true;
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return prefix != "." && Platform::isSameFile(".", cPath(outer));
    if (slash == 0) {
      if (prefix == "/") return false;
      prefix = "/";
    } else {
      prefix.resize(slash);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

bool BaseFile::createDirectoryAtPath(BaseString* path, bool intermediates) {
  BaseString* converted = osPathOf(path);
  Platform::clearLastError();
  if (Platform::createDirectory(cPath(converted))) {
    hideCreated(converted);
    return true;
  }
  if (!intermediates || Platform::lastErrorWasExisting()) return isDirectoryAt(cPath(converted));
  const std::string_view text = BaseString::view(converted);
  std::string prefix;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = text.find('/', start);
    prefix.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    prefix += '/';
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (isRootPrefix(prefix)) continue;
    Platform::clearLastError();
    if (Platform::createDirectory(prefix.c_str())) {
      hideCreated(BaseString::stringWithView(prefix));
    } else if (!Platform::lastErrorWasExisting()) {
      BASE_LOG(kBaseLogError, "BaseFile::createDirectoryAtPath", "%S failed %s", converted, Platform::lastErrorText());
      break;
    }
  }
  return isDirectoryAt(cPath(converted));
}

bool BaseFile::removePath(BaseString* path, uint32_t flags) {
  BaseRef<BaseFile> file = BaseRef<BaseFile>::adopt(new BaseFile(path, kFileModeQuiet));
  if (!file->exists() && !file->isLink()) return false;
  const char* target = cPath(file->path());
  bool removed;
  if (file->isLink()) {
    removed = Platform::removeLink(target);
  } else if (file->isDirectory()) {
    if (flags & kRemoveRecursive) removeDirectoryContents(path);
    removed = Platform::removeDirectory(target);
  } else {
    removed = Platform::removeFile(target);
  }
  if (flags & kRemoveEmptyParents) {
    BaseString* parent = BaseString::stringByDeletingLastPathComponent(file->path());
    while (BaseString::length(parent) > 0 && Platform::removeDirectory(cPath(parent)))
      parent = BaseString::stringByDeletingLastPathComponent(parent);
  }
  return removed;
}

bool BaseFile::removeDirectoryContents(BaseString* path) {
  BaseAutoreleasePool pool;
  BaseArray* entries = entriesBelow(path);
  // Descending order puts every entry before the directory that holds it.
  entries->sortUsingFunction([](BaseObject* a, BaseObject* b, void*) { return b->compare(a); });
  bool all = true;
  for (BaseObject* entry : BaseArray::enumerate(entries)) all = removePath(static_cast<BaseString*>(entry), 0) && all;
  return all;
}

// ---------------------------------------------------------------------------
// Copying and moving
// ---------------------------------------------------------------------------

bool BaseFile::copyToPathReportingTouch(BaseString* destination, bool* touched) {
  *touched = false;
  if (!isRegularFile()) return false;
  BaseString* target = osPathOf(destination);
  if (Platform::isSameFile(cPath(path_.get()), cPath(target))) {
    BASE_LOG(kBaseLogError, "BaseFile::copyToPath", "'%S' and '%S' are the same file", path_.get(), target);
    return false;
  }
  BaseRef<BaseFile> copy = BaseRef<BaseFile>::adopt(new BaseFile(destination, kFileModeTruncate));
  if (!copy->isRegularFile()) return false;
  *touched = true;
  if (!copy->openForReading(false)) return false;
  const bool appended = copy->appendContentOfFile(this, 0);
  return copy->close() && appended;
}

bool BaseFile::copyToPath(BaseString* destination) {
  bool touched = false;
  return copyToPathReportingTouch(destination, &touched);
}

bool BaseFile::copyPath(BaseString* from, BaseString* to) {
  BaseRef<BaseFile> source = BaseRef<BaseFile>::adopt(new BaseFile(from, kFileModeQuiet));
  if (source->isDirectory()) return copyDirectory(from, to);
  bool touched = false;
  const bool copied = source->copyToPathReportingTouch(to, &touched);
  if (!copied && touched) removePath(to, 0);
  return copied;
}

bool BaseFile::copyDirectory(BaseString* from, BaseString* to) {
  BaseAutoreleasePool pool;
  BaseString* fromOS = osPathOf(from);
  BaseString* toOS = osPathOf(to);
  if (isDirectoryAt(cPath(fromOS)) && isSameOrInside(toOS, fromOS)) {
    BASE_LOG(kBaseLogError, "BaseFile::copyDirectory", "'%S' lies inside '%S'", toOS, fromOS);
    return false;
  }
  createDirectoryAtPath(to, true);
  if (!isDirectoryAt(cPath(fromOS)) || !isDirectoryAt(cPath(toOS))) return false;
  // Entries come as "from" + "/" + relative path in OS form.
  const uint64_t prefixLength = BaseString::length(fromOS) + (BaseString::byteAt(fromOS, -1) == '/' ? 0 : 1);
  bool all = true;
  DirectoryStructureEnumerator* walk =
      DirectoryStructureEnumerator::enumeratorAtPath(from, DirectoryStructureEnumerator::kTreeOptions);
  while (BaseFile* entry = walk->nextFile()) {
    if (entry->isLink()) continue;  // links are left out of a copy
    BaseString* relative = OSFileNameToGeneric(BaseString::substring(entry->path(), prefixLength, UINT64_MAX));
    BaseString* destination = BaseString::stringByAppendingPathComponent(to, relative);
    if (entry->isDirectory()) {
      BaseString* created = osPathOf(destination);
      Platform::clearLastError();
      if (Platform::createDirectory(cPath(created)))
        hideCreated(created);
      else
        all = isDirectoryAt(cPath(created)) && all;
    } else {
      all = copyPath(entry->genericPath(), destination) && all;
    }
  }
  return all;
}

bool BaseFile::movePath(BaseString* from, BaseString* to) {
  BaseString* fromOS = osPathOf(from);
  BaseString* toOS = osPathOf(to);
  Platform::clearLastError();
  bool moved = Platform::renamePath(cPath(fromOS), cPath(toOS));
  if (!moved) {
    const std::string renameError = Platform::lastErrorText();
    BaseRef<BaseFile> source = BaseRef<BaseFile>::adopt(new BaseFile(from, kFileModeQuiet));
    // Copy only what exists, and remove the source only once its copy is whole.
    if (source->exists() && copyPath(from, to)) {
      moved = true;
      removePath(from, 0);
    }
    if (!moved) BASE_LOG(kBaseLogError, "BaseFile::movePath", "%S -> %S: %s", fromOS, toOS, renameError);
  }
  hideIfDotName(to);
  return moved;
}

// ---------------------------------------------------------------------------
// Atomic writes
// ---------------------------------------------------------------------------

bool BaseFile::openForAtomicWrite(bool resumable) {
  if (atomicPath_) abortAtomicWrite();
  closeStream();
  resumable_ = resumable;
  // ".name.ext.temp" beside the destination: in its directory, or in the
  // current one for a bare name.
  const std::string_view destination = BaseString::view(path_.get());
  const size_t slash = destination.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view() : destination.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
  std::string temporary(directory);
  temporary.append(".").append(name).append(resumable ? ".partial" : ".temp");
  atomicPath_ = BaseRef<BaseString>::share(BaseString::stringWithView(temporary));
  // Only a resumable write asks whether its temporary file is there already;
  // a new one is known without asking: an empty regular file made now.
  status_ = Platform::FileStatus{};
  if (resumable) Platform::fileStatus(temporary.c_str(), &status_);
  const bool resume = resumable && isRegularFile();
  writeFailed_ = false;
  if (!attachStream(Platform::openFile(temporary.c_str(), resume ? "rb+" : "wb+"), true)) {
    atomicPath_ = nullptr;
    refreshStatus();
    return false;
  }
  if (!resume) {
    const auto created = static_cast<int64_t>(Platform::timeOfDaySeconds());
    status_.typeBits = Platform::kFileTypeRegular;
    status_.accessTime = status_.modificationTime = status_.creationTime = created;
  }
  // The temporary file is not hidden although its name starts with '.': the
  // rename carries the attribute over, and the destination is hidden (or
  // not) by its own name at the commit.
  return true;
}

bool BaseFile::commitAtomicWrite() {
  if (!atomicPath_) {
    BASE_LOG(kBaseLogWarning, "BaseFile::commitAtomicWrite", "tried to commit a non atomic file");
    return false;
  }
  const bool flushed = std::fflush(stream_) == 0;
  const bool closed = closeStream();
  bool committed = false;
  if (flushed && closed && !writeFailed_) {
    committed = Platform::renamePath(cPath(atomicPath_.get()), cPath(path_.get()));
    if (committed)
      hideCreated(path_.get());
    else
      BASE_LOG(kBaseLogWarning, "BaseFile::commitAtomicWrite", "Unable to move atomic file to final destination");
  }
  // What did not become the destination is discarded, unless a resumable
  // transfer keeps it to continue later.
  if (!committed && !resumable_) Platform::removeFile(cPath(atomicPath_.get()));
  atomicPath_ = nullptr;
  // After the rename the status held is the new destination's (the same
  // entry; its size is measured again when asked). Otherwise it is the old one's.
  if (!committed) refreshStatus();
  return committed;
}

bool BaseFile::abortAtomicWrite() {
  if (!atomicPath_) return false;
  closeStream();
  const bool discarded = resumable_ || Platform::removeFile(cPath(atomicPath_.get()));
  atomicPath_ = nullptr;
  refreshStatus();
  return discarded;
}
