#!/usr/bin/env bash
# Runs scripts/leakcheck.js under valgrind and reports the memory that is
# "definitely lost" with a stack through the addon (its file or the project's
# sources); what node itself loses at exit is counted apart and not held
# against the addon. Exit status 1 when the addon lost anything.
#
#   scripts/leakcheck.sh [rounds]          (default 3)
#
# GW_ADDON_PATH picks the addon (default build-rel/jsbind.node; a build with
# debug information gives readable stacks). The log stays in
# ${GW_LEAK_LOG:-/tmp/gw-leakcheck.log}.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
export GW_ADDON_PATH=${GW_ADDON_PATH:-$(pwd)/build-rel/jsbind.node}
log=${GW_LEAK_LOG:-/tmp/gw-leakcheck.log}

command -v valgrind >/dev/null || { echo "leakcheck: valgrind is not installed" >&2; exit 2; }
[ -f "$GW_ADDON_PATH" ] || { echo "leakcheck: no addon at $GW_ADDON_PATH" >&2; exit 2; }

echo "leakcheck: $rounds rounds with $GW_ADDON_PATH under valgrind (log: $log)"
start=$(date +%s)
# Children (the gateway emulator) are not traced.
valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --num-callers=40 --log-file="$log" \
  node --expose-gc scripts/leakcheck.js --rounds "$rounds"
echo "leakcheck: valgrind run took $(( $(date +%s) - start )) s"
node scripts/leakcheck.js --report "$log"
