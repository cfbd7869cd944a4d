#!/usr/bin/env bash
# nimbra.exe started without a mode flag under Wine shows its app window: with
# NIMBRA_BROWSER naming the stand-in browser (tests/windows/standin_browser.cpp)
# it serves the page, the stand-in is given the page's address with its token
# over the DevTools pipe (never on its command line), the window's title and
# its 1320×880 size; the page answers from Linux's curl; when the stand-in
# ends (the seller closed the window) nimbra.exe ends too, with 0. Without any
# browser it says so (the message box's text on stderr; Wine has no display
# here) and ends with 1. A second start while the window is open says the
# program runs already.
#   tests/windows/app_window_check.sh PATH/TO/nimbra.exe PATH/TO/standin_browser.exe
# Runs in a fresh Wine prefix of its own (Wine sets AppData and the other
# user folders from its prefix, whatever the environment says).
set -euo pipefail
EXE=$1
STANDIN=$2
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
RUN=$(mktemp -d /tmp/nimbra-appwin-check.XXXXXX)
export WINEPREFIX=$RUN/wineprefix
PID=""
cleanup() {
  [ -z "$PID" ] || kill "$PID" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT
fail() {
  echo "app window check: $*" >&2
  [ ! -f "$RUN/record.json" ] || { echo "stand-in's record:" >&2; cat "$RUN/record.json" >&2; }
  echo "stdout:" >&2; cat "$RUN/out.txt" >&2 || true
  echo "stderr:" >&2; tail -20 "$RUN/err.txt" >&2 || true
  exit 1
}
winpath() { echo "Z:${1//\//\\}"; }
timeout 120 wineboot -i >"$RUN/wineboot.log" 2>&1 || fail "wineboot failed: $(tail -5 "$RUN/wineboot.log")"
timeout 60 wineserver -w || true
ROAMING=$(find "$WINEPREFIX/drive_c/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' ! -path '*/Public/*' | head -1)
[ -n "$ROAMING" ] || fail "no AppData folder in the new prefix"
# The program already in its fixed location, so that it does not move there
# and start again from there.
FIXED="$ROAMING/nimbra-simplified/app/晴岚换图助手.exe"
mkdir -p "$(dirname "$FIXED")"
cp "$EXE" "$FIXED"
# The browser in a folder with a space (NIMBRA_BROWSER is read in the ANSI
# code page, so no Chinese there).
mkdir -p "$RUN/browser dir"
cp "$STANDIN" "$RUN/browser dir/standin_browser.exe"
export WINEPATH= NIMBRA_BROWSER_CANDIDATES=
# Whatever the program reaches out to at its start stays on the loopback
# (nothing listens on port 9).
for v in NIMBRA_CLOUD_URL NIMBRA_SELLER_ORIGIN NIMBRA_OPENAI_BASE NIMBRA_ZHIXIA_ORIGIN NIMBRA_CONNECTIVITY_URL; do
  export "$v=http://127.0.0.1:9"
done

# Waits up to $2 tenths of a second for the command $1 to succeed.
waitUntil() {
  for _ in $(seq "$2"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
recorded() { [ -f "$RUN/record.json" ] && python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if $1 else 1)" "$RUN/record.json" 2>/dev/null; }

# --- the app window in the stand-in -----------------------------------------
NIMBRA_BROWSER=$(winpath "$RUN/browser dir/standin_browser.exe") \
NIMBRA_STANDIN_RECORD=$(winpath "$RUN/record.json") NIMBRA_STANDIN_CLOSE=$(winpath "$RUN/close") \
  wine "$FIXED" >"$RUN/out.txt" 2>"$RUN/err.txt" &
PID=$!
waitUntil 'recorded "\"url\" in r and \"bounds\" in r and \"title\" in r" || ! kill -0 $PID 2>/dev/null' 600 ||
  fail "the stand-in was not shown the page within 60 s"
recorded '"url" in r' || fail "nimbra.exe ended before the stand-in was shown the page"
grep -q '^app window on http://127.0.0.1:[0-9]*/' "$RUN/out.txt" || fail "no address line on stdout"
python3 - "$RUN/record.json" <<'EOF' || fail "the stand-in was not given the window it should show"
import json, re, sys
r = json.load(open(sys.argv[1]))
problems = []
url = r.get("url", "")
m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]{16,})", url)
if not m: problems.append("page address %r" % url)
token = m.group(2) if m else "no token"
if r.get("title") != "晴岚换图助手": problems.append("title %r" % r.get("title"))
if r.get("startTitle") != "晴岚换图助手": problems.append("start page title %r" % r.get("startTitle"))
if r.get("bounds") != {"width": 1320, "height": 880}: problems.append("bounds %r" % r.get("bounds"))
if r.get("windowSize") != {"width": 1320, "height": 880}: problems.append("window size %r" % r.get("windowSize"))
app = r.get("app", "")
if not re.fullmatch(r"file:///[A-Z]:/\S*/nimbra-simplified/webview/app-window-start\.html", app): problems.append("--app= %r" % app)
args = r.get("args", [])
if "--remote-debugging-pipe" not in args: problems.append("no --remote-debugging-pipe")
if any(token in a for a in args): problems.append("the token is on the command line")
if problems:
    print("; ".join(problems), file=sys.stderr)
    sys.exit(1)
EOF
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$RUN/record.json")
base=${url%%/\?token=*}
token=${url##*token=}
code=$(curl -s -o "$RUN/page.html" -w '%{http_code}' --max-time 30 "$url")
[ "$code" = 200 ] && grep -qi '<html' "$RUN/page.html" || fail "the page's address answered $code"
code=$(curl -s -o "$RUN/answer.json" -w '%{http_code}' --max-time 30 -X POST \
  -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' --data '[]' "$base/call/LoadConfig")
[ "$code" = 200 ] && grep -q '"result"' "$RUN/answer.json" || fail "LoadConfig answered $code: $(cat "$RUN/answer.json")"

# A second start on the same profile only says the program runs already.
NIMBRA_BROWSER=$(winpath "$RUN/browser dir/standin_browser.exe") timeout 60 wine "$FIXED" >"$RUN/out2.txt" 2>"$RUN/err2.txt" && rc=0 || rc=$?
[ "$rc" = 0 ] || fail "a second start ended with $rc: $(cat "$RUN/err2.txt")"
grep -q '晴岚换图助手已经在运行了，请到已打开的窗口操作。' "$RUN/err2.txt" ||
  fail "a second start did not say the program runs: $(cat "$RUN/err2.txt")"
kill -0 "$PID" 2>/dev/null || fail "the first nimbra.exe ended at the second start"

# The seller closes the window: the stand-in ends, and so does nimbra.exe.
: >"$RUN/close"
waitUntil '! kill -0 $PID 2>/dev/null' 150 || fail "nimbra.exe still runs 15 s after its window closed"
set +e
wait "$PID"
rc=$?
set -e
PID=""
[ "$rc" = 0 ] || fail "nimbra.exe ended with $rc after its window closed"
recorded 'r.get("closed") == "window"' || fail "the stand-in did not end as a closed window"
echo "app window check: $base shown in the stand-in (title, 1320×880), ended with its window"

# --- no browser at all ---------------------------------------------------------
: >"$RUN/out.txt"
# The list replaces the usual places (a Windows path's colon would split it).
(cd "$RUN" && NIMBRA_BROWSER= NIMBRA_BROWSER_CANDIDATES=no-such-folder/msedge.exe \
  timeout 60 wine "$FIXED" >"$RUN/out.txt" 2>"$RUN/err.txt") && rc=0 || rc=$?
[ "$rc" = 1 ] || fail "without a browser nimbra.exe ended with $rc, not 1"
grep -q '未找到 Edge 或 Chrome 浏览器，无法打开窗口。可以用 --serve 启动' "$RUN/err.txt" ||
  fail "without a browser nimbra.exe did not say so"
echo "app window check: without a browser: the message and exit code 1"
