#!/usr/bin/env bash
# The Windows program reads every workbook the Linux tests made (written by
# openpyxl, xlsxwriter, LibreOffice and by hand, malformed ones included) into
# the same products, byte for byte, as the Linux program, error texts too.
#   tests/windows/workbook_diff.sh LINUX_workbook_answer WINDOWS_workbook_answer.exe FIXTURE_DIR
# WINEPREFIX must name a prepared private prefix.
set -euo pipefail
LINUX=$(realpath "$1") WINDOWS=$(realpath "$2") FIXTURES=$(realpath "$3")
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
RUN=$(mktemp -d /tmp/nimbra-workbook-diff.XXXXXX)
trap 'rm -rf "$RUN"' EXIT
n=0
for f in "$FIXTURES"/*.bin; do
  [ -e "$f" ] || continue
  n=$((n + 1))
  cp "$f" "$RUN/$(printf 'book%03d.xlsx' "$n")"
done
if [ "$n" -lt 20 ]; then
  echo "workbook diff: only $n workbooks in $FIXTURES; run the Linux tests first" >&2
  exit 1
fi
cd "$RUN"
books=(book*.xlsx)
"$LINUX" "${books[@]}" >linux.txt
timeout 300 wine "$WINDOWS" "${books[@]}" >windows.txt
if ! cmp -s linux.txt windows.txt; then
  echo "workbook diff: the Windows program's products differ:" >&2
  diff linux.txt windows.txt | head -40 >&2
  exit 1
fi
echo "workbook diff: $n workbooks, the same products on Linux and Windows ($(wc -c <linux.txt) bytes)"
