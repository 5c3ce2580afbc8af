// BaseRef: an owning handle to a reference-counted object.
//
// A BaseRef<T> holds one reference to a T (a BaseObject or a class derived
// from it) and drops it when it is cleared, reassigned or destroyed. It is
// what a field, a global or a local holds when it keeps an object beyond the
// innermost pool; a raw T* is borrowed or autoreleased (the rule is stated at
// the top of BaseObject.h). The handle is one pointer wide, so a field of
// type BaseRef<T> takes the place of a T* field without changing the layout.
//
// What each line does to the count of a new string (it starts at 1):
//
//   BaseRef<BaseString> a = BaseRef<BaseString>::adopt(new BaseString());
//                                    // 1: `a` took over the caller's reference
//   BaseRef<BaseString> b = a;       // 2: a copy retains
//   BaseRef<BaseString> c = std::move(a);
//                                    // 2: a move hands the reference on; `a` is null
//   b.reset();                       // 1: `b` is null, then its reference dropped
//   BaseString* owned = c.take();    // 1: `c` is null; the caller owns `owned`
//   BaseObject::release(owned);      // 0: the string is freed
//
// and of an object borrowed from a collection or a pool:
//
//   BaseRef<BaseString> kept = BaseRef<BaseString>::share(BaseDictionary::objectForKey(d, key));
//                                    // +1: kept alive after the pool or the entry goes
//
// Copyable with a retain rather than move-only: every object of Core is
// shared by reference count already, and a copy is one atomic increment, so
// a handle that copies reads as the objects behave (a table of handles, a
// captured handle, a handle returned by value and kept twice). Moves never
// touch the count.
//
// Threading: a BaseRef is one pointer, as safe to share between threads as a
// raw pointer is; the object's count itself may be changed from any thread.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <utility>

#include "Core/Utility/Object/BaseObject.h"

template <class T>
class BaseRef {
 public:
  /// @name Making a handle
  /// @{
  /// A null handle.
  constexpr BaseRef() noexcept = default;
  constexpr BaseRef(std::nullptr_t) noexcept {}

  /// A handle that takes over a reference the caller owns: an object made
  /// with plain `new`, or one a function returned as owned. The count does
  /// not change. Null gives a null handle.
  ///
  /// Example:
  ///   BaseRef<BaseMutableString> text = BaseRef<BaseMutableString>::adopt(new BaseMutableString());
  [[nodiscard]] static BaseRef adopt(T* ownedObject) noexcept { return BaseRef(ownedObject); }

  /// A handle that keeps a borrowed or autoreleased object: retains it once.
  /// Null gives a null handle.
  ///
  /// Example:
  ///   BaseRef<BaseString> name = BaseRef<BaseString>::share(BaseString::stringWithLiteral("FSX"));
  [[nodiscard]] static BaseRef share(T* borrowedObject) { return BaseRef(BaseObject::retain(borrowedObject)); }
  /// @}

  /// @name Copying and moving
  /// A copy retains; a move leaves the source null and the count as it was.
  /// A handle of a derived class converts to a handle of its base.
  /// @{
  BaseRef(const BaseRef& other) noexcept : object_(BaseObject::retain(other.object_)) {}
  BaseRef(BaseRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
    requires std::convertible_to<U*, T*>
  BaseRef(const BaseRef<U>& other) noexcept : object_(BaseObject::retain(other.get())) {}
  template <class U>
    requires std::convertible_to<U*, T*>
  BaseRef(BaseRef<U>&& other) noexcept : object_(other.take()) {}

  /// The new object is retained before the old one is dropped, so assigning
  /// a handle to itself (or to another handle of the same object) is safe.
  BaseRef& operator=(const BaseRef& other) noexcept {
    replace(BaseObject::retain(other.object_));
    return *this;
  }
  BaseRef& operator=(BaseRef&& other) noexcept {
    if (this != &other) replace(other.take());
    return *this;
  }
  BaseRef& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~BaseRef() { reset(); }
  /// @}

  /// @name Access (borrowed: valid while the handle holds the object)
  /// @{
  [[nodiscard]] T* get() const noexcept { return object_; }
  T* operator->() const noexcept {
    assert(object_ != nullptr && "BaseRef: -> on a null handle");
    return object_;
  }
  T& operator*() const noexcept {
    assert(object_ != nullptr && "BaseRef: * on a null handle");
    return *object_;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  /// @}

  /// @name Giving the reference up
  /// @{
  /// Clears the handle, then drops its reference. The order matters: a
  /// destructor that the release runs and that reaches back through this
  /// handle finds it null instead of an object being freed.
  void reset() noexcept { BaseObject::release(std::exchange(object_, nullptr)); }

  /// Hands the reference to the caller, who owns it from now on, and leaves
  /// the handle null. The count does not change. (Named take, not release:
  /// in Core, BaseObject::release drops a reference.)
  [[nodiscard]] T* take() noexcept { return std::exchange(object_, nullptr); }
  /// @}

  friend bool operator==(const BaseRef& a, const BaseRef& b) noexcept { return a.object_ == b.object_; }
  friend bool operator==(const BaseRef& a, std::nullptr_t) noexcept { return a.object_ == nullptr; }

 private:
  explicit BaseRef(T* ownedObject) noexcept : object_(ownedObject) {}

  /// Stores an owned reference, then drops the old one (the handle never
  /// points to a freed object, even from a destructor the release runs).
  void replace(T* ownedObject) noexcept { BaseObject::release(std::exchange(object_, ownedObject)); }

  T* object_ = nullptr;
};

static_assert(sizeof(BaseRef<BaseObject>) == sizeof(void*));
