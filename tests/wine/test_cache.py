"""--download-cache with dromlin.exe: a download cut part-way resumed within
the run (the file appended to, the record renamed over the old one), the
package then used from the cache by the real 7-Zip for Windows, and two runs
at once on one cache, the second waiting for the first's lock (LockFileEx)."""

import hashlib
import os
import subprocess
import time
import unittest

import fixtures
import winefixtures
from fixtures import ResumableFile
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/%s/BootCampESD.pkg" % PID


class CacheTest(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        self.cache = os.path.join(self.work, "cache")
        self.package = os.path.join(self.cache, "packages", PID, "BootCampESD.pkg")
        self.wpackage = win(self.cache) + "\\packages\\%s\\BootCampESD.pkg" % PID
        # A run that stops reading mid-body resets the connection: expected here.
        self.files.httpd.handle_error = lambda request, client_address: None

    def offer(self, body, plan=()):
        self.pkg_url = self.offer_product(PID, MODEL, body)
        package = self.products[-1][1]["Packages"][0]
        package.update(Size=len(body), Digest=hashlib.sha1(body).hexdigest())
        self.set_catalog(self.products)
        route = ResumableFile(body, plan=plan)
        self.files.site.add(PKG_PATH, route)
        return route

    def args(self):
        return ["-m", MODEL, "-o", win(self.outdir), "--download-cache", win(self.cache)]

    def assertUnpackedFromTheCache(self, run):
        self.assertIn("Calling 7-Zip command: C:\\Program Files\\7-Zip\\7z.exe x -o%s\\BootCamp-%s -y %s\n\n"
                      % (win(self.outdir), PID, self.wpackage), run.out)
        self.assertIn("PackageInfo", os.listdir(os.path.join(self.outdir, "BootCamp-" + PID)))

    def test_cut_download_resumed_then_used_from_the_cache(self):
        body = self.flat_package()
        half = len(body) // 2
        route = self.offer(body, plan=[("close", half)])
        run = self.run_exe(*self.args())
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("Download of %s cut at %d of %d bytes (the connection closed early); resuming in 1 s...\n\n"
                      % (self.pkg_url, half, len(body)), run.out)
        self.assertEqual(route.requests[1].get("range"), "bytes=%d-" % half)
        self.assertUnpackedFromTheCache(run)
        with open(self.package, "rb") as f:
            self.assertEqual(f.read(), body)
        run = self.run_exe(*self.args())
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("Using the cached package %s.\n\n" % self.wpackage, run.out)
        self.assertEqual(run.err, "")
        self.assertEqual(len(route.requests), 2)
        self.assertUnpackedFromTheCache(run)
        with open(self.package, "rb") as f:
            self.assertEqual(f.read(), body, "the unpacking left the cached package as it was")
        self.assertScratchGone()

    def test_second_run_waits_for_the_first(self):
        body = self.flat_package()
        route = self.offer(body, plan=[("pause", len(body) // 2)])
        start = lambda *extra: subprocess.Popen(  # noqa: E731
            self.launch_command(win(winefixtures.DROMLIN_EXE), self.args() + list(extra)), env=winefixtures.unix_env(),
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = start()
        self.addCleanup(lambda: first.poll() is None and first.kill())
        self.assertTrue(route.holding.wait(90), "the first run never asked for the package")
        # Into another output directory: the product's lock in the cache is what it waits for.
        other = winefixtures.make_directory(self.work, "other-out")
        second = start("-o", win(other))
        self.addCleanup(lambda: second.poll() is None and second.kill())
        waiting = ("Waiting for another dromlin process to finish with product %s in %s..."
                   % (PID, win(self.cache))).encode()
        seen = b""
        end = time.monotonic() + 90
        while waiting not in seen and time.monotonic() < end:
            chunk = second.stdout.read1(4096)
            if not chunk:
                break
            seen += chunk
        self.assertIn(waiting, seen)
        route.release.set()
        out1, err1 = first.communicate(timeout=90)
        out2, err2 = second.communicate(timeout=90)
        self.assertEqual((first.returncode, second.returncode), (0, 0), (out1, err1, seen + out2, err2))
        self.assertEqual(len(route.requests), 1)
        self.assertIn(("Using the cached package %s." % self.wpackage).encode(), out2)
        self.assertNotIn(b"Waiting", out1)


if __name__ == "__main__":
    unittest.main()
