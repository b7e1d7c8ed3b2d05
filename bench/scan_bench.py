#!/usr/bin/env python3
"""Scan benchmark: a whole run over 50 Boot Camp products whose distribution files each take 50 ms to answer.

The loopback CONNECT proxy (catalog_proxy.py) serves a small catalog at the
catalog URL at once and each distribution file 50 ms after its request, as a
server some way off would (Apple's are 20-150 ms from most users). The run
`dromlin -m MODEL -p 000-00000` fetches the catalog, fetches and searches every
distribution file, and ends at the selection, since no candidate has that ID
(exit status 1, checked before timing). Fetched one after another, the delays
alone cost 50 x 50 ms = 2.5 s; the target is a whole run in at most a quarter
of that. Other builds (an earlier commit's, say) run alternating with this one.
The proxy counts the requests under way at once, which the run keeps at 8 or fewer.

Usage: scan_bench.py [--quick] [--repeat R] [--products N] [--delay MS] [--build-dir DIR] [--other-dromlin PATH]...
"""

import argparse
import datetime
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

import benchlib
import catalog_bench
import catalog_proxy

PRODUCTS = 50
DELAY_MS = 50
TARGET = 0.25  # of the delays one after another
PROXY_LIFETIME = 1800.0


def catalog(products):
    """A catalog of `products` Boot Camp products, every distribution file on the CDN host."""
    records = {}
    for i in range(products):
        pid = "041-%05d" % i
        records[pid] = {
            "ServerMetadataURL": "https://swcdn.apple.com/content/downloads/%s/BootCampESD.smd" % pid,
            "Distributions": {"English": "https://swdist.apple.com/content/downloads/%s/%s.English.dist" % (pid, pid)},
            "Packages": [{"URL": "https://swcdn.apple.com/content/downloads/%s/BootCampESD.pkg" % pid, "Size": 1}],
            "PostDate": datetime.datetime(2020, 1, 1),
        }
    return plistlib.dumps({"CatalogVersion": 2, "Products": records}, sort_keys=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="3 repetitions")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--products", type=int, default=PRODUCTS)
    ap.add_argument("--delay", type=int, default=DELAY_MS, help="milliseconds before each distribution file")
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    ap.add_argument("--other-dromlin", metavar="PATH", action="append", default=[],
                    help="another dromlin build to run side by side with this one; repeatable")
    args = ap.parse_args()
    repeat = args.repeat or (3 if args.quick else 9)
    _, measure_exe = benchlib.build(args.build_dir, "dromlin")
    dromlins = {"dromlin": os.path.join(args.build_dir, "dromlin")}
    dromlins.update({other: other for other in args.other_dromlin})

    catalog_bytes = catalog(args.products)
    routes, dist_urls = catalog_bench.site(catalog_bytes)
    delays = {urllib.parse.urlsplit(u).path: args.delay / 1000 for u in dist_urls}
    serial = len(dist_urls) * args.delay / 1000
    work = tempfile.mkdtemp(prefix="dromlin-scan-bench-")
    try:
        ca_file, cert_file, key_file = catalog_proxy.make_certificates(work)
        proxy = catalog_proxy.CatalogProxy(routes, cert_file, key_file, PROXY_LIFETIME, delays=delays)
        try:
            env = dict(catalog_bench.clean_env(work), https_proxy=proxy.url, SSL_CERT_FILE=ca_file)
            argv = ["-m", catalog_bench.MODEL, "-p", catalog_bench.ABSENT_PRODUCT, "-o", work]
            expected = sum(map(catalog_bench.names_model, range(len(dist_urls))))
            most = {}
            for name, exe in dromlins.items():
                proxy.most_waiting = 0
                check = subprocess.run([exe] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       timeout=120)
                listed = check.stdout.decode().count(": PostDate ")
                if check.returncode != 1 or b"not found" not in check.stderr or listed != expected:
                    benchlib.die("%s: unexpected run (status %d, %d of %d candidates listed): %s" % (
                        name, check.returncode, listed, expected, check.stderr.decode()[-300:]))
                most[name] = proxy.most_waiting
            load = os.getloadavg()
            print("%d runs of each, alternating; %d distribution files, %d ms each; load average at the start "
                  "%.2f %.2f %.2f on %d CPUs" % (repeat, len(dist_urls), args.delay, load[0], load[1], load[2],
                                                   os.cpu_count()))
            runs = {name: [] for name in dromlins}
            order = list(dromlins)
            for i in range(repeat):
                for name in benchlib.rotated(order, i):
                    r = benchlib.run_measured(measure_exe, [dromlins[name]] + argv, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, env=env)
                    if r.returncode != 1:
                        benchlib.die("%s exited with %d" % (name, r.returncode))
                    runs[name].append(r)
        finally:
            proxy.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("  %-40s %20s %8s %14s" % ("whole run", "wall s median (best)", "CPU s", "most in flight"))
    for name, rs in runs.items():
        best, median = benchlib.best_median([r.wall for r in rs])
        cpu = benchlib.best_median([r.cpu for r in rs])[1]
        print("  %-40s %12.3f (%.3f) %8.3f %14d" % (name[-40:], median, best, cpu, most[name]))
    median = benchlib.best_median([r.wall for r in runs["dromlin"]])[1]
    load = os.getloadavg()
    print("  the delays one after another: %.3f s; this build takes %.2f of that" % (serial, median / serial))
    print("load average at the end %.2f %.2f %.2f" % load)
    if median > TARGET * serial:
        print("target MISSED: %.3f s > %.3f s" % (median, TARGET * serial))
    else:
        print("target met: %.3f s <= %.3f s" % (median, TARGET * serial))
    return 0


if __name__ == "__main__":
    sys.exit(main())
