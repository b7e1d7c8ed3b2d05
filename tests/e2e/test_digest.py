"""The package is checked against the catalog's SHA-1 digest before it is unpacked.

The bytes are hashed on a second thread while they arrive; these tests also take
that thread through the ways a download ends early (a signal, a failing disk, a
short body), where it must neither keep the process alive nor leave the scratch
directory behind."""

import hashlib
import os
import resource
import signal
import subprocess
import unittest

import fixtures
from fixtures import ScriptedE2ETestCase, Stall, bootcamp_product, date, distribution, read_until

MODEL = "MacBookPro14,3"
PKG_PATH = "/p/BootCampESD.pkg"


def mismatch_message(url, expected, actual):
    return ("Package %s was damaged or altered on the way: its SHA-1 is %s, the catalog gives %s. "
            "Nothing was unpacked; run dromlin again to fetch it anew." % (url, actual, expected))


class DigestCase(ScriptedE2ETestCase):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.work, "7z-ran")
        bindir = os.path.join(self.work, "bin")
        os.makedirs(bindir)
        fixtures.write_script(bindir, "7z", 'touch "%s"\n' % self.record)
        self.run_env = fixtures.prepend_path(self.env(), bindir)
        # A run that stops reading mid-body resets the connection: expected here.
        self.files.httpd.handle_error = lambda request, client_address: None

    def offer(self, package, digest, size=None):
        """One product whose package is answered by `package` (a body or a route)."""
        if isinstance(package, bytes):
            package = fixtures.Route(package)
        self.files.site.add(PKG_PATH, package)
        dist = self.serve("/d/a.dist", distribution(MODEL))
        product = bootcamp_product(dist, self.files.url(PKG_PATH), date(2020, 1, 2))
        if digest is not None:
            product["Packages"][0]["Digest"] = digest
        if size is not None:
            product["Packages"][0]["Size"] = size
        self.set_catalog([("041-1", product)])
        if os.path.exists(self.record):
            os.remove(self.record)

    def unpacked(self):
        return os.path.exists(self.record)

    def args(self):
        return ["-m", MODEL, "-o", self.outdir]


class DigestTest(DigestCase):
    def test_digest_decides_whether_the_package_is_unpacked(self):
        small = os.urandom(20000)
        # Many batches of the download, so most of it is hashed while more arrives.
        large = os.urandom(5 * 1024 * 1024 + 4321)
        last_byte_changed = large[:-1] + bytes([large[-1] ^ 1])
        sha1 = lambda b: hashlib.sha1(b).hexdigest()  # noqa: E731
        cases = [
            ("matching, lower case", small, sha1(small), 0),
            ("matching, upper case", small, sha1(small).upper(), 0),
            ("no digest in the catalog", small, None, 0),
            ("not a SHA-1 digest: not checked", small, "abc", 0),
            ("mismatch", small, sha1(b"other"), 1),
            ("large, matching", large, sha1(large), 0),
            ("large, its last byte changed on the way", last_byte_changed, sha1(large), 1),
            ("empty package, matching", b"", sha1(b""), 0),
        ]
        for name, body, digest, status in cases:
            with self.subTest(name):
                self.offer(body, digest)
                run = self.run_dromlin(*self.args(), env=self.run_env)
                self.assertEqual(run.returncode, status, run)
                self.assertEqual(self.unpacked(), status == 0, run)
                self.assertScratchGone()
                if status:
                    self.assertEqual(run.err.splitlines()[-1],
                                     mismatch_message(self.files.url(PKG_PATH), digest, sha1(body)))
                    self.assertNotIn("Done.", run.out)

    def test_progress_bytes_are_the_same_with_and_without_a_digest(self):
        body = os.urandom(3 * 1024 * 1024 + 100)
        errs = []
        for digest in (None, hashlib.sha1(body).hexdigest()):
            self.offer(body, digest)
            run = self.run_dromlin(*self.args(), env=self.run_env)
            self.assertEqual(run.returncode, 0, run)
            errs.append(run.stderr)
        self.assertEqual(errs[0], errs[1])
        self.assertTrue(errs[1].endswith(b"\r100.3% 3153920 / 3145828 bytes\n"), errs[1][-80:])

    def test_a_body_of_another_size_than_the_catalog_gives_says_so(self):
        package = os.urandom(1_012_132)
        portal = b"<html><head><title>Sign in</title></head></html>\r\n"
        hint = "; the network may have answered in the server's place (a sign-in page?)"
        cache = os.path.join(self.work, "cache")
        # (case, the body that comes, whether the message says what it may be)
        cases = [("a sign-in page", portal, True), ("bytes of another file", package[:4096], False),
                 ("more than the package", package + b"x", False)]
        for name, body, hinted in cases:
            for extra in ([], ["--download-cache", cache]):
                with self.subTest(name, extra=extra):
                    self.offer(body, hashlib.sha1(package).hexdigest(), size=len(package))
                    run = self.run_dromlin(*self.args(), *extra, env=self.run_env)
                    self.assertEqual(run.returncode, 1, run)
                    self.assertEqual(run.err.splitlines()[-1],
                                     "Package %s came with %d bytes where the catalog gives %d%s. Nothing was unpacked."
                                     % (self.files.url(PKG_PATH), len(body), len(package), hint if hinted else ""))
                    self.assertFalse(self.unpacked())
                    self.assertScratchGone()
                    # Nothing of it is kept to be resumed or used by a later run.
                    if extra:
                        for kept in ("packages", "partial"):
                            self.assertEqual([f for _, _, files in os.walk(os.path.join(cache, kept)) for f in files],
                                             [], kept)


class DigestWaysOutTest(DigestCase):
    """A download with a digest that ends early ends like one without."""

    def test_short_body_is_reported_as_such(self):
        body = os.urandom(600 * 1024)
        self.offer(fixtures.Route(body, cut_after=300 * 1024), hashlib.sha1(body).hexdigest())
        run = self.run_dromlin(*self.args(), "--retries", "0", env=self.run_env)
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.err.endswith("Error downloading with libcurl: the body ended after 307200 of 614400 bytes "
                                         "(%s)\n" % self.files.url(PKG_PATH)), run)
        self.assertFalse(self.unpacked())
        self.assertScratchGone()

    def test_package_write_failing_part_way(self):
        body = b"\x5a" * (2 * 1024 * 1024)
        self.offer(body, hashlib.sha1(body).hexdigest())
        limit = 1024 * 1024

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        run = fixtures.Run(subprocess.run([fixtures.DROMLIN_BIN, *self.args()], env=self.run_env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          timeout=60, preexec_fn=small_files))
        self.assertEqual(run.returncode, 1, run)
        self.assertRegex(run.err.splitlines()[-1], r"^Could not write .*/BootCampESD\.pkg: .*File too large$", run)
        self.assertFalse(self.unpacked())
        self.assertScratchGone()

    def test_signal_mid_download(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                # More than the hashing queue holds has arrived when the signal comes.
                body = os.urandom(4 * 1024 * 1024)
                stall = Stall(body, send=3 * 1024 * 1024)
                self.addCleanup(stall.release.set)
                self.offer(stall, hashlib.sha1(body).hexdigest())
                proc = subprocess.Popen([fixtures.DROMLIN_BIN, *self.args()], env=self.run_env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                # Everything sent has reached the file once its report is out.
                self.assertTrue(stall.started.wait(15), "the package was never requested")
                seen = read_until(proc.stderr, b" 75.0% 3145728 / 4194304 bytes", 15)
                self.assertIn(b" 75.0% 3145728 / 4194304 bytes", seen)
                proc.send_signal(sig)
                try:
                    out, err = proc.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    self.fail("dromlin did not end after the signal")
                stall.release.set()
                self.assertEqual(proc.returncode, 128 + sig, (out, seen + err))
                self.assertNotIn(b"Done.", out)
                self.assertFalse(self.unpacked())
                self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
