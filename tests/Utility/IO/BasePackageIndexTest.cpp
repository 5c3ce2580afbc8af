// Tests of the package index: the table it writes, where opening one leaves
// the stream, the records read back, and the counts and streams it must
// refuse instead of trusting.
#include "Core/Utility/IO/BasePackageIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/Support/CoreTestSupport.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"

using TestSupport::hexText;
using TestSupport::hexTextOf;

namespace {

// The helpers build packages byte by byte, so the opening tests do not depend on the writer.
class BasePackageIndexTest : public TestSupport::PoolTest {
 protected:
  // An 8-byte little-endian count.
  static std::string countBytes(uint64_t count) {
    std::string bytes;
    // The cast keeps the lowest byte of each shifted value: 0x0102 gives 02 01 and six zeros.
    for (int shift = 0; shift < 64; shift += 8) bytes += static_cast<char>(count >> shift);
    return bytes;
  }
  static BaseMutableBuffer* bufferWith(const std::string& bytes) {
    return new (AUTORELEASE) BaseMutableBuffer(bytes.data(), bytes.size());
  }
};

// A stream that refuses to be positioned, as a pipe or a socket does.
class UnpositionableStream : public IOFilter {
 public:
  using IOFilter::IOFilter;
  // Only positioning fails; reading is inherited, so the count can still be read.
  bool setOffset(uint64_t) override { return false; }
};

TEST_F(BasePackageIndexTest, OpeningPlacesTheStreamAfterTheTable) {
  const std::string prefix = "head:";
  // 112 bytes are two records of 56. The prefix puts the count at position 5, so the table starts
  // at 13 and the data at 125.
  BaseMutableBuffer* buffer = bufferWith(prefix + countBytes(2) + std::string(112, 'r') + "data");
  std::string skipped(prefix.size(), '\0');
  // Consuming the prefix first shows that the index starts at the stream's current position, not
  // at 0.
  ASSERT_TRUE(buffer->readFully(skipped.data(), skipped.size()));

  auto* index = new (AUTORELEASE) BasePackageIndex(buffer);
  EXPECT_TRUE(index->isOpen());
  EXPECT_EQ(index->entryCount(), 2u);
  EXPECT_EQ(index->tableStart(), prefix.size() + 8);
  EXPECT_EQ(buffer->offset(), static_cast<int64_t>(prefix.size() + 120));
}

TEST_F(BasePackageIndexTest, WritesItsTable) {
  // An index made only for writing needs no stream to read from.
  auto* nothing = new (AUTORELEASE) BasePackageIndex(nullptr);
  auto* out = new (AUTORELEASE) BaseMutableBuffer();
  EXPECT_TRUE(nothing->writeIndexTo(out, false));
  EXPECT_EQ(hexTextOf(out), "");  // no item list: not even a count

  auto* index = new (AUTORELEASE) BasePackageIndex(nullptr);
  index->addItem(BaseString::stringWithView("a.txt"), 0x0102, 3);
  // Forty characters fill the name field with no terminator; the 45 of the next item are cut to
  // 40.
  index->addItem(BaseString::stringWithView(std::string(40, 'n')), 5, 6);
  index->addItem(BaseString::stringWithView(std::string(45, 'c')), 7, 8);
  // Passing true keeps the items, which the second write below needs.
  ASSERT_TRUE(index->writeIndexTo(out, true));
  const std::string expected = countBytes(3) + "a.txt" + std::string(35, '\0') + countBytes(0x0102) +
                               countBytes(3) + std::string(40, 'n') + countBytes(5) + countBytes(6) +
                               std::string(40, 'c') + countBytes(7) + countBytes(8);
  EXPECT_EQ(hexTextOf(out), hexText(expected));
  EXPECT_EQ(BaseArray::count(index->items()), 3u);  // kept

  auto* empty = new (AUTORELEASE) BaseMutableBuffer();
  ASSERT_TRUE(index->writeIndexTo(empty, false));
  EXPECT_EQ(BaseArray::count(index->items()), 0u);  // emptied after writing
  ASSERT_TRUE(index->writeIndexTo(empty, false));
  // Both tables are in the same buffer: 8 + 168 bytes for the first and 8 for the second, 184 in
  // all.
  EXPECT_EQ(BaseBuffer::lengthOf(empty), 8 + 3 * 56 + 8u);  // the second table: the count 0 alone
}

TEST_F(BasePackageIndexTest, RecordsReadBack) {
  auto* index = new (AUTORELEASE) BasePackageIndex(nullptr);
  index->addItem(BaseString::stringWithView("first"), 100, 20);
  // The extreme offset must survive unchanged; it is not checked against the package's size.
  index->addItem(BaseString::stringWithView(std::string(40, 'x')), UINT64_MAX, 0);
  auto* package = new (AUTORELEASE) BaseMutableBuffer();
  ASSERT_TRUE(index->writeIndexTo(package, false));
  package->appendCString("payload");

  auto* opened = new (AUTORELEASE) BasePackageIndex(package);
  ASSERT_TRUE(opened->isOpen());
  ASSERT_EQ(opened->entryCount(), 2u);
  BasePackageEntry* first = opened->entryAtIndex(0);
  BasePackageEntry* second = opened->entryAtIndex(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(TestSupport::textOf(first->name()), "first");
  EXPECT_EQ(first->offset(), 100u);
  EXPECT_EQ(first->length(), 20u);
  EXPECT_EQ(TestSupport::textOf(second->name()), std::string(40, 'x'));
  EXPECT_EQ(second->offset(), UINT64_MAX);
  // The index equals the count, the first value out of range, and gives null.
  EXPECT_EQ(opened->entryAtIndex(2), nullptr);
  // Reading records leaves the stream at the packaged data.
  char data[8] = {};
  // Must follow the entryAtIndex calls, since it checks that they put the stream back.
  EXPECT_TRUE(package->readFully(data, 7));
  EXPECT_STREQ(data, "payload");
}

// The count comes from the data: one that is short, larger than what
// follows, or so large that count * 56 wraps, opens nothing.
TEST_F(BasePackageIndexTest, RefusesCountsTheDataCannotHold) {
  struct CountCase {
    const char* name;
    std::string bytes;
  };
  // The first case passes its length because the literal holds zero bytes. In the wrapping case
  // the product is 2^64 + 40, so it would look like 40 bytes and fit into the 56 that follow.
  const CountCase cases[] = {
      {"short count", std::string("\x02\x00\x00", 3)},
      {"empty stream", std::string()},
      {"one record missing", countBytes(3) + std::string(112, 'r')},
      {"count wraps times 56", countBytes(0x0492492492492493) + std::string(56, 'r')},
      {"largest count", countBytes(UINT64_MAX) + std::string(56, 'r')},
  };
  for (const CountCase& countCase : cases) {
    SCOPED_TRACE(countCase.name);
    auto* index = new (AUTORELEASE) BasePackageIndex(bufferWith(countCase.bytes));
    EXPECT_FALSE(index->isOpen());
    EXPECT_EQ(index->entryCount(), 0u);
    EXPECT_EQ(index->entryAtIndex(0), nullptr);
  }
  // The other side of the limit: one record and exactly 56 bytes open.
  auto* exact = new (AUTORELEASE) BasePackageIndex(bufferWith(countBytes(1) + std::string(56, 'r')));
  EXPECT_TRUE(exact->isOpen());
}

TEST_F(BasePackageIndexTest, RefusesAStreamThatCannotBePositioned) {
  // The bytes form a valid package, so the refusal can only come from setOffset.
  auto* stream = new (AUTORELEASE) UnpositionableStream(bufferWith(countBytes(1) + std::string(56, 'r')));
  auto* index = new (AUTORELEASE) BasePackageIndex(stream);
  EXPECT_FALSE(index->isOpen());
  EXPECT_EQ(index->entryCount(), 0u);
}

TEST_F(BasePackageIndexTest, AFailedWriteIsReportedAndKeepsTheItems) {
  auto* index = new (AUTORELEASE) BasePackageIndex(nullptr);
  index->addItem(BaseString::stringWithView("kept"), 1, 2);
  BaseBuffer* immutable = BaseBuffer::bufferWithBytes("", 0);
  EXPECT_FALSE(index->writeIndexTo(immutable, false));
  // Behind this filter the failure must still arrive as false; an exception leaving writeIndexTo
  // would fail the test.
  EXPECT_FALSE(index->writeIndexTo(new (AUTORELEASE) IOExceptionFilter(immutable), false));
  // Passing false empties the list after a successful write, so the remaining item shows that a
  // failed one can be repeated.
  EXPECT_EQ(BaseArray::count(index->items()), 1u);
}

}  // namespace
