#!/usr/bin/env python3
"""Catalog benchmark: whole dromlin runs on a large catalog against the plistlib one-liner and curl.

For the XML and the binary form of a synthetic catalog (make_catalog.py), these
whole processes are timed side by side, in alternating order, each through
bench_measure (wall time, CPU time, its own peak RSS):

- dromlin: `dromlin -m MODEL -p 000-00000` through a loopback CONNECT proxy
  (catalog_proxy.py) that serves the catalog at the catalog URL and a
  distribution file for every Boot Camp product. The run fetches the catalog,
  checks and filters it, fetches and searches every distribution file, lists
  the candidates and ends at the selection, since no candidate has that ID
  (exit status 1, checked before timing);
- the plistlib one-liner: python3 -c "import plistlib, sys; plistlib.load(open(sys.argv[1], 'rb'))" FILE;
- curl fetching the catalog through the same proxy (`curl -s -o /dev/null`),
  and curl fetching the catalog and every distribution file in one process.

Beside them, in-process: bench/catalog_bench FILE times bootCampProducts
(parse, whole-document check, Boot Camp filter) around the call, and
plistlib.loads is timed around the call in Python.

Targets (medians), in both forms: at 20,000 products a whole dromlin run
within 2x curl's fetch of the catalog through the same proxy and at least 10x
faster than the plistlib one-liner, its peak RSS at most 1.5x the XML file and
2x the binary one; at 2,000 products the run's own cost beyond curl's catalog
fetch under 30 ms.

Usage: catalog_bench.py [--quick] [--products N[,N...]] [--repeat R] [--build-dir DIR] [--other-dromlin PATH]...
"""

import argparse
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

import benchlib
import catalog_proxy
import make_catalog

SPEEDUP_TARGET = 10.0
FETCH_TARGET = 2.0  # a whole run against curl's fetch of the catalog
MEMORY_TARGETS = {"XML": 1.5, "binary": 2.0}  # peak RSS against the file
OWN_COST_TARGET = 0.030
LARGE = 20000
REAL_SIZED = 2000
MODEL = "Macmini8,1"
ABSENT_PRODUCT = "000-00000"
CATALOG_URL = ("https://swscan.apple.com/content/catalogs/others/index-11-10.15-10.14-10.13-10.12-10.11-10.10-10.9-"
               "mountainlion-lion-snowleopard-leopard.merged-1.sucatalog")
PROXY_LIFETIME = 1800.0

ONE_LINER = "import plistlib, sys; plistlib.load(open(sys.argv[1], 'rb'))"
IN_PROCESS_CODE = r"""
import plistlib, sys, time
data = open(sys.argv[1], 'rb').read()
t0 = time.perf_counter()
root = plistlib.loads(data)
elapsed = time.perf_counter() - t0
n = sum(1 for p in root.get('Products', {}).values() if 'BootCamp' in p.get('ServerMetadataURL', ''))
print('seconds %.6f' % elapsed)
print('bootcamp %d' % n)
"""


def names_model(index):
    """Whether distribution file `index` names MODEL: every tenth does."""
    return index % 10 == 3


def distribution(index):
    """A distribution file of the usual shape, naming 40 models, MODEL among them where names_model says."""
    models = ["MacBookPro%d,%d" % (1 + (index + k) % 18, 1 + k % 6) for k in range(39)]
    models.append(MODEL if names_model(index) else "iMac%d,1" % (10 + index % 9))
    listing = ", ".join("'%s'" % m for m in models)
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<installer-gui-script minSpecVersion="1">\n<title>SU_TITLE</title>\n'
            '<options hostArchitectures="i386"/>\n<script><![CDATA[\n'
            'function bootCampCheck() {\n  var models = [%s];\n  return models.indexOf(system.sysctl("hw.model")) >= 0;\n}\n'
            ']]></script>\n<choices-outline><line choice="su"/></choices-outline>\n'
            '</installer-gui-script>\n' % listing).encode()


def site(catalog_bytes):
    """The proxy's routes: the catalog and the English distribution of each Boot Camp product."""
    root = plistlib.loads(catalog_bytes)
    routes = {urllib.parse.urlsplit(CATALOG_URL).path: catalog_bytes}
    dist_urls = []
    for record in root.get("Products", {}).values():
        if "BootCamp" not in record.get("ServerMetadataURL", ""):
            continue
        url = record.get("Distributions", {}).get("English")
        if url:
            routes[urllib.parse.urlsplit(url).path] = distribution(len(dist_urls))
            dist_urls.append(url)
    return routes, dist_urls


def clean_env(tmpdir):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "curl_ca_bundle",
                                "ssl_cert_file", "ssl_cert_dir")}
    env["TMPDIR"] = tmpdir
    return env


def parse_seconds(text):
    fields = dict(line.split(None, 1) for line in text.splitlines() if line.strip())
    return float(fields["seconds"]), int(fields["bootcamp"])


def median(values):
    return benchlib.best_median(values)[1]


def best(values):
    return benchlib.best_median(values)[0]


def bench_form(label, path, repeat, tools, work):
    exe, measure_exe, dromlin, others = tools
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        catalog_bytes = f.read()
    routes, dist_urls = site(catalog_bytes)
    ca_file, cert_file, key_file = catalog_proxy.make_certificates(work)
    proxy = catalog_proxy.CatalogProxy(routes, cert_file, key_file, PROXY_LIFETIME)
    try:
        env = clean_env(work)
        dromlin_env = dict(env, https_proxy=proxy.url, SSL_CERT_FILE=ca_file)
        curl = ["curl", "-s", "--proxy", proxy.url, "--cacert", ca_file]
        config = os.path.join(work, "all-fetches.curlrc")
        with open(config, "w") as f:
            for url in [CATALOG_URL] + dist_urls:
                f.write('url = "%s"\noutput = "/dev/null"\n' % url)
        commands = {
            "dromlin": ([dromlin, "-m", MODEL, "-p", ABSENT_PRODUCT, "-o", work], dromlin_env),
            "plistlib": ([sys.executable, "-c", ONE_LINER, path], env),
            "curl": (curl + ["-o", "/dev/null", CATALOG_URL], env),
            "curl_all": (curl + ["-K", config], env),
        }
        # Other builds, named by their paths.
        for other in others:
            commands[other] = ([other] + commands["dromlin"][0][1:], dromlin_env)
        dromlins = ["dromlin"] + others
        # The run must have done the whole scan: every candidate listed, then the absent ID refused.
        expected_candidates = sum(map(names_model, range(len(dist_urls))))
        for name in dromlins:
            check = subprocess.run(commands[name][0], env=dromlin_env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=120)
            listed = check.stdout.decode().count(": PostDate ")
            if check.returncode != 1 or b"Product ID %s not found" % ABSENT_PRODUCT.encode() not in check.stderr \
                    or listed != expected_candidates:
                benchlib.die("%s: unexpected %s run (status %d, %d of %d candidates listed): %s" % (
                    label, name, check.returncode, listed, expected_candidates, check.stderr.decode()[-300:]))

        runs = {name: [] for name in commands}
        order = list(commands)
        for i in range(repeat):
            for name in benchlib.rotated(order, i):
                argv, run_env = commands[name]
                r = benchlib.run_measured(measure_exe, argv, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=run_env)
                if r.returncode != (1 if name in dromlins else 0):
                    benchlib.die("%s: %s exited with %d" % (label, name, r.returncode))
                runs[name].append(r)
    finally:
        proxy.stop()

    inproc_ours, inproc_theirs = [], []
    for _ in range(repeat):
        r = benchlib.run_measured(measure_exe, [exe, path])
        inproc_ours.append(parse_seconds(r.stdout))
        r = benchlib.run_measured(measure_exe, [sys.executable, "-c", IN_PROCESS_CODE, path])
        inproc_theirs.append(parse_seconds(r.stdout))
    if inproc_ours[0][1] != inproc_theirs[0][1]:
        benchlib.die("%s: dromlin found %d Boot Camp products, plistlib %d" % (label, inproc_ours[0][1],
                                                                              inproc_theirs[0][1]))

    wall = {n: [r.wall for r in rs] for n, rs in runs.items()}
    cpu = {n: [r.cpu for r in rs] for n, rs in runs.items()}
    rss = {n: max(r.maxrss for r in rs) for n, rs in runs.items()}
    names = {"dromlin": "dromlin, whole run", "plistlib": "python3 -c plistlib.load",
             "curl": "curl, the catalog", "curl_all": "curl, catalog + distributions"}
    names.update({other: "%s, whole run" % other[-22:] for other in others})
    print("\n%s form: %s, %.1f MB, %d Boot Camp products, %d distribution files served; load average %.2f" % (
        label, os.path.basename(path), size / 1e6, inproc_ours[0][1], len(dist_urls), os.getloadavg()[0]))
    print("  %-30s %20s %10s %22s" % ("whole process", "wall s median (best)", "CPU s", "peak RSS MiB"))
    for n in commands:
        print("  %-30s %12.3f (%.3f) %10.3f %8.1f (%.2fx file)" % (
            names[n], median(wall[n]), best(wall[n]), median(cpu[n]), benchlib.mib(rss[n]), rss[n] / size))
    speedup = median(wall["plistlib"]) / median(wall["dromlin"])
    fetch_ratio = median(wall["dromlin"]) / median(wall["curl"])
    own = median(wall["dromlin"]) - median(wall["curl"])
    beyond_fetches = median(wall["dromlin"]) - median(wall["curl_all"])
    print("  speed-up over the plistlib one-liner: %.2fx (whole process; CPU time %.2fx)" % (
        speedup, median(cpu["plistlib"]) / median(cpu["dromlin"])))
    print("  against curl's fetch of the catalog: %.2fx the time (CPU time %.2fx)" % (
        fetch_ratio, median(cpu["dromlin"]) / median(cpu["curl"])))
    for other in others:
        print("  %s: %.2fx curl's fetch of the catalog, %.2fx faster than the one-liner" % (
            other, median(wall[other]) / median(wall["curl"]), median(wall["plistlib"]) / median(wall[other])))
    print("  dromlin's own cost: %.1f ms beyond curl's catalog fetch, %.1f ms beyond curl's fetches of the same files"
          % (own * 1e3, beyond_fetches * 1e3))
    ours, theirs = median([s for s, _ in inproc_ours]), median([s for s, _ in inproc_theirs])
    print("  in-process: bootCampProducts %.3f s (best %.3f), plistlib.loads %.3f s: %.2fx" % (
        ours, best([s for s, _ in inproc_ours]), theirs, theirs / ours))
    return {"speedup": speedup, "fetch": fetch_ratio, "memory": rss["dromlin"] / size, "own": own}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="2,000 products and 3 repetitions")
    ap.add_argument("--products", help="comma-separated catalog sizes (default 20000,2000)")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--build-dir", default=benchlib.DEFAULT_BUILD_DIR)
    ap.add_argument("--other-dromlin", metavar="PATH", action="append", default=[],
                    help="another dromlin build to run side by side with this one (an earlier commit, say); repeatable")
    args = ap.parse_args()
    sizes = [int(n) for n in (args.products or ("%d" % REAL_SIZED if args.quick else "%d,%d" % (LARGE, REAL_SIZED))).split(",")]
    repeat = args.repeat or (3 if args.quick else 9)
    if not shutil.which("curl"):
        benchlib.die("curl is needed as the reference")

    exe, measure_exe = benchlib.build(args.build_dir, "catalog_bench", extra=("dromlin",))
    tools = (exe, measure_exe, os.path.join(args.build_dir, "dromlin"), args.other_dromlin)
    out_dir = os.path.join(benchlib.BENCH_DIR, "out")
    load = os.getloadavg()
    print("%d runs of each, alternating; load average at the start %.2f %.2f %.2f on %d CPUs" % (
        repeat, load[0], load[1], load[2], os.cpu_count()))
    missed = []
    for products in sizes:
        xml_path, bin_path = make_catalog.paths(out_dir, products)
        if not (os.path.exists(xml_path) and os.path.exists(bin_path)):
            subprocess.run([sys.executable, os.path.join(benchlib.BENCH_DIR, "make_catalog.py"),
                            "--products", str(products), "--out-dir", out_dir], check=True)
        print("\n== catalog of %d products ==" % products)
        for label, path in (("XML", xml_path), ("binary", bin_path)):
            work = tempfile.mkdtemp(prefix="dromlin-catalog-bench-")
            try:
                r = bench_form(label, path, repeat, tools, work)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            if products == LARGE and r["speedup"] < SPEEDUP_TARGET:
                missed.append("%d %s: speed-up %.2fx < %.0fx" % (products, label, r["speedup"], SPEEDUP_TARGET))
            if products == LARGE and r["fetch"] > FETCH_TARGET:
                missed.append("%d %s: %.2fx curl's fetch > %.0fx" % (products, label, r["fetch"], FETCH_TARGET))
            if products == LARGE and r["memory"] > MEMORY_TARGETS[label]:
                missed.append("%d %s: peak RSS %.2fx the file > %.1fx" % (products, label, r["memory"],
                                                                         MEMORY_TARGETS[label]))
            if products == REAL_SIZED and r["own"] >= OWN_COST_TARGET:
                missed.append("%d %s: own cost %.1f ms >= %.0f ms" % (products, label, r["own"] * 1e3,
                                                                     OWN_COST_TARGET * 1e3))
    load = os.getloadavg()
    print("\nload average at the end %.2f %.2f %.2f" % load)
    for m in missed:
        print("target MISSED: " + m)
    if not missed:
        print("targets met for the sizes run (%s)" % ", ".join(str(s) for s in sizes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
