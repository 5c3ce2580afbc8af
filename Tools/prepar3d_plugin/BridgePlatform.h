// BridgePlatform: the operating-system calls of the bridge's network side.
//
// The client server speaks IPv4 stream sockets, and the advertisement binds a
// DNS-SD library by file name. Both differ between platforms, so the bridge
// reaches them only through this small interface; BridgePlatformPosix.cpp
// implements it for Linux, BridgePlatformWin32.cpp with Winsock, and
// BridgePlatformNames.cpp holds the name lookup both share. Threads are
// std::thread, which needs no help of its own.
//
// Threading: every function may be called from any thread; a socket is used
// by one thread at a time (the server's listening socket by the server
// thread, a client socket by its communicator thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace BridgePlatform {

/// A socket as the platform names it; kNoSocket is never a valid one.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

/// A client's IPv4 socket address as accept returned it.
struct ClientAddress {
  std::uint16_t family = 0;
  std::uint16_t port = 0;     ///< network byte order
  std::uint32_t address = 0;  ///< network byte order
};

/// What a wait for readiness found.
enum class Readiness { ready, timedOut, failed };

/// @name The socket layer
/// @{
/// Starts the platform's socket layer (Windows Sockets 1.1 there, nothing
/// here). False on failure; each success is matched by stopSocketLayer.
bool startSocketLayer();
void stopSocketLayer();
/// @}

/// @name Sockets
/// @{
/// A new IPv4 stream socket, or kNoSocket.
Socket openStreamSocket();
/// Binds to every local address at `port`. The address may be bound again
/// at once after the socket closes, even while connections of an earlier
/// listener linger in their closing states, so that a bridge stopped and
/// started again serves at once.
bool bindToAnyAddress(Socket socket, std::uint16_t port);
bool listenWithBacklog(Socket socket, int backlog);
/// The longest listen queue the platform allows (SOMAXCONN; the system may
/// cap it lower).
extern const int kMaximumListenBacklog;
/// Waits up to `timeoutMs` until a connection or bytes can be taken from the
/// socket (or the peer has closed it).
Readiness waitUntilReadable(Socket socket, int timeoutMs);
/// Waits up to `timeoutMs` until bytes can be given to the socket.
Readiness waitUntilWritable(Socket socket, int timeoutMs);
/// Takes one waiting connection; kNoSocket on failure. Fills `client`.
Socket acceptClient(Socket listening, ClientAddress& client);
/// Receives at most `capacity` bytes: the count, 0 when the peer closed the
/// connection, negative on failure (see lastSocketError).
std::ptrdiff_t receiveBytes(Socket socket, char* buffer, std::size_t capacity);
/// Gives as many of the bytes as the socket takes now without waiting: the
/// count (0 when it takes none at the moment), negative when the connection
/// is gone. Never raises a signal, whatever the peer did.
std::ptrdiff_t sendAvailable(Socket socket, const char* bytes, std::size_t byteCount);
/// Closes the socket (kNoSocket is ignored).
void closeSocket(Socket socket);
/// The platform's last socket error of the calling thread.
int lastSocketError();
/// The address in dotted form ("127.0.0.1") into `text`.
void formatDottedAddress(std::uint32_t address, char (&text)[16]);
/// @}

/// @name Datagram sockets and addresses (the EFB feeds)
///
/// Used by the EFB outputs' sender thread alone. Addresses and ports are in
/// host byte order here (0x7F000001 is 127.0.0.1).
/// @{
/// A new IPv4 datagram socket that never blocks in a send or receive, or
/// kNoSocket. `broadcast` allows sends to broadcast addresses.
Socket openDatagramSocket(bool broadcast);
/// Binds a datagram socket to every local address at `port`, shared with
/// other programs that listen there too (the apps' announcements reach
/// every listener on the machine).
bool bindDatagramToAnyAddress(Socket socket, std::uint16_t port);
/// Sends one datagram without waiting: the count sent, 0 when the socket's
/// buffer is full at the moment (the datagram is dropped), negative on
/// failure (see lastSocketError).
std::ptrdiff_t sendDatagram(Socket socket, std::uint32_t address, std::uint16_t port, const void* bytes,
                            std::size_t byteCount);
/// One datagram of a batch for sendDatagrams, and what became of it.
struct OutgoingDatagram {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  const void* bytes = nullptr;
  std::size_t byteCount = 0;
  std::ptrdiff_t result = 0;  ///< set by sendDatagrams: as sendDatagram's result
  int error = 0;              ///< set by sendDatagrams: lastSocketError of a failed one, else 0
};
/// Sends each of `count` datagrams without waiting, as sendDatagram does,
/// in as few calls as the platform allows (sendmmsg on Linux, one sendto
/// each on Windows), and sets each one's result and error. One that fails
/// does not keep the others from going.
void sendDatagrams(Socket socket, OutgoingDatagram* datagrams, std::size_t count);
/// Takes one waiting datagram, at most `capacity` bytes of it: the count,
/// negative when none is waiting or on failure. Fills the sender's address
/// and port (host byte order).
std::ptrdiff_t receiveDatagram(Socket socket, char* buffer, std::size_t capacity, std::uint32_t& address,
                               std::uint16_t& port);
/// Waits up to `timeoutMs` until one of `count` sockets (kNoSocket entries
/// are skipped) can be read; sets readable[i] for each. The number ready, 0
/// on time-out, negative on failure.
int waitUntilAnyReadable(const Socket* sockets, bool* readable, std::size_t count, int timeoutMs);
/// The IPv4 address of a dotted address or a host name (which may take a
/// name-service query, so not on a thread that must not wait). False when
/// it has none.
bool resolveIPv4(const char* host, std::uint32_t& address);
/// The directed broadcast address of every IPv4 interface that is up, can
/// broadcast and is not the loopback, at most `capacity` of them: the count.
std::size_t listBroadcastAddresses(std::uint32_t* addresses, std::size_t capacity);
/// @}

/// @name This computer's addresses (the connection helper)
/// @{
/// One IPv4 address of a network interface.
struct InterfaceAddress {
  char interfaceName[64] = {};  ///< UTF-8, cut to fit; never without its zero byte
  std::uint32_t address = 0;    ///< host byte order
  bool loopback = false;        ///< the interface is the loopback
};
/// The IPv4 addresses of every interface that is up, at most `capacity` of
/// them, in the order the system lists them (getifaddrs here,
/// GetAdaptersAddresses on Windows): the count, 0 when it cannot tell. Any
/// thread; it may allocate.
std::size_t listInterfaceAddresses(InterfaceAddress* addresses, std::size_t capacity);
/// @}

/// @name The module's own folder (the EFB configuration file)
/// @{
/// The folder of the file this module was loaded from, or an empty path.
std::filesystem::path moduleFolder();
/// @}

/// The file name of the DNS-SD client library ("libdns_sd.so.1" here,
/// "dnssd.dll" on Windows).
extern const char* const kDnsServiceLibraryName;

}  // namespace BridgePlatform
