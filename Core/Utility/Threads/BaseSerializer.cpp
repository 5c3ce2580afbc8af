// BaseSerializer: the reader thread's body. The records are read by
// BaseSerializerCore (IO/BaseSerializerCore.cpp).
#include "Core/Utility/Threads/BaseSerializer.h"

BaseSerializer::BaseSerializer(IOAbstract* stream, BaseSerializerDelegate* delegate)
    : BaseSerializerCore(stream, delegate), BaseThread(true) {}

BaseSerializer::~BaseSerializer() = default;

bool BaseSerializer::run() {
  while (shouldContinue()) {
    BaseAutoreleasePool pool;
    BaseObject* object = unserializeObjectFromIO();
    if (!object) break;
    if (BaseSerializerDelegate* receiver = delegate()) receiver->serializerDidReadObject(object);
  }
  return false;
}
