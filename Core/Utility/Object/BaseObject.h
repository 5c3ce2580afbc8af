// BaseObject: the root class of Core, its reference count and the per-thread
// autorelease pools.
//
// Every object of the library and of the programs built on it derives from
// BaseObject. This header fixes how objects are allocated, shared and freed,
// how short-lived results stay alive without bookkeeping, how a class names
// itself, and the virtual operations every class inherits, in the order
// every class keeps.
//
// OWNERSHIP — the one rule every unit of Core follows:
//   * `new T(...)` gives the caller one owned reference; the caller releases
//     it with BaseObject::release (or hands it to a field that does).
//   * `new(AUTORELEASE) T(...)` gives the object to the innermost autorelease
//     pool of the current thread; the caller holds no reference and the
//     object lives until that pool closes.
//   * A function that returns an object its caller did not ask to own returns
//     it autoreleased; it stays valid until the enclosing pool closes. Keep it
//     longer with BaseObject::retain. Such functions say "autoreleased".
//     Functions that return an owned reference say "owned".
//   * A field owns one reference to the object it points to; replacing or
//     clearing the field releases the old value.
//   * Getters of collections return borrowed references.
//   * In the types: whatever holds an object beyond the innermost pool holds
//     it in a BaseRef<T> (Object/BaseRef.h), and a function that returns a
//     BaseRef gives its caller ownership; a raw T* is borrowed or
//     autoreleased. Factories that predate the handle and return an owned
//     raw T* say "owned"; take such a result with BaseRef<T>::adopt.
// A thread opens a BaseAutoreleasePool before it creates, autoreleases or
// destroys objects; pools close in the reverse order of opening, on the
// thread that opened them.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Core/Utility/Object/BaseConfiguration.h"
#include "Core/Utility/Object/BaseEncodeFormat.h"
#include "Core/Utility/Object/BaseLocks.h"

class BaseArray;
class BaseDictionary;
class BaseMutableBuffer;
class BaseString;
class IOAbstract;
class WeakRefObject;

namespace Core {

/// The result of every ordering operation.
enum BaseComparisonResult : int32_t {
  kBaseOrderedAscending = -1,  ///< the receiver sorts first
  kBaseOrderedSame = 0,
  kBaseOrderedDescending = 1,  ///< the receiver sorts last
};

}  // namespace Core

using BaseComparisonResult = Core::BaseComparisonResult;

/// A pointer to a static, NUL-terminated class-name text. Each class keeps
/// its name text once (a `static constexpr char className[]` member), so two
/// LiteralStrings name the same class exactly when their pointers are equal.
struct LiteralString {
  const char* text = nullptr;

  constexpr LiteralString() = default;
  constexpr explicit LiteralString(const char* nameText) : text(nameText) {}
  /// Identity, not content: the pointers are compared.
  [[nodiscard]] constexpr bool operator==(const LiteralString& other) const { return text == other.text; }
};

/// The placement tag of `new(AUTORELEASE) T(...)`: the object goes to the
/// pool `depth` levels below the innermost one of the current thread (0 the
/// innermost, 1 the one below it; deeper values place nothing).
struct BaseAutoreleaseTag {
  int32_t depth;
};
namespace Core {

inline constexpr BaseAutoreleaseTag AUTORELEASE{0};

}  // namespace Core

/// For classes that keep data behind their fields in the same allocation and
/// write all of it at once: the last `byteCount` bytes of the block are left
/// as the allocator gives them instead of being zero-filled.
struct BaseUnfilledTail {
  std::size_t byteCount;
};

/// What the calling thread's cache of freed blocks holds (BaseObject::
/// blockCacheCounts; tests and diagnostics).
struct BaseBlockCacheCounts {
  uint32_t cachedOnThisThread;  ///< freed blocks kept by this thread for reuse
  uint32_t blocksPerSizeClass;  ///< the most a thread keeps of one size class
};

class BaseObject {
 public:
  static constexpr char className[] = "BaseObject";

  /// @name Allocation
  /// Objects are allocated zero-filled. Objects of up to 256 bytes come from a
  /// small cache of blocks freed on the calling thread while it had a pool
  /// open (a few per 16-byte size class; closing the thread's last pool gives
  /// them back) and otherwise from the global allocator, like larger ones.
  /// Any thread may free an object made on any other: the freeing thread
  /// keeps its block. Out of memory throws
  /// std::bad_alloc. A constructor that throws has its memory scrubbed from
  /// this thread's pools and freed before the exception goes on.
  /// @{
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, BaseAutoreleaseTag tag);
  /// As the plain form (the caller owns the object), with the block's tail
  /// left unfilled for the caller to write before anyone reads it; the
  /// fields are zero as always.
  static void* operator new(std::size_t size, BaseUnfilledTail tail);
  /// Direct deletion (`delete object`, or a failed constructor): removes the
  /// address from every pool of the current thread, then frees the memory.
  static void operator delete(void* memory);
  static void operator delete(void* memory, BaseAutoreleaseTag tag);
  static void operator delete(void* memory, BaseUnfilledTail tail);
  /// The calling thread's block cache as it is now (tests and diagnostics).
  [[nodiscard]] static BaseBlockCacheCounts blockCacheCounts();
  /// @}

  BaseObject();
  BaseObject(const BaseObject&) = delete;
  BaseObject& operator=(const BaseObject&) = delete;

  /// @name Virtual operations, in their fixed order
  /// Subclasses keep this order and append their own after the destructor.
  /// @{
  /// Content equality with an object of the same dynamic class; only isEqual
  /// calls it. BaseObject: false.
  virtual bool isEqualTo(BaseObject* other);
  /// False when `otherObject` is null or of another dynamic class (run-time
  /// type, not getClass); else isEqualTo(otherObject).
  virtual bool isEqual(BaseObject* otherObject);
  /// Orders by getClass text in reverse byte order (the receiver's class text
  /// sorting first by bytes gives kBaseOrderedDescending), then by address.
  virtual BaseComparisonResult compare(BaseObject* other);
  /// BaseObject: 0.
  virtual uint32_t hash();
  /// The family name: a mutable variant answers its immutable family's name.
  virtual LiteralString getClass();
  /// An autoreleased copy in the given mode, or null when not copyable.
  virtual BaseObject* copy(uint32_t mode);
  /// The class's own text in an encode format, or null.
  virtual BaseString* textForFormat(BaseEncodeFormat format);
  /// An object to encode in place of this one, or null.
  virtual BaseObject* encodingReplacement();
  /// True except for the immutable strings and numbers.
  virtual bool isMutable();
  /// Called by the event loop and operation queue. BaseObject: logs a warning.
  virtual void executeEvent(uint32_t event, uintptr_t argument);
  /// Called by the notification center. BaseObject: logs at Info level.
  virtual void receiveMessage(BaseString* message, BaseDictionary* data, BaseObject* sender);
  /// Immutable classes return themselves (not retained), mutable ones a new
  /// autoreleased immutable object. BaseObject: null.
  virtual BaseObject* immutableCopy();
  /// BaseObject: this object. Immutable classes return a new autoreleased
  /// mutable object.
  virtual BaseObject* mutableCopy();
  /// Encodes the object into a buffer in `format` and writes the buffer's
  /// bytes to `path`. False when the object cannot be encoded or written.
  virtual bool writeToFile(BaseString* path, BaseEncodeFormat format);
  /// The object encoded in `format` into a new autoreleased buffer, or null.
  virtual BaseMutableBuffer* encodeToBuffer(BaseEncodeFormat format);
  /// Registers `observer` (held weakly, mask 15) for the last key of
  /// `keyPath` on the object the path's other keys lead to; nothing when an
  /// object on the way is missing. The same observer added twice is called
  /// twice. The keys "_WeakReference" and "regexp" name the object's own
  /// data and are refused with a warning. Any thread (the object's observer
  /// lists are guarded by its associated-data lock).
  virtual void addObserver(BaseObject* observer, BaseString* keyPath);
  /// Removes every registration of `observer` for the path's last key.
  virtual void removeObserver(BaseObject* observer, BaseString* keyPath);
  /// Removes every observer list; the weak reference and the other entries
  /// of the object's own data stay.
  virtual void removeAllObservers();
  /// Writes the object to a stream: format code 1 its sorted, indented JSON
  /// (encodeToString with EncodeJSON | EncodeSortKeys, whatever the other
  /// bits), code 3 a whole property-list document (prologue, body,
  /// "</plist>"). Any other format logs "unsupported encode format" at Info
  /// level and returns false, writing nothing.
  virtual bool encode(IOAbstract* stream, BaseEncodeFormat format);
  /// Writes `value` under the last of `components`, walking from component
  /// `index` on (see setValueForKeyPath). The change kind, or -1 (0xFFFFFFFF)
  /// when an object on the way is missing (without createMissing), a store
  /// on the way fails, or there is no component at `index`.
  virtual int32_t setValueForKeyPathComponents(BaseObject* value, BaseArray* components, uint32_t index,
                                               BaseObject* sender, bool createMissing);
  /// BaseObject: logs a warning and returns 0xFFFFFFFF.
  virtual uint32_t _setValueForKeyInternal(BaseObject* value, BaseString* key);
  /// BaseObject: logs a warning and returns null.
  virtual BaseObject* _getValueForKeyInternal(BaseString* key);
  /// Calls observeWillChange(key, this, sender) on each live observer of
  /// `key` other than `sender`, in registration order. The observers are
  /// taken under the associated-data lock and called after it is released,
  /// so a callback may add or remove observers.
  virtual void willChangeValueForKey(BaseString* key, BaseObject* value, BaseObject* sender);
  /// As willChangeValueForKey, calling observeDidChange(key, value,
  /// changeKind, sender) on the observers whose mask holds every bit of
  /// `changeKind` (so 0xFFFFFFFF reaches none registered with mask 15).
  virtual void didChangeValueForKey(BaseString* key, BaseObject* value, uint32_t changeKind, BaseObject* sender);
  /// Observer callbacks; BaseObject does nothing.
  virtual void observeWillChange(BaseString* key, BaseObject* object, BaseObject* sender);
  virtual void observeDidChange(BaseString* key, BaseObject* value, uint32_t changeKind, BaseObject* sender);
  /// Debugging hook; no effect.
  virtual void debugInspect();
  virtual ~BaseObject();
  /// @}

  /// @name Ownership (each accepts null and then does nothing, returning null)
  /// Any thread may retain and release any object. The count word:
  ///
  ///     31   30                              0
  ///   +----+---------------------------------+
  ///   | TR | owned references                |   TR: kTryRetainAllowed
  ///   +----+---------------------------------+
  ///
  /// A retain adds one with an atomic read-modify-write. The last release
  /// does one only when TR is set: an object without it can be reached only
  /// through pointers that hold a reference (or borrow one whose holder
  /// outlives the use), so a release that loads a count of exactly 1 holds
  /// the only reference, nobody can take another, and nothing can change the
  /// word any more. The acquire load orders every earlier release (each a
  /// read-modify-write with release order) before the destructor; the word
  /// is then stored 0, which it reads while the destructor runs, as after a
  /// decrement. tryRetainAutorelease may run on an object through a pointer
  /// that holds no reference (a weak reference, a table that its objects
  /// leave in their destructors), racing the last release; such objects get
  /// TR from allowTryRetain before that pointer is stored where another
  /// thread can read it, and their last release keeps the decrement, which
  /// the attempt's compare-and-swap cannot slip past. Setting TR is itself a
  /// read-modify-write made while holding a reference, so every later value
  /// of the word has it, and no last release can read the count as 1 before
  /// it. An object holds at most 2^31 - 1 references (debug builds assert).
  /// @{
  template <class T>
  static T* retain(T* object) {
    if (object) {
      [[maybe_unused]] const uint32_t before = object->retainCount.fetch_add(1, std::memory_order_seq_cst);
      assert((before & kCountBits) != kCountBits && "the reference count ran into its try-retain bit");
    }
    return object;
  }
  /// Drops one reference; the last one runs the destructor chain and frees
  /// the memory on the calling thread (into its block cache when it fits).
  static void release(BaseObject* object) {
    if (!object) return;
    if (object->retainCount.load(std::memory_order_acquire) == 1) {  // the only reference, no TR
      object->retainCount.store(0, std::memory_order_relaxed);
      destroyObject(object);
    } else if ((object->retainCount.fetch_sub(1, std::memory_order_seq_cst) & kCountBits) == 1) {
      destroyObject(object);
    }
  }
  /// Adds a reference owned by the innermost pool of the calling thread.
  template <class T>
  static T* retainAutorelease(T* object) {
    autoreleaseObject(object, 0);
    return object;
  }
  /// As retainAutorelease, into the pool just below the innermost one: how a
  /// function that opened its own pool hands a result to its caller.
  template <class T>
  static T* retainAutoreleaseInParent(T* object) {
    autoreleaseObject(object, 1);
    return object;
  }
  /// Retains and autoreleases the object unless its count has already reached
  /// zero (then returns null and changes nothing): an object is never revived.
  /// Through a pointer that holds no reference, only on an object that
  /// allowTryRetain marked before that pointer was stored.
  template <class T>
  [[nodiscard]] static T* tryRetainAutorelease(T* object) {
    return tryAutoreleaseObject(object) ? object : nullptr;
  }
  /// A snapshot of the reference count, without the TR bit (0 for null).
  [[nodiscard]] static uint32_t retainCountOf(const BaseObject* object);
  /// Sets TR (above) on an object the caller holds a reference to, for the
  /// object's life; call it before storing a pointer that holds no reference
  /// and that tryRetainAutorelease (or a weak reference's resolution) will
  /// be given. Calling it again changes nothing. Null: nothing.
  static void allowTryRetain(BaseObject* object);
  /// True once allowTryRetain marked the object (tests and diagnostics).
  [[nodiscard]] static bool allowsTryRetain(const BaseObject* object);
  /// @}

  /// The object's one weak reference (WeakRefObject.h), made on the first
  /// call and kept in the object's associated data; null for null. Borrowed:
  /// it lives at least as long as the object (a new one also until the
  /// innermost pool closes); retain it to hold it longer. Not synchronised:
  /// callers must not make the first one for an object on two threads at
  /// once. Resolving it is safe on any thread.
  [[nodiscard]] static WeakRefObject* getWeakReference(BaseObject* object);

  /// @name Key-value access (null objects answer null / 0xFFFFFFFF)
  /// Change kinds: 1 stored where there was no value, 2 null given where a
  /// value was, 4 replaced, 8 null given where there was none, 0xFFFFFFFF
  /// not applicable (the key is not valid for the object, or a store failed).
  ///
  /// Example:
  ///   BaseDictionary* sample = BaseDictionary::dictionary();
  ///   BaseString* path = BaseString::stringWithLiteral("/gps/alt");
  ///   BaseObject::setValueForKeyPath(sample, number, path, nullptr, true);  // 1: gps made, alt stored
  ///   BaseObject::getValueForKeyPath(sample, BaseString::stringWithLiteral("gps.alt"));  // number
  /// @{
  /// The value under one key (_getValueForKeyInternal): borrowed, or null.
  [[nodiscard]] static BaseObject* getValueForKey(BaseObject* object, BaseString* key);
  /// The value a key path leads to ('a.b', or '/a/b' for the same keys;
  /// decimal keys index arrays): borrowed, or null when an object on the
  /// way is missing or the path is empty.
  [[nodiscard]] static BaseObject* getValueForKeyPath(BaseObject* object, BaseString* keyPath);
  /// Stores `value` under `key` with the observers told before and after:
  /// willChangeValueForKey, _setValueForKeyInternal, didChangeValueForKey.
  /// A null sender means the object itself (so an object never hears its own
  /// unnamed changes). The object is held for the whole call, so an observer
  /// that releases it does not free it mid-call. Returns the change kind.
  static uint32_t setValueForKey(BaseObject* object, BaseObject* value, BaseString* key, BaseObject* sender);
  /// Writes `value` at a key path (split as getValueForKeyPath does) through
  /// setValueForKeyPathComponents. With createMissing, a missing object on
  /// the way is made: an array when the next key is "0", else a dictionary.
  /// 0xFFFFFFFF when the path is empty or any store on the way fails (an
  /// index past an array's end, a path through a number): then nothing is
  /// claimed stored.
  static uint32_t setValueForKeyPath(BaseObject* object, BaseObject* value, BaseString* keyPath, BaseObject* sender,
                                     bool createMissing);
  /// The components of a key path as a new autoreleased array of strings
  /// (empty for an empty or null path).
  [[nodiscard]] static BaseArray* keyPathComponents(BaseString* keyPath);
  /// @}

 private:
  friend class BaseAutoreleasePool;
  friend class WeakRefObject;
  friend class RegExWrapper;  // keeps its cache in a pattern string's associated data

  /// The lock that guards the object's associated data (its creation, and
  /// the observer lists in it): one of a fixed set of spin locks, chosen by
  /// the object's address, taken exclusively (lock/unlock) for a few
  /// dictionary and array operations at a time. Never held while another
  /// object's is taken, nor while an observer is called.
  [[nodiscard]] static BaseReadWriteSpinLock& associatedDataLock(const BaseObject* object);
  /// Adds one reference unless the count has reached zero; true when it did.
  [[nodiscard]] static bool tryRetainObject(BaseObject* object);
  /// The associated data, made (empty, owned) when absent; the caller holds
  /// associatedDataLock(object).
  static BaseDictionary* associatedDataMadeLocked(BaseObject* object);

  static void autoreleaseObject(BaseObject* object, int32_t depth);
  static bool tryAutoreleaseObject(BaseObject* object);
  /// The last release: the destructor chain, then the memory.
  static void destroyObject(BaseObject* object);

  /// TR, the top bit of retainCount (see Ownership): set by allowTryRetain.
  static constexpr uint32_t kTryRetainAllowed = 0x80000000u;
  /// The bits of retainCount that count references.
  static constexpr uint32_t kCountBits = ~kTryRetainAllowed;

  BaseDictionary* associatedData = nullptr;  ///< owned; weak reference and observers
  /// Owned references (1 after construction) and the TR bit.
  std::atomic<uint32_t> retainCount{0};
};

namespace Core {

/// @name Identity and typed access
/// @{
/// True when `a` and `b` are the same pointer (both null included), false when
/// only one is null, else a->isEqual(b).
[[nodiscard]] bool isEqualObjects(BaseObject* a, BaseObject* b);
/// True when the object's getClass answers the very same text pointer as
/// `name` (false for null).
[[nodiscard]] bool hasClass(BaseObject* object, LiteralString name);
/// The name the run-time type information gives the object's dynamic class
/// ("BaseMutableString"), as a new autoreleased string; null for null.
[[nodiscard]] BaseString* getRTIClass(const BaseObject* object);
/// The object itself when its dynamic class is exactly BaseString or
/// BaseMutableString (classes derived from them do not match), else null.
[[nodiscard]] BaseString* asString(BaseObject* object);

}  // namespace Core
/// @}

/// A per-thread autorelease pool: a scope object that lives on the stack of
/// the function that opens it. Every reference it holds is released, in the
/// order of arrival, when it closes. Eight entries live inside the pool; more
/// go to a heap array of 16 that doubles as needed.
///
/// Threading: a pool belongs to the thread that opened it and is reached only
/// through that thread's pool stack; no lock is involved.
class BaseAutoreleasePool {
 public:
  /// Opens the pool and makes it the innermost one of the calling thread.
  BaseAutoreleasePool();
  /// Drains the pool and removes it from the thread's stack; closing the
  /// thread's last pool frees the stack itself.
  ~BaseAutoreleasePool();
  BaseAutoreleasePool(const BaseAutoreleasePool&) = delete;
  BaseAutoreleasePool& operator=(const BaseAutoreleasePool&) = delete;

  /// The pool `depth` levels below the innermost one of the calling thread
  /// (0 the innermost), or null when there is none.
  [[nodiscard]] static BaseAutoreleasePool* current(int32_t depth = 0);
  /// Number of open pools on the calling thread (0 when it has no stack).
  [[nodiscard]] static uint32_t depthOfCurrentThread();

  /// Appends one owned reference (null entries are kept and skipped later).
  void add(BaseObject* object);
  /// Releases every entry in order of arrival, including entries that the
  /// destructors of released objects add to this pool while it drains.
  void drain();

  /// @name Inspection (tests and diagnostics)
  /// @{
  /// Entries currently listed, null entries included.
  [[nodiscard]] std::size_t entryCount() const;
  /// Capacity of the heap overflow array (0 while there is none).
  [[nodiscard]] std::size_t overflowCapacity() const;
  /// @}

 private:
  friend class BaseObject;

  static constexpr int kInlineEntryCount = 8;
  static constexpr int kPendingCapacity = 4;
  static constexpr std::size_t kFirstOverflowCapacity = 16;

  struct PendingPlacement {
    void* address;
    int32_t depth;
  };

  // Once the overflow array exists, every entry after the inline ones is in it.
  bool nextIsInline() const { return overflow == nullptr; }
  void grow();
  void scrub(const void* address);
  static void scrubAllPools(const void* address);
  void addPending(void* address, int32_t depth);
  bool takePending(const void* address, int32_t* depth);

  BaseObject* inlineEntries[kInlineEntryCount];
  BaseObject** overflow;
  BaseObject** next;
  BaseObject** end;
  PendingPlacement pending[kPendingCapacity];
  PendingPlacement* pendingEnd;
};
