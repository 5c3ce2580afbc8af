// JSONParser: the recursive-descent reader of JSON text and the table of
// encoded object references (see JSONParser.h).
//
// The allocation path is what the parser's speed comes down to: a string
// without escapes is one allocation copied straight from the input; the
// items of an array or dictionary are gathered on the parser's own stack of
// values, so that each collection is made once, at its final size (a
// dictionary with all its entries in one allocation); integers are the
// shared numbers. Values are made as owned references that their collection
// takes over, so only the document itself goes through the pool. The
// recursion depth is bounded (kMaximumDepth).
#include "Core/Utility/Encoding/JSONParser.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include "Core/Utility/Object/BaseAddressTable.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Values/BaseUnits.h"

using Core::kBaseLogError;
using JSONParser::Parser;

namespace {

constexpr char kScanArrayFunction[] = "JSONParser::Parser::scanArray";
constexpr char kScanDictionaryFunction[] = "JSONParser::Parser::scanDictionary";
constexpr char kScanStringFunction[] = "JSONParser::Parser::scanStringConstant";

constexpr char kEndOfArrayMessage[] = "unexpected end of array";
constexpr char kEndOfDictionaryMessage[] = "unexpected end of dictionary";
constexpr char kDictionaryErrorMessage[] = "parse error in dictionary";
constexpr char kEndOfStringMessage[] = "unexpected end of constant string";
constexpr char kEndOfEscapeMessage[] = "unexpected end of escape sequence in constant string";
constexpr char kBadEscapeMessage[] = "unexpected esc sequence in constant string";

/// The reference text's start: ESC, then "OBJ(".
constexpr std::string_view kReferencePrefix = "\x1b" "OBJ(";

// ---------------------------------------------------------------------------
// Byte classes (ASCII only: bytes above 0x7F are never letters or space)
// ---------------------------------------------------------------------------

/// Space, tab, line feed, form feed, carriage return (not vertical tab).
constexpr bool isJSONSpace(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}
constexpr bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }
constexpr bool isLetter(char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); }
constexpr bool isKeyByte(char byte) { return isLetter(byte) || isDigit(byte) || byte == '_'; }

/// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

/// Exactly `count` hexadecimal digits at `digits` (the caller checked that
/// they are inside the text), or -1 when any is not one. No sign, space or
/// "0x": what the C library's conversion would also accept is refused.
int64_t readHexDigits(const char* digits, int count) {
  int64_t value = 0;
  for (int i = 0; i < count; ++i) {
    const int digit = hexValue(digits[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

constexpr bool isHighSurrogate(int64_t code) { return code >= 0xD800 && code <= 0xDBFF; }
constexpr bool isLowSurrogate(int64_t code) { return code >= 0xDC00 && code <= 0xDFFF; }
constexpr uint32_t kReplacementCharacter = 0xFFFD;

/// The address of a reference text exactly as the encoder writes it (ESC
/// "OBJ(0x" hexadecimal digits ")"), or null for any other text.
const void* referenceAddress(std::string_view text) {
  if (text.substr(0, kReferencePrefix.size()) != kReferencePrefix) return nullptr;
  text.remove_prefix(kReferencePrefix.size());
  if (text.size() < 4 || text[0] != '0' || text[1] != 'x' || text.back() != ')') return nullptr;
  const std::string_view digits = text.substr(2, text.size() - 3);
  uintptr_t address = 0;
  const std::from_chars_result read = std::from_chars(digits.data(), digits.data() + digits.size(), address, 16);
  if (read.ec != std::errc() || read.ptr != digits.data() + digits.size()) return nullptr;
  return reinterpret_cast<const void*>(address);
}

/// An owned value handed to the innermost pool: what the scanners return.
BaseObject* autoreleased(BaseObject* owned) {
  BaseObject::retainAutorelease(owned);
  BaseObject::release(owned);
  return owned;
}

// ---------------------------------------------------------------------------
// The table of encoded references
// ---------------------------------------------------------------------------

struct AddressKey {
  const void* address = nullptr;
  [[nodiscard]] uint64_t mixed() const { return Core::baseAddressHash(address); }
  [[nodiscard]] bool isFree() const { return address == nullptr; }
  bool operator==(const AddressKey& other) const { return address == other.address; }
};

/// Outstanding references by object address, with how many texts hold one.
class EncodedReferenceTable : public BaseObject {
 public:
  std::mutex mutex;
  BaseAddressTable<AddressKey, uint32_t> counts{16};
};

BaseObject* makeEncodedReferenceTable() { return new EncodedReferenceTable(); }
constinit LazySlot encodedReferenceSlot{nullptr, &makeEncodedReferenceTable};

EncodedReferenceTable* encodedReferences() {
  return Core::lazySlotInstance<EncodedReferenceTable>(encodedReferenceSlot);
}

}  // namespace

void Core::enterEncodedReference(BaseObject* object) {
  if (!object) return;
  EncodedReferenceTable* table = encodedReferences();
  BaseObject::retain(object);
  std::lock_guard<std::mutex> hold(table->mutex);
  auto [count, added] = table->counts.insert(AddressKey{object}, 1u);
  if (!added) ++*count;
}

BaseObject* Core::takeEncodedReference(const void* address) {
  if (!address) return nullptr;
  EncodedReferenceTable* table = encodedReferences();
  std::lock_guard<std::mutex> hold(table->mutex);
  const AddressKey key{address};
  uint32_t* count = table->counts.find(key);
  if (!count) return nullptr;
  if (--*count == 0) (void)table->counts.removeIf(key, [](uint32_t) { return true; });
  // The reference entered with the address keeps the object alive until now.
  return static_cast<BaseObject*>(const_cast<void*>(address));
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Parser::Parser(BaseString* textToRead, bool extendedMode, uint64_t startPosition)
    : text(BaseObject::retain(textToRead)), position(startPosition), extended(extendedMode) {
  bytes = textToRead ? BaseString::bytesAt(textToRead, 0) : "";
  length = BaseString::length(textToRead);
}

Parser::~Parser() {
  if (keyCache) {
    for (uint32_t i = 0; i < kKeyCacheSize; ++i) BaseObject::release(keyCache[i]);
    std::free(keyCache);
  }
  std::free(items);
  std::free(scratch);
  BaseObject::release(text);
}

LiteralString Parser::getClass() { return LiteralString(className); }

// ---------------------------------------------------------------------------
// Space and words
// ---------------------------------------------------------------------------

void Parser::skipSpaceAndComments() {
  for (;;) {
    while (position < length && isJSONSpace(bytes[position])) ++position;
    if (!extended || position + 1 >= length || bytes[position] != '/') return;
    const std::string_view rest(bytes + position + 2, length - position - 2);
    if (bytes[position + 1] == '/') {
      // Up to the line feed, which the next round skips as space.
      const std::size_t lineFeed = rest.find('\n');
      position = lineFeed == std::string_view::npos ? length : position + 2 + lineFeed;
    } else if (bytes[position + 1] == '*') {
      // An unclosed comment skips only its "/*".
      const std::size_t close = rest.find("*/");
      position += close == std::string_view::npos ? 2 : 2 + close + 2;
    } else {
      return;
    }
  }
}

bool Parser::scanWord(const char* word, uint64_t wordLength) {
  if (length - position < wordLength || std::memcmp(bytes + position, word, wordLength) != 0) return false;
  position += wordLength;
  return true;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

bool Parser::scanHandingToPool(bool (Parser::*read)(BaseObject**), BaseObject** result) {
  BaseObject* value = nullptr;
  if (!(this->*read)(&value)) return false;
  *result = autoreleased(value);
  return true;
}

bool Parser::scanAfterSpace(bool (Parser::*read)(BaseObject**), BaseObject** result) {
  const uint64_t start = position;
  skipSpace();
  if (scanHandingToPool(read, result)) return true;
  position = start;
  return false;
}

bool Parser::scanValue(BaseObject** result) { return scanHandingToPool(&Parser::readValue, result); }
bool Parser::scanDictionary(BaseObject** result) { return scanAfterSpace(&Parser::readDictionary, result); }
bool Parser::scanArray(BaseObject** result) { return scanHandingToPool(&Parser::readArray, result); }
bool Parser::scanStringConstant(BaseObject** result) { return scanAfterSpace(&Parser::readStringValue, result); }
bool Parser::scanNumber(BaseObject** result) {
  // A number that fails leaves the position after the space.
  skipSpace();
  return scanHandingToPool(&Parser::readNumber, result);
}

bool Parser::scanDocument(BaseObject** result) {
  const uint64_t start = position;
  BaseObject* value = nullptr;
  if (readValue(&value)) {
    skipSpace();
    if (atEnd()) return *result = autoreleased(value), true;
    BaseObject::release(value);
  }
  position = start;
  return false;
}

bool Parser::readValue(BaseObject** result) {
  if (position >= length) return false;
  skipSpace();
  const uint64_t start = position;
  switch (peek()) {
    case 't':
      if (scanWord("true", 4)) return *result = BaseObject::retain(BaseNumber::numberWithValue(true)), true;
      break;
    case 'f':
      if (scanWord("false", 5)) return *result = BaseObject::retain(BaseNumber::numberWithValue(false)), true;
      break;
    case 'n':
      if (scanWord("null", 4)) return *result = BaseObject::retain(BaseNull::null()), true;
      break;
    case '{':
      if (readDictionary(result)) return true;
      break;
    case '[':
      if (readArray(result)) return true;
      break;
    case '"':
    case '\'':
      if (readString(result, false)) return true;
      break;
    default:
      if (readNumber(result)) return true;
      break;
  }
  position = start;
  if (extended) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    double special = 0;
    if (scanWord("NaN", 3)) special = std::numeric_limits<double>::quiet_NaN();
    else if (scanWord("Infinity", 8)) special = kInfinity;
    else if (scanWord("-Infinity", 9)) special = -kInfinity;
    else return false;
    return *result = BaseNumber::newNumberWithValue(NumberValue::ofDouble(special, 0)), true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Collections
// ---------------------------------------------------------------------------

namespace {

/// Any 19 decimal digits fit 64 bits (10^19 - 1 < 2^64).
constexpr std::ptrdiff_t kDigitsThatFit = 19;

/// Appends the run of decimal digits at `cursor` to `*value`, ten times it
/// plus each digit, and returns the byte after the run. The text is followed
/// by a NUL, which is no digit, so the run ends inside the text without a
/// test of its end. Past kDigitsThatFit digits `*value` wraps around.
inline const char* appendDigits(const char* cursor, uint64_t* value) {
  uint64_t accumulated = *value;
  for (; isDigit(*cursor); ++cursor) accumulated = accumulated * 10 + static_cast<uint64_t>(*cursor - '0');
  *value = accumulated;
  return cursor;
}

/// Powers of ten that doubles hold exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// The common decimal numbers, read without the general conversion: when
/// all the digits fit in a double's 53-bit mantissa and the power of ten is
/// exact, one multiplication or division gives the correctly rounded value,
/// the very double the general conversion finds. `cursor` is after the
/// `integerDigits` integer digits of `begin` (at most kDigitsThatFit),
/// whose value is `integer`. Returns the bytes read, as strtod reads them (a
/// '.' without digits after it included, an 'e' without digits after it
/// not), or 0 for a number this cannot read exactly.
std::size_t readShortDecimal(const char* begin, const char* cursor, const char* end, std::ptrdiff_t integerDigits,
                             uint64_t integer, double* value) {
  constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
  uint64_t mantissa = integer;
  int64_t exponent = 0;
  if (cursor < end && *cursor == '.') {
    const char* const fraction = cursor + 1;
    cursor = appendDigits(fraction, &mantissa);
    if (integerDigits + (cursor - fraction) > kDigitsThatFit) return 0;  // more digits than 64 bits hold
    exponent = fraction - cursor;
  }
  if (cursor < end && (*cursor == 'e' || *cursor == 'E')) {
    const char* digits = cursor + 1;
    const bool negativeExponent = digits < end && *digits == '-';
    if (digits < end && (*digits == '-' || *digits == '+')) ++digits;
    if (digits < end && isDigit(*digits)) {
      int64_t written = 0;
      for (cursor = digits; cursor < end && isDigit(*cursor); ++cursor)
        if ((written = written * 10 + (*cursor - '0')) > 1000) return 0;
      exponent += negativeExponent ? -written : written;
    }
  }
  if (mantissa >= kExactMantissa || exponent < -22 || exponent > 22) return 0;
  double magnitude = static_cast<double>(mantissa);
  magnitude = exponent < 0 ? magnitude / kExactPowersOfTen[-exponent] : magnitude * kExactPowersOfTen[exponent];
  *value = *begin == '-' ? -magnitude : magnitude;
  return static_cast<std::size_t>(cursor - begin);
}

}  // namespace

// The stack grows by half again.
void Parser::growItems(BaseObject* item) {
  const uint64_t larger = itemCapacity < 32 ? 64 : itemCapacity + itemCapacity / 2;
  auto* grown = static_cast<BaseObject**>(std::realloc(items, larger * sizeof(BaseObject*)));
  if (!grown) {
    BaseObject::release(item);
    throw std::bad_alloc();
  }
  items = grown;
  itemCapacity = larger;
}

void Parser::dropItems(uint64_t firstItem) {
  while (itemCount > firstItem) BaseObject::release(items[--itemCount]);
}

bool Parser::readDictionary(BaseObject** result) {
  const uint64_t start = position;
  if (peek() != '{') return false;
  const uint64_t firstItem = itemCount;
  auto fail = [&](bool logEnd) {
    if (logEnd) BASE_LOG(kBaseLogError, kScanDictionaryFunction, kEndOfDictionaryMessage);
    dropItems(firstItem);
    position = start;
    return false;
  };
  if (depth >= JSONParser::kMaximumDepth) return fail(true);
  ++position;
  ++depth;
  ++dictionaryCount;
  skipSpace();
  bool afterComma = false;
  while (!atEnd() && peek() != '}') {
    BaseObject* key = nullptr;
    if (!readString(&key, true) && !(extended && readBareKey(&key))) return --depth, fail(false);
    // On the stack at once, so that a failure below releases it.
    pushItem(key);
    skipSpace();
    if (peek() != ':') return --depth, fail(false);
    ++position;
    BaseObject* value = nullptr;
    if (!readValue(&value)) return --depth, fail(false);
    pushItem(value);
    if (!key) {
      BASE_LOG(kBaseLogError, kScanDictionaryFunction, kDictionaryErrorMessage);
      return --depth, fail(false);
    }
    if (!(afterComma = scanItemSeparator())) break;
  }
  --depth;
  if (peek() != '}' || atEnd() || (afterComma && !extended)) return fail(true);
  ++position;
  const uint64_t pairCount = (itemCount - firstItem) / 2;
  *result = BaseDictionary::dictionaryAdoptingPairs(items + firstItem, static_cast<uint32_t>(pairCount));
  itemCount = firstItem;
  return true;
}

bool Parser::scanItemSeparator() {
  skipSpace();
  if (peek() != ',') return false;
  ++position;
  skipSpace();
  return true;
}

bool Parser::readBareKey(BaseObject** result) {
  skipSpace();
  const uint64_t start = position;
  while (position < length && isKeyByte(bytes[position])) ++position;
  if (position == start) return false;
  *result = BaseString::newStringWithBytes(bytes + start, position - start);
  return true;
}

bool Parser::readArray(BaseObject** result) {
  const uint64_t start = position;
  if (peek() != '[' || atEnd()) return false;
  const uint64_t firstItem = itemCount;
  auto fail = [&]() {
    BASE_LOG(kBaseLogError, kScanArrayFunction, kEndOfArrayMessage);
    dropItems(firstItem);
    position = start;
    return false;
  };
  if (depth >= JSONParser::kMaximumDepth) return fail();
  ++position;
  ++depth;
  skipSpace();
  bool afterComma = false;
  while (!atEnd() && peek() != ']') {
    BaseObject* value = nullptr;
    if (!readValue(&value)) return --depth, fail();
    pushItem(value);
    if (!(afterComma = scanItemSeparator())) break;
  }
  --depth;
  if (peek() != ']' || atEnd() || (afterComma && !extended)) return fail();
  ++position;
  *result = BaseArray::arrayAdoptingObjects(items + firstItem, static_cast<uint32_t>(itemCount - firstItem));
  itemCount = firstItem;
  return true;
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101u;

/// A hash of the bytes of a key, which every byte of a key up to 16 bytes
/// long changes: its first and its last eight bytes (or four, or three
/// single bytes, for a shorter key), eight from the middle of a longer one,
/// and its length, each read once and mixed by multiplication.
uint32_t keyHash(const char* key, uint64_t length) {
  uint64_t head = 0;
  uint64_t tail = 0;
  if (length >= 8) {
    std::memcpy(&head, key, 8);
    std::memcpy(&tail, key + length - 8, 8);
    if (length > 16) {
      uint64_t middle = 0;
      std::memcpy(&middle, key + length / 2 - 4, 8);
      head ^= std::rotl(middle, 21);
    }
  } else if (length >= 4) {
    uint32_t first = 0;
    uint32_t last = 0;
    std::memcpy(&first, key, 4);
    std::memcpy(&last, key + length - 4, 4);
    head = first;
    tail = last;
  } else if (length > 0) {
    head = static_cast<uint8_t>(key[0]) | static_cast<uint64_t>(static_cast<uint8_t>(key[length / 2])) << 8;
    tail = static_cast<uint8_t>(key[length - 1]);
  }
  const uint64_t mixed = (head ^ length) * 0x9E3779B97F4A7C15u ^ std::rotl(tail * 0xC2B2AE3D27D4EB4Fu, 31);
  return static_cast<uint32_t>((mixed ^ mixed >> 29) >> 16);
}

/// The bytes of `word` (the first byte lowest) equal to `byte`, each marked
/// by its top bit; exact up to the first one marked, which is all that
/// firstQuoteOrBackslash reads.
constexpr uint64_t bytesEqualTo(uint64_t word, char byte) {
  const uint64_t zeroWhereEqual = word ^ (kEachByte * static_cast<unsigned char>(byte));
  return (zeroWhereEqual - kEachByte) & ~zeroWhereEqual & (kEachByte * 0x80);
}

/// Strings up to this many bytes, keys above all, are looked through eight
/// bytes at a time; past them two calls of the C library's (vectorised)
/// memchr cost less.
constexpr std::ptrdiff_t kBytesLookedAtInWords = 16;

/// The first `quote` or backslash from `from` on, or `end` when there is none.
const char* firstQuoteOrBackslash(const char* from, const char* end, char quote) {
  if constexpr (std::endian::native == std::endian::little) {
    const char* const wordsEnd = end - from < kBytesLookedAtInWords ? end : from + kBytesLookedAtInWords;
    for (; wordsEnd - from >= 8; from += 8) {
      uint64_t word = 0;
      std::memcpy(&word, from, sizeof word);
      if (const uint64_t found = bytesEqualTo(word, quote) | bytesEqualTo(word, '\\'))
        return from + std::countr_zero(found) / 8;
    }
  }
  // The closing quote, then the first backslash before it.
  const auto* closing = static_cast<const char*>(std::memchr(from, quote, static_cast<std::size_t>(end - from)));
  if (!closing) closing = end;
  const auto* backslash = static_cast<const char*>(std::memchr(from, '\\', static_cast<std::size_t>(closing - from)));
  return backslash ? backslash : closing;
}

}  // namespace

BaseString* Parser::sharedKey(const char* keyBytes, uint64_t keyLength) {
  if (!keyCache) {
    keyCache = static_cast<BaseString**>(std::calloc(kKeyCacheSize, sizeof(BaseString*)));
    if (!keyCache) throw std::bad_alloc();
  }
  const std::string_view wanted(keyBytes, keyLength);
  const uint32_t home = keyHash(keyBytes, keyLength) & (kKeyCacheSize - 1);
  BaseString** place = &keyCache[home];  // where a new key goes: the first free slot, else home
  for (uint32_t probe = 0; probe < kKeyProbeCount; ++probe) {
    BaseString*& slot = keyCache[(home + probe) & (kKeyCacheSize - 1)];
    if (!slot) {
      place = &slot;
      break;
    }
    if (BaseString::view(slot) == wanted) return BaseObject::retain(slot);
  }
  BaseString* key = BaseString::newStringWithBytes(keyBytes, keyLength);
  BaseObject::release(*place);
  *place = BaseObject::retain(key);
  return key;
}

bool Parser::readString(BaseObject** result, bool isKey) {
  const uint64_t start = position;
  const char quote = peek();
  if (atEnd() || (quote != '"' && !(extended && quote == '\''))) return position = start, false;
  const uint64_t first = position + 1;
  const uint64_t cursor = static_cast<uint64_t>(firstQuoteOrBackslash(bytes + first, bytes + length, quote) - bytes);
  if (cursor >= length) {
    BASE_LOG(kBaseLogError, kScanStringFunction, kEndOfStringMessage);
    return position = start, false;
  }
  BaseString* string = nullptr;
  if (bytes[cursor] == quote) {
    // No escape: the string's one allocation is copied from the input. The
    // keys of a document repeat from object to object, so a short key is
    // one string object for the whole text (immutable, so shared safely).
    const uint64_t stringLength = cursor - first;
    // The cache starts with the second dictionary: a text of one object
    // (a reply, a record) never pays for it.
    if (isKey && dictionaryCount > 1 && stringLength <= kMaximumSharedKeyLength &&
        (stringLength == 0 || bytes[first] != 0x1B))
      string = sharedKey(bytes + first, stringLength);
    else
      string = BaseString::newStringWithBytes(bytes + first, stringLength);
    position = cursor + 1;
  } else {
    BaseObject* decoded = nullptr;
    if (!readEscapedString(first, cursor, quote, &decoded)) return position = start, false;
    string = static_cast<BaseString*>(decoded);
  }
  if (extended && BaseString::length(string) > 0 && BaseString::byteAt(string, 0) == 0x1B) {
    if (BaseObject* object = Core::takeEncodedReference(referenceAddress(BaseString::view(string)))) {
      // The reference the encoder took for the text now belongs to the reader.
      BaseObject::release(string);
      return *result = object, true;
    }
  }
  *result = string;
  return true;
}

/// The string from `first` on, whose first backslash is at `backslash`,
/// decoded into the scratch buffer. Every escape is at least as long as
/// what it decodes to, so the undecoded length bounds the result.
bool Parser::readEscapedString(uint64_t first, uint64_t backslash, char quote, BaseObject** result) {
  const uint64_t bound = length - first;
  if (bound > scratchCapacity) {
    char* larger = static_cast<char*>(std::realloc(scratch, bound));
    if (!larger) throw std::bad_alloc();
    scratch = larger;
    scratchCapacity = bound;
  }
  char* out = scratch;
  std::memcpy(out, bytes + first, backslash - first);
  out += backslash - first;
  uint64_t cursor = backslash;
  const char* const end = bytes + length;
  const char* quoteAhead = bytes + backslash;  // behind every plain byte: looked for at the first
  while (cursor < length && bytes[cursor] != quote) {
    if (bytes[cursor] != '\\') {
      // The plain bytes up to the next backslash or quote, copied at once.
      // The quote found is kept until the cursor passes it (an escaped one),
      // so that no byte is looked at more than twice in all.
      const char* const here = bytes + cursor;
      if (quoteAhead < here) {
        quoteAhead = static_cast<const char*>(std::memchr(here, quote, static_cast<std::size_t>(end - here)));
        if (!quoteAhead) quoteAhead = end;
      }
      const auto* nextBackslash =
          static_cast<const char*>(std::memchr(here, '\\', static_cast<std::size_t>(quoteAhead - here)));
      const auto run = static_cast<uint64_t>((nextBackslash ? nextBackslash : quoteAhead) - here);
      std::memcpy(out, here, run);
      out += run;
      cursor += run;
      continue;
    }
    if (cursor + 1 >= length) {
      BASE_LOG(kBaseLogError, kScanStringFunction, kEndOfEscapeMessage);
      return false;
    }
    const char letter = bytes[cursor + 1];
    cursor += 2;
    switch (letter) {
      case '"': case '\\': case '/': *out++ = letter; break;
      case '\'':
        if (!extended) {
          BASE_LOG(kBaseLogError, kScanStringFunction, kBadEscapeMessage);
          return false;
        }
        *out++ = letter;
        break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u':
      case 'U': {
        const int digitCount = letter == 'u' ? 4 : 8;
        if (letter == 'U' && !extended) {
          BASE_LOG(kBaseLogError, kScanStringFunction, kBadEscapeMessage);
          return false;
        }
        if (length - cursor < static_cast<uint64_t>(digitCount)) return false;
        int64_t code = readHexDigits(bytes + cursor, digitCount);
        if (code < 0 || code >= 0x110000) return false;
        cursor += digitCount;
        if (letter == 'u' && isHighSurrogate(code) && length - cursor >= 6 && bytes[cursor] == '\\' &&
            bytes[cursor + 1] == 'u') {
          const int64_t low = readHexDigits(bytes + cursor + 2, 4);
          if (isLowSurrogate(low)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            cursor += 6;
          }
        }
        // A surrogate left alone has no UTF-8 form: it is repaired, as
        // Core's decoder repairs bad UTF-8.
        if (isHighSurrogate(code) || isLowSurrogate(code)) code = kReplacementCharacter;
        out += Core::base_detail::encodeUTF8(static_cast<uint32_t>(code), out);
        break;
      }
      default:
        BASE_LOG(kBaseLogError, kScanStringFunction, kBadEscapeMessage);
        return false;
    }
  }
  if (cursor >= length) {
    BASE_LOG(kBaseLogError, kScanStringFunction, kEndOfStringMessage);
    return false;
  }
  position = cursor + 1;
  *result = BaseString::newStringWithBytes(scratch, static_cast<uint64_t>(out - scratch));
  return true;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

bool Parser::readNumber(BaseObject** result) {
  if (atEnd()) return false;
  const char* const begin = bytes + position;
  const char* const end = bytes + length;
  if (begin == end || !(isDigit(*begin) || (*begin == '-' && begin + 1 < end && isDigit(begin[1])))) return false;
  // The integer digits, read here: most numbers of a document are short.
  const bool negative = *begin == '-';
  const char* cursor = begin + (negative ? 1 : 0);
  const char* const digits = cursor;
  uint64_t magnitude = 0;
  cursor = appendDigits(cursor, &magnitude);
  const std::ptrdiff_t integerDigits = cursor - digits;
  bool overflow = false;
  if (integerDigits > kDigitsThatFit) {
    // Leading zeros, or a number too large: read again, each digit checked.
    magnitude = 0;
    for (const char* digit = digits; digit < cursor; ++digit) {
      const auto digitValue = static_cast<uint64_t>(*digit - '0');
      overflow = overflow || magnitude > (UINT64_MAX - digitValue) / 10;
      magnitude = magnitude * 10 + digitValue;
    }
  }
  // The 64-bit range: down to -2^63, up to 2^63 - 1.
  overflow = overflow || magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1);
  if (!overflow && !(cursor < end && (*cursor == '.' || *cursor == 'e' || *cursor == 'E'))) {
    position += static_cast<uint64_t>(cursor - begin);
    *result = BaseNumber::newNumberWithValue(
        NumberValue::ofInteger(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude)));
    return true;
  }
  // Fractions, exponents and integers beyond 64 bits; the text starts with
  // a digit or "-" and a digit, so this reads a decimal number.
  double real = 0;
  std::size_t consumed = 0;
  if (!overflow && integerDigits <= kDigitsThatFit)
    consumed = readShortDecimal(begin, cursor, end, integerDigits, magnitude, &real);
  if (consumed == 0)
    consumed = Core::scanDouble(std::string_view(begin, static_cast<std::size_t>(end - begin)), &real);
  const uint64_t start = position;
  position += consumed;
  if (extended && peek() == '_') {
    if (readUnitSuffix(real, result)) return true;
    position = start;
    return false;
  }
  *result = BaseNumber::newNumberWithValue(NumberValue::ofDouble(real, 0));
  return true;
}

/// At the '_' after a double: the unit text up to space, ',', ']', '}', the
/// end, or a '/' that no letter follows.
bool Parser::readUnitSuffix(double value, BaseObject** result) {
  const uint64_t first = position + 1;
  uint64_t cursor = first;
  while (cursor < length) {
    const char byte = bytes[cursor];
    if (isJSONSpace(byte) || byte == ',' || byte == ']' || byte == '}') break;
    if (byte == '/' && !(cursor + 1 < length && isLetter(bytes[cursor + 1]))) break;
    ++cursor;
  }
  const Core::BaseUnitRow* unit = nullptr;
  const uint8_t quantity = Core::lookupUnit(std::string_view(bytes + first, cursor - first), &unit);
  if (quantity == Core::kQuantityScalar) return false;
  position = cursor;
  *result = BaseNumber::newNumberWithValue(NumberValue::ofDouble(value * unit->toBase, quantity));
  return true;
}
