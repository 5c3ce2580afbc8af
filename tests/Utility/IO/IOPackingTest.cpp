// Tests of the packing language: the bytes pack writes for each directive in
// both bit orders, what unpack stores for each destination type, bit fields
// that share bytes, base-128 integers at their edges, and the failures that
// must end a format instead of returning stale or misplaced data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/Support/CoreTestSupport.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Text/BaseString.h"

using TestSupport::bytesFromHex;
using TestSupport::hexTextOf;

namespace {

// Each check runs a format string against an in-memory buffer and compares the result with
// spelt-out hex bytes or with the values that went in. Pack tests start from an empty buffer and
// look at its bytes, unpack tests start from bufferFromHex, and the round-trip tests write and
// then read one buffer without rewinding it themselves. Destinations are preset to marker values,
// so a store that should not have happened shows up. The bit order and any unfinished byte belong
// to the stream and last from one call to the next, which is why separate cases get separate
// buffers.
class IOPackingTest : public TestSupport::PoolTest {
 protected:
  // A readable buffer holding the bytes spelt in hex.
  static BaseMutableBuffer* bufferFromHex(std::string_view hex) {
    // The length travels with the bytes because they may contain 00. The string dies at return, so
    // callers rely on the buffer holding its own copy.
    const std::string bytes = bytesFromHex(hex);
    return new (AUTORELEASE) BaseMutableBuffer(bytes.data(), bytes.size());
  }
};

// The write is a callable rather than a format plus a value because pack goes by the argument's
// C++ type: -1 as an int and 0xFFFFFFFFu give different bytes for the same U40.
struct PackCase {
  const char* name;
  std::function<bool(IOAbstract*)> write;
  const char* bytes;  // what the buffer holds afterwards, in hex
};

TEST_F(IOPackingTest, PackWritesEachDirective) {
  // A typed null pointer, so that pack is handed an argument of a text type that has no text.
  const char* noText = nullptr;
  // Three UTF-16 units that become five UTF-8 bytes, C3 A9 74 C3 A9, so C48 has one byte left to
  // pad with 20.
  const char16_t utf16[] = u"\u00e9t\u00e9";
  // Rows without an order sign expect the same layout as ">". In "<" the first field takes the
  // high bits of a byte: A, BC, D give AB CD. In ">" it takes the low bits: A fills the low
  // nibble, the C of BC goes above it, then B and D follow the same way, giving CA DB. A varint
  // goes out at once and leaves pending bits alone: in "U4 V U4" the 1 waits, 05 is written, and
  // the 2 then completes the byte 21.
  const PackCase cases[] = {
      {">U64 little-endian", [](IOAbstract* s) { return s->pack(">U64", uint64_t{0x0102030405060708}); },
       "08 07 06 05 04 03 02 01"},
      {"<U64 big-endian", [](IOAbstract* s) { return s->pack("<U64", uint64_t{0x0102030405060708}); },
       "01 02 03 04 05 06 07 08"},
      {"two nibbles <", [](IOAbstract* s) { return s->pack("<U4 U4", 1, 2); }, "12"},
      {"two nibbles >", [](IOAbstract* s) { return s->pack(">U4 U4", 1, 2); }, "21"},
      {"no separator: one field", [](IOAbstract* s) { return s->pack("U8U8", 1, 2); }, "01"},
      {"a lone 3-bit field stays pending", [](IOAbstract* s) { return s->pack("U3", 5); }, ""},
      {"fields across bytes <", [](IOAbstract* s) { return s->pack("<U4 U8 U4", 0xA, 0xBC, 0xD); }, "AB CD"},
      {"fields across bytes >", [](IOAbstract* s) { return s->pack(">U4 U8 U4", 0xA, 0xBC, 0xD); }, "CA DB"},
      {"S8 of -1", [](IOAbstract* s) { return s->pack("S8", -1); }, "FF"},
      {"U16 takes the low bits", [](IOAbstract* s) { return s->pack("U16", 0x12345); }, "45 23"},
      {"32-bit kinds sign-extend", [](IOAbstract* s) { return s->pack("U40", -1); }, "FF FF FF FF FF"},
      {"unsigned 32-bit kinds do not", [](IOAbstract* s) { return s->pack("U40", 0xFFFFFFFFu); },
       "FF FF FF FF 00"},
      {"U72 pads above the value >", [](IOAbstract* s) { return s->pack("U72", uint64_t{1}); },
       "01 00 00 00 00 00 00 00 00"},
      {"U72 pads above the value <", [](IOAbstract* s) { return s->pack("<U72", uint64_t{1}); },
       "00 00 00 00 00 00 00 00 01"},
      {"S72 pads with sign bits", [](IOAbstract* s) { return s->pack("S72", int64_t{-2}); },
       "FE FF FF FF FF FF FF FF FF"},
      {"G zero bits", [](IOAbstract* s) { return s->pack("G12 U4", 0xF); }, "00 F0"},
      {"F32", [](IOAbstract* s) { return s->pack("F32", 1.5f); }, "00 00 C0 3F"},
      {"F64", [](IOAbstract* s) { return s->pack("F64", 1.0); }, "00 00 00 00 00 00 F0 3F"},
      {"<F64", [](IOAbstract* s) { return s->pack("<F64", 1.0); }, "3F F0 00 00 00 00 00 00"},
      {"F of another width: nothing", [](IOAbstract* s) { return s->pack("F16 U8", 1.0, 7); }, "07"},
      {"P of a 64-bit integer", [](IOAbstract* s) { return s->pack("P", uint64_t{0x0A0B}); },
       "0B 0A 00 00 00 00 00 00"},
      {"v -1", [](IOAbstract* s) { return s->pack("v", -1); }, "03"},
      {"v 1", [](IOAbstract* s) { return s->pack("v", 1); }, "02"},
      {"v smallest", [](IOAbstract* s) { return s->pack("v", INT64_MIN); }, "01"},
      {"V 300", [](IOAbstract* s) { return s->pack("V", 300); }, "AC 02"},
      {"V 0", [](IOAbstract* s) { return s->pack("V", 0); }, "00"},
      {"V largest: ten groups", [](IOAbstract* s) { return s->pack("V", UINT64_MAX); },
       "FF FF FF FF FF FF FF FF FF 01"},
      {"v and V ignore pending bits", [](IOAbstract* s) { return s->pack("U4 V U4", 1, 5, 2); }, "05 21"},
      {"C32 pads with spaces", [](IOAbstract* s) { return s->pack("C32", "ab"); }, "61 62 20 20"},
      {"C16 cuts", [](IOAbstract* s) { return s->pack("C16", std::string("abcdef")); }, "61 62"},
      {"C of a string", [](IOAbstract* s) { return s->pack("C24", BaseString::stringWithView("xy")); },
       "78 79 20"},
      {"C of UTF-16", [&](IOAbstract* s) { return s->pack("C48", utf16); }, "C3 A9 74 C3 A9 20"},
      {"Z", [](IOAbstract* s) { return s->pack("Z", std::string_view("hi")); }, "68 69 00"},
      {"Z of no text", [&](IOAbstract* s) { return s->pack("Z", noText); }, "00"},
      {"an integer for C: spaces", [](IOAbstract* s) { return s->pack("C16", 5); }, "20 20"},
      {"a double for U: zero", [](IOAbstract* s) { return s->pack("U8 U8", 3.0, 4); }, "00 04"},
      {"a missing argument: zero", [](IOAbstract* s) { return s->pack("U8 Z"); }, "00 00"},
      {"^ rewinds without changing bytes", [](IOAbstract* s) { return s->pack("U8 ^ U8", 1, 2); }, "01 02"},
  };
  for (const PackCase& packCase : cases) {
    SCOPED_TRACE(packCase.name);
    // A new buffer for each row: the lone 3-bit field leaves bits pending that would shift the
    // fields of the following row.
    auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
    // Success is expected in every row, also where an argument is missing or of the wrong kind;
    // those write zeros or spaces and do not end the format.
    EXPECT_TRUE(packCase.write(buffer));
    EXPECT_EQ(hexTextOf(buffer), packCase.bytes);
  }
}

// A width that ends the format must not take the terminator as its
// separator and read on behind it.
TEST_F(IOPackingTest, WidthAtTheEndOfTheFormatStopsThere) {
  // The second U8 lies behind the terminator. A parser that skipped one character after the width
  // without looking at it would land there.
  const char format[] = {'U', '8', '\0', 'U', '8', '\0'};
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  // The second argument is there to make an overrun visible, as it would turn the result into 01
  // 02.
  EXPECT_TRUE(buffer->pack(format, 1, 2));
  EXPECT_EQ(hexTextOf(buffer), "01");

  uint8_t first = 0;
  uint8_t second = 0;
  // The byte 06 is available, so only the end of the format can keep second at 0.
  EXPECT_TRUE(bufferFromHex("05 06")->unpack(format, &first, &second));
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 0);
}

TEST_F(IOPackingTest, PackReportsAFailedWriteAndDropsTheRest) {
  // This buffer refuses writes, which makes it a stream whose first whole byte already fails.
  BaseBuffer* immutable = BaseBuffer::bufferWithBytes("", 0);
  EXPECT_FALSE(immutable->pack("U8", 1));
  EXPECT_FALSE(immutable->pack("V", 1));
  EXPECT_FALSE(immutable->pack("Z", "x"));
  // A partial byte is never written, so a lone short field "succeeds".
  EXPECT_TRUE(immutable->pack("U3", 1));
  // The wrapped buffer's refusal has to come back through a filter in front of it too.
  auto* filter = new (AUTORELEASE) IOExceptionFilter(immutable);
  EXPECT_FALSE(filter->pack("C8", "a"));
}

TEST_F(IOPackingTest, UnpackStoresThroughEachDestinationType) {
  // Eighteen bytes, exactly the widths in the format below (1+1+1+1+2+4+8), low byte first because
  // no order is given.
  BaseMutableBuffer* buffer = bufferFromHex("FF FF 02 00 34 12 78 56 34 12 08 07 06 05 04 03 02 01");
  int8_t signedByte = 0;
  uint8_t unsignedByte = 0;
  bool flag = false;
  uint16_t word = 0;
  uint32_t doubleWord = 0;
  uint64_t quadWord = 0;
  // The same bool is passed twice, for the bytes 02 and 00, so the later store decides its value.
  // The closing $ fails if a byte is left over.
  ASSERT_TRUE(buffer->unpack("S8 U8 U8 U8 U16 U32 U64 $", &signedByte, &unsignedByte, &flag, &flag, &word,
                             &doubleWord, &quadWord));
  EXPECT_EQ(signedByte, -1);
  EXPECT_EQ(unsignedByte, 255);
  EXPECT_FALSE(flag);  // the second bool got the byte 00
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(doubleWord, 0x12345678u);
  EXPECT_EQ(quadWord, 0x0102030405060708u);

  // A bool stores 1 for any value but 0; narrower destinations keep their width.
  struct {
    // The neighbours hold a marker, so a store wider than the 16-bit destination is noticed: a
    // third or fourth byte would land in after.
    uint8_t before = 0xEE;
    uint16_t value = 0;
    uint8_t after = 0xEE;
  } guarded;
  // U24 takes three bytes off the stream but only the low 16 bits fit the destination. The 07
  // checks that a bool tests the whole value and not just its lowest bit.
  ASSERT_TRUE(bufferFromHex("07 FF FF FF")->unpack("U8 U24", &flag, &guarded.value));
  EXPECT_TRUE(flag);
  EXPECT_EQ(guarded.value, 0xFFFF);
  EXPECT_EQ(guarded.before, 0xEE);
  EXPECT_EQ(guarded.after, 0xEE);
}

TEST_F(IOPackingTest, UnpackConsumesAnUnsuitedDestinationWithoutStoring) {
  char letter = 'x';
  uint8_t next = 0;
  // A plain char is a type of its own in C++, neither int8_t nor uint8_t, and does not count as an
  // integer destination. Its byte 41 is still consumed, or next would receive it instead of 42.
  ASSERT_TRUE(bufferFromHex("41 42")->unpack("U8 U8", &letter, &next));
  EXPECT_EQ(letter, 'x');
  EXPECT_EQ(next, 0x42);

  double real = 0;
  // The first four bytes are 1.5 as a float, widened into the double. F16 uses up its destination
  // but no data: real keeps 1.5 and the 09 is still there for U8.
  ASSERT_TRUE(bufferFromHex("00 00 C0 3F 09")->unpack("F32 F16 U8", &real, &real, &next));
  EXPECT_EQ(real, 1.5);
  EXPECT_EQ(next, 9);
}

TEST_F(IOPackingTest, TextsReadBack) {
  BaseString* fixed = nullptr;
  BaseString* terminated = nullptr;
  // The padding spaces of the fixed field are cut off, and the terminator of Z is consumed,
  // otherwise the $ would still find a byte.
  ASSERT_TRUE(bufferFromHex("61 62 20 20 68 69 00")->unpack("C32 Z $", &fixed, &terminated));
  EXPECT_EQ(TestSupport::textOf(fixed), "ab");
  EXPECT_EQ(TestSupport::textOf(terminated), "hi");
  // A field of nothing but padding has to replace the earlier "ab" with an empty text.
  ASSERT_TRUE(bufferFromHex("20 20")->unpack("C16", &fixed));
  EXPECT_EQ(TestSupport::textOf(fixed), "");
}

TEST_F(IOPackingTest, DollarChecksTheEnd) {
  uint8_t byte = 0;
  EXPECT_TRUE(bufferFromHex("01")->unpack("U8 $", &byte));
  EXPECT_FALSE(bufferFromHex("01 02")->unpack("U8 $", &byte));
}

// Fixed-size fields are read whole or the format fails: a short read must
// not hand back bytes of an earlier call as if they were the field.
TEST_F(IOPackingTest, ShortDataFailsTheFormat) {
  struct ShortCase {
    const char* format;
    const char* bytes;
  };
  // Every row ends too early for its format. "Z" lacks the terminator, "80 80" still announces
  // another group, and U72 has all eight bytes of the value but not its padding byte.
  const ShortCase cases[] = {
      {"C32", "61 62"}, {"Z", "61 62"},       {"U16", "01"},   {"U64", "01 02 03 04 05 06 07"},
      {"F64", "00 00"}, {"V", "80 80"},       {"U8 U8", "01"}, {"G24", "00 00"},
      {"C8", ""},       {"U72", "01 00 00 00 00 00 00 00"},
  };
  for (const ShortCase& shortCase : cases) {
    SCOPED_TRACE(shortCase.format);
    BaseString* text = BaseString::stringWithView("stale");
    uint64_t value = 0;
    BaseMutableBuffer* buffer = bufferFromHex(shortCase.bytes);
    // C and Z store a string pointer, the other formats a number, so the destination's type must
    // follow the directive. The number is passed twice for the row with two fields.
    const bool read = shortCase.format[0] == 'C' || shortCase.format[0] == 'Z'
                          ? buffer->unpack(shortCase.format, &text)
                          : buffer->unpack(shortCase.format, &value, &value);
    EXPECT_FALSE(read);
    // Meaningful for the C and Z rows, where a failed read must leave the caller's pointer as it
    // was. The number is not checked, since "U8 U8" stores its first field before it fails.
    EXPECT_EQ(TestSupport::textOf(text), "stale");
  }
  // What was stored before the failure stays stored.
  uint8_t first = 0;
  uint8_t second = 0;
  EXPECT_FALSE(bufferFromHex("07")->unpack("U8 U8", &first, &second));
  EXPECT_EQ(first, 7);
}

// Packs one value with a varint directive and reads it back to the end.
template <class Value>
void expectVarintRoundTrip(const char* directive, Value value) {
  SCOPED_TRACE(std::string(directive) + " " + std::to_string(value));
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  // An ASSERT in this helper returns from the helper only; the caller's loop goes on with its next
  // value.
  ASSERT_TRUE(buffer->pack(directive, value));
  Value back = 0;
  // The added $ shows that reading used exactly the bytes that packing wrote.
  EXPECT_TRUE(buffer->unpack((std::string(directive) + " $").c_str(), &back));
  EXPECT_EQ(back, value);
}

TEST_F(IOPackingTest, VarintsAtTheirEdges) {
  // The signed form keeps the sign in bit 0 and the magnitude above it: 63 becomes 126 and fits
  // one group, while 64 becomes 128 and -64 becomes 129, which take two. INT64_MIN has a magnitude
  // that shifts out entirely and leaves 1, a "minus zero" that must read back as INT64_MIN.
  for (const int64_t value : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{63}, int64_t{-64}, int64_t{64},
                              int64_t{INT32_MIN}, INT64_MAX, INT64_MIN, INT64_MIN + 1})
    expectVarintRoundTrip("v", value);
  // A group carries seven bits, so the length grows between 127 and 128 and again between 16383
  // and 16384.
  for (const uint64_t value : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384},
                               uint64_t{UINT32_MAX}, UINT64_MAX})
    expectVarintRoundTrip("V", value);
}

// Eleven groups would shift past 64 bits; such a varint is refused.
TEST_F(IOPackingTest, AVarintOfMoreThanTenGroupsFails) {
  uint64_t value = 0;
  // Nine groups of seven bits give 63 bits, and the tenth supplies only the top one.
  EXPECT_TRUE(bufferFromHex("FF FF FF FF FF FF FF FF FF 01")->unpack("V", &value));
  EXPECT_EQ(value, UINT64_MAX);
  // A value the refused varint must leave alone.
  value = 7;
  EXPECT_FALSE(bufferFromHex("80 80 80 80 80 80 80 80 80 80 01")->unpack("V", &value));
  EXPECT_EQ(value, 7u);
}

// Random sequences of fields of every width, in both bit orders, read back
// as they were written; the fields share bytes wherever their widths fall.
TEST_F(IOPackingTest, RandomBitFieldsRoundTrip) {
  // A fixed seed, so a failing round comes back the same in the next run.
  std::mt19937_64 random(15);
  for (const char* order : {"<", ">"}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(std::string(order) + " round " + std::to_string(round));
      std::vector<std::pair<uint32_t, uint64_t>> fields;
      uint64_t totalBits = 0;
      for (int index = 0; index < 20; ++index) {
        const auto width = static_cast<uint32_t>(random() % 64 + 1);
        // Shifting a 64-bit number by 64 is undefined, so the full width gets its mask separately.
        // Width 3 gives (1 << 3) - 1 = 7.
        const uint64_t value = random() & (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
        fields.emplace_back(width, value);
        totalBits += width;
      }
      auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
      // A format holding just the order sign writes nothing, but sets the order that the writeBits
      // calls below use.
      ASSERT_TRUE(buffer->pack(order));
      for (const auto& [width, value] : fields) buffer->writeBits(width, value);
      // Fills up the last byte, since a partial one would never be written. With 13 bits in total
      // this adds (8 - 5) % 8 = 3; with 16 the outer remainder turns 8 into 0.
      buffer->writeBits(static_cast<uint32_t>((8 - totalBits % 8) % 8), 0);
      ASSERT_EQ(BaseBuffer::lengthOf(buffer), (totalBits + 7) / 8);

      // Reading needs its order set as well, before the first readBits.
      ASSERT_TRUE(buffer->unpack(order));
      for (const auto& [width, value] : fields) EXPECT_EQ(buffer->readBits(width, false), value);
    }
  }
}

TEST_F(IOPackingTest, AllDirectivesRoundTrip) {
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  // The 12 and 20 bits together make four whole bytes, so F32 starts on a byte boundary, and so
  // does the change of order before U24. The braces fix the 64-bit argument types that P, v and V
  // are given.
  ASSERT_TRUE(buffer->pack("<U12 S20 F32 F64 >U24 S8 P v V C40 Z", 0xABC, -3, 0.25f, -1e300, 0x123456, -128,
                           uint64_t{0xDEADBEEF}, int64_t{-1234567890123}, uint64_t{9876543210}, "name",
                           std::string("zero")));
  uint16_t u12 = 0;
  int32_t s20 = 0;
  float f32 = 0;
  double f64 = 0;
  uint32_t u24 = 0;
  int8_t s8 = 0;
  uint64_t pointer = 0;
  int64_t signedVarint = 0;
  uint64_t unsignedVarint = 0;
  BaseString* fixed = nullptr;
  BaseString* terminated = nullptr;
  ASSERT_TRUE(buffer->unpack("<U12 S20 F32 F64 >U24 S8 P v V C40 Z $", &u12, &s20, &f32, &f64, &u24, &s8, &pointer,
                             &signedVarint, &unsignedVarint, &fixed, &terminated));
  EXPECT_EQ(u12, 0xABC);
  // Only 20 bits were stored, FFFFD, so the sign has to be extended to reach -3 in 32 bits.
  EXPECT_EQ(s20, -3);
  EXPECT_EQ(f32, 0.25f);
  EXPECT_EQ(f64, -1e300);
  EXPECT_EQ(u24, 0x123456u);
  EXPECT_EQ(s8, -128);
  EXPECT_EQ(pointer, 0xDEADBEEFu);
  EXPECT_EQ(signedVarint, -1234567890123);
  EXPECT_EQ(unsignedVarint, 9876543210u);
  EXPECT_EQ(TestSupport::textOf(fixed), "name");
  EXPECT_EQ(TestSupport::textOf(terminated), "zero");
}

}  // namespace
