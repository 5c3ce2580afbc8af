// Tests of BaseFile: the name mapping both ways (a table, the names that must
// not decode, a random round-trip property, and real files with such names),
// the constructor modes, the stream (byte order mark, chunks, 64-bit
// positions, closing twice), attributes and file times, and the atomic write
// (replaced in one step, intact after a crash or a full disk, resumable).
#include "Core/Utility/IO/BaseFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Utility/IO/FileTestSupport.h"

using namespace Core;
using TestSupport::textOf;

namespace {

// Nothing here releases the string, so the plain tests open a BaseAutoreleasePool before they call
// this.
BaseString* S(std::string_view text) { return BaseString::stringWithView(text); }

/// U+F000 + c in UTF-8.
std::string mapped(unsigned char c) {
  // U+F000 to U+F0FF take three bytes: the fixed lead EF, then the top two bits of c, then its low
  // six. ':' is 0x3A and gives EF 80 BA (U+F03A); '|' is 0x7C and gives EF 81 BC (U+F07C).
  return std::string{'\xEF', static_cast<char>(0x80 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

// adopt takes over the reference that new created, so the file goes when the BaseRef does. For a
// temporary, as in fileAt(...)->path(), that is the end of the full expression.
BaseRef<BaseFile> fileAt(BaseString* path, BaseFileMode mode) { return BaseRef<BaseFile>::adopt(new BaseFile(path, mode)); }

// The length comes from the view, so no terminator is written, and the result is writeBytes' own
// for the caller to assert.
bool writeAll(BaseFile* file, std::string_view bytes) { return file->writeBytes(bytes.data(), bytes.size()); }

// ---------------------------------------------------------------------------
// Name mapping
// ---------------------------------------------------------------------------

struct MappingCase {
  // The name as callers of Core spell it, with '/' between components. It is the input of the
  // first check and the expected result of the second.
  std::string generic;
  // The expected spelling on disk. A row where both fields are equal states that the name must
  // pass through untouched.
  std::string os;
};

// Device names are caught by the part before the first '.', and a trailing
// '.' is marked on every component but "." and "..": NUL.tar.gz is the
// device on Windows, and "a." would lose its dot there.
const MappingCase kMappingCases[] = {
    {"C:/data/aux.txt", "C:/data/au" + mapped('x') + ".txt"},
    {"a:b", "a" + mapped(':') + "b"},
    {"a ", "a" + mapped(' ')},
    {"abc.", "abc" + mapped('.')},
    {"a.", "a" + mapped('.')},
    {".", "."},
    {"..", ".."},
    {"x/./../y", "x/./../y"},
    {"Report.TXT", "Report.TXT"},
    {"console", "console"},
    {"NUL", "NU" + mapped('L')},
    {"NUL.tar.gz", "NU" + mapped('L') + ".tar.gz"},
    {"con.tar.gz", "co" + mapped('n') + ".tar.gz"},
    {"Com1.log", "Co" + mapped('m') + "1.log"},
    {"lpt9", "lp" + mapped('t') + "9"},
    {"com10", "com10"},
    {".con", ".con"},
    {".hidden", ".hidden"},
    {"q?*", "q" + mapped('?') + mapped('*')},
    {"a\x01z\x1F", "a" + mapped(0x01) + "z" + mapped(0x1F)},
    {"<a|b>\"", mapped('<') + "a" + mapped('|') + "b" + mapped('>') + mapped('"')},
    {"x/C:", "x/C" + mapped(':')},
    {"/abs/path/", "/abs/path/"},
    {"", ""},
    {"caf\xC3\xA9 ", "caf\xC3\xA9" + mapped(' ')},
};

// The rows show which character of a device name is marked: the third, whatever its case. "NUL"
// becomes NU plus U+F04C, and "Com1.log" becomes Co, U+F06D, "1.log", with the digit and the
// extension left alone. "com10" and "console" only begin like a device and stay.
TEST(BaseFileNames, GenericToOSAndBackFollowTheTable) {
  BaseAutoreleasePool pool;
  for (const MappingCase& c : kMappingCases) {
    BaseString* os = BaseFile::genericFileNameToOS(S(c.generic));
    EXPECT_EQ(textOf(os), c.os) << c.generic;
    // The way back starts from the string just produced, not from c.os, so this checks that the
    // two functions agree with each other even where the table's spelling is not met.
    EXPECT_EQ(textOf(BaseFile::OSFileNameToGeneric(os)), c.generic) << c.generic;
  }
}

TEST(BaseFileNames, BackslashesAreSeparators) {
  BaseAutoreleasePool pool;
  // A backslash becomes '/' before the components are judged, which is why "aux.txt" behind one is
  // still recognised as a device. This direction cannot be undone, since "a/b" decodes to "a/b",
  // so such names have no row in the table.
  EXPECT_EQ(textOf(BaseFile::genericFileNameToOS(S("C:\\data\\aux.txt"))), "C:/data/au" + mapped('x') + ".txt");
  EXPECT_EQ(textOf(BaseFile::genericFileNameToOS(S("a\\b"))), "a/b");
}

TEST(BaseFileNames, UnchangedPathsAreReturnedThemselves) {
  BaseAutoreleasePool pool;
  BaseString* plain = S("dir/file.txt");
  // EXPECT_EQ on two pointers compares addresses, not text: a path that needs no change must come
  // back as the same object, and a null path as null.
  EXPECT_EQ(BaseFile::genericFileNameToOS(plain), plain);
  EXPECT_EQ(BaseFile::OSFileNameToGeneric(plain), plain);
  EXPECT_EQ(BaseFile::genericFileNameToOS(nullptr), nullptr);
  EXPECT_EQ(BaseFile::OSFileNameToGeneric(nullptr), nullptr);
}

// A listed name that Core did not write must never turn into a separator, a
// NUL, "..", or a drive: such a component stays as the system spells it.
TEST(BaseFileNames, ListedNamesThatDoNotEncodeBackStayAsTheyAre) {
  BaseAutoreleasePool pool;
  const std::string cases[] = {
      mapped('.') + mapped('.') + mapped('\\'),  // would be "..\"
      mapped('.') + mapped('.'),                 // would be ".."
      "a" + mapped('/') + "b",                   // would be a separator
      "a" + mapped('\\') + "b",                  // would be a separator in the generic form
      "x" + mapped(0),                           // would hold a NUL
      mapped('a'),                               // Core writes 'a' as itself
      "co" + mapped('n') + "sole",               // "console" is no device
      "C" + mapped(':') + "/x",                  // would become the drive C:
  };
  // Each input is also the expected output. The decoder has to judge the decoded component as a
  // whole, because the marks in "co" + mapped('n') + "sole" look valid one by one and only the
  // result shows that Core would not have written them.
  for (const std::string& name : cases) EXPECT_EQ(textOf(BaseFile::OSFileNameToGeneric(S(name))), name);
  // Within a longer path only the unsafe component stays.
  EXPECT_EQ(textOf(BaseFile::OSFileNameToGeneric(S("x/a" + mapped(':') + "/" + mapped('.') + mapped('.') + "/b" + mapped(' ')))),
            "x/a:/" + mapped('.') + mapped('.') + "/b ");
}

// Every name Core writes comes back: random names over an alphabet of the
// characters the mapping treats specially, one to four components deep.
TEST(BaseFileNames, RandomNamesRoundTrip) {
  BaseAutoreleasePool pool;
  // The pieces are fragments as well as characters, so that joining them builds the special cases:
  // "com" and "1" make a device, "con" and "." a device with an extension, "." and "." the parent
  // directory, and a closing " " or "." a name that needs its last character marked.
  const std::vector<std::string> pieces = {"a", "Z", "0", "9", ".", " ", ":", "*", "?", "\"", "<", ">", "|", "\x01",
                                           "\x1F", "con", "NUL", "Aux", "prn", "com", "lpt", "COM", "1", "\xC3\xA9",
                                           "\xE6\x97\xA5", "\xEF\x81\xBF" /* U+F07F, not a mapped byte's position */};
  // The fixed seed makes a failure repeatable. The standard defines the output of mt19937 exactly,
  // and the plain % below keeps the drawn names the same with every standard library, which a
  // distribution object would not.
  std::mt19937 random(20261224);
  for (int round = 0; round < 3000; ++round) {
    std::string path;
    const int components = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < components; ++c) {
      if (c > 0) path += '/';
      // At least one piece for each component, so a path has no empty component and neither starts
      // nor ends with '/'.
      const int length = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < length; ++i) path += pieces[random() % (pieces.size() - 1)];
    }
    // Two properties are asserted: decoding gives the path back, and encoding the OS form again
    // changes nothing, so a path that is mapped twice on its way to the system still names the
    // same file. ASSERT ends the test at the first bad name instead of reporting up to 3000.
    BaseString* os = BaseFile::genericFileNameToOS(S(path));
    ASSERT_EQ(textOf(BaseFile::OSFileNameToGeneric(os)), path) << "OS form " << textOf(os);
    ASSERT_EQ(textOf(BaseFile::genericFileNameToOS(os)), textOf(os)) << "mapping twice changes " << path;
  }
}

// Adds nothing to FolderTest, whose helpers take names relative to the test's folder. at() gives
// the path as a BaseString for BaseFile, and pathOf() gives it as a std::string for comparing and
// for system calls.
class BaseFileTest : public TestSupport::FolderTest {};

// Names with spaces, non-ASCII, device names and forbidden bytes are made,
// listed and removed under their generic names.
TEST_F(BaseFileTest, OddNamesRoundTripThroughTheFileSystem) {
  const std::vector<std::string> names = {"with space", "caf\xC3\xA9 ", "aux.txt", "NUL.tar.gz", "a:b?", "end.",
                                          "tab\tname", "\xE6\x97\xA5\xE6\x9C\xAC"};
  // Truncate mode creates the file and leaves no stream open, so there is nothing to close before
  // the folder is listed.
  for (const std::string& name : names) EXPECT_TRUE(fileAt(at(name), kFileModeTruncate)->isRegularFile()) << name;
  BaseRef<BaseFile> directory = fileAt(at(""), kFileModeStat);
  std::vector<std::string> listed;
  // Passing true leaves out hidden entries, and with them "." and "..", so the list can be
  // compared with the names alone.
  for (BaseObject* name : BaseArray::enumerate(directory->contentsOfDirectory(true)))
    listed.push_back(textOf(static_cast<BaseString*>(name)));
  // The file system decides the order of a listing, so both sides are sorted before they are
  // compared.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // On disk only the mapped forms exist.
  EXPECT_TRUE(present("au" + mapped('x') + ".txt"));
  // present() does not apply the mapping, which makes it a check from outside: had BaseFile
  // written the plain name, the round trip above would still succeed and only this line would
  // notice.
  EXPECT_FALSE(present("aux.txt"));
  // Removal takes the generic name too and has to map it to find the entry. The empty folder
  // afterwards proves that the files are gone, not merely that removePath answered true.
  for (const std::string& name : names) EXPECT_TRUE(BaseFile::removePath(at(name), 0)) << name;
  EXPECT_TRUE(namesIn("").empty());
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

struct ModeCase {
  BaseFileMode mode;
  // Decides whether the test writes "old" to the path before it constructs the file.
  bool existedBefore;
  // Expected answer of exists() right after construction. It also decides whether the content is
  // read back.
  bool existsAfter;
  // Expected answer of isOpen() right after construction; several modes create or empty a file
  // without keeping a stream.
  bool open;
  std::string contentAfter;  // of a file that held "old"
};

// Each named mode meets a missing file and one that holds "old". The pairs that are easy to
// confuse are Ensure and Truncate, which both create, though only Truncate empties, and ReadWrite
// and Append, which both create and open, though only Append keeps the content.
TEST_F(BaseFileTest, ModesCreateTruncateAndOpenAsTheTableSays) {
  const ModeCase cases[] = {
      {kFileModeStat, false, false, false, ""},       {kFileModeStat, true, true, false, "old"},
      {kFileModeEnsure, false, true, false, ""},      {kFileModeEnsure, true, true, false, "old"},
      {kFileModeTruncate, false, true, false, ""},    {kFileModeTruncate, true, true, false, ""},
      {kFileModeQuiet, false, false, false, ""},      {kFileModeQuiet, true, true, false, "old"},
      {kFileModeRead, false, false, false, ""},       {kFileModeRead, true, true, true, "old"},
      {kFileModeReadWrite, false, true, true, ""},    {kFileModeReadWrite, true, true, true, ""},
      {kFileModeAppend, false, true, true, ""},       {kFileModeAppend, true, true, true, "old"},
      {static_cast<BaseFileMode>(9), true, true, false, "old"},
  };
  int index = 0;
  for (const ModeCase& c : cases) {
    // Every row gets a file of its own, so what one mode leaves behind cannot decide the result of
    // the next.
    const std::string name = "f" + std::to_string(index++);
    if (c.existedBefore) writeFile(name, "old");
    BaseRef<BaseFile> file = fileAt(at(name), c.mode);
    EXPECT_EQ(file->exists(), c.existsAfter) << name;
    EXPECT_EQ(file->isOpen(), c.open) << name;
    if (c.mode == kFileModeAppend) {
      // Appending starts at the end: 3 after the bytes of "old", 0 in a file just created.
      EXPECT_EQ(file->offset(), c.existedBefore ? 3 : 0);
    }
    // Called for every row, including those without a stream, where it must do no harm. For the
    // others it comes before the content is read from disk.
    file->close();
    if (c.existsAfter) {
      EXPECT_EQ(readFile(name), c.contentAfter) << name;
    }
  }
}

TEST_F(BaseFileTest, MissingEntriesLogTheConstructorWarning) {
  // The capture has to exist before the file is constructed, because the warning comes from the
  // constructor itself.
  TestSupport::LogCapture log;
  BaseRef<BaseFile> missing = fileAt(at("missing"), kFileModeStat);
  EXPECT_FALSE(missing->exists());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "BaseFile::BaseFile: " + pathOf("missing") + " : No such file or directory");
  log.clear();
  // Quiet mode differs from Stat for a missing entry only in this: the lookup fails the same way,
  // but nothing is logged.
  fileAt(at("missing"), kFileModeQuiet);
  EXPECT_TRUE(log.lines().empty());
  fileAt(at("no/such/dir/file"), kFileModeTruncate);
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's
  // reason follows the last colon and is left open.
  EXPECT_EQ(log.lines()[0].rfind("BaseFile::BaseFile: Unable to create file '" + pathOf("no/such/dir/file") + "' : ", 0), 0u);
}

TEST_F(BaseFileTest, TrailingSlashesGoExceptOnRoots) {
  makeDirectory("d");
  EXPECT_EQ(textOf(fileAt(at("d/"), kFileModeStat)->path()), pathOf("d"));
  EXPECT_EQ(textOf(fileAt(S("/"), kFileModeQuiet)->path()), "/");
  EXPECT_EQ(textOf(fileAt(S("C:/"), kFileModeQuiet)->path()), "C:/");
  EXPECT_EQ(textOf(fileAt(S("///"), kFileModeQuiet)->path()), "/");
  EXPECT_EQ(textOf(fileAt(S("C://"), kFileModeQuiet)->path()), "C:/");
}

// However many separators end it, a path names the same directory: it is
// found, made, copied and moved as the directory itself.
TEST_F(BaseFileTest, SeveralTrailingSeparatorsNameTheDirectory) {
  makeDirectory("d");
  // Backslashes count as separators here as well, alone and mixed with slashes; the last tail is
  // slash, backslash, slash.
  for (const char* tail : {"/", "//", "///", "\\", "/\\/"}) {
    const std::string given = pathOf("d") + tail;
    BaseRef<BaseFile> dir = fileAt(S(given), kFileModeStat);
    EXPECT_EQ(textOf(dir->path()), pathOf("d")) << given;
    EXPECT_TRUE(dir->isDirectory()) << given;
    EXPECT_TRUE(BaseFile::fileExistsAtPath(S(given))) << given;
  }
  // "made" does not exist yet, so this also shows that passing true creates missing parents.
  EXPECT_TRUE(BaseFile::createDirectoryAtPath(at("made/inner//"), true));
  EXPECT_TRUE(fileAt(at("made/inner"), kFileModeStat)->isDirectory());
  writeFile("d/x.txt", "x");
  EXPECT_TRUE(BaseFile::copyDirectory(at("d//"), at("copy//")));
  EXPECT_EQ(readFile("copy/x.txt"), "x");
  // The source is the copy just made, so the steps must run in this order. Reading the file at its
  // new place and missing "copy" together show a move and not a second copy.
  EXPECT_TRUE(BaseFile::movePath(at("copy//"), at("moved//")));
  EXPECT_EQ(readFile("moved/x.txt"), "x");
  EXPECT_FALSE(present("copy"));
}

// ---------------------------------------------------------------------------
// Status, listing and attributes
// ---------------------------------------------------------------------------

TEST_F(BaseFileTest, StatusQueriesTellTypesAndHiddenNames) {
  makeDirectory("dir");
  writeFile("file", "12345");
  writeFile(".dot", "");
  BaseRef<BaseFile> dir = fileAt(at("dir"), kFileModeStat);
  BaseRef<BaseFile> file = fileAt(at("file"), kFileModeStat);
  EXPECT_TRUE(dir->isDirectory() && dir->exists() && !dir->isRegularFile());
  EXPECT_TRUE(file->isRegularFile() && !file->isDirectory());
  EXPECT_EQ(file->length(), 5);
  // A directory's length is 0 whatever size the system reports for it, so callers can add up
  // lengths without counting directories.
  EXPECT_EQ(dir->length(), 0);
  EXPECT_TRUE(fileAt(at(".dot"), kFileModeStat)->isHidden());
  EXPECT_FALSE(file->isHidden());
  // The last component decides: "dir/." and "dir/.." count although their paths lead to real
  // directories, while "dir" itself does not.
  EXPECT_TRUE(fileAt(at("dir/."), kFileModeStat)->isDotOrDotDot());
  EXPECT_TRUE(fileAt(at("dir/.."), kFileModeStat)->isDotOrDotDot());
  EXPECT_FALSE(dir->isDotOrDotDot());
  EXPECT_TRUE(BaseFile::fileExistsAtPath(at("file")));
  EXPECT_FALSE(BaseFile::fileExistsAtPath(at("nothing")));
  EXPECT_STREQ(fileAt(at("file"), kFileModeStat)->getClass().text, "BaseFile");
}

TEST_F(BaseFileTest, ContentsOfDirectoryListsAllOrTheVisibleEntries) {
  writeFile("a", "");
  writeFile(".b", "");
  makeDirectory("c");
  // Each call constructs a new object for the folder and sorts the names, so the two results below
  // depend on the flag alone.
  auto names = [&](bool skipHidden) {
    std::vector<std::string> listed;
    for (BaseObject* name : BaseArray::enumerate(fileAt(at(""), kFileModeStat)->contentsOfDirectory(skipHidden)))
      listed.push_back(textOf(static_cast<BaseString*>(name)));
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  // With false the listing is the raw one, including "." and "..", so code that walks a tree this
  // way has to skip those two or it will not end.
  EXPECT_EQ(names(false), (std::vector<std::string>{".", "..", ".b", "a", "c"}));
  EXPECT_EQ(names(true), (std::vector<std::string>{"a", "c"}));
  // Listing a regular file is no error that a caller must catch; it gives no entries.
  EXPECT_EQ(BaseArray::count(fileAt(at("a"), kFileModeStat)->contentsOfDirectory(false)), 0u);
}

TEST_F(BaseFileTest, AttributesDescribeFilesDirectoriesAndMissingEntries) {
  writeFile("data.bin", "abcdef");
  makeDirectory("dir");
  BaseRef<BaseFile> file = fileAt(at("data.bin"), kFileModeStat);
  BaseDictionary* attributes = file->attributes();
  EXPECT_EQ(textOf(BaseDictionary::stringForKey(attributes, S(kFileAttributeName), nullptr)), "data.bin");
  EXPECT_EQ(textOf(BaseDictionary::stringForKey(attributes, S(kFileAttributeType), nullptr)), "ft_reg");
  EXPECT_EQ(BaseDictionary::doubleForKey(attributes, S(kFileAttributeSize), -1), 6);
  // dynamic_cast of a null pointer is null, so the one check fails both for a missing key and for
  // a value that is not a date.
  for (const char* key : {kFileAttributeCreation, kFileAttributeModification, kFileAttributeAccess})
    EXPECT_NE(dynamic_cast<BaseDate*>(BaseDictionary::objectForKey(attributes, key)), nullptr) << key;
  // Name, type, size and three dates. The transfer offset and the context are absent until they
  // are set, which the next lines do on the same object.
  EXPECT_EQ(BaseDictionary::count(attributes), 6u);
  file->setTransferOffset(4);
  file->setContext(S("ctx"));
  BaseDictionary* more = file->attributes();
  EXPECT_EQ(BaseDictionary::doubleForKey(more, S(kFileAttributeTransferOffset), -1), 4);
  EXPECT_EQ(textOf(BaseDictionary::stringForKey(more, S(kFileAttributeContext), nullptr)), "ctx");
  // encodingReplacement() is compared with the attributes by hash, taken after the offset and the
  // context were set, so both have to be part of it.
  EXPECT_EQ(file->encodingReplacement()->hash(), more->hash());

  BaseDictionary* dir = fileAt(at("dir"), kFileModeStat)->attributes();
  EXPECT_EQ(textOf(BaseDictionary::stringForKey(dir, S(kFileAttributeType), nullptr)), "ft_dir");
  EXPECT_EQ(BaseDictionary::doubleForKey(dir, S(kFileAttributeSize), -1), 0);
  BaseDictionary* missing = fileAt(at("missing"), kFileModeQuiet)->attributes();
  // A missing entry still yields a dictionary. Its type reads "ft_spc", so this value alone does
  // not tell that something exists.
  EXPECT_EQ(textOf(BaseDictionary::stringForKey(missing, S(kFileAttributeType), nullptr)), "ft_spc");
}

TEST_F(BaseFileTest, FileDatesAreSetFromAttributesInWholeSeconds) {
  writeFile("f", "x");
  BaseRef<BaseFile> file = fileAt(at("f"), kFileModeStat);
  BaseDictionary* dates = BaseDictionary::dictionary();
  // Fractions are dropped, not rounded: 1000000000.75 must be stored as 1000000000 and not as
  // ...001.
  dates->setObjectForKey(BaseDate::dateWithSeconds(1000000000.75), kFileAttributeAccess);
  dates->setObjectForKey(BaseDate::dateWithSeconds(1200000000.5), kFileAttributeModification);
  EXPECT_TRUE(file->setFileDatesFromAttributes(dates));
  // A new object is constructed for each check so that the times come from the disk and not from
  // what `file` holds.
  EXPECT_EQ(fileAt(at("f"), kFileModeStat)->status().accessTime, 1000000000);
  EXPECT_EQ(fileAt(at("f"), kFileModeStat)->status().modificationTime, 1200000000);

  TestSupport::LogCapture log;
  // One of the two dates is not enough: the call fails and logs instead of setting the time it was
  // given.
  dates->removeObjectForKey(S(kFileAttributeAccess));
  EXPECT_FALSE(file->setFileDatesFromAttributes(dates));
  BaseRef<BaseFile> gone = fileAt(at("gone"), kFileModeQuiet);
  // The access date is put back so that the second failure can only come from the missing file.
  dates->setObjectForKey(BaseDate::dateWithSeconds(5), kFileAttributeAccess);
  EXPECT_FALSE(gone->setFileDatesFromAttributes(dates));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "BaseFile::setFileDatesFromAttributes: Unable to change file times, at least one date is missing",
                             "BaseFile::setFileDatesFromAttributes: Unable to change file times of '" + pathOf("gone") + "'"}));
  EXPECT_EQ(fileAt(at("f"), kFileModeStat)->status().modificationTime, 1200000000);
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

TEST_F(BaseFileTest, ReadBytesSkipsAByteOrderMarkAtTheStartOnly) {
  // Seven bytes on disk, the three of the mark and four of text.
  writeFile("bom", "\xEF\xBB\xBFtext");
  writeFile("plain", "plain");
  writeFile("short", "ab");
  char bytes[16] = {};
  // length works both ways: it passes in the room in the buffer and comes back as the number of
  // bytes read, here 16 in and 4 out. It therefore has to be set again before every call.
  uint64_t length = sizeof bytes;
  BaseRef<BaseFile> bom = fileAt(at("bom"), kFileModeRead);
  ASSERT_TRUE(bom->readBytes(bytes, length));
  EXPECT_EQ(std::string(bytes, length), "text");
  length = sizeof bytes;
  // At the end of the file the call answers false and sets length to 0, so a loop can stop on
  // either.
  EXPECT_FALSE(bom->readBytes(bytes, length));
  EXPECT_EQ(length, 0u);
  // "short" holds two bytes, fewer than a mark has. Looking for the mark must give those bytes
  // back, or tiny files would lose their content.
  for (const char* name : {"plain", "short"}) {
    length = sizeof bytes;
    ASSERT_TRUE(fileAt(at(name), kFileModeRead)->readBytes(bytes, length));
    EXPECT_EQ(std::string(bytes, length), readFile(name));
  }
  // getNextBytes hands out the file as it is, mark included.
  const uint8_t* chunk = nullptr;
  BaseRef<BaseFile> raw = fileAt(at("bom"), kFileModeRead);
  EXPECT_EQ(raw->getNextBytes(&chunk, 8192), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk), 7), "\xEF\xBB\xBFtext");
  TestSupport::LogCapture log;
  // The end of the file shows as a count of 0, and it is logged, unlike the end met by readBytes
  // above being checked only by its result.
  EXPECT_EQ(raw->getNextBytes(&chunk, 8192), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseFile::getNextBytes: End of file"});
}

TEST_F(BaseFileTest, StreamOperationsWithoutAStream) {
  writeFile("f", "abc");
  // Stat mode looks the file up without opening it, so every call below meets an object with valid
  // status and no stream.
  BaseRef<BaseFile> file = fileAt(at("f"), kFileModeStat);
  char byte = 0;
  uint64_t length = 1;
  EXPECT_FALSE(file->readBytes(&byte, length));
  EXPECT_FALSE(file->writeBytes("x", 1));
  EXPECT_FALSE(file->flush());
  EXPECT_FALSE(file->skipBytes(1));
  // -1 cannot be a real position, which sets "no stream" apart from the start of a file.
  EXPECT_EQ(file->offset(), -1);
  // setOffset answers true without a stream, unlike skipBytes, so its result does not prove that a
  // stream is open.
  EXPECT_TRUE(file->setOffset(2));
  EXPECT_EQ(file->length(), 3);
  // The pointer starts out non-null on purpose: only then does the null check show that
  // getNextBytes cleared it.
  const uint8_t* chunk = reinterpret_cast<const uint8_t*>("x");
  EXPECT_EQ(file->getNextBytes(&chunk, 10), 0u);
  EXPECT_EQ(chunk, nullptr);
}

// One position serves reading and writing. After 10 bytes are written it is set to 4, reading
// "456" moves it to 7, "xy" replaces the bytes at 7 and 8, and skipping one passes the '9' and
// ends at 10.
TEST_F(BaseFileTest, WritesReadsAndSeeksOnOneStream) {
  BaseRef<BaseFile> file = fileAt(at("rw"), kFileModeReadWrite);
  ASSERT_TRUE(writeAll(file.get(), "0123456789"));
  // Asked while the stream is still open, so bytes written but not yet closed must count.
  EXPECT_EQ(file->length(), 10);
  ASSERT_TRUE(file->setOffset(4));
  char bytes[3] = {};
  uint64_t length = 3;
  ASSERT_TRUE(file->readBytes(bytes, length));
  EXPECT_EQ(std::string(bytes, 3), "456");
  ASSERT_TRUE(writeAll(file.get(), "xy"));
  EXPECT_TRUE(file->skipBytes(1));
  EXPECT_EQ(file->offset(), 10);
  EXPECT_TRUE(file->close());
  EXPECT_EQ(readFile("rw"), "0123456xy9");
}

// Reading and writing take turns on one stream whichever comes first, also
// with more bytes than the stream buffers, and on a stream opened again.
TEST_F(BaseFileTest, ReadsAndWritesTakeTurnsWhicheverComesFirst) {
  // Reads from the current position, despite the name; the caller seeks first if it needs to. A
  // failed read gives an empty string, and a short one gives just the bytes that came.
  auto readAt = [](BaseFile* file, uint64_t count) {
    std::string bytes(count, '\0');
    uint64_t length = count;
    if (!file->readBytes(bytes.data(), length)) return std::string();
    bytes.resize(length);
    return bytes;
  };
  writeFile("f", "abcdef");
  BaseRef<BaseFile> file = fileAt(at("f"), kFileModeStat);
  // With false the stream also accepts writes, which the next lines rely on, and the existing
  // content is kept. Reading "abc" leaves the position at 3, so "XY" replaces "de".
  ASSERT_TRUE(file->openForReading(false));
  EXPECT_EQ(readAt(file.get(), 3), "abc");
  ASSERT_TRUE(writeAll(file.get(), "XY"));
  EXPECT_TRUE(file->close());
  EXPECT_EQ(readFile("f"), "abcXYf");
  // Opened again, writing first.
  ASSERT_TRUE(file->openForReading(false));
  // Starting from "abcXYf": "12" replaces "ab", the read gets "cX" from positions 2 and 3, and "3"
  // replaces the 'Y' at 4.
  ASSERT_TRUE(writeAll(file.get(), "12"));
  EXPECT_EQ(readAt(file.get(), 2), "cX");
  ASSERT_TRUE(writeAll(file.get(), "3"));
  EXPECT_TRUE(file->close());
  EXPECT_EQ(readFile("f"), "12cX3f");

  // Pieces of a chunk and of a few bytes, well past the stream's buffer.
  std::string pattern;
  // Counting numbers make the text differ from place to place, so a block written or read at the
  // wrong offset shows up; a repeated character would hide it.
  for (int i = 0; pattern.size() < 300000; ++i) pattern += std::to_string(i) + ',';
  BaseRef<BaseFile> big = fileAt(at("big"), kFileModeReadWrite);
  for (size_t offset = 0; offset < pattern.size();) {
    // The sizes alternate: offset 0 takes 8192 bytes, 8192 is not divisible by 3 and takes 7, and
    // 8199 is divisible again. The minimum cuts the last piece to what is left.
    const size_t piece = std::min<size_t>(offset % 3 == 0 ? 8192 : 7, pattern.size() - offset);
    ASSERT_TRUE(writeAll(big.get(), std::string_view(pattern).substr(offset, piece)));
    offset += piece;
  }
  ASSERT_TRUE(big->setOffset(100000));
  EXPECT_EQ(readAt(big.get(), 20), pattern.substr(100000, 20));
  ASSERT_TRUE(writeAll(big.get(), "#"));
  EXPECT_TRUE(big->close());
  // The read of 20 bytes from 100000 ended at 100020, so that is where the '#' must have landed.
  pattern[100020] = '#';
  EXPECT_EQ(readFile("big"), pattern);
}

// Positions past 2 GiB are 64-bit: a sparse file costs no disk space.
TEST_F(BaseFileTest, PositionsBeyondTwoGibibytesAreSixtyFourBit) {
  // 3221225477, beyond the largest signed 32-bit value, 2147483647, so a position kept in 32 bits
  // anywhere on the way would come back negative or cut.
  constexpr uint64_t kFar = (uint64_t{3} << 30) + 5;
  BaseRef<BaseFile> file = fileAt(at("sparse"), kFileModeReadWrite);
  ASSERT_TRUE(file->setOffset(kFar));
  EXPECT_EQ(file->offset(), static_cast<int64_t>(kFar));
  ASSERT_TRUE(writeAll(file.get(), "end"));
  EXPECT_EQ(file->length(), static_cast<int64_t>(kFar + 3));
  ASSERT_TRUE(file->setOffset(1));
  // From position 1 this lands on kFar again. The distance itself is beyond the signed 32-bit
  // range too, so relative moves are covered as well as absolute ones.
  ASSERT_TRUE(file->skipBytes(kFar - 1));
  char bytes[3] = {};
  uint64_t length = 3;
  ASSERT_TRUE(file->readBytes(bytes, length));
  EXPECT_EQ(std::string(bytes, 3), "end");
  EXPECT_TRUE(file->close());
  // Asked once more of a closed file, where the length has to come from the file's status and not
  // from a stream.
  EXPECT_EQ(fileAt(at("sparse"), kFileModeStat)->length(), static_cast<int64_t>(kFar + 3));
}

TEST_F(BaseFileTest, ClosingTwiceClosesOnce) {
  BaseRef<BaseFile> file = fileAt(at("f"), kFileModeReadWrite);
  ASSERT_TRUE(writeAll(file.get(), "data"));
  EXPECT_TRUE(file->close());
  EXPECT_FALSE(file->isOpen());
  // The second call finds no stream and still answers true, so owners can close without asking
  // isOpen() first.
  EXPECT_TRUE(file->close());
  // The object can be opened again afterwards.
  ASSERT_TRUE(file->openForReading(true));
  EXPECT_EQ(file->length(), 4);
  EXPECT_TRUE(file->close());
  EXPECT_EQ(readFile("f"), "data");
}

TEST_F(BaseFileTest, OpenForReadingNeedsARegularFile) {
  makeDirectory("dir");
  EXPECT_FALSE(fileAt(at("dir"), kFileModeStat)->openForReading(true));
  EXPECT_FALSE(fileAt(at("missing"), kFileModeQuiet)->openForReading(true));
}

TEST_F(BaseFileTest, AppendContentOfFileCopiesFromAnOffset) {
  // 20004 bytes in all, so an offset of 19998 leaves the last two 'a' and "tail": six bytes.
  writeFile("source", std::string(20000, 'a') + "tail");
  BaseRef<BaseFile> destination = fileAt(at("destination"), kFileModeReadWrite);
  BaseRef<BaseFile> source = fileAt(at("source"), kFileModeStat);
  EXPECT_TRUE(destination->appendContentOfFile(source.get(), 19998));
  // The source was constructed without a stream, so the call opened one for the copy and must not
  // leave it open.
  EXPECT_FALSE(source->isOpen());
  EXPECT_TRUE(destination->close());
  EXPECT_EQ(readFile("destination"), "aatail");

  TestSupport::LogCapture log;
  BaseRef<BaseFile> missing = fileAt(at("missing"), kFileModeQuiet);
  // The destination is opened again so that the failure below can only be due to the missing
  // source.
  ASSERT_TRUE(destination->openForReading(false));
  EXPECT_FALSE(destination->appendContentOfFile(missing.get(), 0));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseFile::appendContentOfFile: other file do not exists"});
}

// ---------------------------------------------------------------------------
// Atomic writes
// ---------------------------------------------------------------------------

TEST_F(BaseFileTest, AtomicWriteReplacesTheFileWhenClosed) {
  writeFile("x", "old");
  BaseRef<BaseFile> file = fileAt(at("x"), kFileModeQuiet);
  ASSERT_TRUE(file->openForAtomicWrite(false));
  // The temporary file is a hidden sibling of its target. Being in the same directory keeps both
  // on one file system, where a rename can replace the target in one step.
  EXPECT_EQ(textOf(file->atomicPath()), pathOf(".x.temp"));
  ASSERT_TRUE(writeAll(file.get(), "new content"));
  // Until the commit the old file is there, whole.
  EXPECT_EQ(readFile("x"), "old");
  EXPECT_TRUE(file->close());
  EXPECT_EQ(readFile("x"), "new content");
  // The listing shows that the temporary file was renamed, not copied and left behind.
  EXPECT_EQ(namesIn(""), std::vector<std::string>{"x"});
  EXPECT_EQ(file->length(), 11);
  EXPECT_EQ(file->atomicPath(), nullptr);
}

TEST_F(BaseFileTest, AbandonedAtomicWriteLeavesTheOldFile) {
  writeFile("x", "old");
  {
    // The inner block ends without close(), so the file is destroyed with its write uncommitted.
    // Destruction has to drop the temporary file and must not commit the half that was written.
    BaseRef<BaseFile> file = fileAt(at("x"), kFileModeQuiet);
    ASSERT_TRUE(file->openForAtomicWrite(false));
    ASSERT_TRUE(writeAll(file.get(), "half"));
  }
  EXPECT_EQ(readFile("x"), "old");
  EXPECT_EQ(namesIn(""), std::vector<std::string>{"x"});
}

TEST_F(BaseFileTest, ResumableAtomicWriteKeepsAndContinuesItsPartialFile) {
  {
    BaseRef<BaseFile> file = fileAt(at("x.bin"), kFileModeQuiet);
    // Passing true asks for a write that can be continued. Its temporary file ends in ".partial"
    // instead of ".temp" and outlives the object, even after an explicit abort.
    ASSERT_TRUE(file->openForAtomicWrite(true));
    EXPECT_TRUE(file->isResumable());
    ASSERT_TRUE(writeAll(file.get(), "first "));
    EXPECT_TRUE(file->abortAtomicWrite());
  }
  EXPECT_EQ(readFile(".x.bin.partial"), "first ");
  BaseRef<BaseFile> file = fileAt(at("x.bin"), kFileModeQuiet);
  ASSERT_TRUE(file->openForAtomicWrite(true));
  // Opening finds the partial file and keeps its bytes: 6 is the length of "first ". A caller
  // learns from this how much it already has.
  EXPECT_EQ(file->length(), 6);
  // The position is set explicitly before writing on, so that "second" follows the kept bytes
  // whatever position the opening leaves.
  ASSERT_TRUE(file->setOffset(6));
  ASSERT_TRUE(writeAll(file.get(), "second"));
  EXPECT_TRUE(file->close());
  EXPECT_EQ(readFile("x.bin"), "first second");
  EXPECT_FALSE(present(".x.bin.partial"));
}

TEST_F(BaseFileTest, CommitWithoutAnAtomicWriteFails) {
  TestSupport::LogCapture log;
  EXPECT_FALSE(fileAt(at("x"), kFileModeQuiet)->commitAtomicWrite());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseFile::commitAtomicWrite: tried to commit a non atomic file"});
}

// close() answers what the commit did: a directory in the way fails it, and
// the directory and the temporary file's absence show nothing was half done.
TEST_F(BaseFileTest, CloseReturnsTheCommitsResult) {
  // A directory that is not empty cannot be replaced by renaming a file onto it, so everything
  // succeeds up to the last step of the commit.
  makeDirectory("x/inner");
  BaseRef<BaseFile> file = fileAt(at("x"), kFileModeQuiet);
  ASSERT_TRUE(file->openForAtomicWrite(false));
  ASSERT_TRUE(writeAll(file.get(), "data"));
  // Installed only now, so the list holds what close() logs and nothing from opening or writing.
  TestSupport::LogCapture log;
  EXPECT_FALSE(file->close());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"BaseFile::commitAtomicWrite: Unable to move atomic file to final destination"});
  // The failed commit also removed its temporary file: only the directory is left in the folder.
  EXPECT_EQ(namesIn(""), std::vector<std::string>{"x"});
  EXPECT_EQ(namesIn("x"), std::vector<std::string>{"inner"});
}

// A bare name's temporary file lies in the current directory, not at the root.
TEST_F(BaseFileTest, TemporaryFileOfABareNameIsInTheCurrentDirectory) {
  // The current directory belongs to the whole process, so it is saved here and set back below;
  // later tests would otherwise run inside this test's folder.
  const auto previous = TestSupport::fs::current_path();
  TestSupport::fs::current_path(TestSupport::nativePath(folder));
  {
    // The path is relative, so the file has to be committed and destroyed inside this block,
    // before the current directory changes back.
    BaseRef<BaseFile> file = fileAt(S("bare"), kFileModeQuiet);
    ASSERT_TRUE(file->openForAtomicWrite(false));
    EXPECT_EQ(textOf(file->atomicPath()), ".bare.temp");
    EXPECT_TRUE(present(".bare.temp"));
    ASSERT_TRUE(writeAll(file.get(), "b"));
    EXPECT_TRUE(file->close());
  }
  TestSupport::fs::current_path(previous);
  EXPECT_EQ(readFile("bare"), "b");
}

#ifndef _WIN32
// A writer killed in the middle of an atomic write leaves the old file whole.
TEST_F(BaseFileTest, AKilledAtomicWriterLeavesTheOldContent) {
  writeFile("x", "old content");
  // The child reports through this pipe once its first block is flushed, so the kill cannot come
  // before there is a partial write to interrupt.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BaseAutoreleasePool pool;
    BaseFile* file = new BaseFile(at("x"), kFileModeQuiet);
    const std::string block(65536, 'n');
    // The child leaves with _exit, here as everywhere, so that it neither returns into the test
    // runner nor runs the cleanup that belongs to the parent.
    if (!file->openForAtomicWrite(false) || !writeAll(file, block) || !file->flush()) _exit(2);
    (void)!write(ready[1], "r", 1);
    // Writing goes on without end, so the signal finds the atomic write open and uncommitted at
    // whatever moment it arrives.
    for (;;) {
      writeAll(file, block);
      file->flush();
      usleep(1000);
    }
  }
  // The parent gives up its copy of the writing end. If the child ends early, read then returns 0
  // and the assertion fails; with the copy open it would wait forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so no destructor and no commit runs in the child, as in a real
  // crash.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Tells a child that was killed from one that left with _exit(2) because its setup failed.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readFile("x"), "old content");
}

// A full disk fails the write, and the commit with it; the old file stays.
// A copy onto it fails too and leaves no partial file, and a move onto it
// (another file system: copied, then removed) keeps its source. The small file system is a tmpfs mounted in a private mount namespace of a
// child process (which needs root; otherwise the test is skipped).
TEST_F(BaseFileTest, AFullDiskFailsTheAtomicWriteAndKeepsTheOldFile) {
  makeDirectory("small");
  // Four times what the small file system can hold, and placed outside it, so that copying or
  // moving it there has to run out of space.
  writeFile("big", std::string(256 * 1024, 'b'));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making every mount private comes before the tmpfs is mounted, since shared mounts would pass
    // it on to the rest of the system. The namespace goes away with the child, so nothing has to
    // be unmounted.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", pathOf("small").c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(77);
    BaseAutoreleasePool pool;
    const std::string target = pathOf("small/x");
    {
      // The old content is written with stdio, and read back that way below, so that the check
      // does not lean on the class it tests.
      std::FILE* old = std::fopen(target.c_str(), "wb");
      std::fputs("old", old);
      std::fclose(old);
    }
    BaseFile* file = new BaseFile(at("small/x"), kFileModeQuiet);
    if (!file->openForAtomicWrite(false)) _exit(3);
    const std::string block(8192, 'n');
    // 32 blocks of 8192 bytes. The results are ignored on purpose: a caller that overlooks a
    // failed write must still be stopped by the commit.
    for (int i = 0; i < 32; ++i) writeAll(file, block);  // 256 kB into 64 kB
    const bool committed = file->close();
    // Released before the disk is looked at, so the check for the temporary file covers what
    // closing and destruction do together.
    BaseObject::release(file);
    std::FILE* in = std::fopen(target.c_str(), "rb");
    char bytes[8] = {};
    const size_t got = in ? std::fread(bytes, 1, sizeof bytes, in) : 0;
    const bool oldKept = got == 3 && std::memcmp(bytes, "old", 3) == 0;
    const bool temporaryGone = access(pathOf("small/.x.temp").c_str(), F_OK) != 0;
    // Gtest assertions in the child would not reach the parent, so each failure gets an exit code
    // of its own. The first that applies wins, and a false success outranks a lost file.
    if (committed || !oldKept || !temporaryGone) _exit(committed ? 4 : !oldKept ? 5 : 6);
    if (BaseFile::copyPath(at("big"), at("small/copy")) || access(pathOf("small/copy").c_str(), F_OK) == 0) _exit(7);
    if (BaseFile::movePath(at("big"), at("small/moved")) || access(pathOf("big").c_str(), F_OK) != 0) _exit(8);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Has to hold before WEXITSTATUS means anything: a child that crashed has no exit code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: commit reported success, 5: old file lost, 6: temporary file left, "
                                     "7: copy reported success or left its file, 8: move reported success or lost its source";
}
#endif

}  // namespace
