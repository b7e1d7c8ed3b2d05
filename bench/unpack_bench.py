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
bytes it passed to write calls). Before each run (the chain's first step) the
page cache's dirty pages are written out (sync), and the package is in the
cache; each run starts with empty directories, and what it made is checked
against the manifest (sizes every time, SHA-1s on each tool's first run) and
deleted.

Targets: dromlin's median wall time at most 0.7x the chain's for the gzip
variant and 1.0x for the bzip2 one; its peak RSS at most 64 MiB plus one bzip2
block (900 kB) per core; the bytes it writes at most the image's size plus the
folder's.

With --whole, dromlin's side is the run a user types instead of the driver:
`dromlin -m Macmini8,1 -x -o LANDING --download-cache CACHE`, through the
loopback proxy of catalog_proxy.py serving a catalog of one Boot Camp product
(its package with its size and SHA-1) and its distribution file; the cache is
warmed by one run first, so each timed run reads the catalog, scans it, checks
the kept package and unpacks it from the cache, as the chain starts from the
package on disk. Beside it, `dromlin -m Macmini8,1 -o OUT --download-cache
CACHE` (the package only, from the cache) is timed too. The targets are then
0.4x (gzip) and 0.3x (bzip2) of the chain, peak RSS at most 48 MiB (gzip) and
64 MiB plus two bzip2 blocks per core (bzip2).

Usage: unpack_bench.py [--quick] [--whole] [--repeat R] [--variants gzip,bzip2] [--megabytes M]
                       [--sevenzip CMD] [--dir DIR] [--build-dir DIR]
"""

import argparse
import datetime
import hashlib
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile

import benchlib
import catalog_bench
import catalog_proxy
import make_unpack_package

MB = make_unpack_package.MB
WALL_TARGETS = {"gzip": 0.7, "bzip2": 1.0}
BZIP2_BLOCK = 900 * 1000
RSS_TARGET = 64 * 1024 * 1024 + (os.cpu_count() or 1) * BZIP2_BLOCK
WHOLE_WALL_TARGETS = {"gzip": 0.4, "bzip2": 0.3}
WHOLE_RSS_TARGETS = {"gzip": 48 * 1024 * 1024, "bzip2": 64 * 1024 * 1024 + 2 * (os.cpu_count() or 1) * BZIP2_BLOCK}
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
    """One measured process (or a chain's sum): its figures, the bytes it passed to
    write calls less its output on the standard streams, and what it left on disk
    ({what: bytes})."""

    def __init__(self, run, written, on_disk):
        self.run = run
        self.written = written
        self.on_disk = on_disk


def measured(measure_exe, tool, argv, logs):
    """Runs `argv` with its standard streams in files under `logs`; returns the run, the
    bytes it wrote elsewhere and its standard output, ending the script when it fails."""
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
    return r, r.wchar - os.path.getsize(out_path) - os.path.getsize(err_path), text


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
    return Step(r, written, {"WindowsSupport.dmg": image, "files": folder})


class WholeRuns:
    """The proxy, the cache and the environment of whole dromlin runs over one package."""

    MODEL = catalog_bench.MODEL
    PKG_PATH = "/content/downloads/041-00001/BootCampESD.pkg"

    def __init__(self, exe, pkg, home):
        self.exe = exe
        self.home = home
        with open(pkg, "rb") as f:
            body = f.read()
        pkg_url = "https://swcdn.apple.com" + self.PKG_PATH
        dist_url = "https://swdist.apple.com/content/downloads/041-00001/041-00001.English.dist"
        record = {"ServerMetadataURL": "https://swcdn.apple.com/content/downloads/041-00001/BootCampESD.smd",
                  "Distributions": {"English": dist_url},
                  "Packages": [{"URL": pkg_url, "Size": len(body), "Digest": hashlib.sha1(body).hexdigest()}],
                  "PostDate": datetime.datetime(2020, 1, 1)}
        catalog = plistlib.dumps({"CatalogVersion": 2, "Products": {"041-00001": record}})
        routes, _ = catalog_bench.site(catalog)
        # The one distribution file names the model.
        for path in list(routes):
            if path.endswith(".dist"):
                routes[path] = catalog_bench.distribution(3)
        routes[self.PKG_PATH] = body
        ca_file, cert_file, key_file = catalog_proxy.make_certificates(home)
        self.proxy = catalog_proxy.CatalogProxy(routes, cert_file, key_file, 1800.0)
        self.env = dict(catalog_bench.clean_env(home), https_proxy=self.proxy.url, SSL_CERT_FILE=ca_file)
        self.cache = os.path.join(home, "cache")
        os.mkdir(self.cache)
        os.mkdir(os.path.join(home, "warm"))
        warmed = subprocess.run([exe, "-m", self.MODEL, "-o", os.path.join(home, "warm"), "--download-cache",
                                 self.cache], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=600)
        if warmed.returncode != 0:
            benchlib.die("warming the cache failed: " + warmed.stdout.decode(errors="replace")[-800:])
        shutil.rmtree(os.path.join(home, "warm"))

    def stop(self):
        self.proxy.stop()

    def argv(self, out, extract):
        return [self.exe, "-m", self.MODEL, "-o", out, "--download-cache", self.cache] + (["-x"] if extract else [])


def support_folder(landing):
    """The WindowsSupport folder under a whole run's output directory."""
    for dirpath, dirnames, _ in os.walk(landing):
        if "WindowsSupport" in dirnames:
            return os.path.join(dirpath, "WindowsSupport")
    benchlib.die("no WindowsSupport folder under %s" % landing)


def run_whole(whole, measure_exe, work, manifest, hashes, extract=True):
    out = os.path.join(work, "out")
    os.mkdir(out)
    os.sync()
    argv = whole.argv(out, extract)
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    with open(out_path, "wb") as o, open(err_path, "wb") as e:
        r = benchlib.run_measured(measure_exe, argv, stdout=o, stderr=e, env=whole.env)
    with open(out_path, "rb") as f:
        text = f.read().decode(errors="replace")
    with open(err_path, "rb") as f:
        text += f.read().decode(errors="replace")
    if r.returncode != 0:
        benchlib.die("dromlin exited with %d: %s" % (r.returncode, text[-800:]))
    written = r.wchar - os.path.getsize(out_path) - os.path.getsize(err_path)
    if not extract:
        return Step(r, written, {"package": sum(tree_bytes(out).values())})
    if DONE_LINE not in text or "cannot read itself" in text:
        benchlib.die("dromlin did not unpack the package itself:\n" + text[-1500:])
    files = check_folder("dromlin", support_folder(out), manifest, hashes)
    # The image is written into the run's scratch directory, which the run removes.
    return Step(r, written, {"WindowsSupport.dmg (removed)": manifest["image_bytes"], "files": files})


def run_chain(sevenzip, measure_exe, pkg, work, manifest, hashes):
    """The three 7z runs; returns their Steps."""
    payload, image = os.path.join(work, "payload", "Payload~"), os.path.join(work, "cpio", IMAGE_PATH)
    folder = os.path.join(work, "folder")
    steps = []
    os.sync()  # once: a user's runs follow one another, the writes of the last still in the cache
    layers = ((pkg, os.path.dirname(payload), payload), (payload, os.path.join(work, "cpio"), image),
              (image, folder, folder))
    for source, out_dir, made in layers:
        r, written, _ = measured(measure_exe, "7z", [sevenzip, "x", "-y", "-o" + out_dir, source], work)
        if not os.path.exists(made):
            benchlib.die("7z x %s did not write %s: %s" % (source, made, sorted(tree_bytes(out_dir))[:5]))
        size = check_folder("7z", folder, manifest, hashes) if made == folder else os.path.getsize(made)
        steps.append(Step(r, written, {"files" if made == folder else os.path.basename(made): size}))
    return steps


def summed(steps):
    """The chain as one Step: times, CPU and bytes added up, the highest peak RSS."""
    run = benchlib.Run(sum(s.run.wall for s in steps), sum(s.run.cpu for s in steps),
                       max(s.run.maxrss for s in steps) // 1024, 0, "",
                       write_bytes=sum(s.run.write_bytes for s in steps))
    return Step(run, sum(s.written for s in steps), {k: v for s in steps for k, v in s.on_disk.items()})


def clear(work):
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def median(values):
    return benchlib.best_median(values)[1]


def bench_variant(variant, pkg, manifest, repeat, exe, measure_exe, sevenzip, work, whole=None):
    """Returns the dromlin Steps, the chains' (lists of three Steps) and, for whole runs, the plain
    runs' Steps of `repeat` alternated runs."""
    warm(pkg)
    ours, chains, plain = [], [], []
    tools = ("dromlin", "7z", "plain") if whole else ("dromlin", "7z")
    for i in range(repeat):
        for tool in benchlib.rotated(list(tools), i):
            if tool == "dromlin" and whole:
                ours.append(run_whole(whole, measure_exe, work, manifest, hashes=i == 0))
            elif tool == "dromlin":
                ours.append(run_dromlin(exe, measure_exe, pkg, work, manifest, hashes=i == 0))
            elif tool == "plain":
                plain.append(run_whole(whole, measure_exe, work, manifest, hashes=False, extract=False))
            else:
                chains.append(run_chain(sevenzip, measure_exe, pkg, work, manifest, hashes=i == 0))
            clear(work)
        print("  %s, run %d of %d: dromlin %.2f s, 7z chain %.2f s" % (
            variant, i + 1, repeat, ours[-1].run.wall, summed(chains[-1]).run.wall), file=sys.stderr, flush=True)
    return ours, chains, plain


def row(label, steps):
    best, med = benchlib.best_median([s.run.wall for s in steps])
    cpu = median([s.run.cpu for s in steps])
    print("  %-40s %9.3f %9.3f %9.3f %8.2f %9.1f %10.1f %9.1f" % (
        label, best, med, cpu, cpu / med, benchlib.mib(max(s.run.maxrss for s in steps)),
        median([s.written for s in steps]) / MB, median([s.run.write_bytes for s in steps]) / MB))


def report(variant, ours, chains, plain, whole):
    """Prints the variant's table; returns dromlin's median wall time over the chain's."""
    totals = [summed(c) for c in chains]
    print("  %-40s %9s %9s %9s %8s %9s %10s %9s" % ("", "wall best", "median s", "CPU s", "CPU/wall", "peak MiB",
                                                   "written MB", "pages MB"))
    row("dromlin -x, whole run from the cache" if whole else "dromlin (unpack_bench)", ours)
    if plain:
        row("dromlin, the package from the cache", plain)
    row("7z chain, summed", totals)
    for k, label in enumerate(("7z x PKG -> Payload~ (the cpio)", "7z x Payload~ -> WindowsSupport.dmg",
                               "7z x WindowsSupport.dmg -> files")):
        row("  " + label, [c[k] for c in chains])
    ratio = median([s.run.wall for s in ours]) / median([s.run.wall for s in totals])
    cpu_ratio = median([s.run.cpu for s in ours]) / median([s.run.cpu for s in totals])
    print("  dromlin/chain: %.2fx median wall, %.2fx median CPU" % (ratio, cpu_ratio))
    print("  left on disk by dromlin: %s; by the chain: %s" % (on_disk_text(ours[0]), on_disk_text(totals[0])))
    return ratio


def on_disk_text(step):
    return " + ".join("%s %.1f MB" % (what, size / MB) for what, size in step.on_disk.items())


def missed_targets(variant, ours, ratio, whole):
    missed = []
    wall_target = (WHOLE_WALL_TARGETS if whole else WALL_TARGETS)[variant]
    rss_target = WHOLE_RSS_TARGETS[variant] if whole else RSS_TARGET
    if ratio > wall_target:
        missed.append("%s: median wall time %.2fx the chain's > %.2fx" % (variant, ratio, wall_target))
    rss = max(s.run.maxrss for s in ours)
    if rss > rss_target:
        missed.append("%s: peak RSS %.1f MiB > %.1f MiB" % (variant, benchlib.mib(rss), benchlib.mib(rss_target)))
    for s in ours:
        if s.written > sum(s.on_disk.values()):
            missed.append("%s: wrote %d bytes, more than the image and the folder (%s)" % (
                variant, s.written, on_disk_text(s)))
            break
    return missed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a package of about 60 MB, 2 runs each")
    ap.add_argument("--whole", action="store_true", help="whole dromlin -x runs from a warm --download-cache")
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
    exe, measure_exe = benchlib.build(args.build_dir, "dromlin" if args.whole else "unpack_bench")
    print(make_unpack_package.describe(manifest))
    print("%s; %d CPUs; peak RSS ceiling %.1f MiB" % (
        subprocess.run([sevenzip], stdout=subprocess.PIPE).stdout.decode(errors="replace").strip().splitlines()[0],
        os.cpu_count(), benchlib.mib(RSS_TARGET)))
    work = tempfile.mkdtemp(prefix="unpack-work-", dir=args.dir or out_dir)
    missed = []
    try:
        for variant in variants:
            whole = None
            if args.whole:
                home = os.path.join(work, "home-" + variant)
                os.mkdir(home)
                whole = WholeRuns(os.path.join(args.build_dir, "dromlin"), pkgs[variant], home)
            runs = os.path.join(work, "runs")
            os.mkdir(runs)
            try:
                load_before = load()
                ours, chains, plain = bench_variant(variant, pkgs[variant], manifest, repeat, exe, measure_exe,
                                                    sevenzip, runs, whole)
            finally:
                if whole:
                    whole.stop()
            print("\n%s variant, package %.1f MB (load average before %s, after %s), %d runs each:" % (
                variant, os.path.getsize(pkgs[variant]) / MB, load_before, load(), repeat))
            missed += missed_targets(variant, ours, report(variant, ours, chains, plain, whole), whole)
            shutil.rmtree(runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    for m in missed:
        print("target MISSED: " + m)
    if not missed:
        print("targets met: median wall time within %s of the chain's, peak RSS <= %s, bytes written <= "
              "image + folder" % (
                  ", ".join("%.1fx (%s)" % ((WHOLE_WALL_TARGETS if args.whole else WALL_TARGETS)[v], v)
                            for v in variants),
                  ", ".join("%.1f MiB (%s)" % (benchlib.mib(WHOLE_RSS_TARGETS[v] if args.whole else RSS_TARGET), v)
                            for v in variants)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
