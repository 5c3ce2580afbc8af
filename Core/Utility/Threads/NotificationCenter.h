// NotificationCenter: named notifications delivered to weakly held observers,
// at once on the calling thread or through the main event loop.
//
// Observers register under a message name, or under "" for every message;
// the center keeps only their weak references, so an observer that is
// destroyed without removing itself is skipped. notify calls each live
// observer's receiveMessage, those of the name first, then those of "";
// notifyOnMainThread posts the notification to the main event loop
// (BaseScheduler.h), which delivers it on the main thread. The center's
// delegate, the main event loop, hears of each notification as well.
//
// Example:
//   NotificationCenter* center = NotificationCenter::sharedInstance();
//   center->addObserver(listener, BaseString::stringWithLiteral("kQueueAllOperationCompleted"));
//   center->notify(BaseString::stringWithLiteral("kQueueAllOperationCompleted"), data);
//
// Threading: any thread may notify and change the observers. The observers'
// lock is held only while the live observers are collected, never while they
// are called: an observer may notify, add or remove observers (itself
// included) and release the sender. Each observer is held by a reference
// for its whole delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Core/Utility/Object/BaseRef.h"

class BaseDictionary;
class BaseString;
class WeakRefObject;

class NotificationCenter : public BaseObject {
 public:
  static constexpr char className[] = "NotificationCenter";

  /// The process's center, made on first use (borrowed).
  [[nodiscard]] static NotificationCenter* sharedInstance();

  /// With no observers and no delegate.
  NotificationCenter();
  LiteralString getClass() override;
  ~NotificationCenter() override;

  /// Delivers now, on the calling thread: each live observer of `message`,
  /// then each of "", in the observer dictionaries' order, gets
  /// receiveMessage(message, data, sender), and what it autoreleases is
  /// released when its delivery ends, as in a pool of its own (an observer
  /// of both gets it twice). The observers of the last few names notified
  /// are kept as a list, so a repeated notification walks no dictionary. Then, unless the delegate is
  /// `fromDelegate`, the delegate's dispatchMessage with origin 1.
  void notify(BaseString* message, BaseDictionary* data, BaseObject* sender = nullptr,
              BaseObject* fromDelegate = nullptr);
  /// Posts the notification to the main event loop without delay: delivered
  /// before returning on the main thread, queued from any other thread. With
  /// `waitUntilDone`, returns once it was delivered.
  void notifyOnMainThread(BaseString* message, BaseDictionary* data, BaseObject* sender, bool waitUntilDone);

  /// Stores the delegate without a reference (null for none).
  void setDelegate(BaseObject* delegate) { delegate_.store(delegate); }
  [[nodiscard]] BaseObject* delegate() const { return delegate_.load(); }
  /// Clears the shared center's delegate if it is `delegate` (what a
  /// delegate's destructor calls); makes no center.
  static void forgetDelegate(BaseObject* delegate);

  /// @name Observers
  /// @{
  /// Registers `observer` (held weakly) for `message`; null or "" for every
  /// message. Registering twice for one name keeps one registration.
  void addObserver(BaseObject* observer, BaseString* message) override;
  /// Removes the registration of `observer` for `message` (null or "": its
  /// registration for every message).
  void removeObserver(BaseObject* observer, BaseString* message) override;
  /// Removes every registration of `observer`.
  void removeObserverFromAll(BaseObject* observer);
  /// The registrations under `message` (null or "": every-message ones),
  /// dead observers included.
  [[nodiscard]] uint32_t observerCount(BaseString* message) const;
  /// @}

 private:
  /// The weak references a notification of one name walks: those of the
  /// name, then those of "". Valid while `generation` is the center's.
  struct ObserverList {
    BaseRef<BaseString> name;  ///< null for a null name
    uint64_t generation = 0;   ///< 0: empty
    std::vector<WeakRefObject*> weakReferences;  ///< borrowed from `observers`
  };
  static constexpr uint32_t kCachedListCount = 4;

  /// The list for `message`, made anew when no cached one is valid (the
  /// name it replaces goes to `replacedName`, to be released after the
  /// lock). Under the lock of `observers`.
  const std::vector<WeakRefObject*>& observerListLocked(BaseString* message, BaseRef<BaseString>* replacedName);

  /// Lockable: message name -> (observer key -> weak reference).
  BaseRef<BaseDictionary> observers;
  /// Counts the changes of `observers` (under its lock); a cached list
  /// made at another count is stale.
  uint64_t generation_ = 1;
  ObserverList cachedLists_[kCachedListCount];  ///< under the lock of `observers`
  uint32_t nextCachedList_ = 0;                 ///< the one a new list replaces
  std::atomic<BaseObject*> delegate_{nullptr};  ///< not owned
  /// "", the name of the observers of every message, kept for notify.
  BaseRef<BaseString> allMessagesKey_;
};
