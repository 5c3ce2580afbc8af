#!/usr/bin/env bash
# The main job: builds the module and the simulator stand-in, then flies the
# stand-in's aircraft with the bridge started. Arguments go to tarvik-sim
# (see tarvik-sim --help); Ctrl-C or "quit" ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarvik-sim TarvikBridgeP3D >/dev/null
exec build/default/bin/tarvik-sim --start "$@"
