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
//       float as "%.7g", double as "%.15g", long double as "%.15Lg", texts and
//       strings as they are, UTF-16 converted to UTF-8, other pointers as
//       "%p". A text of 100 bytes or more without a precision is appended as
//       it is (flags and width ignored).
//   %P  a text, UTF-16 text or string as a path component: exactly one '/'
//       joins it to the text before it; null joins an empty component.
//   %@  an object; %U a quantity (BaseQuantityArgument) and the text of its
//       unit format (see below).
// Widths and precisions have two digits, or come from an int argument with
// '*' (a negative width aligns left, a negative precision counts as none).
//
// The engine never rejects a call: a conversion letter that does not suit
// its argument becomes the argument's natural letter, length modifiers in
// the format are ignored (the engine picks them from the kinds), a '*' whose
// argument is not an int is dropped, surplus arguments are printed after the
// text, and a directive without an argument cuts the format there and prints
// '%'. Null texts, strings and objects print as "(null)".
//
// Objects are rendered by the text encodings (BaseEncoding.h): %@ of an
// object is encodeToString with the number written before '@' (0, none, the
// description; 1 JSON ...), %s of an object its compact JSON. Quantities
// are rendered by the physical units (%S of a quantity and %U:
// formatQuantity); until those are in the build these directives consume
// their arguments and append nothing.
//
// Threading: any thread may format at once. checkFormat's cache is guarded by
// a reader-writer spin lock word; formatInto touches only its output string
// and its arguments. A mutable output string belongs to one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "Core/Utility/Text/BaseFormatKinds.h"

class BaseString;
class BaseMutableString;

/// A format text with static storage, as the cache keys on its address. The
/// constructor is consteval, so only string literals and other constant
/// texts bind to it: a format in a stack or heap buffer does not compile.
class BaseFormatText {
 public:
  consteval BaseFormatText(const char* formatText) : text(formatText) {}
  const char* const text;
};

/// @name Formatting
/// Each call checks the format against the declared types of its arguments
/// (checkFormat), then prints it (formatInto). Arguments may be of any type
/// BaseFormatKinds knows; other types do not compile. A thread calling these
/// has an open BaseAutoreleasePool.
/// @{

/// A new string holding the formatted text. Autoreleased.
template <class... Args>
[[nodiscard]] BaseString* stringWithFormat(BaseFormatText format, Args&&... arguments);

/// Appends the formatted text to `output` (not null), growing it by the
/// growth rule of mutable strings.
template <class... Args>
void appendFormat(BaseMutableString* output, BaseFormatText format, Args&&... arguments);

/// Empties `output` (not null), then appends the formatted text.
template <class... Args>
void setFormat(BaseMutableString* output, BaseFormatText format, Args&&... arguments);

/// The forms taking a variable argument list, for functions that receive a
/// kind list and arguments from their own template front end (the logger).
/// `kinds` is a BaseFormatKinds<...>::value list and `arguments` holds
/// exactly the baseFormatSlot values of those types; both `kinds` and
/// `format` have static storage. The list is read, not ended: the caller
/// still calls va_end on it.
[[nodiscard]] BaseString* stringWithFormatList(const uint8_t* kinds, const char* format, va_list arguments);
void appendFormatList(BaseMutableString* output, const uint8_t* kinds, const char* format, va_list arguments);
/// @}

/// @name The two steps
/// @{

/// The checked form of `format` for `kinds` (both with static storage): the
/// format rewritten so that every directive matches its argument. An
/// unchanged format is the shared literal string of `format` itself. The
/// result is owned by the process-wide cache and lives for the process: not
/// autoreleased, not to be released. First call per (kinds, format) pair:
/// one walk of the format and an insertion under the write lock; later
/// calls: one hash lookup under the read lock. Any thread may call it.
BaseString* checkFormat(const uint8_t* kinds, const char* format);

/// Appends the text of `checkedFormat` (a result of checkFormat for these
/// `kinds`) printed with `arguments` to `output`. Each argument is read with
/// the type its kind fixes, whatever the format says, so even a format that
/// was not checked cannot read an argument as the wrong type; it then prints
/// with the argument's natural letter. The list is read, not ended.
void formatInto(BaseMutableString* output, const uint8_t* kinds, BaseString* checkedFormat, va_list arguments);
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
inline BaseString* stringWithFormat(BaseFormatText format, Args&&... arguments) {
  return base_detail::stringWithFormatCall(BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                                           baseFormatSlot(arguments)...);
}

template <class... Args>
inline void appendFormat(BaseMutableString* output, BaseFormatText format, Args&&... arguments) {
  base_detail::appendFormatCall(output, BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                                baseFormatSlot(arguments)...);
}

template <class... Args>
inline void setFormat(BaseMutableString* output, BaseFormatText format, Args&&... arguments) {
  base_detail::setFormatCall(output, BaseFormatKinds<std::decay_t<Args>...>::value, format.text,
                             baseFormatSlot(arguments)...);
}
