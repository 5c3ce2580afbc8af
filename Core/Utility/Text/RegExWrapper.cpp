// RegExWrapper: the option group, compilation within the pattern limit, and
// the search under its step and stack budget.
//
// The contract is in RegExWrapper.h; the cache in the pattern's associated
// data and the match array are in Values/RegExWrapperValues.cpp.
#include "Core/Utility/Text/RegExWrapper.h"

#include <locale>
#include <string_view>

#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"

using Core::kBaseLogError;
using Core::base_detail::RegExBudgetIterator;
using Core::base_detail::RegExBudgetSpent;
using Core::base_detail::RegExSearchBudget;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace {

bool isAsciiLetter(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

// The engine's grammar for a grammar letter, or 0 for any other byte.
std::regex::flag_type grammarOfLetter(char letter) {
  switch (letter) {
    case 'E': return std::regex::ECMAScript;
    case 'b': return std::regex::basic;
    case 'x': return std::regex::extended;
    case 'a': return std::regex::awk;
    case 'g': return std::regex::grep;
    case 'e': return std::regex::egrep;
    default: return std::regex::flag_type{};
  }
}

// The engine's option for an option letter, or 0 for any other byte.
std::regex::flag_type optionOfLetter(char letter) {
  switch (letter) {
    case 'i': return std::regex::icase;
    case 'n': return std::regex::nosubs;
    case 'o': return std::regex::optimize;
    case 'c': return std::regex::collate;
    default: return std::regex::flag_type{};
  }
}

// The engine's scanner narrows each pattern character through the ctype
// facet of the global locale, and the facet fills its table of narrowed
// characters lazily, one entry per first use: two threads compiling at once
// would write the same entry together. Narrowing a range fills the whole
// table at once (the library does it under its own care), after which the
// per-character calls only read it.
void fillNarrowingTable() {
  const auto& characterTypes = std::use_facet<std::ctype<char>>(std::locale());
  const char probe = 'a';
  char narrowed = 0;
  characterTypes.narrow(&probe, &probe + 1, '\0', &narrowed);
}

bool isDecimalDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

// How many decimal digits start at `index`.
std::size_t digitRunAt(std::string_view text, std::size_t index) {
  std::size_t run = 0;
  while (index + run < text.size() && isDecimalDigit(text[index + run])) ++run;
  return run;
}

// The engine reads the number of a back-reference ("\12") and the numbers of
// a count ("{3}", "{3,12}", "\{3\}" in the basic grammars) into a machine
// integer without any bound, so that a longer number overflows it, which is
// undefined behaviour. True when some such number has more digits than
// RegExWrapper::kMaximumCountDigits. Digits anywhere else (a literal "2024",
// "\\2024" after an escaped backslash) are not looked at. A '{' inside a
// bracket expression or in the basic grammars is a plain character, so such
// a pattern may be refused needlessly, never wrongly let through.
bool hasOverlongCount(std::string_view pattern) {
  constexpr std::size_t kLimit = RegExWrapper::kMaximumCountDigits;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::size_t start = 0;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (isDecimalDigit(pattern[i + 1])) {
        start = i + 1;  // a back-reference
      } else if (pattern[i + 1] == '{') {
        start = i + 2;  // a count of the basic grammars
      } else {
        ++i;  // an escaped character
        continue;
      }
    } else if (pattern[i] == '{') {
      start = i + 1;
    } else {
      continue;
    }
    const std::size_t run = digitRunAt(pattern, start);
    if (run > kLimit) return true;
    std::size_t after = start + run;
    if (run > 0 && after < pattern.size() && pattern[after] == ',') {
      const std::size_t upper = digitRunAt(pattern, after + 1);
      if (upper > kLimit) return true;
      after += 1 + upper;
    }
    i = after - 1;
  }
  return false;
}

// The lowest stack address a search that starts at `frame` may reach.
uintptr_t stackFloorBelow(uintptr_t frame) {
  return frame > RegExWrapper::kMaximumSearchStack ? frame - RegExWrapper::kMaximumSearchStack : 0;
}

}  // namespace

#if !defined(_WIN32)
[[gnu::tls_model("initial-exec")]] thread_local constinit RegExSearchBudget Core::base_detail::tlsRegExSearchBudget{};
#endif

[[gnu::noinline]] void Core::base_detail::RegExSearchBudget::spent() {
  throw RegExBudgetSpent{};
}

// ---------------------------------------------------------------------------
// Options and compilation
// ---------------------------------------------------------------------------

RegExWrapper::Options RegExWrapper::readOptions(std::string_view text) {
  Options options;
  if (text.size() < 3 || text[0] != '(' || text[1] != '?' || !isAsciiLetter(text[2])) return options;
  const std::size_t close = text.find(')', 2);
  if (close == std::string_view::npos) return options;  // never closed: the whole text is the pattern
  std::regex::flag_type grammar = std::regex::ECMAScript;
  std::regex::flag_type extra{};
  for (char letter : text.substr(2, close - 2)) {
    if (std::regex::flag_type letterGrammar = grammarOfLetter(letter); letterGrammar != std::regex::flag_type{}) {
      grammar = letterGrammar;
    } else {
      extra |= optionOfLetter(letter);
    }
  }
  options.flags = grammar | extra;
  options.patternStart = close + 1;
  return options;
}

RegExWrapper* RegExWrapper::compile(BaseString* pattern, const char* function) {
  if (!pattern) return nullptr;
  const std::string_view text = BaseString::view(pattern);
  if (text.size() > kMaximumPatternLength) {
    BASE_LOG(kBaseLogError, function, "Regular expression of %u bytes is longer than the limit of %u bytes",
             static_cast<uint64_t>(text.size()), kMaximumPatternLength);
    return nullptr;
  }
  const Options options = readOptions(text);
  static_assert(kMaximumCountDigits == 9, "the message below names the limit");
  if (hasOverlongCount(text.substr(options.patternStart))) {
    BASE_LOG(kBaseLogError, function, "Invalid regular expression '%S': %s", pattern,
             "a count or back-reference of more than 9 digits");
    return nullptr;
  }
  fillNarrowingTable();
  try {
    return new RegExWrapper(text.substr(options.patternStart), options.flags);
  } catch (const std::regex_error& error) {
    BASE_LOG(kBaseLogError, function, "Invalid regular expression '%S': %s", pattern, error.what());
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Searching
// ---------------------------------------------------------------------------

namespace {

// A new search's budget, with its first interval running.
RegExSearchBudget freshBudget(uintptr_t frame) {
  return RegExSearchBudget{RegExSearchBudget::kCheckInterval,
                           RegExWrapper::kMaximumSearchSteps - RegExSearchBudget::kCheckInterval,
                           stackFloorBelow(frame)};
}

#if defined(_WIN32)
// The positions carry the search's own budget.
class SearchBudgetScope {
 public:
  explicit SearchBudgetScope(uintptr_t frame) : budget_(freshBudget(frame)) {}
  RegExSearchBudget* budget() { return &budget_; }

 private:
  RegExSearchBudget budget_;
};
#else
// The positions charge the thread's budget: the search takes it over and
// gives it back afterwards, also when the budget is spent.
class SearchBudgetScope {
 public:
  explicit SearchBudgetScope(uintptr_t frame) : saved_(Core::base_detail::tlsRegExSearchBudget) {
    Core::base_detail::tlsRegExSearchBudget = freshBudget(frame);
  }
  ~SearchBudgetScope() { Core::base_detail::tlsRegExSearchBudget = saved_; }
  SearchBudgetScope(const SearchBudgetScope&) = delete;
  SearchBudgetScope& operator=(const SearchBudgetScope&) = delete;
  RegExSearchBudget* budget() { return &Core::base_detail::tlsRegExSearchBudget; }

 private:
  RegExSearchBudget saved_;
};
#endif

}  // namespace

RegExWrapper::SearchResult RegExWrapper::search(std::string_view subject, Match& match) const {
  if (subject.size() > kMaximumSubjectLength) return SearchResult::SubjectTooLong;
  SearchBudgetScope scope(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  const RegExBudgetIterator begin(subject.data(), scope.budget());
  const RegExBudgetIterator end(subject.data() + subject.size(), scope.budget());
  try {
    return std::regex_search(begin, end, match, static_cast<const std::regex&>(*this)) ? SearchResult::Found
                                                                                       : SearchResult::NotFound;
  } catch (const RegExBudgetSpent&) {
    match = Match();
    return SearchResult::BudgetSpent;
  } catch (const std::regex_error&) {
    // The engine's own complexity and stack checks, where it has them.
    match = Match();
    return SearchResult::BudgetSpent;
  }
}

LiteralString RegExWrapper::getClass() {
  return LiteralString(className);
}
