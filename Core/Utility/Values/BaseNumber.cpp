// BaseNumber: value storage, conversions, equality and ordering across kinds,
// and the process-wide table of shared integer and boolean numbers.
//
// The shared-number table (BaseNumber::Internalizer) lives in a lazy slot and
// is guarded by a spin lock; it points to its numbers without owning
// them. The contract of every operation is in BaseNumber.h.
#include "Core/Utility/Values/BaseNumber.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseLocks.h"
#include "Core/Utility/Text/BaseString.h"

using Core::AUTORELEASE;
using Core::asNumber;
using Core::asString;
using Core::hasClass;
using Core::hashOfBits;
using Core::kBaseOrderedAscending;
using Core::kBaseOrderedDescending;
using Core::kBaseOrderedSame;
using Core::kDoubleValueFormat;
using Core::lazySlotInstance;
using Core::stringWithFormat;

// ---------------------------------------------------------------------------
// The shared-number table
// ---------------------------------------------------------------------------

// Maps (value bits, kind) to the one live shared number of that value. The
// map holds no references: a number enters it when numberWithValue makes it
// and leaves it from its own destructor. Between the last release and that
// removal the entry points to a number whose count is 0; lookups refuse it
// (tryRetainAutorelease, allowed on every number before the map lists it)
// and replace the entry, and the dying number then removes the entry only if
// it still points to itself, so a number is never revived and a fresh one is
// never forgotten.
//
// Every integer a reader decodes is looked up here, so the map is one flat
// array of slots probed linearly from the key's home slot: a lookup reads one
// or two neighbouring cache lines instead of chasing a node per entry. The
// home slot is the key's hash spread over the table by a multiplicative
// step, since the hash of a small integer is the integer itself. The table
// doubles when it is half full and halves when it is an eighth full; a
// removal shifts the following entries of its run back, so no marker of a
// removed entry is left for later probes to walk.
//
// Every lookup, insertion and removal takes the spin lock exclusively.
// Nothing inside the lock releases an object, so a destructor never runs
// (and never re-enters the lock) while it is held.
class BaseNumber::Internalizer : public BaseObject {
 public:
  Internalizer() : slots(new Slot[kSmallestTable]()), mask(kSmallestTable - 1) {}

  /// The shared number for a shareable record, autoreleased.
  BaseNumber* sharedNumber(const NumberValue& record);
  /// Removes the entry of a dying shared number if it still points to it.
  void forget(const BaseNumber* number);

 private:
  static constexpr std::size_t kSmallestTable = 64;  ///< slots; always a power of two

  /// A slot is free when its number is null.
  struct Slot {
    uint64_t value;
    BaseNumber* number;
    NumberKind kind;
  };

  std::size_t homeOf(uint64_t value) const {
    return static_cast<std::size_t>((hashOfBits(value) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  /// The slot holding the key, or the free slot where it would go.
  Slot& slotFor(uint64_t value, NumberKind kind) const;
  /// Moves every entry into a table of `capacity` slots (a power of two
  /// above twice the entries); false, the table unchanged, if it cannot be
  /// allocated and `mayFail`.
  bool resize(std::size_t capacity, bool mayFail);
  /// Empties the slot at `index` and shifts back the entries after it whose
  /// probe passed through it.
  void removeAt(std::size_t index);
  /// A new autoreleased number for a slot, marked for the lookups that
  /// retain it through the slot (BaseObject::allowTryRetain).
  static BaseNumber* listedNumber(const NumberValue& record);

  BaseReadWriteSpinLock lock;  ///< taken exclusively by every lookup, insertion and removal
  std::unique_ptr<Slot[]> slots;
  std::size_t mask;       ///< slots - 1
  std::size_t used = 0;   ///< slots holding an entry
};

namespace {

BaseObject* makeInternalizer() {
  return new BaseNumber::Internalizer();  // owned by the slot for the process
}
constinit LazySlot internalizerSlot{nullptr, &makeInternalizer};

}  // namespace

BaseNumber::Internalizer::Slot& BaseNumber::Internalizer::slotFor(uint64_t value, NumberKind kind) const {
  for (std::size_t index = homeOf(value);; index = (index + 1) & mask) {
    Slot& slot = slots[index];
    if (!slot.number || (slot.value == value && slot.kind == kind)) return slot;
  }
}

bool BaseNumber::Internalizer::resize(std::size_t capacity, bool mayFail) {
  std::unique_ptr<Slot[]> fresh(mayFail ? new (std::nothrow) Slot[capacity]() : new Slot[capacity]());
  if (!fresh) return false;
  std::unique_ptr<Slot[]> old = std::exchange(slots, std::move(fresh));
  const std::size_t oldCapacity = mask + 1;
  mask = capacity - 1;
  for (std::size_t index = 0; index < oldCapacity; ++index)
    if (old[index].number) slotFor(old[index].value, old[index].kind) = old[index];
  return true;
}

void BaseNumber::Internalizer::removeAt(std::size_t index) {
  std::size_t hole = index;
  for (std::size_t next = (hole + 1) & mask; slots[next].number; next = (next + 1) & mask) {
    // The entry may fill the hole when the hole lies on its probe, i.e.
    // cyclically in [home, next).
    const std::size_t home = homeOf(slots[next].value);
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots[hole] = slots[next];
      hole = next;
    }
  }
  slots[hole] = Slot{};
  --used;
}

BaseNumber* BaseNumber::Internalizer::listedNumber(const NumberValue& record) {
  BaseNumber* number = new (AUTORELEASE) BaseNumber(record);
  BaseObject::allowTryRetain(number);
  return number;
}

BaseNumber* BaseNumber::Internalizer::sharedNumber(const NumberValue& record) {
  std::lock_guard<BaseReadWriteSpinLock> hold(lock);
  Slot* slot = &slotFor(record.value, record.kind);
  if (slot->number) {
    if (BaseNumber* alive = BaseObject::tryRetainAutorelease(slot->number)) return alive;
    slot->number = listedNumber(record);  // replaces the dying one
    return slot->number;
  }
  if ((used + 1) * 2 > mask + 1) {
    resize((mask + 1) * 2, false);
    slot = &slotFor(record.value, record.kind);
  }
  BaseNumber* fresh = listedNumber(record);
  *slot = Slot{record.value, fresh, record.kind};
  ++used;
  return fresh;
}

void BaseNumber::Internalizer::forget(const BaseNumber* number) {
  std::lock_guard<BaseReadWriteSpinLock> hold(lock);
  Slot& slot = slotFor(number->value, number->kind);
  if (slot.number != number) return;
  removeAt(static_cast<std::size_t>(&slot - slots.get()));
  // Shrinking is only an economy: a table that cannot be allocated keeps the
  // larger one.
  if (mask + 1 > kSmallestTable && used * 8 < mask + 1) resize((mask + 1) / 2, true);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace {

constexpr char kTrueText[] = "true";
constexpr char kFalseText[] = "false";
constexpr char kFloatValueFormat[] = "%.7g";

// Equal values must have equal bits (the table key and the hash read all 8
// bytes), so a boolean keeps only its truth and a float only its 4 bytes.
uint64_t normalizedBits(const NumberValue& record) {
  switch (record.kind) {
    case NumberKind::Boolean:
      return record.booleanByte() ? 1u : 0u;
    case NumberKind::Float:
      return NumberValue::ofFloat(record.floatBits()).value;
    default:
      return record.value;
  }
}

double asDouble(const NumberValue& number) {
  switch (number.kind) {
    case NumberKind::Boolean:
      return number.booleanByte() ? 1.0 : 0.0;
    case NumberKind::Double:
      return number.doubleBits();
    case NumberKind::Float:
      return static_cast<double>(number.floatBits());
    default:
      return static_cast<double>(number.integerBits());
  }
}

// Rounds to single precision as IEEE does (to nearest, ties to even), also
// for finite doubles beyond the float range, whose C++ conversion is
// undefined. FLT_MAX has an odd mantissa, so the halfway value goes to
// infinity.
float roundToSingle(double real) {
  const double magnitude = std::fabs(real);
  if (!(magnitude > FLT_MAX) || std::isinf(real)) return static_cast<float>(real);
  constexpr double kHalfwayToOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  const float rounded = magnitude < kHalfwayToOverflow ? FLT_MAX : std::numeric_limits<float>::infinity();
  return std::signbit(real) ? -rounded : rounded;
}

// Truncation toward zero, saturated, NaN to 0: the C++ conversion of an
// out-of-range value is undefined.
int64_t truncateToInt64(double real) {
  if (std::isnan(real)) return 0;
  if (real >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (real < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(real);
}

int32_t truncateToInt32(double real) {
  if (std::isnan(real)) return 0;
  if (real >= 0x1p31) return std::numeric_limits<int32_t>::max();
  if (real <= -0x1p31 - 1.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(real);
}

template <class T>
BaseComparisonResult orderOf(T left, T right) {
  if (left > right) return kBaseOrderedDescending;
  if (right > left) return kBaseOrderedAscending;
  return kBaseOrderedSame;  // equal, or unordered (NaN)
}

bool isFloating(NumberKind kind) {
  return kind == NumberKind::Double || kind == NumberKind::Float;
}

bool valuesEqual(const NumberValue& left, const NumberValue& right) {
  const NumberKind a = left.kind;
  const NumberKind b = right.kind;
  if (a == b) {
    switch (a) {
      case NumberKind::Integer:
        return left.value == right.value;
      case NumberKind::Boolean:
        return left.booleanByte() == right.booleanByte();
      case NumberKind::Double:
        return left.doubleBits() == right.doubleBits();
      case NumberKind::Float:
        return left.floatBits() == right.floatBits();
      default:
        break;
    }
  }
  if (a == NumberKind::Double && b == NumberKind::Float) return roundToSingle(left.doubleBits()) == right.floatBits();
  if (a == NumberKind::Float && b == NumberKind::Double) return left.floatBits() == roundToSingle(right.doubleBits());
  return asDouble(left) == asDouble(right);
}

BaseComparisonResult valuesOrder(const NumberValue& left, const NumberValue& right) {
  if (left.kind == right.kind) {
    switch (left.kind) {
      case NumberKind::Integer:
        return orderOf(left.integerBits(), right.integerBits());
      case NumberKind::Boolean:
        return orderOf<unsigned>(left.booleanByte(), right.booleanByte());
      default:
        if (isFloating(left.kind)) return orderOf(asDouble(left), asDouble(right));
        break;
    }
  }
  return orderOf(asDouble(left), asDouble(right));
}

}  // namespace

// ---------------------------------------------------------------------------
// Making numbers
// ---------------------------------------------------------------------------

BaseNumber::BaseNumber(const NumberValue& record)
    : value(normalizedBits(record)), kind(record.kind), quantity(record.quantity) {}

// Shared numbers never carry a quantity: an integer or boolean with one is
// made on its own, so the shared number of a value stays plain.
bool BaseNumber::isShareable(const NumberValue& record) {
  return (record.kind == NumberKind::Integer || record.kind == NumberKind::Boolean) && record.quantity == 0;
}

BaseNumber* BaseNumber::numberWithValue(const NumberValue& record) {
  if (!isShareable(record)) return new (AUTORELEASE) BaseNumber(record);
  NumberValue key = record;
  key.value = normalizedBits(record);
  return lazySlotInstance<Internalizer>(internalizerSlot)->sharedNumber(key);
}

BaseNumber* BaseNumber::newNumberWithValue(const NumberValue& record) {
  if (!isShareable(record)) return new BaseNumber(record);
  return BaseObject::retain(numberWithValue(record));
}

bool BaseNumber::reuseIfSoleDouble(BaseObject* object, double real, uint8_t quantity) {
  if (!object || typeid(*object) != typeid(BaseNumber) || BaseObject::retainCountOf(object) != 1) return false;
  auto* number = static_cast<BaseNumber*>(object);
  if (number->kind != NumberKind::Double) return false;  // doubles are never shared
  std::memcpy(&number->value, &real, sizeof real);
  number->quantity = quantity;
  return true;
}

BaseNumber::~BaseNumber() {
  if (!isShareable(getValue())) return;
  // Only an existing table can list this number; it is never made here.
  if (BaseObject* table = internalizerSlot.instance.load(std::memory_order_acquire))
    static_cast<Internalizer*>(table)->forget(this);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool BaseNumber::boolValue() const {
  const NumberValue number = getValue();
  switch (kind) {
    case NumberKind::Boolean:
      return number.booleanByte();
    case NumberKind::Double:
      return number.doubleBits() != 0.0;  // NaN is true
    case NumberKind::Float:
      return number.floatBits() != 0.0f;
    default:
      return value != 0;
  }
}

double BaseNumber::doubleValue() const {
  return asDouble(getValue());
}

int64_t BaseNumber::int64Value() const {
  if (isFloating(kind)) return truncateToInt64(doubleValue());
  if (kind == NumberKind::Boolean) return getValue().booleanByte() ? 1 : 0;
  return static_cast<int64_t>(value);
}

int32_t BaseNumber::intValue() const {
  if (isFloating(kind)) return truncateToInt32(doubleValue());
  if (kind == NumberKind::Boolean) return getValue().booleanByte() ? 1 : 0;
  return static_cast<int32_t>(static_cast<uint32_t>(value));  // the low 32 bits
}

BaseString* BaseNumber::valueText() const {
  const NumberValue number = getValue();
  switch (kind) {
    case NumberKind::Boolean:
      return BaseString::stringWithLiteral(number.booleanByte() ? kTrueText : kFalseText);
    case NumberKind::Double:
      return stringWithFormat(kDoubleValueFormat, number.doubleBits());
    case NumberKind::Float:
      return stringWithFormat(kFloatValueFormat, static_cast<double>(number.floatBits()));
    default:
      return stringWithFormat("%d", number.integerBits());
  }
}

// ---------------------------------------------------------------------------
// Virtual operations
// ---------------------------------------------------------------------------

bool BaseNumber::isEqual(BaseObject* otherObject) {
  const BaseNumber* other = asNumber(otherObject);
  if (!other) return false;
  // A zero quantity matches any.
  if (quantity != 0 && other->quantity != 0 && quantity != other->quantity) return false;
  return valuesEqual(getValue(), other->getValue());
}

BaseComparisonResult BaseNumber::compare(BaseObject* other) {
  const BaseNumber* number = dynamic_cast<BaseNumber*>(other);
  if (!number || !hasClass(other, LiteralString(className))) return BaseObject::compare(other);
  if (quantity != 0 && number->quantity != 0 && quantity != number->quantity)
    return orderOf(quantity, number->quantity);
  return valuesOrder(getValue(), number->getValue());
}

uint32_t BaseNumber::hash() {
  return hashOfBits(value);
}

LiteralString BaseNumber::getClass() {
  return LiteralString(BaseNumber::className);
}

BaseObject* BaseNumber::copy(uint32_t) {
  return BaseObject::retainAutorelease(this);
}

bool BaseNumber::isMutable() {
  return false;
}

BaseObject* BaseNumber::immutableCopy() {
  return this;
}

BaseObject* BaseNumber::mutableCopy() {
  return new (AUTORELEASE) BaseMutableNumber(getValue());
}

// ---------------------------------------------------------------------------
// BaseMutableNumber
// ---------------------------------------------------------------------------

BaseObject* BaseMutableNumber::copy(uint32_t) {
  return new (AUTORELEASE) BaseMutableNumber(NumberValue{value, kind, 0});
}

bool BaseMutableNumber::isMutable() {
  return true;
}

BaseObject* BaseMutableNumber::immutableCopy() {
  return BaseNumber::numberWithValue(getValue());
}

BaseMutableNumber::~BaseMutableNumber() {
  kind = kRetiredKind;  // never in the shared-number table
}

// ---------------------------------------------------------------------------
// Typed access
// ---------------------------------------------------------------------------

BaseNumber* Core::asNumber(BaseObject* object) {
  if (!object) return nullptr;
  const std::type_info& type = typeid(*object);
  if (type != typeid(BaseNumber) && type != typeid(BaseMutableNumber)) return nullptr;
  return static_cast<BaseNumber*>(object);
}

bool Core::boolValueOf(BaseObject* object, bool defaultValue) {
  const BaseNumber* number = asNumber(object);
  return number ? number->boolValue() : defaultValue;
}

double Core::doubleValueOf(BaseObject* object, double defaultValue, uint8_t quantity) {
  if (const BaseNumber* number = asNumber(object)) return number->doubleValue();
  if (const BaseString* string = asString(object)) return BaseString::doubleValue(string, defaultValue, quantity);
  return defaultValue;
}

BaseString* Core::stringValueOf(BaseObject* object, BaseString* defaultValue) {
  if (BaseString* string = asString(object)) return string;
  if (const BaseNumber* number = asNumber(object)) return number->valueText();
  return defaultValue;
}
