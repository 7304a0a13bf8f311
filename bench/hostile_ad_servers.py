#!/usr/bin/env python3
"""The ad client against hostile servers: large files on many hosts, on every road that fetches.

Serves the ad API on 127.0.0.1 and each file from a host of its own (127.0.0.2, .3, ...), starts
the headless game (or the showcase, for icons) against it with a fresh data folder, samples the
program's resident memory and the size of its data folder (caches and temporary downloads) every
50 ms, sends SIGTERM after --run seconds and reports:
  peak memory (VmHWM), data folder peak, bytes the program wrote (/proc/PID/io), requests per file
  in each start, and the time from SIGTERM to the exit.
With --starts N the game is started N times on the same data folder (the cache it kept counts).

Roads (one a run):
  listing (default)  the prefetch listing names --files files
      bench/hostile_ad_servers.py --game build/rel/app/pingpong --files 30 --hosts 30 \
          --mebibytes 1024 --encoding gzip
  --answer-files N   the listing names none; the interstitial answer (a web template ad) names N
                     files of its own, with the same body, once a template file and once each as
                     media of the ad (every answer the game asks for names the same files)
      bench/hostile_ad_servers.py --game build/rel/app/pingpong --answer-files 8 --hosts 8 \
          --mebibytes 1024 --encoding gzip
  --trickles N       the listing names N files of --trickle-mebibytes, each on a host of its own
                     sent at --trickle-rate bytes a second (their length announced, or with
                     --trickle-unannounced sent chunked), then --files files of --mebibytes (plain,
                     their length announced): how long after the listing each of the others is
                     asked for (--trickle is --trickles 1)
      bench/hostile_ad_servers.py --game build/rel/app/pingpong --trickles 4 --trickle-unannounced \
          --trickle-rate 1100 --files 1 --mebibytes 2 --run 120
  --silent N         the listing names N files, each on a host that takes the connection and never
                     answers (with --silent-tls their addresses are https: the connection is never
                     set up), then --files files: when the start's first interstitial request went,
                     and when each of the others was asked for
      bench/hostile_ad_servers.py --game build/rel/app/pingpong --silent 100 --files 1 \
          --mebibytes 1 --run 60
  --icons N          the more-apps list of the showcase (--showcase, run under xvfb-run) names N
                     rows, each with an icon of --icon-side pixels square as large on the wire as
                     it decodes (its rows stored, not compressed): the image folder's peak
      xvfb-run -a bench/hostile_ad_servers.py --showcase build/rel/tools/ad_showcase/ad_showcase \
          --icons 70 --icon-side 2000
                     with --icon-delay S each icon is answered S seconds late (below 0: never):
                     how long after the show request the list was shown, and its close
      xvfb-run -a bench/hostile_ad_servers.py --showcase build/rel/tools/ad_showcase/ad_showcase \
          --icons 12 --icon-side 120 --icon-delay 29 --run 150
Encodings: gzip and deflate (zeros compressed about a thousandfold), zstd (needs the zstd
program), identity (a plain body of the pattern, with its length announced).
"""
import argparse
import hashlib
import http.server
import json
import struct
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def compressed_zeros(mebibytes, encoding):
    chunk = bytes(1 << 20)
    if encoding == "zstd":
        out = subprocess.run(["zstd", "-q", "-19", "-c", "--size-hint=%d" % (mebibytes << 20)],
                             input=chunk * mebibytes, stdout=subprocess.PIPE, check=True)
        return out.stdout
    wbits = 31 if encoding == "gzip" else 15
    z = zlib.compressobj(9, zlib.DEFLATED, wbits)
    parts = [z.compress(chunk) for _ in range(mebibytes)]
    parts.append(z.flush())
    return b"".join(parts)


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-body is what these runs are about


def serve(host, handler):
    server = Server((host, 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def serve_silent(host):
    """A host that takes every connection and never reads or answers a byte."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(128)
    held = []

    def take():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=take, daemon=True).start()
    return listener, held


def stored_png_parts(side):
    """The chunks of an RGBA PNG of side x side pixels of noise whose rows are stored, not
    compressed: (before the label, the IDAT and IEND). Each icon adds a label of its own."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    noise = os.urandom(4 * side * side)
    raw = b"".join(b"\0" + noise[y * 4 * side:(y + 1) * 4 * side] for y in range(side))
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
    return head, chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""), chunk


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--game")
    p.add_argument("--showcase", help="the ad showcase, for --icons")
    p.add_argument("--answer-files", type=int, default=0)
    p.add_argument("--trickle", action="store_true", help="--trickles 1")
    p.add_argument("--trickles", type=int, default=0)
    p.add_argument("--trickle-unannounced", action="store_true")
    p.add_argument("--silent", type=int, default=0)
    p.add_argument("--silent-tls", action="store_true")
    p.add_argument("--icon-delay", type=float, default=0, help="seconds; below 0: never answered")
    p.add_argument("--trickle-mebibytes", type=float, default=10)
    p.add_argument("--trickle-rate", type=int, default=1500, help="bytes a second")
    p.add_argument("--icons", type=int, default=0)
    p.add_argument("--icon-side", type=int, default=2000)
    p.add_argument("--screenshot", help="with --icons: the showcase's screenshots go to this folder")
    p.add_argument("--files", type=int, default=30)
    p.add_argument("--hosts", type=int, default=30)
    p.add_argument("--mebibytes", type=int, default=1024)
    p.add_argument("--encoding", default="gzip", choices=["gzip", "deflate", "zstd", "identity"])
    p.add_argument("--budget", type=int, default=50000000, help="cacheMaxBytes the server configures")
    p.add_argument("--run", type=float, default=20, help="seconds before SIGTERM")
    p.add_argument("--starts", type=int, default=1)
    a = p.parse_args()
    if a.icons and not a.showcase:
        p.error("--icons needs --showcase")
    if not a.icons and not a.game:
        p.error("--game is needed")
    if a.answer_files:
        a.files = a.answer_files
    if a.trickle and not a.trickles:
        a.trickles = 1
    a.trickle = a.trickles > 0

    if a.encoding == "identity" or a.trickle:
        body = bytes(i % 251 for i in range(251)) * ((a.mebibytes << 20) // 251 + 1)
        body = body[: a.mebibytes << 20]
        file_headers = [("Content-Type", "application/octet-stream")]
    else:
        body = compressed_zeros(a.mebibytes, a.encoding)
        file_headers = [("Content-Type", "application/octet-stream"), ("Content-Encoding", a.encoding)]
    counts = {}
    first_at = {}  # API path: seconds after the program started that it was first asked
    started_at = [None]
    api_counts = {"requests": 0, "with User-Agent": 0, "installs with user_agent": 0, "answers": 0,
                  "with user_agent": 0}
    without_agent = {}  # path -> ad requests whose body carried no user_agent
    asked = {}  # path: seconds after the listing's answer it was first asked for
    listed_at = [None]
    lock = threading.Lock()
    png_head = png_tail = png_chunk = None
    if a.icons:
        png_head, png_tail, png_chunk = stored_png_parts(a.icon_side)
    trickle_bytes = int(a.trickle_mebibytes * (1 << 20))

    class FileHandler(Quiet):
        def do_GET(self):
            with lock:
                counts[self.path] = counts.get(self.path, 0) + 1
                if listed_at[0] is not None and self.path not in asked:
                    asked[self.path] = time.monotonic() - listed_at[0]
            if a.icons:
                if a.icon_delay < 0:
                    time.sleep(3600)  # never answered while the run lasts
                    return
                time.sleep(a.icon_delay)
                label = png_chunk(b"tEXt", b"Comment\0" + self.path.encode())
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(png_head) + len(label) + len(png_tail)))
                self.end_headers()
                try:
                    self.wfile.write(png_head + label)
                    self.wfile.write(png_tail)
                except (BrokenPipeError, ConnectionResetError):
                    pass
            elif self.path == "/page.html":
                self.reply(200, b"<html><body><p>an ad</p></body></html>", [("Content-Type", "text/html")])
            elif a.trickle and self.path.startswith("/trickle"):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if a.trickle_unannounced:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(trickle_bytes))
                self.end_headers()
                sent = 0
                try:
                    while sent < trickle_bytes:
                        n = min(a.trickle_rate, trickle_bytes - sent)
                        piece = body[:n]
                        if a.trickle_unannounced:
                            piece = b"%x\r\n" % n + piece + b"\r\n"
                        self.wfile.write(piece)
                        self.wfile.flush()
                        sent += n
                        time.sleep(1)
                    if a.trickle_unannounced:
                        self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass
            else:
                self.reply(200, body, file_headers)

    hosts = []
    # Each trickle has a host of its own, after the files' hosts.
    for i in range(max(a.hosts, a.icons and 1, a.files + a.trickles if a.trickles else 0)):
        hosts.append(serve("127.0.0.%d" % (2 + i), FileHandler))
    # The silent hosts have addresses of their own, apart from the others' (127.0.0.x).
    silent = [serve_silent("127.0.%d.%d" % (1 + i // 250, 1 + i % 250)) for i in range(a.silent)]

    def file_url(i, name):
        s = hosts[i % len(hosts)]
        return "http://%s:%d/%s" % (s.server_address[0], s.server_address[1], name)

    files = [{"name": "f%d.bin" % i, "value": file_url(i, "f%d.bin" % i)} for i in range(a.files)]
    listing = [] if a.answer_files or a.icons else files
    if a.trickle:
        listing = [{"name": "trickle%d.bin" % i, "value": file_url(a.files + i, "trickle%d.bin" % i)}
                   for i in range(a.trickles)] + files
    if silent:
        scheme = "https" if a.silent_tls else "http"
        listing = [{"name": "silent%d.bin" % i,
                    "value": "%s://%s:%d/silent%d.bin" % ((scheme,) + l.getsockname() + (i,))}
                   for i, (l, _) in enumerate(silent)] + listing
    # The answer's files: a template file and the ad's media, the same names every time.
    elements = [{"type": "html", "name": "page.html", "value": file_url(0, "page.html")}]
    for f in files if a.answer_files else []:
        elements.append(dict(f, type="templates" if f["name"] == "f0.bin" else "media"))
    def icon_checksum(i):
        digest = hashlib.sha1(png_head)
        digest.update(png_chunk(b"tEXt", b"Comment\0" + ("/icon%d.png" % i).encode()))
        digest.update(png_tail)
        return digest.hexdigest()

    cells = [{"type": "regular", "more_type": "regular", "name": "App %d" % i, "cgn": "cgn-%d" % i,
              "ad_id": "more-%d" % i, "link": "https://store.example/app-%d" % i,
              "assets": {"icon": {"url": file_url(i, "icon%d.png" % i), "checksum": icon_checksum(i)}}}
             for i in range(a.icons)]

    class ApiHandler(Quiet):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            sent = self.rfile.read(length)
            path = self.path.split("?")[0]
            with lock:
                if started_at[0] is not None and path not in first_at:
                    first_at[path] = time.monotonic() - started_at[0]
                api_counts["requests"] += 1
                api_counts["with User-Agent"] += "User-Agent" in self.headers
                try:
                    body = json.loads(sent)
                    device = body.get("device")
                    agent = bool(body.get("user_agent") or (isinstance(device, dict) and device.get("user_agent")))
                except (ValueError, AttributeError):
                    agent = False
                api_counts["with user_agent"] += agent
                if not agent:
                    without_agent[path] = without_agent.get(path, 0) + 1
                if path == "/api/install":
                    api_counts["installs with user_agent"] += agent
            answer = {"status": 200, "message": "ok"}
            if path == "/api/config":
                answer["response"] = {"webview": {"enabled": True, "version": "v2",
                                                  "cacheMaxBytes": a.budget}}
            elif path.endswith("/prefetch"):
                answer["cache_assets"] = {"templates": [], "media": listing, "videos": []}
                with lock:
                    listed_at[0] = time.monotonic()
            elif path.endswith("/interstitial/get") and a.answer_files:
                with lock:
                    api_counts["answers"] += 1
                answer.update({"ad_id": "ad-%d" % api_counts["answers"], "media-type": "html",
                               "to": "app-1", "link": "https://store.example/app-1", "cgn": "cgn-1",
                               "creative": "creative-1", "prefetch_required": 0,
                               "webview": {"template": "t1", "events": {}, "elements": elements}})
            elif path.endswith("/more/get"):
                answer.update({"type": "native", "assets": {"header-text": "More Games"}, "cells": cells})
            elif path.endswith("/interstitial/get") or path.endswith("/reward/get"):
                answer = {"status": 204, "message": "no ad"}
            self.reply(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])

    api = serve("127.0.0.1", ApiHandler)
    endpoint = "http://127.0.0.1:%d" % api.server_address[1]
    home = tempfile.mkdtemp(prefix="hostile-ads-")
    try:
        for start in range(a.starts):
            with lock:
                asked.clear()
                first_at.clear()
                listed_at[0] = None
            run_once(a, endpoint, home, counts, start, started_at)
            others = [asked.get("/" + f["name"]) for f in files]
            if a.trickle:
                print("  after the listing, the trickles asked at %s s, the others at %s s" %
                      (", ".join(fmt(asked.get("/trickle%d.bin" % i)) for i in range(a.trickles)),
                       ", ".join(fmt(t) for t in others)))
            if not a.icons:
                listed = next((t for p, t in first_at.items() if p.endswith("/prefetch")), None)
                asked_ad = next((t for p, t in first_at.items() if p.endswith("/interstitial/get")), None)
                print("  the listing asked %s s after the start, the first interstitial request %s s after the "
                      "start%s" % (fmt(listed), fmt(asked_ad),
                                   "" if listed is None or asked_ad is None else
                                   " (%.2f s after the listing)" % (asked_ad - listed)))
            if silent:
                print("  %d silent hosts (%s) listed first: the other files asked %s s after the listing; "
                      "connections the silent hosts took: %d" %
                      (a.silent, "https" if a.silent_tls else "http", ", ".join(fmt(t) for t in others) or "(none)",
                       sum(len(h) for _, h in silent)))
        print("ad requests: %d, with a User-Agent header: %d, installs with a user_agent: %d, "
              "ad answers naming files: %d" %
              (api_counts["requests"], api_counts["with User-Agent"], api_counts["installs with user_agent"],
               api_counts["answers"]))
        print("ad requests with a user_agent in their body: %d of %d%s" %
              (api_counts["with user_agent"], api_counts["requests"],
               "; without: " + ", ".join("%s %d" % kv for kv in sorted(without_agent.items())) if without_agent
               else ""))
    finally:
        shutil.rmtree(home, ignore_errors=True)
        for s in hosts + [api]:
            s.shutdown()
        for listener, held in silent:
            listener.close()
            for conn in held:
                conn.close()


def fmt(seconds):
    return "never" if seconds is None else "%.2f" % seconds


def folder_bytes(path, name=None):
    """Bytes on disk under path; with name, only under folders of that name."""
    total = 0
    for root, _, files in os.walk(path):
        if name and name not in root.split(os.sep):
            continue
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return total


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def written(pid):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_once(a, endpoint, home, counts, start, started_at):
    counts.clear()
    env = dict(os.environ, PINGPONG_HOME=home, ALSOFT_DRIVERS="null", MESA_SHADER_CACHE_DISABLE="true")
    # Its log goes to a file: a pipe read only at the end could fill and stop the game.
    log = tempfile.TemporaryFile()
    if a.icons:
        command = [a.showcase, "--headless", "--kinds", "more-apps", "--no-click", "--home", home,
                   "rz_endpoint", endpoint, "--app-id", "0" * 24, "--app-signature", "0" * 40]
        if a.screenshot:
            command[1:1] = ["--screenshot", a.screenshot]
    else:
        command = [a.game, "--headless", "--seconds", "100000", "rz_endpoint", endpoint]
    started_at[0] = time.monotonic()
    game = subprocess.Popen(command, env=env, stdout=subprocess.PIPE if a.icons else subprocess.DEVNULL,
                            stderr=log)
    lines = []  # the showcase's lines, with the seconds after its start each came

    def read_lines():
        for raw in game.stdout:
            lines.append((time.monotonic() - started_at[0], raw.decode(errors="replace").rstrip("\n")))

    reader = threading.Thread(target=read_lines, daemon=True) if a.icons else None
    if reader:
        reader.start()
    folder_peak = rss_peak = images_peak = 0
    wrote = 0
    end = time.monotonic() + a.run
    while time.monotonic() < end and game.poll() is None:
        folder_peak = max(folder_peak, folder_bytes(home))
        images_peak = max(images_peak, folder_bytes(home, "RorizivivaCachedAssets"))
        rss_peak = max(rss_peak, status_kb(game.pid, "VmHWM"))
        wrote = max(wrote, written(game.pid))
        time.sleep(0.05)
    if game.poll() is not None and not a.icons:
        log.seek(0)
        print("the game ended early, status %s: %s" % (game.returncode, log.read()[-2000:]))
        return
    rss_peak = max(rss_peak, status_kb(game.pid, "VmHWM"))
    wrote = max(wrote, written(game.pid))
    sent = time.monotonic()
    if game.poll() is None:
        game.send_signal(signal.SIGTERM)
    while game.poll() is None:
        folder_peak = max(folder_peak, folder_bytes(home))
        if time.monotonic() - sent > 60:
            game.kill()
            break
        time.sleep(0.01)
    exit_time = time.monotonic() - sent
    log.seek(0)
    err = log.read().decode(errors="replace")
    fetched = sorted(counts.values())
    if a.icons:
        print("start %d: %d icons of %d x %d pixels (%.1f MB each) in the more-apps list" %
              (start + 1, a.icons, a.icon_side, a.icon_side,
               a.icon_side * (1 + 4 * a.icon_side) / 1e6))
    else:
        print("start %d: %s%d files x %d MiB %s on %d hosts, budget %d MB" %
              (start + 1, "the ad answer's " if a.answer_files else "trickle first, then " if a.trickle else "",
               a.files, a.mebibytes, "identity" if a.trickle else a.encoding, a.hosts, a.budget // 1000000))
    print("  peak memory %.0f MB, data folder peak %.0f MB (image folder %.1f MB), written %.1f MB" %
          (rss_peak / 1024, folder_peak / 1e6, images_peak / 1e6, wrote / 1e6))
    print("  files asked %d times (%d files, at most %d times each), SIGTERM to exit %.2f s, status %s" %
          (sum(fetched), len(fetched), fetched[-1] if fetched else 0, exit_time, game.returncode))
    print("  data folder after: %.0f MB (image folder %.1f MB)" %
          (folder_bytes(home) / 1e6, folder_bytes(home, "RorizivivaCachedAssets") / 1e6))
    if a.icons:
        if reader:
            reader.join(5)
        said = [(t, l) for t, l in lines if l.startswith(("more-apps", "start", "error"))]
        print("  showcase: " + " | ".join("%.1f s %s" % (t, l) for t, l in said[-6:]))
        cached = next((t for t, l in said if l.startswith("more-apps: cached")), None)
        shown = next((t for t, l in said if l.startswith("more-apps: shown")), None)
        closed = next((t for t, l in said if l.startswith("more-apps: closed")), None)
        if cached is not None:
            print("  the list shown %s s after its show request, closed %s" %
                  (fmt(shown - cached) if shown is not None else "never",
                   "at %.1f s" % closed if closed is not None else "never"))
        if os.environ.get("BENCH_LOG"):
            log.seek(0)
            print(log.read().decode(errors="replace")[-int(os.environ["BENCH_LOG"]):])
    if game.returncode not in (0, -signal.SIGTERM) and err:
        print("  stderr: " + err[-1000:])


if __name__ == "__main__":
    sys.exit(main())
