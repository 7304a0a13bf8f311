#!/usr/bin/env python3
"""Runs the ad showcase against a loopback ad server whose web template page names images on
another loopback host (127.0.0.2), each a gzip body that swells to --mebibytes on arrival, and
reports the peak memory of the showcase's processes (itself and WebKit's, and the largest single
one), how many times the bomb host was asked, the showcase's exit status and its lines.

  bench/web_page_bombs.py --showcase build/rel/tools/ad_showcase/ad_showcase [--images N]
                          [--mebibytes N] [--picture FORMAT [--pixels N]] [--seconds N]

--picture FORMAT (png, jpeg, gif, webp, bmp, ico, avif) makes the page's own picture, one of the
template's files (which the client fetches into the ad's folder), a pixel bomb of that format
claiming --pixels x --pixels (default 20000): a whole PNG of zeros, the others as small as their
headers.

The showcase runs headless on a display of its own (scripts/xvfb-exec), with --kinds
interstitial --no-click. Everything runs on this machine's loopback addresses and stops by
itself (--seconds bounds the run).
"""
import argparse
import http.server
import json
import os
import socketserver
import struct
import subprocess
import sys
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def gzip_zeros(mebibytes):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    parts = [z.compress(chunk) for _ in range(mebibytes)]
    parts.append(z.flush())
    return b"".join(parts)


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        try:
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(host, handler):
    server = Server((host, 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def le16(v):
    return struct.pack("<H", v)


def pixel_bomb(kind, side):
    """A picture of `kind` claiming side x side pixels: (file name, bytes)."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    def png_header(w, h):
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))

    def box(tag, body):
        return struct.pack(">I", len(body) + 8) + tag + body

    if kind == "png":
        z = zlib.compressobj(9)
        row = bytes(side + 1)
        parts = [z.compress(row * min(1024, side - i)) for i in range(0, side, 1024)]
        parts.append(z.flush())
        return "bomb.png", (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) +
                            chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))
    if kind == "jpeg":
        side = min(side, 65535)
        return "bomb.jpg", (b"\xff\xd8\xff\xc0\x00\x11\x08" + struct.pack(">HH", side, side) +
                            b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xd9")
    if kind == "gif":
        side = min(side, 65535)
        return "bomb.gif", (b"GIF89a" + le16(side) + le16(side) + b"\x00\x00\x00\x2c" + le16(0) * 2 +
                            le16(side) + le16(side) + b"\x00\x02\x02\x44\x01\x00\x3b")
    if kind == "webp":
        side = min(side, 16384)
        bits = (side - 1) | (side - 1) << 14
        body = b"\x2f" + struct.pack("<I", bits) + bytes(5)
        chunks = b"VP8L" + struct.pack("<I", len(body)) + body
        return "bomb.webp", b"RIFF" + struct.pack("<I", len(chunks) + 4) + b"WEBP" + chunks
    if kind == "bmp":
        return "bomb.bmp", (b"BM" + struct.pack("<IIII", 54, 0, 54, 40) + struct.pack("<iiHH", side, side, 1, 32) +
                            bytes(24))
    if kind == "ico":
        image = png_header(side, side)
        return "bomb.ico", (struct.pack("<HHH", 0, 1, 1) + b"\x10\x10\x00\x00" +
                            struct.pack("<HHII", 1, 32, len(image), 22) + image)
    if kind == "avif":
        ispe = box(b"ispe", bytes(4) + struct.pack(">II", side, side))
        return "bomb.avif", (box(b"ftyp", b"avif" + bytes(4) + b"mif1avif") +
                             box(b"meta", bytes(4) + box(b"hdlr", bytes(24)) + box(b"iprp", box(b"ipco", ispe))))
    raise SystemExit("no such picture format: %s" % kind)


def tree_rss_kib(root_pid, largest=None):
    """Resident memory of a process and all its descendants, in KiB; `largest`, a dict, keeps the
    peak of each process by name."""
    children = {}
    rss = {}
    names = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            with open("/proc/%s/status" % name) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss[int(name)] = int(line.split()[1])
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            children.setdefault(ppid, []).append(int(name))
            names[int(name)] = comm
        except (OSError, ValueError):
            continue
    total, todo = 0, [root_pid]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        if largest is not None and pid in rss:
            key = "%s %d" % (names.get(pid, "?"), pid)
            largest[key] = max(largest.get(key, 0), rss[pid])
        todo.extend(children.get(pid, []))
    return total


def run_showcase(showcase, kinds, endpoint, seconds, verbose):
    """Runs the showcase headless against `endpoint`, sampling its processes' memory: returns the
    ended process, what it printed, its peak (KiB), how long it ran and each process's peak (KiB,
    by name and pid)."""
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.setdefault("ALSOFT_DRIVERS", "null")
    command = [os.path.join(ROOT, "scripts", "xvfb-exec"), showcase, "--headless", "--kinds", kinds,
               "--no-click", "rz_endpoint", endpoint, "--app-id", "5c0ffee0ba11fa11ba11d00d", "--app-signature",
               "0d15ea5e0b5e55edcafe0ba11c0de5ca1ab1e000"]
    started = time.monotonic()
    # Its warnings only with --verbose: WebKit and the libraries under it say a good deal.
    run = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=None if verbose else subprocess.DEVNULL,
                           text=True)
    peak = 0
    each = {}
    out = []
    reader = threading.Thread(target=lambda: out.extend(run.stdout), daemon=True)
    reader.start()
    while run.poll() is None:
        peak = max(peak, tree_rss_kib(run.pid, each))
        if time.monotonic() - started > seconds:
            run.terminate()
        time.sleep(0.1)
    reader.join(5)
    return run, "".join(out), peak, time.monotonic() - started, each


def report_peaks(peak, each, run, elapsed):
    print("peak memory of the showcase's processes: %.0f MB, status %d, %.1f s" %
          (peak * 1024 / 1e6, run.returncode, elapsed))
    for key, kib in sorted(each.items(), key=lambda item: -item[1])[:4]:
        print("  peak of %s: %.0f MB" % (key, kib * 1024 / 1e6))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--showcase", required=True)
    p.add_argument("--images", type=int, default=1)
    p.add_argument("--mebibytes", type=int, default=1024)
    p.add_argument("--picture", choices=["png", "jpeg", "gif", "webp", "bmp", "ico", "avif"])
    p.add_argument("--pixels", type=int, default=20000)
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args()
    if a.picture:
        a.images = 0
    own = pixel_bomb(a.picture, a.pixels) if a.picture else None

    bomb = gzip_zeros(a.mebibytes if a.images else 1)
    asked = {"bomb": 0}
    lock = threading.Lock()

    class BombHandler(Quiet):
        def do_GET(self):
            with lock:
                asked["bomb"] += 1
            self.reply(200, bomb, [("Content-Type", "image/png"), ("Content-Encoding", "gzip")])

    bombs = serve("127.0.0.2", BombHandler)
    bomb_base = "http://127.0.0.2:%d" % bombs.server_address[1]
    images = "".join('<img src="%s/big%d.png" width="10" height="10">' % (bomb_base, i) for i in range(a.images))
    if own:
        images += '<img src="images/%s" width="10" height="10">' % own[0]
    page = ("<!doctype html><html><body style='margin:0;background:#1060d0'>%s"
            "<a id='close' href='rzsdk://eventhandler/eventtype/close' style='position:absolute;right:0;top:0;"
            "width:80px;height:80px;background:#fff'>x</a><script>"
            "addEventListener('load',function(){location.href='rzsdk://eventhandler/eventtype/show';});"
            "</script></body></html>" % images).encode()

    class ApiHandler(Quiet):
        def do_GET(self):
            if self.path.startswith("/tpl/"):
                self.reply(200, page, [("Content-Type", "text/html")])
            elif own and self.path == "/files/" + own[0]:
                self.reply(200, own[1], [("Content-Type", "application/octet-stream")])
            else:
                self.reply(404, b"", [])

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            path = self.path.split("?")[0]
            base = "http://127.0.0.1:%d" % self.server.server_address[1]
            elements = [{"type": "html", "name": "bomb.html", "value": base + "/tpl/bomb.html"}]
            if own:
                elements.append({"type": "images", "name": own[0], "value": base + "/files/" + own[0]})
            answer = {"status": 200, "message": "ok"}
            if path == "/api/config":
                answer["response"] = {"webview": {"enabled": True}}
            elif path.endswith("/prefetch"):
                answer["cache_assets"] = {"templates": [{"template": "bomb-card", "elements": elements}],
                                          "images": []}
            elif path.endswith("/interstitial/get") or path.endswith("/reward/get"):
                answer.update({"ad_id": "bomb-ad", "media-type": "html", "link": base + "/store",
                               "to": "app-bomb", "cgn": "cgn-bomb", "creative": "creative-bomb",
                               "prefetch_required": 0,
                               "webview": {"template": "bomb-card", "events": {}, "elements": elements}})
            self.reply(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])

    api = serve("127.0.0.1", ApiHandler)
    endpoint = "http://127.0.0.1:%d" % api.server_address[1]
    run, out, peak, elapsed, each = run_showcase(a.showcase, "interstitial", endpoint, a.seconds, a.verbose)
    print(out, end="")
    if own:
        print("the page's own picture: %s, %d x %d pixels claimed, %d bytes" %
              (own[0], a.pixels, a.pixels, len(own[1])))
    else:
        print("images: %d of %d MiB each, bomb host asked %d times" % (a.images, a.mebibytes, asked["bomb"]))
    report_peaks(peak, each, run, elapsed)
    bombs.shutdown()
    api.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
