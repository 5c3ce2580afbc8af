// WeakRefObject: a reference to an object that does not keep it alive.
//
// Each object has at most one weak reference, made on first request by
// BaseObject::getWeakReference and kept in the object's associated data under
// "_WeakReference"; everyone who needs a weak link to the object shares it and
// holds it by ordinary reference counting. The object's destructor cuts the
// link; the weak reference lives on as long as others hold it and then
// resolves to null. While the target lives, the weak reference stands in for
// it: it forwards messages, hashing and encoding.
//
// Threading: resolution (get, and every forwarding operation) may run on any
// thread, also while another thread makes the target's last release. The
// target pointer lives in one atomic word whose lowest bit a resolution sets
// (a spin lock held for one compare-and-swap on the target's count); the
// target's destructor clears the word only while that bit is free, so a
// resolution holding it sees either a cleared pointer or an object whose
// memory has not been freed yet, and revives nothing (tryRetainAutorelease
// refuses a count of 0).
#pragma once

#include <atomic>
#include <cstdint>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

namespace Core {

/// The key of an object's weak reference in its associated data.
inline constexpr char kWeakReferenceKey[] = "_WeakReference";

}  // namespace Core

class WeakRefObject : public BaseObject {
 public:
  static constexpr char className[] = "WeakRefObject";

  /// The target, retained and autoreleased into the calling thread's
  /// innermost pool (so it lives at least until that pool closes), or null
  /// when the weak reference is null or the target is gone or being
  /// destroyed. A target found dead is forgotten for good. The calling thread
  /// has an open pool.
  [[nodiscard]] static BaseObject* get(WeakRefObject* weakReference);
  /// As get, but the target comes with a reference owned by the caller
  /// instead of going to a pool: for callers that may run without one or in
  /// a loop that must not fill one.
  [[nodiscard]] static BaseRef<BaseObject> getRetained(WeakRefObject* weakReference);
  /// get, cast to the class the caller knows the target to have.
  template <class T>
  [[nodiscard]] static T* getAs(WeakRefObject* weakReference) {
    return static_cast<T*>(get(weakReference));
  }

  /// @name Virtual operations of BaseObject, in their order
  /// Each resolves the target as get does (so the calling thread has an open
  /// pool). isEqual is not overridden: with one weak reference per target,
  /// two weak references are equal only when they are the same object.
  /// @{
  /// The live target's hash, else 0.
  uint32_t hash() override;
  /// "WeakRefObject".
  LiteralString getClass() override;
  /// The live target's text in the format (encodeToString), or the shared
  /// null object's text for a dead one: a dead weak reference encodes as
  /// null. Autoreleased.
  BaseString* textForFormat(BaseEncodeFormat format) override;
  /// The live target's encodingReplacement, else null.
  BaseObject* encodingReplacement() override;
  /// Forwarded to the live target; dropped when it is gone.
  void receiveMessage(BaseString* message, BaseDictionary* data, BaseObject* sender) override;
  ~WeakRefObject() override;
  /// @}

 private:
  friend class BaseObject;

  /// Made only by BaseObject::getWeakReference: the one weak reference of an
  /// object is the one its destructor clears.
  explicit WeakRefObject(BaseObject* targetObject);
  /// Called by the target's destructor: from now on every resolution gives null.
  void clearTarget();
  /// Sets the busy bit (waiting while another holder has it) and answers the
  /// target, or answers null without taking the bit once the word is clear.
  BaseObject* lockTarget();
  /// Gives the bit up, leaving `target` (the locked one, or null to forget it).
  void unlockTarget(BaseObject* target);

  /// Set in targetWord while a resolution reads the target's count.
  static constexpr uintptr_t kResolving = 1;
  /// The target's address (not owned; 0 once known to be gone) | kResolving.
  std::atomic<uintptr_t> targetWord;
};
