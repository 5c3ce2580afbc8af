// BasePackageIndex: the table of contents of a package stream, a count and
// fixed-size records naming each packaged item with its offset and length.
//
// The table is written and read with the packing language of IOAbstract
// (IOAbstract.h, IOPacking.cpp). Opening an index on a stream reads the
// count and places the stream after the table, at the first byte of the
// packaged data; writing puts the items collected with addItem. The binary
// serializer carries indexes as objects of their own kind.
//
// Table on the stream, all numbers little-endian:
//
//   +-----------+--------------------+--------------------+-----
//   | count: 8  | record 0: 56 bytes | record 1: 56 bytes | ...
//   +-----------+--------------------+--------------------+-----
//   record: | name: 40 bytes, zero-filled, no terminator when full | offset: 8 | length: 8 |
//
// Threading: an index and its stream are used by one thread at a time.
#pragma once

#include <cstdint>

#include "Core/Utility/IO/IOAbstract.h"
#include "Core/Utility/Object/BaseObject.h"
#include "Core/Utility/Object/BaseRef.h"

class BaseArray;
class BaseString;

/// One item of a package: its name and where its bytes lie in the package.
class BasePackageEntry : public BaseObject {
 public:
  static constexpr char className[] = "BasePackageEntry";

  /// Retains `entryName` (null is kept as an empty name).
  BasePackageEntry(BaseString* entryName, uint64_t entryOffset, uint64_t entryLength);

  /// The name (borrowed; may be null).
  [[nodiscard]] BaseString* name() const { return name_.get(); }
  [[nodiscard]] uint64_t offset() const { return offset_; }
  [[nodiscard]] uint64_t length() const { return length_; }

  LiteralString getClass() override;
  ~BasePackageEntry() override;

 private:
  BaseRef<BaseString> name_;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

class BasePackageIndex : public BaseObject {
 public:
  static constexpr char className[] = "BasePackageIndex";
  /// Size of one record, and of the name field at its start.
  static constexpr uint64_t kRecordSize = 56;
  static constexpr uint64_t kNameSize = 40;

  /// Opens the index of `stream` (retained; null makes an index with no
  /// stream, for collecting items to write elsewhere): reads the 8-byte
  /// count, takes the position after it as tableStart, and places the stream
  /// after the table (tableStart + count * 56). The index is open (isOpen)
  /// only when the count was read whole, the table fits in the stream's
  /// length and the stream took the new position; otherwise entryCount is 0
  /// and the stream's position is wherever the attempt left it.
  explicit BasePackageIndex(IOAbstract* stream);

  /// @name What was read
  /// @{
  [[nodiscard]] bool isOpen() const { return open_; }
  /// Records in the opened table (0 when not open).
  [[nodiscard]] uint64_t entryCount() const { return entryCount_; }
  /// Stream offset of the first record.
  [[nodiscard]] uint64_t tableStart() const { return tableStart_; }
  /// The stream the index was opened on (borrowed; may be null).
  [[nodiscard]] IOAbstract* stream() const { return stream_.get(); }
  /// Record `index` of the opened table, read from the stream (whose
  /// position is put back afterwards); autoreleased. Null when the index is
  /// not open, `index` is not below entryCount or the record cannot be read.
  [[nodiscard]] BasePackageEntry* entryAtIndex(uint64_t index);
  /// @}

  /// @name What will be written
  /// @{
  /// The entries collected for writing (borrowed), or null while there are none.
  [[nodiscard]] BaseArray* items() const { return items_.get(); }
  /// Appends an entry for writing, making the item list on first use.
  void addItem(BaseString* name, uint64_t offset, uint64_t length);
  /// Writes the table of the items to `stream`: the count (8 bytes), then
  /// each item's 40-byte name field and its offset and length. Does nothing
  /// (true) without a stream or without an item list; an empty list writes
  /// the count 0. True when every byte was written; false at the first
  /// failed write (what was written stays). Without `keep` the items are
  /// emptied, but only after a successful write.
  bool writeIndexTo(IOAbstract* stream, bool keep);
  /// @}

  LiteralString getClass() override;
  ~BasePackageIndex() override;

 private:
  bool openTable();

  BaseRef<IOAbstract> stream_;
  BaseRef<BaseArray> items_;
  uint64_t tableStart_ = 0;
  uint64_t entryCount_ = 0;
  bool open_ = false;
};
