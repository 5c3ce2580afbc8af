// serializer-file-peer: the sending side of the serializer's file transfer
// test, a process of its own.
//
//   serializer-file-peer PORT FILE OFFSET BREAK
//
// Connects to 127.0.0.1:PORT and sends FILE as one resumable file record,
// from OFFSET on. With BREAK above 0 the connection breaks (the process
// stops writing and exits) once BREAK bytes went out, as a network failure
// would end a transfer. Exits 0 when the record was sent whole, 1 when it
// broke off, 2 when it could not connect.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/Utility/IO/BaseFile.h"
#include "Core/Utility/IO/BaseSerializerCore.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/TestSocketStream.h"

namespace {

// Passes writes on until `budget` bytes went out, then fails them.
class BreakingStream : public IOFilter {
 public:
  BreakingStream(IOAbstract* inner, uint64_t budget) : IOFilter(inner), left(budget) {}
  bool writeBytes(const void* bytes, uint64_t length) override {
    if (length > left) {
      IOFilter::writeBytes(bytes, left);
      left = 0;
      return false;
    }
    left -= length;
    return IOFilter::writeBytes(bytes, length);
  }

 private:
  uint64_t left;
};

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount != 5) return 2;
  BaseAutoreleasePool pool;
  const auto port = static_cast<uint16_t>(std::atoi(arguments[1]));
  const int64_t offset = std::atoll(arguments[3]);
  const uint64_t breakAfter = std::strtoull(arguments[4], nullptr, 10);
  const TestSockets::Handle socket = TestSockets::open();
  if (socket == TestSockets::kNone || !TestSockets::connectLoopback(socket, port)) return 2;
  IOAbstract* stream = new (Core::AUTORELEASE) TestSupport::SocketStream(socket);
  if (breakAfter > 0) stream = new (Core::AUTORELEASE) BreakingStream(stream, breakAfter);
  auto* file = new (Core::AUTORELEASE) BaseFile(BaseString::stringWithView(arguments[2]), kFileModeStat);
  file->setResumable(true);
  file->setTransferOffset(offset);
  auto* serializer = new (Core::AUTORELEASE) BaseSerializerCore(stream, nullptr);
  return serializer->appendSerializableObject(file) ? 0 : 1;
}
