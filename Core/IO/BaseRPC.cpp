// BaseRPC: parsing of method signatures, the checked reflective call, the
// registry and the registration list.
//
// A signature is taken apart with the regular expression "(\w+)\((.*)\)":
// the first word before a '(' is the method name and the text up to the last
// ')' the parameter list. The parameter list is scanned byte by byte (its
// terminating NUL included) in three states:
//
//   between       a letter starts a parameter; other bytes are skipped
//   in parameter  ',' or the NUL ends it (one more parameter, one more
//                 required); '=' starts its default; other bytes are skipped
//   after '='     the strict JSON parser reads one value here (one required
//                 parameter less); the scan goes on after it, in parameter
//
// so "bool waitUntilDone=false" is one parameter, none required, default false.
#include "Core/IO/BaseRPC.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "Core/Utility/Encoding/JSONParser.h"
#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/RegExWrapper.h"

using Core::AUTORELEASE;
using Core::kBaseLogDebug;
using Core::kBaseLogError;

namespace {

constexpr char kSignaturePattern[] = "(\\w+)\\((.*)\\)";


bool isAsciiLetter(uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

// The text of an object for a log line: its class name, "null" for none.
BaseString* classTextOf(BaseObject* object) {
  return object ? Core::getRTIClass(object) : BaseString::stringWithLiteral("null");
}

// Counts the parameters of `parameters` and reads their defaults into
// `entry`. False (with an Error line) when a default is no JSON value.
bool scanParameters(BaseRPC::MethodEntry* entry, BaseString* parameters) {
  enum class State { Between, InParameter, AfterEquals };
  State state = State::Between;
  const uint64_t length = BaseString::length(parameters);
  uint32_t parameterCount = 0;
  uint32_t requiredCount = 0;
  for (uint64_t position = 0; position <= length; ++position) {
    const uint8_t byte = BaseString::byteAt(parameters, static_cast<int64_t>(position));  // NUL at `length`
    switch (state) {
      case State::Between:
        if (isAsciiLetter(byte)) state = State::InParameter;
        break;
      case State::InParameter:
        if (byte == ',' || byte == '\0') {
          ++parameterCount;
          ++requiredCount;
          state = State::Between;
        } else if (byte == '=') {
          state = State::AfterEquals;
        }
        break;
      case State::AfterEquals: {
        auto* parser = new (AUTORELEASE) JSONParser::Parser(parameters, false, position);
        BaseObject* value = nullptr;
        if (!parser->scanValue(&value)) {
          BASE_LOG(kBaseLogError, "BaseRPC::registerMethod", "the default value in %S is no JSON value",
                   entry->signature);
          return false;
        }
        if (!entry->defaultValues) entry->defaultValues = new BaseArray();
        entry->defaultValues->addObject(value);
        --requiredCount;
        // The byte after the value is looked at in parameter: the loop's
        // increment must not skip it.
        position = parser->getPosition() - 1;
        state = State::InParameter;
        break;
      }
    }
  }
  if (parameterCount > UINT8_MAX) return false;
  entry->parameterCount = static_cast<uint8_t>(parameterCount);
  entry->requiredCount = static_cast<uint8_t>(requiredCount);
  return true;
}

// Made once, on first use; lives until the process ends.
std::vector<BaseRPC::RegistrationFunction>& registrationList() {
  static std::vector<BaseRPC::RegistrationFunction> list;
  return list;
}

std::mutex& registrationListMutex() {
  static std::mutex mutex;
  return mutex;
}

BaseObject* makeSharedRegistry() {
  BaseRPC::detail::linkCoreRegistrations();
  auto* registry = new BaseRPC::Registry();
  BaseRPC::runRegistrations(registry);
  return registry;
}

constinit LazySlot sharedRegistrySlot{nullptr, &makeSharedRegistry};

std::atomic<uint64_t> registriesMade{0};

// The instance methods that calls by name chose last on this thread: which
// entry of which registry a receiver of one dynamic class gets for one name.
// A choice stays right while its registry lives, since entries are never
// removed and new ones go after the old ones; the registry's identity (never
// reused) tells whether it still applies, and the name is compared by
// content. The chosen entry checks the receiver again when it is called.
struct CallChoice {
  uint64_t registry = 0;
  const std::type_info* receiverType = nullptr;
  BaseRPC::MethodEntry* entry = nullptr;
};

constexpr std::size_t kCallChoiceCount = 4;  // a power of two
thread_local CallChoice tlsCallChoices[kCallChoiceCount];

CallChoice& callChoiceFor(const std::type_info* receiverType, BaseString* methodName) {
  const auto typeBits = reinterpret_cast<uintptr_t>(receiverType);
  return tlsCallChoices[(typeBits >> 4 ^ methodName->hash()) & (kCallChoiceCount - 1)];
}

}  // namespace

namespace BaseRPC {

// ---------------------------------------------------------------------------
// ClassInfoAbstract
// ---------------------------------------------------------------------------

ClassInfoAbstract::ClassInfoAbstract(const char* classNameText)
    : name(BaseObject::retain(BaseString::stringWithLiteral(classNameText))) {}

LiteralString ClassInfoAbstract::getClass() {
  return LiteralString(className);
}

ClassInfoAbstract::~ClassInfoAbstract() {
  BaseObject::release(std::exchange(name, nullptr));
}

// ---------------------------------------------------------------------------
// MethodEntry
// ---------------------------------------------------------------------------

LiteralString MethodEntry::getClass() {
  return LiteralString(className);
}

MethodEntry::~MethodEntry() {
  BaseObject::release(std::exchange(reserved, nullptr));
  BaseObject::release(std::exchange(signature, nullptr));
  BaseObject::release(std::exchange(classInfo, nullptr));
  BaseObject::release(std::exchange(defaultValues, nullptr));
  BaseObject::release(std::exchange(name, nullptr));
}

BaseObject* MethodEntry::call(BaseObject* receiver, BaseArray* arguments, bool* refused) {
  bool ignored = false;
  bool& refusedFlag = refused ? *refused : ignored;
  refusedFlag = true;
  BaseObject* self = nullptr;
  if (!isClassMethod) {
    self = classInfo->castObject(receiver);
    if (!self) {
      BASE_LOG(kBaseLogError, "BaseRPC::MethodEntry::call", "%S refused: the receiver, of class %S, is no %S",
               signature, classTextOf(receiver), classInfo->getName());
      return nullptr;
    }
  }
  const uint32_t given = BaseArray::count(arguments);
  if (given < requiredCount || given > parameterCount) {
    BASE_LOG(kBaseLogError, "BaseRPC::MethodEntry::call", "%S refused: it takes %u to %u arguments, %u given",
             signature, static_cast<uint32_t>(requiredCount), static_cast<uint32_t>(parameterCount), given);
    return nullptr;
  }
  BaseArray* complete = arguments;
  if (given < parameterCount) {
    // The defaults belong to the last parameters: parameter i takes default
    // i - firstDefault.
    const uint32_t firstDefault = parameterCount - BaseArray::count(defaultValues);
    complete = new (AUTORELEASE) BaseArray(parameterCount);
    complete->addObjectsFromArray(arguments);
    for (uint32_t i = given; i < parameterCount; ++i) {
      complete->addObject(BaseArray::objectAtIndex(defaultValues, i - firstDefault));
    }
  }
  for (uint32_t i = 0; i < parameterCount; ++i) {
    BaseObject* argument = BaseArray::objectAtIndex(complete, i);
    if (!argumentChecks[i](argument)) {
      BASE_LOG(kBaseLogError, "BaseRPC::MethodEntry::call", "%S refused: argument %u, of class %S, does not fit",
               signature, i, classTextOf(argument));
      return nullptr;
    }
  }
  refusedFlag = false;
  return invoke(self, complete);
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

Registry::Registry()
    : methods(new BaseDictionary()), identity(registriesMade.fetch_add(1, std::memory_order_relaxed) + 1) {}

LiteralString Registry::getClass() {
  return LiteralString(className);
}

Registry::~Registry() {
  BaseObject::release(std::exchange(methods, nullptr));
}

Registry* Registry::shared() {
  return Core::lazySlotInstance<Registry>(sharedRegistrySlot);
}

// registerMethod stores exactly a BaseArray under each name; comparing the
// exact class costs less than a checked downcast on every call by name.
BaseArray* Registry::entriesNamed(BaseString* methodName) const {
  BaseObject* entries = BaseDictionary::objectForKey(methods, methodName);
  return entries && typeid(*entries) == typeid(BaseArray) ? static_cast<BaseArray*>(entries) : nullptr;
}

MethodEntry* Registry::methodNamed(BaseString* classNameText, BaseString* methodName) const {
  for (BaseObject* element : BaseArray::enumerate(entriesNamed(methodName))) {
    auto* entry = static_cast<MethodEntry*>(element);
    if (Core::isEqualObjects(entry->classInfo->getName(), classNameText)) return entry;
  }
  return nullptr;
}

BaseObject* Registry::call(BaseObject* receiver, BaseString* methodName, BaseArray* arguments, bool* refused) const {
  const std::type_info* receiverType = receiver && methodName ? &typeid(*receiver) : nullptr;
  CallChoice* choice = receiverType ? &callChoiceFor(receiverType, methodName) : nullptr;
  // Equal bytes of a string the dictionary would take as a key (exactly a
  // BaseString or BaseMutableString) make an equal key: a name the
  // dictionary compares otherwise is only looked up there.
  if (choice && choice->registry == identity && choice->receiverType == receiverType &&
      BaseString::view(choice->entry->name) == BaseString::view(methodName) && Core::asString(methodName)) {
    return choice->entry->call(receiver, arguments, refused);
  }
  MethodEntry* chosen = nullptr;
  for (BaseObject* element : BaseArray::enumerate(entriesNamed(methodName))) {
    auto* entry = static_cast<MethodEntry*>(element);
    if (!entry->isClassMethod && entry->classInfo->castObject(receiver)) {
      chosen = entry;
      break;
    }
  }
  if (chosen && choice) *choice = CallChoice{identity, receiverType, chosen};
  if (!chosen) {
    if (refused) *refused = true;
    BASE_LOG(kBaseLogError, "BaseRPC::Registry::call", "no method %S for a receiver of class %S", methodName,
             classTextOf(receiver));
    return nullptr;
  }
  return chosen->call(receiver, arguments, refused);
}

BaseObject* Registry::callClassMethod(BaseString* classNameText, BaseString* methodName, BaseArray* arguments,
                                      bool* refused) const {
  MethodEntry* entry = methodNamed(classNameText, methodName);
  if (!entry || !entry->isClassMethod) {
    if (refused) *refused = true;
    BASE_LOG(kBaseLogError, "BaseRPC::Registry::callClassMethod", "no class method %S of %S", methodName,
             classNameText);
    return nullptr;
  }
  return entry->call(nullptr, arguments, refused);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

MethodEntry* registerMethod(Registry* registry, ClassInfoAbstract* classInfo, const char* signatureText,
                            Invoke invoke, const ArgumentCheck* argumentChecks, uint8_t thunkParameterCount,
                            bool thunkIsClassMethod, uint32_t flags) {
  if (!registry || !classInfo || !signatureText) return nullptr;
  BaseAutoreleasePool pool;
  BaseString* signature = BaseString::stringWithLiteral(signatureText);
  auto* entry = new (AUTORELEASE) MethodEntry();
  entry->signature = BaseObject::retain(signature);
  entry->invoke = invoke;
  entry->argumentChecks = argumentChecks;
  entry->flags = flags | MethodEntry::kAlwaysSetFlags;
  entry->classInfo = BaseObject::retain(classInfo);

  BaseTypedArray<BaseString>* match =
      RegExWrapper::componentsMatchingRegex(signature, BaseString::stringWithLiteral(kSignaturePattern));
  if (BaseArray::count(match) < 3) {
    BASE_LOG(kBaseLogError, "BaseRPC::registerMethod", "the signature %S names no method", signature);
    return nullptr;
  }
  BASE_LOG(kBaseLogDebug, "BaseRPC::registerMethod", "%@", match);
  if (!scanParameters(entry, BaseTypedArray<BaseString>::objectAtIndex(match, 2))) return nullptr;

  BaseString* name = BaseTypedArray<BaseString>::objectAtIndex(match, 1);
  BaseString* constructorPrefix =
      BaseString::stringByAppendingString(classInfo->getName(), BaseString::stringWithLiteral("("));
  if (BaseString::hasPrefix(signature, constructorPrefix)) {
    entry->isClassMethod = true;
    name = BaseString::stringByAppendingString(BaseString::stringWithLiteral("new "), classInfo->getName());
  } else if (BaseString::hasPrefix(signature, "static ")) {
    entry->isClassMethod = true;
  }
  if (entry->parameterCount != thunkParameterCount || entry->isClassMethod != thunkIsClassMethod) {
    BASE_LOG(kBaseLogError, "BaseRPC::registerMethod",
             "the signature %S does not fit its function (%u parameters, class method %u)", signature,
             static_cast<uint32_t>(thunkParameterCount), static_cast<uint32_t>(thunkIsClassMethod));
    return nullptr;
  }
  entry->name = BaseObject::retain(name);

  BaseArray* list = registry->entriesNamed(name);
  if (!list) {
    list = new (AUTORELEASE) BaseArray();
    registry->methods->setObjectForKey(list, name);
  }
  list->addObject(entry);
  return entry;
}

void addRegistration(RegistrationFunction registration) {
  if (!registration) return;
  std::lock_guard<std::mutex> guard(registrationListMutex());
  std::vector<RegistrationFunction>& list = registrationList();
  if (std::find(list.begin(), list.end(), registration) == list.end()) list.push_back(registration);
}

void runRegistrations(Registry* registry) {
  std::vector<RegistrationFunction> snapshot;
  {
    std::lock_guard<std::mutex> guard(registrationListMutex());
    snapshot = registrationList();
  }
  for (RegistrationFunction registration : snapshot) registration(registry);
}

}  // namespace BaseRPC
