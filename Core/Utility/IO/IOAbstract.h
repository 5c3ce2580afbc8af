// IOAbstract: the byte-stream interface of Core, the two filters that wrap
// other streams, and IOException, the library's one exception.
//
// Files and byte buffers implement IOAbstract; the serializer and the packing
// operations are written against it and never against a concrete stream.
// IOFilter passes every operation on to an inner stream; IOExceptionFilter
// turns each failure of its inner stream into a thrown IOException, so that a
// reader deep inside a nested structure unwinds to one catch.
//
// Failures: plain streams report by result (false, or a negative number) and
// never throw or log. Only IOExceptionFilter (and the packing operations)
// throw IOException, and whoever uses them catches it.
//
// Threading: streams hold no lock. A stream, or a filter together with its
// inner stream, is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

class BaseString;

/// The base of the library's exceptions: a plain class, not a BaseObject,
/// with no data. Thrown by value, caught by reference.
class ExceptionAbstract {
 public:
  virtual ~ExceptionAbstract() = default;
};

/// A failed stream operation. Carries no message: the stream that threw is
/// known to whoever catches it.
class IOException : public ExceptionAbstract {};

/// A byte stream: read, written, positioned and measured through the seven
/// virtual operations below, which follow BaseObject's in the table of
/// virtual operations. Never instantiated by itself.
///
/// The contract every stream keeps:
///   * readBytes(bytes, length): `length` holds on entry how many bytes the
///     caller wants; the stream copies up to that many from its position,
///     advances the position by the number delivered, stores that number back
///     into `length`, and returns true when at least one byte arrived. Zero
///     bytes (end of data, error, nothing open) returns false.
///   * writeBytes(bytes, length): writes `length` bytes at the position and
///     advances it; true only when all of them were written.
///   * flush(): pushes buffered data to the medium; true on success.
///   * skipBytes(count): moves the position forward by `count` bytes.
///   * offset(): the position from the start; negative reports an error.
///   * setOffset(position): makes `position` the position; true on success.
///   * length(): the number of bytes in the stream; negative reports an error.
class IOAbstract : public BaseObject {
 public:
  static constexpr char className[] = "IOAbstract";

  /// Size of the scratch area of the generic skipBytes, and of its chunks.
  static constexpr uint64_t kSkipChunkSize = 16384;

  /// @name Virtual operations of BaseObject
  /// @{
  LiteralString getClass() override;
  ~IOAbstract() override;
  /// @}

  /// @name Stream operations, in their fixed order after BaseObject's
  /// @{
  virtual bool readBytes(void* bytes, uint64_t& length) = 0;
  virtual bool writeBytes(const void* bytes, uint64_t length) = 0;
  virtual bool flush() = 0;
  /// The generic skip, for streams that cannot seek or choose not to: reads
  /// `count / 16384` chunks of 16384 bytes, then one chunk of the remainder
  /// (none when it is 0), through this stream's own readBytes into a scratch
  /// area on the stack, and throws the bytes away. A chunk is complete only
  /// when all its bytes arrived: a short read is followed by further reads
  /// for the rest. Returns false as soon as a read delivers nothing (the
  /// position then lies after what could be read), true once `count` bytes
  /// are skipped; skipBytes(0) is true without reading.
  virtual bool skipBytes(uint64_t count);
  virtual int64_t offset() = 0;
  virtual bool setOffset(uint64_t position) = 0;
  virtual int64_t length() = 0;
  /// @}

  /// @name Byte-level helpers (not virtual)
  /// @{
  /// Reads exactly `length` bytes, calling readBytes for what is still
  /// missing until all arrived (true) or a read delivers nothing (false; the
  /// bytes read so far are in `bytes`). A length of 0 is true without reading.
  bool readFully(void* bytes, uint64_t length);
  /// writeBytes of the string's UTF-8 bytes without the NUL; a null string
  /// writes zero bytes. Returns the result of writeBytes.
  bool writeString(const BaseString* string);
  /// @}

 protected:
  IOAbstract() = default;

  /// The bit accumulator of the bit-level and packing operations; the
  /// byte-level operations above never touch it.
  uint8_t pendingBitCount = 0;  ///< bits held in pendingBits (0 when none)
  uint8_t pendingBits = 0;      ///< the partial byte being assembled or consumed
  bool lsbFirst = false;        ///< least significant bits and bytes first
};

/// A stream that passes every operation on to an inner stream, which it
/// retains for its whole life. Skipping is not passed on: a filter skips with
/// the generic skipBytes, reading through its own readBytes (and so through
/// the inner stream's), even when the inner stream could seek.
///
/// Destroying a filter releases the inner stream and nothing else: it neither
/// flushes nor closes it. A filter made on a null stream fails every
/// operation (false, or -1).
class IOFilter : public IOAbstract {
 public:
  static constexpr char className[] = "IOFilter";

  /// Retains `innerStream` (null is accepted, see above).
  explicit IOFilter(IOAbstract* innerStream);

  /// The wrapped stream (borrowed).
  [[nodiscard]] IOAbstract* innerStream() const { return inner.get(); }

  /// @name Virtual operations
  /// @{
  LiteralString getClass() override;
  ~IOFilter() override;
  bool readBytes(void* bytes, uint64_t& length) override;
  bool writeBytes(const void* bytes, uint64_t length) override;
  bool flush() override;
  int64_t offset() override;
  bool setOffset(uint64_t position) override;
  int64_t length() override;
  /// @}

 private:
  BaseRef<IOAbstract> inner;
};

/// A filter that throws IOException where its inner stream reports failure:
/// readBytes, writeBytes, flush and setOffset throw when the inner result is
/// false (and otherwise return true); offset and length throw when it is
/// negative (and otherwise return it). Skipping is the generic one, so
/// skipping past the end of the data throws from the read that fails.
class IOExceptionFilter : public IOFilter {
 public:
  static constexpr char className[] = "IOExceptionFilter";

  explicit IOExceptionFilter(IOAbstract* innerStream) : IOFilter(innerStream) {}

  /// @name Virtual operations
  /// @{
  LiteralString getClass() override;
  bool readBytes(void* bytes, uint64_t& length) override;
  bool writeBytes(const void* bytes, uint64_t length) override;
  bool flush() override;
  int64_t offset() override;
  bool setOffset(uint64_t position) override;
  int64_t length() override;
  /// @}
};
