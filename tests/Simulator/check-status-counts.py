#!/usr/bin/env python3
"""The stand-in's status line counts the EFB feeds' datagrams.

Runs tarvik-sim (under the launcher, Wine for the Windows build) with the
bridge started, no other aircraft, and every feed sent to receivers of this
process on 127.0.0.1 beside a target whose every send fails (the limited
broadcast address, broadcast not switched on). The status lines while the
bridge runs must show each feed's datagrams in the last second (GDL90: one
heartbeat with the device ID, five ownship and five AHRS a second; X-Plane:
one XGPS, five XATT; NMEA: RMC and GGA), agree with what the receivers got,
and name the failing target as the last send error. After "Stop bridge"
the line shows no counts, and so does it before the start.

Usage: check-status-counts.py PROGRAM [LAUNCHER...]
(the caller holds the machine-wide claim on port 21778).
"""
import os
import re
import socket
import subprocess
import sys

EXPECTED = {"GDL90": 11, "X-Plane": 6, "NMEA": 2}
STATUS = re.compile(r"^\[ *([0-9.]+)\] status: (.*)$")
COUNTS = re.compile(r"; EFB datagrams/s: GDL90 (\d+), X-Plane (\d+), NMEA (\d+)(; EFB last send error: (.*))?$")


def receiver():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    return sock


def drain(sock):
    count = 0
    while True:
        try:
            sock.recv(65536)
            count += 1
        except BlockingIOError:
            return count


def main():
    program, launcher = sys.argv[1], sys.argv[2:]
    receivers = {feed: receiver() for feed in EXPECTED}
    environment = dict(os.environ, AVAHI_COMPAT_NOWARN="1",
                       TARVIK_EFB_GDL90_PORT=str(receivers["GDL90"].getsockname()[1]),
                       TARVIK_EFB_XPLANE_PORT=str(receivers["X-Plane"].getsockname()[1]),
                       TARVIK_EFB_NMEA_PORT=str(receivers["NMEA"].getsockname()[1]),
                       TARVIK_EFB_DISCOVERY="off")
    arguments = launcher + [program, "--traffic", "0", "--seconds", "5.6",
                            "--efb-targets", "127.0.0.1, 255.255.255.255/gdl90",
                            "--select", "Start bridge@1.5", "--select", "Stop bridge@4.5"]
    completed = subprocess.run(arguments, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=90)
    output = completed.stdout.decode("utf-8", "replace")
    print(output)
    problems = []
    if completed.returncode != 0:
        problems.append("tarvik-sim ended with %d" % completed.returncode)
    received = {feed: drain(sock) for feed, sock in receivers.items()}
    lines = [(float(m.group(1)), m.group(2)) for m in map(STATUS.match, output.splitlines()) if m]
    # Whole seconds of sending lie between 2.5 s and 4.5 s (the feeds count
    # each whole second of their own); before the start and after the stop
    # there is nothing to count.
    running = [text for seconds, text in lines if 3.0 <= seconds < 4.5]
    idle = [text for seconds, text in lines if seconds < 1.5 or seconds >= 5.0]
    if len(running) < 1 or len(idle) < 2:
        problems.append("status lines missing: %d while running, %d idle" % (len(running), len(idle)))
    for text in running:
        found = COUNTS.search(text)
        if not found:
            problems.append("no counts in a status line while the feeds run: " + text)
            continue
        for feed, figure in zip(EXPECTED, found.groups()[:3]):
            if abs(int(figure) - EXPECTED[feed]) > 1:
                problems.append("%s %s datagrams/s, about %d expected: %s" % (feed, figure, EXPECTED[feed], text))
        if not (found.group(5) or "").startswith("sending GDL90 to 255.255.255.255 (255.255.255.255:"):
            problems.append("the failing target is not the last send error: " + text)
    for text in idle:
        if "EFB" in text:
            problems.append("counts while the feeds do not run: " + text)
    # About three seconds of feeds reached the receivers.
    for feed, count in received.items():
        if not 2 * EXPECTED[feed] <= count <= 4 * EXPECTED[feed]:
            problems.append("%d %s datagrams received in three seconds, about %d expected"
                            % (count, feed, 3 * EXPECTED[feed]))
    for problem in problems:
        print("check-status-counts:", problem, file=sys.stderr)
    print("check-status-counts: %s" % ("ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


sys.exit(main())
