#!/usr/bin/env bash
# The running program under two kinds of pressure that used to stall it:
#   1. FULL: its store folder on an 8 MB filesystem of its own (a tmpfs in a
#      mount namespace; needs root or user namespaces), filled while a job
#      runs. Reports how many times jobs ran while the disk was full (the
#      job that was running, and the scheduler's passes), what `zk40 run`
#      answered, and the time from freeing the disk until `zk40 status`
#      says all is well and a manual run has completed.
#   2. INSTALL: a module replaced while a job that uses it runs. Reports
#      how long `zk40 module install` took to answer, how long
#      `zk40 run other --wait` of an unrelated job took meanwhile, and the
#      time from the job's end to the new module being in place.
# Usage: bench/bench_pressure.sh [BUILD_DIR]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"

if [[ -z ${ZK40_BENCH_IN_NS:-} ]]; then
  # A mount namespace of its own, so that the small filesystem is seen by
  # the program and this script alone and goes when they end.
  if [[ $(id -u) -eq 0 ]]; then
    exec env ZK40_BENCH_IN_NS=1 unshare -m "$0" "$build"
  else
    exec env ZK40_BENCH_IN_NS=1 unshare -rm "$0" "$build"
  fi
fi

zk40="$build/zk40"
zarkell="$build/zarkell40"
module_v1="$build/tests/modules/zk40_testmodule.so"
module_v2="$build/tests/modules/zk40_testmodule_v2.so"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  umount -l "$work/data/zarkell40" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ms() { date +%s%3N; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local until=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    (( $(date +%s) < until )) || { echo "gave up waiting for: $*" >&2; return 1; }
    sleep 0.05
  done
}
start_program() {
  "$zarkell" >"$work/out$1.txt" 2>&1 &
  pid=$!
  wait_for 60 grep -q "SysUpd:  Action Loaded." "$work/out$1.txt"
}
stop_program() { kill -TERM "$pid"; wait "$pid" || true; pid=""; }

export HOME="$work" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
       XDG_RUNTIME_DIR="$work/run" TMPDIR="$work" ZK40_NO_START_DELAY=1 ZK40_HEADLESS=1
mkdir -p "$XDG_RUNTIME_DIR" "$work/data/zarkell40" && chmod 700 "$XDG_RUNTIME_DIR"
mount --make-rprivate /
mount -t tmpfs -o size=8m,mode=0700 tmpfs "$work/data/zarkell40"

echo "== FULL: the store's disk fills while a job runs =="
"$zk40" add hold --kind manually -- /bin/sh -c \
  "echo run >> $work/hold.count; while [ ! -e $work/go ]; do sleep 0.05; done" >/dev/null
"$zk40" add man --kind manually -- /bin/sh -c "echo run >> $work/man.count" >/dev/null
start_program 1
"$zk40" run hold >/dev/null
wait_for 30 test -s "$work/hold.count"
python3 - "$work/data/zarkell40/store.db" <<'EOF'
import sqlite3, sys
sqlite3.connect(sys.argv[1]).execute("PRAGMA wal_checkpoint(TRUNCATE)")
EOF
dd if=/dev/zero of="$work/data/zarkell40/filler" bs=64k 2>/dev/null || true
dd if=/dev/zero of="$work/data/zarkell40/filler2" bs=1k 2>/dev/null || true
touch "$work/go"
wait_for 30 sh -c "! '$zk40' status"
echo "zk40 status while full:"; "$zk40" status | sed 's/^/    /' || true
echo "zk40 run man while full:"; "$zk40" run man 2>&1 | sed 's/^/    /' || true
sleep 10
echo "runs in 10 s with the disk full: hold $(wc -l < "$work/hold.count") (1 = only the run that was going)," \
     "man $(cat "$work/man.count" 2>/dev/null | wc -l)"
echo "status lines about the store: $(grep -c 'Store:  Cannot write' "$work/out1.txt")"
rm -f "$work/data/zarkell40/filler" "$work/data/zarkell40/filler2"
freed=$(ms)
wait_for 60 "$zk40" status
ok=$(ms)
"$zk40" run man --wait >/dev/null
ran=$(ms)
echo "disk freed -> zk40 status well: $(( ok - freed )) ms; -> a manual run completed: $(( ran - freed )) ms"
stop_program

echo "== INSTALL: a module replaced while a job that uses it runs =="
umount -l "$work/data/zarkell40"
rm -rf "$work/data" "$work/state" "$work/go" && mkdir -p "$work/data"
if [[ ! -f $module_v1 || ! -f $module_v2 ]]; then
  echo "(the test modules are not built in $build; left out)"
  exit 0
fi
"$zk40" add busy --kind manually -- /bin/sh -c \
  "touch $work/started; while [ ! -e $work/go ]; do sleep 0.05; done" >/dev/null
"$zk40" add other --kind manually -- /bin/true >/dev/null
# The test module's catalogue entry, as an update configuration makes it.
catalogue="HKCU\\Software\\DENTRAX-14\\Zarkell'40\\actions\\ZKTEST"
"$build/zk40-reg" add "$catalogue" /v VENDOR /d "Test Vendor" /f >/dev/null
"$build/zk40-reg" add "$catalogue\\TESTMOD" /v AVAILVER /d 1 /f >/dev/null
"$build/zk40-reg" add "$catalogue\\TESTMOD\\TESTACT" /v DESC /d "Test Action" /f >/dev/null
"$zk40" module install "$module_v1" >/dev/null
start_program 2
"$zk40" action add busy --type ZKTEST:TESTMOD:TESTACT >/dev/null
"$zk40" run busy >/dev/null
wait_for 30 test -e "$work/started"
t0=$(ms)
"$zk40" module install "$module_v2" | sed 's/^/    /'
t1=$(ms)
"$zk40" run other --wait >/dev/null
t2=$(ms)
echo "module install answered in $(( t1 - t0 )) ms; zk40 run other --wait meanwhile: $(( t2 - t1 )) ms"
touch "$work/go"
ended=$(ms)
wait_for 60 grep -q "SysUpd:  Installed ZKTEST:TESTMOD version 2" "$work/out2.txt"
echo "job ended -> new module in place: $(( $(ms) - ended )) ms"
