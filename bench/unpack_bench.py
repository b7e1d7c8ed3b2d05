#!/usr/bin/env python3
"""Unpacking benchmark: dromlin's -x unpacking against the chain of 7z runs a user would do.

On a Boot Camp-shaped package already on disk (make_unpack_package.py: a UDIF
image with zlib chunks of a FAT32 file system of random-byte files, in a flat
package whose stored Payload is a gzip- or bzip2-compressed odc cpio), each
repetition runs, in alternating order:

- bench/unpack_bench PKG SCRATCH LANDING: `extractDrivers` as -x calls it, the
  disk image written into the scratch directory and the files into
  LANDING/WindowsSupport;
- the chain: `7z x PKG` (which writes Payload~, the decompressed cpio), `7z x
  Payload~` (the disk image under Library/...), `7z x WindowsSupport.dmg` (the
  files), three processes timed apart and summed.

Every process goes through bench_measure (wall time, CPU time, peak RSS, the
bytes it passed to write calls). Before each run (before the chain's first
step) the page cache's dirty pages are written out (sync) and the package is
in the cache; each run starts with
empty directories, and what it made is checked against the manifest (sizes
every time, SHA-1s on each tool's first run) and deleted.

Targets: dromlin's median wall time at most 0.7x the chain's for the gzip
variant and 1.0x for the bzip2 one; its peak RSS at most 64 MiB plus one bzip2
block (900 kB) per core; the bytes it writes at most the image's size plus the
folder's.

Usage: unpack_bench.py [--quick] [--repeat R] [--variants gzip,bzip2] [--dir DIR] [--build-dir DIR]
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import benchlib
import make_unpack_package

MB = make_unpack_package.MB
WALL_TARGETS = {"gzip": 0.7, "bzip2": 1.0}
BZIP2_BLOCK = 900 * 1000
RSS_TARGET = 64 * 1024 * 1024 + (os.cpu_count() or 1) * BZIP2_BLOCK
DONE_LINE = "Windows support files are in "
IMAGE_PATH = make_unpack_package.packages.IMAGE_PATH


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def tree_bytes(root):
    """{relative path: size} of the regular files under `root`."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            full = os.path.join(dirpath, name)
            found[os.path.relpath(full, root)] = os.path.getsize(full)
    return found


def check_folder(tool, folder, manifest, hashes):
    found = tree_bytes(folder)
    want = manifest["files"]
    if found.keys() != want.keys():
        missing, extra = sorted(want.keys() - found.keys()), sorted(found.keys() - want.keys())
        benchlib.die("%s: the folder differs from the image's files: missing %s, extra %s" % (
            tool, missing[:5], extra[:5]))
    for rel, (size, sha1) in want.items():
        if found[rel] != size:
            benchlib.die("%s: %s is %d bytes, not %d" % (tool, rel, found[rel], size))
        if hashes:
            with open(os.path.join(folder, rel), "rb") as f:
                if hashlib.file_digest(f, "sha1").hexdigest() != sha1:
                    benchlib.die("%s: %s differs from the image's file" % (tool, rel))
    return sum(found.values())


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


class Step:
    """One measured process: its figures, the bytes it wrote (its own output
    on the standard streams left out) and what it left on disk."""

    def __init__(self, run, written, page_bytes, on_disk):
        self.run = run
        self.written = written
        self.page_bytes = page_bytes
        self.on_disk = on_disk


def measured(measure_exe, tool, argv, logs):
    """Runs `argv` with its standard streams in files under `logs`; returns the run and its
    standard output, ending the script when it fails."""
    out_path, err_path = os.path.join(logs, "stdout"), os.path.join(logs, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        r = benchlib.run_measured(measure_exe, argv, stdout=out, stderr=err)
    with open(out_path, "rb") as f:
        text = f.read().decode(errors="replace")
    with open(err_path, "rb") as f:
        errors = f.read().decode(errors="replace")
    if r.returncode != 0:
        benchlib.die("%s exited with %d: %s" % (tool, r.returncode, (text + errors)[-800:]))
    if r.wchar is None:
        benchlib.die("no /proc/PID/io figures for %s" % tool)
    written = r.wchar - os.path.getsize(out_path) - os.path.getsize(err_path)
    return r, written, text


def run_dromlin(exe, measure_exe, pkg, work, manifest, hashes):
    scratch, landing = os.path.join(work, "scratch"), os.path.join(work, "landing")
    os.mkdir(scratch)
    os.mkdir(landing)
    os.sync()
    r, written, text = measured(measure_exe, "dromlin", [exe, pkg, scratch, landing], work)
    if DONE_LINE not in text or "cannot read itself" in text:
        benchlib.die("dromlin did not unpack the package itself:\n" + text[-1500:])
    if os.listdir(landing) != ["WindowsSupport"]:
        benchlib.die("the landing directory holds %s" % os.listdir(landing))
    image = os.path.getsize(os.path.join(scratch, "WindowsSupport.dmg"))
    folder = check_folder("dromlin", os.path.join(landing, "WindowsSupport"), manifest, hashes)
    return Step(r, written, r.write_bytes, {"image": image, "folder": folder})


def run_chain(sevenzip, measure_exe, pkg, work, manifest, hashes):
    """The three 7z runs; returns their Steps."""
    payload_dir, cpio_dir, folder = (os.path.join(work, d) for d in ("payload", "cpio", "folder"))
    image = os.path.join(cpio_dir, IMAGE_PATH)
    steps = []
    os.sync()  # once: a user's runs follow one another with the writes of the last still in the cache
    for source, out_dir, made in ((pkg, payload_dir, os.path.join(payload_dir, "Payload~")),
                                  (os.path.join(payload_dir, "Payload~"), cpio_dir, image),
                                  (image, folder, folder)):
        r, written, _ = measured(measure_exe, "7z", [sevenzip, "x", "-y", "-o" + out_dir, source], work)
        if not os.path.exists(made):
            benchlib.die("7z x %s did not write %s: %s" % (source, made, sorted(tree_bytes(out_dir))[:5]))
        size = os.path.getsize(made) if os.path.isfile(made) else None
        steps.append(Step(r, written, r.write_bytes, size))
    steps[-1].on_disk = check_folder("7z", folder, manifest, hashes)
    return steps


def clear(work):
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def median(values):
    return benchlib.best_median(values)[1]


def bench_variant(variant, pkg, manifest, repeat, exe, measure_exe, sevenzip, work):
    warm(pkg)
    load_before = load()
    ours, chains = [], []
    for i in range(repeat):
        for tool in (("dromlin", "7z") if i % 2 == 0 else ("7z", "dromlin")):
            if tool == "dromlin":
                ours.append(run_dromlin(exe, measure_exe, pkg, work, manifest, hashes=i == 0))
            else:
                chains.append(run_chain(sevenzip, measure_exe, pkg, work, manifest, hashes=i == 0))
            clear(work)
        print("  %s, run %d of %d: dromlin %.2f s, 7z chain %.2f s" % (
            variant, i + 1, repeat, ours[-1].run.wall, sum(s.run.wall for s in chains[-1])), file=sys.stderr, flush=True)
    return {"variant": variant, "load": (load_before, load()), "ours": ours, "chains": chains,
            "package": os.path.getsize(pkg)}


def report(result, manifest):
    ours, chains = result["ours"], result["chains"]
    print("\n%s variant, package %.1f MB (load average before %s, after %s), %d runs each:" % (
        result["variant"], result["package"] / MB, result["load"][0], result["load"][1], len(ours)))
    print("  %-44s %9s %9s %9s %8s %9s %10s %11s" % ("", "wall best", "median s", "CPU s", "CPU/wall", "peak MiB",
                                                    "written MB", "pages MB"))

    def row(label, walls, cpus, rss, written, pages):
        best, med = benchlib.best_median(walls)
        cpu = median(cpus)
        print("  %-44s %9.3f %9.3f %9.3f %8.2f %9.1f %10.1f %11.1f" % (
            label, best, med, cpu, cpu / med, benchlib.mib(rss), median(written) / MB, median(pages) / MB))

    row("dromlin (unpack_bench)", [s.run.wall for s in ours], [s.run.cpu for s in ours],
        max(s.run.maxrss for s in ours), [s.written for s in ours], [s.page_bytes for s in ours])
    row("7z chain, summed", [sum(s.run.wall for s in c) for c in chains], [sum(s.run.cpu for s in c) for c in chains],
        max(s.run.maxrss for c in chains for s in c), [sum(s.written for s in c) for c in chains],
        [sum(s.page_bytes for s in c) for c in chains])
    labels = ("7z x PKG -> Payload~ (the cpio)", "7z x Payload~ -> WindowsSupport.dmg", "7z x WindowsSupport.dmg -> files")
    for k, label in enumerate(labels):
        steps = [c[k] for c in chains]
        row("  " + label, [s.run.wall for s in steps], [s.run.cpu for s in steps], max(s.run.maxrss for s in steps),
            [s.written for s in steps], [s.page_bytes for s in steps])
    ratio = median([s.run.wall for s in ours]) / median([sum(s.run.wall for s in c) for c in chains])
    cpu_ratio = median([s.run.cpu for s in ours]) / median([sum(s.run.cpu for s in c) for c in chains])
    on_disk = ours[0].on_disk
    print("  dromlin/chain: %.2fx median wall, %.2fx median CPU; dromlin left the image (%.1f MB) and the folder "
          "(%.1f MB, %d files)" % (ratio, cpu_ratio, on_disk["image"] / MB, on_disk["folder"] / MB,
                                   len(manifest["files"])))
    return ratio, on_disk


def check_targets(results):
    missed = []
    for variant, (result, ratio, on_disk) in results.items():
        if ratio > WALL_TARGETS[variant]:
            missed.append("%s: median wall time %.2fx the chain's > %.2fx" % (variant, ratio, WALL_TARGETS[variant]))
        rss = max(s.run.maxrss for s in result["ours"])
        if rss > RSS_TARGET:
            missed.append("%s: peak RSS %.1f MiB > %.1f MiB" % (variant, benchlib.mib(rss), benchlib.mib(RSS_TARGET)))
        limit = on_disk["image"] + on_disk["folder"]
        written = max(s.written for s in result["ours"])
        if written > limit:
            missed.append("%s: wrote %d bytes > image + folder, %d" % (variant, written, limit))
    print()
    for m in missed:
        print("target MISSED: " + m)
    if not missed:
        print("targets met: wall time within %s of the chain's, peak RSS <= %.1f MiB, bytes written <= image + "
              "folder" % (", ".join("%.1fx (%s)" % (WALL_TARGETS[v], v) for v in results),
                          benchlib.mib(RSS_TARGET)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a package of about 60 MB, 2 runs each")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--variants", default="gzip,bzip2")
    ap.add_argument("--megabytes", type=int, help="bytes of files in the image (default 310, --quick 60)")
    ap.add_argument("--dir", help="where the runs unpack (default: a directory under bench/out)")
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    ap.add_argument("--sevenzip", default="7z", help="the 7-Zip command of the chain")
    args = ap.parse_args()
    megabytes = args.megabytes or (60 if args.quick else 310)
    repeat = args.repeat or (2 if args.quick else 3)
    variants = args.variants.split(",")
    for v in variants:
        if v not in WALL_TARGETS:
            benchlib.die("unknown variant %r" % v)
    sevenzip = shutil.which(args.sevenzip) or benchlib.die("%s not found" % args.sevenzip)

    out_dir = os.path.join(benchlib.BENCH_DIR, "out")
    manifest = make_unpack_package.load_manifest(out_dir, megabytes)
    if manifest is None:
        manifest = make_unpack_package.make(out_dir, megabytes)
    _, pkgs, _ = make_unpack_package.paths(out_dir, megabytes)
    exe, measure_exe = benchlib.build(args.build_dir, "unpack_bench")
    print(make_unpack_package.describe(manifest))
    print("%s; %d CPUs; peak RSS ceiling %.1f MiB" % (
        subprocess.run([sevenzip], stdout=subprocess.PIPE).stdout.decode(errors="replace").strip().splitlines()[0],
        os.cpu_count(), benchlib.mib(RSS_TARGET)))
    work = tempfile.mkdtemp(prefix="unpack-work-", dir=args.dir or out_dir)
    results = {}
    try:
        for variant in variants:
            result = bench_variant(variant, pkgs[variant], manifest, repeat, exe, measure_exe, sevenzip, work)
            ratio, on_disk = report(result, manifest)
            results[variant] = (result, ratio, on_disk)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    check_targets(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
