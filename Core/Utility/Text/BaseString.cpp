// BaseString: storage kinds, the literal table, UTF-8 and UTF-16 conversion,
// hashing and comparison, the path helpers, and BaseMutableString's growth.
//
// The contract of every operation is in BaseString.h. This file is ordered as
// the header is: the literal table first (it backs stringWithLiteral and the
// destruction of literal strings), then the helpers, then the operations.
#include "Core/Utility/Text/BaseString.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>

#include "Core/Utility/Object/BaseAddressTable.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Platform/Platform.h"
#include "Core/Utility/Text/BaseLogCall.h"

using Core::AUTORELEASE;
using Core::asString;
using Core::baseAddressHash;
using Core::baseFormatKind;
using Core::kBaseLogWarning;
using Core::kBaseOrderedAscending;
using Core::kBaseOrderedDescending;
using Core::kBaseOrderedSame;
using Core::kKindUInt;
using Core::kKindUInt64;
using Core::lazySlotInstance;

namespace {

// ---------------------------------------------------------------------------
// Literal table
// ---------------------------------------------------------------------------

// Maps the address of a static text to the one BaseString made for it (an
// address-keyed table, kept at most half full). The table holds the one
// reference of each literal string and keeps it for as long as the table
// lives, which is the process (or the module, for a module that releases
// its lazy slots before it is unloaded).
//
// Guarded by `lock`: find under the read lock, insert and remove under the
// write lock.
class LiteralStringInternalizer : public BaseObject {
 public:
  BaseReadWriteSpinLock lock;

  LiteralStringInternalizer() : table(kFirstCapacity) {}
  // Only releaseLazySlotInstances destroys the table, after emptying its
  // slot: the strings it releases then no longer look for it.
  ~LiteralStringInternalizer() override {
    table.forEach([](BaseString* string) { BaseObject::release(string); });
  }

  BaseString* find(const char* text) const {
    BaseString* const* found = table.find(TextKey{text});
    return found ? *found : nullptr;
  }

  // The text must not be in the table yet.
  void insert(const char* text, BaseString* string) { table.insert(TextKey{text}, std::move(string)); }

  // Removes the entry only while it still names this very string: a string
  // that lost a race to be the literal for its text must not take the
  // winner's entry with it.
  void removeIfMapped(const char* text, const BaseString* string) {
    table.removeIf(TextKey{text}, [string](const BaseString* stored) { return stored == string; });
  }

 private:
  struct TextKey {
    const char* text = nullptr;
    uint64_t mixed() const { return baseAddressHash(text); }
    bool isFree() const { return text == nullptr; }
    bool operator==(const TextKey& other) const { return text == other.text; }
  };
  static constexpr std::size_t kFirstCapacity = 256;

  BaseAddressTable<TextKey, BaseString*> table;
};

BaseObject* makeLiteralTable() {
  return new LiteralStringInternalizer();  // owned by the slot for ever
}
constinit LazySlot literalTableSlot{nullptr, &makeLiteralTable};

LiteralStringInternalizer* literalTable() {
  return lazySlotInstance<LiteralStringInternalizer>(literalTableSlot);
}

constexpr char kEmptyText[] = "";

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// The length convention of the header: below 0 counts from the NUL.
uint64_t resolveLength(const void* bytes, int64_t length) {
  if (length >= 0) return static_cast<uint64_t>(length);
  const int64_t counted = static_cast<int64_t>(std::strlen(static_cast<const char*>(bytes))) + 1 + length;
  return counted < 0 ? 0 : static_cast<uint64_t>(counted);
}

void* allocateOrThrow(std::size_t size) {
  void* memory = std::malloc(size);
  if (!memory) throw std::bad_alloc();
  return memory;
}

// Releases an owned reference at the end of a scope.
struct ReleaseObject {
  void operator()(BaseObject* object) const { BaseObject::release(object); }
};
using OwnedMutableString = std::unique_ptr<BaseMutableString, ReleaseObject>;

using Core::base_detail::encodeUTF8;

// The five decoder warnings, logged under one function name whichever
// operation decoded the text.
constexpr char kDecoderFunction[] = "BaseString::getNextUTF8Code";
constexpr char kInvalidMessage[] = "Invalid UTF-8 string";
constexpr char kOverlongMessage[] = "Overlong character U+%X in UTF-8 in %u bytes";
constexpr char kSurrogateMessage[] = "Illegal surrogate code point U+%X in UTF-8";
constexpr char kTooHighMessage[] = "Unicode code point too high U+%X in UTF-8";
constexpr char kReservedMessage[] = "Reserved Unicode code point U+%X in UTF-8";

// The overlong message takes a 32-bit code point and a 64-bit byte count.
static_assert(baseFormatKind<uint32_t>() == kKindUInt);
static_assert(baseFormatKind<decltype(Core::base_detail::UTF8Decoded::sequenceLength)>() == kKindUInt64);

void reportDefect(const Core::base_detail::UTF8Decoded& decoded) {
  using Core::base_detail::UTF8Defect;
  const uint32_t value = static_cast<uint32_t>(decoded.value);
  switch (decoded.defect) {
    case UTF8Defect::None:
      break;
    case UTF8Defect::Invalid:
      BASE_LOG(kBaseLogWarning, kDecoderFunction, kInvalidMessage);
      break;
    case UTF8Defect::Overlong:
      BASE_LOG(kBaseLogWarning, kDecoderFunction, kOverlongMessage, value, decoded.sequenceLength);
      break;
    case UTF8Defect::Surrogate:
      BASE_LOG(kBaseLogWarning, kDecoderFunction, kSurrogateMessage, value);
      break;
    case UTF8Defect::TooHigh:
      BASE_LOG(kBaseLogWarning, kDecoderFunction, kTooHighMessage, value);
      break;
    case UTF8Defect::Reserved:
      BASE_LOG(kBaseLogWarning, kDecoderFunction, kReservedMessage, value);
      break;
  }
}

uint32_t decodeAndReport(const char* bytes, uint64_t* position) {
  const Core::base_detail::UTF8Decoded decoded = Core::base_detail::decodeUTF8(bytes, position);
  if (decoded.defect != Core::base_detail::UTF8Defect::None) reportDefect(decoded);
  return decoded.codePoint;
}

// NUL-terminated UTF-16 of a NUL-terminated UTF-8 text, std::malloc'ed.
// Every unit written consumes at least one byte except the second half of a
// surrogate pair, which comes from a four-byte sequence, so length + 1 units
// always suffice.
char16_t* makeUTF16(const char* bytes, uint64_t length) {
  auto* units = static_cast<char16_t*>(allocateOrThrow((length + 1) * sizeof(char16_t)));
  char16_t* out = units;
  uint64_t position = 0;
  for (uint32_t code = decodeAndReport(bytes, &position); code != 0; code = decodeAndReport(bytes, &position)) {
    if (code >= 0x10000) {
      *out++ = static_cast<char16_t>(0xD800 | ((code - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 | ((code - 0x10000) & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(code);
    }
  }
  *out = 0;
  return units;
}

bool isASCIILetter(uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

bool isASCIIDigit(uint8_t byte) {
  return byte >= '0' && byte <= '9';
}

int64_t lastIndexOf(const BaseString* string, char byte) {
  const std::string_view text = BaseString::view(string);
  const std::size_t found = text.rfind(byte);
  return found == std::string_view::npos ? -1 : static_cast<int64_t>(found);
}

// Position of the '.' that starts the path extension, or -1: there must be a
// '.', not as the first byte, not right after a '/', and no '/' after it.
int64_t extensionDot(const BaseString* string) {
  const int64_t dot = lastIndexOf(string, '.');
  if (dot <= 0) return -1;
  if (BaseString::byteAt(string, dot - 1) == '/') return -1;
  if (lastIndexOf(string, '/') > dot) return -1;
  return dot;
}

bool isDriveRoot(const BaseString* string) {
  return BaseString::length(string) == 3 && BaseString::byteAt(string, 1) == ':' &&
         BaseString::byteAt(string, 2) == '/';
}

}  // namespace

// ---------------------------------------------------------------------------
// Making strings
// ---------------------------------------------------------------------------

// Fields and text in one zero-filled block: the text starts right behind the
// fields and its NUL is already there. The final release frees the block
// from its start, which is where the object begins.
BaseString* BaseString::makeInline(uint64_t textLength) {
  if (textLength == 0) return emptyString();
  void* memory = BaseObject::operator new(sizeof(BaseString) + textLength + 1, AUTORELEASE);
  char* text = static_cast<char*>(memory) + sizeof(BaseString);
  return ::new (memory) BaseString(text, textLength, InlineStorage);
}

BaseString* BaseString::emptyString() {
  return stringWithLiteral(kEmptyText);
}

BaseString* BaseString::stringWithBytes(const void* bytes, int64_t length) {
  if (!bytes) return nullptr;
  const uint64_t textLength = resolveLength(bytes, length);
  if (textLength == 0) return emptyString();
  // The new string's one reference goes straight to the innermost pool.
  BaseString* string = newStringWithBytes(static_cast<const char*>(bytes), textLength);
  if (BaseAutoreleasePool* pool = BaseAutoreleasePool::current()) pool->add(string);
  return string;
}

BaseString* BaseString::newStringWithBytes(const char* bytes, uint64_t textLength) {
  if (textLength == 0) return BaseObject::retain(emptyString());
  // The text is written at once, so only the fields need zero-filling.
  void* memory = BaseObject::operator new(sizeof(BaseString) + textLength + 1, BaseUnfilledTail{textLength + 1});
  char* text = static_cast<char*>(memory) + sizeof(BaseString);
  std::memcpy(text, bytes, textLength);
  text[textLength] = '\0';
  return ::new (memory) BaseString(text, textLength, InlineStorage);
}

BaseString* BaseString::stringAdoptingBuffer(char* text, uint64_t textLength) {
  if (textLength == 0) {
    std::free(text);
    return emptyString();
  }
  return new (AUTORELEASE) BaseString(text, textLength, HeapStorage);
}

BaseString* BaseString::stringWithLiteral(const char* text) {
  if (!text) return nullptr;
  LiteralStringInternalizer* table = literalTable();
  {
    std::shared_lock<BaseReadWriteSpinLock> reading(table->lock);
    if (BaseString* found = table->find(text)) return found;
  }
  // First use of this address. Two threads may get here at once; the first
  // to take the write lock wins, and the other discards its string after
  // leaving the lock (its destructor takes the lock to leave the table).
  auto* made = new BaseString(const_cast<char*>(text), std::strlen(text), LiteralStorage);
  BaseString* winner = nullptr;
  try {
    std::lock_guard<BaseReadWriteSpinLock> writing(table->lock);
    winner = table->find(text);
    if (!winner) table->insert(text, made);
  } catch (...) {
    BaseObject::release(made);
    throw;
  }
  if (!winner) return made;
  BaseObject::release(made);
  return winner;
}

BaseString* BaseString::stringWithUTF16(const char16_t* units, int64_t count) {
  if (!units) return nullptr;
  const uint64_t unitCount =
      count < 0 ? std::char_traits<char16_t>::length(units) : static_cast<uint64_t>(count);
  // Four bytes per unit cover every case: a surrogate pair gives four bytes
  // for two units.
  char stackBuffer[256] = {};
  std::unique_ptr<char[]> heapBuffer;
  char* buffer = stackBuffer;
  if (unitCount * 4 > sizeof(stackBuffer)) {
    heapBuffer.reset(new char[unitCount * 4]);
    buffer = heapBuffer.get();
  }
  char* out = buffer;
  for (uint64_t i = 0; i < unitCount; ++i) {
    uint32_t unit = units[i];
    if (unit < 0x80) {
      *out++ = static_cast<char>(unit);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate without its low half ends the text here.
      if (i + 1 == unitCount || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) break;
      unit = ((unit & 0x3FF) + 0x40) * 1024 + (units[++i] & 0x3FF);
    }
    out += encodeUTF8(unit, out);
  }
  return stringWithBytes(buffer, out - buffer);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool BaseString::hasPrefix(const BaseString* string, const BaseString* prefix) {
  return prefix->byteCount <= string->byteCount && std::memcmp(string->bytes, prefix->bytes, prefix->byteCount) == 0;
}

bool BaseString::hasPrefix(const BaseString* string, const char* prefix) {
  if (!prefix) return true;
  const std::size_t prefixLength = std::strlen(prefix);
  return prefixLength <= string->byteCount && std::memcmp(string->bytes, prefix, prefixLength) == 0;
}

bool BaseString::isIdentifier(const BaseString* string) {
  if (!string || string->byteCount == 0) return false;
  const auto first = static_cast<uint8_t>(string->bytes[0]);
  if (!isASCIILetter(first) && first != '_') return false;
  for (uint64_t i = 1; i < string->byteCount; ++i) {
    const auto byte = static_cast<uint8_t>(string->bytes[i]);
    if (!isASCIILetter(byte) && !isASCIIDigit(byte) && byte != '_') return false;
  }
  return true;
}

int32_t BaseString::intValue(const BaseString* string, int32_t defaultValue) {
  int value = 0;
  if (!string || std::sscanf(string->bytes, "%d", &value) != 1) return defaultValue;
  return value;
}

// Continuation bytes come from the low end while the rest does not fit in
// the lead byte's free bits (64 >> continuation bytes so far); standard
// UTF-8 for every value up to U+10FFFF.
int Core::base_detail::encodeUTF8(uint32_t value, char* out) {
  if (value < 0x80) {
    out[0] = static_cast<char>(value);
    return 1;
  }
  uint8_t tail[4];
  int continuation = 0;
  while (continuation < 4 && value >= (64u >> continuation)) {
    tail[continuation++] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    value >>= 6;
  }
  const int total = continuation + 1;
  out[0] = static_cast<char>(static_cast<uint8_t>(0xFFu << (8 - total)) | value);
  for (int i = 0; i < continuation; ++i) out[1 + i] = static_cast<char>(tail[continuation - 1 - i]);
  return total;
}

Core::base_detail::UTF8Decoded Core::base_detail::decodeUTF8(const char* bytes, uint64_t* position) {
  // Smallest value that needs n bytes; shorter values in n bytes are
  // overlong. Eight bytes are always overlong.
  static constexpr uint64_t kMinimumByLength[9] = {
      0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000, 0x80000000, UINT64_MAX};
  const auto* sequence = reinterpret_cast<const uint8_t*>(bytes + *position);
  const uint8_t lead = sequence[0];
  if (lead < 0x80) {
    *position += 1;
    return {lead, UTF8Defect::None, lead, 1};
  }
  if (lead < 0xC0) {  // a continuation byte with no lead
    *position += 1;
    return {0xFFFD, UTF8Defect::Invalid, lead, 1};
  }
  // The run of 1 bits below the top bit gives the length; the lead keeps the
  // bits below the run.
  uint64_t sequenceLength = 1;
  for (uint8_t bit = 0x40; bit != 0 && (lead & bit); bit >>= 1) ++sequenceLength;
  uint64_t value = lead & (0x7Fu >> (sequenceLength - 1));
  for (uint64_t i = 1; i < sequenceLength; ++i) {
    const uint8_t next = sequence[i];
    if ((next & 0xC0) != 0x80) {  // broken off, by the NUL too: resume at that byte
      *position += i;
      return {0xFFFD, UTF8Defect::Invalid, value, i};
    }
    value = (value << 6) | (next & 0x3F);
  }
  *position += sequenceLength;
  UTF8Defect defect = UTF8Defect::None;
  if (value < kMinimumByLength[sequenceLength]) defect = UTF8Defect::Overlong;
  else if (value < 0xD800) defect = UTF8Defect::None;
  else if (value <= 0xDFFF) defect = UTF8Defect::Surrogate;
  else if (value > 0x10FFFF) defect = UTF8Defect::TooHigh;
  else if (value == 0xFFFE || value == 0xFFFF) defect = UTF8Defect::Reserved;
  const uint32_t codePoint = defect == UTF8Defect::None ? static_cast<uint32_t>(value) : 0xFFFD;
  return {codePoint, defect, value, sequenceLength};
}

uint32_t BaseString::getNextUTF8Code(const BaseString* string, uint64_t* position) {
  return decodeAndReport(string->bytes, position);
}

BaseString* BaseString::lowercaseString(BaseString* string) {
  uint64_t first = 0;
  while (first < string->byteCount) {
    const auto byte = static_cast<uint8_t>(string->bytes[first]);
    if ((byte >= 'A' && byte <= 'Z') || byte > 127) break;
    ++first;
  }
  if (first == string->byteCount) return string;
  OwnedMutableString lowered(new BaseMutableString(string->byteCount));
  BaseMutableString::appendBytes(lowered.get(), string->bytes, static_cast<int64_t>(first));
  uint64_t position = first;
  for (uint32_t code = getNextUTF8Code(string, &position); code != 0; code = getNextUTF8Code(string, &position)) {
    if (code <= 0xFFFF) code = static_cast<uint32_t>(std::towlower(static_cast<std::wint_t>(code)));
    BaseMutableString::appendCodePoint(lowered.get(), code);
  }
  return static_cast<BaseString*>(lowered->immutableCopy());
}

namespace {

// One step of the string hash: each byte depends on the result of the one
// before, so a step costs its few instructions' latency whatever is done.
constexpr uint32_t mixHashByte(uint32_t hash, uint8_t byte) {
  return hash ^ ((hash << 5) + (hash >> 2) + byte);
}

}  // namespace

uint32_t BaseString::hashBytes(const void* bytes, int64_t length) {
  const uint64_t byteLength = resolveLength(bytes, length);
  const auto* text = static_cast<const uint8_t*>(bytes);
  auto hash = static_cast<uint32_t>(byteLength);
  if (byteLength < 32) {
    // Every byte (the step is 1), four to a turn: the short keys of
    // dictionaries spend no more than the chain of steps itself.
    uint64_t i = 0;
    for (; i + 4 <= byteLength; i += 4) {
      hash = mixHashByte(hash, text[i]);
      hash = mixHashByte(hash, text[i + 1]);
      hash = mixHashByte(hash, text[i + 2]);
      hash = mixHashByte(hash, text[i + 3]);
    }
    for (; i < byteLength; ++i) hash = mixHashByte(hash, text[i]);
  } else {
    // Long texts are sampled at about 32 evenly spaced positions.
    const uint64_t step = (byteLength >> 5) + 1;
    for (uint64_t i = 0; i < byteLength; i += step) hash = mixHashByte(hash, text[i]);
  }
  return hash ? hash : 1;
}

int64_t BaseString::findBytes(const BaseString* string, uint64_t from, const char* target, uint64_t targetLength) {
  if (from > string->byteCount) return -1;
  const std::string_view text(string->bytes + from, string->byteCount - from);
  const std::size_t found = text.find(std::string_view(target, targetLength));
  return found == std::string_view::npos ? -1 : static_cast<int64_t>(from + found);
}

// ---------------------------------------------------------------------------
// Combining and replacing
// ---------------------------------------------------------------------------

BaseString* BaseString::substring(BaseString* string, uint64_t from, uint64_t to) {
  if (from == 0 && to >= string->byteCount) return string;
  from = std::min(from, string->byteCount);
  to = std::max(from, std::min(to, string->byteCount));
  return stringWithBytes(string->bytes + from, static_cast<int64_t>(to - from));
}

BaseString* BaseString::stringByAppendingString(const BaseString* a, const BaseString* b) {
  const uint64_t lengthA = length(a);
  const uint64_t lengthB = length(b);
  BaseString* joined = makeInline(lengthA + lengthB);
  if (lengthA) std::memcpy(joined->bytes, a->bytes, lengthA);
  if (lengthB) std::memcpy(joined->bytes + lengthA, b->bytes, lengthB);
  return joined;
}

BaseString* BaseString::stringByReplacingOccurrences(const BaseString* string, const char* target,
                                                     const char* replacement) {
  if (!string) return nullptr;
  const uint64_t targetLength = target ? std::strlen(target) : 0;
  if (targetLength == 0) return stringWithBytes(string->bytes, static_cast<int64_t>(string->byteCount));
  const uint64_t replacementLength = replacement ? std::strlen(replacement) : 0;
  // Count first, so that the result is made in one allocation.
  uint64_t hits = 0;
  for (int64_t at = findBytes(string, 0, target, targetLength); at >= 0;
       at = findBytes(string, static_cast<uint64_t>(at) + targetLength, target, targetLength))
    ++hits;
  BaseString* result = makeInline(string->byteCount - hits * targetLength + hits * replacementLength);
  char* out = result->bytes;
  uint64_t from = 0;
  for (int64_t at = findBytes(string, 0, target, targetLength); at >= 0;
       at = findBytes(string, from, target, targetLength)) {
    const auto hit = static_cast<uint64_t>(at);
    std::memcpy(out, string->bytes + from, hit - from);
    out += hit - from;
    if (replacementLength) std::memcpy(out, replacement, replacementLength);
    out += replacementLength;
    from = hit + targetLength;
  }
  if (string->byteCount > from) std::memcpy(out, string->bytes + from, string->byteCount - from);
  return result;
}

BaseString* BaseString::stringByReplacingByte(const BaseString* string, char from, char to) {
  BaseString* result = makeInline(string->byteCount);
  for (uint64_t i = 0; i < string->byteCount; ++i) {
    const char byte = string->bytes[i];
    result->bytes[i] = byte == from ? to : byte;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

BaseString* BaseString::lastPathComponent(BaseString* string, bool keepExtension) {
  const int64_t slash = lastIndexOf(string, '/');
  BaseString* component = slash < 0 ? string : substring(string, static_cast<uint64_t>(slash) + 1, string->byteCount);
  if (keepExtension) return component;
  return stringByDeletingPathExtension(component);
}

BaseString* BaseString::pathExtension(BaseString* string) {
  const int64_t dot = extensionDot(string);
  if (dot < 0) return emptyString();
  return substring(string, static_cast<uint64_t>(dot) + 1, string->byteCount);
}

BaseString* BaseString::stringByDeletingPathExtension(BaseString* string) {
  const int64_t dot = extensionDot(string);
  if (dot < 0) return string;
  return substring(string, 0, static_cast<uint64_t>(dot));
}

BaseString* BaseString::stringByRemovingTrailingSlash(BaseString* string) {
  const uint64_t textLength = string->byteCount;
  if (textLength < 2 || string->bytes[textLength - 1] != '/' || isDriveRoot(string)) return string;
  return substring(string, 0, textLength - 1);
}

BaseString* BaseString::stringByDeletingLastPathComponent(BaseString* string) {
  if (isDriveRoot(string)) return substring(string, 0, 2);
  BaseString* trimmed = stringByRemovingTrailingSlash(string);
  const int64_t slash = lastIndexOf(trimmed, '/');
  if (slash < 0) return emptyString();
  return substring(trimmed, 0, static_cast<uint64_t>(slash));
}

BaseString* BaseString::stringByRemovingPrefix(BaseString* string, const char* prefix) {
  if (!prefix || !*prefix || !hasPrefix(string, prefix)) return string;
  return substring(string, std::strlen(prefix), string->byteCount);
}

BaseString* BaseString::stringByAppendingPathComponent(const BaseString* string, const BaseString* component) {
  OwnedMutableString joined(new BaseMutableString(length(string) + 1 + length(component)));
  BaseMutableString::appendBytes(joined.get(), string->bytes, static_cast<int64_t>(string->byteCount));
  BaseMutableString::appendPathComponent(joined.get(), component);
  return static_cast<BaseString*>(joined->immutableCopy());
}

BaseReadWriteSpinLock& BaseString::literalTableLock() {
  return literalTable()->lock;
}

// ---------------------------------------------------------------------------
// BaseString virtual operations
// ---------------------------------------------------------------------------

bool BaseString::isEqual(BaseObject* otherObject) {
  BaseString* other = asString(otherObject);
  if (!other) return false;
  if (other == this) return true;
  if (byteCount != other->byteCount || hash() != other->hash()) return false;
  // Equal lengths: identical bytes settle it at once; otherwise the texts
  // may still agree up to an embedded NUL, which is where equality stops.
  if (std::memcmp(bytes, other->bytes, byteCount) == 0) return true;
  return std::strcmp(bytes, other->bytes) == 0;
}

BaseComparisonResult BaseString::compare(BaseObject* other) {
  const BaseString* otherString = asString(other);
  if (!otherString) return BaseObject::compare(other);
  const int order = std::strcmp(bytes, otherString->bytes);  // compares as unsigned bytes
  if (order < 0) return kBaseOrderedAscending;
  return order > 0 ? kBaseOrderedDescending : kBaseOrderedSame;
}

uint32_t BaseString::hash() {
  // Racing threads compute the same value, so a relaxed store is enough.
  uint32_t cached = hashCache.load(std::memory_order_relaxed);
  if (cached) return cached;
  cached = computeHash();
  hashCache.store(cached, std::memory_order_relaxed);
  return cached;
}

LiteralString BaseString::getClass() {
  return LiteralString(BaseString::className);
}

BaseObject* BaseString::copy(uint32_t) {
  return retainAutorelease(this);
}

bool BaseString::isMutable() {
  return false;
}

BaseObject* BaseString::immutableCopy() {
  return this;
}

BaseObject* BaseString::mutableCopy() {
  return new (AUTORELEASE) BaseMutableString(this);
}

BaseString::~BaseString() {
  if (storage == LiteralStorage) {
    // Only a reference released by someone who did not own it gets here.
    auto* table = static_cast<LiteralStringInternalizer*>(literalTableSlot.instance.load(std::memory_order_acquire));
    if (table) {
      std::lock_guard<BaseReadWriteSpinLock> writing(table->lock);
      table->removeIfMapped(bytes, this);
    }
  } else if (storage == HeapStorage) {
    std::free(bytes);
  }
  if (char16_t* units = utf16Cache.load(std::memory_order_acquire)) std::free(units);
}

const char16_t* BaseString::getUTF16() const {
  char16_t* cached = utf16Cache.load(std::memory_order_acquire);
  if (cached) return cached;
  // Threads that race here each make a copy; the first stored one is kept
  // and shared, the others are freed.
  char16_t* made = makeUTF16(bytes, byteCount);
  if (utf16Cache.compare_exchange_strong(cached, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  std::free(made);
  return cached;
}

// ---------------------------------------------------------------------------
// BaseMutableString
// ---------------------------------------------------------------------------

BaseMutableString::BaseMutableString() : BaseMutableString(kDefaultCapacity - 1) {}

BaseMutableString::BaseMutableString(uint64_t textCapacity) : BaseString(nullptr, 0, HeapStorage) {
  bytes = static_cast<char*>(allocateOrThrow(textCapacity + 1));
  bytes[0] = 0;
  capacity = textCapacity + 1;
}

BaseMutableString::BaseMutableString(const void* textBytes, int64_t textLength)
    : BaseMutableString(textBytes ? resolveLength(textBytes, textLength) : 0) {
  if (capacity > 1) std::memcpy(bytes, textBytes, capacity - 1);
  byteCount = capacity - 1;
  bytes[byteCount] = 0;
}

BaseMutableString::BaseMutableString(const BaseString* other) : BaseMutableString(length(other)) {
  if (other) std::memcpy(bytes, other->bytes, other->byteCount + 1);
  byteCount = length(other);
}

// The growth rule: see the class comment in BaseString.h.
void BaseMutableString::reserveFor(uint64_t newLength) {
  if (newLength + 1 <= capacity) return;
  uint64_t grown = std::max<uint64_t>(newLength + 1, 16);
  if (byteCount != capacity && (grown - capacity) * 2 < capacity) grown = capacity * 2;
  void* resized = std::realloc(bytes, grown);
  if (!resized) throw std::bad_alloc();
  bytes = static_cast<char*>(resized);
  capacity = grown;
}

void BaseMutableString::appendByte(BaseMutableString* string, uint8_t byte) {
  string->reserveFor(string->byteCount + 1);
  string->bytes[string->byteCount++] = static_cast<char>(byte);
  string->bytes[string->byteCount] = 0;
}

void BaseMutableString::appendBytes(BaseMutableString* string, const void* bytes, int64_t length) {
  if (!bytes) return;
  const uint64_t added = resolveLength(bytes, length);
  if (added == 0) return;
  // Growing may move the buffer; bytes taken from the string itself are
  // found again by their offset.
  const auto source = reinterpret_cast<uintptr_t>(bytes);
  const auto start = reinterpret_cast<uintptr_t>(string->bytes);
  const bool fromItself = source >= start && source < start + string->capacity;
  string->reserveFor(string->byteCount + added);
  const char* from = fromItself ? string->bytes + (source - start) : static_cast<const char*>(bytes);
  std::memmove(string->bytes + string->byteCount, from, added);
  string->byteCount += added;
  string->bytes[string->byteCount] = 0;
}

void BaseMutableString::appendString(BaseMutableString* string, BaseObject* object) {
  if (!object) return;
  // A string's immutable copy has its very bytes, so they are appended
  // straight away (appendBytes copes with the string itself); other objects
  // are asked for their immutable copy.
  BaseString* text = dynamic_cast<BaseString*>(object);
  if (!text) text = dynamic_cast<BaseString*>(object->immutableCopy());
  if (text) appendBytes(string, text->bytes, static_cast<int64_t>(text->byteCount));
}

void BaseMutableString::appendCodePoint(BaseMutableString* string, uint32_t codePoint) {
  if (codePoint < 0x80) {
    appendByte(string, static_cast<uint8_t>(codePoint));
    return;
  }
  char sequence[5];
  const int sequenceLength = encodeUTF8(codePoint <= 0x10FFFF ? codePoint : 0xFFFD, sequence);
  appendBytes(string, sequence, sequenceLength);
}

void BaseMutableString::appendPathComponent(BaseMutableString* string, const BaseString* component) {
  // Appending a string to itself: work from a copy, since the text may be
  // cut before the component is read.
  if (component == string) component = stringWithBytes(component->bytes, static_cast<int64_t>(component->byteCount));
  const uint64_t componentLength = length(component);
  if (string->byteCount != 0) {
    const bool textEndsWithSlash = string->bytes[string->byteCount - 1] == '/';
    const bool componentStartsWithSlash = componentLength != 0 && component->bytes[0] == '/';
    if (componentStartsWithSlash && textEndsWithSlash) deleteLastBytes(string, 1);
    if (!componentStartsWithSlash && !textEndsWithSlash) appendByte(string, '/');
  }
  if (componentLength) appendBytes(string, component->bytes, static_cast<int64_t>(componentLength));
}

void BaseMutableString::setBytes(BaseMutableString* string, const void* bytes, int64_t length) {
  const uint64_t newLength = bytes ? resolveLength(bytes, length) : 0;
  const auto source = reinterpret_cast<uintptr_t>(bytes);
  const auto start = reinterpret_cast<uintptr_t>(string->bytes);
  const bool fromItself = source >= start && source < start + string->capacity;
  string->reserveFor(newLength);
  const char* from = fromItself ? string->bytes + (source - start) : static_cast<const char*>(bytes);
  if (newLength) std::memmove(string->bytes, from, newLength);
  string->byteCount = newLength;
  string->bytes[newLength] = 0;
}

char* BaseMutableString::setLength(BaseMutableString* string, uint64_t n) {
  string->reserveFor(n);
  string->byteCount = n;
  string->bytes[n] = 0;
  return string->bytes;
}

void BaseMutableString::setLengthWithFill(BaseMutableString* string, uint64_t n, uint8_t fill) {
  if (n > string->byteCount) {
    string->reserveFor(n);
    std::memset(string->bytes + string->byteCount, fill, n - string->byteCount);
  }
  string->byteCount = n;
  string->bytes[n] = 0;
}

void BaseMutableString::deleteLastBytes(BaseMutableString* string, uint64_t n) {
  string->byteCount -= std::min(n, string->byteCount);
  string->bytes[string->byteCount] = 0;
}

uint32_t BaseMutableString::hash() {
  return computeHash();
}

BaseObject* BaseMutableString::copy(uint32_t) {
  return new (AUTORELEASE) BaseMutableString(this);
}

bool BaseMutableString::isMutable() {
  return true;
}

BaseObject* BaseMutableString::immutableCopy() {
  return stringWithBytes(bytes, static_cast<int64_t>(byteCount));
}

BaseObject* BaseMutableString::mutableCopy() {
  return this;
}

// HeapStorage: BaseString's destructor frees the buffer and the UTF-16 copy.
BaseMutableString::~BaseMutableString() = default;

const char16_t* BaseMutableString::getUTF16() const {
  replaceUTF16Cache(makeUTF16(bytes, byteCount));
  return utf16Cache.load(std::memory_order_relaxed);
}

void BaseMutableString::replaceUTF16Cache(char16_t* units) const {
  std::free(utf16Cache.exchange(units, std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------
// The object model's typed access to strings
// ---------------------------------------------------------------------------

BaseString* Core::getRTIClass(const BaseObject* object) {
  if (!object) return nullptr;
  const std::string name = Core::Platform::typeName(typeid(*object));
  return BaseString::stringWithBytes(name.c_str(), -1);
}

// By run-time type, not getClass: classes derived from the two do not match.
BaseString* Core::asString(BaseObject* object) {
  if (!object) return nullptr;
  const std::type_info& type = typeid(*object);
  if (type == typeid(BaseString) || type == typeid(BaseMutableString)) return static_cast<BaseString*>(object);
  return nullptr;
}
