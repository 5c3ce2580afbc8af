// BaseRPCClasses: the published methods of Core's own classes.
//
// Each class has a registration function and a static Registrar that adds it
// to the registration list at module start-up. The classes live in lower
// layers and know nothing of reflection; their thunks are here, each a typed
// function from the receiver and the converted arguments to the result object
// (autoreleased or shared; null for a void method).
#include <cstdint>
#include <limits>

#include "Core/IO/BaseRPC.h"
#include "Core/Utility/Encoding/BaseEncoding.h"
#include "Core/Utility/Encoding/BaseMD5.h"
#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/IO/StoragePaths.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Core/Utility/Values/BaseDate.h"

using Core::AUTORELEASE;

namespace {

// ---------------------------------------------------------------------------
// BaseObject
// ---------------------------------------------------------------------------

BaseObject* objectToString(BaseObject* self) {
  return Core::toString(self);
}

// Returns null because the signature is void. The reference taken here is held for the caller, who
// gives it back with a matching release, also by name.
BaseObject* objectRetain(BaseObject* self) {
  BaseObject::retain(self);
  return nullptr;
}

BaseObject* objectRelease(BaseObject* self) {
  // This may drop the last reference and destroy the receiver, so nothing may touch self
  // afterwards. MethodEntry::call keeps to that too: it returns the thunk's result without looking
  // at the receiver again.
  BaseObject::release(self);
  return nullptr;
}

BaseObject* objectGetClass(BaseObject* self) {
  // A thunk must hand back an object, so the text of the LiteralString value is turned into a
  // string object.
  return BaseString::stringWithLiteral(self->getClass().text);
}

BaseObject* objectGetRTIClass(BaseObject* self) {
  return Core::getRTIClass(self);
}

BaseObject* objectIsEqual(BaseObject* self, BaseObject* other) {
  // Identity is tested first, so an object equals itself without its isEqual being asked. A null
  // object argument arrives as a null pointer and gives false, so isEqual is not called with null.
  const bool equal = self == other || (self && other && self->isEqual(other));
  return BaseNumber::numberWithValue(equal);
}

void registerBaseObject(BaseRPC::Registry* registry) {
  // castObject of this info accepts every non-null receiver, so these entries apply to objects of
  // all classes. Registry::call takes the first fitting entry, so a class registered later under
  // one of these names and signatures would not override it for calls by name.
  auto* info = BaseRPC::ClassInfo<BaseObject>::make();
  using BaseRPC::instanceMethod;
  BaseRPC::registerMethod(registry, info, "BaseString* toString()", instanceMethod<BaseObject, &objectToString>(), 0);
  BaseRPC::registerMethod(registry, info, "void retain()", instanceMethod<BaseObject, &objectRetain>(), 0);
  BaseRPC::registerMethod(registry, info, "void release()", instanceMethod<BaseObject, &objectRelease>(), 0);
  BaseRPC::registerMethod(registry, info, "LiteralString getClass()", instanceMethod<BaseObject, &objectGetClass>(),
                          0);
  BaseRPC::registerMethod(registry, info, "LiteralString getRTIClass()",
                          instanceMethod<BaseObject, &objectGetRTIClass>(), 0);
  BaseRPC::registerMethod(registry, info, "bool isEqual(BaseObject* otherObject)",
                          instanceMethod<BaseObject, &objectIsEqual>(), 0);
}

// Registrars in this file are constructed from top to bottom, so BaseObject's entries precede
// those of the classes below in a shared name's list.
const BaseRPC::Registrar baseObjectRegistrar(&registerBaseObject);

// ---------------------------------------------------------------------------
// BaseDate
// ---------------------------------------------------------------------------

// The seconds as a time quantity; the null object gives a NaN date.
BaseObject* dateNew(BaseNumber* seconds) {
  // The parameter is a BaseNumber pointer although the signature says double: the object check
  // lets the null object through as a null pointer, where a double parameter takes numbers only.
  // Leaving the argument out is still refused, since it has no default.
  return new (AUTORELEASE) BaseDate(Core::doubleValueOf(seconds, std::numeric_limits<double>::quiet_NaN(), 7));
}

BaseObject* dateGetYear(BaseDate* self) {
  return BaseNumber::numberWithValue(self->getYear());
}

void registerBaseDate(BaseRPC::Registry* registry) {
  auto* info = BaseRPC::ClassInfo<BaseDate>::make();
  // The text before the parenthesis must equal the info's class name: only then is the signature
  // taken as a constructor, filed as "new BaseDate" and accepted for a classMethod thunk.
  BaseRPC::registerMethod(registry, info, "BaseDate(double seconds)", BaseRPC::classMethod<BaseDate, &dateNew>(),
                          4096);
  BaseRPC::registerMethod(registry, info, "int getYear()", BaseRPC::instanceMethod<BaseDate, &dateGetYear>(), 0);
}

const BaseRPC::Registrar baseDateRegistrar(&registerBaseDate);

// ---------------------------------------------------------------------------
// BaseMutableBuffer
// ---------------------------------------------------------------------------

BaseObject* bufferNew() {
  return new (AUTORELEASE) BaseMutableBuffer();
}

// A null object argument passes the check and reaches appendString as a null pointer.
BaseObject* bufferAppendString(BaseMutableBuffer* self, BaseString* aString) {
  self->appendString(aString);
  return nullptr;
}

void registerBaseMutableBuffer(BaseRPC::Registry* registry) {
  // The family's class name is "BaseBuffer"; the constructor's is this one.
  auto* info = BaseRPC::ClassInfo<BaseMutableBuffer>::make("BaseMutableBuffer");
  // With the family's name in the info, the prefix "BaseBuffer(" would not match this signature;
  // it would count as an instance method, disagree with its thunk and be refused. Callers use
  // "BaseMutableBuffer" as class name and "new BaseMutableBuffer" as method name.
  BaseRPC::registerMethod(registry, info, "BaseMutableBuffer()", BaseRPC::classMethod<BaseMutableBuffer, &bufferNew>(),
                          4096);
  BaseRPC::registerMethod(registry, info, "void appendString(BaseString* aString)",
                          BaseRPC::instanceMethod<BaseMutableBuffer, &bufferAppendString>(), 0);
}

const BaseRPC::Registrar baseMutableBufferRegistrar(&registerBaseMutableBuffer);

// ---------------------------------------------------------------------------
// BaseMD5
// ---------------------------------------------------------------------------

BaseObject* md5New() {
  return new (AUTORELEASE) BaseMD5();
}

BaseObject* md5AppendString(BaseMD5* self, BaseString* aString) {
  self->appendString(aString);
  return nullptr;
}

void registerBaseMD5(BaseRPC::Registry* registry) {
  auto* info = BaseRPC::ClassInfo<BaseMD5>::make();
  BaseRPC::registerMethod(registry, info, "BaseMD5()", BaseRPC::classMethod<BaseMD5, &md5New>(), 4096);
  // BaseMutableBuffer files an entry under appendString as well. Both stand in one list, and the
  // receiver's class decides which is called.
  BaseRPC::registerMethod(registry, info, "void appendString(BaseString* aString)",
                          BaseRPC::instanceMethod<BaseMD5, &md5AppendString>(), 0);
}

const BaseRPC::Registrar baseMD5Registrar(&registerBaseMD5);

// ---------------------------------------------------------------------------
// StoragePaths
// ---------------------------------------------------------------------------

BaseObject* storageUserHomeDirectory() {
  return StoragePaths::userHomeDirectory();
}

BaseObject* storageSetUserHomeDirectory(BaseString* aPath) {
  StoragePaths::setUserHomeDirectory(aPath);
  return nullptr;
}

// A reflective caller names the root by its storage key.
BaseObject* storageListRelativeTreeFiles(BaseString* rootKey) {
  return StoragePaths::listRelativeTreeFiles(StoragePaths::getPathForKey(rootKey));
}

void registerStoragePaths(BaseRPC::Registry* registry) {
  auto* info = BaseRPC::ClassInfo<StoragePaths>::make();
  using BaseRPC::classMethod;
  // The star is no word character, so the name is userHomeDirectory even without a space before
  // it. The semicolon lies after the last parenthesis and is ignored. The leading "static " marks
  // the class method.
  BaseRPC::registerMethod(registry, info, "static BaseString*userHomeDirectory();",
                          classMethod<StoragePaths, &storageUserHomeDirectory>(), 0);
  BaseRPC::registerMethod(registry, info, "static void setUserHomeDirectory(BaseString*aPath)",
                          classMethod<StoragePaths, &storageSetUserHomeDirectory>(), 0);
  // Only the parameter count and the static form are compared with the thunk, not the names or
  // types in the text.
  BaseRPC::registerMethod(registry, info, "static BaseDictionary* listRelativeTreeFiles(BaseString* rootDir)",
                          classMethod<StoragePaths, &storageListRelativeTreeFiles>(), 0);
}

const BaseRPC::Registrar storagePathsRegistrar(&registerStoragePaths);

// ---------------------------------------------------------------------------
// NotificationCenter
// ---------------------------------------------------------------------------

BaseObject* centerSharedInstance() {
  return NotificationCenter::sharedInstance();
}

BaseObject* centerNotify(NotificationCenter* self, BaseString* message, BaseDictionary* data, BaseObject* sender,
                         BaseObject* fromDelegate) {
  self->notify(message, data, sender, fromDelegate);
  return nullptr;
}

BaseObject* centerNotifyOnMainThread(NotificationCenter* self, BaseString* message, BaseDictionary* data,
                                     BaseObject* sender, bool waitUntilDone) {
  self->notifyOnMainThread(message, data, sender, waitUntilDone);
  return nullptr;
}

void registerNotificationCenter(BaseRPC::Registry* registry) {
  auto* info = BaseRPC::ClassInfo<NotificationCenter>::make();
  BaseRPC::registerMethod(registry, info, "static NotificationCenter* sharedInstance()",
                          BaseRPC::classMethod<NotificationCenter, &centerSharedInstance>(), 4096);
  // Four parameters, two required. With two arguments given, the first default belongs to
  // parameter 4 - 2 = 2, so sender takes default 0 and fromDelegate default 1.
  BaseRPC::registerMethod(
      registry, info,
      "void notify(BaseString* message, BaseDictionary*data, BaseObject*sender=null, BaseObject*fromDelegate=null)",
      BaseRPC::instanceMethod<NotificationCenter, &centerNotify>(), 0);
  // Here sender has no default, so three arguments are required: two are refused, unlike for
  // notify. With three given, parameter 3 takes default 3 - 3 = 0, which is false.
  BaseRPC::registerMethod(registry, info,
                          "void notifyOnMainThread(BaseString* message, BaseDictionary*data, BaseObject*sender, "
                          "bool waitUntilDone=false)",
                          BaseRPC::instanceMethod<NotificationCenter, &centerNotifyOnMainThread>(), 0);
}

const BaseRPC::Registrar notificationCenterRegistrar(&registerNotificationCenter);

}  // namespace

// The body is empty because the reference to this symbol is what counts: a linker may leave out a
// static library's unit that nothing refers to, and its registrars would then never run. It stands
// outside the unnamed namespace so that the registry's code can link to it.
void BaseRPC::detail::linkCoreRegistrations() {}
