"""dromlin.exe --windows-media onto a drive letter, in a prefix without 7-Zip:
the drive is a folder made up as a Windows installation medium, mapped as
Wine maps drives (a link in the prefix's dosdevices)."""

import os
import unittest

import packages
import winefixtures
from test_drivers import bootcamp_package, tree

MODEL = "MacBookPro14,3"
PID = "041-1234"
DRIVE = "m:"
MEDIUM = {"SETUP.EXE": b"MZ setup", "SOURCES/INSTALL.WIM": b"MSWIM\0\0\0", "autorun.inf": b"[AutoRun]\r\n"}


class MediaTest(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        winefixtures.hide_7zip(self)
        self.medium = os.path.join(self.work, "stick")
        for rel, data in MEDIUM.items():
            path = os.path.join(self.medium, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        link = os.path.join(winefixtures.prefix(), "dosdevices", DRIVE)
        os.symlink(self.medium, link)
        self.addCleanup(os.remove, link)

    def test_support_files_at_the_drive_root(self):
        self.offer_product(PID, MODEL, bootcamp_package(self.work))
        run = self.run_exe("-m", MODEL, "--windows-media", "M:\\", "--retries", "0", timeout=300)
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("Wrote $WinPEDriver$, AutoUnattend.xml and BootCamp to the root of M:\\.\n\n", run.out)
        self.assertIn("BootCamp\\setup.exe on this medium", run.out)
        self.assertNotIn("Calling 7-Zip command", run.out)
        files, _ = tree(self.medium)
        for rel, data in packages.WINDOWS_SUPPORT_FILES.items():
            self.assertEqual(files[rel.replace("\\", "/")], data, rel)
        self.assertEqual(sorted(os.listdir(self.medium)),
                         sorted(["$WinPEDriver$", ".dromlin-media", "AutoUnattend.xml", "BootCamp", "SETUP.EXE",
                                 "SOURCES", "autorun.inf"]))
        self.assertEqual(os.listdir(self.tmpdir), [], "scratch directory left behind")

    def test_not_a_medium_is_refused_before_any_request(self):
        os.remove(os.path.join(self.medium, "SOURCES", "INSTALL.WIM"))
        run = self.run_exe("-m", MODEL, "--windows-media", "M:\\")
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.err.rstrip("\n").split("\n")[-1],
                         "M:\\ does not look like a Windows installation medium (no sources/install.wim, "
                         "install.esd or install.swm); write the folder alone with -x -o M:\\.")
        self.assertEqual(self.catalog_site.paths_requested(), [])


if __name__ == "__main__":
    unittest.main()
