"""The download stage seen from outside: landing and scratch directories,
the status messages, the progress stream on stderr, redirects, failures and
interrupts. The real binary runs on Linux with a stand-in `7z` on PATH that
keeps a copy of the package it is handed."""

import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import fixtures
import packages

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"
SCRATCH_NAME = re.compile(r"^bootcamp-unpack_[a-z0-9_]{8}$")


def wait_for(condition, limit=10.0):
    """Polls `condition` until it holds or `limit` seconds pass; returns its last value."""
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.02)


def tree_of(root):
    """{relative path: text} of every file under `root`."""
    found = {}
    for here, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(here, n)) as f:
                found[os.path.relpath(os.path.join(here, n), root)] = f.read()
    return found


class StallingSite(fixtures.Site):
    """Answers `path` with a Content-Length of `total`, sends `head` bytes and
    then holds the connection until `release` is set (at most 20 s)."""

    def __init__(self, path, total, head):
        super().__init__()
        self.path, self.total, self.head = path, total, head
        self.stalled = threading.Event()
        self.release = threading.Event()

    def serve(self, handler):
        if handler.path != self.path:
            return super().serve(handler)
        with self.lock:
            self.requests.append((handler.connection_id, handler.path))
        handler.close_connection = True
        handler.send_response(200)
        handler.send_header("Content-Length", str(self.total))
        handler.end_headers()
        handler.wfile.write(b"\x5a" * self.head)
        handler.wfile.flush()
        self.stalled.set()
        self.release.wait(20)


class DownloadCase(fixtures.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.work, "bin")
        self.record = os.path.join(self.work, "7z.calls")
        self.copy = os.path.join(self.work, "received.pkg")
        self.mode_file = os.path.join(self.work, "scratch.mode")
        # Keeps what it was given and how its directory looked while the run was on.
        packages.write_program(os.path.join(self.bin, "7z"), record=self.record, script=(
            'cp "$2" %s\nstat -c %%a "$(dirname "$2")" > %s\necho "stand-in 7z ran"\n'
            % (self.copy, self.mode_file)))
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)

    def env(self, **extra):
        return fixtures.prepend_path(super().env(**extra), self.bin)

    def offer(self, pkg_route=None, pid=PID, record=None, model=MODEL, files=None):
        """Puts one Boot Camp product for `model` into the catalog; returns the package URL."""
        files = files or self.files
        files.site.add(DIST_PATH, body=fixtures.distribution(model))
        pkg_url = files.url(PKG_PATH)
        if pkg_route is not None:
            files.site.add(PKG_PATH, pkg_route)
        if record is None:
            record = fixtures.bootcamp_product(files.url(DIST_PATH), pkg_url)
        self.set_catalog([(pid, record)])
        return pkg_url

    def fetch(self, *extra, env=None):
        return self.run_dromlin("-m", MODEL, "-o", self.outdir, *extra, env=env)

    def offer_stalling(self):
        """Offers a package whose server stalls after its first blocks, on a server of its
        own; returns the StallingSite."""
        site = StallingSite(PKG_PATH, total=50 * 8192, head=3 * 8192)
        server = fixtures.HttpServer(site, lifetime=40)
        self.addCleanup(server.stop)
        self.addCleanup(site.release.set)
        self.offer(files=server)
        return site

    def start(self):
        proc = subprocess.Popen([fixtures.DROMLIN_BIN, "-m", MODEL, "-o", self.outdir], env=self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def finish(self, proc):
        """The status, standard output and error stream of `proc` once it ends."""
        return fixtures.finish(proc, bound=20)

    def downloading_line(self, run, pkg_url, name="BootCampESD.pkg"):
        """The scratch directory named in the "Downloading" message."""
        m = re.search(r"^Downloading %s to (.*)/%s\.\.\.\n\n" % (re.escape(pkg_url), re.escape(name)), run.out,
                      re.M)
        self.assertIsNotNone(m, run)
        return m.group(1)


class DownloadSuccessTest(DownloadCase):
    def test_package_bytes_reach_7z_in_a_private_scratch_directory(self):
        body = os.urandom(200_000) + b"tail"  # many libcurl pieces, a partial last block
        pkg_url = self.offer(fixtures.Route(body))
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        scratch = self.downloading_line(run, pkg_url)
        self.assertEqual(os.path.dirname(scratch), self.tmpdir)
        self.assertRegex(os.path.basename(scratch), SCRATCH_NAME)
        self.assertNotIn("already exists", run.out)
        self.assertIn("Created directory %s\n\nDownloading %s to %s/BootCampESD.pkg...\n\n" %
                      (self.landing, pkg_url, scratch), run.out)
        self.assertTrue(run.out.endswith("stand-in 7z ran\nDone.\n\n"), run)
        self.assertEqual(packages.read_calls(self.record),
                         [[os.path.join(self.bin, "7z"), "x", scratch + "/BootCampESD.pkg", "-o" + self.landing]])
        with open(self.copy, "rb") as f:
            self.assertEqual(f.read(), body)
        with open(self.mode_file) as f:
            self.assertEqual(f.read().strip(), "700")
        self.assertTrue(os.path.isdir(self.landing))
        self.assertScratchGone()

    def test_redirect_chain_to_the_package(self):
        body = b"redirected package " * 700
        self.files.site.add("/pkg/final/BootCampESD.pkg", body=body)
        self.files.site.add("/pkg/hop2", status=301, location="/pkg/final/BootCampESD.pkg")
        self.files.site.add(PKG_PATH, status=302, location=self.files.url("/pkg/hop2"))
        pkg_url = self.offer()
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.downloading_line(run, pkg_url)
        requested = self.files.site.paths_requested()
        self.assertEqual(requested[requested.index(PKG_PATH):],
                         [PKG_PATH, "/pkg/hop2", "/pkg/final/BootCampESD.pkg"])
        with open(self.copy, "rb") as f:
            self.assertEqual(f.read(), body)
        # Only the final response is reported on.
        self.assertEqual(run.err, "\r  0.0%     0 / 13300 bytes\r 61.6%  8192 / 13300 bytes"
                                  "\r123.2% 16384 / 13300 bytes\n")
        self.assertScratchGone()

    def test_missing_package_is_fatal_and_leaves_no_landing_directory(self):
        pkg_url = self.offer()  # the package path is not served: 404
        run = self.fetch()
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.err, "Error downloading with libcurl: HTTP Error 404: Not Found (%s)\n" % pkg_url)
        self.assertNotIn("Done.", run.out)
        self.assertEqual(packages.read_calls(self.record), [])
        self.assertEqual(os.listdir(self.outdir), [])
        self.assertScratchGone()


class ProgressStreamTest(DownloadCase):
    """stderr byte for byte: reports count whole 8192-byte blocks."""

    CASES = [
        ("shorter than one block", fixtures.Route(b"a" * 5000), 0,
         "\r  0.0%    0 / 5000 bytes\r163.8% 8192 / 5000 bytes\n"),
        ("exactly one block", fixtures.Route(b"b" * 8192), 0,
         "\r  0.0%    0 / 8192 bytes\r100.0% 8192 / 8192 bytes\n"),
        ("exact multiple of the block", fixtures.Route(b"c" * 16384), 0,
         "\r  0.0%     0 / 16384 bytes\r 50.0%  8192 / 16384 bytes\r100.0% 16384 / 16384 bytes\n"),
        ("no Content-Length", fixtures.Route(b"d" * 20000, content_length=False), 0,
         "read 0\nread 8192\nread 16384\nread 24576\n"),
        ("Content-Length 0", fixtures.Route(b""), 0, "read 0\n"),
        # The server closes after the body: with no usable length that is where it ends.
        ("negative Content-Length", fixtures.Route(b"e" * 10000, content_length="-5", cut_after=10000), 0,
         "read 0\nread 8192\nread 16384\n"),
        ("chunked", fixtures.Route(b"f" * 20000, chunked=3000), 0,
         "read 0\nread 8192\nread 16384\nread 24576\n"),
    ]

    def test_progress_streams(self):
        for name, route, rc, expected in self.CASES:
            with self.subTest(name):
                if os.path.exists(self.copy):
                    os.remove(self.copy)
                self.offer(route)
                run = self.fetch()
                self.assertEqual(run.returncode, rc, run)
                self.assertEqual(run.err, expected)
                with open(self.copy, "rb") as f:
                    self.assertEqual(f.read(), route.body[:route.cut_after])
                self.assertNotIn("read ", run.out)
                self.assertScratchGone()

    def test_short_body(self):
        # (body length, bytes sent, progress before the fatal message)
        cases = [
            # The whole blocks counted reach the total: the message starts on its own line.
            (10000, 9000, "\r  0.0%     0 / 10000 bytes\r 81.9%  8192 / 10000 bytes\r163.8% 16384 / 10000 bytes\n"),
            # They do not: the message continues the progress line.
            (20000, 16384, "\r  0.0%     0 / 20000 bytes\r 41.0%  8192 / 20000 bytes\r 81.9% 16384 / 20000 bytes"),
            (5000, 0, "\r  0.0%    0 / 5000 bytes"),
        ]
        for total, sent, progress in cases:
            with self.subTest(total=total, sent=sent):
                self.offer(fixtures.Route(b"s" * total, cut_after=sent))
                run = self.fetch("--retries", "0")
                self.assertEqual(run.returncode, 1, run)
                self.assertTrue(run.err.startswith(progress + "Error downloading with libcurl: "), run)
                message = run.err[len(progress):]
                self.assertEqual(message.count("\n"), 1, run)
                self.assertTrue(message.endswith("\n"), run)
                # The description tells what arrived and what was announced.
                self.assertRegex(message, r"\b%d\b" % sent)
                self.assertRegex(message, r"\b%d\b" % total)
                self.assertNotIn("Done.", run.out)
                self.assertEqual(packages.read_calls(self.record), [], "7z ran on a short package")
                self.assertEqual(os.listdir(self.outdir), [])
                self.assertScratchGone()


class LandingDirectoryTest(DownloadCase):
    def earlier_folders(self):
        """(name, make) pairs that put an earlier landing directory in place, and the
        directory outside that must stay untouched; `make` returns a check of it."""
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("not ours")

        def earlier_directory():
            shutil.rmtree(self.landing, ignore_errors=True)
            os.makedirs(os.path.join(self.landing, "sub"))
            with open(os.path.join(self.landing, "sub", "old.txt"), "w") as f:
                f.write("old")
            return lambda: self.assertEqual(tree_of(self.landing), {"sub/old.txt": "old"})

        def earlier_symlink():
            shutil.rmtree(self.landing, ignore_errors=True)
            os.symlink(outside, self.landing)
            return lambda: self.assertEqual(os.readlink(self.landing), outside)

        return outside, [("directory", earlier_directory), ("symbolic link", earlier_symlink)]

    def assertOnlyTheLandingDirectory(self):
        self.assertEqual(os.listdir(self.outdir), [os.path.basename(self.landing)])

    def test_a_refresh_that_fails_puts_the_earlier_folder_back(self):
        outside, earlier = self.earlier_folders()
        for name, prepare in earlier:
            with self.subTest(name):
                self.offer(fixtures.Route(b"first" * 100))
                first = self.fetch()
                self.assertEqual(first.returncode, 0, first)
                still_there = prepare()
                self.files.site.routes.pop(PKG_PATH)  # the second download fails: a 404
                run = self.fetch()
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("Output path %s already exists, removing it...\n\nCreated directory %s\n\n" %
                              (self.landing, self.landing), run.out)
                self.assertIn("404", run.err)
                self.assertTrue(run.out.endswith("Put back the earlier %s.\n\n" % os.path.basename(self.landing)),
                                run)
                still_there()
                self.assertOnlyTheLandingDirectory()
                self.assertEqual(os.listdir(outside), ["keep.txt"], "the removal followed the link")
                self.assertScratchGone()

    def test_a_refresh_that_succeeds_replaces_the_earlier_folder(self):
        outside, earlier = self.earlier_folders()
        self.offer(fixtures.Route(b"second" * 100))
        for name, prepare in earlier:
            with self.subTest(name):
                prepare()
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("Output path %s already exists, removing it...\n\nCreated directory %s\n\n" %
                              (self.landing, self.landing), run.out)
                self.assertFalse(os.path.islink(self.landing))
                self.assertEqual(os.listdir(self.landing), [])  # the stand-in 7z writes nothing
                self.assertOnlyTheLandingDirectory()
                self.assertEqual(os.listdir(outside), ["keep.txt"], "the removal followed the link")
                self.assertScratchGone()

    def test_a_refresh_interrupted_mid_body_puts_the_earlier_folder_back(self):
        _, earlier = self.earlier_folders()
        still_there = dict(earlier)["directory"]()
        site = self.offer_stalling()
        proc = self.start()
        self.assertTrue(site.stalled.wait(15), "the package was never requested")
        # The new folder is written aside while the earlier one stays in place.
        self.assertTrue(wait_for(lambda: any(".new-" in n for n in os.listdir(self.outdir))), os.listdir(self.outdir))
        proc.send_signal(signal.SIGINT)
        rc, out, err = self.finish(proc)
        site.release.set()
        self.assertEqual(rc, 130, (out, err))
        self.assertIn("already exists, removing it...", out)
        still_there()
        self.assertOnlyTheLandingDirectory()
        self.assertScratchGone()

    def test_refused_before_the_package_is_fetched(self):
        def product(**extra):
            return fixtures.bootcamp_product(self.files.url(DIST_PATH), **extra)

        pkg = self.files.url(PKG_PATH)
        # (case, product ID, catalog record, text the message must hold)
        cases = [
            ("product ID with a slash", "041/1234", product(pkg_url=pkg), "041/1234"),
            ("URL ending in a slash", PID, product(pkg_url=self.files.url("/content/downloads/")),
             self.files.url("/content/downloads/")),
            ("URL ending in ..", PID, product(pkg_url=self.files.url("/content/downloads/..")),
             self.files.url("/content/downloads/..")),
            ("URL ending in .", PID, product(pkg_url=self.files.url("/content/downloads/.")),
             self.files.url("/content/downloads/.")),
            ("no Packages", PID, product(), PID),
            ("empty Packages", PID, product(Packages=[]), PID),
            ("package without URL", PID, product(Packages=[{"Size": 10}]), PID),
        ]
        for name, pid, record, names in cases:
            with self.subTest(name):
                before = len(self.files.site.paths_requested())
                self.offer(fixtures.Route(b"never fetched"), pid=pid, record=record)
                run = self.fetch()
                self.assertEqual(run.returncode, 1, run)
                self.assertIn(names, run.err)
                self.assertEqual(run.err.count("\n"), 1, run)
                self.assertNotIn("Downloading", run.out)
                requested = self.files.site.paths_requested()[before:]
                self.assertEqual([p for p in requested if p != DIST_PATH], [], run)
                self.assertScratchGone()
                if pid != PID:
                    self.assertEqual(os.listdir(self.outdir), [], "landing directory made for a bad ID")
                    self.assertNotIn("Created directory", run.out)

    def test_two_models_one_after_the_other(self):
        other = "iMac19,1"
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        self.files.site.add("/other.dist", body=fixtures.distribution(other))
        self.files.site.add(PKG_PATH, body=b"first product")
        self.files.site.add("/other/BootCampESD.pkg", body=b"second product")
        self.set_catalog([
            (PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), self.files.url(PKG_PATH))),
            ("041-5678", fixtures.bootcamp_product(self.files.url("/other.dist"),
                                                   self.files.url("/other/BootCampESD.pkg"))),
        ])
        run = self.run_dromlin("-m", MODEL, "-m", other, "-o", self.outdir)
        self.assertEqual(run.returncode, 0, run)
        second = os.path.join(self.outdir, "BootCamp-041-5678")
        lines = [l for l in run.out.split("\n") if l]
        order = [
            "Using Mac model(s): %s, %s" % (MODEL, other),
            "Model supported in package distribution file: " + self.files.url(DIST_PATH),
            "Created directory " + self.landing,
            "stand-in 7z ran",
            "Model supported in package distribution file: " + self.files.url("/other.dist"),
            "Created directory " + second,
            "stand-in 7z ran",
            "Done.",
        ]
        positions = []
        for wanted in order:
            start = positions[-1] + 1 if positions else 0
            self.assertIn(wanted, lines[start:], run)
            positions.append(lines.index(wanted, start))
        calls = packages.read_calls(self.record)
        self.assertEqual([c[3] for c in calls], ["-o" + self.landing, "-o" + second])
        self.assertEqual(self.catalog_site.paths_requested(), [fixtures.CATALOG_PATH])
        self.assertTrue(os.path.isdir(self.landing) and os.path.isdir(second))
        self.assertScratchGone()

    def test_a_product_landed_for_an_earlier_model_is_not_fetched_again(self):
        other = "iMac18,1"
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL, other))
        self.files.site.add(PKG_PATH, body=packages.make_bootcamp_package(os.path.join(self.work, "p.pkg")))
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), self.files.url(PKG_PATH)))])
        again = "BootCamp-%s is already here from this run (model %s); it is not fetched again." % (PID, MODEL)
        # (arguments, what the landing directory holds afterwards, 7z runs)
        for extra, holds, unpacked in (([], [], 1), (["-x"], ["WindowsSupport"], 0)):
            with self.subTest(extra=extra):
                self.files.site.requests.clear()
                calls = len(packages.read_calls(self.record))
                run = self.run_dromlin("-m", MODEL, "-m", other, "-o", self.outdir, *extra)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(self.files.site.paths_requested().count(PKG_PATH), 1)
                self.assertEqual(len(packages.read_calls(self.record)) - calls, unpacked)
                self.assertMessagesInOrder(run, "Created directory " + self.landing, again, "Done.")
                self.assertEqual(run.out.count("Created directory"), 1, run)
                self.assertNotIn("already exists, removing", run.out)
                self.assertEqual(os.listdir(self.landing), holds)
                self.assertScratchGone()
                shutil.rmtree(self.landing)


class InterruptTest(DownloadCase):
    """A signal ends the run with 128+N after the scratch directory is removed."""

    def test_signal_mid_download(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                site = self.offer_stalling()
                proc = self.start()
                self.assertTrue(site.stalled.wait(15), "the package was never requested")
                scratch = wait_for(lambda: os.listdir(self.tmpdir))
                self.assertEqual(len(scratch), 1, scratch)
                self.assertRegex(scratch[0], SCRATCH_NAME)
                path = os.path.join(self.tmpdir, scratch[0])
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700)
                self.assertTrue(wait_for(lambda: os.listdir(path) == ["BootCampESD.pkg"]), os.listdir(path))
                proc.send_signal(sig)
                rc, out, err = self.finish(proc)
                site.release.set()
                self.assertEqual(rc, 128 + sig, (out, err))
                self.assertNotIn("Done.", out)
                self.assertTrue(err.startswith("\r  0.0%      0 / 409600 bytes"), err)
                self.assertScratchGone()
                self.assertEqual(os.listdir(self.outdir), [])
                self.assertEqual(packages.read_calls(self.record), [])

    def test_signal_while_unpacking_stops_the_tool_too(self):
        marker = os.path.join(self.work, "7z.started")
        packages.write_program(os.path.join(self.bin, "7z"), "touch %s\nexec sleep 30\n" % marker)
        self.offer(fixtures.Route(b"p" * 1000))
        proc = self.start()
        self.assertTrue(wait_for(lambda: os.path.exists(marker), 15), "7z never started")
        proc.send_signal(signal.SIGTERM)
        rc, out, err = self.finish(proc)
        self.assertEqual(rc, 143, (out, err))
        self.assertNotIn("Done.", out)
        self.assertScratchGone()
        self.assertEqual(os.listdir(self.outdir), [])


if __name__ == "__main__":
    unittest.main()
