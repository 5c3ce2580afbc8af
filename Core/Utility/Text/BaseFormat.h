// BaseFormat: the printf-like format engine behind every formatted text of
// Core, and the cache of checked formats.
//
// Every call passes, besides the format, the kind list of its arguments,
// computed at compile time from their declared types (BaseFormatKinds.h).
// Before a format is used with a kind list the first time, checkFormat
// rewrites it so that every directive agrees with the argument it consumes;
// the result is cached per (kind list address, format address), so later
// calls of the same call site cost one hash lookup under a read lock.
// formatInto then prints the checked format. Beyond printf's directives the
// engine knows %@ (an object), %S (a string, or any argument as text), %P (a
// path component, joined with exactly one '/') and %U (a value with a
// physical unit).
//
// Directives:
//   %d %i %o %u %x %X %c %e %E %f %g %G %p  as printf, for arguments of the
//       matching kinds (integers print all the bits of their declared type).
//   %s %S  any argument as text: bool "true"/"false", integers in decimal,
//       float as "%.7g", double as "%.15g", long double as "%.15Lg", texts,
//       strings and views (std::string_view, std::string: their bytes, no
//       NUL needed) as they are, UTF-16 converted to UTF-8, other pointers
//       as "%p". A text of 100 bytes or more without a precision is appended
//       as it is (flags and width ignored).
//   %P  a text, UTF-16 text, string or view as a path component: exactly one
//       '/' joins it to the text before it; null joins an empty component.
//   %@  an object (a view prints as a string of its bytes); %U a quantity
//       (BaseQuantityArgument) and the text of its unit format (see below).
// Widths and precisions have two digits, or come from an int argument with
// '*' (a negative width aligns left, a negative precision counts as none).
//
// A literal format is checked when it compiles: stringWithFormat,
// appendFormat, setFormat and BASE_LOG take a BaseCheckedFormat, which
// accepts exactly the formats checkFormat leaves unchanged, so a format that
// does not match its arguments does not compile. The run-time checker keeps
// repairing the formats that reach it otherwise (the argument-list forms and
// stringWithUncheckedFormat): the engine never rejects a call. A conversion
// letter that does not suit its argument becomes the argument's natural
// letter, length modifiers in the format are ignored (the engine picks them
// from the kinds), a '*' whose argument is not an int is dropped, surplus
// arguments are printed after the text, and a directive without an argument
// cuts the format there and prints '%'. Null texts, strings and objects print
// as "(null)".
//
// Objects are rendered by the text encodings (BaseEncoding.h): %@ of an
// object is encodeToString with the number written before '@' (0, none, the
// description; 1 JSON ...), %s of an object its compact JSON. Quantities
// are rendered by the physical units (%S of a quantity and %U:
// formatQuantity, Values/BaseUnits.h).
//
// Threading: any thread may format at once. checkFormat's cache is guarded by
// a reader-writer spin lock word; formatInto touches only its output string
// and its arguments. A mutable output string belongs to one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "Core/Utility/Text/BaseFormatKinds.h"

class BaseString;
class BaseMutableString;

/// A format text with static storage, as the cache keys on its address. The
/// constructor is consteval, so only string literals and other constant
/// texts bind to it: a format in a stack or heap buffer does not compile.
/// This is the unchecked form: the run-time checker repairs what does not
/// match (stringWithUncheckedFormat).
class BaseFormatText {
 public:
  consteval BaseFormatText(const char* formatText) : text(formatText) {}
  const char* const text;
};

namespace Core::base_detail {
consteval void requireUnchangedFormat(const uint8_t* kinds, const char* format);
}  // namespace Core::base_detail

/// A format text with static storage checked, when it compiles, against the
/// declared types of the arguments it will be printed with. It is accepted
/// exactly when the run-time checker would leave it unchanged, so it prints
/// the same bytes as it reads; anything the checker would repair (a letter
/// that does not suit its argument, a length modifier, a '*' without an int,
/// too few or too many directives, a lone '%' at the end, %U without a
/// quantity and a unit format) does not compile, and the error names the
/// mismatch, for instance
///   call to non-'constexpr' function
///   'void Core::base_detail::format_directive_does_not_match_argument_kind()'
/// The text pointer is kept as it is, so the format cache keys on it.
///
/// Example:
///   stringWithFormat("Slot %d: %s", slot, name);   // compiles
///   stringWithFormat("%s and %d", count);          // does not: one argument
template <class... Args>
class BaseCheckedFormat {
 public:
  consteval BaseCheckedFormat(const char* formatText) : text(formatText) {
    Core::base_detail::requireUnchangedFormat(BaseFormatKinds<Args...>::value, formatText);
  }
  const char* const text;
};

/// The checked format type of a call with arguments of types Args (decayed,
/// as the kind list is). Its use as a parameter type is not deduced: the
/// arguments alone decide Args, and the literal converts to it.
template <class... Args>
using BaseFormatFor = BaseCheckedFormat<std::decay_t<Args>...>;

namespace Core {

/// @name Formatting
/// Each call's literal format is checked against the declared types of its
/// arguments when it compiles (BaseCheckedFormat); at run time the format
/// goes through checkFormat, which finds it unchanged, and is printed
/// (formatInto). Arguments may be of any type BaseFormatKinds knows; other
/// types do not compile. A thread calling these has an open
/// BaseAutoreleasePool.
/// @{

/// A new string holding the formatted text. Autoreleased.
///
/// Example:
///   BaseString* line = stringWithFormat("Slot %d: %s", slot, "connected");
template <class... Args>
[[nodiscard]] BaseString* stringWithFormat(BaseFormatFor<Args...> format, Args&&... arguments);

/// Appends the formatted text to `output` (not null), growing it by the
/// growth rule of mutable strings.
///
/// Example:
///   appendFormat(report, "%S%P", folder, name);  // exactly one '/' between
template <class... Args>
void appendFormat(BaseMutableString* output, BaseFormatFor<Args...> format, Args&&... arguments);

/// Empties `output` (not null), then appends the formatted text.
///
/// Example:
///   setFormat(status, "%d clients", count);
template <class... Args>
void setFormat(BaseMutableString* output, BaseFormatFor<Args...> format, Args&&... arguments);

/// stringWithFormat without the compile-time check: the run-time checker
/// repairs a format that does not match (see the rules above), and the
/// repaired format is printed. For tests of those repairs; code with a
/// literal format calls stringWithFormat.
///
/// Example:
///   stringWithUncheckedFormat("%s and %d", 7);  // "7 and %"
template <class... Args>
[[nodiscard]] BaseString* stringWithUncheckedFormat(BaseFormatText format, Args&&... arguments);

/// The forms taking a variable argument list, for functions that receive a
/// kind list and arguments from their own template front end (the logger).
/// `kinds` is a BaseFormatKinds<...>::value list and `arguments` holds
/// exactly the baseFormatSlot values of those types; both `kinds` and
/// `format` have static storage. The list is read, not ended: the caller
/// still calls va_end on it.
[[nodiscard]] BaseString* stringWithFormatList(const uint8_t* kinds, const char* format, va_list arguments);
void appendFormatList(BaseMutableString* output, const uint8_t* kinds, const char* format, va_list arguments);
/// @}

/// Reads one printf conversion of a double at the start of `text`: '%',
/// flags ("-+ #0"), a width and a '.' precision of at most two digits each,
/// and one of the letters f F e E a A g G. Appends `value` printed by it, as
/// this engine prints a double (the same bytes on every platform, whatever
/// the process locale; "nan" and "inf" as the GNU C library spells them), and
/// returns the bytes of `text` it took. Anything else (no '%', a '*', a third
/// digit, another letter) appends nothing and returns 0. For the unit formats
/// of the physical units, which are run-time texts and must never reach
/// printf.
std::size_t appendDoubleConversion(BaseMutableString* output, std::string_view text, double value);

/// @name The two steps
/// @{

/// The checked form of `format` for `kinds` (both with static storage): the
/// format rewritten so that every directive matches its argument. An
/// unchanged format is the shared literal string of `format` itself. The
/// result is owned by the process-wide cache and lives for the process: not
/// autoreleased, not to be released. First call per (kinds, format) pair:
/// one walk of the format and an insertion under the write lock; later
/// calls: one hash lookup under the read lock. Any thread may call it.
[[nodiscard]] BaseString* checkFormat(const uint8_t* kinds, const char* format);

/// Appends the text of `checkedFormat` (a result of checkFormat for these
/// `kinds`) printed with `arguments` to `output`. Each argument is read with
/// the type its kind fixes, whatever the format says, so even a format that
/// was not checked cannot read an argument as the wrong type; it then prints
/// with the argument's natural letter. The list is read, not ended.
void formatInto(BaseMutableString* output, const uint8_t* kinds, const BaseString* checkedFormat,
                va_list arguments);
/// @}

namespace base_detail {
// The C-variadic cores behind the templates above. They are reached only
// through those templates, which compute `kinds` and the slots from the same
// types, so that no call site can write a kind by hand.
[[nodiscard]] BaseString* stringWithFormatCall(const uint8_t* kinds, const char* format, ...);
void appendFormatCall(BaseMutableString* output, const uint8_t* kinds, const char* format, ...);
void setFormatCall(BaseMutableString* output, const uint8_t* kinds, const char* format, ...);
}  // namespace base_detail

// The kind list is taken for the decayed types, so every call site with the
// same argument types shares one list whether it passes values or references.
template <class... Args>
inline BaseString* stringWithFormat(BaseFormatFor<Args...> format, Args&&... arguments) {
  return Core::base_detail::stringWithFormatCall(BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                                           baseFormatSlot(arguments)...);
}

template <class... Args>
inline void appendFormat(BaseMutableString* output, BaseFormatFor<Args...> format, Args&&... arguments) {
  Core::base_detail::appendFormatCall(output, BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                                baseFormatSlot(arguments)...);
}

template <class... Args>
inline void setFormat(BaseMutableString* output, BaseFormatFor<Args...> format, Args&&... arguments) {
  Core::base_detail::setFormatCall(output, BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                             baseFormatSlot(arguments)...);
}

template <class... Args>
inline BaseString* stringWithUncheckedFormat(BaseFormatText format, Args&&... arguments) {
  return Core::base_detail::stringWithFormatCall(BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                                           baseFormatSlot(arguments)...);
}

// ---------------------------------------------------------------------------
// The checker's rules, shared by checkFormat at run time and
// BaseCheckedFormat at compile time, so that the two cannot disagree.
// ---------------------------------------------------------------------------

namespace base_detail {

/// Kinds above 25 are quantities (25 + q) and count as 25 in every lookup.
constexpr uint8_t lookupKind(uint8_t kind) { return kind > kKindQuantity ? uint8_t{kKindQuantity} : kind; }

constexpr uint32_t kindBit(uint8_t kind) { return 1u << kind; }

template <class... K>
constexpr uint32_t kindSet(K... kinds) {
  return (kindBit(static_cast<uint8_t>(kinds)) | ...);
}

inline constexpr uint32_t kIntegerKinds = kindSet(kKindBool, kKindInt8, kKindUInt8, kKindInt16, kKindUInt16,
                                                  kKindInt, kKindUInt, kKindLong, kKindULong, kKindInt64, kKindUInt64);
inline constexpr uint32_t kCharKinds = kindSet(kKindChar);
inline constexpr uint32_t kFloatKinds = kindSet(kKindFloat, kKindDouble, kKindLongDouble, kKindQuantity);
inline constexpr uint32_t kPointerKinds =
    kindSet(kKindText, kKindConstText, kKindString, kKindObject, kKindVoidPointer, kKindOtherPointer);
inline constexpr uint32_t kObjectKinds = kindSet(kKindString, kKindObject, kKindTextView, kKindOtherObject,
                                                 kKindVoidPointer, kKindOtherPointer);
inline constexpr uint32_t kAnyKind = ((1u << (kKindQuantity + 1)) - 1) & ~kindBit(kKindEnd);
/// The second argument of %U: the text of a unit format.
inline constexpr uint32_t kUnitFormatKinds = kindSet(kKindText, kKindConstText, kKindString, kKindOtherPointer);

/// The letter that prints each kind as it is, indexed by lookupKind.
inline constexpr char kNaturalLetter[kKindQuantity + 1] = {
    0,   'i', 'c', 'i', 'u', 'i', 'u', 'i', 'u', 'i', 'u', 'i', 'u',  // 0-12: integers
    'f', 'f', 'f',                                                 // 13-15: floating point
    's', 's', 's', 'S', '@', 'S', '@', 'p', 'p',                   // 16-24: texts, objects, pointers
    'f',                                                           // 25: quantities
};

constexpr char naturalLetter(uint8_t kind) { return kNaturalLetter[lookupKind(kind)]; }

/// The kinds each conversion letter accepts (s, S and P take any kind); 0
/// for a byte that is no conversion letter (U is handled apart).
struct AcceptedKindsTable {
  uint32_t kinds[256] = {};
  constexpr AcceptedKindsTable() {
    const struct {
      const char* letters;
      uint32_t accepted;
    } rows[] = {{"diouxX", kIntegerKinds}, {"c", kCharKinds},   {"eEfgG", kFloatKinds},
                {"p", kPointerKinds},      {"@", kObjectKinds}, {"sSP", kAnyKind}};
    for (const auto& row : rows)
      for (const char* letter = row.letters; *letter; ++letter)
        kinds[static_cast<unsigned char>(*letter)] = row.accepted;
  }
};
inline constexpr AcceptedKindsTable kAcceptedKinds;

/// d i o u x X c e E f g G p @ s S P.
constexpr bool isConversionLetter(char letter) { return kAcceptedKinds.kinds[static_cast<unsigned char>(letter)] != 0; }

constexpr bool accepts(char letter, uint8_t kind) {
  return (kAcceptedKinds.kinds[static_cast<unsigned char>(letter)] & kindBit(lookupKind(kind))) != 0;
}

/// Why the checker changes a format (the first change it makes).
enum class FormatRepair : uint8_t {
  None,
  LetterDoesNotMatchKind,  ///< the letter becomes the argument's natural letter
  LengthModifier,          ///< h, l, L or z, dropped: the kind decides the modifier
  StarWithoutInt,          ///< a '*' whose argument is not an int, dropped
  MissingArgument,         ///< a directive with no argument left: the format is cut there
  UnitWithoutQuantity,     ///< %U not given a quantity and a unit format text
  DirectiveLeftOpen,       ///< the format ends inside a directive: '%' is added
  SurplusArgument,         ///< an argument no directive consumed: appended as '%' and its letter
};

/// Walks `format` and the kind list `kinds` together and tells `sink` what
/// the checked format holds: sink.keep(byte) for a byte of the format kept,
/// sink.write(byte, why) for a byte the checker writes instead or adds, and
/// sink.drop(why) for a byte it leaves out. The walk keeps the kind of the
/// next argument; inside a directive:
///   * bytes below '%' or above 'z' (flags such as ' ' and '#'), digits, '.',
///     '-', '+' and unknown letters are kept;
///   * "%%" stays; '*' stays only when its argument is an int;
///   * the length modifiers h, l, L and z are dropped (the printer picks the
///     modifier from the kind);
///   * a conversion letter that does not accept the argument becomes the
///     argument's natural letter; with no argument left the walk stops there
///     (the rest of the format is dropped);
///   * U takes a quantity and the text of a unit format; other arguments make
///     it the first argument's natural letter, and the second flows on.
/// A directive left open at the end is closed with '%', so it prints '%'; each
/// argument no directive consumed is appended as '%' and its natural letter.
template <class Sink>
constexpr void walkFormat(const uint8_t* kinds, const char* format, Sink& sink) {
  const uint8_t* kind = kinds;
  auto advance = [&kind] {
    if (*kind != kKindEnd) ++kind;
  };
  bool inside = false;
  for (const char* cursor = format; *cursor; ++cursor) {
    const char byte = *cursor;
    const auto code = static_cast<unsigned char>(byte);
    if (!inside) {
      sink.keep(byte);
      inside = byte == '%';
    } else if (code < '%' || code > 'z') {
      sink.keep(byte);
    } else if (byte == '%') {
      sink.keep(byte);
      inside = false;
    } else if (byte == '*') {
      if (*kind == kKindInt) {
        sink.keep(byte);
        advance();
      } else {
        sink.drop(*kind == kKindEnd ? FormatRepair::MissingArgument : FormatRepair::StarWithoutInt);
      }
    } else if (byte == 'h' || byte == 'l' || byte == 'L' || byte == 'z') {
      sink.drop(FormatRepair::LengthModifier);
    } else if (byte == 'U') {
      if (*kind == kKindEnd || (*kind >= kKindQuantity && kind[1] == kKindEnd)) {
        sink.drop(FormatRepair::MissingArgument);
        break;
      }
      inside = false;
      if (*kind < kKindQuantity || (kindBit(lookupKind(kind[1])) & kUnitFormatKinds) == 0) {
        sink.write(naturalLetter(*kind), FormatRepair::UnitWithoutQuantity);
        advance();
      } else {
        sink.keep(byte);
        advance();
        advance();
      }
    } else if (isConversionLetter(byte)) {
      if (*kind == kKindEnd) {
        sink.drop(FormatRepair::MissingArgument);
        break;
      }
      inside = false;
      if (accepts(byte, *kind)) sink.keep(byte);
      else sink.write(naturalLetter(*kind), FormatRepair::LetterDoesNotMatchKind);
      advance();
    } else {
      sink.keep(byte);
    }
  }
  if (inside) sink.write('%', FormatRepair::DirectiveLeftOpen);
  for (; *kind != kKindEnd; ++kind) {
    sink.write('%', FormatRepair::SurplusArgument);
    sink.write(naturalLetter(*kind), FormatRepair::SurplusArgument);
  }
}

/// The first change the checker makes to `format` for `kinds`; None when it
/// leaves the format as it is.
constexpr FormatRepair firstFormatRepair(const uint8_t* kinds, const char* format) {
  struct FirstRepair {
    FormatRepair first = FormatRepair::None;
    constexpr void keep(char) {}
    constexpr void write(char, FormatRepair why) { drop(why); }
    constexpr void drop(FormatRepair why) {
      if (first == FormatRepair::None) first = why;
    }
  } sink;
  walkFormat(kinds, format, sink);
  return sink.first;
}

// The diagnostics of BaseCheckedFormat. A literal format that does not match
// its arguments calls one of these from a consteval function, which is not a
// constant expression, so the compiler rejects the call and names the
// function. They are never called at run time.
inline void format_directive_does_not_match_argument_kind() {}
inline void format_length_modifier_must_be_left_out_the_argument_type_decides() {}
inline void format_star_width_or_precision_needs_an_int_argument() {}
inline void format_has_more_directives_than_arguments() {}
inline void format_has_fewer_directives_than_arguments() {}
inline void format_U_directive_needs_a_quantity_and_a_unit_format_text() {}
inline void format_ends_inside_a_directive() {}

consteval void requireUnchangedFormat(const uint8_t* kinds, const char* format) {
  switch (firstFormatRepair(kinds, format)) {
    case FormatRepair::None: break;
    case FormatRepair::LetterDoesNotMatchKind: format_directive_does_not_match_argument_kind(); break;
    case FormatRepair::LengthModifier: format_length_modifier_must_be_left_out_the_argument_type_decides(); break;
    case FormatRepair::StarWithoutInt: format_star_width_or_precision_needs_an_int_argument(); break;
    case FormatRepair::MissingArgument: format_has_more_directives_than_arguments(); break;
    case FormatRepair::UnitWithoutQuantity: format_U_directive_needs_a_quantity_and_a_unit_format_text(); break;
    case FormatRepair::DirectiveLeftOpen: format_ends_inside_a_directive(); break;
    case FormatRepair::SurplusArgument: format_has_fewer_directives_than_arguments(); break;
  }
}

}  // namespace base_detail

}  // namespace Core
