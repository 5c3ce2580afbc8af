// DirectoryStructureEnumerator: the depth-first walk (DirectoryStructureEnumerator.h).
#include "Core/Utility/IO/DirectoryStructureEnumerator.h"

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"

using namespace Core;

DirectoryStructureEnumerator::DirectoryStructureEnumerator(BaseString* path, uint32_t options)
    : directoryStack(BaseRef<BaseTypedArray<BaseString>>::adopt(new BaseTypedArray<BaseString>())),
      excludedNames(BaseRef<BaseDictionary>::adopt(new BaseDictionary())),
      options(options) {
  if (options & kEnumSkipDotEntries) {
    excludedNames->setObjectForKey(BaseNull::null(), ".");
    excludedNames->setObjectForKey(BaseNull::null(), "..");
  }
  BaseRef<BaseFile> root = BaseRef<BaseFile>::adopt(new BaseFile(path, kFileModeStat));
  if (!root->isDirectory()) {
    BASE_LOG(kBaseLogError, "DirectoryStructureEnumerator::DirectoryStructureEnumerator", "rootpath is not a directory %S",
             path);
    return;
  }
  enter(path, root.get());
}

DirectoryStructureEnumerator* DirectoryStructureEnumerator::enumeratorAtPath(BaseString* path, uint32_t options) {
  return new (AUTORELEASE) DirectoryStructureEnumerator(path, options);
}

LiteralString DirectoryStructureEnumerator::getClass() { return LiteralString(className); }

DirectoryStructureEnumerator::~DirectoryStructureEnumerator() = default;

void DirectoryStructureEnumerator::CloseDirectory::operator()(Platform::OpenDirectory* directory) const {
  Platform::closeDirectory(directory);
}

void DirectoryStructureEnumerator::openCurrent() {
  currentDirectory.reset(Platform::openDirectory(BaseString::view(directoryFiles.back()->path()).data()));
  // An entry's generic path is the directory's and the name joined with one
  // '/' (none added after a '/' already there); its OS form is the
  // directory's OS form and the name's, joined the same way.
  BaseString* directory =
      BaseTypedArray<BaseString>::objectAtIndex(directoryStack.get(), BaseArray::count(directoryStack.get()) - 1);
  entryPrefix.assign(BaseString::view(BaseFile::genericFileNameToOS(directory)));
  if (BaseString::length(directory) != 0 && BaseString::byteAt(directory, -1) != '/') entryPrefix += '/';
}

void DirectoryStructureEnumerator::list() {
  // A directory that cannot be opened lists as empty.
  std::vector<std::string> listed;
  Platform::listDirectory(currentDirectory.get(), (options & kEnumSkipHidden) != 0, listed);
  listing = BaseRef<BaseTypedArray<BaseString>>::share(BaseFile::namesFromListing(listed));
}

void DirectoryStructureEnumerator::enter(BaseString* directory, BaseFile* file) {
  directoryStack->addObject(directory);
  directoryFiles.push_back(BaseRef<BaseFile>::share(file));
  openCurrent();
  list();
  itemIndex = 0;
}

void DirectoryStructureEnumerator::incrementItem() {
  ++itemIndex;
  while (itemIndex >= BaseArray::count(listing.get())) {
    // The current directory is finished: climb back to its parent.
    if (BaseArray::count(directoryStack.get()) == 1) {
      currentDirectory.reset();
      listing = nullptr;
      directoryStack->removeLastObject();
      directoryFiles.pop_back();
      itemIndex = 0;
      return;
    }
    climb();
  }
}

void DirectoryStructureEnumerator::climb() {
  const BaseRef<BaseFile> finished = std::move(directoryFiles.back());
  directoryFiles.pop_back();
  const uint32_t depth = BaseArray::count(directoryStack.get());
  const BaseRef<BaseString> finishedPath =
      BaseRef<BaseString>::share(BaseTypedArray<BaseString>::objectAtIndex(directoryStack.get(), depth - 1));
  directoryStack->removeLastObject();
  UpperDirectory upper = std::move(upperDirectories.back());
  upperDirectories.pop_back();
  openCurrent();
  // The parent's kept listing still holds the finished directory at its
  // place as long as the directory exists: no need to list the parent again.
  Platform::FileStatus status;
  if (Platform::fileStatus(BaseString::view(finished->path()).data(), &status)) {
    listing = std::move(upper.listing);
    itemIndex = upper.itemIndex + 1;
    return;
  }
  list();
  const int32_t found = BaseArray::indexOfObject(listing.get(), BaseString::lastPathComponent(finishedPath.get(), true));
  if (found >= 0) {
    itemIndex = static_cast<uint32_t>(found) + 1;
    return;
  }
  BASE_LOG(kBaseLogError, "DirectoryStructureEnumerator::_incrementItem", "enumerator could not restore upper item index");
  // The entries after the vanished directory moved up by one: the next one
  // now sits where the directory was.
  itemIndex = upper.itemIndex;
}

BaseFile* DirectoryStructureEnumerator::entryFile(BaseString* name, BaseString** genericPath) {
  // A name the mapping leaves as it is is also the entry's OS name: the
  // entry's OS path is the prefix and the name, and its status is read in
  // the open directory. Any other name takes the general way.
  if (currentDirectory && BaseFile::genericFileNameToOS(name) == name) {
    const size_t prefixLength = entryPrefix.size();
    entryPrefix.append(BaseString::view(name));
    BaseString* entryPath = BaseString::stringWithView(entryPrefix);
    entryPrefix.resize(prefixLength);
    Platform::FileStatus status;
    Platform::entryStatus(currentDirectory.get(), BaseString::view(name).data(), &status);
    *genericPath = nullptr;
    return new (AUTORELEASE) BaseFile(entryPath, status);
  }
  BaseString* directory =
      BaseTypedArray<BaseString>::objectAtIndex(directoryStack.get(), BaseArray::count(directoryStack.get()) - 1);
  // The name joins the directory with exactly one '/' (as the format's %P does).
  *genericPath = BaseString::stringByAppendingPathComponent(directory, name);
  return new (AUTORELEASE) BaseFile(*genericPath, kFileModeQuiet);
}

BaseFile* DirectoryStructureEnumerator::nextFile() {
  for (;;) {
    if (BaseArray::count(directoryStack.get()) == 0 || !listing) return nullptr;
    while (itemIndex >= BaseArray::count(listing.get())) {
      incrementItem();
      if (BaseArray::count(directoryStack.get()) == 0 || !listing) return nullptr;
    }
    BaseString* name = BaseTypedArray<BaseString>::objectAtIndex(listing.get(), itemIndex);
    // An excluded name ("." or "..", the only ones there are) is never
    // entered nor reported: no need to ask the file system about it.
    if (BaseString::byteAt(name, 0) == '.' && BaseDictionary::objectForKey(excludedNames.get(), name)) {
      incrementItem();
      continue;
    }
    BaseString* entryPath = nullptr;
    BaseFile* file = entryFile(name, &entryPath);
    if (file->isDirectory() && !file->isLink() && !file->isDotOrDotDot()) {
      upperDirectories.push_back({std::move(listing), itemIndex});
      enter(entryPath ? entryPath : file->genericPath(), file);
    } else {
      incrementItem();
    }
    if ((options & kEnumSkipFiles) && file->isRegularFile()) continue;
    if ((options & kEnumSkipDirectories) && file->isDirectory()) continue;
    if ((options & kEnumSkipHidden) && file->isHidden()) continue;
    if ((options & kEnumOnlyFilesAndDirectories) && !file->exists() && !file->isLink()) continue;
    return file;
  }
}

BaseString* DirectoryStructureEnumerator::nextPath() {
  BaseFile* file = nextFile();
  return file ? file->genericPath() : nullptr;
}
