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
#include <cstdio>
#include <mutex>
#include <string_view>

#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"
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
/// default), one whole line at a time under its own mutex.
class LogStreamDestination : public LogDestination {
 public:
  explicit LogStreamDestination(std::FILE* stream = stderr, BaseString* lineFormat = nullptr);
  void write(uint32_t level, BaseString* line) override;

 protected:
  std::FILE* stream;
  std::mutex writeMutex;
};

/// Appends each line and a line end to a file, flushed per line, safe to use
/// from several threads. The file is opened at construction and closed with
/// the destination.
class LogFileDestination : public LogStreamDestination {
 public:
  /// The new destination, or null when the file cannot be opened for
  /// appending.
  [[nodiscard]] static BaseRef<LogFileDestination> open(const char* utf8Path, BaseString* lineFormat = nullptr);
  ~LogFileDestination() override;

 private:
  LogFileDestination(std::FILE* file, BaseString* lineFormat) : LogStreamDestination(file, lineFormat) {}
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
/// (at most 100 bytes): when <prefix>_LOG_LEVEL holds a level from 0 to 4,
/// registers one destination (the file <prefix>_LOG_FILE, or standard
/// error) that accepts messages up to that level, in the line format
/// <prefix>_LOG_FORMAT, and raises the threshold to the level. Without the
/// variable nothing changes. Returns whether logging is now configured this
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
