// BridgePlatformWin32: the bridge's socket calls on Windows (Windows Sockets
// 1.1 as the bridge asks for it, through ws2_32.dll), and the name of the
// DNS-SD client library of Bonjour for Windows.
//
// Waits use select, which Windows Sockets 1.1 has; sends never block
// (the socket is switched to non-blocking around them) and Windows raises
// no signal for a closed peer. Sockets are not inherited by programs that
// the simulator starts. See BridgePlatform.h for the contract.
#include "Tools/prepar3d_plugin/BridgePlatform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

namespace BridgePlatform {

const char* const kDnsServiceLibraryName = "dnssd.dll";
// winsock2.h: "the maximum reasonable value", which Windows caps itself.
const int kMaximumListenBacklog = SOMAXCONN;

namespace {

SOCKET handleOf(Socket socket) { return static_cast<SOCKET>(socket); }

Readiness waitFor(Socket socket, bool forWriting, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(handleOf(socket), &set);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // The first argument is ignored by Windows; errors count as ready, so that
  // the next call reports them.
  const int found = ::select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr, &timeout);
  if (found > 0) return Readiness::ready;
  return found == 0 ? Readiness::timedOut : Readiness::failed;
}

/// True inside Wine, whose ntdll names its version.
bool runsUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void setNonBlocking(Socket socket, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  ::ioctlsocket(handleOf(socket), FIONBIO, &mode);
}

/// An IPv4 socket address from an address and port in host byte order.
sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_addr.s_addr = htonl(address);
  socketAddress.sin_port = htons(port);
  return socketAddress;
}

/// Binds to every local address at `port`, with SO_REUSEADDR when `shared`.
bool bindSharedOrNot(Socket socket, std::uint16_t port, bool shared) {
  if (shared) {
    const BOOL on = TRUE;
    ::setsockopt(handleOf(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  const sockaddr_in address = socketAddress(INADDR_ANY, port);
  return ::bind(handleOf(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool startSocketLayer() {
  WSADATA data{};
  return ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

void stopSocketLayer() { ::WSACleanup(); }

Socket openStreamSocket() {
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(handle);
}

bool bindToAnyAddress(Socket socket, std::uint16_t port) {
  // Windows binds a listener while connections of an earlier one wait out
  // TIME_WAIT. Wine's sockets are the host's (Linux), which do so only with
  // SO_REUSEADDR; on Windows that option would instead let another program
  // bind the port beside the bridge, so it is set under Wine only.
  return bindSharedOrNot(socket, port, runsUnderWine());
}

bool listenWithBacklog(Socket socket, int backlog) { return ::listen(handleOf(socket), backlog) == 0; }

Readiness waitUntilReadable(Socket socket, int timeoutMs) { return waitFor(socket, false, timeoutMs); }

Readiness waitUntilWritable(Socket socket, int timeoutMs) { return waitFor(socket, true, timeoutMs); }

Socket acceptClient(Socket listening, ClientAddress& client) {
  sockaddr_in address{};
  int length = sizeof address;
  const SOCKET handle = ::accept(handleOf(listening), reinterpret_cast<sockaddr*>(&address), &length);
  if (handle == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  client.family = address.sin_family;
  client.port = address.sin_port;
  client.address = address.sin_addr.s_addr;
  return static_cast<Socket>(handle);
}

std::ptrdiff_t receiveBytes(Socket socket, char* buffer, std::size_t capacity) {
  const int count = static_cast<int>(capacity > 0x7fffffff ? 0x7fffffff : capacity);
  const int received = ::recv(handleOf(socket), buffer, count, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

std::ptrdiff_t sendAvailable(Socket socket, const char* bytes, std::size_t byteCount) {
  const int count = static_cast<int>(byteCount > 0x7fffffff ? 0x7fffffff : byteCount);
  // Windows has no per-call MSG_DONTWAIT: the socket is non-blocking for the
  // call only, and the communicator thread is its one user.
  setNonBlocking(socket, true);
  const int sent = ::send(handleOf(socket), bytes, count, 0);
  const int error = sent == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  setNonBlocking(socket, false);
  if (sent != SOCKET_ERROR) return sent;
  ::WSASetLastError(error);
  return error == WSAEWOULDBLOCK ? 0 : -1;
}

void closeSocket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(handleOf(socket));
}

int lastSocketError() { return ::WSAGetLastError(); }

void formatDottedAddress(std::uint32_t address, char (&text)[16]) {
  // inet_ntoa's own buffer is per thread; the bytes are in network order.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// ---------------------------------------------------------------------------
// Datagram sockets and addresses (the EFB feeds)
// ---------------------------------------------------------------------------

Socket openDatagramSocket(bool broadcast) {
  const SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  const Socket socket = static_cast<Socket>(handle);
  setNonBlocking(socket, true);  // this socket's one user never wants to wait in a call
  const BOOL on = TRUE;
  if (broadcast) ::setsockopt(handle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  return socket;
}

// Every listener for the apps' announcements on the machine takes them:
// the port is shared, on Windows as under Wine.
bool bindDatagramToAnyAddress(Socket socket, std::uint16_t port) { return bindSharedOrNot(socket, port, true); }

std::ptrdiff_t sendDatagram(Socket socket, std::uint32_t address, std::uint16_t port, const void* bytes,
                            std::size_t byteCount) {
  const sockaddr_in target = socketAddress(address, port);
  const int sent = ::sendto(handleOf(socket), static_cast<const char*>(bytes), static_cast<int>(byteCount), 0,
                            reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (sent != SOCKET_ERROR) return sent;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void sendDatagrams(Socket socket, OutgoingDatagram* datagrams, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    OutgoingDatagram& datagram = datagrams[i];
    datagram.result = sendDatagram(socket, datagram.address, datagram.port, datagram.bytes, datagram.byteCount);
    datagram.error = datagram.result < 0 ? ::WSAGetLastError() : 0;
  }
}

std::ptrdiff_t receiveDatagram(Socket socket, char* buffer, std::size_t capacity, std::uint32_t& address,
                               std::uint16_t& port) {
  sockaddr_in sender{};
  int length = sizeof sender;
  const int count = ::recvfrom(handleOf(socket), buffer, static_cast<int>(capacity > 0x7fffffff ? 0x7fffffff : capacity),
                               0, reinterpret_cast<sockaddr*>(&sender), &length);
  address = ntohl(sender.sin_addr.s_addr);
  port = ntohs(sender.sin_port);
  return count == SOCKET_ERROR ? -1 : count;
}

int waitUntilAnyReadable(const Socket* sockets, bool* readable, std::size_t count, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  for (std::size_t i = 0; i < count; ++i) {
    readable[i] = false;
    if (sockets[i] != kNoSocket) FD_SET(handleOf(sockets[i]), &set);
  }
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (set.fd_count == 0) {  // Windows' select refuses an empty set: wait out the time alone
    ::Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int found = ::select(0, &set, nullptr, nullptr, &timeout);
  for (std::size_t i = 0; found > 0 && i < count; ++i)
    readable[i] = sockets[i] != kNoSocket && FD_ISSET(handleOf(sockets[i]), &set);
  return found == SOCKET_ERROR ? -1 : found;
}

std::size_t listBroadcastAddresses(std::uint32_t* addresses, std::size_t capacity) {
  const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (probe == INVALID_SOCKET) return 0;
  INTERFACE_INFO interfaces[32];
  DWORD byteCount = 0;
  const int result = ::WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces, sizeof interfaces, &byteCount,
                                nullptr, nullptr);
  ::closesocket(probe);
  if (result == SOCKET_ERROR) return 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < byteCount / sizeof(INTERFACE_INFO) && count < capacity; ++i) {
    const INTERFACE_INFO& entry = interfaces[i];
    const unsigned flags = entry.iiFlags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    // Windows fills iiBroadcastAddress with 255.255.255.255: the directed
    // address comes from the interface's own address and mask.
    const std::uint32_t own = ntohl(entry.iiAddress.AddressIn.sin_addr.s_addr);
    const std::uint32_t mask = ntohl(entry.iiNetmask.AddressIn.sin_addr.s_addr);
    addresses[count++] = own | ~mask;
  }
  return count;
}

// ---------------------------------------------------------------------------
// This computer's addresses
// ---------------------------------------------------------------------------

std::size_t listInterfaceAddresses(InterfaceAddress* addresses, std::size_t capacity) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only from a first call; an adapter that comes
  // between two calls makes the second too small, so a few tries.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG byteCount = static_cast<ULONG>(buffer.size());
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(byteCount);
    result = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &byteCount);
  }
  if (result != NO_ERROR) return 0;
  std::size_t count = 0;
  for (const IP_ADAPTER_ADDRESSES* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr && count < capacity; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr && count < capacity; unicast = unicast->Next) {
      const SOCKADDR* socketAddress = unicast->Address.lpSockaddr;
      if (socketAddress == nullptr || socketAddress->sa_family != AF_INET) continue;
      InterfaceAddress& found = addresses[count++];
      found = InterfaceAddress{};
      // The name a user sees ("Wi-Fi"), in UTF-8; cut on a whole character
      // when too long, since the conversion fails rather than cut itself.
      const wchar_t* name = adapter->FriendlyName != nullptr ? adapter->FriendlyName : L"";
      int nameLength = static_cast<int>(std::wcslen(name));
      while (nameLength > 0 && ::WideCharToMultiByte(CP_UTF8, 0, name, nameLength, found.interfaceName,
                                                     sizeof found.interfaceName - 1, nullptr, nullptr) == 0)
        --nameLength;
      found.address = ntohl(reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr.s_addr);
      found.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------
// The module's own folder
// ---------------------------------------------------------------------------

std::filesystem::path moduleFolder() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&moduleFolder), &module))
    return {};
  wchar_t path[32768];
  const DWORD length = ::GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
  if (length == 0 || length >= std::size(path)) return {};
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

}  // namespace BridgePlatform
