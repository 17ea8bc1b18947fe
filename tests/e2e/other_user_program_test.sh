#!/usr/bin/env bash
# The program as a user runs it, with the bundled software key, beside another local user
# (nobody, through setpriv): that user's checkLs, forget and getDocSign get nothing, the
# owner's signing goes on, one event log line says so; the same with a SoftHSM2 token the owner
# has logged in to, when one is given; and a port that user's program holds leaves the program
# running, stopped, saying why. Root only; exit code 77 (skipped) otherwise.
#   other_user_program_test.sh <bin dir> [<scripted pinentry dir> <libsofthsm2.so>]
set -euo pipefail
bin=$1 pinentry_dir=${2:-} softhsm=${3:-}
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || [ ! -x /usr/bin/python3 ]; then
  echo "skipped: needs root, setpriv and python3 to run programs as another uid"
  exit 77
fi
work=$(mktemp -d)
program= holder=
cleanup() {
  for pid in $program $holder; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/user_home.sh"
use_fresh_home "$work/home"
unset LD_LIBRARY_PATH
# Under LeakSanitizer, Qt's D-Bus thread at exit leaves allocations now and then that cannot be
# told apart from ours; our own code's leaks are checked by the integration tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"
fail() { echo "FAILED: $*" >&2; exit 1; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -i "$@"; }
request() { curl -s --cacert "$data/localhost-ca.pem" "$@"; }
document=$(printf 'document' | base64 -w0)
sign() { request --data-binary "$document" 'https://localhost:9009/?action=getDocSign'; }
signed() {
  case $1 in '{"sign":"MII'*'","status":"OK","tokenId":"Avest"}') ;; *) fail "$2: $1" ;; esac
}

"$bin/Vemo_Server_Crypt" </dev/null >"$work/program.out" 2>&1 &
program=$!
wait_for_service
signed "$(sign)" "the owner's first signing"
for target in '?action=checkLs' '?action=forget' '?action=getDocSign'; do
  set +e
  reply=$(as_nobody /usr/bin/curl -q -sk --max-time 5 --data-binary "$document" \
    "https://localhost:9009/$target")
  rc=$?
  set -e
  [ -z "$reply" ] && [ "$rc" -ne 0 ] || fail "another user's $target got '$reply' ($rc)"
  signed "$(sign)" "the owner's signing after another user's $target"
done
refusals=$(grep -c 'Connection of another user refused | 65534' "$data/Vemo_Server_Crypt_Z.log" ||
  true)
[ "$refusals" -eq 1 ] || fail "$refusals event log lines for the refusals"
kill -TERM "$program"
wait "$program" || fail "program ended with $?"
program=

# A token the owner has logged in to: within the login's 60 s another user's signing and
# forget reach neither the token nor the login, and raise no PIN prompt.
if [ -n "$softhsm" ] && [ -x "$bin/vemo_test_token" ]; then
  export SOFTHSM2_CONF=$work/softhsm2.conf SCRIPTED_PINENTRY=$work/pinentry
  export PATH=$pinentry_dir:$PATH
  mkdir -p "$work/tokens" "$SCRIPTED_PINENTRY" "$XDG_CONFIG_HOME/pkcs11/modules"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$SOFTHSM2_CONF"
  echo "module: $softhsm" >"$XDG_CONFIG_HOME/pkcs11/modules/softhsm2.module"
  pin=1234
  prompts() { if [ -f "$SCRIPTED_PINENTRY/prompts" ]; then wc -l <"$SCRIPTED_PINENTRY/prompts"; else echo 0; fi; }
  "$bin/vemo_test_token" init "Bank token" "$pin" >/dev/null
  "$bin/vemo_test_token" add "Bank token" "$pin" "$work/sign.pem" rsa nonRepudiation -1 365 Holder
  echo "pin $pin" >"$SCRIPTED_PINENTRY/answers"
  rm -f "$data/Vemo_Server_Crypt_Z.log"
  "$bin/Vemo_Server_Crypt" </dev/null >"$work/token.out" 2>&1 &
  program=$!
  wait_for_service
  signed "$(sign)" "the owner's signing with the token"
  [ "$(prompts)" -eq 1 ] || fail "$(prompts) PIN prompts for the owner's login"
  for target in '?action=getDocSign' '?action=forget' '?action=getDocSign'; do
    reply=$(as_nobody /usr/bin/curl -q -sk --max-time 5 --data-binary "$document" \
      "https://localhost:9009/$target" || true)
    [ -z "$reply" ] || fail "another user's $target on the token got '$reply'"
  done
  signed "$(sign)" "the owner's signing on the kept login"
  [ "$(prompts)" -eq 1 ] || fail "another user's requests raised a PIN prompt or ended the login"
  refusals=$(grep -c 'Connection of another user refused | 65534' \
    "$data/Vemo_Server_Crypt_Z.log" || true)
  [ "$refusals" -eq 1 ] || fail "$refusals event log lines for the refusals on the token"
  kill -TERM "$program"
  wait "$program" || { status=$?; tail -40 "$work/token.out" >&2; fail "program ended with $status"; }
  program=
  unset SOFTHSM2_CONF
  rm -rf "$XDG_CONFIG_HOME/pkcs11"
  echo "other user beside a token login: every check holds"
fi

# Another user's program on the port: this one says so and stays, stopped, until it is ended.
# Not through the function: the background pid is then the listener's own.
setpriv --reuid=nobody --regid=nogroup --clear-groups env -i /usr/bin/python3 -c '
import socket, signal
s = socket.socket(socket.AF_INET6)
# The connections of earlier tests linger on the port; a listener may bind beside them.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::1", 9009))
s.listen()
print("ready", flush=True)
signal.pause()' >"$work/holder.out" &
holder=$!
until_true grep -q ready "$work/holder.out" || fail "the other user's listener"
"$bin/Vemo_Server_Crypt" </dev/null >"$work/held.out" 2>&1 &
program=$!
until_true grep -q 'Порт 9009 занят программой другого пользователя' "$work/held.out" ||
  fail "no line for the port: $(cat "$work/held.out")"
kill -0 "$program" 2>/dev/null || fail "the program ended"
! grep -q 'Уже запущена копия' "$work/held.out" || fail "taken for a second copy"
kill -TERM "$program"
wait "$program" || fail "program ended with $?"
program=
echo "other user: every check holds"
