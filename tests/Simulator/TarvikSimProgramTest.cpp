// TarvikSimProgramTest: the tarvik-sim program as a user (or a careless
// script) runs it: malformed options and environment, standard input that
// never ends a line, replay files that are not text, and modules that are no
// proper add-ons. Each case runs the program as a child process with its
// standard streams in pipes and looks at its status, its output and its CPU
// time. No case starts the bridge, so none needs the bridge's port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Support/TestPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What is known of a finished child. A status of -1 covers both a child ended by a signal and one
// that runSim killed for overstaying its time.
struct SimRun {
  int status = -1;  ///< exit status, or -1 when it did not exit by itself
  std::string output;
  std::string errors;
  double cpuSeconds = 0;
  double secondsAfterSignal = 0;  ///< from the signal to the end, when one was sent
};

// The tests fill this with designated initializers, which have to follow the order of the members,
// so moving a member breaks those calls.
struct Launch {
  std::vector<std::string> arguments{};
  std::vector<std::pair<std::string, std::string>> environment{};  ///< set in the child
  /// Written to standard input over and over until the child ends; empty:
  /// standard input is closed at once.
  std::string inputBlock{};
  // When false, inputBlock is written once and standard input is then closed.
  bool repeatInput = false;
  std::optional<double> signalAfterSeconds{};  ///< SIGTERM then
  double timeoutSeconds = 20;
};

/// Reads whatever the descriptor has now into `text`; false at its end.
bool drain(int fd, std::string& text) {
  char buffer[65536];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
  // The descriptor is non-blocking: EAGAIN means that nothing is there yet and the stream is still
  // open. A count of 0 is the end of the stream, and another error is treated as the end too.
  return count > 0 || (count < 0 && errno == EAGAIN);
}

// Runs the program to its end. A thread feeds standard input while this one reads both outputs,
// because a full pipe blocks its writer: done in turn, child and test could wait for each other
// for good.
SimRun runSim(const Launch& launch) {
  int input[2], output[2], errors[2];
  // O_CLOEXEC closes the child's spare pipe ends at execv; the copies made by dup2 stay open.
  // Otherwise the child would hold a write end of its own standard input and never see it end.
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  // A copy of the arguments, as execv wants pointers to writable characters. The program's path
  // comes first and serves as argv[0].
  std::vector<std::string> words{TARVIK_SIM_PATH};
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(errors[1], 2);
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    for (const auto& [name, value] : launch.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // These pointers lead into `words`, which must not change between here and execv.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    // Writing to a child that has ended raises SIGPIPE, which would end the test program. Ignored,
    // it turns into a failed write. The setting holds for the whole process and stays in place
    // afterwards.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string& block = launch.inputBlock;
    // The body runs once even without repeatInput. An empty block skips the inner loop, so
    // standard input is closed at once.
    do {
      for (std::size_t at = 0; at < block.size() && !ended.load();) {
        // A pipe may take fewer bytes than offered, so `at` moves on by what was really written.
        const ssize_t count = ::write(input[1], block.data() + at, block.size() - at);
        if (count <= 0) {
          ended.store(true);
          break;
        }
        at += static_cast<std::size_t>(count);
      }
    } while (launch.repeatInput && !ended.load());
    ::close(input[1]);
  });
  SimRun run;
  const auto start = Clock::now();
  std::optional<Clock::time_point> signalled;
  bool outputOpen = true, errorsOpen = true;
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
  // Ends when both outputs are closed, which normally means that the child has ended, or when the
  // time is up. The poll below waits 20 ms at most, so the signal and the timeout are looked at
  // even while the child is silent.
  while ((outputOpen || errorsOpen) && secondsSince(start) < launch.timeoutSeconds) {
    if (launch.signalAfterSeconds && !signalled && secondsSince(start) >= *launch.signalAfterSeconds) {
      ::kill(child, SIGTERM);
      signalled = Clock::now();
    }
    pollfd entries[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    ::poll(entries, 2, 20);
    // Called whether or not poll reported this descriptor; being non-blocking, it returns at once
    // when there is nothing to read.
    if (outputOpen) outputOpen = drain(output[0], run.output);
    if (errorsOpen) errorsOpen = drain(errors[0], run.errors);
  }
  // Without this the wait below could last forever. A child killed here shows up as status -1.
  if (outputOpen || errorsOpen) ::kill(child, SIGKILL);  // it overstayed its time
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  // Taken after wait4, so it covers the program's whole shutdown and not just the end of its
  // output.
  if (signalled) run.secondsAfterSignal = secondsSince(*signalled);
  // Stops a repeating writer. One that is blocked in write() gets an error, as the read end went
  // with the child.
  ended.store(true);
  writer.join();
  ::close(output[0]);
  ::close(errors[0]);
  // 127 here means that execv failed and the program never started.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return run;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search goes on one character after each find, so overlapping finds count: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Options and environment
// ---------------------------------------------------------------------------

TEST(TarvikSimProgram, RefusesMalformedValuesWithASentence) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* sentence;
  };
  // Hexadecimal, exponents, leading blanks and "inf" are forms that the C library's number parsing
  // accepts, so these cases hold the program to a stricter reading of its own.
  const Case cases[] = {
      {{"--start=no"}, {}, "tarvik-sim: --start takes no value, not \"no\""},
      {{"--quiet=no"}, {}, "tarvik-sim: --quiet takes no value, not \"no\""},
      {{"--replay="}, {}, "tarvik-sim: --replay needs a file, not an empty text"},
      {{"--seconds", "0x10"}, {}, "tarvik-sim: --seconds wants a number of seconds, not \"0x10\""},
      {{"--seconds", "1e1"}, {}, "tarvik-sim: --seconds wants a number of seconds, not \"1e1\""},
      {{"--seconds", " 1"}, {}, "tarvik-sim: --seconds wants a number of seconds, not \" 1\""},
      {{"--seconds", "inf"}, {}, "tarvik-sim: --seconds wants a number of seconds, not \"inf\""},
      {{"--select", "Status@0x1"}, {}, "tarvik-sim: --select wants TEXT@SECONDS, not \"Status@0x1\""},
      {{"--log-level", " 4"}, {}, "tarvik-sim: --log-level wants a level from 0 to 4, not \" 4\""},
      {{"--seconds", "1"}, {{"TARVIK_LOG_LEVEL", " 4"}},
       "tarvik-sim: TARVIK_LOG_LEVEL wants a level from 0 to 4, not \" 4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    const SimRun run = runSim({.arguments = c.arguments, .environment = c.environment});
    EXPECT_EQ(run.status, 2);
    // With the line end added, the sentence has to be the whole first line; more text may follow
    // it.
    EXPECT_TRUE(run.errors.starts_with(std::string(c.sentence) + "\n")) << run.errors;
    EXPECT_EQ(run.output.find("loaded"), std::string::npos) << "nothing was loaded";
  }
}

TEST(TarvikSimProgram, WellFormedValuesStillRun) {
  // Uses both spellings of an option, "--seconds=0.3" and "--select" with its value as the next
  // word. The choice at 0.1 s falls well within the run.
  const SimRun run = runSim({.arguments = {"--quiet", "--seconds=0.3", "--select", "Status@0.1"}});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.output.find("Quorva Tarvik Bridge V 2.0.0.1"), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------
// Standard input
// ---------------------------------------------------------------------------

TEST(TarvikSimProgram, InputWithoutLineEndsIsDroppedAndSignalsStillEndIt) {
  // Megabytes of one endless line, as fast as the pipe takes them; the
  // menu choice at 0.5 s shows that the loop goes on meanwhile.
  const SimRun run = runSim({.arguments = {"--quiet", "--select", "Status@0.5"},
                          .inputBlock = std::string(1 << 20, 'x'),
                          .repeatInput = true,
                          .signalAfterSeconds = 2.0});
  // Status 0 shows that the program handled SIGTERM and left by itself; the signal's default
  // action would give -1.
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_LT(run.secondsAfterSignal, 1.0) << "SIGTERM ends it within a second";
  // One notice for the entire endless line, not one for each 4096 bytes of it.
  EXPECT_EQ(occurrences(run.output, "notice: standard input: a line longer than 4096 bytes is dropped"), 1u)
      << run.output.substr(0, 400);
  EXPECT_NE(run.output.find("Quorva Tarvik Bridge V 2.0.0.1"), std::string::npos) << "the menu choice came";
}

TEST(TarvikSimProgram, ACommandAfterAnOverlongLineIsRun) {
  // The long line is dropped up to its line end, and reading starts afresh behind it, so "status"
  // and "quit" are seen as commands. The 5 seconds are an upper limit in case "quit" is not
  // obeyed.
  const SimRun run = runSim({.arguments = {"--quiet", "--seconds", "5"},
                          .inputBlock = std::string(100000, 'y') + "\nstatus\nquit\n"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(occurrences(run.output, "notice: standard input: a line longer than 4096 bytes is dropped"), 1u);
  EXPECT_NE(run.output.find("Quorva Tarvik Bridge V 2.0.0.1"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("unknown command"), std::string::npos) << "the long line is not run";
}

// ---------------------------------------------------------------------------
// Replay files
// ---------------------------------------------------------------------------

TEST(TarvikSimProgram, AReplayWithoutLineEndsIsRefusedAtOnce) {
  // /dev/zero has neither a line end nor an end of file, so the limit on the line length is what
  // stops the reading.
  const SimRun run = runSim({.arguments = {"--replay", "/dev/zero"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.errors, "tarvik-sim: --replay: \"/dev/zero\", line 1: longer than 65536 bytes\n");
}

TEST(TarvikSimProgram, AReplayWithAByteOrderMarkIsFlown) {
  const std::string path = TestSupport::privateTempPath("replay-with-mark.csv");
  // The stream is a temporary: it is closed, and the file complete, at the end of this statement,
  // before the program starts. The first three bytes are the UTF-8 byte order mark, which has to
  // be skipped or the first column would not read as "Title".
  std::ofstream(path, std::ios::binary)
      << "\xEF\xBB\xBFTitle,GS,AS,TC,ALT,PALT,LAT,LON,YAW,PIT,BANK,ABX,AWX,AWY,AWZ\n"
      << "Marked,1,2,3,4,5,6,7,8,0,0,0,0,0,0\n";
  const SimRun run = runSim({.arguments = {"--quiet", "--replay", path, "--seconds", "0.2"}});
  EXPECT_EQ(run.status, 0) << run.errors;
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// Modules that are no proper add-ons
// ---------------------------------------------------------------------------

TEST(TarvikSimProgram, AModuleWithoutADispatchRoutineLetsItSleep) {
  const SimRun run = runSim({.arguments = {"--quiet", "--module", TARVIK_NO_DISPATCH_MODULE_PATH, "--seconds", "2"}});
  EXPECT_EQ(run.status, 0) << run.errors;
  // A loop that spun on the undelivered open message would use close to two seconds.
  EXPECT_LT(run.cpuSeconds, 0.5) << "two seconds of waiting cost little CPU";
}

TEST(TarvikSimProgram, AModuleWithoutTheCountsExportShowsNoCounts) {
  // Runs without --quiet and long enough for a status line, which the check below needs.
  const SimRun run = runSim({.arguments = {"--module", TARVIK_NO_DISPATCH_MODULE_PATH, "--seconds", "1.3"}});
  EXPECT_EQ(run.status, 0) << run.errors;
  const std::size_t line = run.output.find("] status: ");
  ASSERT_NE(line, std::string::npos) << run.output;
  // Searched from the status line on, so what was printed before it does not matter.
  EXPECT_EQ(run.output.find("EFB", line), std::string::npos) << run.output;
}

TEST(TarvikSimProgram, AnEntryPointThatIsDataIsRefused) {
  const SimRun run = runSim({.arguments = {"--module", TARVIK_DATA_ENTRY_MODULE_PATH}});
  // A module that cannot be loaded gives 1, while malformed options and replay files give 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, std::string("tarvik-sim: cannot load module \"") + TARVIK_DATA_ENTRY_MODULE_PATH +
                            "\": its DLLStart is not code (a data symbol of that name)\n");
}

}  // namespace
