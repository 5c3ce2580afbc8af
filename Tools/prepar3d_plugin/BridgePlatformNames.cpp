// BridgePlatformNames: host names to IPv4 addresses for the EFB feeds'
// targets, one unit for every platform.
//
// getaddrinfo has the same form in POSIX and in Windows Sockets 2; only the
// headers that declare it differ. A dotted address is read without any
// query (AI_NUMERICHOST), so that a numeric target never waits for the name
// service. See BridgePlatform.h for the contract.
#include "Tools/prepar3d_plugin/BridgePlatform.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace BridgePlatform {

namespace {

/// The first IPv4 address getaddrinfo gives for `host` with `flags`.
bool firstIPv4Address(const char* host, int flags, std::uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

bool resolveIPv4(const char* host, std::uint32_t& address) {
  return firstIPv4Address(host, AI_NUMERICHOST, address) || firstIPv4Address(host, 0, address);
}

}  // namespace BridgePlatform
