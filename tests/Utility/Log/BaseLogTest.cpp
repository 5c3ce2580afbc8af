// Tests of logging: the threshold at the call site, the registry snapshot,
// filters, line-format directives, the ready destinations and the
// configuration from the environment.
#include "Core/Utility/Log/BaseLog.h"
#include "Core/Utility/Object/BaseRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestPlatform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Core;

namespace {

using TestSupport::CapturingDestination;

// These tests send messages through two pieces of process-wide state, the threshold BaseLogLevel
// and the registry of destinations, and inspect what arrives. BASE_LOG compares the level with the
// threshold before it evaluates arguments, while direct calls of BaseLog reach the registry even
// at threshold -1. A registered destination then asks its filters and formats the line; tests of
// just one of those steps call accepts or formatLine on a destination that is never registered.
// The later tests use real files, a pipe and environment variables, and undo those settings
// themselves. A null literal stays null here, which filters take as "no condition".
BaseString* text(const char* literal) {
  return literal ? BaseString::stringWithLiteral(literal) : nullptr;
}

// Every test starts and ends silent, with an empty registry.
class BaseLogTest : public TestSupport::PoolTest {
 protected:
  // Logging goes off before the destinations are let go. Clearing the list drops the fixture's
  // references, and a destination leaves the registry when it is destroyed.
  void TearDown() override {
    BaseLogSetLevel(-1);
    made.clear();
  }
  // The registry does not own what is added to it, so the fixture keeps the reference and the
  // returned pointer is good until made is cleared. The destination has no filter yet and accepts
  // nothing until a test adds one.
  CapturingDestination* destination(const char* lineFormat = "%m") {
    // adopt takes over the reference that new created; counting a second one would keep the object
    // alive after made is cleared.
    made.push_back(BaseRef<CapturingDestination>::adopt(new CapturingDestination(lineFormat)));
    BaseLogAddDestination(made.back().get());
    return made.back().get();
  }
  std::vector<BaseRef<CapturingDestination>> made;
};

int evaluations = 0;
// Used as a log argument, so the counter tells whether the argument was evaluated at all.
int countEvaluation() { return ++evaluations; }

TEST_F(BaseLogTest, BelowTheThresholdNothingIsEvaluatedOrDelivered) {
  CapturingDestination* sink = destination();
  // Lets through every level used here, so only the threshold can hold a message back.
  sink->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = 15}));
  evaluations = 0;
  BASE_LOG(kBaseLogError, "Test", "value %d", countEvaluation());  // threshold -1
  EXPECT_EQ(evaluations, 0);
  // Larger numbers are less severe: Info is 2 and Debug 3, so Debug lies beyond this threshold and
  // Info exactly on it.
  BaseLogSetLevel(kBaseLogInfo);
  BASE_LOG(kBaseLogDebug, "Test", "value %d", countEvaluation());
  EXPECT_EQ(evaluations, 0);
  BASE_LOG(kBaseLogInfo, "Test", "value %d", countEvaluation());
  EXPECT_EQ(evaluations, 1);
  // The 1 shows both that the message arrived and that its argument was evaluated once.
  EXPECT_EQ(sink->lines, std::vector<std::string>{"value 1"});
}

TEST_F(BaseLogTest, EmptyRegistryAndDestinationWithoutFilters) {
  EXPECT_EQ(BaseLog("a.cpp", 1, "f", kBaseLogError, BaseFormatKinds<>::value, "x"), 0);
  CapturingDestination* sink = destination();
  // The result counts the registered destinations, not the ones that accepted: it is 1 although
  // the line below finds nothing delivered. The call skips the macro, so the silent threshold does
  // not matter.
  EXPECT_EQ(BaseLog("a.cpp", 1, "f", kBaseLogError, BaseFormatKinds<>::value, "x"), 1);
  EXPECT_TRUE(sink->lines.empty());  // no filter: nothing accepted
}

TEST_F(BaseLogTest, DestroyedDestinationLeavesTheRegistry) {
  destination();
  // Destruction has to take the pointer out of the registry, or the next log call would use freed
  // memory.
  made.clear();  // the last reference
  EXPECT_EQ(BaseLog("a.cpp", 1, "f", kBaseLogError, BaseFormatKinds<>::value, "x"), 0);
}

// A log call retains each registered destination through the registry,
// which holds no reference; registering marks the destination for that.
TEST_F(BaseLogTest, ARegisteredDestinationAllowsTryRetain) {
  auto held = BaseRef<CapturingDestination>::adopt(new CapturingDestination());
  // Asked before registering too, to show that it is the registration that changes the answer.
  EXPECT_FALSE(BaseObject::allowsTryRetain(held.get()));
  EXPECT_TRUE(BaseLogAddDestination(held.get()));
  EXPECT_TRUE(BaseObject::allowsTryRetain(held.get()));
  // Still 1, so held remains the only owner and resetting it would destroy the destination.
  EXPECT_EQ(BaseObject::retainCountOf(held.get()), 1u);
}

// Destinations come and go while other threads log: each log call retains
// the registered ones, so a destination's last release happens on the
// registering thread or on a logging one, while the others are retaining
// it. None may be used after it is freed (ThreadSanitizer and
// AddressSanitizer report it), none destroyed twice.
TEST_F(BaseLogTest, DestinationsReleasedWhileOtherThreadsLog) {
  constexpr int kLoggers = 3;
  constexpr int kRounds = 400;
  constexpr int kDestinationsPerRound = 4;
  struct Counted : CapturingDestination {
    explicit Counted(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    // May run on any of the threads, whichever drops the last reference, hence the atomic counter.
    ~Counted() override { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
  };
  BaseLogSetLevel(kBaseLogError);
  std::atomic<int> destroyed{0};
  std::atomic<bool> done{false};
  // The thread indexes 0 to 2 log until told to stop; the last one creates and releases
  // destinations meanwhile.
  TestSupport::runOnThreadsAtOnce(kLoggers + 1, [&](int t) {
    BaseAutoreleasePool pool;
    if (t < kLoggers) {
      while (!done.load()) BaseLog("a.cpp", 1, "f", kBaseLogError, BaseFormatKinds<>::value, "x");
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      Counted* destinations[kDestinationsPerRound];
      // The loop variable is a reference to the array element, so the new pointers are still there
      // for the releasing loop below.
      for (Counted*& destination : destinations) {
        destination = new Counted(&destroyed);
        BaseLogAddDestination(destination);
      }
      // Gives up the creating reference while a logger may hold one of its own; the destructor
      // then runs on that logger's thread.
      for (Counted* destination : destinations) BaseObject::release(destination);
    }
    // Set after the last release, so the loggers keep running through all rounds.
    done.store(true);
  });
  // 400 rounds of 4 make 1600. A smaller number means a destination was leaked, a larger one that
  // some destructor ran twice.
  EXPECT_EQ(destroyed.load(), kRounds * kDestinationsPerRound);
  EXPECT_EQ(BaseLog("a.cpp", 1, "f", kBaseLogError, BaseFormatKinds<>::value, "x"), 0);
}

TEST_F(BaseLogTest, FiltersDecideInListOrder) {
  struct FilterRow {
    bool include;
    int32_t maximumLevel;
    const char* path = nullptr;
    const char* function = nullptr;
    int32_t minimumLine = 0;
    int32_t maximumLine = 0;
    const char* format = nullptr;
    uint32_t flagMask = 0;
  };
  struct Message {
    const char* path;
    int32_t line;
    const char* function;
    uint32_t level;
    const char* format;
  };
  const Message info{"src/Core/BaseThread.cpp", 120, "BaseThread::stopThread", kBaseLogInfo, "thread '%p' is not running"};
  // The level carries a category bit above the severity. Its severity is beyond kBaseLogError, so
  // in the last two rows only the mask can let it through.
  const Message flagged{"src/x.cpp", 5, "f", kBaseLogVerbose | 0x100, "traced"};
  struct Case {
    std::vector<FilterRow> filters;
    Message message;
    bool delivered;
  };
  const Case cases[] = {
      {{{true, kBaseLogInfo}}, info, true},
      {{{true, kBaseLogWarning}}, info, false},
      {{{true, kBaseLogInfo, "BaseThread"}}, info, true},
      {{{true, kBaseLogInfo, "BaseString"}}, info, false},
      {{{true, kBaseLogInfo, nullptr, "::stopThread"}}, info, true},
      {{{true, kBaseLogInfo, nullptr, "stopthread"}}, info, false},  // case-sensitive
      {{{true, kBaseLogInfo, nullptr, nullptr, 100, 130}}, info, true},
      {{{true, kBaseLogInfo, nullptr, nullptr, 121}}, info, false},
      {{{true, kBaseLogInfo, nullptr, nullptr, 0, 119}}, info, false},
      {{{true, kBaseLogInfo, nullptr, nullptr, 0, 0, "not running"}}, info, true},
      {{{true, kBaseLogInfo, nullptr, nullptr, 0, 0, "'0x"}}, info, false},  // the raw format, not the message
      // An exclude before any include changes nothing; after one it removes.
      {{{false, 15}, {true, 15}}, info, true},
      {{{true, 15}, {false, 15, "BaseThread"}}, info, false},
      {{{true, 15}, {false, 15, "Other"}}, info, true},
      // A category flag matches whatever the maximum level.
      {{{true, kBaseLogError, nullptr, nullptr, 0, 0, nullptr, 0x100}}, flagged, true},
      {{{true, kBaseLogError, nullptr, nullptr, 0, 0, nullptr, 0x200}}, flagged, false},
  };
  for (const Case& c : cases) {
    // Releases each row's destination and filters at the end of the row instead of the end of the
    // test.
    BaseAutoreleasePool casePool;
    CapturingDestination* sink = new (AUTORELEASE) CapturingDestination();
    for (const FilterRow& f : c.filters) {
      sink->addFilter(new (AUTORELEASE) LogFilter({.include = f.include,
                                                   .maximumLevel = f.maximumLevel,
                                                   .pathSubstring = text(f.path),
                                                   .functionSubstring = text(f.function),
                                                   .minimumLine = f.minimumLine,
                                                   .maximumLine = f.maximumLine,
                                                   .formatSubstring = text(f.format),
                                                   .flagMask = f.flagMask}));
    }
    const Message& m = c.message;
    EXPECT_EQ(sink->accepts(m.path, m.line, m.function, m.level, m.format), c.delivered)
        << m.format << " with " << c.filters.size() << " filters, first max " << c.filters[0].maximumLevel;
  }
}

TEST_F(BaseLogTest, LineFormatDirectives) {
  struct Case {
    const char* lineFormat;
    const char* path;
    const char* function;
    uint32_t level;
    const char* expected;
  };
  // %f cuts the name at the first parenthesis and then keeps what follows the last "::", so
  // "Outer::inner(int)::x" gives inner. %p is the file with its nearest folder, joined by a
  // forward slash even for a Windows path, while %P leaves the path as it came. %e is the last
  // extension with its dot; a name without one, or with only a leading dot, appears whole for %n,
  // %e and %p alike.
  const Case cases[] = {
      {"%s %m", "a.cpp", "f", kBaseLogInfo, "I x"},
      {"%S|%s|%v|%l", "a.cpp", "f", kBaseLogWarning, "Warning|W|1|42"},
      {"%S %s", "a.cpp", "f", 9, "Verbose V"},
      {"%F / %f", "a.cpp", "BaseThread::stopThread", 0, "BaseThread::stopThread / stopThread"},
      {"%f", "a.cpp", "OpenSimConnection", 0, "OpenSimConnection"},
      {"%f", "a.cpp", "Outer::inner(int)::x", 0, "inner"},
      {"%P", "C:\\src\\Core\\BaseLog.cpp", "f", 0, "C:\\src\\Core\\BaseLog.cpp"},
      {"%n|%e|%p", "C:\\src\\Core\\BaseLog.cpp", "f", 0, "BaseLog|.cpp|Core/BaseLog.cpp"},
      {"%n|%e|%p", "/work/tests/archive.tar.gz", "f", 0, "archive.tar|.gz|tests/archive.tar.gz"},
      {"%n|%e|%p", ".hidden", "f", 0, ".hidden|.hidden|.hidden"},
      {"%n|%e|%p", "Makefile", "f", 0, "Makefile|Makefile|Makefile"},
      {"100%% %q%m", "a.cpp", "f", 0, "100% x"},  // unknown directive dropped
      {"%m%", "a.cpp", "f", 0, "x"},              // a final '%' ends the line
  };
  BaseString* message = text("x");
  for (const Case& c : cases) {
    BaseAutoreleasePool casePool;
    CapturingDestination* sink = new (AUTORELEASE) CapturingDestination(c.lineFormat);
    // The 42 is the source line that %l prints in the second row.
    BaseString* line = sink->formatLine(c.path, 42, c.function, c.level, message);
    EXPECT_EQ(BaseString::view(line), c.expected) << c.lineFormat;
  }
}

TEST_F(BaseLogTest, TimeCountersAndThreadDirectives) {
  // The outer brackets are plain text; %[ and %] enclose a date format, here just the year.
  CapturingDestination* sink = new (AUTORELEASE) CapturingDestination("[%[%Y%]] %C %M %t");
  BaseString* line = sink->formatLine("a.cpp", 1, "f", 0, text("x"));
  const std::string got(BaseString::view(line));
  int year = 0;
  long long counter = 0;
  unsigned ticks = 0;
  // Room for the 63 characters that %63s allows and the terminator.
  char handle[64] = {};
  // The values differ from run to run, so the line is taken apart and checked by shape. All four
  // conversions must succeed.
  ASSERT_EQ(std::sscanf(got.c_str(), "[%d] %lld %u %63s", &year, &counter, &ticks, handle), 4) << got;
  EXPECT_GE(year, 2024);
  EXPECT_GT(counter, 0);
  EXPECT_EQ(std::string(handle).rfind("0x", 0), 0u);
  // The search starts at index 1 to pass over the prefix found above; a second "0x" would mean it
  // was added twice.
  EXPECT_EQ(std::string(handle).find("0x", 1), std::string::npos) << "one prefix only";
}

TEST_F(BaseLogTest, MessagesAreFormattedWithTheirArgumentKinds) {
  CapturingDestination* sink = destination("%s %F: %m");
  sink->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = kBaseLogDebug}));
  BaseLogSetLevel(kBaseLogDebug);
  BASE_LOG(kBaseLogWarning, "MyDispatchProcess", "Received: %d", 7);
  BASE_LOG(kBaseLogInfo, "OpenSimConnection", "Connected to TarvikBridge!");
  BASE_LOG(kBaseLogDebug, "TimerProc", "Timer func got called");
  // In a message %S takes a BaseString and %s a C string. In the line format above, the same
  // letters stand for the level.
  BASE_LOG(kBaseLogError, "BaseDictionary::objectForKey", "%S and %s", text("string"), "text");
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"W MyDispatchProcess: Received: 7",
                                                   "I OpenSimConnection: Connected to TarvikBridge!",
                                                   "D TimerProc: Timer func got called",
                                                   "E BaseDictionary::objectForKey: string and text"}));
  // The numeric levels in the order of the calls: Warning 1, Info 2, Debug 3, Error 0.
  EXPECT_EQ(sink->levels, (std::vector<uint32_t>{1, 2, 3, 0}));
}

TEST_F(BaseLogTest, MessagesTakeStandardStringsAndViews) {
  CapturingDestination* sink = destination("%m");
  sink->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = kBaseLogDebug}));
  BaseLogSetLevel(kBaseLogDebug);
  const std::string request = "data!";
  // The view covers four characters of "data!" and no terminator follows them, so reading it as a
  // C string would print the exclamation mark too.
  BASE_LOG(kBaseLogInfo, "CommunicatorThread", "%s after %s", std::string("sent"),
           std::string_view(request).substr(0, 4));
  EXPECT_EQ(sink->lines, std::vector<std::string>{"sent after data"});
}

TEST_F(BaseLogTest, TheStringDecodersWarningsReachADestinationExactly) {
  CapturingDestination* sink = destination("%s %F: %m");
  sink->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = kBaseLogWarning}));
  BaseLogSetLevel(kBaseLogWarning);
  // Each row is one malformed or forbidden sequence with the only line it may cause. ED A0 80
  // decodes to D000 + 800 = D800, a surrogate, and F4 90 80 80 to 100000 + 10000 = 110000, one
  // past the last code point.
  const struct {
    const char* bytes;
    const char* line;
  } cases[] = {
      {"\x80", "W BaseString::getNextUTF8Code: Invalid UTF-8 string"},
      {"\xC0\x80", "W BaseString::getNextUTF8Code: Overlong character U+0 in UTF-8 in 2 bytes"},
      {"\xED\xA0\x80", "W BaseString::getNextUTF8Code: Illegal surrogate code point U+D800 in UTF-8"},
      {"\xF4\x90\x80\x80", "W BaseString::getNextUTF8Code: Unicode code point too high U+110000 in UTF-8"},
      {"\xEF\xBF\xBE", "W BaseString::getNextUTF8Code: Reserved Unicode code point U+FFFE in UTF-8"},
  };
  for (const auto& c : cases) {
    // The destination collects across rows, so it is emptied to let the comparison see this row's
    // warning alone.
    sink->lines.clear();
    // Inside the loop this variable hides the helper function text. strlen is enough for the
    // length because no row contains a zero byte.
    BaseString* text = BaseString::stringWithBytes(c.bytes, static_cast<int64_t>(std::strlen(c.bytes)));
    uint64_t position = 0;
    // Whatever the reason for the refusal, the decoder answers with the replacement character
    // U+FFFD.
    EXPECT_EQ(BaseString::getNextUTF8Code(text, &position), 0xFFFDu);
    EXPECT_EQ(sink->lines, std::vector<std::string>{c.line});
  }
}

using TestSupport::privateTempPath;

// A file that cannot be opened gives an empty list, so a missing log shows up as a failed
// comparison in the caller.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST_F(BaseLogTest, FileDestinationKeepsWholeLinesFromManyThreads) {
  const std::string path = privateTempPath("base-log-threads.log");
  // Lines left by an earlier run must not enter the count.
  std::remove(path.c_str());
  BaseRef<LogFileDestination> file = LogFileDestination::open(path.c_str(), text("%v %m"));
  ASSERT_TRUE(file);
  file->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = kBaseLogVerbose}));
  BaseLogAddDestination(file.get());
  BaseLogSetLevel(kBaseLogVerbose);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  TestSupport::runOnThreadsAtOnce(kThreads, [](int t) {
    for (int i = 0; i < kLines; ++i) BASE_LOG(kBaseLogInfo, "worker", "thread %d line %d of a longer text", t, i);
  });
  // This was the last reference. The file has to be closed before it is read, so that nothing is
  // still waiting to be written.
  file.reset();  // leaves the registry and closes the file
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    // The leading 2 is Info as printed by %v. A line with another thread's text mixed into its
    // start does not yield both numbers.
    EXPECT_EQ(std::sscanf(line.c_str(), "2 thread %d line %d of a longer text", &t, &i), 2) << line;
  }
}

TEST_F(BaseLogTest, EnvironmentSwitchesLoggingOnAndResetSwitchesItOff) {
  const std::string path = privateTempPath("base-log-environment.log");
  std::remove(path.c_str());
  // The variables are named by the prefix the program passes.
  constexpr char kPrefix[] = "BASELOGTEST";
  const std::string levelVariable = std::string(kPrefix) + kLogLevelSuffix;
  const std::string fileVariable = std::string(kPrefix) + kLogFileSuffix;
  const std::string formatVariable = std::string(kPrefix) + kLogFormatSuffix;
  TestSupport::setEnvironment(levelVariable.c_str(), "2");
  TestSupport::setEnvironment(fileVariable.c_str(), path.c_str());
  TestSupport::setEnvironment(formatVariable.c_str(), "%s %f %m");
  // One letter short of the prefix in use, so the variables it looks for are not set.
  EXPECT_FALSE(BaseLogConfigureFromEnvironment("BASELOGTES")) << "another prefix reads other variables";
  // One byte over the limit.
  EXPECT_FALSE(BaseLogConfigureFromEnvironment(std::string(101, 'B'))) << "a prefix longer than 100 bytes";
  // The refused attempts must not have touched the threshold.
  EXPECT_EQ(BaseLogLevel.load(), -1);
  ASSERT_TRUE(BaseLogConfigureFromEnvironment(kPrefix));
  EXPECT_EQ(BaseLogLevel.load(), 2);
  BASE_LOG(kBaseLogInfo, "OpenSimConnection", "Connected to TarvikBridge!");
  BASE_LOG(kBaseLogDebug, "TimerProc", "Timer func got called");  // above the level
  // Comes before readLines, since the log file has to be finished before its contents are
  // compared.
  BaseLogResetEnvironmentConfiguration();
  EXPECT_EQ(BaseLogLevel.load(), -1);
  EXPECT_EQ(readLines(path), std::vector<std::string>{"I OpenSimConnection Connected to TarvikBridge!"});

  // The level must be exactly one digit in range: signs, spaces, leading zeros and trailing text
  // are refused instead of being skipped the way atoi would.
  const char* rejected[] = {"", "5", "-1", "3x", "debug", " 4", "4 ", "+4", "04"};
  for (const char* value : rejected) {
    // The file and format variables are still set, so a refusal here is due to the level alone.
    TestSupport::setEnvironment(levelVariable.c_str(), value);
    EXPECT_FALSE(BaseLogConfigureFromEnvironment(kPrefix)) << value;
    EXPECT_EQ(BaseLogLevel.load(), -1);
  }
  // The environment belongs to the whole process, so the variables are taken out again for later
  // tests.
  TestSupport::unsetEnvironment(levelVariable.c_str());
  TestSupport::unsetEnvironment(fileVariable.c_str());
  TestSupport::unsetEnvironment(formatVariable.c_str());
  EXPECT_FALSE(BaseLogConfigureFromEnvironment(kPrefix));
}

TEST_F(BaseLogTest, AnEmptyFormatFromTheEnvironmentMeansTheDefaultOne) {
  const std::string path = privateTempPath("base-log-empty-format.log");
  std::remove(path.c_str());
  TestSupport::setEnvironment("BASELOGEMPTY_LOG_LEVEL", "2");
  TestSupport::setEnvironment("BASELOGEMPTY_LOG_FILE", path.c_str());
  // Set but empty, which is a different case from a variable that is not set.
  TestSupport::setEnvironment("BASELOGEMPTY_LOG_FORMAT", "");
  ASSERT_TRUE(BaseLogConfigureFromEnvironment("BASELOGEMPTY"));
  BASE_LOG(kBaseLogInfo, "OpenSimConnection", "Connected to TarvikBridge!");
  BaseLogResetEnvironmentConfiguration();
  TestSupport::unsetEnvironment("BASELOGEMPTY_LOG_LEVEL");
  TestSupport::unsetEnvironment("BASELOGEMPTY_LOG_FILE");
  TestSupport::unsetEnvironment("BASELOGEMPTY_LOG_FORMAT");
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  // "%[%Y-%m-%d %H:%M:%S%] %s %F: %m": the date, then the rest.
  EXPECT_TRUE(lines[0].ends_with(" I OpenSimConnection: Connected to TarvikBridge!")) << lines[0];
  // The time itself cannot be predicted, but its width is fixed at 19 characters, so comparing
  // lengths with a sample line checks that the date is there.
  EXPECT_EQ(lines[0].size(), std::string("2026-01-01 00:00:00 I OpenSimConnection: Connected to TarvikBridge!").size());
}

#ifndef _WIN32
/// A pipe whose reading end the test holds: full from the start when asked,
/// so that a write into it waits until the test reads.
class TestPipe {
 public:
  // Filling needs non-blocking writes, since a blocking one would wait forever once the pipe is
  // full. The blocking mode is restored afterwards because the test wants the destination's writes
  // to wait.
  explicit TestPipe(bool full) {
    EXPECT_EQ(::pipe(ends), 0);
    if (!full) return;
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    // The filler contains no line break, so it ends up in front of the first logged line, where
    // the test strips it.
    const std::string block(4096, 'x');
    // Stops when a write fails for lack of room; space smaller than a block can remain.
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    while (::write(ends[1], "x", 1) > 0) {  // the last bytes too: not even a short line fits
    }
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
  }
  // Closes the reading end only; the writing end goes with the stream made from it.
  ~TestPipe() {
    if (ends[0] >= 0) ::close(ends[0]);
  }
  // A copy would close the same descriptor a second time.
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
  /// The writing end as a stream (closed with the destination that owns it).
  std::FILE* writingStream() {
    std::FILE* stream = ::fdopen(ends[1], "w");
    if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);  // each line goes to the pipe, as standard error's do
    return stream;
  }
  /// Reads until `seconds` pass with nothing to read.
  std::string readAll(double seconds) {
    std::string text;
    char buffer[65536];
    pollfd entry{ends[0], POLLIN, 0};
    // The wait starts anew after each read, so the limit applies to a quiet gap and not to the
    // whole time spent reading.
    while (::poll(&entry, 1, static_cast<int>(seconds * 1000)) > 0) {
      const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
      // 0 means that the writing end was closed and everything has been read.
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

 private:
  // -1 marks an end that was never opened, which the destructor then leaves alone.
  int ends[2] = {-1, -1};
};

#endif

TEST_F(BaseLogTest, AStreamThatStopsTakingBytesHoldsUpNoLoggingThread) {
#ifdef _WIN32
  GTEST_SKIP() << "the full pipe is made with POSIX calls; the queue is the same code on Windows";
#else
  TestPipe pipe(/*full=*/true);
  std::FILE* stream = pipe.writingStream();
  ASSERT_NE(stream, nullptr);
  auto sink = BaseRef<LogStreamDestination>::adopt(new LogStreamDestination(stream, text("%m")));
  sink->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = kBaseLogVerbose}));
  BaseLogAddDestination(sink.get());
  BaseLogSetLevel(kBaseLogInfo);
  // Far more lines than the queue holds, from two threads: every call
  // returns although nothing reaches the stream.
  constexpr int kLinesPerThread = 5000;
  TestSupport::runOnThreadsAtOnce(2, [](int t) {
    for (int i = 0; i < kLinesPerThread; ++i) BASE_LOG(kBaseLogInfo, "worker", "thread %d line %d", t, i);
  });
  // Taken after both logging threads have ended and before the pipe is read, so the number is
  // final when the notices are added up.
  const uint64_t dropped = sink->droppedLineCount();
  EXPECT_GT(dropped, 0u);
  // Once the pipe is read, the queue reaches it, and the line after the
  // drops says how many there were.
  std::string written;
  // Needs its own thread: waitUntilWritten below can succeed only while somebody empties the pipe.
  std::thread reader([&] { written = pipe.readAll(1.0); });
  // Waits for the queue to empty before logging again, so that the next line finds room and is not
  // dropped itself.
  EXPECT_TRUE(sink->waitUntilWritten(5000));
  BASE_LOG(kBaseLogInfo, "worker", "after the drops");
  EXPECT_TRUE(sink->waitUntilWritten(5000));
  sink.reset();  // closes the stream: the reader sees the end
  std::fclose(stream);
  // The reader fills written, so the string may be examined only after this join.
  reader.join();
  // The writer may have taken a batch while the threads were still logging:
  // then the drops are told in more than one line, which together count them.
  const std::string noticeEnd = " log lines dropped: the destination did not take them in time";
  std::istringstream lines(written);
  uint64_t told = 0;
  std::size_t lineCount = 0, noticeCount = 0;
  std::string last;
  // last is assigned in the loop's step, which continue also runs, so it ends up as the final line
  // whatever kind that was.
  for (std::string line; std::getline(lines, line); last = line) {
    ++lineCount;
    if (!line.ends_with(noticeEnd)) continue;
    ++noticeCount;
    // If the notice is the first line, the filler stands before its number: "xxx12 log lines
    // dropped..." gives 12, as stoull stops at the space.
    told += std::stoull(line.substr(line.find_first_not_of('x')));  // the pipe's filling comes first
  }
  EXPECT_EQ(told, dropped);
  EXPECT_GE(noticeCount, 1u);
  EXPECT_EQ(last, "after the drops");
  // Two threads log 10000 lines. With 9000 dropped and one notice, 1000 + 1 notice + the closing
  // line make 1002; the filler adds no line of its own.
  EXPECT_EQ(lineCount, 2 * kLinesPerThread - dropped + noticeCount + 1);
#endif
}

TEST_F(BaseLogTest, ALogFileMustBeARegularFileOrACharacterDevice) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes and folders are made with POSIX calls here";
#else
  const std::string fifo = privateTempPath("base-log.fifo");
  // mkfifo fails if the name already exists.
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = privateTempPath("base-log-regular.log");
  std::remove(regular.c_str());
  const struct {
    const char* name;
    std::string path;
    Platform::LogFileOpening expected;
  } cases[] = {
      {"a named pipe without a reader is refused at once", fifo, Platform::LogFileOpening::notAFileOrDevice},
      {"a folder", testing::TempDir(), Platform::LogFileOpening::notAFileOrDevice},
      {"the null device", "/dev/null", Platform::LogFileOpening::opened},
      {"a new regular file", regular, Platform::LogFileOpening::opened},
      {"a file in a missing folder", regular + ".missing/x.log", Platform::LogFileOpening::cannotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to success, so the refused rows prove that open reports its reason through the
    // pointer.
    Platform::LogFileOpening opening = Platform::LogFileOpening::opened;
    BaseRef<LogFileDestination> file = LogFileDestination::open(c.path.c_str(), nullptr, &opening);
    EXPECT_EQ(opening, c.expected);
    // A destination is returned exactly when the opening succeeded; otherwise the reference is
    // empty.
    EXPECT_EQ(static_cast<bool>(file), c.expected == Platform::LogFileOpening::opened);
  }

  // From the environment, the refusal is one line on standard error.
  const std::string errors = privateTempPath("base-log-errors.txt");
  // Flushed before descriptor 2 is exchanged, so that text already buffered does not land in the
  // captured file.
  std::fflush(stderr);
  // Keeps the real standard error, which is put back as soon as the call has been made.
  const int savedError = ::dup(2);
  const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(errorFile, 2);
  TestSupport::setEnvironment("BASELOGFIFO_LOG_LEVEL", "2");
  TestSupport::setEnvironment("BASELOGFIFO_LOG_FILE", fifo.c_str());
  // The result is stored and checked later, once standard error is back in place.
  const bool configured = BaseLogConfigureFromEnvironment("BASELOGFIFO");
  // Pushes the refusal into the file while descriptor 2 still refers to it.
  std::fflush(stderr);
  ::dup2(savedError, 2);
  ::close(savedError);
  ::close(errorFile);
  TestSupport::unsetEnvironment("BASELOGFIFO_LOG_LEVEL");
  TestSupport::unsetEnvironment("BASELOGFIFO_LOG_FILE");
  EXPECT_FALSE(configured);
  EXPECT_EQ(BaseLogLevel.load(), -1);
  // The message names the variable, prefix included, and the refused path, and it must be the only
  // line written.
  EXPECT_EQ(readLines(errors), std::vector<std::string>{"BASELOGFIFO_LOG_FILE: \"" + fifo +
                                                        "\" is not a regular file or a character device; "
                                                        "logging stays off"});
  std::remove(fifo.c_str());
#endif
}

}  // namespace
