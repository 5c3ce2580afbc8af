// BaseLog: the destination registry, filters, line formats and the
// configuration of logging; BaseLog itself is defined here.
//
// Call sites include Text/BaseLogCall.h (the levels, the threshold BaseLogLevel,
// BASE_LOG). A message that is made is formatted once and goes to every
// registered destination whose filters accept it, as a line in that
// destination's own line format.
//
// A module starts silent: threshold -1 and no destination. The program that
// hosts Core configures logging with the calls at the end of this header
// (BaseLogSetLevel, BaseLogAddDestination), or lets the environment do it
// (BaseLogConfigureFromEnvironment with the program's own variable prefix).
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
#include "Core/Utility/Platform/Platform.h"
#include "Core/Utility/Text/BaseLogCall.h"

class BaseArray;
class BaseString;

/// One rule of a destination's filter list. A message matches when its level
/// is at most `maximumLevel` or its level word has a bit of `flagMask`, and
/// then also every set condition holds (path, function and raw format
/// contain their substrings; the line lies within the bounds, 0 = no bound).
/// An include filter adds its matches to the verdict, an exclude filter
/// removes them. Substring tests are plain, case-sensitive byte searches.
class LogFilter : public BaseObject {
 public:
  static constexpr char className[] = "LogFilter";

  /// What a filter tests, by name; a field left out sets no condition.
  struct Rule {
    bool include = true;        ///< true adds matches to the verdict, false removes them
    int32_t maximumLevel = -1;  ///< levels up to this one match (-1: none by level)
    BaseString* pathSubstring = nullptr;  ///< borrowed; the filter retains it
    BaseString* functionSubstring = nullptr;
    int32_t minimumLine = 0;  ///< 0: no bound
    int32_t maximumLine = 0;  ///< 0: no bound
    BaseString* formatSubstring = nullptr;  ///< searched in the raw format, not the message
    uint32_t flagMask = 0;    ///< category bits above the low four that match at any level
  };

  /// A filter of `rule`; its strings are retained.
  ///
  /// Example (warnings and errors of one source file, and nothing else):
  ///   destination->addFilter(new (AUTORELEASE) LogFilter({
  ///       .maximumLevel = kBaseLogWarning, .pathSubstring = BaseString::stringWithLiteral("BaseThread.cpp")}));
  explicit LogFilter(const Rule& rule);
  LiteralString getClass() override;
  ~LogFilter() override;

  /// The verdict after this filter, given the verdict so far.
  [[nodiscard]] bool apply(bool verdict, const char* path, int32_t line, const char* function, uint32_t level,
                           const char* format) const;

 private:
  bool include;
  int32_t maximumLevel;
  BaseRef<BaseString> pathSubstring;  ///< or null
  BaseRef<BaseString> functionSubstring;
  int32_t minimumLine;
  int32_t maximumLine;
  BaseRef<BaseString> formatSubstring;
  uint32_t flagMask;
};

/// A place log lines go. Subclasses implement write; the base formats lines
/// and runs filters. A destination without filters receives nothing. The
/// registry does not own destinations: whoever registers one keeps a
/// reference, and a destination leaves the registry when it is destroyed.
class LogDestination : public BaseObject {
 public:
  static constexpr char className[] = "LogDestination";
  /// The line format used when none is given: local time, level letter,
  /// function name and message.
  static constexpr char kDefaultLineFormat[] = "%[%Y-%m-%d %H:%M:%S%] %s %F: %m";

  /// `lineFormat` is retained; null gives kDefaultLineFormat.
  explicit LogDestination(BaseString* lineFormat = nullptr);
  LiteralString getClass() override;
  ~LogDestination() override;
  /// Receives a finished line (without line end) of an accepted message and
  /// its level (0 to 15). Called with no log lock held, possibly from several
  /// threads at once. LogDestination: does nothing.
  virtual void write(uint32_t level, BaseString* line);

  /// Appends a filter (retained) to the list, under the list's lock.
  void addFilter(LogFilter* filter);
  /// The filter list (a lockable array of LogFilter, evaluated in order).
  [[nodiscard]] BaseArray* filterList() const { return filters.get(); }
  /// Whether the filters accept a message (taking the filter list's lock).
  [[nodiscard]] bool accepts(const char* path, int32_t line, const char* function, uint32_t level,
                             const char* format) const;
  /// The line for a message in this destination's line format. Autoreleased.
  [[nodiscard]] BaseString* formatLine(const char* path, int32_t line, const char* function, uint32_t level,
                                       BaseString* message) const;

 private:
  BaseRef<BaseString> lineFormat;
  BaseRef<BaseArray> filters;  ///< lockable
};

/// Writes each line and a line end to a C stream (standard error by
/// default). `write` never waits for the stream: it puts the line into a
/// bounded queue (kQueueCapacity lines) that a writer thread of the
/// destination drains, started with the first line. A stream that stops
/// taking bytes (a pipe nobody reads) therefore holds up only that writer;
/// while the queue is full, lines are dropped and counted, and the first
/// line that fits again is preceded by one saying how many were dropped.
///
/// Destroying the destination waits up to kStopWaitMs for the queue to be
/// written. A writer still stuck in the stream after that is let go: it
/// writes nothing more, ends by itself once the stream returns, and keeps
/// the module that holds this code loaded until then (it would otherwise
/// return into unmapped code when a plug-in is unloaded).
class LogStreamDestination : public LogDestination {
 public:
  /// The most lines that wait for the writer; more are dropped and counted.
  static constexpr std::size_t kQueueCapacity = 4096;
  /// How long destruction waits for the queued lines to be written.
  static constexpr int kStopWaitMs = 1000;

  explicit LogStreamDestination(std::FILE* stream = stderr, BaseString* lineFormat = nullptr);
  ~LogStreamDestination() override;
  /// Queues the line; never waits for the stream. Any thread.
  void write(uint32_t level, BaseString* line) override;
  /// Waits up to `timeoutMs` until every line queued so far has reached the
  /// stream (and the stream was flushed). True when it has. Any thread.
  bool waitUntilWritten(int timeoutMs);
  /// How many lines were dropped because the queue was full.
  [[nodiscard]] uint64_t droppedLineCount() const;

  struct Queue;  ///< shared by the destination and its writer thread

 protected:
  /// `ownsStream`: the stream is closed when neither the destination nor its
  /// writer needs it any more.
  LogStreamDestination(std::FILE* stream, BaseString* lineFormat, bool ownsStream);

 private:
  static void writerThreadBody(std::shared_ptr<Queue> queue);
  /// Starts the writer; the queue's mutex is held.
  void startWriter();
  /// The line that says how many lines were dropped, in the line format.
  [[nodiscard]] std::string droppedNotice(uint64_t count) const;

  std::shared_ptr<Queue> queue;
};

/// Appends each line and a line end to a file, flushed per batch of lines,
/// safe to use from several threads, written as LogStreamDestination
/// writes. The file is opened at construction and closed with the
/// destination.
class LogFileDestination : public LogStreamDestination {
 public:
  /// The new destination, or null when the file cannot be opened for
  /// appending. The file is opened without waiting (a named pipe without a
  /// reader does not hold the caller up) and must be a regular file or a
  /// character device; anything else is refused. `opening`, when given,
  /// receives what the open found.
  [[nodiscard]] static BaseRef<LogFileDestination> open(const char* utf8Path, BaseString* lineFormat = nullptr,
                                                        Core::Platform::LogFileOpening* opening = nullptr);

 private:
  LogFileDestination(std::FILE* file, BaseString* lineFormat) : LogStreamDestination(file, lineFormat, true) {}
};

namespace Core {

/// @name Configuration
/// Nothing in Core configures logging by itself; the program that hosts it
/// does, with these.
/// @{
/// Sets the threshold (-1 silences everything, 4 lets everything through).
void BaseLogSetLevel(int32_t level);
/// Registers a destination (not retained: the caller keeps it alive and
/// removes it, or destroys it, which removes it too). Registering twice has
/// no further effect. Up to 32 destinations; false when the registry is full
/// or the destination is null. Any thread.
bool BaseLogAddDestination(LogDestination* destination);
/// Removes a destination from the registry; nothing happens if it is not there.
void BaseLogRemoveDestination(LogDestination* destination);

/// The names that BaseLogConfigureFromEnvironment appends to its prefix.
inline constexpr char kLogLevelSuffix[] = "_LOG_LEVEL";    ///< 0 Error ... 4 Verbose
inline constexpr char kLogFileSuffix[] = "_LOG_FILE";      ///< file to append to; unset: standard error
inline constexpr char kLogFormatSuffix[] = "_LOG_FORMAT";  ///< line format; unset: the default

/// Switches logging on from the environment variables named by `prefix`
/// (at most 100 bytes): when <prefix>_LOG_LEVEL is one digit from 0 to 4,
/// registers one destination (the file <prefix>_LOG_FILE, or standard
/// error) that accepts messages up to that level, in the line format
/// <prefix>_LOG_FORMAT (unset or empty: the default), and raises the
/// threshold to the level. Without such a level nothing changes. A log file
/// that cannot be opened leaves logging off; one that is neither a regular
/// file nor a character device (a named pipe, a folder) also says so in one
/// line on standard error. Returns whether logging is now configured this
/// way. Calling it again first undoes the previous configuration.
///
/// Example (reads MYAPP_LOG_LEVEL, MYAPP_LOG_FILE and MYAPP_LOG_FORMAT):
///   BaseLogConfigureFromEnvironment("MYAPP");
bool BaseLogConfigureFromEnvironment(std::string_view prefix);
/// Undoes BaseLogConfigureFromEnvironment: removes and destroys its
/// destination and sets the threshold back to -1.
void BaseLogResetEnvironmentConfiguration();
/// @}

}  // namespace Core
