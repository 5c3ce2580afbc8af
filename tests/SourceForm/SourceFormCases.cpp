// SourceFormCases: strings with every escape, numbers of every kind and
// magnitude, numbers of every physical quantity, dates, buffers, null, and nested arrays and dictionaries.
#include "SourceFormCases.h"

#include <cfloat>
#include <cstdint>
#include <limits>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Values/BaseUnits.h"
#include "Core/Utility/Text/BaseString.h"

namespace {

// Turns constants into object graphs through three small wrappers over Core's factory calls, one
// graph per builder function. The builders take no arguments and read no outside state, so two
// separate programs that call the same builder get equal graphs. The table at the end gives each
// builder a name, and callers reach the builders through it by position.
BaseString* bytes(const char* text, int64_t length = -1) {
  return BaseString::stringWithBytes(text, length);
}

BaseNumber* real(double value) {
  return BaseNumber::numberWithValue(value);
}

BaseArray* array(std::initializer_list<BaseObject*> elements) {
  BaseArray* result = BaseArray::array();
  for (BaseObject* element : elements) result->addObject(element);
  return result;
}

BaseObject* escapes() {
  // Controls, quotes, backslashes, a byte before hex digits, NUL, DEL, UTF-8.
  static const char text[] = "tab\there \"quoted\" back\\slash \x01" "AB\x1f" "f nul\0after \x7f Z\xc3\xbcrich \xe2\x82\xac";
  // The explicit length keeps the bytes after the embedded NUL, and the minus one drops only the
  // literal's own terminator.
  return array({bytes(text, sizeof text - 1), bytes(""), bytes("?\?=trigraph-free"), bytes("line\nfeed\r\n")});
}

BaseObject* numbers() {
  return array({BaseNumber::numberWithValue(int64_t{0}), BaseNumber::numberWithValue(int64_t{-1}),
                BaseNumber::numberWithValue(std::numeric_limits<int64_t>::min()),
                BaseNumber::numberWithValue(std::numeric_limits<int64_t>::max()), BaseNumber::numberWithValue(true),
                BaseNumber::numberWithValue(false), real(0.1), real(-0.0), real(0.1 + 0.2), real(1.0 / 3.0),
                real(1e20), real(1e15), real(1234567890123456.0), real(123456789012345678.0), real(1e-300),
                real(5e-324), real(DBL_MAX), real(-1.5e-5), real(std::numeric_limits<double>::infinity()),
                real(-std::numeric_limits<double>::infinity()),
                BaseNumber::numberWithValue(NumberValue::ofFloat(0.1f)),
                BaseNumber::numberWithValue(NumberValue::ofFloat(16777217.0f)),
                BaseNumber::numberWithValue(NumberValue::ofFloat(9.999999e-5f))});
}

BaseObject* quantities() {
  BaseArray* result = BaseArray::array();
  // Starts at 1, so quantity 0 is left out. The factor gives each quantity its own value: 1 gets
  // 12.5 and 2 gets 25.
  for (uint8_t quantity = 1; quantity < Core::kQuantityCount; ++quantity)
    result->addObject(BaseNumber::numberWithValue(12.5 * quantity, quantity));
  result->addObject(BaseNumber::numberWithValue(NumberValue{7, NumberKind::Integer, Core::kQuantityTime}));
  result->addObject(BaseNumber::numberWithValue(-std::numeric_limits<double>::infinity(), Core::kQuantitySpeed));
  return result;
}

BaseObject* dates() {
  return array({BaseDate::dateWithSeconds(0), BaseDate::dateWithSeconds(1766400000.125),
                BaseDate::dateWithSeconds(1.0 / 3.0), BaseDate::dateWithSeconds(-11670912000.0)});
}

BaseObject* buffers() {
  unsigned char all[256];
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  return array({BaseBuffer::bufferWithBytes(all, sizeof all), BaseBuffer::bufferWithBytes(nullptr, 0),
                BaseBuffer::bufferWithBytes("text", 4)});
}

BaseObject* nested() {
  BaseDictionary* inner = BaseDictionary::dictionary();
  inner->setObjectForKey(BaseNull::null(), bytes("nothing"));
  inner->setObjectForKey(array({}), bytes("empty array"));
  inner->setObjectForKey(BaseDictionary::dictionary(), bytes("empty dictionary"));
  inner->setObjectForKey(bytes("seven"), BaseNumber::numberWithValue(int64_t{7}));  // a key that is no string
  inner->setObjectForKey(real(2.5), BaseNumber::numberWithValue(true));
  BaseDictionary* outer = BaseDictionary::dictionary();
  for (const char* key : {"ts", "gs", "as", "tc", "alt", "palt", "vacc", "hacc", "lat", "lon"})
    outer->setDoubleForKey(47.4502, key);
  outer->setObjectForKey(inner, bytes("inner \"quoted\" key"));
  // The same inner dictionary hangs here and under its own key, so the graph reaches one object by
  // two paths.
  outer->setObjectForKey(array({inner, array({array({BaseNull::null()})}), escapes()}), bytes("list"));
  return outer;
}

BaseObject* null() {
  return BaseNull::null();
}

}  // namespace

// Position is the case index compiled into the generated switch, so a reordered table needs the
// writer run again. "dates" at index 3 owns labels 6 and 7.
const SourceFormCase kSourceFormCases[] = {
    {"escapes", escapes}, {"numbers", numbers}, {"quantities", quantities}, {"dates", dates},
    {"buffers", buffers}, {"nested", nested},   {"null", null},
};
// The header's extern declarations give these constants external linkage; without that include
// they would be local to this file.
const std::size_t kSourceFormCaseCount = sizeof kSourceFormCases / sizeof kSourceFormCases[0];
