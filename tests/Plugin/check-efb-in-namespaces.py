#!/usr/bin/env python3
"""The EFB feeds across a network of their own: discovery and broadcast.

Two network namespaces made for this run, joined by a veth pair with private
addresses of their own (nothing touches the machine's interfaces). The
bridge flies in tarvik-sim in the first with directed broadcast of the
X-Plane feed switched on; in the second a fake app announces itself on UDP
63093 the way GDL90 apps do, by broadcast, for a few seconds, and then falls
silent. It must receive GDL90 at the port it named while it announces, and
none later than 15 s after its last announcement; the XGPS/XATT broadcast
must reach it too. The namespaces are removed whatever happens.

  check-efb-in-namespaces.py TARVIK_SIM
"""
import json
import os
import random
import socket
import subprocess
import sys
import time

from efb_peers import end_processes, join_namespaces, verdict

ANNOUNCE_SECONDS = 6.0
LISTEN_AFTER_SECONDS = 18.0
APP_PORT = 4555  # not the default 4000: the bridge must use the port the app names


def fake_app(bridge_address, broadcast_address):
    """The app's side, inside its namespace: prints a JSON summary."""
    gdl90 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    gdl90.bind(("0.0.0.0", APP_PORT))
    xplane = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    xplane.bind(("0.0.0.0", 49002))
    announcer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    announcer.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    announcement = json.dumps({"App": "Namespace EFB", "GDL90": {"port": APP_PORT}}).encode()
    start = time.time()
    last_announcement = None
    gdl90_times, gdl90_senders, xplane_texts = [], set(), []
    next_announcement = start
    for sock in (gdl90, xplane):
        sock.settimeout(0.05)
    while time.time() - start < ANNOUNCE_SECONDS + LISTEN_AFTER_SECONDS:
        now = time.time()
        if now - start < ANNOUNCE_SECONDS and now >= next_announcement:
            announcer.sendto(announcement, (broadcast_address, 63093))
            last_announcement = now - start
            next_announcement = now + 2.0
        for sock in (gdl90, xplane):
            try:
                data, sender = sock.recvfrom(2048)
            except socket.timeout:
                continue
            if sock is gdl90:
                gdl90_times.append(time.time() - start)
                gdl90_senders.add(sender[0])
            else:
                xplane_texts.append(data[:4].decode("ascii", "replace"))
    print(json.dumps({"last_announcement": last_announcement, "gdl90_times": gdl90_times,
                      "gdl90_senders": sorted(gdl90_senders), "xplane_kinds": sorted(set(xplane_texts)),
                      "bridge": bridge_address}))


def main():
    if sys.argv[1] == "--app":
        fake_app(sys.argv[2], sys.argv[3])
        return 0
    simulator = sys.argv[1]
    tag = "%d%04d" % (os.getpid() % 10000, random.randrange(10000))
    bridge_ns, app_ns = "efbbridge" + tag, "efbapp" + tag
    bridge_link, app_link = "efb%sb" % tag[-6:], "efb%sa" % tag[-6:]
    subnet = "10.%d.%d" % (200 + random.randrange(50), random.randrange(256))
    bridge_address, app_address, broadcast_address = subnet + ".1", subnet + ".2", subnet + ".255"
    problems = []
    simulator_process = None
    try:
        join_namespaces(((bridge_ns, bridge_link, bridge_address), (app_ns, app_link, app_address)), broadcast_address)
        environment = dict(os.environ, TARVIK_EFB_BROADCAST="on", TARVIK_EFB_BROADCAST_FEEDS="xplane",
                           AVAHI_COMPAT_NOWARN="1")
        simulator_process = subprocess.Popen(
            ["ip", "netns", "exec", bridge_ns, simulator, "--traffic", "0", "--start", "--quiet", "--seconds",
             str(ANNOUNCE_SECONDS + LISTEN_AFTER_SECONDS + 2)], env=environment, stdout=subprocess.DEVNULL)
        time.sleep(1.0)
        app = subprocess.run(["ip", "netns", "exec", app_ns, sys.executable, os.path.abspath(__file__), "--app",
                              bridge_address, broadcast_address], capture_output=True, text=True,
                             timeout=ANNOUNCE_SECONDS + LISTEN_AFTER_SECONDS + 20)
        if app.returncode != 0:
            problems.append("the fake app failed: " + app.stderr)
        else:
            summary = json.loads(app.stdout)
            times, last = summary["gdl90_times"], summary["last_announcement"]
            if not times:
                problems.append("no GDL90 reached the app that announced itself")
            else:
                if summary["gdl90_senders"] != [bridge_address]:
                    problems.append("GDL90 came from %s" % summary["gdl90_senders"])
                if times[-1] > last + 15.5:
                    problems.append("GDL90 still came %.1f s after the last announcement" % (times[-1] - last))
                if times[-1] < last + 13.0:
                    problems.append("GDL90 ended %.1f s after the last announcement, before 15 s" % (times[-1] - last))
            if summary["xplane_kinds"] != ["XATT", "XGPS"]:
                problems.append("the broadcast brought %s, not XATT and XGPS" % summary["xplane_kinds"])
    finally:
        if simulator_process is not None:
            end_processes([simulator_process])
        for namespace in (bridge_ns, app_ns):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
    return verdict("discovery and broadcast between namespaces", problems)


if __name__ == "__main__":
    sys.exit(main())
