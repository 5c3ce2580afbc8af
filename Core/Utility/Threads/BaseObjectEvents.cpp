// BaseObjectEvents: BaseObject's default receivers of events (the event loop
// and operation queue) and of messages (the notification center).
//
// BaseObject.h declares them with the other virtual operations; they are
// defined here, with the thread family that calls them. The defaults only
// log: a class that takes events or messages overrides them.
#include "Core/Utility/Object/BaseObject.h"

#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"

using Core::kBaseLogInfo;
using Core::kBaseLogWarning;

void BaseObject::executeEvent(uint32_t, uintptr_t) {
  BASE_LOG(kBaseLogWarning, "BaseObject::executeEvent", "abstract implementation, ignoring event");
}

void BaseObject::receiveMessage(BaseString* message, BaseDictionary*, BaseObject*) {
  BASE_LOG(kBaseLogInfo, "BaseObject::receiveMessage", "received message %S", message);
}
