// BaseObjectIO: BaseObject's default encode, writeToFile and encodeToBuffer,
// which write an object's text to a stream, a buffer or a file.
//
// BaseObject.h declares them with the other virtual operations; they are
// defined here, in the I/O layer, because they need the encoders, streams
// and buffers.
#include "Core/Utility/Object/BaseObject.h"

#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/BaseSerializerCore.h"
#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"

using Core::AUTORELEASE;
using Core::EncodeBinary;
using Core::EncodeJSON;
using Core::EncodePlist;
using Core::EncodeSortKeys;
using Core::encodeFormatCode;
using Core::encodeToString;
using Core::kBaseLogInfo;

namespace {

// The property-list document around the body that encodeToString writes.
constexpr char kPlistPrologue[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">";
constexpr char kPlistEpilogue[] = "</plist>";

}  // namespace

bool BaseObject::writeToFile(BaseString* path, BaseEncodeFormat format) {
  BaseMutableBuffer* buffer = encodeToBuffer(format);
  // The buffer holds the encoded bytes; it writes them as they are.
  return buffer && buffer->writeToFile(path, EncodeBinary);
}

BaseMutableBuffer* BaseObject::encodeToBuffer(BaseEncodeFormat format) {
  auto* buffer = new (AUTORELEASE) BaseMutableBuffer();
  bool encoded = false;
  {
    // Encoding makes many temporaries; they go before the result is handed out.
    BaseAutoreleasePool pool;
    encoded = encode(buffer, format);
  }
  return encoded ? buffer : nullptr;
}

// JSON is written sorted and indented whatever the other bits say; the
// property list as a whole document. Any other code with the binary bit is
// the serializer's stream, made by a serializer without a delegate that
// lives for this call; its result says whether the record was written.
// Every other format is refused with an Info line.
bool BaseObject::encode(IOAbstract* stream, BaseEncodeFormat format) {
  switch (encodeFormatCode(format)) {
    case EncodeJSON:
      stream->writeString(encodeToString(this, EncodeJSON | EncodeSortKeys));
      return true;
    case EncodePlist:
      stream->writeBytes(kPlistPrologue, sizeof kPlistPrologue - 1);
      stream->writeString(encodeToString(this, EncodePlist));
      stream->writeBytes(kPlistEpilogue, sizeof kPlistEpilogue - 1);
      return true;
    default:
      if (format & EncodeBinary) {
        const BaseRef<BaseSerializerCore> serializer =
            BaseRef<BaseSerializerCore>::adopt(new BaseSerializerCore(stream, nullptr));
        return serializer->appendSerializableObject(this);
      }
      BASE_LOG(kBaseLogInfo, "BaseObject::encode", "unsupported encode format %i",
               static_cast<uint32_t>(format));
      return false;
  }
}
