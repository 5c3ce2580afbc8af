// BaseEncodeFormat: the type of an encode format word, which picks the text
// form of an object (description, JSON, Lua, property list, text, source)
// and its flags.
//
// The word is a distinct type, so a bare number does not compile where a
// format word is meant: call sites spell it from the named words of
// Encoding/BaseEncoding.h, `Core::EncodeJSON | Core::EncodeCompact`. The
// type lives here, with the object model, because the virtual operations of
// every object take it; the named words and what they mean are the
// encoders'. A word reads as its uint32_t bits wherever a number is wanted
// (a switch on its format code, a shift), but no number becomes a word
// unless `fromBits` says so.
#pragma once

#include <cstdint>

class BaseEncodeFormat {
 public:
  constexpr BaseEncodeFormat() = default;
  /// The word with exactly these bits.
  static constexpr BaseEncodeFormat fromBits(uint32_t bits) { return BaseEncodeFormat(bits); }
  /// The bits; a word with any bit set is true: `if (format & Core::EncodeCompact)`.
  constexpr operator uint32_t() const { return value; }

  friend constexpr BaseEncodeFormat operator|(BaseEncodeFormat a, BaseEncodeFormat b) {
    return BaseEncodeFormat(a.value | b.value);
  }
  friend constexpr BaseEncodeFormat operator&(BaseEncodeFormat a, BaseEncodeFormat b) {
    return BaseEncodeFormat(a.value & b.value);
  }
  friend constexpr BaseEncodeFormat operator~(BaseEncodeFormat a) { return BaseEncodeFormat(~a.value); }
  constexpr BaseEncodeFormat& operator|=(BaseEncodeFormat other) {
    value |= other.value;
    return *this;
  }
  constexpr BaseEncodeFormat& operator&=(BaseEncodeFormat other) {
    value &= other.value;
    return *this;
  }
  friend constexpr bool operator==(BaseEncodeFormat a, BaseEncodeFormat b) { return a.value == b.value; }

 private:
  constexpr explicit BaseEncodeFormat(uint32_t bits) : value(bits) {}
  uint32_t value = 0;
};
