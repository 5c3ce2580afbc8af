#!/usr/bin/env python3
"""The connection helper on a network of its own.

Two network namespaces made for this run, joined by a veth pair with private
addresses of their own; the bridge's namespace also has a second interface
(another veth pair) with an address of its own and a link-local one (nothing touches the
machine's interfaces). tarvik-sim flies the bridge in the first; from the
second a peer announces itself as a GDL90 app and connects to the JSON port.
The "Connect an app" text on screen and the one tarvik-client --diagnose
prints in the bridge's namespace must be the same, name both fake
interfaces with their addresses (never the loopback or the link-local one),
the app heard and the peer connected. The peer on the other side of the
veth pair asks for the text too and must get nothing, while its "data" is
answered as always. The namespaces are removed whatever happens.

  check-connection-helper.py TARVIK_SIM TARVIK_CLIENT
"""
import json
import os
import random
import re
import socket
import subprocess
import sys
import time

from efb_peers import end_processes, join_namespaces, run, verdict

APP_PORT = 4555
APP_NAME = "Namespace peer"
SCREEN_AT = 5.0  # when tarvik-sim chooses the menu item
RUN_SECONDS = 9.0


def receive_until_end(connection, seconds):
    """The bytes up to and with the reply end, or what came within `seconds`."""
    connection.settimeout(0.1)
    received, end = b"", time.time() + seconds
    while time.time() < end and b"\r\n\r\n" not in received:
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        received += chunk
    return received


def peer(bridge_address, seconds):
    """The other namespace: an app that announces itself and a JSON client
    that asks for the helper's text, then for the sample. Prints a summary."""
    announcer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    announcement = json.dumps({"App": APP_NAME, "GDL90": {"port": APP_PORT}}).encode()
    announcer.sendto(announcement, (bridge_address, 63093))
    connection = socket.create_connection((bridge_address, 21778), timeout=3)
    connection.sendall(b"diagnose")
    diagnose_reply = receive_until_end(connection, 1.5)
    connection.sendall(b"data")
    data_reply = receive_until_end(connection, 3.0)
    start = time.time()
    while time.time() - start < seconds:  # stays heard and connected meanwhile
        announcer.sendto(announcement, (bridge_address, 63093))
        time.sleep(1.0)
    connection.close()
    print(json.dumps({"diagnose": diagnose_reply.decode("utf-8", "replace"),
                      "data": data_reply.decode("utf-8", "replace")}))


def screen_text(output, item_title):
    """The on-screen text tarvik-sim printed that begins with `item_title`."""
    lines = output.splitlines()
    for index, line in enumerate(lines):
        marker = line.find("s: " + item_title)
        if not re.match(r"^\[ *\d+\.\d\d\] text, ", line) or marker < 0:
            continue
        text = [line[marker + 3:]]
        for following in lines[index + 1:]:
            if re.match(r"^\[ *\d+\.\d\d\] |^tarvik-sim: ", following):
                break
            text.append(following)
        return "\n".join(text).rstrip("\n") + "\n"
    return None


def without_ages(text):
    return re.sub(r"\d+ s ago", "N s ago", text or "")


def main():
    if sys.argv[1] == "--peer":
        peer(sys.argv[2], float(sys.argv[3]))
        return 0
    simulator, client = sys.argv[1], sys.argv[2]
    tag = "%d%04d" % (os.getpid() % 10000, random.randrange(10000))
    bridge_ns, peer_ns = "cahbridge" + tag, "cahpeer" + tag
    bridge_link, peer_link = "cah%sb" % tag[-6:], "cah%sp" % tag[-6:]
    second_link, second_peer_link = "cah%ss" % tag[-6:], "cah%sq" % tag[-6:]
    subnet = "10.%d.%d" % (200 + random.randrange(50), random.randrange(256))
    second_subnet = "10.%d.%d" % (200 + random.randrange(50), random.randrange(256))
    while second_subnet == subnet:
        second_subnet = "10.%d.%d" % (200 + random.randrange(50), random.randrange(256))
    bridge_address, peer_address, second_address = subnet + ".1", subnet + ".2", second_subnet + ".1"
    link_local = "169.254.%d.%d" % (1 + random.randrange(250), 1 + random.randrange(250))
    problems = []
    processes = []
    try:
        join_namespaces(((bridge_ns, bridge_link, bridge_address), (peer_ns, peer_link, peer_address)))
        # The second interface: another veth pair, whose other end waits
        # unaddressed in the peer's namespace.
        run("ip", "link", "add", second_link, "type", "veth", "peer", "name", second_peer_link)
        run("ip", "link", "set", second_link, "netns", bridge_ns)
        run("ip", "link", "set", second_peer_link, "netns", peer_ns)
        run("ip", "-n", bridge_ns, "addr", "add", second_address + "/24", "dev", second_link)
        run("ip", "-n", bridge_ns, "addr", "add", link_local + "/16", "dev", second_link)
        run("ip", "-n", bridge_ns, "link", "set", second_link, "up")
        run("ip", "-n", peer_ns, "link", "set", second_peer_link, "up")

        environment = dict(os.environ, AVAHI_COMPAT_NOWARN="1")
        simulator_process = subprocess.Popen(
            ["ip", "netns", "exec", bridge_ns, simulator, "--traffic", "0", "--start", "--quiet", "--seconds",
             str(RUN_SECONDS), "--select", "Connect an app@%g" % SCREEN_AT],
            env=environment, stdout=subprocess.PIPE, text=True)
        processes.append(simulator_process)
        time.sleep(1.5)
        peer_process = subprocess.Popen(
            ["ip", "netns", "exec", peer_ns, sys.executable, os.path.abspath(__file__), "--peer", bridge_address,
             str(RUN_SECONDS - 3.0)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(peer_process)
        time.sleep(SCREEN_AT - 1.5 - 0.3)
        diagnosed = subprocess.run(["ip", "netns", "exec", bridge_ns, sys.executable, client, "--diagnose"],
                                   capture_output=True, text=True, timeout=20)
        peer_out, peer_err = peer_process.communicate(timeout=RUN_SECONDS + 20)
        simulator_out, _ = simulator_process.communicate(timeout=RUN_SECONDS + 20)

        if peer_process.returncode != 0:
            problems.append("the peer failed: " + peer_err)
        else:
            summary = json.loads(peer_out)
            if summary["diagnose"]:
                problems.append("a client on another address got the helper's text: %r" % summary["diagnose"][:80])
            if not summary["data"].startswith("{") or not summary["data"].endswith("\r\n\r\n"):
                problems.append("the other client's \"data\" was not answered after its \"diagnose\": %r"
                                % summary["data"][:80])
        if diagnosed.returncode != 0:
            problems.append("tarvik-client --diagnose failed: " + diagnosed.stderr)
        shown = screen_text(simulator_out, "Quorva Tarvik Bridge: connect an app")
        if shown is None:
            problems.append("no \"Connect an app\" text on screen:\n" + simulator_out)
        for name, text in (("on screen", shown), ("from tarvik-client --diagnose", diagnosed.stdout)):
            text = text or ""
            for expected in ("  %s: %s\n" % (bridge_link, bridge_address), "  %s: %s\n" % (second_link, second_address),
                             "Apps heard: %s at %s (GDL90 port %d, " % (APP_NAME, peer_address, APP_PORT),
                             "Clients connected: %s\n" % peer_address):
                if expected not in text:
                    problems.append("%s: no %r in\n%s" % (name, expected, text))
            for unwanted in ("127.0.0.1", "169.254.", "  lo:", "Most likely"):
                if unwanted in text:
                    problems.append("%s: %r in\n%s" % (name, unwanted, text))
        if shown is not None and without_ages(shown) != without_ages(diagnosed.stdout):
            problems.append("the screen and tarvik-client differ:\n%s\n---\n%s" % (shown, diagnosed.stdout))
    finally:
        end_processes(processes)
        for namespace in (bridge_ns, peer_ns):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
    return verdict("the connection helper in namespaces", problems)


if __name__ == "__main__":
    sys.exit(main())
