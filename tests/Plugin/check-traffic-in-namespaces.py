#!/usr/bin/env python3
"""Other aircraft in the EFB feeds across a network of their own.

Two network namespaces made for this run, joined by a veth pair with private
addresses of their own (nothing touches the machine's interfaces). tarvik-sim
flies a replay in the first whose rows carry three other aircraft for the
first 4 seconds and none after, with a traffic radius of 5 nautical miles
(--traffic-radius) that leaves the third, 11 km away, out. In the second,
tarvik-client --listen announces itself as a GDL90 app and prints what it
decodes; the X-Plane and NMEA feeds go to it as a target. Checked:
  - GDL90 traffic reports (ID 20) read by the ICD's rules: two aircraft, each
    with one address throughout, at the replay's position within one unit of
    the last bit, pressure altitude within one 25 ft step, emitter category 3
    for the one with a flight number, else 1; none after 10 s (and the next
    rounds) from the last report, none before;
  - XTRAFFIC with the replay's figures in feet, ft/min and knots;
  - every $PFLAA read by pynmea2 with its checksum checked, north and east of
    the ownship as the replay places them;
  - the JSON "traffic" reply read by python's json.
The namespaces are removed whatever happens.

  check-traffic-in-namespaces.py TARVIK_SIM TARVIK_CLIENT
"""
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from efb_peers import end_processes, join_namespaces, verdict

try:
    import pynmea2
except ImportError:  # Debian's module, when python3 is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
    import pynmea2

APP_PORT = 4555
TRAFFIC_SECONDS = 4.0
RUN_SECONDS = 21.0
FEET = 1 / 0.3048
LAST_BIT = 180.0 / (1 << 23)
USER = {"lat": 47.5, "lon": 13.0, "alt": 500.0, "palt": 480.0}
# id, ATC id, flight number, lat, lon, GPS alt m, pressure alt m, gs m/s, track, vs m/s, on ground
OTHERS = [
    (101, "D-EKTA", "", 47.52, 13.01, 900.0, 872.0, 50.0, 45.0, -2.5, 0),
    (102, "OE-LTV", "412", 47.45, 12.95, 3000.0, 2972.0, 120.0, 90.0, 0.0, 0),
    (103, "N172TV", "", 47.60, 13.00, 800.0, 772.0, 40.0, 0.0, 0.0, 0),  # 11 km: outside 5 nm
]
INSIDE = OTHERS[:2]


def replay_text():
    """40 rows with the other aircraft (4 s by time), then one without,
    which the replay holds after its end."""
    user_row = "Replay Aircraft,50,52,90,%g,%g,%g,%g,90,0,0,0,0,0,0\n" % (
        USER["alt"], USER["palt"], USER["lat"], USER["lon"])
    others = "".join("+%d,%s,%s,%g,%g,%g,%g,%g,%g,%g,%d\n" % other for other in OTHERS)
    return (user_row + others) * int(TRAFFIC_SECONDS * 10) + user_row


def ask_traffic(bridge_address):
    """Prints the bridge's "traffic" reply (the other namespace's side)."""
    with socket.create_connection((bridge_address, 21778), timeout=3) as connection:
        connection.sendall(b"traffic")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    sys.stdout.write(reply.decode("utf-8", "replace"))


def read_lines(stream, lines):
    for line in stream:
        lines.append((time.monotonic(), line.rstrip("\n")))


def check_gdl90(lines, start, problems):
    pattern = re.compile(r"GDL90 traffic ([0-9A-F]{6}) emitter (\d+) (.*?): (-?[\d.]+), (-?[\d.]+), (\d+|no) ")
    by_address, times = {}, []
    for at, line in lines:
        found = pattern.search(line)
        if found:
            by_address.setdefault(found.group(1), []).append(found.groups()[1:])
            times.append(at - start)
    if len(by_address) != len(INSIDE):
        problems.append("GDL90 traffic from %d addresses, %d expected: %s" % (len(by_address), len(INSIDE),
                                                                           sorted(by_address)))
        return
    for address, reports in by_address.items():
        if len(set(reports)) != 1:
            problems.append("address %s changed its report: %s" % (address, sorted(set(reports))[:3]))
        emitter, callsign, lat, lon, altitude = reports[0]
        other = next((o for o in INSIDE if o[1].replace("-", " ") == callsign.strip()), None)
        if other is None:
            problems.append("address %s has callsign %r, not one of the replay's" % (address, callsign))
            continue
        if abs(float(lat) - other[3]) > LAST_BIT or abs(float(lon) - other[4]) > LAST_BIT:
            problems.append("%s at %s, %s, not %g, %g within one unit of the last bit" % (callsign, lat, lon,
                                                                                         other[3], other[4]))
        if altitude == "no" or not 0 <= other[6] * FEET - int(altitude) < 25:
            problems.append("%s at %s ft, pressure altitude %.0f ft" % (callsign, altitude, other[6] * FEET))
        if int(emitter) != (3 if other[2] else 1):
            problems.append("%s has emitter category %s" % (callsign, emitter))
        if len(reports) < 5:
            problems.append("%s: only %d reports" % (callsign, len(reports)))
    # The last report is asked for within [3, 4] s; the bridge drops an
    # aircraft 10 s after it, at its next second's round, and the feeds see
    # the table a second later at most.
    if times and not 11.5 <= times[-1] <= 16.5:
        problems.append("the last GDL90 traffic report came %.1f s after the start, not 11.5 to 16.5 s" % times[-1])


def check_xtraffic(lines, problems):
    seen = {}
    for _, line in lines:
        text = line.split("  ", 1)[-1]
        if not text.startswith("XTRAFFIC"):
            continue
        fields = text.split("  (", 1)[0][len("XTRAFFIC"):].split(",")
        seen.setdefault(fields[9], set()).add(fields[1])
        other = next((o for o in OTHERS if o[1] == fields[9]), None)
        if other is None or other[0] == 103:
            problems.append("XTRAFFIC of %r" % text)
            continue
        figures = [float(value) for value in fields[2:6] + fields[7:9]]
        expected = [other[3], other[4], other[5] * FEET, other[9] * FEET * 60, other[8], other[7] * 3600 / 1852]
        tolerance = [1e-4, 1e-4, 1.0, 1.0, 0.5, 0.5]
        if any(abs(a - b) > t for a, b, t in zip(figures, expected, tolerance)) or fields[6] != "1":
            problems.append("XTRAFFIC %r, expected %s" % (text, ["%.4f" % e for e in expected]))
    if sorted(seen) != sorted(o[1] for o in INSIDE) or any(len(ids) != 1 for ids in seen.values()):
        problems.append("XTRAFFIC callsigns and ids: %s" % seen)


def check_pflaa(lines, problems):
    count = 0
    for _, line in lines:
        text = line.split("  ", 1)[-1]
        if not text.startswith("NMEA $PFLAA"):
            continue
        sentence = text[len("NMEA "):].split("  (", 1)[0]
        try:
            parsed = pynmea2.parse(sentence, check=True)
        except pynmea2.ParseError as error:
            problems.append("pynmea2 refuses %r: %s" % (sentence, error))
            continue
        count += 1
        data = parsed.data
        if parsed.manufacturer != "FLA" or data[0] != "A":
            problems.append("pynmea2 reads %r as %s %s" % (sentence, parsed.manufacturer, data[:1]))
            continue
        north, east, above = float(data[2]), float(data[3]), float(data[4])
        matches = [o for o in INSIDE
                   if abs(north - (o[3] - USER["lat"]) * 111195) < 60 and abs(east - (o[4] - USER["lon"]) * 75120) < 60]
        if len(matches) != 1 or abs(above - (matches[0][5] - USER["alt"])) > 1:
            problems.append("$PFLAA %r places no aircraft of the replay" % sentence)
    if count < 2 * 2:
        problems.append("only %d $PFLAA sentences" % count)


def main():
    if sys.argv[1] == "--ask-traffic":
        ask_traffic(sys.argv[2])
        return 0
    simulator, client = sys.argv[1], sys.argv[2]
    tag = "%d%04d" % (os.getpid() % 10000, random.randrange(10000))
    bridge_ns, app_ns = "trfbridge" + tag, "trfapp" + tag
    subnet = "10.%d.%d" % (200 + random.randrange(50), random.randrange(256))
    bridge_address, app_address = subnet + ".1", subnet + ".2"
    problems, processes = [], []
    folder = tempfile.TemporaryDirectory()
    replay = os.path.join(folder.name, "replay-with-traffic.csv")
    with open(replay, "w") as file:
        file.write(replay_text())
    try:
        join_namespaces(((bridge_ns, "trf%sb" % tag[-6:], bridge_address), (app_ns, "trf%sa" % tag[-6:], app_address)))
        environment = dict(os.environ, AVAHI_COMPAT_NOWARN="1", TARVIK_EFB_TARGETS=app_address + "/xplane+nmea")
        start = time.monotonic()
        processes.append(subprocess.Popen(
            ["ip", "netns", "exec", bridge_ns, simulator, "--replay", replay, "--traffic-radius", "5", "--start",
             "--quiet", "--seconds", str(RUN_SECONDS)], env=environment, stdout=subprocess.DEVNULL))
        listener = subprocess.Popen(
            ["ip", "netns", "exec", app_ns, sys.executable, client, "--listen", "--announce", "--announce-to",
             bridge_address, "--gdl90-port", str(APP_PORT), "--seconds", str(RUN_SECONDS - 1)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(listener)
        lines = []
        reader = threading.Thread(target=read_lines, args=(listener.stdout, lines))
        reader.start()
        time.sleep(2.5)
        asked = subprocess.run(["ip", "netns", "exec", app_ns, sys.executable, os.path.abspath(__file__),
                                "--ask-traffic", bridge_address], capture_output=True, text=True, timeout=20)
        listener.wait(timeout=RUN_SECONDS + 20)
        reader.join()
        try:
            traffic = json.loads(asked.stdout.removesuffix("\r\n\r\n"))
            ids = sorted(entry["id"] for entry in traffic)
            if ids != [101, 102]:
                problems.append("the traffic reply has ids %s" % ids)
            for entry in traffic:
                other = next(o for o in OTHERS if o[0] == entry["id"])
                if (entry["callsign"], entry["flight"], entry["lat"], entry["lon"], entry["alt"]) != other[1:6]:
                    problems.append("the traffic reply's %s" % entry)
        except (ValueError, KeyError, StopIteration, TypeError) as error:
            problems.append("the traffic reply %r: %s" % (asked.stdout[:200], error))
        check_gdl90(lines, start, problems)
        check_xtraffic(lines, problems)
        check_pflaa(lines, problems)
    finally:
        end_processes(processes)
        for namespace in (bridge_ns, app_ns):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
        folder.cleanup()
    return verdict("traffic between namespaces", problems)


if __name__ == "__main__":
    sys.exit(main())
