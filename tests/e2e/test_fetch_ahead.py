"""Distribution files and server metadata fetched ahead: several requests in
flight while the scan tests one file, and yet every message, outcome and fatal
error as the files fetched one after another give them; a run that ends early
leaves no request behind; the files of a run with several models fetched once."""

import os
import plistlib
import select
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import CATALOG_PATH, DROMLIN_BIN, E2ETestCase, Route, Site, bootcamp_product, date, distribution, finish

MODEL = "MacBookPro14,3"
OTHER = "iMac18,1"
IN_FLIGHT = 8  # the most requests a run has under way at once
HOLD = 60.0  # what a held answer waits at most: far beyond the waits of the tests


class After:
    """Answers with `route` once every route of `waits_for` has been answered
    (each waited for at most HOLD s); records the order of answers in `answered`."""

    def __init__(self, route, answered, waits_for=()):
        self.route = route
        self.answered = answered
        self.waits_for = list(waits_for)
        self.sent = threading.Event()

    def serve(self, handler):
        for other in self.waits_for:
            (other.started if isinstance(other, HeldOpen) else other.sent).wait(HOLD)
        one = Site()
        one.add(handler.path, self.route)
        one.serve(handler)
        self.answered.append(handler.path)
        self.sent.set()


class HeldOpen:
    """Sends the head and a first byte of a body, then waits for the client to
    hang up (at most HOLD s): `started` once it holds, `closed` once the client went."""

    def __init__(self):
        self.started = threading.Event()
        self.closed = threading.Event()

    def serve(self, handler):
        handler.close_connection = True
        handler.send_response(200)
        handler.send_header("Content-Length", "1000")
        handler.end_headers()
        handler.wfile.write(b"<")
        handler.wfile.flush()
        self.started.set()
        try:
            readable = select.select([handler.connection], [], [], HOLD)[0]
            hung_up = bool(readable) and handler.connection.recv(1) == b""
        except OSError:
            hung_up = True  # reset
        if hung_up:
            self.closed.set()


def smd(version):
    return plistlib.dumps({"CFBundleShortVersionString": version})


class FetchAheadCase(E2ETestCase):
    def product(self, prod_id, dist_route, meta_route=None):
        """A Boot Camp product whose distribution file (and metadata) the file server answers with the routes given."""
        dist_path = "/%s.dist" % prod_id
        self.files.site.add(dist_path, dist_route)
        meta_path = "/BootCamp/%s.smd" % prod_id
        if meta_route is not None:
            self.files.site.add(meta_path, meta_route)
        return prod_id, bootcamp_product(self.files.url(dist_path), post_date=date(2020, 1, 2, 3, 4, 5),
                                         metadata=self.files.url(meta_path))

    def scan_lines(self, prod_id, models):
        return ("Model supported in package distribution file: %s\n\nDistribution %s supports models: %s\n\n"
                % (self.files.url("/%s.dist" % prod_id), prod_id, models))

    def start(self, *args):
        return subprocess.Popen([DROMLIN_BIN, *args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Order(FetchAheadCase):
    def test_answers_out_of_order_read_as_fetched_one_after_another(self):
        # The first eight distribution files are answered last first, then their metadata likewise;
        # among them every outcome a file can have.
        answered = []
        dists = [Route(distribution(MODEL)), Route(distribution(OTHER)), Route(b"gone", status=404),
                 Route(distribution(MODEL, OTHER)), Route(distribution(MODEL), content_length=5000, cut_after=40),
                 Route(b"broken", status=500), Route(distribution(OTHER, MODEL)), Route(distribution(MODEL))]
        held = []
        for route in reversed(dists):
            held.insert(0, After(route, answered, held[:1]))
        versions = {"P0": "5.1", "P3": None, "P6": "6.1", "P7": "4.0"}
        metas = {}
        for pid in reversed(sorted(versions)):
            body = Route(smd(versions[pid])) if versions[pid] else Route(b"no such file", status=404)
            metas[pid] = After(body, answered, [m for m in metas.values()][-1:])
        products = [self.product("P%d" % i, held[i], metas.get("P%d" % i)) for i in range(len(held))]
        products += [self.product("P8", Route(distribution(MODEL))),
                     ("P9", bootcamp_product("ftp://127.0.0.1:%d/P9.dist" % self.files.port)),
                     ("P10", bootcamp_product()),
                     self.product("P11", Route(distribution(OTHER)))]
        # P8 has no metadata: a 404, as after a failed fetch its version stays unknown.
        self.set_catalog(products)
        run = self.run_dromlin("-m", MODEL, "-l", "--retries", "0")
        expected = ("Using Mac model(s): %s\n\n" % MODEL
                    + self.scan_lines("P0", MODEL) + self.scan_lines("P3", MODEL + ", " + OTHER)
                    + self.scan_lines("P6", OTHER + ", " + MODEL) + self.scan_lines("P7", MODEL)
                    + self.scan_lines("P8", MODEL)
                    + "Boot Camp products for %s:\n" % MODEL
                    + "P0: PostDate 2020-01-02 03:04:05, version 5.1\n"
                    + "P3: PostDate 2020-01-02 03:04:05\n"
                    + "P6: PostDate 2020-01-02 03:04:05, version 6.1\n"
                    + "P7: PostDate 2020-01-02 03:04:05, version 4.0\n"
                    + "P8: PostDate 2020-01-02 03:04:05\n"
                    + "Done.\n\n")
        url = self.files.url
        left_out = "Warning: could not read the distribution file %s of product %s (%s); it is left out.\n"
        unknown = "Warning: could not read the server metadata %s of product %s (%s); its version stays unknown.\n"
        warnings = (left_out % (url("/P2.dist"), "P2", "HTTP Error 404: Not Found")
                    + left_out % (url("/P4.dist"), "P4", "transfer closed with 4960 bytes remaining to read")
                    + left_out % (url("/P5.dist"), "P5", "HTTP Error 500: Internal Server Error")
                    + left_out % ("ftp://127.0.0.1:%d/P9.dist" % self.files.port, "P9",
                                  "unsupported URL scheme 'ftp' in ftp://127.0.0.1:%d/P9.dist" % self.files.port)
                    + unknown % (url("/BootCamp/P3.smd"), "P3", "HTTP Error 404: Not Found")
                    + unknown % (url("/BootCamp/P8.smd"), "P8", "HTTP Error 404: Not Found"))
        self.assertEqual((run.returncode, run.out, run.err), (0, expected, warnings), run)
        # They did come back out of order: the run had them all under way at once.
        self.assertEqual(answered[:8], ["/P%d.dist" % i for i in reversed(range(8))])
        self.assertEqual(answered[8:], ["/BootCamp/%s.smd" % p for p in ("P7", "P6", "P3", "P0")])

    def test_the_fatal_error_is_the_first_in_catalog_order(self):
        # Two files the model's pattern cannot be searched in, the later one answered first, while
        # two more are still coming: the earlier one's error ends the run, and nothing is left under way.
        pattern = "(a+)+$"
        trap = distribution("x") + b"a" * 40 + b"!"
        answered = []
        late = [HeldOpen(), HeldOpen()]
        later_trap = After(Route(trap), answered, late)
        earlier_trap = After(Route(trap), answered, [later_trap])
        routes = [Route(b"<installer-gui-script>aa"), Route(distribution(MODEL)), earlier_trap, Route(distribution(OTHER)),
                  Route(distribution("a")), later_trap, *late]
        self.set_catalog([self.product("P%d" % i, route) for i, route in enumerate(routes)])
        rc, out, err = finish(self.start("-m", pattern, "-o", self.outdir), bound=30)
        self.assertEqual((rc, out, err),
                         (1, "Using Mac model(s): %s\n\n" % pattern + self.scan_lines("P0", ""),
                          "Could not search %s for model %s: the pattern needs too much backtracking on this text "
                          "(match limit exceeded)\n" % (self.files.url("/P2.dist"), pattern)))
        self.assertEqual(answered, ["/P5.dist", "/P2.dist"])
        for i, held in enumerate(late):
            self.assertTrue(held.closed.wait(10), "the request for P%d was left open" % (6 + i))
        self.assertEqual(os.listdir(self.outdir), [])


class EarlyEnd(FetchAheadCase):
    def test_interrupt_leaves_no_request_behind(self):
        held = [HeldOpen() for _ in range(IN_FLIGHT + 4)]
        self.set_catalog([self.product("P%d" % i, route) for i, route in enumerate(held)])
        proc = self.start("-m", MODEL, "-o", self.outdir)
        for i, h in enumerate(held[:IN_FLIGHT]):
            self.assertTrue(h.started.wait(30), "P%d was never requested" % i)
        proc.send_signal(signal.SIGINT)
        rc, out, err = finish(proc, bound=30)
        self.assertEqual((rc, out, err), (130, "Using Mac model(s): %s\n\n" % MODEL, ""))
        for i, h in enumerate(held[:IN_FLIGHT]):
            self.assertTrue(h.closed.wait(10), "the request for P%d was left open" % i)
        # None of the first answers came, so no worker was free to ask for more.
        self.assertEqual([h.started.is_set() for h in held[IN_FLIGHT:]], [False] * 4)
        self.assertEqual(len(self.files.site.paths_requested()), IN_FLIGHT)


class SeveralModels(FetchAheadCase):
    def test_each_file_once_per_run(self):
        # P1 matches both models and lacks a version: its metadata is needed by both listings.
        self.set_catalog([self.product("P1", Route(distribution(MODEL, OTHER)), Route(smd("6.1"))),
                          self.product("P2", Route(distribution(OTHER)), Route(smd("5.0"))),
                          self.product("P3", Route(distribution("iMac9,1")), Route(smd("4.0")))])
        run = self.run_dromlin("-m", MODEL, "-m", OTHER, "-l", "--by-version")
        both = MODEL + ", " + OTHER
        expected = ("Using Mac model(s): %s\n\n" % both + self.scan_lines("P1", both)
                    + "Boot Camp products for %s:\n" % MODEL
                    + "P1: PostDate 2020-01-02 03:04:05, version 6.1 (highest version)\n"
                    + self.scan_lines("P1", both) + self.scan_lines("P2", OTHER)
                    + "Boot Camp products for %s:\n" % OTHER
                    + "P1: PostDate 2020-01-02 03:04:05, version 6.1 (highest version)\n"
                    + "P2: PostDate 2020-01-02 03:04:05, version 5.0\n"
                    + "Done.\n\n")
        self.assertEqual((run.returncode, run.out, run.err), (0, expected, ""), run)
        self.assertEqual(self.catalog_site.paths_requested(), [CATALOG_PATH])
        requested = self.files.site.paths_requested()
        self.assertEqual(sorted(requested), ["/BootCamp/P1.smd", "/BootCamp/P2.smd", "/P1.dist", "/P2.dist",
                                             "/P3.dist"])


if __name__ == "__main__":
    unittest.main()
