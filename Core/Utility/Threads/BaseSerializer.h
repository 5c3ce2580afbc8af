// BaseSerializer: the binary serializer with its reader thread.
//
// The records, the kind table and the file transfers are BaseSerializerCore's
// (IO/BaseSerializerCore.h); this class adds the thread part: once started,
// its thread reads one object after the other from the stream and hands each
// to the delegate, until the data ends, a record cannot be read, or the
// thread is asked to stop.
//
// Example:
//   BaseRef<BaseSerializer> reader = BaseRef<BaseSerializer>::adopt(new BaseSerializer(socketStream, &delegate));
//   reader->startThread();           // delegate.serializerDidReadObject(...) on the reader thread
//   ...
//   reader->stopThread();            // or let the stream end
//
// Threading: while started, the reader thread is the serializer's only user
// (do not append or read from another thread then); the delegate is called
// on it. A read blocked on the stream ends only when the stream delivers or
// fails: close the stream's other end to end a thread waiting for data.
#pragma once

#include "Core/Utility/IO/BaseSerializerCore.h"
#include "Core/Utility/Threads/BaseThread.h"

class BaseSerializer : public BaseSerializerCore, public BaseThread {
 public:
  /// A serializer on `stream` (retained) for `delegate` (may be null; not
  /// retained), its thread not started. The thread part ends its loop once
  /// the thread holds the serializer's last reference.
  BaseSerializer(IOAbstract* stream, BaseSerializerDelegate* delegate);

  /// The thread body: while the thread should continue, reads one object in
  /// a pool of its own and hands it to serializerDidReadObject (without a
  /// delegate the object is dropped); ends at the first record that reads as
  /// none. Returns false.
  bool run() override;

  ~BaseSerializer() override;
};
