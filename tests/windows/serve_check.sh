#!/usr/bin/env bash
# nimbra.exe --serve under Wine: it prints its address on standard output and
# answers a call of LoadConfig from Linux's curl with the token, and refuses
# one without it.
#   tests/windows/serve_check.sh PATH/TO/nimbra.exe
# WINEPREFIX must name a prepared private prefix.
set -euo pipefail
EXE=$1
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
RUN=$(mktemp -d /tmp/nimbra-serve-check.XXXXXX)
PID=""
cleanup() {
  [ -z "$PID" ] || kill "$PID" 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT
# The user's folders, with Chinese and spaces, on Wine's Z: drive.
HOME_W="$RUN/用户 张三"
mkdir -p "$HOME_W/AppData/Roaming" "$HOME_W/AppData/Local"
winpath() { echo "Z:${1//\//\\}"; }
AppData=$(winpath "$HOME_W/AppData/Roaming") LocalAppData=$(winpath "$HOME_W/AppData/Local") \
USERPROFILE=$(winpath "$HOME_W") WINEPATH= \
  wine "$EXE" --serve >"$RUN/out.txt" 2>"$RUN/err.txt" &
PID=$!
line=""
for _ in $(seq 600); do
  line=$(grep -m1 '^serving http://127.0.0.1:' "$RUN/out.txt" 2>/dev/null || true)
  [ -n "$line" ] && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$line" ]; then
  echo "serve check: no address line; stdout:" >&2; cat "$RUN/out.txt" >&2
  echo "stderr:" >&2; tail -20 "$RUN/err.txt" >&2
  exit 1
fi
url=${line#serving }
base=${url%%/\?token=*}
token=${url##*token=}
token=${token%$'\r'}
code=$(curl -s -o "$RUN/answer.json" -w '%{http_code}' --max-time 30 -X POST \
  -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' --data '[]' "$base/call/LoadConfig")
if [ "$code" != 200 ] || ! grep -q '"result"' "$RUN/answer.json"; then
  echo "serve check: LoadConfig answered $code: $(cat "$RUN/answer.json")" >&2
  exit 1
fi
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -X POST --data '[]' "$base/call/LoadConfig")
if [ "$code" != 401 ]; then
  echo "serve check: a call without the token answered $code, not 401" >&2
  exit 1
fi
echo "serve check: $base answered LoadConfig: $(head -c 200 "$RUN/answer.json")"
