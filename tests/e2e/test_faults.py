"""Disk and process faults: a package write that fails part-way, an unusable
temporary location, odd things at the landing path, interrupts at each stage,
and proxy credentials kept out of every message."""

import http.server
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import (DROMLIN_BIN, HttpServer, Run, ScriptedE2ETestCase, Stall, wait_until,  # noqa: E402
                      bootcamp_product, date, distribution)

MODEL = "MacBookPro14,3"
PRODUCT = "041-1"
LANDING = "BootCamp-" + PRODUCT
PACKAGE_PATH = "/BootCampESD.pkg"
STAND_IN_7Z = """#!/bin/sh
# Leaves a mark in the directory named by -o, as the real one leaves files.
for a in "$@"; do
  case "$a" in -o*) echo unpacked > "${a#-o}/unpacked" ;; esac
done
"""


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class FaultTestCase(ScriptedE2ETestCase):

    def setUp(self):
        super().setUp()
        self.bin_dir = os.path.join(self.work, "bin")
        os.mkdir(self.bin_dir)
        self.write_7z(STAND_IN_7Z)
        # A run that stops reading mid-body resets the connection: expected here, not worth a traceback.
        self.files.httpd.handle_error = lambda request, client_address: None

    def write_7z(self, script):
        path = os.path.join(self.bin_dir, "7z")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)

    def env(self, **extra):
        env = super().env(**extra)
        env["PATH"] = self.bin_dir + os.pathsep + env.get("PATH", os.defpath)
        return env

    def one_product(self, package=None):
        """One Boot Camp product for MODEL whose package is answered by `package`."""
        dist_url = self.serve("/041-1.dist", distribution(MODEL))
        pkg_url = self.serve(PACKAGE_PATH, b"package bytes\n" * 64)
        if package is not None:
            self.files.site.add(PACKAGE_PATH, package)
        self.set_catalog([(PRODUCT, bootcamp_product(dist_url=dist_url, pkg_url=pkg_url, post_date=date(2020, 1, 1)))])

    def args(self):
        return ["-m", MODEL, "-o", self.outdir]


class DiskFaultsTest(FaultTestCase):

    def test_package_write_failing_part_way(self):
        self.one_product()
        self.files.site.add(PACKAGE_PATH, body=b"\x5a" * (256 * 1024))
        limit = 64 * 1024

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process

        run = Run(subprocess.run([DROMLIN_BIN, *self.args()], env=self.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, preexec_fn=small_files))
        self.assertEqual(run.returncode, 1, run)
        # On a line of its own, not glued to the progress line.
        self.assertRegex(run.err.splitlines()[-1],
                         r"^Could not write .*/bootcamp-unpack_[a-z0-9_]{8}/BootCampESD\.pkg: .*File too large$", run)
        self.assertScratchGone()
        # The landing directory made before the download goes with the failure.
        self.assertEqual(os.listdir(self.outdir), [])

    def test_unusable_temporary_location(self):
        plain_file = os.path.join(self.work, "plain-file")
        with open(plain_file, "w") as f:
            f.write("not a directory\n")
        cases = [("missing directory", os.path.join(self.work, "no-such-dir"), "No such file or directory"),
                 ("path under a plain file", os.path.join(plain_file, "tmp"), "Not a directory")]
        for name, tmpdir, reason in cases:
            with self.subTest(name):
                self.one_product()
                del self.files.site.requests[:]
                run = self.run_dromlin(*self.args(), env=self.env(TMPDIR=tmpdir))
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("Could not create a temporary directory in %s: " % tmpdir, run.err, run)
                self.assertIn(reason, run.err.splitlines()[-1], run)
                self.assertNotIn("Downloading", run.out)
                self.assertNotIn(PACKAGE_PATH, self.files.site.paths_requested())
                self.assertFalse(os.path.exists(tmpdir))
                self.assertScratchGone()

    def test_landing_path_taken_by_a_link_or_a_file(self):
        elsewhere = os.path.join(self.work, "elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "precious"), "w") as f:
            f.write("keep me\n")
        landing = os.path.join(self.outdir, LANDING)

        def link():
            os.symlink(elsewhere, landing)

        def plain_file():
            with open(landing, "w") as f:
                f.write("in the way\n")

        for name, make in [("symbolic link to a directory elsewhere", link), ("plain file", plain_file)]:
            with self.subTest(name):
                self.one_product()
                make()
                run = self.run_dromlin(*self.args())
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("Output path %s already exists, removing it..." % landing, run.out)
                self.assertFalse(os.path.islink(landing))
                self.assertTrue(os.path.isdir(landing))
                self.assertEqual(os.listdir(landing), ["unpacked"])
                self.assertEqual(os.listdir(elsewhere), ["precious"])
                with open(os.path.join(elsewhere, "precious")) as f:
                    self.assertEqual(f.read(), "keep me\n")
                self.assertScratchGone()
                shutil.rmtree(landing)


class InterruptTest(FaultTestCase):
    """Ctrl-C, SIGTERM and SIGHUP end the run with 128 + the signal number, remove
    the scratch directory and leave no unpacker running."""

    SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]

    def interrupt(self, sig, ready):
        proc = subprocess.Popen([DROMLIN_BIN, *self.args()], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_until(lambda: ready() or proc.poll() is not None, "the stage to begin")
        self.assertIsNone(proc.poll(), "dromlin ended before the signal")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def test_during_catalog_fetch(self):
        for sig, status in self.SIGNALS:
            with self.subTest(sig.name):
                stall = Stall(head=False)
                self.addCleanup(stall.release.set)
                self.one_product()
                self.catalog_site.routes[next(iter(self.catalog_site.routes))] = stall
                rc, out, err = self.interrupt(sig, stall.started.is_set)
                self.assertEqual(rc, status, err)
                self.assertNotIn("Downloading", out)
                self.assertScratchGone()

    def test_during_download(self):
        for sig, status in self.SIGNALS:
            with self.subTest(sig.name):
                stall = Stall(b"\x01" * (512 * 1024), send=100 * 1024)
                self.addCleanup(stall.release.set)
                self.one_product(package=stall)

                def partial_package_on_disk():
                    entries = os.listdir(self.tmpdir)
                    return stall.started.is_set() and entries and os.path.exists(
                        os.path.join(self.tmpdir, entries[0], "BootCampESD.pkg"))

                rc, out, err = self.interrupt(sig, partial_package_on_disk)
                self.assertEqual(rc, status, err)
                self.assertIn("Downloading", out)
                self.assertScratchGone()
                self.assertEqual(os.listdir(self.outdir), [])

    def test_while_7z_runs(self):
        marker = os.path.join(self.work, "7z.pid")
        # exec: the process dromlin started is the one that must be gone afterwards.
        self.write_7z('#!/bin/sh\necho $$ > "%s.part" && mv "%s.part" "%s"\nexec sleep 30\n' % (marker, marker, marker))
        for sig, status in self.SIGNALS:
            with self.subTest(sig.name):
                self.one_product()
                if os.path.exists(marker):
                    os.remove(marker)
                rc, out, err = self.interrupt(sig, lambda: os.path.exists(marker))
                with open(marker) as f:
                    pid = int(f.read())
                self.addCleanup(lambda: alive(pid) and os.kill(pid, signal.SIGKILL))
                self.assertEqual(rc, status, err)
                self.assertIn("Attempting extraction with 7z...", out)
                self.assertFalse(alive(pid), "7z left running")
                self.assertScratchGone()


def rejecting_proxy(lifetime=60.0):
    """An HTTP proxy on 127.0.0.1 that answers every request with 407; the request
    heads it saw are in its `heads`. Stops by itself after `lifetime` seconds."""
    heads = []

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reject(self):
            heads.append(self.requestline + "\n" + str(self.headers))
            self.send_response(407, "Proxy Authentication Required")
            self.send_header("Proxy-Authenticate", 'Basic realm="dromlin tests"')
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        do_CONNECT = do_GET = reject

        def log_message(self, *args):
            pass

    server = HttpServer(lifetime=lifetime, handler=Handler)
    server.heads = heads
    return server


class ProxyCredentialsTest(FaultTestCase):

    def test_credentials_never_printed(self):
        rejecting = rejecting_proxy()
        self.addCleanup(rejecting.stop)
        cases = [("proxy port refusing connections", closed_port(), "Failed to connect"),
                 ("proxy answering 407", rejecting.port, "407")]
        for name, port, fragment in cases:
            with self.subTest(name):
                self.one_product()
                # One retry, whose line must not show them either.
                run = self.run_dromlin(*self.args(), "--retries", "1",
                                       env=self.env(https_proxy="http://user:s3cr3tpw@127.0.0.1:%d" % port))
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("Could not fetch software update catalog: ", run.err, run)
                self.assertIn(fragment, run.err, run)
                for text in (run.out, run.err):
                    self.assertNotIn("s3cr3tpw", text)
                    self.assertNotIn("user:", text)
        # The credentials were really in play: the proxy was offered them.
        self.assertTrue(any("Proxy-Authorization: Basic" in h for h in rejecting.heads), rejecting.heads)
        self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
