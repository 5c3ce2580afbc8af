// DirectoryStructureEnumerator: a depth-first walk of a directory tree that
// hands out its entries one at a time as status-only BaseFile objects,
// filtered by option bits.
//
// It keeps the stack of directories that leads to the one it is in, each
// with its listing and its place in it. Climbing back up it goes on in the
// parent's kept listing when the directory it leaves is still there; when
// that directory has gone (removed during the walk), it lists the parent
// again and finds its place by the directory's name. Entries of a listing
// are looked at when their turn comes, so one removed meanwhile shows as
// missing. The directory the walk is in is held open, so that the status of
// an entry is read by its name there without the system resolving the
// whole path again. A directory is reported before its contents. A
// symbolic link (or junction) is reported as an entry and never entered, so
// a walk stays inside its tree and ends even when a link points upwards.
//
// Threading: an enumerator is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

class BaseDictionary;
class BaseFile;
class BaseString;
template <class T>
class BaseTypedArray;
namespace Core::Platform {
struct OpenDirectory;
}

/// Option bits of the walk (bit 1 has no meaning).
enum BaseEnumOptions : uint32_t {
  kEnumSkipDotEntries = 2,            ///< "." and ".." are never reported
  kEnumSkipHidden = 4,                ///< hidden entries are neither listed nor reported (nor entered)
  kEnumSkipDirectories = 8,           ///< directories are not reported (their contents are)
  kEnumSkipFiles = 16,                ///< regular files are not reported
  kEnumOnlyFilesAndDirectories = 32,  ///< other entries are not reported (links are entries of their own and are)
};

class DirectoryStructureEnumerator : public BaseObject {
 public:
  static constexpr char className[] = "DirectoryStructureEnumerator";
  /// What the tree operations walk with: skip "." and "..", only files and directories.
  static constexpr uint32_t kTreeOptions = kEnumSkipDotEntries | kEnumOnlyFilesAndDirectories;

  /// Starts at the directory `path` (generic). When it is not a directory,
  /// logs "rootpath is not a directory %S" at Error level and reports nothing.
  ///
  /// Example:
  ///   DirectoryStructureEnumerator* walk = DirectoryStructureEnumerator::enumeratorAtPath(root, 34);
  ///   while (BaseString* path = walk->nextPath()) ...
  DirectoryStructureEnumerator(BaseString* path, uint32_t options);
  /// A new autoreleased enumerator.
  [[nodiscard]] static DirectoryStructureEnumerator* enumeratorAtPath(BaseString* path, uint32_t options);

  /// The next reported entry as a status-only file object (autoreleased), or
  /// null when the walk is over (and on every later call).
  [[nodiscard]] BaseFile* nextFile();
  /// The generic path of nextFile(), or null.
  [[nodiscard]] BaseString* nextPath();

  LiteralString getClass() override;
  ~DirectoryStructureEnumerator() override;

 private:
  /// Moves to the next entry, climbing out of finished directories. On
  /// climbing back, the walk goes on after the finished directory in the
  /// parent's kept listing while that directory still exists. When it has
  /// gone (removed during the walk) the parent is listed again and the place
  /// found by the finished directory's name; the name is gone too, so the
  /// walk goes on at the place the directory held, which is where the
  /// following entries moved up to.
  void incrementItem();
  /// Climbs from the finished current directory to its parent: the parent's
  /// listing and the index of the finished directory in it.
  void climb();
  /// Makes `directory` (whose status-only file is `file`) the current one and lists it.
  void enter(BaseString* directory, BaseFile* file);
  /// Holds the current directory (the last of directoryFiles) open and
  /// makes its entryPrefix.
  void openCurrent();
  /// Lists the current directory as the options say.
  void list();
  /// The status-only file of the entry `name` of the current directory
  /// (autoreleased). `genericPath` receives the generic path it was made
  /// from, or null when that is the file's genericPath().
  BaseFile* entryFile(BaseString* name, BaseString** genericPath);

  BaseRef<BaseTypedArray<BaseString>> directoryStack;
  BaseRef<BaseTypedArray<BaseString>> listing;
  uint32_t itemIndex = 0;
  /// The listing and itemIndex of each directory on the stack below the current one.
  struct UpperDirectory {
    BaseRef<BaseTypedArray<BaseString>> listing;
    uint32_t itemIndex;
  };
  std::vector<UpperDirectory> upperDirectories;
  std::vector<BaseRef<BaseFile>> directoryFiles;  ///< the status-only file of each path on directoryStack
  /// Closes an open directory (Platform::closeDirectory).
  struct CloseDirectory {
    void operator()(Core::Platform::OpenDirectory* directory) const;
  };
  /// The current directory held open: its entries' status is read by name.
  std::unique_ptr<Core::Platform::OpenDirectory, CloseDirectory> currentDirectory;
  /// The OS form of the current directory's path as its entries' paths begin.
  std::string entryPrefix;
  BaseRef<BaseDictionary> excludedNames;
  uint32_t options = 0;
};
