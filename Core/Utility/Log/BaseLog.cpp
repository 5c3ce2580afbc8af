// BaseLog: the threshold, the destination registry, filters, line formats,
// the ready destinations and the configuration from the environment.
//
// The registry mutex is held only while BaseLog takes its snapshot of the
// destinations; each destination's filter list is locked while its filters
// run; write is called with no lock of this unit held.
#include "Core/Utility/Log/BaseLog.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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
//
// The stream destinations never write in the logging thread: a stream that
// stops taking bytes (a pipe nobody reads, a terminal on hold) would stop
// every thread that logs, and with them whatever locks they hold. Lines go
// into a bounded queue; one writer thread per destination writes them. The
// queue lives as long as its last user, the destination or its writer, so
// a writer let go at destruction never touches freed memory.
// ---------------------------------------------------------------------------

struct LogStreamDestination::Queue {
  Queue(std::FILE* stream, bool ownsStream) : stream(stream), ownsStream(ownsStream) {}
  ~Queue() {
    if (ownsStream) std::fclose(stream);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// The writer's loop: writes batches of lines until stopped and empty, or
  /// until let go.
  void runWriter();

  std::mutex mutex;                  ///< guards everything below but the stream
  std::condition_variable wake;      ///< lines queued, or stop
  std::condition_variable progress;  ///< a batch was written, or the writer ended
  std::deque<std::string> lines;
  uint64_t queuedCount = 0;   ///< lines ever queued
  uint64_t writtenCount = 0;  ///< lines ever written (or given up)
  uint64_t droppedSinceNotice = 0;
  uint64_t droppedTotal = 0;
  bool writerStarted = false;
  bool stopping = false;      ///< no more lines come; write what is queued and end
  bool abandoned = false;     ///< the destination is gone: write nothing more
  bool writerEnded = false;
  std::thread writer;         ///< joined or detached by the destination
  std::FILE* const stream;    ///< used by the writer alone once it runs
  const bool ownsStream;
};

void LogStreamDestination::Queue::runWriter() {
  std::unique_lock<std::mutex> lock(mutex);
  std::deque<std::string> batch;
  for (;;) {
    wake.wait(lock, [this] { return stopping || !lines.empty(); });
    if (abandoned || (lines.empty() && stopping)) break;
    batch.swap(lines);
    lock.unlock();
    for (const std::string& line : batch) {
      std::fwrite(line.data(), 1, line.size(), stream);
      std::fputc('\n', stream);
    }
    std::fflush(stream);
    lock.lock();
    writtenCount += batch.size();
    batch.clear();
    progress.notify_all();
  }
  writerEnded = true;
  progress.notify_all();
}

LogStreamDestination::LogStreamDestination(std::FILE* stream, BaseString* lineFormat)
    : LogStreamDestination(stream, lineFormat, false) {}

LogStreamDestination::LogStreamDestination(std::FILE* stream, BaseString* lineFormat, bool ownsStream)
    : LogDestination(lineFormat), queue(std::make_shared<Queue>(stream, ownsStream)) {}

LogStreamDestination::~LogStreamDestination() {
  // Leave the registry first, so that no new line arrives.
  BaseLogRemoveDestination(this);
  std::unique_lock<std::mutex> lock(queue->mutex);
  if (!queue->writerStarted) return;
  if (queue->droppedSinceNotice && queue->lines.size() < kQueueCapacity) {
    queue->lines.push_back(droppedNotice(queue->droppedSinceNotice));  // the count is said before the end
    ++queue->queuedCount;
    queue->droppedSinceNotice = 0;
  }
  queue->stopping = true;
  queue->wake.notify_all();
  const bool ended = queue->progress.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                              [this] { return queue->writerEnded; });
  if (ended) {
    lock.unlock();
    queue->writer.join();
    return;
  }
  // The stream has not taken a line for the whole wait. The writer keeps its
  // own reference to the queue and ends when the stream returns; until then
  // the code it returns into must stay loaded.
  queue->abandoned = true;
  queue->droppedTotal += queue->lines.size();
  queue->lines.clear();
  Core::Platform::pinModuleContaining(reinterpret_cast<const void*>(&writerThreadBody));
  queue->writer.detach();
}

void LogStreamDestination::writerThreadBody(std::shared_ptr<Queue> queue) {
  queue->runWriter();
}

void LogStreamDestination::write(uint32_t, BaseString* line) {
  std::string text(BaseString::view(line));
  std::lock_guard<std::mutex> guard(queue->mutex);
  if (queue->stopping) return;
  if (queue->lines.size() + (queue->droppedSinceNotice ? 1 : 0) >= kQueueCapacity) {
    ++queue->droppedSinceNotice;
    ++queue->droppedTotal;
    return;
  }
  if (queue->droppedSinceNotice) {
    queue->lines.push_back(droppedNotice(queue->droppedSinceNotice));
    ++queue->queuedCount;
    queue->droppedSinceNotice = 0;
  }
  queue->lines.push_back(std::move(text));
  ++queue->queuedCount;
  if (!queue->writerStarted) startWriter();
  queue->wake.notify_one();
}

std::string LogStreamDestination::droppedNotice(uint64_t count) const {
  BaseAutoreleasePool pool;
  BaseString* message = Core::stringWithFormat("%u log lines dropped: the destination did not take them in time",
                                               static_cast<uint64_t>(count));
  return std::string(BaseString::view(formatLine(__FILE__, __LINE__, "LogStreamDestination::write",
                                                 Core::kBaseLogWarning, message)));
}

void LogStreamDestination::startWriter() {
  queue->writerStarted = true;
  try {
    queue->writer = std::thread(writerThreadBody, queue);
  } catch (const std::system_error&) {
    // No thread to be had: the lines stay queued (and then dropped) rather
    // than being written by a thread that must not wait.
    queue->writerStarted = false;
  }
}

bool LogStreamDestination::waitUntilWritten(int timeoutMs) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  const uint64_t target = queue->queuedCount;
  return queue->progress.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return queue->writtenCount >= target || queue->writerEnded; }) &&
         queue->writtenCount >= target;
}

uint64_t LogStreamDestination::droppedLineCount() const {
  std::lock_guard<std::mutex> guard(queue->mutex);
  return queue->droppedTotal;
}

BaseRef<LogFileDestination> LogFileDestination::open(const char* utf8Path, BaseString* lineFormat,
                                                     Core::Platform::LogFileOpening* opening) {
  Core::Platform::LogFileOpening result;
  std::FILE* file = Core::Platform::openLogFile(utf8Path, result);
  if (opening) *opening = result;
  if (!file) return nullptr;
  return BaseRef<LogFileDestination>::adopt(new LogFileDestination(file, lineFormat));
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
  BaseObject::allowTryRetain(destination);  // log calls retain it through the list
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
  // Exactly one digit: " 4", "+4" or "04" are not levels, and a level that
  // is not one leaves logging off.
  const char* levelText = Core::Platform::environmentValue(variableName(prefix, kLogLevelSuffix, name));
  if (!levelText || levelText[0] < '0' || levelText[0] > '4' || levelText[1] != '\0') return false;
  const int32_t level = levelText[0] - '0';

  BaseAutoreleasePool pool;
  const char* formatText = Core::Platform::environmentValue(variableName(prefix, kLogFormatSuffix, name));
  BaseString* lineFormat = formatText && *formatText  // an empty format means the default, not empty lines
                               ? BaseString::stringWithBytes(formatText, static_cast<int64_t>(std::strlen(formatText)))
                               : nullptr;
  const char* filePath = Core::Platform::environmentValue(variableName(prefix, kLogFileSuffix, name));
  BaseRef<LogDestination> destination;
  if (filePath && *filePath) {
    Core::Platform::LogFileOpening opening;
    destination = LogFileDestination::open(filePath, lineFormat, &opening);
    if (opening == Core::Platform::LogFileOpening::notAFileOrDevice)
      std::fprintf(stderr, "%s: \"%s\" is not a regular file or a character device; logging stays off\n",
                   name.c_str(), filePath);
  } else {
    destination = BaseRef<LogDestination>::adopt(new LogStreamDestination(stderr, lineFormat));
  }
  if (!destination) return false;  // no file to write to: stay silent
  destination->addFilter(new (AUTORELEASE) LogFilter({.maximumLevel = level}));
  BaseLogAddDestination(destination.get());
  {
    std::lock_guard<std::mutex> guard(environmentMutex);
    environmentDestination = std::move(destination);
  }
  BaseLogSetLevel(level);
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
