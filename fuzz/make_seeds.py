#!/usr/bin/python3
"""Writes the starting corpus of every fuzz target into fuzz/corpus/<target>/.

Workbooks come from tests/fixtures/make_xlsx.py (openpyxl, xlsxwriter and,
when installed, LibreOffice); the other seeds are small samples of what each
parser reads. Existing files are kept; run once on a fresh tree.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def put(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


PART_ORDER = ["_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
              "xl/sharedStrings.xml", "xl/styles.xml", "xl/worksheets/sheet2.xml"]


def workbooks():
    rows = [["商品ID", "标题", "价格", None, "日期"],
            ["1001", "夏季 T恤", {"num": 199.5, "fmt": "#,##0.00"}, {"bool": True},
             {"date": "2024-01-15T10:30:00", "fmt": "yyyy-mm-dd"}],
            ["1002", {"rich": ["ab", "cd"]}, {"num": 0.256, "fmt": "0%"}, {"formula": "=1+1", "value": 2},
             {"num": 45306.4375, "fmt": "h:mm AM/PM"}]]
    writers = ["openpyxl", "xlsxwriter"]
    if subprocess.call("command -v soffice >/dev/null", shell=True) == 0:
        writers.append("soffice")
    with tempfile.TemporaryDirectory() as tmp:
        for w in writers:
            out = os.path.join(tmp, w + ".xlsx")
            spec = {"writer": w, "out": out, "sheets": [{"name": "商品", "rows": rows}, {"name": "S2", "rows": [["x"]]}]}
            if w == "xlsxwriter":
                spec["constant_memory"] = True
            sp = os.path.join(tmp, w + ".json")
            with open(sp, "w") as f:
                json.dump(spec, f)
            if subprocess.call(["/usr/bin/python3", os.path.join(ROOT, "tests/fixtures/make_xlsx.py"), sp]) != 0:
                print("skipped writer", w, file=sys.stderr)
                continue
            data = open(out, "rb").read()
            put("xlsx_package", data)
            with zipfile.ZipFile(out) as z:
                names = {n.lower(): n for n in z.namelist()}
                parts = []
                for p in PART_ORDER:
                    n = names.get(p.lower())
                    parts.append(z.read(n).decode("utf-8", "replace") if n else "")
                put("xlsx_parts", "\n@@@@\n".join(parts))


def numfmts():
    codes = ["", "0", "0.00", "#,##0", "#,##0.00", "0%", "0.00%", "yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss", "m/d/yyyy",
             "yyyy\"年\"m\"月\"d\"日\"", "dd-mmm-yy", "dddd, mmmm d", "h:mm:ss AM/PM", "[h]:mm:ss", "mm:ss.0",
             "[Red]0.00", "#,##0;(#,##0)", "0;-0;\"zero\"", "0\" 件\"", "[$NT$-404]#,##0", "0.0,,\"M\"", "0.00E+00",
             "# ?/?", "[>10]0;0.00", "@", "000", "0.0#", "A1", "XFD1048576", "\\$#,##0_);[Red]\\(\\$#,##0\\)"]
    for i, c in enumerate(codes):
        v = [45306.4375, -1234.5, 0.256, 1.5e-7, 0, 1e20][i % 6]
        # FuzzedDataProvider takes numbers from the end: the code leads.
        tail = struct.pack("<d", v) + bytes([0, i % 50, 1 if i % 3 else 0])
        put("xlsx_numfmt", c.encode() + tail[::-1])


def progress():
    rec = {"id": "1001", "resultUrl": "", "coverUrl": "https://cf.shopee.tw/file/abc", "replaced": True,
           "origCover": "https://cf.shopee.tw/file/old", "generated": False}
    put("progress_file", json.dumps({"1001": rec}, indent=2, ensure_ascii=False))
    rec2 = dict(rec, id="1002", generatedCount=3, newImages=["https://a/1.jpg", "https://a/2.jpg"])
    put("progress_file", json.dumps({"1001": rec, "1002": rec2, "x": 5, "y": None}, indent=2))
    put("progress_file", '{"\\u5546\\ud83d\\ude00": {"id": "\\"q\\"", "replaced": 1, "generatedCount": 1e3}}')
    put("progress_file", "null")
    put("progress_file", "{}")


def config():
    cfg = {"openaiKey": "sk-test", "baseUrl": "https://relay.example/v1", "model": "gpt-image-2",
           "size": "1024x1024", "quality": "auto", "ratio": "1:1", "titleModel": "gpt-4o-mini", "titleKey": "",
           "titleBaseUrl": "", "watermarkEnabled": True, "watermarkText": "店铺", "watermarkPos": "fill",
           "watermarkImageOpacity": 100, "watermarkTextOpacity": 10, "watermarkImage": "",
           "titleVocabEnabled": True, "titleVocab": "软件|軟體", "titleTraditionalEnabled": True,
           "forbiddenEnabled": True, "forbiddenWords": "最便宜", "shopeeBase": "https://seller.shopee.tw",
           "shopeeCookie": "SPC_CDS=1", "proxy": "127.0.0.1:7890", "generatedDir": "", "genConcurrency": 25,
           "titleConcurrency": 25, "shopeeMeta": {"shopId": "1"}}
    put("config_file", json.dumps(cfg, indent=2, ensure_ascii=False))
    put("config_file", '{"genConcurrency": "x", "model": 5, "shopeeMeta": {"a": 1}}')


def cloud():
    put("cloud_answer", '{"username":"alice","isAdmin":false,"token":"tok123","maxConc":10,"concLimit":5}')
    put("cloud_answer", json.dumps({"relays": [{"name": "r1", "baseUrl": "https://relay/v1", "apiKey": "k"}, None],
                                    "model": "gpt-image-2", "size": "1024x1024", "quality": "high", "ratio": "1:1"}))
    put("cloud_answer", json.dumps({"ok": True, "isLedger": True, "points": 12.5, "pointsPerImage": 2,
                                    "totalSpent": 10, "totalImages": 5, "balance": 3.2, "unit": "元",
                                    "planName": "基础"}))
    put("cloud_answer", '{"error":"用户名或密码错误"}')


def relay():
    put("relay_answer", '{"created":1,"data":[{"b64_json":"iVBORw0KGgo="}]}')
    put("relay_answer", '{"data":[{"url":"https://img.example/a.png","revised_prompt":"x"}],"usage":{"a":[1,2]}}')
    put("relay_answer", '{"error":{"message":"quota exceeded","type":"x","code":null}}')
    put("relay_answer", '\ufeff{"data":[]}')


def images():
    png = b"\x89PNG\r\n\x1a\n" + b"\0" * 8
    import base64
    put("image_data", "data:image/png;base64," + base64.b64encode(png).decode())
    put("image_data", "data:image/JPEG;base64," + base64.b64encode(b"\xff\xd8\xff\xe0abc").decode())
    put("image_data", base64.b64encode(b"RIFF\0\0\0\0WEBPVP8 ").decode())
    put("image_data", png)
    put("image_data", b"GIF89a")


def cdp():
    put("cdp_message", '{"id":1,"result":{"targetId":"T1"}}')
    put("cdp_message", '{"id":2,"error":{"code":-32000,"message":"No target","data":"x"}}')
    put("cdp_message", '{"method":"Page.loadEventFired","sessionId":"S1","params":{"timestamp":1.5}}')
    put("cdp_message", '{"method":"Target.detachedFromTarget","params":{"sessionId":"S1","targetId":"T1"}}')


def clash():
    put("clash_config", "mixed-port: 7890\nport: 7891\nsocks-port: 7892\nallow-lan: false\n")
    put("clash_config", "# comment\nport: \"7890\"\nproxies:\n  - name: a\n    port: 443\n")
    put("clash_config", "socks-port: 1080\r\n")


def proxies():
    for t in ["127.0.0.1:7890", "http=127.0.0.1:8080;https=127.0.0.1:8443", "socks=127.0.0.1:1080",
              "http://user:pw@proxy.example:3128", "socks5://[::1]:1080", " https://p.example "]:
        put("proxy_text", t.encode() + b"\x01")


def titles():
    flags = b"\x01\x01\x01\x00"  # own vocabulary off: the built-in lists
    put("title_post", "```\n「夏季 软件 T恤 最便宜」\n```".encode() + flags)
    put("title_post", '"女装 连衣裙"'.encode() + b"\x01\x01\x00\x00")
    # own lists: flags, then vocabulary and forbidden words as random-length strings
    put("title_post", "新款 手机壳 软件".encode() + b"\x01\x01\x01\x01" + "软件|軟體\n手机|手機".encode() + b"\\\n")


def keywords():
    import io
    import openpyxl
    sheets = [
        [["知蝦 熱搜詞導出"], ["導出時間：2025-01-02"], ["排名", "熱搜詞", "搜索指數", "商品數", "類目"],
         ["1", " 收納盒 ", "1,234", "12,000", "居家生活"], ["2", "保溫杯", 12345, 88, "廚房"], ["4", "手機殼", "1.2万", None, None]],
        [["热 搜\u00a0词", "搜索量"], ["蓝牙耳机", 5000], ["  ", "7"]],
        [["热搜指数", "关键词"], ["500", "手套"]],
        [["关键词", "热搜指数"], ["手套", "500"]],
        [["热搜词", "搜索人气"], ["围巾", "900"]],
    ]
    for rows in sheets:
        wb = openpyxl.Workbook()
        for r in rows:
            wb.active.append(r)
        b = io.BytesIO()
        wb.save(b)
        put("keyword_workbook", b.getvalue())


def packages():
    """Packages signed with the test key by build/dev/nimbra_sign, when built."""
    sign = os.path.join(ROOT, "build", "dev", "nimbra_sign")
    key = os.path.join(ROOT, "tests", "keys", "test-publisher.TEST-ONLY.key")
    if not os.path.exists(sign):
        return
    with tempfile.TemporaryDirectory() as t:
        for body in [b"x", b"#!/bin/sh\necho hi\n", bytes(range(256)) * 2]:
            src, out = os.path.join(t, "in"), os.path.join(t, "out")
            open(src, "wb").write(body)
            subprocess.run([sign, "sign", "--version", "2", key, src, out], check=True, stdout=subprocess.DEVNULL)
            signed = open(out, "rb").read()
            put("update_package", signed)
            flipped = bytearray(signed)
            flipped[-50] ^= 1
            put("update_package", bytes(flipped))
            put("update_package", signed[len(body):])


if __name__ == "__main__":
    workbooks(); numfmts(); progress(); config(); cloud(); relay(); images(); cdp(); clash(); proxies(); titles()
    keywords(); packages()
