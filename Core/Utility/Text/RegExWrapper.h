// RegExWrapper: regular expressions over Core's strings, on the standard
// library's engine.
//
// Any BaseString can serve as a pattern. It is compiled on first use and the
// compiled form is kept in the pattern string's associated data under
// "regexp", so a literal pattern (one shared string object per static text)
// is compiled once per process. Options are letters in a leading group,
// "(?i)abc". The cache and the match array need the values layer: regexp and
// componentsMatchingRegex are defined in Values/RegExWrapperValues.cpp; the
// option reading, compilation and the bounded search live in RegExWrapper.cpp.
//
// Limits. The standard engine backtracks recursively, one stack frame group
// per character a repetition takes, and its time can grow exponentially
// ("(a+)+$" against "aaaa...b"). A pattern from data must neither end the
// process nor hang it, so every search runs under a budget:
//   * a pattern longer than kMaximumPatternLength bytes is not compiled,
//     nor one whose count or back-reference number has more than
//     kMaximumCountDigits digits (the engine would overflow reading it);
//   * a subject longer than kMaximumSubjectLength bytes is not searched;
//   * a search gives up after kMaximumSearchSteps steps (comparisons of
//     positions: each character tried and each path explored counts, also
//     those that take no character), or when it would use more than
//     kMaximumSearchStack bytes of stack (a single repetition then takes at
//     most several hundred characters).
// Each of these, and a pattern the engine rejects, logs an Error line and
// gives null; nothing is cached for a pattern that does not compile.
//
// Threading: regexp and componentsMatchingRegex may be called from any
// thread on the same pattern; the cache is read and filled under the
// pattern's associated-data lock (BaseObject.h), which guards every entry of
// an object's associated data. A compiled expression is only read while
// matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <regex>
#include <string_view>

#include "Core/Utility/Object/BaseObject.h"

class BaseString;

template <class T>
class BaseTypedArray;

namespace Core::base_detail {

/// Whether a position of the engine carries a pointer to its search's
/// budget. Elsewhere the budget is the searching thread's and a position is
/// a plain character pointer (half the size of every saved position and
/// sub-match the engine copies). mingw-w64 emulates thread-local storage
/// with a library call per access, too dear for the operation the engine
/// repeats most, so there each position carries its budget.
#if defined(_WIN32)
inline constexpr bool kRegExPositionCarriesBudget = true;
#else
inline constexpr bool kRegExPositionCarriesBudget = false;
#endif

/// The lowest address of the stack in use by the calling function (the
/// stack grows downwards on every target of Core). Read from the stack
/// pointer, so that the engine's functions, into which it is inlined, need
/// no frame pointer for it.
[[gnu::always_inline]] inline uintptr_t regExStackAddress() {
#if defined(__x86_64__)
  uintptr_t stackPointer;
  asm("movq %%rsp, %0" : "=r"(stackPointer));
  return stackPointer;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

/// What a search may still spend: the steps of the running interval, the
/// steps after it and the lowest stack address it may reach. Outside a
/// search (the thread's budget between searches) it is never spent.
struct RegExSearchBudget {
  /// Steps between two looks at the budget.
  static constexpr uint64_t kCheckInterval = 64;

  uint64_t countdown = kCheckInterval;  ///< steps left in the running interval
  uint64_t stepsLeft = UINT64_MAX;      ///< steps after the running interval
  uintptr_t stackFloor = 0;

  /// One step; the last of an interval looks at what is left and starts the
  /// next one, in line: the only call is the throw, which does not return,
  /// so the engine's functions keep their values in registers around it.
  [[gnu::always_inline]] void charge() {
    if (--countdown == 0) [[unlikely]] {
      if (stepsLeft == 0 || regExStackAddress() < stackFloor) spent();
      stepsLeft -= kCheckInterval;
      countdown = kCheckInterval;
    }
  }
  /// Throws RegExBudgetSpent.
  [[noreturn]] static void spent();
};

#if !defined(_WIN32)
/// The budget of the search running on this thread (the one a plain
/// position charges). Set and restored by RegExWrapper::search; outside a
/// search charging it never throws. Initial-exec, so that a module that
/// holds Core reaches it without a call as an executable does.
[[gnu::tls_model("initial-exec")]] extern thread_local constinit RegExSearchBudget tlsRegExSearchBudget;
#endif

/// Thrown through the engine when a search has spent its budget; caught by
/// RegExWrapper::search.
struct RegExBudgetSpent {};

/// A character position that charges every comparison of positions to its
/// search's budget. Each path the engine explores ends in one (each
/// character it tries is first compared with the end), so a runaway search
/// is stopped from inside the engine, in time and in stack depth.
class RegExBudgetIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  RegExBudgetIterator() = default;
  /// `budget` is the search's; a plain position charges the thread's
  /// budget, which the search has made this one.
#if defined(_WIN32)
  RegExBudgetIterator(const char* position, RegExSearchBudget* budget) : position_(position), budget_(budget) {}
#else
  RegExBudgetIterator(const char* position, RegExSearchBudget*) : position_(position) {}
#endif
  RegExBudgetIterator(const RegExBudgetIterator&) = default;
  /// Member by member, as a pointer is assigned: the compiler then merges
  /// the assignments of a sub-match's two positions as it does for pointers.
  RegExBudgetIterator& operator=(const RegExBudgetIterator& other) {
    position_ = other.position_;
#if defined(_WIN32)
    budget_ = other.budget_;
#endif
    return *this;
  }

  reference operator*() const { return *position_; }
  pointer operator->() const { return position_; }
  RegExBudgetIterator& operator++() {
    ++position_;
    return *this;
  }
  RegExBudgetIterator operator++(int) {
    RegExBudgetIterator before = *this;
    ++*this;
    return before;
  }
  RegExBudgetIterator& operator--() {
    --position_;
    return *this;
  }
  RegExBudgetIterator operator--(int) {
    RegExBudgetIterator before = *this;
    --*this;
    return before;
  }
  /// The one charged operation: every path the engine explores ends in a
  /// comparison with the subject's ends (before it tries a character, at an
  /// accepting state, at an assertion), also the paths that go round
  /// repetitions without a step.
  [[gnu::always_inline]] friend bool operator==(const RegExBudgetIterator& a, const RegExBudgetIterator& b) {
#if defined(_WIN32)
    if (a.budget_) a.budget_->charge();
#else
    tlsRegExSearchBudget.charge();
#endif
    return a.position_ == b.position_;
  }

  /// The character this iterator stands at.
  [[nodiscard]] const char* base() const { return position_; }

 private:
  const char* position_ = nullptr;
#if defined(_WIN32)
  RegExSearchBudget* budget_ = nullptr;
#endif
};
static_assert(kRegExPositionCarriesBudget || sizeof(RegExBudgetIterator) == sizeof(const char*),
              "a plain position is a character pointer wide");

}  // namespace Core::base_detail

/// A compiled regular expression: a BaseObject that is the standard
/// library's std::regex, with no other state. Immutable once made.
class RegExWrapper : public BaseObject, public std::regex {
 public:
  static constexpr char className[] = "RegExWrapper";

  /// @name Limits (see the header's banner)
  /// @{
  static constexpr uint64_t kMaximumPatternLength = 1024;
  static constexpr std::size_t kMaximumCountDigits = 9;
  static constexpr uint64_t kMaximumSubjectLength = 64 * 1024;
  static constexpr uint64_t kMaximumSearchSteps = 4'000'000;
  static constexpr uint64_t kMaximumSearchStack = 256 * 1024;
  /// @}
  static_assert(kMaximumSearchSteps % Core::base_detail::RegExSearchBudget::kCheckInterval == 0,
                "the steps are spent at the end of an interval");

  /// The leading option group of a pattern text, read.
  struct Options {
    std::regex::flag_type flags = std::regex::ECMAScript;  ///< grammar and options for the engine
    std::size_t patternStart = 0;                          ///< where the pattern proper starts
  };
  /// Reads the option group: when the text starts with "(?" and an ASCII
  /// letter, every byte from that letter up to the next ')' is an option
  /// letter (E ECMAScript, b basic, x extended, a awk, g grep, e egrep,
  /// i case-insensitive, n no sub-expressions, o optimise, c collate; other
  /// bytes are ignored) and the pattern starts after the ')'. Otherwise, and
  /// when no ')' closes the group, there are no options and the whole text
  /// is the pattern. Without a grammar letter the grammar is ECMAScript; of
  /// several grammar letters the last one counts.
  [[nodiscard]] static Options readOptions(std::string_view text);

  /// A new expression compiled from the pattern's text (option group
  /// included); owned. Null, with an Error line naming `function`, for a
  /// null pattern, a text longer than kMaximumPatternLength, or one the
  /// engine rejects. Uncached: regexp is the cached form.
  [[nodiscard]] static RegExWrapper* compile(BaseString* pattern, const char* function);

  /// The cached compiled form of `pattern`, made on the first call for this
  /// string object and kept in its associated data under "regexp" for the
  /// string's life; retained and autoreleased (the caller owns nothing).
  /// Later calls return the same object, even when a mutable pattern has
  /// changed since. Null for a null pattern, and (logged, nothing cached)
  /// for a pattern that does not compile. Cost after the first call: a
  /// dictionary lookup under the pattern's associated-data lock.
  ///
  /// Example:
  ///   RegExWrapper* words = RegExWrapper::regexp(BaseString::stringWithLiteral("(?i)(\\w+)"));
  [[nodiscard]] static RegExWrapper* regexp(BaseString* pattern);

  /// Searches `string` for the first match of `pattern` anywhere in it. A
  /// new autoreleased array: element 0 the matched text, element i the text
  /// of capture group i (the shared empty string for a group that took no
  /// part). Null when there is no match, for a null string or pattern, and
  /// (with an Error line) when the pattern does not compile or the search
  /// goes beyond a limit of the banner.
  ///
  /// Example:
  ///   BaseTypedArray<BaseString>* parts = RegExWrapper::componentsMatchingRegex(
  ///       BaseString::stringWithLiteral("void retain()"), BaseString::stringWithLiteral("(\\w+)\\((.*)\\)"));
  ///   // "retain()", "retain", ""
  [[nodiscard]] static BaseTypedArray<BaseString>* componentsMatchingRegex(BaseString* string,
                                                                           BaseString* pattern);

  /// The sub-matches of one search, over the subject's bytes.
  using Match = std::match_results<Core::base_detail::RegExBudgetIterator>;
  enum class SearchResult : uint8_t {
    Found,
    NotFound,
    SubjectTooLong,  ///< longer than kMaximumSubjectLength; not searched
    BudgetSpent,     ///< stopped after kMaximumSearchSteps or kMaximumSearchStack
  };
  /// One search of `subject` with default match flags, within the limits;
  /// `match` holds the sub-matches when the result is Found. Logs nothing.
  SearchResult search(std::string_view subject, Match& match) const;

  LiteralString getClass() override;

 private:
  /// The cached compiled form of a non-null `pattern`, made and stored on
  /// a miss; borrowed (the pattern's cache holds it while the pattern
  /// lives). Null, logged, when the pattern does not compile.
  [[nodiscard]] static RegExWrapper* cachedExpression(BaseString* pattern);

  RegExWrapper(std::string_view pattern, std::regex::flag_type flags)
      : std::regex(pattern.data(), pattern.size(), flags) {}
};
