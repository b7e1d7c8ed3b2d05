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

Usage: download_bench.py [--quick] [--repeat R] [--dir DIR] [--build-dir DIR]
"""

import argparse
import hashlib
import http.server
import os
import re
import shutil
import socketserver
import sys
import tempfile
import threading

import benchlib

MIB = 1024 * 1024
WALL_TARGETS = {256 * MIB: 1.05, 1024 * MIB: 1.10}
WALL_TARGET_OTHER = 1.15
RSS_TARGET = 32 * MIB
RSS_GROWTH_LIMIT = 2 * MIB  # what counts as "not growing": allocator noise


class ZeroServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, source_path, max_size):
        super().__init__(("127.0.0.1", 0), ZeroHandler)
        self.source_path = source_path
        self.max_size = max_size


class ZeroHandler(http.server.BaseHTTPRequestHandler):
    timeout = 60  # a client that stalls does not keep a thread forever

    def do_GET(self):
        m = re.fullmatch(r"/(\d+)", self.path)
        size = int(m.group(1)) if m else -1
        if not 0 <= size <= self.server.max_size:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(self.server.source_path, "rb") as src:
            try:
                # os.sendfile underneath, waiting on the socket's time-out between calls.
                self.connection.sendfile(src, 0, size)
            except OSError:
                pass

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


def one_run(measure_exe, tool, argv, out_path, err_path, size, env):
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
    os.unlink(out_path)
    os.unlink(err_path)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="16 MiB and 64 MiB, 2 repetitions")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--dir", help="where the downloads go (default: the system's temporary directory)")
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    ap.add_argument("--server-lifetime", type=float, default=900.0)
    ap.add_argument("--no-digest", action="store_true", help="download only, no SHA-1 check")
    args = ap.parse_args()
    sizes = [16 * MIB, 64 * MIB] if args.quick else [256 * MIB, 1024 * MIB]
    repeat = args.repeat or (2 if args.quick else 3)
    curl = shutil.which("curl") or benchlib.die("curl not found")

    exe, measure_exe = benchlib.build(args.build_dir, "download_bench")
    work = tempfile.mkdtemp(prefix="dromlin-download-bench-", dir=args.dir)
    env = child_env()
    try:
        source = os.path.join(work, "zeros")
        with open(source, "wb") as f:
            f.truncate(max(sizes))
        server, thread, watchdog = start_server(source, max(sizes), args.server_lifetime)
        port = server.server_address[1]
        out_path = os.path.join(work, "download.bin")
        err_path = os.path.join(work, "stderr.txt")
        print("loopback downloads into %s, %d runs per tool and size, alternating" % (work, repeat))
        results = {}
        for size in sizes:
            url = "http://127.0.0.1:%d/%d" % (port, size)
            digest = [] if args.no_digest else [zeros_sha1(size)]
            argvs = {"dromlin": [exe, url, out_path] + digest, "curl": [curl, "-q", "-s", "-o", out_path, url]}
            load_before = load()
            runs = {"dromlin": [], "curl": []}
            # One unmeasured download first: it pulls the source into the page cache.
            one_run(measure_exe, "curl", argvs["curl"], out_path, err_path, size, env)
            for i in range(repeat):
                order = ("dromlin", "curl") if i % 2 == 0 else ("curl", "dromlin")
                for tool in order:
                    runs[tool].append(one_run(measure_exe, tool, argvs[tool], out_path, err_path, size, env))
            results[size] = runs
            print("\n%d MiB%s (load average before %s, after %s):" % (
                size // MIB, "" if args.no_digest else ", SHA-1 checked", load_before, load()))
            print("  %-8s %11s %10s %10s %14s %14s" % ("", "wall best s", "median s", "MB/s", "CPU median s",
                                                       "peak RSS MiB"))
            for tool in ("dromlin", "curl"):
                best, median = benchlib.best_median([r.wall for r in runs[tool]])
                cpu = benchlib.best_median([r.cpu for r in runs[tool]])[1]
                rss = max(r.maxrss for r in runs[tool])
                print("  %-8s %11.3f %10.3f %10.0f %14.3f %14.1f" % (tool, best, median, size / 1e6 / median, cpu,
                                                                     benchlib.mib(rss)))
            o = benchlib.best_median([r.wall for r in runs["dromlin"]])
            c = benchlib.best_median([r.wall for r in runs["curl"]])
            o_cpu = benchlib.best_median([r.cpu for r in runs["dromlin"]])[1]
            c_cpu = benchlib.best_median([r.cpu for r in runs["curl"]])[1]
            print("  dromlin/curl: %.2fx best wall, %.2fx median wall, %.2fx median CPU" % (
                o[0] / c[0], o[1] / c[1], o_cpu / c_cpu))
        server.shutdown()
        watchdog.cancel()
        thread.join(5)
        server.server_close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    missed = []
    for size, runs in results.items():
        ratio = (benchlib.best_median([r.wall for r in runs["dromlin"]])[1] /
                 benchlib.best_median([r.wall for r in runs["curl"]])[1])
        target = WALL_TARGETS.get(size, WALL_TARGET_OTHER)
        if ratio > target:
            missed.append("%d MiB: median wall time %.2fx curl's > %.2fx" % (size // MIB, ratio, target))
        rss = max(r.maxrss for r in runs["dromlin"])
        if rss >= RSS_TARGET:
            missed.append("%d MiB: peak RSS %.1f MiB >= 32 MiB" % (size // MIB, benchlib.mib(rss)))
    small, large = (max(r.maxrss for r in results[s]["dromlin"]) for s in (sizes[0], sizes[-1]))
    print("dromlin peak RSS growth from %d MiB to %d MiB: %+.2f MiB" % (
        sizes[0] // MIB, sizes[-1] // MIB, benchlib.mib(large - small)))
    if large - small > RSS_GROWTH_LIMIT:
        missed.append("peak RSS grows with the size by %.2f MiB" % benchlib.mib(large - small))
    if missed:
        for m in missed:
            print("target MISSED: " + m)
    else:
        print("targets met: wall time within %s of curl, peak RSS < 32 MiB and flat" % ", ".join(
            "%.2fx at %d MiB" % (WALL_TARGETS.get(s, WALL_TARGET_OTHER), s // MIB) for s in sizes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
