// TestSocketStream: a Core stream over a connected test socket, so that a
// test can pass real network bytes through Core's stream users (the
// serializer, the packing language) between two threads or processes.
//
// Reads deliver what one receive gives (a short read is normal); writes send
// every byte. A socket stream cannot be positioned and does not know its
// length: offset and length report -1 and setOffset fails, as any
// sequential stream does.
#pragma once

#include <cstdint>

#include "Core/Utility/IO/IOAbstract.h"
#include "tests/Support/TestSockets.h"

namespace TestSupport {

class SocketStream : public IOAbstract {
 public:
  /// Takes over `socket` and closes it when destroyed.
  explicit SocketStream(TestSockets::Handle socket) : socket_(socket) {}
  ~SocketStream() override { TestSockets::close(socket_); }

  bool readBytes(void* bytes, uint64_t& length) override {
    const std::size_t wanted = length > (1u << 20) ? (1u << 20) : static_cast<std::size_t>(length);
    const std::ptrdiff_t received = wanted ? TestSockets::receiveSome(socket_, static_cast<char*>(bytes), wanted) : 0;
    length = received > 0 ? static_cast<uint64_t>(received) : 0;
    return received > 0;
  }
  bool writeBytes(const void* bytes, uint64_t length) override {
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
      const std::size_t chunk = length > (1u << 20) ? (1u << 20) : static_cast<std::size_t>(length);
      const std::ptrdiff_t sent = TestSockets::sendSome(socket_, next, chunk);
      if (sent <= 0) return false;
      next += sent;
      length -= static_cast<uint64_t>(sent);
    }
    return true;
  }
  bool flush() override { return true; }
  int64_t offset() override { return -1; }
  bool setOffset(uint64_t) override { return false; }
  int64_t length() override { return -1; }

  /// Ends the sending direction: the peer reads the end of the data.
  void shutdownSending() {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket_), SD_SEND);
#else
    ::shutdown(static_cast<int>(socket_), SHUT_WR);
#endif
  }

 private:
  TestSockets::Handle socket_;
};

}  // namespace TestSupport
