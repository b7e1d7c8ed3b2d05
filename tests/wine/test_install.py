"""The -i flow for real: the package's nested archives (flat package, gzip'd
cpio payload, a FAT disk image as WindowsSupport.dmg) end in a BootCamp64.msi
built with wixl; the real 7-Zip opens every layer, Wine's msiexec installs
it, Wine's regedit imports the .reg file, and `wine reg query` checks it."""

import os
import shutil
import subprocess
import tempfile
import unittest

import packages
import winefixtures
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"
MSI_PATH = "BootCamp/Drivers/Apple/BootCamp64.msi"
KEYBOARD_KEY = "HKCU\\Software\\Apple Inc.\\Apple Keyboard Support"
PRODUCT_NAME = "Boot Camp Services (dromlin test)"
INSTALL_DIR = "Boot Camp Test"

WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="%s" Language="1033" Version="6.1.0.0" Manufacturer="dromlin tests"
           UpgradeCode="6E8A4C1E-2B5D-4C7A-9E31-0A4B5C6D7E8F">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="bootcamp.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="%s">
          <Component Id="Driver" Guid="3B1F0A2C-5D6E-4F70-8192-A3B4C5D6E7F8" Win64="yes">
            <File Id="DriverFile" Source="driver.txt" Name="driver.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Driver"/></Feature>
  </Product>
</Wix>
""" % (PRODUCT_NAME, INSTALL_DIR)
DRIVER_TEXT = b"Boot Camp driver stand-in\r\n"

_image = None


def disk_image():
    """A FAT image (what 7-Zip reads at the disk-image layer) holding the MSI; made once."""
    global _image
    if _image is None:
        d = tempfile.mkdtemp(prefix="dromlin-msi-")
        try:
            with open(os.path.join(d, "driver.txt"), "wb") as f:
                f.write(DRIVER_TEXT)
            with open(os.path.join(d, "bootcamp.wxs"), "w") as f:
                f.write(WXS)
            subprocess.run(["wixl", "-a", "x64", "-o", "BootCamp64.msi", "bootcamp.wxs"], cwd=d, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tree = os.path.join(d, "tree")
            os.makedirs(os.path.join(tree, os.path.dirname(MSI_PATH)))
            shutil.copy(os.path.join(d, "BootCamp64.msi"), os.path.join(tree, MSI_PATH))
            image = os.path.join(d, "image.fat")
            subprocess.run(["mkfs.fat", "-C", image, "2048"], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["mcopy", "-s", "-i", image, os.path.join(tree, "BootCamp"), "::/"], check=True,
                           env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
            with open(image, "rb") as f:
                _image = f.read()
        finally:
            shutil.rmtree(d, True)
    return _image


class InstallTest(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        self.offer_product(PID, MODEL, self.flat_package({packages.IMAGE_PATH: disk_image()}))
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.cwd = winefixtures.make_directory(self.work, "Arbeit \u00e4")
        self.installed = winefixtures.drive_c("Program Files", INSTALL_DIR, "driver.txt")
        self.forget_install()
        self.addCleanup(self.forget_install)

    def forget_install(self):
        winefixtures.reg_delete(KEYBOARD_KEY)
        shutil.rmtree(os.path.dirname(self.installed), True)

    def install(self, *extra):
        return self.run_exe("-i", "-m", MODEL, "-o", win(self.outdir), *extra, cwd=self.cwd, timeout=300)

    def assertInstalled(self, run, first="Calling 7-Zip command: C:\\Program Files\\7-Zip\\7z.exe x -o",
                        folder=""):
        self.assertEqual(run.returncode, 0, run)
        installer = "%s\\BootCamp-%s\\%s%s" % (win(self.outdir), PID, folder, MSI_PATH.replace("/", "\\"))
        log = win(self.cwd) + "\\BootCamp_Install.log"
        self.assertInOrder(
            run.out,
            first,
            "Executing command: 'cmd /c msiexec /i %s /qb- /norestart /log %s'\n\n" % (installer, log),
            "Install log output:\n\n")
        self.assertTrue(run.out.endswith("Done.\n\n"), run)
        # msiexec ran for real: the file is in place and its log is shown.
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), DRIVER_TEXT)
        shown = run.out.split("Install log output:\n\n", 1)[1]
        self.assertIn(PRODUCT_NAME, shown)
        self.assertNotIn("Error reading log file", shown)
        # regedit imported the setting.
        self.assertEqual(winefixtures.reg_query(KEYBOARD_KEY, "FirstTimeRun"), "0x0")
        self.assertScratchGone()
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_install_removes_the_landing_directory(self):
        run = self.install()
        self.assertInstalled(run)
        self.assertFalse(os.path.exists(self.landing), os.listdir(self.outdir))

    def test_install_with_keep_files_keeps_every_layer(self):
        run = self.install("-k")
        self.assertInstalled(run)
        found = [os.path.relpath(os.path.join(d, n), self.landing) for d, _, ns in os.walk(self.landing) for n in ns]
        self.assertIn(MSI_PATH, found)
        self.assertIn(packages.IMAGE_PATH, found)
        # Each nested archive is opened once.
        self.assertEqual(run.out.count("Calling 7-Zip command:"), 4, run)


    def test_install_from_the_driver_folder_needs_no_7zip(self):
        winefixtures.hide_7zip(self)
        run = self.install("-x", "-k")
        support = "%s\\BootCamp-%s\\WindowsSupport" % (win(self.outdir), PID)
        self.assertInstalled(run, first="Windows support files are in %s.\n\n" % support, folder="WindowsSupport\\")
        self.assertNotIn("Calling 7-Zip command:", run.out)
        self.assertEqual(os.listdir(self.landing), ["WindowsSupport"])


class InstallerStatusTest(winefixtures.WineCase):
    """msiexec's exit status decides how the run ends: a stand-in first on the
    search path writes a log and ends with the status it is given."""

    def setUp(self):
        super().setUp()
        self.offer_product(PID, MODEL, self.flat_package({packages.IMAGE_PATH: disk_image()}))
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.cwd = winefixtures.make_directory(self.work, "cwd")
        self.standin = os.path.join(self.work, "standin")
        winefixtures.copy_tool("msiexec.exe", self.standin)
        winefixtures.reg_delete(KEYBOARD_KEY)
        self.addCleanup(winefixtures.reg_delete, KEYBOARD_KEY)

    def test_success_restart_cancel_and_failure(self):
        log = win(self.cwd) + "\\BootCamp_Install.log"
        restart = "The Boot Camp installation is complete; restart Windows to finish it."
        # (msiexec's status, the run's, the message it ends with on the error stream, the status line it adds)
        cases = [
            (0, 0, None, None),
            (3010, 0, None, restart),
            (1602, 1, "The Boot Camp installation was cancelled.", None),
            (1603, 1, "The Boot Camp installer failed: msiexec exited 1603; its log is %s." % log, None),
        ]
        for code, status, failure, line in cases:
            with self.subTest(msiexec=code):
                with open(os.path.join(self.standin, "msiexec.status"), "w") as f:
                    f.write(str(code))
                run = self.run_exe("-i", "-m", MODEL, "-o", win(self.outdir), cwd=self.cwd,
                                   prepend_path=[self.standin], timeout=300)
                self.assertEqual(run.returncode, status, run)
                # The log is shown whatever the outcome.
                self.assertIn("Install log output:\n\n=== Logging started: stand-in msiexec ===", run.out)
                self.assertEqual(run.out.endswith("Done.\n\n"), status == 0, run)
                if line:
                    self.assertIn(line + "\n\n", run.out)
                else:
                    self.assertNotIn(restart, run.out)
                if failure:
                    self.assertTrue(run.err.endswith(failure + "\n"), run)
                # The setting follows a success only; a failed install keeps the files, without -k too.
                self.assertEqual(winefixtures.reg_query(KEYBOARD_KEY, "FirstTimeRun"), None if failure else "0x0")
                self.assertEqual(os.path.isdir(self.landing), bool(failure))
                self.assertScratchGone()
                winefixtures.reg_delete(KEYBOARD_KEY)
                shutil.rmtree(self.landing, True)


class InstallerCommandLineTest(winefixtures.WineCase):
    """cmd reads the installer's path too: a product ID from the catalog must not reach it as a command."""

    forget_install = InstallTest.forget_install

    def setUp(self):
        super().setUp()
        self.pid = "041-1234&md,injected"
        self.offer_product(self.pid, MODEL, self.flat_package({packages.IMAGE_PATH: disk_image()}))
        self.cwd = winefixtures.make_directory(self.work, "cwd")
        self.installed = winefixtures.drive_c("Program Files", INSTALL_DIR, "driver.txt")
        self.forget_install()
        self.addCleanup(self.forget_install)

    def test_cmd_special_characters_in_the_path_stay_text(self):
        run = self.run_exe("-i", "-m", MODEL, "-o", win(self.outdir), cwd=self.cwd, timeout=300)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(os.listdir(self.cwd), ["BootCamp_Install.log"])
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), DRIVER_TEXT)
        self.assertTrue(run.out.endswith("Done.\n\n"), run)


if __name__ == "__main__":
    unittest.main()
