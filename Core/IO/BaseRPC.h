// BaseRPC: the class registry and method reflection.
//
// A class publishes some of its methods under a signature text, such as
// "void notifyOnMainThread(BaseString* message, BaseDictionary*data,
// BaseObject*sender, bool waitUntilDone=false)", so that they can be called by
// name with an array of argument objects. registerMethod parses each signature
// into a MethodEntry (name, parameter counts, the default values of trailing
// parameters, constructor and static flags) and files it in a Registry under
// the method name. Classes announce their registration function with a static
// Registrar; Registry::shared() runs each of them once, on first use.
//
// Calls are checked: an entry is used only on a receiver its class accepts
// (a run-time checked cast), with at least the required and at most the
// declared number of arguments, missing trailing ones taken from the
// defaults, and each argument converted by a checked cast to the parameter's
// type. A call that fails a check logs an Error line and calls nothing.
//
// Threading: registration runs on one thread (module start-up and the
// building of the shared registry, which happens once under its lazy slot's
// lock); a built registry is only read, and any thread may look methods up
// and call them (the methods themselves have their own threading rules).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"

namespace BaseRPC {

class Registry;

/// The thunk of a method: the receiver (already accepted by the entry's class
/// and cast to it; null for class methods) and the complete argument array
/// (already checked) → the result, autoreleased or shared, or null (void).
using Invoke = BaseObject* (*)(BaseObject* receiver, BaseArray* arguments);
/// Whether one argument converts to its parameter's type.
using ArgumentCheck = bool (*)(BaseObject* argument);
/// A class's registration function: registers its methods into `registry`.
using RegistrationFunction = void (*)(Registry* registry);

// ---------------------------------------------------------------------------
// Class information
// ---------------------------------------------------------------------------

/// What the registry knows of a published class: its name and how to view
/// an object as an instance of it.
class ClassInfoAbstract : public BaseObject {
 public:
  static constexpr char className[] = "BaseRPC::ClassInfoAbstract";

  /// `classNameText` names the class (a static text; the shared literal
  /// string of it is kept).
  explicit ClassInfoAbstract(const char* classNameText);
  LiteralString getClass() override;
  ~ClassInfoAbstract() override;
  /// The object viewed as the described class, or null when it is none of it
  /// (also for null). Appended after the destructor.
  [[nodiscard]] virtual BaseObject* castObject(BaseObject* object) = 0;

  /// The class name (owned).
  [[nodiscard]] BaseString* getName() const { return name; }

 private:
  BaseString* name = nullptr;  ///< owned: the literal string of the class name
};

/// The class information of one published class T. A T that is no object
/// class (one that publishes class methods only, such as StoragePaths)
/// accepts no object.
template <class T>
class ClassInfo final : public ClassInfoAbstract {
 public:
  using ClassInfoAbstract::ClassInfoAbstract;
  /// A new autoreleased class info for T under `classNameText` (T's own
  /// className when not given).
  [[nodiscard]] static ClassInfo* make(const char* classNameText = T::className) {
    return new (Core::AUTORELEASE) ClassInfo(classNameText);
  }
  /// The object itself when its dynamic class is exactly T, else the checked
  /// downcast (null when the object is no T). For T = BaseObject every
  /// non-null object.
  BaseObject* castObject(BaseObject* object) override {
    if (!object) return nullptr;
    if constexpr (std::is_same_v<T, BaseObject>) {
      return object;
    } else if constexpr (!std::derived_from<T, BaseObject>) {
      return nullptr;
    } else {
      if (typeid(*object) == typeid(T)) return object;
      T* viewed = dynamic_cast<T*>(object);
      return viewed ? static_cast<BaseObject*>(viewed) : nullptr;
    }
  }
};

// ---------------------------------------------------------------------------
// Thunks: from a typed function to a checked reflective call
// ---------------------------------------------------------------------------

namespace detail {

/// Defined beside the registrations of Core's own classes (BaseRPCClasses):
/// the shared registry calls it, which keeps that unit, and so its
/// registrars, in every program linked with Core.
void linkCoreRegistrations();

[[nodiscard]] inline bool isNullObject(BaseObject* argument) {
  return argument == nullptr || argument == static_cast<BaseObject*>(BaseNull::null());
}

/// How one argument object converts to a parameter type: `accepts` says
/// whether it does, `from` converts an accepted one. Objects: a checked
/// downcast, the null object (and a missing element) giving a null pointer.
/// Scalars: from numbers only.
template <class Parameter>
struct Argument;

template <class T>
  requires std::derived_from<std::remove_const_t<T>, BaseObject>
struct Argument<T*> {
  static bool accepts(BaseObject* argument) { return isNullObject(argument) || dynamic_cast<T*>(argument); }
  static T* from(BaseObject* argument) { return isNullObject(argument) ? nullptr : dynamic_cast<T*>(argument); }
};

template <>
struct Argument<double> {
  static bool accepts(BaseObject* argument) { return Core::asNumber(argument) != nullptr; }
  static double from(BaseObject* argument) { return Core::asNumber(argument)->doubleValue(); }
};

template <>
struct Argument<bool> {
  static bool accepts(BaseObject* argument) { return Core::asNumber(argument) != nullptr; }
  static bool from(BaseObject* argument) { return Core::asNumber(argument)->boolValue(); }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct Argument<T> {
  static bool accepts(BaseObject* argument) { return Core::asNumber(argument) != nullptr; }
  static T from(BaseObject* argument) { return static_cast<T>(Core::asNumber(argument)->int64Value()); }
};

template <class... Parameters>
inline constexpr std::array<ArgumentCheck, sizeof...(Parameters)> argumentChecks = {
    &Argument<Parameters>::accepts...};

template <auto Function>
struct InstanceThunk;

template <class Receiver, class... Parameters, BaseObject* (*Function)(Receiver*, Parameters...)>
struct InstanceThunk<Function> {
  using ReceiverType = Receiver;
  static constexpr std::size_t parameterCount = sizeof...(Parameters);
  static BaseObject* invoke(BaseObject* receiver, BaseArray* arguments) {
    return call(receiver, arguments, std::index_sequence_for<Parameters...>{});
  }
  template <std::size_t... Index>
  static BaseObject* call(BaseObject* receiver, BaseArray* arguments, std::index_sequence<Index...>) {
    (void)arguments;
    return Function(static_cast<Receiver*>(receiver),
                    Argument<Parameters>::from(BaseArray::objectAtIndex(arguments, Index))...);
  }
  static constexpr const ArgumentCheck* checks() { return argumentChecks<Parameters...>.data(); }
};

template <auto Function>
struct ClassThunk;

template <class... Parameters, BaseObject* (*Function)(Parameters...)>
struct ClassThunk<Function> {
  static constexpr std::size_t parameterCount = sizeof...(Parameters);
  static BaseObject* invoke(BaseObject*, BaseArray* arguments) {
    return call(arguments, std::index_sequence_for<Parameters...>{});
  }
  template <std::size_t... Index>
  static BaseObject* call(BaseArray* arguments, std::index_sequence<Index...>) {
    (void)arguments;
    return Function(Argument<Parameters>::from(BaseArray::objectAtIndex(arguments, Index))...);
  }
  static constexpr const ArgumentCheck* checks() { return argumentChecks<Parameters...>.data(); }
};

}  // namespace detail

/// A method's thunk with what the invoker checks before calling it, for the
/// methods of class T. Made by instanceMethod or classMethod from a typed
/// function, so that a thunk cannot be registered for a class whose objects
/// its receiver type does not cover.
template <class T>
struct MethodThunk {
  Invoke invoke;
  const ArgumentCheck* argumentChecks;  ///< one per parameter
  uint8_t parameterCount;
  bool isClassMethod;
};

/// The thunk of `Function`, a `BaseObject* (Receiver*, Parameters...)` that
/// calls a method of T on its receiver (Receiver a base of T, or T).
///
/// Example:
///   BaseObject* dateYear(BaseDate* date) { return BaseNumber::numberWithValue(date->getYear()); }
///   BaseRPC::registerMethod(registry, info, "int getYear()", BaseRPC::instanceMethod<BaseDate, &dateYear>(), 0);
template <class T, auto Function>
[[nodiscard]] constexpr MethodThunk<T> instanceMethod() {
  using Thunk = detail::InstanceThunk<Function>;
  static_assert(std::derived_from<T, typename Thunk::ReceiverType>, "the receiver type does not cover the class");
  return {&Thunk::invoke, Thunk::checks(), static_cast<uint8_t>(Thunk::parameterCount), false};
}

/// The thunk of `Function`, a `BaseObject* (Parameters...)` without receiver:
/// a constructor ("new T") or a static method of T.
template <class T, auto Function>
[[nodiscard]] constexpr MethodThunk<T> classMethod() {
  using Thunk = detail::ClassThunk<Function>;
  return {&Thunk::invoke, Thunk::checks(), static_cast<uint8_t>(Thunk::parameterCount), true};
}

// ---------------------------------------------------------------------------
// Method entries and the registry
// ---------------------------------------------------------------------------

/// One published method, parsed from its signature.
class MethodEntry : public BaseObject {
 public:
  static constexpr char className[] = "BaseRPC::MethodEntry";

  /// The flag bits every entry carries, ORed into the registered flags.
  static constexpr uint32_t kAlwaysSetFlags = 0x101;

  LiteralString getClass() override;
  ~MethodEntry() override;

  /// Calls the method on `receiver` with `arguments` (null: none; the shared
  /// null object for a null argument). Refused with an Error line, calling
  /// nothing, when the entry's class does not accept the receiver (an
  /// instance method), when fewer arguments than required or more than
  /// declared are given, or when an argument does not convert to its
  /// parameter's type. Missing trailing arguments take their defaults ("=null"
  /// gives a null argument). The result is autoreleased or shared, null for a
  /// void method and for a refused call; `*refused` (when given) tells the
  /// two apart. The calling thread has an open pool.
  BaseObject* call(BaseObject* receiver, BaseArray* arguments, bool* refused = nullptr);

  /// @name Fields, in their order
  /// @{
  BaseObject* reserved = nullptr;            ///< owned; null after registration
  BaseString* signature = nullptr;           ///< owned: the text as registered
  ClassInfoAbstract* classInfo = nullptr;    ///< owned
  BaseArray* defaultValues = nullptr;        ///< owned, or null: defaults of the trailing parameters
  Invoke invoke = nullptr;
  uint32_t flags = 0;                        ///< as registered, | kAlwaysSetFlags
  uint8_t requiredCount = 0;                 ///< parameters without a default
  uint8_t parameterCount = 0;
  bool isClassMethod = false;                ///< constructors and static methods
  const ArgumentCheck* argumentChecks = nullptr;  ///< one per parameter (static)
  BaseString* name = nullptr;                ///< owned: the name it is filed under
  /// @}
};

/// The registry: method name → the entries of that name, in registration
/// order (overloads and methods of several classes share a name).
class Registry : public BaseObject {
 public:
  static constexpr char className[] = "BaseRPC::Registry";

  Registry();
  LiteralString getClass() override;
  ~Registry() override;

  /// The process-wide registry, built on first use by running every
  /// registration function once (borrowed; it lives for the process).
  [[nodiscard]] static Registry* shared();

  /// The entries filed under `methodName` (borrowed), or null.
  [[nodiscard]] BaseArray* entriesNamed(BaseString* methodName) const;
  /// The first entry under `methodName` of the class named `classNameText`,
  /// or null.
  [[nodiscard]] MethodEntry* methodNamed(BaseString* classNameText, BaseString* methodName) const;
  /// Calls the first instance method under `methodName` whose class accepts
  /// `receiver` (MethodEntry::call). No such method: an Error line, null,
  /// `*refused` set.
  BaseObject* call(BaseObject* receiver, BaseString* methodName, BaseArray* arguments, bool* refused = nullptr) const;
  /// Calls the class method (constructor "new X", or static method) of the
  /// class named `classNameText`.
  BaseObject* callClassMethod(BaseString* classNameText, BaseString* methodName, BaseArray* arguments,
                              bool* refused = nullptr) const;

  /// Name → BaseArray of MethodEntry (owned). Entries are only ever added:
  /// a call remembers the entry it chose for a receiver class and name.
  BaseDictionary* methods = nullptr;

 private:
  /// Tells this registry apart from every other one made in the process,
  /// also from one that lived at the same address before.
  uint64_t identity = 0;
};

/// Parses `signature` and files a new entry under its name in `registry`
/// (see the source for the grammar). A signature that has no name, whose
/// parameter count differs from the thunk's, or whose constructor or static
/// form disagrees with the thunk's, is not registered (an Error line; null).
/// Returns the entry (borrowed from the registry).
MethodEntry* registerMethod(Registry* registry, ClassInfoAbstract* classInfo, const char* signature, Invoke invoke,
                            const ArgumentCheck* argumentChecks, uint8_t thunkParameterCount, bool thunkIsClassMethod,
                            uint32_t flags);

template <class T>
MethodEntry* registerMethod(Registry* registry, ClassInfo<T>* classInfo, const char* signature, MethodThunk<T> thunk,
                            uint32_t flags) {
  return registerMethod(registry, classInfo, signature, thunk.invoke, thunk.argumentChecks, thunk.parameterCount,
                        thunk.isClassMethod, flags);
}

/// Appends a registration function to the process-wide registration list
/// (made on first use; a function added twice is kept once). Registrations
/// added after Registry::shared() has been built do not reach it.
void addRegistration(RegistrationFunction registration);
/// Runs every registration function of the list once against `registry`.
void runRegistrations(Registry* registry);

/// A static object per published class whose constructor, run at module
/// start-up, adds the class's registration function to the list.
///
/// Example:
///   void registerDate(BaseRPC::Registry* registry);
///   const BaseRPC::Registrar dateRegistrar(&registerDate);
struct Registrar {
  explicit Registrar(RegistrationFunction registration) { addRegistration(registration); }
};

}  // namespace BaseRPC
