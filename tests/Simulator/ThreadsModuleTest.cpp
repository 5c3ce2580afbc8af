// ThreadsModuleTest: a module that ran Core's operation queue, scheduler and
// main event loop is unloaded by the stand-in with the process's thread
// count back where it was before the module came.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Tools/simulator/SimulatorHost.h"
#include "tests/Support/TestPlatform.h"

namespace {

/// The module's report function, found in the loaded module.
int reportsOf(const char* modulePath) {
  void* module = dlopen(modulePath, RTLD_LAZY | RTLD_NOLOAD);
  if (!module) return -1;
  auto* reports = reinterpret_cast<int (*)()>(dlsym(module, "ThreadsModuleReports"));
  const int value = reports ? reports() : -1;
  dlclose(module);  // RTLD_NOLOAD took a reference of its own
  return value;
}

TEST(ThreadsModule, TheStandInUnloadsAModuleThatRanThreadsWithNoThreadLeft) {
  // A run-time that starts a helper thread with the process's first thread
  // (ThreadSanitizer's) has it before the count is taken.
  std::thread([] {}).join();
  const std::size_t threadsBefore = TestSupport::threadCount();
  {
    SimulatorHost host;
    std::string errorText;
    ASSERT_TRUE(host.loadModule(TARVIK_THREADS_MODULE_PATH, errorText)) << errorText;
    host.startModule();
    EXPECT_GT(TestSupport::threadCount(), threadsBefore) << "the queue's and the scheduler's threads run";
    // Three operations (1 each), the event (10) and the queue's completion
    // (100) reach the module's observer on this, the main thread, through
    // the timer that delivers the main event loop's messages.
    for (int turn = 0; turn < 200 && reportsOf(TARVIK_THREADS_MODULE_PATH) != 113; ++turn) host.runFor(0.05);
    EXPECT_EQ(reportsOf(TARVIK_THREADS_MODULE_PATH), 113);
    host.stopModule();
    EXPECT_TRUE(host.unloadModule()) << "no thread keeps the module mapped";
  }
  EXPECT_EQ(TestSupport::threadCount(), threadsBefore);
}

}  // namespace
