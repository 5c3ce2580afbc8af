// BaseThread: thread objects, their start and stop, the cancellable waits,
// the registry of platform thread ids, the DummyThread and the manager.
//
// The registry is a fixed open-addressing table in static storage, so that it
// needs no construction and no destruction: threads may look themselves up
// at any moment of the process's (or the module's) life, even while static
// objects are being destroyed at exit.
#include "Core/Utility/Threads/BaseThread.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseLocks.h"
#include "Core/Utility/Platform/Platform.h"
#include "Core/Utility/Text/BaseLogCall.h"

using Core::kBaseLogInfo;

namespace {

// ---------------------------------------------------------------------------
// The registry: platform thread id -> thread object
// ---------------------------------------------------------------------------

struct RegistryEntry {
  uint32_t id;  ///< 0: free
  BaseThread* thread;
};

/// A power of two; the table takes at most half of it, which keeps probes short.
constexpr uint32_t kRegistryCapacity = 4096;
constexpr uint32_t kRegistryMask = kRegistryCapacity - 1;

constinit RegistryEntry registryEntries[kRegistryCapacity] = {};
constinit uint32_t registryCount = 0;  ///< guarded by registryLock
constinit BaseReadWriteSpinLock registryLock;

uint32_t registryHome(uint32_t id) { return (id * 0x9E3779B1u) >> 20; }

/// The entry index of `id`, or the free index where it would go. Under either lock.
uint32_t registrySlot(uint32_t id) {
  uint32_t index = registryHome(id);
  while (registryEntries[index].id != 0 && registryEntries[index].id != id) index = (index + 1) & kRegistryMask;
  return index;
}

/// Removes the entry at `index` and moves later entries of the same probe run
/// back, so that no lookup stops early at the hole. Under the write lock.
void registryRemoveAt(uint32_t index) {
  registryEntries[index] = RegistryEntry{};
  --registryCount;
  uint32_t hole = index;
  for (uint32_t next = (index + 1) & kRegistryMask; registryEntries[next].id != 0; next = (next + 1) & kRegistryMask) {
    const uint32_t home = registryHome(registryEntries[next].id);
    // The entry may fill the hole when its home does not lie in (hole, next].
    const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (homeBetween) continue;
    registryEntries[hole] = registryEntries[next];
    registryEntries[next] = RegistryEntry{};
    hole = next;
  }
}

/// The id of the thread that ran the static initialisation of this unit.
const uint32_t gMainThreadId = Core::Platform::currentThreadId();

/// The calling thread's platform id, asked of the system once per thread:
/// on Linux the question is a system call, and every post, wait and
/// registry look-up asks it.
uint32_t ownThreadId() {
  thread_local uint32_t cached = 0;
  if (cached == 0) cached = Core::Platform::currentThreadId();
  return cached;
}

// ---------------------------------------------------------------------------
// Lazy slots
// ---------------------------------------------------------------------------

BaseObject* makeDummyThread() { return new DummyThread(); }
constinit LazySlot dummyThreadSlot{nullptr, &makeDummyThread};

BaseObject* makeThreadManager();
constinit LazySlot threadManagerSlot{nullptr, &makeThreadManager};

/// The manager if one was made; the destructor of a thread object must not
/// make a new one while the module's lazy instances are being released.
BaseThreadManager* existingManager() {
  return static_cast<BaseThreadManager*>(threadManagerSlot.instance.load(std::memory_order_acquire));
}

}  // namespace

// ---------------------------------------------------------------------------
// BaseThreadManager
// ---------------------------------------------------------------------------

struct BaseThreadManager::Set {
  std::mutex mutex;
  std::unordered_set<const BaseThread*> members;
};

namespace {
BaseObject* makeThreadManager() { return new BaseThreadManager(); }
}  // namespace

BaseThreadManager::BaseThreadManager() : set_(new Set()) {}

BaseThreadManager::~BaseThreadManager() { delete set_; }

BaseThreadManager* BaseThreadManager::sharedInstance() {
  return Core::lazySlotInstance<BaseThreadManager>(threadManagerSlot);
}

uint32_t BaseThreadManager::threadObjectCount() {
  BaseThreadManager* manager = existingManager();
  if (!manager) return 0;
  std::lock_guard<std::mutex> guard(manager->set_->mutex);
  return static_cast<uint32_t>(manager->set_->members.size());
}

bool BaseThreadManager::contains(const BaseThread* thread) {
  BaseThreadManager* manager = existingManager();
  if (!manager) return false;
  std::lock_guard<std::mutex> guard(manager->set_->mutex);
  return manager->set_->members.count(thread) != 0;
}

// ---------------------------------------------------------------------------
// Durations
// ---------------------------------------------------------------------------

int64_t Core::base_detail::waitMicroseconds(double seconds) {
  // NaN fails the comparison and takes the cap too.
  if (!(seconds < 1e9)) seconds = 1e9;
  return static_cast<int64_t>(std::floor(seconds * 1e6 + 0.5));
}

// ---------------------------------------------------------------------------
// BaseThread
// ---------------------------------------------------------------------------

BaseThread::BaseThread(bool ownedByObject) : ownedByObject_(ownedByObject) {
  BaseThreadManager* manager = BaseThreadManager::sharedInstance();
  std::lock_guard<std::mutex> guard(manager->set_->mutex);
  manager->set_->members.insert(this);
}

BaseThread::~BaseThread() {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (handle_.joinable()) handle_.detach();
    threadId_.store(0);
  }
  if (BaseThreadManager* manager = existingManager()) {
    std::lock_guard<std::mutex> guard(manager->set_->mutex);
    manager->set_->members.erase(this);
  }
}

void BaseThread::interrupt() {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    alive_.store(false);
  }
  condition.notify_all();
}

void BaseThread::setState(uint8_t value) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    state_.store(value);
  }
  condition.notify_all();
}

bool BaseThread::shouldContinue() const {
  if (!alive_.load()) return false;
  if (!ownedByObject_) return true;
  const BaseObject* owner = owner_.load();
  if (!owner) owner = dynamic_cast<const BaseObject*>(this);
  return BaseObject::retainCountOf(owner) > 1;
}

bool BaseThread::endOfCancelledWait() const {
  if (state_.load() != kStateEnding) throw ThreadCancelException();
  return true;
}

bool BaseThread::isCallingThread() const { return currentThread() == this; }

bool BaseThread::startThread() {
  BaseObject* owner = dynamic_cast<BaseObject*>(this);
  std::unique_lock<std::recursive_mutex> lock(mutex);
  if (handle_.joinable() || threadId_.load() != 0) return false;
  owner_.store(owner);
  // The thread's reference: what ownedByObject counts as the last one. The
  // thread releases it as its very last act, so it never outlives the object.
  BaseObject::retain(owner);
  alive_.store(true);
  state_.store(kStateRunning);
  const uint64_t startsBefore = startCount_;
  try {
    handle_ = std::thread(&BaseThread::threadMain, this, owner);
  } catch (const std::system_error&) {
    alive_.store(false);
    state_.store(kStateNone);
    lock.unlock();
    BaseObject::release(owner);
    return false;
  }
  // The thread registers itself and publishes its id under the mutex; it
  // cannot finish before this wait has released the mutex.
  condition.wait(lock, [&] { return startCount_ != startsBefore; });
  return true;
}

void BaseThread::threadMain(BaseThread* self, BaseObject* owner) {
  const uint32_t id = ownThreadId();
  {
    BaseAutoreleasePool pool;  // one pool for the thread's life
    threadForId(id, self);
    struct RegistryGuard {
      ~RegistryGuard() { threadForId(0, nullptr); }
    } registryGuard;
    {
      std::lock_guard<std::recursive_mutex> guard(self->mutex);
      self->threadId_.store(id);
      ++self->startCount_;
    }
    self->condition.notify_all();
    try {
      self->run();
    } catch (const ThreadCancelException&) {
      // A stop request ended the body: the normal way out of a cancelled wait.
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(self->mutex);
    self->alive_.store(false);
    // Nobody joins a thread that ends by itself: let it go. A stopThread that
    // took the handle out joins it and resets the state itself.
    if (self->handle_.joinable()) {
      self->handle_.detach();
      self->state_.store(kStateNone);
    }
    self->threadId_.store(0);
  }
  self->condition.notify_all();
  BaseObject::release(owner);  // last: may destroy the object on this thread
}

bool BaseThread::stopThread() {
  std::unique_lock<std::recursive_mutex> lock(mutex);
  const uint32_t id = threadId_.load();
  if (id == 0) {
    lock.unlock();
    BASE_LOG(kBaseLogInfo, "BaseThread::stopThread", "thread '%p' is not running", dynamic_cast<void*>(this));
    return false;
  }
  if (id == ownThreadId()) {
    const bool ending = state_.load() == kStateEnding;
    lock.unlock();
    if (!ending) interrupt();
    return false;
  }
  // Exactly one caller takes the handle; later callers find none.
  if (!handle_.joinable()) return false;
  std::thread handle = std::move(handle_);
  lock.unlock();
  setState(kStateStopRequested);
  interrupt();
  handle.join();  // the thread has cleared its id on its way out
  setState(kStateNone);
  return true;
}

void BaseThread::sleep(double seconds) {
  BaseThread* thread = currentThread();
  if (!thread) {
    std::this_thread::sleep_for(std::chrono::microseconds(Core::base_detail::waitMicroseconds(seconds)));
    return;
  }
  thread->waitFor([] { return false; }, seconds);
}

BaseThread* BaseThread::currentThread() { return threadForId(ownThreadId(), nullptr); }

BaseThread* BaseThread::threadForId(uint32_t id, BaseThread* thread) {
  if (id == 0) {
    const uint32_t own = ownThreadId();
    std::lock_guard<BaseReadWriteSpinLock> guard(registryLock);
    const uint32_t index = registrySlot(own);
    if (registryEntries[index].id == own) registryRemoveAt(index);
    return nullptr;
  }
  {
    std::shared_lock<BaseReadWriteSpinLock> guard(registryLock);
    const RegistryEntry& entry = registryEntries[registrySlot(id)];
    if (entry.id == id) return entry.thread;
  }
  if (thread) {
    std::lock_guard<BaseReadWriteSpinLock> guard(registryLock);
    const uint32_t index = registrySlot(id);
    if (registryEntries[index].id == id) return registryEntries[index].thread;
    // A full table registers nothing: that thread's waits are then never
    // cancelled, but time out and end as usual.
    if (registryCount >= kRegistryCapacity / 2) return thread;
    registryEntries[index] = RegistryEntry{id, thread};
    ++registryCount;
    return thread;
  }
  return DummyThread::sharedInstance();
}

bool BaseThread::isMainThread() { return ownThreadId() == gMainThreadId; }

// ---------------------------------------------------------------------------
// DummyThread
// ---------------------------------------------------------------------------

DummyThread::~DummyThread() { threadForId(0, nullptr); }

DummyThread* DummyThread::sharedInstance() { return Core::lazySlotInstance<DummyThread>(dummyThreadSlot); }
