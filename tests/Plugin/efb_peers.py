"""What the EFB feeds' peer checks share: two network namespaces joined
by a veth pair, ending the processes they started, by their own handles,
and the verdict line."""
import subprocess
import sys


def run(*command):
    subprocess.run(command, check=True, capture_output=True)


def join_namespaces(pair, broadcast=None):
    """Makes two network namespaces joined by a veth pair: `pair` holds one
    (namespace, link name, address) for each end, the addresses /24. The
    caller removes the namespaces (ip netns del), whatever happens."""
    for namespace, _, _ in pair:
        run("ip", "netns", "add", namespace)
    run("ip", "link", "add", pair[0][1], "type", "veth", "peer", "name", pair[1][1])
    for namespace, link, address in pair:
        run("ip", "link", "set", link, "netns", namespace)
        run("ip", "-n", namespace, "addr", "add", address + "/24", *(("brd", broadcast) if broadcast else ()),
            "dev", link)
        run("ip", "-n", namespace, "link", "set", link, "up")
        run("ip", "-n", namespace, "link", "set", "lo", "up")


def end_processes(processes):
    """Terminates each process still running (the last started first), and
    kills one that does not end within 10 s."""
    for process in reversed(processes):
        if process.poll() is not None:
            continue
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def verdict(what, problems):
    """Prints the problems and one summary line; the exit status."""
    for problem in problems:
        print(problem, file=sys.stderr)
    print("%s: %s" % (what, "ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0
