"""--windows-media: the driver folder's top-level entries at the root of a Windows installation medium.

The medium is made up: a folder with setup.exe and sources/install.wim, and a
FAT32 image made by mformat whose files are taken out and put back with
mtools. The package is the real one of the -x tests."""

import os
import re
import shutil
import signal
import subprocess
import unittest

import fixtures
import packages
from test_drivers import bootcamp_package, image_of, tree

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"
RECORD = ".dromlin-media"
# What makes a folder a Windows medium, and what else such a medium holds.
MEDIUM = {
    "setup.exe": b"MZ setup",
    "sources/install.wim": b"MSWIM\0\0\0" + bytes(range(256)) * 8,
    "sources/boot.wim": b"MSWIM\0\0\0boot",
    "boot/bcd": b"regf",
    "efi/boot/bootx64.efi": b"MZ efi",
    "autorun.inf": b"[AutoRun.Amd64]\r\nopen=setup.exe\r\n",
}
SUPPORT_TOP = ["$WinPEDriver$", "AutoUnattend.xml", "BootCamp"]


def record_text(entries, pid=PID):
    return ("dromlin windows medium 1\nproduct %s\n" % pid + "".join("entry %s\n" % e for e in entries)).encode()


def closing_lines(medium):
    return ["Wrote $WinPEDriver$, AutoUnattend.xml and BootCamp to the root of %s." % medium,
            "Windows Setup reads $WinPEDriver$ and AutoUnattend.xml from there: start the Mac from this medium "
            "(hold Option at start-up) and install Windows.",
            "Once Windows runs, BootCamp\\setup.exe on this medium installs the rest; run it as administrator if it "
            "has not started by itself.",
            "Done."]


def snapshot(root):
    """Every entry under `root` with its kind and content: what a failed run must leave as it was."""
    return tree(root)


def without(files_and_dirs, prefixes):
    """tree()'s result with the entries under the top-level names `prefixes` left out."""
    files, dirs = files_and_dirs
    def kept(path):
        return path.split("/", 1)[0] not in prefixes
    return {k: v for k, v in files.items() if kept(k)}, [d for d in dirs if kept(d)]


class MediaCase(fixtures.ScriptedE2ETestCase):
    def setUp(self):
        super().setUp()
        self.medium = os.path.join(self.work, "STICK")
        self.make_medium(self.medium)
        self.pkg_url = self.files.url(PKG_PATH)

    def make_medium(self, root, files=MEDIUM):
        for rel, data in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def offer(self, body, size=None):
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        if isinstance(body, bytes):
            self.files.site.add(PKG_PATH, body=body)
        else:
            self.files.site.add(PKG_PATH, body)
        entry = {"URL": self.pkg_url}
        if size is not None:
            entry["Size"] = size
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), Packages=[entry]))])

    def to_medium(self, *extra, medium=None, binary=None, prefix=()):
        args = [*prefix[1:], fixtures.DROMLIN_BIN] if prefix else []
        return self.run_dromlin(*args, "-m", MODEL, "--windows-media", medium or self.medium, *extra,
                                binary=prefix[0] if prefix else binary)

    def requested(self):
        return self.catalog_site.paths_requested() + self.files.site.paths_requested()

    def assertWritten(self, run, medium=None, entries=SUPPORT_TOP):
        medium = medium or self.medium
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.out.endswith("".join(line + "\n\n" for line in closing_lines(medium))), run)
        self.assertNoLeftovers(medium)
        with open(os.path.join(medium, RECORD), "rb") as f:
            self.assertEqual(f.read(), record_text(entries))
        self.assertScratchGone()

    def assertNoLeftovers(self, medium):
        hidden = [n for n in os.listdir(medium) if n.startswith(".") and n != RECORD]
        self.assertEqual(hidden, [], "hidden entries left at the root")

    def assertFailedUnchanged(self, run, before, message=None, status=1):
        self.assertEqual(run.returncode, status, run)
        if message is not None:
            self.assertEqual(run.err.rstrip("\n").split("\n")[-1], message, run)
        self.assertNotIn("Done.", run.out)
        self.assertEqual(snapshot(self.medium), before, "the medium changed")
        self.assertNoLeftovers(self.medium)
        self.assertScratchGone()


class LayoutTest(MediaCase):
    def test_root_holds_the_x_folder_entries_byte_for_byte_beside_the_medium(self):
        self.offer(bootcamp_package(self.work))
        by_x = self.run_dromlin("-m", MODEL, "-x", "-o", self.outdir)
        self.assertEqual(by_x.returncode, 0, by_x)
        support = tree(os.path.join(self.outdir, "BootCamp-" + PID, "WindowsSupport"))
        before = snapshot(self.medium)
        run = self.to_medium("--retries", "0")
        self.assertWritten(run)
        after = tree(self.medium)
        self.assertEqual(without(after, SUPPORT_TOP + [RECORD]), before, "the medium's own files changed")
        self.assertEqual(without(after, list(MEDIUM_TOP) + [RECORD]), support)
        self.assertNotIn("Created directory", run.out)
        self.assertNotIn("Windows support files are in", run.out)

    def test_a_fat32_medium_spelled_in_upper_case(self):
        """A FAT32 volume made by mformat, its files spelled as FAT keeps 8.3 names; the root
        is taken out with mtools, written to, and put back into a fresh volume, which mtools
        reads: every name is one that FAT holds."""
        for tool in ("mformat", "mcopy", "mdir", "mtype"):
            if shutil.which(tool) is None:
                self.skipTest("no " + tool)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        image = os.path.join(self.work, "stick.fat")

        def fat(*args):
            return subprocess.run(args, env=env, check=True, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE).stdout.decode()

        def fresh_volume():
            if os.path.exists(image):
                os.remove(image)
            with open(image, "wb") as f:
                f.truncate(40 * 1024 * 1024)
            fat("mformat", "-i", image, "-F", "-v", "STICK", "::")

        fresh_volume()
        upper = os.path.join(self.work, "upper")
        self.make_medium(upper, {"SETUP.EXE": MEDIUM["setup.exe"], "SOURCES/INSTALL.WIM": MEDIUM["sources/install.wim"],
                                 "Setup.Ini": b"x"})
        fat("mcopy", "-s", "-i", image, *[os.path.join(upper, n) for n in os.listdir(upper)], "::")
        stick = os.path.join(self.work, "fat-root")
        os.mkdir(stick)
        fat("mcopy", "-s", "-n", "-i", image, "::/*", stick)
        self.assertEqual(sorted(os.listdir(stick)), ["SETUP.EXE", "SOURCES", "Setup.Ini"])
        self.offer(bootcamp_package(self.work))
        run = self.to_medium(medium=stick)
        self.assertWritten(run, medium=stick)
        fresh_volume()
        fat("mcopy", "-s", "-i", image, *[os.path.join(stick, n) for n in os.listdir(stick)], "::")
        listed = [line.rstrip("/") for line in fat("mdir", "-b", "-i", image, "::/").splitlines()]
        self.assertEqual(sorted(listed), sorted("::/" + n for n in SUPPORT_TOP + [RECORD, "SETUP.EXE", "SOURCES",
                                                                               "Setup.Ini"]))
        self.assertEqual(fat("mtype", "-i", image, "::/$WinPEDriver$/AppleSSD64/AppleSSD.inf").encode(),
                         packages.WINDOWS_SUPPORT_FILES["$WinPEDriver$/AppleSSD64/AppleSSD.inf"])


MEDIUM_TOP = sorted({rel.split("/", 1)[0] for rel in MEDIUM})


class RefusalTest(MediaCase):
    def test_each_refusal_comes_before_any_request_and_writes_nothing(self):
        self.offer(bootcamp_package(self.work))
        not_medium = ("%s does not look like a Windows installation medium (no sources/install.wim, install.esd or "
                      "install.swm); write the folder alone with -x -o %s.")
        foreign = "%s already holds %s, which dromlin did not write; remove them or use another medium."
        a_file = os.path.join(self.work, "a-file")
        with open(a_file, "wb") as f:
            f.write(b"x")
        # (case, files to add to the medium, files to remove from it, the medium to name, the message)
        cases = [
            ("no such directory", {}, [], os.path.join(self.work, "nowhere"),
             "Windows installation medium %s does not exist!" % os.path.join(self.work, "nowhere")),
            ("a file", {}, [], a_file, "Windows installation medium %s does not exist!" % a_file),
            ("no install image", {}, ["sources/install.wim"], None, not_medium % (self.medium, self.medium)),
            ("no setup.exe", {}, ["setup.exe"], None, not_medium % (self.medium, self.medium)),
            ("an answer file and drivers of another tool",
             {"AutoUnattend.xml": b"<unattend/>", "$WinPEDriver$/x.inf": b"x"}, [], None,
             foreign % (self.medium, "AutoUnattend.xml and $WinPEDriver$")),
            ("names that differ only in case", {"autounattend.xml": b"<unattend/>", "BOOTCAMP/setup.exe": b"MZ"}, [],
             None, foreign % (self.medium, "autounattend.xml and BOOTCAMP")),
            ("a record dromlin did not write", {RECORD: b"dromlin windows medium 1\nproduct x\nentry sources\n",
                                                "BootCamp/x": b"x"}, [],
             None, foreign % (self.medium, ".dromlin-media and BootCamp")),
        ]
        for name, add, remove, medium, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.medium)
                self.make_medium(self.medium, {k: v for k, v in MEDIUM.items() if k not in remove})
                self.make_medium(self.medium, add)
                before = snapshot(self.medium)
                self.catalog_site.requests.clear()
                self.files.site.requests.clear()
                run = self.to_medium(medium=medium)
                self.assertFailedUnchanged(run, before, message)
                self.assertEqual(self.requested(), [], "a request before the checks")

    def test_usage_errors(self):
        combined = "--windows-media cannot be combined with --output-dir, --list, --install or --keep-files"
        cases = [
            (["-o", self.outdir], combined),
            (["-l"], combined),
            (["-i"], combined),
            (["-k"], combined),
            (["-m", "iMac18,1"], "--windows-media takes one model"),
        ]
        before = snapshot(self.medium)
        for extra, error in cases:
            with self.subTest(extra):
                run = self.to_medium(*extra)
                self.assertEqual(run.returncode, 2, run)
                self.assertTrue(run.err.endswith("dromlin: error: %s\n" % error), run)
                self.assertEqual(run.out, "")
                self.assertEqual(snapshot(self.medium), before)
        self.assertEqual(self.requested(), [])


class ReplaceTest(MediaCase):
    def test_a_second_run_replaces_its_own_entries_and_only_those(self):
        # An earlier run's record, in the case the medium's file system may have kept it in.
        self.make_medium(self.medium, {"autounattend.xml": b"<old/>", "$WinPEDriver$/old.inf": b"old",
                                       "Gone.txt": b"of the earlier product",
                                       RECORD: record_text(["$WinPEDriver$", "autounattend.xml", "Gone.txt"],
                                                           pid="041-0001")})
        # And what a run killed part way left at the root.
        self.make_medium(self.medium, {".dromlin-media.new-abcd1234/BootCamp/x": b"half written"})
        self.offer(bootcamp_package(self.work))
        run = self.to_medium()
        self.assertWritten(run)
        self.assertMessagesInOrder(
            run, "The root of %s holds the Windows support files of 041-0001 from an earlier run; they stay until "
                 "the new ones are whole." % self.medium,
            "Removed %s/.dromlin-media.new-abcd1234, left by an interrupted run." % self.medium)
        files, _ = tree(self.medium)
        self.assertEqual(sorted(os.listdir(self.medium)), sorted(MEDIUM_TOP + SUPPORT_TOP + [RECORD]))
        self.assertEqual(files["AutoUnattend.xml"], packages.WINDOWS_SUPPORT_FILES["AutoUnattend.xml"])
        self.assertNotIn("$WinPEDriver$/old.inf", files)
        # And once more over what this run wrote.
        written = tree(self.medium)
        again = self.to_medium()
        self.assertWritten(again)
        self.assertIn("holds the Windows support files of %s from an earlier run" % PID, again.out)
        self.assertEqual(tree(self.medium), written)

    def test_a_replacement_that_fails_leaves_the_medium_as_it_was(self):
        package = bootcamp_package(self.work)
        self.offer(package)
        self.assertWritten(self.to_medium())
        before = snapshot(self.medium)
        # A disk image whose data fork CRC-32 does not match: found once every file is written.
        image = bytearray(image_of(package))
        image[-512 + 0x58] ^= 0xFF
        bad_crc = packages.make_flat_package(os.path.join(self.work, "bad.pkg"), {packages.IMAGE_PATH: bytes(image)})
        cases = [
            ("the package missing after the checks", fixtures.Route(b"gone", status=404),
             "Error downloading with libcurl: HTTP Error 404: Not Found (%s)" % self.pkg_url),
            ("damage found after the files are written", bad_crc,
             re.compile(r"^Could not unpack the disk image WindowsSupport\.dmg of .*: UDIF image: the data fork's "
                        r"CRC-32 is [0-9A-F]{8} where the trailer gives [0-9A-F]{8}\.$")),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                self.offer(body)
                run = self.to_medium("--retries", "0")
                if isinstance(message, str):
                    self.assertFailedUnchanged(run, before, message)
                else:
                    self.assertFailedUnchanged(run, before)
                    self.assertRegex(run.err.rstrip("\n").split("\n")[-1], message)

    def test_an_interrupt_mid_download_leaves_the_medium_as_it_was(self):
        package = bootcamp_package(self.work)
        self.offer(package)
        self.assertWritten(self.to_medium())
        before = snapshot(self.medium)
        stall = fixtures.Stall(package, send=len(package) // 2)
        self.addCleanup(stall.release.set)
        self.offer(stall)
        proc = subprocess.Popen([fixtures.DROMLIN_BIN, "-m", MODEL, "--windows-media", self.medium],
                                env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(stall.started.wait(15), "the package was never requested")
        proc.send_signal(signal.SIGINT)
        rc, out, err = fixtures.finish(proc, bound=20)
        stall.release.set()
        self.assertEqual(rc, 130, (out, err))
        self.assertEqual(snapshot(self.medium), before)
        self.assertNoLeftovers(self.medium)
        self.assertScratchGone()


class RoomTest(MediaCase):
    def test_too_little_room_on_the_medium(self):
        small = os.path.join(self.work, "small")
        os.mkdir(small)
        # A 1 MiB file system holding the medium, in a namespace of the run's own.
        prefix = fixtures.private_mounts(
            self, 'mount -t tmpfs -o size=1m dromlin-test "$1"\ncp -a "$2"/. "$1"\nshift 2\nexec "$@"\n',
            small, self.medium)
        roomy = {"BootCamp/Drivers/big.bin": bytes(3 * 1000 * 1000)}
        roomy.update(packages.WINDOWS_SUPPORT_FILES)
        big_image = bootcamp_package(self.work, image_files=roomy)
        # (case, package, catalog size, what the message names as needed)
        cases = [
            ("before the download, from the catalog's size", bootcamp_package(self.work), 5000000, r"5\.0 MB"),
            ("before writing, from the image's figure", big_image, len(big_image), r"3\.\d MB"),
        ]
        for name, package, size, needed in cases:
            with self.subTest(name):
                self.files.site.requests.clear()
                self.offer(package, size=size)
                run = self.to_medium("--retries", "0", medium=small, prefix=prefix)
                self.assertEqual(run.returncode, 1, run)
                self.assertRegex(run.err.rstrip("\n").split("\n")[-1],
                                 r"^Not enough free space in %s for the files of %s: %s needed, \d\.\d MB free\.$"
                                 % (re.escape(small), re.escape(self.pkg_url), needed))
                self.assertEqual(self.files.site.paths_requested().count(PKG_PATH), 0 if size == 5000000 else 1)
                self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
