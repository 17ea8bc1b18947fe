#!/usr/bin/env bash
# The program with a StatusNotifier tray (the protocol of KDE, GNOME's AppIndicator extension
# and the Wayland panels) on a private session bus, on an X display of its own: a watcher that
# starts 5 s after the program gets the item within 1 s, the item's click shows and hides the
# window, its tip and picture follow the service, a watcher that goes and comes back gets the
# item again. Then the starts that the session makes itself while a copy runs (the autostart
# entry, a restored session) end quietly, with no message box. And a start without any tray
# prints no Qt warning.
#   tray_test.sh <bin dir> <source dir of this script>
set -euo pipefail
bin=$(realpath "$1")
here=$(realpath "$2")
source "$here/user_home.sh"
new_work
use_fresh_home "$work/home"
unset LD_LIBRARY_PATH QT_QPA_PLATFORM WAYLAND_DISPLAY XDG_CURRENT_DESKTOP
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"
fail() { echo "FAILED: $*" >&2; exit 1; }
/usr/bin/python3 -c "import dbus, gi" 2>/dev/null || fail "python3-dbus and python3-gi are needed"

# A session bus of our own, whatever bus this runs under.
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus" \
  4>"$work/bus.pid" 2>/dev/null
pids+=($(cat "$work/bus.pid"))
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
start_display "$work"
tray() { /usr/bin/python3 "$here/sni_tray.py" "$@"; }
main_window() { xdotool search --onlyvisible --name '^Vemo_Server_Crypt$' | head -1; }
no_main_window() { [ -z "$(main_window)" ]; }
items=$work/items
start_watcher() {
  : >"$items"
  /usr/bin/python3 "$here/sni_tray.py" watcher "$items" &
  watcher=$!
  pids+=($watcher)
}
# until_registered: waits up to 1 s for an item; sets $item to "SERVICE PATH" and $took_ms.
until_registered() {
  local start=$(date +%s%N)
  while :; do
    item=$(tail -1 "$items")
    [ -n "$item" ] && break
    (($(date +%s%N) - start < ${REGISTER_NS:-1000000000})) || return 1
    sleep 0.02
  done
  took_ms=$((($(date +%s%N) - start) / 1000000))
}
# The newest item: at a new watcher, the icon Qt had may register again just before the icon
# made anew for that watcher does. grep reads all of the answer: stopping at the first match
# would break the pipe under pipefail.
shows() {
  item=$(tail -1 "$items")
  tray show $item | grep -x "$1" >/dev/null
}

cd "$work"
"$bin/Vemo_Server_Crypt" >"$work/first.out" 2>&1 &
program=$!
pids+=($program)
wait_for_service
until_true main_window || fail "no window while there is no tray"

# The panel comes 5 s after the program.
sleep 5
start_watcher
until_registered || fail "no item registered within 1 s of a late watcher"
echo "late watcher: item registered after $took_ms ms"
until_true shows "tip=Vemo_Server_Crypt запущен: Авест" || fail "tip of the running service"
tray show $item | grep '^pixmaps=[0-9]' >/dev/null || fail "no icon picture: $(tray show $item)"
running_picture=$(tray show $item | grep '^picture=')

# The click toggles the window: it was on screen for want of a tray.
tray activate $item
until_true no_main_window || fail "the click did not hide the window"
tray activate $item
until_true main_window || fail "the click did not show the window"
tray activate $item
until_true no_main_window || fail "the second click did not hide the window"

# The picture and tip follow a stop and a start from the item's menu.
tray click $item "Остановить сервер"
until_true shows "tip=Vemo_Server_Crypt остановлен" || fail "tip after the stop"
[ "$(tray show $item | grep '^picture=')" != "$running_picture" ] || fail "same picture stopped"
tray click $item "Запустить сервер"
until_true shows "tip=Vemo_Server_Crypt запущен: Авест" || fail "tip after the start"

# The panel restarts: the new watcher gets the item again.
kill "$watcher"
wait "$watcher" 2>/dev/null || true
start_watcher
until_registered || fail "no item registered within 1 s of a restarted watcher"
echo "restarted watcher: item registered after $took_ms ms"
until_true shows "tip=Vemo_Server_Crypt запущен: Авест" || fail "tip after the restart"

# Starts by the session while this copy serves: the autostart entry's command line and a
# restore (-session): each ends with 0 and says so on standard error, with no message box.
exec_line=$(sed -n 's/^Exec=//p' "$here/../../packaging/vemo-server-crypt-autostart.desktop")
read -r -a autostart_args <<<"${exec_line#Vemo_Server_Crypt}"
for start in autostart restore; do
  case $start in
    autostart) args=("${autostart_args[@]}") ;;
    restore) args=(-session 10a1b2c3d4e5f6000000000000000001_1) ;;
  esac
  set +e
  timeout 20 "$bin/Vemo_Server_Crypt" "${args[@]}" >"$work/$start.out" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$start start ended with $rc: $(cat "$work/$start.out")"
  grep -q "Уже запущена копия Vemo_Server_Crypt" "$work/$start.out" ||
    fail "$start start did not say why it ended: $(cat "$work/$start.out")"
done
curl -sf --cacert "$data/localhost-ca.pem" 'https://localhost:9009/?action=checkLs' >/dev/null ||
  fail "the first copy after the session's starts"
kill -TERM "$program"
wait "$program" || fail "program ended with $?"

# Nothing from Qt on standard error: neither with a StatusNotifier tray nor without any tray,
# on X11 and with no display at all.
kill "$watcher"
wait "$watcher" 2>/dev/null || true
"$bin/Vemo_Server_Crypt" >"$work/no_tray.out" 2>&1 &
program=$!
pids+=($program)
wait_for_service
until_true main_window || fail "no window while there is no tray"
kill -TERM "$program"
wait "$program" || fail "program ended with $?"
env -u DISPLAY "$bin/Vemo_Server_Crypt" >"$work/headless.out" 2>&1 &
program=$!
pids+=($program)
wait_for_service
kill -TERM "$program"
wait "$program" || fail "program ended with $?"
for out in first no_tray headless; do
  if grep -E '^(QObject::|qt\.|Qt:|QWidget|QPainter|Warning|Could not)|qt\.qpa|QObject::connect' \
    "$work/$out.out"; then
    fail "Qt printed the lines above on standard error ($out)"
  fi
done
echo "tray: every check holds"
