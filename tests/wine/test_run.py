"""Whole runs of dromlin.exe: the catalog through the CONNECT proxy, the
package from the loopback server, the real 7-Zip for Windows unpacking it."""

import hashlib
import os
import unittest

import winefixtures
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"


def progress(total, blocksize=8192):
    """The progress reports of a download of `total` bytes with a known length."""
    width = len(str(total))
    out, blocks = "", 0
    while True:
        done = blocks * blocksize
        out += "\r%5.1f%% %*d / %d bytes" % (done * 100.0 / total, width, done, total)
        if done >= total:
            return out + "\n"
        blocks += 1


class FullRunTest(winefixtures.WineCase):
    def test_scan_select_download_and_unpack_with_the_real_7zip(self):
        body = self.flat_package()
        pkg_url = self.offer_product(PID, MODEL, body)
        # A second product for another model is scanned and left out.
        self.offer_product("041-9999", "iMac18,1", self.flat_package(name="other.pkg"))
        landing = os.path.join(self.outdir, "BootCamp-" + PID)
        run = self.run_exe("-m", MODEL, "-o", win(self.outdir))
        self.assertEqual(run.returncode, 0, run)
        wlanding = win(self.outdir) + "\\BootCamp-" + PID
        dist_url = self.files.url("/content/downloads/%s/%s.English.dist" % (PID, PID))
        self.assertInOrder(
            run.out,
            "Using Mac model(s): %s\n\n" % MODEL,
            "Model supported in package distribution file: %s\n\n" % dist_url,
            "Distribution %s supports models: %s\n\n" % (PID, MODEL),
            "Created directory %s\n\n" % wlanding,
            "Downloading %s to %s\\bootcamp-unpack_" % (pkg_url, win(self.tmpdir)),
            "Windows extraction and installation logic would run here.\n\n",
            "Calling 7-Zip command: C:\\Program Files\\7-Zip\\7z.exe x -o%s -y %s\\bootcamp-unpack_"
            % (wlanding, win(self.tmpdir)),
        )
        self.assertTrue(run.out.endswith("Done.\n\n"), run)
        self.assertNotIn("041-9999", run.out)
        # The error stream holds the progress reports and nothing else.
        self.assertEqual(run.err, progress(len(body)))
        # What the Windows 7-Zip makes of the flat package: its members, the payload among them.
        self.assertIn("PackageInfo", os.listdir(landing))
        payload = [n for n in os.listdir(landing) if n.startswith("Payload")]
        self.assertTrue(payload, os.listdir(landing))
        self.assertScratchGone()
        self.assertEqual(self.files.site.paths_requested().count("/content/downloads/%s/BootCampESD.pkg" % PID), 1)

    def test_spaces_and_non_ascii_in_output_and_temporary_directories(self):
        body = self.flat_package()
        self.offer_product(PID, MODEL, body)
        out = winefixtures.make_directory(self.work, "Ausgabe mit L\u00fccken \u00e4\u00f6 \u6587\u5b57")
        tmp = winefixtures.make_directory(self.work, "Tempor\u00e4r \u00df \U0001F34F")
        run = self.run_exe("-m", MODEL, "-o", win(out), env=self.windows_env(TMP=win(tmp), TEMP=win(tmp)))
        self.assertEqual(run.returncode, 0, run)
        landing = os.path.join(out, "BootCamp-" + PID)
        self.assertIn("Created directory %s\\BootCamp-%s\n\n" % (win(out), PID), run.out)
        self.assertIn("Downloading %s to %s\\bootcamp-unpack_" % (self.files.url(
            "/content/downloads/%s/BootCampESD.pkg" % PID), win(tmp)), run.out)
        self.assertIn("PackageInfo", os.listdir(landing))
        self.assertEqual(os.listdir(tmp), [], "scratch directory left behind")
        self.assertTrue(run.out.endswith("Done.\n\n"), run)

    def test_package_digest_is_checked_before_unpacking(self):
        body = self.flat_package()
        pkg_url = self.offer_product(PID, MODEL, body)
        good = hashlib.sha1(body).hexdigest()
        unpacked = None
        for digest in (good, hashlib.sha1(body + b"x").hexdigest()):
            with self.subTest(digest=digest):
                self.products[0][1]["Packages"][0]["Digest"] = digest
                self.set_catalog(self.products)
                run = self.run_exe("-m", MODEL, "-o", win(self.outdir))
                landing = os.listdir(os.path.join(self.outdir, "BootCamp-" + PID))
                if digest == good:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertIn("PackageInfo", landing)
                    unpacked = sorted(landing)
                else:
                    self.assertEqual(run.returncode, 1, run)
                    self.assertTrue(run.err.endswith(
                        "\nPackage %s was damaged or altered on the way: its SHA-1 is %s, the catalog gives %s. "
                        "Nothing was unpacked; run dromlin again to fetch it anew.\n" % (pkg_url, good, digest)), run)
                    # The first run's folder, put back as it was.
                    self.assertEqual(sorted(landing), unpacked)
                    self.assertEqual(os.listdir(self.outdir), ["BootCamp-" + PID])
                    self.assertNotIn("Calling 7-Zip", run.out)
                self.assertScratchGone()

    def test_product_id_with_a_backslash_is_refused(self):
        self.offer_product("041\\..\\x", MODEL, self.flat_package())
        run = self.run_exe("-m", MODEL, "-o", win(self.outdir))
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("Product ID 041\\..\\x contains a directory separator; refusing to use it in a path.\n",
                      run.err)
        self.assertEqual(os.listdir(self.outdir), [])
        self.assertScratchGone()
        self.assertNotIn("Downloading", run.out)


class SevenZipTest(winefixtures.WineCase):
    def test_7zip_not_found_in_the_three_forms_of_its_path(self):
        self.offer_product(PID, MODEL, self.flat_package())
        empty = winefixtures.make_directory(self.work, "Leere Programme")
        # (ProgramFiles for the run: a value or None for unset; the path in the message)
        cases = [
            (win(empty), win(empty) + "\\7-Zip\\7z.exe"),
            (None, "C:\\Program Files\\7-Zip\\7z.exe"),
            ("", "7-Zip\\7z.exe"),
        ]
        # Unset means C:\Program Files, where the prefix has 7-Zip: moved aside meanwhile.
        installed = winefixtures.drive_c("Program Files", "7-Zip")
        os.rename(installed, installed + ".away")
        self.addCleanup(os.rename, installed + ".away", installed)
        for value, path in cases:
            with self.subTest(ProgramFiles=value):
                # A 64-bit process under Wine takes ProgramFiles from ProgramW6432: both are set alike.
                env = self.windows_env(ProgramFiles=value, ProgramW6432=value)
                run = self.run_exe("-m", MODEL, "-o", win(self.outdir), env=env)
                # Found missing before the package is fetched.
                self.assertEqual((run.returncode, run.err), (1, "7-Zip not found at %s. Please install it.\n" % path),
                                 run)
                self.assertNotIn("Downloading", run.out)
                self.assertScratchGone()
                self.assertEqual(os.listdir(self.outdir), [])

    def test_7zip_failing_on_a_damaged_package(self):
        body = bytearray(self.flat_package())
        # The end of the heap overwritten: the payload fails its checksum.
        body[-60:-20] = b"\xff" * 40
        self.offer_product(PID, MODEL, bytes(body))
        run = self.run_exe("-m", MODEL, "-o", win(self.outdir))
        self.assertEqual(run.returncode, 1, run)
        wlanding = win(self.outdir) + "\\BootCamp-" + PID
        last = run.err.rstrip("\n").split("\n")[-1]
        self.assertTrue(last.startswith("Command failure: C:\\Program Files\\7-Zip\\7z.exe x -o%s -y " % wlanding),
                        run)
        self.assertTrue(last.endswith(" exited 2."), run)
        self.assertNotIn("Done.", run.out)
        self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
