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
#include <type_traits>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseFormatKinds.h"

class BaseString;
class IOPackingRun;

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

  /// @name Binary packing (defined in IOPacking.cpp)
  /// A small format language for structured binary data: bit fields of any
  /// width in either bit order, floating values, base-128 integers, fixed
  /// and zero-terminated texts, and position checks. Directives (a width is
  /// the decimal digits after the letter, in bits; the one character after
  /// the digits is consumed with the directive, so fields are separated by a
  /// space, ">U64 U64"; other characters are skipped):
  ///   <  most significant bits and bytes first from here on
  ///   >  least significant first (the start of every call): ">U64" is little-endian
  ///   Un Sn  an n-bit unsigned / signed field (S sign-extends from bit n - 1)
  ///   Fn     n = 32: a float, n = 64: a double; other widths: nothing
  ///   Gn     n zero bits written, n bits skipped when reading
  ///   P      a 64-bit field of a pointer or 64-bit integer argument
  ///   v V    a signed / unsigned base-128 integer (whole bytes)
  ///   Cn     n / 8 bytes of text, space-padded or cut; read back without
  ///          trailing spaces
  ///   Z      the text's bytes and one zero byte
  ///   ^      back to the start of the stream (setOffset(0))
  ///   $      the position must be the end of the stream
  /// Arguments are taken in order, one per directive that takes one; their
  /// kinds come from their declared types (BaseFormatKinds.h). An argument
  /// whose type does not suit its directive is consumed all the same: pack
  /// writes the field as for 0 (spaces, or the zero byte alone, for a text),
  /// unpack stores nothing. Fields whose widths run past 64 bits hold the
  /// 64 bits of the value and padding (sign bits for S) above them.
  /// @{

  /// Writes the arguments' values by `format`. Integers (U S v V): any
  /// integer type, bool included; floating (F): float, double, long double;
  /// texts (C Z): const char*, std::string_view, std::string, BaseString*,
  /// char16_t* (converted to UTF-8); P: a pointer or a 64-bit integer.
  /// True at the end of the format; false when a write, a `^` or a `$` check
  /// failed, the rest of the format then dropped (what was written stays
  /// written). A partial byte pending at the end is not written. Never throws.
  ///
  /// Example:
  ///   stream->pack(">U64 U64", offset, length);   // two little-endian words
  template <class... Args>
  bool pack(const char* format, const Args&... arguments) {
    return packCall(BaseFormatKinds<std::decay_t<Args>...>::value, format, Core::baseFormatSlot(arguments)...);
  }

  /// Reads values by `format` and stores each through the next pointer, as
  /// its pointee type: integers into bool (0 or 1), 8-, 16-, 32- and 64-bit
  /// integers (cut to their width); F into float, double or long double; C
  /// and Z into BaseString* (a new autoreleased string); P into a 64-bit
  /// integer or void*. True at the end of the format; false at the end of the
  /// data, a failed read, a failed `^` or `$` check, or a base-128 integer of
  /// more than ten groups; values stored before that stay stored. Fixed-size
  /// fields are read fully or not at all. Never throws.
  ///
  /// Example:
  ///   uint64_t count = 0;
  ///   if (!stream->unpack(">U64", &count)) return false;
  template <class... Pointees>
  bool unpack(const char* format, Pointees*... destinations) {
    static_assert(((!std::is_const_v<Pointees>) && ...), "unpack stores through its pointers");
    return unpackCall(BaseFormatKinds<Pointees...>::value, format, static_cast<void*>(destinations)...);
  }

  /// The kind-list cores behind pack and unpack: `kinds` is a zero-terminated
  /// BaseFormatKinds list; pack's arguments are the baseFormatSlot values of
  /// those types, unpack's a void* per pointer. Reached through the
  /// templates, which derive both from the same types.
  bool packCall(const uint8_t* kinds, const char* format, ...);
  bool unpackCall(const uint8_t* kinds, const char* format, ...);

  /// The bit-field primitives (the bit accumulator and bit order below):
  /// write the low `count` bits of `value` (count 0 to 64) / read `count`
  /// bits, sign-extended from bit count - 1 when `isSigned`. Throw
  /// IOException when a byte cannot be written or read.
  void writeBits(uint32_t count, uint64_t value);
  uint64_t readBits(uint32_t count, bool isSigned);
  /// One byte, asked of readBytes until it delivers; IOException when a read
  /// fails.
  uint8_t readByte();
  /// Base-128 integers, 7 bits a byte, lowest group first, bit 7 set on all
  /// but the last. Signed: v >= 0 as 2v, v < 0 as 2|v| + 1, the smallest
  /// 64-bit value as 1 (so -1 is 03, 1 is 02). Whole bytes straight on the
  /// stream, whatever bits are pending. IOException on a failed write or
  /// read, and for more than ten groups (they would not fit 64 bits).
  void writeVarint(uint64_t value, bool isSigned);
  uint64_t readVarint(bool isSigned);
  /// @}

 protected:
  IOAbstract() = default;

  /// The bit accumulator of the bit-level and packing operations; the
  /// byte-level operations above never touch it.
  uint8_t pendingBitCount = 0;  ///< bits held in pendingBits (0 when none)
  uint8_t pendingBits = 0;      ///< the partial byte being assembled or consumed
  bool lsbFirst = false;        ///< least significant bits and bytes first

 private:
  friend class IOPackingRun;  // a run of pack or unpack sets the accumulator up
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
