"""What the EFB feeds' peer checks share: ending the processes they
started, by their own handles, and the verdict line."""
import subprocess
import sys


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
