// BaseEncoding: the text forms of every object (description, JSON, Lua, XML
// property list, bare text, source expression), the format word that picks
// one, and the writer that the classes build their texts with.
//
// encodeToString is the entry point; the format engine's %@ and %s of an
// object (through Text/BaseObjectText.h) and toString go through it. Each
// class declares its own text (textForFormat, and a non-virtual writeText
// that appends the same text to a BaseTextWriter); the bodies of Core's
// value classes are in BaseEncodingValues.cpp. This unit holds what the
// classes share: string literals per format, number spelling, the
// collection layout (compact, single-line, or multi-line by the
// 61-character rule), annotations, and the fast path. When the format word asks for no annotation, strings, numbers,
// null, arrays and dictionaries are written straight into one buffer with no
// string per item; every other object, and every annotated text, goes
// through textForFormat. Both roads give the same bytes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Text/BaseString.h"

class BaseLockableCollection;

namespace Core {

/// The format words (BaseEncodeFormat, Object/BaseEncodeFormat.h): the low
/// three bits pick the format, the other bits are flags. Codes 6 and 7 are no
/// format: every object's text in them is null.
inline constexpr BaseEncodeFormat EncodeDescription = BaseEncodeFormat::fromBits(0);  ///< human-readable description
inline constexpr BaseEncodeFormat EncodeJSON = BaseEncodeFormat::fromBits(1);
inline constexpr BaseEncodeFormat EncodeLua = BaseEncodeFormat::fromBits(2);    ///< Lua table constructor
/// XML property list body (encode() adds prologue and epilogue)
inline constexpr BaseEncodeFormat EncodePlist = BaseEncodeFormat::fromBits(3);
inline constexpr BaseEncodeFormat EncodeText = BaseEncodeFormat::fromBits(4);   ///< bare text: strings unquoted
/// a C++ expression that rebuilds the object (IO/BaseEncodingSource.h)
inline constexpr BaseEncodeFormat EncodeSource = BaseEncodeFormat::fromBits(5);
inline constexpr BaseEncodeFormat EncodeFormatMask = BaseEncodeFormat::fromBits(7);

inline constexpr BaseEncodeFormat EncodeShowClass = BaseEncodeFormat::fromBits(0x8);    ///< annotation: class name
inline constexpr BaseEncodeFormat EncodeShowAddress = BaseEncodeFormat::fromBits(0x10);  ///< annotation: address
/// annotation: entry count of collections and buffers
inline constexpr BaseEncodeFormat EncodeShowCount = BaseEncodeFormat::fromBits(0x20);
inline constexpr BaseEncodeFormat EncodeShowHash = BaseEncodeFormat::fromBits(0x40);  ///< annotation: hash
/// encode() only: the binary serializer stream
inline constexpr BaseEncodeFormat EncodeBinary = BaseEncodeFormat::fromBits(0x80);
/// no spaces around separators, no line breaks
inline constexpr BaseEncodeFormat EncodeCompact = BaseEncodeFormat::fromBits(0x100);
/// dictionary entries sorted by their text
inline constexpr BaseEncodeFormat EncodeSortKeys = BaseEncodeFormat::fromBits(0x200);
/// annotation: "M" for a collection that owns a lock
inline constexpr BaseEncodeFormat EncodeShowLock = BaseEncodeFormat::fromBits(0x400);
inline constexpr BaseEncodeFormat EncodeShowRetainCount =
    BaseEncodeFormat::fromBits(0x800);  ///< annotation: reference count
/// every object but arrays as an in-process reference string
inline constexpr BaseEncodeFormat EncodeByReference = BaseEncodeFormat::fromBits(0x1000);
/// JSON only: comments, Infinity/NaN, bare keys, quantity suffixes
inline constexpr BaseEncodeFormat EncodeExtended = BaseEncodeFormat::fromBits(0x2000);
/// byte buffers as their Base64 text
inline constexpr BaseEncodeFormat EncodeDataBase64 = BaseEncodeFormat::fromBits(0x4000);

/// The flags that ask for an annotation in front of a text.
inline constexpr BaseEncodeFormat kEncodeAnnotationFlags =
    EncodeShowClass | EncodeShowAddress | EncodeShowCount | EncodeShowHash | EncodeShowLock | EncodeShowRetainCount;

/// The format code of a format word (the word of its low three bits).
constexpr BaseEncodeFormat encodeFormatCode(BaseEncodeFormat format) { return format & EncodeFormatMask; }
/// True for codes 0 to 5.
constexpr bool isEncodeFormat(BaseEncodeFormat format) { return encodeFormatCode(format) <= EncodeSource; }

/// @name Entry points
/// A thread calling these has an open BaseAutoreleasePool. Any thread may
/// encode any object: collections hold their own lock while they are
/// traversed (outer before inner; the locks are recursive, so a thread that
/// already holds one may encode that collection).
/// @{
/// The text of `object` in `format`, autoreleased. Null for a null object
/// and for format codes 6 and 7; for codes 0 to 5 a non-null object always
/// has a text (a class without one falls back to its encodingReplacement,
/// then to "Unknown object of class ... at ..."). With EncodeByReference an
/// object other than an array becomes the string ESC "OBJ(address)" and is
/// retained once: whoever reads the text back takes over that reference.
/// Cost: one pass over the object graph and one allocation for the result
/// when no annotation is asked for.
[[nodiscard]] BaseString* encodeToString(BaseObject* object, BaseEncodeFormat format);
/// encodeToString(object, EncodeLua): the object model's text of an object.
[[nodiscard]] BaseString* toString(BaseObject* object);
/// @}

/// @name Fixed texts of the formats
/// @{
/// The null word of a format code: "NULL", "null", "nil", "<BaseNull/>",
/// "null", "BASE_NULL" (empty for codes 6 and 7).
std::string_view encodeNullWord(BaseEncodeFormat format);

}  // namespace Core

/// Open, close and separators of a collection in one format.
struct BaseCollectionSyntax {
  std::string_view open;
  std::string_view close;
  std::string_view itemSeparator;
  std::string_view keySeparator;  ///< dictionaries only

  static const BaseCollectionSyntax& dictionary(BaseEncodeFormat format);
  static const BaseCollectionSyntax& array(BaseEncodeFormat format);
};
/// @}

namespace Core::base_detail {
/// Bytes that a quoted literal (JSON, Lua, source) escapes: the controls,
/// the double quote and the backslash.
struct EscapeTable {
  bool escaped[256] = {};
  constexpr EscapeTable() {
    for (int byte = 0; byte < 32; ++byte) escaped[byte] = true;
    escaped[static_cast<int>('"')] = true;
    escaped[static_cast<int>('\\')] = true;
  }
};
inline constexpr EscapeTable kQuotedEscapes;
}  // namespace Core::base_detail

/// A growable byte buffer that texts are written into: 1 KB on the stack,
/// then the heap, doubling. It writes the shared pieces of every format; the
/// classes' writeText functions add their own. Not thread-safe: one writer
/// belongs to one encoding call.
class BaseTextWriter {
 public:
  BaseTextWriter() = default;
  ~BaseTextWriter() {
    if (buffer != inlineBuffer) std::free(buffer);
  }
  BaseTextWriter(const BaseTextWriter&) = delete;
  BaseTextWriter& operator=(const BaseTextWriter&) = delete;

  /// @name Raw bytes
  /// @{
  void append(const char* bytes, size_t length) {
    if (length > capacity - used) grow(length);
    copyBytes(buffer + used, bytes, length);
    used += length;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(char byte) {
    if (used == capacity) grow(1);
    buffer[used++] = byte;
  }
  /// Appends a string's bytes (nothing for null).
  void append(const BaseString* string);
  /// Room for `length` more bytes: returns where they go; commit() then
  /// says how many were written. The pointer is valid until the next append.
  char* reserve(size_t length) {
    if (length > capacity - used) grow(length);
    return buffer + used;
  }
  void commit(size_t length) { used += length; }
  size_t size() const { return used; }
  const char* data() const { return buffer; }
  /// Drops everything from `length` on.
  void truncate(size_t length) { used = length < used ? length : used; }
  /// The bytes written so far as a new autoreleased string. Closes the
  /// writer's scratch pool first, so the string goes to the pool that was
  /// innermost when the writer was made.
  [[nodiscard]] BaseString* makeString();
  /// @}

  /// @name Pieces of the formats
  /// @{
  /// The text of a string's bytes in `format` (the low three bits):
  ///   description  the bytes between double quotes, nothing escaped
  ///   JSON, Lua    a double-quoted literal; backslash, double quote, 8, 9,
  ///                10 and 13 get their backslash escapes, other bytes below
  ///                32 "\u00XX" (JSON) or "\DDD" (Lua); all other bytes,
  ///                UTF-8 sequences included, are copied
  ///   plist        "<string>...</string>" with & < > as entities and line
  ///                feed and carriage return as &#10; and &#13;
  ///   text         the bytes themselves
  ///   source       the C++ literal followed by _S; bytes below 32 as
  ///                "\xXX", a literal split after such an escape when a hex
  ///                digit follows (C++ hex escapes take every digit)
  void writeString(const char* bytes, size_t length, BaseEncodeFormat format);
  /// The double-quoted, escaped literal of JSON, Lua or source (code 1, 2
  /// or 5), without the source suffix. A text without anything to escape
  /// (most keys) is copied in line.
  void writeQuoted(const char* bytes, size_t length, BaseEncodeFormat format) {
    if (Core::encodeFormatCode(format) != Core::EncodeSource) {
      char* out = reserve(length + 2);
      size_t i = 0;
      while (i < length && !Core::base_detail::kQuotedEscapes.escaped[static_cast<unsigned char>(bytes[i])]) {
        out[i + 1] = bytes[i];
        ++i;
      }
      if (i == length) {
        out[0] = '"';
        out[length + 1] = '"';
        commit(length + 2);
        return;
      }
    }
    writeQuotedWithEscapes(bytes, length, format);
  }
  /// The bytes with & < > written as &amp; &lt; &gt;, and LF and CR as
  /// &#10; and &#13; (property-list text: a raw line feed would take the
  /// indentation of a multi-line layout into the value, and XML reads a raw
  /// CR as LF).
  void writeMarkupEscaped(const char* bytes, size_t length);
  /// printf's "%.15g" of `value` (the same bytes, "inf" and "nan" included).
  void writeDouble(double value);
  /// printf's "%.7g" of a value (a float is widened to double first).
  void writeFloat(double value);
  /// The shortest text that reads back as exactly `value`: "%.15g" whenever
  /// that reads back exactly, else the 16 or 17 digits needed, laid out as
  /// %g lays them out. For the source form, which must rebuild the value.
  void writeExactDouble(double value);
  void writeExactFloat(float value);
  /// The decimal digits of a signed 64-bit integer.
  void writeInteger(int64_t value);
  /// The compact JSON member ,"key":value (no comma when `first`) of a key
  /// that needs no escape and a finite double, written with one
  /// reservation. False, writing nothing, for any other key or value.
  bool writeCompactJSONMember(const char* key, size_t keyLength, double value, bool first);
  /// A double in JSON (numbers and dates): "%.15g" when finite, else 9e9999,
  /// -9e9999 and null, or with EncodeExtended Infinity, -Infinity and NaN.
  void writeJSONDouble(double value, BaseEncodeFormat format) {
    if (std::isfinite(value)) writeDouble(value);
    else writeNonFiniteJSON(value, format);
  }
  /// The text of any object in `format`, written in line for strings,
  /// numbers, null, arrays and dictionaries when the format asks for no
  /// annotation, else the object's encodeToString. False, writing nothing,
  /// when the object has no text (null, or format code 6 or 7).
  ///
  /// The temporaries of texts that are not written in line go to the
  /// writer's scratch pool, opened on the first such object and closed by
  /// makeString or the writer's end. So while a writer is in use, no pool
  /// may be opened around its calls and closed before it.
  bool writeObject(BaseObject* object, BaseEncodeFormat format);
  /// True for a format word whose texts may be written in line: codes 0 to
  /// 5 without annotation and reference flags (those need each object's
  /// own textForFormat).
  static constexpr bool writesInLine(BaseEncodeFormat format) {
    return Core::isEncodeFormat(format) && (format & (Core::kEncodeAnnotationFlags | Core::EncodeByReference)) == 0;
  }
  /// Writes strings, numbers, null, arrays and dictionaries of exactly
  /// those classes in line (their writeText); false, writing nothing, for
  /// any other object. The format must ask for no annotation and no
  /// reference, as writeObject checks.
  bool writeKnownObject(BaseObject* object, BaseEncodeFormat format);
  /// @}

 private:
  static constexpr size_t kInlineCapacity = 1024;

  static void copyBytes(char* to, const char* from, size_t length) {
    Core::base_detail::copyShortBytes(to, from, length);
  }
  void grow(size_t length);
  void writeQuotedWithEscapes(const char* bytes, size_t length, BaseEncodeFormat format);
  void writeNonFiniteJSON(double value, BaseEncodeFormat format);

  /// From this size on makeString hands the heap buffer to the string
  /// instead of copying it.
  static constexpr size_t kAdoptionThreshold = 16 * 1024;

  char* buffer = inlineBuffer;  ///< inlineBuffer, or a std::malloc block owned by the writer
  size_t used = 0;
  size_t capacity = kInlineCapacity;
  std::optional<BaseAutoreleasePool> scratchPool;
  char inlineBuffer[kInlineCapacity];
};

/// Lays out the items of one collection as they are written to a writer:
///
///   BaseCollectionTextWriter items(writer, BaseCollectionSyntax::array(format), format);
///   for (...) { items.beginItem(); writer.writeObject(element, format) ? items.endItem() : items.cancelItem(); }
///   items.finish();
///
/// Compact (EncodeCompact): open, the items joined by the separator, close.
/// Indented: single-line "open item, item close" unless an item holds a line
/// feed or the running total of (item length + separator length + 1)
/// reaches 61; then multi-line, one item per line, every line inside the
/// items indented by two more spaces. An empty collection is open and close,
/// with two spaces between them when indented. With `sortItems` the item
/// texts are ordered as strings compare (BaseString::compare).
///
/// Compact unsorted items are written in place. Otherwise the items are
/// written one after the other, then laid out in the same writer and moved
/// to where the collection began: no string per item.
class BaseCollectionTextWriter {
 public:
  BaseCollectionTextWriter(BaseTextWriter& writer, const BaseCollectionSyntax& syntax, BaseEncodeFormat format,
                           bool sortItems = false);
  BaseCollectionTextWriter(const BaseCollectionTextWriter&) = delete;
  BaseCollectionTextWriter& operator=(const BaseCollectionTextWriter&) = delete;

  void beginItem() {
    itemStart = writer.size();
    if (inPlace && itemCount > 0) writer.append(syntax.itemSeparator);
  }
  /// Between a dictionary key and its value: the key separator, with a
  /// space on each side unless compact.
  void writeKeySeparator() {
    if (!compact) writer.append(' ');
    writer.append(syntax.keySeparator);
    if (!compact) writer.append(' ');
  }
  void endItem() {
    if (!inPlace) spans.push_back(Span{itemStart, writer.size() - itemStart});
    ++itemCount;
  }
  /// Drops what was written since beginItem (an element without text).
  void cancelItem();
  /// Writes the layout; the collection's text then ends the writer.
  void finish();

 private:
  struct Span {
    size_t start;
    size_t length;
  };
  void layOut();
  size_t layoutLength(bool multiLine, size_t* lineFeedCount) const;

  BaseTextWriter& writer;
  const BaseCollectionSyntax& syntax;
  const bool compact;
  const bool sorted;
  const bool inPlace;  ///< compact and unsorted: written as they come
  size_t start = 0;
  size_t itemStart = 0;
  uint32_t itemCount = 0;
  std::vector<Span> spans;
};

namespace Core {

/// @name Annotations
/// @{
/// `text` with the annotation that the flags of `format` ask for: class
/// name, address, hash, "N entries" (when `count` >= 0), reference count and
/// "M" for a collection (`collection` not null) that owns a lock, written
/// as a comment of the format in front of the text (description "... :\n",
/// JSON "// ...\n" with EncodeExtended and nothing without, Lua "-- ...\n",
/// plist "<!-- ...-->\n", text and source "// ...\n"). `text` itself when
/// no annotation applies or it is null; else a new autoreleased string.
BaseString* annotateEncodedText(BaseObject* object, BaseString* text, BaseEncodeFormat format, int64_t count,
                                const BaseLockableCollection* collection);
/// @}

}  // namespace Core
