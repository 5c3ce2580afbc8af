#!/usr/bin/env bash
# The DNS-SD responder for the advertisement tests: the mdns sandbox script
# (a responder in a private network namespace; never start avahi-daemon any
# other way). Test runs of several builds on one machine share it: `start`
# enters this run (MARKER) in a list of users and starts the responder unless
# it runs already; `stop` takes the run off the list and stops the responder
# only when the tests started it and no other run still uses it. A responder
# that someone else runs is left alone.
#   mdns-fixture.sh start|stop MARKER
set -u
action=${1:?start or stop}
marker=${2:?marker file}
repo=$(cd "$(dirname "$0")/../.." && pwd)
users=/tmp/tarvik-mdns-users          # one file per test run using the responder: the pid of its ctest
started=/tmp/tarvik-mdns-users/.started-by-tests

sandbox=""
for candidate in "${TARVIK_MDNS_SANDBOX:-}" /work/shared/scripts/mdns-sandbox "$repo/../shared/scripts/mdns-sandbox"; do
  if [ -n "$candidate" ] && [ -f "$candidate" ]; then sandbox=$candidate; break; fi
done
if [ -z "$sandbox" ]; then
  echo "mdns-fixture: no mdns-sandbox script (set TARVIK_MDNS_SANDBOX)" >&2
  exit 1
fi

mkdir -p "$users"
exec 9>"$users/.lock"
flock 9
entry="$users/$(printf '%s' "$marker" | md5sum | cut -c1-16)"

# Runs that ended without their stop (killed) leave entries behind: drop them.
prune() {
  for f in "$users"/*; do
    [ -f "$f" ] || continue
    kill -0 "$(cat "$f" 2>/dev/null)" 2>/dev/null || rm -f "$f"
  done
}

case "$action" in
  start)
    prune
    echo "$PPID" > "$entry"
    if bash "$sandbox" status 9>&- 2>/dev/null; then
      echo "mdns-fixture: the responder runs already" >&2
      exit 0
    fi
    # The responder must not inherit the lock: it outlives this script.
    bash "$sandbox" start 9>&- || { rm -f "$entry"; exit 1; }
    touch "$started"
    ;;
  stop)
    rm -f "$entry"
    prune
    if [ -f "$started" ] && [ -z "$(ls -A "$users" 2>/dev/null | grep -v '^\.')" ]; then
      rm -f "$started"
      bash "$sandbox" stop 9>&-
    fi
    ;;
  *)
    echo "usage: mdns-fixture.sh start|stop MARKER" >&2
    exit 2
    ;;
esac
