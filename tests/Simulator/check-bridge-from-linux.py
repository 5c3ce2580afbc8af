#!/usr/bin/env python3
"""The Windows stand-in end to end, seen from Linux.

Runs tarvik-sim.exe with the real TarvikBridgeP3D.dll under Wine, with the
bridge started and logging at level 0, and talks to the bridge from this
(Linux) process over 127.0.0.1:21778: a request containing "data" must get
the latest sample as compact JSON ending in CRLF CRLF, which python's json
module reads. There is no DNS-SD library under Wine, so the start must also
log the four advertisement errors with -65563, and the program must end by
itself with status 0.

Usage: check-bridge-from-linux.py LAUNCHER PROGRAM
(the caller holds the machine-wide claim on port 21778).
"""
import json
import socket
import subprocess
import sys
import time

PORT = 21778
KEYS = {"ts", "gs", "as", "tc", "alt", "palt", "vacc", "hacc", "lat", "lon", "yaw", "pitch", "roll", "slip",
        "acc_x", "acc_y", "acc_z"}


def fail(text):
    print("check-bridge-from-linux:", text)
    sys.exit(1)


def ask_for_data(deadline):
    """Connects (retrying until the server listens) and returns one reply."""
    while True:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as connection:
                connection.sendall(b"please send data")
                reply = b""
                while not reply.endswith(b"\r\n\r\n"):
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                return reply
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    launcher, program = sys.argv[1:3]
    child = subprocess.Popen([launcher, program, "--start", "--seconds", "4", "--log-level", "0"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        time.sleep(0.5)  # the first sample is taken 100 ms after the start
        reply = ask_for_data(time.monotonic() + 20)
        while reply == b"{}\r\n\r\n":  # asked before the first sample
            time.sleep(0.2)
            reply = ask_for_data(time.monotonic() + 5)
        output, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    text = output.decode("utf-8", "replace")
    print(text)
    if not reply.endswith(b"\r\n\r\n"):
        fail("the reply does not end in CRLF CRLF: %r" % reply)
    sample = json.loads(reply[:-4])
    if set(sample) != KEYS:
        fail("the sample has the keys %s" % sorted(sample))
    if not (-90 <= sample["lat"] <= 90 and -180 <= sample["lon"] <= 180 and sample["ts"] > 1.7e9):
        fail("the sample is no aircraft: %r" % sample)
    if child.returncode != 0:
        fail("tarvik-sim ended with %d" % child.returncode)
    errors = [line for line in text.splitlines() if "-65563" in line]
    if len(errors) != 4:
        fail("%d lines with -65563, four expected (no DNS-SD library)" % len(errors))
    if "serving on port 21778" not in text:
        fail("no status line shows the bridge serving")


main()
