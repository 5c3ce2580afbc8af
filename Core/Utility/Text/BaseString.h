// BaseString: the immutable text object of Core, and BaseMutableString, its
// growable variant.
//
// Text is UTF-8 bytes with a byte count and a terminating NUL. Code points are
// decoded only where an operation needs them (lowercasing, UTF-16 for wide
// system interfaces); the decoder repairs bad UTF-8 and logs each defect.
// String literals become shared string objects through a process-wide table
// keyed by the literal's address, so passing a literal costs no allocation
// after its first use. Formatting (stringWithFormat, appendFormat, setFormat)
// lives in BaseFormat.h.
//
// Conventions of this header:
//   * Operations that accept a null string, or that take the string as their
//     first argument, are static members: BaseString::length(s) is 0 for null.
//   * A `length` argument of type int64_t below 0 means "up to the first NUL":
//     it counts as (bytes before the NUL) + 1 + length, so -1 is the whole
//     NUL-terminated text and -2 drops its last byte (never below 0).
//   * "autoreleased" results live until the innermost pool closes; "itself"
//     means the argument is returned as it is, with no new reference.
//
// Threading: immutable strings may be read from any thread. Mutable strings
// are not synchronised. The literal table is guarded by its reader-writer
// spin lock (see literalTableLock).
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Core/Utility/Object/BaseLocks.h"
#include "Core/Utility/Object/BaseObject.h"

class BaseArray;
class BaseMutableString;
class BaseTextWriter;
template <class T>
class BaseTypedArray;

class BaseString : public BaseObject {
 public:
  static constexpr char className[] = "BaseString";

  /// Where `bytes` points.
  enum Storage : uint8_t {
    LiteralStorage = 0,  ///< a static text of the program, never copied
    InlineStorage = 1,   ///< behind the fields, in the object's own allocation
    HeapStorage = 2,     ///< a separate buffer owned by the string
  };

  /// @name Making strings
  /// @{
  /// A new string holding a copy of the bytes, fields and text in one
  /// allocation; autoreleased. Null for a null pointer; length 0 gives the
  /// shared empty literal (always the same object).
  [[nodiscard]] static BaseString* stringWithBytes(const void* bytes, int64_t length);
  /// The same string as stringWithBytes(bytes, length) for `length` bytes,
  /// but owned: the caller releases it (a reader that hands the string
  /// straight to a collection so skips the pool). Length 0 gives the shared
  /// empty literal, retained.
  [[nodiscard]] static BaseString* newStringWithBytes(const char* bytes, uint64_t length);
  /// The shared string for a static text (keyed by its address, not its
  /// content); made on the first call for that address and kept by the
  /// literal table for the life of the process. Not autoreleased: the caller
  /// holds no reference and must not release it without a matching retain.
  /// After the first call it is a table lookup under a read lock, with no
  /// allocation. `text` must live as long as the process. Null gives null.
  [[nodiscard]] static BaseString* stringWithLiteral(const char* text);
  /// A new string converted from UTF-16; autoreleased. A negative count means
  /// up to the first 0 unit. A high surrogate that is not followed by a low
  /// one ends the conversion there (the text before it is the result); a
  /// lone low surrogate is encoded as it is. Null gives null.
  [[nodiscard]] static BaseString* stringWithUTF16(const char16_t* units, int64_t count);
  /// A new string that takes over `text`, a buffer from std::malloc holding
  /// `textLength` bytes and a NUL after them (HeapStorage: freed with the
  /// string); autoreleased. For long texts built elsewhere, which need no
  /// second copy. Length 0 gives the shared empty literal and frees `text`.
  [[nodiscard]] static BaseString* stringAdoptingBuffer(char* text, uint64_t textLength);
  /// A new string holding a copy of the view's bytes (a view need not end in
  /// a NUL; the copy does); autoreleased. An empty view gives the shared
  /// empty literal; never null.
  ///
  /// Example:
  ///   BaseString* name = BaseString::stringWithView(std::string_view(line).substr(0, colon));
  [[nodiscard]] static BaseString* stringWithView(std::string_view text) {
    return stringWithBytes(text.empty() ? "" : text.data(), static_cast<int64_t>(text.size()));
  }
  /// @}

  /// @name Reading
  /// @{
  /// Number of bytes without the NUL; 0 for null.
  static uint64_t length(const BaseString* string) { return string ? string->byteCount : 0; }
  /// The text as a view of the string's own bytes, without the NUL; empty
  /// for null. Valid while the string lives (and, for a mutable string,
  /// until it next changes).
  ///
  /// Example:
  ///   if (BaseString::view(name) == "FSX") ...
  static std::string_view view(const BaseString* string) {
    return string ? std::string_view(string->bytes, string->byteCount) : std::string_view();
  }
  /// The byte at `index`, or a pointer to it; a negative index counts from the
  /// end (-1 is the last byte). No bounds check in release builds: the index
  /// must lie within the text (the NUL at `length` included); debug builds
  /// assert it.
  static uint8_t byteAt(const BaseString* string, int64_t index) {
    return static_cast<uint8_t>(*bytesAt(string, index));
  }
  static const char* bytesAt(const BaseString* string, int64_t index) {
    const int64_t position = index < 0 ? static_cast<int64_t>(string->byteCount) + index : index;
    assert(position >= 0 && static_cast<uint64_t>(position) <= string->byteCount &&
           "BaseString::bytesAt: index outside the text");
    return string->bytes + position;
  }
  /// True when `prefix` is not longer than the string and equals its first
  /// bytes. Neither may be null.
  static bool hasPrefix(const BaseString* string, const BaseString* prefix);
  static bool hasPrefix(const BaseString* string, const char* prefix);
  /// Non-empty, first byte an ASCII letter or '_', the others ASCII letters,
  /// digits or '_'.
  static bool isIdentifier(const BaseString* string);
  /// The text read as a decimal int (scanf "%d": leading space and a sign
  /// allowed, anything may follow); `defaultValue` when no number is found.
  static int32_t intValue(const BaseString* string, int32_t defaultValue);
  /// The text read as a number with an optional unit suffix ("12.5",
  /// " 12 kg", "3_km" is 3000), as Core::parseQuantity reads it
  /// (Values/BaseUnits.h, where the body is): the value in the base unit of
  /// the unit's quantity. `defaultValue` when the text is not such a number
  /// ("1.5km", "1.5 parsecs"), or when `quantity` (the expected physical
  /// quantity, 0 for any) is not 0 and the text names a unit of another one.
  /// Independent of the process locale.
  static double doubleValue(const BaseString* string, double defaultValue, uint8_t quantity);
  /// Decodes one UTF-8 sequence at `*position` and advances it. Bad UTF-8 is
  /// repaired, not rejected: every defect gives U+FFFD and a warning
  /// ("Invalid UTF-8 string", overlong forms, surrogates, values above
  /// U+10FFFF, U+FFFE and U+FFFF), and decoding can go on from the new
  /// position (after a stray continuation byte, or at the byte that broke a
  /// sequence). The position must be at most `length`; at `length` the NUL
  /// decodes as 0.
  static uint32_t getNextUTF8Code(const BaseString* string, uint64_t* position);
  /// Itself when the text has no ASCII capital and no byte above 127; else a
  /// new autoreleased string with each code point up to U+FFFF mapped by the
  /// C library's towlower (so the current locale decides beyond ASCII), bad
  /// UTF-8 repaired, and the text cut at an embedded NUL.
  [[nodiscard]] static BaseString* lowercaseString(BaseString* string);
  /// The hash of a raw byte range, equal to the hash of a string with these
  /// bytes (see hash()). Looks at no more than about 32 bytes.
  static uint32_t hashBytes(const void* bytes, int64_t length);
  /// Position of the first occurrence of `targetLength` bytes at or after
  /// `from`, or -1. A plain byte search; an empty target is found at `from`.
  static int64_t findBytes(const BaseString* string, uint64_t from, const char* target, uint64_t targetLength);
  /// @}

  /// @name Combining and replacing (results autoreleased unless "itself")
  /// @{
  /// Itself when from is 0 and to >= length; else the bytes from `from` up to
  /// the larger of from and to, both first clamped to length.
  [[nodiscard]] static BaseString* substring(BaseString* string, uint64_t from, uint64_t to);
  /// A new string with the bytes of a then b (a null string counts as empty).
  [[nodiscard]] static BaseString* stringByAppendingString(const BaseString* a, const BaseString* b);
  /// A new string with every non-overlapping occurrence of `target` (found
  /// left to right) replaced. Null for a null string; an empty target
  /// replaces nothing.
  [[nodiscard]] static BaseString* stringByReplacingOccurrences(const BaseString* string, const char* target,
                                                  const char* replacement);
  /// A new string with every byte `from` changed to `to` (for instance
  /// backslashes of operating-system paths to '/').
  [[nodiscard]] static BaseString* stringByReplacingByte(const BaseString* string, char from, char to);
  /// The pieces between occurrences of `separator` (scanning left to right,
  /// no overlaps), at most `maxParts` of them, the last holding the rest of
  /// the text; 0xFFFFFFFF means no limit. A null or empty separator, an empty
  /// string, or a separator that does not occur give one piece: the string
  /// itself. A new autoreleased array; null for a null string.
  [[nodiscard]] static BaseTypedArray<BaseString>* componentsSeparatedByString(BaseString* string,
                                                                               const char* separator,
                                                                 uint32_t maxParts);
  /// `prefix`, then the bare text (encodeToString with EncodeText) of each
  /// element of `array` with `separator` between them, then `suffix`; a new
  /// autoreleased string. The texts are NUL-terminated; null counts as
  /// empty, and a null array gives prefix and suffix alone. Takes the
  /// array's lock while it reads the elements.
  [[nodiscard]] static BaseString* componentsJoinedByString(BaseArray* array, const char* separator, const char* prefix,
                                              const char* suffix);
  /// @}

  /// @name Paths
  /// Generic paths with '/' separators. A text of exactly three bytes whose
  /// second byte is ':' and last is '/' ("C:/") is a drive root.
  /// @{
  /// The text after the last '/' (itself when there is none). Unless
  /// `keepExtension`, the extension is then removed as by
  /// stringByDeletingPathExtension.
  [[nodiscard]] static BaseString* lastPathComponent(BaseString* string, bool keepExtension);
  /// The text after the last '.'; empty when there is no '.', when that '.'
  /// is the first byte or follows a '/', or when a '/' comes after it
  /// ("a.tar.gz" -> "gz"; ".profile", "dir.x/file" -> "").
  [[nodiscard]] static BaseString* pathExtension(BaseString* string);
  /// The text before the '.' that pathExtension uses; itself when there is
  /// no extension by the rules above.
  [[nodiscard]] static BaseString* stringByDeletingPathExtension(BaseString* string);
  /// Without its final '/', except for "/" alone and drive roots; itself when
  /// nothing is removed.
  [[nodiscard]] static BaseString* stringByRemovingTrailingSlash(BaseString* string);
  /// The text before the last '/' after a trailing '/' is removed; empty when
  /// there is no '/' ("a/b/" -> "a", "/a" -> ""); a drive root gives its
  /// drive ("C:/" -> "C:").
  [[nodiscard]] static BaseString* stringByDeletingLastPathComponent(BaseString* string);
  /// The rest after a non-empty `prefix` the string starts with; itself when
  /// it does not start with it.
  [[nodiscard]] static BaseString* stringByRemovingPrefix(BaseString* string, const char* prefix);
  /// The string with `component` appended as by
  /// BaseMutableString::appendPathComponent, as a new immutable string.
  [[nodiscard]] static BaseString* stringByAppendingPathComponent(const BaseString* string,
                                                                  const BaseString* component);
  /// @}

  /// The lock word of the literal table, which also guards the other
  /// read-mostly caches keyed by strings. Made with the table on first use.
  static BaseReadWriteSpinLock& literalTableLock();

  /// Where this string's bytes live (tests and diagnostics).
  static Storage storageOf(const BaseString* string) { return string->storage; }

  /// @name Virtual operations, in the order of BaseObject
  /// @{
  /// True only for another BaseString or BaseMutableString (exact classes)
  /// with the same length, hash and bytes up to the first NUL.
  bool isEqual(BaseObject* otherObject) override;
  /// Another string: unsigned byte order up to the NUL; any other object: the
  /// BaseObject rule.
  BaseComparisonResult compare(BaseObject* other) override;
  /// h = length; for bytes 0, step, 2*step... (step = length / 32 + 1):
  /// h ^= (h << 5) + (h >> 2) + byte; 0 becomes 1. Computed once and kept.
  uint32_t hash() override;
  /// "BaseString", for the mutable variant too.
  LiteralString getClass() override;
  /// Itself, retained and autoreleased.
  [[nodiscard]] BaseObject* copy(uint32_t mode) override;
  /// The string's text in an encode format (BaseTextWriter::writeString),
  /// annotated as the format asks; autoreleased. Null for codes 6 and 7.
  [[nodiscard]] BaseString* textForFormat(BaseEncodeFormat format) override;
  bool isMutable() override;
  /// Itself (no new reference).
  [[nodiscard]] BaseObject* immutableCopy() override;
  /// A new autoreleased BaseMutableString with the same bytes.
  [[nodiscard]] BaseObject* mutableCopy() override;
  ~BaseString() override;
  /// @}

  /// NUL-terminated UTF-16 of the text, owned by the string and kept until it
  /// is destroyed: made on the first call (decoded as getNextUTF8Code does,
  /// with its warnings; U+FFFD for each defect; cut at an embedded NUL).
  /// Threading: any thread may call it on an immutable string; concurrent
  /// first calls agree on one copy.
  virtual const char16_t* getUTF16() const;

  /// Appends the text of textForFormat, without annotation, to `writer`.
  void writeText(BaseTextWriter& writer, BaseEncodeFormat format) const;

 protected:
  BaseString(char* textBytes, uint64_t textLength, Storage textStorage)
      : bytes(textBytes), byteCount(textLength), storage(textStorage) {}

  /// Hash of the current bytes, without the cache.
  uint32_t computeHash() const { return hashBytes(bytes, static_cast<int64_t>(byteCount)); }

  mutable std::atomic<char16_t*> utf16Cache{nullptr};  ///< owned (std::malloc), or null until getUTF16
  char* bytes = nullptr;                       ///< the text, always followed by a NUL
  uint64_t byteCount = 0;                      ///< bytes of text, NUL excluded
  std::atomic<uint32_t> hashCache{0};          ///< 0 until hash() ran on an immutable string
  Storage storage = LiteralStorage;

 private:
  friend class BaseMutableString;

  /// A zero-filled string of `textLength` bytes with InlineStorage, for the
  /// caller to fill before anyone else sees it; autoreleased.
  [[nodiscard]] static BaseString* makeInline(uint64_t textLength);
  /// The shared empty string.
  [[nodiscard]] static BaseString* emptyString();
};

/// A growable string. It always uses HeapStorage: a buffer of `capacity`
/// bytes, NUL included, with length + 1 <= capacity. Its hash is computed on
/// every call and its UTF-16 copy remade on every request.
///
/// Growth rule (every operation that lengthens it): when the new length and
/// the NUL no longer fit, the candidate size is max(new length + 1, 16); if
/// that is less than one and a half times the old capacity, the capacity
/// doubles instead. Capacity never shrinks. So 60 bytes in 65 plus 10 grow
/// to 130, and an empty string of 65 given 200 bytes grows to 201.
///
/// Construct with `new` (owned) or `new(AUTORELEASE)` (autoreleased).
class BaseMutableString : public BaseString {
 public:
  static constexpr uint64_t kDefaultCapacity = 65;  ///< 64 bytes of text and the NUL

  /// Empty, with a buffer of kDefaultCapacity.
  BaseMutableString();
  /// Empty, with room for `textCapacity` bytes (buffer textCapacity + 1).
  explicit BaseMutableString(uint64_t textCapacity);
  /// A copy of the bytes (buffer length + 1). A null pointer gives an empty
  /// string.
  BaseMutableString(const void* textBytes, int64_t textLength);
  /// A copy of another string's bytes; empty for null.
  explicit BaseMutableString(const BaseString* other);

  /// @name Changing (each keeps the NUL after the text; growth as above)
  /// @{
  static void appendByte(BaseMutableString* string, uint8_t byte);
  /// Safe when `bytes` points into the string itself.
  static void appendBytes(BaseMutableString* string, const void* bytes, int64_t length);
  /// Appends the view's bytes; safe when they lie in the string itself.
  static void appendView(BaseMutableString* string, std::string_view text) {
    appendBytes(string, text.data(), static_cast<int64_t>(text.size()));
  }
  /// Appends the bytes of the object's immutableCopy when that is a string,
  /// nothing otherwise. Appending a string to itself is safe.
  static void appendString(BaseMutableString* string, BaseObject* object);
  /// One byte below 128, else the code point's UTF-8 sequence. Values above
  /// U+10FFFF have none and append U+FFFD.
  static void appendCodePoint(BaseMutableString* string, uint32_t codePoint);
  /// Appends `component` so that exactly one '/' separates it from a
  /// non-empty text: a component starting with '/' drops a trailing '/' of
  /// the text, otherwise a '/' is added unless the text ends with one. An
  /// empty text just receives it. A null component counts as empty.
  static void appendPathComponent(BaseMutableString* string, const BaseString* component);
  /// Replaces the content (bytes may point into the string itself).
  static void setBytes(BaseMutableString* string, const void* bytes, int64_t length);
  /// Sets the length to n (growing if needed), writes the NUL at n and
  /// returns the buffer for the caller to fill; bytes added are undefined.
  static char* setLength(BaseMutableString* string, uint64_t n);
  /// Grows to n, filling the new bytes with `fill`, or cuts to n.
  static void setLengthWithFill(BaseMutableString* string, uint64_t n, uint8_t fill);
  /// Removes the last n bytes, or all when n exceeds the length.
  static void deleteLastBytes(BaseMutableString* string, uint64_t n);
  /// @}

  /// Size of the buffer in bytes, NUL included.
  static uint64_t capacityOf(const BaseMutableString* string) { return string->capacity; }

  /// @name Virtual operations, in the order of BaseObject
  /// @{
  /// Computed on every call; not kept, since the text may change.
  uint32_t hash() override;
  /// A new autoreleased BaseMutableString with the same bytes.
  [[nodiscard]] BaseObject* copy(uint32_t mode) override;
  bool isMutable() override;
  /// A new autoreleased BaseString with the same bytes.
  [[nodiscard]] BaseObject* immutableCopy() override;
  /// Itself.
  [[nodiscard]] BaseObject* mutableCopy() override;
  ~BaseMutableString() override;
  /// Frees the previous copy and makes a new one on every call (the text may
  /// have changed); valid until the next call or the string's destruction.
  const char16_t* getUTF16() const override;
  /// @}

 private:
  /// Makes room for `newLength` bytes and the NUL by the growth rule.
  void reserveFor(uint64_t newLength);
  /// Replaces the UTF-16 copy with `units` (which may be null).
  void replaceUTF16Cache(char16_t* units) const;

  uint64_t capacity = 0;  ///< buffer size, NUL included
};

namespace Core::base_detail {
/// memcpy, with the short copies that texts are made of (a key, a number,
/// a separator, a word between directives) done in line with at most two
/// loads and two stores.
inline void copyShortBytes(char* to, const char* from, size_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + length - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else if (length < 4) {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, length);
  }
}


/// What went wrong in one UTF-8 sequence, if anything.
enum class UTF8Defect : uint8_t {
  None,
  Invalid,    ///< a stray continuation byte, or a sequence broken off
  Overlong,   ///< a value encoded in more bytes than it needs
  Surrogate,  ///< U+D800 to U+DFFF
  TooHigh,    ///< above U+10FFFF
  Reserved,   ///< U+FFFE or U+FFFF
};

/// One decoded sequence: the code point (U+FFFD for a defect), the defect,
/// the value as decoded (what the warning names) and the sequence's length.
struct UTF8Decoded {
  uint32_t codePoint;
  UTF8Defect defect;
  uint64_t value;
  uint64_t sequenceLength;
};

/// The decoder behind getNextUTF8Code and getUTF16, without the warnings:
/// decodes at bytes + *position (the text must end with a NUL) and advances
/// *position as getNextUTF8Code does.
UTF8Decoded decodeUTF8(const char* bytes, uint64_t* position);

/// Writes the UTF-8 form of `value` (at most U+10FFFF: 1 to 4 bytes) at
/// `out` and returns its byte count.
int encodeUTF8(uint32_t value, char* out);

}  // namespace Core::base_detail
