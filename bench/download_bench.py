#!/usr/bin/env python3
"""Download benchmark: dromlin's package download against `curl -s -o FILE URL` on loopback.

Starts a loopback HTTP server in this process (it stops by itself after
--server-lifetime seconds at the latest) that serves N zero bytes with a
Content-Length, sent with os.sendfile from a sparse file. Each size is then
downloaded --repeat times by bench/download_bench (progress on stderr, into a
file, the bytes checked against their SHA-1 as a package's are against its
catalog digest) and by curl, alternating, into a temporary directory on disk;
every file is deleted after its run. Reports best and median wall times, the
median CPU time (user + system), the ratio dromlin/curl, the peak RSS of each
child (through bench_measure) and the load average around each size.

Targets: dromlin's median wall time within 1.05x of curl's at 256 MiB and
1.10x at 1 GiB (1.15x at other sizes); dromlin's peak RSS under 32 MiB and not
growing with the size (largest vs smallest size). --no-digest measures the
download alone.

Three more measurements of the download with its digest checked, on the largest size:
  paced     the server sends at --rate bytes/s (100 MB/s, a fast real link):
            dromlin's median wall time within 1.02x of curl's
  loopback  at full loopback speed, against `curl -s -o FILE URL && openssl sha1 FILE`:
            dromlin's median CPU time at most curl's plus 1.15x openssl's,
            its median wall time at most 0.85x that of the two in a row
  resume    through the download cache (as --download-cache), the connection
            closed (and, separately, reset) at half the file: body bytes sent
            in all at most 1.01x the file
--only picks some of: plain (the comparison above), paced, loopback, resume.

Usage: download_bench.py [--quick] [--repeat R] [--dir DIR] [--build-dir DIR] [--only LIST] [--rate BYTES]
"""

import argparse
import hashlib
import http.server
import os
import re
import shutil
import socket
import socketserver
import statistics
import struct
import sys
import tempfile
import threading
import time

import benchlib

MIB = 1024 * 1024
WALL_TARGETS = {256 * MIB: 1.05, 1024 * MIB: 1.10}
WALL_TARGET_OTHER = 1.15
RSS_TARGET = 32 * MIB
RSS_GROWTH_LIMIT = 2 * MIB  # what counts as "not growing": allocator noise
PACED_TARGET = 1.02
LOOPBACK_CPU_SHA1_FACTOR = 1.15
LOOPBACK_WALL_TARGET = 0.85
RESUME_TARGET = 1.01
PACE_CHUNK = 256 * 1024


class ZeroServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, source_path, max_size):
        super().__init__(("127.0.0.1", 0), ZeroHandler)
        self.source_path = source_path
        self.max_size = max_size
        self.sent = {}  # path -> body bytes sent, all requests together
        self.lock = threading.Lock()


class ZeroHandler(http.server.BaseHTTPRequestHandler):
    """/N: N zero bytes. /paced/RATE/N: sent at RATE bytes/s. /close/N and /reset/N:
    the first request without a range gets half and then the connection closed or
    reset. Every path honours "Range: bytes=S-" with If-Range, as content networks do."""
    protocol_version = "HTTP/1.1"
    timeout = 60  # a client that stalls does not keep a thread forever

    def do_GET(self):
        m = re.fullmatch(r"/(?:(paced)/(\d+)/|(close|reset)/)?(\d+)", self.path)
        size = int(m.group(4)) if m else -1
        if not 0 <= size <= self.server.max_size:
            self.send_error(404)
            return
        etag = '"zeros-%d"' % size
        start = 0
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if wanted and self.headers.get("If-Range", etag) == etag and int(wanted.group(1)) < size:
            start = int(wanted.group(1))
        self.send_response(206 if start else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", etag)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Length", str(size - start))
        cut = m.group(3) if not start else None
        if cut:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        end = start + (size - start) // 2 if cut else size
        rate = int(m.group(2)) if m.group(1) else 0
        sent = self.send_zeros(start, end, rate)
        with self.server.lock:
            self.server.sent[self.path] = self.server.sent.get(self.path, 0) + sent
        if cut == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()

    def send_zeros(self, start, end, rate):
        """Sends bytes start..end of the source; at `rate` bytes/s when it is not 0. Returns the count sent."""
        sent = 0
        began = time.monotonic()
        with open(self.server.source_path, "rb") as src:
            try:
                if not rate:
                    # os.sendfile underneath, waiting on the socket's time-out between calls.
                    return self.connection.sendfile(src, start, end - start)
                while start + sent < end:
                    sent += self.connection.sendfile(src, start + sent, min(PACE_CHUNK, end - start - sent))
                    ahead = began + sent / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
            except OSError:
                pass
        return sent

    def log_message(self, *args):
        pass


def start_server(source_path, max_size, lifetime):
    server = ZeroServer(source_path, max_size)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    watchdog = threading.Timer(lifetime, server.shutdown)
    watchdog.daemon = True
    watchdog.start()
    return server, thread, watchdog


def child_env():
    env = dict(os.environ)
    for name in list(env):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            del env[name]
    env["no_proxy"] = "127.0.0.1,localhost"
    return env


def check_progress(path, size):
    """The last report must be the 100% line with its line end."""
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - 200))
        tail = f.read().decode(errors="replace")
    last = tail.rsplit("\r", 1)[-1]
    if not (last.endswith(" / %d bytes\n" % size) and last.lstrip().startswith("100.0%")):
        benchlib.die("unexpected last progress report: %r" % last)


def zeros_sha1(size):
    h = hashlib.sha1()
    block = bytes(MIB)
    for _ in range(size // MIB):
        h.update(block)
    h.update(bytes(size % MIB))
    return h.hexdigest()


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def one_run(measure_exe, tool, argv, out_path, err_path, size, env, keep=False):
    with open(err_path, "wb") as err:
        r = benchlib.run_measured(measure_exe, argv, stdout=benchlib.subprocess.DEVNULL, stderr=err, env=env)
    if r.returncode != 0:
        with open(err_path, "rb") as f:
            benchlib.die("%s exited with %d: %s" % (tool, r.returncode, f.read()[-500:]))
    got = os.path.getsize(out_path)
    if got != size:
        benchlib.die("%s wrote %d bytes, expected %d" % (tool, got, size))
    if tool == "dromlin":
        check_progress(err_path, size)
    if not keep:
        os.unlink(out_path)
    os.unlink(err_path)
    return r


def summary(runs, key):
    return benchlib.best_median([getattr(r, key) for r in runs])


def print_table(runs):
    print("  %-16s %11s %10s %14s %14s" % ("", "wall best s", "median s", "CPU median s", "peak RSS MiB"))
    for tool, rs in runs.items():
        best, median = summary(rs, "wall")
        print("  %-16s %11.3f %10.3f %14.3f %14.1f" % (tool, best, median, summary(rs, "cpu")[1],
                                                      benchlib.mib(max(r.maxrss for r in rs))))


class Bench:
    def __init__(self, args, exe, measure_exe, curl, work, port, env):
        self.args, self.exe, self.measure_exe, self.curl = args, exe, measure_exe, curl
        self.work, self.port, self.env = work, port, env
        self.out_path = os.path.join(work, "download.bin")
        self.err_path = os.path.join(work, "stderr.txt")
        self.digests = {}

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def sha1(self, size):
        if size not in self.digests:
            self.digests[size] = zeros_sha1(size)
        return self.digests[size]

    def run(self, tool, argv, size, keep=False):
        return one_run(self.measure_exe, tool, argv, self.out_path, self.err_path, size, self.env, keep)

    def dromlin(self, url, size):
        return [self.exe, url, self.out_path, self.sha1(size)]

    def curl_argv(self, url):
        return [self.curl, "-q", "-s", "-o", self.out_path, url]

    def plain(self, sizes, repeat):
        """dromlin against curl -s -o, alternating; the figures and targets of before."""
        print("\nplain: loopback downloads into %s, %d runs per tool and size, alternating" % (self.work, repeat))
        results, missed = {}, []
        for size in sizes:
            url = self.url("/%d" % size)
            argvs = {"dromlin": [self.exe, url, self.out_path] + ([] if self.args.no_digest else [self.sha1(size)]),
                     "curl": self.curl_argv(url)}
            load_before = load()
            runs = {"dromlin": [], "curl": []}
            # One unmeasured download first: it pulls the source into the page cache.
            self.run("curl", argvs["curl"], size)
            for i in range(repeat):
                for tool in (("dromlin", "curl") if i % 2 == 0 else ("curl", "dromlin")):
                    runs[tool].append(self.run(tool, argvs[tool], size))
            results[size] = runs
            print("\n%d MiB%s (load average before %s, after %s):" % (
                size // MIB, "" if self.args.no_digest else ", SHA-1 checked", load_before, load()))
            print_table(runs)
            o, c = summary(runs["dromlin"], "wall"), summary(runs["curl"], "wall")
            print("  dromlin/curl: %.2fx best wall, %.2fx median wall, %.2fx median CPU" % (
                o[0] / c[0], o[1] / c[1], summary(runs["dromlin"], "cpu")[1] / summary(runs["curl"], "cpu")[1]))
            target = WALL_TARGETS.get(size, WALL_TARGET_OTHER)
            if o[1] / c[1] > target:
                missed.append("%d MiB: median wall time %.2fx curl's > %.2fx" % (size // MIB, o[1] / c[1], target))
            rss = max(r.maxrss for r in runs["dromlin"])
            if rss >= RSS_TARGET:
                missed.append("%d MiB: peak RSS %.1f MiB >= 32 MiB" % (size // MIB, benchlib.mib(rss)))
        small, large = (max(r.maxrss for r in results[s]["dromlin"]) for s in (sizes[0], sizes[-1]))
        print("  dromlin peak RSS growth from %d MiB to %d MiB: %+.2f MiB" % (
            sizes[0] // MIB, sizes[-1] // MIB, benchlib.mib(large - small)))
        if large - small > RSS_GROWTH_LIMIT:
            missed.append("peak RSS grows with the size by %.2f MiB" % benchlib.mib(large - small))
        return missed

    def paced(self, size, repeat):
        url = self.url("/paced/%d/%d" % (self.args.rate, size))
        print("\npaced: %d MiB sent at %.0f MB/s, %d runs each, alternating (load average before %s)" % (
            size // MIB, self.args.rate / 1e6, repeat, load()))
        runs = {"dromlin": [], "curl": []}
        for i in range(repeat):
            for tool in (("dromlin", "curl") if i % 2 == 0 else ("curl", "dromlin")):
                argv = self.dromlin(url, size) if tool == "dromlin" else self.curl_argv(url)
                runs[tool].append(self.run(tool, argv, size))
        print("  (load average after %s)" % load())
        print_table(runs)
        ratio = summary(runs["dromlin"], "wall")[1] / summary(runs["curl"], "wall")[1]
        print("  dromlin/curl median wall: %.3fx (target %.2fx)" % (ratio, PACED_TARGET))
        return [] if ratio <= PACED_TARGET else ["paced: median wall %.3fx curl's > %.2fx" % (ratio, PACED_TARGET)]

    def loopback(self, size, repeat):
        url = self.url("/%d" % size)
        openssl = shutil.which("openssl") or benchlib.die("openssl not found")
        print("\nloopback: %d MiB at full speed, %d rounds; curl then openssl sha1 on its file, dromlin "
              "before or after the pair (load average before %s)" % (size // MIB, repeat, load()))
        runs = {"dromlin": [], "curl": [], "openssl sha1": []}
        self.run("curl", self.curl_argv(url), size)  # the source into the page cache
        for i in range(repeat):
            def pair():
                runs["curl"].append(self.run("curl", self.curl_argv(url), size, keep=True))
                runs["openssl sha1"].append(self.run("openssl", [openssl, "sha1", self.out_path], size))
            if i % 2:
                pair()
            runs["dromlin"].append(self.run("dromlin", self.dromlin(url, size), size))
            if not i % 2:
                pair()
        print("  (load average after %s)" % load())
        print_table(runs)
        cpu = {tool: summary(rs, "cpu")[1] for tool, rs in runs.items()}
        both_wall = statistics.median([c.wall + o.wall for c, o in zip(runs["curl"], runs["openssl sha1"])])
        wall = summary(runs["dromlin"], "wall")[1]
        cpu_bound = cpu["curl"] + LOOPBACK_CPU_SHA1_FACTOR * cpu["openssl sha1"]
        print("  CPU: dromlin %.3f s, bound curl + %.2f x openssl = %.3f s (%.2fx of the bound)" % (
            cpu["dromlin"], LOOPBACK_CPU_SHA1_FACTOR, cpu_bound, cpu["dromlin"] / cpu_bound))
        print("  wall: dromlin %.3f s, curl && openssl sha1 %.3f s: %.3fx (target %.2fx)" % (
            wall, both_wall, wall / both_wall, LOOPBACK_WALL_TARGET))
        missed = []
        if cpu["dromlin"] > cpu_bound:
            missed.append("loopback: CPU %.3f s > curl's + %.2fx openssl's = %.3f s" % (
                cpu["dromlin"], LOOPBACK_CPU_SHA1_FACTOR, cpu_bound))
        if wall > LOOPBACK_WALL_TARGET * both_wall:
            missed.append("loopback: wall %.3fx curl && openssl > %.2fx" % (wall / both_wall, LOOPBACK_WALL_TARGET))
        return missed

    def resume(self, size, repeat):
        print("\nresume: %d MiB through the download cache, cut at half, %d runs per way of cutting "
              "(load average before %s)" % (size // MIB, repeat, load()))
        missed = []
        for how in ("close", "reset"):
            for i in range(repeat):
                path = "/%s/%d" % (how, size)
                cache = os.path.join(self.work, "cache")
                with self.server.lock:
                    self.server.sent.pop(path, None)
                argv = [self.exe, "--cache", cache, self.url(path), self.sha1(size), str(size)]
                with open(self.err_path, "wb") as err:
                    r = benchlib.run_measured(self.measure_exe, argv, stderr=err, env=self.env)
                with open(self.err_path, "rb") as f:
                    err_text = f.read().decode(errors="replace")
                package = os.path.join(cache, "packages", "bench", "package")
                if r.returncode != 0 or os.path.getsize(package) != size or " cut at " not in r.stdout:
                    benchlib.die("resumed download failed (%d): %s %s" % (r.returncode, r.stdout, err_text[-300:]))
                shutil.rmtree(cache)
                with self.server.lock:
                    sent = self.server.sent.get(path, 0)
                cut = re.search(r"cut at (\d+) of", r.stdout).group(1)
                print("  %-5s run %d: cut at %s bytes; %d bytes sent in all, %.4fx the file; wall %.2f s" % (
                    how, i + 1, cut, sent, sent / size, r.wall))
                if sent > RESUME_TARGET * size:
                    missed.append("resume (%s): %d bytes sent > %.2fx the file" % (how, sent, RESUME_TARGET))
        print("  (load average after %s)" % load())
        return missed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="16 MiB and 64 MiB, 2 repetitions")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--dir", help="where the downloads go (default: the system's temporary directory)")
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    ap.add_argument("--server-lifetime", type=float, default=1800.0)
    ap.add_argument("--no-digest", action="store_true", help="plain: download only, no SHA-1 check")
    ap.add_argument("--only", default="plain,paced,loopback,resume")
    ap.add_argument("--rate", type=int, default=100_000_000, help="paced: bytes per second (100 MB/s)")
    args = ap.parse_args()
    sizes = [16 * MIB, 64 * MIB] if args.quick else [256 * MIB, 1024 * MIB]
    repeat = args.repeat or (2 if args.quick else 3)
    only = args.only.split(",")
    curl = shutil.which("curl") or benchlib.die("curl not found")

    exe, measure_exe = benchlib.build(args.build_dir, "download_bench")
    work = tempfile.mkdtemp(prefix="dromlin-download-bench-", dir=args.dir)
    missed = []
    try:
        source = os.path.join(work, "zeros")
        with open(source, "wb") as f:
            f.truncate(max(sizes))
        server, thread, watchdog = start_server(source, max(sizes), args.server_lifetime)
        bench = Bench(args, exe, measure_exe, curl, work, server.server_address[1], child_env())
        bench.server = server
        print("%d cores; downloads into %s" % (os.cpu_count(), work))
        if "plain" in only:
            missed += bench.plain(sizes, repeat)
        if "paced" in only:
            missed += bench.paced(sizes[-1], repeat)
        if "loopback" in only:
            missed += bench.loopback(sizes[-1], repeat)
        if "resume" in only:
            missed += bench.resume(sizes[-1], repeat)
        server.shutdown()
        watchdog.cancel()
        thread.join(5)
        server.server_close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    for m in missed:
        print("target MISSED: " + m)
    if not missed:
        print("targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
