// BasePackageIndex: opening a package's table, reading its records and
// writing the table of collected items. The layout is drawn in
// BasePackageIndex.h; the packing language is IOPacking.cpp.
#include "Core/Utility/IO/BasePackageIndex.h"

#include <cstring>
#include <string_view>

#include "Core/Utility/Text/BaseString.h"
#include "Core/Utility/Values/BaseArray.h"

using Core::AUTORELEASE;

// ---------------------------------------------------------------------------
// BasePackageEntry
// ---------------------------------------------------------------------------

BasePackageEntry::BasePackageEntry(BaseString* entryName, uint64_t entryOffset, uint64_t entryLength)
    : name_(BaseRef<BaseString>::share(entryName)), offset_(entryOffset), length_(entryLength) {}

LiteralString BasePackageEntry::getClass() {
  return LiteralString(className);
}

BasePackageEntry::~BasePackageEntry() = default;

// ---------------------------------------------------------------------------
// BasePackageIndex
// ---------------------------------------------------------------------------

BasePackageIndex::BasePackageIndex(IOAbstract* stream) : stream_(BaseRef<IOAbstract>::share(stream)) {
  open_ = stream && openTable();
  if (!open_) entryCount_ = 0;
}

// The count comes from the stream and is not trusted: a table that would
// reach past the stream's end (or whose size overflows) is refused rather
// than taken as a position, and so is a stream that cannot say its length
// or take the position.
bool BasePackageIndex::openTable() {
  IOAbstract* stream = stream_.get();
  if (!stream->unpack(">U64", &entryCount_)) return false;
  const int64_t start = stream->offset();
  const int64_t end = stream->length();
  if (start < 0 || end < start) return false;
  tableStart_ = static_cast<uint64_t>(start);
  if (entryCount_ > static_cast<uint64_t>(end - start) / kRecordSize) return false;
  return stream->setOffset(tableStart_ + entryCount_ * kRecordSize);
}

BasePackageEntry* BasePackageIndex::entryAtIndex(uint64_t index) {
  if (!open_ || index >= entryCount_) return nullptr;
  IOAbstract* stream = stream_.get();
  const int64_t position = stream->offset();
  uint8_t name[kNameSize];
  uint64_t offset = 0;
  uint64_t length = 0;
  const bool read = stream->setOffset(tableStart_ + index * kRecordSize) && stream->readFully(name, kNameSize) &&
                    stream->unpack(">U64 U64", &offset, &length);
  if (position >= 0) (void)stream->setOffset(static_cast<uint64_t>(position));
  if (!read) return nullptr;
  const void* terminator = std::memchr(name, 0, kNameSize);
  const auto nameLength = terminator ? static_cast<const uint8_t*>(terminator) - name : int64_t{kNameSize};
  return new (AUTORELEASE) BasePackageEntry(BaseString::stringWithBytes(name, nameLength), offset, length);
}

void BasePackageIndex::addItem(BaseString* name, uint64_t offset, uint64_t length) {
  if (!items_) items_ = BaseRef<BaseArray>::adopt(new BaseArray());
  items_->addObject(BaseRef<BasePackageEntry>::adopt(new BasePackageEntry(name, offset, length)).get());
}

// A filter that throws (the serializer's) ends the table at the failed
// write just as a stream that answers false does.
bool BasePackageIndex::writeIndexTo(IOAbstract* stream, bool keep) {
  if (!stream || !items_) return true;
  bool written = false;
  try {
    written = stream->pack(">U64", BaseArray::count(items_.get()));
    for (uint32_t index = 0; written && index < BaseArray::count(items_.get()); ++index) {
      auto* entry = static_cast<BasePackageEntry*>(BaseArray::objectAtIndex(items_.get(), index));
      uint8_t name[kNameSize] = {};
      const std::string_view text = BaseString::view(entry->name());
      if (!text.empty()) std::memcpy(name, text.data(), text.size() < kNameSize ? text.size() : kNameSize);
      written = stream->writeBytes(name, kNameSize) && stream->pack(">U64 U64", entry->offset(), entry->length());
    }
  } catch (const IOException&) {
    written = false;
  }
  if (written && !keep) items_->removeAllObjects();
  return written;
}

LiteralString BasePackageIndex::getClass() {
  return LiteralString(className);
}

BasePackageIndex::~BasePackageIndex() = default;
