// BaseSerializerCore: the kind table, the compact integer, and the writers
// and readers of every payload. The record layout and the rules for data
// read from a stream are in BaseSerializerCore.h.
#include "Core/Utility/IO/BaseSerializerCore.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/BasePackageIndex.h"
#include "Core/Utility/IO/StoragePaths.h"
#include "Core/Utility/Object/BaseRefList.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"

using Core::AUTORELEASE;
using Core::kBaseLogError;
using Core::kBaseLogInfo;
using Core::kBaseLogVerbose;
using Core::kBaseLogWarning;

/// One entry of the kind table: the class whose objects it writes, its kind
/// code and version, the payload's writer and reader, and the predicate that
/// must accept an object for the entry to match when writing.
struct BaseSerialKind {
  const char* className;
  uint32_t kind;
  uint8_t version;
  void (BaseSerializerCore::*write)(BaseObject* object, uint32_t depth);
  BaseObject* (BaseSerializerCore::*read)(uint32_t depth);  ///< makes the object, owned
  bool (*accepts)(BaseObject* object);

  /// The kind table, searched in this order.
  static const BaseSerialKind table[11];
};

namespace {

// Texts of the log lines.
constexpr char kNonCompliant[] = "non serial compliant object in collection";
constexpr char kUnexpectedSubObject[] = "unexpected subObject";
constexpr char kPrematureEnd[] = "Premature end of data stream";
constexpr char kInvalidFile[] = "Invalid file in the stream, ignored";

// Payload sizes of the chunks in which long strings and buffers are read,
// in which a file is sent, and in which a received file is written.
constexpr uint64_t kReadChunk = 8192;
constexpr uint64_t kFileSendChunk = 8192;
constexpr uint64_t kFileReceiveChunk = 1024;

// A stream error: data that breaks the stream's rules (a length or count
// that cannot be right, a field wider than it may be, nesting too deep). It
// is logged where it is found and ends the whole record being read, not
// only the innermost object.
struct SerialFormatError : IOException {};

[[noreturn]] void streamError(const char* what, int64_t value) {
  BASE_LOG(kBaseLogError, "BaseSerializer::unserializeObjectFromIO", "invalid %s %i in data", what, value);
  throw SerialFormatError();
}

NumberKind numberKindOf(BaseObject* object) {
  return static_cast<BaseNumber*>(object)->getKind();
}
bool holdsInteger(BaseObject* object) {
  return numberKindOf(object) == NumberKind::Integer;
}
bool holdsFloating(BaseObject* object) {
  const NumberKind kind = numberKindOf(object);
  return kind == NumberKind::Double || kind == NumberKind::Float;
}
bool holdsBoolean(BaseObject* object) {
  return numberKindOf(object) == NumberKind::Boolean;
}
bool fileExists(BaseObject* object) {
  return static_cast<BaseFile*>(object)->exists();
}

// Floating values travel with their bytes reversed: the low mantissa bytes,
// zero for whole numbers, halves and typical timestamps, become the high
// bytes of the integer, which the compact form then leaves out.
int64_t reversedBits(double value) {
  return static_cast<int64_t>(__builtin_bswap64(std::bit_cast<uint64_t>(value)));
}
double fromReversedBits(int64_t bits) {
  return std::bit_cast<double>(__builtin_bswap64(static_cast<uint64_t>(bits)));
}

// Reads exactly `count` bytes into `destination` through the filter, which
// throws at the end of the data.
void readExactly(IOAbstract* filter, void* destination, uint64_t count) {
  if (count && !filter->readFully(destination, count)) throw IOException();
}

void writeExactly(IOAbstract* filter, const void* bytes, uint64_t count) {
  if (count && !filter->writeBytes(bytes, count)) throw IOException();
}

// The readers make every object as an owned reference, which its container
// takes over (the adopting factories of strings, numbers, arrays and
// dictionaries), so that no object read passes through a pool: one
// reference from making it to its container, and none to release when the
// pool closes.
BaseObject* ownedString(const void* bytes, uint64_t length) {
  return BaseString::newStringWithBytes(static_cast<const char*>(bytes), length);
}

// The owned references read for a container so far, in order: released
// with the list unless handed over to the container. The first ones are
// held inline, as most containers are small.
using OwnedReferences = BaseRefList<BaseObject, 32>;

}  // namespace

// The file entry sits between the numbers and null, and the boolean after
// the date.
constexpr BaseSerialKind BaseSerialKind::table[] = {
    {BaseString::className, 10, 0, &BaseSerializerCore::writeString, &BaseSerializerCore::readString, nullptr},
    {BaseBuffer::className, 1, 0, &BaseSerializerCore::writeBuffer, &BaseSerializerCore::readBuffer, nullptr},
    {BaseArray::className, 20, 0, &BaseSerializerCore::writeArray, &BaseSerializerCore::readArray, nullptr},
    {BaseDictionary::className, 21, 0, &BaseSerializerCore::writeDictionary, &BaseSerializerCore::readDictionary,
     nullptr},
    {BaseNumber::className, 12, 0, &BaseSerializerCore::writeInteger, &BaseSerializerCore::readInteger,
     holdsInteger},
    {BaseNumber::className, 13, 0, &BaseSerializerCore::writeFloating, &BaseSerializerCore::readFloating,
     holdsFloating},
    {BaseFile::className, 2, 0, &BaseSerializerCore::writeFile, &BaseSerializerCore::readFile, fileExists},
    {BaseNull::className, 11, 0, &BaseSerializerCore::writeNothing, &BaseSerializerCore::readNull, nullptr},
    {BaseDate::className, 14, 0, &BaseSerializerCore::writeDate, &BaseSerializerCore::readDate, nullptr},
    {BaseNumber::className, 15, 0, &BaseSerializerCore::writeBoolean, &BaseSerializerCore::readBoolean,
     holdsBoolean},
    {BasePackageIndex::className, 23, 0, &BaseSerializerCore::writePackageIndex,
     &BaseSerializerCore::readPackageIndex, nullptr},
};

namespace {

// Every kind code is below kKindCodes; kKindPositions[code] is one more than
// the position of the first table entry of that code, or 0 for a code of no
// entry, so that a record finds its entry in one step.
constexpr int32_t kKindCodes = 32;
constexpr auto kKindPositions = [] {
  std::array<uint8_t, kKindCodes> positions{};
  for (std::size_t index = std::size(BaseSerialKind::table); index-- > 0;)
    positions[BaseSerialKind::table[index].kind] = static_cast<uint8_t>(index + 1);
  return positions;
}();
static_assert(std::ranges::all_of(BaseSerialKind::table, [](const BaseSerialKind& entry) {
  return entry.kind < static_cast<uint32_t>(kKindCodes);
}));

}  // namespace

// ---------------------------------------------------------------------------
// The compact integer
// ---------------------------------------------------------------------------

// The n bytes of m >> 3 are stored as one 8-byte little-endian word, of
// which the bytes past the n-th are scratch (hence the 9 bytes of room).
uint32_t BaseSerializerCore::encodeCompactInteger(int64_t value, uint8_t* bytes) {
  const uint8_t sign = value < 0 ? 0x80 : 0;
  // The magnitude of the smallest value, 2^63, fits the unsigned type.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (magnitude <= 63) {
    bytes[0] = static_cast<uint8_t>(sign | magnitude);
    return 1;
  }
  const uint64_t rest = magnitude >> 3;  // at least 8, so count >= 1
  const auto count = static_cast<uint32_t>((std::bit_width(rest) + 7) / 8);
  const uint64_t little = std::endian::native == std::endian::little ? rest : __builtin_bswap64(rest);
  std::memcpy(bytes + 1, &little, sizeof little);
  bytes[0] = static_cast<uint8_t>(sign | 0x40 | ((count - 1) << 3) | (magnitude & 7));
  return count + 1;
}

namespace {

// `count` bytes, from one to two Words, as two words that may overlap.
template <class Word>
inline void copyAsTwoWords(uint8_t* destination, const uint8_t* bytes, uint64_t count) {
  Word head, tail;
  std::memcpy(&head, bytes, sizeof head);
  std::memcpy(&tail, bytes + count - sizeof tail, sizeof tail);
  std::memcpy(destination, &head, sizeof head);
  std::memcpy(destination + count - sizeof tail, &tail, sizeof tail);
}

// The short texts of most records (keys, small strings) copied in line
// instead of by a call of memcpy for a few bytes.
inline void copyBytes(uint8_t* destination, const void* source, uint64_t count) {
  const auto* bytes = static_cast<const uint8_t*>(source);
  if (count > 16) {
    std::memcpy(destination, bytes, count);
  } else if (count >= 8) {
    copyAsTwoWords<uint64_t>(destination, bytes, count);
  } else if (count >= 4) {
    copyAsTwoWords<uint32_t>(destination, bytes, count);
  } else {
    for (uint64_t index = 0; index < count; ++index) destination[index] = bytes[index];
  }
}

}  // namespace

// The fast paths of emit and stageField are small enough to be inlined in
// every writer; what a full staging area needs is out of line.
inline void BaseSerializerCore::emit(const void* bytes, uint64_t count) {
  if (stagedCount + count > kStagingSize) [[unlikely]] {
    emitPastTheEnd(bytes, count);
    return;
  }
  copyBytes(staged + stagedCount, bytes, count);
  stagedCount += static_cast<uint32_t>(count);
}

void BaseSerializerCore::emitPastTheEnd(const void* bytes, uint64_t count) {
  flushStaged();
  if (count >= kStagingSize) {
    writeExactly(filter.get(), bytes, count);
    return;
  }
  std::memcpy(staged, bytes, count);
  stagedCount = static_cast<uint32_t>(count);
}

// Encoding straight into the staging area spares the copy (and the stall of
// reading back bytes just stored one by one). A field that overruns the
// area's end moves to its start once the bytes before it are written.
inline void BaseSerializerCore::stageField(uint32_t count) {
  if (stagedCount + count > kStagingSize) [[unlikely]] {
    stageFieldPastTheEnd(count);
    return;
  }
  stagedCount += count;
}

void BaseSerializerCore::stageFieldPastTheEnd(uint32_t count) {
  uint8_t field[kSmallField];
  std::memcpy(field, staged + stagedCount, count);
  flushStaged();
  std::memcpy(staged, field, count);
  stagedCount = count;
}

inline void BaseSerializerCore::emitCompact(int64_t value) {
  stageField(encodeCompactInteger(value, staged + stagedCount));
}

void BaseSerializerCore::flushStaged() {
  const uint32_t count = stagedCount;
  stagedCount = 0;
  writeExactly(filter.get(), staged, count);
}

void BaseSerializerCore::writeCompactInteger(IOAbstract* stream, int64_t value) {
  uint8_t bytes[9];
  writeExactly(stream, bytes, encodeCompactInteger(value, bytes));
}

namespace {

// A 32-bit field has at most 4 following bytes and a magnitude below 2^32;
// a 64-bit field at most 8, and a magnitude that fits a signed 64-bit value.
// The number of bytes following `first` is checked before any is read.
uint32_t compactFollowingCount(uint8_t first, uint32_t maxFollowingBytes) {
  if (!(first & 0x40)) return 0;
  const uint32_t count = ((first >> 3) & 7u) + 1;
  if (count > maxFollowingBytes) streamError("compact integer width", count);
  return count;
}

int64_t compactValue(uint8_t first, const uint8_t* following, uint32_t count, uint32_t maxFollowingBytes) {
  const bool negative = (first & 0x80) != 0;
  if (count == 0) return negative ? -int64_t{first & 0x3F} : int64_t{first & 0x3F};
  uint64_t rest = 0;
  for (uint32_t index = count; index > 0; --index) rest = (rest << 8) | following[index - 1];
  const uint64_t limit = maxFollowingBytes <= 4 ? UINT32_MAX : uint64_t{INT64_MAX} + (negative ? 1 : 0);
  if (rest > (limit >> 3)) streamError("compact integer width", count);
  const uint64_t magnitude = (rest << 3) | (first & 7u);
  if (magnitude > limit) streamError("compact integer width", count);
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

int64_t BaseSerializerCore::readCompactInteger(IOAbstract* stream, uint32_t maxFollowingBytes) {
  const uint8_t first = stream->readByte();
  const uint32_t count = compactFollowingCount(first, maxFollowingBytes);
  uint8_t bytes[8];
  readExactly(stream, bytes, count);
  return compactValue(first, bytes, count, maxFollowingBytes);
}

// ---------------------------------------------------------------------------
// Reading state: the buffer cursor and the shared keys
// ---------------------------------------------------------------------------

// The string keys read in one record, by text, each holding one reference:
// a key text met again gives the same string object, so a graph of many
// dictionaries with the same keys holds each key once and reads it again
// without making a string. Open addressing on the text's hash, emptied when
// the record ends; at most kKeys keys of at most kKeyLength bytes (the bound
// of its memory): longer keys, and keys beyond those, are made one by one.
struct BaseSerialKeyTable {
  static constexpr uint32_t kSlotBits = 9;
  static constexpr uint32_t kSlots = 1u << kSlotBits;
  static constexpr uint32_t kKeys = kSlots / 2;  // so a free slot always ends a probe
  static constexpr uint64_t kKeyLength = 64;

  /// A key text as the table compares it: its string hash, its first eight
  /// bytes (zeros past its end) and its length, which are the whole text of
  /// the usual short key, so that such a key is found without reading the
  /// string it matches.
  struct Text {
    std::string_view bytes;
    uint64_t head;
    uint32_t hash;
  };
  struct Slot {
    BaseString* key;  ///< one reference; null when free
    uint64_t head;
    uint32_t hash;
    uint32_t length;
  };

  static Text textOf(const uint8_t* bytes, uint64_t length) {
    const uint64_t headLength = length < 8 ? length : 8;
    uint64_t head = 0;
    for (uint64_t index = 0; index < headLength; ++index) head |= uint64_t{bytes[index]} << (8 * index);
    const uint32_t hash = BaseString::hashBytes(bytes, static_cast<int64_t>(length));
    return {std::string_view(reinterpret_cast<const char*>(bytes), length), head, hash};
  }
  /// The slot holding the text's key, or the free slot where it would go.
  /// Beyond the head, only a longer key's bytes are compared.
  Slot& slotFor(const Text& text) {
    for (uint32_t index = (text.hash * 0x9E3779B1u) >> (32 - kSlotBits);; index = (index + 1) & (kSlots - 1)) {
      Slot& slot = slots[index];
      if (!slot.key) return slot;
      if (slot.hash == text.hash && slot.head == text.head && slot.length == text.bytes.size() &&
          (text.bytes.size() <= 8 || BaseString::view(slot.key).substr(8) == text.bytes.substr(8)))
        return slot;
    }
  }
  [[nodiscard]] bool full() const { return count == kKeys; }
  void insert(Slot& slot, BaseString* key, const Text& text) {
    slot = {BaseObject::retain(key), text.head, text.hash, static_cast<uint32_t>(text.bytes.size())};
    filled[count++] = static_cast<uint16_t>(&slot - slots);
  }
  void clear() {
    for (uint32_t index = 0; index < count; ++index) {
      Slot& slot = slots[filled[index]];
      BaseObject::release(std::exchange(slot.key, nullptr));
    }
    count = 0;
  }

  Slot slots[kSlots] = {};
  uint16_t filled[kKeys] = {};  ///< the indexes of the filled slots
  uint32_t count = 0;
};

// One top-level read: the cursor is taken at its start and handed back at
// its end, and the keys it shared are let go. A read started from inside
// one (by a delegate) joins it.
class BaseSerializerCore::ReadScope {
 public:
  explicit ReadScope(BaseSerializerCore& serializer) : serializer(serializer), outermost(!serializer.readingRecord) {
    if (!outermost) return;
    serializer.readingRecord = true;
    serializer.takeCursor();
  }
  ~ReadScope() {
    if (!outermost) return;
    serializer.handBackCursor();
    serializer.readingRecord = false;
    if (serializer.keyTable) serializer.keyTable->clear();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  BaseSerializerCore& serializer;
  bool outermost;
};

// Around a call that may use the stream (the delegate, the package index):
// the buffer's position is made current before it, and the cursor taken
// again after it, as the call may have moved, read or grown the buffer.
class BaseSerializerCore::CallOut {
 public:
  explicit CallOut(BaseSerializerCore& serializer) : serializer(serializer), hadCursor(serializer.cursor.buffer) {
    if (hadCursor) serializer.handBackCursor();
  }
  ~CallOut() {
    if (hadCursor) serializer.takeCursor();
  }
  CallOut(const CallOut&) = delete;
  CallOut& operator=(const CallOut&) = delete;

 private:
  BaseSerializerCore& serializer;
  bool hadCursor;
};

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

BaseSerializerCore::BaseSerializerCore(IOAbstract* stream, BaseSerializerDelegate* delegate)
    : filter(BaseRef<IOAbstract>::adopt(new IOExceptionFilter(stream))),
      rawStream(BaseRef<IOAbstract>::share(stream)),
      delegate_(delegate),
      defaultDirectory(BaseRef<BaseString>::share(
          StoragePaths::getPathForKey(BaseString::stringWithLiteral(Core::kStoragePathTemp)))) {}

LiteralString BaseSerializerCore::getClass() {
  return LiteralString(className);
}

BaseSerializerCore::~BaseSerializerCore() {
  if (!keyTable) return;
  keyTable->clear();
  delete keyTable;
}

void BaseSerializerCore::reportProgress() {
  if (!delegate_) return;
  CallOut handOff(*this);
  delegate_->serializerProgress(filesDone_, filesDone_, bytesDone_);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// A record holding records of its own (a container, a file with its
// attributes) at the deepest level would be refused by the reader.
const BaseSerialKind* nestable(const BaseSerialKind& entry, uint32_t depth) {
  const bool nests = entry.kind == 20 || entry.kind == 21 || entry.kind == 2;
  return nests && depth >= BaseSerializerCore::kMaxNestingDepth ? nullptr : &entry;
}

namespace {

constexpr const BaseSerialKind* entryOfCode(uint32_t code) {
  return &BaseSerialKind::table[kKindPositions[code] - 1];
}
// The entries of the classes most records are of, found without a walk of
// the table: strings, and numbers by their stored kind (the entries whose
// predicates accept that kind).
constexpr const BaseSerialKind* kStringEntry = entryOfCode(10);
constexpr const BaseSerialKind* kNumberEntries[] = {entryOfCode(12), entryOfCode(15), entryOfCode(13), entryOfCode(13)};
static_assert(kStringEntry->className == BaseString::className && !kStringEntry->accepts);
static_assert(static_cast<uint32_t>(NumberKind::Integer) == 0 && static_cast<uint32_t>(NumberKind::Boolean) == 1 &&
              static_cast<uint32_t>(NumberKind::Double) == 2 && static_cast<uint32_t>(NumberKind::Float) == 3);

}  // namespace

// Classes are matched by their name text: by pointer first (every class of
// Core keeps one; strings and numbers, most of any graph, straight to their
// entries), then byte-wise for a name kept elsewhere.
const BaseSerialKind* BaseSerializerCore::kindFor(BaseObject* object, uint32_t depth) const {
  if (!object) return nullptr;
  const char* name = object->getClass().text;
  if (name == BaseString::className) return kStringEntry;
  if (name == BaseNumber::className) {
    const auto kind = static_cast<uint32_t>(numberKindOf(object));
    return kind < std::size(kNumberEntries) ? kNumberEntries[kind] : nullptr;
  }
  if (!name) return nullptr;
  bool namedByPointer = false;
  for (const BaseSerialKind& entry : BaseSerialKind::table) {
    if (entry.className != name) continue;
    namedByPointer = true;
    if (!entry.accepts || entry.accepts(object)) return nestable(entry, depth);
  }
  if (namedByPointer) return nullptr;
  for (const BaseSerialKind& entry : BaseSerialKind::table) {
    if (std::strcmp(entry.className, name) != 0) continue;
    if (!entry.accepts || entry.accepts(object)) return nestable(entry, depth);
  }
  return nullptr;
}

void BaseSerializerCore::writeRecord(const BaseSerialKind& kind, BaseObject* object, uint32_t depth) {
  uint8_t* header = staged + stagedCount;  // two compact integers of at most 9 bytes
  if (kind.kind <= 63 && kind.version <= 63) {
    // Every kind and version of the table: one byte each.
    header[0] = static_cast<uint8_t>(kind.kind);
    header[1] = kind.version;
    stageField(2);
  } else {
    uint32_t length = encodeCompactInteger(kind.kind, header);
    length += encodeCompactInteger(kind.version, header + length);
    stageField(length);
  }
  (this->*kind.write)(object, depth);
}

void BaseSerializerCore::writeElement(BaseObject* object, uint32_t depth) {
  if (const BaseSerialKind* kind = kindFor(object, depth)) {
    writeRecord(*kind, object, depth);
    return;
  }
  BASE_LOG(kBaseLogError, "BaseSerializer::_appendSerializableObject", kNonCompliant);
  static const uint8_t kNullRecord[] = {11, 0};
  emit(kNullRecord, sizeof kNullRecord);
}

bool BaseSerializerCore::_appendSerializableObject(BaseObject* object) {
  if (!object) return true;
  const BaseSerialKind* kind = kindFor(object, 0);
  if (!kind) {
    BASE_LOG(kBaseLogError, "BaseSerializer::_appendSerializableObject", kNonCompliant);
    return false;
  }
  writeRecord(*kind, object, 0);
  flushStaged();
  return true;
}

bool BaseSerializerCore::appendSerializableObject(BaseObject* object) {
  BaseAutoreleasePool pool;
  try {
    const bool written = _appendSerializableObject(object);
    filter->flush();
    return written;
  } catch (const IOException&) {
    stagedCount = 0;
    BASE_LOG(kBaseLogError, "BaseSerializer::appendSerializableObject",
             "Write error on output stream while serializing");
    return false;
  }
}

void BaseSerializerCore::writeString(BaseObject* object, uint32_t) {
  const std::string_view text = BaseString::view(static_cast<BaseString*>(object));
  emitCompact(static_cast<int64_t>(text.size()));
  emit(text.data(), text.size());
}

void BaseSerializerCore::writeBuffer(BaseObject* object, uint32_t) {
  auto* buffer = static_cast<BaseBuffer*>(object);
  emitCompact(static_cast<int64_t>(BaseBuffer::lengthOf(buffer)));
  emit(BaseBuffer::bytesOf(buffer), BaseBuffer::lengthOf(buffer));
}

// Each element's kind is known before the count is written: an element of
// no kind is written as the null record in its place, so the reader finds
// exactly as many records as the count says.
void BaseSerializerCore::writeArray(BaseObject* object, uint32_t depth) {
  auto* array = static_cast<BaseArray*>(object);
  auto elements = BaseArray::enumerate(array);
  emitCompact(BaseArray::count(array));
  for (BaseObject* element : elements) writeElement(element, depth + 1);
}

// Entries whose key or value has no kind are left out, and out of the
// count: the entries and their kinds are taken in a first pass (kept on the
// stack for a dictionary of up to kListedEntries entries, else decided again
// in the second pass), then the count and the records are written.
void BaseSerializerCore::writeDictionary(BaseObject* object, uint32_t depth) {
  constexpr uint32_t kListedEntries = 32;
  struct Listed {
    BaseObject* key;
    BaseObject* value;
    const BaseSerialKind* keyKind;
    const BaseSerialKind* valueKind;
  };
  auto* dictionary = static_cast<BaseDictionary*>(object);
  auto entries = BaseDictionary::enumerate(dictionary);
  const uint32_t total = BaseDictionary::count(dictionary);
  Listed listed[kListedEntries];
  uint32_t written = 0;
  uint32_t index = 0;
  for (const auto [key, value] : entries) {
    const BaseSerialKind* keyKind = kindFor(key, depth + 1);
    const BaseSerialKind* valueKind = keyKind ? kindFor(value, depth + 1) : nullptr;
    if (valueKind) ++written;
    else BASE_LOG(kBaseLogError, "BaseSerializer::_appendSerializableObject", kNonCompliant);
    if (index < kListedEntries) listed[index++] = {key, value, keyKind, valueKind};
  }
  emitCompact(written);
  auto writeEntry = [&](BaseObject* key, BaseObject* value, const BaseSerialKind* keyKind,
                        const BaseSerialKind* valueKind) {
    if (!keyKind || !valueKind) return;
    BASE_LOG(kBaseLogVerbose, "BaseSerializer::serializeDictionary", "Serialized %S = %@", key, value);
    writeRecord(*keyKind, key, depth + 1);
    writeRecord(*valueKind, value, depth + 1);
  };
  if (total <= kListedEntries) {
    for (uint32_t i = 0; i < index; ++i) writeEntry(listed[i].key, listed[i].value, listed[i].keyKind, listed[i].valueKind);
    return;
  }
  for (const auto [key, value] : entries) {
    const BaseSerialKind* keyKind = kindFor(key, depth + 1);
    writeEntry(key, value, keyKind, keyKind ? kindFor(value, depth + 1) : nullptr);
  }
}

void BaseSerializerCore::writeInteger(BaseObject* object, uint32_t) {
  emitCompact(static_cast<BaseNumber*>(object)->getValue().integerBits());
}

void BaseSerializerCore::writeFloating(BaseObject* object, uint32_t) {
  const NumberValue value = static_cast<BaseNumber*>(object)->getValue();
  const double real = value.kind == NumberKind::Float ? static_cast<double>(value.floatBits()) : value.doubleBits();
  emitCompact(reversedBits(real));
}

void BaseSerializerCore::writeNothing(BaseObject*, uint32_t) {}

void BaseSerializerCore::writeDate(BaseObject* object, uint32_t) {
  emitCompact(reversedBits(static_cast<BaseDate*>(object)->getSeconds()));
}

void BaseSerializerCore::writeBoolean(BaseObject* object, uint32_t) {
  emitCompact(static_cast<BaseNumber*>(object)->getValue().booleanByte() ? 1 : 0);
}

// An index without an item list writes no table of its own; the record
// still carries the count 0, so that the reader does not take the next
// record's bytes for a table.
void BaseSerializerCore::writePackageIndex(BaseObject* object, uint32_t) {
  auto* index = static_cast<BasePackageIndex*>(object);
  flushStaged();  // the index writes its table straight to the stream
  const bool written = index->items() ? index->writeIndexTo(filter.get(), false) : filter->pack(">U64", 0);
  if (!written) throw IOException();
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// Only the two buffer classes themselves: a class derived from them may
// read differently, and is read through its stream operations.
void BaseSerializerCore::takeCursor() {
  IOAbstract* stream = rawStream.get();
  if (!stream || (typeid(*stream) != typeid(BaseBuffer) && typeid(*stream) != typeid(BaseMutableBuffer))) return;
  auto* buffer = static_cast<BaseBuffer*>(stream);
  cursor = {buffer, BaseBuffer::bytesOf(buffer), BaseBuffer::positionOf(buffer), BaseBuffer::lengthOf(buffer)};
}

void BaseSerializerCore::handBackCursor() {
  if (!cursor.buffer) return;
  cursor.buffer->setOffset(cursor.position);
  cursor = {};
}

uint8_t BaseSerializerCore::nextByte() {
  if (!cursor.buffer) return filter->readByte();
  if (cursor.position == cursor.end) throw IOException();
  return cursor.bytes[cursor.position++];
}

const uint8_t* BaseSerializerCore::borrowBytes(uint64_t count, void* scratch) {
  if (!cursor.buffer) {
    readExactly(filter.get(), scratch, count);
    return static_cast<const uint8_t*>(scratch);
  }
  if (count > cursor.end - cursor.position) {
    cursor.position = cursor.end;
    throw IOException();
  }
  const uint8_t* bytes = cursor.bytes + cursor.position;
  cursor.position += count;
  return bytes;
}

void BaseSerializerCore::nextBytes(void* destination, uint64_t count) {
  if (!cursor.buffer) {
    readExactly(filter.get(), destination, count);
    return;
  }
  const uint8_t* bytes = borrowBytes(count, nullptr);
  if (count) std::memcpy(destination, bytes, count);
}

// Most fields of a record (kinds, versions, short lengths and counts, small
// integers) are one byte: read from a buffer, that byte is the whole field.
inline int64_t BaseSerializerCore::nextCompact(uint32_t maxFollowingBytes) {
  if (cursor.position < cursor.end) [[likely]] {
    const uint8_t first = cursor.bytes[cursor.position];
    if (!(first & 0x40)) {
      ++cursor.position;
      return (first & 0x80) ? -int64_t{first & 0x3F} : int64_t{first & 0x3F};
    }
  }
  return nextWideCompact(maxFollowingBytes);
}

int64_t BaseSerializerCore::nextWideCompact(uint32_t maxFollowingBytes) {
  const uint8_t first = nextByte();
  const uint32_t count = compactFollowingCount(first, maxFollowingBytes);
  if (count == 0) return compactValue(first, nullptr, 0, maxFollowingBytes);
  uint8_t scratch[8];
  return compactValue(first, borrowBytes(count, scratch), count, maxFollowingBytes);
}

BaseObject* BaseSerializerCore::unserializeObjectFromIO() {
  BaseRef<BaseObject> result;
  {
    BaseAutoreleasePool pool;
    ReadScope reading(*this);
    result = BaseRef<BaseObject>::adopt(readObject(0));
  }
  return result ? BaseObject::retainAutorelease(result.get()) : nullptr;
}

// The end of the data ends the innermost object, which reads as none (its
// container then fails as a whole); a stream error ends the whole record.
BaseObject* BaseSerializerCore::readObject(uint32_t depth, bool isKey) {
  try {
    if (depth > kMaxNestingDepth) streamError("nesting depth", depth);
    return readRecord(depth, isKey);
  } catch (const SerialFormatError&) {
    if (depth > 0) throw;
  } catch (const IOException&) {
    BASE_LOG(kBaseLogInfo, "BaseSerializer::unserializeObjectFromIO", kPrematureEnd);
  }
  return nullptr;
}

BaseObject* BaseSerializerCore::readRecord(uint32_t depth, bool isKey) {
  const auto kind = static_cast<int32_t>(nextCompact(4));
  const auto version = static_cast<uint32_t>(nextCompact(4)) & 0xFF;
  const uint8_t position = kind >= 0 && kind < kKindCodes ? kKindPositions[kind] : 0;
  if (position == 0) {
    BASE_LOG(kBaseLogError, "BaseSerializer::unserializeObjectFromIO", "unknown object kind in data : %i", kind);
    return nullptr;
  }
  const BaseSerialKind& entry = BaseSerialKind::table[position - 1];
  if (version > entry.version) {
    BASE_LOG(kBaseLogError, "BaseSerializer::unserializeObjectFromIO",
             "Version %u for object of type %s not yet supported", version, entry.className);
    return nullptr;
  }
  if (isKey && entry.read == &BaseSerializerCore::readString) return readSharedKey();
  return (this->*entry.read)(depth);
}

uint64_t BaseSerializerCore::remainingBytes() const {
  if (cursor.buffer) return cursor.end - cursor.position;
  const int64_t position = rawStream ? rawStream->offset() : -1;
  const int64_t end = rawStream ? rawStream->length() : -1;
  if (position < 0 || end < position) return UINT64_MAX;
  return static_cast<uint64_t>(end - position);
}

uint64_t BaseSerializerCore::readSize(uint64_t bytesPerUnit, const char* what) {
  const int64_t size = nextCompact(4);
  if (size < 0) streamError(what, size);
  // More than the rest of the stream can hold: the data ends inside this
  // record, found before any memory is sized from the length.
  const uint64_t remaining = remainingBytes();
  if (remaining != UINT64_MAX && static_cast<uint64_t>(size) > remaining / bytesPerUnit) throw IOException();
  return static_cast<uint64_t>(size);
}

// Short strings, and any string of a buffer being read, are made from their
// bytes in one piece; long ones from another stream grow chunk by chunk as
// their bytes arrive, so a forged length on a stream of unknown length
// never reserves more than what was actually received.
BaseObject* BaseSerializerCore::readString(uint32_t) {
  return readText(readSize(1, "length"));
}

BaseObject* BaseSerializerCore::readText(uint64_t length) {
  if (length <= kReadChunk || cursor.buffer) {
    char scratch[kReadChunk];
    return ownedString(borrowBytes(length, scratch), length);
  }
  std::string text;
  for (uint64_t done = 0; done < length;) {
    const uint64_t chunk = length - done < kReadChunk ? length - done : kReadChunk;
    text.resize(done + chunk);
    nextBytes(text.data() + done, chunk);
    done += chunk;
  }
  return ownedString(text.data(), text.size());
}

// A string key: the record's string of the same text when one was read
// before, else a new string that later keys of its text share.
BaseObject* BaseSerializerCore::readSharedKey() {
  const uint64_t length = readSize(1, "length");
  if (length > BaseSerialKeyTable::kKeyLength) return readText(length);  // long keys are not shared
  uint8_t scratch[BaseSerialKeyTable::kKeyLength];
  const uint8_t* bytes = borrowBytes(length, scratch);
  if (!keyTable) keyTable = new BaseSerialKeyTable();
  const BaseSerialKeyTable::Text text = BaseSerialKeyTable::textOf(bytes, length);
  BaseSerialKeyTable::Slot& slot = keyTable->slotFor(text);
  if (slot.key) return BaseObject::retain(slot.key);
  BaseObject* key = ownedString(bytes, length);
  if (key && !keyTable->full()) keyTable->insert(slot, static_cast<BaseString*>(key), text);
  return key;
}

BaseObject* BaseSerializerCore::readBuffer(uint32_t) {
  const uint64_t length = readSize(1, "length");
  if (cursor.buffer) {
    const uint8_t* bytes = borrowBytes(length, nullptr);
    auto buffer = BaseRef<BaseMutableBuffer>::adopt(new BaseMutableBuffer(length));
    if (!buffer->appendBytes(bytes, length)) throw IOException();
    return buffer.take();
  }
  auto buffer = BaseRef<BaseMutableBuffer>::adopt(new BaseMutableBuffer());
  uint8_t chunk[kReadChunk];
  for (uint64_t done = 0; done < length;) {
    const uint64_t count = length - done < kReadChunk ? length - done : kReadChunk;
    nextBytes(chunk, count);
    if (!buffer->appendBytes(chunk, count)) throw IOException();
    done += count;
  }
  return buffer.take();
}

// Every element record takes at least two bytes (its kind and version).
// The elements are gathered as they arrive and the array is made for them.
BaseObject* BaseSerializerCore::readArray(uint32_t depth) {
  const uint64_t count = readSize(2, "count");
  OwnedReferences elements;
  for (uint64_t index = 0; index < count; ++index) {
    BaseAutoreleasePool pool;
    BaseObject* element = readObject(depth + 1);
    if (!element) {
      BASE_LOG(kBaseLogError, "BaseSerializer::unserializeArray", kUnexpectedSubObject);
      return nullptr;
    }
    elements.adopt(element);
  }
  BaseObject* array = BaseArray::arrayAdoptingObjects(elements.data(), elements.size());
  elements.handOver();
  return array;
}

// A key is stored under its immutable copy; a key that has none (an object
// that cannot be copied) cannot be stored and fails the dictionary. The
// pairs are gathered as they arrive and the dictionary is made for them,
// storing them in stream order.
BaseObject* BaseSerializerCore::readDictionary(uint32_t depth) {
  const uint64_t count = readSize(4, "count");
  OwnedReferences pairs;
  for (uint64_t index = 0; index < count; ++index) {
    auto key = BaseRef<BaseObject>::adopt(readObject(depth + 1, true));
    auto value = BaseRef<BaseObject>::adopt(key ? readObject(depth + 1) : nullptr);
    if (!key || !value || !key->immutableCopy()) {
      BASE_LOG(kBaseLogError, "BaseSerializer::unserializeDictionary", kUnexpectedSubObject);
      return nullptr;
    }
    pairs.append(std::move(key));
    pairs.append(std::move(value));
  }
  BaseObject* dictionary = BaseDictionary::dictionaryAdoptingPairs(pairs.data(), pairs.size() / 2);
  pairs.handOver();
  return dictionary;
}

BaseObject* BaseSerializerCore::readInteger(uint32_t) {
  return BaseNumber::newNumberWithValue(NumberValue::ofInteger(nextCompact(8)));
}

BaseObject* BaseSerializerCore::readFloating(uint32_t) {
  return BaseNumber::newNumberWithValue(NumberValue::ofDouble(fromReversedBits(nextCompact(8))));
}

BaseObject* BaseSerializerCore::readNull(uint32_t) {
  return BaseObject::retain(BaseNull::null());
}

BaseObject* BaseSerializerCore::readDate(uint32_t) {
  return new BaseDate(fromReversedBits(nextCompact(8)));
}

BaseObject* BaseSerializerCore::readBoolean(uint32_t) {
  return BaseNumber::newNumberWithValue(NumberValue::ofBoolean(nextCompact(4) != 0));
}

// The index reads its count from the raw stream and places it after the
// table; a count the stream cannot hold, or a position it does not take,
// ends the record.
BaseObject* BaseSerializerCore::readPackageIndex(uint32_t) {
  CallOut handOff(*this);
  auto index = BaseRef<BasePackageIndex>::adopt(new BasePackageIndex(rawStream.get()));
  if (!index->isOpen()) throw IOException();
  return index.take();
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

namespace {

// An integer attribute: the number's integer value, or `missing` when the
// key is absent or holds no number.
int64_t integerAttribute(BaseDictionary* attributes, const char* key, int64_t missing) {
  BaseObject* value = BaseDictionary::objectForKey(attributes, key);
  if (!value || !(value->getClass() == LiteralString(BaseNumber::className))) return missing;
  const NumberValue number = static_cast<BaseNumber*>(value)->getValue();
  switch (number.kind) {
    case NumberKind::Integer: return number.integerBits();
    case NumberKind::Boolean: return number.booleanByte() ? 1 : 0;
    default: return missing;
  }
}

// The file layer takes '\' for a separator too, so the checks below see
// the name and context with every '\' turned into '/'.
std::string genericForm(BaseObject* text) {
  if (!text || !(text->getClass() == LiteralString(BaseString::className))) return {};
  std::string path(BaseString::view(static_cast<BaseString*>(text)));
  for (char& byte : path)
    if (byte == '\\') byte = '/';
  return path;
}

// The last component of a received name: what follows the last separator.
// Empty, "." and ".." leave no name to write.
std::string safeName(BaseObject* name) {
  const std::string path = genericForm(name);
  const std::string last = path.substr(path.rfind('/') + 1);
  return last == "." || last == ".." ? std::string() : last;
}

// A received context stays inside the chosen folder: none that is empty,
// "." or "..", starts at a root ('/' or a drive "C:") or climbs with "..".
std::string safeContext(BaseObject* context) {
  const std::string path = genericForm(context);
  if (path.empty() || path == "." || path[0] == '/' || (path.size() >= 2 && path[1] == ':')) return {};
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return {};
    start = end + 1;
  }
  return path;
}

// The result of a file record that produced no file.
BaseFile* statusOnlyFile() {
  return new (AUTORELEASE) BaseFile(BaseString::stringWithLiteral(""), kFileModeQuiet);
}

}  // namespace

// The record announces its byte count once, through "fa_size" and "fa_to",
// and the reader takes exactly that many bytes: so the writer sends exactly
// that many, whatever the file does meanwhile. A file that ran short is
// padded with zero bytes, one that grew is cut, and a start past the size
// is moved to the size (in the attributes sent too).
void BaseSerializerCore::writeFile(BaseObject* object, uint32_t depth) {
  auto* file = static_cast<BaseFile*>(object);
  BaseDictionary* attributes = file->attributes();
  BaseString* name = BaseDictionary::stringForKey(attributes, BaseString::stringWithLiteral(Core::kFileAttributeName),
                                                  nullptr);
  if (!file->openForReading(true)) {
    BASE_LOG(kBaseLogError, "BaseSerializer::serializeFile", "Couldn't read file at path %S, ignored", name);
    writeRecord(*kindFor(BaseDictionary::dictionary(), 0), BaseDictionary::dictionary(), depth + 1);
  } else {
    const int64_t size = integerAttribute(attributes, Core::kFileAttributeSize, 0);
    int64_t start = integerAttribute(attributes, Core::kFileAttributeTransferOffset, 0);
    if (start < 0 || start > size) {
      start = start < 0 ? 0 : size;
      attributes->setObjectForKey(BaseNumber::numberWithValue(start), Core::kFileAttributeTransferOffset);
    }
    writeRecord(*kindFor(attributes, 0), attributes, depth + 1);
    sendFileBytes(file, static_cast<uint64_t>(start), static_cast<uint64_t>(size - start), name);
    BASE_LOG(kBaseLogInfo, "BaseSerializer::serializeFile", "done serializing file %S", name);
    file->close();
  }
  ++filesDone_;
  reportProgress();
}

void BaseSerializerCore::sendFileBytes(BaseFile* file, uint64_t start, uint64_t count, BaseString* name) {
  bool positioned = file->setOffset(start);
  bytesDone_ += start;
  reportProgress();
  uint64_t left = count;
  while (positioned && left > 0) {
    const uint8_t* bytes = nullptr;
    const uint64_t chunk = file->getNextBytes(&bytes, left < kFileSendChunk ? left : kFileSendChunk);
    if (chunk == 0) break;
    emit(bytes, chunk);
    left -= chunk;
    bytesDone_ += chunk;
    reportProgress();
  }
  if (left == 0) return;
  BASE_LOG(kBaseLogError, "BaseSerializer::serializeFile", "file %S ended %u bytes short of its size, padded",
           name, left);
  static const uint8_t kZeros[kFileSendChunk] = {};
  while (left > 0) {
    const uint64_t chunk = left < kFileSendChunk ? left : kFileSendChunk;
    emit(kZeros, chunk);
    left -= chunk;
    bytesDone_ += chunk;
    reportProgress();
  }
}

BaseObject* BaseSerializerCore::readFile(uint32_t depth) {
  auto read = BaseRef<BaseObject>::adopt(readObject(depth + 1));
  if (!read) return nullptr;
  auto result = BaseRef<BaseFile>::share(receiveFile(read.get()));
  ++filesDone_;
  reportProgress();
  return result.take();
}

// The byte count comes from the attributes; one that is negative, or a
// start offset outside the file, would put every later record out of step
// and is a stream error.
BaseFile* BaseSerializerCore::receiveFile(BaseObject* read) {
  const bool isDictionary = read->getClass() == LiteralString(BaseDictionary::className);
  auto* attributes = isDictionary ? static_cast<BaseDictionary*>(read) : nullptr;
  const int64_t size = isDictionary ? integerAttribute(attributes, Core::kFileAttributeSize, INT64_MIN) : INT64_MIN;
  if (size == INT64_MIN) {
    BASE_LOG(kBaseLogWarning, "BaseSerializer::unserializeFile", kInvalidFile);
    return statusOnlyFile();
  }
  const int64_t start = integerAttribute(attributes, Core::kFileAttributeTransferOffset, 0);
  if (size < 0) streamError("file size", size);
  if (start < 0 || start > size) streamError("file offset", start);
  const uint64_t count = static_cast<uint64_t>(size - start);

  const std::string name = safeName(BaseDictionary::objectForKey(attributes, Core::kFileAttributeName));
  const std::string context = safeContext(BaseDictionary::objectForKey(attributes, Core::kFileAttributeContext));
  BaseString* directory = nullptr;
  if (delegate_) {
    CallOut handOff(*this);
    directory = delegate_->directoryForFile(attributes);
  }
  if (name.empty()) {
    dropBytes(count);
    BASE_LOG(kBaseLogWarning, "BaseSerializer::unserializeFile", kInvalidFile);
    return statusOnlyFile();
  }
  if (directory && !context.empty()) {
    currentPath = BaseRef<BaseString>::share(Core::stringWithFormat("%S%P", directory, context));
    if (!BaseFile::createDirectoryAtPath(currentPath.get(), true))
      BASE_LOG(kBaseLogError, "BaseSerializer::unserializeFile", "unable to create dir hierarchy for file");
  } else {
    currentPath = BaseRef<BaseString>::share(directory ? directory : defaultDirectory.get());
  }
  currentPath = BaseRef<BaseString>::share(Core::stringWithFormat("%S%P", currentPath.get(), name));

  const bool resumable = integerAttribute(attributes, Core::kFileAttributeResumable, 0) != 0;
  auto* file = new (AUTORELEASE) BaseFile(currentPath.get(), kFileModeStat);
  if (!file->openForAtomicWrite(resumable)) throw IOException();
  return writeReceivedBytes(file, static_cast<uint64_t>(start), count, attributes) ? file : statusOnlyFile();
}

// The bytes are always read to the end of the record, so the stream stays in
// step whatever happens to the file: a transfer that cannot be completed
// (a partial file shorter than the resume offset, a failed write, a length
// that does not come out at the size, a failed commit) drops the rest,
// abandons the atomic write and is logged, and the destination is kept.
bool BaseSerializerCore::writeReceivedBytes(BaseFile* file, uint64_t start, uint64_t count,
                                            BaseDictionary* attributes) {
  bool writable = file->length() >= static_cast<int64_t>(start) && file->setOffset(start);
  if (!writable)
    BASE_LOG(kBaseLogError, "BaseSerializer::unserializeFile", "cannot resume %S at %u: the partial file is shorter",
             currentPath.get(), start);
  bytesDone_ += start;
  reportProgress();
  uint8_t chunk[kFileReceiveChunk];
  for (uint64_t left = count; left > 0;) {
    BaseAutoreleasePool pool;
    const uint64_t size = left < kFileReceiveChunk ? left : kFileReceiveChunk;
    nextBytes(chunk, size);
    if (writable && !file->writeBytes(chunk, size)) {
      BASE_LOG(kBaseLogError, "BaseSerializer::unserializeFile", "write error on received file %S", currentPath.get());
      writable = false;
    }
    left -= size;
    bytesDone_ += size;
    reportProgress();
  }
  const auto announced = static_cast<int64_t>(start + count);
  if (writable && file->length() != announced) {
    BASE_LOG(kBaseLogError, "BaseSerializer::unserializeFile", "received file %S is %i bytes long, not %i",
             currentPath.get(), file->length(), announced);
    writable = false;
  }
  if (!writable) {
    file->abortAtomicWrite();
    return false;
  }
  if (!file->close()) {
    BASE_LOG(kBaseLogError, "BaseSerializer::unserializeFile", "unable to commit received file %S", currentPath.get());
    return false;
  }
  file->setFileDatesFromAttributes(attributes);
  return true;
}

void BaseSerializerCore::dropBytes(uint64_t count) {
  uint8_t chunk[kFileReceiveChunk];
  for (uint64_t left = count; left > 0;) {
    const uint64_t size = left < kFileReceiveChunk ? left : kFileReceiveChunk;
    nextBytes(chunk, size);
    left -= size;
  }
}
