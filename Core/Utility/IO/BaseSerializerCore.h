// BaseSerializerCore: the binary serializer's records, written to and read
// from any stream; BaseSerializer (Threads/BaseSerializer.h) adds the reader
// thread on top of it.
//
// An object graph of strings, buffers, arrays, dictionaries, numbers, dates,
// null, files with their contents and package indexes travels as a sequence
// of object records: a kind, a version and a payload, every count, code and
// number in one compact integer form. The base object's encode writes this
// form for the binary format word (EncodeBinary). The core lives in the I/O
// layer so that encode can use it; the thread part needs the Threads layer.
//
// A record:
//
//   +------------------+---------------------+---------------------------+
//   | kind (compact32) | version (compact32) | payload (by kind)         |
//   +------------------+---------------------+---------------------------+
//
// The compact integer (s = sign, m = magnitude):
//
//   m <= 63:   | s | 0 |   m (6 bits)   |                       one byte
//   m >= 64:   | s | 1 | n-1 (3) | m&7 (3) | n bytes: m >> 3, little-endian
//
//   0 -> 00, -5 -> 85, 63 -> 3F, 64 -> 40 08, 1000 -> 40 7D, 4100 -> 4C 00 02
//
// Data read from a stream is never trusted for sizes: memory grows only as
// bytes arrive, and a length or count larger than what the stream can still
// hold is the end of the data, found early. A negative length or count, a
// field wider than it may be, or nesting deeper than kMaxNestingDepth is a
// stream error: the whole record being read reads as none.
//
// Threading: a serializer is used by one thread at a time (its reader thread
// while started, otherwise the caller); the delegate is called on that
// thread. The kind table is static and read-only.
#pragma once

#include <cstdint>

#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

class BaseBuffer;
class BaseDictionary;
class BaseFile;
class BaseString;
struct BaseSerialKind;
struct BaseSerialKeyTable;

/// What a user of a serializer supplies: where received objects go, which
/// folder a received file is placed in, and progress. Not retained by the
/// serializer; it must outlive the serializer's use of it.
class BaseSerializerDelegate {
 public:
  virtual ~BaseSerializerDelegate() = default;
  /// An object the reader thread has read (borrowed; retain it to keep it).
  virtual void serializerDidReadObject(BaseObject* object) = 0;
  /// The folder for a file about to be received (its attribute dictionary),
  /// or null for the serializer's default folder.
  virtual BaseString* directoryForFile(BaseDictionary* attributes) {
    (void)attributes;
    return nullptr;
  }
  /// Files processed (both counters) and file bytes processed so far.
  virtual void serializerProgress(uint64_t filesDone, uint64_t filesDoneAgain, uint64_t bytesDone) {
    (void)filesDone, (void)filesDoneAgain, (void)bytesDone;
  }
};

class BaseSerializerCore : public BaseObject {
 public:
  static constexpr char className[] = "BaseSerializer";
  /// Records nest at most this deep (the top record is at depth 0): a record
  /// deeper is a stream error when read. When writing, a container (or file)
  /// at this depth, whose records would lie deeper, counts as an object
  /// without kind.
  static constexpr uint32_t kMaxNestingDepth = 128;

  /// Reads and writes through an IOExceptionFilter over `stream` (retained);
  /// `delegate` may be null. The default folder for received files is the
  /// temporary storage path.
  BaseSerializerCore(IOAbstract* stream, BaseSerializerDelegate* delegate);

  /// @name Writing
  /// @{
  /// Writes one object record for `object` and flushes the stream, inside an
  /// autorelease pool of its own. True when the record was written (nothing
  /// is written for null, which is true). False, with the Error line
  /// "non serial compliant object in collection", for an object of no kind
  /// (nothing written); false, with the Error line "Write error on output
  /// stream while serializing", when a write or the flush failed; what was
  /// written before the failure stays in the stream.
  ///
  /// Example:
  ///   BaseSerializerCore writer(buffer, nullptr);  // or new(AUTORELEASE)
  ///   writer.appendSerializableObject(dictionary);
  bool appendSerializableObject(BaseObject* object);
  /// Writes one record without a pool or a flush; throws IOException when a
  /// write fails. False (nothing written) for an object of no kind.
  bool _appendSerializableObject(BaseObject* object);
  /// @}

  /// @name Reading
  /// @{
  /// Reads one object record; the object is autoreleased into the caller's
  /// pool. From a memory buffer (BaseBuffer, BaseMutableBuffer) the bytes
  /// are taken straight out of its storage, and its position is set after
  /// the record when the read ends. String keys of one text within one
  /// record read as one string object. Null, with a log line, at the end of
  /// the data or a read error (Info "Premature end of data stream"), for an
  /// unknown kind (Error "unknown object kind in data : %i"), a newer
  /// version (Error "Version %u for object of type %s not yet supported"), a
  /// container with a missing element (Error "unexpected subObject") and a
  /// stream error (Error, what was wrong). Never throws.
  [[nodiscard]] BaseObject* unserializeObjectFromIO();
  /// @}

  /// @name Progress
  /// @{
  [[nodiscard]] uint64_t filesDone() const { return filesDone_; }
  [[nodiscard]] uint64_t bytesDone() const { return bytesDone_; }
  [[nodiscard]] BaseSerializerDelegate* delegate() const { return delegate_; }
  /// @}

  /// @name The compact integer (see the diagram above)
  /// @{
  /// Writes `value` to `stream` (IOException when the write fails).
  static void writeCompactInteger(IOAbstract* stream, int64_t value);
  /// Encodes `value` into `bytes` (at least 9 bytes); returns the count.
  static uint32_t encodeCompactInteger(int64_t value, uint8_t* bytes);
  /// Reads one value; `maxFollowingBytes` is 4 for a 32-bit field, 8 for a
  /// 64-bit one. IOException at the end of the data; a value wider than its
  /// field is a stream error (also an IOException).
  static int64_t readCompactInteger(IOAbstract* stream, uint32_t maxFollowingBytes);
  /// @}

  LiteralString getClass() override;
  ~BaseSerializerCore() override;
  BaseSerializerCore(const BaseSerializerCore&) = delete;
  BaseSerializerCore& operator=(const BaseSerializerCore&) = delete;

 protected:
  /// Every read and write goes through `filter`, so that a failed stream
  /// operation throws IOException.
  BaseRef<IOAbstract> filter;
  BaseRef<IOAbstract> rawStream;
  BaseSerializerDelegate* delegate_ = nullptr;  ///< not retained
  uint64_t filesDone_ = 0;
  uint64_t bytesDone_ = 0;
  BaseRef<BaseString> defaultDirectory;
  BaseRef<BaseString> currentPath;
  /// Bytes of the record being written, not yet handed to `filter`: small
  /// fields are gathered here and written in one call. Empty between records.
  static constexpr uint32_t kStagingSize = 4096;
  /// A field of up to this many bytes (a record header, a compact integer)
  /// is encoded in place after the staged bytes, into the room the staging
  /// area has past its end when it does not fit (see stageField).
  static constexpr uint32_t kSmallField = 24;
  uint32_t stagedCount = 0;
  uint8_t staged[kStagingSize + kSmallField];

 private:
  friend struct BaseSerialKind;
  class ReadScope;
  class CallOut;

  /// The bytes of the memory buffer being read, while a record is read from
  /// one: taken straight out of its storage instead of through three stream
  /// calls a byte. The buffer's own position is stale meanwhile; it is set
  /// from `position` when the record ends and before anything that may use
  /// the stream (the delegate, the package index), and the cursor is taken
  /// again after it.
  struct ReadCursor {
    BaseBuffer* buffer = nullptr;  ///< null: every read goes through `filter`
    const uint8_t* bytes = nullptr;
    uint64_t position = 0;
    uint64_t end = 0;
  };
  ReadCursor cursor;
  bool readingRecord = false;  ///< a top-level read is under way (ReadScope)
  /// The string keys of the record being read, by text (see .cpp); made on
  /// first use, emptied when the record ends.
  BaseSerialKeyTable* keyTable = nullptr;

  /// @name Reading bytes: through the cursor when there is one, else
  /// through `filter`. Each throws IOException at the end of the data (the
  /// position then at the end, as a short read of the stream leaves it).
  /// @{
  void takeCursor();
  void handBackCursor();
  [[nodiscard]] uint8_t nextByte();
  void nextBytes(void* destination, uint64_t count);
  /// `count` bytes: in place in the buffer when reading one, else read into
  /// `scratch` (at least `count` bytes).
  [[nodiscard]] const uint8_t* borrowBytes(uint64_t count, void* scratch);
  [[nodiscard]] int64_t nextCompact(uint32_t maxFollowingBytes);
  /// The rest of nextCompact: a field of more than one byte, or no buffer.
  [[nodiscard]] int64_t nextWideCompact(uint32_t maxFollowingBytes);
  /// @}

  /// The kind table entry for writing `object` at `depth`, or null.
  [[nodiscard]] const BaseSerialKind* kindFor(BaseObject* object, uint32_t depth) const;
  void writeRecord(const BaseSerialKind& kind, BaseObject* object, uint32_t depth);
  /// Writes `object`'s record, or the null record in its place when it has no kind.
  void writeElement(BaseObject* object, uint32_t depth);
  /// One record, as an owned reference (as every reader below returns its
  /// object), or null. `isKey`: the record is a dictionary key (a string key
  /// may be shared).
  [[nodiscard]] BaseObject* readObject(uint32_t depth, bool isKey = false);
  [[nodiscard]] BaseObject* readRecord(uint32_t depth, bool isKey);
  [[nodiscard]] BaseObject* readSharedKey();
  /// A string of `length` bytes from the stream (the string payload after
  /// its length); owned.
  [[nodiscard]] BaseObject* readText(uint64_t length);
  /// A length or count of a record: compact 32-bit and not negative (else a
  /// stream error), at most what the rest of the stream can hold at
  /// `bytesPerUnit` each when the stream knows its length (else the end of
  /// the data).
  [[nodiscard]] uint64_t readSize(uint64_t bytesPerUnit, const char* what);
  /// Bytes left in the raw stream, or UINT64_MAX when it cannot say.
  [[nodiscard]] uint64_t remainingBytes() const;
  void reportProgress();
  /// Gathers bytes of the record (writing through `filter` when the staging
  /// area is full); flushStaged writes what is gathered.
  void emit(const void* bytes, uint64_t count);
  /// Stages the `count` bytes (at most kSmallField) encoded at the end of the
  /// staged bytes, as emit would have staged them.
  void stageField(uint32_t count);
  /// The rare paths of emit and stageField: the bytes or the field do not
  /// fit behind the staged bytes.
  void emitPastTheEnd(const void* bytes, uint64_t count);
  void stageFieldPastTheEnd(uint32_t count);
  void emitCompact(int64_t value);
  void flushStaged();
  void sendFileBytes(BaseFile* file, uint64_t start, uint64_t count, BaseString* name);
  [[nodiscard]] BaseFile* receiveFile(BaseObject* attributes);
  [[nodiscard]] bool writeReceivedBytes(BaseFile* file, uint64_t start, uint64_t count, BaseDictionary* attributes);
  void dropBytes(uint64_t count);

  // Payload writers and readers of the kind table.
  void writeString(BaseObject* object, uint32_t depth);
  void writeBuffer(BaseObject* object, uint32_t depth);
  void writeArray(BaseObject* object, uint32_t depth);
  void writeDictionary(BaseObject* object, uint32_t depth);
  void writeInteger(BaseObject* object, uint32_t depth);
  void writeFloating(BaseObject* object, uint32_t depth);
  void writeFile(BaseObject* object, uint32_t depth);
  void writeNothing(BaseObject* object, uint32_t depth);
  void writeDate(BaseObject* object, uint32_t depth);
  void writeBoolean(BaseObject* object, uint32_t depth);
  void writePackageIndex(BaseObject* object, uint32_t depth);
  BaseObject* readString(uint32_t depth);
  BaseObject* readBuffer(uint32_t depth);
  BaseObject* readArray(uint32_t depth);
  BaseObject* readDictionary(uint32_t depth);
  BaseObject* readInteger(uint32_t depth);
  BaseObject* readFloating(uint32_t depth);
  BaseObject* readFile(uint32_t depth);
  BaseObject* readNull(uint32_t depth);
  BaseObject* readDate(uint32_t depth);
  BaseObject* readBoolean(uint32_t depth);
  BaseObject* readPackageIndex(uint32_t depth);
};
