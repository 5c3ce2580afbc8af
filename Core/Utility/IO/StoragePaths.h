// StoragePaths: the process-wide registry of the folders a program keeps its
// data in (home, private, documents, resources, temporary, cache), each known
// under a string key.
//
// A key is either set, or derived from the root folder (key "root_dir") as a
// sub-folder named after the key, created on first use. The temporary folder
// is preset to the system's. A key that could name a place outside the root
// (empty, ".", "..", or holding '/' or '\') derives nothing.
//
// Threading: every operation holds the registry's recursive lock for its
// whole run (the directory creation it triggers included); any thread may
// call them.
#pragma once

#include "Core/Utility/Object/BaseObject.h"

class BaseDictionary;
class BaseString;

namespace Core {
/// @name Keys of the storage paths (each equal to its own name)
/// @{
inline constexpr char kStoragePathHome[] = "sp_path_key_home";
inline constexpr char kStoragePathPrivate[] = "sp_path_key_private";
inline constexpr char kStoragePathDocuments[] = "sp_path_key_documents";
inline constexpr char kStoragePathResources[] = "sp_path_key_resources";
inline constexpr char kStoragePathTemp[] = "sp_path_key_temp";
inline constexpr char kStoragePathCache[] = "sp_path_key_cache";
/// The root below which unset keys are placed.
inline constexpr char kStoragePathRoot[] = "root_dir";
/// @}
}  // namespace Core

class StoragePaths {
 public:
  static constexpr char className[] = "StoragePaths";

  /// The path stored under `key`. Unset: with a root, root/key is stored,
  /// created (with its parents) and returned; without one (or for a key that
  /// is not one safe component) it logs "Path was not set for '%S'" at
  /// Warning level and returns the empty string, storing nothing. Borrowed
  /// from the registry (it lives for the process) or the shared empty string.
  ///
  /// Example:
  ///   StoragePaths::setPathForKey(BaseString::stringWithLiteral("/var/lib/app"), kStoragePathRoot);
  ///   BaseString* cache = StoragePaths::getPathForKey(BaseString::stringWithLiteral(kStoragePathCache));
  [[nodiscard]] static BaseString* getPathForKey(BaseString* key);
  /// Stores `path` under `key` (replacing an older value). When nothing is
  /// at `path` and it has no extension, the directory is created with its
  /// parents; a path with an extension names a file and is not created.
  static void setPathForKey(BaseString* path, BaseString* key);
  /// getPathForKey("sp_path_key_home").
  [[nodiscard]] static BaseString* userHomeDirectory();
  /// setPathForKey(path, "sp_path_key_home").
  static void setUserHomeDirectory(BaseString* path);
  /// The attribute dictionary (BaseFile::attributes) of every regular file
  /// below `rootDirectory` that is not hidden, under its path relative to it
  /// ("sub/file.txt"); a new autoreleased dictionary, empty for an empty or
  /// missing root.
  [[nodiscard]] static BaseDictionary* listRelativeTreeFiles(BaseString* rootDirectory);
};
