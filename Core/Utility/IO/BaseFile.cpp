// BaseFile: the entry, its status, the name mapping and the stream (BaseFile.h).
// The tree operations and the atomic write are in BaseFileOperations.cpp.
#include "Core/Utility/IO/BaseFile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Utility/Object/BaseLazySlot.h"
#include "Core/Utility/Text/BaseFormat.h"
#include "Core/Utility/Text/BaseLogCall.h"
#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"
#include "Core/Utility/Values/BaseDate.h"
#include "Core/Utility/Values/BaseDictionary.h"
#include "Core/Utility/Values/BaseNull.h"
#include "Core/Utility/Values/BaseNumber.h"

using namespace Core;
namespace Platform = Core::Platform;

namespace {

// ---------------------------------------------------------------------------
// The reserved names and invalid bytes of Windows file names
// ---------------------------------------------------------------------------

/// The device names as dictionary keys (con, prn, aux, nul, com0-9, lpt0-9)
/// and the table of bytes no Windows name may hold.
class ReservedNames : public BaseDictionary {
 public:
  ReservedNames() {
    BaseAutoreleasePool pool;
    // Keys are stored in lower case, so a lookup has to fold its text first, as hasReservedStem
    // does. The null object is a mere placeholder: what counts is whether the key is there.
    for (const char* name : {"con", "prn", "aux", "nul"}) setObjectForKey(BaseNull::null(), BaseString::stringWithLiteral(name));
    for (int number = 0; number <= 9; ++number) {
      setObjectForKey(BaseNull::null(), stringWithFormat("com%d", number));
      setObjectForKey(BaseNull::null(), stringWithFormat("lpt%d", number));
    }
    for (int byte = 0; byte < 0x20; ++byte) invalidBytes[byte] = true;
    // These eight characters and the control bytes are all below 0x80, which
    // appendEncodedComponent relies on. '/' is left out because callers split at it before they
    // look at a component.
    for (unsigned char byte : std::string_view("\\:*?\"<>|")) invalidBytes[byte] = true;
  }
  bool invalidBytes[256] = {};
};

BaseObject* makeReservedNames() { return new ReservedNames(); }
// constinit guarantees that the slot is initialized at compile time, so it can be used even while
// other static objects are still being constructed.
constinit LazySlot reservedNamesSlot{nullptr, &makeReservedNames};

ReservedNames& reservedNames() { return *lazySlotInstance<ReservedNames>(reservedNamesSlot); }

/// True when the part of `component` before its first '.' is a device name.
/// Device names are three or four ASCII characters starting with c, p, a, n
/// or l, so anything else is answered without a lookup.
bool hasReservedStem(std::string_view component) {
  // Every device name starts with one of c, p, a, n, l.
  if (component.size() < 3 || std::string_view("cpanlCPANL").find(component[0]) == std::string_view::npos) return false;
  // Without a '.', find returns npos and the stem is the whole component. "con.txt" gives "con",
  // while "console" has seven characters and fails the size test below.
  const std::string_view stem = component.substr(0, component.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  char lower[5] = {};
  for (size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Releases the temporary key string on return, so checking many names does not pile up objects
  // in the caller's pool.
  BaseAutoreleasePool pool;
  return BaseDictionary::objectForKey(&reservedNames(), BaseString::stringWithBytes(lower, static_cast<int64_t>(stem.size()))) != nullptr;
}

// ---------------------------------------------------------------------------
// The component rule and its reverse
// ---------------------------------------------------------------------------

/// Whether the byte at `index` of `component` is marked by the component rule.
/// `reserved` is hasReservedStem(component).
bool isMarked(std::string_view component, size_t index, bool reserved, const bool* invalid) {
  // Needs a non-empty component, since size() - 1 would wrap around for an empty one. Callers
  // guarantee this by passing an index inside the component.
  const size_t last = component.size() - 1;
  // Changing one byte is enough to break a device name, and each has at least three. In "con.txt"
  // the 'n' is marked, in "com1" the 'm'.
  if (reserved && index == 2) return true;
  if (invalid[static_cast<unsigned char>(component[index])]) return true;
  if (index == last && component[index] == ' ') return true;
  // Only the last byte is marked: in "a.." the second dot changes and the first stays, as the name
  // then no longer ends in a dot. "." and ".." keep their meaning as directory references.
  return index == last && component[index] == '.' && component != "." && component != "..";
}

/// Whether the rules that look at the whole component mark a byte of it: a
/// trailing space or '.', a device-name stem.
bool needsMappingAtEnd(std::string_view component) {
  // Empty components are normal, coming from a leading, doubled or trailing separator, and back()
  // must not be called on them.
  if (component.empty()) return false;
  const char last = component.back();
  if (last == ' ' || (last == '.' && component != "." && component != "..")) return true;
  return hasReservedStem(component);
}

/// Whether the component rule marks any byte of `component`.
bool needsMapping(std::string_view component, const bool* invalid) {
  for (const char c : component)
    if (invalid[static_cast<unsigned char>(c)]) return true;
  return needsMappingAtEnd(component);
}

/// Appends `component` mapped by the component rule. Returns whether any
/// byte was marked.
bool appendEncodedComponent(std::string& out, std::string_view component) {
  const bool* invalid = reservedNames().invalidBytes;
  if (!needsMapping(component, invalid)) {
    out.append(component);
    return false;
  }
  // Computed once here because the answer depends on the whole component and involves a dictionary
  // lookup; isMarked is then called for every byte.
  const bool reserved = hasReservedStem(component);
  for (size_t i = 0; i < component.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(component[i]);
    if (!isMarked(component, i, reserved, invalid)) {
      out += static_cast<char>(c);
      continue;
    }
    // U+F000 + c in UTF-8; every marked byte is below 0x80.
    out += '\xEF';
    // The second byte carries the top bits of c and the third its low six. ':' (0x3A) becomes EF
    // 80 BA, and '|' (0x7C) becomes EF 81 BC.
    out += static_cast<char>(0x80 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return true;
}

/// The start of a private-use sequence U+F000..U+F07F at `i`.
bool isMappedSequence(std::string_view text, size_t i) {
  // The length test comes first so that a sequence cut off at the end is not read past. The mask
  // 0xFE accepts 0x80 and 0x81 as second byte, which limits the decoded value to 0x00..0x7F.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
         (static_cast<unsigned char>(text[i + 1]) & 0xFE) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

/// The component with every mapped sequence decoded (no check).
std::string decodeComponent(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (size_t i = 0; i < component.size(); ++i) {
    if (isMappedSequence(component, i)) {
      // Reverses the bit split of appendEncodedComponent: EF 80 BA gives (0 << 6) | 0x3A, which is
      // ':'. The loop's own increment plus the 2 below step over all three bytes.
      out += static_cast<char>(((component[i + 1] & 0x03) << 6) | (component[i + 2] & 0x3F));
      i += 2;
    } else {
      out += component[i];
    }
  }
  return out;
}

/// A drive such as "C:": kept as it is in the first component.
bool isDrive(std::string_view component) { return component.size() == 2 && component[1] == ':'; }

/// Appends the generic form of one OS component: decoded only when that is
/// safe (no separator or NUL appears) and the encoding gives back `component`.
void appendDecodedComponent(std::string& out, std::string_view component, bool driveAllowed) {
  const std::string decoded = decodeComponent(component);
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. A
  // decoded separator would split one name into two components when the path is mapped back.
  if (decoded.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos) {
    std::string encoded;
    // In a path, a first component of 'C' plus a mapped ':' decodes to "C:", which would be taken
    // for a drive on the way back. Here encoded is then "C:", differs from the component, and the
    // mapped spelling is kept.
    if (driveAllowed && isDrive(decoded))
      encoded = decoded;
    else
      appendEncodedComponent(encoded, decoded);
    // The round trip rejects sequences that the component rule would not have produced. U+F061
    // decodes to 'a', but 'a' encodes to itself, so such a name is left as it is.
    if (encoded == component) {
      out += decoded;
      return;
    }
  }
  out += component;
}

/// Whether genericFileNameToOS changes anything in `text` (the common case
/// answers in one pass over the bytes, without building a copy).
bool pathNeedsMapping(std::string_view text) {
  const bool* invalid = reservedNames().invalidBytes;
  // The loop runs one step past the last byte, so the final component is checked by the same code
  // as those that end at a '/'.
  size_t start = 0;
  bool invalidSeen = false;
  for (size_t i = 0;; ++i) {
    if (i < text.size() && text[i] != '/') {
      if (text[i] == '\\') return true;  // a separator to turn into '/'
      // Remembered rather than returned at once, because a ':' may belong to a leading drive,
      // which is known only when the component ends.
      invalidSeen = invalidSeen || invalid[static_cast<unsigned char>(text[i])];
      continue;
    }
    // The end of a component; a drive such as "C:" first stays as it is.
    const std::string_view component = text.substr(start, i - start);
    if (!(start == 0 && isDrive(component)) && (invalidSeen || needsMappingAtEnd(component))) return true;
    if (i >= text.size()) return false;
    start = i + 1;
    invalidSeen = false;
  }
}

BaseString* stringOf(const std::string& text) { return BaseString::stringWithView(text); }

// The pointer refers to the string's own bytes, so the string has to stay alive while the pointer
// is in use.
const char* cPath(const BaseString* path) { return BaseString::view(path).data(); }

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

constexpr char kConstructor[] = "BaseFile::BaseFile";

BaseObject* makeTemporaryDirectory() {
  const std::string folder = Platform::temporaryDirectory();
  return new BaseMutableString(folder.data(), static_cast<int64_t>(folder.size()));
}
constinit LazySlot temporaryDirectorySlot{nullptr, &makeTemporaryDirectory};

}  // namespace

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

BaseString* BaseFile::genericFileNameToOS(BaseString* path) {
  if (!path) return nullptr;
  const std::string_view text = BaseString::view(path);
  // An unchanged path is returned as the same object, without an allocation.
  if (!pathNeedsMapping(text)) return path;
  std::string out;
  // Each marked byte grows from one byte to three, so the 8 spare bytes cover four marks before
  // the text has to be reallocated.
  out.reserve(text.size() + 8);
  bool changed = false;
  size_t start = 0;
  for (size_t index = 0;; ++index) {
    // Both separators split the path and both come out as '/'. For example "C:\a:b" keeps its
    // drive, turns the backslash into '/', and gets only the second ':' mapped.
    const size_t end = text.find_first_of("/\\", start);
    const std::string_view component = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (index == 0 && isDrive(component))
      out += component;
    else
      changed |= appendEncodedComponent(out, component);
    // Leaves before a separator is added, so none is invented at the end. A path ending in '/'
    // keeps it, as its last component is simply empty.
    if (end == std::string_view::npos) break;
    changed |= text[end] == '\\';
    out += '/';
    start = end + 1;
  }
  return changed ? stringOf(out) : path;
}

BaseString* BaseFile::OSFileNameToGeneric(BaseString* name) {
  if (!name) return nullptr;
  const std::string_view text = BaseString::view(name);
  bool mapped = false;
  for (size_t i = 0; i + 2 < text.size() && !mapped; ++i) mapped = isMappedSequence(text, i);
  if (!mapped) return name;
  // Without a '/' the text is a bare name and not a path, so a mapped ':' in second place can be
  // decoded; it cannot be mistaken for a drive.
  const bool hasSeparator = text.find('/') != std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t index = 0;; ++index) {
    const size_t end = text.find('/', start);
    const std::string_view component = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    appendDecodedComponent(out, component, index == 0 && hasSeparator);
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return stringOf(out);
}

BaseString* BaseFile::temporaryDirectory() { return lazySlotInstance<BaseString>(temporaryDirectorySlot); }

void BaseFile::hideIfDotName(BaseString* path) {
  if (!path) return;
  // With its trailing slash, ".cache/" would have an empty last component and the leading dot
  // would be missed.
  BaseString* trimmed = BaseString::stringByRemovingTrailingSlash(path);
  // The last component, looked at in place: most names do not start with '.'.
  const std::string_view text = BaseString::view(trimmed);
  const size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name[0] != '.') return;
  // The check runs on the generic name, but the platform call needs the mapped one. Callers
  // therefore pass a generic path, as createOrTruncate does with genericPath().
  Platform::setHidden(cPath(genericFileNameToOS(trimmed)));
}

bool BaseFile::fileExistsAtPath(BaseString* path) {
  // The constructor's switch has no case for this mode, so the status is read but nothing is
  // logged, created or opened.
  BaseRef<BaseFile> file = BaseRef<BaseFile>::adopt(new BaseFile(path, kFileModeQuiet));
  return file->exists();
}

BaseString* BaseFile::genericPath() const { return OSFileNameToGeneric(path_.get()); }

// ---------------------------------------------------------------------------
// Construction and status
// ---------------------------------------------------------------------------

BaseString* BaseFile::osPathOf(BaseString* path) {
  BaseString* trimmed = genericFileNameToOS(path ? path : BaseString::stringWithLiteral(""));
  // Windows finds no directory under a name ending in a separator, so every
  // trailing one goes (the common path has none and is answered as it is).
  for (BaseString* shorter; (shorter = BaseString::stringByRemovingTrailingSlash(trimmed)) != trimmed;) trimmed = shorter;
  // The loop compares pointers: it relies on stringByRemovingTrailingSlash handing back the same
  // object once there is nothing left to remove.
  return trimmed;
}

BaseFile::BaseFile(BaseString* path, BaseFileMode mode) {
  // Kept beside the mapped path_ so that the warnings below show the path in the caller's
  // spelling.
  BaseString* given = path ? path : BaseString::stringWithLiteral("");
  path_ = BaseRef<BaseString>::share(osPathOf(given));
  // Done just before the status call so that the error text logged below cannot be left over from
  // an earlier operation.
  Platform::clearLastError();
  // Tells the two warnings apart: when the status call itself failed, the platform's error text is
  // logged, otherwise a plain message that the file is missing.
  const bool described = refreshStatus();
  switch (mode) {
    case kFileModeStat:
    case kFileModeRead:
      if (!exists()) {
        if (!described)
          BASE_LOG(kBaseLogWarning, kConstructor, "%S : %s", given, Platform::lastErrorText());
        else
          BASE_LOG(kBaseLogWarning, kConstructor, "%S : File does not exists", given);
      } else if (mode == kFileModeRead) {
        openForReading(true);
      }
      break;
    case kFileModeEnsure:
      if (!exists()) createOrTruncate();
      break;
    case kFileModeTruncate:
      createOrTruncate();
      break;
    case kFileModeReadWrite:
      // Creates or empties the file, closes it and refreshes the status. openForReading depends on
      // that refresh, because it refuses anything the status does not call a regular file.
      createOrTruncate();
      openForReading(false);
      break;
    case kFileModeAppend:
      if (!exists()) createOrTruncate();
      // The stream is opened for update and moved to the end once, so a later setOffset can still
      // move where writes go, unlike with C's append mode.
      if (openForReading(false)) Platform::seekFile(stream_, 0, SEEK_END);
      break;
    default:
      break;
  }
}

// Takes a path already in OS form together with its status, so it neither maps the name nor asks
// the file system.
BaseFile::BaseFile(BaseString* osPath, const Platform::FileStatus& status)
    : path_(BaseRef<BaseString>::share(osPath)), status_(status) {}

BaseFile::~BaseFile() {
  // Destroying the object gives up an atomic write that is still pending; only close() commits
  // one.
  if (atomicPath_) abortAtomicWrite();
  closeStream();
}

bool BaseFile::refreshStatus() { return Platform::fileStatus(cPath(path_.get()), &status_); }

void BaseFile::createOrTruncate() {
  std::FILE* file = Platform::openFile(cPath(path_.get()), "wb+");
  if (!file) {
    BASE_LOG(kBaseLogError, kConstructor, "Unable to create file '%S' : %s", path_.get(), Platform::lastErrorText());
    // Keeps status_ in line with what is on disk even though creating failed, as the caller goes
    // on to test it.
    refreshStatus();
    return;
  }
  std::fclose(file);
  // The attribute is set before the status is read again, so that status_.isHidden already
  // reflects it.
  hideIfDotName(genericPath());
  refreshStatus();
}

bool BaseFile::isHidden() const {
  BaseString* name = BaseString::lastPathComponent(path_.get(), true);
  return (BaseString::length(name) > 0 && BaseString::byteAt(name, 0) == '.') || status_.isHidden;
}

bool BaseFile::isDotOrDotDot() const {
  if (!isDirectory()) return false;
  const std::string_view name = BaseString::view(OSFileNameToGeneric(BaseString::lastPathComponent(path_.get(), true)));
  return name == "." || name == "..";
}

BaseTypedArray<BaseString>* BaseFile::contentsOfDirectory(bool skipHidden) const {
  // Something that is not a directory gives an empty array and not null, so callers can iterate
  // without a check.
  if (!isDirectory()) return new (AUTORELEASE) BaseTypedArray<BaseString>();
  std::vector<std::string> listed;
  Platform::listDirectory(cPath(path_.get()), skipHidden, listed);
  return namesFromListing(listed);
}

BaseTypedArray<BaseString>* BaseFile::namesFromListing(const std::vector<std::string>& listed) {
  auto* names = new (AUTORELEASE) BaseTypedArray<BaseString>();
  for (const std::string& name : listed) names->addObject(OSFileNameToGeneric(stringOf(name)));
  return names;
}

BaseDictionary* BaseFile::attributes() {
  BaseDictionary* attributes = BaseDictionary::dictionary();
  attributes->setObjectForKey(OSFileNameToGeneric(BaseString::lastPathComponent(path_.get(), true)), kFileAttributeName);
  const char* type = isRegularFile() ? kFileTypeRegular : isDirectory() ? kFileTypeDirectory : kFileTypeSpecial;
  attributes->setObjectForKey(BaseString::stringWithLiteral(type), kFileAttributeType);
  // Goes through length() and not status_.size, because a stored size of 0 may mean that it has to
  // be measured again after writing.
  attributes->setObjectForKey(BaseNumber::numberWithValue(isRegularFile() ? length() : int64_t{0}), kFileAttributeSize);
  attributes->setObjectForKey(BaseDate::dateWithSeconds(static_cast<double>(status_.creationTime)), kFileAttributeCreation);
  attributes->setObjectForKey(BaseDate::dateWithSeconds(static_cast<double>(status_.modificationTime)),
                              kFileAttributeModification);
  attributes->setObjectForKey(BaseDate::dateWithSeconds(static_cast<double>(status_.accessTime)), kFileAttributeAccess);
  if (isRegularFile() && transferOffset_ > 0)
    attributes->setObjectForKey(BaseNumber::numberWithValue(transferOffset_), kFileAttributeTransferOffset);
  if (isRegularFile() && resumable_) attributes->setObjectForKey(BaseNumber::numberWithValue(true), kFileAttributeResumable);
  if (context_) attributes->setObjectForKey(context_.get(), kFileAttributeContext);
  return attributes;
}

LiteralString BaseFile::getClass() { return LiteralString(className); }

BaseObject* BaseFile::encodingReplacement() { return attributes(); }

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

bool BaseFile::openForReading(bool readOnly) {
  // A stream that is already open is kept whatever its mode, so asking for writing does not
  // upgrade one opened read-only.
  if (stream_) return true;
  if (!isRegularFile()) return false;
  // "rb+" needs an existing file and keeps its content, so emptying it is left to
  // createOrTruncate.
  return attachStream(Platform::openFile(cPath(path_.get()), readOnly ? "rb" : "rb+"), !readOnly);
}

bool BaseFile::attachStream(std::FILE* stream, bool forWriting) {
  stream_ = stream;
  // Direction and start state describe one particular stream and must not carry over from the
  // previous one.
  direction_ = StreamDirection::none;
  pastStart_ = false;
  if (!stream_) return false;
  // The C library's own buffer is often one 4 kB block, which splits every
  // 8 kB chunk written into two system calls; a larger one gathers several
  // chunks into one call. Reading keeps the library's buffer: it reads a
  // chunk of the buffer's size or more straight into the caller's memory.
  if (!forWriting) return true;
  // Allocated on the first writable stream and reused for later ones. The C library uses this
  // memory until fclose, so it must outlive the stream; the destructor closes the stream before
  // the members are destroyed.
  if (!streamBuffer_) streamBuffer_ = std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
  // Has to come before any other operation on the stream, as the C standard requires of setvbuf.
  std::setvbuf(stream_, streamBuffer_.get(), _IOFBF, kStreamBufferSize);
  return true;
}

bool BaseFile::closeStream() {
  if (!stream_) return true;
  // Forget the stream before closing it: whatever happens, it is never
  // closed twice.
  std::FILE* stream = std::exchange(stream_, nullptr);
  // fclose writes out what is still buffered, so a full disk may show only in this result.
  return std::fclose(stream) == 0;
}

bool BaseFile::close() {
  if (atomicPath_) return commitAtomicWrite();
  if (!stream_) return true;
  const bool flushed = std::fflush(stream_) == 0;
  // closeStream stands first so that the stream is closed even when flushing failed; either
  // failure makes the result false.
  return closeStream() && flushed;
}

// ---------------------------------------------------------------------------
// Stream operations
// ---------------------------------------------------------------------------

void BaseFile::switchDirection(bool toWriting) {
  const StreamDirection wanted = toWriting ? StreamDirection::writing : StreamDirection::reading;
  // The C standard demands a positioning call between reading and writing on an update stream. A
  // seek by 0 satisfies it without moving; the first operation on a stream needs none.
  if (direction_ != wanted && direction_ != StreamDirection::none) Platform::seekFile(stream_, 0, SEEK_CUR);
  direction_ = wanted;
}

bool BaseFile::readBytes(void* bytes, uint64_t& length) {
  if (!stream_) {
    length = 0;
    return false;
  }
  switchDirection(false);
  // A UTF-8 byte order mark is skipped only at the very start of the file. pastStart_ spares later
  // reads the position query, and a request for 0 bytes must not consume the mark.
  if (length > 0 && !pastStart_ && Platform::filePosition(stream_) == 0) {
    uint8_t mark[3] = {};
    const size_t got = std::fread(mark, 1, 3, stream_);
    if (!(got == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)) {
      // A file shorter than three bytes has set the end-of-file flag here. It is cleared and the
      // position put back, so the bytes just examined are delivered by the real read.
      std::clearerr(stream_);
      Platform::seekFile(stream_, 0, SEEK_SET);
    }
  }
  // length is the requested count on entry and the delivered count on return. A file holding
  // nothing but the mark delivers 0 bytes and so returns false.
  length = std::fread(bytes, 1, length, stream_);
  pastStart_ = pastStart_ || length > 0;
  return length > 0;
}

bool BaseFile::writeBytes(const void* bytes, uint64_t count) {
  if (!stream_) return false;
  switchDirection(true);
  // 0 marks the stored size as unknown, so length() measures the file instead of returning the
  // value from before the write.
  status_.size = 0;
  const bool written = count == 0 || std::fwrite(bytes, 1, count, stream_) == count;
  if (!written) writeFailed_ = true;
  pastStart_ = pastStart_ || (written && count > 0);
  return written;
}

bool BaseFile::flush() { return stream_ && std::fflush(stream_) == 0; }

bool BaseFile::skipBytes(uint64_t count) {
  if (!stream_ || !Platform::seekFile(stream_, static_cast<int64_t>(count), SEEK_CUR)) return false;
  // Once bytes have been skipped, the next read no longer looks for the byte order mark. The count
  // starts at the real beginning, so the mark's three bytes are included in it.
  pastStart_ = pastStart_ || count > 0;
  return true;
}

int64_t BaseFile::offset() { return stream_ ? Platform::filePosition(stream_) : -1; }

bool BaseFile::setOffset(uint64_t position) {
  (void)length();
  // Without a stream there is no position to move, and the call counts as successful.
  if (!stream_) return true;
  if (!Platform::seekFile(stream_, static_cast<int64_t>(position), SEEK_SET)) {
    BASE_LOG(kBaseLogError, "BaseFile::setOffset", "setOffset failed %s", Platform::lastErrorText());
    // Where the stream stands is unknown after a failed seek; false makes the next readBytes ask
    // for the real position.
    pastStart_ = false;
    return false;
  }
  // Going back to 0 makes the next readBytes skip a byte order mark again.
  pastStart_ = position > 0;
  return true;
}

int64_t BaseFile::length() {
  if (!isRegularFile()) return 0;
  // 0 serves both for an empty file and for a size made stale by writing, so only a non-zero value
  // is used directly.
  if (status_.size != 0) return static_cast<int64_t>(status_.size);
  if (!stream_) {
    refreshStatus();
    return static_cast<int64_t>(status_.size);
  }
  const int64_t here = Platform::filePosition(stream_);
  // Seeking also pushes out buffered writes, so they are counted. The result is not stored in
  // status_.size, as further writes would make it stale, and the old position is restored
  // afterwards.
  Platform::seekFile(stream_, 0, SEEK_END);
  const int64_t end = Platform::filePosition(stream_);
  Platform::seekFile(stream_, here, SEEK_SET);
  return end;
}

// ---------------------------------------------------------------------------
// Chunks, content and times
// ---------------------------------------------------------------------------

uint64_t BaseFile::getNextBytes(const uint8_t** bytes, uint64_t count) {
  if (!stream_) {
    *bytes = nullptr;
    return 0;
  }
  // One buffer serves all calls, so the bytes handed out are valid only until the next call.
  if (!readBuffer_) readBuffer_ = BaseRef<BaseMutableBuffer>::adopt(new BaseMutableBuffer(kCopyChunkSize));
  switchDirection(false);
  uint64_t got = 0;
  // The buffer must have its full length before fread fills it in place; afterwards it is cut to
  // what arrived, which also puts the terminator right behind the data.
  if (!std::feof(stream_) && !std::ferror(stream_) && readBuffer_->setLength(count)) {
    // Reads the raw bytes, without the byte order mark handling of readBytes, so a copied file
    // keeps its mark.
    got = std::fread(readBuffer_->mutableBytes(), 1, count, stream_);
    readBuffer_->setLength(got);
  }
  if (got == 0) {
    if (std::ferror(stream_))
      BASE_LOG(kBaseLogWarning, "BaseFile::getNextBytes", "File error");
    else if (std::feof(stream_))
      BASE_LOG(kBaseLogInfo, "BaseFile::getNextBytes", "End of file");
  }
  *bytes = BaseBuffer::bytesOf(readBuffer_.get());
  return got;
}

bool BaseFile::appendContentOfFile(BaseFile* other, uint64_t startOffset) {
  if (!other || !other->exists()) {
    BASE_LOG(kBaseLogError, "BaseFile::appendContentOfFile", "other file do not exists");
    return false;
  }
  // A source that is already open is used with its existing stream; its position does not matter,
  // because setOffset sets it below.
  if (!other->stream_ && !other->isDirectory()) other->openForReading(true);
  if (!other->stream_) return false;
  const int64_t sourceLength = other->length();
  bool ok = other->setOffset(startOffset);
  uint64_t copied = 0;
  while (ok) {
    const uint8_t* chunk = nullptr;
    const uint64_t got = other->getNextBytes(&chunk, kCopyChunkSize);
    if (got == 0) break;
    // The chunk lies in the source's reusable buffer and has to be written before the next
    // getNextBytes overwrites it.
    ok = writeBytes(chunk, got);
    copied += got;
  }
  // Must be asked before close(), which gives up the stream. getNextBytes returns 0 for an error
  // as well as for the end, so the loop alone cannot tell them apart.
  const bool readFailed = std::ferror(other->stream_) != 0;
  // The source ends up closed even if the caller had opened it.
  other->close();
  // With 100 bytes and an offset of 30, 70 are expected. An offset of 120 expects 0, where an
  // unsigned subtraction would wrap to a huge number.
  const uint64_t expected = sourceLength > static_cast<int64_t>(startOffset) ? static_cast<uint64_t>(sourceLength) - startOffset : 0;
  // Fewer bytes than measured at the start count as failure, while a source that grew during the
  // copy is accepted.
  return ok && !readFailed && copied >= expected;
}

bool BaseFile::setFileDatesFromAttributes(BaseDictionary* attributes) {
  // A missing entry and one that is not a date both give null here, so they share the branch
  // below.
  auto* access = dynamic_cast<BaseDate*>(BaseDictionary::objectForKey(attributes, kFileAttributeAccess));
  auto* modification = dynamic_cast<BaseDate*>(BaseDictionary::objectForKey(attributes, kFileAttributeModification));
  if (!access || !modification) {
    BASE_LOG(kBaseLogInfo, "BaseFile::setFileDatesFromAttributes",
             "Unable to change file times, at least one date is missing");
    return false;
  }
  // floor rounds towards the past for times before the epoch too: -0.5 becomes -1, where a plain
  // cast would give 0.
  const auto accessSeconds = static_cast<int64_t>(std::floor(access->getSeconds()));
  const auto modificationSeconds = static_cast<int64_t>(std::floor(modification->getSeconds()));
  if (!Platform::setFileTimes(cPath(path_.get()), accessSeconds, modificationSeconds)) {
    BASE_LOG(kBaseLogWarning, "BaseFile::setFileDatesFromAttributes", "Unable to change file times of '%S'", path_.get());
    return false;
  }
  // Reads the times back, so that attributes() reports what the file system actually stored.
  refreshStatus();
  return true;
}
