#!/bin/sh
# Bundles the timeline benchmark for node (which runs no TypeScript itself) and runs it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"
[ -d "$web/dist/assets" ] || (cd "$web" && npm run build)
# One level inside web/, like e2e/, so that the bundle finds playwright-core and the fake shell's
# paths relative to its folder (CommonJS __dirname) still name web/dist.
out="$web/.page-bench"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
"$web/node_modules/.bin/rolldown" "$here/page_timeline_bench.ts" --platform node --format cjs \
  --external playwright-core --file "$out/bench.cjs" >/dev/null
node "$out/bench.cjs"
