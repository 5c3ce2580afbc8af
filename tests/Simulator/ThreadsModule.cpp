// ThreadsModule: an add-on module that puts Core's thread family to work,
// for the test that the stand-in unloads it with no thread left behind.
//
// DLLStart sets a main-thread timer that delivers what Core's threads post
// to the main thread, queues three operations on an operation queue and
// schedules one event on the main event loop's scheduler. Each operation and
// the event report to the main thread through the notification center; the
// module's observer counts the reports there, and ThreadsModuleReports
// tells the test. DLLStop joins every thread the module started and
// releases what its Core made, so that nothing runs the module's code once
// it is unloaded.
#include <atomic>
#include <cstdint>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Threads/BaseOperationQueue.h"
#include "Core/Utility/Threads/BaseScheduler.h"
#include "Core/Utility/Threads/NotificationCenter.h"
#include "Tools/prepar3d_plugin/SimConnectLayer.h"

#define THREADS_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kReport[] = "threads module report";
constexpr int kFromOperation = 1;
constexpr int kFromEvent = 10;

std::atomic<int> gReports{0};
std::atomic<bool> gCompleted{false};
std::uint32_t gTimerId = 0;

BaseString* text(const char* literal) { return BaseString::stringWithLiteral(literal); }

/// A report's weight, sent as the notification's sender.
class WeighedReport : public BaseObject {
 public:
  explicit WeighedReport(int weight) : weight(weight) {}
  int weight;
};

/// Hears the reports and the queue's completion on the main thread.
class Counter : public BaseObject {
 public:
  void receiveMessage(BaseString* message, BaseDictionary*, BaseObject* sender) override {
    if (BaseString::view(message) == Core::kQueueAllOperationCompleted) {
      gCompleted.store(true);
    } else if (auto* report = dynamic_cast<WeighedReport*>(sender)) {
      gReports.fetch_add(report->weight);
    }
  }
};

/// Posts a report for the main thread, from whichever thread it runs on.
void report(int weight) {
  BaseAutoreleasePool pool;
  NotificationCenter::sharedInstance()->notifyOnMainThread(text(kReport), nullptr,
                                                           new (Core::AUTORELEASE) WeighedReport(weight), false);
}

class EventReporter : public BaseObject {
 public:
  void executeEvent(uint32_t, uintptr_t) override { report(kFromEvent); }
};

BaseRef<BaseOperationQueue> gQueue;
BaseRef<Counter> gCounter;

void TARVIK_SIMCONNECT_CALL deliverToMainThread() {
  BaseAutoreleasePool pool;
  BaseEventLoop::deliverMainThreadMessages();
}

}  // namespace

/// The weighed sum of the reports delivered so far (1 per operation, 10 for
/// the event), plus 100 once the queue's completion has arrived.
THREADS_MODULE_EXPORT int ThreadsModuleReports() { return gReports.load() + (gCompleted.load() ? 100 : 0); }

THREADS_MODULE_EXPORT void DLLStart() {
  BaseAutoreleasePool pool;
  gCounter = BaseRef<Counter>::adopt(new Counter());
  NotificationCenter* center = NotificationCenter::sharedInstance();
  center->addObserver(gCounter.get(), text(kReport));
  center->addObserver(gCounter.get(), text(Core::kQueueAllOperationCompleted));
  gTimerId = SimulatorSetTimer(20, deliverToMainThread);
  gQueue = BaseRef<BaseOperationQueue>::adopt(new BaseOperationQueue());
  gQueue->setName(text("threads module"));
  for (int index = 0; index < 3; ++index)
    gQueue->addOperation(BaseOperation::operationWithFunction([] { report(kFromOperation); }));
  BaseEventLoop::mainEventLoop()->scheduleEvent(new (Core::AUTORELEASE) EventReporter(), 1, 0, 0.05);
}

THREADS_MODULE_EXPORT void DLLStop() {
  {
    BaseAutoreleasePool pool;
    SimulatorKillTimer(gTimerId);
    // Join every thread before the module's code goes away.
    gQueue->stopThread();
    BaseEventLoop::mainEventLoop()->stopAllThreads();
    NotificationCenter::sharedInstance()->removeObserverFromAll(gCounter.get());
    gQueue.reset();
    gCounter.reset();
  }
  Core::releaseLazySlotInstances();
}
