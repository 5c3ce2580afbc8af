// JSONParser: reads JSON text into objects, and the table of object
// references that extended JSON may carry.
//
// JSONParser::Parser reads one value from a position of a BaseString and
// builds BaseDictionary for objects, BaseArray for arrays, BaseString for
// strings, BaseNumber for numbers and booleans and the shared BaseNull for
// null. Strict mode reads plain JSON. Extended mode also reads // and /* */
// comments, single-quoted strings, bare identifier keys, trailing commas,
// NaN, Infinity and -Infinity, numbers with a unit suffix (1.5_km, through
// Values/BaseUnits.h) and the in-process references that the encoder writes
// with EncodeByReference. The text forms themselves are BaseEncoding.h's.
//
// Neither mode checks what follows the value (scanValue stops after it);
// scanDocument is the form that requires the rest of the text to be space.
// Strings are copied byte for byte, control bytes and bad UTF-8 included,
// as Core repairs bad UTF-8 where it decodes text rather than rejecting it.
// A key that repeats from object to object of one text may be one (immutable)
// string object in all of them.
//
// Threading: a parser belongs to one thread at a time; any number of
// parsers may run at once. The reference table has its own lock.
#pragma once

#include <cstdint>

#include "Core/Utility/Object/BaseObject.h"

class BaseString;

namespace JSONParser {

/// How deeply arrays and dictionaries may nest. The one past it fails as a
/// value that cannot be read does ("unexpected end of array" or "... of
/// dictionary"), so that no text can exhaust the stack.
inline constexpr uint32_t kMaximumDepth = 512;

/// One reader over one text. Construct with `new` (owned) or
/// `new(AUTORELEASE)`; a thread using it has an open BaseAutoreleasePool.
///
/// Example:
///   JSONParser::Parser* parser = new (Core::AUTORELEASE) JSONParser::Parser(text, false, 0);
///   BaseObject* value = nullptr;
///   if (parser->scanDocument(&value)) use(BaseDictionary::objectForKey(asDictionary(value), ...));
class Parser : public BaseObject {
 public:
  static constexpr char className[] = "JSONParser::Parser";

  /// Reads `text` (retained; null reads as empty text) from byte
  /// `startPosition`, in extended mode when `extended`.
  Parser(BaseString* text, bool extended, uint64_t startPosition);

  /// @name Scanning
  /// Each step reads at `position`. On success it stores the value in
  /// `*result` (autoreleased: retain it to keep it past the pool) and leaves
  /// `position` just after the value. On failure it returns false, leaves
  /// `*result` unchanged and restores `position` to where it started
  /// (scanValue and scanNumber: to after the space they skipped); what was
  /// built is left to the pool. Errors are logged at Error level under the
  /// step's name ("JSONParser::Parser::scanArray" ...), once per level a
  /// nested failure passes that has a message.
  /// @{
  /// One value of any kind, after space (and comments, when extended). The
  /// words null, true and false are read by their bytes alone: "trueX"
  /// gives true and stops before X.
  bool scanValue(BaseObject** result);
  /// A value with nothing but space (and comments, when extended) after it
  /// up to the end of the text; position then at the end.
  bool scanDocument(BaseObject** result);
  /// "{" key ":" value, ... "}". Keys are strings (extended: also runs of
  /// ASCII letters, digits and '_'); a repeated key keeps its first key
  /// object and takes the last value.
  bool scanDictionary(BaseObject** result);
  /// "[" value, ... "]" at `position` (no space skipped before the "[").
  bool scanArray(BaseObject** result);
  /// A string in double quotes (extended: or single quotes) with the JSON
  /// escapes; "\u" takes exactly four hexadecimal digits, a surrogate pair
  /// of two "\u" escapes gives its one code point, and a lone surrogate
  /// gives U+FFFD; extended also "\'" and "\U" with eight digits.
  bool scanStringConstant(BaseObject** result);
  /// A number: "-" or a digit first; an Integer (shared) when it has no
  /// fraction or exponent and fits 64 bits, else a Double; extended: a unit
  /// suffix on a Double ("1.5_km" is 1500 with quantity Distance).
  /// Independent of the process locale.
  bool scanNumber(BaseObject** result);
  /// @}

  [[nodiscard]] uint64_t getPosition() const { return position; }
  void setPosition(uint64_t newPosition) { position = newPosition; }
  [[nodiscard]] bool isExtended() const { return extended; }
  /// The text read (borrowed).
  [[nodiscard]] BaseString* getText() const { return text; }

  /// "JSONParser::Parser".
  LiteralString getClass() override;
  ~Parser() override;

 private:
  /// Skips space (and comments, when extended); compact text, which has
  /// none between its tokens, costs one test.
  void skipSpace() {
    if (position < length && static_cast<unsigned char>(bytes[position]) > ' ' && bytes[position] != '/') return;
    skipSpaceAndComments();
  }
  void skipSpaceAndComments();
  bool atEnd() const { return position >= length; }
  /// The byte at `position`; 0 at the end.
  char peek() const { return position < length ? bytes[position] : '\0'; }
  bool scanWord(const char* word, uint64_t wordLength);
  /// @name The scanners' bodies
  /// The same steps, each giving its value as an owned reference: a
  /// collection takes over the references of its items, so nothing read
  /// inside a document passes through the pool. All but readValue and
  /// readBareKey begin at `position` itself: the space before the value is
  /// skipped by whoever calls them, once.
  /// @{
  bool readValue(BaseObject** result);
  bool readDictionary(BaseObject** result);
  bool readArray(BaseObject** result);
  bool readString(BaseObject** result, bool isKey);
  bool readStringValue(BaseObject** result) { return readString(result, false); }
  bool readNumber(BaseObject** result);
  bool readBareKey(BaseObject** result);
  bool readEscapedString(uint64_t start, uint64_t closing, char quote, BaseObject** result);
  bool readUnitSuffix(double value, BaseObject** result);
  /// @}
  /// One of the bodies, its value handed to the innermost pool on success.
  bool scanHandingToPool(bool (Parser::*read)(BaseObject**), BaseObject** result);
  /// The same after space; a failure restores the position from before it.
  bool scanAfterSpace(bool (Parser::*read)(BaseObject**), BaseObject** result);
  /// After an item: space, and a ',' with the space after it (true), or
  /// only the space (false).
  bool scanItemSeparator();
  /// Pushes an owned value onto the stack of items.
  void pushItem(BaseObject* item) {
    if (itemCount == itemCapacity) growItems(item);
    items[itemCount++] = item;
  }
  /// Makes room for one more item; when there is none to be had, releases
  /// `item` and throws std::bad_alloc.
  void growItems(BaseObject* item);
  /// Releases the items from `firstItem` up and takes them off the stack.
  void dropItems(uint64_t firstItem);
  /// The key string of these bytes (owned): the one this parser made before
  /// for the same bytes when the key cache still holds it.
  BaseString* sharedKey(const char* keyBytes, uint64_t keyLength);

  BaseString* text = nullptr;  ///< owned
  uint64_t position = 0;
  bool extended = false;
  const char* bytes = nullptr;  ///< text's bytes, NUL after them
  uint64_t length = 0;
  uint32_t depth = 0;  ///< arrays and dictionaries open around `position`
  /// Values of the collections being read, outermost first, each owned:
  /// each collection is made once its items are known, at its final size,
  /// and takes them over.
  BaseObject** items = nullptr;
  uint64_t itemCount = 0;
  uint64_t itemCapacity = 0;
  /// Dictionaries begun so far.
  uint64_t dictionaryCount = 0;
  /// Keys without escapes of up to kMaximumSharedKeyLength bytes, each held
  /// (owned) in the first free slot of the kKeyProbeCount slots from the one
  /// its bytes hash to, or in that one when all are taken; made on the first
  /// key of the second dictionary. Slots are replaced but never emptied, so
  /// a key is looked for up to the first empty slot.
  static constexpr uint32_t kKeyCacheSize = 128;
  static constexpr uint32_t kKeyProbeCount = 8;
  static constexpr uint64_t kMaximumSharedKeyLength = 64;
  BaseString** keyCache = nullptr;
  /// Decoded bytes of a string with escapes.
  char* scratch = nullptr;
  uint64_t scratchCapacity = 0;
};

}  // namespace JSONParser

namespace Core {

/// @name References in extended JSON
/// The encoder writes an object under EncodeByReference as the text ESC
/// "OBJ(0x...)" and hands one reference to whoever reads it back. These
/// functions keep the process-wide account of such references, so that the
/// reader resolves only addresses the encoder issued and has not yet seen
/// resolved: a forged, repeated or stale address stays a plain string.
/// Any thread may call them; the table has its own lock.
/// @{
/// Retains `object` for one reference text and enters it in the table.
void enterEncodedReference(BaseObject* object);
/// The object at `address` when the table holds an outstanding reference to
/// it: that reference (owned) now belongs to the caller and leaves the
/// table. Null, changing nothing, for any other address.
[[nodiscard]] BaseObject* takeEncodedReference(const void* address);
/// @}

}  // namespace Core
