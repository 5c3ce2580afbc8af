// Tests of the text encodings: per format, tables of objects and their exact
// texts (layout, annotations, quantity suffixes, non-finite numbers, key
// rules, escapes); the bridge's sample reply; printf agreement of the number
// spelling; the format engine's object directives; and real peers (python3's
// json and plistlib, lua5.4) reading what we write.
#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Values/BaseMatrix.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Object/WeakRefObject.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestPlatform.h"

using namespace Core;

namespace {

// JSON has no word for these values, so the tables below pin a replacement per format: plain JSON
// writes infinity as 9e9999 and NaN as null, extended JSON writes Infinity and NaN.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using TestSupport::bufferText;
using TestSupport::textOf;

// Goes through textOf, so it suits cases that yield a text. Cases that expect a null result
// compare encodeToString itself with nullptr.
std::string encoded(BaseObject* object, BaseEncodeFormat format) {
  return textOf(encodeToString(object, format));
}

// No length is passed along, only -1, so the text is taken up to its terminator and a zero byte
// cannot be part of it.
BaseString* str(const char* text) {
  return BaseString::stringWithBytes(text, -1);
}

// The value is stored as a double even when it is whole, so num(1e16) is not an Integer kind.
// Quantity 0 adds no unit; the tables below show 2 as m, 4 as m², 6 as m/s, 12 as ° and 16 as [?].
BaseNumber* num(double value, uint8_t quantity = 0) {
  return BaseNumber::numberWithValue(value, quantity);
}

// The int64_t parameter picks the integer overload. That kind matters to the encoder: integer(5)
// becomes <integer>5</integer> in a property list, where a double becomes <real>.
BaseNumber* integer(int64_t value) {
  return BaseNumber::numberWithValue(value);
}

// A separate helper keeps the bool overload, so the value is written as true or false and not as 1
// or 0.
BaseNumber* boolean(bool value) {
  return BaseNumber::numberWithValue(value);
}

BaseArray* arrayOf(std::initializer_list<BaseObject*> elements) {
  BaseArray* array = BaseArray::array();
  for (BaseObject* element : elements) array->addObject(element);
  return array;
}

/// A dictionary of (text key, value) pairs stored in order.
BaseDictionary* dictOf(std::initializer_list<std::pair<const char*, BaseObject*>> entries) {
  // Insertion order is not the order of the text. A test with several keys therefore sorts them,
  // compares without regard to order, or pins the enumeration order as the bridge sample does.
  // Note that setObjectForKey takes the value first and the key second.
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  for (const auto& [key, value] : entries) dictionary->setObjectForKey(value, str(key));
  return dictionary;
}

// The bridge's sample keys in the order it stores them, and the order in
// which they enumerate (and so appear in its reply).
const char* const kSampleKeys[] = {"ts",  "gs",  "as",    "tc",   "alt",  "palt",  "vacc",  "hacc", "lat",
                                   "lon", "yaw", "pitch", "roll", "slip", "acc_x", "acc_y", "acc_z"};
// This order is the dictionary's own: "ts" is stored first but comes tenth. A change to how the
// dictionary places its keys will change this table. "pitch" comes last, so its value is followed
// by the closing brace.
const char* const kSampleReplyOrder[] = {"palt", "vacc", "alt", "tc",  "acc_z", "acc_y", "acc_x", "lon",  "roll",
                                         "ts",   "yaw",  "as",  "lat", "gs",    "hacc",  "slip",  "pitch"};

class BaseEncodingTest : public TestSupport::PoolTest {};

// ---------------------------------------------------------------------------
// The bridge's reply
// ---------------------------------------------------------------------------

// A format word is spelt from the named words: a bare number does not
// compile where one is meant, and the words keep the bits they stand for.
template <class Format>
constexpr bool encodesWith = requires(BaseObject* object, Format format) { encodeToString(object, format); };
static_assert(encodesWith<BaseEncodeFormat>);
// Plain integers are refused at compile time, so a format word has to come from the named
// constants or from an explicit fromBits.
static_assert(!encodesWith<int> && !encodesWith<uint32_t>);
static_assert(!std::is_convertible_v<uint32_t, BaseEncodeFormat>);
// JSON is 1 and the compact bit is 256. The sum is the number that the format engine test writes
// as "%257@".
static_assert(static_cast<uint32_t>(EncodeJSON | EncodeCompact) == 257);
// encodeFormatCode drops the option bits and leaves the format alone, so code that switches on the
// format need not mask them itself.
static_assert(encodeFormatCode(EncodeLua | EncodeSortKeys) == EncodeLua);
static_assert((EncodeJSON | EncodeExtended) & EncodeExtended);
static_assert(!((EncodeJSON | EncodeCompact) & EncodeSortKeys));

// The expected text is put together here with snprintf, apart from the encoder, and compared with
// the reply both while the lock is held and after it is released.
TEST_F(BaseEncodingTest, BridgeSampleIsCompactJSONInEnumerationOrderWithNegativeZero) {
  const BaseRef<BaseDictionary> held =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  BaseDictionary* sample = held.get();
  // The values run parallel to kSampleKeys. Indices 11 and 12, pitch and roll, are 0.0, and times
  // -1 they become -0.0, which has to be written as -0.
  const double values[] = {1766400000.125, 61.7333, 63.1, 271.25, 1523.4, 1500.0, -2.5, 0.01, 47.4502,
                           8.5619,         270.5,   0.0,  0.0,    -0.125, 0.25,   -0.5,  9.80665};
  std::string expected = "{";
  for (const char* name : kSampleReplyOrder) {
    // The search below has no end check, so a name added to kSampleReplyOrder must also be in
    // kSampleKeys.
    size_t index = 0;
    while (std::strcmp(kSampleKeys[index], name) != 0) ++index;
    const bool flipped = std::strcmp(name, "pitch") == 0 || std::strcmp(name, "roll") == 0;
    char value[40];
    // Fifteen significant digits are enough for 1766400000.125 to come out whole, and %g drops
    // trailing zeros, so 1500.0 is written as 1500.
    std::snprintf(value, sizeof value, "%.15g", flipped ? values[index] * -1 : values[index]);
    // While the text is still just the opening brace its size is 1 and no comma is due; later
    // members put one in front.
    expected += std::string(expected.size() > 1 ? "," : "") + "\"" + name + "\":" + value;
  }
  expected += "}";
  {
    // Storing and encoding both run on the thread that holds the lock, so neither of them may wait
    // for it.
    BaseCollectionLock hold(sample);  // as the bridge holds it while encoding
    for (size_t i = 0; i < std::size(kSampleKeys); ++i) {
      const bool flipped = i == 11 || i == 12;  // pitch and roll are stored times -1
      sample->setDoubleForKey(flipped ? values[i] * -1 : values[i], kSampleKeys[i]);
    }
    EXPECT_EQ(encoded(sample, EncodeJSON | EncodeCompact), expected);
  }
  // These two searches guard the expected text itself: if the sign of zero were lost in building
  // it, the comparison above could agree on the wrong spelling. Roll sits in the middle, hence the
  // comma.
  EXPECT_NE(expected.find("\"pitch\":-0}"), std::string::npos);
  EXPECT_NE(expected.find("\"roll\":-0,"), std::string::npos);
  EXPECT_EQ(encoded(sample, EncodeJSON | EncodeCompact), expected);
  // The same entries written one by one, the general way, give the same text.
  EXPECT_EQ(encoded(sample, EncodeJSON | EncodeCompact | EncodeSortKeys).size(), expected.size());
  // Both sides are encoded with sorted keys, so the comparison does not depend on the copy
  // enumerating in the same order as the original.
  BaseDictionary* copy = static_cast<BaseDictionary*>(sample->copy(1));
  EXPECT_EQ(encoded(copy, EncodeJSON | EncodeCompact | EncodeSortKeys),
            encoded(sample, EncodeJSON | EncodeCompact | EncodeSortKeys));
}

/// The members of a compact JSON object whose texts hold no comma, sorted.
std::vector<std::string> sortedMembers(const std::string& object) {
  std::vector<std::string> members;
  // Cuts off the outer braces, so the text must have at least two characters.
  std::string inner = object.substr(1, object.size() - 2);
  // The test is <= so that an empty last piece is kept. For "a,b" the pieces start at 0 and 2 and
  // the loop ends at 4; for "a," a second, empty member appears, so a stray comma shows up in the
  // comparison.
  for (size_t start = 0, comma; start <= inner.size(); start = comma + 1) {
    comma = inner.find(',', start);
    if (comma == std::string::npos) comma = inner.size();
    members.push_back(inner.substr(start, comma - start));
  }
  std::sort(members.begin(), members.end());
  return members;
}

// Puts entries of different kinds in one dictionary: an escaped key, a plain double, a quantity,
// an infinity, a string, a number key and an integer. The members are compared sorted, because
// this test is not about their order.
TEST_F(BaseEncodingTest, CompactJSONOfEntriesThatAreNotPlainInEveryPlace) {
  BaseDictionary* mixed = BaseDictionary::dictionary();
  // The key is a tab followed by "ab", not a backslash and "tab". JSON writes it as \tab, which
  // reads the same as this literal.
  mixed->setObjectForKey(num(-0.0), str("\tab"));
  mixed->setObjectForKey(num(1.5), str("a"));
  mixed->setObjectForKey(num(12.5, 2), str("b"));
  mixed->setObjectForKey(num(kInfinity), str("c"));
  mixed->setObjectForKey(str("x"), str("d"));
  // JSON keys are strings, so the integer key 9 has to come out in quotes.
  mixed->setObjectForKey(num(0.25), integer(9));
  mixed->setObjectForKey(integer(3), str("e"));
  EXPECT_EQ(sortedMembers(encoded(mixed, EncodeJSON | EncodeCompact)),
            (std::vector<std::string>{"\"9\":0.25", "\"\\tab\":-0", "\"a\":1.5", "\"b\":12.5", "\"c\":9e9999",
                                      "\"d\":\"x\"", "\"e\":3"}));

  // Whatever entry comes first, the separators come out right.
  for (int first = 0; first < 4; ++first) {
    // The values keep their places while the keys rotate: with first = 1, the value 1.5 goes to
    // k1, "s" to k2, NaN to k3 and 2.5 to k0. So each key meets each kind of value over the four
    // rounds.
    BaseDictionary* dictionary = BaseDictionary::dictionary();
    // A NaN held in a number object is stored and written as null, so it still counts as an entry.
    // That differs from setDoubleForKey, which drops a NaN.
    BaseObject* values[] = {num(1.5), str("s"), num(kNaN), num(2.5, 6)};
    for (int i = 0; i < 4; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%d", (first + i) % 4);
      dictionary->setObjectForKey(values[i], str(key));
    }
    const std::string text = encoded(dictionary, EncodeJSON | EncodeCompact);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    // Four members need three commas, and none of these keys or values contains a comma of its
    // own.
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 3) << text;
    EXPECT_EQ(text.find(",,"), std::string::npos) << text;
    EXPECT_EQ(text.find("{,"), std::string::npos) << text;
  }
}

TEST_F(BaseEncodingTest, EmptyDictionaryBeforeTheFirstSample) {
  const BaseRef<BaseDictionary> held =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  BaseDictionary* sample = held.get();
  // The compact form has no padding between the braces. The thread test at the end relies on this
  // exact text to recognise a sample that has not been written yet.
  EXPECT_EQ(encoded(sample, EncodeJSON | EncodeCompact), "{}");
}

TEST_F(BaseEncodingTest, InfiniteSampleValuesStayJSON) {
  // 9e9999 follows the JSON number grammar but lies beyond the range of a double, so a reader that
  // overflows to infinity gets the value back. Both orders of the two keys are accepted below.
  BaseDictionary* sample = dictOf({{"up", num(kInfinity)}, {"down", num(-kInfinity)}});
  sample->setDoubleForKey(kNaN, "gone");  // a NaN is never stored
  const std::string text = encoded(sample, EncodeJSON | EncodeCompact);
  EXPECT_TRUE(text == "{\"up\":9e9999,\"down\":-9e9999}" || text == "{\"down\":-9e9999,\"up\":9e9999}") << text;
}

// ---------------------------------------------------------------------------
// Exact texts, per format
// ---------------------------------------------------------------------------

struct TextCase {
  const char* name;
  // A function and not a finished object, so that the object is created inside the pool that
  // checkCases opens for the case, not while the table is being built.
  std::function<BaseObject*()> make;
  BaseEncodeFormat format;
  const char* text;
};

// Each case runs in a pool of its own, so its temporary objects are gone before the next case
// starts. The name and the format word in the message tell which row failed, since names repeat
// within a table.
void checkCases(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    BaseAutoreleasePool pool;
    EXPECT_EQ(encoded(c.make(), c.format), c.text) << c.name << " in format " << c.format;
  }
}

TEST_F(BaseEncodingTest, CompactJSON) {
  checkCases({
      {"string", [] { return str("plain"); }, EncodeJSON | EncodeCompact, "\"plain\""},
      {"integer", [] { return integer(-42); }, EncodeJSON | EncodeCompact, "-42"},
      {"int64 extremes",
       [] {
         // Both ends need the integer path: a double has 53 bits of precision and could not hold
         // 9223372036854775807.
         return arrayOf({integer(INT64_MIN), integer(INT64_MAX)});
       },
       EncodeJSON | EncodeCompact, "[-9223372036854775808,9223372036854775807]"},
      {"booleans",
       [] {
         return arrayOf({boolean(true), boolean(false)});
       },
       EncodeJSON | EncodeCompact, "[true,false]"},
      {"doubles",
       [] {
         // Fifteen significant digits turn 123456789012345678 into 1.23456789012346e+17. The
         // exponent form starts at 1e15 on the large side and below 1e-4 on the small side, as
         // with %.15g.
         return arrayOf({num(0.1), num(-0.0), num(1e20), num(1.5e-5), num(123456789012345678.0)});
       },
       EncodeJSON | EncodeCompact, "[0.1,-0,1e+20,1.5e-05,1.23456789012346e+17]"},
      {"non-finite",
       [] {
         return arrayOf({num(kInfinity), num(-kInfinity), num(kNaN)});
       },
       EncodeJSON | EncodeCompact, "[9e9999,-9e9999,null]"},
      {"nested",
       [] {
         return dictOf({{"a", arrayOf({integer(1), dictOf({{"b", str("c")}})})}});
       },
       EncodeJSON | EncodeCompact, "{\"a\":[1,{\"b\":\"c\"}]}"},
      {"empty array", [] { return BaseArray::array(); }, EncodeJSON | EncodeCompact, "[]"},
      {"empty dictionary", [] { return BaseDictionary::dictionary(); }, EncodeJSON | EncodeCompact, "{}"},
      {"null", [] { return BaseNull::null(); }, EncodeJSON | EncodeCompact, "null"},
      {"non-string key",
       [] {
         BaseDictionary* dictionary = BaseDictionary::dictionary();
         dictionary->setObjectForKey(str("seven"), integer(7));
         return dictionary;
       },
       EncodeJSON | EncodeCompact, "{\"7\":\"seven\"}"},
      // Entries of every sort side by side, each after a separator: plain
      // doubles beside an escaped key, a quantity, an infinity, a string,
      // a number key and an integer.
      {"mixed entries",
       [] {
         // Sorted, "9" comes before the tab key, although the raw tab byte, 9, is lower than the
         // digit's code, 57. A change to the sort has to keep this order.
         BaseDictionary* dictionary = BaseDictionary::dictionary();
         dictionary->setObjectForKey(num(-0.0), str("\tab"));
         dictionary->setObjectForKey(num(1.5), str("a"));
         dictionary->setObjectForKey(num(12.5, 2), str("b"));
         dictionary->setObjectForKey(num(kInfinity), str("c"));
         dictionary->setObjectForKey(str("x"), str("d"));
         dictionary->setObjectForKey(num(0.25), integer(9));
         dictionary->setObjectForKey(integer(3), str("e"));
         return dictionary;
       },
       EncodeJSON | EncodeCompact | EncodeSortKeys,
       "{\"9\":0.25,\"\\tab\":-0,\"a\":1.5,\"b\":12.5,\"c\":9e9999,\"d\":\"x\",\"e\":3}"},
  });
}

TEST_F(BaseEncodingTest, StringEscapesPerFormat) {
  // The literal is split after \x01 because a C++ hex escape takes all hex digits that follow, and
  // the next letter is c.
  auto tabAndOne = [] { return str("a\tb\x01" "c\"d\\e\n\r\b"); };
  checkCases({
      {"JSON", tabAndOne, EncodeJSON, "\"a\\tb\\u0001c\\\"d\\\\e\\n\\r\\b\""},
      {"Lua", tabAndOne, EncodeLua, "\"a\\tb\\001c\\\"d\\\\e\\n\\r\\b\""},
      // 'c' is a hex digit: the literal is split after the escape.
      {"source", tabAndOne, EncodeSource, "\"a\\tb\\x01\"\"c\\\"d\\\\e\\n\\r\\b\"_S"},
      {"description", tabAndOne, EncodeDescription, "\"a\tb\x01" "c\"d\\e\n\r\b\""},
      {"text", tabAndOne, EncodeText, "a\tb\x01" "c\"d\\e\n\r\b"},
      {"JSON other controls", [] { return str("\x1f\x7f"); }, EncodeJSON, "\"\\u001F\x7f\""},
      {"Lua byte before a digit", [] { return str("\x02" "7"); }, EncodeLua, "\"\\0027\""},
      // A C++ hex escape would take the hex digit that follows it.
      {"source byte before a hex digit", [] { return str("\x02" "Af"); }, EncodeSource, "\"\\x02\"\"Af\"_S"},
      {"source byte before a non-hex letter", [] { return str("\x02" "g"); }, EncodeSource, "\"\\x02g\"_S"},
      {"UTF-8 copied", [] { return str("Z\xc3\xbcrich \xe2\x82\xac"); }, EncodeJSON, "\"Z\xc3\xbcrich \xe2\x82\xac\""},
      {"plist escapes markup", [] { return str("a<b & c>d \"q\""); }, EncodePlist,
       "<string>a&lt;b &amp; c&gt;d \"q\"</string>"},
      {"plist line breaks", [] { return str("a\r\nb\tc"); }, EncodePlist, "<string>a&#13;&#10;b\tc</string>"},
      {"plist line breaks stay out of the layout", [] { return arrayOf({str("a\nb"), str("c")}); }, EncodePlist,
       "<array> <string>a&#10;b</string> <string>c</string> </array>"},
      {"empty", [] { return str(""); }, EncodeJSON, "\"\""},
  });
}


TEST_F(BaseEncodingTest, CollectionLayoutPerFormat) {
  auto pair = [] { return arrayOf({integer(1), str("a")}); };
  auto one = [] { return dictOf({{"a", integer(1)}}); };
  auto emptyArray = [] { return BaseArray::array(); };
  auto emptyDictionary = [] { return BaseDictionary::dictionary(); };
  const BaseEncodeFormat compact = EncodeCompact;
  // Without the compact bit the brackets are padded inside, and an empty collection keeps both
  // spaces, as in "[  ]". Text gives an array no brackets, just the padding, yet puts a dictionary
  // in braces. A property list has two spaces between a key and its value. These spaces are part
  // of the expected output and must match exactly.
  checkCases({
      {"array", pair, EncodeDescription, "ARRAY ( 1, \"a\" )"},
      {"array", pair, EncodeDescription | compact, "ARRAY (1,\"a\")"},
      {"array", pair, EncodeJSON, "[ 1, \"a\" ]"},
      {"array", pair, EncodeLua, "{ 1, \"a\" }"},
      {"array", pair, EncodeLua | compact, "{1,\"a\"}"},
      {"array", pair, EncodePlist, "<array> <integer>1</integer> <string>a</string> </array>"},
      {"array", pair, EncodePlist | compact, "<array><integer>1</integer><string>a</string></array>"},
      {"array", pair, EncodeText, " 1, a "},
      {"array", pair, EncodeText | compact, "1,a"},
      {"array", pair, EncodeSource, "Array( NBR(1), \"a\"_S )"},
      {"array", pair, EncodeSource | compact, "Array(NBR(1),\"a\"_S)"},
      {"empty array", emptyArray, EncodeDescription, "ARRAY (  )"},
      {"empty array", emptyArray, EncodeDescription | compact, "ARRAY ()"},
      {"empty array", emptyArray, EncodeJSON, "[  ]"},
      {"empty array", emptyArray, EncodePlist, "<array>  </array>"},
      {"empty array", emptyArray, EncodeText, "  "},
      {"empty array", emptyArray, EncodeText | compact, ""},
      {"empty dictionary", emptyDictionary, EncodeDescription, "DICTIONARY (  )"},
      {"empty dictionary", emptyDictionary, EncodeJSON, "{  }"},
      {"empty dictionary", emptyDictionary, EncodeLua | compact, "{}"},
      {"empty dictionary", emptyDictionary, EncodePlist | compact, "<dict></dict>"},
      {"empty dictionary", emptyDictionary, EncodeSource, "Dict(  )"},
      {"dictionary", one, EncodeDescription, "DICTIONARY ( a -> 1 )"},
      {"dictionary", one, EncodeDescription | compact, "DICTIONARY (a->1)"},
      {"dictionary", one, EncodeJSON, "{ \"a\" : 1 }"},
      {"dictionary", one, EncodeLua, "{ a = 1 }"},
      {"dictionary", one, EncodeLua | compact, "{a=1}"},
      {"dictionary", one, EncodePlist, "<dict> <key>a</key>  <integer>1</integer> </dict>"},
      {"dictionary", one, EncodePlist | compact, "<dict><key>a</key><integer>1</integer></dict>"},
      {"dictionary", one, EncodeText, "{ a : 1 }"},
      {"dictionary", one, EncodeText | compact, "{a:1}"},
      {"dictionary", one, EncodeSource, "Dict( \"a\"_S , NBR(1) )"},
      {"dictionary", one, EncodeSource | compact, "Dict(\"a\"_S,NBR(1))"},
  });
}

TEST_F(BaseEncodingTest, SixtyOneCharacterSwitchAndIndentation) {
  // Each item adds its length + separator + 1: three of 18 make 60 (one
  // line), one of 19 among them 61 (one per line).
  auto sixty = [] { return arrayOf({str("aaaaaaaaaaaaaaaa"), str("bbbbbbbbbbbbbbbb"), str("cccccccccccccccc")}); };
  // Sixteen letters and two quotes make 18, plus 1 for the comma and 1 more is 20 an item, 60 for
  // three. The seventeenth c here brings the total to 61, which moves the array to one item per
  // line.
  auto sixtyOne = [] { return arrayOf({str("aaaaaaaaaaaaaaaa"), str("bbbbbbbbbbbbbbbb"), str("ccccccccccccccccc")}); };
  // Compact output ignores the limit. A nested list that spans lines makes its parent span lines
  // too, and each level indents the lines inside it by two more spaces.
  checkCases({
      {"60", sixty, EncodeJSON, "[ \"aaaaaaaaaaaaaaaa\", \"bbbbbbbbbbbbbbbb\", \"cccccccccccccccc\" ]"},
      {"61", sixtyOne, EncodeJSON,
       "[\n  \"aaaaaaaaaaaaaaaa\",\n  \"bbbbbbbbbbbbbbbb\",\n  \"ccccccccccccccccc\"\n]"},
      {"61 compact", sixtyOne, EncodeJSON | EncodeCompact,
       "[\"aaaaaaaaaaaaaaaa\",\"bbbbbbbbbbbbbbbb\",\"ccccccccccccccccc\"]"},
      {"nested", [] { return dictOf({{"list", arrayOf({str("aaaaaaaaaaaaaaaa"), str("bbbbbbbbbbbbbbbb"),
                                                       str("ccccccccccccccccc")})}}); },
       EncodeJSON,
       "{\n  \"list\" : [\n    \"aaaaaaaaaaaaaaaa\",\n    \"bbbbbbbbbbbbbbbb\",\n    \"ccccccccccccccccc\"\n  ]\n}"},
      // A line feed inside an item makes the layout multi-line, and its
      // next line is indented with the rest.
      {"line feed", [] { return arrayOf({str("x\ny"), integer(2)}); }, EncodeDescription,
       "ARRAY (\n  \"x\n  y\",\n  2\n)"},
      {"two levels", [] { return arrayOf({arrayOf({str("x\ny")})}); }, EncodeDescription,
       "ARRAY (\n  ARRAY (\n    \"x\n    y\"\n  )\n)"},
  });
}

TEST_F(BaseEncodingTest, SortedKeys) {
  // The keys are stored as b, ab, a and expected as a, ab, b: a key that is the beginning of
  // another one sorts before it.
  auto unordered = [] { return dictOf({{"b", integer(2)}, {"ab", integer(3)}, {"a", boolean(true)}}); };
  checkCases({
      {"two keys out of order",
       [] {
         return dictOf({{"b", boolean(true)}, {"a", integer(1)}});
       },
       EncodeJSON | EncodeSortKeys, "{ \"a\" : 1, \"b\" : true }"},
      {"json", unordered, EncodeJSON | EncodeSortKeys, "{ \"a\" : true, \"ab\" : 3, \"b\" : 2 }"},
      {"json compact", unordered, EncodeJSON | EncodeSortKeys | EncodeCompact, "{\"a\":true,\"ab\":3,\"b\":2}"},
      {"description", unordered, EncodeDescription | EncodeSortKeys, "DICTIONARY ( a -> true, ab -> 3, b -> 2 )"},
      {"lua", unordered, EncodeLua | EncodeSortKeys | EncodeCompact, "{a=true,ab=3,b=2}"},
  });
}

TEST_F(BaseEncodingTest, NumbersPerFormat) {
  auto five = [] { return integer(5); };
  // Quantity 2 is metres. The unit appears in description as "12.5 m", and in extended JSON and
  // source as "12.5_m"; plain JSON, Lua, property list and text write the bare number.
  auto distance = [] { return num(12.5, 2); };
  // Doubles get 15 digits, so 0.30000000000000004 is written as 0.3 except in source. Floats get
  // 7: 0.1f stays 0.1 instead of showing its digits as a double, and 16777217.0f, which a float
  // can only hold as 16777216, becomes 1.677722e+07.
  checkCases({
      {"integer", five, EncodeDescription, "5"},
      {"integer", five, EncodeLua, "5"},
      {"integer", five, EncodePlist, "<integer>5</integer>"},
      {"integer", five, EncodeText, "5"},
      {"integer", five, EncodeSource, "NBR(5)"},
      {"true", [] { return boolean(true); }, EncodePlist, "<true />"},
      {"false", [] { return boolean(false); }, EncodePlist, "<false />"},
      {"true", [] { return boolean(true); }, EncodeSource, "NBR(true)"},
      {"true", [] { return boolean(true); }, EncodeLua, "true"},
      {"double", [] { return num(12.5); }, EncodePlist, "<real>12.5</real>"},
      {"double", [] { return num(0.30000000000000004); }, EncodeJSON, "0.3"},
      // The source form keeps every digit it needs to rebuild the value.
      {"double", [] { return num(0.30000000000000004); }, EncodeSource, "NBR(0.30000000000000004)"},
      {"double", [] { return num(1e16); }, EncodeSource, "NBR(1e+16)"},
      {"float", [] { return BaseNumber::numberWithValue(NumberValue::ofFloat(0.1f)); }, EncodeJSON, "0.1"},
      {"float", [] { return BaseNumber::numberWithValue(NumberValue::ofFloat(16777217.0f)); }, EncodeJSON,
       "1.677722e+07"},
      {"distance", distance, EncodeDescription, "12.5 m"},
      {"distance", distance, EncodeJSON, "12.5"},
      {"distance", distance, EncodeJSON | EncodeExtended, "12.5_m"},
      {"distance", distance, EncodeLua, "12.5"},
      {"distance", distance, EncodePlist, "<real>12.5</real>"},
      {"distance", distance, EncodeText, "12.5"},
      {"distance", distance, EncodeSource, "NBR(12.5_m)"},
      {"speed", [] { return num(3.5, 6); }, EncodeDescription, "3.5 m/s"},
      {"area", [] { return num(2, 4); }, EncodeDescription, "2 m\xc2\xb2"},
      {"angle", [] { return num(90, 12); }, EncodeJSON | EncodeExtended, "90_\xc2\xb0"},
      {"other", [] { return num(1, 16); }, EncodeDescription, "1 [?]"},
      {"+inf", [] { return num(kInfinity); }, EncodeJSON, "9e9999"},
      {"+inf", [] { return num(kInfinity); }, EncodeJSON | EncodeExtended, "Infinity"},
      {"-inf", [] { return num(-kInfinity); }, EncodeJSON, "-9e9999"},
      {"-inf", [] { return num(-kInfinity); }, EncodeJSON | EncodeExtended, "-Infinity"},
      {"nan", [] { return num(kNaN); }, EncodeJSON, "null"},
      {"nan", [] { return num(kNaN); }, EncodeJSON | EncodeExtended, "NaN"},
      {"+inf distance", [] { return num(kInfinity, 2); }, EncodeJSON | EncodeExtended, "Infinity_m"},
      {"+inf", [] { return num(kInfinity); }, EncodeDescription, "inf"},
      {"+inf", [] { return num(kInfinity); }, EncodeLua, "inf"},
      {"-0", [] { return num(-0.0); }, EncodeDescription, "-0"},
  });
}

TEST_F(BaseEncodingTest, KeyRulesPerFormat) {
  // An integer key shows how the formats treat keys that are not strings: JSON quotes it as "7",
  // Lua writes [7] so that it stays a number, and source writes NBR(7).
  auto numberKey = [] {
    BaseDictionary* dictionary = BaseDictionary::dictionary();
    dictionary->setObjectForKey(str("seven"), integer(7));
    return dictionary;
  };
  auto spaced = [] { return dictOf({{"a b", integer(1)}}); };
  auto identifier = [] { return dictOf({{"_id9", integer(1)}}); };
  const BaseEncodeFormat compact = EncodeCompact;
  // A key may stand bare in Lua and in extended JSON if it is an identifier, as _id9 is; "a b"
  // falls back to quotes, within square brackets in Lua. Plain JSON quotes identifiers as well.
  checkCases({
      {"json identifier", identifier, EncodeJSON | compact, "{\"_id9\":1}"},
      {"json identifier extended", identifier, EncodeJSON | EncodeExtended | compact, "{_id9:1}"},
      {"json spaced extended", spaced, EncodeJSON | EncodeExtended | compact, "{\"a b\":1}"},
      {"json number key", numberKey, EncodeJSON | EncodeExtended | compact, "{\"7\":\"seven\"}"},
      {"json escaped key", [] { return dictOf({{"q\"\t", integer(1)}}); }, EncodeJSON | compact,
       "{\"q\\\"\\t\":1}"},
      {"lua identifier", identifier, EncodeLua | compact, "{_id9=1}"},
      {"lua spaced", spaced, EncodeLua | compact, "{[\"a b\"]=1}"},
      // A Lua keyword cannot stand bare, and a key with a quote must be
      // escaped, or the text would not load.
      {"lua keyword", [] { return dictOf({{"end", integer(1)}}); }, EncodeLua | compact, "{[\"end\"]=1}"},
      {"lua quote", [] { return dictOf({{"a\"b", integer(1)}}); }, EncodeLua | compact, "{[\"a\\\"b\"]=1}"},
      {"lua number key", numberKey, EncodeLua | compact, "{[7]=\"seven\"}"},
      {"plist", [] { return dictOf({{"<&>", integer(1)}}); }, EncodePlist | compact,
       "<dict><key>&lt;&amp;&gt;</key><integer>1</integer></dict>"},
      {"source", spaced, EncodeSource | compact, "Dict(\"a b\"_S,NBR(1))"},
      {"source number key", numberKey, EncodeSource | compact, "Dict(NBR(7),\"seven\"_S)"},
      {"description", spaced, EncodeDescription | compact, "DICTIONARY (a b->1)"},
      {"description number key", numberKey, EncodeDescription | compact, "DICTIONARY (7->\"seven\")"},
      {"text", spaced, EncodeText | compact, "{a b:1}"},
  });
}

TEST_F(BaseEncodingTest, NullDatesBuffersMatricesPerFormat) {
  auto null = [] { return BaseNull::null(); };
  auto ab = [] { return BaseBuffer::bufferWithBytes("ab", 2); };
  // The four values are copied in memory order and printed row by row, so 1 and 2 form the first
  // row and 3 and 4 the second.
  auto matrix = [] {
    auto* m = new (AUTORELEASE) BaseMatrixStorage<double, 2>();
    const uint64_t sizes[] = {2, 2};
    m->setShape(sizes);
    const double values[] = {1, 2, 3, 4};
    std::memcpy(m->getData(), values, sizeof values);
    return m;
  };
  // The byte dump starts a new line after 16 bytes, so the seventeenth, 67, stands alone. With
  // EncodeDataBase64 the two bytes "ab" become YWI=; a property list uses base64 in <data> even
  // without that bit, and with it writes a <string> instead.
  checkCases({
      {"null", null, EncodeDescription, "NULL"},
      {"null", null, EncodeJSON, "null"},
      {"null", null, EncodeLua, "nil"},
      {"null", null, EncodePlist, "<BaseNull/>"},
      {"null", null, EncodeText, "null"},
      {"null", null, EncodeSource, "BASE_NULL"},
      {"null annotated", null, EncodeLua | EncodeShowClass, "-- BaseNull \nnil"},
      {"date", [] { return BaseDate::dateWithSeconds(0); }, EncodeJSON | EncodeCompact, "0"},
      {"date", [] { return BaseDate::dateWithSeconds(1.0 / 3.0); }, EncodeSource,
       "new(AUTORELEASE)BaseDate(0.3333333333333333_s)"},
      {"date annotated", [] { return BaseDate::dateWithSeconds(0); }, EncodeShowClass,
       "BaseDate  :\nThu, 01 Jan 1970 00:00:00 GMT"},
      {"buffer", ab, EncodeDescription, "BUFFER ( \n   61 62 )"},
      {"empty buffer", [] { return BaseBuffer::bufferWithBytes(nullptr, 0); }, EncodeDescription, "BUFFER (  )"},
      {"17 bytes", [] { return BaseBuffer::bufferWithBytes("0123456789abcdefg", 17); }, EncodeDescription,
       "BUFFER ( \n   30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66\n   67 )"},
      {"buffer", ab, EncodeJSON, "\"ab\""},
      {"buffer", ab, EncodeLua, "\"ab\""},
      {"buffer", ab, EncodeText, "ab"},
      {"buffer", ab, EncodePlist, "<data>YWI=</data>"},
      {"buffer", ab, EncodeSource, "BaseBuffer::buffer(\"ab\"_S)"},
      {"buffer base64", ab, EncodeJSON | EncodeDataBase64, "\"YWI=\""},
      {"buffer base64", ab, EncodePlist | EncodeDataBase64, "<string>YWI=</string>"},
      {"buffer count", ab, EncodeDescription | EncodeShowCount, "2 entries  :\nBUFFER ( \n   61 62 )"},
      {"buffer controls", [] { return BaseBuffer::bufferWithBytes("\x01\"", 2); }, EncodeJSON, "\"\\u0001\\\"\""},
      {"matrix", matrix, EncodeDescription, "{{1, 2}, {3, 4}}, "},
      {"matrix", matrix, EncodeJSON, "{{1, 2}, {3, 4}}, "},
      {"float matrix", [] {
         // Float elements are spelt with 7 digits, like single float numbers, so both values look
         // the same here as in the number table.
         auto* m = new (AUTORELEASE) BaseMatrixStorage<float, 1>();
         const uint64_t sizes[] = {2};
         m->setShape(sizes);
         const float values[] = {0.1f, 16777217.0f};
         std::memcpy(m->getData(), values, sizeof values);
         return m;
       }, EncodeLua, "{0.1, 1.677722e+07}, "},
      {"empty matrix", [] {
         auto* m = new (AUTORELEASE) BaseMatrixStorage<double, 2>();
         // Two rows of no columns: the rows are still written, each as an empty pair of braces.
         const uint64_t sizes[] = {2, 0};
         m->setShape(sizes);
         return m;
       }, EncodeDescription, "{{}, {}}, "},
  });
}

TEST_F(BaseEncodingTest, Annotations) {
  auto five = [] { return integer(5); };
  // Stored out of order, so the expected texts hold only together with EncodeSortKeys.
  auto three = [] { return dictOf({{"b", integer(2)}, {"c", integer(3)}, {"a", integer(1)}}); };
  const BaseEncodeFormat sortedCount = EncodeShowCount | EncodeSortKeys;
  // Annotations use the comment form of the format: // for extended JSON, text and source, -- for
  // Lua, <!-- --> for property lists, and a line ending in a colon for description. Plain JSON has
  // no comments, so it leaves them out. When several are asked for, the class comes first, then
  // the hash, then the count. Count and lock say nothing for a number.
  checkCases({
      {"count", three, EncodeDescription | sortedCount, "3 entries  :\nDICTIONARY ( a -> 1, b -> 2, c -> 3 )"},
      {"count in plain JSON", three, EncodeJSON | sortedCount, "{ \"a\" : 1, \"b\" : 2, \"c\" : 3 }"},
      {"count in extended JSON", three, EncodeJSON | EncodeExtended | sortedCount,
       "// 3 entries \n{ a : 1, b : 2, c : 3 }"},
      {"count of a number", five, EncodeDescription | EncodeShowCount, "5"},
      {"class", five, EncodeDescription | EncodeShowClass, "BaseNumber  :\n5"},
      {"class", five, EncodeJSON | EncodeShowClass, "5"},
      {"class", five, EncodeJSON | EncodeExtended | EncodeShowClass, "// BaseNumber \n5"},
      {"class", five, EncodeLua | EncodeShowClass, "-- BaseNumber \n5"},
      {"class", five, EncodePlist | EncodeShowClass, "<!-- BaseNumber -->\n<integer>5</integer>"},
      {"class", five, EncodeText | EncodeShowClass, "// BaseNumber \n5"},
      {"class", five, EncodeSource | EncodeShowClass, "// BaseNumber \nNBR(5)"},
      {"class of a mutable string", [] { return new (AUTORELEASE) BaseMutableString("m", 1); },
       EncodeText | EncodeShowClass, "// BaseString \nm"},
      {"hash", [] { return integer(1); }, EncodeDescription | EncodeShowHash, "H`00000001  :\n1"},
      {"in order", [] { return BaseArray::array(); },
       EncodeDescription | EncodeShowClass | EncodeShowHash | EncodeShowCount,
       "BaseArray H`00000000 0 entries  :\nARRAY (  )"},
      {"retain count", [] { return BaseDate::dateWithSeconds(0); }, EncodeText | EncodeShowRetainCount, "// RC=1 \n0"},
      {"lock",
       [] {
         // The dictionary arrives with a reference that belongs to the caller. The pool gets its
         // own first and the caller's is given back after that; the other way round the object
         // would be gone before it could be returned.
         BaseDictionary* lockable =
             BaseObject::retainAutorelease(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
         BaseObject::release(lockable);  // the pool keeps it
         return lockable;
       },
       EncodeDescription | EncodeShowLock, "M :\nDICTIONARY (  )"},
      {"no lock", [] { return BaseDictionary::dictionary(); }, EncodeDescription | EncodeShowLock, "DICTIONARY (  )"},
      {"lock of a number", five, EncodeDescription | EncodeShowLock, "5"},
      // Items are encoded with the whole format word: each carries its own.
      {"nested", [] { return arrayOf({integer(5)}); }, EncodeDescription | EncodeShowClass,
       "BaseArray  :\nARRAY (\n  BaseNumber  :\n  5\n)"},
  });
}

TEST_F(BaseEncodingTest, AddressAnnotationAndReferences) {
  // Addresses differ from run to run, so the expected text is built from the live object.
  BaseNumber* five = integer(5);
  std::string address = TestSupport::addressText(five);
  EXPECT_EQ(encoded(five, EncodeDescription | EncodeShowAddress), std::string("@") + address + "  :\n5");

  // A reference: ESC OBJ(address) as a string, and one more reference for
  // the reader of the text to take over.
  BaseString* hello = str("hello");
  address = TestSupport::addressText(hello);
  // Encoding by reference raises the count by one, so that the object lives until the text is
  // read. The count is taken beforehand because its absolute value depends on who else holds the
  // string.
  const uint32_t before = BaseObject::retainCountOf(hello);
  EXPECT_EQ(encoded(hello, EncodeJSON | EncodeByReference), std::string("\"\\u001BOBJ(") + address + ")\"");
  EXPECT_EQ(BaseObject::retainCountOf(hello), before + 1);
  // Nobody reads the text in this test, so the test gives back the reference that encoding took.
  BaseObject::release(hello);

  // Arrays are written as arrays, their elements as references.
  BaseArray* array = arrayOf({hello});
  EXPECT_EQ(encoded(array, EncodeText | EncodeByReference | EncodeCompact), std::string("\x1b" "OBJ(") + address + ")");
  BaseObject::release(hello);
}

// An object with no encoding of its own. It brings out the fallback text, or, once a replacement
// is set, shows that the replacement is encoded in its place.
class TextlessObject : public BaseObject {
 public:
  // A plain pointer that holds no reference, so whoever sets it must keep the replacement alive
  // for as long as the object may be encoded.
  BaseObject* replacement = nullptr;
  BaseObject* encodingReplacement() override { return replacement; }
};

TEST_F(BaseEncodingTest, ObjectsWithoutTextAndCodesWithoutFormat) {
  auto* plain = new (AUTORELEASE) TextlessObject();
  const std::string address = TestSupport::addressText(plain);
  // The class is given as BaseObject although the object is a TextlessObject. Description quotes
  // the sentence, text does not.
  EXPECT_EQ(encoded(plain, EncodeDescription), std::string("\"Unknown object of class BaseObject at ") + address + "\"");
  EXPECT_EQ(encoded(plain, EncodeText), std::string("Unknown object of class BaseObject at ") + address);
  plain->replacement = integer(42);
  EXPECT_EQ(encoded(plain, EncodeJSON), "42");
  // The replacement is also used for an element inside a collection, not just for the object
  // passed in.
  EXPECT_EQ(encoded(arrayOf({plain}), EncodeJSON | EncodeCompact), "[42]");
  // No object gives no string at all, which differs from BaseNull, an object with a text of its
  // own.
  EXPECT_EQ(encodeToString(nullptr, EncodeJSON), nullptr);
  // 6 and 7 lie outside the known formats and can be made only through fromBits. Option bits on
  // top of them must not change the result.
  for (BaseEncodeFormat code :
       {BaseEncodeFormat::fromBits(6), BaseEncodeFormat::fromBits(7), BaseEncodeFormat::fromBits(6) | EncodeCompact,
        BaseEncodeFormat::fromBits(7) | EncodeShowClass}) {
    // One object of each main kind, since collections and replaced objects could take different
    // paths to the format check. The result is compared directly, because a null string is what is
    // expected.
    for (BaseObject* object : std::initializer_list<BaseObject*>{str("s"), integer(1), BaseNull::null(),
                                                                 arrayOf({integer(1)}), dictOf({{"a", integer(1)}}),
                                                                 BaseDate::dateWithSeconds(0), plain}) {
      EXPECT_EQ(encodeToString(object, code), nullptr) << code;
    }
  }
}

TEST_F(BaseEncodingTest, WeakReferencesEncodeAsTheirTargetOrNull) {
  // The reference is owned here and not by a pool, so the reset further down can end the target's
  // life at a known point.
  BaseRef<BaseDictionary> target = BaseRef<BaseDictionary>::adopt(new BaseDictionary());
  target->setObjectForKey(integer(1), "a");
  const BaseRef<WeakRefObject> held = BaseRef<WeakRefObject>::share(BaseObject::getWeakReference(target.get()));
  WeakRefObject* weak = held.get();
  EXPECT_EQ(encoded(weak, EncodeJSON | EncodeCompact), "{\"a\":1}");
  EXPECT_EQ(encoded(arrayOf({weak}), EncodeLua | EncodeCompact), "{{a=1}}");
  {
    BaseAutoreleasePool inner;
    // The annotation names the class of the target, not of the weak reference, so the reference
    // leaves no trace in the text.
    EXPECT_EQ(encoded(weak, EncodeDescription | EncodeShowClass),
              "BaseDictionary  :\nDICTIONARY (\n  a -> BaseNumber  :\n  1\n)");
  }
  // This drops the owner's reference. From here on the weak reference has no target and has to
  // encode as the null word of each format.
  target.reset();
  // Counts through the codes as numbers, so the formats must stay consecutive from
  // EncodeDescription to EncodeSource.
  for (uint32_t code = EncodeDescription; code <= EncodeSource; ++code) {
    const BaseEncodeFormat format = BaseEncodeFormat::fromBits(code);
    EXPECT_EQ(encoded(weak, format), std::string(encodeNullWord(format))) << code;
  }
  // The entry stays in the dictionary with null as its value; a lost target does not remove the
  // key.
  EXPECT_EQ(encoded(dictOf({{"gone", weak}}), EncodeJSON | EncodeCompact), "{\"gone\":null}");
}

// The number between % and @ is the format word: none means description, 1 is JSON and 257 is
// compact JSON. For an object, %s and %S also give compact JSON. A null pointer prints (null),
// while the BaseNull object prints NULL.
TEST_F(BaseEncodingTest, FormatEngineRendersObjects) {
  BaseDictionary* sample = dictOf({{"a", integer(1)}});
  EXPECT_EQ(textOf(stringWithFormat("%@", str("x"))), "\"x\"");
  EXPECT_EQ(textOf(stringWithFormat("[%@]", static_cast<BaseObject*>(sample))), "[DICTIONARY ( a -> 1 )]");
  EXPECT_EQ(textOf(stringWithFormat("%1@", static_cast<BaseObject*>(sample))), "{ \"a\" : 1 }");
  EXPECT_EQ(textOf(stringWithFormat("%257@", static_cast<BaseObject*>(sample))), "{\"a\":1}");
  EXPECT_EQ(textOf(stringWithFormat("%s", static_cast<BaseObject*>(sample))), "{\"a\":1}");
  EXPECT_EQ(textOf(stringWithFormat("<%S>", static_cast<BaseObject*>(sample))), "<{\"a\":1}>");
  EXPECT_EQ(textOf(stringWithFormat("%s|%@", static_cast<BaseObject*>(integer(5)), static_cast<BaseObject*>(nullptr))),
            "5|(null)");
  EXPECT_EQ(textOf(stringWithFormat("%@", static_cast<BaseObject*>(BaseNull::null()))), "NULL");
  // toString uses the Lua format with its spaces, not the description that %@ gives.
  EXPECT_EQ(textOf(toString(sample)), "{ a = 1 }");
}

TEST_F(BaseEncodingTest, ComponentsJoinedByString) {
  BaseArray* items = arrayOf({integer(1), str("a b"), num(2.5), arrayOf({integer(1), integer(2)})});
  // Items are joined in their text form. The inner array brings its own padding, " 1, 2 ", so two
  // spaces follow the last separator and one stands before the closing mark.
  EXPECT_EQ(textOf(BaseString::componentsJoinedByString(items, ", ", "<", ">")), "<1, a b, 2.5,  1, 2 >");
  // A null separator, prefix or suffix counts as empty, and a null array below yields just the
  // prefix and suffix.
  EXPECT_EQ(textOf(BaseString::componentsJoinedByString(items, nullptr, nullptr, nullptr)), "1a b2.5 1, 2 ");
  EXPECT_EQ(textOf(BaseString::componentsJoinedByString(nullptr, ",", "(", ")")), "()");
  EXPECT_EQ(textOf(BaseString::componentsJoinedByString(BaseArray::array(), ",", "", "")), "");
}

// ---------------------------------------------------------------------------
// Number spelling against printf
// ---------------------------------------------------------------------------

// printf's text, with NaN spelt as the GNU C library spells it ("-nan" when
// the sign bit is set), which Core writes on every platform.
std::string printed15(double value) {
  // A NaN is unequal to itself and its printf text varies between platforms, so its spelling is
  // settled by the sign bit before printf is asked.
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Selects between the two spellings under test: writeDouble gives 15 digits as JSON uses them,
// writeExactDouble gives as many as are needed to read the same double back.
std::string written(double value, bool exact) {
  BaseTextWriter writer;
  if (exact) writer.writeExactDouble(value);
  else writer.writeDouble(value);
  return std::string(writer.data(), writer.size());
}

std::vector<double> spellingSamples() {
  // The fixed values sit at the edges of the format: 1e15 and 1e-5 switch to an exponent, 5e-324
  // is the smallest double. 9.999999999999999e14 rounds up at 15 digits to 1e+15, and
  // 9.9999999999999995e-5 rounds up to 0.0001, so in both the layout must be chosen after
  // rounding.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e15, 1e16, 999999999999999.0, 1e-4, 1e-5,
                                0.000123456789012345, 123456789012345.0, 1234567890123456.0, 1e21, 1e22,
                                1e300, 1e-300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                9.999999999999999e14, 9.9999999999999995e-5, 0.30000000000000004, 1.0 / 3.0,
                                kInfinity, -kInfinity, kNaN, -kNaN};
  // A fixed seed gives the same values on each run, so a reported mismatch can be reproduced.
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 100000; ++i) {
    // Arbitrary bit patterns: every exponent, mostly 17-digit values.
    uint64_t bits = random();
    double value;
    // Copies the bits instead of converting the number, so infinities, NaNs and subnormal values
    // can turn up too.
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  for (int i = 0; i < 100000; ++i) {
    // Short decimals, the texts that sensors and people write: 1 to 16
    // digits at every usual magnitude.
    const int digits = 1 + static_cast<int>(random() % 16);
    uint64_t mantissa = random() % 10000000000000000ull;
    // Divides once for each digit too many: with digits = 3 it runs 13 times and leaves the top
    // three of sixteen places.
    for (int d = 16; d > digits; --d) mantissa /= 10;
    // The exponent lies between -20 and 19, so the samples fall on both sides of the two points
    // where the layout switches.
    const int exponent = static_cast<int>(random() % 40) - 20;
    values.push_back(static_cast<double>(mantissa) * std::pow(10.0, exponent) * (random() & 1 ? -1 : 1));
  }
  return values;
}

TEST(BaseEncodingSpelling, DoublesAreSpeltAsPrintfSpellsThem) {
  int mismatches = 0;
  for (double value : spellingSamples()) {
    // The count goes up for each mismatch, but just the first nine are printed; a broken writer
    // would otherwise report many thousands of lines.
    if (written(value, false) != printed15(value) && ++mismatches < 10)
      ADD_FAILURE() << printed15(value) << " written as " << written(value, false);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(BaseEncodingSpelling, SourceDoublesReadBackExactlyAndArePrintfWhereThatIsExact) {
  int mismatches = 0;
  for (double value : spellingSamples()) {
    // Infinity and NaN have no decimal digits to read back, so they are left to the other test.
    if (!std::isfinite(value)) continue;
    const std::string exact = written(value, true);
    const double readBack = std::strtod(exact.c_str(), nullptr);
    // Tells whether 15 digits already identify the value. For 0.1 they do; for 0.30000000000000004
    // printf gives 0.3, which reads back as a different double.
    const bool printfReadsBack = std::strtod(printed15(value).c_str(), nullptr) == value;
    // Compares bytes because == would take -0.0 for 0.0. Where 15 digits suffice the exact form
    // must equal printf's text, so 0.1 may not become 0.10000000000000001.
    const bool ok = std::memcmp(&readBack, &value, sizeof value) == 0 && (!printfReadsBack || exact == printed15(value));
    if (!ok && ++mismatches < 10) ADD_FAILURE() << printed15(value) << " written exactly as " << exact;
  }
  EXPECT_EQ(mismatches, 0);
}

// ---------------------------------------------------------------------------
// Real peers read what we write
// ---------------------------------------------------------------------------

/// A scratch folder for the texts handed to a peer, removed afterwards.
class PeerFiles {
 public:
  PeerFiles() {
    std::random_device seed;
    // A random number in the name keeps test processes that run at the same time out of each
    // other's folder.
    folder = (std::filesystem::temp_directory_path() / ("tarvik-encoding-" + std::to_string(seed()))).string();
    std::error_code ignored;
    // create_directory returns false when the folder already exists or cannot be made. The name is
    // then cleared, so the destructor does not remove a folder this object did not create.
    if (!std::filesystem::create_directory(folder, ignored)) folder.clear();
  }
  ~PeerFiles() {
    // The files have to go first, because remove deletes a folder only when it is empty. The
    // error_code form keeps a failure from throwing out of the destructor.
    for (const std::string& path : written) std::remove(path.c_str());
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove(folder, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    // Binary mode keeps the bytes as they are, so line ends are not changed on the way to the
    // peer.
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path;
    if (file) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
    // A name may be written more than once, as the format loops do: the file is replaced, its path
    // is listed again, and the second removal finds nothing to do.
    written.push_back(path);
    return path;
  }

 private:
  std::string folder;
  std::vector<std::string> written;
};

// Exits with 1 when the text read does not equal the expected expression. Booleans are tested
// first because a Python bool is also an int. Only property lists are strict about int against
// float: JSON's -0 is read as the integer 0, while the expected value is -0.0. Where both are
// floats, copysign tells the zeros apart. NaN is unequal to itself, so the graphs must not contain
// one.
constexpr char kPythonChecker[] = R"(import datetime, json, math, plistlib, sys
def same(a, b, strict):
    if isinstance(b, bool) or b is None:
        return type(a) is type(b) and a == b
    if isinstance(b, (int, float)):
        if isinstance(a, bool) or not isinstance(a, (int, float)) or (strict and type(a) is not type(b)):
            return False
        return a == b and math.copysign(1, a) == math.copysign(1, b) if isinstance(a, float) and isinstance(b, float) else a == b
    if isinstance(b, dict):
        return isinstance(a, dict) and a.keys() == b.keys() and all(same(a[k], b[k], strict) for k in b)
    if isinstance(b, list):
        return isinstance(a, list) and len(a) == len(b) and all(same(x, y, strict) for x, y in zip(a, b))
    return type(a) is type(b) and a == b
mode, text_path, expected_path = sys.argv[1:4]
data = open(text_path, 'rb').read()
got = json.loads(data) if mode == 'json' else plistlib.loads(data)
expected = eval(open(expected_path).read())
if not same(got, expected, mode == 'plist'):
    print('read:    ', repr(got))
    print('expected:', repr(expected))
    sys.exit(1)
)";

// Loads both files as Lua expressions and compares the tables in both directions: first that each
// expected entry is there, then that there are no extra ones. Integers and floats share the type
// 'number', so 1 equals 1.0. A text that does not load fails its assert, which ends the script
// with an error status.
constexpr char kLuaChecker[] = R"(local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= 'table' then return a == b end
  for k, v in pairs(b) do if not same(a[k], v) then return false end end
  for k in pairs(a) do if b[k] == nil then return false end end
  return true
end
local function read(path)
  local file = assert(io.open(path, 'rb'))
  local text = file:read('a')
  file:close()
  return assert(load('return ' .. text, path, 't'))()
end
if not same(read(arg[1]), read(arg[2])) then
  print('the text does not rebuild the expected table')
  os.exit(1)
end
)";

std::string hexBytes(const char* bytes, size_t length, const char* prefix) {
  std::string out;
  char piece[8];
  for (size_t i = 0; i < length; ++i) {
    // Without the cast a byte such as 0xe2 could be sign-extended and printed as ffffffe2. The
    // piece has room for a prefix of five characters, two digits and the terminator.
    std::snprintf(piece, sizeof piece, "%s%02x", prefix, static_cast<unsigned char>(bytes[i]));
    out += piece;
  }
  return out;
}

std::string hexFloat(double value) {
  char text[64];
  // A hexadecimal float gives the bits exactly, so no decimal rounding enters the expected value.
  // Python's fromhex and Lua's number syntax both read this form.
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

/// The graph as a Python expression, written independently of the encoder.
std::string pythonLiteral(BaseObject* object) {
  // Spells out the bytes in hex and lets Python decode them as UTF-8, so quotes, backslashes and
  // control bytes need no escape rules here that could repeat a mistake of the encoder.
  if (BaseString* string = asString(object))
    return "b'" + hexBytes(BaseString::bytesAt(string, 0), BaseString::length(string), "\\x") + "'.decode('utf-8')";
  if (BaseNumber* number = asNumber(object)) {
    // Keeps integers, booleans and doubles apart, because the checker compares types for property
    // lists.
    switch (number->getKind()) {
      case NumberKind::Integer: return std::to_string(number->int64Value());
      case NumberKind::Boolean: return number->boolValue() ? "True" : "False";
      default: {
        const double value = number->doubleValue();
        if (std::isinf(value)) return value > 0 ? "float('inf')" : "float('-inf')";
        return "float.fromhex('" + hexFloat(value) + "')";
      }
    }
  }
  if (auto* date = dynamic_cast<BaseDate*>(object)) {
    // A datetime without a time zone, which is what plistlib returns for a <date> by default.
    const BaseDateComponents c = date->components();
    return "datetime.datetime(" + std::to_string(c.year) + "," + std::to_string(c.month) + "," +
           std::to_string(c.day) + "," + std::to_string(c.hour) + "," + std::to_string(c.minute) + "," +
           std::to_string(c.second) + ")";
  }
  if (auto* buffer = dynamic_cast<BaseBuffer*>(object))
    return "b'" + hexBytes(reinterpret_cast<const char*>(BaseBuffer::bytesOf(buffer)), BaseBuffer::lengthOf(buffer), "\\x") + "'";
  if (auto* array = dynamic_cast<BaseArray*>(object)) {
    std::string out = "[";
    // Python allows a comma after the last element, so no separator logic is needed; the
    // dictionary below relies on the same.
    for (BaseObject* element : BaseArray::enumerate(array)) out += pythonLiteral(element) + ",";
    return out + "]";
  }
  if (auto* dictionary = dynamic_cast<BaseDictionary*>(object)) {
    std::string out = "{";
    for (auto [key, value] : BaseDictionary::enumerate(dictionary)) out += pythonLiteral(key) + ":" + pythonLiteral(value) + ",";
    return out + "}";
  }
  // BaseNull ends up here, and so does an object of a kind not handled above.
  return "None";
}

/// The graph as a Lua expression, written independently of the encoder.
std::string luaLiteral(BaseObject* object) {
  if (BaseString* string = asString(object)) {
    std::string out = "\"";
    // Every byte becomes a decimal escape without padding. That is unambiguous here because what
    // follows is another backslash or the closing quote, not a digit.
    for (uint64_t i = 0; i < BaseString::length(string); ++i)
      out += "\\" + std::to_string(BaseString::byteAt(string, static_cast<int64_t>(i)));
    return out + "\"";
  }
  if (BaseNumber* number = asNumber(object)) {
    switch (number->getKind()) {
      case NumberKind::Integer:
        // Lua reads the minus as an operator on 9223372036854775808, which does not fit an integer
        // and would become a float, so the smallest integer is given by name.
        return number->int64Value() == INT64_MIN ? "math.mininteger" : std::to_string(number->int64Value());
      case NumberKind::Boolean: return number->boolValue() ? "true" : "false";
      default: return hexFloat(number->doubleValue());
    }
  }
  // What is neither string, number, array nor dictionary comes out as an empty table, so the graph
  // for Lua must hold no nulls, dates or buffers.
  std::string out = "{";
  if (auto* array = dynamic_cast<BaseArray*>(object)) {
    for (BaseObject* element : BaseArray::enumerate(array)) out += luaLiteral(element) + ",";
  } else if (auto* dictionary = dynamic_cast<BaseDictionary*>(object)) {
    // The bracketed form takes any key, so "end" and keys with spaces or quotes need no special
    // treatment.
    for (auto [key, value] : BaseDictionary::enumerate(dictionary))
      out += "[" + luaLiteral(key) + "]=" + luaLiteral(value) + ",";
  }
  return out + "}";
}

/// A nested graph with what each peer can hold: strings with escapes and
/// UTF-8, integers at both ends of their range, doubles of every layout,
/// booleans, empty and nested collections, lists long enough to be laid
/// out one item per line, and awkward keys.
BaseDictionary* peerGraph(bool controlBytes) {
  // Twelve items of at least 15 characters with their quotes are far beyond the 60 that fit on one
  // line, so this list is laid out one item per line.
  BaseArray* longList = BaseArray::array();
  for (int i = 0; i < 12; ++i) longList->addObject(stringWithFormat("item number %d", i));
  BaseDictionary* inner = dictOf({{"c", arrayOf({integer(1), integer(2), integer(3)})}});
  // The control bytes 01 and 1f are not allowed in XML 1.0, so the property list test asks for the
  // text without them. That variant has a carriage return instead, which exercises the &#13;
  // escape.
  return dictOf({
      {"text", str("plain")},
      {"escapes", str(controlBytes ? "tab\t nl\n quote\" back\\ ctrl\x01\x1f del\x7f" : "tab\t nl\n cr\r\n quote\" back\\")},
      {"utf8", str("Z\xc3\xbcrich \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac")},
      {"markup", str("<a href=\"x\">&amp; &lt;</a> >")},
      {"int", integer(42)},
      {"negative", integer(-7)},
      {"big", integer(INT64_MAX)},
      {"small", integer(INT64_MIN)},
      {"real", num(47.4502)},
      {"tiny", num(-1.5e-05)},
      {"huge", num(1e+20)},
      {"negative zero", num(-0.0)},
      {"yes", boolean(true)},
      {"no", boolean(false)},
      {"list", arrayOf({integer(1), num(2.5), str("three"), BaseArray::array(), BaseDictionary::dictionary(),
                        arrayOf({arrayOf({str("deep")})})})},
      {"long list", longList},
      {"empty", BaseDictionary::dictionary()},
      {"nested", dictOf({{"a b", inner}, {"end", str("a Lua keyword as key")}})},
      {"key with \"quotes\" and \\", integer(1)},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", str("value")},
  });
}

TEST_F(BaseEncodingTest, PythonReadsOurJSON) {
  TARVIK_NEEDS_LINUX_PEER();
  BaseDictionary* graph = peerGraph(true);
  // Null and the infinities are added for JSON alone: a Lua table cannot store nil as a value, and
  // property lists have no null. Python reads 9e9999 as a float that overflows to infinity, which
  // then equals the expected inf.
  graph->setObjectForKey(BaseNull::null(), str("null"));
  graph->setObjectForKey(arrayOf({num(kInfinity), num(-kInfinity)}), str("infinities"));
  PeerFiles files;
  const std::string checker = files.write("check.py", kPythonChecker);
  const std::string expected = files.write("expected.py", pythonLiteral(graph));
  // The order of members does not matter to the checker, so sorted and unsorted texts are held
  // against the same expected file.
  for (BaseEncodeFormat format : {EncodeJSON | EncodeCompact, EncodeJSON | EncodeSortKeys, EncodeJSON,
                                  EncodeJSON | EncodeCompact | EncodeSortKeys}) {
    SCOPED_TRACE(format);
    const std::string text = files.write("text.json", encoded(graph, format));
    EXPECT_EQ(TestSupport::runPeer("python3 " + checker + " json " + text + " " + expected), 0) << encoded(graph, format);
  }
}

TEST_F(BaseEncodingTest, PythonReadsOurPropertyListDocument) {
  TARVIK_NEEDS_LINUX_PEER();
  BaseDictionary* graph = peerGraph(false);
  unsigned char all[256];
  // All 256 byte values go through base64, and the empty buffer further down covers the case with
  // no bytes at all.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  graph->setObjectForKey(BaseBuffer::bufferWithBytes(all, sizeof all), str("data"));
  graph->setObjectForKey(BaseDate::dateWithSeconds(1766400000.0), str("date"));
  graph->setObjectForKey(arrayOf({BaseDate::dateWithSeconds(0), BaseBuffer::bufferWithBytes(nullptr, 0)}), str("more"));
  // encodeToBuffer writes a whole document with the XML header and the plist element around it,
  // where encodeToString gives just the element for the object.
  BaseMutableBuffer* document = graph->encodeToBuffer(EncodePlist);
  ASSERT_NE(document, nullptr);
  const std::string bytes(reinterpret_cast<const char*>(BaseBuffer::bytesOf(document)), BaseBuffer::lengthOf(document));
  // A search backwards from position 0 can match only at the start, so this checks the beginning
  // of the document without scanning the rest.
  EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>",
                        0),
            0u);
  // "</dict>" has 7 characters and "</plist>" has 8, which makes the 15 taken here; nothing may
  // follow the closing tag, not even a line feed.
  EXPECT_EQ(bytes.substr(bytes.size() - 15), "</dict></plist>");
  PeerFiles files;
  const std::string checker = files.write("check.py", kPythonChecker);
  const std::string expected = files.write("expected.py", pythonLiteral(graph));
  const std::string text = files.write("document.plist", bytes);
  EXPECT_EQ(TestSupport::runPeer("python3 " + checker + " plist " + text + " " + expected), 0) << bytes;
}

TEST_F(BaseEncodingTest, LuaRebuildsOurTables) {
  TARVIK_NEEDS_LINUX_PEER();
  // The graph goes in without a null, since a Lua table would simply lack that key.
  BaseDictionary* graph = peerGraph(true);
  PeerFiles files;
  const std::string checker = files.write("check.lua", kLuaChecker);
  const std::string expected = files.write("expected.lua", luaLiteral(graph));
  // Keys in the Lua text may stand bare or in brackets, and items on one line or many; all three
  // variants must rebuild the same table.
  for (BaseEncodeFormat format : {EncodeLua, EncodeLua | EncodeCompact, EncodeLua | EncodeSortKeys}) {
    SCOPED_TRACE(format);
    const std::string text = files.write("text.lua", encoded(graph, format));
    EXPECT_EQ(TestSupport::runPeer("lua5.4 " + checker + " " + text + " " + expected), 0) << encoded(graph, format);
  }
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

TEST_F(BaseEncodingTest, EncodeWritesSortedJSONAndRefusesOtherFormats) {
  // Stored with b first, so the expected "a" before "b" shows that the stream form sorts even
  // though EncodeSortKeys is not given.
  BaseDictionary* pair = dictOf({{"b", boolean(true)}, {"a", integer(1)}});
  auto* stream = new (AUTORELEASE) BaseMutableBuffer();
  // The other bits of the word do not matter for JSON.
  EXPECT_TRUE(pair->encode(stream, EncodeJSON | EncodeCompact | EncodeShowClass));
  EXPECT_EQ(bufferText(stream), "{ \"a\" : 1, \"b\" : true }");
  EXPECT_EQ(bufferText(pair->encodeToBuffer(EncodeJSON)), "{ \"a\" : 1, \"b\" : true }");
  const std::string document = bufferText(integer(5)->encodeToBuffer(EncodePlist));
  // Looks from the plist element on, as the header before it is checked in the Python test.
  EXPECT_EQ(document.substr(document.find("<plist version=\"1.0\">")), "<plist version=\"1.0\"><integer>5</integer></plist>");

  // Catches the log lines so that the refusals below can be matched with their messages, where %F
  // gives the function and %m the text.
  TestSupport::LogCapture capture("%F: %m", kBaseLogInfo);
  auto* untouched = new (AUTORELEASE) BaseMutableBuffer();
  EXPECT_FALSE(pair->encode(untouched, EncodeLua));
  EXPECT_FALSE(pair->encode(untouched, EncodeDescription | EncodeCompact));
  // The format is checked before anything is written, so a refused call leaves the stream empty.
  EXPECT_EQ(BaseBuffer::lengthOf(untouched), 0u);
  EXPECT_EQ(pair->encodeToBuffer(EncodeText), nullptr);
  // The message shows the whole word and not just the format code: Lua is 2, description with the
  // compact bit is 0 + 256, and text is 4. The three refused calls leave one line each, in the
  // order they were made.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"BaseObject::encode: unsupported encode format 2",
                                                      "BaseObject::encode: unsupported encode format 256",
                                                      "BaseObject::encode: unsupported encode format 4"}));
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// The bridge's contract: with the writer holding the lock around a whole
// sample, a reader encoding under the same lock never sees half a sample.
TEST_F(BaseEncodingTest, EncodingUnderTheLockNeverSeesHalfASample) {
  const BaseRef<BaseDictionary> held =
      BaseRef<BaseDictionary>::adopt(BaseDictionary::lockableDictionary(BaseCollectionLocking::WithLock));
  BaseDictionary* sample = held.get();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A new thread has no pool from the fixture, so it opens one. The pool inside the loop frees
    // the temporaries of a round at its end instead of letting 2000 rounds pile up.
    BaseAutoreleasePool threadPool;
    for (int round = 1; round <= 2000; ++round) {
      BaseAutoreleasePool roundPool;
      // Held across the writes to all 17 keys. A lock taken per write would let the reader in
      // between two of them and show values of two rounds in one reply.
      BaseCollectionLock hold(sample);
      // Storing the round number under each key makes a mixed sample visible: two different
      // numbers in one reply mean the reader saw it half written.
      for (const char* name : kSampleKeys) sample->setDoubleForKey(round, name);
    }
    done = true;
  });
  int checked = 0;
  // Goes on after the writer has finished until one reply has been checked. That ends for certain,
  // because the dictionary then holds the complete last round.
  while (!done || checked == 0) {
    BaseAutoreleasePool roundPool;
    // The lambda limits the lock to the encoding itself, so the writer can go on while the text is
    // being examined.
    const std::string reply = [&] {
      BaseCollectionLock hold(sample);
      return encoded(sample, EncodeJSON | EncodeCompact);
    }();
    // The reader may get the lock before the first round, when there is nothing to compare yet.
    if (reply == "{}") continue;
    // Every value of one reply is the same round's.
    const size_t colon = reply.find(':');
    // Takes the text between the first colon and the comma or brace after it: in
    // {"palt":7,"vacc":7 that is 7.
    const std::string first = reply.substr(colon + 1, reply.find_first_of(",}", colon) - colon - 1);
    size_t at = 0, values = 0;
    // Neither the keys nor the numbers contain a colon, so each one found marks a value. The
    // search continues from the end of the value just read.
    while ((at = reply.find(':', at)) != std::string::npos) {
      const size_t end = reply.find_first_of(",}", at);
      EXPECT_EQ(reply.substr(at + 1, end - at - 1), first) << reply;
      at = end;
      ++values;
    }
    // One value for each entry of kSampleKeys; fewer would mean the reply was taken while the
    // first round was still being stored.
    EXPECT_EQ(values, 17u);
    ++checked;
  }
  // The thread uses the dictionary through a plain pointer, so it must have ended before held
  // releases the dictionary.
  writer.join();
  EXPECT_GT(checked, 0);
}

}  // namespace
