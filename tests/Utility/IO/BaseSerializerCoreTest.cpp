// Tests of the serializer's records: the bytes of each kind, the compact
// integer, random object graphs read back exactly (through a buffer, and
// through a socket between two threads), and the damaged or hostile streams
// that must read as none without trusting their lengths, counts or nesting.
#include "Core/Utility/IO/BaseSerializerCore.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/BasePackageIndex.h"
#include "Core/Utility/IO/StoragePaths.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestGraphs.h"
#include "tests/Support/TestPlatform.h"
#include "tests/Support/TestSocketStream.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using TestSupport::bytesFromHex;
using TestSupport::hexTextOf;
using TestSupport::sameGraph;

namespace {

class BaseSerializerCoreTest : public TestSupport::PoolTest {
 protected:
  // The bytes of `object` in the binary format.
  static BaseMutableBuffer* serialized(BaseObject* object) {
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    EXPECT_TRUE(object->encode(buffer, EncodeBinary));
    return buffer;
  }
  // One object read from the bytes spelt in hex.
  static BaseObject* readHex(std::string_view hex) {
    const std::string bytes = bytesFromHex(hex);
    return readBytes(bytes);
  }
  static BaseObject* readBytes(const std::string& bytes) {
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer(bytes.data(), bytes.size());
    auto* reader = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
    return reader->unserializeObjectFromIO();
  }
  static BaseString* text(std::string_view bytes) { return BaseString::stringWithView(bytes); }
};

// A stream that hides its length and position, as a pipe or socket does:
// the reader cannot compare a length with what is left and must not size
// memory from it.
class SequentialStream : public IOFilter {
 public:
  using IOFilter::IOFilter;
  int64_t offset() override { return -1; }
  int64_t length() override { return -1; }
  bool setOffset(uint64_t) override { return false; }
};

// Random graphs: strings with every byte value, numbers at their edges,
// dates, null, buffers, and arrays and dictionaries nested a few levels.
class RandomGraph {
 public:
  explicit RandomGraph(uint64_t seed) : random(seed) {}

  BaseObject* make(int depth) {
    switch (random() % (depth > 0 ? 8 : 6)) {
      case 0: return BaseString::stringWithView(randomBytes(random() % 40));
      case 1: return BaseNumber::numberWithValue(pick(kIntegers));
      case 2: return BaseNumber::numberWithValue(pick(kDoubles));
      case 3: return BaseNumber::numberWithValue(random() % 2 == 0);
      case 4: return random() % 2 ? static_cast<BaseObject*>(BaseNull::null())
                                  : BaseDate::dateWithSeconds(pick(kDoubles));
      case 5: {
        const std::string bytes = randomBytes(random() % 300);
        return new (AUTORELEASE) BaseMutableBuffer(bytes.data(), bytes.size());
      }
      case 6: {
        BaseArray* array = BaseArray::array();
        for (uint64_t n = random() % 6; n > 0; --n) array->addObject(make(depth - 1));
        return array;
      }
      default: {
        BaseDictionary* dictionary = BaseDictionary::dictionary();
        for (uint64_t n = random() % 6; n > 0; --n) {
          BaseObject* key = random() % 3 ? static_cast<BaseObject*>(BaseString::stringWithView(randomBytes(random() % 8)))
                                         : BaseNumber::numberWithValue(pick(kIntegers));
          dictionary->setObjectForKey(make(depth - 1), key);
        }
        return dictionary;
      }
    }
  }

 private:
  static constexpr int64_t kIntegers[] = {0, 1, -1, 63, 64, -64, 1000, -1000, 4100, INT32_MAX, INT32_MIN,
                                          INT64_MAX, INT64_MIN, INT64_MIN + 1, 0x0123456789ABCDEF};
  static constexpr double kDoubles[] = {0.0, -0.0, 1.0, -1.5, 0.1, 1e300, -1e-300, DBL_MAX, DBL_MIN,
                                        DBL_TRUE_MIN, 6.3e-322 /* bits 0x80: reversed, the smallest integer */,
                                        INFINITY, -INFINITY, 1797958901.722};

  template <class T, std::size_t N>
  T pick(const T (&values)[N]) {
    return values[random() % N];
  }
  std::string randomBytes(uint64_t length) {
    std::string bytes;
    for (uint64_t i = 0; i < length; ++i) bytes += static_cast<char>(random() % 256);
    return bytes;
  }

  std::mt19937_64 random;
};

// ---------------------------------------------------------------------------
// The bytes
// ---------------------------------------------------------------------------

struct ByteCase {
  const char* name;
  std::function<void(BaseMutableBuffer*)> write;
  const char* bytes;
};

TEST_F(BaseSerializerCoreTest, ByteLayouts) {
  auto compact = [](int64_t value) {
    return [value](BaseMutableBuffer* out) { BaseSerializerCore::writeCompactInteger(out, value); };
  };
  auto record = [](std::function<BaseObject*()> make) {
    return [make](BaseMutableBuffer* out) { EXPECT_TRUE(make()->encode(out, EncodeBinary)); };
  };
  const ByteCase cases[] = {
      {"0", compact(0), "00"},
      {"-5", compact(-5), "85"},
      {"63", compact(63), "3F"},
      {"64", compact(64), "40 08"},
      {"1000", compact(1000), "40 7D"},
      {"-1000", compact(-1000), "C0 7D"},
      {"4100", compact(4100), "4C 00 02"},
      {"2047, the most in one following byte", compact(2047), "47 FF"},
      {"2048, the least in two", compact(2048), "48 00 01"},
      {"smallest 64-bit", compact(INT64_MIN), "F8 00 00 00 00 00 00 00 10"},
      {"string abc", record([] { return text("abc"); }), "0A 00 03 61 62 63"},
      {"empty array", record([] { return BaseArray::array(); }), "14 00 00"},
      {"empty dictionary", record([] { return BaseDictionary::dictionary(); }), "15 00 00"},
      {"null", record([] { return BaseNull::null(); }), "0B 00"},
      {"integer 1000", record([] { return BaseNumber::numberWithValue(1000); }), "0C 00 40 7D"},
      {"true", record([] { return BaseNumber::numberWithValue(true); }), "0F 00 01"},
      {"double 1.0", record([] { return BaseNumber::numberWithValue(1.0); }), "0D 00 4F 07 1E"},
      {"float 1.0 widened", record([] { return BaseNumber::numberWithValue(NumberValue::ofFloat(1.0f)); }),
       "0D 00 4F 07 1E"},
      {"date 0.5", record([] { return BaseDate::dateWithSeconds(0.5); }), "0E 00 4F 07 1C"},
      {"mutable buffer", record([] { return new (AUTORELEASE) BaseMutableBuffer("\x01\x02", 2); }), "01 00 02 01 02"},
      {"index without items", record([] { return new (AUTORELEASE) BasePackageIndex(nullptr); }),
       "17 00 00 00 00 00 00 00 00 00"},
  };
  for (const ByteCase& byteCase : cases) {
    SCOPED_TRACE(byteCase.name);
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    byteCase.write(buffer);
    EXPECT_EQ(hexTextOf(buffer), byteCase.bytes);
  }
}

TEST_F(BaseSerializerCoreTest, CompactIntegersReadBack) {
  for (const int64_t value : {int64_t{0}, int64_t{-5}, int64_t{63}, int64_t{-63}, int64_t{64}, int64_t{4100},
                              int64_t{UINT32_MAX}, INT64_MAX, INT64_MIN, INT64_MIN + 1}) {
    SCOPED_TRACE(value);
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    BaseSerializerCore::writeCompactInteger(buffer, value);
    auto* filter = new (AUTORELEASE) IOExceptionFilter(buffer);
    EXPECT_EQ(BaseSerializerCore::readCompactInteger(filter, 8), value);
  }
}

TEST_F(BaseSerializerCoreTest, EachKindReadsBackAsItsClass) {
  BaseObject* mutableBuffer = new (AUTORELEASE) BaseMutableBuffer("\x00\xff", 2);
  BaseObject* read = readBytes(TestSupport::bufferText(serialized(mutableBuffer)));
  ASSERT_NE(read, nullptr);
  EXPECT_NE(dynamic_cast<BaseMutableBuffer*>(read), nullptr);
  EXPECT_EQ(TestSupport::bufferText(static_cast<BaseBuffer*>(read)), std::string("\x00\xff", 2));

  EXPECT_EQ(readHex("0B 00"), BaseNull::null());
  EXPECT_TRUE(sameGraph(readHex("0F 00 05"), BaseNumber::numberWithValue(true)));  // any value but 0
  EXPECT_TRUE(sameGraph(readHex("0D 00 4F 07 1E"), BaseNumber::numberWithValue(1.0)));
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

TEST_F(BaseSerializerCoreTest, RandomGraphsRoundTripThroughABuffer) {
  RandomGraph graphs(15);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    BaseAutoreleasePool roundPool;
    BaseObject* original = graphs.make(4);
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    auto* serializer = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
    ASSERT_TRUE(serializer->appendSerializableObject(original));
    ASSERT_TRUE(serializer->appendSerializableObject(original));
    EXPECT_TRUE(sameGraph(serializer->unserializeObjectFromIO(), original));
    EXPECT_TRUE(sameGraph(serializer->unserializeObjectFromIO(), original));
    EXPECT_EQ(BaseBuffer::positionOf(buffer), BaseBuffer::lengthOf(buffer));
  }
}

// A record longer than the writer's staging area reaches the stream in
// pieces, which must join exactly where a record header or a compact integer
// straddles a piece's end. A leading string of each length from 0 to 17
// moves the fields across every byte of that end.
TEST_F(BaseSerializerCoreTest, LongRecordsReadBackWhereverAFieldCrossesAPieceEnd) {
  constexpr int64_t kWidths[] = {64, -1000, 4100, INT32_MAX, INT64_MIN, 0x0123456789ABCDEF, 5};
  for (std::size_t shift = 0; shift < 18; ++shift) {
    SCOPED_TRACE(shift);
    BaseAutoreleasePool roundPool;
    BaseArray* original = BaseArray::array();
    original->addObject(text(std::string(shift, 'x')));
    for (std::size_t i = 0; i < 1500; ++i)
      original->addObject(BaseNumber::numberWithValue(kWidths[i % std::size(kWidths)]));
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    auto* serializer = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
    ASSERT_TRUE(serializer->appendSerializableObject(original));
    EXPECT_TRUE(sameGraph(serializer->unserializeObjectFromIO(), original));
  }
}

// The stored key object of `dictionary` whose text is `key`, or null.
BaseObject* storedKey(BaseDictionary* dictionary, std::string_view key) {
  for (const auto [stored, value] : BaseDictionary::enumerate(dictionary))
    if (stored->getClass() == LiteralString(BaseString::className) &&
        BaseString::view(static_cast<BaseString*>(stored)) == key)
      return stored;
  return nullptr;
}

// Two different texts with the same string hash: `prefix` and two bytes.
std::pair<std::string, std::string> keysOfOneHash(const std::string& prefix = {}) {
  std::vector<std::string> byHash(1 << 16);
  for (int first = 0; first < 256; ++first)
    for (int second = 0; second < 256; ++second) {
      const std::string key = prefix + std::string{static_cast<char>(first), static_cast<char>(second)};
      const uint32_t hash = BaseString::hashBytes(key.data(), static_cast<int64_t>(key.size()));
      std::string& seen = byHash[hash & 0xFFFF];
      if (!seen.empty() && BaseString::hashBytes(seen.data(), static_cast<int64_t>(seen.size())) == hash) return {seen, key};
      seen = key;
    }
  return {};
}

// Within one record every string key of the same text reads as one string
// object, whatever else is in the dictionaries: keys of one hash but other
// texts (also when they differ only past their first eight bytes), a key
// that is another with a zero byte more, long keys, the empty key, number
// keys, and more distinct keys than are shared. Each record starts afresh:
// the keys of a record read before, and freed since, are never handed out
// again.
TEST_F(BaseSerializerCoreTest, KeysOfOneTextInOneRecordAreOneString) {
  const auto [sameHashA, sameHashB] = keysOfOneHash();
  ASSERT_FALSE(sameHashA.empty());
  const std::string longKey(100, 'L');
  const auto [sameHeadA, sameHeadB] = keysOfOneHash("headhead");  // the same first eight bytes
  ASSERT_FALSE(sameHeadA.empty());
  const std::string zeroEnded("k0\0", 3);
  const std::string keys[] = {"k0", "k1", sameHashA, sameHashB, sameHeadA, sameHeadB, zeroEnded, longKey, ""};
  auto makeGraph = [&](int dictionaries) {
    BaseArray* graph = BaseArray::array();
    for (int d = 0; d < dictionaries; ++d) {
      BaseDictionary* dictionary = BaseDictionary::dictionary();
      for (const std::string& key : keys)
        dictionary->setObjectForKey(BaseNumber::numberWithValue(d * 10 + static_cast<int64_t>(key.size())), text(key));
      dictionary->setObjectForKey(text("seven"), BaseNumber::numberWithValue(7));
      graph->addObject(dictionary);
    }
    BaseDictionary* many = BaseDictionary::dictionary();
    for (int k = 0; k < 600; ++k) many->setObjectForKey(BaseNumber::numberWithValue(k), text("many" + std::to_string(k)));
    graph->addObject(many);
    return graph;
  };
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  auto* serializer = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
  BaseArray* first = makeGraph(40);
  BaseArray* second = makeGraph(3);
  ASSERT_TRUE(serializer->appendSerializableObject(first));
  ASSERT_TRUE(serializer->appendSerializableObject(second));
  {
    BaseAutoreleasePool readPool;
    auto* read = static_cast<BaseArray*>(serializer->unserializeObjectFromIO());
    ASSERT_TRUE(sameGraph(read, first));
    auto* firstDictionary = static_cast<BaseDictionary*>(BaseArray::objectAtIndex(read, 0));
    auto* lastDictionary = static_cast<BaseDictionary*>(BaseArray::objectAtIndex(read, 39));
    for (const std::string& key : {std::string("k0"), sameHashA, sameHashB, sameHeadA, sameHeadB, zeroEnded}) {
      SCOPED_TRACE(key);
      ASSERT_NE(storedKey(firstDictionary, key), nullptr);
      EXPECT_EQ(storedKey(firstDictionary, key), storedKey(lastDictionary, key));
    }
    EXPECT_NE(storedKey(firstDictionary, sameHashA), storedKey(firstDictionary, sameHashB));
    EXPECT_NE(storedKey(firstDictionary, sameHeadA), storedKey(firstDictionary, sameHeadB));
    EXPECT_NE(storedKey(firstDictionary, "k0"), storedKey(firstDictionary, zeroEnded));
  }  // the first record's objects are freed here
  EXPECT_TRUE(sameGraph(serializer->unserializeObjectFromIO(), second));
}

TEST_F(BaseSerializerCoreTest, RandomGraphsRoundTripThroughASocketBetweenThreads) {
  TestSockets::Handle sending = TestSockets::kNone;
  TestSockets::Handle receiving = TestSockets::kNone;
  ASSERT_TRUE(TestSockets::connectedPair(sending, receiving));
  constexpr int kRounds = 200;
  std::vector<BaseRef<BaseObject>> originals;
  RandomGraph graphs(21);
  for (int round = 0; round < kRounds; ++round) originals.push_back(BaseRef<BaseObject>::share(graphs.make(4)));

  std::thread writer([&] {
    BaseAutoreleasePool pool;
    auto* stream = new (AUTORELEASE) TestSupport::SocketStream(sending);
    auto* serializer = new (AUTORELEASE) BaseSerializerCore(stream, nullptr);
    for (const BaseRef<BaseObject>& original : originals) EXPECT_TRUE(serializer->appendSerializableObject(original.get()));
    stream->shutdownSending();
  });
  auto* stream = new (AUTORELEASE) TestSupport::SocketStream(receiving);
  auto* reader = new (AUTORELEASE) BaseSerializerCore(stream, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    BaseAutoreleasePool roundPool;
    EXPECT_TRUE(sameGraph(reader->unserializeObjectFromIO(), originals[static_cast<std::size_t>(round)].get()))
        << round;
  }
  TestSupport::LogCapture log;
  EXPECT_EQ(reader->unserializeObjectFromIO(), nullptr);  // the writer's end
  EXPECT_EQ(log.lines(), std::vector<std::string>{"BaseSerializer::unserializeObjectFromIO: Premature end of data stream"});
  writer.join();
}

// ---------------------------------------------------------------------------
// Records that read as none
// ---------------------------------------------------------------------------

struct RefusedCase {
  const char* name;
  const char* bytes;
  std::vector<std::string> lines;
};

TEST_F(BaseSerializerCoreTest, DamagedRecordsReadAsNone) {
  const std::string premature = "BaseSerializer::unserializeObjectFromIO: Premature end of data stream";
  const std::string arrayMissing = "BaseSerializer::unserializeArray: unexpected subObject";
  const std::string dictionaryMissing = "BaseSerializer::unserializeDictionary: unexpected subObject";
  const RefusedCase cases[] = {
      {"newer version", "0A 01 03 61 62 63",
       {"BaseSerializer::unserializeObjectFromIO: Version 1 for object of type BaseString not yet supported"}},
      {"unknown kind", "40 0C 00", {"BaseSerializer::unserializeObjectFromIO: unknown object kind in data : 96"}},
      {"string cut off", "0A 00 05 61 62", {premature}},
      {"array's second element cut off", "14 00 02 0B 00 0A 00 03 61", {premature, arrayMissing}},
      {"dictionary's value missing", "15 00 01 0A 00 01 6B", {premature, dictionaryMissing}},
      {"dictionary key that cannot be stored", "15 00 01 0B 00 0A 00 00", {dictionaryMissing}},
      {"negative length", "0A 00 81 61", {"BaseSerializer::unserializeObjectFromIO: invalid length -1 in data"}},
      {"length wider than 32 bits", "0A 00 60 00 00 00 00 01",
       {"BaseSerializer::unserializeObjectFromIO: invalid compact integer width 5 in data"}},
      {"string of 4 GiB in 7 bytes", "0A 00 5F FF FF FF 1F", {premature}},
      {"buffer longer than the data", "01 00 0A 01 02", {premature}},
      {"array count larger than the data", "14 00 40 7D 0B 00", {premature}},
      {"negative count, deep inside", "14 00 01 14 00 01 15 00 85",
       {"BaseSerializer::unserializeObjectFromIO: invalid count -5 in data"}},
      {"integer wider than 64 bits", "0C 00 7F FF FF FF FF FF FF FF FF",
       {"BaseSerializer::unserializeObjectFromIO: invalid compact integer width 8 in data"}},
      {"package index count larger than the data", "17 00 05 00 00 00 00 00 00 00", {premature}},
  };
  for (const RefusedCase& refused : cases) {
    SCOPED_TRACE(refused.name);
    TestSupport::LogCapture log("%F: %m", kBaseLogInfo);
    EXPECT_EQ(readHex(refused.bytes), nullptr);
    EXPECT_EQ(log.lines(), refused.lines);
  }
}

// On a stream that cannot say how much follows, a forged length is only
// ever met by the bytes that really arrive: the read ends at the end of the
// data, having grown its memory chunk by chunk.
TEST_F(BaseSerializerCoreTest, AForgedLengthOnASequentialStreamReadsOnlyWhatArrives) {
  for (const char* hex : {"0A 00 5F FF FF FF 1F 61 62", "01 00 5F FF FF FF 1F 61 62",
                          "14 00 5F FF FF FF 1F 0B 00", "15 00 5F FF FF FF 1F 0B 00"}) {
    SCOPED_TRACE(hex);
    const std::string bytes = bytesFromHex(hex);
    auto* stream = new (AUTORELEASE) SequentialStream(new (AUTORELEASE) BaseMutableBuffer(bytes.data(), bytes.size()));
    TestSupport::LogCapture log("%m", kBaseLogInfo);
    EXPECT_EQ((new (AUTORELEASE) BaseSerializerCore(stream, nullptr))->unserializeObjectFromIO(), nullptr);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front(), "Premature end of data stream");
  }
}

// Nesting is bounded: a stream of arrays inside arrays reads as none with
// one Error line instead of running the reader's stack out.
TEST_F(BaseSerializerCoreTest, NestingDeeperThanTheLimitReadsAsNone) {
  std::string deep;
  for (int level = 0; level < 100000; ++level) deep += std::string("\x14\x00\x01", 3);
  deep += std::string("\x0B\x00", 2);
  TestSupport::LogCapture log("%m", kBaseLogInfo);
  EXPECT_EQ(readBytes(deep), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"invalid nesting depth 129 in data"});

  // At the limit the record is read; a container at the limit is written as null.
  auto nested = [](uint32_t levels) {
    BaseObject* object = text("leaf");
    for (uint32_t level = 0; level < levels; ++level) {
      BaseArray* array = BaseArray::array();
      array->addObject(object);
      object = array;
    }
    return object;
  };
  BaseObject* atLimit = nested(BaseSerializerCore::kMaxNestingDepth);
  EXPECT_TRUE(sameGraph(readBytes(TestSupport::bufferText(serialized(atLimit))), atLimit));
  log.clear();
  BaseObject* beyond = readBytes(TestSupport::bufferText(serialized(nested(BaseSerializerCore::kMaxNestingDepth + 2))));
  ASSERT_NE(beyond, nullptr);
  BaseObject* innermost = beyond;
  for (uint32_t level = 0; level < BaseSerializerCore::kMaxNestingDepth; ++level)
    innermost = BaseArray::objectAtIndex(static_cast<BaseArray*>(innermost), 0);
  EXPECT_EQ(innermost, BaseNull::null());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"non serial compliant object in collection"});
}

// ---------------------------------------------------------------------------
// Objects that cannot be written
// ---------------------------------------------------------------------------

// An element of no kind keeps its container in step: an array holds the
// null record in its place, a dictionary leaves the entry out of its count.
TEST_F(BaseSerializerCoreTest, AnElementOfNoKindKeepsItsContainerInStep) {
  auto* plain = new (AUTORELEASE) BaseObject();
  BaseArray* array = BaseArray::array();
  array->addObject(text("a"));
  array->addObject(plain);
  array->addObject(text("b"));
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  dictionary->setObjectForKey(plain, "bad");
  dictionary->setObjectForKey(array, "list");
  BaseArray* outer = BaseArray::array();
  outer->addObject(dictionary);
  outer->addObject(text("after"));

  TestSupport::LogCapture log("%F: %m", kBaseLogError);
  BaseObject* read = readBytes(TestSupport::bufferText(serialized(outer)));
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "BaseSerializer::_appendSerializableObject: non serial compliant object in collection"));
  ASSERT_NE(read, nullptr);
  auto* readDictionary = static_cast<BaseDictionary*>(BaseArray::objectAtIndex(static_cast<BaseArray*>(read), 0));
  EXPECT_EQ(BaseDictionary::count(readDictionary), 1u);
  auto* readArray = static_cast<BaseArray*>(BaseDictionary::objectForKey(readDictionary, "list"));
  ASSERT_EQ(BaseArray::count(readArray), 3u);
  EXPECT_EQ(BaseArray::objectAtIndex(readArray, 1), BaseNull::null());
  EXPECT_TRUE(sameGraph(BaseArray::objectAtIndex(readArray, 2), text("b")));
  EXPECT_TRUE(sameGraph(BaseArray::objectAtIndex(static_cast<BaseArray*>(read), 1), text("after")));
}

TEST_F(BaseSerializerCoreTest, ATopLevelObjectOfNoKindIsRefused) {
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  TestSupport::LogCapture log("%m", kBaseLogError);
  EXPECT_FALSE((new (AUTORELEASE) BaseObject())->encode(buffer, EncodeBinary));
  EXPECT_EQ(BaseBuffer::lengthOf(buffer), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"non serial compliant object in collection"});
}

TEST_F(BaseSerializerCoreTest, AFailedWriteIsReported) {
  BaseBuffer* immutable = BaseBuffer::bufferWithBytes("", 0);
  TestSupport::LogCapture log("%F: %m", kBaseLogError);
  EXPECT_FALSE((new (AUTORELEASE) BaseSerializerCore(immutable, nullptr))->appendSerializableObject(text("abc")));
  EXPECT_FALSE(text("abc")->encode(immutable, EncodeBinary));
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "BaseSerializer::appendSerializableObject: Write error on output stream while serializing"));
}

// ---------------------------------------------------------------------------
// Package indexes
// ---------------------------------------------------------------------------

TEST_F(BaseSerializerCoreTest, APackageIndexTravelsAsItsTable) {
  auto* index = new (AUTORELEASE) BasePackageIndex(nullptr);
  index->addItem(text("item"), 16, 32);
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  auto* serializer = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
  ASSERT_TRUE(serializer->appendSerializableObject(index));
  EXPECT_EQ(BaseArray::count(index->items()), 0u);  // writing empties the item list
  ASSERT_TRUE(serializer->appendSerializableObject(text("next")));
  EXPECT_EQ(BaseBuffer::lengthOf(buffer), 2 + 8 + 56 + 7u);

  BaseObject* read = serializer->unserializeObjectFromIO();
  ASSERT_NE(read, nullptr);
  auto* readIndex = static_cast<BasePackageIndex*>(read);
  EXPECT_EQ(readIndex->entryCount(), 1u);
  BasePackageEntry* entry = readIndex->entryAtIndex(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(TestSupport::textOf(entry->name()), "item");
  EXPECT_EQ(entry->offset(), 16u);
  // The index left the stream after its table, at the next record.
  EXPECT_TRUE(sameGraph(serializer->unserializeObjectFromIO(), text("next")));
}


// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

namespace files {

std::string readDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeDisk(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Chooses one folder for every received file and records the progress.
class FolderDelegate : public BaseSerializerDelegate {
 public:
  explicit FolderDelegate(BaseString* chosen) : folder(BaseRef<BaseString>::share(chosen)) {}
  void serializerDidReadObject(BaseObject*) override {}
  BaseString* directoryForFile(BaseDictionary*) override { return folder.get(); }
  void serializerProgress(uint64_t files, uint64_t filesAgain, uint64_t bytes) override {
    EXPECT_EQ(files, filesAgain);
    lastFiles = files;
    lastBytes = bytes;
  }
  BaseRef<BaseString> folder;
  uint64_t lastFiles = 0;
  uint64_t lastBytes = 0;
};

class BaseSerializerFileTest : public BaseSerializerCoreTest {
 protected:
  void SetUp() override {
    root = TestSupport::privateTempPath(std::string("serializer-") +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    BaseFile::removePath(text(root), kRemoveRecursive);
    for (const char* folder : {"", "/out", "/in", "/temp"}) ASSERT_TRUE(BaseFile::createDirectoryAtPath(text(root + folder), true));
    // The process-wide temporary folder is this test's own until TearDown.
    previousTemporary = BaseRef<BaseString>::share(StoragePaths::getPathForKey(BaseString::stringWithLiteral(kStoragePathTemp)));
    StoragePaths::setPathForKey(text(root + "/temp"), BaseString::stringWithLiteral(kStoragePathTemp));
  }
  void TearDown() override {
    StoragePaths::setPathForKey(previousTemporary.get(), BaseString::stringWithLiteral(kStoragePathTemp));
    BaseFile::removePath(text(root), kRemoveRecursive);
  }

  // A file object for a file of `bytes` in the sending folder.
  BaseFile* sendable(const std::string& name, const std::string& bytes) {
    writeDisk(root + "/out/" + name, bytes);
    return new (AUTORELEASE) BaseFile(text(root + "/out/" + name), kFileModeStat);
  }
  // A stream holding a file record made from hand-written attributes (and
  // the bytes that follow it), then the string "next".
  static BaseMutableBuffer* forgedRecord(BaseDictionary* attributes, const std::string& bytes) {
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    buffer->writeBytes("\x02\x00", 2);
    auto* writer = new (AUTORELEASE) BaseSerializerCore(buffer, nullptr);
    EXPECT_TRUE(writer->appendSerializableObject(attributes));
    buffer->writeBytes(bytes.data(), bytes.size());
    EXPECT_TRUE(writer->appendSerializableObject(text("next")));
    return buffer;
  }
  static BaseDictionary* attributesOf(const char* name, int64_t size, int64_t offset = 0, BaseObject* context = nullptr) {
    BaseDictionary* attributes = BaseDictionary::dictionary();
    if (name) attributes->setObjectForKey(text(name), kFileAttributeName);
    attributes->setObjectForKey(BaseNumber::numberWithValue(size), kFileAttributeSize);
    if (offset) attributes->setObjectForKey(BaseNumber::numberWithValue(offset), kFileAttributeTransferOffset);
    if (context) attributes->setObjectForKey(context, kFileAttributeContext);
    return attributes;
  }
  // Reads the file record and then the "next" record that must follow it.
  BaseObject* receive(BaseMutableBuffer* stream, BaseSerializerDelegate* delegate) {
    auto* reader = new (AUTORELEASE) BaseSerializerCore(stream, delegate);
    BaseObject* file = reader->unserializeObjectFromIO();
    EXPECT_TRUE(sameGraph(reader->unserializeObjectFromIO(), text("next"))) << "the stream is out of step";
    return file;
  }

  std::string root;
  BaseRef<BaseString> previousTemporary;
};

TEST_F(BaseSerializerFileTest, AFileTravelsWithItsBytesAndTimes) {
  const std::string content = std::string(20000, 'x') + std::string("\0\xff\x01", 3);
  BaseFile* file = sendable("data.bin", content);
  ASSERT_TRUE(file->setFileDatesFromAttributes([] {
    BaseDictionary* dates = BaseDictionary::dictionary();
    dates->setObjectForKey(BaseDate::dateWithSeconds(1000000000), kFileAttributeAccess);
    dates->setObjectForKey(BaseDate::dateWithSeconds(1100000000), kFileAttributeModification);
    return dates;
  }()));
  file = new (AUTORELEASE) BaseFile(text(root + "/out/data.bin"), kFileModeStat);
  auto* stream = new (AUTORELEASE) BaseMutableBuffer();
  FolderDelegate progress(nullptr);
  auto* writer = new (AUTORELEASE) BaseSerializerCore(stream, &progress);
  ASSERT_TRUE(writer->appendSerializableObject(file));
  ASSERT_TRUE(writer->appendSerializableObject(text("next")));
  EXPECT_EQ(progress.lastFiles, 1u);
  EXPECT_EQ(progress.lastBytes, content.size());

  // No folder chosen: the temporary storage folder, under the file's own name.
  BaseObject* received = receive(stream, nullptr);
  ASSERT_NE(received, nullptr);
  BaseFile* landed = new (AUTORELEASE) BaseFile(text(root + "/temp/data.bin"), kFileModeStat);
  EXPECT_EQ(landed->status().modificationTime, 1100000000);
  EXPECT_EQ(landed->status().accessTime, 1000000000);
  EXPECT_EQ(readDisk(root + "/temp/data.bin"), content);
}

// The reader takes a buffer's bytes straight out of its storage. A delegate
// that appends to the buffer being read, so that its storage moves, in the
// middle of a file record (before the bytes of a nameless file are dropped,
// before the bytes of a named one are read, and between two records) leaves
// the reader in step, and the buffer's position follows every record read.
TEST_F(BaseSerializerFileTest, ABufferGrownWhileItIsReadStaysInStep) {
  class Appender : public FolderDelegate {
   public:
    using FolderDelegate::FolderDelegate;
    BaseString* directoryForFile(BaseDictionary* attributes) override {
      append();
      return FolderDelegate::directoryForFile(attributes);
    }
    void serializerProgress(uint64_t files, uint64_t filesAgain, uint64_t bytes) override {
      if (appended == 2) append();  // the named file's first report, before its bytes
      FolderDelegate::serializerProgress(files, filesAgain, bytes);
    }
    void append() {
      BaseSerializerCore writer(stream, nullptr);
      EXPECT_TRUE(writer.appendSerializableObject(BaseString::stringWithView(std::string(300000, 'z'))));
      ++appended;
    }
    BaseMutableBuffer* stream = nullptr;
    int appended = 0;
  };
  BaseMutableBuffer* stream = forgedRecord(attributesOf(nullptr, 3), "abc");
  BaseMutableBuffer* named = forgedRecord(attributesOf("grown.txt", 3), "abc");
  stream->appendBytes(BaseBuffer::bytesOf(named), BaseBuffer::lengthOf(named));
  const uint64_t records = BaseBuffer::lengthOf(stream);
  Appender appender(text(root + "/in"));
  appender.stream = stream;
  TestSupport::LogCapture log("%m", kBaseLogWarning);
  ASSERT_NE(receive(stream, &appender), nullptr);
  ASSERT_NE(receive(stream, &appender), nullptr);
  EXPECT_EQ(appender.appended, 3);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front(), "Invalid file in the stream, ignored");
  EXPECT_EQ(readDisk(root + "/in/grown.txt"), "abc");
  EXPECT_EQ(BaseBuffer::positionOf(stream), records);
  auto* reader = new (AUTORELEASE) BaseSerializerCore(stream, nullptr);
  for (int appended = 0; appended < 3; ++appended)
    EXPECT_TRUE(sameGraph(reader->unserializeObjectFromIO(), text(std::string(300000, 'z'))));
  EXPECT_EQ(BaseBuffer::positionOf(stream), BaseBuffer::lengthOf(stream));
}

// Names and contexts are taken with '\' as a separator, as the file layer
// takes them, so none of them reaches out of the chosen folder.
TEST_F(BaseSerializerFileTest, NamesAndContextsStayInsideTheChosenFolder) {
  struct PathCase {
    const char* name;
    const char* context;
    const char* landsAt;  // below the chosen folder; null: dropped
  };
  const PathCase cases[] = {
      {"../x", nullptr, "x"},
      {"..\\..\\evil.dll", nullptr, "evil.dll"},
      {"a\\..\\..\\y", nullptr, "y"},
      {"ok.txt", "sub\\dir", "sub/dir/ok.txt"},
      {"up.txt", "..\\up", "up.txt"},
      {"mid.txt", "a/../../b", "mid.txt"},
      {"abs.txt", "/etc", "abs.txt"},
      {"drive.txt", "C:\\Windows", "drive.txt"},
      {"dot.txt", ".", "dot.txt"},
      {"empty.txt", "", "empty.txt"},
      {"..", nullptr, nullptr},
      {"dir\\", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  FolderDelegate delegate(text(root + "/in"));
  for (const PathCase& path : cases) {
    SCOPED_TRACE(path.name ? path.name : "(no name)");
    TestSupport::LogCapture log("%m", kBaseLogWarning);
    BaseObject* context = path.context ? text(path.context) : nullptr;
    BaseObject* received = receive(forgedRecord(attributesOf(path.name, 3, 0, context), "abc"), &delegate);
    ASSERT_NE(received, nullptr);
    if (path.landsAt) {
      EXPECT_EQ(readDisk(root + "/in/" + path.landsAt), "abc");
      BaseFile::removePath(text(root + "/in/" + path.landsAt), 0);
    } else {
      EXPECT_FALSE(static_cast<BaseFile*>(received)->exists());
      EXPECT_EQ(log.lines(), std::vector<std::string>{"Invalid file in the stream, ignored"});
    }
  }
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/x")));
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/evil.dll")));
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/up")));
}

// Attributes that are no dictionary describe no file: the record gives a
// file object for no path, and nothing follows it in the stream.
TEST_F(BaseSerializerFileTest, AttributesThatAreNoDictionaryAreAnInvalidFile) {
  auto* stream = new (AUTORELEASE) BaseMutableBuffer();
  stream->writeBytes("\x02\x00", 2);
  auto* writer = new (AUTORELEASE) BaseSerializerCore(stream, nullptr);
  ASSERT_TRUE(writer->appendSerializableObject(text("not attributes")));
  ASSERT_TRUE(writer->appendSerializableObject(text("next")));
  TestSupport::LogCapture log("%m", kBaseLogWarning);
  BaseObject* received = receive(stream, nullptr);
  ASSERT_NE(received, nullptr);
  EXPECT_FALSE(static_cast<BaseFile*>(received)->exists());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Invalid file in the stream, ignored"});
}

// A file that cannot be read (here a directory) is sent as an empty
// dictionary, which the receiver takes for an invalid file.
TEST_F(BaseSerializerFileTest, AnUnreadableFileIsSentAsAnInvalidFile) {
  ASSERT_TRUE(BaseFile::createDirectoryAtPath(text(root + "/out/folder"), true));
  auto* directory = new (AUTORELEASE) BaseFile(text(root + "/out/folder"), kFileModeStat);
  auto* stream = new (AUTORELEASE) BaseMutableBuffer();
  auto* writer = new (AUTORELEASE) BaseSerializerCore(stream, nullptr);
  TestSupport::LogCapture log("%m", kBaseLogWarning);
  ASSERT_TRUE(writer->appendSerializableObject(directory));
  ASSERT_TRUE(writer->appendSerializableObject(text("next")));
  BaseObject* received = receive(stream, nullptr);
  ASSERT_NE(received, nullptr);
  EXPECT_FALSE(static_cast<BaseFile*>(received)->exists());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Couldn't read file at path folder, ignored",
                                                   "Invalid file in the stream, ignored"}));
}

TEST_F(BaseSerializerFileTest, AFolderWithoutContextIsTheFolder) {
  FolderDelegate delegate(text(root + "/in"));
  ASSERT_NE(receive(forgedRecord(attributesOf("plain.txt", 2), "hi"), &delegate), nullptr);
  EXPECT_EQ(readDisk(root + "/in/plain.txt"), "hi");
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/temp/plain.txt")));
}

// The writer sends exactly the byte count it announced, whatever the file
// did after its size was taken, so the records after it stay in step.
TEST_F(BaseSerializerFileTest, AFileThatChangesWhileSentKeepsTheStreamInStep) {
  BaseFile* shrinking = sendable("shrinks.txt", "0123456789");
  writeDisk(root + "/out/shrinks.txt", "0123");
  BaseFile* growing = sendable("grows.txt", "abcdef");
  writeDisk(root + "/out/grows.txt", "abcdefghijkl");
  BaseFile* pastTheEnd = sendable("offset.txt", "xyz");
  pastTheEnd->setTransferOffset(50);

  auto* stream = new (AUTORELEASE) BaseMutableBuffer();
  auto* writer = new (AUTORELEASE) BaseSerializerCore(stream, nullptr);
  TestSupport::LogCapture log("%m", kBaseLogError);
  BaseArray* files = BaseArray::array();
  for (BaseFile* file : {shrinking, growing, pastTheEnd}) files->addObject(file);
  ASSERT_TRUE(writer->appendSerializableObject(files));
  ASSERT_TRUE(writer->appendSerializableObject(text("next")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"file shrinks.txt ended 6 bytes short of its size, padded"});

  FolderDelegate delegate(text(root + "/in"));
  ASSERT_NE(receive(stream, &delegate), nullptr);
  EXPECT_EQ(readDisk(root + "/in/shrinks.txt"), std::string("0123") + std::string(6, '\0'));
  EXPECT_EQ(readDisk(root + "/in/grows.txt"), "abcdef");
}

// The reader takes its byte count from the attributes: a negative size or
// offset, or an offset past the size, would misplace every later record.
TEST_F(BaseSerializerFileTest, ImpossibleSizesAndOffsetsAreStreamErrors) {
  struct SizeCase {
    int64_t size;
    int64_t offset;
    const char* line;
  };
  const SizeCase cases[] = {
      {-1, 0, "invalid file size -1 in data"},
      {3, -2, "invalid file offset -2 in data"},
      {3, 4, "invalid file offset 4 in data"},
  };
  for (const SizeCase& sizeCase : cases) {
    SCOPED_TRACE(sizeCase.line);
    TestSupport::LogCapture log("%m", kBaseLogError);
    BaseMutableBuffer* stream = forgedRecord(attributesOf("bad.txt", sizeCase.size, sizeCase.offset), "abc");
    EXPECT_EQ((new (AUTORELEASE) BaseSerializerCore(stream, nullptr))->unserializeObjectFromIO(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{sizeCase.line});
  }
}

// A transfer broken off keeps its partial file; the next one resumes at its
// offset and commits only the whole file.
TEST_F(BaseSerializerFileTest, AnInterruptedTransferResumes) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7);
  BaseFile* file = sendable("big.bin", content);
  file->setResumable(true);
  auto* stream = new (AUTORELEASE) BaseMutableBuffer();
  ASSERT_TRUE((new (AUTORELEASE) BaseSerializerCore(stream, nullptr))->appendSerializableObject(file));

  // The connection breaks after 3000 bytes of content.
  const std::string whole = TestSupport::bufferText(stream);
  const std::string cut = whole.substr(0, whole.size() - 2000);
  FolderDelegate delegate(text(root + "/in"));
  {
    BaseAutoreleasePool pool;
    EXPECT_EQ((new (AUTORELEASE) BaseSerializerCore(
                   new (AUTORELEASE) BaseMutableBuffer(cut.data(), cut.size()), &delegate))->unserializeObjectFromIO(),
              nullptr);
  }
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/in/big.bin")));
  const std::string partial = readDisk(root + "/in/.big.bin.partial");
  ASSERT_GE(partial.size(), 2000u);

  // The sender resumes where the partial file ends.
  file = new (AUTORELEASE) BaseFile(text(root + "/out/big.bin"), kFileModeStat);
  file->setResumable(true);
  file->setTransferOffset(static_cast<int64_t>(partial.size()));
  auto* resumed = new (AUTORELEASE) BaseMutableBuffer();
  auto* writer = new (AUTORELEASE) BaseSerializerCore(resumed, nullptr);
  ASSERT_TRUE(writer->appendSerializableObject(file));
  ASSERT_TRUE(writer->appendSerializableObject(text("next")));
  EXPECT_LT(BaseBuffer::lengthOf(resumed), whole.size() - partial.size() + 40);  // only the rest is sent
  ASSERT_NE(receive(resumed, &delegate), nullptr);
  EXPECT_EQ(readDisk(root + "/in/big.bin"), content);
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/in/.big.bin.partial")));
}

// A transfer that cannot be completed is read to its end and dropped, and
// the destination keeps what it held: a resume offset past the partial
// file, a partial file longer than the announced size, a failed write.
TEST_F(BaseSerializerFileTest, ATransferThatCannotCompleteKeepsTheDestination) {
  FolderDelegate delegate(text(root + "/in"));
  auto resumeRecord = [](const char* name, int64_t size, int64_t offset, const std::string& bytes) {
    BaseDictionary* attributes = attributesOf(name, size, offset);
    attributes->setObjectForKey(BaseNumber::numberWithValue(true), kFileAttributeResumable);
    return forgedRecord(attributes, bytes);
  };
  writeDisk(root + "/in/short.txt", "old");
  writeDisk(root + "/in/.short.txt.partial", "ab");
  writeDisk(root + "/in/long.txt", "old");
  writeDisk(root + "/in/.long.txt.partial", "0123456789");
  TestSupport::LogCapture log("%m", kBaseLogError);
  BaseObject* shortResume = receive(resumeRecord("short.txt", 6, 4, "ef"), &delegate);
  BaseObject* longPartial = receive(resumeRecord("long.txt", 5, 2, "xyz"), &delegate);
  ASSERT_NE(shortResume, nullptr);
  ASSERT_NE(longPartial, nullptr);
  EXPECT_FALSE(static_cast<BaseFile*>(shortResume)->exists());
  EXPECT_FALSE(static_cast<BaseFile*>(longPartial)->exists());
  EXPECT_EQ(readDisk(root + "/in/short.txt"), "old");
  EXPECT_EQ(readDisk(root + "/in/long.txt"), "old");
  EXPECT_EQ(log.lines().size(), 2u);

#ifndef _WIN32
  // A full disk: the temporary file is the full device.
  writeDisk(root + "/in/full.txt", "old");
  ASSERT_EQ(::symlink("/dev/full", (root + "/in/.full.txt.temp").c_str()), 0);
  log.clear();
  BaseObject* full = receive(forgedRecord(attributesOf("full.txt", 70000), std::string(70000, 'f')), &delegate);
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(static_cast<BaseFile*>(full)->exists());
  EXPECT_EQ(readDisk(root + "/in/full.txt"), "old");
  EXPECT_FALSE(log.lines().empty());
#endif
}

// Two processes over loopback TCP: the sender breaks off after a part of
// the file, the receiver keeps the partial file, and a second transfer from
// the partial file's length completes it.
TEST_F(BaseSerializerFileTest, AFileSentBetweenTwoProcessesResumesAfterABreak) {
#ifdef _WIN32
  GTEST_SKIP() << "the sending process is started by the Linux builds of this test only";
#else
  std::string content;
  std::mt19937 random(7);
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(random());
  writeDisk(root + "/out/transfer.bin", content);
  FolderDelegate delegate(text(root + "/in"));

  // One transfer: the peer sends from `offset`, breaking off after `breakAfter` bytes.
  auto transfer = [&](uint64_t offset, uint64_t breakAfter, int expectedStatus) -> BaseObject* {
    const TestSockets::Handle listener = TestSockets::open();
    const uint16_t port = TestSockets::listenLoopback(listener);
    EXPECT_NE(port, 0);
    int status = -1;
    std::thread peer([&] {
      status = TestSupport::runPeer(std::string(TARVIK_SERIALIZER_FILE_PEER) + " " + std::to_string(port) + " " + root +
                                    "/out/transfer.bin " + std::to_string(offset) + " " + std::to_string(breakAfter));
    });
    BaseObject* received = nullptr;
    if (TestSockets::waitReadable(listener, 30)) {
      auto* stream = new (AUTORELEASE) TestSupport::SocketStream(TestSockets::acceptOne(listener));
      received = (new (AUTORELEASE) BaseSerializerCore(stream, &delegate))->unserializeObjectFromIO();
    }
    peer.join();
    TestSockets::close(listener);
    EXPECT_EQ(status, expectedStatus);
    return received;
  };

  EXPECT_EQ(transfer(0, 100000, 1), nullptr);
  const std::string partial = readDisk(root + "/in/.transfer.bin.partial");
  EXPECT_GT(partial.size(), 90000u);
  EXPECT_LT(partial.size(), 100000u);
  EXPECT_EQ(partial, content.substr(0, partial.size()));
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/in/transfer.bin")));

  BaseObject* received = transfer(partial.size(), 0, 0);
  ASSERT_NE(received, nullptr);
  EXPECT_TRUE(static_cast<BaseFile*>(received)->exists());
  EXPECT_EQ(readDisk(root + "/in/transfer.bin"), content);
  EXPECT_FALSE(BaseFile::fileExistsAtPath(text(root + "/in/.transfer.bin.partial")));
#endif
}

}  // namespace files

}  // namespace
