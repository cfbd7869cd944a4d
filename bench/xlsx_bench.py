#!/usr/bin/python3
"""Whole-process comparison of our workbook import/export with openpyxl.

  bench/xlsx_bench.py [--build build/ci] [--products 50000] [--export 10000] [--runs 5]

Generates a mass-update workbook (30 columns) with bench_xlsx_cli, then times,
as separate processes, our import against openpyxl's read-only mode reading the
same rows into lists, and our export of N products against openpyxl's
write-only mode writing the same rows. Reports the median wall time and the
median peak resident memory (getrusage of the child) of each. Runs alternate
between the programs compared, so load from elsewhere falls on both alike.

The import is measured three ways: the parse (sheet kept, products found),
the parse with the answer encoded, and OpenImageExcel through each bridge
host from the dialog's answer until the page holds the products
(bench_bridge_bench; the window host needs a display, e.g. xvfb-run). The
floor is what any reader must do: inflate the parts and one bare expat pass;
the export's floor is the same cells written by a bare libxlsxwriter loop.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PY_IMPORT = r"""
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
ws = wb.worksheets[0]
rows = [list(r) for r in ws.iter_rows(values_only=True)]
print(len(rows), "rows")
"""

PY_EXPORT = r"""
import sys, openpyxl
out, n = sys.argv[1], int(sys.argv[2])
def url(i, k): return "https://cf.shopee.tw/file/tw-11134207-7r98o-%d-%d" % (i, k)
head = ["et_title_product_id", "et_title_product_name", "ps_item_cover_image"]
head += ["ps_item_image.%d" % i for i in range(1, 10)] + ["et_title_variation_id"]
head += ["et_title_option_image_%d_for_variation_1" % i for i in range(1, 11)]
while len(head) < 30: head.append("et_title_extra_%d" % len(head))
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("商品媒体")
ws.append(["商品媒体批量更新（请勿修改第 2 行字段名）"])
ws.append(head)
ws.append(["商品ID"])
ws.append(["必填"])
for i in range(n):
    pid = 20000000000 + i
    r = [str(pid), "商品名稱 %d 夏季新款透氣運動鞋" % i, url(pid, 0)]
    r += [url(pid, k) if k <= 8 else None for k in range(1, 10)]
    r.append(str(pid * 10))
    r += [url(pid, 100 + k) if k <= 4 else None for k in range(1, 11)]
    while len(r) < 30: r.append("x%d" % len(r))
    r[2], r[3] = url(i, 900), url(i, 901)
    ws.append(r)
wb.save(out)
"""


def run(cmd):
    """Wall seconds, CPU seconds (user+system) and peak RSS (MiB) of one child."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err))
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0


def measure_all(cases, runs):
    """Medians of wall time, CPU time and peak memory of each (name, cmd),
    the cases taking turns run by run. On a shared machine the CPU time is
    the steadier figure; both are printed."""
    got = {name: ([], [], []) for name, _ in cases}
    for _ in range(runs):
        for name, cmd in cases:
            w, c, m = run(cmd)
            for lst, v in zip(got[name], (w, c, m)):
                lst.append(v)
    res = {}
    for name, _ in cases:
        walls, cpus, rss = got[name]
        res[name] = (statistics.median(walls), statistics.median(cpus), statistics.median(rss))
        print("  %-30s wall %7.2f s  cpu %7.2f s  peak %7.1f MiB  (wall runs: %s)"
              % (name, res[name][0], res[name][1], res[name][2], ", ".join("%.2f" % w for w in walls)))
    return res


def ratio(name, ours, theirs):
    print("  %-30s speed-up wall %5.1fx, cpu %5.1fx; memory %.2f of openpyxl's"
          % (name, theirs[0] / ours[0], theirs[1] / ours[1], ours[2] / theirs[2]))


def bridge_import(bench, book, host, runs):
    """Seconds (the page's own timing) and host peak MiB of OpenImageExcel."""
    secs, rss, page = [], [], []
    for _ in range(runs):
        out = subprocess.run([bench, "import", book, host], capture_output=True, text=True)
        if out.returncode != 0:
            return None
        # "<host> ... 1.234 s ... host peak 123.4 MiB" on the first line
        lines = out.stdout.splitlines()
        secs.append(float(re.search(r"(\d+(?:\.\d+)?) s\b", lines[0]).group(1)))
        rss.append(float(re.search(r"peak (\d+(?:\.\d+)?)", lines[0]).group(1)))
        # The serve host's answer read by the real page in Chromium, when it ran.
        for line in lines[1:]:
            if "(Chromium) import" in line:
                page.append(float(re.search(r"(\d+(?:\.\d+)?) ms", line).group(1)) / 1000)
    return statistics.median(secs), statistics.median(rss), secs, page


def page_floor(cli, book, d, runs, theirs, encoded):
    """Our parse with the answer encoded, plus one whole JSON.parse of that
    answer in V8 (node): less than any page can do with it, since a page
    that keeps drawing must parse it in pieces."""
    node = shutil.which("node")
    if not node:
        print("  %-30s skipped (no node)" % "floor: answer + one JSON.parse")
        return
    answer = os.path.join(d, "answer.json")
    subprocess.run([cli, "answer", book, answer], check=True, capture_output=True)
    js = ("const t=require('fs').readFileSync(process.argv[1],'utf8');"
          "const t0=performance.now();JSON.parse(t);console.log((performance.now()-t0)/1000)")
    parse = statistics.median(float(subprocess.run([node, "-e", js, answer], check=True, capture_output=True,
                                                   text=True).stdout) for _ in range(runs))
    print("  %-30s %7.2f s  (answer encoded %.2f s + JSON.parse %.2f s); %.1fx openpyxl's wall"
          % ("floor: answer + one JSON.parse", encoded + parse, encoded, parse, theirs[0] / (encoded + parse)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/ci")
    ap.add_argument("--products", type=int, default=50000)
    ap.add_argument("--export", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    cli = os.path.join(a.build, "bench_xlsx_cli")
    if not os.path.exists(cli):
        sys.exit("missing %s: build the ci (or dev) preset first" % cli)
    py = "/usr/bin/python3"
    with tempfile.TemporaryDirectory(prefix="nimbra-bench-") as d:
        book = os.path.join(d, "mass_update.xlsx")
        subprocess.run([cli, "gen", book, str(a.products)], check=True)
        print("workbook: %d products x 30 columns, %.1f MiB" % (a.products, os.path.getsize(book) / 1048576.0))
        print("import (median of %d):" % a.runs)
        r = measure_all([("ours: parse", [cli, "import", book]),
                         ("ours: parse + answer encoded", [cli, "answer", book]),
                         ("floor: inflate + bare expat", [cli, "floor", book]),
                         ("openpyxl read-only", [py, "-c", PY_IMPORT, book])], a.runs)
        theirs = r["openpyxl read-only"]
        for name in ("ours: parse", "ours: parse + answer encoded", "floor: inflate + bare expat"):
            ratio(name, r[name], theirs)
        bench = os.path.join(a.build, "bench_bridge_bench")
        if os.path.exists(bench):
            print("import through the bridge, dialog answer to products in the page (median of %d):" % a.runs)
            page_floor(cli, book, d, a.runs, theirs, r["ours: parse + answer encoded"][0])
            for host in ("serve", "window"):
                got = bridge_import(bench, book, host, a.runs)
                if got is None:
                    print("  %-30s skipped (no display? run under xvfb-run)" % host)
                    continue
                label = "serve, loopback client" if host == "serve" else "window, page in WebKit"
                print("  %-30s %7.2f s  host peak %7.1f MiB  (runs: %s); %.1fx openpyxl's wall, memory %.2f of its"
                      % (label, got[0], got[1], ", ".join("%.2f" % x for x in got[2]), theirs[0] / got[0], got[1] / theirs[2]))
                if got[3]:
                    t = statistics.median(got[3])
                    print("  %-30s %7.2f s  (runs: %s); %.1fx openpyxl's wall"
                          % ("serve, page in Chromium", t, ", ".join("%.2f" % x for x in got[3]), theirs[0] / t))
        print("export of %d products (median of %d):" % (a.export, a.runs))
        r = measure_all([("ours (libxlsxwriter)", [cli, "export", os.path.join(d, "ours.xlsx"), str(a.export)]),
                         ("floor: bare libxlsxwriter loop", [cli, "export-floor", os.path.join(d, "floor.xlsx"), str(a.export)]),
                         ("openpyxl write-only", [py, "-c", PY_EXPORT, os.path.join(d, "theirs.xlsx"), str(a.export)])], a.runs)
        for name in ("ours (libxlsxwriter)", "floor: bare libxlsxwriter loop"):
            ratio(name, r[name], r["openpyxl write-only"])


if __name__ == "__main__":
    main()
