#!/usr/bin/env bash
# Runs the shell against the stand-in service over a demo library, in a host root under the user's
# data folder set up as an installed per-user copy (the install location is the build folder of the
# shell; the stand-in sits beside it as tvx-daemon.exe and runs through its scheduled task).
# With a display the window is the user's; the demo's service ends when the shell quits.
# Without one it runs under Xvfb, photographs every page once it has painted into
# artifacts/demo-<page>.png and ends.
# Every process the demo started ends on every path: each carries the demo's host root in its
# environment, which is how the end finds them.
#   tools/demo.sh <build folder>
set -euo pipefail
bin=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
shell_dir=$bin/shell

host_root=${TOLVANE_DEMO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/tolvane-demo}
mkdir -p "$host_root"
host_root=$(cd "$host_root" && pwd)
export TOLVANE_HOST_ROOT=$host_root

# The process ids of everything started with this host root, except this script and its callers.
ours() {
  # Runs in a command substitution: its own subshell is the first to keep.
  local marker="TOLVANE_HOST_ROOT=$host_root" keep=" " p=$BASHPID
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    keep+="$p "
    p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null || true)
  done
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    [[ $keep == *" $p "* ]] && continue
    grep -qzxF "$marker" "$dir/environ" 2>/dev/null && echo "$p"
  done
  return 0
}

# Ends them: politely first, then for good after a bounded wait.
end_ours() {
  local pids
  pids=$(ours)
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(ours)
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}
trap end_ours EXIT
trap 'exit 130' INT TERM

# The simulated user's folders and name, inside the host root.
export USERPROFILE='C:\Users\demo'
export LOCALAPPDATA='C:\Users\demo\AppData\Local' APPDATA='C:\Users\demo\AppData\Roaming'
export USERDOMAIN=${USERDOMAIN:-DEMO} USERNAME=${USERNAME:-demo}
echo "demo: host root $host_root"
# A service left by an earlier demo that was killed hard would otherwise keep the pipe.
end_ours
"$bin/standin/tvx-demo-host" "$shell_dir" "$host_root/library"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # The window is the user's; when the shell quits (tray: Quit), the service goes with it.
  "$shell_dir/tolvane_desktop" || true
  exit 0
fi
echo "demo: no display; running under Xvfb"
# Nobody sees a box or clicks the tray there: the start-up's boxes go to a file, from which the
# driver says why the window did not open, and the driver quits the shell from its tray as a user
# would. The session's runtime folder (the single-instance claim, the tray's icon folder) is the
# demo's own and goes with it, whatever ends the shell; a Tolvane of the user's is never handed to.
demo_runtime=$(mktemp -d)
trap 'end_ours; rm -rf "$demo_runtime"' EXIT
export XDG_RUNTIME_DIR=$demo_runtime
export TOLVANE_TEST_MESSAGE_BOX_LOG=$demo_runtime/start-box TOLVANE_TEST_TRAY_CLICKS=$demo_runtime/tray-click
mkdir -p "$repo/artifacts"
rm -f "$repo"/artifacts/demo-*.png
xvfb-run -a -s "-screen 0 1280x800x24" python3 -B "$repo/tools/demo_photos.py" "$shell_dir/tolvane_desktop" \
  "$repo/artifacts"
