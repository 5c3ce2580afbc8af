// Tests of BaseBuffer and BaseMutableBuffer: capacities and growth, the
// terminator after every change, setLength, the buffer as a stream (read
// position, appends, setOffset bounds, chunked skips), equality, hashing and
// copies, writing to files, and encodeToBuffer / writeToFile of any object.
#include "Core/Utility/IO/BaseBuffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

using TestSupport::bufferText;

// The byte right after the data is 0, whatever happened to the buffer.
::testing::AssertionResult terminated(const BaseBuffer* buffer) {
  // This reads one byte past the data, so it relies on the storage holding at least length + 1
  // bytes. The buffer must not be null, since bytesOf(nullptr) is null. The failure text casts the
  // byte to int so that it prints as a number, not as a character.
  const uint8_t after = BaseBuffer::bytesOf(buffer)[BaseBuffer::lengthOf(buffer)];
  if (after == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "byte " << int(after) << " after " << BaseBuffer::lengthOf(buffer)
                                       << " data bytes";
}

// Repeats a to z, so pattern(28) ends in "zab". Bytes that are lost, doubled or shifted by
// anything but a multiple of 26 then show up in a comparison, which a run of one letter would
// hide.
std::string pattern(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// The result goes to the autorelease pool, so the caller opens a BaseAutoreleasePool first and
// never deletes it. Built from bytes, its capacity is the size plus one for the terminator, so the
// storage starts full and the next append has to grow it.
BaseMutableBuffer* mutableBuffer(const std::string& bytes) {
  return new (AUTORELEASE) BaseMutableBuffer(bytes.data(), bytes.size());
}

// The process id keeps test runs going on at the same time from sharing a file. Only a name is
// made here: the test that creates the file also removes it.
std::filesystem::path scratchPath(const char* name) {
  return std::filesystem::temp_directory_path() / ("BaseBufferTest-" + std::to_string(getpid()) + "-" + name);
}

// The path as Core takes it: UTF-8 bytes (path.c_str() is UTF-16 on Windows).
BaseString* utf8PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return BaseString::stringWithBytes(text.data(), static_cast<int64_t>(text.size()));
}

// Binary mode keeps line ends as they are on platforms that would translate them. A file that
// cannot be opened gives the empty string, just as an empty file does.
std::string fileContent(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(BaseMutableBuffer, ConstructorsSetCapacityAndTerminator) {
  BaseAutoreleasePool pool;
  struct Case {
    const char* name;
    BaseMutableBuffer* buffer;
    uint64_t capacity;
    std::string data;
  };
  // Capacity counts the terminator: a request for 10 gives 11, and "abc" gives 4. A null source
  // makes its count of 5 void and leaves an empty buffer with room for the terminator alone. The
  // braces in uint64_t{0} pass a typed count, because a bare 0 can also convert to a pointer.
  const Case cases[] = {
      {"empty", new (AUTORELEASE) BaseMutableBuffer(), 256, ""},
      {"capacity 0", new (AUTORELEASE) BaseMutableBuffer(uint64_t{0}), 1, ""},
      {"capacity 10", new (AUTORELEASE) BaseMutableBuffer(uint64_t{10}), 11, ""},
      {"bytes", new (AUTORELEASE) BaseMutableBuffer("abc", 3), 4, "abc"},
      {"null bytes", new (AUTORELEASE) BaseMutableBuffer(nullptr, 5), 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseMutableBuffer::capacityOf(c.buffer), c.capacity) << c.name;
    EXPECT_EQ(bufferText(c.buffer), c.data) << c.name;
    EXPECT_EQ(BaseBuffer::positionOf(c.buffer), 0u) << c.name;
    EXPECT_TRUE(terminated(c.buffer)) << c.name;
  }
}

// Doubling with a floor of 256, or exactly what is needed when that is more.
TEST(BaseMutableBuffer, GrowthDoublesWithAFloorOf256) {
  struct Case {
    uint64_t initialCapacity;  // UINT64_MAX: the default constructor
    std::vector<uint64_t> appends;
    uint64_t capacity;
  };
  // The need is data plus terminator. From 256, appending 300 needs 301 and doubling to 512 covers
  // it, while 1000 needs 1001, more than 512, so exactly 1001 is taken. Capacity 1 needing 2 is
  // raised to the floor of 256. 255 bytes just fit in 256, but 256 bytes do not. A request for
  // 1000 gives 1001, which the first append fills; one more byte doubles it to 2002.
  const Case cases[] = {
      {UINT64_MAX, {300}, 512},      {UINT64_MAX, {1000}, 1001},   {0, {1}, 256},
      {UINT64_MAX, {200, 100}, 512}, {1000, {1000, 1}, 2002},      {UINT64_MAX, {255}, 256},
      {UINT64_MAX, {256}, 512},      {UINT64_MAX, {100, 1000}, 1101},
  };
  for (const Case& c : cases) {
    BaseAutoreleasePool pool;
    BaseMutableBuffer* buffer = c.initialCapacity == UINT64_MAX ? new (AUTORELEASE) BaseMutableBuffer()
                                                                : new (AUTORELEASE) BaseMutableBuffer(c.initialCapacity);
    std::string expected;
    for (uint64_t count : c.appends) {
      const std::string piece = pattern(count);
      EXPECT_TRUE(buffer->appendBytes(piece.data(), count));
      expected += piece;
      EXPECT_TRUE(terminated(buffer));
    }
    EXPECT_EQ(BaseMutableBuffer::capacityOf(buffer), c.capacity) << c.initialCapacity << " + " << c.appends[0];
    EXPECT_EQ(bufferText(buffer), expected);
  }
}

TEST(BaseMutableBuffer, AppendsKeepTheTerminatorSoTextReadsAsACString) {
  BaseAutoreleasePool pool;
  // The capacity is 3, so the very first append already has to grow the storage: "lat=" needs 5
  // bytes with its terminator.
  BaseMutableBuffer* buffer = new (AUTORELEASE) BaseMutableBuffer(uint64_t{2});
  EXPECT_TRUE(buffer->appendCString("lat="));
  EXPECT_TRUE(buffer->appendString(BaseString::stringWithLiteral("51.5")));
  // A null string, a null C string and null bytes with count 0 all count as appending nothing and
  // succeed. Null with a count above 0 is refused. The text compared afterwards shows that none of
  // the four calls changed the data.
  EXPECT_TRUE(buffer->appendString(nullptr));
  EXPECT_TRUE(buffer->appendCString(nullptr));
  EXPECT_TRUE(buffer->appendBytes(nullptr, 0));
  EXPECT_FALSE(buffer->appendBytes(nullptr, 5));
  EXPECT_STREQ(reinterpret_cast<const char*>(BaseBuffer::bytesOf(buffer)), "lat=51.5");
  EXPECT_TRUE(buffer->appendBytes("\0z", 2));  // data may hold zero bytes
  // The expected text is given its length, 8 + 2 = 10, because a plain C string comparison would
  // stop at the embedded zero and miss the z.
  EXPECT_EQ(bufferText(buffer), std::string("lat=51.5\0z", 10));
  EXPECT_TRUE(terminated(buffer));
}

TEST(BaseMutableBuffer, AppendingItsOwnBytesSurvivesTheGrowth) {
  BaseAutoreleasePool pool;
  const std::string start = pattern(200);
  BaseMutableBuffer* buffer = mutableBuffer(start);
  // With 201 bytes of storage for 200 of data there is no spare room, so the next append must move
  // to a larger block (390 bytes plus terminator) while its source pointer still points into the
  // old one. The old bytes have to stay readable until the appended part is copied.
  ASSERT_EQ(BaseMutableBuffer::capacityOf(buffer), 201u);
  EXPECT_TRUE(buffer->appendBytes(BaseBuffer::bytesOf(buffer) + 10, 190));
  EXPECT_GT(BaseMutableBuffer::capacityOf(buffer), 201u);
  EXPECT_EQ(bufferText(buffer), start + start.substr(10));
}

TEST(BaseMutableBuffer, SetLengthZeroFillsGrowsExactlyAndCutsWithATerminator) {
  BaseAutoreleasePool pool;
  // Bytes once held beyond the data must not come back when it grows again.
  BaseMutableBuffer* buffer = mutableBuffer("abcdefgh");
  // Cutting to 3 puts a terminator over the 'd' but keeps the capacity of 9, so the later letters
  // may still lie in the storage. Growing again therefore has to clear everything from the old
  // length on.
  EXPECT_TRUE(buffer->setLength(3));
  EXPECT_TRUE(terminated(buffer));
  EXPECT_STREQ(reinterpret_cast<const char*>(BaseBuffer::bytesOf(buffer)), "abc");
  TestSupport::LogCapture log;
  EXPECT_TRUE(buffer->setLength(10));
  // The numbers are the length before the call (3), the capacity needed for 10 bytes and a
  // terminator (11), and the capacity at hand (8 + 1 = 9). An append in the same place would have
  // gone to the floor of 256.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseMutableBuffer::setLength: len 3 thr 11, clen 9"});
  EXPECT_EQ(bufferText(buffer), std::string("abc\0\0\0\0\0\0\0", 10));
  EXPECT_TRUE(terminated(buffer));
  EXPECT_EQ(BaseMutableBuffer::capacityOf(buffer), 11u);  // exactly, no doubling

  BaseMutableBuffer* fresh = new (AUTORELEASE) BaseMutableBuffer();
  EXPECT_TRUE(fresh->setLength(1000));
  EXPECT_EQ(BaseMutableBuffer::capacityOf(fresh), 1001u);
  EXPECT_EQ(bufferText(fresh), std::string(1000, '\0'));
}

TEST(BaseMutableBuffer, SetLengthZeroResetsTheStorageTo256Bytes) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* large = mutableBuffer(pattern(4095));
  ASSERT_EQ(BaseMutableBuffer::capacityOf(large), 4096u);
  EXPECT_TRUE(large->setLength(0));
  EXPECT_EQ(BaseMutableBuffer::capacityOf(large), 256u);
  // Reads the whole storage, not just the data, which is empty now. This stays in bounds only
  // because the capacity is 256, and it shows that the block is zeroed throughout, not merely
  // terminated at its start.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(BaseBuffer::bytesOf(large)), 256), std::string(256, '\0'));

  BaseMutableBuffer* small = mutableBuffer(pattern(100));
  // Grow takes the total capacity wanted, not an amount to add: from 101, doubling gives 202, so
  // the result is 256. That is already the size setLength(0) resets to, which is why the block can
  // stay below.
  ASSERT_TRUE(small->Grow(256));
  ASSERT_EQ(BaseMutableBuffer::capacityOf(small), 256u);
  const uint8_t* storage = BaseBuffer::bytesOf(small);
  EXPECT_TRUE(small->setLength(0));
  EXPECT_EQ(BaseBuffer::bytesOf(small), storage);  // the same block stays
  EXPECT_EQ(BaseBuffer::lengthOf(small), 0u);
  EXPECT_TRUE(terminated(small));
}

TEST(BaseMutableBuffer, SetLengthLowersTheReadPosition) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* buffer = mutableBuffer("abcdef");
  ASSERT_TRUE(buffer->setOffset(5));
  // Growing leaves the position at 5. Only a length below the position pulls it down, to the new
  // end: 2, then 0. Otherwise the position would lie beyond the data and the count of bytes left
  // to read would be wrong.
  EXPECT_TRUE(buffer->setLength(8));
  EXPECT_EQ(buffer->offset(), 5);
  EXPECT_TRUE(buffer->setLength(2));
  EXPECT_EQ(buffer->offset(), 2);
  EXPECT_TRUE(buffer->setLength(0));
  EXPECT_EQ(buffer->offset(), 0);
}

TEST(BaseMutableBuffer, FillingInPlaceThroughMutableBytes) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* buffer = new (AUTORELEASE) BaseMutableBuffer(uint64_t{16});
  // The length is set before the pointer is taken, for two reasons: setLength may move the
  // storage, and writing through mutableBytes does not change the length. The copy fills exactly
  // the 4 bytes already counted, so the terminator behind them is untouched.
  ASSERT_TRUE(buffer->setLength(4));
  std::memcpy(buffer->mutableBytes(), "read", 4);
  EXPECT_EQ(bufferText(buffer), "read");
  EXPECT_TRUE(terminated(buffer));
}

// Sizes that cannot be represented fail like an allocation that failed: the
// result and the log say so and the data stays, instead of wrapping around
// and copying past the storage.
TEST(BaseMutableBuffer, ImpossibleSizesFailAndKeepTheData) {
  BaseAutoreleasePool pool;
  TestSupport::LogCapture log;
  BaseMutableBuffer* buffer = mutableBuffer("keep");
  const uint64_t capacity = BaseMutableBuffer::capacityOf(buffer);
  // With 4 bytes held, the need is 4 + (2^64 - 3) + 1, which wraps around to 2 and would seem to
  // fit the capacity of 5. The source has only a couple of bytes, so the call has to fail before
  // copying anything.
  EXPECT_FALSE(buffer->appendBytes("x", UINT64_MAX - 2));
  EXPECT_FALSE(buffer->writeBytes("x", UINT64_MAX));
  EXPECT_FALSE(buffer->setLength(UINT64_MAX));
  // Unlike UINT64_MAX, this size does not wrap when the terminator is added; it comes to 2^63,
  // which no allocation can supply. Both ways of failing end in the same result and the same log
  // line.
  EXPECT_FALSE(buffer->setLength(UINT64_MAX / 2));
  EXPECT_FALSE(buffer->Grow(UINT64_MAX));
  EXPECT_EQ(bufferText(buffer), "keep");
  EXPECT_EQ(BaseMutableBuffer::capacityOf(buffer), capacity);
  EXPECT_TRUE(terminated(buffer));
  // The storage is full with "keep", so this append must grow it. It shows that the buffer still
  // works after the failures, not just that its data survived.
  EXPECT_TRUE(buffer->appendCString("!"));
  EXPECT_EQ(bufferText(buffer), "keep!");
  // One line for each of the five refused calls, in order. appendBytes and writeBytes both report
  // through Grow, while setLength reports for itself. The append that succeeded adds no line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                            "BaseMutableBuffer::Grow: unable to reallocate memory",
                            "BaseMutableBuffer::Grow: unable to reallocate memory",
                            "BaseMutableBuffer::setLength: unable to reallocate memory",
                            "BaseMutableBuffer::setLength: unable to reallocate memory",
                            "BaseMutableBuffer::Grow: unable to reallocate memory",
                        }));
  log.clear();

  // A buffer whose storage could not be made at all is empty and still terminated.
  BaseMutableBuffer* none = new (AUTORELEASE) BaseMutableBuffer(UINT64_MAX);
  EXPECT_EQ(BaseMutableBuffer::capacityOf(none), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseMutableBuffer::initialize: unable to allocate memory"});
  EXPECT_EQ(BaseBuffer::lengthOf(none), 0u);
  // The capacity is 0, yet the byte at index 0 can be read and is 0, so readers need no special
  // case for a buffer without storage. The append below then makes real storage, at the floor of
  // 256.
  EXPECT_TRUE(terminated(none));
  uint8_t byte = 0;
  uint64_t count = 1;
  EXPECT_FALSE(none->readBytes(&byte, count));
  EXPECT_TRUE(none->appendCString("up"));
  EXPECT_EQ(bufferText(none), "up");
  EXPECT_EQ(BaseMutableBuffer::capacityOf(none), 256u);
}

TEST(BaseBufferStream, ReadsFromThePositionWhileWritesAppendAtTheEnd) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* buffer = mutableBuffer("abc");
  char bytes[8] = {};
  // readBytes uses count both ways: the number wanted going in, the number delivered coming out.
  // It has to be set again before each call, or a short read would limit the next one.
  uint64_t count = 1;
  EXPECT_TRUE(buffer->readBytes(bytes, count));
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_TRUE(buffer->writeBytes("xyz", 3));
  EXPECT_EQ(bufferText(buffer), "abcxyz");
  EXPECT_EQ(buffer->offset(), 1);  // the write left the read position alone
  count = sizeof bytes;
  // Asks for 8 with 5 left. A short read is a success with count lowered to 5; false comes only
  // from the next call, when nothing is left.
  EXPECT_TRUE(buffer->readBytes(bytes, count));
  EXPECT_EQ(std::string(bytes, count), "bcxyz");
  EXPECT_EQ(buffer->offset(), buffer->length());
  count = sizeof bytes;
  EXPECT_FALSE(buffer->readBytes(bytes, count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(buffer->flush());
}

TEST(BaseBufferStream, AskingForNothingReadsNothing) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* buffer = mutableBuffer("abc");
  ASSERT_TRUE(buffer->setOffset(1));
  char byte = 0;
  uint64_t count = 0;
  // False although two bytes remain: the result says whether anything was delivered, so a request
  // for 0 looks like the end of the data. A loop that reads until false must always ask for at
  // least one byte.
  EXPECT_FALSE(buffer->readBytes(&byte, count));
  EXPECT_EQ(buffer->offset(), 1);
}

TEST(BaseBufferStream, SetOffsetAcceptsTheLengthButNothingBeyond) {
  BaseAutoreleasePool pool;
  BaseBuffer* buffer = BaseBuffer::bufferWithBytes("abcd", 4);
  EXPECT_TRUE(buffer->setOffset(4));
  char byte = 0;
  uint64_t count = 1;
  EXPECT_FALSE(buffer->readBytes(&byte, count));
  // A refused offset leaves the position where it was, at 4. Going back to 0 then delivers the
  // first byte again, since reading does not use up the data.
  EXPECT_FALSE(buffer->setOffset(5));
  EXPECT_EQ(buffer->offset(), 4);
  EXPECT_TRUE(buffer->setOffset(0));
  count = 1;
  EXPECT_TRUE(buffer->readBytes(&byte, count));
  EXPECT_EQ(byte, 'a');
}

TEST(BaseBufferStream, SkipsInChunksAndFailsPastTheEnd) {
  BaseAutoreleasePool pool;
  constexpr uint64_t kChunk = IOAbstract::kSkipChunkSize;
  const std::string data = pattern(3 * kChunk);
  BaseBuffer* buffer = BaseBuffer::bufferWithBytes(data.data(), data.size());
  ASSERT_TRUE(buffer->setOffset(3));
  // The length spans two full chunks and a remainder of 5, so the skip has to loop and also finish
  // a partial chunk. From offset 3 it ends at 2 * kChunk + 8.
  EXPECT_TRUE(buffer->skipBytes(2 * kChunk + 5));
  EXPECT_EQ(buffer->offset(), static_cast<int64_t>(3 + 2 * kChunk + 5));
  EXPECT_TRUE(buffer->skipBytes(0));
  char byte = 0;
  uint64_t count = 1;
  EXPECT_TRUE(buffer->readBytes(&byte, count));
  EXPECT_EQ(byte, data[3 + 2 * kChunk + 5]);
  // Fewer bytes left than asked for: not a success.
  EXPECT_FALSE(buffer->skipBytes(kChunk));
  // One byte was read after the first skip, so kChunk - 9 bytes were left. The failed skip still
  // consumed them: the position is at the end, not back where the skip began.
  EXPECT_EQ(buffer->offset(), buffer->length());
}

TEST(BaseBufferStream, WhatOnePartyWritesAnotherReadsInOrder) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* pipe = new (AUTORELEASE) BaseMutableBuffer();
  std::string received;
  for (int round = 0; round < 50; ++round) {
    // Sizes run from 0 to 299. Round 0 writes nothing and must still succeed. Round 8 writes 296
    // bytes, which the reader takes as 97, 97, 97 and 5.
    const std::string piece = pattern(round * 37 % 300);
    ASSERT_TRUE(pipe->writeBytes(piece.data(), piece.size()));
    char bytes[97];
    uint64_t count = sizeof bytes;
    // Each round drains the pipe until a read returns false. Reaching the end is not final: the
    // next round's write appends behind the read position and reading goes on from there.
    while (pipe->readBytes(bytes, count)) {
      received.append(bytes, count);
      count = sizeof bytes;
    }
  }
  std::string sent;
  for (int round = 0; round < 50; ++round) sent += pattern(round * 37 % 300);
  EXPECT_EQ(received, sent);
}

TEST(BaseBufferStream, TheExceptionFilterThrowsWhereTheBufferReportsFalse) {
  BaseAutoreleasePool pool;
  BaseBuffer* buffer = BaseBuffer::bufferWithBytes("ab", 2);
  IOExceptionFilter* filter = new (AUTORELEASE) IOExceptionFilter(buffer);
  char bytes[4];
  uint64_t count = sizeof bytes;
  // Two bytes for a request of four is a short read, not a failure, so the filter does not throw
  // yet. The filter reads through the buffer's own position, so the buffer is at its end
  // afterwards too.
  EXPECT_TRUE(filter->readBytes(bytes, count));
  count = sizeof bytes;
  EXPECT_THROW(filter->readBytes(bytes, count), IOException);
  count = sizeof bytes;
  EXPECT_FALSE(buffer->readBytes(bytes, count));
  EXPECT_THROW(filter->writeBytes("x", 1), IOException);  // an immutable buffer refuses writes
}

TEST(BaseBuffer, ImmutableBuffersRefuseWritesAndHoldACopy) {
  BaseAutoreleasePool pool;
  char source[] = "wind";
  BaseBuffer* buffer = BaseBuffer::bufferWithBytes(source, 4);
  source[0] = 'b';
  EXPECT_FALSE(buffer->writeBytes("x", 1));
  EXPECT_EQ(bufferText(buffer), "wind");
  EXPECT_TRUE(terminated(buffer));
  EXPECT_EQ(bufferText(BaseBuffer::buffer(BaseString::stringWithLiteral("gust"))), "gust");
  EXPECT_EQ(bufferText(BaseBuffer::buffer(nullptr)), "");
  EXPECT_EQ(bufferText(BaseBuffer::bufferWithBytes(nullptr, 3)), "");
  EXPECT_EQ(BaseBuffer::bytesOf(nullptr), nullptr);
  EXPECT_EQ(BaseBuffer::lengthOf(nullptr), 0u);
}

TEST(BaseBuffer, EqualityIgnoresMutabilityAndHashesAgree) {
  BaseAutoreleasePool pool;
  BaseMutableBuffer* buffer = mutableBuffer("heading");
  auto* frozen = static_cast<BaseBuffer*>(buffer->immutableCopy());
  EXPECT_TRUE(buffer->isEqual(frozen));
  EXPECT_TRUE(frozen->isEqual(buffer));
  // Equal buffers must hash alike whether mutable or not, or a lookup by hash would miss a match
  // of the other kind.
  EXPECT_EQ(buffer->hash(), frozen->hash());
  EXPECT_TRUE(isEqualObjects(buffer, BaseBuffer::bufferWithBytes("heading", 7)));

  struct Case {
    const char* name;
    BaseObject* other;
  };
  const Case unequal[] = {
      {"other bytes", BaseBuffer::bufferWithBytes("headinG", 7)},
      {"shorter", BaseBuffer::bufferWithBytes("heading", 6)},
      {"a string", BaseString::stringWithLiteral("heading")},
      {"null", nullptr},
  };
  for (const Case& c : unequal) EXPECT_FALSE(buffer->isEqual(c.other)) << c.name;

  // A mutable buffer's hash follows its bytes; an immutable one keeps its own.
  const uint32_t before = buffer->hash();
  buffer->appendCString("s");
  // The hash was already computed once before the append, so a value remembered from then would be
  // out of date here.
  EXPECT_NE(buffer->hash(), before);
  EXPECT_FALSE(buffer->isEqual(frozen));
  EXPECT_EQ(frozen->hash(), before);
  EXPECT_NE(BaseBuffer::bufferWithBytes(nullptr, 0)->hash(), 0u);
  // Both kinds report the class name of BaseBuffer, so getClass cannot tell them apart; a
  // dynamic_cast can.
  EXPECT_EQ(buffer->getClass(), LiteralString(BaseBuffer::className));
  EXPECT_EQ(frozen->getClass(), LiteralString(BaseBuffer::className));
}

TEST(BaseBuffer, CopiesFollowTheMutabilityOfEachOperation) {
  BaseAutoreleasePool pool;
  BaseBuffer* frozen = BaseBuffer::bufferWithBytes("alt", 3);
  BaseMutableBuffer* growing = mutableBuffer("alt");
  struct Case {
    const char* name;
    BaseObject* source;
    BaseObject* result;
    bool itself;
    bool mutableResult;
  };
  // copy(0) makes a new object of the same kind. Asking for the kind the source already is returns
  // the source itself, so appending to the mutableCopy of a mutable buffer changes the original.
  // Code that needs a separate mutable buffer has to use copy(0) there.
  const Case cases[] = {
      {"immutable copy", frozen, frozen->copy(0), false, false},
      {"immutable immutableCopy", frozen, frozen->immutableCopy(), true, false},
      {"immutable mutableCopy", frozen, frozen->mutableCopy(), false, true},
      {"mutable copy", growing, growing->copy(0), false, true},
      {"mutable immutableCopy", growing, growing->immutableCopy(), false, false},
      {"mutable mutableCopy", growing, growing->mutableCopy(), true, true},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.result, nullptr) << c.name;
    EXPECT_EQ(c.result == c.source, c.itself) << c.name;
    EXPECT_EQ(dynamic_cast<BaseMutableBuffer*>(c.result) != nullptr, c.mutableResult) << c.name;
    EXPECT_TRUE(c.source->isEqual(c.result)) << c.name;
  }
  // A copy is independent of its source.
  auto* copied = static_cast<BaseMutableBuffer*>(growing->copy(0));
  copied->appendCString("itude");
  EXPECT_EQ(bufferText(growing), "alt");
  EXPECT_EQ(bufferText(copied), "altitude");
}

TEST(BaseBuffer, WriteToFileWritesTheBytesAsTheyAre) {
  BaseAutoreleasePool pool;
  const std::filesystem::path path = scratchPath("write.bin");
  // The first ten bytes hold a zero, a byte above 127 and a newline, so a write that stopped at a
  // zero or translated line ends would show. The explicit 10 is needed because the text starts
  // with the zero.
  const std::string data = std::string("\0\x01\xff route\n", 10) + pattern(5000);
  BaseBuffer* buffer = BaseBuffer::bufferWithBytes(data.data(), data.size());
  BaseString* pathText = utf8PathText(path);
  EXPECT_TRUE(buffer->writeToFile(pathText, EncodeDescription));
  EXPECT_EQ(fileContent(path), data);
  // An existing file is truncated.
  EXPECT_TRUE(BaseBuffer::bufferWithBytes("ab", 2)->writeToFile(pathText, EncodeDescription));
  EXPECT_EQ(fileContent(path), "ab");
  EXPECT_TRUE(BaseBuffer::bufferWithBytes(nullptr, 0)->writeToFile(pathText, EncodeDescription));
  EXPECT_EQ(fileContent(path), "");
  std::filesystem::remove(path);

  const std::filesystem::path missing = scratchPath("no-such-folder") / "file.bin";
  EXPECT_FALSE(buffer->writeToFile(utf8PathText(missing), EncodeDescription));
  EXPECT_FALSE(buffer->writeToFile(nullptr, EncodeDescription));
  // /dev/full accepts the open and fails the write: reported, not hidden by buffering.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(buffer->writeToFile(BaseString::stringWithLiteral("/dev/full"), EncodeDescription));
  }
}

// An object whose encoding is its name, with one temporary along the way.
class Waypoint : public BaseObject {
 public:
  class Temporary : public BaseObject {
   public:
    // The flag belongs to the test and must outlive this object, because the destructor writes to
    // it. It is true exactly while the temporary lives.
    explicit Temporary(bool* alive) : alive(alive) { *alive = true; }
    ~Temporary() override { *alive = false; }
    bool* alive;
  };
  Waypoint(const char* name, bool* temporaryAlive) : name(name), temporaryAlive(temporaryAlive) {}
  bool encode(IOAbstract* stream, BaseEncodeFormat format) override {
    if (format != EncodeJSON) return false;
    // Goes to the innermost pool open at this moment, so the flag shows when that pool closes. The
    // waypoint keeps no pointer to it.
    new (AUTORELEASE) Temporary(temporaryAlive);
    return stream->writeBytes(name, std::strlen(name));
  }
  const char* name;
  bool* temporaryAlive;
};

TEST(BaseObjectEncoding, EncodeToBufferReturnsTheBytesAndDropsTheTemporaries) {
  BaseAutoreleasePool pool;
  bool temporaryAlive = false;
  auto* waypoint = new (AUTORELEASE) Waypoint("EGLL", &temporaryAlive);
  BaseMutableBuffer* buffer = waypoint->encodeToBuffer(EncodeJSON);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(bufferText(buffer), "EGLL");
  // The test's own pool is still open, so only an inner pool can have released the temporary. The
  // flag also starts out false, but the text "EGLL" shows that encode ran and so had set it. The
  // returned buffer outlives that inner pool.
  EXPECT_FALSE(temporaryAlive);  // the encoding's own pool has closed
  EXPECT_EQ(waypoint->encodeToBuffer(EncodeLua), nullptr);
  // A plain object encodes as its JSON text; a format encode() does not
  // write gives no buffer.
  auto* plain = new (AUTORELEASE) BaseObject();
  // rfind with position 0 tests for a prefix. What follows "at" differs from run to run and is not
  // compared.
  EXPECT_EQ(bufferText(plain->encodeToBuffer(EncodeJSON)).rfind("\"Unknown object of class BaseObject at ", 0), 0u);
  EXPECT_EQ(plain->encodeToBuffer(EncodeLua), nullptr);
}

TEST(BaseObjectEncoding, WriteToFileWritesTheEncodedBytes) {
  BaseAutoreleasePool pool;
  bool temporaryAlive = false;
  auto* waypoint = new (AUTORELEASE) Waypoint("LFPG", &temporaryAlive);
  const std::filesystem::path path = scratchPath("waypoint.txt");
  BaseString* pathText = utf8PathText(path);
  EXPECT_TRUE(waypoint->writeToFile(pathText, EncodeJSON));
  EXPECT_EQ(fileContent(path), "LFPG");
  std::filesystem::remove(path);
  // The file was removed just before, so its absence afterwards shows that a refused format does
  // not create even an empty one.
  EXPECT_FALSE(waypoint->writeToFile(pathText, EncodeLua));  // cannot encode: no file
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
