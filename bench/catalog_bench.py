#!/usr/bin/env python3
"""Catalog parsing benchmark: dromlin's parse + Boot Camp filter against plistlib.loads.

Builds bench/catalog_bench (Release, build-bench/), generates the synthetic catalogs
into bench/out/ when missing, then for the XML and the binary form runs each side
--repeat times in a fresh process and reports the parse time measured inside the
process, the process wall time, the speed-up and the peak RSS (per child, through bench_measure).

Targets: dromlin at least 2.5x faster than plistlib on both forms (in-process parse
time, medians), and dromlin's peak RSS under 5x the file size.

Usage: catalog_bench.py [--quick] [--products N] [--repeat R] [--build-dir DIR]
"""

import argparse
import os
import subprocess
import sys

import benchlib
import make_catalog

SPEEDUP_TARGET = 2.5
MEMORY_TARGET = 5.0

PLISTLIB_CODE = r"""
import plistlib, sys, time
data = open(sys.argv[1], 'rb').read()
t0 = time.perf_counter()
root = plistlib.loads(data)
elapsed = time.perf_counter() - t0
n = sum(1 for p in root.get('Products', {}).values() if 'BootCamp' in p.get('ServerMetadataURL', ''))
print('seconds %.6f' % elapsed)
print('bootcamp %d' % n)
"""


def parse_output(text):
    fields = dict(line.split(None, 1) for line in text.splitlines() if line.strip())
    return float(fields["seconds"]), int(fields["bootcamp"])


def measure(measure_exe, argv, repeat):
    runs = []
    for _ in range(repeat):
        r = benchlib.run_measured(measure_exe, argv)
        if r.returncode != 0:
            benchlib.die("%s exited with %d" % (" ".join(argv), r.returncode))
        seconds, bootcamp = parse_output(r.stdout)
        runs.append((seconds, r.wall, r.maxrss, bootcamp, r.cpu))
    return runs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="2,000 products and 2 repetitions")
    ap.add_argument("--products", type=int)
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    args = ap.parse_args()
    products = args.products or (2000 if args.quick else 20000)
    repeat = args.repeat or (2 if args.quick else 3)

    exe, measure_exe = benchlib.build(args.build_dir, "catalog_bench")
    out_dir = os.path.join(benchlib.BENCH_DIR, "out")
    xml_path, bin_path = make_catalog.paths(out_dir, products)
    if not (os.path.exists(xml_path) and os.path.exists(bin_path)):
        subprocess.run([sys.executable, os.path.join(benchlib.BENCH_DIR, "make_catalog.py"),
                        "--products", str(products), "--out-dir", out_dir], check=True)

    # The libraries alone take some MiB; shown so that small catalogs can be judged.
    empty_path = os.path.join(out_dir, "empty.xml")
    with open(empty_path, "wb") as f:
        f.write(b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict/>\n</plist>\n')
    baseline = measure(measure_exe, [exe, empty_path], 1)[0][2]

    print("catalog of %d products, %d runs each, figures are medians (best in brackets)" % (products, repeat))
    print("dromlin's peak RSS on an empty catalog: %.1f MiB" % benchlib.mib(baseline))
    missed = []
    for label, path in (("XML", xml_path), ("binary", bin_path)):
        size = os.path.getsize(path)
        with open(path, "rb") as f:  # into the page cache before the first timed run
            f.read()
        ours = measure(measure_exe, [exe, path], repeat)
        theirs = measure(measure_exe, [sys.executable, "-c", PLISTLIB_CODE, path], repeat)
        if ours[0][3] != theirs[0][3]:
            benchlib.die("%s: dromlin found %d Boot Camp products, plistlib %d" % (label, ours[0][3], theirs[0][3]))
        o_parse, t_parse = [benchlib.best_median([r[0] for r in x]) for x in (ours, theirs)]
        o_wall, t_wall = [benchlib.best_median([r[1] for r in x]) for x in (ours, theirs)]
        o_rss, t_rss = (max(r[2] for r in x) for x in (ours, theirs))
        o_cpu, t_cpu = (benchlib.best_median([r[4] for r in x])[1] for x in (ours, theirs))
        speedup = t_parse[1] / o_parse[1]
        memory = o_rss / size
        print("\n%s form: %s, %.1f MB, %d Boot Camp products" % (label, os.path.basename(path), size / 1e6,
                                                                  ours[0][3]))
        print("  %-22s %14s %16s %13s %21s" % ("", "parse s", "process wall s", "process CPU s", "peak RSS MiB"))
        row = "  %-22s %6.3f (%.3f) %8.3f (%.3f) %13.3f %8.1f (%.2fx file)"
        print(row % ("dromlin parse+filter", o_parse[1], o_parse[0], o_wall[1], o_wall[0], o_cpu,
                     benchlib.mib(o_rss), memory))
        print(row % ("python3 plistlib.loads", t_parse[1], t_parse[0], t_wall[1], t_wall[0], t_cpu,
                     benchlib.mib(t_rss), t_rss / size))
        print("  speed-up: %.2fx in-process, %.2fx process wall" % (speedup, t_wall[1] / o_wall[1]))
        print("  dromlin peak RSS above the empty-catalog baseline: %.2fx file" % ((o_rss - baseline) / size))
        if speedup < SPEEDUP_TARGET:
            missed.append("%s: speed-up %.2fx < %.1fx" % (label, speedup, SPEEDUP_TARGET))
        if memory >= MEMORY_TARGET:
            missed.append("%s: peak RSS %.2fx file size >= %.1fx" % (label, memory, MEMORY_TARGET))
    print()
    if missed:
        for m in missed:
            print("target MISSED: " + m)
    else:
        print("targets met: speed-up >= %.1fx on both forms, peak RSS < %.0fx file size" % (
            SPEEDUP_TARGET, MEMORY_TARGET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
