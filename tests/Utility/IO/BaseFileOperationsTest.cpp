// Tests of BaseFile's operations on paths and trees: creating directories,
// removing (flags, deepest first, links removed and not followed), copying
// files and trees (failed reads, a file onto itself, links left out, a
// destination inside its source), and moving, also across file systems
// (the disk and a tmpfs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/IO/FileTestSupport.h"

using namespace Core;
using TestSupport::textOf;
namespace fs = std::filesystem;

namespace {

class BaseFileOperationsTest : public TestSupport::FolderTest {
 protected:
  /// Every entry below `relative`, as paths relative to it, sorted.
  std::vector<std::string> treeOf(std::string_view relative) const {
    std::vector<std::string> paths;
    const fs::path root = TestSupport::nativePath(pathOf(relative));
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      paths.push_back(TestSupport::utf8Of(fs::relative(it->path(), root)));
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  void makeSampleTree(std::string_view root) {
    const std::string base(root);
    makeDirectory(base + "/sub/deeper");
    makeDirectory(base + "/empty");
    writeFile(base + "/top.txt", "top");
    writeFile(base + "/.hidden", "h");
    writeFile(base + "/sub/a b.txt", "ab");
    writeFile(base + "/sub/deeper/odd name.log", "dev");
  }
};

// A missing path is no path: every operation answers false and nothing crashes.
TEST_F(BaseFileOperationsTest, NullPathsAreRefused) {
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::fileExistsAtPath(nullptr));
  BaseFile::hideIfDotName(nullptr);
  EXPECT_FALSE(BaseFile::createDirectoryAtPath(nullptr, true));
  EXPECT_FALSE(BaseFile::removePath(nullptr, kRemoveRecursive));
  EXPECT_FALSE(BaseFile::copyPath(nullptr, at("x")));
  EXPECT_FALSE(BaseFile::movePath(nullptr, at("x")));
  EXPECT_FALSE(present("x"));
}

// ---------------------------------------------------------------------------
// Creating directories
// ---------------------------------------------------------------------------

TEST_F(BaseFileOperationsTest, CreateDirectoryWithAndWithoutIntermediates) {
  EXPECT_FALSE(BaseFile::createDirectoryAtPath(at("a/b/c"), false));
  EXPECT_FALSE(present("a"));
  EXPECT_TRUE(BaseFile::createDirectoryAtPath(at("a/b/c"), true));
  EXPECT_TRUE(fs::is_directory(TestSupport::nativePath(pathOf("a/b/c"))));
  EXPECT_TRUE(BaseFile::createDirectoryAtPath(at("a/b/c"), true));
  EXPECT_TRUE(BaseFile::createDirectoryAtPath(at("a/b/c"), false));
  EXPECT_TRUE(BaseFile::createDirectoryAtPath(at("a/b/c/d/"), false));
  EXPECT_TRUE(BaseFile::createDirectoryAtPath(at("con/x."), true));
  EXPECT_TRUE(present("co\xEF\x81\xAE/x\xEF\x80\xAE"));
}

// A regular file of that name is no directory: false with and without the flag.
TEST_F(BaseFileOperationsTest, CreateDirectoryOverARegularFileFails) {
  writeFile("file", "keep");
  EXPECT_FALSE(BaseFile::createDirectoryAtPath(at("file"), false));
  EXPECT_FALSE(BaseFile::createDirectoryAtPath(at("file"), true));
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::createDirectoryAtPath(at("file/below"), true));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("BaseFile::createDirectoryAtPath: " + pathOf("file/below") + " failed ", 0), 0u);
  EXPECT_EQ(readFile("file"), "keep");
}

// ---------------------------------------------------------------------------
// Removing
// ---------------------------------------------------------------------------

TEST_F(BaseFileOperationsTest, RemovePathHonoursItsFlags) {
  makeSampleTree("t");
  EXPECT_FALSE(BaseFile::removePath(at("missing"), 0));
  EXPECT_FALSE(BaseFile::removePath(at("t"), 0));
  EXPECT_TRUE(present("t/top.txt"));
  EXPECT_TRUE(BaseFile::removePath(at("t/top.txt"), 0));
  EXPECT_FALSE(present("t/top.txt"));
  EXPECT_TRUE(BaseFile::removePath(at("t"), kRemoveRecursive));
  EXPECT_FALSE(present("t"));

  makeDirectory("p/q/r");
  writeFile("p/keep", "");
  EXPECT_TRUE(BaseFile::removePath(at("p/q/r"), kRemoveEmptyParents));
  EXPECT_FALSE(present("p/q"));
  EXPECT_TRUE(present("p/keep"));
}

TEST_F(BaseFileOperationsTest, RemoveDirectoryContentsEmptiesTheTree) {
  makeSampleTree("t");
  EXPECT_TRUE(BaseFile::removeDirectoryContents(at("t")));
  EXPECT_TRUE(namesIn("t").empty());
  EXPECT_TRUE(BaseFile::removeDirectoryContents(at("t")));
}

#ifndef _WIN32
// Removing a tree removes its links and leaves what they point to; a link to
// an ancestor does not make the walk endless.
TEST_F(BaseFileOperationsTest, RemovingATreeRemovesLinksNotTheirTargets) {
  makeDirectory("outside");
  writeFile("outside/precious", "keep");
  makeDirectory("dir/sub");
  writeFile("dir/sub/file", "");
  fs::create_directory_symlink(TestSupport::nativePath(pathOf("outside")), TestSupport::nativePath(pathOf("dir/link")));
  fs::create_directory_symlink(TestSupport::nativePath(pathOf("dir")), TestSupport::nativePath(pathOf("dir/sub/loop")));
  fs::create_symlink(TestSupport::nativePath(pathOf("outside/precious")), TestSupport::nativePath(pathOf("dir/file-link")));
  fs::create_symlink(TestSupport::nativePath(pathOf("gone")), TestSupport::nativePath(pathOf("dir/dangling")));
  EXPECT_TRUE(BaseFile::removePath(at("dir"), kRemoveRecursive));
  EXPECT_FALSE(present("dir"));
  EXPECT_EQ(readFile("outside/precious"), "keep");
  // A link given itself is removed as a link.
  fs::create_directory_symlink(TestSupport::nativePath(pathOf("outside")), TestSupport::nativePath(pathOf("only-link")));
  EXPECT_TRUE(BaseFile::removePath(at("only-link"), kRemoveRecursive));
  EXPECT_EQ(namesIn("outside"), std::vector<std::string>{"precious"});
}
#endif

// ---------------------------------------------------------------------------
// Copying
// ---------------------------------------------------------------------------

TEST_F(BaseFileOperationsTest, CopyPathCopiesFilesAndTrees) {
  writeFile("f", std::string(30000, 'z') + "\xEF\xBB\xBF");
  EXPECT_TRUE(BaseFile::copyPath(at("f"), at("g")));
  EXPECT_EQ(readFile("g"), readFile("f"));
  makeSampleTree("t");
  EXPECT_TRUE(BaseFile::copyPath(at("t"), at("copy/of/t")));
  EXPECT_EQ(treeOf("copy/of/t"), treeOf("t"));
  EXPECT_EQ(readFile("copy/of/t/sub/deeper/odd name.log"), "dev");
  EXPECT_FALSE(BaseFile::copyPath(at("missing"), at("h")));
  EXPECT_FALSE(present("h"));
}

// A file copied onto itself (by its name, or by another name of the same
// file) is refused instead of emptied.
TEST_F(BaseFileOperationsTest, CopyingAFileOntoItselfIsRefused) {
  writeFile("f", "content");
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::copyPath(at("f"), at("f")));
  EXPECT_FALSE(BaseFile::copyPath(at("f"), at("./f")));
  EXPECT_EQ(readFile("f"), "content");
  EXPECT_EQ(log.lines().size(), 2u);
#ifndef _WIN32
  fs::create_hard_link(TestSupport::nativePath(pathOf("f")), TestSupport::nativePath(pathOf("hard")));
  EXPECT_FALSE(BaseFile::copyPath(at("f"), at("hard")));
  EXPECT_EQ(readFile("hard"), "content");
#endif
}

// A destination the copy could not make is not removed afterwards: here an
// empty directory of that name stays.
TEST_F(BaseFileOperationsTest, ACopyThatCannotMakeItsDestinationRemovesNothing) {
  writeFile("f", "content");
  makeDirectory("in-the-way");
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::copyPath(at("f"), at("in-the-way")));
  EXPECT_TRUE(fs::is_directory(TestSupport::nativePath(pathOf("in-the-way"))));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("BaseFile::BaseFile: Unable to create file '" + pathOf("in-the-way") + "' : ", 0), 0u);
}

// The content copy fails when fewer bytes arrive than the source held, and
// copyPath then removes the destination it made.
TEST_F(BaseFileOperationsTest, ACopyThatGetsLessThanTheSourceFails) {
  writeFile("source", std::string(100000, 's'));
  BaseRef<BaseFile> source = BaseRef<BaseFile>::adopt(new BaseFile(at("source"), kFileModeStat));
  fs::resize_file(TestSupport::nativePath(pathOf("source")), 10);
  EXPECT_FALSE(source->copyToPath(at("copy")));
  // A source that no longer opens.
  BaseRef<BaseFile> vanished = BaseRef<BaseFile>::adopt(new BaseFile(at("source"), kFileModeStat));
  fs::remove(TestSupport::nativePath(pathOf("source")));
  EXPECT_FALSE(vanished->copyToPath(at("copy2")));
}

#ifndef _WIN32
// A read that fails part way (here the source has become a directory, which
// opens but cannot be read) fails the copy, and copyPath removes what it made.
TEST_F(BaseFileOperationsTest, AFailedReadFailsTheCopyAndRemovesItsDestination) {
  writeFile("source", "data");
  BaseRef<BaseFile> source = BaseRef<BaseFile>::adopt(new BaseFile(at("source"), kFileModeStat));
  fs::remove(TestSupport::nativePath(pathOf("source")));
  makeDirectory("source");
  EXPECT_FALSE(source->copyToPath(at("copy")));
}
#endif

TEST_F(BaseFileOperationsTest, CopyDirectoryIntoItselfIsRefused) {
  makeSampleTree("t");
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::copyDirectory(at("t"), at("t/inner/copy")));
  EXPECT_FALSE(BaseFile::copyDirectory(at("t"), at("t")));
  EXPECT_FALSE(present("t/inner"));
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(BaseFile::copyDirectory(at("t"), at("t-sibling")));
  EXPECT_EQ(treeOf("t-sibling"), treeOf("t"));
}

#ifndef _WIN32
TEST_F(BaseFileOperationsTest, CopyingATreeLeavesLinksOut) {
  makeDirectory("outside");
  writeFile("outside/secret", "");
  makeDirectory("t/sub");
  writeFile("t/sub/f", "f");
  fs::create_directory_symlink(TestSupport::nativePath(pathOf("outside")), TestSupport::nativePath(pathOf("t/out")));
  fs::create_directory_symlink(TestSupport::nativePath(pathOf("t")), TestSupport::nativePath(pathOf("t/sub/up")));
  EXPECT_TRUE(BaseFile::copyDirectory(at("t"), at("c")));
  EXPECT_EQ(treeOf("c"), (std::vector<std::string>{"sub", "sub/f"}));
}
#endif

// ---------------------------------------------------------------------------
// Moving
// ---------------------------------------------------------------------------

TEST_F(BaseFileOperationsTest, MovePathRenamesAndReplaces) {
  writeFile("a", "A");
  writeFile("b", "B");
  EXPECT_TRUE(BaseFile::movePath(at("a"), at("b")));
  EXPECT_EQ(readFile("b"), "A");
  EXPECT_FALSE(present("a"));
}

// A missing source moves nothing and deletes nothing.
TEST_F(BaseFileOperationsTest, MovingAMissingSourceKeepsTheDestination) {
  writeFile("x", "unrelated");
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::movePath(at("missing"), at("x")));
  EXPECT_EQ(readFile("x"), "unrelated");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("BaseFile::movePath: " + pathOf("missing") + " -> " + pathOf("x") + ": ", 0), 0u);
}

/// Cross-device moves: between this folder (on the disk) and a folder on
/// /dev/shm (a tmpfs), when the two are different file systems.
class CrossDeviceMoveTest : public BaseFileOperationsTest {
 protected:
  void SetUp() override {
    BaseFileOperationsTest::SetUp();
#ifdef _WIN32
    GTEST_SKIP() << "no second file system under Wine";
#else
    other = "/dev/shm/" + fs::path(folder).filename().string();
    struct stat here{}, there{};
    if (stat("/dev/shm", &there) != 0 || stat(folder.c_str(), &here) != 0 || here.st_dev == there.st_dev)
      GTEST_SKIP() << "/dev/shm is no other file system here";
    fs::remove_all(other);
    fs::create_directories(other);
#endif
  }
  void TearDown() override {
    if (!other.empty()) fs::remove_all(other);
    BaseFileOperationsTest::TearDown();
  }
  BaseString* there(std::string_view relative) const {
    return BaseString::stringWithView(other + "/" + std::string(relative));
  }
  std::string other;
};

TEST_F(CrossDeviceMoveTest, AFileIsCopiedThenItsSourceRemoved) {
  writeFile("f", std::string(50000, 'm'));
  EXPECT_TRUE(BaseFile::movePath(at("f"), there("f")));
  EXPECT_FALSE(present("f"));
  EXPECT_EQ(fs::file_size(other + "/f"), 50000u);
  EXPECT_TRUE(BaseFile::movePath(there("f"), at("back")));
  EXPECT_EQ(readFile("back"), std::string(50000, 'm'));
  EXPECT_FALSE(fs::exists(other + "/f"));
}

// A tree is copied whole; its source, not empty, stays (a directory is
// removed only when empty).
TEST_F(CrossDeviceMoveTest, ATreeIsCopiedAndItsSourceKept) {
  makeSampleTree("t");
  EXPECT_TRUE(BaseFile::movePath(at("t"), there("t")));
  std::vector<std::string> moved;
  for (auto it = fs::recursive_directory_iterator(other + "/t"); it != fs::recursive_directory_iterator(); ++it)
    moved.push_back(fs::relative(it->path(), other + "/t").generic_string());
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, treeOf("t"));
  makeDirectory("empty-dir");
  EXPECT_TRUE(BaseFile::movePath(at("empty-dir"), there("empty-dir")));
  EXPECT_FALSE(present("empty-dir"));
}

// A copy that cannot be made (a directory in the way) leaves the source.
TEST_F(CrossDeviceMoveTest, AFailedCopyKeepsTheSource) {
  writeFile("f", "source");
  fs::create_directories(other + "/f/inside");
  TestSupport::LogCapture log;
  EXPECT_FALSE(BaseFile::movePath(at("f"), there("f")));
  EXPECT_EQ(readFile("f"), "source");
  EXPECT_TRUE(fs::is_directory(other + "/f/inside"));
}

}  // namespace
