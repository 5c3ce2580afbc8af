// EfbCounters: the EFB feeds' counts for the simulator stand-in's status
// line, read through one extra export of the module.
//
// A real simulator calls DLLStart and DLLStop only; it never looks for
// TarvikBridgeEfbCounters. The stand-in looks it up after loading a module
// (a module without it, or with a data symbol of that name, shows no
// counts) and calls it on its main thread once a second. The record is
// plain C, versioned by its size, so that module and host share nothing
// but this header.
#pragma once

#include <cstdint>

extern "C" {

/// What the module fills in.
struct TarvikEfbCounters {
  std::uint32_t byteCount;              ///< set by the caller: sizeof(TarvikEfbCounters)
  std::uint32_t running;                ///< 1 while the feeds' sender runs (the bridge is started)
  std::uint64_t datagramsPerSecond[3];  ///< GDL90, X-Plane, NMEA, in the last whole second
  std::uint64_t datagramsSent[3];       ///< GDL90, X-Plane, NMEA, since the bridge started
  char lastSendError[160];              ///< zero-terminated; empty while no send has failed
};

/// The export's type: fills `counters` and returns 1, or returns 0 and
/// leaves it alone when it is null or smaller than the module's record.
/// Any thread; it takes the feeds' status lock for a copy.
using TarvikEfbCountersFunction = int (*)(TarvikEfbCounters* counters);
}

namespace EfbCounters {

/// The export's name.
inline constexpr char kEntryPointName[] = "TarvikBridgeEfbCounters";
/// The feeds in the order of the record's arrays.
inline constexpr const char* kFeedNames[3] = {"GDL90", "X-Plane", "NMEA"};

}  // namespace EfbCounters
