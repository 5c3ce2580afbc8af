// IOAbstract: the generic skip, the byte-level helpers, and the two filters.
//
// The contract of every operation is in IOAbstract.h. Nothing here takes a
// lock or logs: streams report failure by result, the exception filter by
// throwing IOException.
#include "Core/Utility/IO/IOAbstract.h"

#include "Core/Utility/Text/BaseString.h"

namespace {

// Reads exactly `count` bytes, asking again for what a short read left
// missing; false as soon as a read delivers nothing. Without
// `advanceDestination` every read lands at the start of `destination`: a
// scratch area whose bytes are thrown away.
bool readExactly(IOAbstract* stream, uint8_t* destination, uint64_t count, bool advanceDestination) {
  while (count > 0) {
    uint64_t delivered = count;
    if (!stream->readBytes(destination, delivered)) return false;
    // A stream that claims success for nothing, or more than was asked,
    // breaks the contract: stop rather than loop forever or run past `count`.
    if (delivered == 0) return false;
    if (delivered > count) delivered = count;
    count -= delivered;
    if (advanceDestination) destination += delivered;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// IOAbstract
// ---------------------------------------------------------------------------

LiteralString IOAbstract::getClass() {
  return LiteralString(className);
}

IOAbstract::~IOAbstract() = default;

// A short read inside a chunk is not taken as the whole chunk: the rest is
// read too, so that success always means the position moved by `count`.
bool IOAbstract::skipBytes(uint64_t count) {
  uint8_t scratch[kSkipChunkSize];
  for (uint64_t chunk = count / kSkipChunkSize; chunk > 0; --chunk) {
    if (!readExactly(this, scratch, kSkipChunkSize, false)) return false;
  }
  return readExactly(this, scratch, count % kSkipChunkSize, false);
}

bool IOAbstract::readFully(void* bytes, uint64_t length) {
  return readExactly(this, static_cast<uint8_t*>(bytes), length, true);
}

bool IOAbstract::writeString(const BaseString* string) {
  if (!string) return writeBytes("", 0);
  return writeBytes(BaseString::bytesAt(string, 0), BaseString::length(string));
}

// ---------------------------------------------------------------------------
// IOFilter
// ---------------------------------------------------------------------------

IOFilter::IOFilter(IOAbstract* innerStream) : inner(BaseRef<IOAbstract>::share(innerStream)) {}

LiteralString IOFilter::getClass() {
  return LiteralString(className);
}

IOFilter::~IOFilter() = default;

bool IOFilter::readBytes(void* bytes, uint64_t& length) {
  if (!inner) {
    length = 0;
    return false;
  }
  return inner->readBytes(bytes, length);
}

bool IOFilter::writeBytes(const void* bytes, uint64_t length) {
  return inner && inner->writeBytes(bytes, length);
}

bool IOFilter::flush() {
  return inner && inner->flush();
}

int64_t IOFilter::offset() {
  return inner ? inner->offset() : -1;
}

bool IOFilter::setOffset(uint64_t position) {
  return inner && inner->setOffset(position);
}

int64_t IOFilter::length() {
  return inner ? inner->length() : -1;
}

// ---------------------------------------------------------------------------
// IOExceptionFilter
// ---------------------------------------------------------------------------

LiteralString IOExceptionFilter::getClass() {
  return LiteralString(className);
}

bool IOExceptionFilter::readBytes(void* bytes, uint64_t& length) {
  if (!IOFilter::readBytes(bytes, length)) throw IOException();
  return true;
}

bool IOExceptionFilter::writeBytes(const void* bytes, uint64_t length) {
  if (!IOFilter::writeBytes(bytes, length)) throw IOException();
  return true;
}

bool IOExceptionFilter::flush() {
  if (!IOFilter::flush()) throw IOException();
  return true;
}

int64_t IOExceptionFilter::offset() {
  const int64_t position = IOFilter::offset();
  if (position < 0) throw IOException();
  return position;
}

bool IOExceptionFilter::setOffset(uint64_t position) {
  if (!IOFilter::setOffset(position)) throw IOException();
  return true;
}

int64_t IOExceptionFilter::length() {
  const int64_t byteCount = IOFilter::length();
  if (byteCount < 0) throw IOException();
  return byteCount;
}
