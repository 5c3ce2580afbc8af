// Tests of the format engine: argument kinds, the checker's repairs, the
// shared cache of checked formats, the printer's directives, and concurrent
// checking.
#include "Core/Utility/Text/BaseFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestPlatform.h"

using namespace Core;

namespace {

// ---------------------------------------------------------------------------
// Argument kinds (compile time)
// ---------------------------------------------------------------------------

enum class SmallEnum : uint8_t { a };
enum WideEnum : int64_t { wide };
struct Opaque {};

template <class T>
constexpr uint8_t kindOf = baseFormatKind<T>();

static_assert(kindOf<bool> == kKindBool && kindOf<char> == kKindChar);
static_assert(kindOf<int8_t> == kKindInt8 && kindOf<uint8_t> == kKindUInt8);
static_assert(kindOf<int16_t> == kKindInt16 && kindOf<uint16_t> == kKindUInt16);
static_assert(kindOf<int> == kKindInt && kindOf<unsigned> == kKindUInt);
static_assert(kindOf<long long> == kKindInt64 && kindOf<size_t> == kKindUInt64);
// Where long is 64 bits it keeps all of them (kinds 9 and 10 read 32 bits).
static_assert(sizeof(long) == 4 || (kindOf<long> == kKindInt64 && kindOf<unsigned long> == kKindUInt64));
static_assert(kindOf<float> == kKindFloat && kindOf<double> == kKindDouble && kindOf<long double> == kKindLongDouble);
static_assert(kindOf<char*> == kKindText && kindOf<const char*> == kKindConstText);
static_assert(kindOf<unsigned char*> == kKindText && kindOf<const uint8_t*> == kKindConstText);
static_assert(kindOf<const char8_t*> == kKindConstText);
static_assert(kindOf<const char16_t*> == kKindUTF16Text);
static_assert(kindOf<BaseString*> == kKindString && kindOf<BaseMutableString*> == kKindString);
static_assert(kindOf<const BaseString*> == kKindString && kindOf<BaseObject*> == kKindObject);
static_assert(kindOf<void*> == kKindVoidPointer && kindOf<std::nullptr_t> == kKindVoidPointer);
// Pointers that are not text are never read as text.
static_assert(kindOf<int*> == kKindOtherPointer && kindOf<Opaque*> == kKindOtherPointer);
static_assert(kindOf<const wchar_t*> == (sizeof(wchar_t) == 2 ? kKindUTF16Text : kKindOtherPointer));
static_assert(kindOf<SmallEnum> == kKindUInt8 && kindOf<WideEnum> == kKindInt64);
static_assert(kindOf<std::string_view> == kKindTextView && kindOf<std::string> == kKindTextView);
static_assert(kindOf<BaseQuantityArgument<0>> == kKindQuantity && kindOf<BaseQuantityArgument<7>> == kKindQuantity + 7);

// Every kind is read back with exactly the type its slot was passed as.
template <class... T>
constexpr bool allSlotsMatch = (baseFormatSlotMatchesKind<T>() && ...);
static_assert(allSlotsMatch<bool, char, signed char, unsigned char, int16_t, uint16_t, int, unsigned, long,
                            unsigned long, long long, unsigned long long, float, double, long double, char*,
                            const char*, const char16_t*, BaseString*, BaseObject*, void*, int*, SmallEnum,
                            WideEnum, BaseQuantityArgument<3>, std::nullptr_t, std::string_view, std::string>);

// One list per decayed type list, zero-terminated.
static_assert(BaseFormatKinds<int, double>::value[2] == kKindEnd);
static_assert(&BaseFormatKinds<const char*>::value[0] == &BaseFormatKinds<const char*>::value[0]);

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

class BaseFormatTest : public TestSupport::PoolTest {};

/// A string that lives in the test's pool.
BaseString* string(const char* bytes) { return BaseString::stringWithBytes(bytes, -1); }

/// Formats with a hand-written kind list, as a forwarding function such as
/// the logger does.
BaseString* formatWithKinds(const uint8_t* kinds, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  BaseString* result = stringWithFormatList(kinds, format, arguments);
  va_end(arguments);
  return result;
}

/// One case: a call site's kinds and format, what the checker makes of them,
/// and what the call prints.
struct FormatCase {
  const char* format;
  const uint8_t* kinds;
  const char* checked;
  std::string printed;
  std::function<BaseString*()> print;
};

template <class... Args>
FormatCase formatCase(const char* checked, std::string printed, BaseFormatText format, Args... arguments) {
  return FormatCase{format.text, BaseFormatKinds<Args...>::value, checked, std::move(printed),
                    [=] { return stringWithUncheckedFormat(format, arguments...); }};
}

void expectCases(const std::vector<FormatCase>& cases) {
  for (const FormatCase& row : cases) {
    SCOPED_TRACE(row.format);
    EXPECT_EQ(BaseString::view(checkFormat(row.kinds, row.format)), row.checked);
    EXPECT_EQ(BaseString::view(row.print()), row.printed);
  }
}

// ---------------------------------------------------------------------------
// The checker's repairs
// ---------------------------------------------------------------------------

TEST_F(BaseFormatTest, CheckerRepairsEachDirectiveToItsArgument) {
  BaseString* name = string("abc");
  const uint64_t big = 5000000000ull;
  expectCases({
      // A letter that does not suit the argument becomes its natural letter.
      formatCase("%S", "abc", "%d", name),
      formatCase("%s", "42", "%s", 42),
      formatCase("%f", "2.500000", "%d", 2.5),
      formatCase("%i", "3", "%f", 3),
      formatCase("%c", "A", "%d", 'A'),
      formatCase("%i", "65", "%c", 65),
      formatCase("%i", "7", "%p", 7),
      formatCase("%d", "1", "%d", true),
      // Length modifiers are dropped; the engine picks its own, keeping all
      // 64 bits of a 64-bit integer.
      formatCase("%d", "1099511627776", "%ld", uint64_t{1} << 40),
      formatCase("%d %d %u %f", "-5 3 7 1.500000", "%lld %hd %zu %Lf", -5ll, int16_t{3}, size_t{7}, 1.5L),
      formatCase("%d|%x", "-1|ff", "%hhd|%zx", int8_t{-1}, uint8_t{255}),
      // Surplus arguments are appended with their natural letters.
      formatCase("x=%f", "x=2.500000", "x=", 2.5),
      formatCase("a%i%s", "a1b", "a", 1, "b"),
      // A missing argument cuts the format there; the open directive prints '%'.
      formatCase("%d %%", "7 %", "%d %d", 7),
      formatCase("%d and %%", "1 and %", "%d and %s tail %d", 1),
      formatCase("%%", "%", "%d"),
      formatCase("100%%", "100%", "100%"),
      formatCase("%%", "%", "%"),
      formatCase("%%", "%", "%*d"),
      // '*' stays only before an int; otherwise it is dropped and the kind
      // goes to the conversion.
      formatCase("%*d", "   42", "%*d", 5, 42),
      formatCase("%f%i", "2.00000042", "%*d", 2.0, 42),
      formatCase("%.*f", "3.14", "%.*f", 2, 3.14159),
      // Unchanged formats.
      formatCase("50%% done", "50% done", "50%% done"),
      formatCase("%5%", "%", "%5%"),
      formatCase("Overlong character U+%X in UTF-8 in %u bytes",
                 "Overlong character U+C0 in UTF-8 in 5000000000 bytes",
                 "Overlong character U+%X in UTF-8 in %u bytes", 0xC0u, big),
  });
}

TEST_F(BaseFormatTest, CheckerHandlesValuesWithUnits) {
  using Metres = BaseQuantityArgument<3>;
  const struct {
    const uint8_t* kinds;
    const char* format;
    const char* checked;
  } cases[] = {
      {BaseFormatKinds<Metres, const char*>::value, "%U", "%U"},
      {BaseFormatKinds<Metres, BaseString*>::value, "h=%U.", "h=%U."},
      // Not a quantity: the directive prints it, the second argument flows on.
      {BaseFormatKinds<int, const char*>::value, "%U", "%i%s"},
      // A quantity without a unit format text is printed as a number.
      {BaseFormatKinds<Metres, int>::value, "%U", "%f%i"},
      // The unit format is missing: the format is cut there, and the quantity
      // is printed after it like any argument no directive consumed.
      {BaseFormatKinds<Metres>::value, "a%U", "a%%%f"},
      {BaseFormatKinds<Metres>::value, "%f m", "%f m"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.format);
    EXPECT_EQ(BaseString::view(checkFormat(row.kinds, row.format)), row.checked);
  }
}

TEST_F(BaseFormatTest, ThirtyTwoBitLongKindsPrintTheirLowBits) {
  // Kinds 9 and 10 stand for 32-bit longs; their slot holds 64 bits.
  static constexpr uint8_t kUnsignedLong[] = {kKindULong, kKindEnd};
  static constexpr uint8_t kLong[] = {kKindLong, kKindEnd};
  EXPECT_EQ(BaseString::view(checkFormat(kUnsignedLong, "%ld")), "%d");
  EXPECT_EQ(BaseString::view(formatWithKinds(kUnsignedLong, "%ld", baseFormatSlot(uint64_t{0x1FFFFFFFFull}))), "-1");
  EXPECT_EQ(BaseString::view(formatWithKinds(kUnsignedLong, "%lu", baseFormatSlot(uint64_t{0x1FFFFFFFFull}))),
            "4294967295");
  EXPECT_EQ(BaseString::view(formatWithKinds(kLong, "%s", baseFormatSlot(int64_t{-3}))), "-3");
}

TEST_F(BaseFormatTest, UnchangedFormatIsTheSharedLiteral) {
  const uint8_t* kinds = BaseFormatKinds<int>::value;
  BaseString* first = checkFormat(kinds, "slot %d");
  EXPECT_EQ(checkFormat(kinds, "slot %d"), first);
  EXPECT_EQ(first, BaseString::stringWithLiteral("slot %d"));
  EXPECT_EQ(BaseString::storageOf(first), BaseString::LiteralStorage);

  // A repaired format is made once and shared as well.
  BaseString* repaired = checkFormat(kinds, "slot %s %s");
  EXPECT_EQ(checkFormat(kinds, "slot %s %s"), repaired);
  EXPECT_NE(repaired, BaseString::stringWithLiteral("slot %s %s"));
  EXPECT_EQ(BaseString::view(repaired), "slot %s %%");

  // The same format with other kinds is another entry.
  EXPECT_EQ(BaseString::view(checkFormat(BaseFormatKinds<double>::value, "slot %d")), "slot %f");
  EXPECT_EQ(checkFormat(kinds, "slot %d"), first);
}

// ---------------------------------------------------------------------------
// The compile-time check of literal formats
// ---------------------------------------------------------------------------

using Core::base_detail::FormatRepair;
using Metres = BaseQuantityArgument<3>;

/// A literal format and the types of its arguments: the first change the
/// checker makes (None: the call compiles).
struct LiteralCase {
  const uint8_t* kinds;
  const char* format;
  FormatRepair repair;
};

template <class... Args>
constexpr LiteralCase literal(const char* format, FormatRepair repair) {
  return LiteralCase{BaseFormatKinds<Args...>::value, format, repair};
}

constexpr FormatRepair kAccepted = FormatRepair::None;
constexpr FormatRepair kWrongLetter = FormatRepair::LetterDoesNotMatchKind;
constexpr FormatRepair kModifier = FormatRepair::LengthModifier;
constexpr FormatRepair kStar = FormatRepair::StarWithoutInt;
constexpr FormatRepair kTooFew = FormatRepair::MissingArgument;
constexpr FormatRepair kTooMany = FormatRepair::SurplusArgument;
constexpr FormatRepair kOpen = FormatRepair::DirectiveLeftOpen;
constexpr FormatRepair kUnit = FormatRepair::UnitWithoutQuantity;

constexpr LiteralCase kLiteralCases[] = {
    // Integers take d i o u x X and the text letters, with flags, width and
    // precision; the engine picks the length modifier itself.
    literal<int>("%d", kAccepted), literal<int>("%i", kAccepted), literal<int>("%o", kAccepted),
    literal<int>("%u", kAccepted), literal<int>("%x", kAccepted), literal<int>("%X", kAccepted),
    literal<int, int>("%-05d|%+.3d", kAccepted), literal<int, int>("% 7x|%#o", kAccepted),
    literal<int, int, int>("%s %S %P", kAccepted), literal<int>("%f", kWrongLetter), literal<int>("%c", kWrongLetter),
    literal<int>("%p", kWrongLetter), literal<int>("%@", kWrongLetter), literal<int>("%ld", kModifier),
    literal<size_t>("%zu", kModifier), literal<long long>("%lld", kModifier), literal<long long>("%d", kAccepted),
    literal<bool>("%d", kAccepted), literal<int16_t>("%hd", kModifier),
    // A char is not an integer to the checker.
    literal<char>("%c", kAccepted), literal<char>("%d", kWrongLetter), literal<char>("%s", kAccepted),
    // Floating point: e E f g G and the text letters.
    literal<double, double, double>("%f %e %E", kAccepted),
    literal<double, double, double, double>("%g %G %.15g %10.3f", kAccepted), literal<double>("%d", kWrongLetter),
    literal<double>("%lf", kModifier), literal<long double>("%f", kAccepted), literal<long double>("%Lf", kModifier),
    literal<float>("%.7g", kAccepted),
    // Texts, strings, objects and pointers.
    literal<const char*, const char*, const char*, const char*>("%s|%S|%P|%p", kAccepted),
    literal<const char*>("%@", kWrongLetter),
    literal<char*>("%s", kAccepted), literal<const char*>("%d", kWrongLetter),
    literal<const char16_t*, const char16_t*>("%s %P", kAccepted), literal<const char16_t*>("%p", kWrongLetter),
    literal<BaseString*, BaseString*, BaseString*>("%S|%s|%@", kAccepted), literal<BaseString*>("%1@", kAccepted),
    literal<BaseString*>("%p", kAccepted), literal<BaseObject*, BaseObject*>("%@ %257@", kAccepted),
    literal<BaseObject*, BaseObject*>("%S %p", kAccepted),
    literal<std::string_view, std::string_view, std::string_view>("%s|%S|%P", kAccepted),
    literal<std::string_view>("%@", kAccepted), literal<std::string_view>("%p", kWrongLetter),
    literal<std::string>("%.3s", kAccepted), literal<std::string>("%d", kWrongLetter),
    literal<BaseObject*>("%d", kWrongLetter), literal<void*, void*>("%p %@", kAccepted), literal<int*>("%p", kAccepted),
    literal<int*>("%@", kAccepted), literal<int*>("%x", kWrongLetter),
    // Counting: one directive per argument.
    literal<>("plain text", kAccepted), literal<>("100%% and %5%", kAccepted), literal<>("%d", kTooFew),
    literal<int>("%d %d", kTooFew), literal<int>("%d and %s tail %d", kTooFew), literal<>("50% done", kTooFew),
    literal<int, int>("%d", kTooMany), literal<double>("x=", kTooMany), literal<>("%", kOpen),
    literal<>("100%", kOpen), literal<>("%k", kOpen), literal<int>("%kd", kAccepted),
    // '*' takes an int for the width or precision.
    literal<int, int>("%*d", kAccepted), literal<int, double>("%.*f", kAccepted),
    literal<int, int, const char*>("%*.*s", kAccepted), literal<double, int>("%*d", kStar),
    literal<long long, double>("%.*f", kStar), literal<>("%*d", kTooFew), literal<int>("%*d", kTooFew),
    // %U takes a quantity and the text of its unit format.
    literal<Metres, const char*>("%U", kAccepted), literal<Metres, BaseString*>("h=%U.", kAccepted),
    literal<Metres, Metres, Metres>("%f m|%S|%g", kAccepted), literal<int, const char*>("%U", kUnit),
    literal<Metres, int>("%U", kUnit), literal<Metres>("a%U", kTooFew), literal<>("%U", kTooFew),
    // Bytes that are no directive pass, UTF-8 included.
    literal<const char*>("Gr\xC3\xBC\xC3\x9F %s \xE2\x82\xAC", kAccepted),
};

/// The index of the first case the checker does not judge as the table
/// says, or -1: the table holds at compile time.
constexpr int firstMisjudgedCase() {
  int index = 0;
  for (const LiteralCase& row : kLiteralCases) {
    if (Core::base_detail::firstFormatRepair(row.kinds, row.format) != row.repair) return index;
    ++index;
  }
  return -1;
}
static_assert(firstMisjudgedCase() == -1);

// A checked format carries the literal's own address, which keys the cache.
constexpr const char kStatusFormat[] = "Slot %d: %s";
static_assert(BaseCheckedFormat<int, const char*>(kStatusFormat).text == kStatusFormat);

TEST_F(BaseFormatTest, LiteralFormatsCompileExactlyWhenTheCheckerLeavesThemUnchanged) {
  // What compiles prints as it reads; what does not compile would have been
  // repaired at run time.
  for (const LiteralCase& row : kLiteralCases) {
    SCOPED_TRACE(row.format);
    EXPECT_EQ(Core::base_detail::firstFormatRepair(row.kinds, row.format), row.repair);
    EXPECT_EQ(BaseString::view(checkFormat(row.kinds, row.format)) == row.format, row.repair == kAccepted);
  }
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

TEST_F(BaseFormatTest, TextsOfEveryKind) {
  const char16_t wide[] = u"h\u00e9llo \U0001F600";
  BaseString* nullString = nullptr;
  const char* nullText = nullptr;
  BaseObject* nullObject = nullptr;
  int number = 0;
  const std::string address = TestSupport::addressText(&number);
  expectCases({
      formatCase("%s|%s", "true|false", "%s|%s", true, false),
      formatCase("%s", "x", "%s", 'x'),
      formatCase("%s %s %s %s", "-5 200 -300 65535", "%s %s %s %s", int8_t{-5}, uint8_t{200}, int16_t{-300},
                 uint16_t{65535}),
      formatCase("%s %s", "4294967295 -2147483648", "%s %s", 4294967295u, -2147483647 - 1),
      formatCase("%s %s", "-9223372036854775808 18446744073709551615", "%s %s", INT64_MIN, UINT64_MAX),
      formatCase("%s %s %s", "0.1 0.333333333333333 1e+300", "%s %s %s", 0.1f, 1.0 / 3, 1e300),
      formatCase("%S", "0.333333333333333", "%S", 1.0L / 3),
      formatCase("%s", "h\u00e9llo \U0001F600", "%s", static_cast<const char16_t*>(wide)),
      formatCase("%s", address, "%s", static_cast<void*>(&number)),
      formatCase("%s", address, "%s", &number),
      formatCase("%s|%S|%@|%s", "(null)|(null)|(null)|(null)", "%s|%S|%@|%s", nullText, nullString, nullObject,
                 static_cast<const char16_t*>(nullptr)),
      formatCase("%S", "bytes", "%S", reinterpret_cast<const uint8_t*>("bytes")),
  });
}

TEST_F(BaseFormatTest, QuantitiesPrintThroughTheirUnitFormat) {
  using Distance = BaseQuantityArgument<2>;  // metres
  using Speed = BaseQuantityArgument<6>;     // metres per second
  using Plain = BaseQuantityArgument<0>;
  BaseString* kilometres = string("%.1f [km]");
  const char* noFormat = nullptr;
  expectCases({
      formatCase("%U", "1.5 km", "%U", Distance{1500}, "%.1f [km]"),
      formatCase("alt %U.", "alt 1.5 km.", "alt %U.", Distance{1500}, kilometres),
      formatCase("%U", "1500 m", "%U", Distance{1500}, noFormat),
      formatCase("%U", "-", "%U", Distance{std::nan("")}, "%.1f [km]|-"),
      formatCase("%U", "19.4 kts", "%U", Speed{10}, "%.1f [kts]"),
      // A unit of another quantity does not convert: the base unit is kept.
      formatCase("%U", "1500.0 m", "%U", Distance{1500}, "%.1f [kts]"),
      formatCase("%S|%s", "1500 m|10 m/s", "%S|%s", Distance{1500}, Speed{10}),
      formatCase("[%8S]", "[  1500 m]", "[%8S]", Distance{1500}),
      formatCase("%S", "2.5 ", "%S", Plain{2.5}),
      // As a number, a quantity prints without its unit.
      formatCase("%.1f", "1500.0", "%.1f", Distance{1500}),
  });
}

TEST_F(BaseFormatTest, TextViewsPrintTheirBytesAndNoMore) {
  // Bytes with no NUL after them, on the heap: a read past a view's end is a
  // fault the address sanitizer reports.
  const std::unique_ptr<char[]> bytes(new char[6]{'a', 'b', 'c', 'd', 'e', 'f'});
  const std::string_view middle(bytes.get() + 1, 3);
  const std::unique_ptr<char[]> longBytes(new char[150]);
  std::memset(longBytes.get(), 'L', 150);
  const std::string_view longView(longBytes.get(), 150);
  const std::string withNul("x\0y", 3);
  expectCases({
      formatCase("%s|%S|%5s|%-5s|%.2s", "bcd|bcd|  bcd|bcd  |bc", "%s|%S|%5s|%-5s|%.2s", middle, middle, middle,
                 middle, middle),
      formatCase("[%s]", "[]", "[%s]", std::string_view()),
      formatCase("%s", std::string(150, 'L'), "%s", longView),
      formatCase("%s=%s", "key=" + withNul, "%s=%s", std::string("key"), withNul),
      formatCase("%s%P", "dir/bcd", "%s%P", "dir/", middle),
      // %p does not suit a view: repaired to its natural letter.
      formatCase("%S", "bcd", "%p", middle),
  });
  // %@ prints a view as a string of its bytes.
  EXPECT_EQ(BaseString::view(stringWithFormat("%@|%1@", middle, middle)),
            BaseString::view(stringWithFormat("%@|%1@", string("bcd"), string("bcd"))));
  BaseMutableString* output = new (AUTORELEASE) BaseMutableString();
  setFormat(output, "%s:", std::string("a"));
  appendFormat(output, "%s", BaseString::view(output).substr(0, 1));
  EXPECT_EQ(BaseString::view(output), "a:a");
}

TEST_F(BaseFormatTest, FlagsWidthAndPrecision) {
  expectCases({
      formatCase("%5s|%-5s|%.2s|%05s", "   ab|cd   |xy|   ef", "%5s|%-5s|%.2s|%05s", "ab", "cd", "xyz", "ef"),
      formatCase("%05d|%+d|% d|%#x|%X|%o|%-4d|", "00042|+5| 5|0xff|FF|17|3   |", "%05d|%+d|% d|%#x|%X|%o|%-4d|",
                 42, 5, 5, 255, 255, 15, 3),
      formatCase("%u|%x", "4294967295|ffffffff", "%u|%x", -1, -1),
      formatCase("%3c|%-3c|", "  a|b  |", "%3c|%-3c|", 'a', 'b'),
      // A width or precision of three digits keeps two.
      formatCase("%123d|", "           7|", "%123d|", 7),
  });
}

TEST_F(BaseFormatTest, WidthAndPrecisionFromArguments) {
  expectCases({
      formatCase("[%*d]", "[   42]", "[%*d]", 5, 42),
      formatCase("[%*d]", "[7   ]", "[%*d]", -4, 7),  // negative width aligns left
      formatCase("[%.*f]", "[3.14]", "[%.*f]", 2, 3.14159),
      formatCase("[%.*f]", "[2.500000]", "[%.*f]", -1, 2.5),  // negative precision counts as none
      formatCase("[%*.*s]", "[   ab]", "[%*.*s]", 5, 2, "abc"),
      formatCase("[%-*s]", "[ab  ]", "[%-*s]", 4, "ab"),
  });
  // Widths from arguments are not limited to two digits: nothing is cut.
  EXPECT_EQ(BaseString::view(stringWithFormat("%*d", 300, 1)), std::string(299, ' ') + "1");
  EXPECT_EQ(BaseString::view(stringWithFormat("%.*f", 150, 0.5)), "0." + std::string("5") + std::string(149, '0'));
}

TEST_F(BaseFormatTest, NumbersMatchPrintf) {
  // The fast paths must give printf's bytes exactly; the formats here need no
  // repair for a double, so printf sees the same text.
  constexpr BaseCheckedFormat<double> formats[] = {"%f", "%.15g", "%g", "%e", "%E", "%G", "%.0f", "%.3f", "%10.3f",
                                    "%-12.4e|", "%.0g", "%.17g", "%.7g", "%+f", "% .2f", "%#g", "%010.2f"};
  const double values[] = {0.0, -0.0, 0.1, -2.5, 1.0 / 3, 123456789.125, 1e-300, 5e-324, 1e15, 1e16, 1e300,
                           1.7976931348623157e308, __builtin_inf(), -__builtin_inf(), __builtin_nan("")};
  for (const BaseCheckedFormat<double>& format : formats) {
    for (double value : values) {
      char expected[512];
      std::snprintf(expected, sizeof expected, format.text, value);
      EXPECT_EQ(BaseString::view(stringWithFormat(format, value)), expected) << format.text << " " << value;
    }
  }
  constexpr BaseCheckedFormat<long long> integerFormats[] = {"%d", "%i",  "%u",    "%x",   "%X",
                                                             "%o", "%5d", "%-5d|", "%.3d", "%+d"};
  const long long integers[] = {0, 1, -1, 42, INT64_MAX, INT64_MIN, 4294967296ll};
  for (const BaseCheckedFormat<long long>& format : integerFormats) {
    for (long long value : integers) {
      char expected[64];
      const std::string withModifier = std::string(format.text).insert(std::string(format.text).find_first_of("diuxXo"), "ll");
      std::snprintf(expected, sizeof expected, withModifier.c_str(), value);
      EXPECT_EQ(BaseString::view(stringWithFormat(format, value)), expected) << format.text << " " << value;
    }
  }
}

TEST_F(BaseFormatTest, NonFiniteNumbersAndPointersHaveOneSpellingOnEveryPlatform) {
  // The GNU C library's texts; the Windows run-time writes "nan" for a
  // negative NaN and pointers without "0x", and the engine must not follow it.
  const double nan = __builtin_nan(""), negativeNaN = -nan, inf = __builtin_inf();
  void* const address = reinterpret_cast<void*>(uintptr_t{0x1234});
  void* const none = nullptr;
  expectCases({
      formatCase("%f", "-nan", "%f", negativeNaN),
      formatCase("%+f", "-nan", "%+f", negativeNaN),
      formatCase("%+f", "+nan", "%+f", nan),
      formatCase("% f", " nan", "% f", nan),
      formatCase("%10f", "      -nan", "%10f", negativeNaN),
      formatCase("%-6f|", "nan   |", "%-6f|", nan),
      formatCase("%010.2f", "      -nan", "%010.2f", negativeNaN),
      formatCase("%#g", "-nan", "%#g", negativeNaN),
      formatCase("%E", "-NAN", "%E", negativeNaN),
      formatCase("%+G", "+INF", "%+G", inf),
      formatCase("%+e", "-inf", "%+e", -inf),
      formatCase("%08.3f", "     inf", "%08.3f", inf),
      formatCase("%g", "-nan", "%Lg", static_cast<long double>(negativeNaN)),
      formatCase("%f", "inf", "%Lf", static_cast<long double>(inf)),
      formatCase("%S", "-nan", "%S", static_cast<long double>(negativeNaN)),
      formatCase("%p", "0x1234", "%p", address),
      formatCase("%p", "(nil)", "%p", none),
      formatCase("%10p", "    0x1234", "%10p", address),
      formatCase("%-8p|", "(nil)   |", "%-8p|", none),
      formatCase("%012p", "0x0000001234", "%012p", address),
      formatCase("%.8p", "0x00001234", "%.8p", address),
      formatCase("%+p", "+0x1234", "%+p", address),
      formatCase("%s", "0x1234", "%s", address),
  });
}

TEST_F(BaseFormatTest, LongTextsBypassTheFixedBuffer) {
  const std::string longText(150, 'x');
  const std::string shortText(99, 'y');
  BaseString* longString = string(longText.c_str());
  // 100 bytes or more without a precision are appended as they are, flags
  // and width ignored.
  EXPECT_EQ(BaseString::view(stringWithFormat("%5S", longString)), longText);
  EXPECT_EQ(BaseString::view(stringWithFormat("%-*S|", 200, longString)), longText + "|");
  EXPECT_EQ(BaseString::view(stringWithFormat("%s", longText.c_str())), longText);
  // With a precision the text is cut; shorter texts are padded as usual.
  EXPECT_EQ(BaseString::view(stringWithFormat("%.5S", longString)), "xxxxx");
  EXPECT_EQ(BaseString::view(stringWithFormat("%*S", 120, string(shortText.c_str()))),
            std::string(21, ' ') + shortText);
  // Numbers that need more than the fixed buffer are printed whole.
  char expected[400];
  std::snprintf(expected, sizeof expected, "%f", 1e300);
  EXPECT_EQ(BaseString::view(stringWithFormat("%f", 1e300)), expected);
  std::snprintf(expected, sizeof expected, "%Lf", 1e300L);
  EXPECT_EQ(BaseString::view(stringWithFormat("%f", 1e300L)), expected);
}

TEST_F(BaseFormatTest, PathComponentsJoinWithOneSlash) {
  const char16_t wideComponent[] = u"w\u00e9";
  const char* nullText = nullptr;
  const struct {
    BaseString* result;
    const char* expected;
  } cases[] = {
      {stringWithFormat("%S%P", string("dir/"), string("/file")), "dir/file"},
      {stringWithFormat("%S%P", string("dir/"), "file"), "dir/file"},
      {stringWithFormat("%s%P", "dir", "/file"), "dir/file"},
      {stringWithFormat("%s%P", "dir", "file"), "dir/file"},
      {stringWithFormat("%P", "file"), "file"},
      {stringWithFormat("a%P%P", static_cast<const char16_t*>(wideComponent), "b"), "a/w\u00e9/b"},
      {stringWithFormat("dir%P", nullText), "dir/"},
      {stringWithFormat("%s%P", "/", "/root"), "/root"},
  };
  for (const auto& row : cases) EXPECT_EQ(BaseString::view(row.result), row.expected);
}

TEST_F(BaseFormatTest, AppendAndSetFormat) {
  BaseMutableString* output = new (AUTORELEASE) BaseMutableString();
  appendFormat(output, "Slot %d: ", 3);
  appendFormat(output, "%s\n", "ready");
  EXPECT_EQ(BaseString::view(output), "Slot 3: ready\n");
  setFormat(output, "%d%%", 50);
  EXPECT_EQ(BaseString::view(output), "50%");
  // Growth past the first capacity.
  const std::string longText(500, 'z');
  appendFormat(output, "%s%s", longText.c_str(), longText.c_str());
  EXPECT_EQ(BaseString::view(output), "50%" + longText + longText);
  setFormat(output, "");
  EXPECT_EQ(BaseString::length(output), 0u);
}

TEST_F(BaseFormatTest, AppendingAStringToItself) {
  // A buffer with no room left: the padding moves it before the text is
  // copied, so the text must not be read from the old buffer.
  BaseMutableString* output = new (AUTORELEASE) BaseMutableString("ab", 2);
  appendFormat(output, "%8S|", output);
  EXPECT_EQ(BaseString::view(output), "ab      ab|");
  BaseMutableString* again = new (AUTORELEASE) BaseMutableString("ab", 2);
  appendFormat(again, "%-8s|", BaseString::bytesAt(again, 0));
  EXPECT_EQ(BaseString::view(again), "abab      |");
}

TEST_F(BaseFormatTest, VariableArgumentListIsReadNotEnded) {
  // A forwarding function may format the same list twice.
  struct Twice {
    static std::string run(const uint8_t* kinds, const char* format, ...) {
      va_list arguments;
      va_start(arguments, format);
      BaseMutableString* output = new (AUTORELEASE) BaseMutableString();
      appendFormatList(output, kinds, format, arguments);
      BaseString* again = stringWithFormatList(kinds, format, arguments);
      va_end(arguments);
      return std::string(BaseString::view(output)) + "|" + std::string(BaseString::view(again));
    }
  };
  EXPECT_EQ(Twice::run(BaseFormatKinds<int, const char*>::value, "%d %s", baseFormatSlot(4), baseFormatSlot("x")),
            "4 x|4 x");
}

// ---------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------

TEST(BaseFormatConcurrency, ThreadsCheckFormatsAtOnce) {
  // Distinct kind lists make distinct cache entries, so the threads insert
  // (and grow the table) while the others look up.
  constexpr int kCallSites = 300;
  constexpr int kThreads = 4;
  static uint8_t kinds[kCallSites][2];
  for (auto& list : kinds) list[0] = kKindInt;
  static const char* const formats[] = {"v=%d", "v=%s %d", "%f"};
  static const char* const checked[] = {"v=%d", "v=%s %%", "%i"};

  std::vector<std::vector<BaseString*>> seen(kThreads, std::vector<BaseString*>(kCallSites * 3));
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      BaseAutoreleasePool pool;
      for (int round = 0; round < 3; ++round) {
        for (int step = 0; step < kCallSites * 3; ++step) {
          // Each thread walks the call sites in its own order (the strides
          // are prime to the number of sites).
          static constexpr int kStrides[kThreads] = {1, 7, 11, 13};
          const int site = (step * kStrides[thread] + thread * 37) % (kCallSites * 3);
          const uint8_t* list = kinds[site / 3];
          BaseString* result = checkFormat(list, formats[site % 3]);
          if (BaseString::view(result) != checked[site % 3]) ADD_FAILURE() << "wrong check of " << formats[site % 3];
          if (seen[thread][site] && seen[thread][site] != result) ADD_FAILURE() << "checked twice";
          seen[thread][site] = result;
          BaseAutoreleasePool inner;
          BaseString* printed = formatWithKinds(list, formats[site % 3], baseFormatSlot(site));
          if (BaseString::view(printed) != "v=" + std::to_string(site) && site % 3 == 0)
            ADD_FAILURE() << BaseString::view(printed);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 1; thread < kThreads; ++thread) EXPECT_EQ(seen[thread], seen[0]);
}

// A call site remembers its check on its thread; after the process-wide
// objects are released (as a module does before it is unloaded) it must check
// anew instead of using what the released cache held.
std::string formatRepaired(int value) {
  BaseAutoreleasePool pool;
  BaseString* text = stringWithUncheckedFormat("value %ld of %d", value);  // repaired: %ld -> %d, then cut
  return std::string(BaseString::view(text));
}

TEST(BaseFormatCache, ACallSiteChecksAgainAfterTheCacheIsReleased) {
  EXPECT_EQ(formatRepaired(7), "value 7 of %");
  EXPECT_EQ(formatRepaired(8), "value 8 of %");
  releaseLazySlotInstances();
  EXPECT_EQ(formatRepaired(9), "value 9 of %");
}

}  // namespace
