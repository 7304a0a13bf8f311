#!/usr/bin/env python3
"""The headless game against an ad server whose prefetch listing names large files on many hosts.

Serves the ad API on 127.0.0.1 and each listed file from a host of its own (127.0.0.2, .3, ...),
starts the game headless against it with a fresh data folder, samples the game's resident memory
and the size of its data folder (caches and temporary downloads) every 50 ms, sends SIGTERM after
--run seconds and reports:
  peak memory (VmHWM), data folder peak, bytes the game wrote (/proc/PID/io), requests per file,
  and the time from SIGTERM to the game's exit.
With --starts N the game is started N times on the same data folder (the cache it kept counts).

  bench/hostile_ad_servers.py --game build/rel/app/pingpong --files 30 --hosts 30 \
      --mebibytes 1024 --encoding gzip
Encodings: gzip and deflate (zeros compressed about a thousandfold), zstd (needs the zstd
program), identity (a plain body of the pattern, with its length announced).
"""
import argparse
import http.server
import json
import os
import shutil
import signal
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


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--game", required=True)
    p.add_argument("--files", type=int, default=30)
    p.add_argument("--hosts", type=int, default=30)
    p.add_argument("--mebibytes", type=int, default=1024)
    p.add_argument("--encoding", default="gzip", choices=["gzip", "deflate", "zstd", "identity"])
    p.add_argument("--budget", type=int, default=50000000, help="cacheMaxBytes the server configures")
    p.add_argument("--run", type=float, default=20, help="seconds before SIGTERM")
    p.add_argument("--starts", type=int, default=1)
    a = p.parse_args()

    if a.encoding == "identity":
        body = bytes(i % 251 for i in range(251)) * ((a.mebibytes << 20) // 251 + 1)
        body = body[: a.mebibytes << 20]
        file_headers = [("Content-Type", "application/octet-stream")]
    else:
        body = compressed_zeros(a.mebibytes, a.encoding)
        file_headers = [("Content-Type", "application/octet-stream"), ("Content-Encoding", a.encoding)]
    counts = {}
    api_counts = {"requests": 0, "with User-Agent": 0, "installs with user_agent": 0, "with user_agent": 0}
    without_agent = {}  # path -> ad requests whose body carried no user_agent
    lock = threading.Lock()

    class FileHandler(Quiet):
        def do_GET(self):
            with lock:
                counts[self.path] = counts.get(self.path, 0) + 1
            self.reply(200, body, file_headers)

    hosts = []
    for i in range(a.hosts):
        hosts.append(serve("127.0.0.%d" % (2 + i), FileHandler))
    listing = []
    for i in range(a.files):
        s = hosts[i % a.hosts]
        listing.append({"name": "f%d.bin" % i, "value": "http://%s:%d/f%d.bin" % (s.server_address[0],
                                                                                s.server_address[1], i)})

    class ApiHandler(Quiet):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            sent = self.rfile.read(length)
            path = self.path.split("?")[0]
            with lock:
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
            elif path.endswith("/interstitial/get") or path.endswith("/reward/get"):
                answer = {"status": 204, "message": "no ad"}
            self.reply(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])

    api = serve("127.0.0.1", ApiHandler)
    endpoint = "http://127.0.0.1:%d" % api.server_address[1]
    home = tempfile.mkdtemp(prefix="hostile-ads-")
    try:
        for start in range(a.starts):
            run_once(a, endpoint, home, counts, start)
        print("ad requests: %d, with a User-Agent header: %d, installs with a user_agent: %d" %
              (api_counts["requests"], api_counts["with User-Agent"], api_counts["installs with user_agent"]))
        print("ad requests with a user_agent in their body: %d of %d%s" %
              (api_counts["with user_agent"], api_counts["requests"],
               "; without: " + ", ".join("%s %d" % kv for kv in sorted(without_agent.items())) if without_agent
               else ""))
    finally:
        shutil.rmtree(home, ignore_errors=True)
        for s in hosts + [api]:
            s.shutdown()


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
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


def run_once(a, endpoint, home, counts, start):
    counts.clear()
    env = dict(os.environ, PINGPONG_HOME=home, ALSOFT_DRIVERS="null", MESA_SHADER_CACHE_DISABLE="true")
    # Its log goes to a file: a pipe read only at the end could fill and stop the game.
    log = tempfile.TemporaryFile()
    game = subprocess.Popen([a.game, "--headless", "--seconds", "100000", "rz_endpoint", endpoint],
                            env=env, stdout=subprocess.DEVNULL, stderr=log)
    folder_peak = rss_peak = 0
    wrote = 0
    end = time.monotonic() + a.run
    while time.monotonic() < end and game.poll() is None:
        folder_peak = max(folder_peak, folder_bytes(home))
        rss_peak = max(rss_peak, status_kb(game.pid, "VmHWM"))
        wrote = max(wrote, written(game.pid))
        time.sleep(0.05)
    if game.poll() is not None:
        log.seek(0)
        print("the game ended early, status %s: %s" % (game.returncode, log.read()[-2000:]))
        return
    rss_peak = max(rss_peak, status_kb(game.pid, "VmHWM"))
    wrote = max(wrote, written(game.pid))
    sent = time.monotonic()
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
    print("start %d: %d files x %d MiB %s on %d hosts, budget %d MB" %
          (start + 1, a.files, a.mebibytes, a.encoding, a.hosts, a.budget // 1000000))
    print("  peak memory %.0f MB, data folder peak %.0f MB, written %.0f MB" %
          (rss_peak / 1024, folder_peak / 1e6, wrote / 1e6))
    print("  files asked %d times (%d files, at most %d times each), SIGTERM to exit %.2f s, status %s" %
          (sum(fetched), len(fetched), fetched[-1] if fetched else 0, exit_time, game.returncode))
    print("  data folder after: %.0f MB" % (folder_bytes(home) / 1e6))
    if game.returncode not in (0, -signal.SIGTERM) and err:
        print("  stderr: " + err[-1000:])


if __name__ == "__main__":
    sys.exit(main())
