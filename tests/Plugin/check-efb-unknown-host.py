#!/usr/bin/env python3
"""A target whose host name does not exist, with no query leaving the machine.

The check runs itself again in a network namespace of its own (unshare -n:
only the loopback, gone with the process, so a name query fails at once and
reaches no network). There tarvik-sim flies with two targets: 127.0.0.1,
where this process receives the GDL90 feed, and a name that can never
resolve. The samples and the good target must keep their rates from the
first second on, with no gap, also when the name is tried again after a
minute; the name costs one log line at the start and one a minute later,
no more. DNS-SD is kept from the machine's responder (no system bus), so the
run announces nothing and needs no lock.

  check-efb-unknown-host.py TARVIK_SIM [SECONDS]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from efb_peers import end_processes, verdict

UNKNOWN_HOST = "no-such-host.invalid"  # the .invalid domain never resolves
LOG_LINE = "target %s has no address" % UNKNOWN_HOST


def ownship_reports(datagram):
    """True when the GDL90 datagram holds an ownship report (ID 10)."""
    return b"\x7e\x0a" in datagram


def inside(simulator, seconds):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(0.05)
    log = tempfile.NamedTemporaryFile(prefix="efb-unknown-host-", suffix=".log", delete=False)
    log.close()
    environment = dict(os.environ, AVAHI_COMPAT_NOWARN="1", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent",
                       TARVIK_EFB_TARGETS="127.0.0.1/gdl90, %s" % UNKNOWN_HOST,
                       TARVIK_EFB_GDL90_PORT=str(receiver.getsockname()[1]), TARVIK_EFB_DISCOVERY="off",
                       TARVIK_LOG_LEVEL="1", TARVIK_LOG_FILE=log.name)
    problems = []
    started = time.monotonic()
    simulator_process = subprocess.Popen([simulator, "--traffic", "0", "--start", "--quiet", "--seconds", str(seconds)],
                                         env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    arrivals, line_times = [], []
    try:
        seen = 0
        while simulator_process.poll() is None and time.monotonic() - started < seconds + 30:
            try:
                datagram = receiver.recv(2048)
                if ownship_reports(datagram):
                    arrivals.append(time.monotonic() - started)
            except socket.timeout:
                pass
            with open(log.name, encoding="utf-8", errors="replace") as file:
                lines = [line for line in file if LOG_LINE in line]
            line_times += [time.monotonic() - started] * (len(lines) - seen)
            seen = len(lines)
        output = simulator_process.communicate(timeout=30)[0].decode("utf-8", "replace")
    finally:
        end_processes([simulator_process])
    with open(log.name, encoding="utf-8", errors="replace") as file:
        log_text = file.read()
    os.unlink(log.name)
    answered = re.search(r"; (\d+) data requests answered", output)
    if simulator_process.returncode != 0 or not answered:
        problems.append("tarvik-sim ended with %s: %s" % (simulator_process.returncode, output))
    elif int(answered.group(1)) < 9 * seconds:
        problems.append("%s data requests answered in %d s: the samples were held up" % (answered.group(1), seconds))
    if not arrivals or arrivals[0] > 1.5:
        problems.append("the good target's first ownship report came at %s s" % (arrivals[:1] or "no time"))
    else:
        gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
        if max(gaps) > 0.5:
            problems.append("the good target went %.2f s without an ownship report" % max(gaps))
        if len(arrivals) < 4.5 * (seconds - 1):
            problems.append("%d ownship reports in %d s, five a second expected" % (len(arrivals), seconds))
    expected_lines = 1 + int((seconds - 1) // 60)
    if len(line_times) != expected_lines:
        problems.append("%d lines naming the unknown host in %d s, %d expected:\n%s"
                        % (len(line_times), seconds, expected_lines, log_text))
    elif expected_lines > 1 and line_times[1] - line_times[0] < 58:
        problems.append("the unknown host was logged again %.1f s after the first line" % (line_times[1] - line_times[0]))
    return verdict("a target whose name does not exist", problems)


def main():
    if sys.argv[1] == "--inside":
        return inside(sys.argv[2], int(sys.argv[3]))
    seconds = sys.argv[2] if len(sys.argv) > 2 else "66"
    # A namespace of this process alone: it goes when the process ends.
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside", sys.argv[1],
                           seconds]).returncode


if __name__ == "__main__":
    sys.exit(main())
