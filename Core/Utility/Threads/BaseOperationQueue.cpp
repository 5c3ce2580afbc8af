// BaseOperationQueue: adding, cancelling, taking and running operations, the
// queue loop, the completion notification and the queue's end.
//
// The end of an operation's run sits in a scope guard: an exception that
// leaves the operation (a stop request cancelling a wait inside it) still
// finishes it and takes its self-reference out of its data. An idle queue
// waits in short slices, so it notices when nobody holds it any more.
#include "Core/Utility/Threads/BaseOperationQueue.h"

#include <vector>

#include "Core/Utility/Platform/Platform.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDictionary.h"

// ---------------------------------------------------------------------------
// BaseOperation
// ---------------------------------------------------------------------------

BaseOperation::BaseOperation() = default;

BaseOperation::BaseOperation(std::function<void()> work) : function(std::move(work)) {}

BaseOperation::BaseOperation(BaseObject* eventTarget, BaseDictionary* eventData)
    : target(BaseRef<BaseObject>::share(eventTarget)), data_(BaseRef<BaseDictionary>::share(eventData)) {}

BaseOperation::BaseOperation(BaseObject* eventTarget, BaseDictionary* eventData, std::function<void()> work)
    : target(BaseRef<BaseObject>::share(eventTarget)),
      data_(BaseRef<BaseDictionary>::share(eventData)),
      function(std::move(work)) {}

BaseOperation* BaseOperation::operationWithFunction(std::function<void()> work) {
  return new (Core::AUTORELEASE) BaseOperation(std::move(work));
}

BaseOperation* BaseOperation::operationWithTarget(BaseObject* eventTarget, BaseDictionary* eventData) {
  return new (Core::AUTORELEASE) BaseOperation(eventTarget, eventData);
}

LiteralString BaseOperation::getClass() { return LiteralString(className); }

BaseOperation::~BaseOperation() = default;

void BaseOperation::main() {}

BaseDictionary* BaseOperation::data() {
  std::lock_guard<std::mutex> guard(mutex);
  return data_.get();
}

void BaseOperation::finish() {
  BaseRef<BaseDictionary> data;
  {
    std::lock_guard<std::mutex> guard(mutex);
    data = data_;
  }
  // Outside the operation's mutex: removing the key may release the last
  // reference to the operation itself.
  BaseRef<BaseOperation> self = BaseRef<BaseOperation>::share(this);
  if (data) data->removeObjectForKey(BaseString::stringWithLiteral(Core::kBaseOperationObjectKey));
  finished.store(true);
}

// ---------------------------------------------------------------------------
// BaseOperationQueue
// ---------------------------------------------------------------------------

BaseOperationQueue::BaseOperationQueue() : BaseThread(true), operations(BaseRef<BaseArray>::adopt(new BaseArray())) {}

LiteralString BaseOperationQueue::getClass() { return LiteralString(className); }

BaseOperationQueue::~BaseOperationQueue() {
  // The last release may come from the queue's own thread after its pool
  // has gone: what the end autoreleases needs one.
  BaseAutoreleasePool pool;
  {
    // From here on the thread's completion notice names no sender.
    std::lock_guard<std::recursive_mutex> guard(mutex);
    destroying_ = true;
  }
  cancelAll();
  const bool onOwnThread = threadId() == Core::Platform::currentThreadId();
  if (isRunning() && !onOwnThread) {
    // The thread takes the cancelled operations off; each removal wakes us.
    while (!waitFor([&] { return BaseArray::count(operations.get()) == 0; }, kIdleSliceSeconds) && isRunning()) {
    }
    stopThread();
  }
  if (finishRemaining() > 0) postCompletion(false);
}

void BaseOperationQueue::addOperation(BaseOperation* operation) {
  if (!operation) return;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    operations->addObject(operation);
  }
  wakeWaiters();
  if (!isRunning()) startThread();
}

void BaseOperationQueue::cancelAll() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  if (current_) current_->cancel();
  for (BaseObject* element : BaseArray::enumerate(operations.get())) static_cast<BaseOperation*>(element)->cancel();
}

void BaseOperationQueue::setName(BaseString* name) {
  BaseRef<BaseString> kept = BaseRef<BaseString>::share(name);
  std::lock_guard<std::recursive_mutex> guard(mutex);
  std::swap(name_, kept);  // the old name is released after the lock
}

BaseString* BaseOperationQueue::name() const {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  return BaseObject::retainAutorelease(name_.get());
}

void BaseOperationQueue::setCompletionMessage(BaseString* message) {
  BaseRef<BaseString> kept = BaseRef<BaseString>::share(message);
  std::lock_guard<std::recursive_mutex> guard(mutex);
  std::swap(completionMessage_, kept);
}

uint32_t BaseOperationQueue::operationCount() const {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  return BaseArray::count(operations.get());
}

BaseOperation* BaseOperationQueue::currentOperation() const {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  return BaseObject::retainAutorelease(current_.get());
}

BaseOperation* BaseOperationQueue::nextOperation() {
  waiting.store(true);
  struct WaitingFlag {
    std::atomic<bool>& flag;
    ~WaitingFlag() { flag.store(false); }
  } waitingFlag{waiting};
  for (;;) {
    if (waitFor([&] { return BaseArray::count(operations.get()) != 0; }, kIdleSliceSeconds)) {
      BaseOperation* operation = nullptr;
      {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        if (BaseArray::count(operations.get()) != 0) {
          operation = BaseObject::retainAutorelease(static_cast<BaseOperation*>(BaseArray::objectAtIndex(operations.get(), 0)));
          operations->removeObjectAtIndex(0);
        }
      }
      wakeWaiters();  // a destructor elsewhere may wait for the list to drain
      if (operation) return operation;
    }
    if (!shouldContinue()) return nullptr;
  }
}

void BaseOperationQueue::runOperation(BaseOperation* operation) {
  BaseAutoreleasePool pool;
  BaseRef<BaseObject> target;
  BaseRef<BaseDictionary> data;
  {
    std::lock_guard<std::mutex> guard(operation->mutex);
    target = operation->target;
    data = operation->data_;
  }
  struct Finish {
    BaseOperation* operation;
    ~Finish() { operation->finish(); }
  } finish{operation};
  if (operation->isCancelled()) return;
  if (operation->function)
    operation->function();
  else if (target)
    target->executeEvent(0, reinterpret_cast<uintptr_t>(data.get()));
  else
    operation->main();
}

bool BaseOperationQueue::run() {
  while (shouldContinue()) {
    BaseAutoreleasePool pool;
    BaseOperation* operation = nextOperation();
    if (!operation) break;
    {
      std::lock_guard<std::recursive_mutex> guard(mutex);
      current_ = BaseRef<BaseOperation>::share(operation);
    }
    struct ClearCurrent {
      BaseOperationQueue* queue;
      ~ClearCurrent() {
        BaseRef<BaseOperation> done;
        std::lock_guard<std::recursive_mutex> guard(queue->mutex);
        std::swap(done, queue->current_);
      }
    } clearCurrent{this};
    runOperation(operation);
    if (operationCount() == 0) postCompletion(true);
  }
  return false;
}

void BaseOperationQueue::postCompletion(bool fromQueue) {
  BaseAutoreleasePool pool;
  BaseString* queueName = name();
  BaseRef<BaseString> message;
  BaseObject* sender = nullptr;
  {
    // Decided under the mutex the destructor sets its flag under: once the
    // destructor has begun, no message takes a reference to the queue.
    std::lock_guard<std::recursive_mutex> guard(mutex);
    message = completionMessage_;
    if (fromQueue && !destroying_) sender = BaseObject::retainAutorelease(static_cast<BaseObject*>(this));
  }
  BaseDictionary* data = BaseDictionary::dictionary();
  data->setObjectForKey(queueName ? queueName : BaseString::stringWithLiteral(""), Core::kQueueNameKey);
  NotificationCenter* center = NotificationCenter::sharedInstance();
  center->notifyOnMainThread(BaseString::stringWithLiteral(Core::kQueueAllOperationCompleted), data, sender, false);
  if (message) center->notifyOnMainThread(message.get(), data, sender, false);
}

uint32_t BaseOperationQueue::finishRemaining() {
  std::vector<BaseRef<BaseOperation>> remaining;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (BaseObject* element : BaseArray::enumerate(operations.get()))
      remaining.push_back(BaseRef<BaseOperation>::share(static_cast<BaseOperation*>(element)));
    operations->removeAllObjects();
  }
  for (const BaseRef<BaseOperation>& operation : remaining) operation->finish();
  return static_cast<uint32_t>(remaining.size());
}
