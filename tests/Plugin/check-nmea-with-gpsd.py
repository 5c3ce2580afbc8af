#!/usr/bin/env python3
"""The bridge's NMEA feed read by programs nobody on this project wrote.

tarvik-sim replays one record with the NMEA TCP server on and NMEA datagrams
going to 127.0.0.1. Two gpsd instances read the feed, one from the TCP
server and one from the datagrams; gpspipe -w reports their fixes, which
must carry the replayed position, altitude, speed and track. A plain TCP
client reads the same stream and pynmea2 parses every sentence with its
checksum checked. Everything stays on 127.0.0.1; the gpsd processes this
script starts are ended by their pids whatever happens.

  check-nmea-with-gpsd.py TARVIK_SIM
"""
import json
import math
import os
import socket
import subprocess
import sys
import tempfile
import time

from efb_peers import end_processes, verdict

try:
    import pynmea2
except ImportError:  # Debian's module, when python3 is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
    import pynmea2

# The replayed record: title, ground speed (m/s), true airspeed, track,
# GPS altitude (m), pressure altitude, latitude, longitude, heading, pitch,
# bank, four accelerations.
RECORD = ["NMEA Aircraft", 51.25, 55.5, 270.5, 1234.5, 1200.25, 47.5, -122.25, 268, 3.5, -10, 0, 0, 0, 0]
SPEED, TRACK, ALTITUDE, LATITUDE, LONGITUDE = RECORD[1], RECORD[3], RECORD[4], RECORD[6], RECORD[7]
SIM_SECONDS = 9


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fixes(gpsd_port, wanted):
    """TPV reports with a 3D fix from the gpsd at `gpsd_port`."""
    output = subprocess.run(["gpspipe", "-w", "-x", "3", "127.0.0.1:%d" % gpsd_port], capture_output=True,
                            text=True, timeout=10).stdout
    reports = []
    for line in output.splitlines():
        try:
            report = json.loads(line)
        except ValueError:
            continue
        if report.get("class") == "TPV" and report.get("mode", 0) >= 3:
            reports.append(report)
    return reports[:wanted]


def check_fix(source, report, problems):
    expected = {"lat": (LATITUDE, 1e-6), "lon": (LONGITUDE, 1e-6), "altMSL": (ALTITUDE, 0.05),
                "speed": (SPEED, 0.05), "track": (TRACK, 0.05)}
    for key, (value, tolerance) in expected.items():
        got = report.get(key)
        if got is None and key == "altMSL":
            got = report.get("alt")
        if got is None or not math.isclose(got, value, abs_tol=tolerance):
            problems.append("%s: %s is %r, not %r" % (source, key, got, value))


def read_stream(port, seconds):
    text = b""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
        end = time.time() + seconds
        while time.time() < end:
            try:
                chunk = connection.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            text += chunk
    return text.decode("ascii")


def main():
    simulator = sys.argv[1]
    nmea_port = free_port(socket.SOCK_STREAM)
    gpsd_ports = [free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM)]
    with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False) as csv:
        csv.write(",".join(str(v) for v in RECORD) + "\n")
    environment = dict(os.environ, TARVIK_EFB_NMEA_SERVER="on", TARVIK_EFB_NMEA_PORT=str(nmea_port),
                       TARVIK_EFB_TARGETS="127.0.0.1/nmea", TARVIK_EFB_DISCOVERY="off", AVAHI_COMPAT_NOWARN="1")
    started = []
    problems = []
    try:
        # The datagram reader listens first, so that it hears from the start.
        started.append(subprocess.Popen(["gpsd", "-N", "-n", "-b", "-S", str(gpsd_ports[1]),
                                         "udp://127.0.0.1:%d" % nmea_port], stderr=subprocess.DEVNULL))
        started.append(subprocess.Popen([simulator, "--traffic", "0", "--replay", csv.name, "--start", "--quiet", "--seconds",
                                         str(SIM_SECONDS)], env=environment, stdout=subprocess.DEVNULL))
        time.sleep(1.0)
        started.append(subprocess.Popen(["gpsd", "-N", "-n", "-b", "-S", str(gpsd_ports[0]),
                                         "tcp://127.0.0.1:%d" % nmea_port], stderr=subprocess.DEVNULL))
        stream = read_stream(nmea_port, 3.0)
        lines = [line for line in stream.split("\r\n") if line]
        if len(lines) < 4:
            problems.append("the TCP server sent %d sentences in 3 s" % len(lines))
        for line in lines:
            try:
                sentence = pynmea2.parse(line, check=True)
            except pynmea2.ParseError as error:
                problems.append("pynmea2 refuses %r: %s" % (line, error))
                continue
            if not math.isclose(sentence.latitude, LATITUDE, abs_tol=1e-6) or \
               not math.isclose(sentence.longitude, LONGITUDE, abs_tol=1e-6):
                problems.append("pynmea2 reads %r as %f, %f" % (line, sentence.latitude, sentence.longitude))
        for source, port in (("gpsd on the TCP server", gpsd_ports[0]), ("gpsd on the datagrams", gpsd_ports[1])):
            reports = fixes(port, 2)
            if not reports:
                problems.append("%s reports no 3D fix" % source)
            for report in reports:
                check_fix(source, report, problems)
    finally:
        end_processes(started)
        os.unlink(csv.name)
    return verdict("NMEA checked by gpsd and pynmea2", problems)


if __name__ == "__main__":
    sys.exit(main())
