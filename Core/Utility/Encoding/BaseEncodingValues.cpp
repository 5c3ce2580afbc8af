// BaseEncodingValues: the texts of the strings and value classes in every
// encode format (textForFormat and writeText of strings, numbers, arrays,
// dictionaries, dates, null, matrices and weak references), and the
// per-format rules for dictionary keys.
//
// The classes declare these members in their own layers; their bodies need
// the text writer, so they are defined here, in the encoding layer. The
// shared pieces (literals, number spelling, collection layout, annotations)
// are in BaseEncoding.cpp; the contracts in each class's header.
#include "Core/Utility/Encoding/BaseEncodingValues.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <typeinfo>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Object/WeakRefObject.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseMatrix.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Values/BaseUnits.h"

using Core::EncodeCompact;
using Core::EncodeDescription;
using Core::EncodeExtended;
using Core::EncodeFormatMask;
using Core::EncodeJSON;
using Core::EncodeLua;
using Core::EncodePlist;
using Core::EncodeSortKeys;
using Core::EncodeSource;
using Core::EncodeText;
using Core::annotateEncodedText;
using Core::asString;
using Core::encodeFormatCode;
using Core::encodeNullWord;
using Core::encodeToString;
using Core::isEncodeFormat;
using Core::stringWithFormat;
using Core::writeObjectText;

namespace {

// ---------------------------------------------------------------------------
// Dictionary keys: the rules of each format
// ---------------------------------------------------------------------------

// Lua's reserved words: a key that is one of them cannot stand bare.
bool isLuaKeyword(const BaseString* key) {
  static constexpr std::string_view kKeywords[] = {
      "and", "break", "do", "else", "elseif", "end", "false", "for", "function", "goto", "if",
      "in", "local", "nil", "not", "or", "repeat", "return", "then", "true", "until", "while"};
  const std::string_view text = BaseString::view(key);
  for (std::string_view keyword : kKeywords)
    if (text == keyword) return true;
  return false;
}

/// A key's text by the rules of the format. A string key starts as its
/// bytes; any other key as its own text in the full format (`text`).
void writeKey(BaseTextWriter& writer, const BaseString* text, bool stringKey, BaseEncodeFormat format) {
  const char* bytes = text ? BaseString::bytesAt(text, 0) : "";
  const size_t length = BaseString::length(text);
  switch (encodeFormatCode(format)) {
    case EncodeJSON:
      // Quoted, except identifiers in extended JSON.
      if ((format & EncodeExtended) && BaseString::isIdentifier(text)) writer.append(bytes, length);
      else writer.writeQuoted(bytes, length, EncodeJSON);
      return;
    case EncodeLua:
      if (!stringKey) {
        writer.append('[');
        writer.append(bytes, length);
        writer.append(']');
      } else if (BaseString::isIdentifier(text) && !isLuaKeyword(text)) {
        writer.append(bytes, length);
      } else {
        // ["key"]: the literal escaped, so that any key reads back.
        writer.append('[');
        writer.writeQuoted(bytes, length, EncodeLua);
        writer.append(']');
      }
      return;
    case EncodePlist:
      writer.append("<key>");
      writer.writeMarkupEscaped(bytes, length);
      writer.append("</key>");
      return;
    case EncodeSource:
      // A string key as its literal; another key's own expression rebuilds it.
      if (stringKey) writer.writeString(bytes, length, EncodeSource);
      else writer.append(bytes, length);
      return;
    default:
      writer.append(bytes, length);
      return;
  }
}

// ---------------------------------------------------------------------------
// Numbers and dates: their pieces
// ---------------------------------------------------------------------------

/// The symbol of the base unit of a physical quantity (Values/BaseUnits.h),
/// null for 0 ("Scalar"): what the text of a number with a quantity carries.
/// Values are always held in the base unit.
const char* baseUnitSymbol(uint8_t quantity) {
  if (quantity == Core::kQuantityScalar || quantity >= Core::kQuantityCount) return nullptr;
  return Core::quantityRow(quantity).units[0].symbol;
}

/// The base unit's name in the source form: its symbol when that is ASCII,
/// else its first alias ("deg" for the degree, "m2", "kg_per_m3"), since a
/// C++ compiler takes no other bytes between NBR's parentheses. Both name
/// the same unit when read back (numberFromSourceText, parseQuantity).
std::string_view sourceUnitName(uint8_t quantity) {
  const Core::BaseUnitRow& unit = Core::quantityRow(quantity).units[0];
  const std::string_view symbol = unit.symbol;
  if (std::none_of(symbol.begin(), symbol.end(), [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }))
    return symbol;
  const std::string_view aliases = unit.aliases;
  return aliases.substr(0, aliases.find(','));
}

void writePlainValue(BaseTextWriter& writer, const NumberValue& number, uint32_t code, BaseEncodeFormat format) {
  switch (number.kind) {
    case NumberKind::Integer: writer.writeInteger(number.integerBits()); return;
    case NumberKind::Boolean: writer.append(number.booleanByte() ? std::string_view("true") : "false"); return;
    case NumberKind::Double: {
      const double real = number.doubleBits();
      if (code == EncodeJSON) writer.writeJSONDouble(real, format);
      else if (code == EncodeSource) writer.writeExactDouble(real);
      else writer.writeDouble(real);
      return;
    }
    default: {
      const float real = number.floatBits();
      if (code == EncodeJSON && !std::isfinite(real)) writer.writeJSONDouble(real, format);
      else if (code == EncodeSource) writer.writeExactFloat(real);
      else writer.writeFloat(real);
      return;
    }
  }
}

/// What the property list wraps a value in, by kind: <integer>5</integer>,
/// <true />, <real>1.5</real>.
void writePlistOpening(BaseTextWriter& writer, NumberKind kind) {
  if (kind == NumberKind::Integer) writer.append("<integer>");
  else if (kind == NumberKind::Boolean) writer.append('<');
  else writer.append("<real>");
}

void writePlistClosing(BaseTextWriter& writer, NumberKind kind) {
  if (kind == NumberKind::Integer) writer.append("</integer>");
  else if (kind == NumberKind::Boolean) writer.append(" />");
  else writer.append("</real>");
}

constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

BaseString* rfc1123Text(const BaseDateComponents& c) {
  return stringWithFormat("%-3s, %02u %-3s %04u %02u:%02u:%02u GMT", kWeekdayNames[c.weekday], c.day,
                          kMonthNames[c.month - 1], c.year, c.hour, c.minute, c.second);
}

BaseString* iso8601Text(const BaseDateComponents& c) {
  return stringWithFormat("%4u-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

BaseString* BaseString::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  BaseTextWriter writer;
  writeText(writer, format);
  return annotateEncodedText(this, writer.makeString(), format, -1, nullptr);
}

void BaseString::writeText(BaseTextWriter& writer, BaseEncodeFormat format) const {
  writer.writeString(bytes, byteCount, format);
}

BaseString* BaseString::componentsJoinedByString(BaseArray* array, const char* separator, const char* prefix,
                                                 const char* suffix) {
  const std::string_view between = separator ? separator : "";
  BaseTextWriter writer;
  if (prefix) writer.append(std::string_view(prefix));
  bool first = true;
  for (BaseObject* element : BaseArray::enumerate(array)) {
    if (!first) writer.append(between);
    first = false;
    writer.writeObject(element, EncodeText);
  }
  if (suffix) writer.append(std::string_view(suffix));
  return writer.makeString();
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

void BaseNumber::writeTextOfAnyNumber(BaseTextWriter& writer, BaseEncodeFormat format) const {
  const uint32_t code = encodeFormatCode(format);
  const NumberValue number = getValue();
  if (code == EncodePlist) writePlistOpening(writer, number.kind);
  else if (code == EncodeSource) writer.append("NBR(");
  writePlainValue(writer, number, code, format);
  if (const char* symbol = baseUnitSymbol(quantity)) {
    if (code == EncodeDescription) {
      writer.append(' ');
      writer.append(std::string_view(symbol));
    } else if (code == EncodeSource) {
      writer.append('_');
      writer.append(sourceUnitName(quantity));
    } else if (code == EncodeJSON && (format & EncodeExtended)) {
      writer.append('_');
      writer.append(std::string_view(symbol));
    }
  }
  if (code == EncodePlist) writePlistClosing(writer, number.kind);
  else if (code == EncodeSource) writer.append(')');
}

BaseString* BaseNumber::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  BaseTextWriter writer;
  writeText(writer, format);
  return annotateEncodedText(this, writer.makeString(), format, -1, nullptr);
}

// ---------------------------------------------------------------------------
// Arrays and dictionaries
// ---------------------------------------------------------------------------

BaseString* BaseArray::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  BaseTextWriter writer;
  const uint32_t elementCount = writeText(writer, format);
  return annotateEncodedText(this, writer.makeString(), format, elementCount, this);
}

uint32_t BaseArray::writeText(BaseTextWriter& writer, BaseEncodeFormat format) const {
  BaseCollectionLock guard(this);
  BaseCollectionTextWriter elements(writer, BaseCollectionSyntax::array(format), format);
  for (uint32_t i = 0; i < count_; ++i) {
    elements.beginItem();
    if (writeObjectText(writer, items[i], format)) elements.endItem();
    else elements.cancelItem();
  }
  elements.finish();
  return count_;
}

BaseString* BaseDictionary::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  BaseTextWriter writer;
  const uint32_t entries = writeText(writer, format);
  return annotateEncodedText(this, writer.makeString(), format, entries, this);
}

// Compact JSON without sorting, the form of a record sent many times a
// second: each entry of a string key and a plain double is written with one
// reservation of the writer; any other entry as writeText writes it.
void BaseDictionary::writeCompactJSON(BaseTextWriter& writer, BaseEncodeFormat format) const {
  writer.append('{');
  bool first = true;
  Node* const* const table = buckets;
  const uint32_t slots = bucketCount;
  for (uint32_t i = 0; i < slots; ++i) {
    for (Node* node = table[i]; node; node = node->next) {
      BaseObject* key = node->key;
      BaseObject* value = node->value;
      double number = 0;
      if (&typeid(*key) == &typeid(BaseString) && &typeid(*value) == &typeid(BaseNumber) &&
          static_cast<BaseNumber*>(value)->isPlainDouble(&number) &&
          writer.writeCompactJSONMember(BaseString::bytesAt(static_cast<BaseString*>(key), 0),
                                        BaseString::length(static_cast<BaseString*>(key)), number, first)) {
        first = false;
        continue;
      }
      const size_t mark = writer.size();
      if (!first) writer.append(',');
      BaseString* stringKey = asString(key);
      if (stringKey) writeKey(writer, stringKey, true, format);
      else writeKey(writer, encodeToString(key, format), false, format);
      writer.append(':');
      if (writeObjectText(writer, value, format)) first = false;
      else writer.truncate(mark);
    }
  }
  writer.append('}');
}

uint32_t BaseDictionary::writeText(BaseTextWriter& writer, BaseEncodeFormat format) const {
  BaseCollectionLock guard(this);
  constexpr uint32_t kLayoutBits = EncodeFormatMask | EncodeCompact | EncodeSortKeys | EncodeExtended;
  if (BaseTextWriter::writesInLine(format) && (format & kLayoutBits) == (EncodeJSON | EncodeCompact)) {
    writeCompactJSON(writer, format);
    return entryCount;
  }
  BaseCollectionTextWriter entries(writer, BaseCollectionSyntax::dictionary(format), format,
                                   (format & EncodeSortKeys) != 0);
  // Locals: the writer's stores could otherwise be taken to change them.
  Node* const* const table = buckets;
  const uint32_t slots = bucketCount;
  for (uint32_t i = 0; i < slots; ++i) {
    for (Node* node = table[i]; node; node = node->next) {
      entries.beginItem();
      // Keys are immutable strings nearly always: told apart without a call.
      BaseString* key = &typeid(*node->key) == &typeid(BaseString) ? static_cast<BaseString*>(node->key)
                                                                   : asString(node->key);
      if (key) writeKey(writer, key, true, format);
      else writeKey(writer, encodeToString(node->key, format), false, format);
      entries.writeKeySeparator();
      if (writeObjectText(writer, node->value, format)) entries.endItem();
      else entries.cancelItem();
    }
  }
  entries.finish();
  return entryCount;
}

// ---------------------------------------------------------------------------
// Dates, null, matrices and weak references
// ---------------------------------------------------------------------------

BaseString* BaseDate::textForFormat(BaseEncodeFormat format) {
  BaseTextWriter writer;
  switch (encodeFormatCode(format)) {
    case EncodeDescription:
      writer.append(rfc1123Text(components()));
      break;
    case EncodeJSON:
      // "nan" and "inf" are no JSON: such a date is spelt as JSON numbers are.
      writer.writeJSONDouble(seconds, format);
      break;
    case EncodeLua:
    case EncodeText:
      writer.writeDouble(seconds);
      break;
    case EncodePlist:
      writer.append("<date>");
      writer.append(iso8601Text(components()));
      writer.append("</date>");
      break;
    case EncodeSource:
      // As many digits as read back as these very seconds.
      writer.append("new(AUTORELEASE)BaseDate(");
      writer.writeExactDouble(seconds);
      writer.append("_s)");
      break;
    default:
      return nullptr;
  }
  return annotateEncodedText(this, writer.makeString(), format, -1, nullptr);
}

BaseString* BaseNull::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  const std::string_view word = encodeNullWord(format);
  return annotateEncodedText(this, BaseString::stringWithBytes(word.data(), static_cast<int64_t>(word.size())),
                             format, -1, nullptr);
}

BaseString* BaseMatrixCommon::textForFormat(BaseEncodeFormat format) {
  if (!isEncodeFormat(format)) return nullptr;
  BaseTextWriter writer;
  if (dimensionCount == 0) writer.append("{}, ");
  else writeDimension(writer, 0, 0);
  return annotateEncodedText(this, writer.makeString(), format, -1, nullptr);
}

// "{", each index's text followed by ", ", the last ", " replaced by "}, ".
void BaseMatrixCommon::writeDimension(BaseTextWriter& writer, uint8_t dimension, uint64_t byteOffset) const {
  writer.append('{');
  const bool last = dimension + 1 == dimensionCount;
  const bool wide = strides[dimensionCount - 1] == 8;
  for (uint64_t index = 0; index < sizes[dimension]; ++index) {
    const uint64_t offset = byteOffset + index * strides[dimension];
    if (!last) {
      writeDimension(writer, static_cast<uint8_t>(dimension + 1), offset);
      continue;
    }
    if (wide) writer.writeDouble(elementValue(offset));
    else writer.writeFloat(elementValue(offset));
    writer.append(", ");
  }
  // An empty dimension has no ", " to take back.
  if (sizes[dimension] > 0) writer.truncate(writer.size() - 2);
  writer.append("}, ");
}

BaseString* WeakRefObject::textForFormat(BaseEncodeFormat format) {
  if (BaseObject* live = get(this)) return encodeToString(live, format);
  return BaseNull::null()->textForFormat(format);
}
