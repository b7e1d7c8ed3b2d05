#!/usr/bin/env python3
"""Runs dromlin offline against a local mirror of Apple's catalog service.

The catalog URL is reached through a loopback CONNECT proxy that presents a
certificate for the catalog host signed by a throw-away CA (SSL_CERT_FILE
points at it); distribution files and a real flat package come from a
loopback HTTP server. The package is unpacked by the real `7z`.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import fixtures  # noqa: E402
import packages  # noqa: E402

MODEL = "MacBookPro14,3"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dromlin"))
    parser.add_argument("--keep", action="store_true", help="keep the output directory")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="dromlin-demo-")
    try:
        out = os.path.join(work, "out")
        tmp = os.path.join(work, "tmp")
        os.mkdir(out)
        os.mkdir(tmp)
        pkg = os.path.join(work, "BootCampESD.pkg")
        packages.make_flat_package(pkg)

        files = fixtures.HttpServer(lifetime=300)
        site = fixtures.Site()
        proxy = fixtures.ConnectProxy(site, lifetime=300)
        with open(pkg, "rb") as f:
            files.site.add("/content/downloads/041-1234/BootCampESD.pkg", body=f.read())
        files.site.add("/content/downloads/041-1234/041-1234.English.dist",
                       body=fixtures.distribution("MacBookPro14,1", "MacBookPro14,2", MODEL))
        files.site.add("/content/downloads/031-5678/031-5678.English.dist",
                       body=fixtures.distribution("MacBookPro13,3", MODEL))
        files.site.add("/content/downloads/031-5678/BootCampESD.pkg", body=b"older package")
        products = [
            ("031-5678", fixtures.bootcamp_product(
                files.url("/content/downloads/031-5678/031-5678.English.dist"),
                files.url("/content/downloads/031-5678/BootCampESD.pkg"),
                fixtures.date(2019, 3, 25, 17, 2, 11),
                metadata="https://swcdn.apple.com/BootCamp/031-5678.smd")),
            ("041-0001", {"ServerMetadataURL": "https://swcdn.apple.com/Safari/041-0001.smd"}),
            ("041-1234", fixtures.bootcamp_product(
                files.url("/content/downloads/041-1234/041-1234.English.dist"),
                files.url("/content/downloads/041-1234/BootCampESD.pkg"),
                fixtures.date(2021, 6, 8, 20, 55, 40),
                metadata="https://swcdn.apple.com/BootCamp/041-1234.smd")),
        ]
        site.add(fixtures.CATALOG_PATH, body=fixtures.catalog_bytes(products))

        env = fixtures.base_env(proxy, tmp)
        cmd = [args.bin, "-m", MODEL, "-o", out]
        print("$ https_proxy=%s SSL_CERT_FILE=%s %s" % (proxy.url, env["SSL_CERT_FILE"], " ".join(cmd)))
        print(flush=True)
        rc = subprocess.call(cmd, env=env)
        print("\n[demo] dromlin exited with status %d; landing directory holds:" % rc)
        for root, dirs, names in os.walk(out):
            dirs.sort()
            for n in sorted(names):
                p = os.path.join(root, n)
                print("  %s (%d bytes)" % (os.path.relpath(p, out), os.path.getsize(p)))
        print("[demo] scratch directories left in TMPDIR: %d" % len(os.listdir(tmp)))
        files.stop()
        proxy.stop()
        if args.keep:
            print("[demo] kept %s" % work)
        return rc
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
