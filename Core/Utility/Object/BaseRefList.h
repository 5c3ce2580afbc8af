// BaseRefList: a list of owned references with room for the first few inline.
//
// A BaseRefList<T, N> holds one reference to each of its entries, the way a
// BaseRef<T> holds one object, and drops them in order (first entry first)
// when it goes. The first N entries live inside the list itself, so a list
// on the stack that stays small never touches the heap; past N the entries
// move to one heap array that doubles as it fills, and stay contiguous
// throughout, so data() can be handed to a container that adopts them. No
// pool is involved: nothing is autoreleased, and no pool entry is spent.
//
// What it is for: the objects a function collects to work on after a lock
// is let go (the observers a notification calls, each kept alive through its
// call), and the objects read for a container before the container exists.
//
//   BaseRefList<BaseObject, 16> targets;
//   targets.append(WeakRefObject::getRetained(weak));  // +1, owned by the list
//   for (uint32_t i = 0; i < targets.size(); ++i) targets[i]->receiveMessage(m, d, s);
//   // end of scope: each target released once, in the order appended
//
// A list with a Value type keeps one plain value beside each entry (the
// mask an observer was registered with): BaseRefList<BaseObject, 8, uint32_t>.
//
// Move-only: a copy would have to retain every entry, which no user wants
// silently. Threading: like a local variable, one thread at a time; the
// counts of the entries may be changed from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

namespace Core::detail {
/// One entry of a list that keeps a value beside each reference.
template <class T, class Value>
struct RefListEntry {
  T* object;
  Value value;
};
/// Stands for the value of a list that keeps none (a parameter cannot be void).
struct RefListNoValue {};
}  // namespace Core::detail

template <class T, std::size_t N, class Value = void>
class BaseRefList {
  static_assert(N > 0 && N <= UINT32_MAX / 2, "BaseRefList: the inline count must be at least 1");
  static_assert(std::is_void_v<Value> || std::is_trivially_copyable_v<Value>,
                "BaseRefList: a value kept beside an entry is plain data");

  static constexpr bool kHasValues = !std::is_void_v<Value>;
  using Slot = std::conditional_t<kHasValues, Core::detail::RefListEntry<T, Value>, T*>;
  using ValueType = std::conditional_t<kHasValues, Value, Core::detail::RefListNoValue>;

 public:
  /// @name Making and ending a list
  /// @{
  /// An empty list; no heap until more than N entries are appended.
  BaseRefList() noexcept = default;

  BaseRefList(const BaseRefList&) = delete;
  BaseRefList& operator=(const BaseRefList&) = delete;

  /// Takes every entry of `other` over (no count changes) and leaves it empty.
  BaseRefList(BaseRefList&& other) noexcept { takeFrom(other); }
  /// Releases this list's entries (as its destructor would), then takes
  /// over `other`'s.
  BaseRefList& operator=(BaseRefList&& other) noexcept {
    if (this != &other) {
      releaseAll();
      takeFrom(other);
    }
    return *this;
  }

  /// Releases each entry once, first entry first.
  ~BaseRefList() { releaseAll(); }
  /// @}

  /// @name Appending (each appended reference is owned by the list)
  /// If the heap array cannot grow, the new reference is released before
  /// std::bad_alloc leaves, so it is never lost or leaked; the entries
  /// already held stay.
  /// @{
  /// Takes over a reference the caller owns; null is kept as a null entry.
  ///
  /// Example:
  ///   elements.adopt(BaseString::newStringWithBytes(bytes, length));
  void adopt(T* ownedObject)
    requires(!kHasValues)
  {
    push(ownedObject);
  }
  /// Takes over the reference `object` holds and leaves it null (taken by
  /// reference, so that no second handle is made and dropped on the way).
  /// To share an object that a handle keeps, append a copy of the handle.
  ///
  /// Example:
  ///   targets.append(WeakRefObject::getRetained(weak));
  void append(BaseRef<T>&& object)
    requires(!kHasValues)
  {
    push(object.take());
  }
  /// Takes over a reference the caller owns, with its value.
  void adopt(T* ownedObject, ValueType value)
    requires kHasValues
  {
    push(Slot{ownedObject, value});
  }
  /// Takes over the reference `object` holds, with its value.
  ///
  /// Example:
  ///   observers.append(std::move(observer), record.mask);
  void append(BaseRef<T>&& object, ValueType value)
    requires kHasValues
  {
    push(Slot{object.take(), value});
  }
  /// @}

  /// @name Access (borrowed: valid while the list holds the entry)
  /// @{
  [[nodiscard]] uint32_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  /// The entry at `index` (null if it was appended null or released early).
  [[nodiscard]] T* operator[](uint32_t index) const noexcept {
    assert(index < count_ && "BaseRefList: index out of range");
    return objectOf(items_[index]);
  }
  /// The value appended with the entry at `index`.
  [[nodiscard]] ValueType value(uint32_t index) const noexcept
    requires kHasValues
  {
    assert(index < count_ && "BaseRefList: index out of range");
    return items_[index].value;
  }
  /// The entries, contiguous, in the order appended.
  [[nodiscard]] T* const* data() const noexcept
    requires(!kHasValues)
  {
    return items_;
  }
  /// @}

  /// @name Giving references up
  /// @{
  /// Drops the reference of the entry at `index` now and leaves a null entry
  /// in its place (the size does not change). The entry is cleared before
  /// the release, so a destructor that the release runs and that reads the
  /// list finds null there rather than an object being freed.
  void releaseAt(uint32_t index) noexcept {
    assert(index < count_ && "BaseRefList: index out of range");
    BaseObject::release(std::exchange(objectOf(items_[index]), nullptr));
  }

  /// Every reference was taken over by whoever adopted data() (an array made
  /// from it): the list forgets its entries without releasing any.
  void handOver() noexcept {
    count_ = 0;
    freeHeap();
  }
  /// @}

 private:
  static T*& objectOf(Slot& slot) noexcept {
    if constexpr (kHasValues) {
      return slot.object;
    } else {
      return slot;
    }
  }
  static T* objectOf(const Slot& slot) noexcept {
    if constexpr (kHasValues) {
      return slot.object;
    } else {
      return slot;
    }
  }
  [[nodiscard]] bool isInline() const noexcept { return items_ == inline_; }

  void push(Slot slot) {
    if (count_ == capacity_) [[unlikely]] {
      try {
        grow();
      } catch (...) {
        BaseObject::release(objectOf(slot));
        throw;
      }
    }
    items_[count_++] = slot;
  }

  /// Doubles the room; the entries move to the new heap array in order.
  void grow() {
    if (capacity_ > UINT32_MAX / 2) throw std::bad_alloc();
    const uint32_t capacity = capacity_ * 2;
    Slot* grown = new Slot[capacity];
    for (uint32_t i = 0; i < count_; ++i) grown[i] = items_[i];
    freeHeap();
    items_ = grown;
    capacity_ = capacity;
  }

  void freeHeap() noexcept {
    if (!isInline()) delete[] items_;
    items_ = inline_;
    capacity_ = N;
  }

  /// Each entry cleared before its release, first entry first (see
  /// releaseAt); then the list is empty.
  void releaseAll() noexcept {
    for (uint32_t i = 0; i < count_; ++i) BaseObject::release(std::exchange(objectOf(items_[i]), nullptr));
    count_ = 0;
    freeHeap();
  }

  /// Takes `other`'s entries over; this list holds none before the call.
  void takeFrom(BaseRefList& other) noexcept {
    if (other.isInline()) {
      for (uint32_t i = 0; i < other.count_; ++i) inline_[i] = other.inline_[i];
    } else {
      items_ = other.items_;
      capacity_ = other.capacity_;
      other.items_ = other.inline_;
      other.capacity_ = N;
    }
    count_ = other.count_;
    other.count_ = 0;
  }

  Slot* items_ = inline_;  ///< inline_ or the heap array; the first count_ are entries
  uint32_t count_ = 0;
  uint32_t capacity_ = static_cast<uint32_t>(N);
  Slot inline_[N];  ///< written only as entries are appended
};
