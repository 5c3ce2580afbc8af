// BaseEncoding: encodeToString, the text writer with the pieces every format
// shares, the collection layout and the annotations.
//
// The contracts are in BaseEncoding.h. Numbers are spelt without snprintf,
// byte for byte as printf's "%.15g": the usual values (1e-4 to 1e15 with at
// most 15 digits) by exact integer arithmetic on their bits
// (formatShortDecimal), the others from the shortest round-trip digits of
// std::to_chars, which are printf's whenever there are at most 15 of them
// (formatDouble15), and the rest by to_chars with a precision, which is
// specified to print as printf does.
#include "Core/Utility/Encoding/BaseEncoding.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <new>
#include <typeinfo>
#include <utility>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseObjectText.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Encoding/BaseEncodingValues.h"
#include "Core/Utility/Encoding/JSONParser.h"
#include "Core/Utility/Text/BaseString.h"

using Core::AUTORELEASE;
using Core::EncodeByReference;
using Core::EncodeCompact;
using Core::EncodeDescription;
using Core::EncodeExtended;
using Core::EncodeJSON;
using Core::EncodeLua;
using Core::EncodePlist;
using Core::EncodeShowAddress;
using Core::EncodeShowClass;
using Core::EncodeShowCount;
using Core::EncodeShowHash;
using Core::EncodeShowLock;
using Core::EncodeShowRetainCount;
using Core::EncodeSource;
using Core::EncodeText;
using Core::appendFormat;
using Core::encodeFormatCode;
using Core::encodeNullWord;
using Core::encodeToString;
using Core::hasClass;
using Core::kEncodeAnnotationFlags;
using Core::stringWithFormat;

namespace {

// ---------------------------------------------------------------------------
// Tables of the formats, indexed by format code
// ---------------------------------------------------------------------------

constexpr std::string_view kNullWords[8] = {"NULL", "null", "nil", "<BaseNull/>", "null", "BASE_NULL", "", ""};

constexpr BaseCollectionSyntax kDictionarySyntax[8] = {
    {"DICTIONARY (", ")", ",", "->"}, {"{", "}", ",", ":"}, {"{", "}", ",", "="},
    {"<dict>", "</dict>", "", ""},    {"{", "}", ",", ":"}, {"Dict(", ")", ",", ","},
    {"", "", "", ""},                 {"", "", "", ""},
};

constexpr BaseCollectionSyntax kArraySyntax[8] = {
    {"ARRAY (", ")", ",", ""}, {"[", "]", ",", ""},         {"{", "}", ",", ""},      {"<array>", "</array>", "", ""},
    {"", "", ",", ""},         {"Array(", ")", ",", ""},    {"", "", "", ""},         {"", "", "", ""},
};

using Core::base_detail::EscapeTable;
using Core::base_detail::kQuotedEscapes;


/// The source form also stops at '?': "??" followed by another byte reads as
/// a trigraph to compilers that still warn of them, so the second '?' of a
/// pair is written "\?".
struct SourceEscapeTable : EscapeTable {
  constexpr SourceEscapeTable() { escaped[static_cast<int>('?')] = true; }
};
constexpr SourceEscapeTable kSourceEscapes;

/// Bytes that property-list text writes as entities.
struct MarkupTable {
  bool escaped[256] = {};
  constexpr MarkupTable() {
    escaped[static_cast<int>('&')] = true;
    escaped[static_cast<int>('<')] = true;
    escaped[static_cast<int>('>')] = true;
    escaped[static_cast<int>('\n')] = true;
    escaped[static_cast<int>('\r')] = true;
  }
};
constexpr MarkupTable kMarkupEscapes;

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool isHexDigit(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

constexpr bool writesInLine(BaseEncodeFormat format) {
  return BaseTextWriter::writesInLine(format);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

/// The shortest decimal digits that read back as a value, as a digit string
/// d1 d2 ... dn (no trailing zeros) and the exponent of d1.
struct DecimalDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

/// Parses std::to_chars' scientific text: [-]d[.ddd]e(+|-)dd[d].
template <class Real>
DecimalDigits shortestDigits(Real value) {
  char text[48];
  const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  DecimalDigits result;
  const char* cursor = text;
  if (*cursor == '-') {
    result.negative = true;
    ++cursor;
  }
  result.digits[result.count++] = *cursor++;
  if (*cursor == '.') {
    for (++cursor; *cursor != 'e'; ++cursor) result.digits[result.count++] = *cursor;
  }
  ++cursor;  // 'e'
  const bool negativeExponent = *cursor++ == '-';
  int exponent = 0;
  for (; cursor < end; ++cursor) exponent = exponent * 10 + (*cursor - '0');
  result.exponent = negativeExponent ? -exponent : exponent;
  return result;
}

/// Lays digits out as printf's %g with precision `precision` does, for
/// digits that already are the value rounded to at most that many digits
/// (so there is no rounding left and no trailing zero to strip). `out`
/// has room for 32 bytes.
char* layOutAsG(char* out, const DecimalDigits& value, int precision) {
  if (value.negative) *out++ = '-';
  const int exponent = value.exponent;
  const char* digits = value.digits;
  const int count = value.count;
  if (exponent < -4 || exponent >= precision) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int zero = -1; zero > exponent; --zero) *out++ = '0';
    std::memcpy(out, digits, static_cast<size_t>(count));
    return out + count;
  }
  const int wholeDigits = exponent + 1;
  if (count <= wholeDigits) {
    std::memcpy(out, digits, static_cast<size_t>(count));
    out += count;
    for (int zero = count; zero < wholeDigits; ++zero) *out++ = '0';
    return out;
  }
  std::memcpy(out, digits, static_cast<size_t>(wholeDigits));
  out += wholeDigits;
  *out++ = '.';
  std::memcpy(out, digits + wholeDigits, static_cast<size_t>(count - wholeDigits));
  return out + (count - wholeDigits);
}

/// Room that the number spelling needs behind the writing position: at
/// least printf's longest "%.15g" and "%.17g" texts.
constexpr size_t kNumberRoom = 48;

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// The number of decimal digits of `value` (below 10^15).
int decimalDigitCount(uint64_t value) {
  int count = 1;
  for (uint64_t bound = 10; count < 15 && value >= bound; bound *= 10) ++count;
  return count;
}

/// Writes the `count` decimal digits of `value` at `out`, two at a time
/// from the end, in 32-bit steps where they suffice.
inline void writeDigits(char* out, uint64_t value, int count) {
  char* cursor = out + count;
  while (value >= 100000000) {
    const auto low = static_cast<uint32_t>(value % 100000000);
    value /= 100000000;
    for (uint32_t part = low, pair = 0; pair < 4; ++pair, part /= 100) {
      cursor -= 2;
      std::memcpy(cursor, kDigitPairs + (part % 100) * 2, 2);
    }
  }
  auto rest = static_cast<uint32_t>(value);
  while (rest >= 100) {
    cursor -= 2;
    std::memcpy(cursor, kDigitPairs + (rest % 100) * 2, 2);
    rest /= 100;
  }
  if (rest >= 10) {
    cursor -= 2;
    std::memcpy(cursor, kDigitPairs + rest * 2, 2);
  } else {
    *--cursor = static_cast<char>('0' + rest);
  }
}

constexpr uint64_t kIntegerPowersOfTen[] = {
    1ull,           10ull,           100ull,           1000ull,           10000ull,
    100000ull,      1000000ull,      10000000ull,      100000000ull,      1000000000ull,
    10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
    1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull};

/// Drops `Count` trailing zero digits (Divisor = 10^Count) from a mantissa
/// with at least that many decimals, when it has them.
template <int Count, uint64_t Divisor>
inline void stripZeros(uint64_t& mantissa, int& decimals) {
  if (decimals >= Count && mantissa % Divisor == 0) {
    mantissa /= Divisor;
    decimals -= Count;
  }
}

/// "%.15g" of a positive normal double from 1e-4 up to 1e15 whose 15-digit
/// text reads back as the value, in integer arithmetic. With the value
/// v = M * 2^-s (M the 53-bit significand) and X its decimal exponent, the
/// 15 digits are m = round(M * 10^d / 2^s) for d = 14 - X decimals. That
/// text D = m / 10^d reads back as v exactly when D lies within half the
/// spacing of doubles around v: with P = M * 10^d and r = P - m * 2^s,
/// |v - D| * 10^d = |r| / 2^s, and half the spacing above v times 10^d is
/// 10^d / 2^(s+1) (below a power of two, half of that). So the test is
/// 2|r| < 10^d, exact, ties left out. A text with at most 15 digits that
/// reads back is what printf writes (see formatDouble15); its trailing
/// zeros go and the layout is fixed-point. Null when the test fails (the
/// value needs more digits, or X was misjudged by one).
inline char* formatShortDecimal(char* out, double value) {
  if (!(value >= 1e-4 && value < 1e15)) return nullptr;
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biasedExponent = static_cast<int>(bits >> 52);
  const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int shift = 1075 - biasedExponent;  // v = significand / 2^shift, shift > 0 here
  // The decimal exponent from the binary one (log10(2) ~ 78913 / 2^18),
  // then one correction.
  int exponent = ((biasedExponent - 1023) * 78913) >> 18;
  if (exponent < -5) return nullptr;
  static constexpr double kSmallPowersOfTen[] = {1e-4, 1e-3, 1e-2, 1e-1};
  const double next = exponent >= -1 ? kPowersOfTen[exponent + 1] : kSmallPowersOfTen[exponent + 5];
  if (exponent < 14 && value >= next) ++exponent;
  if (exponent < -4) return nullptr;
  int decimals = 14 - exponent;
  const uint64_t scale = kIntegerPowersOfTen[decimals];
  const unsigned __int128 product = static_cast<unsigned __int128>(significand) * scale;
  // The low `shift` bits of the product decide the rounding of m and the
  // distance r: rounded down, r is those bits; rounded up, 2^shift minus them.
  const unsigned __int128 one = 1;
  const unsigned __int128 low = product & ((one << shift) - 1);
  const bool roundedUp = low >= (one << (shift - 1));
  const auto digits = static_cast<uint64_t>(product >> shift) + (roundedUp ? 1 : 0);
  if (digits >= kIntegerPowersOfTen[15]) return nullptr;
  const unsigned __int128 distance = roundedUp ? (one << shift) - low : low;
  // Below a power of two the next double down is only half as far.
  const bool powerOfTwo = significand == (uint64_t{1} << 52);
  if ((distance << (!roundedUp && powerOfTwo ? 2 : 1)) >= scale) return nullptr;
  // Trailing zeros of the decimals go, 8, 4, 2 and 1 at a time: 15 digits
  // end in at most 14 zeros, so each step is needed once at most.
  // (Constant divisors: the compiler turns them into multiplications.)
  uint64_t mantissa = digits;
  stripZeros<8, 100000000>(mantissa, decimals);
  stripZeros<4, 10000>(mantissa, decimals);
  stripZeros<2, 100>(mantissa, decimals);
  stripZeros<1, 10>(mantissa, decimals);
  // The digits go straight to their place (read back from a scratch copy,
  // two-byte stores would stall a wide load): behind "0." and its zeros, or
  // one place to the right, after which the whole part moves left over the
  // decimal point's place.
  const int count = decimalDigitCount(mantissa);
  if (decimals == 0) {
    writeDigits(out, mantissa, count);
    return out + count;
  }
  if (count > decimals) {
    const int whole = count - decimals;
    writeDigits(out + 1, mantissa, count);
    for (int i = 0; i < whole; ++i) out[i] = out[i + 1];
    out[whole] = '.';
    return out + count + 1;
  }
  *out++ = '0';
  *out++ = '.';
  for (int zero = count; zero < decimals; ++zero) *out++ = '0';
  writeDigits(out, mantissa, count);
  return out + count;
}

/// True for the doubles whose ulp is at most 2^-52 of their magnitude: the
/// finite ones that are not subnormal (zero included).
bool hasFullPrecision(double value) {
  return std::isfinite(value) && (value == 0 || std::fabs(value) >= DBL_MIN);
}

/// printf's "%.15g". When the shortest round-trip text S of a normal double
/// x has at most 15 digits, x rounded to 15 digits is S: |x - S| is at most
/// half an ulp of x (below 1.2e-16 |x|), while half a unit in the 15th digit
/// is at least 5e-16 |x|, and S lies on the 15-digit grid. So printf's
/// digits are S's, and only the layout is left to do. (Subnormals have
/// coarser ulps: 5e-324 is printf's 4.94065645841247e-324.)
char* formatDouble15(char* out, double value) {
  // The common case first: sensor values and the like, a few digits each.
  if (value < 0) {
    *out = '-';
    if (char* end = formatShortDecimal(out + 1, -value)) return end;
  } else if (char* end = formatShortDecimal(out, value)) {
    return end;
  }
  if (hasFullPrecision(value)) {
    const DecimalDigits digits = shortestDigits(value);
    if (digits.count <= 15) return layOutAsG(out, digits, 15);
  }
  return std::to_chars(out, out + 32, value, std::chars_format::general, 15).ptr;
}

// ---------------------------------------------------------------------------
// Ordering of item texts (BaseString::compare: unsigned bytes up to a NUL)
// ---------------------------------------------------------------------------

bool textSortsBefore(const char* a, size_t aLength, const char* b, size_t bLength) {
  const size_t common = std::min(aLength, bLength);
  for (size_t i = 0; i < common; ++i) {
    const auto aByte = static_cast<unsigned char>(a[i]);
    const auto bByte = static_cast<unsigned char>(b[i]);
    if (aByte != bByte) return aByte < bByte;
    if (aByte == 0) return false;  // equal up to a NUL
  }
  // One text is a prefix of the other: its NUL meets the other's next byte.
  if (aLength < bLength) return b[common] != 0;
  return false;
}

// ---------------------------------------------------------------------------
// The text of any object
// ---------------------------------------------------------------------------

constexpr char kUnknownObjectFormat[] = "Unknown object of class %s at %p";

BaseString* referenceText(BaseObject* object, BaseEncodeFormat format) {
  BaseString* reference = stringWithFormat("\x1b" "OBJ(%p)", static_cast<const void*>(object));
  BaseString* text = encodeToString(reference, format & ~EncodeByReference);
  // The reader of the text takes this reference over; the table lets the
  // parser resolve this address, and no address it did not issue.
  Core::enterEncodedReference(object);
  return text;
}

/// Steps 2 to 4 of encodeToString for an object that is not written in
/// line, inside encodeToString's pool.
BaseString* textOf(BaseObject* object, BaseEncodeFormat format) {
  if ((format & EncodeByReference) && !hasClass(object, LiteralString(BaseArray::className)))
    return referenceText(object, format);
  if (BaseString* own = object->textForFormat(format)) return own;
  if (BaseObject* replacement = object->encodingReplacement()) {
    if (BaseString* replaced = encodeToString(replacement, format)) return replaced;
  }
  // The string's own text, with no fallback of its own: in a code that is
  // no format, it has none either, and the answer is null.
  BaseString* unknown =
      stringWithFormat(kUnknownObjectFormat, object->getClass().text, static_cast<const void*>(object));
  return unknown->textForFormat(format);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

BaseString* Core::encodeToString(BaseObject* object, BaseEncodeFormat format) {
  if (!object) return nullptr;
  if (writesInLine(format)) {
    // The writer's scratch pool, opened only if some item needs one, plays
    // the part of this function's pool; the text goes to the caller's.
    BaseTextWriter writer;
    if (writer.writeKnownObject(object, format)) return writer.makeString();
  }
  BaseAutoreleasePool pool;
  return BaseObject::retainAutoreleaseInParent(textOf(object, format));
}

BaseString* Core::toString(BaseObject* object) {
  return encodeToString(object, EncodeLua);
}

static_assert(Core::base_detail::kObjectTextCompactJSON == (EncodeJSON | EncodeCompact));

BaseString* Core::base_detail::objectText(BaseObject* object, uint32_t formatBits) {
  return encodeToString(object, BaseEncodeFormat::fromBits(formatBits));
}

std::string_view Core::encodeNullWord(BaseEncodeFormat format) {
  return kNullWords[encodeFormatCode(format)];
}

const BaseCollectionSyntax& BaseCollectionSyntax::dictionary(BaseEncodeFormat format) {
  return kDictionarySyntax[encodeFormatCode(format)];
}

const BaseCollectionSyntax& BaseCollectionSyntax::array(BaseEncodeFormat format) {
  return kArraySyntax[encodeFormatCode(format)];
}

// ---------------------------------------------------------------------------
// BaseTextWriter
// ---------------------------------------------------------------------------

// Doubling; realloc lets the C library move large blocks without copying.
// One byte more than the capacity is kept for the NUL of an adopted text.
void BaseTextWriter::grow(size_t length) {
  const size_t needed = used + length;
  size_t larger = capacity * 2;
  while (larger < needed) larger *= 2;
  void* grown = buffer == inlineBuffer ? std::malloc(larger + 1) : std::realloc(buffer, larger + 1);
  if (!grown) throw std::bad_alloc();
  if (buffer == inlineBuffer) std::memcpy(grown, inlineBuffer, used);
  buffer = static_cast<char*>(grown);
  capacity = larger;
}

void BaseTextWriter::append(const BaseString* string) {
  if (string) append(BaseString::bytesAt(string, 0), BaseString::length(string));
}

BaseString* BaseTextWriter::makeString() {
  scratchPool.reset();
  if (buffer == inlineBuffer || used < kAdoptionThreshold)
    return BaseString::stringWithBytes(buffer, static_cast<int64_t>(used));
  // A long text: the string takes the buffer over, and the writer starts
  // again on its inline one.
  buffer[used] = 0;
  char* text = buffer;
  const size_t length = used;
  buffer = inlineBuffer;
  capacity = kInlineCapacity;
  used = 0;
  return BaseString::stringAdoptingBuffer(text, length);
}

void BaseTextWriter::writeString(const char* bytes, size_t length, BaseEncodeFormat format) {
  switch (encodeFormatCode(format)) {
    case EncodeDescription:
      append('"');
      append(bytes, length);
      append('"');
      return;
    case EncodeJSON:
    case EncodeLua:
      writeQuoted(bytes, length, format);
      return;
    case EncodePlist:
      append("<string>");
      writeMarkupEscaped(bytes, length);
      append("</string>");
      return;
    case EncodeText:
      append(bytes, length);
      return;
    case EncodeSource:
      writeQuoted(bytes, length, format);
      append("_S");
      return;
    default:
      return;
  }
}

void BaseTextWriter::writeQuotedWithEscapes(const char* bytes, size_t length, BaseEncodeFormat format) {
  const uint32_t code = encodeFormatCode(format);
  const bool* escaped = code == EncodeSource ? kSourceEscapes.escaped : kQuotedEscapes.escaped;
  const auto* first = reinterpret_cast<const unsigned char*>(bytes);
  const auto* cursor = first;
  const auto* end = cursor + length;
  append('"');
  while (cursor < end) {
    const auto* run = cursor;
    while (cursor < end && !escaped[*cursor]) ++cursor;
    append(reinterpret_cast<const char*>(run), static_cast<size_t>(cursor - run));
    if (cursor == end) break;
    const unsigned char byte = *cursor++;
    if (byte == '?') {
      if (cursor - 1 > first && cursor[-2] == '?') append('\\');
      append('?');
      continue;
    }
    char* out = reserve(8);
    size_t written = 2;
    out[0] = '\\';
    switch (byte) {
      case '\\': out[1] = '\\'; break;
      case '"': out[1] = '"'; break;
      case 8: out[1] = 'b'; break;
      case 9: out[1] = 't'; break;
      case 10: out[1] = 'n'; break;
      case 13: out[1] = 'r'; break;
      default:
        if (code == EncodeJSON) {
          std::memcpy(out + 1, "u00", 3);
          out[4] = kUpperHexDigits[byte >> 4];
          out[5] = kUpperHexDigits[byte & 15];
          written = 6;
        } else if (code == EncodeLua) {
          // Always three digits, so a digit that follows is not taken in.
          out[1] = static_cast<char>('0' + byte / 100);
          out[2] = static_cast<char>('0' + byte / 10 % 10);
          out[3] = static_cast<char>('0' + byte % 10);
          written = 4;
        } else {
          out[1] = 'x';
          out[2] = kUpperHexDigits[byte >> 4];
          out[3] = kUpperHexDigits[byte & 15];
          written = 4;
          // A C++ hex escape takes every hex digit that follows: end the
          // literal here and go on in an adjacent one.
          if (cursor < end && isHexDigit(*cursor)) {
            out[4] = '"';
            out[5] = '"';
            written = 6;
          }
        }
        break;
    }
    commit(written);
  }
  append('"');
}

void BaseTextWriter::writeMarkupEscaped(const char* bytes, size_t length) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes);
  const auto* end = cursor + length;
  while (cursor < end) {
    const auto* run = cursor;
    while (cursor < end && !kMarkupEscapes.escaped[*cursor]) ++cursor;
    append(reinterpret_cast<const char*>(run), static_cast<size_t>(cursor - run));
    if (cursor == end) break;
    switch (*cursor++) {
      case '&': append("&amp;"); break;
      case '<': append("&lt;"); break;
      case '>': append("&gt;"); break;
      // Line breaks as character references: the multi-line layout indents
      // after every raw line feed, and XML readers turn a raw CR into LF.
      case '\n': append("&#10;"); break;
      default: append("&#13;"); break;
    }
  }
}

void BaseTextWriter::writeDouble(double value) {
  char* out = reserve(kNumberRoom);
  commit(static_cast<size_t>(formatDouble15(out, value) - out));
}

bool BaseTextWriter::writeCompactJSONMember(const char* key, size_t keyLength, double value, bool first) {
  if (!std::isfinite(value)) return false;
  char* const start = reserve(keyLength + 4 + kNumberRoom);
  char* out = start;
  if (!first) *out++ = ',';
  *out++ = '"';
  for (size_t i = 0; i < keyLength; ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (kQuotedEscapes.escaped[byte]) return false;  // nothing committed yet
    out[i] = static_cast<char>(byte);
  }
  out += keyLength;
  *out++ = '"';
  *out++ = ':';
  out = formatDouble15(out, value);
  commit(static_cast<size_t>(out - start));
  return true;
}

void BaseTextWriter::writeFloat(double value) {
  char* out = reserve(32);
  commit(static_cast<size_t>(std::to_chars(out, out + 32, value, std::chars_format::general, 7).ptr - out));
}

void BaseTextWriter::writeExactDouble(double value) {
  char* out = reserve(kNumberRoom);
  if (!hasFullPrecision(value)) {
    // Non-finite values have no other text; a subnormal keeps printf's
    // when that reads back.
    char* end = formatDouble15(out, value);
    double readBack = 0;
    if (!std::isfinite(value) || (std::from_chars(out, end, readBack).ec == std::errc() && readBack == value)) {
      commit(static_cast<size_t>(end - out));
      return;
    }
  }
  // Up to 15 digits this is "%.15g" (see formatDouble15); beyond, "%.15g"
  // cannot read back as the value, and the digits needed are written.
  const DecimalDigits digits = shortestDigits(value);
  commit(static_cast<size_t>(layOutAsG(out, digits, std::max(15, digits.count)) - out));
}

void BaseTextWriter::writeExactFloat(float value) {
  char* out = reserve(32);
  char* end = std::to_chars(out, out + 32, static_cast<double>(value), std::chars_format::general, 7).ptr;
  float readBack = 0;
  if (!std::isfinite(value) || (std::from_chars(out, end, readBack).ec == std::errc() && readBack == value)) {
    commit(static_cast<size_t>(end - out));
    return;
  }
  const DecimalDigits digits = shortestDigits(value);
  commit(static_cast<size_t>(layOutAsG(out, digits, std::max(7, digits.count)) - out));
}

void BaseTextWriter::writeInteger(int64_t value) {
  char* out = reserve(24);
  commit(static_cast<size_t>(std::to_chars(out, out + 24, value).ptr - out));
}

void BaseTextWriter::writeNonFiniteJSON(double value, BaseEncodeFormat format) {
  const bool extended = (format & EncodeExtended) != 0;
  if (std::isnan(value)) append(extended ? "NaN" : "null");
  else if (value > 0) append(extended ? "Infinity" : "9e9999");
  else append(extended ? "-Infinity" : "-9e9999");
}

bool BaseTextWriter::writeObject(BaseObject* object, BaseEncodeFormat format) {
  if (!object) return false;
  if (writesInLine(format) && writeKnownObject(object, format)) return true;
  if (!scratchPool) scratchPool.emplace();
  BaseString* text = encodeToString(object, format);
  if (!text) return false;
  append(text);
  return true;
}

// The classes are recognised by the address of their type information: a
// class derived from one of them may have a text of its own, and an address
// that does not match (type information duplicated across images) only
// sends the object down the general road.
bool BaseTextWriter::writeKnownObject(BaseObject* object, BaseEncodeFormat format) {
  const std::type_info* type = &typeid(*object);
  if (type == &typeid(BaseNumber) || type == &typeid(BaseMutableNumber)) {
    static_cast<BaseNumber*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseString) || type == &typeid(BaseMutableString)) {
    static_cast<BaseString*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseDictionary)) {
    static_cast<BaseDictionary*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseArray) || type == &typeid(BaseTypedArray<BaseString>)) {
    static_cast<BaseArray*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseNull)) {
    append(encodeNullWord(format));
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// BaseCollectionTextWriter
// ---------------------------------------------------------------------------

BaseCollectionTextWriter::BaseCollectionTextWriter(BaseTextWriter& writer, const BaseCollectionSyntax& syntax,
                                                   BaseEncodeFormat format, bool sortItems)
    : writer(writer), syntax(syntax), compact((format & EncodeCompact) != 0), sorted(sortItems),
      inPlace(compact && !sortItems), start(writer.size()) {
  if (inPlace) writer.append(syntax.open);
}

void BaseCollectionTextWriter::cancelItem() {
  writer.truncate(itemStart);
}

void BaseCollectionTextWriter::finish() {
  if (inPlace) {
    writer.append(syntax.close);
    return;
  }
  layOut();
}

namespace {

/// Where a layout goes: counted first, then copied, by the same walk.
struct LayoutSink {
  char* out = nullptr;  ///< null: only count
  size_t length = 0;

  void put(const char* bytes, size_t count) {
    if (out) std::memcpy(out + length, bytes, count);
    length += count;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  /// An item of a multi-line layout: two more spaces after each line feed.
  void putIndented(const char* bytes, size_t count) {
    const char* end = bytes + count;
    while (bytes < end) {
      const char* lineFeed = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
      const char* stop = lineFeed ? lineFeed + 1 : end;
      put(bytes, static_cast<size_t>(stop - bytes));
      if (lineFeed) put("  ", 2);
      bytes = stop;
    }
  }
};

}  // namespace

void BaseCollectionTextWriter::layOut() {
  const char* items = writer.data();
  if (sorted) {
    std::sort(spans.begin(), spans.end(), [items](const Span& a, const Span& b) {
      return textSortsBefore(items + a.start, a.length, items + b.start, b.length);
    });
  }
  // Multi-line when an item holds a line feed, or when the running total of
  // item length + separator length + 1 reaches 61.
  bool multiLine = false;
  size_t runningTotal = 0;
  for (const Span& span : spans) {
    runningTotal += span.length + syntax.itemSeparator.size() + 1;
    if (std::memchr(items + span.start, '\n', span.length)) multiLine = true;
  }
  if (runningTotal >= 61) multiLine = true;

  auto walk = [&](LayoutSink& sink, const char* base) {
    sink.put(syntax.open);
    if (spans.empty()) {
      if (!compact) sink.put("  ", 2);
    } else if (compact) {
      for (size_t i = 0; i < spans.size(); ++i) {
        if (i) sink.put(syntax.itemSeparator);
        sink.put(base + spans[i].start, spans[i].length);
      }
    } else {
      const std::string_view opening = multiLine ? "\n  " : " ";
      sink.put(opening);
      for (size_t i = 0; i < spans.size(); ++i) {
        if (i) {
          sink.put(syntax.itemSeparator);
          sink.put(opening);
        }
        if (multiLine) sink.putIndented(base + spans[i].start, spans[i].length);
        else sink.put(base + spans[i].start, spans[i].length);
      }
      sink.put(multiLine ? "\n" : " ");
    }
    sink.put(syntax.close);
  };

  LayoutSink counter;
  walk(counter, items);
  // The layout is written behind the items, then moved to where the
  // collection starts.
  const size_t itemsEnd = writer.size();
  char* out = writer.reserve(counter.length);
  char* base = out - itemsEnd;
  LayoutSink copier{out, 0};
  walk(copier, base);
  std::memmove(base + start, out, counter.length);
  writer.truncate(start);
  writer.reserve(counter.length);
  writer.commit(counter.length);
}

// ---------------------------------------------------------------------------
// Annotations
// ---------------------------------------------------------------------------

BaseString* Core::annotateEncodedText(BaseObject* object, BaseString* text, BaseEncodeFormat format, int64_t count,
                                const BaseLockableCollection* collection) {
  if (!text || (format & kEncodeAnnotationFlags) == 0) return text;
  const uint32_t code = encodeFormatCode(format);
  // Plain JSON has no comments: the annotation is dropped.
  if (code == EncodeJSON && (format & EncodeExtended) == 0) return text;
  auto* prefix = new (AUTORELEASE) BaseMutableString();
  if (format & EncodeShowClass) appendFormat(prefix, "%s ", object->getClass().text);
  if (format & EncodeShowAddress) appendFormat(prefix, "@%p ", static_cast<const void*>(object));
  if (format & EncodeShowHash) appendFormat(prefix, "H`%08X ", object->hash());
  if ((format & EncodeShowCount) && count >= 0) appendFormat(prefix, "%d entries ", count);
  if (format & EncodeShowRetainCount) appendFormat(prefix, "RC=%d ", BaseObject::retainCountOf(object));
  if ((format & EncodeShowLock) && collection && collection->mutexPointer()) BaseMutableString::appendByte(prefix, 'M');
  if (BaseString::length(prefix) == 0) return text;
  switch (code) {
    case EncodeDescription: return stringWithFormat("%S :\n%S", prefix, text);
    case EncodeLua: return stringWithFormat("-- %S\n%S", prefix, text);
    case EncodePlist: return stringWithFormat("<!-- %S-->\n%S", prefix, text);
    default: return stringWithFormat("// %S\n%S", prefix, text);
  }
}
