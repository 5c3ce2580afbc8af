// Tests of the physical units: the quantity table and its factors, unit
// lookup, reading doubles and numbers with a unit (through the strings' and
// collections' typed getters too), and unit formats, including the unit of
// another quantity, texts longer than any fixed buffer and '%' that is no
// double conversion.
#include "Core/Utility/Values/BaseUnits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;
using TestSupport::textOf;

namespace {

// A NaN compares unequal to itself, so EXPECT_EQ can take it as an input but not check it as a
// result; the scanning test uses std::isnan for that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The tests make autoreleased strings, dictionaries and arrays without opening a pool themselves,
// so they depend on the base fixture to have one in place.
class BaseUnitsTest : public TestSupport::PoolTest {};

// Passing -1 leaves the length to stringWithBytes, so the text has to end with a null byte.
BaseString* make(const char* text) { return BaseString::stringWithBytes(text, -1); }

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

TEST_F(BaseUnitsTest, EveryUnitConvertsThereAndBackByReciprocalFactors) {
  // The uint8_t counter ends this loop only while kQuantityCount is at most 255; with 256 it would
  // wrap to 0 and never reach the limit.
  for (uint8_t quantity = 0; quantity < kQuantityCount; ++quantity) {
    const BaseQuantityRow& row = quantityRow(quantity);
    SCOPED_TRACE(row.name);
    // This has to be an ASSERT, because the next checks read units[0], which an empty row would
    // not have.
    ASSERT_GE(row.unitCount, 1u);
    EXPECT_EQ(row.units[0].toBase, 1.0) << "the first unit is the base unit";
    EXPECT_EQ(row.units[0].fromBase, 1.0);
    // The two factors are separately rounded doubles, so their product may miss 1 by a few units
    // in the last place. Near 1 such a unit is about 2.2e-16, and the tolerance of 1e-15 leaves
    // room for about four.
    for (uint32_t index = 0; index < row.unitCount; ++index)
      EXPECT_NEAR(row.units[index].toBase * row.units[index].fromBase, 1.0, 1e-15) << row.units[index].symbol;
  }
  // An index past the table falls back to the Scalar row; the checks take the first such index and
  // the largest a uint8_t can hold.
  EXPECT_STREQ(quantityRow(kQuantityCount).name, "Scalar");
  EXPECT_STREQ(quantityRow(255).name, "Scalar");
}

TEST_F(BaseUnitsTest, QuantitySymbolIsTheBaseUnitsSymbol) {
  // The position in this array is the quantity's index, so the entries must follow the order of
  // the table. Too many entries fail to compile, but too few do not: the rest would be null
  // pointers, which must not be compared with a string.
  const char* const expected[kQuantityCount] = {
      "(null)", "kg", "m", "/m", "m\u00b2", "kg/m\u00b3", "m/s", "s", "m/s\u00b2",
      "Hz", "K", "Pa", "\u00b0", "\u00b0/s", "/\u00b0", "kg/s", "[?]"};
  // The failure message prints int{quantity} because a stream would write a uint8_t as a
  // character.
  for (uint8_t quantity = 0; quantity < kQuantityCount; ++quantity)
    EXPECT_EQ(textOf(quantitySymbol(quantity)), expected[quantity]) << int{quantity};
  // Out of range, this gives null, unlike quantityRow, which falls back to Scalar; a caller with
  // an unchecked quantity has to handle the null.
  EXPECT_EQ(quantitySymbol(kQuantityCount), nullptr);
  // Shared literals: asking twice gives the same object.
  EXPECT_EQ(quantitySymbol(kQuantitySpeed), quantitySymbol(kQuantitySpeed));
}

TEST_F(BaseUnitsTest, LookupFindsSymbolsAndAliasesOnly) {
  const struct {
    const char* name;
    uint8_t quantity;
    // Compared exactly, so each literal must round to the very double in the table. A knot, for
    // example, is 1852 m in 3600 s, or 0.5144444444444445 m/s, and a Fahrenheit degree is 5/9 of
    // the base unit.
    double toBase;
  } cases[] = {
      {"m", kQuantityDistance, 1},         {"km", kQuantityDistance, 1000},
      {"NM", kQuantityDistance, 1852},     {"mps", kQuantitySpeed, 1},
      {"m_per_s", kQuantitySpeed, 1},      {"m/s", kQuantitySpeed, 1},
      {"kmh", kQuantitySpeed, 0.2777777777777778}, {"kts", kQuantitySpeed, 0.5144444444444445},
      {"degC", kQuantityTemperature, 1},   {"\u00b0F", kQuantityTemperature, 0.5555555555555556},
      {"deg", kQuantityAngle, 1},          {"per_NM", kQuantityPerDistance, 0.0005399568034557236},
      {"km2", kQuantityArea, 1e6},         {"kg_per_h", kQuantityMassFlowRate, 0.0002777777777777777},
      {"[?]", kQuantityOther, 1},          {"G", kQuantityAcceleration, 9.80665},
      // Not names: an empty name, part of an alias list, a different case,
      // and the Scalar row's empty symbol.
      {"", 0, 1},                          {"mps,m_per_s", 0, 1},
      {"KM", 0, 1},                        {"parsec", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from null proves that lookupUnit writes a row for unknown names too, so its caller
    // can use the factors without a null check.
    const BaseUnitRow* row = nullptr;
    EXPECT_EQ(lookupUnit(c.name, &row), c.quantity);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->toBase, c.toBase);
    if (c.quantity == 0) {
      EXPECT_EQ(row, &quantityRow(0).units[0]) << "unknown names give the Scalar row";
    }
  }
  // The row pointer may be null when only the quantity is wanted.
  EXPECT_EQ(lookupUnit(make("hPa"), nullptr), kQuantityPressure);
  // The cast picks the BaseString overload; a bare nullptr would fit the const char* one equally
  // well.
  EXPECT_EQ(lookupUnit(static_cast<const BaseString*>(nullptr), nullptr), 0);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TEST_F(BaseUnitsTest, ScanDoubleReadsWhatPercentLfReads) {
  const struct {
    const char* text;
    double value;
    // Counts bytes from the start of the text, skipped white space included: "  +3.25x" gives 2 +
    // 5 = 7 and leaves the x. An incomplete exponent or hexadecimal prefix is given back, so "1e"
    // consumes 1 and "0x" reads just the 0.
    std::size_t consumed;
  } cases[] = {
      {"1.5", 1.5, 3},          {"  +3.25x", 3.25, 7},     {"-2e3", -2000, 4},
      {".5", 0.5, 2},           {"5.", 5, 2},              {"1e", 1, 1},
      {"1e+", 1, 1},            {"0x1p4", 16, 5},          {"0x", 0, 1},
      {"-0x.8", -0.5, 5},       {"inf", kInfinity, 3},     {"-Infinity", -kInfinity, 9},
      {"INFINITE", kInfinity, 3}, {"1e400", kInfinity, 5},  {"-1e400", -kInfinity, 6},
      {"1e-400", 0, 6},         {"0.000e999", 0, 9},       {"123456789012345678901234567890", 1.2345678901234568e29, 30},
      {"\t\n 7", 7, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -99;
    EXPECT_EQ(scanDouble(c.text, &value), c.consumed);
    EXPECT_EQ(value, c.value);
  }
  // Without a number the result is 0, even where white space was skipped, and the caller's value
  // stays as it was; -99 makes a stray write visible.
  for (const char* text : {"", " ", "+", "-", "+-1", "x1", ".", ".e1", "_1"}) {
    double value = -99;
    EXPECT_EQ(scanDouble(text, &value), 0u) << text;
    EXPECT_EQ(value, -99) << text;
  }
  double value = 0;
  EXPECT_EQ(scanDouble("nan(123)x", &value), 8u);
  EXPECT_TRUE(std::isnan(value));
  EXPECT_EQ(scanDouble("nan(12", &value), 3u) << "an unclosed nan( reads only nan";
  EXPECT_EQ(scanDouble("-nan", &value), 4u);
  // The sign has to be read with signbit, since no comparison tells one NaN from another.
  EXPECT_TRUE(std::isnan(value) && std::signbit(value));
}

TEST_F(BaseUnitsTest, ParseQuantityReadsAUnitAfterASeparator) {
  const struct {
    const char* text;
    bool parses;
    // The value comes back in the base unit of its quantity: " 2 NM" is 2 * 1852 = 3704 metres.
    // Expected values such as 68 * 0.5555555555555556 are written as products because the
    // comparison is exact.
    double value;
    uint8_t quantity;
  } cases[] = {
      {"1.5 km", true, 1500, kQuantityDistance},
      {"1.5_km", true, 1500, kQuantityDistance},
      {"1.5", true, 1.5, 0},
      {" 2 NM", true, 3704, kQuantityDistance},
      {"20 degC", true, 20, kQuantityTemperature},  // a difference: no offset
      {"68 degF", true, 68 * 0.5555555555555556, kQuantityTemperature},
      {"90 deg", true, 90, kQuantityAngle},
      {"10_kts", true, 10 * 0.5144444444444445, kQuantitySpeed},
      {"2 \u00b0/s", true, 2, kQuantityAngleRate},
      {"1 [?]", true, 1, kQuantityOther},
      {"1.5km", false, 0, 0},      // no separator
      {"1.5 parsec", false, 0, 0}, // unknown unit
      {"1.5 ", false, 0, 0},       // an empty unit name
      {"1.5  km", false, 0, 0},    // the name is the whole rest: " km"
      {"1.5_", false, 0, 0},
      {"km", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both outputs start with marks that must survive a failed parse, so a caller may preset them
    // with defaults.
    double value = -99;
    uint8_t quantity = 99;
    ASSERT_EQ(parseQuantity(c.text, &value, &quantity), c.parses);
    EXPECT_EQ(value, c.parses ? c.value : -99);
    EXPECT_EQ(quantity, c.parses ? c.quantity : 99);
  }
  double value = 0;
  uint8_t quantity = 0;
  ASSERT_TRUE(parseQuantity(make("3.14159 rad"), &value, &quantity));
  // 3.14159 falls short of pi by about 2.7e-6, which is about 1.5e-4 degrees, well inside the
  // tolerance.
  EXPECT_NEAR(value, 180, 1e-3);
  EXPECT_EQ(quantity, kQuantityAngle);
  EXPECT_FALSE(parseQuantity(static_cast<const BaseString*>(nullptr), &value, &quantity));
}

TEST_F(BaseUnitsTest, TypedGettersReadUnitsAndRefuseAnotherQuantity) {
  const struct {
    const char* text;
    uint8_t expected;  // the quantity asked for
    // Each getter is given -1 as its default, so -1 here means that the text was refused; no text
    // in the table reads as -1 itself.
    double value;
  } cases[] = {
      {"1.5 km", 0, 1500},
      {"1.5 km", kQuantityDistance, 1500},
      {"1.5 km", kQuantitySpeed, -1},  // a distance is no speed
      {"1.5", kQuantitySpeed, 1.5},    // a plain number suits any quantity
      {"36 km/h", kQuantitySpeed, 10},
      {"1.5km", 0, -1},
      {"1.5x", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as quantity " + std::to_string(c.expected));
    BaseString* text = make(c.text);
    // The same text goes through four routes, the string, the generic object, the dictionary and
    // the array, which must agree on both units and refusals.
    EXPECT_DOUBLE_EQ(BaseString::doubleValue(text, -1, c.expected), c.value);
    EXPECT_DOUBLE_EQ(doubleValueOf(text, -1, c.expected), c.value);
    auto* dictionary = new (AUTORELEASE) BaseDictionary();
    dictionary->setObjectForKey(text, "k");
    EXPECT_DOUBLE_EQ(BaseDictionary::doubleForKey(dictionary, BaseString::stringWithLiteral("k"), -1, c.expected),
                     c.value);
    auto* array = new (AUTORELEASE) BaseArray();
    array->addObject(text);
    EXPECT_DOUBLE_EQ(BaseArray::doubleAtIndex(array, 0, -1, c.expected), c.value);
  }
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

TEST_F(BaseUnitsTest, UnitFormatsChooseConvertAndPrint) {
  const BaseUnitRow* kilometres = nullptr;
  // An ASSERT, since a null row would quietly turn the "passed row" cases below into cases without
  // a row.
  ASSERT_EQ(lookupUnit("km", &kilometres), kQuantityDistance);
  const struct {
    const char* name;
    // The number is converted before it is printed, and the bracket gives way to the unit's
    // symbol: 1500 with "%.1f [km]" becomes 1.5, then "1.5 km". Rounding happens after conversion,
    // with ties going to the even digit, so 2500 in "%.0f [?km]" is 2.5 and prints "2 ".
    const char* spec;
    double value;
    uint8_t quantity;
    // The unit to use when the spec selects none. A longer bracketed name that is unknown
    // overrides it with the base unit, while a spec without brackets still converts by it but
    // prints no symbol: 1500 gives "1.500".
    const BaseUnitRow* row;
    const char* expected;
  } cases[] = {
      {"named unit", "%.1f [km]", 1500, kQuantityDistance, nullptr, "1.5 km"},
      {"default spec", nullptr, 1500, kQuantityDistance, nullptr, "1500 m"},
      {"default spec, NaN", nullptr, kNaN, kQuantityDistance, nullptr, "-"},
      {"default spec, scalar", nullptr, 2.5, 0, nullptr, "2.5 "},
      {"default spec, passed row", nullptr, 1500, kQuantityDistance, kilometres, "1.5 km"},
      {"bar: the part before it", "%.0f [m]|none", 12, kQuantityDistance, nullptr, "12 m"},
      {"bar: NaN takes the part after it", "%.0f [m]|none", kNaN, kQuantityDistance, nullptr, "none"},
      {"a one-byte name selects nothing", "%.1f [m]", 1500, kQuantityDistance, kilometres, "1.5 km"},
      {"a one-byte name without row", "%.1f [m]", 1500, kQuantityDistance, nullptr, "1500.0 m"},
      {"an unknown name keeps the base unit", "%.1f[xyz]", 1500, kQuantityDistance, kilometres, "1500.0m"},
      {"[? converts and prints no symbol", "%.0f [?km]", 2500, kQuantityDistance, nullptr, "2 "},
      {"speed in knots", "%.1f [kts]", 10, kQuantitySpeed, nullptr, "19.4 kts"},
      {"a scalar takes any unit", "%.1f [km]", 1500, 0, nullptr, "1.5 km"},
      {"a unit of another quantity is unknown", "%.1f [kts]", 1500, kQuantityDistance, nullptr, "1500.0 m"},
      {"percent", "100%% [m]", 1, kQuantityDistance, nullptr, "100% m"},
      {"exponent and frequency", "%.2e [MHz]", 2.5e6, kQuantityFrequency, nullptr, "2.50e+00 MHz"},
      {"flags and width", "%+08.2f", 3.14159, 0, nullptr, "+0003.14"},
      {"left aligned", "%-6.1f|", 2, 0, nullptr, "2.0   "},
      {"capital F", "%F", kInfinity, 0, nullptr, "INF"},
      {"hexadecimal", "%a", 1, 0, nullptr, "0x1p+0"},
      {"an identifier names a format: the default", "altitude", 1500, kQuantityDistance, nullptr, "1500 m"},
      {"32 bytes or more: the default", "%.1f [km] is far, is it not? yes", 1500, kQuantityDistance, nullptr,
       "1500 m"},
      {"empty spec", "", 1500, kQuantityDistance, nullptr, ""},
      {"no brackets: passed row", "%.3f", 1500, kQuantityDistance, kilometres, "1.500"},
      {"unclosed bracket", "%.0f [km", 1500, kQuantityDistance, nullptr, "2 km"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(formatQuantity(c.spec, c.value, c.quantity, c.row)), c.expected);
    // The BaseString overload must give the same text. A null spec is passed on as a null string,
    // which also selects the default format, and never reaches make.
    EXPECT_EQ(textOf(formatQuantity(c.spec ? make(c.spec) : nullptr, c.value, c.quantity, c.row)), c.expected);
  }
}

TEST_F(BaseUnitsTest, UnitFormatsAreAsLongAsTheirText) {
  // 1.5 is exact in binary, so all 25 decimals are predictable; a conversion off by one last place
  // would show among them.
  EXPECT_EQ(textOf(formatQuantity("%.25f [km]", 1500, kQuantityDistance, nullptr)),
            "1.5000000000000000000000000 km");
  const std::string large = textOf(formatQuantity("%f", 1e300, 0, nullptr));
  EXPECT_EQ(large.size(), 301u + 7u);  // 301 digits, '.', six decimals
  // Only the two ends are compared, because the double nearest to 1e300 is not exactly that power
  // of ten and its later digits are not all zeros.
  EXPECT_EQ(large.substr(0, 4), "1000");
  EXPECT_EQ(large.substr(large.size() - 7), ".000000");
  EXPECT_EQ(textOf(formatQuantity("%100.1f", 1, 0, nullptr)), "%100.1f") << "three digits are no conversion";
}

TEST_F(BaseUnitsTest, PercentThatIsNoDoubleConversionIsCopied) {
  // A run-time unit format never reaches printf with a conversion that would
  // read or write through an argument.
  const struct {
    // Text after a copied '%' is still processed, so "%n [m]" gets its unit symbol. "%lf" is
    // copied as well, though printf would accept it, and the starred forms would make printf take
    // a width or precision from an int argument.
    const char* spec;
    const char* expected;
  } cases[] = {
      {"%n [m]", "%n m"}, {"%s%s%s", "%s%s%s"}, {"%d", "%d"}, {"%*f", "%*f"}, {"%.*f", "%.*f"},
      {"%lf", "%lf"},     {"%", "%"},           {"5%", "5%"},  {"%-", "%-"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(formatQuantity(c.spec, 1, kQuantityDistance, nullptr)), c.expected)
                                  << c.spec;
}

}  // namespace
