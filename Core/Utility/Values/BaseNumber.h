// BaseNumber: the boxed scalar of the object model, and its mutable variant.
//
// A number holds a signed 64-bit integer, a boolean, a double or a
// single-precision float, optionally tagged with a physical quantity (the
// value is then in the quantity's base unit). Dictionaries and arrays hold
// every numeric value as a BaseNumber. Integer and boolean numbers without a
// quantity are shared process-wide by BaseNumber::Internalizer, so equal
// small values cost one object; doubles and floats are never shared.
//
// Also here: the typed access helpers of the object model (asNumber,
// boolValueOf, doubleValueOf, stringValueOf) that the collections' typed
// getters use.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "Core/Utility/Object/BaseObject.h"

class BaseTextWriter;

class BaseString;

/// What the 8 value bytes of a number hold.
enum class NumberKind : uint32_t {
  Integer = 0,  ///< signed 64-bit integer, all 8 bytes
  Boolean = 1,  ///< first byte 0 or 1, the other bytes 0
  Double = 2,   ///< IEEE double, all 8 bytes
  Float = 3,    ///< IEEE single in the first 4 bytes, the other bytes 0
};

/// The three fields of a number as a plain record: numbers are made from it,
/// and it is the key of the shared-number table (value bits and kind).
struct NumberValue {
  uint64_t value = 0;  ///< the raw 8 bytes; read them through the kind
  NumberKind kind = NumberKind::Integer;
  uint8_t quantity = 0;  ///< physical quantity index; 0 is "Scalar" (none)

  [[nodiscard]] static NumberValue ofInteger(int64_t integer) {
    return NumberValue{static_cast<uint64_t>(integer), NumberKind::Integer, 0};
  }
  [[nodiscard]] static NumberValue ofBoolean(bool flag) { return NumberValue{flag ? 1u : 0u, NumberKind::Boolean, 0}; }
  [[nodiscard]] static NumberValue ofDouble(double real, uint8_t quantity = 0) {
    NumberValue record{0, NumberKind::Double, quantity};
    std::memcpy(&record.value, &real, sizeof real);
    return record;
  }
  [[nodiscard]] static NumberValue ofFloat(float real, uint8_t quantity = 0) {
    NumberValue record{0, NumberKind::Float, quantity};
    std::memcpy(&record.value, &real, sizeof real);  // the first 4 bytes
    return record;
  }

  /// The stored value read as each representation (no conversion: the
  /// caller reads the one that the kind names).
  [[nodiscard]] int64_t integerBits() const { return static_cast<int64_t>(value); }
  [[nodiscard]] bool booleanByte() const {
    uint8_t first = 0;
    std::memcpy(&first, &value, 1);
    return first != 0;
  }
  [[nodiscard]] double doubleBits() const {
    double real = 0;
    std::memcpy(&real, &value, sizeof real);
    return real;
  }
  [[nodiscard]] float floatBits() const {
    float real = 0;
    std::memcpy(&real, &value, sizeof real);
    return real;
  }
};

namespace Core {

/// The text of a double value, in numbers and dates alike.
inline constexpr char kDoubleValueFormat[] = "%.15g";

/// The hash of numbers and dates: the low 32 bits of a 64-bit pattern XOR
/// its high 32 bits.
[[nodiscard]] constexpr uint32_t hashOfBits(uint64_t bits) {
  return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
}

}  // namespace Core

/// An immutable number. Numbers never change after creation and may be read
/// from any thread.
class BaseNumber : public BaseObject {
 public:
  static constexpr char className[] = "BaseNumber";

  /// The process-wide table of shared integer and boolean numbers (defined
  /// in BaseNumber.cpp). It points to its numbers without owning them and
  /// forgets each one when it is destroyed.
  class Internalizer;

  /// @name Making numbers
  /// Every number of the system is made by these factories.
  /// @{
  /// An autoreleased number with the record's value, kind and quantity.
  /// Integer and boolean records without a quantity give the shared number
  /// of that value while one is alive (a shared number whose last reference
  /// is being released on another thread is never handed out: a fresh one
  /// replaces it). Other records give a new number. Any thread may call it;
  /// the shared-number table is guarded by its own spin lock.
  [[nodiscard]] static BaseNumber* numberWithValue(const NumberValue& record);
  /// The same number as numberWithValue(record), but owned: the caller
  /// releases it. A Double or Float record is made without the pool.
  [[nodiscard]] static BaseNumber* newNumberWithValue(const NumberValue& record);
  /// An autoreleased (shared) Integer number.
  [[nodiscard]] static BaseNumber* numberWithValue(int64_t integer) {
    return numberWithValue(NumberValue::ofInteger(integer));
  }
  /// An autoreleased Integer number from any other integer type (an
  /// unsigned value above INT64_MAX keeps its bits and reads as negative).
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t>)
  [[nodiscard]] static BaseNumber* numberWithValue(T integer) {
    return numberWithValue(NumberValue::ofInteger(static_cast<int64_t>(integer)));
  }
  /// An autoreleased (shared) Boolean number.
  [[nodiscard]] static BaseNumber* numberWithValue(bool flag) { return numberWithValue(NumberValue::ofBoolean(flag)); }
  /// An autoreleased Double number in the base unit of `quantity`.
  [[nodiscard]] static BaseNumber* numberWithValue(double real, uint8_t quantity = 0) {
    return numberWithValue(NumberValue::ofDouble(real, quantity));
  }
  /// @}

  /// @name Reading
  /// @{
  [[nodiscard]] NumberValue getValue() const { return NumberValue{value, kind, quantity}; }
  [[nodiscard]] NumberKind getKind() const { return kind; }
  [[nodiscard]] uint8_t getQuantity() const { return quantity; }
  /// Boolean: the stored byte; Double, Float: value != 0 (NaN gives true);
  /// Integer: value != 0.
  [[nodiscard]] bool boolValue() const;
  /// Boolean: 0.0 or 1.0; Float widened; Integer converted (to the nearest
  /// double).
  [[nodiscard]] double doubleValue() const;
  /// Boolean: 0 or 1; Double, Float: truncated toward zero, saturated at the
  /// ends of the 64-bit range, NaN gives 0; Integer: the value.
  [[nodiscard]] int64_t int64Value() const;
  /// Boolean: 0 or 1; Double, Float: truncated toward zero, saturated at the
  /// ends of the 32-bit range, NaN gives 0; Integer: its low 32 bits.
  [[nodiscard]] int32_t intValue() const;
  /// The plain value text: Integer "%d" of all 64 bits, Double "%.15g",
  /// Float "%.7g" (widened), Boolean "true" or "false". The encode formats
  /// build on it (adding their wrapping, quantity suffix and spellings of
  /// non-finite values); the quantity is not part of it. Valid until the
  /// current pool closes (autoreleased, or the shared literal string).
  [[nodiscard]] BaseString* valueText() const;
  /// True, with the value, for a Double without quantity: a number whose
  /// JSON text is just the double's.
  [[nodiscard]] bool isPlainDouble(double* real) const {
    if (kind != NumberKind::Double || quantity != 0) return false;
    *real = getValue().doubleBits();
    return true;
  }
  /// Appends the text of textForFormat, without annotation, to `writer`.
  /// A plain double in JSON, the most common value of a record of
  /// measurements, is written in line (the body is in
  /// Encoding/BaseEncodingValues.h, with the writer).
  inline void writeText(BaseTextWriter& writer, BaseEncodeFormat format) const;
  /// @}

  /// @name Virtual operations (BaseObject's order)
  /// @{
  /// Value equality with any BaseNumber or BaseMutableNumber (exact class):
  /// quantities must agree when both are non-zero; same kinds compare
  /// exactly (IEEE for floating point: NaN is unequal to everything, +0
  /// equals -0); a double against a float is rounded to single precision
  /// first; any other pair compares as doubles (a boolean as 0 or 1).
  bool isEqual(BaseObject* otherObject) override;
  /// Against another number: the larger non-zero quantity index sorts last,
  /// then the values (same kind exactly, mixed kinds as doubles; a NaN
  /// compares as the same as anything). Any other object: BaseObject's
  /// ordering by class name.
  BaseComparisonResult compare(BaseObject* other) override;
  /// hashOfBits of the value bytes: 1 for the integer 1, 0x3FF00000 for the
  /// double 1.0.
  uint32_t hash() override;
  /// "BaseNumber", for the mutable variant too.
  LiteralString getClass() override;
  /// This number itself, retained and autoreleased.
  BaseObject* copy(uint32_t mode) override;
  /// The number's text in an encode format, annotated as the format asks;
  /// autoreleased, null for codes 6 and 7. From the value text:
  ///   JSON         non-finite values as 9e9999, -9e9999, null (Infinity,
  ///                -Infinity, NaN with EncodeExtended)
  ///   quantity     description "12.5 m"; extended JSON and source "12.5_m";
  ///                the other formats drop the unit
  ///   plist        <integer>5</integer>, <true />, <real>12.5</real>
  ///   source       NBR(12.5), with as many digits as read back exactly
  BaseString* textForFormat(BaseEncodeFormat format) override;
  bool isMutable() override;
  /// This number (not retained).
  BaseObject* immutableCopy() override;
  /// A new autoreleased BaseMutableNumber with the same value, kind and
  /// quantity.
  BaseObject* mutableCopy() override;
  /// Shared numbers leave the shared-number table here.
  ~BaseNumber() override;
  /// @}

 private:
  friend class BaseDictionary;
  /// A store of a double into a collection that is the only holder of its
  /// present Double number (exact class BaseNumber, retain count 1) may reuse
  /// that object: nobody else can see the change, and no number is made and
  /// freed per store. Returns whether `object` took the new value. The
  /// caller holds whatever lock guards the collection.
  static bool reuseIfSoleDouble(BaseObject* object, double real, uint8_t quantity);

 protected:
  /// Numbers are made by numberWithValue (or `new BaseMutableNumber`). A
  /// boolean record keeps only its first byte's truth and a float record
  /// only its first 4 bytes, so equal values have equal bits and hashes.
  explicit BaseNumber(const NumberValue& record);

  /// The kind a mutable number gives itself before it is destroyed: outside
  /// NumberKind, so that the shared-number removal is skipped.
  static constexpr NumberKind kRetiredKind = static_cast<NumberKind>(4);

  uint64_t value = 0;
  NumberKind kind = NumberKind::Integer;
  uint8_t quantity = 0;

 private:
  void writeTextOfAnyNumber(BaseTextWriter& writer, BaseEncodeFormat format) const;
  /// Integer and boolean records without a quantity.
  static bool isShareable(const NumberValue& record);
};

/// The mutable variant. It is never shared, whatever its kind.
class BaseMutableNumber : public BaseNumber {
 public:
  /// `new BaseMutableNumber(record)` gives one owned reference;
  /// `new(AUTORELEASE) BaseMutableNumber(record)` an autoreleased one.
  explicit BaseMutableNumber(const NumberValue& record) : BaseNumber(record) {}

  /// A new autoreleased BaseMutableNumber with the same value and kind and
  /// quantity 0.
  BaseObject* copy(uint32_t mode) override;
  bool isMutable() override;
  /// numberWithValue of its value, kind and quantity (autoreleased; the
  /// shared number for an integer or boolean without a quantity).
  BaseObject* immutableCopy() override;
  ~BaseMutableNumber() override;
};

namespace Core {

/// @name Typed access of the object model
/// @{
/// The object itself when its dynamic class is exactly BaseNumber or
/// BaseMutableNumber (subclasses do not match), else null.
[[nodiscard]] BaseNumber* asNumber(BaseObject* object);
/// The number's boolValue when asNumber succeeds, else `defaultValue`;
/// strings are not converted.
[[nodiscard]] bool boolValueOf(BaseObject* object, bool defaultValue);
/// A number's doubleValue (its quantity is not consulted); a string's
/// BaseString::doubleValue with `quantity` (the default when the text is
/// not a number, or names a unit of another non-zero quantity); anything
/// else, null included, gives `defaultValue`.
[[nodiscard]] double doubleValueOf(BaseObject* object, double defaultValue, uint8_t quantity);
/// A string itself; a number's plain value text (valueText: no quantity);
/// anything else, null included, gives `defaultValue`. Not retained.
[[nodiscard]] BaseString* stringValueOf(BaseObject* object, BaseString* defaultValue);
/// @}

}  // namespace Core
