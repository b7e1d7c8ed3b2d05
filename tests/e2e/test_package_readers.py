"""The flat-package and payload readers on packages that bsdtar writes, each
compared with what bsdtar itself extracts from the same file.

Runs dromlin-read-image (DROMLIN_READ_IMAGE_BIN) with the layers `xar` (every
member written out) and `payload` (the Boot Camp disk image written out)."""

import os
import random
import subprocess
import tempfile
import unittest

import packages

READ_IMAGE = os.environ.get("DROMLIN_READ_IMAGE_BIN", "dromlin-read-image")
# More than one piece of the readers' pipeline, and hardly compressible, as a disk image is.
IMAGE = b"koly" + bytes((i * 7919 + (i >> 11) * 31) % 251 for i in range(1_500_000)) + random.Random(12).randbytes(70_000)
OTHER_FILES = {"Library/Application Support/BootCamp/Readme.txt": b"not the image\n",
               "Library/Extensions/x.kext/Info.plist": b"<plist/>\n"}


def read_image(layer, package, outdir):
    return subprocess.run([READ_IMAGE, layer, package, outdir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)


def tree(root):
    """Relative path -> bytes of every file below `root` (None for directories)."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


class PackageReadersTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="dromlin-readers-")
        self.work = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def fresh(self, name):
        path = os.path.join(self.work, name.replace("/", "_"))
        os.mkdir(path)
        return path

    def test_xar_members_are_what_bsdtar_extracts(self):
        extra = {"Scripts/postinstall": b"#!/bin/sh\nexit 0\n" * 50,
                 "Resources/en.lproj/Description.plist": b"<plist>" + bytes(range(256)) * 20 + b"</plist>"}
        rows = [
            ("stored, as Apple's are", ["xar:compression=none"], "sha1", "none"),
            ("zlib members", [], "sha1", "zlib"),
            ("bzip2 members, MD5 everywhere", ["xar:compression=bzip2", "xar:toc-checksum=md5", "xar:checksum=md5"],
             "md5", "bzip2"),
            ("xz members, no checksums", ["xar:compression=xz", "xar:toc-checksum=none", "xar:checksum=none"],
             "none", "xz"),
        ]
        for name, options, toc_checksum, encoding in rows:
            with self.subTest(name):
                pkg = os.path.join(self.work, name + ".pkg")
                packages.make_flat_package(pkg, {packages.IMAGE_PATH: IMAGE}, xar_options=options,
                                           extra_members=extra)
                ours, theirs = self.fresh(name + ".ours"), self.fresh(name + ".bsdtar")
                run = read_image("xar", pkg, ours)
                self.assertEqual(run.returncode, 0, run.stderr)
                listing = run.stdout.decode()
                self.assertTrue(listing.startswith("xar, table checksum %s\n" % toc_checksum), listing)
                for member in ("PackageInfo", "Payload", "Scripts/postinstall"):
                    self.assertIn("/%s: %s, " % (member, encoding), listing)
                subprocess.run(["bsdtar", "-xf", pkg, "-C", theirs], check=True)
                expected = tree(theirs)
                self.assertEqual(sorted(tree(ours)), sorted(expected))
                self.assertTrue(tree(ours) == expected, "member bytes differ")

    def test_the_image_is_what_bsdtar_extracts_from_the_payload(self):
        rows = [(compression, cpio_format, dot_slash, stored)
                for compression in ("bzip2", "gzip", "xz", "none")
                for cpio_format, dot_slash in (("odc", True), ("newc", False), ("newc-crc", True))
                for stored in (True, False)]
        for compression, cpio_format, dot_slash, stored in rows:
            label = "%s payload, %s cpio, %s, %s members" % (compression, cpio_format,
                                                           "./ names" if dot_slash else "bare names",
                                                           "stored" if stored else "zlib")
            with self.subTest(label):
                pkg = os.path.join(self.work, "p.pkg")
                packages.make_flat_package(pkg, {packages.IMAGE_PATH: IMAGE, **OTHER_FILES}, stored=stored,
                                           compression=compression, cpio_format=cpio_format, dot_slash=dot_slash)
                out = self.fresh(label)
                run = read_image("payload", pkg, out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.decode().split("\n")[0], "member %s, payload %s, cpio %s" % (
                    "none" if stored else "zlib", compression,
                    {"odc": "odc", "newc": "newc", "newc-crc": "newc with checksums"}[cpio_format]))
                payload = subprocess.run(["bsdtar", "-xOf", pkg, "Payload"], check=True,
                                         stdout=subprocess.PIPE).stdout
                name = ("./" if dot_slash else "") + packages.IMAGE_PATH
                image = subprocess.run(["bsdtar", "-xOf", "-", name], input=payload, check=True,
                                       stdout=subprocess.PIPE).stdout
                self.assertEqual(len(image), len(IMAGE))
                with open(os.path.join(out, "WindowsSupport.dmg"), "rb") as f:
                    self.assertTrue(f.read() == image, "image bytes differ")

    def test_a_missing_payload_or_image_is_reported_not_failed(self):
        rows = [
            ("no Payload member", ["PackageInfo"], "no Payload member\n"),
            ("no image in the payload", None, "member zlib, payload gzip, cpio odc\nno such entry in the payload\n"),
        ]
        for name, members, expected in rows:
            with self.subTest(name):
                pkg = os.path.join(self.work, name + ".pkg")
                if members:
                    with open(os.path.join(self.work, "PackageInfo"), "wb") as f:
                        f.write(packages.PACKAGE_INFO)
                    subprocess.run(["bsdtar", "--format", "xar", "-cf", pkg, *members], cwd=self.work, check=True)
                else:
                    packages.make_flat_package(pkg, OTHER_FILES)
                run = read_image("payload", pkg, self.fresh(name))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.decode(), expected)

    def test_damaged_packages_end_with_the_layer_and_entry_named(self):
        def damaged(compression, at):
            good = packages.make_flat_package(os.path.join(self.work, "good.pkg"), {packages.IMAGE_PATH: IMAGE},
                                              stored=True, compression=compression)
            at += good.index(b"koly" if compression == "none" else b"BZh91AY&SY")
            return good[:at] + bytes([good[at] ^ 1]) + good[at + 1:]

        rows = [
            ("a byte of the image changed", damaged("none", 5000),
             "^flat package: member Payload: archived data does not match its SHA-1 checksum"),
            # The block's check comes at its end: the cpio walk may meet the damage first.
            ("a byte of the compressed payload changed", damaged("bzip2", 5000),
             "^payload(: corrupt bzip2 data| cpio archive, entry [0-9]+ at byte [0-9]+: no cpio header)"),
            ("the package cut short", damaged("none", 0)[:-1000], "^flat package: member Payload: .* lie beyond the heap"),
            ("the header only", damaged("none", 0)[:28], "^flat package: table of contents .* lies beyond the end"),
        ]
        for name, body, message in rows:
            with self.subTest(name):
                pkg = os.path.join(self.work, "bad.pkg")
                with open(pkg, "wb") as f:
                    f.write(body)
                run = read_image("payload", pkg, self.fresh(name))
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertRegex(run.stderr.decode(), message)


if __name__ == "__main__":
    unittest.main()
