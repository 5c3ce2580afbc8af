// BaseFormat: the format checker, its process-wide cache, and the printer.
//
// checkFormat walks a format and its kind list together and writes a format
// in which every directive suits its argument (the rules are in BaseFormat.h,
// at walkFormat, which the compile-time check of literal formats shares).
// formatInto prints a checked format: each directive is rebuilt as a printf
// conversion from its flags, width and precision, the length modifier the
// argument's kind needs and the letter, and printed into a small fixed buffer; the common directives (%d, %s, %S,
// %f, %.15g and the like) are printed without snprintf where std::to_chars
// gives the very same bytes. One helper per conversion, chosen through the
// table kConversions. The cache keeps each checked format split into its
// literal runs and parsed directives, so a call neither scans nor parses.
#include "Core/Utility/Text/BaseFormat.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Utility/Object/BaseAddressTable.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseObjectText.h"
#include "Core/Utility/Text/BaseString.h"

using Core::appendFormatList;
using Core::baseAddressHash;
using Core::baseFormatSlotType;
using Core::kBaseAddressHashFactor;
using Core::kKindBool;
using Core::kKindChar;
using Core::kKindConstText;
using Core::kKindDouble;
using Core::kKindEnd;
using Core::kKindFloat;
using Core::kKindInt;
using Core::kKindInt16;
using Core::kKindInt64;
using Core::kKindInt8;
using Core::kKindLong;
using Core::kKindLongDouble;
using Core::kKindObject;
using Core::kKindOtherPointer;
using Core::kKindQuantity;
using Core::kKindString;
using Core::kKindText;
using Core::kKindTextView;
using Core::kKindUInt;
using Core::kKindUInt16;
using Core::kKindUInt64;
using Core::kKindUInt8;
using Core::kKindULong;
using Core::kKindUTF16Text;
using Core::kKindVoidPointer;
using Core::lazySlotInstance;
using Core::stringWithFormatList;

namespace {

// ---------------------------------------------------------------------------
// Kinds and conversion letters
// ---------------------------------------------------------------------------

using Core::base_detail::accepts;
using Core::base_detail::isConversionLetter;
using Core::base_detail::kCharKinds;
using Core::base_detail::kIntegerKinds;
using Core::base_detail::kindBit;
using Core::base_detail::kUnitFormatKinds;
using Core::base_detail::lookupKind;
using Core::base_detail::naturalLetter;


/// Kinds 1 to 10 are 32-bit values, whatever their slot holds.
constexpr bool isThirtyTwoBitKind(uint8_t kind) { return kind >= kKindBool && kind <= kKindULong; }

// ---------------------------------------------------------------------------
// The checker
// ---------------------------------------------------------------------------

/// The flags of a directive: - + space # 0.
struct FlagTable {
  bool isFlag[256] = {};
  constexpr FlagTable() {
    for (const char* flag = "-+ #0"; *flag; ++flag) isFlag[static_cast<unsigned char>(*flag)] = true;
  }
  bool has(char byte) const { return isFlag[static_cast<unsigned char>(byte)]; }
};
constexpr FlagTable kFlags;

/// The checked text of `format` for `kinds`, by the rules of
/// Core::base_detail::walkFormat (BaseFormat.h), which the compile-time check of
/// literal formats applies as well.
std::string checkedText(const uint8_t* kinds, const char* format) {
  struct TextSink {
    std::string checked;
    void keep(char byte) { checked += byte; }
    void write(char byte, Core::base_detail::FormatRepair) { checked += byte; }
    void drop(Core::base_detail::FormatRepair) {}
  } sink;
  sink.checked.reserve(std::strlen(format) + 8);
  Core::base_detail::walkFormat(kinds, format, sink);
  return std::move(sink.checked);
}

// ---------------------------------------------------------------------------
// Reading arguments
// ---------------------------------------------------------------------------

/// One argument, read from its slot with exactly the type baseFormatSlot
/// gave it for its kind.
struct Argument {
  uint8_t kind;      ///< lookupKind of the code
  uint8_t quantity;  ///< q of a quantity kind 25 + q, else 0
  union {
    int64_t integer;  ///< kinds 1-12, as the slot's 64 bits
    double real;
    long double longReal;
    const void* pointer;
  };
};

/// The arguments of one formatInto call and the kind of the next one.
class ArgumentReader {
 public:
  ArgumentReader(const uint8_t* kinds, va_list arguments) : nextKind(kinds) { va_copy(list, arguments); }
  ~ArgumentReader() { va_end(list); }
  ArgumentReader(const ArgumentReader&) = delete;
  ArgumentReader& operator=(const ArgumentReader&) = delete;

  /// The kind code of the next argument (0 when none is left).
  uint8_t peek(size_t ahead = 0) const {
    const uint8_t* kind = nextKind;
    for (; ahead && *kind != kKindEnd; --ahead) ++kind;
    return *kind;
  }

  /// Reads the next argument; must not be called when peek() is 0. (An out
  /// parameter: a union holding a long double is not returned in registers.)
  void take(Argument& argument) {
    const uint8_t code = *nextKind++;
    argument.kind = lookupKind(code);
    argument.quantity = code >= kKindQuantity ? static_cast<uint8_t>(code - kKindQuantity) : 0;
    switch (baseFormatSlotType(code)) {
      case BaseFormatSlotType::Signed: argument.integer = va_arg(list, int64_t); break;
      case BaseFormatSlotType::Unsigned: argument.integer = static_cast<int64_t>(va_arg(list, uint64_t)); break;
      case BaseFormatSlotType::Double: argument.real = va_arg(list, double); break;
      case BaseFormatSlotType::LongDouble: argument.longReal = va_arg(list, long double); break;
      case BaseFormatSlotType::Pointer: argument.pointer = va_arg(list, const void*); break;
      case BaseFormatSlotType::None: argument.integer = 0; break;
    }
  }

  /// A '*' width or precision: the next argument as an int when it is an
  /// integer (a checked format has '*' only before an int), else `fallback`.
  /// With no argument left nothing is read.
  int takeStarValue(int fallback) {
    if (peek() == kKindEnd) return fallback;
    Argument argument;
    take(argument);
    if ((kindBit(argument.kind) & (kIntegerKinds | kCharKinds)) == 0) return fallback;
    return static_cast<int32_t>(argument.integer);
  }

 private:
  const uint8_t* nextKind;
  va_list list;
};

// ---------------------------------------------------------------------------
// Directive conversions
// ---------------------------------------------------------------------------

/// The printf conversion of one directive, as parsed from the checked
/// format: flags from "-+ #0", the width and the precision (two digits each,
/// or from '*').
struct Conversion {
  char flags[6] = {};
  uint8_t flagCount = 0;
  bool leftAlign = false;
  bool hasPrecision = false;
  bool widthFromArgument = false;      ///< '*' width: the next argument
  bool precisionFromArgument = false;  ///< '*' precision: the argument after that
  uint8_t strayStars = 0;              ///< further '*' inside the directive, each owning an argument
  int64_t width = 0;                   ///< 0 for none
  int64_t precision = 0;               ///< meaningful when hasPrecision
  uint32_t objectFormat = 0;           ///< the whole number before '@' (0: description)

  void addFlag(char flag) {
    if (flag == '-') leftAlign = true;
    if (flagCount < 5 && !std::memchr(flags, flag, flagCount)) flags[flagCount++] = flag;
  }
  bool takesArguments() const { return widthFromArgument || precisionFromArgument || strayStars; }
  /// Only '-' among the flags: the fast paths handle that one themselves.
  bool plain() const { return flagCount == 0 || (flagCount == 1 && leftAlign); }

  /// "%<flags><width>.<precision><modifier><letter>" into `text` (32 bytes).
  void write(char* text, const char* modifier, char letter) const {
    char* out = text;
    *out++ = '%';
    std::memcpy(out, flags, flagCount);
    out += flagCount;
    if (width > 0) out = std::to_chars(out, out + 12, width).ptr;
    if (hasPrecision) {
      *out++ = '.';
      out = std::to_chars(out, out + 12, precision).ptr;
    }
    while (*modifier) *out++ = *modifier++;
    *out++ = letter;
    *out = 0;
  }
};

bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }

/// Reads up to two digits (a third is not part of the conversion).
const char* readTwoDigits(const char* cursor, const char* end, int64_t* value) {
  *value = 0;
  for (int digits = 0; digits < 2 && cursor < end && isDigit(*cursor); ++digits, ++cursor)
    *value = *value * 10 + (*cursor - '0');
  return cursor;
}

/// Parses the directive after its '%' up to its conversion letter. Returns
/// the position of the letter (or of the '%' that ends a "%...%" directive,
/// or `end`). Bytes a checked format keeps inside a directive without
/// meaning (unknown letters, a third digit) are skipped, so they never reach
/// snprintf. The '*' values are read when the directive is printed
/// (takeStarArguments).
const char* parseConversion(const char* cursor, const char* end, Conversion& conversion) {
  while (cursor < end && kFlags.has(*cursor)) conversion.addFlag(*cursor++);
  if (cursor < end && *cursor == '*') {
    ++cursor;
    conversion.widthFromArgument = true;
  } else {
    for (const char* digit = cursor; digit < end && isDigit(*digit); ++digit)
      conversion.objectFormat = conversion.objectFormat < UINT32_MAX / 10 - 10
                                       ? conversion.objectFormat * 10 + static_cast<uint32_t>(*digit - '0')
                                       : UINT32_MAX;
    cursor = readTwoDigits(cursor, end, &conversion.width);
  }
  if (cursor < end && *cursor == '.') {
    ++cursor;
    conversion.hasPrecision = true;
    if (cursor < end && *cursor == '*') {
      ++cursor;
      conversion.precisionFromArgument = true;
    } else {
      cursor = readTwoDigits(cursor, end, &conversion.precision);
    }
  }
  for (; cursor < end && *cursor != '%' && !isConversionLetter(*cursor) && *cursor != 'U'; ++cursor)
    if (*cursor == '*' && conversion.strayStars < UINT8_MAX) ++conversion.strayStars;
  return cursor;
}

/// Reads the arguments of the directive's '*'s, in the order of the text.
void takeStarArguments(Conversion& conversion, ArgumentReader& reader) {
  if (conversion.widthFromArgument) {
    const int64_t width = reader.takeStarValue(0);
    // A negative width from '*' means left alignment, as in printf.
    if (width < 0) conversion.addFlag('-');
    conversion.width = width < 0 ? -width : width;
  }
  if (conversion.precisionFromArgument) {
    // A negative precision from '*' counts as none, as in printf.
    conversion.precision = reader.takeStarValue(-1);
    conversion.hasPrecision = conversion.precision >= 0;
  }
  for (uint8_t star = 0; star < conversion.strayStars; ++star) reader.takeStarValue(0);
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

constexpr size_t kPieceBufferSize = 128;  ///< every print of a directive goes through one of these
constexpr char kNullText[] = "(null)";

using Core::base_detail::copyShortBytes;


/// Where formatted text goes. Appending to a mutable string (formatInto)
/// appends every piece to it by its growth rule. stringWithFormat formats
/// into a buffer on the stack instead and makes its result from that with
/// one allocation; its mutable string would be seen by nobody. A path
/// component moves the text into a mutable string first, so that the join
/// follows BaseMutableString::appendPathComponent exactly.
class FormatOutput {
 public:
  /// Appends to `output`.
  explicit FormatOutput(BaseMutableString* output) : target(output) {}
  /// Collects the text for result().
  FormatOutput() = default;
  ~FormatOutput() {
    if (ownsTarget) BaseObject::release(target);
  }
  FormatOutput(const FormatOutput&) = delete;
  FormatOutput& operator=(const FormatOutput&) = delete;

  void append(const char* bytes, size_t length) {
    if (target) {
      if (length) BaseMutableString::appendBytes(target, bytes, static_cast<int64_t>(length));
      return;
    }
    if (length > capacity - used) grow(length);
    copyShortBytes(buffer + used, bytes, length);
    used += length;
  }

  void appendPathComponent(const BaseString* component) {
    if (!target) {
      target = new BaseMutableString(buffer, static_cast<int64_t>(used));
      ownsTarget = true;
    }
    BaseMutableString::appendPathComponent(target, component);
  }

  /// True when `bytes` lie in the buffer of the string appended to, which
  /// the next append may move.
  bool overlapsTarget(const char* bytes) const {
    if (!target) return false;
    const char* start = BaseString::bytesAt(target, 0);
    return bytes >= start && bytes < start + BaseMutableString::capacityOf(target);
  }

  /// The collected text as a new autoreleased string.
  BaseString* result() {
    if (target) return static_cast<BaseString*>(target->immutableCopy());
    return BaseString::stringWithBytes(buffer, static_cast<int64_t>(used));
  }

 private:
  static constexpr size_t kInlineCapacity = 1024;

  void grow(size_t length) {
    capacity = std::max(capacity * 2, used + length);
    std::unique_ptr<char[]> larger(new char[capacity]);
    std::memcpy(larger.get(), buffer, used);
    heapBuffer = std::move(larger);
    buffer = heapBuffer.get();
  }

  BaseMutableString* target = nullptr;
  bool ownsTarget = false;  ///< made here when a path component needed it
  char* buffer = inlineBuffer;
  size_t used = 0;
  size_t capacity = kInlineCapacity;
  std::unique_ptr<char[]> heapBuffer;
  char inlineBuffer[kInlineCapacity];
};

void appendPadding(FormatOutput& output, int64_t count) {
  static constexpr char kSpaces[] = "                                ";
  for (; count > 0; count -= static_cast<int64_t>(sizeof kSpaces - 1))
    output.append(kSpaces, static_cast<size_t>(std::min<int64_t>(count, sizeof kSpaces - 1)));
}

/// Appends `length` bytes padded with spaces to the width, on the side the
/// '-' flag chooses (what printf does for %s and for the fast numeric paths).
void appendAligned(FormatOutput& output, const Conversion& conversion, const char* bytes,
                   size_t length) {
  const int64_t padding = conversion.width - static_cast<int64_t>(length);
  if (padding <= 0) {
    output.append(bytes, length);
    return;
  }
  if (!conversion.leftAlign) appendPadding(output, padding);
  output.append(bytes, length);
  if (conversion.leftAlign) appendPadding(output, padding);
}

/// snprintf of one value into the fixed buffer. A piece that does not fit (a
/// width or precision from '*', a huge %f) is printed again into a heap
/// buffer of the right size, so nothing is cut.
template <class Value>
void appendPrinted(FormatOutput& output, const char* printfConversion, Value value) {
  char piece[kPieceBufferSize];
  const int length = std::snprintf(piece, sizeof piece, printfConversion, value);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof piece) {
    output.append(piece, static_cast<size_t>(length));
    return;
  }
  std::unique_ptr<char[]> large(new char[static_cast<size_t>(length) + 1]);
  std::snprintf(large.get(), static_cast<size_t>(length) + 1, printfConversion, value);
  output.append(large.get(), static_cast<size_t>(length));
}

void uppercase(char* from, char* to) {
  for (; from < to; ++from)
    if (*from >= 'a' && *from <= 'z') *from = static_cast<char>(*from - 'a' + 'A');
}

// The C run-times do not agree on these texts (the Windows one writes "nan"
// for a negative NaN and "0000000000001234" for a pointer), so the engine
// writes them itself, as the GNU C library spells them, and gives the same
// bytes on every platform.

/// "nan" or "inf" with its sign: '-' when the sign bit is set, else '+' or
/// ' ' as the flags ask; upper case for E and G. Returns the length.
size_t spellNonFinite(char (&text)[8], bool isNaN, bool negative, const Conversion& conversion, char letter) {
  size_t length = 0;
  const bool plus = std::memchr(conversion.flags, '+', conversion.flagCount) != nullptr;
  const bool space = std::memchr(conversion.flags, ' ', conversion.flagCount) != nullptr;
  if (negative) text[length++] = '-';
  else if (plus) text[length++] = '+';
  else if (space) text[length++] = ' ';
  std::memcpy(text + length, isNaN ? "nan" : "inf", 3);
  length += 3;
  if (letter == 'E' || letter == 'G') uppercase(text, text + length);
  return length;
}

/// A pointer as "0x" and lower-case hex digits, null as "(nil)", into `text`
/// (room for kPointerTextSize bytes). Returns the length.
constexpr size_t kPointerTextSize = 2 + 2 * sizeof(void*);
size_t spellPointer(char* text, const void* pointer) {
  if (pointer == nullptr) {
    std::memcpy(text, "(nil)", 5);
    return 5;
  }
  text[0] = '0';
  text[1] = 'x';
  const char* end = std::to_chars(text + 2, text + kPointerTextSize, reinterpret_cast<uintptr_t>(pointer), 16).ptr;
  return static_cast<size_t>(end - text);
}

// ---------------------------------------------------------------------------
// Conversions, one helper per letter family
// ---------------------------------------------------------------------------

/// d i o u x X. Kinds 1-10 print their low 32 bits, 11 and 12 all 64; the
/// letter decides whether they read as signed (d, i) or unsigned. Printing
/// widens to long long first, which gives the digits of the kind's own
/// modifier ("", "l", "ll").
void printInteger(FormatOutput& output, const Conversion& conversion, char letter,
                  const Argument& argument) {
  const bool isSigned = letter == 'd' || letter == 'i';
  const bool narrow = isThirtyTwoBitKind(argument.kind);
  const uint64_t bits = static_cast<uint64_t>(argument.integer);
  const long long signedValue = narrow ? static_cast<int32_t>(bits) : static_cast<int64_t>(bits);
  const unsigned long long unsignedValue = narrow ? static_cast<uint32_t>(bits) : bits;
  if (conversion.plain() && !conversion.hasPrecision) {
    char digits[24];
    const int base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;
    char* end = isSigned ? std::to_chars(digits, digits + sizeof digits, signedValue).ptr
                         : std::to_chars(digits, digits + sizeof digits, unsignedValue, base).ptr;
    if (letter == 'X') uppercase(digits, end);
    appendAligned(output, conversion, digits, static_cast<size_t>(end - digits));
    return;
  }
  char printfConversion[32];
  conversion.write(printfConversion, "ll", letter);
  if (isSigned) appendPrinted(output, printfConversion, signedValue);
  else appendPrinted(output, printfConversion, unsignedValue);
}

/// c: one character.
void printCharacter(FormatOutput& output, const Conversion& conversion, char letter,
                    const Argument& argument) {
  const char character = static_cast<char>(argument.integer);
  if (conversion.plain()) {
    appendAligned(output, conversion, &character, 1);
    return;
  }
  char printfConversion[32];
  conversion.write(printfConversion, "", letter);
  appendPrinted(output, printfConversion, static_cast<int>(static_cast<unsigned char>(character)));
}

/// e E f g G. A double without flags other than '-' goes through to_chars,
/// which writes exactly printf's text for these letters; long double and
/// the other flags through snprintf (with 'L' for long double).
void printReal(FormatOutput& output, const Conversion& conversion, char letter,
               const Argument& argument) {
  const int64_t precision = conversion.hasPrecision ? conversion.precision : 6;
  if (argument.kind != kKindLongDouble && conversion.plain() && precision < int64_t{kPieceBufferSize}) {
    const std::chars_format style = (letter == 'f') ? std::chars_format::fixed
                                    : (letter == 'e' || letter == 'E') ? std::chars_format::scientific
                                                                       : std::chars_format::general;
    char digits[kPieceBufferSize];
    const std::to_chars_result result =
        std::to_chars(digits, digits + sizeof digits, argument.real, style, static_cast<int>(precision));
    if (result.ec == std::errc()) {
      if (letter == 'E' || letter == 'G') uppercase(digits, result.ptr);
      appendAligned(output, conversion, digits, static_cast<size_t>(result.ptr - digits));
      return;
    }
  }
  const bool longDouble = argument.kind == kKindLongDouble;
  if (longDouble ? !std::isfinite(argument.longReal) : !std::isfinite(argument.real)) {
    // Padded with spaces whatever the flags: '0' and '#' do not apply.
    char spelt[8];
    const bool isNaN = longDouble ? std::isnan(argument.longReal) : std::isnan(argument.real);
    const bool negative = longDouble ? std::signbit(argument.longReal) : std::signbit(argument.real);
    appendAligned(output, conversion, spelt, spellNonFinite(spelt, isNaN, negative, conversion, letter));
    return;
  }
  char printfConversion[32];
  if (longDouble) {
    conversion.write(printfConversion, "L", letter);
    appendPrinted(output, printfConversion, argument.longReal);
  } else {
    conversion.write(printfConversion, "", letter);
    appendPrinted(output, printfConversion, argument.real);
  }
}

/// p: the address, "0x" and hex digits ("(nil)" for null) padded with
/// spaces to the width. A precision or the '0' flag pads the digits with
/// zeros, as %#x does.
void printPointer(FormatOutput& output, const Conversion& conversion, char, const Argument& argument) {
  const bool zeroFlag = std::memchr(conversion.flags, '0', conversion.flagCount) != nullptr;
  if (argument.pointer != nullptr && (conversion.hasPrecision || zeroFlag)) {
    Conversion alternate = conversion;
    alternate.addFlag('#');
    char printfConversion[32];
    alternate.write(printfConversion, "ll", 'x');
    appendPrinted(output, printfConversion,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(argument.pointer)));
    return;
  }
  // A non-null address takes the '+' or ' ' flag as a sign would.
  char spelt[1 + kPointerTextSize];
  const size_t length = spellPointer(spelt + 1, argument.pointer);
  const bool plus = std::memchr(conversion.flags, '+', conversion.flagCount) != nullptr;
  const bool space = std::memchr(conversion.flags, ' ', conversion.flagCount) != nullptr;
  if (argument.pointer == nullptr || !(plus || space)) {
    appendAligned(output, conversion, spelt + 1, length);
    return;
  }
  spelt[0] = plus ? '+' : ' ';
  appendAligned(output, conversion, spelt, length + 1);
}

/// The text an argument gives for %s and %S.
class ArgumentText {
 public:
  const char* bytes = nullptr;  ///< null: "(null)"
  size_t length = 0;
  bool pending = false;         ///< the argument has no text here: print nothing

  void set(const char* textBytes, size_t textLength) {
    bytes = textBytes;
    length = textLength;
  }
  void setText(const char* text) {
    if (text) set(text, std::strlen(text));
  }
  void setString(const BaseString* string) {
    if (string) setView(BaseString::view(string));
  }
  /// An empty view is an empty text, never "(null)".
  void setView(std::string_view view) { set(view.empty() ? "" : view.data(), view.size()); }
  void setCharacter(char character) {
    number[0] = character;
    set(number, 1);
  }
  /// Prints with to_chars into the local buffer.
  template <class Value, class... Style>
  void setNumber(Value value, Style... style) {
    set(number, static_cast<size_t>(std::to_chars(number, number + sizeof number, value, style...).ptr - number));
  }
  void setPointer(const void* pointer) { set(number, spellPointer(number, pointer)); }
  /// Prints with snprintf into the local buffer (these never exceed it).
  template <class Value>
  void setPrinted(const char* printfConversion, Value value) {
    const int printed = std::snprintf(number, sizeof number, printfConversion, value);
    set(number, printed > 0 ? std::min(static_cast<size_t>(printed), sizeof number - 1) : 0);
  }

 private:
  char number[64];
};

/// The view a kind 21 argument's slot points to (BaseFormatKinds.h).
std::string_view textViewOf(const Argument& argument) {
  return *static_cast<const std::string_view*>(argument.pointer);
}

/// The argument as text, by its kind: 1 "true"/"false", 2 the character,
/// integers in decimal, 13 "%.7g", 14 "%.15g", 15 "%.15Lg", texts as they
/// are, UTF-16 converted to UTF-8 (autoreleased), strings and views their bytes,
/// pointers "%p", objects their compact JSON (encodeToString with 257).
/// quantities formatQuantity with the default unit format.
void textOfArgument(const Argument& argument, ArgumentText& text) {
  const uint64_t bits = static_cast<uint64_t>(argument.integer);
  switch (argument.kind) {
    case kKindBool: text.setText(bits & 1 ? "true" : "false"); break;
    case kKindChar: text.setCharacter(static_cast<char>(bits)); break;
    case kKindInt8: case kKindInt16: case kKindInt: case kKindLong:
      text.setNumber(static_cast<int32_t>(bits)); break;
    case kKindUInt8: case kKindUInt16: case kKindUInt: case kKindULong:
      text.setNumber(static_cast<uint32_t>(bits)); break;
    case kKindInt64: text.setNumber(static_cast<int64_t>(bits)); break;
    case kKindUInt64: text.setNumber(bits); break;
    case kKindFloat: text.setNumber(argument.real, std::chars_format::general, 7); break;
    case kKindDouble: text.setNumber(argument.real, std::chars_format::general, 15); break;
    case kKindLongDouble:
      if (std::isfinite(argument.longReal)) text.setPrinted("%.15Lg", argument.longReal);
      else text.setNumber(static_cast<double>(argument.longReal), std::chars_format::general, 15);
      break;
    case kKindText: case kKindConstText: text.setText(static_cast<const char*>(argument.pointer)); break;
    case kKindUTF16Text:
      text.setString(BaseString::stringWithUTF16(static_cast<const char16_t*>(argument.pointer), -1));
      break;
    case kKindString: text.setString(static_cast<const BaseString*>(argument.pointer)); break;
    case kKindTextView: text.setView(textViewOf(argument)); break;
    case kKindObject:
      // Compact JSON.
      text.setString(Core::base_detail::objectText(static_cast<BaseObject*>(const_cast<void*>(argument.pointer)),
                                             Core::base_detail::kObjectTextCompactJSON));
      break;
    case kKindVoidPointer: case kKindOtherPointer:
      // Kind 24 is any pointer that is not text (BaseFormatKinds.h), so like
      // void* it prints its address instead of being read as text.
      text.setPointer(argument.pointer);
      break;
    case kKindQuantity:
      text.setString(Core::base_detail::quantityText(nullptr, argument.real, argument.quantity));
      break;
    default:
      // Kind 22 stands for no type of this system and gives no text.
      text.pending = true;
      break;
  }
}

/// s S: the argument as text, printed with the conversion. A text of 100
/// bytes or more without a precision is appended as it is (flags and width
/// ignored), so it never goes through a fixed buffer.
void printText(FormatOutput& output, const Conversion& conversion, char, const Argument& argument) {
  ArgumentText text;
  // Texts and strings, the usual arguments, need no conversion.
  if (argument.kind == kKindConstText || argument.kind == kKindText) {
    text.setText(static_cast<const char*>(argument.pointer));
  } else if (argument.kind == kKindString) {
    text.setString(static_cast<const BaseString*>(argument.pointer));
  } else {
    textOfArgument(argument, text);
    if (text.pending) return;
  }
  const char* bytes = text.bytes ? text.bytes : kNullText;
  size_t length = text.bytes ? text.length : sizeof kNullText - 1;
  if (!conversion.hasPrecision && length >= 100) {
    output.append(bytes, length);
    return;
  }
  if (conversion.hasPrecision && static_cast<uint64_t>(conversion.precision) < length)
    length = static_cast<size_t>(conversion.precision);
  // A text taken from the very string appended to (appendFormat(s, "%8S", s))
  // would move when the padding grows it: print a copy.
  std::string copy;
  if (output.overlapsTarget(bytes)) {
    copy.assign(bytes, length);
    bytes = copy.data();
  }
  appendAligned(output, conversion, bytes, length);
}

/// @: an object in the encode format written before '@' (0, none, is the
/// description; 1 JSON). Null prints "(null)"; a text view prints as a
/// string of its bytes would; other kinds that hold no object print nothing.
void printObject(FormatOutput& output, const Conversion& conversion, char, const Argument& argument) {
  if (!argument.pointer) {
    output.append(kNullText, sizeof kNullText - 1);
    return;
  }
  BaseObject* object = nullptr;
  if (argument.kind == kKindString || argument.kind == kKindObject || argument.kind == kKindVoidPointer)
    object = static_cast<BaseObject*>(const_cast<void*>(argument.pointer));
  else if (argument.kind == kKindTextView)
    object = BaseString::stringWithView(textViewOf(argument));
  else
    return;
  // The text of an object is a new string: it never overlaps the output.
  if (BaseString* text = Core::base_detail::objectText(object, conversion.objectFormat))
    output.append(BaseString::bytesAt(text, 0), BaseString::length(text));
}

/// P: a path component, joined to the output with exactly one '/'. Texts are
/// copied (a const char* argument need not be a static text, so it is not
/// made a literal string: that would key the literal table on a buffer that
/// may later hold other text). Null joins the empty string; kinds that are
/// not texts add nothing.
void printPathComponent(FormatOutput& output, const Conversion&, char, const Argument& argument) {
  const BaseString* component = nullptr;
  switch (argument.kind) {
    case kKindText:
    case kKindConstText:
      if (argument.pointer) component = BaseString::stringWithBytes(argument.pointer, -1);
      break;
    case kKindUTF16Text:
      component = BaseString::stringWithUTF16(static_cast<const char16_t*>(argument.pointer), -1);
      break;
    case kKindString: component = static_cast<const BaseString*>(argument.pointer); break;
    case kKindTextView: component = BaseString::stringWithView(textViewOf(argument)); break;
    default: return;
  }
  output.appendPathComponent(component);
}

using ConversionPrinter = void (*)(FormatOutput&, const Conversion&, char, const Argument&);

/// The printer of each conversion letter, indexed by the letter.
struct ConversionTable {
  ConversionPrinter printers[128] = {};
  constexpr ConversionTable() {
    for (char letter : {'d', 'i', 'o', 'u', 'x', 'X'}) printers[static_cast<int>(letter)] = printInteger;
    printers[static_cast<int>('c')] = printCharacter;
    for (char letter : {'e', 'E', 'f', 'g', 'G'}) printers[static_cast<int>(letter)] = printReal;
    printers[static_cast<int>('p')] = printPointer;
    printers[static_cast<int>('s')] = printText;
    printers[static_cast<int>('S')] = printText;
    printers[static_cast<int>('@')] = printObject;
    printers[static_cast<int>('P')] = printPathComponent;
  }
};
constexpr ConversionTable kConversions;

/// U: a quantity and the text of its unit format (a copied or literal text,
/// or a string; another pointer kind stands for no format, the default),
/// printed by formatQuantity. An unchecked format gets the checker's repair:
/// a first argument that is not a quantity, or a second that is no format
/// text, makes the directive print the first with its natural letter.
void printQuantity(FormatOutput& output, const Conversion& conversion, ArgumentReader& reader) {
  const uint8_t second = reader.peek(1);
  if (lookupKind(reader.peek()) != kKindQuantity || (kindBit(lookupKind(second)) & kUnitFormatKinds) == 0) {
    Argument argument;
    reader.take(argument);
    const char letter = naturalLetter(argument.kind);
    kConversions.printers[static_cast<int>(letter)](output, conversion, letter, argument);
    return;
  }
  Argument value, unitFormat;
  reader.take(value);
  reader.take(unitFormat);
  const char* spec = nullptr;
  if (unitFormat.kind == kKindText || unitFormat.kind == kKindConstText)
    spec = static_cast<const char*>(unitFormat.pointer);
  else if (unitFormat.kind == kKindString && unitFormat.pointer)
    spec = BaseString::bytesAt(static_cast<const BaseString*>(unitFormat.pointer), 0);
  (void)conversion;
  if (BaseString* text = Core::base_detail::quantityText(spec, value.real, value.quantity))
    output.append(BaseString::bytesAt(text, 0), BaseString::length(text));
}

// ---------------------------------------------------------------------------
// Parsed formats
// ---------------------------------------------------------------------------

/// One step of a parsed format: the literal text before a directive, and
/// the directive (letter 0: none, the text ends; '%': a literal '%').
struct Directive {
  uint32_t literalStart;
  uint32_t literalLength;
  Conversion conversion;
  char letter;
};

/// A checked format split into its steps once, so that printing it neither
/// scans nor parses. Kept beside the checked text in the cache.
struct ParsedFormat {
  std::vector<Directive> steps;
};

ParsedFormat parseFormat(const char* bytes, size_t length) {
  ParsedFormat parsed;
  const char* cursor = bytes;
  const char* const end = bytes + length;
  for (;;) {
    const char* run = cursor;
    while (cursor < end && *cursor != '%') ++cursor;
    Directive step{static_cast<uint32_t>(run - bytes), static_cast<uint32_t>(cursor - run), {}, 0};
    if (cursor < end) cursor = parseConversion(cursor + 1, end, step.conversion);
    // A directive cut off by the end (only in a format that was not checked)
    // prints nothing.
    if (cursor < end) step.letter = *cursor++;
    parsed.steps.push_back(step);
    if (cursor >= end || step.letter == 0) break;
  }
  return parsed;
}

/// Prints one directive with its arguments. False when no argument is left:
/// the checker cuts the format there, so a checked format never gets this
/// far.
bool printDirective(FormatOutput& output, const Conversion& conversion, char letter, ArgumentReader& reader);

/// A directive with '*': the parsed conversion is shared, so the values
/// go into a copy.
[[gnu::noinline]] bool printDirectiveWithStars(FormatOutput& output, const Conversion& parsedConversion,
                                                char letter, ArgumentReader& reader) {
  Conversion conversion = parsedConversion;
  takeStarArguments(conversion, reader);
  conversion.widthFromArgument = conversion.precisionFromArgument = false;
  conversion.strayStars = 0;
  return printDirective(output, conversion, letter, reader);
}

bool printDirective(FormatOutput& output, const Conversion& conversion, char letter, ArgumentReader& reader) {
  if (conversion.takesArguments()) return printDirectiveWithStars(output, conversion, letter, reader);
  if (reader.peek() == kKindEnd) return false;
  if (letter == 'U') {
    if (lookupKind(reader.peek()) == kKindQuantity && reader.peek(1) == kKindEnd) return false;
    printQuantity(output, conversion, reader);
    return true;
  }
  Argument argument;
  reader.take(argument);
  const char printed = accepts(letter, argument.kind) ? letter : naturalLetter(argument.kind);
  kConversions.printers[static_cast<int>(printed)](output, conversion, printed, argument);
  return true;
}

void printParsed(FormatOutput& output, const char* bytes, const ParsedFormat& parsed, ArgumentReader& reader) {
  for (const Directive& step : parsed.steps) {
    output.append(bytes + step.literalStart, step.literalLength);
    if (step.letter == 0) return;
    if (step.letter == '%') {
      output.append("%", 1);
    } else if (!printDirective(output, step.conversion, step.letter, reader)) {
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The checked-format cache
// ---------------------------------------------------------------------------

/// One cached check: the checked format and its parsed steps.
struct CheckedFormat {
  BaseString* text;           ///< null when the pair is not cached
  const ParsedFormat* parsed;
};

/// The process-wide table from (kind list address, format address) to the
/// checked format and its parsed steps (an address-keyed table, kept at
/// most half full, so a lookup is a hash and one or two probes). `lock`
/// guards the table: lookups take it shared, insertions exclusively.
/// Entries are never removed while the process runs.
class CheckFormatInternalizer final : public BaseObject {
 public:
  static constexpr char className[] = "CheckFormatInternalizer";

  LiteralString getClass() override { return LiteralString(className); }

  /// The cached check of the pair ({null, null} when there is none). Takes
  /// the read lock.
  CheckedFormat find(const uint8_t* kinds, const char* format) {
    lock.lock_shared();
    CheckedFormat found{nullptr, nullptr};
    if (const Check* check = table.find(PairKey{kinds, format}))
      found = CheckedFormat{check->checked, check->parsed.get()};
    lock.unlock_shared();
    return found;
  }

  /// Stores `checked` (retained) and its steps unless another thread stored
  /// a check of the pair meanwhile; returns whichever is stored. Takes the
  /// write lock.
  CheckedFormat insert(const uint8_t* kinds, const char* format, BaseString* checked,
                       std::unique_ptr<ParsedFormat> parsed) {
    lock.lock();
    const auto [check, inserted] = table.insert(PairKey{kinds, format}, Check{checked, std::move(parsed)});
    if (inserted) BaseObject::retain(checked);
    const CheckedFormat stored{check->checked, check->parsed.get()};
    lock.unlock();
    return stored;
  }

  ~CheckFormatInternalizer() override {
    // Every thread's recent checks name entries of this table: retire them.
    generation.fetch_add(1, std::memory_order_acq_rel);
    table.forEach([](Check& check) { BaseObject::release(check.checked); });
  }

  /// Changes whenever a table is destroyed (a module releasing its lazy
  /// slots), so that per-thread copies of its entries are never used again.
  static inline std::atomic<uint64_t> generation{1};

 private:
  struct PairKey {
    const uint8_t* kinds = nullptr;
    const char* format = nullptr;
    /// Both addresses mixed, then spread to the high bits.
    uint64_t mixed() const {
      return (baseAddressHash(format) ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(kinds))) *
             kBaseAddressHashFactor;
    }
    bool isFree() const { return kinds == nullptr && format == nullptr; }
    bool operator==(const PairKey& other) const { return kinds == other.kinds && format == other.format; }
  };
  struct Check {
    BaseString* checked = nullptr;  ///< owned
    std::unique_ptr<ParsedFormat> parsed;
  };
  static constexpr size_t kFirstCapacity = 64;

  BaseReadWriteSpinLock lock;
  BaseAddressTable<PairKey, Check> table{kFirstCapacity};
};

BaseObject* makeCheckFormatInternalizer() { return new CheckFormatInternalizer(); }  // owned by the slot

constinit LazySlot checkFormatSlot{nullptr, &makeCheckFormatInternalizer};

}  // namespace

// ---------------------------------------------------------------------------
// The two steps
// ---------------------------------------------------------------------------

namespace {

/// The checks a thread used last, by (kinds, format) hash: a call site that
/// runs again on the same thread finds its check here without the table's
/// lock. Entries stay valid while the table lives (it removes nothing), and
/// the table's generation tells when it has gone.
struct RecentCheck {
  const uint8_t* kinds = nullptr;
  const char* format = nullptr;
  uint64_t generation = 0;
  CheckedFormat checked{nullptr, nullptr};
};
constexpr size_t kRecentCheckCount = 8;
thread_local RecentCheck tlsRecentChecks[kRecentCheckCount];

RecentCheck& recentCheckSlot(const uint8_t* kinds, const char* format) {
  const uintptr_t mixed = reinterpret_cast<uintptr_t>(format) ^ (reinterpret_cast<uintptr_t>(kinds) >> 3);
  return tlsRecentChecks[(mixed ^ (mixed >> 7)) % kRecentCheckCount];
}

CheckedFormat checkFormatShared(const uint8_t* kinds, const char* format);

/// checkFormat with the parsed steps of the result, through this thread's
/// recent checks first.
CheckedFormat checkFormatParsed(const uint8_t* kinds, const char* format) {
  RecentCheck& recent = recentCheckSlot(kinds, format);
  const uint64_t generation = CheckFormatInternalizer::generation.load(std::memory_order_acquire);
  if (recent.kinds == kinds && recent.format == format && recent.generation == generation) return recent.checked;
  const CheckedFormat checked = checkFormatShared(kinds, format);
  if (checked.parsed) recent = RecentCheck{kinds, format, generation, checked};  // only cached checks
  return checked;
}

/// checkFormat with the parsed steps of the result, from the shared table.
CheckedFormat checkFormatShared(const uint8_t* kinds, const char* format) {
  CheckFormatInternalizer* cache = lazySlotInstance<CheckFormatInternalizer>(checkFormatSlot);
  // Without the cache the format is used unchecked, as its literal string;
  // the printer still reads every argument by its kind.
  if (!cache) return CheckedFormat{BaseString::stringWithLiteral(format), nullptr};
  const CheckedFormat found = cache->find(kinds, format);
  if (found.text) return found;

  BaseAutoreleasePool pool;
  const std::string text = checkedText(kinds, format);
  BaseString* checked = text == format ? BaseString::stringWithLiteral(format)
                                       : BaseString::stringWithBytes(text.data(), static_cast<int64_t>(text.size()));
  auto parsed = std::make_unique<ParsedFormat>(parseFormat(text.data(), text.size()));
  return cache->insert(kinds, format, checked, std::move(parsed));
}

/// Prints a check: by its parsed steps when it has them, else parsing it now.
void printChecked(FormatOutput& output, const BaseString* text, const ParsedFormat* parsed, ArgumentReader& reader) {
  const std::string_view bytes = BaseString::view(text);
  if (parsed) {
    printParsed(output, bytes.data(), *parsed, reader);
  } else {
    printParsed(output, bytes.data(), parseFormat(bytes.data(), bytes.size()), reader);
  }
}

}  // namespace

std::size_t Core::appendDoubleConversion(BaseMutableString* output, std::string_view text, double value) {
  if (text.size() < 2 || text[0] != '%') return 0;
  const char* const end = text.data() + text.size();
  Conversion conversion;
  const char* cursor = text.data() + 1;
  while (cursor < end && kFlags.has(*cursor)) conversion.addFlag(*cursor++);
  cursor = readTwoDigits(cursor, end, &conversion.width);
  if (cursor < end && *cursor == '.') {
    conversion.hasPrecision = true;
    cursor = readTwoDigits(cursor + 1, end, &conversion.precision);
  }
  if (cursor == end || !std::memchr("fFeEaAgG", *cursor, 8)) return 0;
  const char letter = *cursor++;
  FormatOutput out(output);
  Argument argument{};
  argument.kind = kKindDouble;
  argument.real = value;
  if (letter == 'a' || letter == 'A') {
    if (std::isfinite(value)) {
      char printfConversion[32];
      conversion.write(printfConversion, "", letter);
      appendPrinted(out, printfConversion, value);
    } else {
      char spelt[8];
      const size_t length = spellNonFinite(spelt, std::isnan(value), std::signbit(value), conversion, letter);
      if (letter == 'A') uppercase(spelt, spelt + length);
      appendAligned(out, conversion, spelt, length);
    }
  } else if (letter == 'F') {
    // As 'f', with "INF" and "NAN" in capitals (the digits have no letters).
    const uint64_t before = BaseString::length(output);
    printReal(out, conversion, 'f', argument);
    char* printed = BaseMutableString::setLength(output, BaseString::length(output));
    uppercase(printed + before, printed + BaseString::length(output));
  } else {
    printReal(out, conversion, letter, argument);
  }
  return static_cast<std::size_t>(cursor - text.data());
}

BaseString* Core::checkFormat(const uint8_t* kinds, const char* format) {
  return checkFormatParsed(kinds, format).text;
}

void Core::formatInto(BaseMutableString* output, const uint8_t* kinds, const BaseString* checkedFormat,
                      va_list arguments) {
  ArgumentReader reader(kinds, arguments);
  FormatOutput sink(output);
  printChecked(sink, checkedFormat, nullptr, reader);
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

BaseString* Core::stringWithFormatList(const uint8_t* kinds, const char* format, va_list arguments) {
  const CheckedFormat checked = checkFormatParsed(kinds, format);
  ArgumentReader reader(kinds, arguments);
  FormatOutput sink;
  printChecked(sink, checked.text, checked.parsed, reader);
  return sink.result();
}

void Core::appendFormatList(BaseMutableString* output, const uint8_t* kinds, const char* format, va_list arguments) {
  const CheckedFormat checked = checkFormatParsed(kinds, format);
  ArgumentReader reader(kinds, arguments);
  FormatOutput sink(output);
  printChecked(sink, checked.text, checked.parsed, reader);
}

namespace Core::base_detail {

BaseString* stringWithFormatCall(const uint8_t* kinds, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  BaseString* result = stringWithFormatList(kinds, format, arguments);
  va_end(arguments);
  return result;
}

void appendFormatCall(BaseMutableString* output, const uint8_t* kinds, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  appendFormatList(output, kinds, format, arguments);
  va_end(arguments);
}

void setFormatCall(BaseMutableString* output, const uint8_t* kinds, const char* format, ...) {
  BaseMutableString::setLength(output, 0);
  va_list arguments;
  va_start(arguments, format);
  appendFormatList(output, kinds, format, arguments);
  va_end(arguments);
}

}  // namespace Core::base_detail
