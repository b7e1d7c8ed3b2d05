"""-x and -l of dromlin.exe: with no 7-Zip in the prefix, dromlin reads every
layer of the realistic Boot Camp package (flat package, gzip'd cpio payload,
UDIF disk image of a FAT file system) down to the Windows support files; and
the listing read from a catalog mirror on the loopback file server."""

import os
import plistlib
import re
import shutil
import tempfile
import unittest

import fixtures
import packages
import winefixtures
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"
SCRATCH = re.compile(r"bootcamp-unpack_[a-z0-9_]{8}")
SUPPORT_DIRS = ["$WinPEDriver$", "$WinPEDriver$/AppleSSD64", "BootCamp", "BootCamp/Drivers", "BootCamp/Drivers/Apple",
                "BootCamp/Drivers/Intel", "BootCamp/Drivers/Intel/Chipset", "BootCamp/Drivers/Realtek"]

_packages = {}


def bootcamp_package(work, **kwargs):
    """make_bootcamp_package(**kwargs)'s bytes, built once per run for each variant."""
    key = repr(sorted(kwargs.items()))
    if key not in _packages:
        _packages[key] = packages.make_bootcamp_package(os.path.join(work, "BootCampESD.pkg"), **kwargs)
    return _packages[key]


def tree(root):
    """{relative path: bytes} of the files under `root`, and the sorted list of its directories."""
    files, dirs = {}, []
    for here, subdirs, names in os.walk(root):
        dirs += [os.path.relpath(os.path.join(here, d), root) for d in subdirs]
        for n in names:
            with open(os.path.join(here, n), "rb") as f:
                files[os.path.relpath(os.path.join(here, n), root)] = f.read()
    return files, sorted(dirs)


def sevenzip_calls(out):
    return [l[len("Calling 7-Zip command: "):] for l in out.split("\n") if l.startswith("Calling 7-Zip command: ")]


class DriversTest(winefixtures.WineCase):
    """-x in a prefix without 7-Zip: dromlin reads every layer itself."""

    def setUp(self):
        super().setUp()
        winefixtures.hide_7zip(self)
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.support = os.path.join(self.landing, "WindowsSupport")
        self.wlanding = win(self.landing)

    def scratch_of(self, run, tmp):
        found = set(SCRATCH.findall(run.out))
        self.assertEqual(len(found), 1, run)
        return win(tmp) + "\\" + found.pop()

    def scratch_parent(self, parent):
        tmp = tempfile.mkdtemp(prefix="dromlin-wine-", dir=parent)
        self.addCleanup(shutil.rmtree, tmp, True)
        return tmp

    def extract(self, body, tmp=None):
        self.products = []  # this package alone in the catalog
        self.pkg_url = self.offer_product(PID, MODEL, body)
        env = self.windows_env(TMP=win(tmp), TEMP=win(tmp)) if tmp else None
        return self.run_exe("-x", "-m", MODEL, "-o", win(self.outdir), env=env, timeout=300)

    def test_every_layer_read_without_7zip(self):
        # (case, package bytes, the scratch directory's parent, the image's chunks)
        cases = [("members compressed", bootcamp_package(self.work), self.tmpdir, "zlib"),
                 ("members stored", bootcamp_package(self.work, stored=True), self.tmpdir, "zlib")]
        # hdiutil's ULFO and ULMO images.
        fat = packages.make_fat_image(packages.WINDOWS_SUPPORT_FILES)
        for encoding, chunks in (("lzfse", "LZFSE"), ("xz", "LZMA")):
            image = packages.make_udif(fat, encoding=encoding)
            cases.append((chunks + " chunks", packages.make_bootcamp_package(
                os.path.join(self.work, "BootCampESD.pkg"), image=image), self.tmpdir, chunks))
        # The scratch directory on another file system than the folder's.
        shm = "/dev/shm"
        if os.path.isdir(shm) and os.stat(shm).st_dev != os.stat(self.outdir).st_dev:
            cases.append(("scratch on another file system", bootcamp_package(self.work, stored=True),
                          self.scratch_parent(shm), "zlib"))
        for name, body, tmp, chunks in cases:
            with self.subTest(name):
                run = self.extract(body, tmp)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(os.listdir(self.landing), ["WindowsSupport"])
                files, dirs = tree(self.support)
                self.assertEqual(sorted(files), sorted(packages.WINDOWS_SUPPORT_FILES))
                for rel, data in packages.WINDOWS_SUPPORT_FILES.items():
                    self.assertEqual(files[rel], data, rel)
                self.assertEqual(dirs, SUPPORT_DIRS)
                self.scratch_of(run, tmp)
                self.assertEqual(sevenzip_calls(run.out), [], run)
                self.assertNotIn("Windows extraction and installation logic would run here.", run.out)
                self.assertInOrder(
                    run.out,
                    "Created directory %s\n\n" % self.wlanding,
                    "Unpacking the payload down to WindowsSupport.dmg...\n\n",
                    "The disk image is a UDIF image with %s chunks; reading the whole disk (FAT32).\n\n" % chunks,
                    "Wrote 7 files in 8 folders, ")
                self.assertTrue(run.out.endswith("Windows support files are in %s.\n\nDone.\n\n" % win(self.support)),
                                run)
                self.assertEqual(os.listdir(tmp), [], "scratch directory left behind")

    def test_missing_or_broken_layers_end_the_run(self):
        image = packages.make_udif(packages.make_fat_image(packages.WINDOWS_SUPPORT_FILES))
        damaged = bytearray(image)
        # Bytes inside the first compressed chunk flipped.
        for i in range(40, 48):
            damaged[i] ^= 0xFF
        # (case, package bytes, the last line on the error stream as a pattern)
        cases = [
            ("damaged disk image", bootcamp_package(self.work, image=bytes(damaged)),
             re.escape("Could not unpack the disk image WindowsSupport.dmg of %s: " % self.files.url(
                 "/content/downloads/%s/BootCampESD.pkg" % PID)) + ".+"),
            ("payload without the disk image",
             packages.make_flat_package(os.path.join(self.work, "other.pkg"), {"Library/Other/readme.txt": b"x"}),
             re.escape("WindowsSupport.dmg not found in payload of %s." % self.files.url(
                 "/content/downloads/%s/BootCampESD.pkg" % PID))),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                run = self.extract(body)
                self.assertEqual(run.returncode, 1, run)
                last = run.err.rstrip("\n").split("\n")[-1]
                self.assertRegex(last, "^%s$" % message)
                self.assertNotIn("Done.", run.out)
                self.assertNotIn("Windows support files are in", run.out)
                self.assertEqual(os.listdir(self.outdir), [], "a failed first download leaves no landing directory")
                self.assertScratchGone()


class FailedFallbackTest(winefixtures.WineCase):
    """-x with the real 7-Zip for Windows for what dromlin does not read itself (an APFS volume here, which
    this 7-Zip cannot open either): every layer was unpacked in the scratch directory, and no product's
    directory is left."""

    def test_no_landing_directory_is_left(self):
        image = packages.make_apfs_udif()
        for stored in (False, True):
            with self.subTest(stored_members=stored):
                self.products = []
                pkg_url = self.offer_product(PID, MODEL, bootcamp_package(self.work, image=image, stored=stored))
                run = self.run_exe("-x", "-m", MODEL, "-o", win(self.outdir), timeout=300)
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("The package %s holds whole disk (APFS), which dromlin cannot read itself; "
                              "unpacking it with C:\\Program Files\\7-Zip\\7z.exe instead." % pkg_url, run.out)
                self.assertGreater(len(sevenzip_calls(run.out)), 1, run)
                self.assertEqual(os.listdir(self.outdir), [], run)
                self.assertScratchGone()


class ListTest(winefixtures.WineCase):
    MIRROR = "/mirror/content/catalogs/index.merged-1.sucatalog"

    def product(self, prod_id, size=None):
        dist = self.serve("/%s.dist" % prod_id, fixtures.distribution(MODEL))
        package = {"URL": self.serve("/pkg/%s/BootCampESD.pkg" % prod_id, b"package")}
        if size is not None:
            package["Size"] = size
        # No version in the distribution file, nor in the server metadata, which the listing asks for.
        metadata = self.serve("/BootCamp/%s.smd" % prod_id, plistlib.dumps({}))
        return prod_id, fixtures.bootcamp_product(dist, post_date=fixtures.date(2020, 1, 2, 3, 4, 5),
                                                  Packages=[package], metadata=metadata)

    def test_list_from_an_http_mirror(self):
        # Apple's catalog (behind the CONNECT proxy) would offer another product: the mirror's are listed.
        self.set_catalog([self.product("041-apple")])
        mirror = self.serve(self.MIRROR, fixtures.catalog_bytes([self.product("041-0001", size=1549999),
                                                                 self.product("041-0002")]))
        cwd = winefixtures.make_directory(self.work, "cwd")
        run = self.run_exe("-l", "-m", MODEL, "--catalog-url", mirror, cwd=cwd)
        scans = "".join("Model supported in package distribution file: %s\n\n"
                        "Distribution %s supports models: %s\n\n" % (self.files.url("/%s.dist" % p), p, MODEL)
                        for p in ("041-0001", "041-0002"))
        self.assertEqual((run.returncode, run.out, run.err),
                         (0, "Using Mac model(s): %s\n\n" % MODEL + scans + "Boot Camp products for %s:\n"
                          "041-0001: PostDate 2020-01-02 03:04:05, 1.5 MB\n"
                          "041-0002: PostDate 2020-01-02 03:04:05\nDone.\n\n" % MODEL, ""), run)
        self.assertEqual(self.proxy.connects, [])
        self.assertEqual([p for p in self.files.site.paths_requested() if p.startswith("/pkg/")], [])
        self.assertEqual(self.files.site.paths_requested().count(self.MIRROR), 1)
        self.assertEqual(os.listdir(cwd), [])
        self.assertEqual(os.listdir(self.outdir), [])
        self.assertScratchGone()

    def test_saved_catalog_as_a_windows_path_or_a_file_url(self):
        saved = os.path.join(self.work, "saved.sucatalog")
        with open(saved, "wb") as f:
            f.write(fixtures.catalog_bytes([self.product("041-0001")]))
        listing = "Boot Camp products for %s:\n041-0001: PostDate 2020-01-02 03:04:05\nDone.\n\n" % MODEL
        for given in (win(saved), "file:///" + win(saved).replace("\\", "/")):
            with self.subTest(given=given):
                run = self.run_exe("-l", "-m", MODEL, "--catalog-url", given)
                self.assertEqual((run.returncode, run.err), (0, ""), run)
                self.assertTrue(run.out.endswith(listing), run)
        # A file URL that names a host, as a drive letter after "file://" reads, is refused.
        url = "file://" + win(self.work)
        run = self.run_exe("-l", "-m", MODEL, "--catalog-url", url)
        self.assertEqual((run.returncode, run.out, run.err),
                         (1, "", "Catalog URL %s is not an http, https or file URL, nor the path of a saved catalog.\n"
                          % url), run)
        self.assertEqual(self.catalog_site.paths_requested(), [])
        self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
