#!/usr/bin/env bash
# A certutil that never returns: the first start's trust of the browsers runs beside the window,
# which goes on answering (a session lock stops the service at once and an unlock starts it
# again); SIGTERM ends the program within 1 s and the hanging certutil with it; the next start,
# with a certutil that works, puts the CA into the browser's database.
#   certutil_hang_test.sh <bin dir>
set -euo pipefail
bin=$1
source "$(dirname "$0")/user_home.sh"
new_work
use_fresh_home "$work/home"
unset LD_LIBRARY_PATH
fail() { echo "FAILED: $*" >&2; [ -f "$work/program.out" ] && cat "$work/program.out" >&2; exit 1; }
command -v certutil >/dev/null || fail "certutil (libnss3-tools) is needed"

# A session bus of our own: the lock and unlock below reach this program only.
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus" \
  4>"$work/bus.pid" 2>/dev/null
pids+=($(cat "$work/bus.pid"))
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
saver() {
  dbus-send --session --type=signal /org/freedesktop/ScreenSaver \
    org.freedesktop.ScreenSaver.ActiveChanged "boolean:$1"
}
now_ms() { date +%s%3N; }
serves() { curl -s --max-time 1 --cacert "$data/localhost-ca.pem" \
  'https://localhost:9009/?action=checkLs' >/dev/null; }

mkdir -p "$work/hanging"
cat >"$work/hanging/certutil" <<SCRIPT
#!/bin/sh
echo \$\$ >>"$work/certutil.pids"
exec sleep 600
SCRIPT
chmod +x "$work/hanging/certutil"

cd "$work"
PATH="$work/hanging:$PATH" "$bin/Vemo_Server_Crypt" </dev/null >program.out 2>&1 &
program=$!
pids+=("$program")
wait_for_service || fail "no service while certutil hangs"
until_true test -s "$work/certutil.pids" || fail "certutil was never run"

# The UI thread is free: a lock stops the service, an unlock starts it again.
saver true
start=$(now_ms)
for _ in $(seq 150); do serves || break; sleep 0.02; done
serves && fail "a lock did not stop the service while certutil hangs"
echo "lock handled in $(($(now_ms) - start)) ms"
saver false
until_true serves || fail "an unlock did not start the service again"

start=$(now_ms)
# Within 1 s; a sanitizer build's leak check at the end gets 3.
limit=1
[ -n "${ASAN_OPTIONS:-}" ] && limit=3
terminate_within "$limit" "$program" || fail "not ended $limit s after SIGTERM, or ended with an error"
echo "ended $(($(now_ms) - start)) ms after SIGTERM"
while read -r pid; do
  ! kill -0 "$pid" 2>/dev/null || fail "the hanging certutil $pid outlived the program"
done <"$work/certutil.pids"

# The next start, with the real certutil, does what the first could not.
"$bin/Vemo_Server_Crypt" </dev/null >program.out 2>&1 &
program=$!
pids+=("$program")
wait_for_service || fail "no service at the next start"
# Chromium's database, which the program makes where there is none yet.
in_database() {
  certutil -L -d "sql:$HOME/.local/share/pki/nssdb" | grep -q "Vemo_Server_Crypt local CA"
}
until_true in_database || fail "the next start did not trust the CA in Chromium's database"
kill -TERM "$program"
wait "$program" || fail "the next start ended with $?"
echo "certutil hang: every check holds"
