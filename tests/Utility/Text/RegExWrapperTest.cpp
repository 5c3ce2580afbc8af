// Tests of regular expressions: option groups and grammars, what a match
// returns, the cache in the pattern's associated data, patterns the engine
// rejects, the length and search limits, and many threads on one pattern.
#include "Core/Utility/Text/RegExWrapper.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "tests/Support/CoreTestSupport.h"

using namespace Core;

namespace {

class RegExWrapperTest : public TestSupport::PoolTest {};

BaseString* make(const std::string& text) {
  return BaseString::stringWithBytes(text.data(), static_cast<int64_t>(text.size()));
}

// The components as texts, or nothing for a null result.
std::optional<std::vector<std::string>> textsOf(BaseTypedArray<BaseString>* components) {
  if (!components) return std::nullopt;
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < BaseArray::count(components); ++i) {
    texts.push_back(TestSupport::textOf(BaseTypedArray<BaseString>::objectAtIndex(components, i)));
  }
  return texts;
}

std::optional<std::vector<std::string>> matchOf(const std::string& subject, const std::string& pattern) {
  return textsOf(RegExWrapper::componentsMatchingRegex(make(subject), make(pattern)));
}

using Texts = std::vector<std::string>;

struct MatchCase {
  const char* subject;
  const char* pattern;
  std::optional<Texts> expected;
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) {
  return out << "'" << c.pattern << "' in '" << c.subject << "'";
}

class RegExMatchTest : public TestSupport::PoolTestWithParam<MatchCase> {};

TEST_P(RegExMatchTest, GivesTheWholeMatchAndEveryGroup) {
  EXPECT_EQ(matchOf(GetParam().subject, GetParam().pattern), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegExMatchTest,
    testing::Values(
        // A signature taken apart as the class registry does; an empty group.
        MatchCase{"void retain()", R"((\w+)\((.*)\))", Texts{"retain()", "retain", ""}},
        // A search anywhere, not a whole-string match; none gives null.
        MatchCase{"xxabcxx", "abc", Texts{"abc"}}, MatchCase{"abd", "abc", std::nullopt},
        // A group that takes no part is the empty string.
        MatchCase{"b", "(a)|(b)", Texts{"b", "", "b"}},
        // Options: the group is not part of the pattern; unknown bytes are ignored.
        MatchCase{"xABCx", "(?i)abc", Texts{"ABC"}}, MatchCase{"ABC", "(?i-z)abc", Texts{"ABC"}},
        MatchCase{"ABC", "abc", std::nullopt}, MatchCase{"ab", "(?n)(a)(b)", Texts{"ab"}},
        MatchCase{"ab", "(?o)(a)(b)", Texts{"ab", "a", "b"}},
        // "(?" and a byte that is no letter is the grammar's own group, passed whole.
        MatchCase{"abc", "(?:b)c", Texts{"bc"}},
        // Grammars: ECMAScript by default, '+' literal in basic POSIX, the last letter wins.
        MatchCase{"a+b", "a+b", std::nullopt}, MatchCase{"a+b", "(?b)a+b", Texts{"a+b"}},
        MatchCase{"aa", R"((?b)a\{2\})", Texts{"aa"}}, MatchCase{"aa", "(?x)a{2}", Texts{"aa"}},
        MatchCase{"a+b", "(?bE)a+b", std::nullopt}, MatchCase{"b", "(?e)a|b", Texts{"b"}},
        MatchCase{"b", "(?a)a|b", Texts{"b"}}, MatchCase{"a|b", "(?g)a|b", Texts{"a|b"}},
        // An empty subject can still match.
        MatchCase{"", "x*", Texts{""}}));

TEST(RegExWrapperOptions, ReadTheLeadingGroupOnly) {
  struct Case {
    const char* text;
    std::regex::flag_type flags;
    std::size_t patternStart;
  } cases[] = {
      {"abc", std::regex::ECMAScript, 0},
      {"(?i)abc", std::regex::ECMAScript | std::regex::icase, 4},
      {"(?xi)", std::regex::extended | std::regex::icase, 5},
      {"(?:abc)", std::regex::ECMAScript, 0},
      {"(?1i)", std::regex::ECMAScript, 0},
      {"(?i", std::regex::ECMAScript, 0},  // never closed: no options, the whole text
      {"(?ncoa)", std::regex::awk | std::regex::nosubs | std::regex::collate | std::regex::optimize, 7},
      {"x(?i)", std::regex::ECMAScript, 0},
  };
  for (const Case& c : cases) {
    const RegExWrapper::Options options = RegExWrapper::readOptions(c.text);
    EXPECT_EQ(options.flags, c.flags) << c.text;
    EXPECT_EQ(options.patternStart, c.patternStart) << c.text;
  }
}

TEST_F(RegExWrapperTest, CompilesEachPatternObjectOnce) {
  BaseString* pattern = make("(a)(b)");
  RegExWrapper* first = RegExWrapper::regexp(pattern);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(RegExWrapper::regexp(pattern), first);
  EXPECT_TRUE(hasClass(first, LiteralString(RegExWrapper::className)));
  // Another string with the same text is another pattern object.
  EXPECT_NE(RegExWrapper::regexp(make("(a)(b)")), first);
  // A literal pattern is one shared object, so it is compiled once.
  EXPECT_EQ(RegExWrapper::regexp(BaseString::stringWithLiteral("x+y")),
            RegExWrapper::regexp(BaseString::stringWithLiteral("x+y")));
  EXPECT_EQ(RegExWrapper::regexp(nullptr), nullptr);
  EXPECT_EQ(RegExWrapper::componentsMatchingRegex(nullptr, pattern), nullptr);
  EXPECT_EQ(RegExWrapper::componentsMatchingRegex(pattern, nullptr), nullptr);
}

// After the process-wide objects are released (as a module does before it is
// unloaded), a pattern is still compiled, cached and found under its key:
// nothing may keep the released key.
std::vector<std::string> matchedInItsOwnPool(const char* pattern, const char* subject) {
  BaseAutoreleasePool pool;
  BaseString* patternText = make(pattern);
  RegExWrapper* first = RegExWrapper::regexp(patternText);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(RegExWrapper::regexp(patternText), first);
  return textsOf(RegExWrapper::componentsMatchingRegex(make(subject), patternText)).value_or(Texts{});
}

TEST(RegExWrapperCache, WorksAgainAfterTheProcessWideObjectsAreReleased) {
  EXPECT_EQ(matchedInItsOwnPool("b+", "abbc"), Texts{"bb"});
  releaseLazySlotInstances();
  EXPECT_EQ(matchedInItsOwnPool("c+", "abcc"), Texts{"cc"});
}

TEST_F(RegExWrapperTest, AChangedMutablePatternKeepsItsFirstExpression) {
  auto mutablePattern = BaseRef<BaseMutableString>::adopt(new BaseMutableString("a+", -1));
  BaseMutableString* pattern = mutablePattern.get();
  EXPECT_EQ(textsOf(RegExWrapper::componentsMatchingRegex(make("xaay"), pattern)), Texts{"aa"});
  BaseMutableString::setBytes(pattern, "y", -1);
  EXPECT_EQ(textsOf(RegExWrapper::componentsMatchingRegex(make("xaay"), pattern)), Texts{"aa"});
}

TEST_F(RegExWrapperTest, ARejectedPatternLogsAndGivesNullEveryTime) {
  for (const char* text : {"(", "[a", "a{2,1}", "(?i", "*"}) {
    TestSupport::LogCapture log;
    BaseString* pattern = make(text);
    EXPECT_EQ(RegExWrapper::regexp(pattern), nullptr) << text;
    // Nothing was cached: the second call compiles again and logs again.
    EXPECT_EQ(RegExWrapper::componentsMatchingRegex(make("abc"), pattern), nullptr) << text;
    ASSERT_EQ(log.lines().size(), 2u) << text;
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.rfind(std::string("RegExWrapper::regexp: Invalid regular expression '") + text + "': ", 0), 0u)
          << line;
    }
  }
}

// The engine reads these numbers into a machine integer without a bound:
// one digit too many is refused before it sees them (under UBSan an
// overflow there stops the test). Digits elsewhere are plain characters.
TEST_F(RegExWrapperTest, ACountOrBackReferenceOfTooManyDigitsIsRefused) {
  const std::string tooMany(RegExWrapper::kMaximumCountDigits + 1, '5');
  for (const std::string& text : {"z\\" + tooMany, "a{" + tooMany + "}", "a{1," + tooMany + "}",
                                  "(?b)a\\{" + tooMany + "\\}", "(a)\\1" + tooMany}) {
    TestSupport::LogCapture log;
    EXPECT_EQ(RegExWrapper::regexp(make(text)), nullptr) << text;
    const std::string proper = text.substr(RegExWrapper::readOptions(text).patternStart);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"RegExWrapper::regexp: Invalid regular expression '" + text +
                                                    "': a count or back-reference of more than 9 digits"})
        << proper;
  }
  const struct {
    std::string subject;
    std::string pattern;
    std::optional<Texts> expected;
  } accepted[] = {
      {"tel 0123456789012", "\\d{3} ?" + tooMany.substr(1) + "|0123456789012", Texts{"0123456789012"}},
      {"a\\" + tooMany, "\\\\" + tooMany, Texts{"\\" + tooMany}},
      {"x,5555555555", "," + tooMany, Texts{"," + tooMany}},
      {"aa", "(a)\\1", Texts{"aa", "a"}},
      {"aaa", "a{2,3}", Texts{"aaa"}},
  };
  for (const auto& c : accepted) {
    TestSupport::LogCapture log;
    EXPECT_EQ(matchOf(c.subject, c.pattern), c.expected) << c.pattern;
    EXPECT_TRUE(log.lines().empty()) << c.pattern;
  }
}

TEST_F(RegExWrapperTest, APatternBeyondTheLimitIsNotCompiled) {
  TestSupport::LogCapture log;
  const std::string atLimit(RegExWrapper::kMaximumPatternLength, 'a');
  EXPECT_NE(RegExWrapper::regexp(make(atLimit)), nullptr);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(RegExWrapper::regexp(make(atLimit + "a")), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "RegExWrapper::regexp: Regular expression of 1025 bytes is longer than the limit of 1024 bytes"});
}

TEST_F(RegExWrapperTest, ASubjectBeyondTheLimitIsNotSearched) {
  TestSupport::LogCapture log;
  std::string subject(RegExWrapper::kMaximumSubjectLength - 6, 'x');
  subject += "needle";
  EXPECT_EQ(matchOf(subject, "needle"), Texts{"needle"});
  EXPECT_TRUE(log.lines().empty());
  // A megabyte: refused before the engine (which recurses per character) sees it.
  const std::string megabyte(1 << 20, 'a');
  EXPECT_EQ(matchOf(megabyte, "(a|b)*c"), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"RegExWrapper::componentsMatchingRegex: Text of 1048576 bytes is "
                                                  "longer than the limit of 65536 bytes for '(a|b)*c'"});
}

// Each of these would take exponential time or overflow the stack; the test
// passes when the calls return (CTest's time-out bounds the run).
TEST_F(RegExWrapperTest, ARunawaySearchStopsWithAnErrorLine) {
  const std::string runOfA(40, 'a');
  const std::string longRun(60000, 'a');
  // Found by fuzzing: nested repetitions that go round without taking a
  // character (most of the work saves positions instead of moving), searched
  // over the pattern's own text.
  const std::string emptyLoops("\x01\0\0\0\0\0\0\0.***i.r/////idv", 23);
  // Found by fuzzing: a character under a run of 28 repetition marks, explored
  // without a step forwards or a saved position.
  const std::string nestedStars("(\x9a'\x9a\x9a\x1f\x1f\x1f**********A*****************\x0f""f\x1f*?=)", 43);
  struct Case {
    std::string subject;
    std::string pattern;
  } cases[] = {
      {runOfA + "b", "(a+)+$"},
      {runOfA + "b", "(a|aa)*c"},
      {longRun, "((((a))))*c"},  // one repetition over 60,000 characters: deep recursion
      {longRun, "(.)*c"},
      {emptyLoops, emptyLoops},
      {nestedStars, nestedStars},
  };
  for (const Case& c : cases) {
    TestSupport::LogCapture log;
    EXPECT_EQ(matchOf(c.subject, c.pattern), std::nullopt) << c.pattern;
    ASSERT_EQ(log.lines().size(), 1u) << c.pattern;
    const std::string& line = log.lines()[0];
    EXPECT_EQ(line.rfind("RegExWrapper::componentsMatchingRegex: Search for '", 0), 0u) << line;
    EXPECT_NE(line.find("' in " + std::to_string(c.subject.size()) +
                        " bytes stopped: it needs more than 4000000 steps or 262144 bytes of stack"),
              std::string::npos)
        << line;
  }
  // The same expressions still match what is within their budget.
  EXPECT_EQ(matchOf("aab", "(a+)+b"), (Texts{"aab", "aa"}));
  EXPECT_EQ(matchOf(std::string(100, 'a') + "c", "(.)*c"), (Texts{std::string(100, 'a') + "c", "a"}));
}

// Each search spends its own thread's budget: searches that run out of it on
// some threads neither stop nor lengthen the ones running beside them, and
// every runaway one is still stopped.
TEST_F(RegExWrapperTest, EachThreadSearchesUnderItsOwnBudget) {
  constexpr int kThreads = 4;
  const std::string runaway = std::string(40, 'a') + "b";
  std::vector<int> stopped(kThreads);
  std::vector<int> matched(kThreads);
  TestSupport::LogCapture log;
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    BaseAutoreleasePool threadPool;
    if (t % 2 == 0) {
      for (int i = 0; i < 2; ++i) stopped[t] += !matchOf(runaway, "(a+)+$").has_value();
    } else {
      for (int i = 0; i < 200; ++i) matched[t] += matchOf("key=42", "(\\w+)=(\\d+)") == Texts{"key=42", "key", "42"};
    }
  });
  for (int t = 0; t < kThreads; t += 2) EXPECT_EQ(stopped[t], 2) << t;
  for (int t = 1; t < kThreads; t += 2) EXPECT_EQ(matched[t], 200) << t;
  EXPECT_EQ(log.lines().size(), 4u);  // one line for each stopped search
}

// Every thread makes the first call on one fresh pattern at once: all of them
// get the one wrapper that was stored, and it matches on each.
TEST_F(RegExWrapperTest, ManyThreadsShareTheFirstStoredExpression) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    BaseString* pattern = make("(\\w+)=(\\d+)");
    std::vector<RegExWrapper*> seen(kThreads);
    std::vector<int> matched(kThreads);  // not vector<bool>: each thread writes its own element
    TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
      BaseAutoreleasePool threadPool;
      seen[t] = RegExWrapper::regexp(pattern);
      auto* components = RegExWrapper::componentsMatchingRegex(BaseString::stringWithLiteral("key=42"), pattern);
      matched[t] = textsOf(components) == Texts{"key=42", "key", "42"};
    });
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t], seen[0]);
      EXPECT_TRUE(matched[t]);
    }
    EXPECT_EQ(RegExWrapper::regexp(pattern), seen[0]);
  }
}

}  // namespace
