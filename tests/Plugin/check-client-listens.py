#!/usr/bin/env python3
"""tarvik-client --listen against the bridge's feeds in tarvik-sim.

The client announces itself on 127.0.0.1:63093 as GDL90 apps do and so gets
GDL90 without the bridge being told its address; the X-Plane and NMEA feeds
go to it as a configured target. Every kind of message must be decoded, and
no frame or sentence may fail its check.

  check-client-listens.py TARVIK_SIM TARVIK_CLIENT
"""
import os
import socket
import subprocess
import sys

from efb_peers import end_processes, verdict

EXPECTED = ["GDL90 heartbeat: position valid", "GDL90 ownship TARVIK", "GDL90 geometric altitude",
            "ForeFlight ID: Tarvik", "ForeFlight AHRS", "XGPSTarvik P3D,", "XATTTarvik P3D,", "NMEA $GPRMC",
            "NMEA $GPGGA"]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    simulator, client = sys.argv[1], sys.argv[2]
    gdl90, xplane, nmea = free_udp_port(), free_udp_port(), free_udp_port()
    environment = dict(os.environ, TARVIK_EFB_XPLANE_PORT=str(xplane), TARVIK_EFB_NMEA_PORT=str(nmea),
                       AVAHI_COMPAT_NOWARN="1")
    started = [subprocess.Popen([simulator, "--traffic", "0", "--start", "--quiet", "--seconds", "6", "--efb-targets",
                                 "127.0.0.1/xplane+nmea"], env=environment, stdout=subprocess.DEVNULL)]
    try:
        listened = subprocess.run([sys.executable, client, "--listen", "--announce", "--announce-to", "127.0.0.1",
                                   "--gdl90-port", str(gdl90), "--xplane-port", str(xplane), "--nmea-port", str(nmea),
                                   "--seconds", "4"], capture_output=True, text=True, timeout=30)
    finally:
        end_processes(started)
    output = listened.stdout
    problems = ["the client printed no line with %r" % text for text in EXPECTED if text not in output]
    problems += [line for line in output.splitlines() if "bad check" in line or "short frame" in line]
    if listened.returncode != 0:
        problems.append("the client ended with %d: %s" % (listened.returncode, listened.stderr))
    return verdict("tarvik-client --listen", problems)


if __name__ == "__main__":
    sys.exit(main())
