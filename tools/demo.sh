#!/usr/bin/env bash
# Runs the shell against the stand-in service over a demo library, in a host root under the user's
# data folder set up as an installed per-user copy (the install location is the build folder of the
# shell; the stand-in sits beside it as tvx-daemon.exe and runs through its scheduled task).
# Without a display it runs under Xvfb, photographs the screen into artifacts/demo.png after a few
# seconds and ends.
#   tools/demo.sh <build folder>
set -euo pipefail
bin=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
shell_dir=$bin/shell

if [ "${2:-}" = "--photograph" ]; then
  # Inside Xvfb: the window, a picture of the screen, then everything the demo started ends.
  "$shell_dir/tolvane_desktop" &
  desktop=$!
  sleep "${TOLVANE_DEMO_SECONDS:-6}"
  shot=0
  "$bin/tools/screen_shot/screen_shot" "$repo/artifacts/demo.png" || shot=$?
  kill "$desktop" 2>/dev/null || true
  wait "$desktop" 2>/dev/null || true
  if read -r pid _ < "$TOLVANE_HOST_ROOT/tasks/Tolvane.instance" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  [ "$shot" -eq 0 ] && echo "demo: screenshot in $repo/artifacts/demo.png"
  exit "$shot"
fi

host_root=${TOLVANE_DEMO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/tolvane-demo}
mkdir -p "$host_root"
export TOLVANE_HOST_ROOT=$host_root
# The simulated user's folders and name, inside the host root.
export LOCALAPPDATA='C:\Users\demo\AppData\Local' APPDATA='C:\Users\demo\AppData\Roaming'
export USERDOMAIN=${USERDOMAIN:-DEMO} USERNAME=${USERNAME:-demo}
echo "demo: host root $host_root"
"$bin/standin/tvx-demo-host" "$shell_dir" "$host_root/library"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$shell_dir/tolvane_desktop"
fi
echo "demo: no display; running under Xvfb"
mkdir -p "$repo/artifacts"
exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$bin" --photograph
