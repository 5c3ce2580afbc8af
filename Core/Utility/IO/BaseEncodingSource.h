// BaseEncodingSource: the constructors that the source form of an object
// (encodeToString with EncodeSource) is written with, so that such a text
// compiles as a C++ expression and rebuilds the object.
//
//   Dict("lat"_S, NBR(47.4502), "tags"_S, Array("a"_S, BASE_NULL),
//        "when"_S, new(AUTORELEASE)BaseDate(1766400000.125_s),
//        "raw"_S, BaseBuffer::buffer("\x01\x02"_S))
//
// Every result is autoreleased: the code that evaluates such an expression
// has an open BaseAutoreleasePool. This header is meant for generated code
// and tests; it puts Dict, Array and the NBR and BASE_NULL macros into the
// global namespace, so other code includes BaseEncoding.h instead.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Values/BaseUnits.h"
#include "Core/Utility/Text/BaseString.h"

namespace Core {

/// "text"_S: a new autoreleased string of the literal's bytes, embedded NUL
/// bytes included.
[[nodiscard]] inline BaseString* operator""_S(const char* bytes, std::size_t length) {
  // stringWithBytes takes a negative length as "up to the NUL": an empty
  // literal must not be read that way.
  if (length == 0) return BaseString::stringWithBytes("", 0);
  return BaseString::stringWithBytes(bytes, static_cast<int64_t>(length));
}

/// 12_s, 1766400000.125_s: seconds, as BaseDate's constructor takes them.
/// The literal's characters are read with strtod, so the value is the
/// double nearest to what is written (a long double literal would round
/// twice).
[[nodiscard]] inline double operator""_s(const char* digits) { return std::strtod(digits, nullptr); }

namespace base_detail {

/// The number a source text of a number stands for: "true" and "false"
/// booleans, an optional '-' and decimal digits an integer (but "-0", the
/// negative zero of a double), anything else ("1.5", "1e+20", "inf",
/// "-nan") the double that strtod reads. A '_' and a unit symbol after the
/// number ("12.5_m", "3_kg/m³") give the unit's quantity, the value read in
/// that unit (the source form writes the base unit's symbol).
/// Autoreleased.
[[nodiscard]] inline BaseNumber* numberFromSourceText(const char* text) {
  if (std::strcmp(text, "true") == 0) return BaseNumber::numberWithValue(true);
  if (std::strcmp(text, "false") == 0) return BaseNumber::numberWithValue(false);
  const char* const unit = std::strchr(text, '_');
  const std::size_t numberLength = unit ? static_cast<std::size_t>(unit - text) : std::strlen(text);
  double quantityValue = 0;
  uint8_t quantity = 0;
  if (unit && !parseQuantity(text, &quantityValue, &quantity)) quantity = 0;
  const char* digits = text[0] == '-' ? text + 1 : text;
  bool integral = digits < text + numberLength;
  for (const char* cursor = digits; cursor < text + numberLength; ++cursor)
    integral = integral && *cursor >= '0' && *cursor <= '9';
  // Integers have no negative zero: "-0" can only be a double's text.
  if (integral && std::strncmp(text, "-0", numberLength) != 0) {
    const int64_t integer = std::strtoll(text, nullptr, 10);
    return BaseNumber::numberWithValue(NumberValue{static_cast<uint64_t>(integer), NumberKind::Integer, quantity});
  }
  if (quantity != 0) return BaseNumber::numberWithValue(quantityValue, quantity);
  return BaseNumber::numberWithValue(std::strtod(text, nullptr));
}

template <class T>
inline constexpr bool isObjectPointer = std::is_convertible_v<T, BaseObject*>;

}  // namespace base_detail

}  // namespace Core

/// NBR(12.5), NBR(-3), NBR(true), NBR(inf): the number written between the
/// parentheses, read from its text so that every number text of the source
/// form (non-finite ones and the most negative integer included) reads back
/// exactly.
#define NBR(value) (::Core::base_detail::numberFromSourceText(#value))

/// The shared null object.
#define BASE_NULL (BaseNull::null())

namespace Core {

/// A new autoreleased array of the elements, in order.
template <class... Elements>
[[nodiscard]] inline BaseArray* Array(Elements... elements) {
  static_assert((Core::base_detail::isObjectPointer<Elements> && ...), "Array() takes objects");
  auto* array = new (AUTORELEASE) BaseArray(static_cast<uint32_t>(sizeof...(Elements)));
  (array->addObject(elements), ...);
  return array;
}

/// A new autoreleased dictionary of key, value, key, value ..., stored in
/// that order.
template <class... KeysAndValues>
[[nodiscard]] inline BaseDictionary* Dict(KeysAndValues... keysAndValues) {
  static_assert(sizeof...(KeysAndValues) % 2 == 0, "Dict() takes keys and values in pairs");
  static_assert((Core::base_detail::isObjectPointer<KeysAndValues> && ...), "Dict() takes objects");
  BaseObject* items[] = {static_cast<BaseObject*>(keysAndValues)..., nullptr};
  auto* dictionary = new (AUTORELEASE) BaseDictionary(static_cast<uint32_t>(sizeof...(KeysAndValues) / 2));
  for (std::size_t i = 0; i + 1 < sizeof...(KeysAndValues); i += 2) dictionary->setObjectForKey(items[i + 1], items[i]);
  return dictionary;
}

}  // namespace Core
