#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each of them for SECONDS_PER_TARGET
# (default 60), as many at once as there are CPUs.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# 0 seconds replays the committed corpus only (a quick regression run).
# Every target starts from a scratch copy of fuzz/corpus/<target>/ under
# fuzz/work/, so the committed corpus does not grow; inputs that crash are
# saved in fuzz/crashes/<target>/. A target stops at its first crash. Prints
# executions, time and crashes per target and exits 1 if any target crashed.
#
# Environment: GW_FUZZ_BUILD (build directory, default build-fuzz),
# GW_FUZZ_JOBS (targets run at once, default nproc), GW_FUZZ_ARGS (more
# libFuzzer flags, e.g. -use_value_profile=1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

secs=${1:-60}
shift || true
if ! [[ "$secs" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi

build=${GW_FUZZ_BUILD:-$root/build-fuzz}
jobs=${GW_FUZZ_JOBS:-$(nproc)}

# Target and its largest useful input: the longest valid message plus room
# for the chunking and settings bytes and a little trailing data.
declare -A max_len=(
  [socks5_negotiation]=300
  [socks5_userpass]=600
  [socks5_request]=300
  [socks5_datagram]=1024
  [socks5_address]=600
  [socks5_server_session]=1100
  [gwprotocol_response]=4096
  [http_connect_head]=9000
  [numeric_host]=300
)
all=(socks5_negotiation socks5_userpass socks5_request socks5_datagram socks5_address
     socks5_server_session gwprotocol_response http_connect_head numeric_host)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "unknown target: $t" >&2; exit 2; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "== configuring $build"
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DGW_BUILD_FUZZ=ON \
    -DGW_BUILD_ADDON=OFF -DGW_BUILD_TESTS=OFF -DGW_SANITIZE=address \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
echo "== building the fuzz targets"
cmake --build "$build" --target fuzz -j "$(nproc)" >/dev/null

work=$root/fuzz/work
crashes=$root/fuzz/crashes
mkdir -p "$work" "$crashes"

# Leaks fail a run too; the fixed error values are reachable, not leaked.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  local dir=$work/$t
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$crashes/$t"
  touch "$dir/started"
  cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/"
  local args=(-max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$crashes/$t/")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  if [ "$secs" -eq 0 ]; then
    args+=(-runs=0)
  else
    args+=(-max_total_time="$secs")
  fi
  local start=$SECONDS rc=0
  # shellcheck disable=SC2086  # GW_FUZZ_ARGS is split into flags on purpose
  "$build/fuzz/${t}_fuzz" "${args[@]}" ${GW_FUZZ_ARGS:-} "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$dir/result"
}

echo "== running ${#targets[@]} targets, ${secs}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=0
printf '\n%-24s %14s %8s %8s\n' target executions time crashes
for t in "${targets[@]}"; do
  dir=$work/$t
  read -r rc took <"$dir/result"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  found=$(find "$crashes/$t" -maxdepth 1 -type f -newer "$dir/started" | wc -l)
  printf '%-24s %14s %7ss %8s\n' "$t" "${execs:-?}" "$took" "$found"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "   exit $rc; log: $dir/log" >&2
    grep -E 'check failed|ERROR: |SUMMARY: |runtime error' "$dir/log" | head -5 | sed 's/^/   /' >&2
    find "$crashes/$t" -maxdepth 1 -type f -newer "$dir/started" | sed 's/^/   input: /' >&2
  fi
done
exit "$failed"
