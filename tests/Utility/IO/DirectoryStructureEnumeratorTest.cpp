// Tests of DirectoryStructureEnumerator: what each combination of option bits
// reports on one tree, pre-order, the root that is no directory, the walk
// that goes on when a directory vanishes under it, and links, which are
// reported and never entered.
#include "Core/Utility/IO/DirectoryStructureEnumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/IO/FileTestSupport.h"

using namespace Core;
using TestSupport::textOf;

namespace {

class DirectoryStructureEnumeratorTest : public TestSupport::FolderTest {
 protected:
  /// The paths a walk reports, relative to the folder, in walk order.
  std::vector<std::string> walk(uint32_t options, std::string_view root = "") {
    std::vector<std::string> paths;
    DirectoryStructureEnumerator* enumerator = DirectoryStructureEnumerator::enumeratorAtPath(at(root), options);
    const std::string prefix = pathOf(root) + "/";
    while (BaseString* path = enumerator->nextPath()) {
      const std::string text = textOf(path);
      paths.push_back(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
    }
    EXPECT_EQ(enumerator->nextPath(), nullptr) << "a finished walk stays finished";
    return paths;
  }
  static std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  /// a/ holding x, b, a hidden file .h and a hidden directory .hd/ holding y.
  void makeTree() {
    makeDirectory("a");
    writeFile("a/x", "x");
    writeFile("b", "b");
    writeFile(".h", "h");
    makeDirectory(".hd");
    writeFile(".hd/y", "y");
  }
};

struct OptionCase {
  uint32_t options;
  std::vector<std::string> reported;  // sorted
};

TEST_F(DirectoryStructureEnumeratorTest, OptionCombinationsReportWhatTheBitsSay) {
  makeTree();
  const std::vector<std::string> dots = {".", "..", ".hd/.", ".hd/..", "a/.", "a/.."};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  const std::vector<std::string> all = {".h", ".hd", ".hd/y", "a", "a/x", "b"};
  const OptionCase cases[] = {
      {34, all},
      {34 + 8, {".h", ".hd/y", "a/x", "b"}},
      {34 + 16, {".hd", "a"}},
      {34 + 4, {"a", "a/x", "b"}},
      {44, {"a/x", "b"}},
      {2, all},
      {0, with(all, dots)},
      {32, with(all, dots)},
      {1, with(all, dots)},
      {8, {".h", ".hd/y", "a/x", "b"}},
      {16, with({".hd", "a"}, dots)},
      {4, {"a", "a/x", "b"}},
  };
  for (const OptionCase& c : cases) EXPECT_EQ(sorted(walk(c.options)), c.reported) << "options " << c.options;
}

// A directory comes before its contents, and each directory's entries come
// together (depth first).
TEST_F(DirectoryStructureEnumeratorTest, DirectoriesComeBeforeTheirContents) {
  makeDirectory("a/b/c");
  writeFile("a/b/c/f", "");
  writeFile("a/g", "");
  writeFile("h", "");
  const std::vector<std::string> order = walk(34);
  ASSERT_EQ(sorted(order), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/f", "a/g", "h"}));
  auto position = [&](const std::string& path) { return std::find(order.begin(), order.end(), path) - order.begin(); };
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/c"));
  EXPECT_EQ(position("a/b/c") + 1, position("a/b/c/f"));
  // Nothing outside a/ comes between a and the last entry below it.
  const auto lastBelowA = std::max({position("a/b"), position("a/b/c"), position("a/b/c/f"), position("a/g")});
  EXPECT_EQ(lastBelowA - position("a"), 4);
}

// However the root is spelled, every reported path names the entry reported
// (its type too) and is the root and the entry's relative path joined by
// one '/' (none added after a '/' already there; a '\\' then reads as '/').
TEST_F(DirectoryStructureEnumeratorTest, EveryRootSpellingReportsPathsThatNameTheEntries) {
  makeDirectory("r/a");
  writeFile("r/a/x", "x");
  writeFile("r/b", "b");
  makeDirectory("r/a b");
  // Made through Core: on disk the device name is spelled with the mapping.
  BaseRef<BaseFile> device = BaseRef<BaseFile>::adopt(new BaseFile(at("r/a b/aux.txt"), kFileModeTruncate));
  ASSERT_TRUE(device->isRegularFile());
  const std::vector<std::string> expected = {"a", "a b", "a b/aux.txt", "a/x", "b"};
  for (const std::string suffix : {"", "/", "\\", "/./"}) {
    const std::string root = pathOf("r") + suffix;
    std::string prefix = root + (root.back() == '/' ? "" : "/");
    std::replace(prefix.begin(), prefix.end(), '\\', '/');
    std::vector<std::string> relative;
    DirectoryStructureEnumerator* enumerator = DirectoryStructureEnumerator::enumeratorAtPath(BaseString::stringWithView(root), 34);
    while (BaseFile* file = enumerator->nextFile()) {
      BaseString* path = file->genericPath();
      BaseRef<BaseFile> again = BaseRef<BaseFile>::adopt(new BaseFile(path, kFileModeQuiet));
      EXPECT_TRUE(again->exists()) << textOf(path);
      EXPECT_EQ(again->isDirectory(), file->isDirectory()) << textOf(path);
      EXPECT_EQ(again->length(), file->length()) << textOf(path);
      const std::string text = textOf(path);
      ASSERT_EQ(text.rfind(prefix, 0), 0u) << text << " begins with " << prefix;
      relative.push_back(text.substr(prefix.size()));
    }
    EXPECT_EQ(sorted(relative), expected) << "root " << root;
  }
}

TEST_F(DirectoryStructureEnumeratorTest, ARootThatIsNoDirectoryReportsNothing) {
  writeFile("file", "");
  TestSupport::LogCapture log;
  EXPECT_TRUE(walk(34, "file").empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DirectoryStructureEnumerator::DirectoryStructureEnumerator: "
                                                  "rootpath is not a directory " + pathOf("file")});
  log.clear();
  makeDirectory("empty");
  EXPECT_TRUE(walk(34, "empty").empty());
  EXPECT_TRUE(log.lines().empty());
}

// When the directory just walked has gone from its parent's listing, the
// walk goes on with the entries after it: none is lost, none repeated.
TEST_F(DirectoryStructureEnumeratorTest, AVanishedDirectoryDoesNotLoseTheEntriesAfterIt) {
  for (const char* name : {"b", "c", "d", "e"}) writeFile(name, "");
  makeDirectory("a");
  writeFile("a/x", "");
  writeFile("a/y", "");
  TestSupport::LogCapture log("%m", kBaseLogError);
  std::vector<std::string> reported;
  DirectoryStructureEnumerator* enumerator = DirectoryStructureEnumerator::enumeratorAtPath(at(""), 34);
  while (BaseFile* file = enumerator->nextFile()) {
    const std::string path = textOf(file->genericPath()).substr(folder.size() + 1);
    reported.push_back(path);
    if (path.rfind("a/", 0) == 0) TestSupport::fs::remove_all(TestSupport::nativePath(pathOf("a")));
  }
  // The first entry of a/ is reported; then a/ goes while the walk is in it.
  ASSERT_EQ(reported.size(), 6u);
  const std::string firstInA = std::find(reported.begin(), reported.end(), "a/x") != reported.end() ? "a/x" : "a/y";
  EXPECT_EQ(sorted(reported), sorted({"a", firstInA, "b", "c", "d", "e"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"enumerator could not restore upper item index"});
}

// Entries of the parent removed while the walk is below it are not reported
// (nor entered) when their turn comes, though the parent is not listed again.
TEST_F(DirectoryStructureEnumeratorTest, EntriesRemovedFromTheParentMeanwhileAreNotReported) {
  for (const char* name : {"b", "c", "d", "e"}) writeFile(name, "");
  makeDirectory("f");
  writeFile("f/z", "");
  makeDirectory("a");
  writeFile("a/x", "");
  writeFile("a/y", "");
  TestSupport::LogCapture log("%m", kBaseLogError);
  std::vector<std::string> reported;
  bool insideA = false;
  DirectoryStructureEnumerator* enumerator = DirectoryStructureEnumerator::enumeratorAtPath(at(""), 34);
  while (BaseFile* file = enumerator->nextFile()) {
    const std::string path = textOf(file->genericPath()).substr(folder.size() + 1);
    if (insideA && path.rfind("a/", 0) != 0) ADD_FAILURE() << "reported after its removal: " << path;
    reported.push_back(path);
    if (path.rfind("a/", 0) == 0 && !insideA) {
      insideA = true;
      for (const char* name : {"b", "c", "d", "e", "f"}) TestSupport::fs::remove_all(TestSupport::nativePath(pathOf(name)));
    }
  }
  ASSERT_TRUE(insideA);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "a/x") + std::count(reported.begin(), reported.end(), "a/y"), 2);
  EXPECT_TRUE(log.lines().empty());
}

#ifndef _WIN32
// Links are entries of their own: a link to a folder outside the tree, and
// one to the tree's own root, are reported once and not entered.
TEST_F(DirectoryStructureEnumeratorTest, LinksAreReportedAndNeverEntered) {
  makeDirectory("tree/sub");
  writeFile("tree/sub/f", "");
  makeDirectory("outside");
  writeFile("outside/secret", "");
  TestSupport::fs::create_directory_symlink(TestSupport::nativePath(pathOf("outside")), TestSupport::nativePath(pathOf("tree/out")));
  TestSupport::fs::create_directory_symlink(TestSupport::nativePath(pathOf("tree")), TestSupport::nativePath(pathOf("tree/sub/up")));
  TestSupport::fs::create_symlink(TestSupport::nativePath(pathOf("nowhere")), TestSupport::nativePath(pathOf("tree/dangling")));
  EXPECT_EQ(sorted(walk(34, "tree")), (std::vector<std::string>{"dangling", "out", "sub", "sub/f", "sub/up"}));
}
#endif

}  // namespace
