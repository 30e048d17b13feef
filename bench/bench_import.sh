#!/usr/bin/env bash
# How long `zk40 import` takes for one job key holding many values (50,000,
# 100,000 and 200,000 by default), into a fresh store with no instance
# running and into a running program. The time should grow in proportion
# to the values: twice the values, about twice the time.
# Usage: bench/bench_import.sh [BUILD_DIR] [VALUES...]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
shift || true
counts=("$@")
((${#counts[@]})) || counts=(50000 100000 200000)
zk40="$build/zk40"
zarkell="$build/zarkell40"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

use_env() {  # a private store and runtime folder
  export XDG_DATA_HOME="$1/data" XDG_STATE_HOME="$1/state" XDG_RUNTIME_DIR="$1/run" TMPDIR="$1"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

make_file() {  # N FILE: one manual job whose key holds N values besides its own
  python3 - "$1" "$2" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
key = "HKEY_CURRENT_USER\\Software\\DENTRAX-14\\Zarkell'40\\jobs\\0000BEEF"
out = ["REGEDIT4", "", f"[{key}]", '"Name"="many values"', '"SchedType"=dword:00000001']
out += [f'"V{i:07d}"="value {i}"' for i in range(n)]
open(path, "w").write("\r\n".join(out) + "\r\n")
PY
}

now_ms() { date +%s%3N; }

for mode in alone running; do
  for n in "${counts[@]}"; do
    use_env "$work/$mode-$n"
    make_file "$n" "$work/$n.reg"
    if [[ $mode == running ]]; then
      ZK40_NO_START_DELAY=1 ZK40_HEADLESS=1 "$zarkell" >"$work/$mode-$n/program.txt" 2>&1 &
      pid=$!
      for _ in $(seq 600); do
        grep -q "System Initialization:  Completed," "$work/$mode-$n/program.txt" && break
        sleep 0.1
      done
    fi
    t0=$(now_ms)
    "$zk40" import "$work/$n.reg" >/dev/null
    t1=$(now_ms)
    printf 'zk40 import, %-7s %7d values: %6d ms\n' "$mode" "$n" $((t1 - t0))
    if [[ -n $pid ]]; then kill -TERM "$pid"; wait "$pid" || true; pid=""; fi
  done
done
