"""The landing folder under Wine: written aside and swapped in by renames,
the earlier one kept by a run that fails, one process at a time on it, and
nothing of the mechanism (the lock file included) left in the output directory."""

import os
import subprocess
import unittest

import fixtures
import winefixtures
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"
LANDING = "BootCamp-" + PID
PKG_PATH = "/content/downloads/%s/BootCampESD.pkg" % PID


class LandingTest(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        self.offer_product(PID, MODEL, self.flat_package())
        self.landing = os.path.join(self.outdir, LANDING)
        # A run that stops reading mid-body resets the connection: expected here.
        self.files.httpd.handle_error = lambda request, client_address: None

    def args(self):
        return ["-m", MODEL, "-o", win(self.outdir), "--retries", "0"]

    def assertOnlyTheLanding(self):
        self.assertEqual(os.listdir(self.outdir), [LANDING])
        self.assertScratchGone()

    def test_a_refresh_that_fails_keeps_the_folder_and_one_that_succeeds_replaces_it(self):
        first = self.run_exe(*self.args())
        self.assertEqual(first.returncode, 0, first)
        with open(os.path.join(self.landing, "earlier.txt"), "w") as f:
            f.write("earlier")
        package = self.files.site.routes.pop(PKG_PATH)  # a 404
        failed = self.run_exe(*self.args())
        self.assertEqual(failed.returncode, 1, failed)
        self.assertIn("Put back the earlier %s.\n\n" % LANDING, failed.out)
        self.assertIn("earlier.txt", os.listdir(self.landing))
        self.assertOnlyTheLanding()
        self.files.site.add(PKG_PATH, package)
        again = self.run_exe(*self.args())
        self.assertEqual(again.returncode, 0, again)
        self.assertIn("Output path %s\\%s already exists, removing it...\n\n" % (win(self.outdir), LANDING), again.out)
        self.assertNotIn("earlier.txt", os.listdir(self.landing))
        self.assertIn("PackageInfo", os.listdir(self.landing))
        self.assertOnlyTheLanding()

    def test_a_second_process_waits_for_the_first(self):
        body = self.files.site.routes[PKG_PATH].body
        package = fixtures.ResumableFile(body, plan=[("pause", len(body) // 2)], hold=60)
        self.addCleanup(package.release.set)
        self.files.site.add(PKG_PATH, package)
        procs = []
        for _ in range(2):
            cmd = self.launch_command(win(winefixtures.DROMLIN_EXE), self.args())
            procs.append(subprocess.Popen(cmd, env=winefixtures.unix_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            self.addCleanup(lambda p=procs[-1]: p.poll() is None and p.kill())
            if len(procs) == 1:
                fixtures.wait_until(lambda: package.holding.is_set() or procs[0].poll() is not None,
                                    "the first body to pause", bound=60)
        waiting = ("Waiting for another dromlin process to finish with %s in %s..."
                   % (LANDING, win(self.outdir))).encode()
        seen = fixtures.read_until(procs[1].stdout, waiting, bound=60)
        self.assertIn(waiting, seen)
        package.release.set()
        ends = [fixtures.finish(procs[0], bound=120), fixtures.finish(procs[1], seen, bound=120)]
        for rc, out, err in ends:
            self.assertEqual(rc, 0, (out, err))
        self.assertIn("PackageInfo", os.listdir(self.landing))
        self.assertOnlyTheLanding()


if __name__ == "__main__":
    unittest.main()
