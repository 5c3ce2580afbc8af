// BaseObjectText: how the format engine gets the text of an object.
//
// The %@ directive and an object printed by %s/%S need the object's text in
// an encode format, which the encoding layer makes (encodeToString). The
// format engine sits below that layer, so it calls this hook, declared here
// and defined in Encoding/BaseEncoding.cpp; the format words are the
// encoders' (BaseEncoding.h checks that these two agree with them). A
// quantity argument (%S of one, and %U) is written by the physical units,
// through quantityText, defined in Values/BaseUnits.cpp.
#pragma once

#include <cstdint>

class BaseObject;
class BaseString;

namespace Core::base_detail {
/// The format word of an object printed as text by %s and %S: compact JSON.
inline constexpr uint32_t kObjectTextCompactJSON = 0x101;
/// The text of `object` in the encode format word `format`, as
/// encodeToString gives it: autoreleased, null for a null object.
[[nodiscard]] BaseString* objectText(BaseObject* object, uint32_t format);
/// formatQuantity (spec, value, quantity, no unit row): `value` in the base
/// unit of `quantity` through the unit format `spec` (NUL-terminated; null
/// for the default). Autoreleased, never null.
[[nodiscard]] BaseString* quantityText(const char* spec, double value, uint8_t quantity);
}  // namespace Core::base_detail
