// BaseNull: the shared instance and its few operations.
#include "Core/Utility/Values/BaseNull.h"

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseString.h"

namespace {
BaseObject* makeSharedNull() {
  return new BaseNull();
}
constinit LazySlot sharedNullSlot{nullptr, &makeSharedNull};
}  // namespace

BaseNull* BaseNull::null() {
  return lazySlotInstance<BaseNull>(sharedNullSlot);
}

bool BaseNull::isEqualTo(BaseObject*) {
  return false;
}

LiteralString BaseNull::getClass() {
  return LiteralString(className);
}

BaseObject* BaseNull::copy(uint32_t) {
  return null();
}

BaseString* BaseNull::textForFormat(uint32_t format) {
  if (!isEncodeFormat(format)) return nullptr;
  const std::string_view word = encodeNullWord(format);
  return annotateEncodedText(this, BaseString::stringWithBytes(word.data(), static_cast<int64_t>(word.size())),
                             format, -1, nullptr);
}

BaseNull::~BaseNull() = default;
