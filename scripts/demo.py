#!/usr/bin/env python3
"""Runs dromlin offline against a local mirror of Apple's catalog service.

The catalog URL is reached through a loopback CONNECT proxy that presents a
certificate for the catalog host signed by a throw-away CA (SSL_CERT_FILE
points at it); distribution files and a real Boot Camp package (a flat
package whose payload holds a UDIF image of a FAT volume with a small driver
tree) come from a loopback HTTP server. The first run unpacks the package
with the real `7z`; the second, with -x, reads every layer itself down to the
Windows support folder; the last, with --windows-media, writes that folder's
contents to the root of a small made-up Windows installation medium (a folder
with setup.exe and sources/install.wim), as for a Windows stick.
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
# The least that makes a folder a Windows installation medium.
MEDIUM_FILES = {"setup.exe": b"MZ", "sources/install.wim": b"MSWIM\0\0\0"}


def show_tree(top):
    """Every folder (with a trailing /) and file (with its size) under `top`, in the order of their paths."""
    lines = []
    for root, dirs, names in os.walk(top):
        for n in dirs:
            lines.append((os.path.relpath(os.path.join(root, n), top) + "/", ""))
        for n in names:
            p = os.path.join(root, n)
            lines.append((os.path.relpath(p, top), " (%d bytes)" % os.path.getsize(p)))
    for path, size in sorted(lines):
        print("  %s%s" % (path, size))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "dromlin"))
    parser.add_argument("--keep", action="store_true", help="keep the output directories")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="dromlin-demo-")
    try:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        pkg = os.path.join(work, "BootCampESD.pkg")
        packages.make_bootcamp_package(pkg)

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

        def run(out, *options, medium=False):
            """Runs dromlin into `out` (or onto the medium `out`), then shows what it left there and
            in TMPDIR; returns its status."""
            if not medium:
                os.mkdir(out)
            cmd = [args.bin, "-m", MODEL, *options, *(["--windows-media"] if medium else ["-o"]), out]
            print("$ https_proxy=%s SSL_CERT_FILE=%s %s" % (proxy.url, env["SSL_CERT_FILE"], " ".join(cmd)))
            print(flush=True)
            rc = subprocess.call(cmd, env=env)
            print("\n[demo] dromlin exited with status %d; %s holds:" % (rc, out))
            show_tree(out)
            print("[demo] scratch directories left in TMPDIR: %d" % len(os.listdir(tmp)))
            print(flush=True)
            return rc

        try:
            print("[demo] the plain run: the package unpacked by 7z\n")
            rc = run(os.path.join(work, "out"))
            print("[demo] with -x: dromlin reads the package, its payload, the disk image and its volume itself,\n"
                  "[demo] down to the Windows support folder (for a USB stick, -o names the mounted stick)\n")
            rc = run(os.path.join(work, "usb"), "-x") or rc
            stick = os.path.join(work, "stick")
            for rel, data in MEDIUM_FILES.items():
                os.makedirs(os.path.dirname(os.path.join(stick, rel)), exist_ok=True)
                with open(os.path.join(stick, rel), "wb") as f:
                    f.write(data)
            print("[demo] with --windows-media: the same folder's contents at the root of a Windows installation\n"
                  "[demo] medium (here a made-up one: setup.exe and sources/install.wim), where Windows Setup reads them\n")
            rc = run(stick, medium=True) or rc
        finally:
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
