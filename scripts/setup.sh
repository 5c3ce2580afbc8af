#!/usr/bin/env bash
# Installs what building, running and testing the project needs, from Debian's
# packages. As root it runs apt-get; otherwise it names the missing packages
# and fails, so that a user can install them and run the command again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest   # unit tests
  libbenchmark-dev                       # bench/
  libavahi-compat-libdnssd1              # the DNS-SD library the bridge binds at run time to advertise itself
  avahi-utils                            # avahi-browse: the advertisement tests and tarvik-client's discovery
  rapidjson-dev nlohmann-json3-dev       # bench/: JSON writers and parsers beside the text encodings and the JSON parser
  libmsgpack-dev                         # bench/: msgpack-c beside the binary serializer
  python3                                # tests: reference MD5 digests and Base64 text, reads our JSON and property lists; Tools/client/tarvik-client
  lua5.4                                 # tests: loads our Lua text
  g++-mingw-w64-x86-64-posix             # the Windows build: the module as a DLL, its tests as programs
  wine64                                 # runs the Windows build's tests
  gpsd gpsd-clients python3-nmea2        # tests: gpsd, gpspipe and pynmea2 read the bridge's NMEA feed
  iproute2                               # tests: network namespaces for the EFB feeds' discovery and broadcast
  clang libclang-rt-14-dev               # fuzz/: libFuzzer and the sanitizers' run-time for clang (scripts/fuzz.sh)
  llvm                                   # llvm-symbolizer: readable stack traces in the fuzz targets' reports
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "${missing[@]}" >/dev/null \
  || { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
