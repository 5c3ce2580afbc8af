// StoragePaths: the registry of storage folders (StoragePaths.h).
#include "Core/Utility/IO/StoragePaths.h"

#include <string_view>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/DirectoryStructureEnumerator.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseLocks.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseDictionary.h"

using namespace Core;

namespace {

/// The registry: a lockable dictionary, preset with the temporary folder.
BaseObject* makePaths() {
  // Created with a lock because getPathForKey and setPathForKey hold it across several registry
  // calls.
  BaseDictionary* paths = BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock);
  paths->setObjectForKey(BaseFile::temporaryDirectory(), kStoragePathTemp);
  return paths;
}
// Constant-initialised, so it is ready before any dynamic initialiser runs; makePaths builds the
// dictionary on first use through paths().
constinit LazySlot pathsSlot{nullptr, &makePaths};

BaseDictionary* paths() { return lazySlotInstance<BaseDictionary>(pathsSlot); }

/// A key names one folder below the root only when it is a single component
/// that leads nowhere else.
bool isSafeComponent(BaseString* key) {
  // "Saves" passes, while "", "..", "a/b" and a key with an embedded zero byte are refused.
  const std::string_view text = BaseString::view(key);
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace

// A stored path wins; otherwise root plus key is derived, stored and its folder created. Derived
// paths stay as they are if the root is set again later.
BaseString* StoragePaths::getPathForKey(BaseString* key) {
  BaseDictionary* registry = paths();
  // Held from lookup to insertion, so two threads asking for the same new key cannot both derive
  // it.
  BaseCollectionLock lock(registry);
  if (auto* stored = static_cast<BaseString*>(BaseDictionary::objectForKey(registry, key))) return stored;
  BaseString* root = static_cast<BaseString*>(BaseDictionary::objectForKey(registry, kStoragePathRoot));
  // The check covers only derived paths, as a stored key has already returned. Failure gives an
  // empty string, not null, and stores nothing, so a later call can succeed once the root is set.
  if (!root || !isSafeComponent(key)) {
    BASE_LOG(kBaseLogWarning, "StoragePaths::getPathForKey", "Path was not set for '%S'", key);
    return BaseString::stringWithLiteral("");
  }
  BaseString* path = BaseString::stringByAppendingPathComponent(root, key);
  registry->setObjectForKey(path, key);
  BaseFile::createDirectoryAtPath(path, true);
  return static_cast<BaseString*>(BaseDictionary::objectForKey(registry, key));
}

void StoragePaths::setPathForKey(BaseString* path, BaseString* key) {
  BaseDictionary* registry = paths();
  BaseCollectionLock lock(registry);
  registry->setObjectForKey(path, key);
  // A missing path without an extension is taken for a folder and created; one like "data.pak" is
  // only registered.
  if (path && !BaseFile::fileExistsAtPath(path) && BaseString::length(BaseString::pathExtension(path)) == 0)
    BaseFile::createDirectoryAtPath(path, true);
}

BaseString* StoragePaths::userHomeDirectory() { return getPathForKey(BaseString::stringWithLiteral(kStoragePathHome)); }

void StoragePaths::setUserHomeDirectory(BaseString* path) { setPathForKey(path, BaseString::stringWithLiteral(kStoragePathHome)); }

BaseDictionary* StoragePaths::listRelativeTreeFiles(BaseString* rootDirectory) {
  // Made before the pool below, so draining that pool on return does not release the result.
  BaseDictionary* files = BaseDictionary::dictionary();
  if (BaseString::length(rootDirectory) == 0) return files;
  BaseAutoreleasePool pool;
  // The closing slash keeps relative names free of a leading one: root "/data" gives "/data/", and
  // "/data/a/b.txt" becomes "a/b.txt".
  BaseString* prefix = BaseString::byteAt(rootDirectory, -1) == '/'
                           ? rootDirectory
                           : BaseString::stringByAppendingString(rootDirectory, BaseString::stringWithLiteral("/"));
  DirectoryStructureEnumerator* walk = DirectoryStructureEnumerator::enumeratorAtPath(
      prefix, kEnumSkipHidden | kEnumSkipDirectories | kEnumOnlyFilesAndDirectories);
  while (BaseFile* file = walk->nextFile()) {
    if (!file->isRegularFile()) continue;
    BaseString* path = file->genericPath();
    // A path outside the prefix is kept whole as its key.
    BaseString* relative = BaseString::hasPrefix(path, prefix) ? BaseString::substring(path, BaseString::length(prefix), UINT64_MAX) : path;
    files->setObjectForKey(file->attributes(), relative);
  }
  return files;
}
