#!/usr/bin/env bash
# The DNS-SD responder for the advertisement tests: the mdns sandbox script
# (a responder in a private network namespace; never start avahi-daemon any
# other way). `start` starts it unless it runs already and notes in MARKER
# that the tests started it; `stop` stops it only then, so a responder that
# someone else runs is left alone.
#   mdns-fixture.sh start|stop MARKER
set -u
action=${1:?start or stop}
marker=${2:?marker file}
repo=$(cd "$(dirname "$0")/../.." && pwd)

sandbox=""
for candidate in "${TARVIK_MDNS_SANDBOX:-}" /work/shared/scripts/mdns-sandbox "$repo/../shared/scripts/mdns-sandbox"; do
  if [ -n "$candidate" ] && [ -f "$candidate" ]; then sandbox=$candidate; break; fi
done
if [ -z "$sandbox" ]; then
  echo "mdns-fixture: no mdns-sandbox script (set TARVIK_MDNS_SANDBOX)" >&2
  exit 1
fi

case "$action" in
  start)
    rm -f "$marker"
    if bash "$sandbox" status 2>/dev/null; then
      echo "mdns-fixture: the responder runs already; it is left running afterwards" >&2
      exit 0
    fi
    bash "$sandbox" start || exit 1
    touch "$marker"
    ;;
  stop)
    if [ -f "$marker" ]; then
      rm -f "$marker"
      bash "$sandbox" stop
    fi
    ;;
  *)
    echo "usage: mdns-fixture.sh start|stop MARKER" >&2
    exit 2
    ;;
esac
