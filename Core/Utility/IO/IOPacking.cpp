// IOPacking: the binary packing language of every stream (IOAbstract::pack
// and unpack) and its primitives, bit fields and base-128 integers.
//
// The directives and the argument types they take are listed in
// IOAbstract.h. Bit fields go through the stream's bit accumulator
// (pendingBits, pendingBitCount, lsbFirst); base-128 integers and texts are
// whole bytes written and read straight on the stream. The primitives throw
// IOException; pack and unpack catch it and answer false.
#include <bit>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Text/BaseString.h"


using Core::baseFormatSlotType;

namespace {

// The widest base-128 integer: ten groups of 7 bits hold 64 bits.
constexpr int kMaxVarintGroups = 10;
// Widths are cut here, far above any sensible field and far below overflow.
constexpr uint64_t kMaxWidth = uint64_t{1} << 32;
// Texts are read and skipped in chunks of this size, so that a width read
// from a format never sizes memory before the bytes have arrived.
constexpr uint64_t kTextChunk = 4096;

constexpr uint64_t lowBits(uint32_t count) {
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

// One argument taken from the variable list by its kind: the slot the
// template front end passed for it, as the format engine reads it back.
struct PackArgument {
  uint8_t kind = Core::kKindEnd;
  uint64_t bits = 0;  // integers and pointers
  double real = 0;    // floating kinds
};

// Argument groups of the directives.
enum class ArgumentUse { Integer, Floating, Pointer, Text };

bool kindSuits(ArgumentUse use, uint8_t kind) {
  using namespace Core;
  switch (use) {
    case ArgumentUse::Integer: return kind == kKindBool || (kind >= kKindInt8 && kind <= kKindUInt64);
    case ArgumentUse::Floating: return kind >= kKindFloat && kind <= kKindLongDouble;
    case ArgumentUse::Pointer:
      return kind == kKindInt64 || kind == kKindUInt64 ||
             (kind >= kKindText && kind <= kKindOtherPointer && kind != kKindTextView);
    case ArgumentUse::Text:
      return kind == kKindText || kind == kKindConstText || kind == kKindUTF16Text || kind == kKindString ||
             kind == kKindTextView;
  }
  return false;
}

// The integer value pack writes for an integer kind: 32-bit kinds are read
// as 32-bit values (signed ones sign-extended), 64-bit kinds whole.
uint64_t integerValue(const PackArgument& argument) {
  using namespace Core;
  switch (argument.kind) {
    case kKindUInt:
    case kKindULong: return static_cast<uint32_t>(argument.bits);
    case kKindInt64:
    case kKindUInt64: return argument.bits;
    default: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(argument.bits)));
  }
}

// The bytes of a text argument. A UTF-16 text is converted into `storage`.
std::string_view textValue(const PackArgument& argument, std::string& storage) {
  using namespace Core;
  if (argument.bits == 0) return {};
  const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(argument.bits));
  switch (argument.kind) {
    case kKindText:
    case kKindConstText: return std::string_view(static_cast<const char*>(pointer));
    case kKindTextView: return *static_cast<const std::string_view*>(pointer);
    case kKindString: return BaseString::view(static_cast<const BaseString*>(pointer));
    case kKindUTF16Text: {
      BaseAutoreleasePool pool;
      storage = BaseString::view(BaseString::stringWithUTF16(static_cast<const char16_t*>(pointer), -1));
      return storage;
    }
    default: return {};
  }
}

// Walks a format: directives, their widths, and the argument list.
class FormatCursor {
 public:
  explicit FormatCursor(const char* format) : next(format ? format : "") {}

  // The next directive letter, or 0 at the end of the format.
  char directive() { return *next ? *next++ : 0; }

  // The width after a U, S, F, G or C: its decimal digits (none: 0), then
  // the one character after them, unless that is the end of the format.
  uint64_t width() {
    uint64_t bits = 0;
    while (*next >= '0' && *next <= '9') {
      bits = bits * 10 + static_cast<uint64_t>(*next++ - '0');
      if (bits > kMaxWidth) bits = kMaxWidth;
    }
    if (*next) ++next;
    return bits;
  }

 private:
  const char* next;
};

// The kind list and the argument list of one call, consumed together.
class Arguments {
 public:
  Arguments(const uint8_t* kindList, va_list& list) : kinds(kindList), arguments(list) {}

  // The next argument of pack, read as its kind's slot type; a kind of 0 (the
  // list has ended) takes nothing from the variable list.
  PackArgument nextValue() {
    PackArgument argument;
    argument.kind = *kinds;
    if (argument.kind == Core::kKindEnd) return argument;
    ++kinds;
    switch (baseFormatSlotType(argument.kind)) {
      case BaseFormatSlotType::Signed: argument.bits = static_cast<uint64_t>(va_arg(arguments, int64_t)); break;
      case BaseFormatSlotType::Unsigned: argument.bits = va_arg(arguments, uint64_t); break;
      case BaseFormatSlotType::Double: argument.real = va_arg(arguments, double); break;
      case BaseFormatSlotType::LongDouble: argument.real = static_cast<double>(va_arg(arguments, long double)); break;
      case BaseFormatSlotType::Pointer:
        argument.bits = reinterpret_cast<uintptr_t>(va_arg(arguments, const void*));
        break;
      case BaseFormatSlotType::None: break;
    }
    return argument;
  }

  // The next pointer of unpack and the kind of what it points to; null at
  // the end of the list.
  void* nextDestination(uint8_t& kind) {
    kind = *kinds;
    if (kind == Core::kKindEnd) return nullptr;
    ++kinds;
    return va_arg(arguments, void*);
  }

 private:
  const uint8_t* kinds;
  va_list& arguments;
};

// Stores an integer read by U, S, v or V through a pointer of `kind`.
void storeInteger(void* destination, uint8_t kind, uint64_t value) {
  using namespace Core;
  switch (kind) {
    case kKindBool: *static_cast<bool*>(destination) = value != 0; break;
    case kKindInt8:
    case kKindUInt8: *static_cast<uint8_t*>(destination) = static_cast<uint8_t>(value); break;
    case kKindInt16:
    case kKindUInt16: *static_cast<uint16_t*>(destination) = static_cast<uint16_t>(value); break;
    case kKindInt:
    case kKindUInt:
    case kKindLong:
    case kKindULong: *static_cast<uint32_t*>(destination) = static_cast<uint32_t>(value); break;
    case kKindInt64:
    case kKindUInt64: *static_cast<uint64_t*>(destination) = value; break;
    default: break;
  }
}

void storeFloating(void* destination, uint8_t kind, double value) {
  using namespace Core;
  switch (kind) {
    case kKindFloat: *static_cast<float*>(destination) = static_cast<float>(value); break;
    case kKindDouble: *static_cast<double*>(destination) = value; break;
    case kKindLongDouble: *static_cast<long double*>(destination) = value; break;
    default: break;
  }
}

void storeText(void* destination, uint8_t kind, std::string_view text) {
  if (kind == Core::kKindString) *static_cast<BaseString**>(destination) = BaseString::stringWithView(text);
}

// Writes or reads bit fields wider than 64 bits: the value's 64 bits and
// padding above them, which comes last in least-significant-first order and
// first in most-significant-first order.
class WideFields {
 public:
  WideFields(IOAbstract* target, bool leastSignificantFirst) : stream(target), lsb(leastSignificantFirst) {}

  void write(uint64_t width, uint64_t value, uint64_t padding) {
    const uint32_t valueBits = width > 64 ? 64 : static_cast<uint32_t>(width);
    if (!lsb) writePadding(width - valueBits, padding);
    stream->writeBits(valueBits, value);
    if (lsb) writePadding(width - valueBits, padding);
  }

  uint64_t read(uint64_t width, bool isSigned) {
    const uint32_t valueBits = width > 64 ? 64 : static_cast<uint32_t>(width);
    if (!lsb) skip(width - valueBits);
    const uint64_t value = stream->readBits(valueBits, isSigned);
    if (lsb) skip(width - valueBits);
    return value;
  }

  void writePadding(uint64_t count, uint64_t padding) {
    for (; count >= 64; count -= 64) stream->writeBits(64, padding);
    if (count) stream->writeBits(static_cast<uint32_t>(count), padding);
  }

  void skip(uint64_t count) {
    for (; count >= 64; count -= 64) (void)stream->readBits(64, false);
    if (count) (void)stream->readBits(static_cast<uint32_t>(count), false);
  }

 private:
  IOAbstract* stream;
  bool lsb;
};

void writeOrThrow(IOAbstract* stream, const void* bytes, uint64_t count) {
  if (count && !stream->writeBytes(bytes, count)) throw IOException();
}

// Reads exactly `count` bytes into `text` (appending), chunk by chunk.
void readTextOrThrow(IOAbstract* stream, uint64_t count, std::string& text) {
  while (count > 0) {
    const uint64_t chunk = count < kTextChunk ? count : kTextChunk;
    const size_t start = text.size();
    text.resize(start + chunk);
    if (!stream->readFully(text.data() + start, chunk)) throw IOException();
    count -= chunk;
  }
}

void requireAtEnd(IOAbstract* stream) {
  const int64_t position = stream->offset();
  if (position < 0 || position != stream->length()) throw IOException();
}

}  // namespace

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

// Least-significant-first: the low bits of `value` go first and, inside a
// shared byte, lowest. Most-significant-first: `value` is moved to the top,
// the top bits go first and, inside a shared byte, highest.
void IOAbstract::writeBits(uint32_t count, uint64_t value) {
  if (count == 0) return;
  if (count > 64) count = 64;
  if (!lsbFirst) value <<= 64 - count;
  while (count > 0) {
    if (pendingBitCount > 0) {
      const uint32_t k = count < 8u - pendingBitCount ? count : 8u - pendingBitCount;
      if (lsbFirst) {
        pendingBits = static_cast<uint8_t>(pendingBits | ((value & lowBits(k)) << pendingBitCount));
        value >>= k;
      } else {
        pendingBits = static_cast<uint8_t>((pendingBits << k) | (value >> (64 - k)));
        value <<= k;
      }
      count -= k;
      pendingBitCount = static_cast<uint8_t>(pendingBitCount + k);
      if (pendingBitCount == 8) {
        pendingBitCount = 0;
        const uint8_t byte = pendingBits;
        pendingBits = 0;
        writeOrThrow(this, &byte, 1);
      }
    } else if (count >= 8) {
      const uint8_t byte = static_cast<uint8_t>(lsbFirst ? value : value >> 56);
      if (lsbFirst) value >>= 8;
      else value <<= 8;
      count -= 8;
      writeOrThrow(this, &byte, 1);
    } else {
      pendingBits = static_cast<uint8_t>(lsbFirst ? value & lowBits(count) : value >> (64 - count));
      pendingBitCount = static_cast<uint8_t>(count);
      count = 0;
    }
  }
}

// The mirror of writeBits. Least-significant-first takes the low pending
// bits and places each piece above what was collected; most-significant-
// first keeps the pending bits at the top of the byte, takes them from
// there and appends each piece below what was collected.
uint64_t IOAbstract::readBits(uint32_t count, bool isSigned) {
  if (count == 0) return 0;
  if (count > 64) count = 64;
  uint64_t result = 0;
  uint32_t collected = 0;
  while (collected < count) {
    const uint32_t remaining = count - collected;
    if (pendingBitCount == 0) {
      const uint8_t byte = readByte();
      if (remaining >= 8) {
        result = lsbFirst ? result | (uint64_t{byte} << collected) : (result << 8) | byte;
        collected += 8;
        continue;
      }
      pendingBits = byte;
      pendingBitCount = 8;
    }
    const uint32_t k = remaining < pendingBitCount ? remaining : pendingBitCount;
    uint64_t piece = 0;
    if (lsbFirst) {
      piece = pendingBits & lowBits(k);
      pendingBits = static_cast<uint8_t>(pendingBits >> k);
      result |= piece << collected;
    } else {
      piece = (pendingBits >> (8 - k)) & lowBits(k);
      pendingBits = static_cast<uint8_t>(pendingBits << k);
      result = (result << k) | piece;
    }
    pendingBitCount = static_cast<uint8_t>(pendingBitCount - k);
    collected += k;
  }
  if (isSigned && count < 64 && (result >> (count - 1)) & 1) result |= ~uint64_t{0} << count;
  return result;
}

uint8_t IOAbstract::readByte() {
  uint8_t byte = 0;
  if (!readFully(&byte, 1)) throw IOException();
  return byte;
}

void IOAbstract::writeVarint(uint64_t value, bool isSigned) {
  if (isSigned) {
    const auto signedValue = static_cast<int64_t>(value);
    if (signedValue == INT64_MIN) value = 1;
    else if (signedValue < 0) value = 2 * static_cast<uint64_t>(-signedValue) + 1;
    else value = 2 * value;
  }
  uint8_t bytes[kMaxVarintGroups];
  uint64_t count = 0;
  do {
    bytes[count] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    if (value) bytes[count] |= 0x80;
    ++count;
  } while (value);
  writeOrThrow(this, bytes, count);
}

// A varint of more than ten groups cannot come from writeVarint and would
// shift its groups past 64 bits: it is refused, not wrapped.
uint64_t IOAbstract::readVarint(bool isSigned) {
  uint64_t value = 0;
  for (int group = 0;; ++group) {
    if (group == kMaxVarintGroups) throw IOException();
    const uint8_t byte = readByte();
    value |= uint64_t{byte & 0x7Fu} << (7 * group);
    if (!(byte & 0x80)) break;
  }
  if (!isSigned) return value;
  if (value == 1) return static_cast<uint64_t>(INT64_MIN);
  if (value & 1) return static_cast<uint64_t>(-static_cast<int64_t>((value - 1) / 2));
  return value / 2;
}

// ---------------------------------------------------------------------------
// pack and unpack
// ---------------------------------------------------------------------------

// One run of a format over a stream: the directives that move or order
// (< > ^ $) are shared, the others are pack's or unpack's own. A failure of
// any directive throws IOException, which ends the run with false.
class IOPackingRun {
 public:
  IOPackingRun(IOAbstract* target, const uint8_t* kinds, const char* format, va_list& list)
      : stream(target), cursor(format), arguments(kinds, list) {
    stream->lsbFirst = true;
    stream->pendingBitCount = 0;
    stream->pendingBits = 0;
  }

  // Runs every directive through `field` (packField or unpackField).
  bool run(void (IOPackingRun::*field)(char letter)) {
    try {
      for (char letter = cursor.directive(); letter; letter = cursor.directive()) {
        if (!orderOrPosition(letter)) (this->*field)(letter);
      }
    } catch (const IOException&) {
      return false;
    }
    return true;
  }

  void packField(char letter);
  void unpackField(char letter);

 private:
  bool orderOrPosition(char letter) {
    switch (letter) {
      case '<': stream->lsbFirst = false; return true;
      case '>': stream->lsbFirst = true; return true;
      case '^':
        if (!stream->setOffset(0)) throw IOException();
        return true;
      case '$': requireAtEnd(stream); return true;
      default: return false;
    }
  }

  WideFields wide() { return WideFields(stream, stream->lsbFirst); }

  void packText(uint64_t byteCount, const PackArgument& argument);

  IOAbstract* stream;
  FormatCursor cursor;
  Arguments arguments;
};

void IOPackingRun::packField(char letter) {
  switch (letter) {
    case 'U':
    case 'S': {
      const uint64_t width = cursor.width();
      const PackArgument argument = arguments.nextValue();
      const uint64_t value = kindSuits(ArgumentUse::Integer, argument.kind) ? integerValue(argument) : 0;
      const uint64_t padding = letter == 'S' && static_cast<int64_t>(value) < 0 ? ~uint64_t{0} : 0;
      wide().write(width, value, padding);
      break;
    }
    case 'F': {
      const uint64_t width = cursor.width();
      const PackArgument argument = arguments.nextValue();
      const double value = kindSuits(ArgumentUse::Floating, argument.kind) ? argument.real : 0.0;
      if (width == 32) stream->writeBits(32, std::bit_cast<uint32_t>(static_cast<float>(value)));
      else if (width == 64) stream->writeBits(64, std::bit_cast<uint64_t>(value));
      break;
    }
    case 'G': wide().writePadding(cursor.width(), 0); break;
    case 'P': {
      const PackArgument argument = arguments.nextValue();
      stream->writeBits(64, kindSuits(ArgumentUse::Pointer, argument.kind) ? argument.bits : 0);
      break;
    }
    case 'v':
    case 'V': {
      const PackArgument argument = arguments.nextValue();
      const uint64_t value = kindSuits(ArgumentUse::Integer, argument.kind) ? integerValue(argument) : 0;
      stream->writeVarint(value, letter == 'v');
      break;
    }
    case 'C': {
      const uint64_t byteCount = cursor.width() / 8;
      packText(byteCount, arguments.nextValue());
      break;
    }
    case 'Z': packText(UINT64_MAX, arguments.nextValue()); break;
    default: break;
  }
}

// C (a byte count): the text cut or padded with spaces to that count; Z
// (no count, UINT64_MAX): the text and one zero byte.
void IOPackingRun::packText(uint64_t byteCount, const PackArgument& argument) {
  std::string storage;
  const std::string_view text =
      kindSuits(ArgumentUse::Text, argument.kind) ? textValue(argument, storage) : std::string_view();
  if (byteCount == UINT64_MAX) {
    writeOrThrow(stream, text.data(), text.size());
    writeOrThrow(stream, "", 1);
    return;
  }
  const uint64_t kept = text.size() < byteCount ? text.size() : byteCount;
  writeOrThrow(stream, text.data(), kept);
  char spaces[64];
  std::memset(spaces, ' ', sizeof spaces);
  for (uint64_t left = byteCount - kept; left > 0;) {
    const uint64_t chunk = left < sizeof spaces ? left : sizeof spaces;
    writeOrThrow(stream, spaces, chunk);
    left -= chunk;
  }
}

void IOPackingRun::unpackField(char letter) {
  uint8_t kind = Core::kKindEnd;
  switch (letter) {
    case 'U':
    case 'S': {
      const uint64_t width = cursor.width();
      void* destination = arguments.nextDestination(kind);
      const uint64_t value = wide().read(width, letter == 'S');
      if (destination) storeInteger(destination, kind, value);
      break;
    }
    case 'F': {
      const uint64_t width = cursor.width();
      void* destination = arguments.nextDestination(kind);
      if (width != 32 && width != 64) break;
      const double value =
          width == 32 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(stream->readBits(32, false))))
                      : std::bit_cast<double>(stream->readBits(64, false));
      if (destination) storeFloating(destination, kind, value);
      break;
    }
    case 'G': wide().skip(cursor.width()); break;
    case 'P': {
      void* destination = arguments.nextDestination(kind);
      const uint64_t value = stream->readBits(64, false);
      if (destination && (kind == Core::kKindInt64 || kind == Core::kKindUInt64))
        *static_cast<uint64_t*>(destination) = value;
      else if (destination && kind == Core::kKindVoidPointer)
        *static_cast<void**>(destination) = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
      break;
    }
    case 'v':
    case 'V': {
      void* destination = arguments.nextDestination(kind);
      const uint64_t value = stream->readVarint(letter == 'v');
      if (destination) storeInteger(destination, kind, value);
      break;
    }
    case 'C': {
      const uint64_t byteCount = cursor.width() / 8;
      void* destination = arguments.nextDestination(kind);
      std::string text;
      readTextOrThrow(stream, byteCount, text);
      const size_t end = text.find_last_not_of(' ');
      text.resize(end == std::string::npos ? 0 : end + 1);
      if (destination) storeText(destination, kind, text);
      break;
    }
    case 'Z': {
      void* destination = arguments.nextDestination(kind);
      std::string text;
      for (uint8_t byte = stream->readByte(); byte != 0; byte = stream->readByte())
        text.push_back(static_cast<char>(byte));
      if (destination) storeText(destination, kind, text);
      break;
    }
    default: break;
  }
}

bool IOAbstract::packCall(const uint8_t* kinds, const char* format, ...) {
  va_list list;
  va_start(list, format);
  const bool completed = IOPackingRun(this, kinds, format, list).run(&IOPackingRun::packField);
  va_end(list);
  return completed;
}

bool IOAbstract::unpackCall(const uint8_t* kinds, const char* format, ...) {
  va_list list;
  va_start(list, format);
  const bool completed = IOPackingRun(this, kinds, format, list).run(&IOPackingRun::unpackField);
  va_end(list);
  return completed;
}
