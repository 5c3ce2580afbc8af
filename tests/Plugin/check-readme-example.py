#!/usr/bin/env python3
"""The README's plain-client example, as the README shows it, against the
stand-in.

Takes the command of "Watching the bridge" that gets one reply as a plain
TCP client gets it (the line whose comment says so), runs it with the shell
from the source folder while tarvik-sim serves with the bridge started, and
checks what it prints: one line of compact JSON (python's json reads it)
with the keys of the README's example reply, in the example's order.

Usage: check-readme-example.py SOURCE_FOLDER TARVIK_SIM
(the caller holds the machine-wide claim on port 21778).
"""
import json
import os
import re
import socket
import subprocess
import sys
import time

from efb_peers import end_processes, verdict

PORT = 21778


def readme_parts(readme):
    """The example reply's keys, and the plain-client command line."""
    section = readme.split("## Watching the bridge", 1)[1].split("\n## ", 1)[0]
    example = re.search(r"^(\{\"[^\n]*\})$", section, re.MULTILINE)
    commands = [line.split("#", 1)[0].strip() for line in section.splitlines()
                if "as a plain TCP client gets it" in line]
    return (list(json.loads(example.group(1))) if example else None), commands


def await_free_port(seconds):
    """Until nothing listens on the bridge's port (binding disturbs no one)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("0.0.0.0", PORT))
                return True
            except OSError:
                time.sleep(0.05)
    return False


def main():
    source, simulator = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as file:
        keys, commands = readme_parts(file.read())
    problems = []
    if keys is None or len(commands) != 1:
        return verdict("check-readme-example", ["the README has no example reply or not one plain-client command "
                                                 "(%d found)" % len(commands)])
    if not await_free_port(30):
        return verdict("check-readme-example", ["another program holds port 21778"])
    started = [subprocess.Popen([simulator, "--start", "--quiet", "--traffic", "0", "--seconds", "30"],
                                env=dict(os.environ, AVAHI_COMPAT_NOWARN="1"), stdout=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 20
        while True:
            shown = subprocess.run(commands[0], shell=True, cwd=source, capture_output=True, text=True, timeout=30)
            # Before the first sample (or while the server starts) try again.
            if shown.returncode == 0 and shown.stdout not in ("", "{}\n") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
    finally:
        end_processes(started)
    lines = shown.stdout.splitlines()
    if shown.returncode != 0 or len(lines) != 1:
        problems.append("%r ended with %d and printed %r (%s)" % (commands[0], shown.returncode, shown.stdout,
                                                                 shown.stderr.strip()))
    else:
        reply = json.loads(lines[0])
        if list(reply) != keys:
            problems.append("the reply's keys %s are not the README's %s" % (list(reply), keys))
        if " " in lines[0]:
            problems.append("the reply is not compact: %r" % lines[0])
        if not (-90 <= reply.get("lat", 1000) <= 90 and reply.get("ts", 0) > 1.7e9):
            problems.append("the reply is no aircraft: %r" % lines[0])
    return verdict("check-readme-example", problems)


sys.exit(main())
