// BaseOperationQueue: operations run one after another, in the order they
// were added, on a thread of the queue's own; BaseOperation, the unit of work.
//
// An operation runs a function, or calls its target's executeEvent(0, data),
// or runs its own main. A cancelled operation is taken off without running.
// Each time the queue runs empty it posts "kQueueAllOperationCompleted"
// (data: "queue_name" -> the queue's name, or "") to the main thread through
// the notification center, and its completion message too when one is set.
// The thread starts with the first operation and ends once the queue's last
// outside reference is gone (an idle queue looks every 0.25 s) or a stop is
// requested.
//
// Example:
//   BaseRef<BaseOperationQueue> queue = BaseRef<BaseOperationQueue>::adopt(new BaseOperationQueue());
//   queue->addOperation(BaseOperation::operationWithFunction([] { work(); }));
//
// Threading: any thread may add, cancel and inspect. `operations` and
// `currentOperation` are guarded by the queue's BaseThread mutex; an
// operation's target, data and finished flag by the operation's own mutex.
// Operations run on the queue's thread with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Threads/BaseThread.h"

class BaseArray;
class BaseDictionary;
class BaseString;

namespace Core {

/// Posted to the main thread each time a queue has run its last operation.
inline constexpr char kQueueAllOperationCompleted[] = "kQueueAllOperationCompleted";
/// Defined beside it for users; no queue of Core posts it.
inline constexpr char kQueueOperationsStarted[] = "kQueueOperationsStarted";
/// The completion data's key of the queue's name.
inline constexpr char kQueueNameKey[] = "queue_name";
/// An operation's data may hold the operation itself under this key (a
/// cycle that keeps it alive while queued); the queue removes the key once
/// the operation has run or was taken off.
inline constexpr char kBaseOperationObjectKey[] = "__base_operation_object__";

}  // namespace Core

class BaseOperation : public BaseObject {
 public:
  static constexpr char className[] = "BaseOperation";

  /// @name Making operations (plain `new` gives an owned one)
  /// @{
  /// Runs main (for subclasses).
  BaseOperation();
  /// Runs `function`.
  explicit BaseOperation(std::function<void()> function);
  /// Calls target->executeEvent(0, data as the argument); keeps both.
  BaseOperation(BaseObject* target, BaseDictionary* data);
  /// Runs `function`, which wins over the target; keeps target and data
  /// (the data's self-reference is removed after the run as always).
  BaseOperation(BaseObject* target, BaseDictionary* data, std::function<void()> function);
  /// An autoreleased operation that runs `function`.
  [[nodiscard]] static BaseOperation* operationWithFunction(std::function<void()> function);
  /// An autoreleased operation on `target` with `data`.
  [[nodiscard]] static BaseOperation* operationWithTarget(BaseObject* target, BaseDictionary* data);
  /// @}

  /// @name Virtual operations
  /// @{
  LiteralString getClass() override;
  ~BaseOperation() override;
  /// The operation's own work, run when it has neither function nor target.
  /// BaseOperation: nothing.
  virtual void main();
  /// @}

  /// Cancelled operations are taken off without running (any thread).
  void cancel() { cancelled.store(true); }
  [[nodiscard]] bool isCancelled() const { return cancelled.load(); }
  /// True once it has run or was taken off cancelled.
  [[nodiscard]] bool isFinished() const { return finished.load(); }
  /// The data (borrowed), or null.
  [[nodiscard]] BaseDictionary* data();

 private:
  friend class BaseOperationQueue;
  /// Takes "__base_operation_object__" out of the data and marks the
  /// operation finished, under its mutex.
  void finish();

  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  std::mutex mutex;  ///< guards target and data
  BaseRef<BaseObject> target;
  BaseRef<BaseDictionary> data_;
  std::function<void()> function;
};

class BaseOperationQueue : public BaseObject, public BaseThread {
 public:
  static constexpr char className[] = "BaseOperationQueue";
  /// The name an event loop gives its queue.
  static constexpr char kEventLoopQueueName[] = "BaseEventLoop - operationQueue";
  /// The slice in which an idle queue looks whether it should end.
  static constexpr double kIdleSliceSeconds = 0.25;

  /// Empty, unnamed, no thread yet.
  BaseOperationQueue();

  /// @name Virtual operations
  /// @{
  LiteralString getClass() override;
  /// Cancels every operation. Called on the queue's own thread, or once its
  /// loop has ended (the usual case: the thread makes the last release), it
  /// takes the remaining operations off itself, marks each finished without
  /// running it and posts the completion notification once (without
  /// sender: the queue is going). Called on another thread while the thread
  /// runs (a queue deleted directly, whose thread still holds its own
  /// reference), it lets the thread take them off (waiting in 0.25 s slices,
  /// woken by each removal), then stops and joins it; the thread's
  /// completion notice then names no sender either.
  ~BaseOperationQueue() override;
  /// The queue loop: takes the next operation, runs it, posts the completion
  /// when the list is empty; ends when nextOperation gives none.
  bool run() override;
  /// @}

  /// Appends an operation (null is ignored), wakes the queue's thread and
  /// starts it when none runs. Operations run in the order added.
  void addOperation(BaseOperation* operation);
  /// Marks the current and every queued operation cancelled.
  void cancelAll();
  /// Keeps the name (retained; null for none). Any thread.
  void setName(BaseString* name);
  /// The name (autoreleased), or null.
  [[nodiscard]] BaseString* name() const;
  /// A further notification name posted with each completion (null: none).
  void setCompletionMessage(BaseString* message);
  /// Operations queued and not yet taken.
  [[nodiscard]] uint32_t operationCount() const;
  /// The operation running now (autoreleased), or null.
  [[nodiscard]] BaseOperation* currentOperation() const;

  /// On the queue's thread: waits, in slices of kIdleSliceSeconds, for an
  /// operation and takes the first (autoreleased). Null once the thread
  /// should end. A stop request cancels the wait with ThreadCancelException.
  BaseOperation* nextOperation();
  /// Runs one operation in an autorelease pool of its own unless it is
  /// cancelled; finishes it even when an exception leaves it.
  void runOperation(BaseOperation* operation);

 private:
  /// Posts "kQueueAllOperationCompleted" (and the completion message),
  /// naming the queue as the sender when `fromQueue` and the queue is not
  /// being destroyed: a dying queue must not be retained by a message.
  void postCompletion(bool fromQueue);
  /// Takes every queued operation off and finishes it; returns how many.
  uint32_t finishRemaining();

  BaseRef<BaseArray> operations;  ///< guarded by `mutex`, first to run at index 0
  BaseRef<BaseOperation> current_;  ///< guarded by `mutex`
  BaseRef<BaseString> name_;               ///< guarded by `mutex`
  BaseRef<BaseString> completionMessage_;  ///< guarded by `mutex`
  bool destroying_ = false;                ///< guarded by `mutex`; set first by the destructor
};
