// BaseUnits: the quantity table, unit lookup, reading numbers with a unit
// suffix and formatting values through unit formats (see BaseUnits.h).
//
// Also defined here, being built on the table: BaseString::doubleValue
// (declared with the strings, which lie below this layer) and the format
// engine's text of a quantity argument (Text/BaseObjectText.h).
#include "Core/Utility/Values/BaseUnits.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseObjectText.h"
#include "Core/Utility/Text/BaseString.h"

namespace {

using Core::BaseQuantityRow;
using Core::BaseUnitRow;

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// Factors as stored: each toBase is the reciprocal of its fromBase to the
// last digit or two. Rows without a symbol are reached only through their
// quantity row (the distance rows are 100 ft, the earth's mean radius and a
// degree of latitude).
constexpr BaseUnitRow kScalarUnits[] = {{1, 1, "", ""}};
constexpr BaseUnitRow kMassUnits[] = {{1, 1, "kg", ""}};
// The first row of each unit array has to be the base unit with both factors 1: quantitySymbol
// takes its symbol from units[0], and chooseUnit falls back to units[0] with a fixed factor of
// 1.0. Reading multiplies by the first number and printing by the second, so "3 NM" is held as 3 *
// 1852 = 5556 and comes back as 3.
constexpr BaseUnitRow kDistanceUnits[] = {
    {1, 1, "m", ""},
    {1000, 0.001, "km", ""},
    {0.3048, 3.280839895013123, "ft", ""},
    {1852, 0.0005399568034557236, "NM", ""},
    {1609.344, 0.0006213711922373339, "SM", ""},
    {30.48, 0.03280839895013123, "", ""},
    {6372797.560856, 1.5691695687030094e-07, "", ""},
    {111226.3, 8.990679362704684e-06, "", ""},
};
// The factors are those of the distance rows swapped, since the unit stands below the fraction
// line: 1852 per nautical mile is 1852 * 0.00053995... = 1 per metre.
constexpr BaseUnitRow kPerDistanceUnits[] = {
    {1, 1, "/m", "per_m"},
    {0.0005399568034557236, 1852, "/NM", "per_NM"},
    {8.990679362704684e-06, 111226.3, "", ""},
};
// The row without a symbol is the square of the earth's mean radius from the distance rows. The
// ASCII aliases let a text name a unit whose symbol holds a non-ASCII character.
constexpr BaseUnitRow kAreaUnits[] = {
    {1, 1, "m\u00b2", "m2"},
    {1000000, 1e-06, "km\u00b2", "km2"},
    {40612548751652.18, 2.4622931353435888e-14, "", ""},
};
constexpr BaseUnitRow kDensityUnits[] = {{1, 1, "kg/m\u00b3", "kg_per_m3"}};
// Names in the alias list are compared byte for byte, so a space after the comma would become part
// of the second name and "m_per_s" would no longer be found.
constexpr BaseUnitRow kSpeedUnits[] = {
    {1, 1, "m/s", "mps,m_per_s"},
    {0.2777777777777778, 3.6, "km/h", "kmh,km_per_h"},
    {0.5144444444444445, 1.9438444924406046, "kts", ""},
    {0.00508, 196.85039370078738, "ft/min", "ft_per_min"},
    {0.44704, 2.236936292054402, "MPH", ""},
};
constexpr BaseUnitRow kTimeUnits[] = {
    {1, 1, "s", ""},
    {60, 0.016666666666666666, "min", ""},
    {3600, 0.0002777777777777778, "hour", ""},
    {86400, 1.1574074074074073e-05, "day", ""},
};
constexpr BaseUnitRow kAccelerationUnits[] = {
    {1, 1, "m/s\u00b2", "m_per_s2"},
    {9.80665, 0.10197162129779283, "G", ""},
};
constexpr BaseUnitRow kFrequencyUnits[] = {
    {1, 1, "Hz", ""},
    {1000, 0.001, "kHz", ""},
    {1000000, 1e-06, "MHz", ""},
};
// Kelvin and degree Celsius share the factor 1 and differ only in the symbol printed. A difference
// of 9 °F is held as 9 * 0.5555... = 5.
constexpr BaseUnitRow kTemperatureUnits[] = {
    {1, 1, "K", ""},
    {1, 1, "\u00b0C", "degC"},
    {0.5555555555555556, 1.8, "\u00b0F", "degF"},
};
constexpr BaseUnitRow kPressureUnits[] = {
    {1, 1, "Pa", ""},
    {100, 0.01, "hPa", ""},
    {3386.38, 0.0002953005864669647, "inHg", ""},
};
constexpr BaseUnitRow kAngleUnits[] = {
    {1, 1, "\u00b0", "deg"},
    {57.29577951308232, 0.017453292519943295, "rad", ""},
    {360, 0.002777777777777778, "", ""},
    {0.016666666666666666, 60, "arcmin", ""},
    {0.0002777777777777778, 3600, "arcsec", ""},
};
constexpr BaseUnitRow kAngleRateUnits[] = {
    {1, 1, "\u00b0/s", "deg_per_s"},
    {57.29577951308232, 0.017453292519943295, "rad/s", ""},
};
constexpr BaseUnitRow kPerAngleUnits[] = {
    {1, 1, "/\u00b0", "per_deg"},
    {0.017453292519943295, 57.29577951308232, "/rad", "per_rad"},
};
constexpr BaseUnitRow kMassFlowRateUnits[] = {
    {1, 1, "kg/s", "kg_per_s"},
    {0.0002777777777777777, 3600, "kg/h", "kg_per_h"},
};
// The brackets belong to the symbol. With the default format a value of 5 prints as "5 [?]", and
// parseQuantity reads that text back as the same quantity, because the lookup compares the whole
// rest of the text.
constexpr BaseUnitRow kOtherUnits[] = {{1, 1, "[?]", ""}};

// The count comes from the array type, so adding a unit to an array needs no second edit. The row
// keeps a pointer to the array, which therefore has to have static storage.
template <std::size_t N>
constexpr BaseQuantityRow row(const BaseUnitRow (&units)[N], const char* name) {
  return BaseQuantityRow{units, static_cast<uint32_t>(N), name};
}

// The quantity byte is the index into this table, so the order must follow the BaseQuantity enum:
// Speed is 6 and stands seventh. One row too many fails to compile, but one too few would compile
// and leave a last entry with null units, which the lookups would dereference.
constexpr BaseQuantityRow kQuantities[Core::kQuantityCount] = {
    row(kScalarUnits, "Scalar"),
    row(kMassUnits, "Mass"),
    row(kDistanceUnits, "Distance"),
    row(kPerDistanceUnits, "PerDistance"),
    row(kAreaUnits, "Area"),
    row(kDensityUnits, "Density"),
    row(kSpeedUnits, "Speed"),
    row(kTimeUnits, "Time"),
    row(kAccelerationUnits, "Acceleration"),
    row(kFrequencyUnits, "Frequency"),
    row(kTemperatureUnits, "Temperature"),
    row(kPressureUnits, "Pressure"),
    row(kAngleUnits, "Angle"),
    row(kAngleRateUnits, "AngleRate"),
    row(kPerAngleUnits, "PerAngle"),
    row(kMassFlowRateUnits, "MassFlowRate"),
    row(kOtherUnits, "Other"),
};

/// True when `name` is one of the comma-separated names of `aliases`.
bool isAlias(std::string_view aliases, std::string_view name) {
  while (!aliases.empty()) {
    const std::size_t comma = aliases.find(',');
    // With no comma left, substr(0, npos) is the whole remainder, so the last or only alias is
    // compared here as well.
    if (aliases.substr(0, comma) == name) return true;
    // Needed for the loop to end: npos + 1 wraps to 0, and removing a prefix of 0 bytes would test
    // the same alias forever.
    if (comma == std::string_view::npos) break;
    aliases.remove_prefix(comma + 1);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading doubles
// ---------------------------------------------------------------------------

bool isCSpace(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }
bool isDecimalDigit(char byte) { return byte >= '0' && byte <= '9'; }
char lowerASCII(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

/// True when `text` from `at` starts with `word` in any case.
bool startsWithWord(std::string_view text, std::size_t at, std::string_view word) {
  // The caller keeps `at` within the text; past its end the unsigned subtraction would wrap and
  // the loop would read outside the view. `word` must be given in lower case, as only the text's
  // bytes are folded.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lowerASCII(text[at + i]) != word[i]) return false;
  return true;
}

/// For a decimal number from_chars found out of range: whether its
/// magnitude is too large (true) or too small (false) for a double. The
/// decimal exponent of the first non-zero digit decides.
bool decimalOverflows(std::string_view number) {
  // The power of ten n that writes the digits as 0.d1d2... * 10^n with d1 not zero: "123.4" gives
  // 3 and "0.0012" gives -2.
  int64_t leadExponent = 0;
  bool seenNonZero = false, inFraction = false;
  std::size_t i = 0;
  for (; i < number.size(); ++i) {
    const char byte = number[i];
    if (byte == '.') {
      inFraction = true;
    } else if (isDecimalDigit(byte)) {
      // Zeros in front of the first non-zero digit do not count, so "000123" still gives 3, while
      // zeros after it do: "100" gives 3.
      if (!inFraction && (seenNonZero || byte != '0')) ++leadExponent;
      if (inFraction && !seenNonZero && byte == '0') --leadExponent;
      if (byte != '0') seenNonZero = true;
    } else {
      break;
    }
  }
  if (!seenNonZero) return false;
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    // The cap keeps the value below 10^10, far inside int64_t, however many digits follow. The
    // remaining digits are still stepped over.
    for (; i < number.size() && isDecimalDigit(number[i]); ++i)
      if (exponent < 1000000000) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400, too large; "1e-400" gives 1 - 400, too small. The sign alone is enough
  // because only numbers already found out of range come here, and their sums lie far from 0.
  return leadExponent + exponent > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table lookups
// ---------------------------------------------------------------------------

const BaseQuantityRow& Core::quantityRow(uint8_t quantity) {
  return kQuantities[quantity < kQuantityCount ? quantity : 0];
}

BaseString* Core::quantitySymbol(uint8_t quantity) {
  if (quantity == kQuantityScalar || quantity >= kQuantityCount) return nullptr;
  return BaseString::stringWithLiteral(kQuantities[quantity].units[0].symbol);
}

// Rows are searched in table order with an exact, case-sensitive comparison, so a name added to
// two quantities would resolve to the earlier one. parseQuantity and chooseUnit both take a result
// of 0 to mean that the name is unknown.
uint8_t Core::lookupUnit(std::string_view name, const BaseUnitRow** row) {
  if (!name.empty()) {
    for (uint8_t quantity = 0; quantity < kQuantityCount; ++quantity) {
      const BaseQuantityRow& units = kQuantities[quantity];
      for (uint32_t index = 0; index < units.unitCount; ++index) {
        const BaseUnitRow& unit = units.units[index];
        // A unit without a symbol has no name, not even an alias.
        if (unit.symbol[0] == 0) continue;
        if (name == unit.symbol || isAlias(unit.aliases, name)) {
          // The row handed out points into the constant table, so callers may keep it and must not
          // free it.
          if (row) *row = &unit;
          return quantity;
        }
      }
    }
  }
  if (row) *row = &kScalarUnits[0];
  return kQuantityScalar;
}

uint8_t Core::lookupUnit(const BaseString* name, const BaseUnitRow** row) {
  return lookupUnit(BaseString::view(name), row);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

std::size_t Core::scanDouble(std::string_view text, double* value) {
  // std::from_chars ignores the locale, but it skips no white space and takes neither a '+' nor a
  // "0x" prefix, so these are consumed here first and the sign is applied at the end. `at` counts
  // from the start of the text: " -1.5 km" returns 5.
  std::size_t at = 0;
  while (at < text.size() && isCSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Nothing but white space and a sign is no number. The checks below read text[at] and rely on
  // this return.
  if (at == text.size()) return 0;
  const double sign = negative ? -1.0 : 1.0;
  if (startsWithWord(text, at, "inf")) {
    // The longer word is tried first; "info" matches only "inf", so 3 bytes are read and the "o"
    // is left to the caller.
    at += startsWithWord(text, at, "infinity") ? 8 : 3;
    *value = sign * std::numeric_limits<double>::infinity();
    return at;
  }
  if (startsWithWord(text, at, "nan")) {
    at += 3;
    // "nan(chars)": letters, digits and '_' up to a ')'; without it only
    // "nan" is read.
    std::size_t close = at;
    if (close < text.size() && text[close] == '(') {
      ++close;
      while (close < text.size() && (isDecimalDigit(text[close]) || text[close] == '_' ||
                                     (lowerASCII(text[close]) >= 'a' && lowerASCII(text[close]) <= 'z')))
        ++close;
      if (close < text.size() && text[close] == ')') at = close + 1;
    }
    *value = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    return at;
  }
  const char* const begin = text.data() + at;
  const char* const end = text.data() + text.size();
  if (text[at] == '0' && at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    double magnitude = 0;
    // The hexadecimal format of from_chars expects the digits without their prefix, hence begin +
    // 2.
    const std::from_chars_result hex = std::from_chars(begin + 2, end, magnitude, std::chars_format::hex);
    // "0x" with no hexadecimal digit after it is the number 0 and stops
    // before the 'x'. from_chars takes a sign of its own: none may follow.
    if (begin + 2 < end && begin[2] != '-' && hex.ptr != begin + 2) {
      if (hex.ec == std::errc::result_out_of_range) {
        // The exponent decides: 'p' followed by a large positive number
        // overflows, anything else underflows.
        const char* p = static_cast<const char*>(std::memchr(begin, 'p', static_cast<std::size_t>(hex.ptr - begin)));
        if (!p) p = static_cast<const char*>(std::memchr(begin, 'P', static_cast<std::size_t>(hex.ptr - begin)));
        magnitude = (p && p[1] != '-') ? std::numeric_limits<double>::infinity() : 0.0;
      }
      *value = sign * magnitude;
      return static_cast<std::size_t>(hex.ptr - text.data());
    }
    *value = sign * 0.0;
    return at + 1;
  }
  // from_chars would accept a minus sign of its own, so without this test "--5" would be read as a
  // number. ".5" passes, while "." alone does not.
  if (!isDecimalDigit(text[at]) && !(text[at] == '.' && at + 1 < text.size() && isDecimalDigit(text[at + 1])))
    return 0;
  double magnitude = 0;
  const std::from_chars_result decimal = std::from_chars(begin, end, magnitude, std::chars_format::general);
  if (decimal.ptr == begin) return 0;
  // from_chars leaves `magnitude` untouched when the number is out of range, so the result is
  // chosen here: "-1e400" becomes minus infinity and "-1e-400" becomes -0.
  if (decimal.ec == std::errc::result_out_of_range)
    magnitude = decimalOverflows(std::string_view(begin, static_cast<std::size_t>(decimal.ptr - begin)))
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
  *value = sign * magnitude;
  return static_cast<std::size_t>(decimal.ptr - text.data());
}

// The number goes into a local first, so the outputs are written only on the two successful paths.
// For "1.5_km" scanDouble returns 3, byte 3 is the separator and "km" gives 1.5 * 1000.
bool Core::parseQuantity(std::string_view text, double* value, uint8_t* quantity) {
  double number = 0;
  const std::size_t consumed = scanDouble(text, &number);
  if (consumed == 0) return false;
  if (consumed == text.size()) {
    *value = number;
    *quantity = kQuantityScalar;
    return true;
  }
  if (text[consumed] != '_' && text[consumed] != ' ') return false;
  const BaseUnitRow* unit = nullptr;
  // Exactly one separator is dropped. "5 " leaves an empty name and "5  km" leaves " km"; neither
  // is found, so both texts fail, although white space before the number is accepted.
  const uint8_t named = lookupUnit(text.substr(consumed + 1), &unit);
  if (named == kQuantityScalar) return false;
  *value = number * unit->toBase;
  *quantity = named;
  return true;
}

bool Core::parseQuantity(const BaseString* text, double* value, uint8_t* quantity) {
  return text && parseQuantity(BaseString::view(text), value, quantity);
}

// A plain number passes for any expected quantity and is taken to be in its base unit already.
// With Distance expected, "1500" and "1.5 km" both give 1500 and "3 kts" gives the default; with 0
// expected, any known unit is accepted.
double BaseString::doubleValue(const BaseString* string, double defaultValue, uint8_t quantity) {
  double value = 0;
  uint8_t named = 0;
  if (!Core::parseQuantity(string, &value, &named)) return defaultValue;
  // A unit of another quantity than the one expected cannot stand for it.
  if (quantity != 0 && named != 0 && named != quantity) return defaultValue;
  return value;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

namespace {

/// The text encodings' identifier test on a NUL-terminated text (ASCII only).
bool isIdentifierText(std::string_view text) {
  // An empty spec is not an identifier, so it is kept and formats to an empty text instead of
  // falling back to the default.
  if (text.empty()) return false;
  auto letter = [](char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_'; };
  if (!letter(text[0])) return false;
  for (char byte : text.substr(1))
    if (!letter(byte) && !isDecimalDigit(byte)) return false;
  return true;
}

/// The unit a unit format chooses, and the factor from the base unit to it.
struct UnitChoice {
  const BaseUnitRow* unit;
  double factor;
};

// The order of preference is a name in brackets, then the passed row, then the base unit. The
// result always points into a unit table, so its symbol can be read without a null check.
UnitChoice chooseUnit(std::string_view used, uint8_t quantity, const BaseUnitRow* passed) {
  const BaseUnitRow* base = &Core::quantityRow(quantity).units[0];
  // Only the first bracket chooses the unit. Further brackets in the same format print that unit's
  // symbol, whatever name they hold.
  const std::size_t open = used.find('[');
  if (open != std::string_view::npos) {
    std::size_t nameStart = open + 1;
    // The '?' hides the symbol but does not stop the conversion: "%.1f[?km]" prints 1500 metres as
    // "1.5".
    if (nameStart < used.size() && used[nameStart] == '?') ++nameStart;
    const std::size_t close = used.find(']', nameStart);
    const std::string_view name =
        used.substr(nameStart, close == std::string_view::npos ? std::string_view::npos : close - nameStart);
    // Names of one byte choose nothing, not even "[m]": with the km row passed, 1500 metres
    // through "%g [m]" prints "1.5 km".
    if (name.size() >= 2) {
      const BaseUnitRow* named = nullptr;
      const uint8_t namedQuantity = Core::lookupUnit(name, &named);
      // A unit of another quantity would print a value that means something
      // else (metres as knots): such a name counts as unknown.
      const bool usable = namedQuantity != 0 && (quantity == 0 || namedQuantity == quantity);
      return usable ? UnitChoice{named, named->fromBase} : UnitChoice{base, 1.0};
    }
  }
  // The passed row is not compared with `quantity`, so the caller has to hand in a row of the
  // value's own quantity.
  return passed ? UnitChoice{passed, passed->fromBase} : UnitChoice{base, 1.0};
}

BaseString* formatQuantityText(std::string_view spec, bool hasSpec, double value, uint8_t quantity,
                               const BaseUnitRow* passed) {
  // The length limit covers the whole spec, including the part after the bar.
  if (!hasSpec || spec.size() >= 32 || isIdentifierText(spec)) spec = Core::kDefaultQuantitySpec;
  std::string_view used = spec;
  if (const std::size_t bar = spec.find('|'); bar != std::string_view::npos)
    used = std::isnan(value) ? spec.substr(bar + 1) : spec.substr(0, bar);
  // The unit is chosen from the half in use, so a name in the other half has no effect. Without a
  // bar, a NaN goes through the same text as any other value.
  const UnitChoice choice = chooseUnit(used, quantity, passed);
  const double converted = value * choice.factor;
  auto* text = new (Core::AUTORELEASE) BaseMutableString();
  // Every branch moves `at` forward by at least one byte, which is what ends the loop on malformed
  // specs too.
  for (std::size_t at = 0; at < used.size();) {
    const char byte = used[at];
    if (byte == '%') {
      if (at + 1 < used.size() && used[at + 1] == '%') {
        BaseMutableString::appendByte(text, '%');
        at += 2;
        continue;
      }
      // The rest of the format is passed from the '%' on, and the return value is the number of
      // bytes the conversion took. On 0 just the '%' is copied, and the bytes after it are handled
      // as ordinary text in the next rounds.
      const std::size_t taken = Core::appendDoubleConversion(text, used.substr(at), converted);
      if (taken == 0) BaseMutableString::appendByte(text, '%');
      at += taken ? taken : 1;
    } else if (byte == '[') {
      // The bracket is skipped as a whole, so the name inside is never printed as written. Without
      // a closing bracket the rest of the format is used up.
      const std::size_t close = used.find(']', at);
      if (at + 1 >= used.size() || used[at + 1] != '?') BaseMutableString::appendView(text, choice.unit->symbol);
      at = close == std::string_view::npos ? used.size() : close + 1;
    } else {
      // Copying byte by byte keeps multi-byte UTF-8 characters whole, since '%' and '[' never
      // occur inside one.
      BaseMutableString::appendByte(text, static_cast<uint8_t>(byte));
      ++at;
    }
  }
  return BaseString::stringWithView(BaseString::view(text));
}

}  // namespace

BaseString* Core::formatQuantity(const char* spec, double value, uint8_t quantity, const BaseUnitRow* row) {
  // A string_view must not be built from a null pointer, so null becomes an empty view, and the
  // separate flag keeps it distinct from an empty spec.
  return formatQuantityText(spec ? std::string_view(spec) : std::string_view(), spec != nullptr, value, quantity,
                            row);
}

BaseString* Core::formatQuantity(const BaseString* spec, double value, uint8_t quantity, const BaseUnitRow* row) {
  return formatQuantityText(BaseString::view(spec), spec != nullptr, value, quantity, row);
}

// No unit row is passed, so a spec that names no unit prints in the base unit: 12.5 with quantity
// Speed and a null spec gives "12.5 m/s".
BaseString* Core::base_detail::quantityText(const char* spec, double value, uint8_t quantity) {
  return formatQuantity(spec, value, quantity, nullptr);
}
