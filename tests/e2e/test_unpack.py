"""Unpacking the downloaded package on the three kinds of system.

Linux runs the real binary with the real `7z` (or a stand-in on PATH);
Windows and macOS run the test host with the system name given in
DROMLIN_TEST_OS, a stand-in 7-Zip under a temporary ProgramFiles, and
stand-ins for pkgutil and tar that do the work with bsdtar."""

import gzip
import os
import re
import shutil
import unittest

import fixtures
import packages

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"


class UnpackCase(fixtures.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.pkg_file = os.path.join(self.work, "BootCampESD.pkg")
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)

    def offer(self, files=None, body=None):
        """Serves a flat package (holding `files`) or raw `body` as the product's package."""
        if body is None:
            body = packages.make_flat_package(self.pkg_file, files)
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        self.files.site.add(PKG_PATH, body=body)
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), self.files.url(PKG_PATH)))])
        return body

    def fetch(self, env, *, binary=None, cwd=None, outdir=None):
        return self.run_dromlin("-m", MODEL, "-o", outdir or self.outdir, env=env, binary=binary, cwd=cwd)

    def scratch_package(self, run):
        """The package path named in the "Downloading" message."""
        prefix = "Downloading %s to " % self.files.url(PKG_PATH)
        line = [l for l in run.out.split("\n") if l.startswith(prefix)]
        self.assertEqual(len(line), 1, run)
        return line[0][len(prefix):-len("...")]

    def assertEndedBeforeTheDownload(self, run, message):
        """The unpacking tool was missing: the run ended with `message` before any package byte was fetched."""
        self.assertEqual((run.returncode, run.err), (1, message + "\n"), run)
        self.assertNotIn(PKG_PATH, self.files.site.paths_requested())
        self.assertNotIn("Downloading", run.out)
        self.assertEqual(os.listdir(self.outdir), [])
        self.assertScratchGone()

class LinuxUnpackTest(UnpackCase):
    LINUX_MESSAGES = ("Extraction on Linux requires 'p7zip-full' and 'dmg2img'.", "Attempting extraction with 7z...")

    def test_real_7z_unpacks_the_flat_package(self):
        self.offer()
        run = self.fetch(self.env())
        self.assertEqual(run.returncode, 0, run)
        self.assertMessagesInOrder(run, "Created directory " + self.landing, *self.LINUX_MESSAGES, "Done.")
        self.assertTrue(run.out.endswith("Done.\n\n"), run)
        self.assertIn("PackageInfo", os.listdir(self.landing))
        with open(os.path.join(self.landing, "Payload"), "rb") as f:
            cpio = gzip.decompress(f.read())
        self.assertIn(packages.IMAGE_PATH.encode(), cpio)
        self.assertIn(packages.IMAGE_BYTES, cpio)
        self.assertScratchGone()

    def test_7z_warnings_go_on_and_its_failures_end_the_run(self):
        fatal = "Command failure: 7z x {pkg} -o%s exited 2." % self.landing
        missing = ("Could not start 7z: [Errno 2] No such file or directory. Install 7z (Debian's and Ubuntu's "
                   "p7zip-full), or use -x, which needs no other program.")
        # (case, stand-in script or None for no 7z at all, exit status, what stderr ends with)
        cases = [
            ("7z warns (status 1)", "echo 'WARNING: data after the end' >&2\nexit 1\n", 0,
             "WARNING: data after the end\n"),
            ("7z exits 2", "echo 'ERROR: broken archive' >&2\nexit 2\n", 1, "ERROR: broken archive\n" + fatal + "\n"),
        ]
        self.offer(body=b"not an archive at all")
        # Without 7z on the search path, nothing is fetched.
        self.assertEndedBeforeTheDownload(self.fetch(self.env(PATH=self.bin)), missing)
        for name, script, status, err_tail in cases:
            with self.subTest(name):
                packages.write_program(os.path.join(self.bin, "7z"), script)
                run = self.fetch(self.env(PATH=self.bin))
                self.assertEqual(run.returncode, status, run)
                self.assertMessagesInOrder(run, *self.LINUX_MESSAGES)
                self.assertEqual(run.out.endswith("Done.\n\n"), status == 0, run)
                self.assertTrue(run.err.endswith("bytes\n" + err_tail.format(pkg=self.scratch_package(run))), run)
                self.assertScratchGone()

    def test_relative_output_directory_reaches_7z_as_given(self):
        record = os.path.join(self.work, "7z.calls")
        packages.write_program(os.path.join(self.bin, "7z"), record=record)
        self.offer(body=b"x" * 100)
        env = self.env()
        env["PATH"] = self.bin + os.pathsep + env["PATH"]
        run = self.fetch(env, cwd=self.work, outdir="out")
        self.assertEqual(run.returncode, 0, run)
        self.assertMessagesInOrder(run, "Created directory out/BootCamp-" + PID)
        pkg = self.scratch_package(run)
        self.assertTrue(os.path.isabs(pkg), pkg)
        self.assertEqual(packages.read_calls(record),
                         [[os.path.join(self.bin, "7z"), "x", pkg, "-oout/BootCamp-" + PID]])
        self.assertTrue(os.path.isdir(self.landing))


class WindowsUnpackTest(UnpackCase):
    def setUp(self):
        super().setUp()
        self.program_files = os.path.join(self.work, "Program Files")
        self.sevenzip = os.path.join(self.program_files, "7-Zip", "7z.exe")
        self.record = os.path.join(self.work, "7z.calls")
        self.offer(body=b"windows package " * 64)

    def windows_env(self, **extra):
        env = self.env(DROMLIN_TEST_OS="Windows", DROMLIN_TEST_MACHINE="AMD64", ProgramFiles=self.program_files)
        env.update(extra)
        return env

    def fetch_windows(self, env, cwd=None):
        return self.fetch(env, binary=fixtures.TEST_HOST_BIN, cwd=cwd)

    def test_7zip_runs_with_its_argument_vector(self):
        packages.write_program(self.sevenzip, 'echo "7-Zip stand-in: $*"\n', record=self.record)
        run = self.fetch_windows(self.windows_env())
        self.assertEqual(run.returncode, 0, run)
        pkg = self.scratch_package(run)
        argv = [self.sevenzip, "x", "-o" + self.landing, "-y", pkg]
        self.assertEqual(packages.read_calls(self.record), [argv])
        self.assertMessagesInOrder(run, "Created directory " + self.landing,
                                   "Windows extraction and installation logic would run here.",
                                   "Calling 7-Zip command: " + " ".join(argv))
        # The tool's own output comes after our message and before "Done."; it writes the folder aside.
        self.assertRegex(run.out, r"Calling 7-Zip command: %s\n\n7-Zip stand-in: x -o%s[a-z0-9_]{8}/%s -y %s\nDone.\n\n$" %
                         (re.escape(" ".join(argv)), re.escape(os.path.join(self.outdir, ".BootCamp-%s.new-" % PID)),
                          re.escape("BootCamp-" + PID), re.escape(pkg)))
        self.assertScratchGone()

    def test_7zip_failures_are_fatal(self):
        words = lambda pkg, binary: " ".join([binary, "x", "-o" + self.landing, "-y", pkg])
        # (case, ProgramFiles value or None to unset, stand-in exit status or None for none installed, message)
        cases = [
            ("7-Zip exits 3", self.program_files, 3,
             lambda pkg: "Command failure: %s exited 3." % words(pkg, self.sevenzip)),
            ("7-Zip not installed", self.program_files, None,
             lambda pkg: "7-Zip not found at %s. Please install it." % self.sevenzip),
            ("ProgramFiles unset", None, None,
             lambda pkg: "7-Zip not found at C:\\Program Files/7-Zip/7z.exe. Please install it."),
        ]
        for name, program_files, exit_status, message in cases:
            with self.subTest(name):
                self.files.site.requests.clear()
                shutil.rmtree(self.landing, ignore_errors=True)
                shutil.rmtree(self.program_files, ignore_errors=True)
                if exit_status is not None:
                    packages.write_program(self.sevenzip, "exit %d\n" % exit_status)
                env = self.windows_env()
                if program_files is None:
                    del env["ProgramFiles"]
                run = self.fetch_windows(env)
                if exit_status is None:
                    # Found missing before the package is fetched.
                    self.assertEndedBeforeTheDownload(run, message(None))
                    continue
                self.assertEqual(run.returncode, 1, run)
                pkg = self.scratch_package(run)
                self.assertTrue(run.err.endswith("bytes\n" + message(pkg) + "\n"), run)
                self.assertNotIn("Done.", run.out)
                self.assertEqual(os.listdir(self.outdir), [])
                self.assertScratchGone()

    def test_empty_program_files_counts_as_unset(self):
        # Never a 7-Zip relative to the current directory: "" is C:\Program Files, as unset is.
        packages.write_program(os.path.join(self.work, "7-Zip", "7z.exe"), record=self.record)
        run = self.fetch_windows(self.windows_env(ProgramFiles=""), cwd=self.work)
        self.assertEndedBeforeTheDownload(run, "7-Zip not found at C:\\Program Files/7-Zip/7z.exe. Please install it.")
        self.assertEqual(packages.read_calls(self.record), [])


class MacUnpackTest(UnpackCase):
    def setUp(self):
        super().setUp()
        self.pkgutil_calls = os.path.join(self.work, "pkgutil.calls")
        self.tar_calls = os.path.join(self.work, "tar.calls")
        self.pkgutil = packages.write_program(os.path.join(self.bin, "pkgutil"), record=self.pkgutil_calls, script=(
            '[ "$1" = --expand ] || exit 1\nmkdir -p "$3" && exec bsdtar -xf "$2" -C "$3"\n'))
        # bsdtar reads the gzip'd cpio that GNU tar cannot.
        self.tar = packages.write_program(os.path.join(self.bin, "tar"), 'exec bsdtar "$@"\n', record=self.tar_calls)
        self.image = os.path.join(self.landing, "WindowsSupport.dmg")

    def mac_env(self, **extra):
        env = self.env(DROMLIN_TEST_OS="Darwin", DROMLIN_TEST_PKGUTIL=self.pkgutil, DROMLIN_TEST_TAR=self.tar)
        env.update(extra)
        return env

    def fetch_mac(self, env=None):
        return self.fetch(env or self.mac_env(), binary=fixtures.TEST_HOST_BIN)

    def test_disk_image_moves_into_the_landing_directory(self):
        self.offer()
        run = self.fetch_mac()
        self.assertEqual(run.returncode, 0, run)
        self.assertMessagesInOrder(run, "Expanding flat package...", "Extracting Payload...",
                                   "Extracted to %s." % self.image, "Done.")
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), packages.IMAGE_BYTES)
        self.assertEqual(os.listdir(self.landing), ["WindowsSupport.dmg"])
        pkg = self.scratch_package(run)
        scratch = os.path.dirname(pkg)
        self.assertEqual(packages.read_calls(self.pkgutil_calls),
                         [[self.pkgutil, "--expand", pkg, scratch + "/pkg"]])
        self.assertEqual(packages.read_calls(self.tar_calls),
                         [[self.tar, "-xz", "-C", scratch, "-f", scratch + "/pkg/Payload"]])
        self.assertScratchGone()

    def test_what_is_missing_or_fails_ends_the_run(self):
        idle = packages.write_program(os.path.join(self.bin, "idle-pkgutil"))
        failing = packages.write_program(os.path.join(self.bin, "failing-pkgutil"), "exit 1\n")
        absent = os.path.join(self.bin, "no-such-pkgutil")
        # (case, package files, pkgutil path or None for the stand-in, messages in order, the fatal message, tar runs)
        cases = [
            ("payload without the disk image", {"Library/Other/readme.txt": b"no image here"}, None,
             ["Extracting Payload..."], lambda pkg: "WindowsSupport.dmg not found in payload.", True),
            ("pkgutil expands nothing", None, idle, [], lambda pkg: "Payload not found in package.", False),
            ("pkgutil fails", None, failing, [],
             lambda pkg: "Command failure: %s --expand %s %s/pkg exited 1." % (failing, pkg, os.path.dirname(pkg)),
             False),
        ]
        for name, files, pkgutil, messages, fatal, tar_runs in cases:
            with self.subTest(name):
                for f in (self.tar_calls, self.pkgutil_calls):
                    if os.path.exists(f):
                        os.remove(f)
                self.offer(files)
                run = self.fetch_mac(self.mac_env(DROMLIN_TEST_PKGUTIL=pkgutil or self.pkgutil))
                self.assertEqual(run.returncode, 1, run)
                self.assertMessagesInOrder(run, "Expanding flat package...", *messages)
                self.assertNotIn("Extracted to", run.out)
                self.assertNotIn("Done.", run.out)
                self.assertTrue(run.err.endswith("bytes\n" + fatal(self.scratch_package(run)) + "\n"), run)
                self.assertEqual(os.listdir(self.outdir), [])
                self.assertEqual(len(packages.read_calls(self.tar_calls)), 1 if tar_runs else 0)
                self.assertScratchGone()

    def test_a_missing_tool_ends_the_run_before_the_download(self):
        self.offer()
        for tool in ("DROMLIN_TEST_PKGUTIL", "DROMLIN_TEST_TAR"):
            with self.subTest(tool):
                absent = os.path.join(self.bin, "no-such-" + tool)
                run = self.fetch_mac(self.mac_env(**{tool: absent}))
                self.assertEndedBeforeTheDownload(run, "Could not start %s: [Errno 2] No such file or directory" % absent)

    def test_move_across_file_systems(self):
        tmp = self.other_file_system_tmpdir()
        self.offer()
        run = self.fetch_mac(self.mac_env(TMPDIR=tmp))
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(self.scratch_package(run).startswith(tmp + "/"), run)
        self.assertMessagesInOrder(run, "Extracted to %s." % self.image, "Done.")
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), packages.IMAGE_BYTES)
        self.assertEqual(os.listdir(tmp), [], "scratch directory left behind")


if __name__ == "__main__":
    unittest.main()
