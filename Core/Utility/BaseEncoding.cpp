// BaseEncoding: encodeToString, the text writer with the pieces every format
// shares, the collection layout and the annotations.
//
// The contracts are in BaseEncoding.h. Numbers are spelt without snprintf:
// "%.15g" is laid out from the shortest round-trip digits (std::to_chars),
// which are exactly printf's digits whenever there are at most 15 of them
// (see writeDouble); the rare longer cases go to to_chars with a precision,
// which is specified to print as printf does.
#include "Core/Utility/BaseEncoding.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <typeinfo>

#include "Core/Utility/BaseArray.h"
#include "Core/Utility/BaseDictionary.h"
#include "Core/Utility/BaseFormat.h"
#include "Core/Utility/BaseNull.h"
#include "Core/Utility/BaseNumber.h"
#include "Core/Utility/BaseString.h"

namespace {

// ---------------------------------------------------------------------------
// Tables of the formats, indexed by format code
// ---------------------------------------------------------------------------

constexpr std::string_view kNullWords[8] = {"NULL", "null", "nil", "<BaseNull/>", "null", "BASE_NULL", "", ""};

constexpr BaseCollectionSyntax kDictionarySyntax[8] = {
    {"DICTIONARY (", ")", ",", "->"}, {"{", "}", ",", ":"}, {"{", "}", ",", "="},
    {"<dict>", "</dict>", "", ""},    {"{", "}", ",", ":"}, {"Dict(", ")", ",", ","},
    {"", "", "", ""},                 {"", "", "", ""},
};

constexpr BaseCollectionSyntax kArraySyntax[8] = {
    {"ARRAY (", ")", ",", ""}, {"[", "]", ",", ""},         {"{", "}", ",", ""},      {"<array>", "</array>", "", ""},
    {"", "", ",", ""},         {"Array(", ")", ",", ""},    {"", "", "", ""},         {"", "", "", ""},
};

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
constexpr EscapeTable kQuotedEscapes;

/// The source form also stops at '?': "??" followed by another byte reads as
/// a trigraph to compilers that still warn of them, so the second '?' of a
/// pair is written "\?".
struct SourceEscapeTable : EscapeTable {
  constexpr SourceEscapeTable() { escaped[static_cast<int>('?')] = true; }
};
constexpr SourceEscapeTable kSourceEscapes;

/// Bytes that property-list text writes as entities.
struct MarkupTable {
  bool escaped[256] = {};
  constexpr MarkupTable() {
    escaped[static_cast<int>('&')] = true;
    escaped[static_cast<int>('<')] = true;
    escaped[static_cast<int>('>')] = true;
    escaped[static_cast<int>('\n')] = true;
    escaped[static_cast<int>('\r')] = true;
  }
};
constexpr MarkupTable kMarkupEscapes;

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool isHexDigit(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

/// Texts are written in line only when no flag asks for an annotation or a
/// reference: those need each object's own textForFormat.
constexpr bool writesInLine(uint32_t format) {
  return isEncodeFormat(format) && (format & (kEncodeAnnotationFlags | EncodeByReference)) == 0;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

/// The shortest decimal digits that read back as a value, as a digit string
/// d1 d2 ... dn (no trailing zeros) and the exponent of d1.
struct DecimalDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

/// Parses std::to_chars' scientific text: [-]d[.ddd]e(+|-)dd[d].
template <class Real>
DecimalDigits shortestDigits(Real value) {
  char text[48];
  const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  DecimalDigits result;
  const char* cursor = text;
  if (*cursor == '-') {
    result.negative = true;
    ++cursor;
  }
  result.digits[result.count++] = *cursor++;
  if (*cursor == '.') {
    for (++cursor; *cursor != 'e'; ++cursor) result.digits[result.count++] = *cursor;
  }
  ++cursor;  // 'e'
  const bool negativeExponent = *cursor++ == '-';
  int exponent = 0;
  for (; cursor < end; ++cursor) exponent = exponent * 10 + (*cursor - '0');
  result.exponent = negativeExponent ? -exponent : exponent;
  return result;
}

/// Lays digits out as printf's %g with precision `precision` does, for
/// digits that already are the value rounded to at most that many digits
/// (so there is no rounding left and no trailing zero to strip). `out`
/// has room for 32 bytes.
char* layOutAsG(char* out, const DecimalDigits& value, int precision) {
  if (value.negative) *out++ = '-';
  const int exponent = value.exponent;
  const char* digits = value.digits;
  const int count = value.count;
  if (exponent < -4 || exponent >= precision) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int zero = -1; zero > exponent; --zero) *out++ = '0';
    std::memcpy(out, digits, static_cast<size_t>(count));
    return out + count;
  }
  const int wholeDigits = exponent + 1;
  if (count <= wholeDigits) {
    std::memcpy(out, digits, static_cast<size_t>(count));
    out += count;
    for (int zero = count; zero < wholeDigits; ++zero) *out++ = '0';
    return out;
  }
  std::memcpy(out, digits, static_cast<size_t>(wholeDigits));
  out += wholeDigits;
  *out++ = '.';
  std::memcpy(out, digits + wholeDigits, static_cast<size_t>(count - wholeDigits));
  return out + (count - wholeDigits);
}

/// True for the doubles whose ulp is at most 2^-52 of their magnitude: the
/// finite ones that are not subnormal (zero included).
bool hasFullPrecision(double value) {
  return std::isfinite(value) && (value == 0 || std::fabs(value) >= DBL_MIN);
}

/// printf's "%.15g". When the shortest round-trip text S of a normal double
/// x has at most 15 digits, x rounded to 15 digits is S: |x - S| is at most
/// half an ulp of x (below 1.2e-16 |x|), while half a unit in the 15th digit
/// is at least 5e-16 |x|, and S lies on the 15-digit grid. So printf's
/// digits are S's, and only the layout is left to do. (Subnormals have
/// coarser ulps: 5e-324 is printf's 4.94065645841247e-324.)
char* formatDouble15(char* out, double value) {
  if (hasFullPrecision(value)) {
    const DecimalDigits digits = shortestDigits(value);
    if (digits.count <= 15) return layOutAsG(out, digits, 15);
  }
  return std::to_chars(out, out + 32, value, std::chars_format::general, 15).ptr;
}

// ---------------------------------------------------------------------------
// Ordering of item texts (BaseString::compare: unsigned bytes up to a NUL)
// ---------------------------------------------------------------------------

bool textSortsBefore(const char* a, size_t aLength, const char* b, size_t bLength) {
  const size_t common = std::min(aLength, bLength);
  for (size_t i = 0; i < common; ++i) {
    const auto aByte = static_cast<unsigned char>(a[i]);
    const auto bByte = static_cast<unsigned char>(b[i]);
    if (aByte != bByte) return aByte < bByte;
    if (aByte == 0) return false;  // equal up to a NUL
  }
  // One text is a prefix of the other: its NUL meets the other's next byte.
  if (aLength < bLength) return b[common] != 0;
  return false;
}

// ---------------------------------------------------------------------------
// The text of any object
// ---------------------------------------------------------------------------

constexpr char kUnknownObjectFormat[] = "Unknown object of class %s at %p";

BaseString* referenceText(BaseObject* object, uint32_t format) {
  BaseString* reference = stringWithFormat("\x1b" "OBJ(%p)", static_cast<const void*>(object));
  BaseString* text = encodeToString(reference, format & ~uint32_t{EncodeByReference});
  // The reader of the text takes this reference over.
  BaseObject::retain(object);
  return text;
}

/// Steps 2 to 4 of encodeToString, inside its pool.
BaseString* textOf(BaseObject* object, uint32_t format) {
  if (writesInLine(format)) {
    BaseTextWriter writer;
    if (writer.writeKnownObject(object, format)) return writer.makeString();
  }
  if ((format & EncodeByReference) && !hasClass(object, LiteralString(BaseArray::className)))
    return referenceText(object, format);
  if (BaseString* own = object->textForFormat(format)) return own;
  if (BaseObject* replacement = object->encodingReplacement()) {
    if (BaseString* replaced = encodeToString(replacement, format)) return replaced;
  }
  // The string's own text, with no fallback of its own: in a code that is
  // no format, it has none either, and the answer is null.
  BaseString* unknown =
      stringWithFormat(kUnknownObjectFormat, object->getClass().text, static_cast<const void*>(object));
  return unknown->textForFormat(format);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

BaseString* encodeToString(BaseObject* object, uint32_t format) {
  if (!object) return nullptr;
  BaseAutoreleasePool pool;
  return BaseObject::retainAutoreleaseInParent(textOf(object, format));
}

BaseString* toString(BaseObject* object) {
  return encodeToString(object, EncodeLua);
}

std::string_view encodeNullWord(uint32_t format) {
  return kNullWords[encodeFormatCode(format)];
}

const BaseCollectionSyntax& BaseCollectionSyntax::dictionary(uint32_t format) {
  return kDictionarySyntax[encodeFormatCode(format)];
}

const BaseCollectionSyntax& BaseCollectionSyntax::array(uint32_t format) {
  return kArraySyntax[encodeFormatCode(format)];
}

// ---------------------------------------------------------------------------
// BaseTextWriter
// ---------------------------------------------------------------------------

void BaseTextWriter::grow(size_t length) {
  const size_t needed = used + length;
  size_t larger = capacity * 2;
  while (larger < needed) larger *= 2;
  std::unique_ptr<char[]> grown(new char[larger]);
  std::memcpy(grown.get(), buffer, used);
  heapBuffer = std::move(grown);
  buffer = heapBuffer.get();
  capacity = larger;
}

void BaseTextWriter::append(const BaseString* string) {
  if (string) append(BaseString::bytesAt(string, 0), BaseString::length(string));
}

BaseString* BaseTextWriter::makeString() const {
  return BaseString::stringWithBytes(buffer, static_cast<int64_t>(used));
}

void BaseTextWriter::writeString(const char* bytes, size_t length, uint32_t format) {
  switch (encodeFormatCode(format)) {
    case EncodeDescription:
      append('"');
      append(bytes, length);
      append('"');
      return;
    case EncodeJSON:
    case EncodeLua:
      writeQuoted(bytes, length, format);
      return;
    case EncodePlist:
      append("<string>");
      writeMarkupEscaped(bytes, length);
      append("</string>");
      return;
    case EncodeText:
      append(bytes, length);
      return;
    case EncodeSource:
      writeQuoted(bytes, length, format);
      append("_S");
      return;
    default:
      return;
  }
}

void BaseTextWriter::writeQuoted(const char* bytes, size_t length, uint32_t format) {
  const uint32_t code = encodeFormatCode(format);
  const bool* escaped = code == EncodeSource ? kSourceEscapes.escaped : kQuotedEscapes.escaped;
  const auto* first = reinterpret_cast<const unsigned char*>(bytes);
  const auto* cursor = first;
  const auto* end = cursor + length;
  append('"');
  while (cursor < end) {
    const auto* run = cursor;
    while (cursor < end && !escaped[*cursor]) ++cursor;
    append(reinterpret_cast<const char*>(run), static_cast<size_t>(cursor - run));
    if (cursor == end) break;
    const unsigned char byte = *cursor++;
    if (byte == '?') {
      if (cursor - 1 > first && cursor[-2] == '?') append('\\');
      append('?');
      continue;
    }
    char* out = reserve(8);
    size_t written = 2;
    out[0] = '\\';
    switch (byte) {
      case '\\': out[1] = '\\'; break;
      case '"': out[1] = '"'; break;
      case 8: out[1] = 'b'; break;
      case 9: out[1] = 't'; break;
      case 10: out[1] = 'n'; break;
      case 13: out[1] = 'r'; break;
      default:
        if (code == EncodeJSON) {
          std::memcpy(out + 1, "u00", 3);
          out[4] = kUpperHexDigits[byte >> 4];
          out[5] = kUpperHexDigits[byte & 15];
          written = 6;
        } else if (code == EncodeLua) {
          // Always three digits, so a digit that follows is not taken in.
          out[1] = static_cast<char>('0' + byte / 100);
          out[2] = static_cast<char>('0' + byte / 10 % 10);
          out[3] = static_cast<char>('0' + byte % 10);
          written = 4;
        } else {
          out[1] = 'x';
          out[2] = kUpperHexDigits[byte >> 4];
          out[3] = kUpperHexDigits[byte & 15];
          written = 4;
          // A C++ hex escape takes every hex digit that follows: end the
          // literal here and go on in an adjacent one.
          if (cursor < end && isHexDigit(*cursor)) {
            out[4] = '"';
            out[5] = '"';
            written = 6;
          }
        }
        break;
    }
    commit(written);
  }
  append('"');
}

void BaseTextWriter::writeMarkupEscaped(const char* bytes, size_t length) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes);
  const auto* end = cursor + length;
  while (cursor < end) {
    const auto* run = cursor;
    while (cursor < end && !kMarkupEscapes.escaped[*cursor]) ++cursor;
    append(reinterpret_cast<const char*>(run), static_cast<size_t>(cursor - run));
    if (cursor == end) break;
    switch (*cursor++) {
      case '&': append("&amp;"); break;
      case '<': append("&lt;"); break;
      case '>': append("&gt;"); break;
      // Line breaks as character references: the multi-line layout indents
      // after every raw line feed, and XML readers turn a raw CR into LF.
      case '\n': append("&#10;"); break;
      default: append("&#13;"); break;
    }
  }
}

void BaseTextWriter::writeDouble(double value) {
  char* out = reserve(32);
  commit(static_cast<size_t>(formatDouble15(out, value) - out));
}

void BaseTextWriter::writeFloat(double value) {
  char* out = reserve(32);
  commit(static_cast<size_t>(std::to_chars(out, out + 32, value, std::chars_format::general, 7).ptr - out));
}

void BaseTextWriter::writeExactDouble(double value) {
  char* out = reserve(32);
  if (!hasFullPrecision(value)) {
    // Non-finite values have no other text; a subnormal keeps printf's
    // when that reads back.
    char* end = formatDouble15(out, value);
    double readBack = 0;
    if (!std::isfinite(value) || (std::from_chars(out, end, readBack).ec == std::errc() && readBack == value)) {
      commit(static_cast<size_t>(end - out));
      return;
    }
  }
  // Up to 15 digits this is "%.15g" (see formatDouble15); beyond, "%.15g"
  // cannot read back as the value, and the digits needed are written.
  const DecimalDigits digits = shortestDigits(value);
  commit(static_cast<size_t>(layOutAsG(out, digits, std::max(15, digits.count)) - out));
}

void BaseTextWriter::writeExactFloat(float value) {
  char* out = reserve(32);
  char* end = std::to_chars(out, out + 32, static_cast<double>(value), std::chars_format::general, 7).ptr;
  float readBack = 0;
  if (!std::isfinite(value) || (std::from_chars(out, end, readBack).ec == std::errc() && readBack == value)) {
    commit(static_cast<size_t>(end - out));
    return;
  }
  const DecimalDigits digits = shortestDigits(value);
  commit(static_cast<size_t>(layOutAsG(out, digits, std::max(7, digits.count)) - out));
}

void BaseTextWriter::writeInteger(int64_t value) {
  char* out = reserve(24);
  commit(static_cast<size_t>(std::to_chars(out, out + 24, value).ptr - out));
}

void BaseTextWriter::writeJSONDouble(double value, uint32_t format) {
  if (std::isfinite(value)) {
    writeDouble(value);
    return;
  }
  const bool extended = (format & EncodeExtended) != 0;
  if (std::isnan(value)) append(extended ? "NaN" : "null");
  else if (value > 0) append(extended ? "Infinity" : "9e9999");
  else append(extended ? "-Infinity" : "-9e9999");
}

bool BaseTextWriter::writeObject(BaseObject* object, uint32_t format) {
  if (!object) return false;
  if (writesInLine(format) && writeKnownObject(object, format)) return true;
  BaseString* text = encodeToString(object, format);
  if (!text) return false;
  append(text);
  return true;
}

// The classes are recognised by the address of their type information: a
// class derived from one of them may have a text of its own, and an address
// that does not match (type information duplicated across images) only
// sends the object down the general road.
bool BaseTextWriter::writeKnownObject(BaseObject* object, uint32_t format) {
  const std::type_info* type = &typeid(*object);
  if (type == &typeid(BaseNumber) || type == &typeid(BaseMutableNumber)) {
    static_cast<BaseNumber*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseString) || type == &typeid(BaseMutableString)) {
    static_cast<BaseString*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseDictionary)) {
    static_cast<BaseDictionary*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseArray) || type == &typeid(BaseTypedArray<BaseString>)) {
    static_cast<BaseArray*>(object)->writeText(*this, format);
  } else if (type == &typeid(BaseNull)) {
    append(encodeNullWord(format));
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// BaseCollectionTextWriter
// ---------------------------------------------------------------------------

BaseCollectionTextWriter::BaseCollectionTextWriter(BaseTextWriter& writer, const BaseCollectionSyntax& syntax,
                                                   uint32_t format, bool sortItems)
    : writer(writer), syntax(syntax), compact((format & EncodeCompact) != 0), sorted(sortItems),
      inPlace(compact && !sortItems), start(writer.size()) {
  if (inPlace) writer.append(syntax.open);
}

void BaseCollectionTextWriter::beginItem() {
  itemStart = writer.size();
  if (inPlace && itemCount > 0) writer.append(syntax.itemSeparator);
}

void BaseCollectionTextWriter::writeKeySeparator() {
  if (compact) {
    writer.append(syntax.keySeparator);
    return;
  }
  writer.append(' ');
  writer.append(syntax.keySeparator);
  writer.append(' ');
}

void BaseCollectionTextWriter::endItem() {
  if (!inPlace) spans.push_back(Span{itemStart, writer.size() - itemStart});
  ++itemCount;
}

void BaseCollectionTextWriter::cancelItem() {
  writer.truncate(itemStart);
}

void BaseCollectionTextWriter::finish() {
  if (inPlace) {
    writer.append(syntax.close);
    return;
  }
  layOut();
}

namespace {

/// Where a layout goes: counted first, then copied, by the same walk.
struct LayoutSink {
  char* out = nullptr;  ///< null: only count
  size_t length = 0;

  void put(const char* bytes, size_t count) {
    if (out) std::memcpy(out + length, bytes, count);
    length += count;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  /// An item of a multi-line layout: two more spaces after each line feed.
  void putIndented(const char* bytes, size_t count) {
    const char* end = bytes + count;
    while (bytes < end) {
      const char* lineFeed = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
      const char* stop = lineFeed ? lineFeed + 1 : end;
      put(bytes, static_cast<size_t>(stop - bytes));
      if (lineFeed) put("  ", 2);
      bytes = stop;
    }
  }
};

}  // namespace

void BaseCollectionTextWriter::layOut() {
  const char* items = writer.data();
  if (sorted) {
    std::sort(spans.begin(), spans.end(), [items](const Span& a, const Span& b) {
      return textSortsBefore(items + a.start, a.length, items + b.start, b.length);
    });
  }
  // Multi-line when an item holds a line feed, or when the running total of
  // item length + separator length + 1 reaches 61.
  bool multiLine = false;
  size_t runningTotal = 0;
  for (const Span& span : spans) {
    runningTotal += span.length + syntax.itemSeparator.size() + 1;
    if (std::memchr(items + span.start, '\n', span.length)) multiLine = true;
  }
  if (runningTotal >= 61) multiLine = true;

  auto walk = [&](LayoutSink& sink, const char* base) {
    sink.put(syntax.open);
    if (spans.empty()) {
      if (!compact) sink.put("  ", 2);
    } else if (compact) {
      for (size_t i = 0; i < spans.size(); ++i) {
        if (i) sink.put(syntax.itemSeparator);
        sink.put(base + spans[i].start, spans[i].length);
      }
    } else {
      const std::string_view opening = multiLine ? "\n  " : " ";
      sink.put(opening);
      for (size_t i = 0; i < spans.size(); ++i) {
        if (i) {
          sink.put(syntax.itemSeparator);
          sink.put(opening);
        }
        if (multiLine) sink.putIndented(base + spans[i].start, spans[i].length);
        else sink.put(base + spans[i].start, spans[i].length);
      }
      sink.put(multiLine ? "\n" : " ");
    }
    sink.put(syntax.close);
  };

  LayoutSink counter;
  walk(counter, items);
  // The layout is written behind the items, then moved to where the
  // collection starts.
  const size_t itemsEnd = writer.size();
  char* out = writer.reserve(counter.length);
  char* base = out - itemsEnd;
  LayoutSink copier{out, 0};
  walk(copier, base);
  std::memmove(base + start, out, counter.length);
  writer.truncate(start);
  writer.reserve(counter.length);
  writer.commit(counter.length);
}

// ---------------------------------------------------------------------------
// Annotations
// ---------------------------------------------------------------------------

BaseString* annotateEncodedText(BaseObject* object, BaseString* text, uint32_t format, int64_t count,
                                const BaseLockableCollection* collection) {
  if (!text || (format & kEncodeAnnotationFlags) == 0) return text;
  const uint32_t code = encodeFormatCode(format);
  // Plain JSON has no comments: the annotation is dropped.
  if (code == EncodeJSON && (format & EncodeExtended) == 0) return text;
  auto* prefix = new (AUTORELEASE) BaseMutableString();
  if (format & EncodeShowClass) appendFormat(prefix, "%s ", object->getClass().text);
  if (format & EncodeShowAddress) appendFormat(prefix, "@%p ", static_cast<const void*>(object));
  if (format & EncodeShowHash) appendFormat(prefix, "H`%08X ", object->hash());
  if ((format & EncodeShowCount) && count >= 0) appendFormat(prefix, "%d entries ", count);
  if (format & EncodeShowRetainCount) appendFormat(prefix, "RC=%d ", BaseObject::retainCountOf(object));
  if ((format & EncodeShowLock) && collection && collection->mutexPointer()) BaseMutableString::appendByte(prefix, 'M');
  if (BaseString::length(prefix) == 0) return text;
  switch (code) {
    case EncodeDescription: return stringWithFormat("%S :\n%S", prefix, text);
    case EncodeLua: return stringWithFormat("-- %S\n%S", prefix, text);
    case EncodePlist: return stringWithFormat("<!-- %S-->\n%S", prefix, text);
    default: return stringWithFormat("// %S\n%S", prefix, text);
  }
}
