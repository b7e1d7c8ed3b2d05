"""HTTPS over HTTP/2, as content delivery networks offer it: the catalog through
a CONNECT proxy, the distribution files and the package straight from a TLS
front (Debian's nghttpx) before the fixture servers. Every case runs once over
HTTP/2 and once over HTTP/1.1 through the same kind of front, and must read the
same: HTTP/2 carries no reason phrase, yet "HTTP Error 404: Not Found" it is."""

import hashlib
import os
import re
import shutil
import unittest

import fixtures
import packages
import tls_front
from fixtures import CATALOG_PATH, HttpServer, Route, bootcamp_product, date, distribution

MODEL = "MacBookPro14,3"
PID = "041-1"
DIST_PATH = "/d/041-1.English.dist"
PKG_PATH = "/p/BootCampESD.pkg"
PACKAGE = os.urandom(300_000) + b"end"
FETCH = "Could not fetch software update catalog: "
PROTOCOLS = ("h2", "http/1.1")


def package_failure(reason):
    """The error stream of a run whose package request fails, its host named FRONT."""
    return "Error downloading with libcurl: " + reason + " (https://FRONT" + PKG_PATH + ")\n"


def product(t, front, pkg_url=None, digest=True):
    t.files.site.add(DIST_PATH, Route(distribution(MODEL)))
    record = bootcamp_product(front.url(DIST_PATH), pkg_url or front.url(PKG_PATH), date(2021, 3, 4))
    if digest:
        record["Packages"][0]["Digest"] = hashlib.sha1(PACKAGE).hexdigest()
    t.set_catalog([(PID, record)])


def package(**route):
    def setup(t, front):
        t.files.site.add(PKG_PATH, Route(PACKAGE, **route))
        product(t, front)
    return setup


def catalog_status(status):
    def setup(t, front):
        product(t, front)
        t.catalog_site.add(CATALOG_PATH, Route(b"no catalog here", status=status))
    return setup


def package_status(status):
    def setup(t, front):
        t.files.site.add(PKG_PATH, Route(b"no package here", status=status))
        product(t, front)
    return setup


def redirected_twice(t, front):
    t.files.site.add("/first", Route(status=301, location=front.url("/second")))
    t.files.site.add("/second", Route(status=308, location=PKG_PATH))
    t.files.site.add(PKG_PATH, Route(PACKAGE))
    product(t, front, pkg_url=front.url("/first"))


def redirected_to_plain_http(t, front):
    t.files.site.add("/to-http", Route(status=302, location=t.files.url(PKG_PATH)))
    t.files.site.add(PKG_PATH, Route(PACKAGE))
    product(t, front, pkg_url=front.url("/to-http"))


def distribution_missing(t, front):
    t.files.site.add(PKG_PATH, Route(PACKAGE))
    product(t, front)
    del t.files.site.routes[DIST_PATH]


def altered_package(t, front):
    t.files.site.add(PKG_PATH, Route(PACKAGE[:-1] + b"!"))
    product(t, front)


_READ = -(-len(PACKAGE) // 8192) * 8192
LAST_REPORT = "\r%5.1f%% %d / %d bytes\n" % (_READ * 100.0 / len(PACKAGE), _READ, len(PACKAGE))

# name, setup(test, front), exit status, the error stream: its end after a
# success, all of it after a failure (None: not fixed here)
CASES = [
    ("whole run, package checked against its digest", package(), 0, LAST_REPORT),
    ("package without a Content-Length", package(content_length=False), 0, "read %d\n" % _READ),
    ("catalog 404", catalog_status(404), 1, FETCH + "HTTP Error 404: Not Found\n"),
    ("catalog 500", catalog_status(500), 1, FETCH + "HTTP Error 500: Internal Server Error\n"),
    ("catalog 503", catalog_status(503), 1, FETCH + "HTTP Error 503: Service Unavailable\n"),
    ("package 403", package_status(403), 1, package_failure("HTTP Error 403: Forbidden")),
    ("package 404", package_status(404), 1, package_failure("HTTP Error 404: Not Found")),
    ("package 410", package_status(410), 1, package_failure("HTTP Error 410: Gone")),
    ("package 500", package_status(500), 1, package_failure("HTTP Error 500: Internal Server Error")),
    ("package 502", package_status(502), 1, package_failure("HTTP Error 502: Bad Gateway")),
    ("package behind a 301 and a 308", redirected_twice, 0, None),
    ("package redirected to plain http", redirected_to_plain_http, 0, None),
    ("package altered on the way", altered_package, 1, None),
    ("distribution file missing: the product is skipped", distribution_missing, 1, None),
]


class Http2Test(fixtures.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.proxy.stop()  # the catalog goes through the fronts instead
        self.catalog_backend = HttpServer(self.catalog_site)
        self.addCleanup(self.catalog_backend.stop)
        self.fronts, self.tunnels = {}, {}
        for protocol in PROTOCOLS:
            front = tls_front.Front(self.catalog_backend, self.files, protocol)
            self.addCleanup(front.stop)
            tunnel = tls_front.TunnelProxy(front)
            self.addCleanup(tunnel.stop)
            self.fronts[protocol], self.tunnels[protocol] = front, tunnel
        self.bin = os.path.join(self.work, "bin")
        self.received = os.path.join(self.work, "received.pkg")
        packages.write_program(os.path.join(self.bin, "7z"), 'cp "$2" %s\necho "stand-in 7z ran"\n' % self.received)

    def run_over(self, protocol, setup):
        """Runs dromlin with `setup`'s answers behind the front for `protocol`;
        returns the run, with the front's address and the scratch name made neutral."""
        front = self.fronts[protocol]
        self.catalog_site.routes.clear()
        self.files.site.routes.clear()
        if os.path.exists(self.received):
            os.remove(self.received)
        shutil.rmtree(self.outdir)
        os.mkdir(self.outdir)
        setup(self, front)
        answered_before = len(front.answered())
        connects_before = len(self.tunnels[protocol].connects)
        env = self.env(https_proxy=self.tunnels[protocol].url, no_proxy="127.0.0.1")
        env["PATH"] = self.bin + os.pathsep + env["PATH"]
        # A failing case is one attempt.
        run = self.run_dromlin("-m", MODEL, "-o", self.outdir, "--retries", "0", env=env)
        # The catalog came through the tunnel, and every answer in the protocol asked for.
        self.assertEqual(self.tunnels[protocol].connects[connects_before:], [fixtures.CATALOG_HOST + ":443"])
        answered = front.answered()[answered_before:]
        self.assertIn(CATALOG_PATH, [path for _, _, path in answered], run)
        self.assertEqual({p for p, _, _ in answered}, {protocol}, answered)
        self.assertScratchGone()

        def neutral(text):
            text = text.replace(front.url(""), "https://FRONT")
            return re.sub(r"bootcamp-unpack_[a-z0-9_]{8}", "bootcamp-unpack_XXXXXXXX", text)
        return run.returncode, neutral(run.out), neutral(run.err)

    def test_same_messages_over_http2_and_http1(self):
        for name, setup, status, last_err in CASES:
            with self.subTest(name):
                runs = {}
                for protocol in PROTOCOLS:
                    runs[protocol] = self.run_over(protocol, setup)
                    if status == 0:
                        with open(self.received, "rb") as f:
                            self.assertEqual(f.read(), PACKAGE, protocol)
                    else:
                        self.assertFalse(os.path.exists(self.received), protocol)
                self.assertEqual(runs["h2"], runs["http/1.1"])
                rc, out, err = runs["h2"]
                self.assertEqual(rc, status, runs["h2"])
                if status == 0:
                    self.assertTrue(out.endswith("stand-in 7z ran\nDone.\n\n"), out)
                if last_err is not None and status == 0:
                    self.assertTrue(err.endswith(last_err), err[-200:])
                elif last_err is not None:
                    self.assertEqual(err, last_err)


if __name__ == "__main__":
    unittest.main()
