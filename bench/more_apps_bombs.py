#!/usr/bin/env python3
"""Runs the ad showcase's more-apps list against a loopback ad server whose list has one web row,
its "html" snippet naming images on another loopback host (127.0.0.2), each a gzip body that
swells to --mebibytes on arrival, and reports the peak memory of the showcase's processes (itself
and WebKit's), how many times the bomb host was asked and by whom, the showcase's exit status and
its lines.

  bench/more_apps_bombs.py --showcase build/rel/tools/ad_showcase/ad_showcase [--images N]
                           [--mebibytes N | --pixels N [--format F]] [--hold S] [--seconds N]

--pixels N serves instead a picture claiming N x N pixels, N * N * 4 bytes once decoded: a PNG of
grey pixels, small as it comes (its rows are all zeros), or with --format (jpeg, gif, webp, bmp,
ico, avif) one of that format as small as its header.

The list stays on screen at least --hold seconds (the server answers its show request that late),
so that the row's snippet has the time to load what it names. The showcase runs headless on a
display of its own (scripts/xvfb-exec), with --kinds more-apps --no-click. Everything runs on this
machine's loopback addresses and stops by itself (--seconds bounds the run).
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_page_bombs import Quiet, gzip_zeros, pixel_bomb, report_peaks, run_showcase, serve  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--showcase", required=True)
    p.add_argument("--images", type=int, default=1)
    p.add_argument("--mebibytes", type=int, default=1024)
    p.add_argument("--pixels", type=int, default=0)
    p.add_argument("--format", choices=["png", "jpeg", "gif", "webp", "bmp", "ico", "avif"], default="png")
    p.add_argument("--hold", type=float, default=20)
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args()

    bomb = pixel_bomb(a.format, a.pixels)[1] if a.pixels else gzip_zeros(a.mebibytes)
    kind = {"jpeg": "image/jpeg", "gif": "image/gif", "webp": "image/webp", "bmp": "image/bmp",
            "ico": "image/x-icon", "avif": "image/avif"}.get(a.format, "image/png") if a.pixels else "image/png"
    encoding = [] if a.pixels else [("Content-Encoding", "gzip")]
    asked = {"bomb": 0, "by the web engine": 0}
    lock = threading.Lock()

    class BombHandler(Quiet):
        def do_GET(self):
            with lock:
                asked["bomb"] += 1
                asked["by the web engine"] += "AppleWebKit" in (self.headers.get("User-Agent") or "")
            self.reply(200, bomb, [("Content-Type", kind)] + encoding)

    bombs = serve("127.0.0.2", BombHandler)
    bomb_base = "http://127.0.0.2:%d" % bombs.server_address[1]
    images = "".join('<img src="%s/big%d.png" width="10" height="10">' % (bomb_base, i) for i in range(a.images))
    snippet = ("<body style='margin:0'>%s<a href='roriziviva://click' style='position:absolute;left:0;top:0;"
               "width:100%%;height:100%%'>Play</a></body>" % images)
    cells = [{"type": "webview", "more_type": "webview", "name": "Bomb row", "cgn": "cgn-bomb", "ad_id": "more-bomb",
              "link": "https://store.example/bomb", "assets": {}, "html": snippet}]

    class ApiHandler(Quiet):
        def do_GET(self):
            if a.verbose:
                print("server: GET %s" % self.path, file=sys.stderr)
            self.reply(404, b"", [])

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            path = self.path.split("?")[0]
            if a.verbose:
                print("server: POST %s" % path, file=sys.stderr)
            answer = {"status": 200, "message": "ok"}
            if path == "/api/config":
                answer["response"] = {"webview": {"enabled": True}}
            elif path.endswith("/prefetch"):
                answer["cache_assets"] = {"templates": [], "images": []}
            elif path.endswith("/more/get"):
                answer.update({"type": "native", "assets": {"header-text": "More Games"}, "cells": cells})
            elif path.endswith("/more/show"):
                time.sleep(a.hold)  # the list stays while the row's snippet loads
            self.reply(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])

    api = serve("127.0.0.1", ApiHandler)
    endpoint = "http://127.0.0.1:%d" % api.server_address[1]
    run, out, peak, elapsed, each = run_showcase(a.showcase, "more-apps", endpoint, a.seconds, a.verbose)
    print(out, end="")
    what = ("%s of %d x %d pixels (%d bytes as sent)" % (a.format, a.pixels, a.pixels, len(bomb)) if a.pixels else
            "%d MiB" % a.mebibytes)
    print("images: %d of %s each, bomb host asked %d times (%d by the web engine itself)" %
          (a.images, what, asked["bomb"], asked["by the web engine"]))
    report_peaks(peak, each, run, elapsed)
    bombs.shutdown()
    api.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
