// BenchSample: the aircraft sample the benchmarks measure with, the bridge's
// seventeen keys and the values of an aircraft in a climbing turn.
#pragma once

#include <iterator>

namespace BenchSample {

inline const char* const kKeys[] = {"ts",  "gs",  "as",    "tc",   "alt",  "palt",  "vacc",  "hacc", "lat",
                                    "lon", "yaw", "pitch", "roll", "slip", "acc_x", "acc_y", "acc_z"};
inline const double kValues[] = {1766400000.125, 61.7333, 63.15, 271.25, 1523.4, 1500.75, -2.5,  0.01,   47.4502,
                                 8.5619,         270.625, -2.75, 15.5,   -0.125, 0.25,    -0.5,  9.80665};
static_assert(std::size(kKeys) == std::size(kValues));

}  // namespace BenchSample
