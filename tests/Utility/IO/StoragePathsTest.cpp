// Tests of StoragePaths: the preset temporary folder, the warning for an
// unset key, folders derived from the root and made on first use, keys that
// would lead outside the root, setPathForKey's creation rule, the listing of
// a tree's visible files, and callers on several threads at once.
//
// The registry is process-wide and keeps what it is given: each test uses
// keys of its own, and forgets the keys it had derived from a root when it
// ends, so a repeated run derives (and makes) them again in its fresh folder.
#include "Core/Utility/IO/StoragePaths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/IO/FileTestSupport.h"

using namespace Core;
using TestSupport::textOf;

namespace {

BaseString* S(std::string_view text) { return BaseString::stringWithView(text); }

class StoragePathsTest : public TestSupport::FolderTest {
 protected:
  void TearDown() override {
    for (const std::string& key : derivedKeys) StoragePaths::setPathForKey(nullptr, S(key));
    FolderTest::TearDown();
  }
  /// A key this test lets the registry derive below the root.
  BaseString* derived(std::string_view key) {
    derivedKeys.emplace_back(key);
    return S(key);
  }

 private:
  std::vector<std::string> derivedKeys;
};

TEST_F(StoragePathsTest, TheTemporaryFolderIsPreset) {
  const std::string temporary = textOf(StoragePaths::getPathForKey(S(kStoragePathTemp)));
  EXPECT_EQ(temporary, textOf(BaseFile::temporaryDirectory()));
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(temporary.back(), '/');
  EXPECT_EQ(temporary.find('\\'), std::string::npos);
  EXPECT_TRUE(BaseFile::fileExistsAtPath(S(temporary)));
}

TEST_F(StoragePathsTest, AnUnsetKeyWithoutARootWarnsEveryTime) {
  if (BaseString::length(StoragePaths::getPathForKey(S(kStoragePathRoot))) > 0)
    GTEST_SKIP() << "another test of this program has set the root";
  TestSupport::LogCapture log;
  EXPECT_EQ(textOf(StoragePaths::getPathForKey(S(kStoragePathCache))), "");
  EXPECT_EQ(textOf(StoragePaths::getPathForKey(S(kStoragePathCache))), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "StoragePaths::getPathForKey: Path was not set for 'sp_path_key_cache'"));
}

TEST_F(StoragePathsTest, KeysBelowTheRootAreMadeOnFirstUse) {
  StoragePaths::setPathForKey(at("root"), S(kStoragePathRoot));
  EXPECT_TRUE(present("root"));
  BaseString* first = StoragePaths::getPathForKey(derived("derived_key"));
  EXPECT_EQ(textOf(first), pathOf("root/derived_key"));
  EXPECT_TRUE(present("root/derived_key"));
  // The second call answers the stored value and leaves the disk alone.
  TestSupport::fs::remove(TestSupport::nativePath(pathOf("root/derived_key")));
  EXPECT_EQ(StoragePaths::getPathForKey(S("derived_key")), first);
  EXPECT_FALSE(present("root/derived_key"));
}

// A key that is not one plain component would name a place outside the root
// (or the root itself): it derives nothing, stores nothing, creates nothing.
TEST_F(StoragePathsTest, KeysThatLeadOutsideTheRootDeriveNothing) {
  makeDirectory("jail/root");
  StoragePaths::setPathForKey(at("jail/root"), S(kStoragePathRoot));
  TestSupport::LogCapture log;
  for (const char* key : {"", ".", "..", "../escape", "a/b", "a\\b", "/abs"}) {
    EXPECT_EQ(textOf(StoragePaths::getPathForKey(S(key))), "") << key;
    EXPECT_EQ(textOf(StoragePaths::getPathForKey(S(key))), "") << key << " was stored";
  }
  EXPECT_EQ(log.lines().size(), 14u);
  EXPECT_EQ(log.lines()[4], "StoragePaths::getPathForKey: Path was not set for '..'");
  EXPECT_EQ(namesIn("jail"), std::vector<std::string>{"root"});
  EXPECT_TRUE(namesIn("jail/root").empty());
}

TEST_F(StoragePathsTest, SetPathForKeyCreatesFoldersButNotFiles) {
  StoragePaths::setPathForKey(at("a/b/data.bin"), S("file_key"));
  EXPECT_EQ(textOf(StoragePaths::getPathForKey(S("file_key"))), pathOf("a/b/data.bin"));
  EXPECT_FALSE(present("a"));
  StoragePaths::setPathForKey(at("a/b"), S("folder_key"));
  EXPECT_TRUE(present("a/b"));
  StoragePaths::setPathForKey(nullptr, S("folder_key"));  // forgets the key, creates nothing
  TestSupport::LogCapture log;
  EXPECT_EQ(textOf(StoragePaths::getPathForKey(S("folder_key"))).find(pathOf("a/b")), std::string::npos);
  StoragePaths::setUserHomeDirectory(at("home"));
  EXPECT_EQ(textOf(StoragePaths::userHomeDirectory()), pathOf("home"));
  EXPECT_TRUE(present("home"));
}

TEST_F(StoragePathsTest, ListRelativeTreeFilesListsTheVisibleFiles) {
  makeDirectory("tree/d");
  makeDirectory("tree/.hd");
  writeFile("tree/.hidden", "h");
  writeFile("tree/x.txt", "xx");
  writeFile("tree/d/y.txt", "yyy");
  writeFile("tree/.hd/z.txt", "z");
  for (const std::string& root : {pathOf("tree"), pathOf("tree") + "/"}) {
    BaseDictionary* files = StoragePaths::listRelativeTreeFiles(S(root));
    std::set<std::string> keys;
    for (auto [key, value] : BaseDictionary::enumerate(files)) keys.insert(textOf(static_cast<BaseString*>(key)));
    EXPECT_EQ(keys, (std::set<std::string>{"x.txt", "d/y.txt"})) << root;
    auto* y = static_cast<BaseDictionary*>(BaseDictionary::objectForKey(files, S("d/y.txt")));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(textOf(BaseDictionary::stringForKey(y, S(kFileAttributeName), nullptr)), "y.txt");
    EXPECT_EQ(BaseDictionary::doubleForKey(y, S(kFileAttributeSize), -1), 3);
    EXPECT_NE(BaseDictionary::objectForKey(y, kFileAttributeModification), nullptr);
  }
  // An empty root lists nothing (it does not walk the file system's root).
  EXPECT_EQ(BaseDictionary::count(StoragePaths::listRelativeTreeFiles(S(""))), 0u);
  EXPECT_EQ(BaseDictionary::count(StoragePaths::listRelativeTreeFiles(nullptr)), 0u);
}

// The registry's lock serialises callers: every thread gets the one stored
// path, and the folder is made once.
TEST_F(StoragePathsTest, ThreadsAskingTogetherGetOneFolder) {
  StoragePaths::setPathForKey(at("shared-root"), S(kStoragePathRoot));
  BaseString* threadedKey = derived("threaded_key");
  std::vector<std::string> seen(8);
  TestSupport::runOnThreadsAtOnce(8, [&](int t) {
    BaseAutoreleasePool pool;
    seen[t] = textOf(StoragePaths::getPathForKey(threadedKey));
  });
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>{pathOf("shared-root/threaded_key")});
  EXPECT_TRUE(present("shared-root/threaded_key"));
}

}  // namespace
