// BaseLog: the threshold, the destination registry, filters, line formats,
// the ready destinations and the configuration from the environment.
//
// The registry mutex is held only while BaseLog takes its snapshot of the
// destinations; each destination's filter list is locked while its filters
// run; write is called with no lock of this unit held.
#include "Core/Utility/Log/BaseLog.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Platform/Platform.h"

using Core::AUTORELEASE;
using Core::BaseLogAddDestination;
using Core::BaseLogLevel;
using Core::BaseLogRemoveDestination;
using Core::BaseLogResetEnvironmentConfiguration;
using Core::BaseLogSetLevel;
using Core::appendFormat;
using Core::kBaseLogError;
using Core::kBaseLogVerbose;
using Core::kLogFileSuffix;
using Core::kLogFormatSuffix;
using Core::kLogLevelSuffix;
using Core::now;
using Core::stringWithFormatList;

std::atomic<int32_t> Core::BaseLogLevel{-1};

namespace {

constexpr char kLevelLetters[] = "EWIDV";
constexpr const char* kLevelNames[] = {"Error", "Warning", "Info", "Debug", "Verbose"};
constexpr std::size_t kDateBufferSize = 200;

// Levels 5 to 15 have no name of their own: they are finer than Verbose.
const char* levelName(uint32_t level) {
  return kLevelNames[level < 4 ? level : 4];
}
char levelLetter(uint32_t level) {
  return kLevelLetters[level < 4 ? level : 4];
}

// The destinations, not owned. Fixed storage that needs neither construction
// nor destruction, so it is there for every destination from the first static
// initialiser to the last destructor, and nothing is left on the heap when
// the module is unloaded. The lock is a spin lock because it must be
// constant-initialised, which std::mutex is not with every C++ library
// (mingw-w64's); it is held for a few instructions.
constexpr std::size_t kMaximumDestinations = 32;
struct Registry {
  BaseReadWriteSpinLock mutex;
  LogDestination* destinations[kMaximumDestinations] = {};
  std::size_t count = 0;
};
constinit Registry shared;

bool contains(const char* text, const BaseString* substring) {
  return text && std::strstr(text, BaseString::bytesAt(substring, 0)) != nullptr;
}

void appendText(BaseMutableString* output, std::string_view text) {
  BaseMutableString::appendBytes(output, text.data(), static_cast<int64_t>(text.size()));
}

// The path with '\' read as '/', split at its last '/'.
std::string_view lastPathPart(std::string_view path, std::string* normalized) {
  normalized->assign(path);
  for (char& c : *normalized) {
    if (c == '\\') c = '/';
  }
  const std::string_view whole(*normalized);
  const std::size_t slash = whole.rfind('/');
  return slash == std::string_view::npos ? whole : whole.substr(slash + 1);
}

// %n: the file name without its extension (a leading dot is not one).
std::string_view fileNameWithoutExtension(std::string_view path, std::string* scratch) {
  const std::string_view name = lastPathPart(path, scratch);
  const std::size_t dot = name.rfind('.');
  return (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
}

// %e: the extension with its dot; the whole name when it has no dot.
std::string_view fileExtension(std::string_view path, std::string* scratch) {
  const std::string_view name = lastPathPart(path, scratch);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot);
}

// %p: the last two parts of the path, or the whole path when it has fewer.
std::string_view lastTwoPathParts(std::string_view path, std::string* scratch) {
  lastPathPart(path, scratch);
  const std::string_view whole(*scratch);
  const std::size_t last = whole.rfind('/');
  if (last == std::string_view::npos || last == 0) return whole;
  const std::size_t before = whole.rfind('/', last - 1);
  return before == std::string_view::npos ? whole : whole.substr(before + 1);
}

// %f: the name after the first "::", cut before its first character that
// cannot be part of an identifier.
std::string_view bareFunctionName(std::string_view function) {
  const std::size_t scope = function.find("::");
  if (scope != std::string_view::npos) function.remove_prefix(scope + 2);
  std::size_t end = 0;
  while (end < function.size() &&
         (std::isalnum(static_cast<unsigned char>(function[end])) || function[end] == '_'))
    ++end;
  return function.substr(0, end);
}

// %[...%]: the current local time through strftime. Returns the position
// after "%]" (or the end of the format when it is missing).
std::size_t appendLocalTime(BaseMutableString* output, std::string_view format, std::size_t from) {
  std::size_t close = format.find("%]", from);
  const std::size_t end = close == std::string_view::npos ? format.size() : close;
  const std::string timeFormat(format.substr(from, end - from));
  std::tm local{};
  if (Core::Platform::localTime(static_cast<int64_t>(now()), &local)) {
    char buffer[kDateBufferSize];
    const std::size_t written = std::strftime(buffer, sizeof buffer, timeFormat.c_str(), &local);
    appendText(output, std::string_view(buffer, written));  // too long for the buffer: nothing
  }
  return close == std::string_view::npos ? format.size() : close + 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// The log call
// ---------------------------------------------------------------------------

int32_t Core::BaseLog(const char* path, int32_t line, const char* function, uint32_t level, const uint8_t* kinds,
                const char* format, ...) {
  BaseAutoreleasePool pool;
  LogDestination* snapshot[kMaximumDestinations];
  std::size_t snapshotCount = 0;
  {
    std::lock_guard<BaseReadWriteSpinLock> guard(shared.mutex);
    // A destination whose count already reached zero is on its way out.
    for (std::size_t i = 0; i < shared.count; ++i) {
      if (BaseObject::tryRetainAutorelease(shared.destinations[i])) snapshot[snapshotCount++] = shared.destinations[i];
    }
  }
  // The filters look at the raw format, never at the message, so the message
  // is made once, when the first destination accepts it: a rejected message
  // costs no formatting.
  BaseString* message = nullptr;
  const uint32_t lineLevel = level & 15;
  for (std::size_t i = 0; i < snapshotCount; ++i) {
    LogDestination* destination = snapshot[i];
    if (!destination->accepts(path, line, function, level, format)) continue;
    if (!message) {
      va_list arguments;
      va_start(arguments, format);
      message = stringWithFormatList(kinds, format, arguments);
      va_end(arguments);
    }
    destination->write(lineLevel, destination->formatLine(path, line, function, lineLevel, message));
  }
  return static_cast<int32_t>(snapshotCount);
}

// ---------------------------------------------------------------------------
// LogFilter
// ---------------------------------------------------------------------------

LogFilter::LogFilter(const Rule& rule)
    : include(rule.include),
      maximumLevel(rule.maximumLevel),
      pathSubstring(BaseRef<BaseString>::share(rule.pathSubstring)),
      functionSubstring(BaseRef<BaseString>::share(rule.functionSubstring)),
      minimumLine(rule.minimumLine),
      maximumLine(rule.maximumLine),
      formatSubstring(BaseRef<BaseString>::share(rule.formatSubstring)),
      flagMask(rule.flagMask) {}

LiteralString LogFilter::getClass() {
  return LiteralString(className);
}

LogFilter::~LogFilter() = default;

bool LogFilter::apply(bool verdict, const char* path, int32_t line, const char* function, uint32_t level,
                      const char* format) const {
  bool match = maximumLevel >= static_cast<int32_t>(level & 15) || (flagMask & level) != 0;
  if (pathSubstring && match) match = contains(path, pathSubstring.get());
  if (functionSubstring && match) match = contains(function, functionSubstring.get());
  if (minimumLine != 0 && match) match = line >= minimumLine;
  if (maximumLine != 0 && match) match = line <= maximumLine;
  if (formatSubstring && match) match = contains(format, formatSubstring.get());
  return include ? (verdict || match) : (verdict && !match);
}

// ---------------------------------------------------------------------------
// LogDestination
// ---------------------------------------------------------------------------

LogDestination::LogDestination(BaseString* lineFormat)
    : lineFormat(BaseRef<BaseString>::share(lineFormat ? lineFormat : BaseString::stringWithLiteral(kDefaultLineFormat))),
      filters(BaseRef<BaseArray>::adopt(BaseArray::lockableArray(BaseCollectionLocking::WithLock))) {}

LiteralString LogDestination::getClass() {
  return LiteralString(className);
}

LogDestination::~LogDestination() {
  // Leave the registry before the filters and the line format go.
  BaseLogRemoveDestination(this);
}

void LogDestination::write(uint32_t, BaseString*) {}

void LogDestination::addFilter(LogFilter* filter) {
  BaseCollectionLock guard(filters.get());
  filters->addObject(filter);
}

bool LogDestination::accepts(const char* path, int32_t line, const char* function, uint32_t level,
                             const char* format) const {
  bool verdict = false;
  for (BaseObject* filter : BaseArray::enumerate(filters.get())) {
    verdict = static_cast<LogFilter*>(filter)->apply(verdict, path, line, function, level, format);
  }
  return verdict;
}

BaseString* LogDestination::formatLine(const char* path, int32_t line, const char* function, uint32_t level,
                                       BaseString* message) const {
  const std::string_view format = BaseString::view(lineFormat.get());
  const std::string_view pathText(path ? path : "");
  const std::string_view functionText(function ? function : "");
  BaseMutableString* output = new (AUTORELEASE) BaseMutableString();
  std::string scratch;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    appendText(output, format.substr(i, percent == std::string_view::npos ? std::string_view::npos : percent - i));
    if (percent == std::string_view::npos || percent + 1 >= format.size()) break;  // a final '%' ends the line
    const char directive = format[percent + 1];
    i = percent + 2;
    switch (directive) {
      case '%': BaseMutableString::appendByte(output, '%'); break;
      case 'C': appendFormat(output, "%d", Core::Platform::performanceCounter()); break;
      case 'F': appendText(output, functionText); break;
      case 'M': appendFormat(output, "%u", Core::Platform::millisecondsSinceStart()); break;
      case 'P': appendText(output, pathText); break;
      case 'S': appendText(output, levelName(level)); break;
      case 's': BaseMutableString::appendByte(output, static_cast<uint8_t>(levelLetter(level))); break;
      case 'v': appendFormat(output, "%i", static_cast<int32_t>(level)); break;
      case 'l': appendFormat(output, "%i", line); break;
      case 'm': BaseMutableString::appendString(output, message); break;
      case '[': i = appendLocalTime(output, format, i); break;
      case 'n': appendText(output, fileNameWithoutExtension(pathText, &scratch)); break;
      case 'e': appendText(output, fileExtension(pathText, &scratch)); break;
      case 'p': appendText(output, lastTwoPathParts(pathText, &scratch)); break;
      case 'f': appendText(output, bareFunctionName(functionText)); break;
      case 't':
        // The handle in hexadecimal after "0x" (printf's %p adds its own
        // prefix on some platforms, which would double it).
        appendFormat(output, "0x%x", reinterpret_cast<uintptr_t>(Core::Platform::currentThreadHandle()));
        break;
      default: break;  // unknown directives vanish with their '%'
    }
  }
  return output;
}

// ---------------------------------------------------------------------------
// Ready destinations
// ---------------------------------------------------------------------------

LogStreamDestination::LogStreamDestination(std::FILE* stream, BaseString* lineFormat)
    : LogDestination(lineFormat), stream(stream) {}

void LogStreamDestination::write(uint32_t, BaseString* line) {
  std::lock_guard<std::mutex> guard(writeMutex);
  std::fwrite(BaseString::bytesAt(line, 0), 1, BaseString::length(line), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

BaseRef<LogFileDestination> LogFileDestination::open(const char* utf8Path, BaseString* lineFormat) {
  std::FILE* file = Core::Platform::openFileForAppend(utf8Path);
  if (!file) return nullptr;
  return BaseRef<LogFileDestination>::adopt(new LogFileDestination(file, lineFormat));
}

LogFileDestination::~LogFileDestination() {
  // Leave the registry before the stream closes, so no write can reach it.
  BaseLogRemoveDestination(this);
  std::fclose(stream);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

void Core::BaseLogSetLevel(int32_t level) {
  BaseLogLevel.store(level, std::memory_order_relaxed);
}

bool Core::BaseLogAddDestination(LogDestination* destination) {
  if (!destination) return false;
  std::lock_guard<BaseReadWriteSpinLock> guard(shared.mutex);
  for (std::size_t i = 0; i < shared.count; ++i) {
    if (shared.destinations[i] == destination) return true;
  }
  if (shared.count == kMaximumDestinations) return false;
  shared.destinations[shared.count++] = destination;
  return true;
}

void Core::BaseLogRemoveDestination(LogDestination* destination) {
  std::lock_guard<BaseReadWriteSpinLock> guard(shared.mutex);
  for (std::size_t i = 0; i < shared.count; ++i) {
    if (shared.destinations[i] != destination) continue;
    shared.destinations[i] = shared.destinations[--shared.count];
    return;
  }
}

namespace {
std::mutex environmentMutex;
BaseRef<LogDestination> environmentDestination;  ///< guarded by environmentMutex

/// The longest prefix of the environment variables' names.
constexpr std::size_t kMaximumPrefixByteCount = 100;

/// The name <prefix><suffix> as a C text in `name`.
const char* variableName(std::string_view prefix, std::string_view suffix, std::string& name) {
  name.assign(prefix).append(suffix);
  return name.c_str();
}
}  // namespace

bool Core::BaseLogConfigureFromEnvironment(std::string_view prefix) {
  BaseLogResetEnvironmentConfiguration();
  if (prefix.size() > kMaximumPrefixByteCount) return false;
  std::string name;
  const char* levelText = Core::Platform::environmentValue(variableName(prefix, kLogLevelSuffix, name));
  if (!levelText || !*levelText) return false;
  char* end = nullptr;
  const long level = std::strtol(levelText, &end, 10);
  if (*end != '\0' || level < kBaseLogError || level > kBaseLogVerbose) return false;

  BaseAutoreleasePool pool;
  const char* formatText = Core::Platform::environmentValue(variableName(prefix, kLogFormatSuffix, name));
  BaseString* lineFormat =
      formatText ? BaseString::stringWithBytes(formatText, static_cast<int64_t>(std::strlen(formatText))) : nullptr;
  const char* filePath = Core::Platform::environmentValue(variableName(prefix, kLogFileSuffix, name));
  BaseRef<LogDestination> destination;
  if (filePath && *filePath) {
    destination = LogFileDestination::open(filePath, lineFormat);
  } else {
    destination = BaseRef<LogDestination>::adopt(new LogStreamDestination(stderr, lineFormat));
  }
  if (!destination) return false;  // the file cannot be opened: stay silent
  destination->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = static_cast<int32_t>(level)}));
  BaseLogAddDestination(destination.get());
  {
    std::lock_guard<std::mutex> guard(environmentMutex);
    environmentDestination = std::move(destination);
  }
  BaseLogSetLevel(static_cast<int32_t>(level));
  return true;
}

void Core::BaseLogResetEnvironmentConfiguration() {
  BaseRef<LogDestination> destination;
  {
    std::lock_guard<std::mutex> guard(environmentMutex);
    destination = std::move(environmentDestination);
  }
  if (!destination) return;
  BaseLogSetLevel(-1);
  BaseAutoreleasePool pool;
  destination.reset();  // outside the lock: the destructor leaves the registry
}
