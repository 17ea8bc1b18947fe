#!/usr/bin/env bash
# The typed Enigma password leaves no trace in the program's memory, and no other process of
# the user can look: the real program on an X display (Xvfb) with the scripted Enigma signer,
# run as an ordinary user. The password is typed into the real dialog and signs; "forget" and
# the keeper's 60 s later, the program's whole memory, read as root from /proc/PID/mem, holds
# it neither in UTF-16 nor as its bytes (the same in UTF-8 and in code page 1251, being
# ASCII). A process of the same user can read neither the memory nor the environment of the
# program, whose /proc entries belong to root: it is not dumpable.
#   password_memory_test.sh <bin dir>
# Root only (77, "skipped", otherwise): reading another process's memory needs root.
set -euo pipefail
bin=$(realpath "$1")
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "reading the program's memory needs root"
for tool in Xvfb xdotool setpriv python3 curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
source "$(dirname "$0")/user_home.sh"
new_work
chmod 755 "$work"
use_fresh_home "$work/home"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"
start_display "$work"
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
# The program serves only its own user, so every request comes from that user too.
curl() { "${as_user[@]}" /usr/bin/curl "$@"; }

# Only its hexadecimal form is written anywhere the program reads.
password=Vq7Lx2Kz9Rw
hex=$(printf %s "$password" | od -An -tx1 | tr -d ' \n')
export LD_LIBRARY_PATH=$bin/fakes VEMO_FAKE_DIR=$work/fake
mkdir -p "$VEMO_FAKE_DIR" "$work/enigma/PacMcard" "$data"
echo "sign_Enigma.password_hex=$hex" >"$VEMO_FAKE_DIR/script"
: >"$work/enigma/PacMcard/sign.exe"
cp "$bin/fakes/observer/MCardObserver.exe" "$work/enigma/"
printf '[Vemo_Server_Crypt Settings]\r\ndefaultProvider=\xdd\xed\xe8\xe3\xec\xe0\r\n' \
  >"$data/Vemo_Server_Crypt.ini"  # "Энигма" in code page 1251
chown -R nobody:nogroup "$work"
"${as_user[@]}" "$work/enigma/MCardObserver.exe" &
pids+=($!)
"${as_user[@]}" "$bin/Vemo_Server_Crypt" >"$work/program.out" 2>&1 &
program=$!
pids+=($program)
wait_for_service || { cat "$work/program.out" >&2; fail "the program does not serve"; }

# Not dumpable: its /proc entries belong to root, and the user's own processes cannot read it.
[ "$(stat -c %u "/proc/$program/status")" = 0 ] || fail "/proc/$program/status does not belong to root"
! "${as_user[@]}" cat "/proc/$program/environ" >/dev/null 2>&1 ||
  fail "a process of the same user reads the program's environment"
! "${as_user[@]}" dd if="/proc/$program/mem" bs=1 count=1 skip=4194304 >/dev/null 2>&1 ||
  fail "a process of the same user reads the program's memory"
grep -q '^0 *0$' <(awk '/^Max core file size/ {print $5, $6}' "/proc/$program/limits") ||
  fail "core files are allowed: $(grep 'core file' "/proc/$program/limits")"

title='^Авторизация пользователя Enigma / Enigma2$'
sign() {
  printf 'document' | base64 -w0 | curl -s --max-time 60 --cacert "$data/localhost-ca.pem" \
    --data-binary @- 'https://localhost:9009/?action=getDocSign'
}
dialog() { xdotool search --onlyvisible --name "$title" | head -1; }
sign >"$work/signed" &
until_true dialog || fail "no password dialog"
window=$(dialog)
until_true bash -c "[ \"\$(xdotool getwindowfocus)\" = $window ]" || fail "the dialog has no focus"
xdotool type --delay 20 "$password"
xdotool key Return
wait %%
case $(cat "$work/signed") in
  '{"sign":"'*'","status":"OK","tokenId":"Enigma"}') ;;
  *) fail "signing: $(cat "$work/signed")" ;;
esac
grep -q "password_hex=$hex " "$VEMO_FAKE_DIR/calls" || fail "the signer did not get the password"
[ "$(curl -s --cacert "$data/localhost-ca.pem" 'https://localhost:9009/?action=forget')" = \
  '{"status":"OK"}' ] || fail "forget"
sleep 61  # past the password keeper's 60 s

python3 - "$program" "$password" <<'PY' || fail "a copy of the password is in the program's memory"
import re, sys
pid, password = sys.argv[1], sys.argv[2]
forms = {"UTF-16": password.encode("utf-16-le"), "bytes": password.encode("ascii")}
found = []
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    regions = 0
    for line in maps:
        fields = line.split()
        begin, end = (int(x, 16) for x in fields[0].split("-"))
        # Regions past a gibibyte are AddressSanitizer's shadow and reserve in the sanitizer
        # build: address space, not the program's data.
        if fields[1][0] != "r" or line.rstrip().endswith("[vvar]") or end - begin > 1 << 30:
            continue
        regions += 1
        chunk = 64 << 20
        for at in range(begin, end, chunk):
            try:
                mem.seek(at)
                data = mem.read(min(end - at, chunk + 64))
            except OSError:
                break
            for name, needle in forms.items():
                for hit in re.finditer(re.escape(needle), data):
                    if hit.start() < chunk:
                        found.append(f"{name} at {at + hit.start():#x} in {line.strip()}")
print(f"scanned {regions} regions of the program")
for place in found:
    print(place, file=sys.stderr)
sys.exit(1 if found else 0)
PY
echo "password memory: every check holds"
