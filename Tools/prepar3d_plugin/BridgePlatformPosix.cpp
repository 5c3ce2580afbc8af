// BridgePlatformPosix: the bridge's socket calls on Linux and other POSIX
// systems, and the name of Avahi's DNS-SD compatibility library.
//
// Waits use poll, sends never raise SIGPIPE (MSG_NOSIGNAL), and sockets are
// closed on exec so that a program the simulator starts inherits none. See
// BridgePlatform.h for the contract.
#include "Tools/prepar3d_plugin/BridgePlatform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace BridgePlatform {

// Carries the bridge's stream and datagram traffic over POSIX sockets, and looks up interface
// addresses and the module's folder. A stream socket is opened, bound and set to listen; accepted
// clients are then waited on with poll, read, written and closed through the same integer handle.
// Datagram calls take addresses in host byte order and convert them in socketAddress, while
// accepted clients keep network order. Nothing is stored between calls: a failure shows in the
// return value, and its cause stays in errno for lastSocketError. Calls that a signal interrupts
// are mostly repeated here, so callers seldom see EINTR.
const char* const kDnsServiceLibraryName = "libdns_sd.so.1";
const int kMaximumListenBacklog = SOMAXCONN;

namespace {

// Narrowing loses nothing, because each Socket made here began as an int descriptor; kNoSocket
// becomes -1.
int descriptorOf(Socket socket) { return static_cast<int>(socket); }

// Shared by both single-socket waits, which differ only in the event they pass. A timeoutMs of 0
// merely looks, and a negative one waits without limit, as poll defines it.
Readiness waitFor(Socket socket, short events, int timeoutMs) {
  pollfd entry{descriptorOf(socket), events, 0};
  for (;;) {
    const int found = ::poll(&entry, 1, timeoutMs);
    if (found > 0) return Readiness::ready;  // errors and hang-ups count: the next call reports them
    if (found == 0) return Readiness::timedOut;
    if (errno != EINTR) return Readiness::failed;
  }
}

/// An IPv4 socket address from an address and port in host byte order.
sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_addr.s_addr = htonl(address);
  socketAddress.sin_port = htons(port);
  return socketAddress;
}

}  // namespace

bool startSocketLayer() { return true; }

void stopSocketLayer() {}

// SOCK_CLOEXEC is set in the creating call itself, so no other thread can fork and exec between
// creation and marking. The socket stays blocking; sendAvailable asks for non-blocking behaviour
// call by call.
Socket openStreamSocket() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return descriptor < 0 ? kNoSocket : descriptor;
}

bool bindToAnyAddress(Socket socket, std::uint16_t port) {
  // Without SO_REUSEADDR the port stays refused while accepted connections
  // of the previous listener wait out TIME_WAIT, for a minute or more.
  const int on = 1;
  ::setsockopt(descriptorOf(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The option above has to be set before this bind, since bind is where the system decides
  // whether the port is taken. Datagram sockets come through here too.
  const sockaddr_in address = socketAddress(INADDR_ANY, port);
  return ::bind(descriptorOf(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenWithBacklog(Socket socket, int backlog) { return ::listen(descriptorOf(socket), backlog) == 0; }

Readiness waitUntilReadable(Socket socket, int timeoutMs) { return waitFor(socket, POLLIN, timeoutMs); }

Readiness waitUntilWritable(Socket socket, int timeoutMs) { return waitFor(socket, POLLOUT, timeoutMs); }

// Leaves `client` untouched on failure. The port and address are copied without ntohs or ntohl,
// because ClientAddress is defined in network byte order.
Socket acceptClient(Socket listening, ClientAddress& client) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int descriptor;
  do {
    // Close-on-exec isn't inherited from the listening socket, so it is requested again for each
    // accepted one.
    descriptor = ::accept4(descriptorOf(listening), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return kNoSocket;
  client.family = address.sin_family;
  client.port = address.sin_port;
  client.address = address.sin_addr.s_addr;
  return descriptor;
}

// Blocks when nothing has arrived on a stream socket, so a caller that must not hang calls
// waitUntilReadable first.
std::ptrdiff_t receiveBytes(Socket socket, char* buffer, std::size_t capacity) {
  ssize_t count;
  do {
    count = ::recv(descriptorOf(socket), buffer, capacity, 0);
  } while (count < 0 && errno == EINTR);
  return count;
}

// May take only part of the data: with 1000 bytes offered and room for 300 it returns 300, and the
// caller offers the remaining 700 later, typically after waitUntilWritable.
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

// errno is per thread and later calls may overwrite it, so read this directly after the call that
// failed.
int lastSocketError() { return errno; }

void formatDottedAddress(std::uint32_t address, char (&text)[16]) {
  in_addr value{};
  value.s_addr = address;
  if (::inet_ntop(AF_INET, &value, text, sizeof text) == nullptr) text[0] = 0;
}

// ---------------------------------------------------------------------------
// Datagram sockets and addresses (the EFB feeds)
// ---------------------------------------------------------------------------

Socket openDatagramSocket(bool broadcast) {
  const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return kNoSocket;
  const int on = 1;
  // Without SO_BROADCAST the system refuses sends to a broadcast address with EACCES.
  if (broadcast) ::setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return descriptor;
}

// The stream socket's bind already shares the address (SO_REUSEADDR), which
// for datagram sockets lets every listener on the machine take broadcasts.
bool bindDatagramToAnyAddress(Socket socket, std::uint16_t port) { return bindToAnyAddress(socket, port); }

std::ptrdiff_t sendDatagram(Socket socket, std::uint32_t address, std::uint16_t port, const void* bytes,
                            std::size_t byteCount) {
  const sockaddr_in target = socketAddress(address, port);
  for (;;) {
    const ssize_t count = ::sendto(descriptorOf(socket), bytes, byteCount, MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Works in batches of at most 64 so that the arrays fit on the stack: 150 datagrams go as 64, 64
// and 22.
void sendDatagrams(Socket socket, OutgoingDatagram* datagrams, std::size_t count) {
  // sendmmsg stops at the first datagram that fails and reports how many
  // went; the next call, starting at the failed one, reports its error.
  constexpr std::size_t kMostPerCall = 64;
  // The message headers hold pointers into `targets` and `pieces`, so both must stay in place
  // until the batch has been sent.
  sockaddr_in targets[kMostPerCall];
  iovec pieces[kMostPerCall];
  mmsghdr messages[kMostPerCall];
  for (std::size_t first = 0; first < count; first += kMostPerCall) {
    const std::size_t batch = std::min(count - first, kMostPerCall);
    for (std::size_t i = 0; i < batch; ++i) {
      OutgoingDatagram& datagram = datagrams[first + i];
      targets[i] = socketAddress(datagram.address, datagram.port);
      pieces[i] = iovec{const_cast<void*>(datagram.bytes), datagram.byteCount};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &targets[i];
      messages[i].msg_hdr.msg_namelen = sizeof targets[i];
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // `next` is the first datagram without a result. If the third of five fails, the first call
    // returns 2, the second fails and marks index 2, and the third sends the last two.
    for (std::size_t next = 0; next < batch;) {
      const int sent = ::sendmmsg(descriptorOf(socket), messages + next, static_cast<unsigned>(batch - next),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        for (int i = 0; i < sent; ++i, ++next) {
          datagrams[first + next].result = messages[next].msg_len;
          datagrams[first + next].error = 0;
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // Stepping past the failed datagram keeps the loop moving and gives those behind it their
      // own attempt.
      OutgoingDatagram& failed = datagrams[first + next++];
      const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      // A full buffer counts as a dropped datagram, not an error, matching sendDatagram's 0.
      failed.result = full ? 0 : -1;
      failed.error = full || sent == 0 ? 0 : errno;
    }
  }
}

// A datagram longer than `capacity` is cut and its remainder lost. When nothing is received,
// address and port come out as 0, from the zeroed `sender`.
std::ptrdiff_t receiveDatagram(Socket socket, char* buffer, std::size_t capacity, std::uint32_t& address,
                               std::uint16_t& port) {
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  ssize_t count;
  do {
    count = ::recvfrom(descriptorOf(socket), buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                       &length);
  } while (count < 0 && errno == EINTR);
  address = ntohl(sender.sin_addr.s_addr);
  port = ntohs(sender.sin_port);
  return count;
}

int waitUntilAnyReadable(const Socket* sockets, bool* readable, std::size_t count, int timeoutMs) {
  constexpr std::size_t kMostSockets = 64;
  pollfd entries[kMostSockets];
  if (count > kMostSockets) count = kMostSockets;
  for (std::size_t i = 0; i < count; ++i) {
    // A negative descriptor is skipped by poll.
    entries[i] = pollfd{sockets[i] == kNoSocket ? -1 : descriptorOf(sockets[i]), POLLIN, 0};
    // Cleared before the wait, so a time-out or failure leaves no stale true behind.
    readable[i] = false;
  }
  int found;
  do {
    found = ::poll(entries, count, timeoutMs);
  } while (found < 0 && errno == EINTR);
  // Any returned event counts, including errors and hang-ups, so the following receive can report
  // them.
  for (std::size_t i = 0; found > 0 && i < count; ++i) readable[i] = entries[i].revents != 0;
  return found;
}

std::size_t listBroadcastAddresses(std::uint32_t* addresses, std::size_t capacity) {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return 0;
  std::size_t count = 0;
  for (const ifaddrs* entry = interfaces; entry != nullptr && count < capacity; entry = entry->ifa_next) {
    // getifaddrs lists one entry per address, also for other families, and ifa_addr may be null
    // for an interface without one.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    const std::uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    addresses[count++] = own | ~mask;
  }
  ::freeifaddrs(interfaces);
  return count;
}

// ---------------------------------------------------------------------------
// This computer's addresses
// ---------------------------------------------------------------------------

std::size_t listInterfaceAddresses(InterfaceAddress* addresses, std::size_t capacity) {
  // The list is allocated by getifaddrs and freed after the loop, so names and addresses are
  // copied out before then.
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return 0;
  std::size_t count = 0;
  for (const ifaddrs* entry = interfaces; entry != nullptr && count < capacity; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
      continue;
    // An interface with several IPv4 addresses fills several elements, each with the same name.
    InterfaceAddress& found = addresses[count++];
    found = InterfaceAddress{};
    if (entry->ifa_name != nullptr)
      std::snprintf(found.interfaceName, sizeof found.interfaceName, "%s", entry->ifa_name);
    found.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    found.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
  }
  ::freeifaddrs(interfaces);
  return count;
}

// ---------------------------------------------------------------------------
// The module's own folder
// ---------------------------------------------------------------------------

std::filesystem::path moduleFolder() {
  Dl_info info{};
  // Looking up this function's own address finds the file that contains it, the plugin's library
  // when loaded as one, rather than the host program.
  if (::dladdr(reinterpret_cast<const void*>(&moduleFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace BridgePlatform
