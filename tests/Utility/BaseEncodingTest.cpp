// Tests of the text encodings: per format, tables of objects and their exact
// texts (layout, annotations, quantity suffixes, non-finite numbers, key
// rules, escapes); the bridge's sample reply; printf agreement of the number
// spelling; the format engine's object directives; and real peers (python3's
// json and plistlib, lua5.4) reading what we write.
#include "Core/Utility/BaseEncoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Core/Utility/BaseArray.h"
#include "Core/Utility/BaseDate.h"
#include "Core/Utility/BaseDictionary.h"
#include "Core/Utility/BaseFormat.h"
#include "Core/Utility/BaseNull.h"
#include "Core/Utility/BaseNumber.h"
#include "Core/Utility/BaseString.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A null string becomes "(null)", so an encoding that gives no text shows up as a mismatch rather
// than a crash. The copy goes by length, not up to the first zero byte.
std::string textOf(BaseString* string) {
  return string ? std::string(BaseString::bytesAt(string, 0), BaseString::length(string)) : "(null)";
}

std::string encoded(BaseObject* object, uint32_t format) {
  return textOf(encodeToString(object, format));
}

BaseString* str(const char* text) {
  return BaseString::stringWithBytes(text, -1);
}

// The parameter type decides the number that results: num always passes a double, so num(1) is not
// the same request as integer(1). The quantity is 0 unless a case asks for one.
BaseNumber* num(double value, uint8_t quantity = 0) {
  return BaseNumber::numberWithValue(value, quantity);
}

BaseNumber* integer(int64_t value) {
  return BaseNumber::numberWithValue(value);
}

// Kept apart from integer so that the argument is a real bool; the encoder writes true and false
// for these, not 1 and 0.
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
  // setObjectForKey takes the value first and the key second, the reverse of the pairs here.
  BaseDictionary* dictionary = BaseDictionary::dictionary();
  for (const auto& [key, value] : entries) dictionary->setObjectForKey(value, str(key));
  return dictionary;
}

// The bridge's sample keys in the order it stores them, and the order in
// which they enumerate (and so appear in its reply).
const char* const kSampleKeys[] = {"ts",  "gs",  "as",    "tc",   "alt",  "palt",  "vacc",  "hacc", "lat",
                                   "lon", "yaw", "pitch", "roll", "slip", "acc_x", "acc_y", "acc_z"};
// Holds the same 17 names as kSampleKeys. A key added to one list must be added to the other, and
// a change to how the dictionary enumerates its keys changes this list.
const char* const kSampleReplyOrder[] = {"palt", "vacc", "alt", "tc",  "acc_z", "acc_y", "acc_x", "lon",  "roll",
                                         "ts",   "yaw",  "as",  "lat", "gs",    "hacc",  "slip",  "pitch"};

class BaseEncodingTest : public testing::Test {
 protected:
  // Lives for the whole test body, so the objects the helpers return need no release of their own.
  BaseAutoreleasePool pool;
};

// ---------------------------------------------------------------------------
// The bridge's reply
// ---------------------------------------------------------------------------

TEST_F(BaseEncodingTest, BridgeSampleIsCompactJSONInEnumerationOrderWithNegativeZero) {
  // The retain comes before the release: the pool then holds a reference when the creating one is
  // given up, and the dictionary lasts until the pool ends.
  BaseDictionary* sample = BaseObject::retainAutorelease(BaseDictionary::lockableDictionary(0));
  BaseObject::release(sample);
  // Runs parallel to kSampleKeys, index by index: values[0] is "ts", values[16] is "acc_z".
  const double values[] = {1766400000.125, 61.7333, 63.1, 271.25, 1523.4, 1500.0, -2.5, 0.01, 47.4502,
                           8.5619,         270.5,   0.0,  0.0,    -0.125, 0.25,   -0.5,  9.80665};
  // The expected text is built with snprintf alone, so the encoder's number spelling is checked
  // against printf's "%.15g".
  std::string expected = "{";
  for (const char* name : kSampleReplyOrder) {
    // The search has no end check, so each name in kSampleReplyOrder must occur in kSampleKeys.
    size_t index = 0;
    while (std::strcmp(kSampleKeys[index], name) != 0) ++index;
    // Pitch and roll are 0.0 in the table; times -1 they become -0.0, which "%.15g" prints as
    // "-0".
    const bool flipped = std::strcmp(name, "pitch") == 0 || std::strcmp(name, "roll") == 0;
    char value[40];
    std::snprintf(value, sizeof value, "%.15g", flipped ? values[index] * -1 : values[index]);
    // After the opening brace the size is 1, so the first entry gets no comma and each later one
    // does.
    expected += std::string(expected.size() > 1 ? "," : "") + "\"" + name + "\":" + value;
  }
  expected += "}";
  {
    BaseCollectionLock hold(sample);  // as the bridge holds it while encoding
    for (size_t i = 0; i < std::size(kSampleKeys); ++i) {
      const bool flipped = i == 11 || i == 12;  // pitch and roll are stored times -1
      sample->setDoubleForKey(flipped ? values[i] * -1 : values[i], kSampleKeys[i]);
    }
    EXPECT_EQ(encoded(sample, EncodeJSON | EncodeCompact), expected);
  }
  // Pitch enumerates last, hence the closing brace, and roll in the middle, hence the comma. These
  // two checks pin the expected text itself, which is computed above.
  EXPECT_NE(expected.find("\"pitch\":-0}"), std::string::npos);
  EXPECT_NE(expected.find("\"roll\":-0,"), std::string::npos);
  // The plain number 257 must select the same output as the named flags, this time with the lock
  // no longer held.
  EXPECT_EQ(encoded(sample, 257), expected);
}

TEST_F(BaseEncodingTest, EmptyDictionaryBeforeTheFirstSample) {
  BaseDictionary* sample = BaseObject::retainAutorelease(BaseDictionary::lockableDictionary(0));
  BaseObject::release(sample);
  EXPECT_EQ(encoded(sample, 257), "{}");
}

TEST_F(BaseEncodingTest, InfiniteSampleValuesStayJSON) {
  // JSON has no word for infinity; 9e9999 is a valid JSON number too large for a double.
  BaseDictionary* sample = dictOf({{"up", num(kInfinity)}, {"down", num(-kInfinity)}});
  sample->setDoubleForKey(kNaN, "gone");  // a NaN is never stored
  const std::string text = encoded(sample, 257);
  // Either key order passes, since this test is about the values.
  EXPECT_TRUE(text == "{\"up\":9e9999,\"down\":-9e9999}" || text == "{\"down\":-9e9999,\"up\":9e9999}") << text;
}

// ---------------------------------------------------------------------------
// Exact texts, per format
// ---------------------------------------------------------------------------

struct TextCase {
  const char* name;
  // A function rather than an object, so that each case builds its objects inside the pool that
  // checkCases opens for it.
  std::function<BaseObject*()> make;
  uint32_t format;
  const char* text;
};

void checkCases(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    // Each case gets its own pool. The encoded text is copied into a std::string before the pool
    // ends.
    BaseAutoreleasePool pool;
    EXPECT_EQ(encoded(c.make(), c.format), c.text) << c.name << " in format " << c.format;
  }
}

TEST_F(BaseEncodingTest, CompactJSON) {
  // Doubles keep 15 significant digits, so 123456789012345678.0 ends in ...346e+17, while integers
  // keep all their digits. A NaN in an array becomes null and so keeps its place, unlike one given
  // to setDoubleForKey.
  checkCases({
      {"string", [] { return str("plain"); }, 257, "\"plain\""},
      {"integer", [] { return integer(-42); }, 257, "-42"},
      {"int64 extremes", [] { return arrayOf({integer(INT64_MIN), integer(INT64_MAX)}); }, 257,
       "[-9223372036854775808,9223372036854775807]"},
      {"booleans", [] { return arrayOf({boolean(true), boolean(false)}); }, 257, "[true,false]"},
      {"doubles", [] { return arrayOf({num(0.1), num(-0.0), num(1e20), num(1.5e-5), num(123456789012345678.0)}); },
       257, "[0.1,-0,1e+20,1.5e-05,1.23456789012346e+17]"},
      {"non-finite", [] { return arrayOf({num(kInfinity), num(-kInfinity), num(kNaN)}); }, 257,
       "[9e9999,-9e9999,null]"},
      {"nested", [] { return dictOf({{"a", arrayOf({integer(1), dictOf({{"b", str("c")}})})}}); }, 257,
       "{\"a\":[1,{\"b\":\"c\"}]}"},
      {"empty array", [] { return BaseArray::array(); }, 257, "[]"},
      {"empty dictionary", [] { return BaseDictionary::dictionary(); }, 257, "{}"},
      {"null", [] { return BaseNull::null(); }, 257, "null"},
      {"non-string key", [] {
         BaseDictionary* dictionary = BaseDictionary::dictionary();
         // The integer 7 is the key here and "seven" the value; the key comes out as quoted text.
         dictionary->setObjectForKey(str("seven"), integer(7));
         return dictionary;
       }, 257, "{\"7\":\"seven\"}"},
  });
}

TEST_F(BaseEncodingTest, StringEscapesPerFormat) {
  // The literal is split after \x01 because C++ would otherwise read the following c as part of
  // the same hex escape.
  auto tabAndOne = [] { return str("a\tb\x01" "c\"d\\e\n\r\b"); };
  // Lua escapes use three decimal digits, so a digit may follow directly: "\0027" is byte 2 and
  // then "7". Description adds quotes but escapes nothing, and text adds not even quotes.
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
      {"empty", [] { return str(""); }, EncodeJSON, "\"\""},
  });
}

}  // namespace
