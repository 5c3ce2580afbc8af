// BaseBuffer and BaseMutableBuffer: storage, growth, the stream operations,
// equality, hashing and copies.
//
// The contract is in BaseBuffer.h. Every path that changes a buffer keeps the
// terminator at index length_; a mutable buffer without storage (after an
// allocation failure) points at a shared read-only zero byte, so the
// invariant holds even then, and nothing ever writes through that pointer.
#include "Core/Utility/IO/BaseBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Encoding/BaseMD5.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Platform/Platform.h"

using Core::AUTORELEASE;
using Core::EncodeDataBase64;
using Core::EncodeDescription;
using Core::EncodePlist;
using Core::EncodeSource;
using Core::annotateEncodedText;
using Core::base64String;
using Core::encodeFormatCode;
using Core::isEncodeFormat;
using Core::kBaseLogError;
using Core::kBaseLogVerbose;

namespace {

// The storage of a mutable buffer that has none: one 0 byte, never written.
const uint8_t kNoStorage[1] = {0};

// Capacity 0 marks a mutable buffer in this state. The cast only satisfies the non-const `bytes`
// member: the array is const, so code that writes or frees must test `capacity` or obtain real
// storage first.
uint8_t* noStorage() {
  return const_cast<uint8_t*>(kNoStorage);
}

// The largest storage a buffer asks the allocator for. Larger sizes (and the
// sums that would overflow 64 bits) fail like an allocation that failed.
constexpr uint64_t kMaxCapacity = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// Room for `length` data bytes and the terminator, or 0 when it is too large.
uint64_t storageFor(uint64_t dataLength, uint64_t extra) {
  // Subtracting from the limit instead of adding keeps the check itself from overflowing. The
  // largest result is kMaxCapacity, and 0 can mean failure because even empty data needs 1 byte
  // for its terminator.
  if (dataLength >= kMaxCapacity || extra >= kMaxCapacity - dataLength) return 0;
  return dataLength + extra + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// BaseBuffer: making
// ---------------------------------------------------------------------------

BaseBuffer* BaseBuffer::makeImmutable(uint64_t dataLength) {
  // Object and data share one block, so the header size counts towards the limit too. A length
  // that is too large throws here, whereas a mutable buffer logs the failure and stays empty.
  if (storageFor(dataLength, sizeof(BaseBuffer)) == 0) throw std::bad_alloc();
  // Zero-filled, so the terminator is already in place.
  void* memory = BaseObject::operator new(sizeof(BaseBuffer) + dataLength + 1, AUTORELEASE);
  // The data begins right behind the object and lives exactly as long as it does, which is why the
  // base destructor has nothing to free.
  uint8_t* storage = static_cast<uint8_t*>(memory) + sizeof(BaseBuffer);
  return ::new (memory) BaseBuffer(storage, dataLength);
}

BaseBuffer* BaseBuffer::bufferWithBytes(const void* source, uint64_t count) {
  // A null source gives an empty buffer whatever the count says, so memcpy never sees a null
  // pointer.
  if (!source) count = 0;
  BaseBuffer* buffer = makeImmutable(count);
  if (count) std::memcpy(buffer->bytes, source, count);
  return buffer;
}

BaseBuffer* BaseBuffer::buffer(const BaseString* string) {
  const std::string_view text = BaseString::view(string);
  return bufferWithBytes(text.data(), text.size());
}

// Copies the bytes as they are now into separate storage, so later changes to a mutable buffer do
// not reach the copy. The copy's stream position is not taken from this buffer.
BaseBuffer* BaseBuffer::immutableCopyOfData() const {
  return bufferWithBytes(bytes, length_);
}

// ---------------------------------------------------------------------------
// BaseBuffer: virtual operations
// ---------------------------------------------------------------------------

bool BaseBuffer::isEqual(BaseObject* otherObject) {
  // The cast also accepts a BaseMutableBuffer, so a mutable and an immutable buffer with the same
  // bytes compare equal.
  auto* other = dynamic_cast<BaseBuffer*>(otherObject);
  if (!other) return false;
  if (other == this) return true;
  // The cheap length test comes first, so hashes are computed only for equal lengths. Differing
  // hashes settle the answer, but equal ones may collide, so the bytes are still compared.
  if (other->length_ != length_ || other->hash() != hash()) return false;
  return length_ == 0 || std::memcmp(other->bytes, bytes, length_) == 0;
}

uint32_t BaseBuffer::hash() {
  // Relaxed order is enough because the cached number guards no other data. Caching relies on the
  // bytes staying fixed once the buffer is in use; the mutable class overrides this method for
  // that reason.
  uint32_t cached = hashValue.load(std::memory_order_relaxed);
  if (cached == 0) {
    // Never 0, so 0 means "not computed"; racing threads store the same value.
    cached = BaseString::hashBytes(bytes, static_cast<int64_t>(length_));
    hashValue.store(cached, std::memory_order_relaxed);
  }
  return cached;
}

LiteralString BaseBuffer::getClass() {
  return LiteralString(className);
}

// Makes a new object even though this one is immutable; immutableCopy is the form that returns the
// same object.
BaseObject* BaseBuffer::copy(uint32_t) {
  return immutableCopyOfData();
}

BaseString* BaseBuffer::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  const char* data = reinterpret_cast<const char*>(bytes);
  const auto length = static_cast<size_t>(length_);
  BaseTextWriter writer;
  // The Base64 flag is tested before the format code, so it wins over every case of the switch
  // below, including the description and the plist form.
  if (format & EncodeDataBase64) {
    BaseString* base64 = base64String(bytes, length_);
    writer.writeString(BaseString::bytesAt(base64, 0), BaseString::length(base64), format);
  } else {
    switch (encodeFormatCode(format)) {
      case EncodeDescription:
        writer.append("BUFFER ( ");
        for (size_t i = 0; i < length; ++i) {
          static constexpr char kHexDigits[] = "0123456789abcdef";
          // Starts a new row before every 16th byte, the first included: 20 bytes give a row of 16
          // and a row of 4.
          if (i % 16 == 0) writer.append("\n  ");
          const auto byte = static_cast<unsigned char>(data[i]);
          // Each byte becomes a space and two digits, high half first: 0x3f gives " 3f". The array
          // has no terminator, hence the explicit size in the append.
          const char hex[3] = {' ', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
          writer.append(hex, sizeof hex);
        }
        writer.append(" )");
        break;
      case EncodePlist:
        writer.append("<data>");
        writer.append(base64String(bytes, length_));
        writer.append("</data>");
        break;
      case EncodeSource:
        writer.append("BaseBuffer::buffer(");
        writer.writeString(data, length, EncodeSource);
        writer.append(')');
        break;
      default:  // JSON, Lua, text: the bytes as a string
        writer.writeString(data, length, format);
        break;
    }
  }
  return annotateEncodedText(this, writer.makeString(), format, static_cast<int64_t>(length_), nullptr);
}

BaseObject* BaseBuffer::immutableCopy() {
  return this;
}

BaseObject* BaseBuffer::mutableCopy() {
  return new (AUTORELEASE) BaseMutableBuffer(bytes, length_);
}

// Writes the raw data bytes without the terminator; the format argument is ignored. A null path
// fails before anything is written.
bool BaseBuffer::writeToFile(BaseString* path, BaseEncodeFormat) {
  if (!path) return false;
  return Core::Platform::writeWholeFile(BaseString::bytesAt(path, 0), bytes, length_);
}

BaseBuffer::~BaseBuffer() = default;

// ---------------------------------------------------------------------------
// BaseBuffer: stream operations
// ---------------------------------------------------------------------------

bool BaseBuffer::readBytes(void* destination, uint64_t& count) {
  // This cannot wrap below zero because position never exceeds length_: setOffset refuses larger
  // values and setLength pulls the position back.
  const uint64_t available = length_ - position;
  // A short read still succeeds and reports its size through `count`: with 10 bytes, position 8
  // and a request for 4, it copies 2, sets count to 2 and moves to 10. The next call sets count to
  // 0 and returns false.
  if (count > available) count = available;
  if (count == 0) return false;
  std::memcpy(destination, bytes + position, count);
  position += count;
  return true;
}

bool BaseBuffer::writeBytes(const void*, uint64_t) {
  return false;
}

bool BaseBuffer::flush() {
  return true;
}

int64_t BaseBuffer::offset() {
  return static_cast<int64_t>(position);
}

bool BaseBuffer::setOffset(uint64_t newPosition) {
  // The end itself is a valid position, from which a read returns false. A refused offset leaves
  // the old position in place.
  if (newPosition > length_) return false;
  position = newPosition;
  return true;
}

int64_t BaseBuffer::length() {
  return static_cast<int64_t>(length_);
}

// ---------------------------------------------------------------------------
// BaseMutableBuffer: storage
// ---------------------------------------------------------------------------

BaseMutableBuffer::BaseMutableBuffer() : BaseBuffer(noStorage(), 0) {
  initialize(kDefaultCapacity);
}

BaseMutableBuffer::BaseMutableBuffer(uint64_t dataCapacity) : BaseBuffer(noStorage(), 0) {
  // The capacity is counted in data bytes, with one more added for the terminator. A size that is
  // too large arrives as 0, which initialize handles like a failed allocation.
  initialize(storageFor(dataCapacity, 0));
}

BaseMutableBuffer::BaseMutableBuffer(const void* source, uint64_t count) : BaseBuffer(noStorage(), 0) {
  if (!source) count = 0;
  // On failure the object is still a valid empty buffer, so a caller learns of it from the length,
  // not from an exception.
  if (!initialize(storageFor(count, 0))) return;  // copies nothing
  if (count) std::memcpy(bytes, source, count);
  length_ = count;
}

// Overwrites `bytes` without freeing it, so it belongs in constructors only; elsewhere it would
// leak the block. calloc's zeros supply the terminator, also for data copied in afterwards.
bool BaseMutableBuffer::initialize(uint64_t newCapacity) {
  length_ = 0;
  position = 0;
  void* storage = newCapacity ? std::calloc(1, newCapacity) : nullptr;
  if (!storage) {
    bytes = noStorage();
    capacity = 0;
    BASE_LOG(kBaseLogError, "BaseMutableBuffer::initialize", "unable to allocate memory");
    return false;
  }
  bytes = static_cast<uint8_t*>(storage);
  capacity = newCapacity;
  return true;
}

bool BaseMutableBuffer::reallocateTo(uint64_t newCapacity, const char* function) {
  void* grown = nullptr;
  if (newCapacity != 0 && newCapacity <= kMaxCapacity) {
    // Without storage, `bytes` is the shared zero byte, which must not reach realloc; a null
    // pointer makes realloc allocate afresh. The new capacity must cover length_ + 1, or data
    // would be cut off, and both callers only ever grow.
    grown = std::realloc(capacity ? bytes : nullptr, newCapacity);
  }
  if (!grown) {
    // realloc leaves the old block alone: the data stays where it was.
    BASE_LOG(kBaseLogError, function, "unable to reallocate memory");
    return false;
  }
  if (capacity == 0) static_cast<uint8_t*>(grown)[0] = 0;  // the terminator of the empty data
  bytes = static_cast<uint8_t*>(grown);
  capacity = newCapacity;
  return true;
}

bool BaseMutableBuffer::Grow(uint64_t needed) {
  if (needed <= capacity) return true;
  uint64_t newCapacity = needed;
  // Doubling keeps many small appends from reallocating each time: at capacity 100, a need of 101
  // gives 200, while a need of 500 gives 500 exactly. The first test keeps the doubling within the
  // limit.
  if (capacity <= kMaxCapacity / 2 && capacity * 2 > newCapacity) newCapacity = capacity * 2;
  if (newCapacity < kDefaultCapacity) newCapacity = kDefaultCapacity;
  return reallocateTo(newCapacity, "BaseMutableBuffer::Grow");
}

bool BaseMutableBuffer::appendBytes(const void* source, uint64_t count) {
  if (count == 0) return true;
  if (!source) return false;
  const uint64_t needed = storageFor(length_, count);
  // Bytes from this very buffer move with its storage when it grows.
  const auto* from = static_cast<const uint8_t*>(source);
  // Remembers an offset instead of the pointer, since realloc may move the block and leave
  // `source` dangling. This is what lets a buffer append part of itself.
  const bool fromItself = capacity && from >= bytes && from < bytes + capacity;
  const uint64_t sourceOffset = fromItself ? static_cast<uint64_t>(from - bytes) : 0;
  // Must come before Grow, which would take 0 as a size that already fits and let the move below
  // run past the storage.
  if (needed == 0) {
    BASE_LOG(kBaseLogError, "BaseMutableBuffer::Grow", "unable to reallocate memory");
    return false;
  }
  if (!Grow(needed)) return false;
  if (fromItself) from = bytes + sourceOffset;
  // memmove, because a source inside this buffer may reach past the current end and overlap the
  // destination.
  std::memmove(bytes + length_, from, count);
  length_ += count;
  bytes[length_] = 0;
  return true;
}

bool BaseMutableBuffer::appendString(const BaseString* string) {
  // A null string counts as nothing to append and succeeds, unlike a null source with a nonzero
  // count in appendBytes.
  if (!string) return true;
  return appendBytes(BaseString::bytesAt(string, 0), BaseString::length(string));
}

bool BaseMutableBuffer::appendCString(const char* text) {
  if (!text) return true;
  return appendBytes(text, std::strlen(text));
}

bool BaseMutableBuffer::setLength(uint64_t newLength) {
  if (newLength == 0) {
    // Emptying also returns the buffer to its default size, giving up a block that had grown
    // large; a block already of that size is reused.
    if (capacity != kDefaultCapacity) {
      // A fresh block first: should it fail, the old one still serves.
      void* fresh = std::calloc(1, kDefaultCapacity);
      if (!fresh) {
        BASE_LOG(kBaseLogError, "BaseMutableBuffer::setLength", "unable to allocate memory");
        // With no old block there is only the shared byte, which the terminator write below must
        // not touch. With one, the failure is only logged and the old block is emptied in place.
        if (capacity == 0) return false;
      } else {
        if (capacity) std::free(bytes);
        bytes = static_cast<uint8_t*>(fresh);
        capacity = kDefaultCapacity;
      }
    }
    length_ = 0;
    bytes[0] = 0;
    position = 0;
    return true;
  }
  if (newLength >= length_) {
    const uint64_t needed = storageFor(newLength, 0);
    if (needed == 0) {
      BASE_LOG(kBaseLogError, "BaseMutableBuffer::setLength", "unable to reallocate memory");
      return false;
    }
    // Grows to exactly the size needed, without Grow's doubling. A buffer without storage always
    // enters here, since a nonzero length needs at least 2 bytes.
    if (capacity < needed) {
      BASE_LOG(kBaseLogVerbose, "BaseMutableBuffer::setLength", "len %u thr %u, clen %u", length_, needed,
               capacity);
      if (!reallocateTo(needed, "BaseMutableBuffer::setLength")) return false;
    }
    // Clears up to the capacity because shrinking leaves old bytes behind the terminator: cut from
    // 8 to 3 and then set to 6, bytes 3 to 5 read as 0. It also writes the new terminator.
    std::memset(bytes + length_, 0, capacity - length_);
    length_ = newLength;
  } else {
    bytes[newLength] = 0;
    length_ = newLength;
  }
  if (position > length_) position = length_;
  return true;
}

// ---------------------------------------------------------------------------
// BaseMutableBuffer: virtual operations
// ---------------------------------------------------------------------------

uint32_t BaseMutableBuffer::hash() {
  // Computed anew on each call, since the bytes may have changed. A buffer used as a key must
  // therefore not be modified meanwhile.
  return BaseString::hashBytes(bytes, static_cast<int64_t>(length_));
}

BaseObject* BaseMutableBuffer::copy(uint32_t) {
  return new (AUTORELEASE) BaseMutableBuffer(bytes, length_);
}

BaseObject* BaseMutableBuffer::immutableCopy() {
  return immutableCopyOfData();
}

// Returns this very object, so changes made through the result show here too; copy gives an
// independent mutable buffer.
BaseObject* BaseMutableBuffer::mutableCopy() {
  return this;
}

BaseMutableBuffer::~BaseMutableBuffer() {
  // The base destructor frees nothing, so the block is released here, except at capacity 0, where
  // `bytes` is the shared static byte.
  if (capacity) std::free(bytes);
}

// Stream writes go to the end of the data whatever the read position is, and they do not move that
// position.
bool BaseMutableBuffer::writeBytes(const void* source, uint64_t count) {
  return appendBytes(source, count);
}

// ---------------------------------------------------------------------------
// Base64 of a buffer (declared with the other Base64 forms in BaseMD5.h)
// ---------------------------------------------------------------------------

BaseString* Core::base64String(const BaseBuffer* buffer) {
  if (!buffer) return nullptr;
  return base64String(BaseBuffer::bytesOf(buffer), BaseBuffer::lengthOf(buffer));
}
