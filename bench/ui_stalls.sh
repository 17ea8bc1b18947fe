#!/usr/bin/env bash
# The longest time the program's UI thread is busy in one go, from outside: strace records the
# main thread's waits in its event loop (poll), and the gap between the end of one wait and the
# start of the next is time the thread spent working, when nothing else it should do can run.
# Phases: start (to the first checkLs answered and the browsers' trust done), a signing, a stop
# (a session lock) and the end (SIGTERM). strace slows every traced call a little, so the figures
# are upper bounds.
#   bench/ui_stalls.sh <bin dir> [rounds]
set -euo pipefail
bin=$(realpath "$1")
rounds=${2:-3}
here=$(dirname "$(realpath "$0")")
command -v strace >/dev/null || apt-get install -y -qq strace >/dev/null
source "$here/../tests/e2e/user_home.sh"
new_work
now() { date +%s.%N; }

round() {
  use_fresh_home "$work/home$1"
  local trace=$work/trace$1 marks=$work/marks$1
  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus$1" \
    4>"$work/bus$1.pid" 2>/dev/null
  pids+=($(cat "$work/bus$1.pid"))
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus$1")
  echo "start $(now)" >"$marks"
  strace --seccomp-bpf -f -ttt -T -e trace=poll,ppoll -o "$trace" \
    "$bin/Vemo_Server_Crypt" </dev/null >"$work/out$1" 2>&1 &
  local tracer=$!
  pids+=("$tracer")
  wait_for_service
  until_true grep -q "браузеров" "$work/out$1" || true
  sleep 0.5
  echo "sign $(now)" >>"$marks"
  printf 'document' | base64 -w0 | curl -s --cacert "$data/localhost-ca.pem" \
    --data-binary @- 'https://localhost:9009/?action=getDocSign' >/dev/null
  sleep 0.5
  echo "stop $(now)" >>"$marks"
  dbus-send --session --type=signal /org/freedesktop/ScreenSaver \
    org.freedesktop.ScreenSaver.ActiveChanged boolean:true
  sleep 1
  echo "end $(now)" >>"$marks"
  local program
  program=$(pgrep -P "$tracer" -x Vemo_Server_Cry | head -1)
  kill -TERM "$program"
  wait "$tracer" || true
  echo "over $(now)" >>"$marks"
  python3 - "$trace" "$marks" "$program" <<'PY'
import re, sys
trace, marks, pid = sys.argv[1], sys.argv[2], sys.argv[3]
phases = [line.split() for line in open(marks)]
phases = [(name, float(t)) for name, t in phases]
waits = []  # (start, end) of the main thread's polls
pending = None  # a poll that another thread's line cut in two
for line in open(trace):
    line = line.rstrip()
    if not line.startswith(pid + " "):
        continue
    m = re.match(r'\d+\s+([\d.]+) (?:poll|ppoll)\(.*<([\d.]+)>$', line)
    if m:
        start = float(m.group(1))
        waits.append((start, start + float(m.group(2))))
        continue
    m = re.match(r'\d+\s+([\d.]+) (?:poll|ppoll)\(.*<unfinished \.\.\.>$', line)
    if m:
        pending = float(m.group(1))
        continue
    m = re.match(r'\d+\s+[\d.]+ <\.\.\. (?:poll|ppoll) resumed>.*<([\d.]+)>$', line)
    if m and pending is not None:
        waits.append((pending, pending + float(m.group(1))))
        pending = None
# The thread's last span runs from its last wait to the process's end.
for line in open(trace):
    m = re.match(r'(\d+)\s+([\d.]+) \+\+\+ exited', line)
    if m and m.group(1) == pid:
        waits.append((float(m.group(2)), float(m.group(2))))
worst = {}
for (_, end), (start, _) in zip(waits, waits[1:]):
    gap = start - end
    for (name, t0), (_, t1) in zip(phases, phases[1:]):
        if t0 <= end < t1:
            worst[name] = max(worst.get(name, 0.0), gap)
print(" ".join(f"{name} {worst.get(name, 0.0) * 1000:.1f}" for name, _ in phases[:-1]))
PY
}

echo "longest UI-thread busy span, ms (start / signing / stop / end), $rounds rounds:"
for r in $(seq "$rounds"); do round "$r"; done
