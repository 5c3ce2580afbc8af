// DnsServiceInterface: the part of the DNS-SD client interface that the
// bridge uses, as types of the functions it binds at run time.
//
// The bridge never links the DNS-SD library: it loads it by name when the
// module loads and looks each of these seven functions up by name on first
// use (TarvikBridgeP3D.cpp), so that it runs, without advertisement, on a
// machine that has no such library. Our own declarations of the standard
// shapes: a registration handle, a TXT record builder and their results.
#pragma once

#include <cstdint>

/// Calling convention of the library's functions and callbacks: empty here;
/// a Windows build defines it as __stdcall on the compiler's command line.
#ifndef TARVIK_DNSSD_CALL
#define TARVIK_DNSSD_CALL
#endif

namespace DnsService {

/// A registration (or other operation) of the library; opaque.
struct Operation;
using ServiceRef = Operation*;

using Flags = std::uint32_t;
using ErrorCode = std::int32_t;

inline constexpr Flags kFlagsAdd = 0x2;  ///< in a reply: the record was added
inline constexpr ErrorCode kNoError = 0;
inline constexpr ErrorCode kErrorNameConflict = -65548;
inline constexpr ErrorCode kErrorServiceNotRunning = -65563;

/// A TXT record being built: 16 bytes of the library's own, 8-byte aligned.
union TxtRecord {
  char privateData[16];
  char* alignment;
};

/// Called when a registration is confirmed, renamed or fails.
using RegisterReply = void(TARVIK_DNSSD_CALL*)(ServiceRef service, Flags flags, ErrorCode errorCode, const char* name,
                                               const char* serviceType, const char* domain, void* context);

/// @name The seven functions, as bound
/// @{
/// Registers `name` of `serviceType` at `port` (network byte order) with the
/// TXT bytes; stores the registration in `*service`. Null domain and host:
/// the defaults; interface 0: all.
using RegisterFunction = ErrorCode(TARVIK_DNSSD_CALL*)(ServiceRef* service, Flags flags, std::uint32_t interfaceIndex,
                                                       const char* name, const char* serviceType, const char* domain,
                                                       const char* host, std::uint16_t port, std::uint16_t txtLength,
                                                       const void* txtBytes, RegisterReply reply, void* context);
/// Ends the operation: a registration is withdrawn.
using DeallocateFunction = void(TARVIK_DNSSD_CALL*)(ServiceRef service);
/// Starts an empty record in `buffer` (null: storage of the library's own).
using TxtCreateFunction = void(TARVIK_DNSSD_CALL*)(TxtRecord* record, std::uint16_t bufferLength, void* buffer);
using TxtSetValueFunction = ErrorCode(TARVIK_DNSSD_CALL*)(TxtRecord* record, const char* key, std::uint8_t valueSize,
                                                          const void* value);
/// Non-zero when the TXT bytes hold `key`.
using TxtContainsKeyFunction = int(TARVIK_DNSSD_CALL*)(std::uint16_t txtLength, const void* txtBytes,
                                                       const char* key);
using TxtGetLengthFunction = std::uint16_t(TARVIK_DNSSD_CALL*)(const TxtRecord* record);
using TxtGetBytesFunction = const void*(TARVIK_DNSSD_CALL*)(const TxtRecord* record);
/// @}

}  // namespace DnsService
