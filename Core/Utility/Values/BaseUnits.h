// BaseUnits: the physical quantities a number can carry, their units, and
// reading and writing values with a unit.
//
// A number with a quantity (BaseNumber, quantity byte) always holds its
// value in the quantity's base unit, the first unit of its row below; units
// matter only where text is read or written. Conversions are pure factors
// with no offset: temperatures convert as differences ("20 degC" is 20, the
// same as "20 K"), and the degree, not the radian, is the base unit of
// angles. The format engine's %U and the %S of a quantity argument
// (BaseFormat.h), BaseString::doubleValue (and through it doubleValueOf,
// doubleForKey, doubleAtIndex), the JSON parser's unit suffixes
// (Encoding/JSONParser.h) and the source form's NBR(12.5_m) all use it.
//
// Threading: the tables are constant data; every function may be called
// from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class BaseString;

namespace Core {

/// The quantity index: the `quantity` byte of a number.
enum BaseQuantity : uint8_t {
  kQuantityScalar = 0,  ///< no quantity
  kQuantityMass = 1,
  kQuantityDistance = 2,
  kQuantityPerDistance = 3,
  kQuantityArea = 4,
  kQuantityDensity = 5,
  kQuantitySpeed = 6,
  kQuantityTime = 7,
  kQuantityAcceleration = 8,
  kQuantityFrequency = 9,
  kQuantityTemperature = 10,  ///< differences of temperature: no offset
  kQuantityPressure = 11,
  kQuantityAngle = 12,  ///< base unit the degree
  kQuantityAngleRate = 13,
  kQuantityPerAngle = 14,
  kQuantityMassFlowRate = 15,
  kQuantityOther = 16,
};
inline constexpr uint8_t kQuantityCount = 17;

/// One unit of a quantity (read-only table entry).
struct BaseUnitRow {
  double toBase;        ///< value in this unit × toBase = value in the base unit
  double fromBase;      ///< value in the base unit × fromBase = value in this unit
  const char* symbol;   ///< UTF-8, may be empty (such a unit cannot be named)
  const char* aliases;  ///< other names, comma-separated, may be empty
};

/// One quantity: its units, the base unit first.
struct BaseQuantityRow {
  const BaseUnitRow* units;
  uint32_t unitCount;
  const char* name;  ///< "Scalar", "Mass", "Distance" ...
};

/// The row of a quantity index; an index of kQuantityCount or more gives
/// the "Scalar" row.
[[nodiscard]] const BaseQuantityRow& quantityRow(uint8_t quantity);

/// The symbol of the quantity's base unit ("kg", "m", "/m", "m²" ... "[?]")
/// as a shared literal string (not autoreleased, never released); null for
/// 0 ("Scalar") and for indexes past the table.
[[nodiscard]] BaseString* quantitySymbol(uint8_t quantity);

/// The quantity and unit row named by a symbol or alias ("km", "kts",
/// "degC", "m_per_s"); every name of the table is known, rows without a
/// symbol are not. An unknown name gives 0 and the row of "Scalar". `row`
/// may be null when only the quantity is wanted.
///
/// Example:
///   const BaseUnitRow* unit = nullptr;
///   if (Core::lookupUnit("NM", &unit) == Core::kQuantityDistance) metres = 3 * unit->toBase;
uint8_t lookupUnit(std::string_view name, const BaseUnitRow** row);
uint8_t lookupUnit(const BaseString* name, const BaseUnitRow** row);

/// Reads a double the way the C library's "%lf" does in the "C" locale,
/// whatever the process locale: leading white space, an optional sign, then
/// decimal digits with an optional '.' fraction and exponent, a "0x"
/// hexadecimal form, "inf", "infinity" or "nan" (any case, "nan(chars)"
/// too). Out-of-range magnitudes give ±infinity or ±0. Returns the bytes
/// read (white space included), 0 when no number starts the text.
[[nodiscard]] std::size_t scanDouble(std::string_view text, double* value);

/// Reads a number with an optional unit: "1.5" (quantity 0), "1.5 km" and
/// "1.5_km" (1500 with quantity Distance: the value in the base unit). The
/// unit name is the rest of the text after one '_' or space; another byte
/// after the number ("1.5km"), an unknown name or no number fail, and then
/// `value` and `quantity` are left unchanged.
bool parseQuantity(std::string_view text, double* value, uint8_t* quantity);
bool parseQuantity(const BaseString* text, double* value, uint8_t* quantity);

/// The default unit format: the value with 15 significant digits, a space
/// and the unit symbol; a NaN as "-".
inline constexpr char kDefaultQuantitySpec[] = "%.15g []|-";

/// `value` (in the base unit of `quantity`) as text through a unit format,
/// a short printf-like text; autoreleased, never null.
///   * A null spec, a spec that is an identifier (a named
///     format: none are defined, so the default serves), and a spec of 32
///     bytes or more use kDefaultQuantitySpec.
///   * "a|b": a is used, b when the value is NaN.
///   * "[name]" chooses the unit: a name of two or more bytes that is known
///     and of the value's quantity (or the value has quantity 0) converts to
///     that unit; an unknown name, or one of another non-zero quantity, keeps
///     the base unit unconverted; a shorter name, or no brackets, uses `row`
///     (converted) or, when `row` is null, the base unit. The bracketed part
///     prints the chosen unit's symbol, or nothing when it starts with "[?".
///   * "%" with flags, width and precision (two digits each) and one of
///     f F e E a A g G prints the value as the format engine prints a double;
///     "%%" prints "%"; any other "%" is copied as it is. The text is as
///     long as it needs to be.
///
/// Example:
///   formatQuantity("%.1f [km]", 1500, kQuantityDistance, nullptr)  // "1.5 km"
///   formatQuantity(nullptr, 1500, kQuantityDistance, nullptr)      // "1500 m"
[[nodiscard]] BaseString* formatQuantity(const char* spec, double value, uint8_t quantity, const BaseUnitRow* row);
[[nodiscard]] BaseString* formatQuantity(const BaseString* spec, double value, uint8_t quantity,
                                         const BaseUnitRow* row);

}  // namespace Core
