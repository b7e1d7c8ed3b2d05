"""-x: unpacking through every layer down to the Windows support files.

The package is real all the way down: a flat package whose Payload holds a
UDIF disk image (zlib chunks) of a FAT file system. On Linux the real `7z`
opens every layer; macOS runs the test host with stand-ins for pkgutil, tar,
hdiutil and ditto that record their argument vectors; -i with -x runs the
test host as 64-bit Windows with the real `7z` behind a 7z.exe wrapper."""

import os
import plistlib
import re
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import fixtures
import hfsplus_image
import packages

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"
SCRATCH = re.compile(r"bootcamp-unpack_[a-z0-9_]{8}")
# The folders of the disk image of make_bootcamp_package.
SUPPORT_DIRS = ["$WinPEDriver$", "$WinPEDriver$/AppleSSD64", "BootCamp", "BootCamp/Drivers", "BootCamp/Drivers/Apple",
                "BootCamp/Drivers/Intel", "BootCamp/Drivers/Intel/Chipset", "BootCamp/Drivers/Realtek"]
LINUX_MESSAGES = ("Extraction on Linux requires 'p7zip-full' and 'dmg2img'.", "Attempting extraction with 7z...")

_package_cache = {}


def bootcamp_package(work, **kwargs):
    """The bytes of make_bootcamp_package(**kwargs); built once per process for each variant."""
    key = repr(sorted(kwargs.items()))
    if key not in _package_cache:
        _package_cache[key] = packages.make_bootcamp_package(os.path.join(work, "BootCampESD.pkg"), **kwargs)
    return _package_cache[key]


def image_of(package):
    """The disk image inside a package made by make_bootcamp_package, by bsdtar."""
    with tempfile.TemporaryDirectory(prefix="dromlin-image-of-") as d:
        with open(os.path.join(d, "p.pkg"), "wb") as f:
            f.write(package)
        subprocess.run(["bsdtar", "-xf", "p.pkg", "Payload"], cwd=d, check=True)
        cpio = subprocess.run(["bsdtar", "-xOf", "Payload", packages.IMAGE_PATH], cwd=d, check=True,
                              stdout=subprocess.PIPE).stdout
    return cpio


def with_unknown_chunks(image):
    """The UDIF image with its zlib chunks marked as of a type no encoder writes, which dromlin does not decode."""
    koly = image[-512:]
    xml_offset, xml_length = struct.unpack(">QQ", koly[0xD8:0xE8])
    plist = plistlib.loads(image[xml_offset:xml_offset + xml_length])
    for table in plist["resource-fork"]["blkx"]:
        data = bytearray(table["Data"])
        for at in range(204, len(data), 40):
            if struct.unpack(">I", data[at:at + 4])[0] == 0x80000005:
                data[at:at + 4] = struct.pack(">I", 0x80000009)
        table["Data"] = bytes(data)
    new_plist = plistlib.dumps(plist)
    return image[:xml_offset] + new_plist + koly[:0xD8] + struct.pack(">QQ", xml_offset, len(new_plist)) + koly[0xE8:]


class Link:
    def __init__(self, target):
        self.target = target


def write_tree(root, entries):
    """Makes `entries` (relative path: bytes, or Link) under `root`, folders made from the paths."""
    for rel, value in entries.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(value, Link):
            os.symlink(value.target, full)
        else:
            with open(full, "wb") as f:
                f.write(value)


def damaged(image):
    """The disk image with bytes inside its first compressed chunk flipped."""
    data = bytearray(image)
    for i in range(40, 48):
        data[i] ^= 0xFF
    return bytes(data)


def tree(root):
    """{relative path: bytes} of every file under `root`, and the sorted list of its directories."""
    files, dirs = {}, []
    for here, subdirs, names in os.walk(root):
        for d in subdirs:
            dirs.append(os.path.relpath(os.path.join(here, d), root))
        for n in names:
            with open(os.path.join(here, n), "rb") as f:
                files[os.path.relpath(os.path.join(here, n), root)] = f.read()
    return files, sorted(dirs)


def wait_for(condition, limit=15.0):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class DriversCase(fixtures.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.support = os.path.join(self.landing, "WindowsSupport")
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        self.pkg_url = self.files.url(PKG_PATH)

    def offer(self, body):
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        self.files.site.add(PKG_PATH, body=body)
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), self.pkg_url))])

    def fetch(self, *extra, env=None, binary=None):
        return self.run_dromlin("-m", MODEL, "-o", self.outdir, *extra, env=env or self.env(), binary=binary)

    def bin_env(self, **extra):
        """The environment with the stand-ins in `bin` first on the search path."""
        return fixtures.prepend_path(self.env(**extra), self.bin)

    def real_7z(self):
        """The real 7z on the search path, for the stand-ins in `bin` to hand over to."""
        return shutil.which("7z", path=self.env()["PATH"])

    def scratch_of(self, run):
        found = set(SCRATCH.findall(run.out))
        self.assertEqual(len(found), 1, run)
        return os.path.join(self.tmpdir, found.pop())

    def assertSupportFiles(self):
        """The landing directory holds WindowsSupport alone, with exactly the image's files."""
        self.assertEqual(os.listdir(self.landing), ["WindowsSupport"])
        files, dirs = tree(self.support)
        self.assertEqual(sorted(files), sorted(packages.WINDOWS_SUPPORT_FILES))
        for rel, data in packages.WINDOWS_SUPPORT_FILES.items():
            self.assertEqual(files[rel], data, rel)
        self.assertEqual(dirs, SUPPORT_DIRS)

    def assertFailed(self, run, message):
        self.assertEqual(run.returncode, 1, run)
        last = run.err.rstrip("\n").split("\n")[-1]
        if isinstance(message, str):
            self.assertEqual(last, message, run)
        else:
            self.assertRegex(last, message)
        self.assertNotIn("Done.", run.out)
        self.assertNotIn("Windows support files are in", run.out)
        self.assertEqual(os.listdir(self.outdir), [], "a failed first download leaves no landing directory")
        self.assertScratchGone()


class LinuxDriversTest(DriversCase):
    """dromlin reads every layer itself: a 7z first on the search path must never start."""

    def setUp(self):
        super().setUp()
        self.sevenzip_calls = os.path.join(self.work, "7z.calls")
        packages.write_program(os.path.join(self.bin, "7z"), "exit 3\n", record=self.sevenzip_calls)

    def assertNo7z(self):
        self.assertEqual(packages.read_calls(self.sevenzip_calls), [])

    def test_every_layer_read_and_only_the_folder_stays(self):
        for stored in (False, True):
            with self.subTest(stored_members=stored):
                self.offer(bootcamp_package(self.work, stored=stored))
                run = self.fetch("-x", env=self.bin_env())
                self.assertEqual(run.returncode, 0, run)
                self.assertSupportFiles()
                self.assertNo7z()
                scratch = self.scratch_of(run)
                size = len(image_of(bootcamp_package(self.work, stored=stored)))
                self.assertMessagesInOrder(
                    run, "Created directory " + self.landing, "Unpacking the payload down to WindowsSupport.dmg...",
                    "The payload is a gzip-compressed cpio archive (odc); WindowsSupport.dmg is %d bytes." % size,
                    "The disk image is a UDIF image with zlib chunks; reading the whole disk (FAT32).",
                    "Writing the files of the disk image (0.1 MB) to %s..." % self.support,
                    "Wrote 7 files in 8 folders, %d bytes." % sum(map(len, packages.WINDOWS_SUPPORT_FILES.values())),
                    "Windows support files are in %s." % self.support, "Done.")
                self.assertTrue(run.out.endswith("Windows support files are in %s.\n\nDone.\n\n" % self.support), run)
                for message in LINUX_MESSAGES:
                    self.assertNotIn(message, run.out)
                self.assertIn(scratch, run.out)
                self.assertScratchGone()

    def test_each_volume_is_read_by_the_reader_whose_probe_knows_it(self):
        cases = [
            ("FAT32 with fewer clusters than the format asks, as mkfs.fat -F 32 makes it on 16 MiB",
             packages.make_small_fat32_image(packages.WINDOWS_SUPPORT_FILES),
             "FAT32"),
            ("HFS+ in an HFS wrapper",
             hfsplus_image.hfs_wrapper(hfsplus_image.make_hfsplus(packages.WINDOWS_SUPPORT_FILES, hfsx=False)),
             "HFS+ in an HFS wrapper"),
        ]
        for name, image, found in cases:
            with self.subTest(name):
                self.offer(bootcamp_package(self.work, image=image))
                run = self.fetch("-x", env=self.bin_env())
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("The disk image is a raw disk image; reading the whole disk (%s).\n" % found, run.out)
                self.assertSupportFiles()
                self.assertNo7z()

    def test_product_archive_read_through_the_component_that_holds_the_image(self):
        image = image_of(bootcamp_package(self.work))
        other = ("Other", {"Library/Other/readme.txt": b"x"})
        # (case, the components in the package's order)
        cases = [("one component", [("BootCampESD", {packages.IMAGE_PATH: image})]),
                 ("the image's component after another", [other, ("BootCampESD", {packages.IMAGE_PATH: image})])]
        for name, components in cases:
            with self.subTest(name):
                self.offer(packages.make_product_archive(os.path.join(self.work, "product.pkg"), components))
                run = self.fetch("-x", env=self.bin_env())
                self.assertEqual(run.returncode, 0, run)
                self.assertSupportFiles()
                self.assertNo7z()
                self.assertMessagesInOrder(
                    run, "Unpacking the payload down to WindowsSupport.dmg...",
                    "The payload is a gzip-compressed cpio archive (odc); WindowsSupport.dmg is %d bytes." % len(image),
                    "Windows support files are in %s." % self.support, "Done.")
                self.assertScratchGone()

    def test_folder_is_byte_for_byte_what_7z_makes_of_the_image(self):
        image = packages.make_udif(packages.make_fat_image(packages.WINDOWS_SUPPORT_FILES))
        dmg = os.path.join(self.work, "WindowsSupport.dmg")
        with open(dmg, "wb") as f:
            f.write(image)
        by_7z = os.path.join(self.work, "by-7z")
        subprocess.run(["7z", "x", "-o" + by_7z, "-y", dmg], check=True, stdout=subprocess.DEVNULL)
        self.offer(bootcamp_package(self.work))
        run = self.fetch("-x", env=self.bin_env())
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(tree(self.support), tree(by_7z))

    def test_free_space_for_the_files_is_checked_before_the_package_is_fetched(self):
        small = os.path.join(self.work, "small")
        os.mkdir(small)
        # A 1 MiB file system as the output directory, in a namespace of the run's own.
        prefix = fixtures.private_mounts(self, 'mount -t tmpfs -o size=1m dromlin-test "$1"\nshift\nexec "$@"\n',
                                         small)
        package = bootcamp_package(self.work)
        too_big = (r"^Not enough free space in %s for the files of %s: 5\.0 MB needed, 1\.0 MB free\.$"
                   % (re.escape(small), re.escape(self.pkg_url)))
        # (case, the catalog's Size or None for none, the length the server announces, fits)
        cases = [
            ("the catalog's size", 5000000, None, False),
            ("the announced length", None, 5000000, False),
            ("room enough", len(package), None, True),
        ]
        for name, size, announced, fits in cases:
            with self.subTest(name):
                self.files.site.requests.clear()
                self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
                self.files.site.add(PKG_PATH, body=package, content_length=announced)
                entry = {"URL": self.pkg_url}
                if size is not None:
                    entry["Size"] = size
                self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), Packages=[entry]))])
                run = self.run_dromlin(*prefix[1:], fixtures.DROMLIN_BIN, "-m", MODEL, "-o", small, "-x",
                                       binary=prefix[0], env=self.bin_env())
                requests = self.files.site.paths_requested().count(PKG_PATH)
                if fits:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertIn("Windows support files are in %s/BootCamp-%s/WindowsSupport." % (small, PID),
                                  run.out)
                    self.assertEqual(requests, 1)
                else:
                    self.assertEqual(run.returncode, 1, run)
                    self.assertRegex(run.err.rstrip("\n").split("\n")[-1], too_big)
                    self.assertNotIn("Done.", run.out)
                    # From the catalog, before any request; from the server, before the body.
                    self.assertEqual(requests, 0 if size else 1)
                    self.assertEqual("Downloading " in run.out, size is None, run)
                self.assertNo7z()
                self.assertScratchGone()

    def test_room_for_the_disk_image_in_the_scratch_directory_is_checked_first(self):
        tmp = os.path.join(self.work, "tiny-tmp")
        os.mkdir(tmp)
        # A 64 KiB file system as TMPDIR; the package itself is kept in the cache, elsewhere.
        prefix = fixtures.private_mounts(self, 'mount -t tmpfs -o size=64k dromlin-test "$1"\nshift\nexec "$@"\n', tmp)
        package = bootcamp_package(self.work)
        self.offer(package)
        run = self.run_dromlin(*prefix[1:], fixtures.DROMLIN_BIN, "-m", MODEL, "-o", self.outdir, "-x",
                               "--download-cache", os.path.join(self.work, "cache"), binary=prefix[0],
                               env=self.bin_env(TMPDIR=tmp))
        self.assertEqual(run.returncode, 1, run)
        tenths = (len(image_of(package)) + 50_000) // 100_000
        self.assertRegex(run.err.rstrip("\n").split("\n")[-1],
                         r"^Not enough free space in %s/bootcamp-unpack_\w+ for WindowsSupport\.dmg: %s needed, "
                         r"0\.\d MB free\. The scratch directory is made in TMPDIR; point it at a file system with "
                         r"more room\.$" % (re.escape(tmp), re.escape("%d.%d MB" % divmod(tenths, 10))))
        self.assertNotIn("No space left", run.err)
        self.assertNo7z()

    def test_folder_written_across_file_systems(self):
        tmp = self.other_file_system_tmpdir()
        self.offer(bootcamp_package(self.work))
        run = self.fetch("-x", env=self.bin_env(TMPDIR=tmp))
        self.assertEqual(run.returncode, 0, run)
        self.assertIn(tmp + "/bootcamp-unpack_", run.out)
        self.assertSupportFiles()
        self.assertEqual(os.listdir(tmp), [], "scratch directory left behind")

    def test_without_x_the_run_is_what_it_was(self):
        self.offer(bootcamp_package(self.work))
        plain = self.fetch()
        self.assertEqual(plain.returncode, 0, plain)
        self.assertEqual(sorted(os.listdir(self.landing)), ["PackageInfo", "Payload", "[TOC].xml"])
        self.assertNotIn("WindowsSupport", plain.out)
        extracted = self.fetch("-x", env=self.bin_env())
        self.assertEqual(extracted.returncode, 0, extracted)
        # Up to the download's end, a -x run says what the plain run said (the scratch names aside).
        before = SCRATCH.sub("SCRATCH", plain.out)
        before = before[:before.index(LINUX_MESSAGES[0])]
        self.assertTrue(SCRATCH.sub("SCRATCH", extracted.out).startswith(
            before.replace("Created directory", "Output path %s already exists, removing it...\n\n"
                           "Created directory" % self.landing, 1)), (plain, extracted))

    def test_missing_or_broken_layers_end_the_run(self):
        image = packages.make_udif(packages.make_fat_image(packages.WINDOWS_SUPPORT_FILES))
        url = re.escape(self.pkg_url)
        in_image = r"Could not unpack the disk image WindowsSupport\.dmg of %s: " % url
        # (case, package bytes, the last line on the error stream)
        cases = [
            ("payload without the disk image",
             packages.make_flat_package(os.path.join(self.work, "other.pkg"), {"Library/Other/readme.txt": b"x"}),
             "WindowsSupport.dmg not found in payload of %s." % self.pkg_url),
            ("product archive without the disk image",
             packages.make_product_archive(os.path.join(self.work, "product.pkg"),
                                           [("A", {"Library/A/readme.txt": b"a"}), ("B", {"Library/B/b.txt": b"b"})]),
             "WindowsSupport.dmg not found in payload of %s." % self.pkg_url),
            ("product archive without payloads",
             packages.make_product_archive(os.path.join(self.work, "product.pkg"), []),
             "Payload not found in package %s." % self.pkg_url),
            ("not a package", b"not an archive at all",
             re.compile(r"Could not unpack the package %s: .*xar.*\.$" % url)),
            ("damaged disk image", bootcamp_package(self.work, image=damaged(image)),
             re.compile(in_image + r".+\.$")),
            ("disk image without files", bootcamp_package(self.work, image_files={}),
             "The disk image WindowsSupport.dmg of %s holds no files." % self.pkg_url),
            # The data fork cut short in front of an intact trailer.
            ("truncated disk image", bootcamp_package(self.work, image=image[len(image) // 3:]),
             re.compile(in_image + r".+\.$")),
            # Without its trailer the image is no UDIF, and its chunks are no disk of a known kind.
            ("disk image cut before its trailer", bootcamp_package(self.work, image=image[:-512]),
             re.compile(in_image + re.escape("it is damaged or of an unknown kind: its whole disk (unknown "
                                             "contents) holds nothing known here.") + "$")),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                self.offer(body)
                self.assertFailed(self.fetch("-x", env=self.bin_env()), message)
                self.assertFalse(os.path.exists(self.support), os.listdir(self.outdir))
                self.assertNo7z()

    def test_hostile_images_write_nothing_outside_the_folder(self):
        """Entries whose names would leave the folder end the run, naming them; links are not made."""
        url = re.escape(self.pkg_url)
        # A long name turned into "../escape.txt" on the volume itself (its 8.3 name and checksum stay).
        fat = bytearray(packages.make_fat_image({"XXXescape.txt": b"x"}, size_kib=2048, bits=12))
        at = fat.find("XXXes".encode("utf-16-le"))
        self.assertGreater(at, 0)
        fat[at:at + 6] = "../".encode("utf-16-le")
        rock_ridge = os.path.join(self.work, "rr")
        os.makedirs(os.path.join(rock_ridge, "BootCamp"))
        with open(os.path.join(rock_ridge, "BootCamp", "setup.exe"), "wb") as f:
            f.write(b"MZ")
        os.symlink("/etc/passwd", os.path.join(rock_ridge, "BootCamp", "passwd"))
        iso = subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", "-", rock_ridge], check=True,
                             capture_output=True).stdout
        # (case, disk image, the last error line or None for success)
        cases = [
            ("name that climbs out", bytes(fat), re.compile(
                r"Could not unpack the disk image WindowsSupport\.dmg of %s: refusing the entry \.\./escape\.txt: "
                r"its name is not a plain name\.$" % url)),
            ("symbolic link", iso, None),
        ]
        for name, image, message in cases:
            with self.subTest(name):
                self.offer(bootcamp_package(self.work, image=image))
                run = self.fetch("-x", env=self.bin_env())
                self.assertNotIn("escape", " ".join(os.listdir(self.work)))
                self.assertNotIn("escape", " ".join(os.listdir(self.outdir)))
                if message:
                    self.assertFailed(run, message)
                    self.assertFalse(os.path.exists(self.support))
                    continue
                self.assertEqual(run.returncode, 0, run)
                self.assertMessagesInOrder(run, "Left out 1 symbolic link(s) of the disk image: the folder holds "
                                           "files and folders only.", "Done.")
                self.assertEqual(tree(self.support), ({"BootCamp/setup.exe": b"MZ"}, ["BootCamp"]))


class FallbackTest(DriversCase):
    """What dromlin cannot read itself goes to 7z when the search path has one; else the run ends."""

    def setUp(self):
        super().setUp()
        self.good_image = os.path.join(self.work, "good.dmg")
        with open(self.good_image, "wb") as f:
            f.write(packages.make_udif(packages.make_fat_image(packages.WINDOWS_SUPPORT_FILES)))
        with open(self.good_image, "rb") as f:
            self.offer(bootcamp_package(self.work, image=with_unknown_chunks(f.read())))
        self.record = os.path.join(self.work, "7z.calls")
        real = self.real_7z()
        # A 7z that reads those chunks: the real one, given an image it reads in place of that one.
        packages.write_program(os.path.join(self.bin, "7z"), record=self.record, script=(
            'last=""; for a; do last=$a; done\n'
            'case "$last" in *WindowsSupport.dmg) exec %s x "$2" -y %s;; esac\n'
            'exec %s "$@"\n' % (shlex.quote(real), shlex.quote(self.good_image), shlex.quote(real))))
        self.found = ("The package %s holds a UDIF image with chunks of type 0x80000009, which dromlin cannot read "
                      "itself" % self.pkg_url)

    def test_7z_on_the_search_path_reads_what_dromlin_cannot(self):
        run = self.fetch("-x", env=self.bin_env())
        self.assertEqual(run.returncode, 0, run)
        self.assertSupportFiles()
        self.assertMessagesInOrder(run, "Unpacking the payload down to WindowsSupport.dmg...",
                                   "%s; unpacking it with %s instead." % (self.found, os.path.join(self.bin, "7z")),
                                   "Windows support files are in %s." % self.support, "Done.")
        # The package, the payload's layers and the image, each in the scratch directory; none of the
        # plain unpacking's lines.
        for line in LINUX_MESSAGES:
            self.assertNotIn(line, run.out)
        calls = packages.read_calls(self.record)
        scratch = self.scratch_of(run)
        self.assertEqual(calls[0][1:], ["x", "-o" + scratch + "/package", "-y", os.path.join(scratch, "BootCampESD.pkg")])
        self.assertTrue(calls[-1][-1].endswith("/" + packages.IMAGE_PATH), calls)
        self.assertScratchGone()

    def test_without_7z_the_run_says_what_to_install(self):
        env = self.env()
        env["PATH"] = os.path.join(self.work, "empty")
        run = self.fetch("-x", env=env)
        self.assertFailed(run, "%s; install 7z (Debian's and Ubuntu's p7zip-full) and run dromlin again." % self.found)
        self.assertFalse(os.path.exists(self.support))
        self.assertEqual(packages.read_calls(self.record), [])


class FallbackFolderTest(DriversCase):
    """What 7-Zip makes of a volume dromlin does not read itself (APFS) obeys the rules of dromlin's own folder;
    a fallback that fails leaves the landing directory as it found it, empty."""

    def setUp(self):
        super().setUp()
        self.offer(bootcamp_package(self.work, image=packages.make_apfs_udif()))
        self.raw = os.path.join(self.work, "raw")
        self.image_status = os.path.join(self.work, "image.status")
        real = self.real_7z()
        # The real 7z for the package and its payload; for the disk image, the tree under raw/ and then the
        # exit status in image.status.
        packages.write_program(os.path.join(self.bin, "7z"), script=(
            'last=""; for a; do last=$a; done\n'
            'case "$last" in *WindowsSupport.dmg)\n'
            '  mkdir -p "${2#-o}" && cp -a %s/. "${2#-o}" && exit "$(cat %s)";;\n'
            'esac\n'
            'exec %s "$@"\n' % (shlex.quote(self.raw), shlex.quote(self.image_status), shlex.quote(real))))

    def fallback(self, raw, image_status=0):
        """A -x run whose 7-Zip writes `raw` (as write_tree takes it) for the disk image, then exits `image_status`."""
        if os.path.exists(self.raw):
            shutil.rmtree(self.raw)
        os.mkdir(self.raw)
        write_tree(self.raw, raw)
        with open(self.image_status, "w") as f:
            f.write(str(image_status))
        return self.fetch("-x", env=self.bin_env())

    def test_folder_holds_the_volume_top_level_files_and_folders_only(self):
        hfs = {"BOOTCAMP/" + rel: data for rel, data in packages.WINDOWS_SUPPORT_FILES.items()}
        hfs.update({"BOOTCAMP/[HFS+ Private Data]/iNode22": b"linked",
                    "BOOTCAMP/BootCamp/Drivers/linked.exe": b"",  # a hard link to iNode22
                    "BOOTCAMP/BootCamp/setup.exe:com.apple.ResourceFork": b"rsrc",
                    "BOOTCAMP/Applications": Link("/Applications"),
                    "BOOTCAMP/BootCamp/scratch": Link("../../..")})
        kept = {"BootCamp/Drivers/empty.txt": b"", "BootCamp/Drivers/a:b.txt": b"no stream of a file a"}
        ntfs = dict(packages.WINDOWS_SUPPORT_FILES, **kept)
        ntfs.update({"[SYSTEM]/$MFT": b"mft", "AutoUnattend.xml:Zone.Identifier": b"[ZoneTransfer]"})
        # (case, what 7-Zip writes, the folder's files, the links left out)
        cases = [("HFS+ under a volume folder", hfs, packages.WINDOWS_SUPPORT_FILES, 2),
                 ("NTFS at the top", ntfs, dict(packages.WINDOWS_SUPPORT_FILES, **kept), 0)]
        for name, raw, files, links in cases:
            with self.subTest(name):
                run = self.fallback(raw)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(os.listdir(self.landing), ["WindowsSupport"])
                self.assertEqual(tree(self.support), (files, SUPPORT_DIRS))
                left_out = ("Left out %d symbolic link(s) of the disk image: the folder holds files and folders "
                            "only." % links)
                if links:
                    self.assertMessagesInOrder(run, left_out, "Windows support files are in %s." % self.support,
                                               "Done.")
                else:
                    self.assertNotIn("Left out", run.out)
                self.assertScratchGone()

    def test_product_archive_unpacked_down_to_the_component_that_holds_the_image(self):
        self.offer(packages.make_product_archive(os.path.join(self.work, "product.pkg"), [
            ("Another", {"Library/Other/readme.txt": b"x"}),
            ("BootCampESD", {packages.IMAGE_PATH: packages.make_apfs_udif()})]))
        run = self.fallback(packages.WINDOWS_SUPPORT_FILES)
        self.assertEqual(run.returncode, 0, run)
        self.assertSupportFiles()
        self.assertScratchGone()

    def test_a_failed_fallback_leaves_the_landing_directory_empty(self):
        url = re.escape(self.pkg_url)
        image_failed = re.compile(r"Could not unpack the disk image WindowsSupport\.dmg of %s: 7z x .* exited 2\.$"
                                  % url)
        # (case, package or None for the APFS one, what 7-Zip writes for the image and its status, last error line)
        cases = [
            ("7-Zip fails on the image, as on an encrypted one", None, {}, 2, image_failed),
            ("7-Zip writes part of the image, then fails", None, {"BOOTCAMP/BootCamp/setup.exe": b"MZ"}, 2,
             image_failed),
            ("the image holds only what is left out", None, {"BOOTCAMP/[HFS+ Private Data]/iNode22": b"x"}, 0,
             "The disk image WindowsSupport.dmg of %s holds no files." % self.pkg_url),
            ("a payload 7-Zip cannot open either",
             packages.make_flat_package(os.path.join(self.work, "unknown.pkg"),
                                        payload=b"\x01not a payload format\n" * 64), {}, 0,
             re.compile(r"Command failure: 7z x -o.* -y .*/Payload exited \d+\.$")),
        ]
        for name, body, raw, image_status, message in cases:
            with self.subTest(name):
                self.offer(body or bootcamp_package(self.work, image=packages.make_apfs_udif()))
                run = self.fallback(raw, image_status)
                self.assertFailed(run, message)


class MacDriversTest(DriversCase):
    def setUp(self):
        super().setUp()
        self.calls = {n: os.path.join(self.work, n + ".calls") for n in ("pkgutil", "tar", "hdiutil", "ditto")}
        self.pkgutil = packages.write_program(os.path.join(self.bin, "pkgutil"), record=self.calls["pkgutil"], script=(
            'mkdir -p "$3" && exec bsdtar -xf "$2" -C "$3"\n'))
        self.tar = packages.write_program(os.path.join(self.bin, "tar"), 'exec bsdtar "$@"\n', record=self.calls["tar"])
        self.hdiutil_status = os.path.join(self.work, "attach.status")
        self.good_image = os.path.join(self.work, "good.dmg")
        with open(self.good_image, "wb") as f:
            f.write(packages.make_udif(packages.make_fat_image(packages.WINDOWS_SUPPORT_FILES)))
        # "Attaching" unpacks an image the real 7z reads onto the mount point.
        self.hdiutil = packages.write_program(os.path.join(self.bin, "hdiutil"), record=self.calls["hdiutil"], script=(
            '[ "$1" = attach ] || exit 0\n'
            '[ -e %s ] && exit "$(cat %s)"\n'
            'exec 7z x -o"$6" -y %s >/dev/null\n'
            % (shlex.quote(self.hdiutil_status), shlex.quote(self.hdiutil_status), shlex.quote(self.good_image))))
        self.set_ditto('mkdir -p "$2" && cp -R "$1/." "$2"\n')
        # The tools are only for what dromlin cannot read itself: here chunks of an unknown type.
        with open(self.good_image, "rb") as f:
            self.unreadable = bootcamp_package(self.work, image=with_unknown_chunks(f.read()))
        self.offer(self.unreadable)

    def set_ditto(self, script):
        self.ditto = packages.write_program(os.path.join(self.bin, "ditto"), script, record=self.calls["ditto"])

    def mac_env(self):
        return self.env(DROMLIN_TEST_OS="Darwin", DROMLIN_TEST_PKGUTIL=self.pkgutil, DROMLIN_TEST_TAR=self.tar,
                        DROMLIN_TEST_HDIUTIL=self.hdiutil, DROMLIN_TEST_DITTO=self.ditto)

    def fetch_mac(self, *extra):
        return self.fetch("-x", *extra, env=self.mac_env(), binary=fixtures.TEST_HOST_BIN)

    def expected_calls(self, scratch):
        image = os.path.join(self.landing, "WindowsSupport.dmg")
        mnt = scratch + "/mnt"
        return {
            "attach": [self.hdiutil, "attach", "-readonly", "-nobrowse", "-noverify", "-mountpoint", mnt, image],
            "detach": [self.hdiutil, "detach", mnt],
            "ditto": [self.ditto, mnt, self.support],
        }

    def test_no_tool_runs_for_what_dromlin_reads(self):
        self.offer(bootcamp_package(self.work))
        run = self.fetch_mac()
        self.assertEqual(run.returncode, 0, run)
        self.assertSupportFiles()
        for name, record in self.calls.items():
            self.assertEqual(packages.read_calls(record), [], name)
        self.assertScratchGone()

    def test_image_attached_copied_and_detached(self):
        run = self.fetch_mac()
        self.assertEqual(run.returncode, 0, run)
        self.assertSupportFiles()
        scratch = self.scratch_of(run)
        image = os.path.join(self.landing, "WindowsSupport.dmg")
        self.assertMessagesInOrder(run, "The package %s holds a UDIF image with chunks of type 0x80000009, which "
                                   "dromlin cannot read itself; unpacking it with %s instead."
                                   % (self.pkg_url, self.hdiutil),
                                   "Expanding flat package...", "Extracting Payload...",
                                   "Extracted to %s." % image, "Attaching %s..." % image,
                                   "Copying the Windows support files to %s..." % self.support,
                                   "Detaching %s..." % image,
                                   "Windows support files are in %s." % self.support, "Done.")
        # The steps of the plain macOS unpacking are unchanged.
        pkg = os.path.join(scratch, "BootCampESD.pkg")
        self.assertEqual(packages.read_calls(self.calls["pkgutil"]),
                         [[self.pkgutil, "--expand", pkg, scratch + "/pkg"]])
        self.assertEqual(packages.read_calls(self.calls["tar"]),
                         [[self.tar, "-xz", "-C", scratch, "-f", scratch + "/pkg/Payload"]])
        expected = self.expected_calls(scratch)
        self.assertEqual(packages.read_calls(self.calls["hdiutil"]), [expected["attach"], expected["detach"]])
        self.assertEqual(packages.read_calls(self.calls["ditto"]), [expected["ditto"]])
        self.assertScratchGone()

    def test_failures_detach_what_was_attached(self):
        # (case, attach exit status, ditto script, package bytes or None, calls expected, last error line)
        image = os.path.join(self.landing, "WindowsSupport.dmg")
        cases = [
            ("ditto fails after a part", 0, 'mkdir -p "$2" && cp -R "$1/." "$2"; exit 5\n', None, ["attach", "detach"],
             lambda c: "Could not copy the files of %s: %s exited 5." % (image, " ".join(c["ditto"]))),
            ("attach fails", 1, None, None, ["attach"],
             lambda c: "Could not attach %s: %s exited 1." % (image, " ".join(c["attach"]))),
            ("payload without the disk image", 0, None,
             packages.make_flat_package(os.path.join(self.work, "other.pkg"), {"Library/Other/readme.txt": b"x"}), [],
             lambda c: "WindowsSupport.dmg not found in payload of %s." % self.pkg_url),
        ]
        for name, attach_status, ditto, body, hdiutil_calls, message in cases:
            with self.subTest(name):
                for f in self.calls.values():
                    if os.path.exists(f):
                        os.remove(f)
                with open(self.hdiutil_status, "w") as f:
                    f.write(str(attach_status))
                self.set_ditto(ditto or 'mkdir -p "$2" && cp -R "$1/." "$2"\n')
                self.offer(body or self.unreadable)
                run = self.fetch_mac()
                expected = self.expected_calls(self.scratch_of(run))
                self.assertFailed(run, message(expected))
                self.assertEqual(packages.read_calls(self.calls["hdiutil"]), [expected[c] for c in hdiutil_calls])

    def test_hdiutil_and_ditto_come_from_fixed_paths(self):
        # Same-named programs on the search path that must never run.
        path_calls = os.path.join(self.work, "path.calls")
        on_path = os.path.join(self.work, "on-path")
        for tool in ("hdiutil", "ditto"):
            packages.write_program(os.path.join(on_path, tool), record=path_calls)
        # (tool left at its fixed path, the calls of the stand-in hdiutil expected, the last error line)
        cases = (("hdiutil", [], "The package %s holds a UDIF image with chunks of type 0x80000009, which dromlin "
                                 "cannot read itself; it needs /usr/bin/hdiutil." % self.pkg_url),
                 ("ditto", ["attach", "detach"], "Could not start /usr/bin/ditto: [Errno 2] No such file or directory"))
        for tool, hdiutil_calls, message in cases:
            fixed = "/usr/bin/" + tool
            with self.subTest(tool):
                if os.path.exists(fixed):
                    self.skipTest("this system has a " + fixed)
                if os.path.exists(self.calls["hdiutil"]):
                    os.remove(self.calls["hdiutil"])
                env = self.mac_env()
                del env["DROMLIN_TEST_" + tool.upper()]
                env = fixtures.prepend_path(env, on_path)
                run = self.fetch("-x", env=env, binary=fixtures.TEST_HOST_BIN)
                expected = self.expected_calls(self.scratch_of(run))
                self.assertFailed(run, message)
                self.assertEqual(packages.read_calls(self.calls["hdiutil"]), [expected[c] for c in hdiutil_calls])
                self.assertEqual(packages.read_calls(path_calls), [])

    def test_signal_during_the_copy_detaches_the_image(self):
        marker = os.path.join(self.work, "ditto.started")
        self.set_ditto("touch %s\nexec sleep 30\n" % shlex.quote(marker))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                for f in list(self.calls.values()) + [marker]:
                    if os.path.exists(f):
                        os.remove(f)
                proc = subprocess.Popen([fixtures.TEST_HOST_BIN, "-m", MODEL, "-o", self.outdir, "-x"],
                                        env=self.mac_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    self.assertTrue(wait_for(lambda: os.path.exists(marker)), "ditto never started")
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=20)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual(proc.returncode, 128 + sig, (out, err))
                calls = packages.read_calls(self.calls["hdiutil"])
                self.assertEqual([c[1] for c in calls], ["attach", "detach"], calls)
                self.assertEqual(calls[1][2], calls[0][6])  # the mount point attached
                self.assertNotIn(b"Done.", out)
                self.assertScratchGone()


class WindowsInstallWithDriversTest(DriversCase):
    """-i with -x as 64-bit Windows: the installer is found in the folder, which stays only with -k;
    the 7z.exe installed is never started."""

    def setUp(self):
        super().setUp()
        self.program_files = os.path.join(self.work, "Program Files")
        self.sevenzip = os.path.join(self.program_files, "7-Zip", "7z.exe")
        self.sevenzip_calls = os.path.join(self.work, "7z.calls")
        self.cmd_calls = os.path.join(self.work, "cmd.calls")
        packages.write_program(self.sevenzip, 'exec 7z "$@"\n', record=self.sevenzip_calls)
        packages.write_program(os.path.join(self.bin, "cmd"), "exit 0\n", record=self.cmd_calls)
        packages.write_program(os.path.join(self.bin, "regedit.exe"), "exit 0\n")
        self.offer(bootcamp_package(self.work))

    def test_folder_kept_only_with_keep_files(self):
        cwd = os.path.join(self.work, "cwd")
        os.mkdir(cwd)
        for keep in (False, True):
            with self.subTest(keep_files=keep):
                for f in (self.sevenzip_calls, self.cmd_calls):
                    if os.path.exists(f):
                        os.remove(f)
                env = self.bin_env(DROMLIN_TEST_OS="Windows", DROMLIN_TEST_MACHINE="AMD64",
                                   ProgramFiles=self.program_files)
                run = self.run_dromlin("-i", "-x", *(["-k"] if keep else []), "-m", MODEL, "-o", self.outdir,
                                       env=env, binary=fixtures.TEST_HOST_BIN, cwd=cwd)
                self.assertEqual(run.returncode, 0, run)
                installer = os.path.join(self.support, "BootCamp/Drivers/Apple/BootCamp64.msi")
                executing = "Executing command: 'cmd /c msiexec /i %s /qb- /norestart /log %s'" % (
                    installer, os.path.join(cwd, "BootCamp_Install.log"))
                self.assertMessagesInOrder(run, "Windows support files are in %s." % self.support, executing, "Done.")
                self.assertNotIn("Windows extraction and installation logic would run here.", run.out)
                # dromlin reads the package itself and finds the installer in the folder: no 7-Zip.
                self.assertEqual(packages.read_calls(self.sevenzip_calls), [])
                self.assertEqual(len(packages.read_calls(self.cmd_calls)), 1)
                if keep:
                    self.assertSupportFiles()
                else:
                    self.assertFalse(os.path.exists(self.landing), os.listdir(self.outdir))
                self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
