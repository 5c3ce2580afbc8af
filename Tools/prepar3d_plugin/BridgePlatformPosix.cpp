// BridgePlatformPosix: the bridge's socket calls on Linux and other POSIX
// systems, and the name of Avahi's DNS-SD compatibility library.
//
// Waits use poll, sends never raise SIGPIPE (MSG_NOSIGNAL), and sockets are
// closed on exec so that a program the simulator starts inherits none. See
// BridgePlatform.h for the contract.
#include "Tools/prepar3d_plugin/BridgePlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace BridgePlatform {

const char* const kDnsServiceLibraryName = "libdns_sd.so.1";

namespace {

int descriptorOf(Socket socket) { return static_cast<int>(socket); }

Readiness waitFor(Socket socket, short events, int timeoutMs) {
  pollfd entry{descriptorOf(socket), events, 0};
  for (;;) {
    const int found = ::poll(&entry, 1, timeoutMs);
    if (found > 0) return Readiness::ready;  // errors and hang-ups count: the next call reports them
    if (found == 0) return Readiness::timedOut;
    if (errno != EINTR) return Readiness::failed;
  }
}

}  // namespace

bool startSocketLayer() { return true; }

void stopSocketLayer() {}

Socket openStreamSocket() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return descriptor < 0 ? kNoSocket : descriptor;
}

bool bindToAnyAddress(Socket socket, std::uint16_t port) {
  // Without SO_REUSEADDR the port stays refused while accepted connections
  // of the previous listener wait out TIME_WAIT, for a minute or more.
  const int on = 1;
  ::setsockopt(descriptorOf(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return ::bind(descriptorOf(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenWithBacklog(Socket socket, int backlog) { return ::listen(descriptorOf(socket), backlog) == 0; }

Readiness waitUntilReadable(Socket socket, int timeoutMs) { return waitFor(socket, POLLIN, timeoutMs); }

Readiness waitUntilWritable(Socket socket, int timeoutMs) { return waitFor(socket, POLLOUT, timeoutMs); }

Socket acceptClient(Socket listening, ClientAddress& client) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int descriptor;
  do {
    descriptor = ::accept4(descriptorOf(listening), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return kNoSocket;
  client.family = address.sin_family;
  client.port = address.sin_port;
  client.address = address.sin_addr.s_addr;
  return descriptor;
}

std::ptrdiff_t receiveBytes(Socket socket, char* buffer, std::size_t capacity) {
  ssize_t count;
  do {
    count = ::recv(descriptorOf(socket), buffer, capacity, 0);
  } while (count < 0 && errno == EINTR);
  return count;
}

std::ptrdiff_t sendAvailable(Socket socket, const char* bytes, std::size_t byteCount) {
  for (;;) {
    const ssize_t count = ::send(descriptorOf(socket), bytes, byteCount, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void closeSocket(Socket socket) {
  if (socket != kNoSocket) ::close(descriptorOf(socket));
}

int lastSocketError() { return errno; }

void formatDottedAddress(std::uint32_t address, char (&text)[16]) {
  in_addr value{};
  value.s_addr = address;
  if (::inet_ntop(AF_INET, &value, text, sizeof text) == nullptr) text[0] = 0;
}

}  // namespace BridgePlatform
