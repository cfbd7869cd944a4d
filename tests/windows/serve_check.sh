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
# The user's folders, with Chinese and spaces, on Wine's Z: drive. Wine
# gives a program the prefix's APPDATA and LOCALAPPDATA whatever the caller's
# environment says, from the prefix's volatile environment: that key names
# them (a UTF-16 registry file, so no locale stands between), and a
# persistent wineserver keeps it from being rebuilt before the start.
HOME_W="$RUN/用户 张三"
mkdir -p "$HOME_W/AppData/Roaming" "$HOME_W/AppData/Local"
winpath() { echo "Z:${1//\//\\}"; }
regpath() { local p; p=$(winpath "$1"); echo "${p//\\/\\\\}"; }
wineserver -p 2>/dev/null || true
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Volatile Environment]\r\n"APPDATA"="%s"\r\n"LOCALAPPDATA"="%s"\r\n' \
  "$(regpath "$HOME_W/AppData/Roaming")" "$(regpath "$HOME_W/AppData/Local")" |
  python3 -c 'import sys; sys.stdout.buffer.write(b"\xff\xfe" + sys.stdin.read().encode("utf-16-le"))' >"$RUN/folders.reg"
wine regedit /S "$(winpath "$RUN/folders.reg")"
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
# The settings go to the profile folder under the Chinese user folder.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -X POST \
  -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' --data "[$(cat "$RUN/answer.json" | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["result"]))')]" \
  "$base/call/SaveConfig")
if [ "$code" != 200 ] || [ ! -s "$HOME_W/AppData/Roaming/nimbra-simplified/config.json" ]; then
  echo "serve check: SaveConfig answered $code; no config.json under $HOME_W/AppData/Roaming" >&2
  find "$HOME_W" >&2
  exit 1
fi
echo "serve check: $base answered LoadConfig: $(head -c 200 "$RUN/answer.json")"
echo "serve check: the settings were saved under $HOME_W"
