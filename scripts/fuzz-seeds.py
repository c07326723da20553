#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses: valid requests, envelopes, packages and
databases, and the documented edge cases around them.

Usage: scripts/fuzz-seeds.py OUTDIR
    (makes OUTDIR/request, envelope, canonical, package, database)
"""
import hashlib
import io
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import zipfile

TOKEN = b"fuzz-connection-code-0123456789"
CAPTURE_ID = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"
OTHER_ID = "11111111-2222-4333-8444-555555555555"
RUN_ID = "0f0e0d0c-0b0a-4909-8807-060504030201"


def compact(value):
    """JSON as the service writes it: compact, keys in order, raw UTF-8."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def product(goods_id="123456", name="商品"):
    return {
        "goods": {"goods_id": goods_id, "goods_name": name},
        "sku": [{"sku_id": 1}],
        "price": {"min": 990},
        "section_list": [],
        "secondary_api": {},
        "activity_collection": {},
    }


def envelope(capture_id=CAPTURE_ID, goods_id="123456", **extra):
    body = {
        "protocol": 1,
        "platform": "pinduoduo",
        "capture_id": capture_id,
        "run_id": RUN_ID,
        "goods_id": goods_id,
        "captured_at": 1700000000000,
        "product": product(goods_id),
    }
    body.update(extra)
    return body


def request(method, path, headers, body=b"", version=b"HTTP/1.1"):
    head = method + b" " + path + b" " + version + b"\r\n"
    head += b"".join(line + b"\r\n" for line in headers)
    return head + b"\r\n" + body


def upload(body, extra=()):
    return request(b"POST", b"/api/v1/products",
                   [b"Host: 127.0.0.1", b"Authorization: Bearer " + TOKEN,
                    b"Content-Type: application/json",
                    b"Content-Length: " + str(len(body)).encode()] + list(extra), body)


def health(extra=(), version=b"HTTP/1.1"):
    return request(b"GET", b"/api/v1/health",
                   [b"Host: 127.0.0.1", b"Authorization: Bearer " + TOKEN] + list(extra),
                   version=version)


def request_seeds():
    body = compact(envelope())
    raw = [
        health(),
        upload(body),
        request(b"GET", b"/api/v1/health", [b"Authorization: Bearer " + TOKEN], version=b"HTTP/1.0"),
        health([b"Content-Length: 0"]),
        health([b"Content-Length: 00"]),
        health([b"Transfer-Encoding: identity"]),
        health([b"Expect: 100-continue"]),
        health([b"HOST: other"]),
        health().replace(b"\r\n", b"\n"),
        b"\r\n" + health(),
        health().replace(b"GET /", b"GET  /"),
        health().replace(b"HTTP/1.1", b"HTTP/2"),
        health().replace(b"Bearer", b"bearer"),
        request(b"GET", b"/api/v1/products", [b"Host: h", b"Authorization: Bearer " + TOKEN]),
        upload(body).replace(b"Content-Length: ", b"Content-Length: 000000000"),
        upload(body).replace(b"Content-Length: ", b"Content-Length: +"),
        upload(body) + b"surplus",
        upload(body).replace(b"application/json", b"APPLICATION/JSON; charset=utf-8"),
        upload(b"[]"),
        health([b"X-Long: " + b"a" * 16300]),
    ]
    seeds = []
    for data in raw:
        seeds.append(b"\x00" + data)   # one read
        seeds.append(b"\x07" + data)   # reads of 1 to 7 bytes
    return seeds


def envelope_seeds():
    return [
        compact(envelope()),
        json.dumps(envelope(), indent=2).encode(),
        compact(envelope(title="标题", capture_id=CAPTURE_ID.upper())),
        compact(dict(envelope(), product=dict(product(), goods={"goods_id": 123456}))),
        compact(dict(envelope(), product=dict(product(), goods={"goods_id": "123456"}))),
        compact(envelope(goods_id="1234")),
        compact(envelope(goods_id=123456)),
        compact(envelope(captured_at=253402300799999)),
        compact(envelope(captured_at=0)),
        compact(envelope(protocol=2)),
        compact(envelope(platform="taobao")),
        compact({k: v for k, v in envelope().items() if k != "run_id"}),
        b"[]",
        b"{",
    ]


def canonical_seeds():
    """Upload bodies, product entries and manifests, with what Qt reads its own way."""
    realistic = dict(product(), sku=[{"sku_id": 1, "price": 12.5, "spec": "红色 \"大\"\n"},
                                     {"sku_id": 2, "price": 1999, "spec": "😀"}])
    manifest = {"format": "tavolin.local-products", "version": 1,
                "records": [{"capture_id": CAPTURE_ID, "captured_at": 1700000000000,
                             "file": "products/123456_%s.json" % CAPTURE_ID,
                             "goods_id": "123456", "platform": "pinduoduo", "title": "商品"}]}
    return envelope_seeds() + [
        compact(envelope(product=realistic)),
        json.dumps(envelope(product=realistic)).encode(),
        compact(realistic),
        compact(manifest),
        b'{"a":1,"b":0,"a":2,"\\u0061":3}',
        b'[1e2,-0,-0.0,0e0,1e19,9223372036854775808,18446744073709551615,1e-5,0.001]',
        b'[5e-324,2.5e-324,1e-400,0e-400,1.7976931348623157e308,.5,1.]',
        '{"\U0001F600":1,"\uff01":2,"\\ud83d\\ude00":3,"\\uff01":4}'.encode(),
        '["\ufeffx","\ufeff"]'.encode(),
        b'["\\ufeffx","\\ud800","\\q","\\u0001"]',
        b"\xef\xbb\xbf" + compact(envelope()),
    ]


def package(captures, fmt="tavolin.local-products", method=zipfile.ZIP_DEFLATED, manifest_first=False):
    records = []
    entries = []
    for capture_id, goods_id in captures:
        name = "products/%s_%s.json" % (goods_id, capture_id)
        records.append({"capture_id": capture_id, "captured_at": 1700000000000, "file": name,
                        "goods_id": goods_id, "platform": "pinduoduo", "run_id": RUN_ID,
                        "title": "商品"})
        entries.append((name, compact(product(goods_id))))
    manifest = ("manifest.json", compact({"format": fmt, "records": records, "version": 1}))
    entries = [manifest] + entries if manifest_first else entries + [manifest]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return out.getvalue()


def package_seeds():
    one = [(CAPTURE_ID, "123456")]
    two = one + [(OTHER_ID, "654321")]
    return [
        package(one),
        package(two),
        package(two, method=zipfile.ZIP_STORED),
        package(one, fmt="vesko.local-products"),
        package(two, manifest_first=True),
        package([]),
        b"PK\x05\x06" + b"\x00" * 18,
    ]


SCHEMA = ("CREATE TABLE captures (capture_id TEXT PRIMARY KEY,run_id TEXT NOT NULL,"
          "goods_id TEXT NOT NULL,title TEXT NOT NULL,captured_at INTEGER NOT NULL,"
          "received_at INTEGER NOT NULL,source TEXT NOT NULL,sha256 BLOB NOT NULL,"
          "product BLOB NOT NULL%s)")
INDEX = ("CREATE INDEX capture_platform_goods_time ON "
         "captures(platform,goods_id,captured_at DESC,capture_id DESC)")


def database(version, platform=True, table=True, wal=False, damaged=False):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "products.sqlite3")
        connection = sqlite3.connect(path)
        if wal:
            connection.execute("PRAGMA journal_mode=WAL")
        if table:
            connection.execute(SCHEMA % (",platform TEXT NOT NULL DEFAULT 'pinduoduo'" if platform else ""))
            if platform:
                connection.execute(INDEX)
            for capture_id, goods_id in [(CAPTURE_ID, "123456"), (OTHER_ID, "654321")]:
                data = compact(product(goods_id))
                digest = hashlib.sha256(data).hexdigest().encode()
                if damaged:
                    data = data.replace(b"990", b"991")
                connection.execute(
                    "INSERT INTO captures(capture_id,run_id,goods_id,title,captured_at,received_at,"
                    "source,sha256,product) VALUES(?,?,?,?,?,?,?,?,?)",
                    (capture_id, RUN_ID, goods_id, "商品", 1700000000000, 1700000000001, "手机同步",
                     digest, data))
        connection.execute("PRAGMA user_version=%d" % version)
        connection.commit()
        if wal:
            connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        connection.close()
        with open(path, "rb") as file:
            return file.read()


def database_seeds():
    return [
        database(2),
        database(2, wal=True),
        database(1, platform=False),
        database(0, platform=False),
        database(3),
        database(2, platform=False),
        database(2, table=False),
        database(2, damaged=True),
        b"",
        b"SQLite format 3\x00",
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    for name, seeds in [("request", request_seeds()), ("envelope", envelope_seeds()),
                        ("canonical", canonical_seeds()), ("package", package_seeds()),
                        ("database", database_seeds())]:
        folder = os.path.join(out, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for index, data in enumerate(seeds):
            with open(os.path.join(folder, "seed-%02d" % index), "wb") as file:
                file.write(data)


if __name__ == "__main__":
    main()
