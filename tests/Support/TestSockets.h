// TestSockets: the IPv4 stream sockets a test uses as a client of the
// bridge, on POSIX and on Windows (Winsock, under Wine for our tests).
//
// The calls the bridge tests need and nothing more: open, connect to or
// bind the loopback or any address, send, receive, wait for bytes, a hard
// reset, close; and loopback datagrams for the EFB feeds. Sends never raise a signal. Windows Sockets are started for
// the process on first use and stay started.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace TestSockets {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

namespace detail {

#ifdef _WIN32
inline SOCKET native(Handle socket) { return static_cast<SOCKET>(socket); }
inline bool started() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
#else
inline int native(Handle socket) { return static_cast<int>(socket); }
inline bool started() { return true; }
#endif

inline sockaddr_in addressOf(std::uint32_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

}  // namespace detail

/// A new stream socket (not inherited by child processes), or kNone.
inline Handle open() {
  if (!detail::started()) return kNone;
#ifdef _WIN32
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return socket == INVALID_SOCKET ? kNone : static_cast<Handle>(socket);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void close(Handle socket) {
  if (socket == kNone) return;
#ifdef _WIN32
  ::closesocket(detail::native(socket));
#else
  ::close(detail::native(socket));
#endif
}

/// Shrinks (or grows) the socket's receive buffer.
inline void setReceiveBuffer(Handle socket, int byteCount) {
  ::setsockopt(detail::native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&byteCount),
               sizeof byteCount);
}

/// Makes close send a reset instead of an orderly end.
inline void resetOnClose(Handle socket) {
  const linger hard{1, 0};
  ::setsockopt(detail::native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

inline bool connectLoopback(Handle socket, std::uint16_t port) {
  const sockaddr_in address = detail::addressOf(INADDR_LOOPBACK, port);
  return ::connect(detail::native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

/// Whether `port` of every local address can be bound now (as a listener
/// that may reuse lingering connections' addresses would bind it).
inline bool canBindAnyAddress(std::uint16_t port) {
  const Handle socket = open();
  if (socket == kNone) return false;
#ifndef _WIN32
  const int on = 1;
  ::setsockopt(detail::native(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  const sockaddr_in address = detail::addressOf(INADDR_ANY, port);
  const bool bound = ::bind(detail::native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(socket);
  return bound;
}

/// Binds `socket` to 127.0.0.1 on a port the system picks and listens;
/// returns that port, 0 on failure.
inline std::uint16_t listenLoopback(Handle socket) {
  sockaddr_in address = detail::addressOf(INADDR_LOOPBACK, 0);
  if (::bind(detail::native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(detail::native(socket), 4) != 0)
    return 0;
  socklen_t length = sizeof address;
  if (::getsockname(detail::native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

/// A new datagram socket bound to 127.0.0.1 on a port the system picks,
/// which goes to `port`; kNone on failure.
inline Handle openLoopbackDatagram(std::uint16_t& port) {
  if (!detail::started()) return kNone;
  const auto socket = static_cast<Handle>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  sockaddr_in address = detail::addressOf(INADDR_LOOPBACK, 0);
  socklen_t length = sizeof address;
  if (::bind(detail::native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(detail::native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(socket);
    return kNone;
  }
  port = ntohs(address.sin_port);
  return socket;
}

/// Sends one datagram to 127.0.0.1 at `port`: the count, negative on failure.
inline std::ptrdiff_t sendLoopbackDatagram(Handle socket, std::uint16_t port, const char* bytes, std::size_t byteCount) {
  const sockaddr_in address = detail::addressOf(INADDR_LOOPBACK, port);
  return ::sendto(detail::native(socket), bytes, static_cast<int>(byteCount), 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

/// The next connection of a listening socket, or kNone.
inline Handle acceptOne(Handle listener) {
  const auto accepted = ::accept(detail::native(listener), nullptr, nullptr);
#ifdef _WIN32
  return accepted == INVALID_SOCKET ? kNone : static_cast<Handle>(accepted);
#else
  return accepted < 0 ? kNone : static_cast<Handle>(accepted);
#endif
}

/// Two connected stream sockets over 127.0.0.1 (a listener on a port the
/// system picks, closed again once they are connected); false when the
/// pair cannot be made (both are then kNone).
inline bool connectedPair(Handle& first, Handle& second) {
  first = second = kNone;
  const Handle listener = open();
  const std::uint16_t port = listener == kNone ? 0 : listenLoopback(listener);
  first = port ? open() : kNone;
  if (first != kNone && connectLoopback(first, port)) second = acceptOne(listener);
  close(listener);
  if (second != kNone) return true;
  close(first);
  first = kNone;
  return false;
}

/// Sends some of the bytes: the count, or a negative number on failure.
inline std::ptrdiff_t sendSome(Handle socket, const char* bytes, std::size_t byteCount) {
#ifdef _WIN32
  return ::send(detail::native(socket), bytes, static_cast<int>(byteCount), 0);
#else
  return ::send(detail::native(socket), bytes, byteCount, MSG_NOSIGNAL);
#endif
}

/// Receives at most `capacity` bytes: the count, 0 at the end, negative on
/// failure.
inline std::ptrdiff_t receiveSome(Handle socket, char* buffer, std::size_t capacity) {
#ifdef _WIN32
  return ::recv(detail::native(socket), buffer, static_cast<int>(capacity), 0);
#else
  return ::recv(detail::native(socket), buffer, capacity, 0);
#endif
}

/// Waits up to `seconds` until bytes (or the end) can be received.
inline bool waitReadable(Handle socket, double seconds) {
  const int milliseconds = static_cast<int>(seconds * 1000) + 1;
#ifdef _WIN32
  WSAPOLLFD entry{detail::native(socket), POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, milliseconds) > 0;
#else
  pollfd entry{detail::native(socket), POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) > 0;
#endif
}

}  // namespace TestSockets
