#!/usr/bin/env bash
# The running program under a flood of clients of its own user:
#   1. IDLE connections that never send a line, while an every-minute job
#      is due: connections the program holds, its CPU time while flooded,
#      how long `zk40 list` and `zk40 run JOB --wait` take, and whether the
#      every-minute job still ran (and succeeded) during the flood;
#   2. LONG clients that each send 65,000 bytes without a line end: the
#      program's resident size before, during and after them;
#   3. STORM clients that connect again as soon as the program drops them,
#      for 20 s: how many connections that makes, and how long `zk40 list`
#      and `zk40 run JOB --wait` take meanwhile.
# The program runs with a descriptor limit of NOFILE (a desktop session's
# usual soft limit by default).
# Usage: bench/bench_clients.sh [BUILD_DIR] [IDLE] [LONG] [NOFILE] [STORM]
# (0 clients: that part is left out)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
idle="${2:-1100}"
long="${3:-6000}"
nofile="${4:-1024}"
storm="${5:-500}"
zk40="$build/zk40"
zarkell="$build/zarkell40"
work="$(mktemp -d)"
pid=""
flood_pid=""
cleanup() {
  if [[ -n $flood_pid ]]; then kill "$flood_pid" 2>/dev/null || true; wait "$flood_pid" 2>/dev/null || true; fi
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
       TMPDIR="$work" HOME="$work" ZK40_NO_START_DELAY=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
socket="$XDG_RUNTIME_DIR/DX14-ZK40-Instance"
# The flooding side needs a descriptor per client and some.
ulimit -n "$(ulimit -Hn)"

now_ms() { date +%s%3N; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
sockets_held() { find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
# Runs in the history (one unindented line each), and those that succeeded.
runs_of() { "$zk40" log "$1" --runs 1000 2>/dev/null | grep -v 'no runs recorded' | grep -c '^[^ ]' || true; }
ok_runs_of() { "$zk40" log "$1" --runs 1000 2>/dev/null | grep -c '^[^ ].*  ok  ' || true; }

# Opens N connections to the socket (MODE idle: nothing sent; long: 65,000
# bytes without a line end each), says how many connected, holds them until
# its standard input closes, then says how many the program had closed
# (and how many of those with a "busy" line).
cat >"$work/flood.py" <<'PY'
import socket, sys, time
mode, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
socks, refused = [], 0
payload = b"x" * 65000
patience = 200
def connect():
    # A full queue of waiting connections is tried again for up to 2 s:
    # the flood is meant to reach the program, not to give up at once. Once
    # that was not enough, the program takes no more; the rest try once.
    global patience
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    for _ in range(patience):
        try:
            s.connect(path)
            return s
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
    patience = 1
    s.close()
    return None
for _ in range(n):
    s = connect()
    if s is None:
        refused += 1
        continue
    if mode == "long":
        try:
            s.send(payload)
        except OSError:
            pass
    socks.append(s)
print(f"connected {len(socks)} refused-at-connect {refused}", flush=True)
sys.stdin.read()
closed = busy = 0
for s in socks:
    try:
        data = s.recv(200)
        if data == b"" or data.startswith(b"ERR"):
            closed += 1
            busy += data.startswith(b"ERR busy")
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"closed-by-program {closed} of them with a busy line {busy}", flush=True)
PY

"$zk40" add tick --kind every --interval 0:01 -- /bin/true >/dev/null
"$zk40" add manual --kind manually -- /bin/true >/dev/null
(ulimit -Sn "$nofile"; exec "$zarkell" >"$work/instance.log" 2>&1) &
pid=$!
for _ in $(seq 600); do
  grep -q "System Initialization:  Completed" "$work/instance.log" && break
  sleep 0.1
done
grep -q "System Initialization:  Completed" "$work/instance.log" || { echo "the program did not start"; exit 1; }
"$zk40" list >/dev/null
echo "program: descriptor limit $nofile; resident at rest $(( $(rss_kib) / 1024 )) MiB"

flood() {  # MODE N: starts the flood as a coprocess, waits until it has connected
  coproc FLOOD { python3 "$work/flood.py" "$1" "$2" "$socket"; }
  flood_pid=$FLOOD_PID
  read -r line <&"${FLOOD[0]}"
  echo "  flood: $line"
}
unflood() {
  exec {FLOOD[1]}>&-
  read -r line <&"${FLOOD[0]}" || line="(no report)"
  wait "$flood_pid" 2>/dev/null || true
  flood_pid=""
  echo "  flood: $line"
}

# ---- 1. idle clients while a job is due ----
if (( idle > 0 )); then
echo "1. $idle idle clients, with an every-minute job due"
ticks_before=$(runs_of tick)
ok_before=$(ok_runs_of tick)
flood idle "$idle"
sleep 1
echo "  sockets held by the program: $(sockets_held)"
c0=$(cpu_ticks); sleep 3; c1=$(cpu_ticks)
echo "  program CPU while flooded: $(( (c1 - c0) * 100 / 3 / $(getconf CLK_TCK) ))% of one core"
t0=$(now_ms)
if timeout 120 "$zk40" list >"$work/list.out" 2>&1; then r="answered"; else r="FAILED (exit $?): $(tail -1 "$work/list.out")"; fi
echo "  zk40 list: $r after $(( $(now_ms) - t0 )) ms"
t0=$(now_ms)
if timeout 120 "$zk40" run manual --wait --timeout 100 >"$work/run.out" 2>&1; then r="$(tail -1 "$work/run.out")"; else r="FAILED (exit $?): $(tail -1 "$work/run.out")"; fi
echo "  zk40 run manual --wait: $r after $(( $(now_ms) - t0 )) ms"
for _ in $(seq 75); do
  (( $(runs_of tick) > ticks_before )) && break
  sleep 1
done
echo "  every-minute job: $(( $(runs_of tick) - ticks_before )) run(s) during the flood, $(( $(ok_runs_of tick) - ok_before )) succeeded; the last started at $("$zk40" log tick --runs 1 | awk 'NR == 1 {print $3}') (due on the minute)"
echo "  resident during: $(( $(rss_kib) / 1024 )) MiB"
unflood
sleep 1
echo "  sockets held after: $(sockets_held)"
fi

# ---- 2. clients that send a long line without its end ----
if (( long > 0 )); then
echo "2. $long clients with 65,000 bytes each and no line end"
before=$(rss_kib)
flood long "$long"
sleep 2
during=$(rss_kib)
echo "  sockets held by the program: $(sockets_held)"
unflood
sleep 2
after=$(rss_kib)
echo "  resident before $(( before / 1024 )) MiB, during $(( during / 1024 )) MiB, after $(( after / 1024 )) MiB"
t0=$(now_ms)
"$zk40" list >/dev/null
echo "  zk40 list after: answered after $(( $(now_ms) - t0 )) ms"
fi
if grep -q "Too many open files" "$work/instance.log"; then
  echo "program output names \"Too many open files\" $(grep -c "Too many open files" "$work/instance.log") times"
fi

# ---- 3. clients that come back as soon as they are dropped ----
if (( storm > 0 )); then
echo "3. $storm clients that connect again as soon as they are dropped, for 20 s"
cat >"$work/storm.py" <<'PY'
import select, socket, sys, time
path, n = sys.argv[1], int(sys.argv[2])
made = 0
def connect():
    global made
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
    except OSError:
        s.close()
        return None
    made += 1
    return s
socks = [s for s in (connect() for _ in range(n)) if s]
end = time.time() + 20
while time.time() < end:
    ready = select.poll()
    for s in socks:
        ready.register(s, select.POLLIN)
    for fd, _ in ready.poll(50):
        s = next(x for x in socks if x.fileno() == fd)
        socks.remove(s)
        s.close()
        again = connect()
        if again:
            socks.append(again)
    while len(socks) < n and (again := connect()):
        socks.append(again)
print(f"{made} connections made", flush=True)
PY
python3 "$work/storm.py" "$socket" "$storm" >"$work/storm.out" &
flood_pid=$!
sleep 2
c0=$(cpu_ticks); w0=$(now_ms)
for i in 1 2 3; do
  t0=$(now_ms)
  if timeout 60 "$zk40" list >/dev/null 2>&1; then r="answered"; else r="FAILED"; fi
  t1=$(now_ms)
  if timeout 60 "$zk40" run manual --wait --timeout 50 >/dev/null 2>&1; then r2="completed"; else r2="FAILED"; fi
  echo "  zk40 list: $r after $(( t1 - t0 )) ms; zk40 run manual --wait: $r2 after $(( $(now_ms) - t1 )) ms"
  sleep 1
done
wait "$flood_pid" || true
flood_pid=""
cpu_ms=$(( ($(cpu_ticks) - c0) * 1000 / $(getconf CLK_TCK) ))
echo "  storm: $(cat "$work/storm.out"); the program used $cpu_ms ms of CPU in those $(( $(now_ms) - w0 )) ms"
fi
