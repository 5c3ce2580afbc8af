// BaseObject: reference counting, allocation with the AUTORELEASE tag, the
// per-thread cache of freed blocks, the per-thread pool stack, and the
// default virtual operations that need nothing above the object model. The
// defaults that do are defined with their layer: associated data and
// key-value access in Values/BaseObjectValues.cpp, encode and the buffer and
// file forms in IO/BaseObjectIO.cpp, events and messages in
// Threads/BaseObjectEvents.cpp, getRTIClass and asString in Text/BaseString.cpp.
//
// The ownership rules are stated once in BaseObject.h. Pools and block caches
// are reached only through the calling thread's own thread-local data, so
// nothing in this unit takes a lock; reference counts are single atomic
// instructions (the last release of most objects a load and a store).
#include "Core/Utility/Object/BaseObject.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "Core/Utility/Platform/Platform.h"
#include "Core/Utility/Object/WeakRefObject.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORE_BLOCK_CACHE_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_BLOCK_CACHE_POISONS 1
#endif
#endif
#ifdef CORE_BLOCK_CACHE_POISONS
#include <sanitizer/asan_interface.h>
#endif

using Core::kBaseOrderedAscending;
using Core::kBaseOrderedDescending;
using Core::kBaseOrderedSame;

namespace {

// The pools a thread has open, innermost last. Created by the thread's first
// open and freed by its last close, so a thread without pools costs nothing.
struct PoolStack {
  BaseAutoreleasePool** pools;
  uint32_t count;
  uint32_t capacity;
};

thread_local PoolStack* tlsPoolStack = nullptr;
// The top of the stack, kept beside it so that finding the innermost pool
// is one thread-local read.
thread_local BaseAutoreleasePool* tlsInnermostPool = nullptr;
// Placement requests of new(AUTORELEASE) not yet taken by their constructor,
// over all of the thread's pools: while there are none (almost always), a
// constructor has nothing to look for.
thread_local uint32_t tlsPendingPlacements = 0;

PoolStack* poolStackForPush() {
  PoolStack* stack = tlsPoolStack;
  if (!stack) {
    stack = static_cast<PoolStack*>(std::calloc(1, sizeof(PoolStack)));
    if (!stack) throw std::bad_alloc();
    tlsPoolStack = stack;
  }
  if (stack->count == stack->capacity) {
    const uint32_t capacity = stack->capacity ? stack->capacity * 2 : 8;
    void* grown = std::realloc(stack->pools, capacity * sizeof(BaseAutoreleasePool*));
    if (!grown) throw std::bad_alloc();
    stack->pools = static_cast<BaseAutoreleasePool**>(grown);
    stack->capacity = capacity;
  }
  return stack;
}

// ---------------------------------------------------------------------------
// Blocks and the per-thread block cache
//
// Every object lives in a block of the global allocator behind a 16-byte
// header that names the block's size class:
//
//   +----------------+-------------------------------+---------+
//   | next | class   | the object (size bytes)       |  slack  |
//   +----------------+-------------------------------+---------+
//   ^ block          ^ memory handed to the constructor
//
// Class c (1 to 16) holds objects of up to 16·c bytes; larger objects get a
// block of their exact size and class 0, which always goes straight back to
// the global allocator. A freed block of a class goes to the freeing thread's
// own list for that class (at most kBlocksPerClass blocks), so the next
// object of that size made on that thread takes it without the allocator.
// The lists are the thread's alone: an object made on one thread and
// released on another simply ends in the releasing thread's list (the
// release's atomic count already orders the object's last use before it),
// and no block is ever reached by two threads.
//
// A thread keeps blocks only while it has a pool open, and closing its last
// pool gives them all back to the global allocator. Objects are made and
// destroyed only inside pools, and a thread's body closes its last pool
// before it ends, so every ending thread leaves its cache empty without any
// hook at thread exit (a thread-exit destructor would also keep a module
// that contains Core mapped until the thread that ran it ends). A free with
// no pool open (a static destructor at exit) goes straight to the allocator.
//
// Under AddressSanitizer a cached block is poisoned whole (the link in its
// header stays readable), so a use after the last release is still reported;
// a live object's header and slack are poisoned as well.
// ---------------------------------------------------------------------------

struct BlockHeader {
  BlockHeader* next;   ///< the next block of a cache list; unused while the object lives
  uint32_t sizeClass;  ///< 0: an exact-size block, freed at once
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps the object 16-byte aligned");

constexpr std::size_t kClassStep = 16;
constexpr uint32_t kClassCount = 16;  // classes 1..16: objects of up to 256 bytes
constexpr uint32_t kBlocksPerClass = 32;

// Constant-initialised and trivially destructible, so reaching it costs one
// thread-local access.
struct BlockCache {
  BlockHeader* lists[kClassCount + 1];
  uint32_t counts[kClassCount + 1];
};

thread_local BlockCache tlsBlockCache{};

inline void poisonBytes(const void* start, std::size_t byteCount) {
#ifdef CORE_BLOCK_CACHE_POISONS
  ASAN_POISON_MEMORY_REGION(start, byteCount);
#else
  (void)start;
  (void)byteCount;
#endif
}

inline void unpoisonBytes(const void* start, std::size_t byteCount) {
#ifdef CORE_BLOCK_CACHE_POISONS
  ASAN_UNPOISON_MEMORY_REGION(start, byteCount);
#else
  (void)start;
  (void)byteCount;
#endif
}

constexpr uint32_t sizeClassOf(std::size_t size) {
  return size <= kClassCount * kClassStep ? static_cast<uint32_t>((size + kClassStep - 1) / kClassStep) : 0;
}

// Gives the calling thread's cached blocks back to the global allocator.
void drainBlockCache() {
  BlockCache& cache = tlsBlockCache;
  for (uint32_t sizeClass = 1; sizeClass <= kClassCount; ++sizeClass) {
    BlockHeader* block = cache.lists[sizeClass];
    while (block) {
      BlockHeader* next = block->next;
      unpoisonBytes(block + 1, sizeClass * kClassStep);
      std::free(block);
      block = next;
    }
    cache.lists[sizeClass] = nullptr;
    cache.counts[sizeClass] = 0;
  }
}

// A block for an object of `size` bytes whose first `zeroCount` bytes are
// zero: a cached one when the thread has one of the class, else a new one.
void* allocateBlock(std::size_t size, std::size_t zeroCount) {
  const uint32_t sizeClass = sizeClassOf(size);
  BlockCache& cache = tlsBlockCache;
  if (sizeClass != 0 && cache.lists[sizeClass]) {
    BlockHeader* block = cache.lists[sizeClass];
    cache.lists[sizeClass] = block->next;
    --cache.counts[sizeClass];
    void* memory = block + 1;
    unpoisonBytes(memory, size);
    std::memset(memory, 0, zeroCount);
    poisonBytes(block, sizeof(BlockHeader));
    return memory;
  }
  const std::size_t capacity = sizeClass != 0 ? sizeClass * kClassStep : size;
  void* raw = zeroCount == size ? std::calloc(1, sizeof(BlockHeader) + capacity)
                                : std::malloc(sizeof(BlockHeader) + capacity);
  if (!raw) throw std::bad_alloc();
  auto* block = static_cast<BlockHeader*>(raw);
  block->sizeClass = sizeClass;
  void* memory = block + 1;
  if (zeroCount != size) std::memset(memory, 0, zeroCount);
  poisonBytes(block, sizeof(BlockHeader));
  poisonBytes(static_cast<char*>(memory) + size, capacity - size);
  return memory;
}

// Takes back the block of an object's memory; the object is gone.
void freeBlock(void* memory) {
  BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
  unpoisonBytes(block, sizeof(BlockHeader));
  const uint32_t sizeClass = block->sizeClass;
  if (sizeClass == 0) {
    std::free(block);
    return;
  }
  BlockCache& cache = tlsBlockCache;
  if (cache.counts[sizeClass] < kBlocksPerClass && tlsPoolStack) {
    block->next = cache.lists[sizeClass];
    cache.lists[sizeClass] = block;
    ++cache.counts[sizeClass];
    poisonBytes(memory, sizeClass * kClassStep);
    return;
  }
  unpoisonBytes(memory, sizeClass * kClassStep);
  std::free(block);
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

void* BaseObject::operator new(std::size_t size) {
  return allocateBlock(size, size);
}

void* BaseObject::operator new(std::size_t size, BaseAutoreleaseTag tag) {
  void* memory = allocateBlock(size, size);
  BaseAutoreleasePool* innermost = BaseAutoreleasePool::current(0);
  assert(innermost && "new(AUTORELEASE) with no autorelease pool open on this thread");
  // The constructor finds this pair and hands the object to the pool.
  if (innermost) innermost->addPending(memory, tag.depth);
  return memory;
}

void* BaseObject::operator new(std::size_t size, BaseUnfilledTail tail) {
  return allocateBlock(size, tail.byteCount < size ? size - tail.byteCount : 0);
}

void BaseObject::operator delete(void* memory) {
  if (!memory) return;
  BaseAutoreleasePool::scrubAllPools(memory);
  freeBlock(memory);
}

void BaseObject::operator delete(void* memory, BaseAutoreleaseTag) {
  // A constructor threw: its placement request may still be pending.
  if (BaseAutoreleasePool* innermost = BaseAutoreleasePool::current(0)) {
    int32_t unusedDepth = 0;
    innermost->takePending(memory, &unusedDepth);
  }
  BaseObject::operator delete(memory);
}

void BaseObject::operator delete(void* memory, BaseUnfilledTail) {
  BaseObject::operator delete(memory);
}

BaseObject::BaseObject() {
  // No other thread can see the object yet: whatever publishes it later
  // orders this store before it.
  retainCount.store(1, std::memory_order_relaxed);
  if (tlsPendingPlacements == 0) return;  // plain allocation
  BaseAutoreleasePool* innermost = BaseAutoreleasePool::current(0);
  int32_t depth = 0;
  if (!innermost || !innermost->takePending(this, &depth)) return;  // plain allocation
  // The pool takes over the creator's reference; the count stays 1.
  if (depth == 0 || depth == 1) {
    if (BaseAutoreleasePool* pool = BaseAutoreleasePool::current(depth)) pool->add(this);
  }
}

// ---------------------------------------------------------------------------
// Ownership
// ---------------------------------------------------------------------------

void BaseObject::destroyObject(BaseObject* object) {
  // Destroy without the class's release-memory operation (no pool lists an
  // object whose count reached zero), then free the start of the complete
  // object.
  void* memory = dynamic_cast<void*>(object);
  object->~BaseObject();
  freeBlock(memory);
}

void BaseObject::autoreleaseObject(BaseObject* object, int32_t depth) {
  if (!object) return;
  retain(object);
  // Without a pool at that depth the reference is the caller's error to leak.
  assert(BaseAutoreleasePool::current(0) && "an object autoreleased with no autorelease pool open on this thread");
  if (BaseAutoreleasePool* pool = BaseAutoreleasePool::current(depth)) pool->add(object);
}

bool BaseObject::tryRetainObject(BaseObject* object) {
  if (!object) return false;
  uint32_t count = object->retainCount.load(std::memory_order_seq_cst);
  do {
    if ((count & kCountBits) == 0) return false;
    assert((count & kCountBits) != kCountBits && "the reference count ran into its try-retain bit");
  } while (!object->retainCount.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst));
  return true;
}

bool BaseObject::tryAutoreleaseObject(BaseObject* object) {
  if (!tryRetainObject(object)) return false;
  BaseAutoreleasePool* pool = BaseAutoreleasePool::current(0);
  assert(pool && "an object autoreleased with no autorelease pool open on this thread");
  if (pool) pool->add(object);
  return true;
}

uint32_t BaseObject::retainCountOf(const BaseObject* object) {
  return object ? object->retainCount.load(std::memory_order_seq_cst) & kCountBits : 0;
}

void BaseObject::allowTryRetain(BaseObject* object) {
  if (object) object->retainCount.fetch_or(kTryRetainAllowed, std::memory_order_seq_cst);
}

bool BaseObject::allowsTryRetain(const BaseObject* object) {
  return object && (object->retainCount.load(std::memory_order_seq_cst) & kTryRetainAllowed) != 0;
}

BaseBlockCacheCounts BaseObject::blockCacheCounts() {
  const BlockCache& cache = tlsBlockCache;
  uint32_t cached = 0;
  for (uint32_t sizeClass = 1; sizeClass <= kClassCount; ++sizeClass) cached += cache.counts[sizeClass];
  return {cached, kBlocksPerClass};
}

// ---------------------------------------------------------------------------
// Virtual operations
// ---------------------------------------------------------------------------

bool BaseObject::isEqualTo(BaseObject*) {
  return false;
}

bool BaseObject::isEqual(BaseObject* otherObject) {
  if (!otherObject || typeid(*this) != typeid(*otherObject)) return false;
  return isEqualTo(otherObject);
}

BaseComparisonResult BaseObject::compare(BaseObject* other) {
  if (other) {
    const int byClass = std::strcmp(getClass().text, other->getClass().text);
    // Reverse byte order of the class texts: the one that sorts first by
    // bytes answers "descending".
    if (byClass < 0) return kBaseOrderedDescending;
    if (byClass > 0) return kBaseOrderedAscending;
  }
  if (this == other) return kBaseOrderedSame;
  return reinterpret_cast<uintptr_t>(this) < reinterpret_cast<uintptr_t>(other) ? kBaseOrderedAscending
                                                                                 : kBaseOrderedDescending;
}

uint32_t BaseObject::hash() {
  return 0;
}

LiteralString BaseObject::getClass() {
  return LiteralString(className);
}

BaseObject* BaseObject::copy(uint32_t) {
  return nullptr;
}

BaseString* BaseObject::textForFormat(BaseEncodeFormat) {
  return nullptr;
}

BaseObject* BaseObject::encodingReplacement() {
  return nullptr;
}

bool BaseObject::isMutable() {
  return true;
}

BaseObject* BaseObject::immutableCopy() {
  return nullptr;
}

BaseObject* BaseObject::mutableCopy() {
  return this;
}

void BaseObject::observeWillChange(BaseString*, BaseObject*, BaseObject*) {}

void BaseObject::observeDidChange(BaseString*, BaseObject*, uint32_t, BaseObject*) {}

void BaseObject::debugInspect() {}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

bool Core::isEqualObjects(BaseObject* a, BaseObject* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->isEqual(b);
}

bool Core::hasClass(BaseObject* object, LiteralString name) {
  return object && object->getClass() == name;
}

// ---------------------------------------------------------------------------
// BaseAutoreleasePool
// ---------------------------------------------------------------------------

BaseAutoreleasePool::BaseAutoreleasePool()
    : inlineEntries{}, overflow(nullptr), next(inlineEntries), end(inlineEntries + kInlineEntryCount),
      pending{}, pendingEnd(pending) {
  PoolStack* stack = poolStackForPush();
  stack->pools[stack->count++] = this;
  tlsInnermostPool = this;
}

BaseAutoreleasePool::~BaseAutoreleasePool() {
  drain();
  // Requests left pending (a constructor never ran) leave with their pool.
  tlsPendingPlacements -= static_cast<uint32_t>(pendingEnd - pending);
  PoolStack* stack = tlsPoolStack;
  if (!stack || stack->count == 0) return;
  --stack->count;
  tlsInnermostPool = stack->count ? stack->pools[stack->count - 1] : nullptr;
  if (stack->count == 0) {
    std::free(stack->pools);
    std::free(stack);
    tlsPoolStack = nullptr;
    drainBlockCache();  // no pool left: nothing may be made or freed until the next one
  }
}

BaseAutoreleasePool* BaseAutoreleasePool::current(int32_t depth) {
  if (depth == 0) return tlsInnermostPool;
  const PoolStack* stack = tlsPoolStack;
  if (!stack || depth < 0 || static_cast<uint32_t>(depth) >= stack->count) return nullptr;
  return stack->pools[stack->count - 1 - static_cast<uint32_t>(depth)];
}

uint32_t BaseAutoreleasePool::depthOfCurrentThread() {
  return tlsPoolStack ? tlsPoolStack->count : 0;
}

void BaseAutoreleasePool::add(BaseObject* object) {
  if (next == end) grow();
  *next++ = object;
}

// The inline entries stay as they are; once the overflow array exists every
// further entry goes there. It starts at 16 entries and doubles.
void BaseAutoreleasePool::grow() {
  const std::size_t oldCapacity = overflow ? static_cast<std::size_t>(end - overflow) : 0;
  const std::size_t capacity = overflow ? oldCapacity * 2 : kFirstOverflowCapacity;
  void* grown = std::realloc(overflow, capacity * sizeof(BaseObject*));
  if (!grown) throw std::bad_alloc();
  overflow = static_cast<BaseObject**>(grown);
  next = overflow + oldCapacity;
  end = overflow + capacity;
}

// Releases may autorelease into this very pool (and even grow it), so `next`
// and `overflow` are re-read on every step and entries are found by index.
void BaseAutoreleasePool::drain() {
  for (int i = 0; i < kInlineEntryCount; ++i) {
    if (nextIsInline() && next == inlineEntries + i) break;
    BaseObject* object = inlineEntries[i];
    inlineEntries[i] = nullptr;
    BaseObject::release(object);
  }
  for (std::size_t i = 0; overflow && overflow + i != next; ++i) {
    BaseObject* object = overflow[i];
    overflow[i] = nullptr;
    BaseObject::release(object);
  }
  std::free(overflow);
  overflow = nullptr;
  end = inlineEntries + kInlineEntryCount;
  next = inlineEntries;
}

void BaseAutoreleasePool::scrub(const void* address) {
  const bool inlineOnly = nextIsInline();
  BaseObject** inlineStop = inlineOnly ? next : inlineEntries + kInlineEntryCount;
  for (BaseObject** entry = inlineEntries; entry != inlineStop; ++entry) {
    if (*entry == address) *entry = nullptr;
  }
  if (inlineOnly || !overflow) return;
  for (BaseObject** entry = overflow; entry != next; ++entry) {
    if (*entry == address) *entry = nullptr;
  }
}

// Removes an address from every pool of this thread, bottom up, before its
// memory is freed directly: the pools must never release freed memory.
void BaseAutoreleasePool::scrubAllPools(const void* address) {
  const PoolStack* stack = tlsPoolStack;
  if (!stack) return;
  for (uint32_t i = 0; i < stack->count; ++i) stack->pools[i]->scrub(address);
}

void BaseAutoreleasePool::addPending(void* address, int32_t depth) {
  // More than four pending placements is a caller error: the object then
  // stays with its creator.
  assert(pendingEnd != pending + kPendingCapacity && "a fifth new(AUTORELEASE) pending before the first four are made");
  if (pendingEnd == pending + kPendingCapacity) return;
  *pendingEnd++ = PendingPlacement{address, depth};
  ++tlsPendingPlacements;
}

bool BaseAutoreleasePool::takePending(const void* address, int32_t* depth) {
  for (PendingPlacement* pair = pending; pair != pendingEnd; ++pair) {
    if (pair->address != address) continue;
    *depth = pair->depth;
    *pair = *--pendingEnd;  // the last pair moves into the freed place
    --tlsPendingPlacements;
    return true;
  }
  return false;
}

std::size_t BaseAutoreleasePool::entryCount() const {
  if (nextIsInline()) return static_cast<std::size_t>(next - inlineEntries);
  return kInlineEntryCount + static_cast<std::size_t>(next - overflow);
}

std::size_t BaseAutoreleasePool::overflowCapacity() const {
  return overflow ? static_cast<std::size_t>(end - overflow) : 0;
}
