#!/usr/bin/env bash
# The program with a FIFO where its CA certificate belongs: nothing waits on the FIFO, the
# program serves over a CA of its own and ends within 2 s of SIGTERM.
#   fifo_end_test.sh <bin dir>
set -euo pipefail
bin=$1
source "$(dirname "$0")/user_home.sh"
new_work
use_fresh_home "$work/home"
unset LD_LIBRARY_PATH
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir -p "$data" && chmod 700 "$data"
mkfifo -m 600 "$data/localhost-ca.pem"
cd "$work"
"$bin/Vemo_Server_Crypt" </dev/null >program.out 2>&1 &
program=$!
pids+=("$program")
wait_for_service || fail "no service with a FIFO at localhost-ca.pem: $(cat program.out)"
[ -f "$data/localhost-ca.pem" ] && [ ! -p "$data/localhost-ca.pem" ] || fail "the FIFO stayed"

terminate_within 2 "$program" || fail "not ended 2 s after SIGTERM, or ended with an error"
echo "fifo end: every check holds"
