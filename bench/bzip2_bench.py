#!/usr/bin/env python3
"""bzip2 decoding: dromlin's Decompressor on all cores and on one thread against
`bzip2 -d` and 7-Zip (`7z e -so` on all cores and on one, `7z x`) on the same
file, side by side.

Writes --size MiB (60 by default) of incompressible-ish data into bench/out/
(four parts in five random bytes, as compressed driver files are, the rest
words), compresses it with `bzip2 -9` once, checks that every tool gives the
same bytes back, then runs each tool --repeat times, alternating in rotating
order. Every process is started through bench_measure (wall time, CPU time,
its own peak RSS). Output goes to /dev/null, except for `7z x`, which writes
the file into a temporary directory next to the input (deleted after each run).

Usage: bzip2_bench.py [--quick] [--size MIB] [--repeat R] [--build-dir DIR]
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import tempfile

import benchlib

OUT_DIR = os.path.join(benchlib.BENCH_DIR, "out")


def make_data(path, size):
    rng = random.Random(2026)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
             for _ in range(2000)]
    out = bytearray()
    while len(out) < size:
        n = rng.randint(4096, 65536)
        if rng.random() < 0.8:
            out += rng.randbytes(n)
        else:
            chunk = bytearray()
            while len(chunk) < n:
                chunk += rng.choice(words) + (b"\r\n" if rng.random() < 0.1 else b" ")
            out += chunk[:n]
    with open(path, "wb") as f:
        f.write(out[:size])


def sha1_of_output(argv):
    h = hashlib.sha1()
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as p:
        for block in iter(lambda: p.stdout.read(1 << 20), b""):
            h.update(block)
    if p.returncode != 0:
        benchlib.die(f"{argv[0]} failed ({p.returncode})")
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="16 MiB, 3 runs")
    ap.add_argument("--size", type=int, default=60, help="MiB of data")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    args = ap.parse_args()
    if args.quick:
        args.size, args.repeat = 16, 3
    for tool in ("bzip2", "7z"):
        if not shutil.which(tool):
            benchlib.die(f"{tool} is not installed")

    driver, measure = benchlib.build(args.build_dir, "bzip2_bench")
    os.makedirs(OUT_DIR, exist_ok=True)
    plain = os.path.join(OUT_DIR, f"bzip2-bench-{args.size}m.bin")
    packed = plain + ".bz2"
    if not os.path.exists(packed):
        make_data(plain, args.size << 20)
        subprocess.run(["bzip2", "-9", "-k", "-f", plain], check=True)
    with open(plain, "rb") as f:
        want = hashlib.sha1(f.read()).hexdigest()

    scratch = tempfile.mkdtemp(prefix="bzip2-bench-", dir=OUT_DIR)
    extracted = os.path.join(scratch, os.path.basename(plain))
    tools = {
        "dromlin, all cores": [driver, packed, "0"],
        "dromlin, 1 thread": [driver, packed, "1"],
        "bzip2 -d": ["bzip2", "-dc", packed],
        "7z e -so": ["7z", "e", "-so", packed],
        "7z e -so -mmt1": ["7z", "e", "-so", "-mmt1", packed],
        "7z x": ["7z", "x", "-y", "-bd", "-o" + scratch, packed],
    }
    try:
        for name, argv in tools.items():
            if name == "7z x":
                subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
                with open(extracted, "rb") as f:
                    got = hashlib.sha1(f.read()).hexdigest()
                os.unlink(extracted)
            else:
                got = sha1_of_output(argv)
            if got != want:
                benchlib.die(f"{name} gave other bytes")

        runs = {name: [] for name in tools}
        names = list(tools)
        load_before = os.getloadavg()[0]
        for r in range(args.repeat):
            for name in benchlib.rotated(names, r):
                with open(os.devnull, "wb") as null:
                    run = benchlib.run_measured(measure, tools[name], stdout=null, stderr=subprocess.DEVNULL)
                if run.returncode != 0:
                    benchlib.die(f"{name} failed ({run.returncode})")
                if os.path.exists(extracted):
                    os.unlink(extracted)
                runs[name].append(run)
        load_after = os.getloadavg()[0]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{os.path.getsize(plain) / 2**20:.0f} MiB of data, {os.path.getsize(packed) / 2**20:.1f} MiB as bzip2 -9; "
          f"{args.repeat} runs each, {os.cpu_count()} CPUs, load average {load_before:.1f} before, "
          f"{load_after:.1f} after")
    base = statistics.median(run.wall for run in runs["dromlin, all cores"])
    print(f"{'tool':20} {'wall best':>10} {'median':>9} {'CPU median':>11} {'peak RSS':>10} {'vs dromlin':>11}")
    for name in names:
        best, median = benchlib.best_median([run.wall for run in runs[name]])
        cpu = statistics.median(run.cpu for run in runs[name])
        rss = max(run.maxrss for run in runs[name])
        print(f"{name:20} {best:9.3f}s {median:8.3f}s {cpu:10.3f}s {benchlib.mib(rss):7.1f} MiB "
              f"{median / base:10.2f}x")


if __name__ == "__main__":
    main()
