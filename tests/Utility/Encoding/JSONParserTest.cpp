// Tests of the JSON parser: the values of both modes, the messages and the
// positions a failure leaves, the escapes (surrogate pairs, lone surrogates
// and malformed \u digits), nesting beyond the depth limit, the references
// of extended JSON (issued, forged, repeated and stale addresses), and the
// public JSONTestSuite cases, whose values Python's json module gives.
#include "Core/Utility/Encoding/JSONParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Values/BaseUnits.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;
using JSONParser::Parser;
using TestSupport::textOf;

namespace {

// Runs texts through a Parser and compares the value, the position and the logged lines with what
// is expected. describe() flattens a value tree to one line of text, and scan() returns that line
// with the success flag and the position, so most expectations can sit in tables. The reference
// tests first encode an object with referenceText(), then read it back with parseExtended() and
// follow its retain count. A Parser keeps its position between calls, so where a test calls one
// parser several times, the order matters. Pools decide when parsers, texts and documents are
// freed, so lifetime tests open an inner one.
class JSONParserTest : public TestSupport::PoolTest {};

BaseString* make(std::string_view text) { return BaseString::stringWithView(text); }

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The loop variable is unsigned so that a byte such as 0xC3 gives the indexes 12 and 3; a
  // negative char would index before the table.
  for (unsigned char byte : bytes) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
  return hex;
}

std::string doubleText(double value) {
  char text[40];
  // 17 significant digits tell any two different finite doubles apart, so equal texts mean equal
  // numbers: 2.5 stays "2.5", while 0.1 becomes "0.10000000000000001". The longest result, with
  // sign, point and exponent, is well under 40 characters.
  return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17).ptr);
}

/// How describe() writes a value.
enum class Form {
  /// Kinds shown: i12 an Integer, d2.5 a Double (d1500_2 with quantity 2),
  /// s"..." a string's bytes.
  Kinds,
  /// The canonical form of json_suite_values.py: n and the double every
  /// number rounds to, s and the hexadecimal of a string's bytes.
  Suite,
};

/// A parsed value as text: also true, false, null, [a,b], and {k:v,...}
/// with the entries sorted.
std::string describe(BaseObject* value, Form form = Form::Kinds) {
  if (!value) return "(none)";
  // Null is one shared object, so its address identifies it.
  if (value == BaseNull::null()) return "null";
  if (BaseNumber* number = asNumber(value)) {
    const NumberValue record = number->getValue();
    // Booleans are numbers of their own kind. They are taken out before the Suite form is looked
    // at, or true would be written as a number.
    if (record.kind == NumberKind::Boolean) return record.booleanByte() ? "true" : "false";
    if (form == Form::Suite) return "n" + doubleText(number->doubleValue());
    // Integer and Double get different letters, so 7 and 7.0 cannot pass for each other: "i7" and
    // "d7".
    if (record.kind == NumberKind::Integer) return "i" + std::to_string(record.integerBits());
    std::string text = "d" + doubleText(number->doubleValue());
    // A quantity of zero adds nothing, so a plain 2.5 is "d2.5" while 1.5_km is "d1500_2".
    if (record.quantity) text += "_" + std::to_string(record.quantity);
    return text;
  }
  if (BaseString* string = asString(value))
    return form == Form::Suite ? "s" + hexOf(BaseString::view(string))
                               : "s\"" + std::string(BaseString::view(string)) + "\"";
  std::vector<std::string> items;
  if (hasClass(value, LiteralString(BaseArray::className))) {
    for (BaseObject* element : BaseArray::enumerate(static_cast<BaseArray*>(value)))
      items.push_back(describe(element, form));
  } else if (hasClass(value, LiteralString(BaseDictionary::className))) {
    for (auto [key, item] : BaseDictionary::enumerate(static_cast<BaseDictionary*>(value)))
      items.push_back(describe(key, form) + ":" + describe(item, form));
    // Sorting makes the text independent of the order in which the dictionary enumerates. Whole
    // entries are sorted, so the key "k" comes before "key0": the closing quote is a smaller byte
    // than 'e'.
    std::sort(items.begin(), items.end());
  } else {
    // An object of another class, such as a date reached through a reference, has no form of its
    // own here.
    return "object";
  }
  const bool isArray = hasClass(value, LiteralString(BaseArray::className));
  std::string text(1, isArray ? '[' : '{');
  // The text holds just the opening bracket until the first item is in, so its size tells whether
  // a comma is due.
  for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
  return text + (isArray ? ']' : '}');
}

struct Outcome {
  bool parsed;
  std::string value;  ///< describe() of the value, "(none)" on failure
  uint64_t position;
};

// Each call makes a new parser at position 0. It uses scanValue, so text after the value is no
// failure and shows up in the position alone.
Outcome scan(std::string_view text, bool extended) {
  auto* parser = new (AUTORELEASE) Parser(make(text), extended, 0);
  BaseObject* value = nullptr;
  const bool parsed = parser->scanValue(&value);
  return {parsed, parsed ? describe(value) : "(none)", parser->getPosition()};
}

// ---------------------------------------------------------------------------
// Values, messages and positions
// ---------------------------------------------------------------------------

struct ValueCase {
  const char* name;
  std::string_view text;
  const char* strict;    ///< describe() of the value, or "(none)" for a failure
  const char* extended;  ///< the same in extended mode
  // A success leaves this just after the value: "1.5_km" gives 3, because strict mode leaves the
  // unit unread. A failure leaves it after the leading space, so "  -" gives 2.
  uint64_t position;     ///< where strict mode leaves the parser
  std::vector<std::string> strictLog;  ///< the lines strict mode logs
};

// The two modes are listed side by side because many texts differ only there: "[1,]" fails in
// strict mode but gives one element in extended mode, and "1.5_km" is 1.5 in strict mode but 1500
// with quantity 2 in extended mode. A failure logs a line just where the table lists one; a bad
// first byte such as that of "True" fails silently, while "[[1,]]" logs once for each open array.
const ValueCase kValueCases[] = {
    {"mixed array", "[1, 2.5, -3e2, true, null]", "[i1,d2.5,d-300,true,null]", "[i1,d2.5,d-300,true,null]", 26, {}},
    {"trailing comma in an array", "[1,]", "(none)", "[i1]", 0,
     {"JSONParser::Parser::scanArray: unexpected end of array"}},
    {"empty collections", "[{}, []]", "[{},[]]", "[{},[]]", 8, {}},
    {"bare key", "{a: 1}", "(none)", "{s\"a\":i1}", 0, {}},
    {"single-quoted key", "{'a': 1}", "(none)", "{s\"a\":i1}", 0, {}},
    {"bare key with digits and _", "{_x1 : 'v'}", "(none)", "{s\"_x1\":s\"v\"}", 0, {}},
    {"bare keys are ASCII", "{\xC3\xA9: 1}", "(none)", "(none)", 0, {}},
    {"line comment", "// note\n5", "(none)", "i5", 0, {}},
    {"block comment", " /* a */ 7", "(none)", "i7", 1, {}},
    {"unclosed block comment skips only its opening", "/* 7", "(none)", "i7", 0, {}},
    {"comments between items", "[1 /* x */, // y\n 2]", "(none)", "[i1,i2]", 0,
     {"JSONParser::Parser::scanArray: unexpected end of array"}},
    {"escape u00e9", "\"\\u00e9\"", "s\"\xC3\xA9\"", "s\"\xC3\xA9\"", 8, {}},
    {"unknown escape", "\"\\x41\"", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected esc sequence in constant string"}},
    {"all escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "s\"\"\\/\b\f\n\r\t\"", "s\"\"\\/\b\f\n\r\t\"", 18, {}},
    {"raw control bytes are copied", "\"a\tb\x01\nc\"", "s\"a\tb\x01\nc\"", "s\"a\tb\x01\nc\"", 8, {}},
    {"escaped single quote", "'it\\'s'", "(none)", "s\"it's\"", 0, {}},
    {"escaped single quote in strict mode", "\"\\'\"", "(none)", "s\"'\"", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected esc sequence in constant string"}},
    {"eight-digit escape", "\"\\U0001F600\"", "(none)", "s\"\xF0\x9F\x98\x80\"", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected esc sequence in constant string"}},
    {"eight-digit escape past Unicode", "\"\\U00110000\"", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected esc sequence in constant string"}},
    {"plain runs between escaped quotes", "\"ab\\\"cd\\\"ef\\\\gh\\nij\"", "s\"ab\"cd\"ef\\gh\nij\"",
     "s\"ab\"cd\"ef\\gh\nij\"", 20, {}},
    {"the other quote is a plain byte", "'a\\'b\"c'", "(none)", "s\"a'b\"c\"", 0, {}},
    {"unclosed after an escaped quote", "\"a\\\"bc", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected end of constant string"}},
    {"unclosed string", "\"abc", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected end of constant string"}},
    {"unclosed string after an escape", "\"a\\n", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected end of constant string"}},
    {"backslash last", "\"abc\\", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanStringConstant: unexpected end of escape sequence in constant string"}},
    {"one past INT64_MAX is a double", "9223372036854775808", "d9.2233720368547758e+18",
     "d9.2233720368547758e+18", 19, {}},
    {"INT64_MIN is an integer", "-9223372036854775808", "i-9223372036854775808", "i-9223372036854775808", 20, {}},
    {"negative zero integer", "-0", "i0", "i0", 2, {}},
    {"huge exponent", "[1e400, -1e400, 1e-400]", "[dinf,d-inf,d0]", "[dinf,d-inf,d0]", 23, {}},
    {"unit suffix", "1.5_km", "d1.5", "d1500_2", 3, {}},
    {"unknown unit", "1.5_parsec", "d1.5", "(none)", 3, {}},
    {"integers take no unit", "12_m", "i12", "i12", 2, {}},
    {"units end at , ] } and space", "[2.0_m/s,3.0_/m] ", "(none)", "[d2_6,d3_3]", 0,
     {"JSONParser::Parser::scanArray: unexpected end of array"}},
    {"a unit ends at a / no letter follows", "[8.0_km/2]", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanArray: unexpected end of array"}},
    {"NaN and infinities", "[NaN, Infinity, -Infinity]", "(none)", "[dnan,dinf,d-inf]", 0,
     {"JSONParser::Parser::scanArray: unexpected end of array"}},
    {"words by their bytes alone", "trueX", "true", "true", 4, {}},
    {"capitalised word", "True", "(none)", "(none)", 0, {}},
    {"leading space is skipped", " \t\r\n\f5", "i5", "i5", 6, {}},
    {"vertical tab is no space", "\v5", "(none)", "(none)", 0, {}},
    {"failing scanValue stays after the space", "  -", "(none)", "(none)", 2, {}},
    {"no separator but ':'", "{\"a\" = 1}", "(none)", "(none)", 0, {}},
    {"unclosed dictionary", "{\"a\":1", "(none)", "(none)", 0,
     {"JSONParser::Parser::scanDictionary: unexpected end of dictionary"}},
    {"trailing comma in a dictionary", "{\"a\":1,}", "(none)", "{s\"a\":i1}", 0,
     {"JSONParser::Parser::scanDictionary: unexpected end of dictionary"}},
    {"repeated key takes the last value", "{\"a\":1,\"a\":2}", "{s\"a\":i2}", "{s\"a\":i2}", 13, {}},
    {"a value that fails in a dictionary", "{\"a\":}", "(none)", "(none)", 0, {}},
    {"nested failure logs at each array", "[[1,]]", "(none)", "[[i1]]", 0,
     {"JSONParser::Parser::scanArray: unexpected end of array",
      "JSONParser::Parser::scanArray: unexpected end of array"}},
    {"unclosed outer array", "[[1]", "(none)", "(none)", 0, {"JSONParser::Parser::scanArray: unexpected end of array"}},
    {"an empty text", "", "(none)", "(none)", 0, {}},
};

TEST_F(JSONParserTest, ReadsValuesInBothModes) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts with no lines, so one case's messages cannot reach the
    // next.
    TestSupport::LogCapture log;
    const Outcome strict = scan(c.text, false);
    EXPECT_EQ(strict.value, c.strict);
    EXPECT_EQ(strict.position, c.position);
    // The lines are compared before the extended scan, whose messages would go to the same
    // capture. Extended mode is checked for its value alone.
    EXPECT_EQ(log.lines(), c.strictLog);
    EXPECT_EQ(scan(c.text, true).value, c.extended);
  }
}

TEST_F(JSONParserTest, NumbersCarryTheirKindAndQuantity) {
  auto* parser = new (AUTORELEASE) Parser(make("[7, 7.0, 1.5_km, true]"), true, 0);
  BaseObject* value = nullptr;
  ASSERT_TRUE(parser->scanValue(&value));
  auto* array = static_cast<BaseArray*>(value);
  // Comparing pointers compares addresses, so this passes only if the parser hands out the very
  // object that numberWithValue gives.
  EXPECT_EQ(BaseArray::objectAtIndex(array, 0), BaseNumber::numberWithValue(int64_t{7})) << "the shared integer";
  // The decimal point decides the kind: 7.0 stays a Double although its value is whole.
  EXPECT_EQ(asNumber(BaseArray::objectAtIndex(array, 1))->getKind(), NumberKind::Double);
  EXPECT_EQ(asNumber(BaseArray::objectAtIndex(array, 2))->getQuantity(), kQuantityDistance);
  EXPECT_EQ(BaseArray::objectAtIndex(array, 3), BaseNumber::numberWithValue(true));
}

TEST_F(JSONParserTest, DecimalNumbersAreTheDoublesTheGeneralConversionGives) {
  // Short decimals take a quicker road than long ones; both must give the
  // correctly rounded double, bit for bit, and stop where strtod stops.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // A linear congruential step with a fixed start, so a failing text comes back on the next run.
  // The low bits of such a state repeat after short periods, so the upper 31 are used, enough for
  // the largest bound here, 1000000000.
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  // 1e22 is the last power of ten that a double holds exactly and 1e23 is past it;
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; 5e-324 rounds to the smallest
  // positive double. In "1.5e" and "2.5E+" the exponent has no digits, so the number ends after
  // "1.5" and "2.5".
  std::vector<std::string> texts = {"0.1", "0.3", "-0.0", "1.", "2.e3", "1e22", "1e23", "9007199254740993.0",
                                    "9007199254740992.5", "4.35", "1766400000.125", "5e-324", "1.5e", "2.5E+",
                                    "123456789012345678.25", "0.000000000000000000000001"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = next(2) ? "-" : "";
    text += std::to_string(next(1000000000));
    const uint64_t fraction = next(4);
    // A fraction of 1, 2 or 3 asks for up to 3, 6 or 9 digits; substr gives fewer when the drawn
    // number is shorter.
    if (fraction) text += "." + std::to_string(next(1000000000)).substr(0, fraction * 3);
    if (next(3) == 0) text += (next(2) ? "e" : "E") + std::string(next(2) ? "-" : "") + std::to_string(next(40));
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double expected = 0;
    const std::size_t consumed = scanDouble(text, &expected);
    // The added space puts a byte after the number, and the position must still stop before it.
    // The test of digit runs below covers numbers that end with the text.
    auto* parser = new (AUTORELEASE) Parser(make(text + " "), false, 0);
    BaseObject* value = nullptr;
    ASSERT_TRUE(parser->scanNumber(&value)) << text;
    const BaseNumber* number = asNumber(value);
    // A text with neither point nor exponent, such as "123", may read as an Integer, and then
    // there is no double to compare.
    if (number->getKind() == NumberKind::Integer) continue;
    const double read = number->doubleValue();
    // Comparing bytes tells -0.0 from 0.0, which == takes for equal.
    ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << text << ": " << read << " != " << expected;
    ASSERT_EQ(parser->getPosition(), consumed) << text;
  }
}

TEST_F(JSONParserTest, StringsOfEveryLengthEndAtTheirQuoteAndDecodeTheirEscape) {
  // Short strings are looked through eight bytes at a time, longer ones
  // with memchr: every length around those steps, an escape at every place
  // and the text ending right after the quote, or inside the string.
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'a');
    // Places 0 to length put an escaped quote before, between or after the letters, and length + 1
    // leaves the string plain. For length 2 that makes four texts: \"aa, a\"a, aa\" and aa.
    for (std::size_t escape = 0; escape <= length + 1; ++escape) {
      std::string text = plain;
      std::string expected = plain;
      if (escape <= length) {
        // The source text grows by two bytes and the decoded one by one.
        text.insert(escape, "\\\"");
        expected.insert(escape, "\"");
      }
      SCOPED_TRACE(text);
      for (const char* after : {"", "]"}) {
        const Outcome closed = scan("\"" + text + "\"" + after, false);
        EXPECT_EQ(closed.value, "s\"" + expected + "\"");
        // The position counts source bytes, not decoded ones, and the two outer quotes: two
        // letters and one escape are 4 bytes, so it is 6. The byte after the closing quote does
        // not count.
        EXPECT_EQ(closed.position, text.size() + 2);
      }
      // The capture starts after the closed strings, so the one line it must hold belongs to the
      // unclosed scan. An escaped quote taken for the closing one would make that scan succeed.
      TestSupport::LogCapture log;
      EXPECT_EQ(scan("\"" + text, false).value, "(none)");
      EXPECT_EQ(log.lines(), std::vector<std::string>{"JSONParser::Parser::scanStringConstant: unexpected end of constant string"});
    }
  }
}

TEST_F(JSONParserTest, DigitRunsOfEveryLengthReadAsTheCLibraryReadsThem) {
  // Up to 19 digits are summed without a check; a longer run (leading zeros,
  // or a number past 64 bits) is read again with one. Each text ends with
  // the number, so nothing but the end of the text stops the run.
  const std::string patterns[] = {"1234567890123456789012345", "9999999999999999999999999",
                                  "0000000000000000000000007", "9223372036854775807999999"};
  // The patterns cross the 64-bit edge in different ways: 19 digits of the first still fit, 19
  // nines do not, leading zeros make a long run with a small value, and the last pattern's first
  // 19 digits are exactly INT64_MAX.
  for (const std::string& pattern : patterns) {
    for (std::size_t digitCount = 1; digitCount <= pattern.size(); ++digitCount) {
      for (const char* sign : {"", "-"}) {
        for (const char* tail : {"", ".5", ".0123456789", "e2"}) {
          const std::string text = sign + pattern.substr(0, digitCount) + tail;
          SCOPED_TRACE(text);
          int64_t integer = 0;
          // from_chars decides which kind to expect. It stops at the point or the 'e' of a tail
          // and reports a range error for too large a number, and in both cases the parser must
          // give a Double.
          const std::from_chars_result asInteger = std::from_chars(text.data(), text.data() + text.size(), integer);
          double real = 0;
          // The reference conversion must itself take the whole text, or its value would be no
          // measure for the parser's.
          ASSERT_EQ(scanDouble(text, &real), text.size());
          auto* parser = new (AUTORELEASE) Parser(make(text), false, 0);
          BaseObject* value = nullptr;
          ASSERT_TRUE(parser->scanNumber(&value));
          EXPECT_EQ(parser->getPosition(), text.size());
          const NumberValue record = asNumber(value)->getValue();
          // An Integer is expected only if the conversion worked and used up the text. "-0" passes
          // as the integer 0, while "-0.5" stops at the point and is compared as a double.
          if (asInteger.ec == std::errc() && asInteger.ptr == text.data() + text.size()) {
            ASSERT_EQ(record.kind, NumberKind::Integer);
            EXPECT_EQ(record.integerBits(), integer);
          } else {
            ASSERT_EQ(record.kind, NumberKind::Double);
            const double read = asNumber(value)->doubleValue();
            EXPECT_EQ(std::memcmp(&read, &real, sizeof read), 0) << read << " != " << real;
          }
        }
      }
    }
  }
}

TEST_F(JSONParserTest, EachStepRestoresThePositionWhenItFails) {
  const struct {
    const char* name;
    // A pointer to a member function lets one loop drive all five steps, since they share a
    // signature.
    bool (Parser::*step)(BaseObject**);
    const char* text;
    uint64_t start;
    // scanDictionary, scanArray and scanStringConstant leave their start position, even where it
    // stands on a space. scanNumber and scanValue keep the space they skipped, so in "x   -a" a
    // start of 1 becomes 4.
    uint64_t after;  ///< the position a failure leaves
  } cases[] = {
      {"scanDictionary", &Parser::scanDictionary, "x {\"a\": [1,}", 1, 1},
      {"scanArray", &Parser::scanArray, "x [1, 2", 2, 2},
      {"scanArray needs its bracket at the position", &Parser::scanArray, "x  [1]", 2, 2},
      {"scanStringConstant", &Parser::scanStringConstant, "x  \"abc", 1, 1},
      {"scanNumber stays after the space", &Parser::scanNumber, "x   -a", 1, 4},
      {"scanValue stays after the space", &Parser::scanValue, "x   {", 1, 4},
      // A position past the end reads nothing.
      {"scanValue past the end", &Parser::scanValue, "[1]", 9, 9},
      {"scanDictionary past the end", &Parser::scanDictionary, "{}", 9, 9},
      {"scanArray past the end", &Parser::scanArray, "[]", 9, 9},
      {"scanStringConstant past the end", &Parser::scanStringConstant, "\"\"", 9, 9},
      {"scanNumber past the end", &Parser::scanNumber, "12", 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* parser = new (AUTORELEASE) Parser(make(c.text), false, c.start);
    BaseObject* value = nullptr;
    EXPECT_FALSE((parser->*c.step)(&value));
    // The caller's pointer is still null after a failure, so no half-built value gets out.
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(parser->getPosition(), c.after);
  }
  // On success the position is just after the value; what follows is the
  // caller's, and scanValue goes on from there.
  auto* parser = new (AUTORELEASE) Parser(make("[1] {\"a\":2} tail"), false, 0);
  BaseObject* value = nullptr;
  // Both calls use one parser: "[1]" ends at 3, then scanValue skips the space at 3 and reads the
  // seven bytes of the dictionary up to 11. The word after it is not looked at, so it causes no
  // failure.
  ASSERT_TRUE(parser->scanArray(&value));
  EXPECT_EQ(parser->getPosition(), 3u);
  ASSERT_TRUE(parser->scanValue(&value));
  EXPECT_EQ(describe(value), "{s\"a\":i2}");
  EXPECT_EQ(parser->getPosition(), 11u);
}

TEST_F(JSONParserTest, ScanDocumentAllowsOnlySpaceAfterTheValue) {
  const struct {
    const char* text;
    bool extended;
    bool parses;
  } cases[] = {
      {"[1] \n", false, true}, {"[1] x", false, false}, {"[1] // c", false, false},
      {"[1] // c", true, true}, {"[1] /* c */ ", true, true}, {"trueX", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto* parser = new (AUTORELEASE) Parser(make(c.text), c.extended, 0);
    BaseObject* value = nullptr;
    EXPECT_EQ(parser->scanDocument(&value), c.parses) << c.text;
    // A failure goes back to 0 even when a value was read first, as in "[1] x"; a success ends at
    // the end of the text, trailing space and comments included.
    EXPECT_EQ(parser->getPosition(), c.parses ? std::string_view(c.text).size() : 0u) << c.text;
  }
  // A parser with no text fails as one with an empty text does.
  auto* nothing = new (AUTORELEASE) Parser(nullptr, false, 0);
  BaseObject* value = nullptr;
  EXPECT_FALSE(nothing->scanDocument(&value));
}

TEST_F(JSONParserTest, KeysThatRepeatFromObjectToObjectStayValidAcrossPools) {
  // The parser shares a key string between the objects of one text, so it
  // must keep it alive itself: the second value is read after the pool of
  // the first has freed all that it held.
  std::string text = "[";
  // Keys key0 to key99 come twice, 300 objects apart, and "k" comes in each object, so both near
  // and distant repeats are tried.
  for (int i = 0; i < 400; ++i) text += (i ? ",{\"key" : "{\"key") + std::to_string(i % 300) + "\":" + std::to_string(i) + ",\"k\":0}";
  text += "] [{\"k\":1},{\"k\":2},{\"key7\":3}]";
  auto* parser = new (AUTORELEASE) Parser(make(text), false, 0);
  {
    BaseAutoreleasePool first;
    BaseObject* value = nullptr;
    // The text holds two arrays one after the other. This call stops after the first, and the same
    // parser reads the second once the inner pool is gone.
    ASSERT_TRUE(parser->scanValue(&value));
    auto* objects = static_cast<BaseArray*>(value);
    ASSERT_EQ(BaseArray::count(objects), 400u);
    for (uint32_t i = 0; i < 400; ++i)
      EXPECT_EQ(describe(BaseArray::objectAtIndex(objects, i)),
                "{s\"k\":i0,s\"key" + std::to_string(i % 300) + "\":i" + std::to_string(i) + "}");
  }
  BaseObject* value = nullptr;
  // "k" and "key7" were both met in the first array, so a key that the parser remembered without
  // holding it would be read here after it was freed.
  ASSERT_TRUE(parser->scanValue(&value));
  EXPECT_EQ(describe(value), "[{s\"k\":i1},{s\"k\":i2},{s\"key7\":i3}]");
}

TEST_F(JSONParserTest, EachKeyThatRepeatsFromObjectToObjectIsOneString) {
  // Keys whose bytes hash alike must not push each other out of the
  // parser's keys: each object would make its keys again.
  const std::vector<std::string> keys = {
      "ts", "gs", "as", "tc", "alt", "palt", "vacc", "hacc", "lat", "lon", "yaw", "pitch", "roll", "slip", "acc_x",
      "acc_y", "acc_z", "altitude", "groundSpeed", "squawk", "callsign", "origin", "destination", "route", "remarks",
      "", "a", "ab", "abc", "abcd", "sensor_temperature_01_value", "sensor_temperature_02_value",
      "a key of exactly thirty-two byte", "a key of exactly thirty-two bytf"};
  std::string text = "[";
  for (int object = 0; object < 20; ++object) {
    text += object ? ",{" : "{";
    // Each object repeats the whole list in the same order, with the key's index as its value. The
    // list includes the empty key and two 32-byte keys that differ in their last byte alone.
    for (std::size_t k = 0; k < keys.size(); ++k) text += (k ? ",\"" : "\"") + keys[k] + "\":" + std::to_string(k);
    text += "}";
  }
  text += "]";
  auto* parser = new (AUTORELEASE) Parser(make(text), false, 0);
  BaseObject* value = nullptr;
  ASSERT_TRUE(parser->scanValue(&value));
  std::map<std::string, std::set<BaseObject*>> objectsOfKey;
  // The set gathers the distinct addresses seen for each key text. The document lives through the
  // whole count, so two different strings cannot share an address; without sharing, a key would
  // have 20.
  for (BaseObject* object : BaseArray::enumerate(static_cast<BaseArray*>(value)))
    for (auto [key, item] : BaseDictionary::enumerate(static_cast<BaseDictionary*>(object)))
      objectsOfKey[std::string(BaseString::view(asString(key)))].insert(key);
  // One entry for each listed key shows that no key was replaced by another that looks like it.
  ASSERT_EQ(objectsOfKey.size(), keys.size());
  // The first object's keys are its own; from the second on they are shared.
  for (const auto& [key, objects] : objectsOfKey) EXPECT_LE(objects.size(), 2u) << key;
}

// Every value inside a document is held by its collection alone and the
// document by the pool alone: one reference too many is a leak, one too few
// a use after free once the pool closes (both seen by the sanitizer builds).
TEST_F(JSONParserTest, EachValueIsHeldOnlyByWhatContainsIt) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "strict");
    BaseAutoreleasePool inner;
    // Shared numbers (integers, booleans) come through the pool; the rest
    // of a document does not.
    BaseString* document = make("[{\"a\": \"x\", \"b\\n\": [2.5, \"y\\t\"]}, {\"a\": null}]");
    // The count is taken after the text is made, so the text's own entry stays out of the
    // difference. The document has neither integers nor booleans, which would add entries.
    const std::size_t entriesBefore = inner.entryCount();
    auto* parser = new (AUTORELEASE) Parser(document, extended, 0);
    BaseObject* value = nullptr;
    ASSERT_TRUE(parser->scanValue(&value));
    EXPECT_EQ(inner.entryCount(), entriesBefore + 2) << "the parser and the document, nothing else";
    // The one reference to the outer array is the pool's, and it goes when the pool closes.
    EXPECT_EQ(BaseObject::retainCountOf(value), 1u);
    auto* first = static_cast<BaseDictionary*>(BaseArray::objectAtIndex(static_cast<BaseArray*>(value), 0));
    EXPECT_EQ(BaseObject::retainCountOf(first), 1u);
    // "x" is a plain string, while "b\n" and "y\t" are decoded from escapes, so both ways of
    // making a string are checked for a spare reference.
    BaseObject* text = BaseDictionary::objectForKey(first, make("a"));
    EXPECT_EQ(BaseObject::retainCountOf(text), 1u);
    BaseObject* inside = BaseDictionary::objectForKey(first, make("b\n"));
    EXPECT_EQ(BaseObject::retainCountOf(inside), 1u);
    EXPECT_EQ(BaseObject::retainCountOf(BaseArray::objectAtIndex(static_cast<BaseArray*>(inside), 0)), 1u);
    EXPECT_EQ(BaseObject::retainCountOf(BaseArray::objectAtIndex(static_cast<BaseArray*>(inside), 1)), 1u);
    // "a" comes again in the second object, yet the key in the first has one owner: the parser
    // holds a key for sharing from its second appearance on.
    for (auto [key, item] : BaseDictionary::enumerate(first)) {
      EXPECT_EQ(BaseObject::retainCountOf(key), 1u) << describe(key);
      (void)item;
    }
  }
}

// ---------------------------------------------------------------------------
// Escapes
// ---------------------------------------------------------------------------

TEST_F(JSONParserTest, UnicodeEscapesTakeExactlyFourDigitsAndJoinSurrogatePairs) {
  // A pair joins as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): D83D and DE00 give
  // 0x1F600, the bytes f0 9f 98 80. A half without its partner becomes U+FFFD, efbfbd, and what
  // follows it is still read. A digit that is not hexadecimal fails the whole string, also in the
  // second half of a pair.
  const struct {
    const char* name;
    const char* text;
    const char* bytes;  ///< the string's bytes in hexadecimal, or "(none)"
  } cases[] = {
      {"a pair is one four-byte sequence", "\"\\uD83D\\uDE00\"", "f09f9880"},
      {"a pair in lower case", "\"\\ud834\\udd1e\"", "f09d849e"},
      {"a lone high surrogate", "\"\\uD83Dx\"", "efbfbd78"},
      {"a high surrogate before another escape", "\"\\uD83D\\u0041\"", "efbfbd41"},
      {"a high surrogate before a newline escape", "\"\\uD83D\\n\"", "efbfbd0a"},
      {"two high surrogates", "\"\\uD83D\\uD83D\"", "efbfbdefbfbd"},
      {"a lone low surrogate", "\"\\uDE00\"", "efbfbd"},
      {"low then high", "\"\\uDE00\\uD83D\"", "efbfbdefbfbd"},
      {"zero", "\"a\\u0000b\"", "610062"},
      {"a three-byte code point", "\"\\uFFFC\"", "efbfbc"},
      {"a sign is no digit", "\"\\u-001\"", "(none)"},
      {"nor a plus", "\"\\u+041\"", "(none)"},
      {"nor space", "\"\\u 041\"", "(none)"},
      {"nor 0x", "\"\\u0x41\"", "(none)"},
      {"too few digits", "\"\\u41\"", "(none)"},
      {"digits cut by the end", "\"\\u00", "(none)"},
      {"a bad digit in the low half", "\"\\uD83D\\uDE0G\"", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* parser = new (AUTORELEASE) Parser(make(c.text), false, 0);
    BaseObject* value = nullptr;
    const bool parsed = parser->scanStringConstant(&value);
    EXPECT_EQ(parsed ? hexOf(BaseString::view(asString(value))) : "(none)", c.bytes);
    // What the parser makes, Core's own decoder reads without a defect.
    if (parsed && std::string_view(c.bytes).find("efbfbd") == std::string_view::npos) {
      TestSupport::LogCapture log;
      // Each call moves `at` past one code point, so the loop ends at the string's length; a
      // malformed sequence would show as a logged line.
      for (uint64_t at = 0; at < BaseString::length(asString(value));)
        (void)BaseString::getNextUTF8Code(asString(value), &at);
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Depth
// ---------------------------------------------------------------------------

std::string nested(char open, char close, uint32_t depth, const char* inner) {
  std::string text;
  // A depth of 2 gives [[1]] or {"k":{"k":1}}, so the inner value sits inside exactly `depth` open
  // collections.
  for (uint32_t level = 0; level < depth; ++level) text += open == '{' ? "{\"k\":" : "[";
  text += inner;
  for (uint32_t level = 0; level < depth; ++level) text += close;
  return text;
}

TEST_F(JSONParserTest, NestingStopsAtTheDepthLimit) {
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    const std::string deepest = nested(open, close, JSONParser::kMaximumDepth, "1");
    // The limit itself is allowed, and one level more is refused.
    EXPECT_TRUE(scan(deepest, false).parsed);
    TestSupport::LogCapture log;
    const std::string tooDeep = nested(open, close, JSONParser::kMaximumDepth + 1, "1");
    EXPECT_FALSE(scan(tooDeep, false).parsed);
    // An assertion, since front() of an empty list must not be reached.
    ASSERT_FALSE(log.lines().empty());
    // The limit has no message of its own: the collection reports an unexpected end, as it does
    // when its closing bracket is missing.
    EXPECT_EQ(log.lines().front(), open == '[' ? "JSONParser::Parser::scanArray: unexpected end of array"
                                               : "JSONParser::Parser::scanDictionary: unexpected end of dictionary");
  }
  // Far beyond the limit, unclosed: fails, and the stack holds.
  EXPECT_FALSE(scan(std::string(100000, '['), false).parsed);
  EXPECT_FALSE(scan(std::string(100000, '['), true).parsed);
  // The limit counts open collections, not all the collections read.
  std::string wide = "[";
  // Each round opens and closes two arrays inside the outer one, so 4001 arrays are read but at
  // most three are open at once. A depth counter that was not lowered on closing would climb by
  // two a round.
  for (int i = 0; i < 2000; ++i) wide += "[[1]],";
  wide += "0]";
  EXPECT_TRUE(scan(wide, false).parsed);
}

// ---------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------

/// The extended JSON text of `object` written by reference.
BaseString* referenceText(BaseObject* object) {
  // The result belongs to the current pool, so a caller that needs it after that pool closes
  // retains it.
  return encodeToString(object, EncodeJSON | EncodeExtended | EncodeByReference);
}

// A new parser starts at the front of the text, so one text can be read again and again. A failed
// parse is reported here and returns null.
BaseObject* parseExtended(BaseString* text) {
  auto* parser = new (AUTORELEASE) Parser(text, true, 0);
  BaseObject* value = nullptr;
  EXPECT_TRUE(parser->scanValue(&value));
  return value;
}

TEST_F(JSONParserTest, AReferenceResolvesOnceToTheObjectItsTextWasMadeFor) {
  BaseRef<BaseDate> date = BaseRef<BaseDate>::adopt(new BaseDate(12.5));
  // The count moves in steps: writing the text adds one reference, reading it hands that one to
  // the reader's pool, and closing the pool brings the count back to this value.
  const uint32_t before = BaseObject::retainCountOf(date.get());
  BaseString* text = nullptr;
  {
    BaseAutoreleasePool inner;
    // This reference keeps the text alive past the inner pool; the release at the end of the test
    // balances it.
    text = BaseObject::retain(referenceText(date.get()));
  }
  EXPECT_EQ(BaseObject::retainCountOf(date.get()), before + 1) << "the text holds one reference";
  {
    BaseAutoreleasePool inner;
    EXPECT_EQ(parseExtended(text), date.get());
  }
  EXPECT_EQ(BaseObject::retainCountOf(date.get()), before) << "the reader's pool took that reference";
  // The same text again is only a string now: nothing is released twice.
  BaseObject* again = parseExtended(text);
  ASSERT_NE(asString(again), nullptr);
  EXPECT_EQ(BaseString::byteAt(asString(again), 0), 0x1B);
  EXPECT_EQ(BaseObject::retainCountOf(date.get()), before);
  BaseObject::release(text);
}

TEST_F(JSONParserTest, ATextWrittenTwiceResolvesTwice) {
  BaseRef<BaseDate> date = BaseRef<BaseDate>::adopt(new BaseDate(1.0));
  // Each encoding issues one more use of the same address, so two reads succeed and the third gets
  // a string, although the object is still alive.
  BaseString* first = referenceText(date.get());
  BaseString* second = referenceText(date.get());
  EXPECT_EQ(parseExtended(first), date.get());
  EXPECT_EQ(parseExtended(second), date.get());
  EXPECT_NE(asString(parseExtended(first)), nullptr);
}

TEST_F(JSONParserTest, AddressesTheEncoderDidNotIssueStayStrings) {
  BaseRef<BaseDate> living = BaseRef<BaseDate>::adopt(new BaseDate(2.0));
  // An address of 64 bits takes at most 16 hexadecimal digits.
  char digits[24];
  const std::string forgedAtLiving =
      "\"\\u001bOBJ(0x" +
      std::string(digits, std::to_chars(digits, digits + sizeof digits,
                                        reinterpret_cast<uintptr_t>(living.get()), 16).ptr) +
      ")\"";
  const std::string texts[] = {
      "\"\\u001bOBJ(0x1234)\"",        // nothing lives there
      forgedAtLiving,                 // a living object, but no reference text was made
      "\"\\u001bOBJ((nil))\"",         // the null address
      "\"\\u001bOBJ(0)\"",
      "\"\\u001bOBJ(0x)\"",
      "\"\\u001bOBJ(0x10\"",
      "\"\\u001bOBJ(0x10) \"",         // more than the reference
  };
  const uint32_t before = BaseObject::retainCountOf(living.get());
  for (const std::string& text : texts) {
    // A reference that does not resolve is no parse error: the text is valid JSON, and its string
    // is the value.
    BaseObject* value = parseExtended(make(text));
    EXPECT_NE(asString(value), nullptr) << text;
  }
  // A forged address must not touch the count of the object it names, or the object would be freed
  // early or leak.
  EXPECT_EQ(BaseObject::retainCountOf(living.get()), before);
  // Strict mode never resolves; the reference stays for an extended reader.
  BaseString* text = referenceText(living.get());
  auto* strict = new (AUTORELEASE) Parser(text, false, 0);
  BaseObject* value = nullptr;
  // The strict read does not use the reference up, which the extended read of the same text below
  // shows.
  ASSERT_TRUE(strict->scanValue(&value));
  EXPECT_NE(asString(value), nullptr);
  EXPECT_EQ(parseExtended(text), living.get());
}

TEST_F(JSONParserTest, ReferencesResolveInsideCollections) {
  BaseRef<BaseDate> date = BaseRef<BaseDate>::adopt(new BaseDate(3.0));
  auto* array = new (AUTORELEASE) BaseArray();
  // The same date goes in twice, so its address is issued twice within one text and both elements
  // must resolve.
  array->addObject(date.get());
  array->addObject(date.get());
  // The array is written in line, its elements by reference.
  BaseObject* value = parseExtended(referenceText(array));
  ASSERT_TRUE(hasClass(value, LiteralString(BaseArray::className)));
  EXPECT_EQ(BaseArray::objectAtIndex(static_cast<BaseArray*>(value), 0), date.get());
  EXPECT_EQ(BaseArray::objectAtIndex(static_cast<BaseArray*>(value), 1), date.get());
}

TEST_F(JSONParserTest, ReferencesResolveOnceAcrossThreads) {
  BaseRef<BaseDate> date = BaseRef<BaseDate>::adopt(new BaseDate(4.0));
  // retain() takes a reference of its own and adopt() hands it to the BaseRef without another, so
  // the text outlives the pool and is released once.
  BaseRef<BaseString> text = BaseRef<BaseString>::adopt(BaseObject::retain(referenceText(date.get())));
  // This count already includes the reference that the text holds.
  const uint32_t before = BaseObject::retainCountOf(date.get());
  std::atomic<int> resolved{0};
  TestSupport::runOnThreadsAtOnce(8, [&](int) {
    // Each thread has its own pool, which closes at the end of the thread's work, so the winner's
    // reference is gone before the count is read.
    BaseAutoreleasePool pool;
    auto* parser = new (AUTORELEASE) Parser(text.get(), true, 0);
    BaseObject* value = nullptr;
    // The threads that come too late still parse the text, but get a string, so the address
    // comparison picks out the winner.
    if (parser->scanValue(&value) && value == date.get()) resolved.fetch_add(1);
  });
  EXPECT_EQ(resolved.load(), 1);
  // The text's single reference was passed on and released once. Two winners would have lowered
  // the count by two.
  EXPECT_EQ(BaseObject::retainCountOf(date.get()), before - 1);
}

// ---------------------------------------------------------------------------
// JSONTestSuite
// ---------------------------------------------------------------------------

#ifdef TARVIK_JSON_TEST_SUITE
const std::filesystem::path kSuiteFolder = TARVIK_JSON_TEST_SUITE;
const std::filesystem::path kSuiteValues = TARVIK_JSON_SUITE_VALUES;
#endif

/// Why strict mode accepts a text that the suite says must be rejected.
enum class Accepted {
  TextAfterTheValue,  ///< scanValue stops after the value; what follows is the caller's
  BytesAsTheyAre,     ///< strings keep control bytes and line breaks as they are
  CNumberConversion,  ///< numbers are read as the C library reads them (01 is 1, 2. is 2)
  FormFeedIsSpace,    ///< form feed is space, as tab and line feed are
};

/// The rejection cases that strict scanValue accepts, each for its reason.
const std::map<std::string, Accepted> kAcceptedRejections = {
    {"n_array_comma_after_close.json", Accepted::TextAfterTheValue},
    {"n_array_extra_close.json", Accepted::TextAfterTheValue},
    {"n_multidigit_number_then_00.json", Accepted::TextAfterTheValue},
    {"n_number_-01.json", Accepted::CNumberConversion},
    {"n_number_-2..json", Accepted::CNumberConversion},
    {"n_number_0.e1.json", Accepted::CNumberConversion},
    {"n_number_2.e+3.json", Accepted::CNumberConversion},
    {"n_number_2.e-3.json", Accepted::CNumberConversion},
    {"n_number_2.e3.json", Accepted::CNumberConversion},
    {"n_number_neg_int_starting_with_zero.json", Accepted::CNumberConversion},
    {"n_number_real_without_fractional_part.json", Accepted::CNumberConversion},
    {"n_number_with_leading_zero.json", Accepted::CNumberConversion},
    {"n_object_trailing_comment.json", Accepted::TextAfterTheValue},
    {"n_object_trailing_comment_open.json", Accepted::TextAfterTheValue},
    {"n_object_trailing_comment_slash_open.json", Accepted::TextAfterTheValue},
    {"n_object_trailing_comment_slash_open_incomplete.json", Accepted::TextAfterTheValue},
    {"n_object_with_trailing_garbage.json", Accepted::TextAfterTheValue},
    {"n_string_unescaped_ctrl_char.json", Accepted::BytesAsTheyAre},
    {"n_string_unescaped_newline.json", Accepted::BytesAsTheyAre},
    {"n_string_unescaped_tab.json", Accepted::BytesAsTheyAre},
    {"n_string_with_trailing_garbage.json", Accepted::TextAfterTheValue},
    {"n_structure_array_trailing_garbage.json", Accepted::TextAfterTheValue},
    {"n_structure_array_with_extra_array_close.json", Accepted::TextAfterTheValue},
    {"n_structure_close_unopened_array.json", Accepted::TextAfterTheValue},
    {"n_structure_double_array.json", Accepted::TextAfterTheValue},
    {"n_structure_number_with_trailing_garbage.json", Accepted::TextAfterTheValue},
    {"n_structure_object_followed_by_closing_object.json", Accepted::TextAfterTheValue},
    {"n_structure_object_with_trailing_garbage.json", Accepted::TextAfterTheValue},
    {"n_structure_trailing_#.json", Accepted::TextAfterTheValue},
    {"n_structure_whitespace_formfeed.json", Accepted::FormFeedIsSpace},
};

// Binary mode leaves line breaks and invalid UTF-8 as they are in the file. An empty file gives an
// empty text: the insertion then sets the stream's fail bit, but str() does not depend on it.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct SuiteFile {
  std::string name;
  std::string text;
};

std::vector<SuiteFile> suiteFiles() {
  std::vector<SuiteFile> files;
#ifdef TARVIK_JSON_TEST_SUITE
  for (const auto& entry : std::filesystem::directory_iterator(kSuiteFolder))
    files.push_back({entry.path().filename().string(), fileText(entry.path())});
  // A directory is listed in no fixed order, so sorting makes the traces come in the same order on
  // each run.
  std::sort(files.begin(), files.end(), [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
#endif
  return files;
}

// Loads the suite before each test. A skip or a fatal failure in SetUp keeps the test body from
// running, so the bodies can rely on a full list.
class JSONTestSuiteTest : public JSONParserTest {
 protected:
  void SetUp() override {
#ifndef TARVIK_JSON_TEST_SUITE
    GTEST_SKIP() << "the JSONTestSuite folder was not found when the build was configured";
#else
    files = suiteFiles();
    // The lower bound catches an empty or wrong folder, with which loops over the files would pass
    // without checking anything.
    ASSERT_GT(files.size(), 300u) << kSuiteFolder;
#endif
  }
  std::vector<SuiteFile> files;
};

TEST_F(JSONTestSuiteTest, StrictModeGivesEveryAcceptedTextItsValue) {
#ifdef TARVIK_JSON_TEST_SUITE
  std::map<std::string, std::string> expected;
  std::istringstream lines(fileText(kSuiteValues));
  // Each line is a file name, a tab and the expected value. The split is at the first tab, so the
  // rest of the line is kept whole.
  for (std::string line; std::getline(lines, line);)
    expected[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
  ASSERT_EQ(expected.size(), 95u) << kSuiteValues;
  for (const SuiteFile& file : files) {
    // rfind with position 0 tries the start of the name alone, so this is a test for the prefix.
    if (file.name.rfind("y_", 0) != 0) continue;
    SCOPED_TRACE(file.name);
    // A pool for each file frees its parsers and documents before the next file is read.
    BaseAutoreleasePool pool;
    for (const bool extended : {false, true}) {
      auto* parser = new (AUTORELEASE) Parser(make(file.text), extended, 0);
      BaseObject* value = nullptr;
      // scanDocument is used so that the whole text must be the value; scanValue would accept a
      // text it had read only in part. Extended mode must give the same value, since it only adds
      // to what strict mode reads.
      ASSERT_TRUE(parser->scanDocument(&value)) << (extended ? "extended" : "strict");
      // at() throws for a name without an expected value, so a missing line fails the test.
      EXPECT_EQ(describe(value, Form::Suite), expected.at(file.name)) << (extended ? "extended" : "strict");
    }
  }
#endif
}

TEST_F(JSONTestSuiteTest, StrictModeRejectsTheRestButWhatItsRulesAccept) {
  std::set<std::string> seen;
  for (const SuiteFile& file : files) {
    if (file.name.rfind("n_", 0) != 0) continue;
    SCOPED_TRACE(file.name);
    BaseAutoreleasePool pool;
    auto* parser = new (AUTORELEASE) Parser(make(file.text), false, 0);
    BaseObject* value = nullptr;
    const auto listed = kAcceptedRejections.find(file.name);
    if (listed == kAcceptedRejections.end()) {
      // A file outside the list must already fail in scanValue, the more lenient of the two calls.
      EXPECT_FALSE(parser->scanValue(&value));
      continue;
    }
    seen.insert(file.name);
    EXPECT_TRUE(parser->scanValue(&value));
    // Only the trailing text makes the difference: a caller that wants the
    // whole text to be one value rejects these.
    parser->setPosition(0);
    // Texts accepted for another reason are one whole value to the parser, so scanDocument accepts
    // them as well.
    EXPECT_EQ(parser->scanDocument(&value), listed->second != Accepted::TextAfterTheValue);
  }
  // A listed name that no file matches is not added to the set, so a misspelt or outdated entry
  // shows as a difference in size.
  EXPECT_EQ(seen.size(), kAcceptedRejections.size()) << "every listed file is in the suite";
}

TEST_F(JSONTestSuiteTest, ImplementationDefinedTextsEndEitherWay) {
  int count = 0;
  for (const SuiteFile& file : files) {
    if (file.name.rfind("i_", 0) != 0) continue;
    BaseAutoreleasePool pool;
    for (const bool extended : {false, true}) {
      auto* parser = new (AUTORELEASE) Parser(make(file.text), extended, 0);
      BaseObject* value = nullptr;
      // Either result is allowed, but the position must fit it: inside the text after a success,
      // back at 0 after a failure.
      if (parser->scanValue(&value)) EXPECT_LE(parser->getPosition(), file.text.size()) << file.name;
      else EXPECT_EQ(parser->getPosition(), 0u) << file.name;
    }
    ++count;
  }
  // The exact count shows that the loop met its files, since the checks above accept either
  // result.
  EXPECT_EQ(count, 35);
}

}  // namespace
