#!/usr/bin/env bash
# Runs a command on a machine of this run's own: a new host root (with `install-folder` registered as
# where the program is installed) and runtime folder, both removed at the end together with whatever
# still runs in that host root, so that nothing is left for a later run.
#   own_host_root.sh install-folder command [args...]
set -u
install=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/tv-gui-XXXXXX") || exit 1
root=$work/host
end() {
  local marker="TOLVANE_HOST_ROOT=$root" round pid left
  for round in $(seq 100); do
    left=()
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "$marker" && left+=("$pid")
    done
    [ ${#left[@]} -eq 0 ] && break
    kill -KILL "${left[@]}" 2>/dev/null
    sleep 0.02
  done
  rm -rf "$work"
}
trap end EXIT
key=$root/registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Uninstall/Tolvane
mkdir -p "$key" "$work/runtime"
chmod 700 "$work/runtime"
printf '%s' "$install" >"$key/InstallLocation"
TOLVANE_HOST_ROOT=$root XDG_RUNTIME_DIR=$work/runtime "$@"
