// BridgeService: the fixed values of what the bridge offers, in one place.
//
// The port, the number of clients, the reply's end mark, the DNS-SD name and
// type, the menu items and the record of data definition 0 are fixed by the
// bridge (TarvikBridgeP3D.cpp) and relied on by whoever talks to it: the
// simulator stand-in chooses its menu items and looks for its port, the
// tests and benchmarks connect to it and hand it records. Everything here is
// a compile-time constant; nothing is read from a file or the environment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tools/prepar3d_plugin/SimConnectLayer.h"

namespace BridgeService {

/// @name The client server
/// @{
/// The TCP port the server listens on, on every local address.
inline constexpr std::uint16_t kPort = 21778;
/// Clients served at once; a sixth waits until a slot is free.
inline constexpr int kClientSlotCount = 5;
/// Ends every reply, after the compact JSON text of the sample.
inline constexpr char kReplyEnd[] = "\r\n\r\n";
/// A chunk with this word (and neither "data" nor "traffic") from a client
/// on the loopback address is answered with the connection helper's text
/// and the reply end; from any other address it is an unknown command, as
/// the text names this computer's addresses and its clients.
inline constexpr char kDiagnoseWord[] = "diagnose";
/// @}

/// @name The DNS-SD advertisement
/// @{
inline constexpr char kServiceName[] = "FSX";
inline constexpr char kServiceType[] = "_tarvik_fsx._tcp";
/// @}

/// @name The simulator menu
/// @{
inline constexpr char kMenuTitle[] = "Quorva Tarvik Bridge";
inline constexpr char kMenuStartBridge[] = "Start bridge";
inline constexpr char kMenuStopBridge[] = "Stop bridge";
inline constexpr char kMenuStatus[] = "Status";
/// The data report: what the apps receive, readable without an app.
inline constexpr char kMenuAircraftData[] = "Aircraft data";
/// The EFB feeds: each feed, its targets, rates and last error.
inline constexpr char kMenuEfbOutputs[] = "EFB outputs";
/// The connection helper: this computer's addresses, the feeds, the apps
/// heard, the clients, and why nothing is heard.
inline constexpr char kMenuConnectApp[] = "Connect an app";
/// @}

/// @name The record of data definition 0
///
/// The user aircraft's reply block: the title (a 256-byte text datum), then
/// fourteen doubles (ground speed, true airspeed, track, GPS altitude,
/// pressure altitude, latitude, longitude, heading, pitch, bank and four
/// accelerations).
/// @{
inline constexpr std::size_t kSampleDoubleCount = 14;
inline constexpr std::size_t kSampleRecordByteCount =
    kSimConnectString256ByteCount + kSampleDoubleCount * sizeof(double);
static_assert(kSampleRecordByteCount == 368);
/// @}

}  // namespace BridgeService
