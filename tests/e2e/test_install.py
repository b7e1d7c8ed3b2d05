"""The Windows install flow (-i), run by the test host as "Windows"/"AMD64".

7-Zip is a wrapper around the real `7z`; the package is a real flat package
whose disk image is a zip holding the installer (7z opens it by content).
`cmd` and `regedit.exe` are stand-ins on PATH that record what they get."""

import os
import shlex
import unittest

import fixtures
import packages

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"
MSI64 = "BootCamp/Drivers/Apple/BootCamp64.msi"
REG_TEXT = (b"Windows Registry Editor Version 5.00\r\n\r\n"
            b"[HKEY_CURRENT_USER\\Software\\Apple Inc.\\Apple Keyboard Support]\r\n"
            b"\"FirstTimeRun\"=dword:00000000\r\n")
LOG_TEXT = "MSI (s): Boot Camp Services \u2013 installation r\u00e9ussie \U0001F34F"


class InstallCase(fixtures.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.cwd = os.path.join(self.work, "cwd")
        os.mkdir(self.cwd)
        self.logpath = os.path.join(self.cwd, "BootCamp_Install.log")
        self.bin = os.path.join(self.work, "bin")
        self.program_files = os.path.join(self.work, "Program Files")
        self.sevenzip = os.path.join(self.program_files, "7-Zip", "7z.exe")
        self.calls = {name: os.path.join(self.work, name + ".calls") for name in ("7z", "cmd", "regedit")}
        packages.write_program(self.sevenzip, 'exec 7z "$@"\n', record=self.calls["7z"])
        self.log_source = os.path.join(self.work, "log.source")
        self.set_log(LOG_TEXT.encode("utf-16"))
        self.reg_copy = os.path.join(self.work, "reg.copy")
        # The log goes where the last argument says, as msiexec would write it.
        packages.write_program(os.path.join(self.bin, "cmd"), record=self.calls["cmd"], script=(
            'for last; do :; done\n[ -e %s ] && cp %s "$last"\nexit 0\n'
            % (shlex.quote(self.log_source), shlex.quote(self.log_source))))
        packages.write_program(os.path.join(self.bin, "regedit.exe"), record=self.calls["regedit"],
                               script='for last; do :; done\ncp "$last" %s\n' % shlex.quote(self.reg_copy))

    def set_log(self, data):
        if data is None:
            os.remove(self.log_source)
            return
        with open(self.log_source, "wb") as f:
            f.write(data)

    def offer(self, image_files):
        """A flat package whose disk image is a zip of `image_files` ({path: bytes})."""
        body = packages.make_flat_package(os.path.join(self.work, "BootCampESD.pkg"),
                                          {packages.IMAGE_PATH: packages.zip_bytes(image_files)})
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        self.files.site.add(PKG_PATH, body=body)
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), self.files.url(PKG_PATH)))])

    def install(self, *extra):
        env = self.env(DROMLIN_TEST_OS="Windows", DROMLIN_TEST_MACHINE="AMD64", ProgramFiles=self.program_files)
        env["PATH"] = self.bin + os.pathsep + env["PATH"]
        return self.run_dromlin("-i", "-m", MODEL, "-o", self.outdir, *extra, env=env,
                                binary=fixtures.TEST_HOST_BIN, cwd=self.cwd)

    def executing_line(self, installer):
        words = ["cmd", "/c", "msiexec", "/i", installer, "/qb-", "/norestart", "/log", self.logpath]
        return "Executing command: '%s'" % " ".join(words), words[1:]


class InstallFlowTest(InstallCase):
    def test_install_unpacks_nested_archives_runs_the_installer_and_sets_the_registry(self):
        self.offer({MSI64: b"installer", "BootCamp/ReadMe.txt": b"read me"})
        for keep in (False, True):
            with self.subTest(keep_files=keep):
                for f in self.calls.values():
                    if os.path.exists(f):
                        os.remove(f)
                run = self.install(*(["-k"] if keep else []))
                self.assertEqual(run.returncode, 0, run)
                installer = os.path.join(self.landing, MSI64)
                executing, cmd_args = self.executing_line(installer)
                self.assertInOrder(run.out, "Created directory %s\n\n" % self.landing,
                                   "Calling 7-Zip command: ", executing + "\n\n",
                                   "Install log output:\n\n" + LOG_TEXT + "\nDone.\n\n")
                self.assertTrue(run.out.endswith("Done.\n\n"), run)

                sevenzip_calls = packages.read_calls(self.calls["7z"])
                self.assertGreaterEqual(len(sevenzip_calls), 2, sevenzip_calls)
                for call in sevenzip_calls:
                    self.assertEqual(call[:4], [self.sevenzip, "x", "-o" + self.landing, "-y"])
                nested = [c[4] for c in sevenzip_calls[1:]]
                for path in nested:
                    self.assertTrue(path.startswith(self.landing + "/"), path)
                # The installer lies in the disk image: that is the last archive opened.
                self.assertEqual(nested[-1], os.path.join(self.landing, packages.IMAGE_PATH))

                self.assertEqual([c[1:] for c in packages.read_calls(self.calls["cmd"])], [cmd_args])
                regedit = packages.read_calls(self.calls["regedit"])
                self.assertEqual(len(regedit), 1, regedit)
                self.assertEqual(regedit[0][1], "/s")
                self.assertEqual(len(regedit[0]), 3, regedit)
                self.assertTrue(regedit[0][2].endswith(".reg"), regedit)
                with open(self.reg_copy, "rb") as f:
                    self.assertEqual(f.read(), REG_TEXT)
                self.assertFalse(os.path.exists(regedit[0][2]), "the .reg file stayed")
                self.assertEqual(os.path.exists(installer), keep)
                self.assertEqual(os.path.exists(self.landing), keep)
                self.assertScratchGone()

    def test_installer_choice(self):
        # (image contents, installer expected, relative to the landing directory)
        cases = [
            ({"BootCamp/Drivers/Apple/BootCamp.msi": b"32", MSI64: b"64"}, MSI64),
            ({"BootCamp/Drivers/Apple/BootCamp.msi": b"32"}, "BootCamp/Drivers/Apple/BootCamp.msi"),
            # Top-down: a shallower directory is searched before a deeper one.
            ({"BootCamp/BootCamp.msi": b"32", MSI64: b"64"}, "BootCamp/BootCamp.msi"),
        ]
        for image, expected in cases:
            with self.subTest(expected=expected, image=sorted(image)):
                self.offer(image)
                run = self.install("-k")
                self.assertEqual(run.returncode, 0, run)
                executing, _ = self.executing_line(os.path.join(self.landing, expected))
                self.assertIn(executing + "\n\n", run.out)
                self.assertScratchGone()

    def test_install_log_outcomes(self):
        # (log bytes or None for no log, the line after "Install log output:")
        cases = [
            ("\ufeff".encode("utf-16-be") + LOG_TEXT.encode("utf-16-be"), LOG_TEXT + "\n"),
            (None, "Log file not found at %s\n" % self.logpath),
            (b"\xff\xfeA", "Error reading log file: "),
            # No byte-order mark and no NUL byte: 8-bit text, as Wine's msiexec writes it.
            (b"=== Logging started ===\r\nMSI (s): r\xe9ussie\r\n", "=== Logging started ===\r\nMSI (s): r\u00e9ussie\r\n\n"),
        ]
        self.offer({MSI64: b"installer"})
        for log, line in cases:
            with self.subTest(line=line):
                self.set_log(log)
                for left in (self.reg_copy, self.logpath):
                    if os.path.exists(left):
                        os.remove(left)
                run = self.install()
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("Install log output:\n\n" + line, run.out)
                # The registry setting runs whatever became of the log.
                with open(self.reg_copy, "rb") as f:
                    self.assertEqual(f.read(), REG_TEXT)
                self.assertTrue(run.out.endswith("Done.\n\n"), run)
                self.assertScratchGone()

    def test_package_without_installer_is_fatal(self):
        self.offer({"BootCamp/ReadMe.txt": b"no installer in here"})
        run = self.install()
        self.assertEqual(run.returncode, 1, run)
        last = run.err.rstrip("\n").split("\n")[-1]
        self.assertIn(self.landing, last)
        self.assertIn("BootCamp64.msi", last)
        self.assertNotIn("Executing command", run.out)
        self.assertNotIn("Done.", run.out)
        self.assertEqual(packages.read_calls(self.calls["cmd"]), [])
        self.assertEqual(packages.read_calls(self.calls["regedit"]), [])
        self.assertTrue(os.path.isdir(self.landing), "the landing directory should stay after a failure")
        self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
