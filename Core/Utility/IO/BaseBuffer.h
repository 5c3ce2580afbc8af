// BaseBuffer: an immutable sequence of bytes, and BaseMutableBuffer, its
// growable variant. Both are streams (IOAbstract.h).
//
// A buffer is read from its own read position; a mutable buffer is written by
// appending at the end, whatever the read position, so one party can fill it
// while another drains it in order. Encoding an object into bytes
// (BaseObject::encodeToBuffer) produces a mutable buffer; the serializer and
// the packing operations work on buffers and files alike.
//
// Invariant of both classes: the byte at index `length` (right after the
// data) is always 0. It is not part of the data, so the bytes of a buffer
// holding text can be used as a C string.
//
// Threading: buffers hold no lock; a buffer is used by one thread at a time.
// An immutable buffer's bytes never change and may be read by several threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "Core/Utility/IO/IOAbstract.h"

class BaseString;

/// The immutable buffer. Its bytes live in the object's own allocation,
/// directly behind it; it never reallocates and frees nothing of its own.
/// Immutable buffers are made only as copies: bufferWithBytes, buffer(string),
/// and the copy operations of either class.
class BaseBuffer : public IOAbstract {
 public:
  static constexpr char className[] = "BaseBuffer";

  /// @name Making immutable buffers (one allocation: the object and length + 1 bytes)
  /// @{
  /// A copy of `length` bytes (null with a length of 0 gives an empty
  /// buffer); autoreleased. Out of memory throws std::bad_alloc.
  [[nodiscard]] static BaseBuffer* bufferWithBytes(const void* bytes, uint64_t length);
  /// A buffer holding the UTF-8 bytes of a string (without its NUL), as the
  /// source text form of a buffer rebuilds it; autoreleased. A null string
  /// gives an empty buffer.
  [[nodiscard]] static BaseBuffer* buffer(const BaseString* string);
  /// @}

  /// @name Reading (null-accepting: a null buffer has no bytes and length 0)
  /// @{
  /// The data, followed by the 0 terminator; valid until the buffer changes
  /// or is destroyed. Null for a null buffer.
  [[nodiscard]] static const uint8_t* bytesOf(const BaseBuffer* buffer) { return buffer ? buffer->bytes : nullptr; }
  /// Number of data bytes, the terminator excluded.
  [[nodiscard]] static uint64_t lengthOf(const BaseBuffer* buffer) { return buffer ? buffer->length_ : 0; }
  /// The read position, 0 <= position <= length.
  [[nodiscard]] static uint64_t positionOf(const BaseBuffer* buffer) { return buffer ? buffer->position : 0; }
  /// @}

  /// @name Virtual operations of BaseObject, in their order
  /// @{
  /// True for another buffer (immutable or mutable alike) with the same
  /// length, hash and bytes.
  bool isEqual(BaseObject* otherObject) override;
  /// The byte-string hash of BaseString::hashBytes over the data (never 0).
  /// An immutable buffer computes it once; a mutable one on every call.
  uint32_t hash() override;
  /// "BaseBuffer", for the mutable variant too.
  LiteralString getClass() override;
  /// A new autoreleased immutable buffer with the same bytes.
  BaseObject* copy(uint32_t mode) override;
  /// The buffer's text in an encode format, annotated as the format asks
  /// (the count is the length in bytes); autoreleased, null for codes 6
  /// and 7. With EncodeDataBase64 the Base64 text of the bytes as a string
  /// of the format. Otherwise: description "BUFFER ( 61 62 )" with a line
  /// break and two spaces before every 16th byte from the first; JSON, Lua
  /// and text the bytes as a string; plist "<data>base64</data>"; source
  /// BaseBuffer::buffer("..."_S).
  BaseString* textForFormat(BaseEncodeFormat format) override;
  /// Itself (no new reference).
  BaseObject* immutableCopy() override;
  /// A new autoreleased BaseMutableBuffer with the same bytes.
  BaseObject* mutableCopy() override;
  /// Writes the data as it is (`format` is ignored) to the file at `path`, a
  /// UTF-8 path used unconverted, created or truncated. True when the file
  /// was opened and every byte written and closed without error; false for a
  /// null path or a file that cannot be opened.
  bool writeToFile(BaseString* path, BaseEncodeFormat format) override;
  ~BaseBuffer() override;
  /// @}

  /// @name Stream operations
  /// @{
  /// Delivers min(requested, length - position) bytes from the position and
  /// advances it; false when that is 0 (asking for 0 bytes included).
  bool readBytes(void* destination, uint64_t& count) override;
  /// An immutable buffer cannot be written: false, nothing changes.
  bool writeBytes(const void* source, uint64_t count) override;
  /// Nothing to flush: true.
  bool flush() override;
  /// The read position.
  int64_t offset() override;
  /// False (position kept) when `newPosition` exceeds the length.
  bool setOffset(uint64_t newPosition) override;
  /// The number of data bytes.
  int64_t length() override;
  /// @}

 protected:
  BaseBuffer(uint8_t* storage, uint64_t dataLength) : bytes(storage), length_(dataLength) {}

  /// A zero-filled immutable buffer of `dataLength` bytes for the caller to
  /// fill before anyone else sees it; autoreleased.
  [[nodiscard]] static BaseBuffer* makeImmutable(uint64_t dataLength);
  /// A new autoreleased immutable copy of this buffer's data.
  [[nodiscard]] BaseBuffer* immutableCopyOfData() const;

  uint8_t* bytes = nullptr;           ///< the data and its terminator
  uint64_t length_ = 0;               ///< data bytes, terminator excluded
  uint64_t position = 0;              ///< read position, at most length_
  std::atomic<uint32_t> hashValue{0}; ///< immutable buffers: 0 until hash() ran
};

/// The growable buffer. Its storage is allocated with the C allocator and
/// owned by the buffer; `capacity` (the storage size) is at least length + 1.
///
/// Growth (every append): when length + count + 1 exceeds the capacity, the
/// new capacity is the largest of that, twice the capacity, and 256. So 300
/// bytes appended to a new buffer grow it to 512, 1000 bytes to 1001.
/// setLength grows to the exact size instead, and setLength(0) resets the
/// storage to 256 bytes; nothing else shrinks it.
///
/// Allocation failures (and sizes that cannot be represented) are logged at
/// Error level and reported by result; the data already held is kept.
///
/// Construct with `new` (owned) or `new(AUTORELEASE)` (autoreleased).
class BaseMutableBuffer : public BaseBuffer {
 public:
  /// Capacity of a new empty buffer, and after setLength(0).
  static constexpr uint64_t kDefaultCapacity = 256;

  /// @name Construction
  /// @{
  /// Empty, capacity 256.
  BaseMutableBuffer();
  /// Empty, with room for `dataCapacity` bytes: capacity dataCapacity + 1.
  explicit BaseMutableBuffer(uint64_t dataCapacity);
  /// A copy of `count` bytes, capacity count + 1.
  BaseMutableBuffer(const void* source, uint64_t count);
  /// @}

  /// Storage size in bytes, the terminator's byte included (0 for null, and
  /// after an allocation failure left the buffer without storage).
  [[nodiscard]] static uint64_t capacityOf(const BaseMutableBuffer* buffer) { return buffer ? buffer->capacity : 0; }
  /// The data for writing in place, valid until the next change of length or
  /// capacity. To fill n bytes in place, call setLength(n) first (it
  /// zero-fills what it adds), then write at most n bytes here.
  [[nodiscard]] uint8_t* mutableBytes() { return bytes; }

  /// @name Changing (each keeps the terminator and leaves the read position)
  /// @{
  /// Appends a copy of `count` bytes (which may lie inside this buffer).
  /// False, with nothing changed, when the storage cannot grow or `source`
  /// is null while `count` is not 0.
  bool appendBytes(const void* source, uint64_t count);
  /// Appends a string's UTF-8 bytes without its NUL; a null string appends
  /// nothing (true).
  bool appendString(const BaseString* string);
  /// Appends a zero-terminated text without its terminator; null appends nothing.
  bool appendCString(const char* text);
  /// Makes sure the storage holds at least `needed` bytes, by the growth rule
  /// above. False when it cannot (logs "unable to reallocate memory"); the
  /// buffer is then unchanged.
  bool Grow(uint64_t needed);
  /// Sets the length. Growing reallocates to exactly newLength + 1 when the
  /// storage is too small and zero-fills everything from the old length to
  /// the end of the storage; shrinking writes the terminator at newLength;
  /// 0 also resets the storage to a fresh zeroed block of 256 bytes (the same
  /// block stays when the capacity already is 256). The read position is
  /// lowered to the new length when it lay beyond it. False when the storage
  /// cannot grow (logged; nothing changes).
  bool setLength(uint64_t newLength);
  /// @}

  /// @name Virtual operations of BaseObject, in their order
  /// @{
  /// Computed on every call, as the bytes may change.
  uint32_t hash() override;
  /// A new autoreleased BaseMutableBuffer with the same bytes.
  BaseObject* copy(uint32_t mode) override;
  /// A new autoreleased immutable BaseBuffer with the same bytes.
  BaseObject* immutableCopy() override;
  /// Itself.
  BaseObject* mutableCopy() override;
  ~BaseMutableBuffer() override;
  /// @}

  /// Appends at the end of the data whatever the read position (appendBytes);
  /// the position stays. False only when the storage cannot grow.
  bool writeBytes(const void* source, uint64_t count) override;

 private:
  /// Allocates `newCapacity` zeroed bytes as the storage of an empty buffer.
  /// On failure the buffer has no storage (capacity 0), logs "unable to
  /// allocate memory", and returns false.
  bool initialize(uint64_t newCapacity);
  /// Reallocates the storage to exactly `newCapacity` bytes, keeping the data.
  bool reallocateTo(uint64_t newCapacity, const char* function);

  uint64_t capacity = 0;  ///< storage size, at least length_ + 1 while storage exists
};
