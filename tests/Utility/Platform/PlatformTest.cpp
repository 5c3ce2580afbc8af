// Tests of the platform interface: the clocks against the C++ clocks, local
// time, thread handles, run-time library binding, whole-file writes and
// appends under UTF-8 paths, and environment values. The same cases run on
// Linux and, in the Windows build, under Wine.
#include "Core/Utility/Platform/Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestPlatform.h"

using namespace Core;

namespace platform_test {
// Sits in a named namespace because typeName is compared with exact text. In the unnamed namespace
// below, the spelling of the enclosing scope would depend on the compiler.
struct Probe {
  struct Inner {};
};
}  // namespace platform_test

namespace {

// A library every process of the platform can load, and a function in it
// whose answer shows that the right one was found.
#ifdef _WIN32
constexpr char kPresentLibrary[] = "msvcrt.dll";
#else
// The soname with its version, because with glibc a plain libc.so is usually a linker script in
// text form, which the loader rejects.
constexpr char kPresentLibrary[] = "libc.so.6";
#endif
constexpr char kPresentFunction[] = "strlen";
using LengthFunction = std::size_t (*)(const char*);

constexpr int64_t kSecondsPerDay = 86400;

/// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its counting year. 2000-02-29 is handled as year 1999.
  year -= month <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to round down:
  // year -1 gives era -1, not 0. That keeps yearOfEra within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Months run from March = 0 to February = 11, and (153 * m + 2) / 5 is the number of days before
  // month m: 31 for April (m = 1), 337 for February (m = 11). February 29 is thus day 365, counted
  // from 0.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2000-02-29, era 4 and dayOfEra 146096 give 584388 + 146096 - 719468 = 11016, which is
  // 951782400 / 86400.
  return era * 146097 + dayOfEra - 719468;
}

/// The seconds since 1970 that a calendar time would be if it were UTC.
int64_t secondsAsIfUtc(const std::tm& fields) {
  // std::tm counts years from 1900 and months from 0, while daysFromCivil takes the calendar's own
  // numbers. No library time conversion is involved, so the process's time zone cannot affect the
  // result.
  const int64_t days = daysFromCivil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
  return days * kSecondsPerDay + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
}

/// A fresh folder of this test program in the test temporary folder, removed
/// at the end of the test.
class TemporaryFolder {
 public:
  TemporaryFolder()
      : path_(TestSupport::privateTempPath("platform")) {
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    // The overload with an error code is used because a destructor is noexcept by default: an
    // exception from a failed removal would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  /// The UTF-8 form of a path in the folder, as Core passes paths on.
  std::string utf8(const std::u8string& name) const {
    // Goes through u8string because on Windows path::string() converts to the narrow code page,
    // which cannot hold every name. The copy only changes char8_t to char; the bytes stay the
    // same.
    const std::u8string text = (path_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path path_;
};

// Reads in binary by default so that Windows does not turn "\r\n" into "\n". A file that cannot be
// opened also gives an empty string, so an empty result does not prove that the file exists.
std::string contentsOf(const std::filesystem::path& path, std::ios::openmode mode = std::ios::binary) {
  std::ifstream file(path, mode);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

TEST(PlatformClocks, TheTimeOfDayIsTheSystemClocksWithAFraction) {
  const double systemSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(Core::Platform::timeOfDaySeconds(), systemSeconds, 5.0);
  // A clock of whole seconds would give whole numbers every time.
  bool sawFraction = false;
  // One reading may fall on a whole second by chance, so the loop tries up to 1000 times and stops
  // at the first fraction.
  for (int read = 0; read < 1000 && !sawFraction; ++read) {
    const double seconds = Core::Platform::timeOfDaySeconds();
    sawFraction = seconds != static_cast<double>(static_cast<int64_t>(seconds));
  }
  EXPECT_TRUE(sawFraction);
}

TEST(PlatformClocks, ThePerformanceCounterNeverGoesBackAndMoves) {
  int64_t previous = Core::Platform::performanceCounter();
  const int64_t first = previous;
  for (int read = 0; read < 100000; ++read) {
    const int64_t now = Core::Platform::performanceCounter();
    // Equal neighbours are allowed, since two reads can fall within one tick. The assertion ends
    // the test at the first step back instead of reporting up to 100000 of them.
    ASSERT_GE(now, previous) << "read " << read;
    previous = now;
  }
  // The loop would also pass with a counter that stands still. The sleep leaves time for at least
  // one tick before the strict comparison with the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(Core::Platform::performanceCounter(), first);
}

TEST(PlatformClocks, MillisecondsSinceStartCountMilliseconds) {
  using Steady = std::chrono::steady_clock;
  // The two reads of our clock lie inside the steady clock's interval and
  // around the sleep: the milliseconds between them are at least the sleep
  // and at most the steady interval, give or take the clock's resolution
  // (a tick of 10 to 16 ms on Windows).
  constexpr int64_t kSleepMs = 100, kResolutionMs = 20;
  const Steady::time_point steadyBefore = Steady::now();
  const uint32_t before = Core::Platform::millisecondsSinceStart();
  std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs));
  const uint32_t after = Core::Platform::millisecondsSinceStart();
  const int64_t steadyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - steadyBefore).count();
  // The subtraction is done in 32 bits before widening, so a wrap between the reads does no harm:
  // from 4294967290 to 94 gives 100.
  const int64_t elapsed = static_cast<uint32_t>(after - before);  // the count wraps at 2^32
  EXPECT_GE(elapsed, kSleepMs - kResolutionMs);
  EXPECT_LE(elapsed, steadyMs + kResolutionMs);
}

// ---------------------------------------------------------------------------
// Local time
// ---------------------------------------------------------------------------

TEST(PlatformLocalTime, IsTheInstantInTheLocalZoneWithConsistentFields) {
  struct Case {
    const char* name;
    int64_t seconds;
    int utcYear;  // years since 1900
  };
  // The epoch and the other midnight instants fall on the previous local day west of UTC, which
  // for the first and last rows is also the previous year. The last row exceeds 2147483647, so a
  // conversion through 32-bit seconds would fail it.
  const Case cases[] = {
      {"the epoch", 0, 70},
      {"a leap day", 951782400, 100},              // 2000-02-29 00:00:00 UTC
      {"a sample of the bridge", 1797958901, 126},  // 2026-12-24 16:21:41 UTC
      {"after 2038", 4102444800, 200},             // 2100-01-01 00:00:00 UTC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::tm local{};
    ASSERT_TRUE(Core::Platform::localTime(c.seconds, &local));
    // Zones lie within 15 hours of UTC (Kiribati's were -10:40 in 1970 and
    // +14:00 now); their offsets were not always whole quarter hours.
    const int64_t offset = secondsAsIfUtc(local) - c.seconds;
    EXPECT_LE(std::abs(offset), 15 * 3600) << offset;
    // One year of slack covers zones where the instant lies across New Year: the epoch is still
    // 1969 (tm_year 69) west of UTC.
    EXPECT_LE(std::abs(local.tm_year - c.utcYear), 1);
    const int64_t localDays = daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // Day 0 must give 4, Thursday in tm_wday's count from Sunday = 0. The other 7 in the 11 keeps
    // the sum positive, as the remainder is negative before 1970: day -1 gives 10 % 7 = 3, a
    // Wednesday.
    EXPECT_EQ(local.tm_wday, (localDays % 7 + 11) % 7) << "1970-01-01 was a Thursday";
    EXPECT_EQ(local.tm_yday, localDays - daysFromCivil(local.tm_year + 1900, 1, 1));
  }
}

TEST(PlatformLocalTime, AnInstantBeyondTheCalendarFailsAndLeavesTheFieldsAlone) {
  std::tm local{};
  // Marker values that a failed call must not overwrite. The largest int64_t lies hundreds of
  // billions of years ahead, more than the int in tm_year can hold.
  local.tm_year = 42;
  local.tm_mday = 7;
  EXPECT_FALSE(Core::Platform::localTime(std::numeric_limits<int64_t>::max(), &local));
  EXPECT_EQ(local.tm_year, 42);
  EXPECT_EQ(local.tm_mday, 7);
  EXPECT_EQ(local.tm_sec, 0);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

TEST(PlatformThreads, AThreadsHandleIsStableAndItsOwn) {
  constexpr int kThreads = 6;
  void* const mainHandle = Core::Platform::currentThreadHandle();
  EXPECT_EQ(Core::Platform::currentThreadHandle(), mainHandle);
  std::vector<void*> handles(kThreads, nullptr);
  // Each thread writes just its own element, so no lock is needed. The elements are int because
  // those of std::vector<bool> share bytes, and neighbouring writes would race.
  std::vector<int> changed(kThreads, 0);
  TestSupport::runOnThreadsAtOnce(kThreads, [&](int t) {
    handles[t] = Core::Platform::currentThreadHandle();
    for (int read = 0; read < 100; ++read) {
      // Changes are counted here and checked after the threads have finished, so that a failure
      // names its thread.
      if (Core::Platform::currentThreadHandle() != handles[t]) ++changed[t];
      std::this_thread::yield();
    }
  });
  std::set<void*> distinct(handles.begin(), handles.end());
  distinct.insert(mainHandle);
  // A handle shared by two of the six workers, or by a worker and the main thread, would leave
  // fewer than seven entries in the set.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads + 1)) << "threads alive together have their own handles";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(changed[t], 0) << "thread " << t;
  EXPECT_EQ(Core::Platform::currentThreadHandle(), mainHandle);
}

// ---------------------------------------------------------------------------
// Run-time library binding
// ---------------------------------------------------------------------------

TEST(PlatformLibraries, APresentLibraryGivesItsFunctions) {
  void* library = Core::Platform::loadLibrary(kPresentLibrary);
  ASSERT_NE(library, nullptr) << kPresentLibrary;
  void* function = Core::Platform::findFunction(library, kPresentFunction);
  ASSERT_NE(function, nullptr);
  // The call has to come before freeLibrary, since a function pointer is valid only while its
  // library stays loaded.
  EXPECT_EQ(reinterpret_cast<LengthFunction>(function)("four"), 4u);
  EXPECT_EQ(Core::Platform::findFunction(library, "tarvikNoSuchFunction"), nullptr);
  EXPECT_EQ(Core::Platform::findFunction(library, nullptr), nullptr);
  EXPECT_EQ(Core::Platform::findFunction(nullptr, kPresentFunction), nullptr);
  Core::Platform::freeLibrary(library);
  Core::Platform::freeLibrary(nullptr);  // ignored
}

TEST(PlatformLibraries, WhatIsNoLibraryDoesNotLoad) {
  const TemporaryFolder folder;
  const std::string textFile = folder.utf8(u8"not-a-library.txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // loadLibrary opens the file.
  std::ofstream(folder.path() / "not-a-library.txt") << "plain text\n";
  const std::string missing = folder.utf8(u8"tarvik-missing-library");
  // Covers a full path to nothing, an existing file of the wrong format, a bare name left to the
  // loader's search, and null. The cast gives all four entries the type const char*, without which
  // the list's type could not be deduced.
  for (const char* name : {missing.c_str(), textFile.c_str(), "tarvik-missing-library", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "null");
    EXPECT_EQ(Core::Platform::loadLibrary(name), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

TEST(PlatformFiles, AWholeFileWriteReplacesTheContentsByteForByte) {
  const TemporaryFolder folder;
  const std::u8string name = u8"Gr\u00fc\u00dfe \u65e5\u672c.bin";  // outside any ANSI code page
  const std::string path = folder.utf8(name);
  // The explicit length is needed because the constructor would otherwise stop at the first zero
  // byte, after 5 characters. The 15 bytes include the literal's closing zero, so the data also
  // ends in a zero byte.
  const std::string bytes("first\0line\n\r\n\xff", 15);
  ASSERT_TRUE(Core::Platform::writeWholeFile(path.c_str(), bytes.data(), bytes.size()));
  EXPECT_EQ(contentsOf(folder.path() / name), bytes) << "no line-end translation, zero bytes kept";
  ASSERT_TRUE(Core::Platform::writeWholeFile(path.c_str(), "ab", 2));
  EXPECT_EQ(contentsOf(folder.path() / name), "ab") << "a shorter write truncates";
  // Null data is valid with size 0 and empties the file. Existence and size are checked through
  // the file system because contentsOf gives "" for an absent file too.
  ASSERT_TRUE(Core::Platform::writeWholeFile(path.c_str(), nullptr, 0));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / name));
  EXPECT_EQ(std::filesystem::file_size(folder.path() / name), 0u);

  const std::string inMissingFolder = folder.utf8(u8"no-such-folder/file.bin");
  EXPECT_FALSE(Core::Platform::writeWholeFile(inMissingFolder.c_str(), "x", 1));
  EXPECT_FALSE(Core::Platform::writeWholeFile(nullptr, "x", 1));
}

TEST(PlatformFiles, AppendingCreatesTheFileAndKeepsWhatItHolds) {
  const TemporaryFolder folder;
  const std::u8string name = u8"journal \u00e9t\u00e9.log";
  const std::string path = folder.utf8(name);
  // The file is opened anew for each line: the first pass has to create it, the second must not
  // truncate it. Closing flushes the text, so it can be read back afterwards.
  for (const char* line : {"one\n", "two\n"}) {
    std::FILE* file = Core::Platform::openFileForAppend(path.c_str());
    ASSERT_NE(file, nullptr);
    std::fputs(line, file);
    std::fclose(file);
  }
  // The contents are read back in binary, so on Windows this also requires that the append stream
  // does not write "\n" as "\r\n".
  EXPECT_EQ(contentsOf(folder.path() / name), "one\ntwo\n");

  // Mixes the two ways of writing: the whole-file write drops the 8 bytes appended so far, and the
  // next append must start after the 5 new ones.
  ASSERT_TRUE(Core::Platform::writeWholeFile(path.c_str(), "head\n", 5));
  std::FILE* file = Core::Platform::openFileForAppend(path.c_str());
  ASSERT_NE(file, nullptr);
  std::fputs("tail\n", file);
  std::fclose(file);
  EXPECT_EQ(contentsOf(folder.path() / name), "head\ntail\n");

  // Appending creates a file but not its parent folder, so the result is null.
  const std::string inMissingFolder = folder.utf8(u8"no-such-folder/journal.log");
  EXPECT_EQ(Core::Platform::openFileForAppend(inMissingFolder.c_str()), nullptr);
  EXPECT_EQ(Core::Platform::openFileForAppend(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Environment and type names
// ---------------------------------------------------------------------------

TEST(PlatformEnvironment, AValueIsReadAsSetAndAMissingOneIsNull) {
  constexpr char kName[] = "CORE_PLATFORM_TEST_VALUE";
  // The value contains '=' itself, so a lookup that split an entry at any '=' but the first would
  // return the wrong text.
  TestSupport::setEnvironment(kName, "a value = with signs");
  ASSERT_NE(Core::Platform::environmentValue(kName), nullptr);
  EXPECT_STREQ(Core::Platform::environmentValue(kName), "a value = with signs");
  // The value is looked up again after each change instead of keeping the earlier pointer, which a
  // change to the environment may invalidate.
  TestSupport::setEnvironment(kName, "changed");
  EXPECT_STREQ(Core::Platform::environmentValue(kName), "changed");
  TestSupport::unsetEnvironment(kName);
  EXPECT_EQ(Core::Platform::environmentValue(kName), nullptr);
  EXPECT_EQ(Core::Platform::environmentValue("CORE_PLATFORM_TEST_NEVER_SET"), nullptr);
  EXPECT_EQ(Core::Platform::environmentValue(nullptr), nullptr);
}

// std::type_info::name() alone would not pass everywhere: GCC and Clang give mangled names such as
// "i" for int, and Microsoft's compiler puts "struct " before a struct's name.
TEST(PlatformTypeNames, AreTheDeclaredNamesWithTheirNamespaces) {
  EXPECT_EQ(Core::Platform::typeName(typeid(int)), "int");
  EXPECT_EQ(Core::Platform::typeName(typeid(platform_test::Probe)), "platform_test::Probe");
  EXPECT_EQ(Core::Platform::typeName(typeid(platform_test::Probe::Inner)), "platform_test::Probe::Inner");
}

}  // namespace
