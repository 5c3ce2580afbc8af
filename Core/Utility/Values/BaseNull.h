// BaseNull: the one object that stands for "no value" inside collections.
//
// JSON null, the null of property lists and of the serializer, and default
// arguments written as null are all the same shared instance, made on first
// use in a lazy slot and kept for the life of the process (or module).
#pragma once

#include "Core/Utility/Object/BaseObject.h"

class BaseNull : public BaseObject {
 public:
  static constexpr char className[] = "BaseNull";

  /// The shared instance (borrowed; it lives as long as its lazy slot).
  [[nodiscard]] static BaseNull* null();

  /// Two distinct null objects are unequal; the shared one equals itself
  /// only by identity (isEqualObjects).
  bool isEqualTo(BaseObject* other) override;
  LiteralString getClass() override;
  /// The shared instance itself.
  BaseObject* copy(uint32_t mode) override;
  /// The null word of the format ("NULL", "null", "nil", "<BaseNull/>",
  /// "null", "BASE_NULL"), annotated as the format asks; autoreleased. Null
  /// for format codes 6 and 7.
  BaseString* textForFormat(BaseEncodeFormat format) override;
  ~BaseNull() override;
};
