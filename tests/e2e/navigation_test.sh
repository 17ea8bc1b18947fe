#!/usr/bin/env bash
# End to end: a page on a public https origin that takes headless Chromium itself to the
# service, a form POST of a signing request and a navigation to "forget", gets the query error
# and leaves an event log entry, signs nothing and forgets nothing; the bank's page, calling
# with fetch afterwards, still signs and forgets.
#   navigation_test.sh <bin dir> <source dir of this test>
set -euo pipefail
bin=$1
here=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in chromium certutil openssl python3 curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
source "$here/user_home.sh"
new_work
use_fresh_home "$work/home"
unset LD_LIBRARY_PATH
origin_host=ibank-lookalike.example
log=$data/Vemo_Server_Crypt_Z.log

"$bin/Vemo_Server_Crypt" </dev/null >"$work/program.out" 2>&1 &
pids+=($!)
wait_for_service || { cat "$work/program.out" >&2; fail "the program does not serve"; }

# Chromium trusts the program's CA and a CA that stands for a public one, for the foreign site.
nssdb="sql:$HOME/.pki/nssdb"
mkdir -p "$HOME/.pki/nssdb"
certutil -d "$nssdb" -N --empty-password
certutil -d "$nssdb" -A -n "Vemo_Server_Crypt local CA" -t "C,," -i "$data/localhost-ca.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Test public CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" -keyout "$work/public-ca.key" \
  -out "$work/public-ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$origin_host" \
  -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$origin_host" >"$work/site.ext"
openssl x509 -req -in "$work/site.csr" -CA "$work/public-ca.pem" -CAkey "$work/public-ca.key" \
  -CAcreateserial -days 2 -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null
certutil -d "$nssdb" -A -n "Test public CA" -t "C,," -i "$work/public-ca.pem"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
site_port=$(free_port)
python3 "$here/page_server.py" "$here/navigation_page.html" "$work/unused.json" "$site_port" \
  "$work/site.pem" "$work/site.key" &
pids+=($!)
bank_port=$(free_port)
python3 "$here/page_server.py" "$here/bank_page.html" "$work/result.json" "$bank_port" &
pids+=($!)
until_true curl -sf --cacert "$work/public-ca.pem" \
  --resolve "$origin_host:$site_port:127.0.0.1" "https://$origin_host:$site_port/" ||
  fail "the foreign site does not serve"
until_true curl -sf "http://127.0.0.1:$bank_port/" || fail "the bank page does not serve"

# browse NAME URL [FLAGS...]: Chromium, with a fresh profile, loads URL and prints the DOM it
# ends on to $work/NAME.dom.
browse() {
  local name=$1 url=$2
  shift 2
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/chromium-$name" --virtual-time-budget=10000 \
    --log-net-log="$work/$name.netlog" "$@" --dump-dom "$url" \
    >"$work/$name.dom" 2>"$work/chromium-$name.out" || true
}
public_site=(--host-resolver-rules="MAP $origin_host 127.0.0.1"
  --ip-address-space-overrides="127.0.0.1:$site_port=public")
query_error='{"error":"Ошибочный запрос","status":"OK"}'

# wait_for_log TEXT: until the event log has a line with TEXT (10 s).
wait_for_log() { until_true grep -qF "$1" "$log"; }

# refused NAME QUERY ENTRY COUNT: the foreign page at ?QUERY gets the query error and the event
# log then has COUNT lines with ENTRY.
refused() {
  browse "$1" "https://$origin_host:$site_port/?$2" "${public_site[@]}"
  count() { [ "$(grep -cF "$1" "$log")" -ge "$2" ]; }
  until_true count "$3" "$4" ||
    { cat "$work/$1.dom" "$work/chromium-$1.out" "$log" >&2; fail "$1: no refusal in the log"; }
  grep -qF "$query_error" "$work/$1.dom" || fail "$1 answered: $(cat "$work/$1.dom")"
}
navigation="Return message: not from a script: Sec-Fetch-Mode navigate"
refused form_text text/plain "Invalid post request | ?action=getDocSign | $navigation" 1
# Without the check this one would be signed: its body is the bare Base64 text.
refused form_urlencoded urlencoded "Invalid post request | ?action=getDocSign | $navigation" 2
refused navigate navigate "Invalid get request | ?action=forget | $navigation" 1
# None was signed or forgotten: a signing reads the body and writes "AvCmSign", a forget
# is "Get request ok".
for done_text in "Post request data reading" AvCmSign "Get request ok | ?action=forget"; do
  ! grep -qF "$done_text" "$log" || fail "refused requests were served: $(cat "$log")"
done
# What Chromium sent to the service, for the record.
python3 - "$work"/{form_text,form_urlencoded,navigate}.netlog <<'PY'
import json, sys
for name in sys.argv[1:]:
    for event in json.load(open(name))["events"]:
        params = event.get("params", {})
        headers = params.get("headers")
        if isinstance(headers, list) and any("localhost:9009" in h for h in headers):
            shown = ("Sec-Fetch", "Origin", "Content-Type")
            print(name.rsplit("/", 1)[1], params.get("line", "").strip(), "sent:",
                  [h for h in headers if h.startswith(shown)])
PY

# The bank's page, with fetch, afterwards.
browse bank "http://127.0.0.1:$bank_port/"
for _ in $(seq 100); do [ -f "$work/result.json" ] && break; sleep 0.1; done
[ -f "$work/result.json" ] || { cat "$work/chromium-bank.out" >&2; fail "the bank page reported nothing"; }
python3 - "$work/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["forget"].get("body") == '{"status":"OK"}', r["forget"]
sign = json.loads(r["sign"]["body"])
assert sign["status"] == "OK" and sign["sign"].startswith("MII"), sign
PY

echo "--- event log"
cat "$log"
