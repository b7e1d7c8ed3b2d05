"""Helpers shared by the bench scripts: building the drivers and timing child processes."""

import os
import statistics
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
DEFAULT_BUILD_DIR = os.path.join(ROOT, "build-bench")


def build(build_dir, target, extra=()):
    """Configures a Release tree (once) and builds `target`, the launcher and
    the `extra` targets; returns the paths of the first two executables."""
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DDROMLIN_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", target, "bench_measure", *extra], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", target), os.path.join(build_dir, "bench", "bench_measure")


class Run:
    def __init__(self, wall, cpu, maxrss_kib, returncode, stdout, wchar=None, write_bytes=None):
        self.wall = wall
        self.cpu = cpu  # user + system seconds
        self.maxrss = maxrss_kib * 1024  # bytes
        self.returncode = returncode
        self.stdout = stdout
        self.wchar = wchar  # bytes passed to write calls, where /proc has the figure
        self.write_bytes = write_bytes  # bytes sent towards the disk, in whole pages


def run_measured(measure_exe, argv, stdout=subprocess.PIPE, stderr=None, env=None):
    """Runs one child through the bench_measure launcher and returns its wall time,
    CPU time, own peak RSS and written bytes. (Measured from here with wait4, a
    child's ru_maxrss would include this Python process's high-water mark,
    inherited until its exec.)"""
    fd, result_path = tempfile.mkstemp(prefix="bench-measure-", suffix=".txt")
    os.close(fd)
    try:
        proc = subprocess.run([measure_exe, result_path] + list(argv), stdout=stdout, stderr=stderr, env=env)
        with open(result_path) as f:
            fields = dict(line.split(None, 1) for line in f if line.strip())
    finally:
        os.unlink(result_path)
    out = proc.stdout.decode(errors="replace") if proc.stdout else ""
    cpu = float(fields["user_seconds"]) + float(fields["sys_seconds"])
    written = {k: int(fields[k]) if k in fields else None for k in ("wchar", "write_bytes")}
    return Run(float(fields["seconds"]), cpu, int(fields["maxrss_kib"]), int(fields["status"]), out, **written)


def rotated(order, turn):
    """`order` begun at its entry `turn` (wrapping round), so that over the runs each
    command takes each place and none always runs on a machine warmed by the others."""
    k = turn % len(order)
    return order[k:] + order[:k]


def best_median(values):
    return min(values), statistics.median(values)


def mib(n):
    return n / (1024 * 1024)


def die(msg):
    print("error: " + msg, file=sys.stderr)
    sys.exit(1)
