// BaseEncodingValues: the in-line fast paths of the value classes' texts.
//
// BaseNumber::writeText and writeObjectText are called once per number of
// every collection that is written, so they stay inline; they live here,
// with the writer they write to, because the value classes sit below the
// encoders. The other text bodies of the value
// classes are in BaseEncodingValues.cpp.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Values/BaseNumber.h"

inline void BaseNumber::writeText(BaseTextWriter& writer, BaseEncodeFormat format) const {
  if (kind == NumberKind::Double && quantity == 0 && Core::encodeFormatCode(format) == Core::EncodeJSON) {
    writer.writeJSONDouble(getValue().doubleBits(), format);
    return;
  }
  writeTextOfAnyNumber(writer, format);
}

namespace Core {

/// BaseTextWriter::writeObject, with a plain number (what collections hold
/// most) written in line: the collections' loops call this.
inline bool writeObjectText(BaseTextWriter& writer, BaseObject* object, BaseEncodeFormat format) {
  if (object && &typeid(*object) == &typeid(BaseNumber) && BaseTextWriter::writesInLine(format)) {
    static_cast<BaseNumber*>(object)->writeText(writer, format);
    return true;
  }
  return writer.writeObject(object, format);
}

}  // namespace Core
