// Tests of the stream interface: the generic skip and its chunks, readFully
// and writeString over a stream that delivers in short reads, the filter's
// pass-through and ownership, and the exception filter's throws.
#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Utility/Text/BaseString.h"

using namespace Core;

namespace {

// A stream over a std::string that delivers at most `maxPerRead` bytes per
// read, records what each read asked for, and can be told to fail.
class MemoryStream : public IOAbstract {
 public:
  explicit MemoryStream(std::string content, uint64_t maxPerRead = UINT64_MAX)
      : data(std::move(content)), maxPerRead(maxPerRead) {}

  bool readBytes(void* bytes, uint64_t& length) override {
    requests.push_back(length);
    const uint64_t available = failing ? 0 : data.size() - position;
    length = std::min({length, available, maxPerRead});
    std::memcpy(bytes, data.data() + position, length);
    position += length;
    return length > 0;
  }
  bool writeBytes(const void* bytes, uint64_t length) override {
    if (failing) return false;
    data.replace(position, std::min<uint64_t>(length, data.size() - position), static_cast<const char*>(bytes),
                 length);
    position += length;
    return true;
  }
  bool flush() override {
    ++flushCalls;
    return !failing;
  }
  // A seeking skip, which filters must not use.
  bool skipBytes(uint64_t count) override {
    ++seekingSkips;
    return setOffset(position + count);
  }
  int64_t offset() override { return failing ? -1 : static_cast<int64_t>(position); }
  bool setOffset(uint64_t newPosition) override {
    if (failing || newPosition > data.size()) return false;
    position = newPosition;
    return true;
  }
  int64_t length() override { return failing ? -1 : static_cast<int64_t>(data.size()); }

  bool genericSkip(uint64_t count) { return IOAbstract::skipBytes(count); }

  std::string data;
  uint64_t position = 0;
  uint64_t maxPerRead;
  bool failing = false;
  int flushCalls = 0;
  int seekingSkips = 0;
  std::vector<uint64_t> requests;
};

MemoryStream* memoryStream(uint64_t size, uint64_t maxPerRead = UINT64_MAX) {
  std::string content(size, '\0');
  for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
  return new (AUTORELEASE) MemoryStream(std::move(content), maxPerRead);
}

constexpr uint64_t kChunk = IOAbstract::kSkipChunkSize;

TEST(IOAbstract, GenericSkipReadsWholeChunksThenTheRemainder) {
  struct Case {
    uint64_t count;
    std::vector<uint64_t> requests;
  };
  const Case cases[] = {
      {0, {}},
      {5, {5}},
      {kChunk, {kChunk}},
      {2 * kChunk + 5, {kChunk, kChunk, 5}},
  };
  for (const Case& c : cases) {
    BaseAutoreleasePool pool;
    MemoryStream* stream = memoryStream(3 * kChunk);
    ASSERT_TRUE(stream->setOffset(7));
    EXPECT_TRUE(stream->genericSkip(c.count)) << c.count;
    EXPECT_EQ(stream->requests, c.requests) << c.count;
    EXPECT_EQ(stream->offset(), static_cast<int64_t>(7 + c.count)) << c.count;
  }
}

// A short read inside a chunk is followed by reads for the rest, so success
// always means the position moved by the whole count; running out of data
// reports failure instead of a skip that silently fell short.
TEST(IOAbstract, GenericSkipCompletesShortReadsAndFailsAtTheEnd) {
  BaseAutoreleasePool pool;
  MemoryStream* trickle = memoryStream(3 * kChunk, 1000);
  EXPECT_TRUE(trickle->genericSkip(kChunk + 10));
  EXPECT_EQ(trickle->offset(), static_cast<int64_t>(kChunk + 10));
  EXPECT_EQ(trickle->requests.front(), kChunk);
  EXPECT_EQ(trickle->requests[1], kChunk - 1000);  // asks only for what is missing

  MemoryStream* shortStream = memoryStream(kChunk + 3);
  EXPECT_FALSE(shortStream->genericSkip(kChunk + 4));
  EXPECT_EQ(shortStream->offset(), static_cast<int64_t>(kChunk + 3));  // everything there was
}

// A stream that answers true without delivering anything breaks the
// contract; the helpers that loop on reads must stop instead of spinning.
class EmptyButWillingStream : public MemoryStream {
 public:
  EmptyButWillingStream() : MemoryStream("") {}
  bool readBytes(void*, uint64_t& length) override {
    length = 0;
    return true;
  }
};

TEST(IOAbstract, ReadLoopsStopAtAStreamThatDeliversNothing) {
  BaseAutoreleasePool pool;
  auto* stream = new (AUTORELEASE) EmptyButWillingStream();
  char bytes[4];
  EXPECT_FALSE(stream->readFully(bytes, sizeof bytes));
  EXPECT_FALSE(stream->genericSkip(kChunk + 1));
}

TEST(IOAbstract, ReadFullyAssemblesShortReadsAndFailsOnMissingBytes) {
  BaseAutoreleasePool pool;
  MemoryStream* stream = new (AUTORELEASE) MemoryStream("abcdefghij", 3);
  char bytes[16] = {};
  EXPECT_TRUE(stream->readFully(bytes, 0));
  EXPECT_TRUE(stream->requests.empty());
  EXPECT_TRUE(stream->readFully(bytes, 8));
  EXPECT_EQ(std::string(bytes, 8), "abcdefgh");
  EXPECT_EQ(stream->requests, (std::vector<uint64_t>{8, 5, 2}));
  std::memset(bytes, 0, sizeof bytes);
  EXPECT_FALSE(stream->readFully(bytes, 3));
  EXPECT_EQ(std::string(bytes), "ij");  // what arrived stays delivered
}

TEST(IOAbstract, WriteStringWritesTheTextWithoutItsTerminator) {
  BaseAutoreleasePool pool;
  MemoryStream* stream = new (AUTORELEASE) MemoryStream("");
  EXPECT_TRUE(stream->writeString(BaseString::stringWithLiteral("route")));
  EXPECT_TRUE(stream->writeString(nullptr));
  EXPECT_TRUE(stream->writeString(BaseString::stringWithBytes("\0x", 2)));  // embedded NUL kept
  EXPECT_EQ(stream->data, std::string("route\0x", 7));
  stream->failing = true;
  EXPECT_FALSE(stream->writeString(BaseString::stringWithLiteral("lost")));
}

TEST(IOFilter, PassesOperationsThroughButSkipsByReading) {
  BaseAutoreleasePool pool;
  MemoryStream* inner = memoryStream(2 * kChunk);
  IOFilter* filter = new (AUTORELEASE) IOFilter(inner);
  EXPECT_EQ(filter->innerStream(), inner);
  EXPECT_EQ(filter->length(), static_cast<int64_t>(2 * kChunk));
  EXPECT_TRUE(filter->setOffset(2));
  uint8_t bytes[4] = {};
  uint64_t length = sizeof bytes;
  EXPECT_TRUE(filter->readBytes(bytes, length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(bytes[0], inner->data[2]);
  EXPECT_EQ(filter->offset(), 6);
  EXPECT_TRUE(filter->writeBytes("zz", 2));
  EXPECT_EQ(inner->data.substr(6, 2), "zz");
  EXPECT_TRUE(filter->flush());
  EXPECT_EQ(inner->flushCalls, 1);

  EXPECT_TRUE(filter->skipBytes(kChunk + 1));
  EXPECT_EQ(inner->seekingSkips, 0);
  EXPECT_EQ(filter->offset(), static_cast<int64_t>(8 + kChunk + 1));
  EXPECT_FALSE(filter->skipBytes(kChunk));  // past the end: false once a read delivers nothing
  EXPECT_EQ(filter->offset(), static_cast<int64_t>(2 * kChunk));

  inner->failing = true;
  EXPECT_EQ(filter->offset(), -1);  // results come back unchanged
  EXPECT_EQ(filter->length(), -1);
  EXPECT_FALSE(filter->flush());
}

TEST(IOFilter, HoldsItsInnerStreamAndReleasesItWithoutFlushing) {
  BaseAutoreleasePool pool;
  const BaseRef<MemoryStream> inner = BaseRef<MemoryStream>::adopt(new MemoryStream("data"));
  BaseRef<IOFilter> filter = BaseRef<IOFilter>::adopt(new IOFilter(inner.get()));
  EXPECT_EQ(BaseObject::retainCountOf(inner.get()), 2u);
  filter.reset();
  EXPECT_EQ(BaseObject::retainCountOf(inner.get()), 1u);
  EXPECT_EQ(inner->flushCalls, 0);
}

TEST(IOFilter, OnANullStreamEveryOperationFails) {
  BaseAutoreleasePool pool;
  IOFilter* filter = new (AUTORELEASE) IOFilter(nullptr);
  uint8_t byte = 0;
  uint64_t length = 1;
  EXPECT_FALSE(filter->readBytes(&byte, length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(filter->writeBytes(&byte, 1));
  EXPECT_FALSE(filter->flush());
  EXPECT_FALSE(filter->setOffset(0));
  EXPECT_EQ(filter->offset(), -1);
  EXPECT_EQ(filter->length(), -1);
  EXPECT_THROW((new (AUTORELEASE) IOExceptionFilter(nullptr))->length(), IOException);
}

TEST(IOExceptionFilter, ThrowsWhereTheInnerStreamFails) {
  struct Case {
    const char* name;
    void (*operation)(IOAbstract* stream);
  };
  const Case cases[] = {
      {"readBytes",
       [](IOAbstract* s) {
         uint8_t byte;
         uint64_t length = 1;
         s->readBytes(&byte, length);
       }},
      {"writeBytes", [](IOAbstract* s) { s->writeBytes("x", 1); }},
      {"flush", [](IOAbstract* s) { s->flush(); }},
      {"offset", [](IOAbstract* s) { s->offset(); }},
      {"setOffset", [](IOAbstract* s) { s->setOffset(0); }},
      {"length", [](IOAbstract* s) { s->length(); }},
      {"skipBytes", [](IOAbstract* s) { s->skipBytes(1); }},
  };
  for (const Case& c : cases) {
    BaseAutoreleasePool pool;
    MemoryStream* inner = memoryStream(8);
    IOExceptionFilter* filter = new (AUTORELEASE) IOExceptionFilter(inner);
    EXPECT_NO_THROW(c.operation(filter)) << c.name;
    inner->failing = true;
    EXPECT_THROW(c.operation(filter), IOException) << c.name;
    // Callers catch the library's exceptions through their common base.
    bool caughtAsBase = false;
    try {
      c.operation(filter);
    } catch (const ExceptionAbstract&) {
      caughtAsBase = true;
    }
    EXPECT_TRUE(caughtAsBase) << c.name;
  }
}

TEST(IOExceptionFilter, PassesSuccessfulResultsAndThrowsAtTheEndOfTheData) {
  BaseAutoreleasePool pool;
  MemoryStream* inner = memoryStream(kChunk + 2);
  IOExceptionFilter* filter = new (AUTORELEASE) IOExceptionFilter(inner);
  EXPECT_EQ(filter->offset(), 0);  // only a negative position throws
  EXPECT_EQ(filter->length(), static_cast<int64_t>(kChunk + 2));
  EXPECT_TRUE(filter->skipBytes(kChunk));
  uint8_t bytes[4];
  uint64_t length = sizeof bytes;
  EXPECT_TRUE(filter->readBytes(bytes, length));
  EXPECT_EQ(length, 2u);  // a short read is no failure
  length = sizeof bytes;
  EXPECT_THROW(filter->readBytes(bytes, length), IOException);
  EXPECT_THROW(filter->setOffset(kChunk + 3), IOException);
  EXPECT_TRUE(filter->setOffset(0));
  EXPECT_THROW(filter->skipBytes(kChunk + 3), IOException);
  EXPECT_EQ(inner->seekingSkips, 0);
}

}  // namespace
