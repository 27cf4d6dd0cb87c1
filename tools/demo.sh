#!/usr/bin/env bash
# Runs the shell against the stand-in service over a demo library in a host root under the user's
# data folder. Until the shell and the stand-in exist, it says what it would start.
set -euo pipefail
bin=$1
host_root=${TOLVANE_DEMO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/tolvane-demo}
mkdir -p "$host_root"
if [ -x "$bin/shell/tolvane_desktop" ] && [ -x "$bin/standin/tvx-daemon" ]; then
  TOLVANE_HOST_ROOT="$host_root" exec "$bin/shell/tolvane_desktop"
fi
echo "demo: host root $host_root"
echo "demo: would start $bin/shell/tolvane_desktop with the stand-in $bin/standin/tvx-daemon (not built yet)"
