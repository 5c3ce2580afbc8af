// BaseFormatKinds: the argument kinds of formatted calls, computed at compile
// time from the declared types at each call site.
//
// A kind list is a static, zero-terminated byte array, one byte per argument.
// BaseFormatKinds<Types...>::value is one such array per type list (its
// address is stable for the life of the process, which lets the format cache
// key on it). baseFormatSlot converts each argument to the form the format
// engine reads back from the variable argument list for its kind. Because
// both are derived from the types, a wrong kind cannot be written by hand.
// A std::string_view or std::string argument (kind 21) is a text with its
// length, not NUL-terminated: its slot points to a std::string_view of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

class BaseObject;
class BaseString;

namespace Core {

/// Kind codes, one per argument type.
enum BaseFormatKind : uint8_t {
  kKindEnd = 0,
  kKindBool = 1,
  kKindChar = 2,
  kKindInt8 = 3,
  kKindUInt8 = 4,
  kKindInt16 = 5,
  kKindUInt16 = 6,
  kKindInt = 7,
  kKindUInt = 8,
  kKindLong = 9,     ///< a 32-bit long (where long is 64 bits it is kKindInt64)
  kKindULong = 10,   ///< a 32-bit unsigned long
  kKindInt64 = 11,
  kKindUInt64 = 12,
  kKindFloat = 13,
  kKindDouble = 14,
  kKindLongDouble = 15,
  kKindText = 16,       ///< char* (and pointers to the other byte types)
  kKindConstText = 17,  ///< const char* (and pointers to the other const byte types)
  kKindUTF16Text = 18,  ///< pointer to NUL-terminated UTF-16 text
  kKindString = 19,     ///< BaseString* (and its subclasses)
  kKindObject = 20,     ///< any other BaseObject*
  kKindTextView = 21,   ///< std::string_view or std::string: bytes and a length, no NUL needed
  kKindOtherObject = 22,
  kKindVoidPointer = 23,
  kKindOtherPointer = 24,  ///< any other pointer: printed as its address, never read as text
  kKindQuantity = 25,   ///< 25 + q: a double holding a value of physical quantity q
};

}  // namespace Core

/// A double that carries a physical quantity code q; passed as kind 25 + q.
template <uint8_t Quantity>
struct BaseQuantityArgument {
  double value;
};

namespace Core {

namespace base_detail {

template <class T>
struct IsQuantityArgument : std::false_type {};
template <uint8_t Q>
struct IsQuantityArgument<BaseQuantityArgument<Q>> : std::true_type {
  static constexpr uint8_t quantity = Q;
};

template <class T>
constexpr uint8_t integerKind() {
  using U = std::make_unsigned_t<T>;
  if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? kKindInt8 : kKindUInt8;
  else if constexpr (sizeof(T) == 2) return std::is_signed_v<T> ? kKindInt16 : kKindUInt16;
  else if constexpr (std::is_same_v<U, unsigned int>) return std::is_signed_v<T> ? kKindInt : kKindUInt;
  else if constexpr (std::is_same_v<U, unsigned long> && sizeof(long) == 4)
    return std::is_signed_v<T> ? kKindLong : kKindULong;
  // 64-bit integers, long on LP64 systems included, keep all their bits.
  else return std::is_signed_v<T> ? kKindInt64 : kKindUInt64;
}

// Pointers to bytes of any signedness (unsigned char, char8_t ...) point to
// UTF-8 text just as char* does.
template <class T>
constexpr bool isByteType() {
  return std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
         std::is_same_v<T, char8_t>;
}

template <class P>
constexpr uint8_t pointerKind() {
  using Pointee = std::remove_cv_t<std::remove_pointer_t<P>>;
  if constexpr (isByteType<Pointee>())
    return std::is_const_v<std::remove_pointer_t<P>> ? kKindConstText : kKindText;
  else if constexpr (std::is_same_v<Pointee, char16_t> ||
                     (std::is_same_v<Pointee, wchar_t> && sizeof(wchar_t) == 2))
    return kKindUTF16Text;
  else if constexpr (std::is_void_v<Pointee>) return kKindVoidPointer;
  else if constexpr (std::is_convertible_v<P, const BaseString*>) return kKindString;
  else if constexpr (std::is_convertible_v<P, const BaseObject*>) return kKindObject;
  else return kKindOtherPointer;
}

}  // namespace base_detail

/// The kind code of an argument declared with type T.
template <class T>
constexpr uint8_t baseFormatKind() {
  using D = std::decay_t<T>;
  if constexpr (Core::base_detail::IsQuantityArgument<D>::value)
    return static_cast<uint8_t>(kKindQuantity + Core::base_detail::IsQuantityArgument<D>::quantity);
  else if constexpr (std::is_same_v<D, bool>) return kKindBool;
  else if constexpr (std::is_same_v<D, char>) return kKindChar;
  else if constexpr (std::is_enum_v<D>) return Core::base_detail::integerKind<std::underlying_type_t<D>>();
  else if constexpr (std::is_integral_v<D>) return Core::base_detail::integerKind<D>();
  else if constexpr (std::is_same_v<D, float>) return kKindFloat;
  else if constexpr (std::is_same_v<D, double>) return kKindDouble;
  else if constexpr (std::is_same_v<D, long double>) return kKindLongDouble;
  else if constexpr (std::is_same_v<D, std::string_view> || std::is_same_v<D, std::string>) return kKindTextView;
  else if constexpr (std::is_null_pointer_v<D>) return kKindVoidPointer;
  else if constexpr (std::is_pointer_v<D>) return Core::base_detail::pointerKind<D>();
  else static_assert(sizeof(D) == 0, "this type cannot be passed to a formatted call");
}

}  // namespace Core

/// One static zero-terminated kind list per type list (types are decayed,
/// so a string literal argument is const char*). The bound is written out:
/// clang cannot read elements of an inferred-bound member in a constant
/// expression.
template <class... T>
struct BaseFormatKinds {
  static constexpr uint8_t value[sizeof...(T) + 1] = {Core::baseFormatKind<T>()..., Core::kKindEnd};
};


namespace Core {

/// The value passed in the variable argument list for an argument: integers
/// of kinds 1 to 12 as 64-bit integers, floating-point values and quantities
/// as double (long double stays long double), pointers as pointers, a
/// std::string_view as its address. The format engine reads each kind back
/// with the same type.
template <class T>
inline auto baseFormatSlot(const T& argument) {
  using D = std::decay_t<T>;
  if constexpr (Core::base_detail::IsQuantityArgument<D>::value) return argument.value;
  else if constexpr (std::is_same_v<D, std::string_view>) return static_cast<const void*>(&argument);
  else if constexpr (std::is_enum_v<D>) return baseFormatSlot(static_cast<std::underlying_type_t<D>>(argument));
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return static_cast<int64_t>(argument);
  else if constexpr (std::is_integral_v<D>) return static_cast<uint64_t>(argument);
  else if constexpr (std::is_same_v<D, float>) return static_cast<double>(argument);
  else if constexpr (std::is_floating_point_v<D>) return argument;
  else if constexpr (std::is_null_pointer_v<D>) return static_cast<const void*>(nullptr);
  else return static_cast<const void*>(argument);
}

/// The slot of a std::string: the address of a view of it. The view is a
/// temporary of the default argument, which lives until the end of the full
/// expression that makes the slot, so a slot is made in the very call that
/// reads it (as every front end does: f(kinds, format, baseFormatSlot(a)...)).
inline const void* baseFormatSlot(const std::string& argument, std::string_view&& view = {}) {
  view = argument;
  return &view;
}

}  // namespace Core

/// How the format engine reads the slot of a kind back with va_arg; always
/// the type baseFormatSlot passes for the declared types of that kind.
enum class BaseFormatSlotType : uint8_t { None, Signed, Unsigned, Double, LongDouble, Pointer };

namespace Core {

constexpr BaseFormatSlotType baseFormatSlotType(uint8_t kind) {
  switch (kind) {
    case kKindEnd: return BaseFormatSlotType::None;
    case kKindBool:
    case kKindUInt8:
    case kKindUInt16:
    case kKindUInt:
    case kKindULong:
    case kKindUInt64: return BaseFormatSlotType::Unsigned;
    case kKindChar: return std::is_signed_v<char> ? BaseFormatSlotType::Signed : BaseFormatSlotType::Unsigned;
    case kKindInt8:
    case kKindInt16:
    case kKindInt:
    case kKindLong:
    case kKindInt64: return BaseFormatSlotType::Signed;
    case kKindFloat:
    case kKindDouble: return BaseFormatSlotType::Double;
    case kKindLongDouble: return BaseFormatSlotType::LongDouble;
    default: return kind >= kKindQuantity ? BaseFormatSlotType::Double : BaseFormatSlotType::Pointer;
  }
}

namespace base_detail {
template <BaseFormatSlotType S>
struct SlotValue;
template <> struct SlotValue<BaseFormatSlotType::Signed> { using type = int64_t; };
template <> struct SlotValue<BaseFormatSlotType::Unsigned> { using type = uint64_t; };
template <> struct SlotValue<BaseFormatSlotType::Double> { using type = double; };
template <> struct SlotValue<BaseFormatSlotType::LongDouble> { using type = long double; };
template <> struct SlotValue<BaseFormatSlotType::Pointer> { using type = const void*; };
}  // namespace base_detail

/// True when baseFormatSlot passes an argument of type T as exactly the type
/// the engine reads back for T's kind (the contract of every call site).
template <class T>
constexpr bool baseFormatSlotMatchesKind() {
  using Read = typename Core::base_detail::SlotValue<baseFormatSlotType(baseFormatKind<T>())>::type;
  return std::is_same_v<decltype(baseFormatSlot(std::declval<const T&>())), Read>;
}

static_assert(BaseFormatKinds<int, const char*, double>::value[0] == kKindInt);
static_assert(BaseFormatKinds<int, const char*, double>::value[1] == kKindConstText);
static_assert(BaseFormatKinds<int, const char*, double>::value[3] == kKindEnd);
static_assert(baseFormatKind<unsigned long long>() == kKindUInt64);
static_assert(baseFormatKind<BaseQuantityArgument<3>>() == kKindQuantity + 3);
static_assert(BaseFormatKinds<const char (&)[4]>::value[0] == kKindConstText);
static_assert(baseFormatKind<std::string_view>() == kKindTextView && baseFormatKind<std::string>() == kKindTextView);

}  // namespace Core
