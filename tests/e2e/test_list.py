"""-l, the listing of a model's Boot Camp products, and --catalog-url, a
catalog of the user's choice (a local mirror, a saved catalog)."""

import gzip
import json
import os
import plistlib
import re
import socket
import subprocess
import unittest
import urllib.parse

import fixtures
from fixtures import E2ETestCase, HttpServer, Route, bootcamp_product, catalog_bytes, date, distribution

MODEL = "MacBookPro14,3"
OTHER = "iMac18,1"
MIRROR_PATH = "/mirror/content/catalogs/index.merged-1.sucatalog"
REFUSED = "Catalog URL %s is not an http, https or file URL, nor the path of a saved catalog.\n"
COMBINE_ERROR = "--list cannot be combined with --install, --keep-files or --extract-drivers"


class ListCase(E2ETestCase):
    def product(self, prod_id, models=(MODEL,), post_date=date(2020, 1, 2, 3, 4, 5), size=None, **extra):
        """A Boot Camp product on the file server; `size` None leaves "Size" out. Its
        distribution file names no version, nor does its server metadata, which a
        listing then asks for."""
        dist = self.serve("/%s.dist" % prod_id, distribution(*models))
        package = {"URL": self.serve("/pkg/%s/BootCampESD.pkg" % prod_id, b"package")}
        if size is not None:
            package["Size"] = size
        if "metadata" not in extra:
            extra["metadata"] = self.serve("/BootCamp/%s.smd" % prod_id, plistlib.dumps({}))
        return prod_id, bootcamp_product(dist, post_date=post_date, Packages=[package], **extra)

    def scan_lines(self, prod_id, models=MODEL):
        return ("Model supported in package distribution file: %s\n\n"
                "Distribution %s supports models: %s\n\n" % (self.files.url("/%s.dist" % prod_id), prod_id, models))

    def list_run(self, *args, env=None, **kwargs):
        return self.run_dromlin("-l", *args, env=env or self.env(), **kwargs)

    def assertNothingDownloaded(self):
        self.assertEqual([p for p in self.files.site.paths_requested() if p.startswith("/pkg/")], [])
        self.assertEqual(os.listdir(self.outdir), [])
        self.assertScratchGone()


class ListingTest(ListCase):
    def test_listing_lines_in_candidate_order(self):
        # (case, products, listing lines after the header)
        cases = [
            ("one candidate", [self.product("041-0001", size=1549999)],
             ["041-0001: PostDate 2020-01-02 03:04:05, 1.5 MB"]),
            ("several candidates, sizes present and absent", [
                self.product("041-0002", size=600000000, post_date=date(2019, 5, 6, 7, 8, 9)),
                self.product("041-0003", models=(OTHER,)),
                self.product("041-0004"),
                self.product("041-0005", size="big"),
                self.product("041-0006", size=1550000, post_date=None),
                self.product("041-0007", size=49999),
                self.product("041-0008", size=10 ** 19),
            ], ["041-0002: PostDate 2019-05-06 07:08:09, 600.0 MB",
                "041-0004: PostDate 2020-01-02 03:04:05",
                "041-0005: PostDate 2020-01-02 03:04:05",
                "041-0006: PostDate (none), 1.6 MB",
                "041-0007: PostDate 2020-01-02 03:04:05, 0.0 MB",
                "041-0008: PostDate 2020-01-02 03:04:05, 10000000000000.0 MB"]),
        ]
        for name, products, lines in cases:
            with self.subTest(name):
                self.set_catalog(products)
                run = self.list_run("-m", MODEL)
                listed = [pid for pid, _ in products if pid != "041-0003"]
                expected = ("Using Mac model(s): %s\n\n" % MODEL + "".join(self.scan_lines(p) for p in listed) +
                            "Boot Camp products for %s:\n" % MODEL + "".join(l + "\n" for l in lines) + "Done.\n\n")
                self.assertEqual((run.returncode, run.out, run.err), (0, expected, ""), run)
                self.assertNothingDownloaded()

    def test_product_id_lists_only_that_product(self):
        self.set_catalog([self.product("041-0001", size=2000000), self.product("041-0002", size=3000000)])
        scans = "Using Mac model(s): %s\n\n" % MODEL + self.scan_lines("041-0001") + self.scan_lines("041-0002")
        run = self.list_run("-m", MODEL, "-p", "041-0002")
        self.assertEqual((run.returncode, run.out, run.err),
                         (0, scans + "Boot Camp products for %s:\n041-0002: PostDate 2020-01-02 03:04:05, 3.0 MB\n"
                          "Done.\n\n" % MODEL, ""), run)
        run = self.list_run("-m", MODEL, "-p", "041-9999")
        self.assertEqual((run.returncode, run.out, run.err),
                         (1, scans, "Product ID 041-9999 not found for model %s.\n" % MODEL), run)
        self.assertNothingDownloaded()

    def test_a_model_without_candidates_is_said_and_every_other_listed(self):
        self.set_catalog([self.product("041-0001", models=(OTHER,), size=1000000)])
        none = "Couldn't find a Boot Camp ESD for model %s.\n" % MODEL
        listed = (self.scan_lines("041-0001", OTHER) +
                  "Boot Camp products for %s:\n041-0001: PostDate 2020-01-02 03:04:05, 1.0 MB\n" % OTHER)
        for models in ([MODEL], [MODEL, OTHER], [OTHER, MODEL]):
            with self.subTest(models=models):
                args = [a for m in models for a in ("-m", m)]
                run = self.list_run(*args)
                self.assertEqual((run.returncode, run.out, run.err),
                                 (1, "Using Mac model(s): %s\n\n" % ", ".join(models) +
                                  (listed if OTHER in models else ""), none), run)
                run = self.list_run(*args, "--json")
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual([(m["model"], [p["product_id"] for p in m["products"]])
                                  for m in json.loads(run.out)["models"]],
                                 [(m, ["041-0001"] if m == OTHER else []) for m in models])
                self.assertIn(none, run.err)
                self.assertNotIn("Done.", run.err)
        self.assertNothingDownloaded()

    def test_each_model_is_scanned_and_listed_in_turn(self):
        self.set_catalog([self.product("041-0001", models=(MODEL, OTHER), size=1000000),
                          self.product("041-0002", models=(OTHER,))])
        run = self.list_run("-m", MODEL, "-m", OTHER)
        both = "%s, %s" % (MODEL, OTHER)
        expected = ("Using Mac model(s): %s\n\n" % both +
                    self.scan_lines("041-0001", both) +
                    "Boot Camp products for %s:\n041-0001: PostDate 2020-01-02 03:04:05, 1.0 MB\n" % MODEL +
                    self.scan_lines("041-0001", both) + self.scan_lines("041-0002", OTHER) +
                    "Boot Camp products for %s:\n041-0001: PostDate 2020-01-02 03:04:05, 1.0 MB\n"
                    "041-0002: PostDate 2020-01-02 03:04:05\n" % OTHER + "Done.\n\n")
        self.assertEqual((run.returncode, run.out, run.err), (0, expected, ""), run)
        self.assertEqual(len(self.catalog_site.paths_requested()), 1)
        self.assertNothingDownloaded()

    def test_no_output_directory_is_needed(self):
        mirror = self.serve(MIRROR_PATH, catalog_bytes([self.product("041-0001", size=5000000)]))
        listing = "Boot Camp products for %s:\n041-0001: PostDate 2020-01-02 03:04:05, 5.0 MB\nDone.\n\n" % MODEL
        missing = os.path.join(self.work, "missing")
        run = self.list_run("-m", MODEL, "-o", missing, "--catalog-url", mirror)
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.out.endswith(listing), run)
        self.assertFalse(os.path.exists(missing))

        # A current directory the run cannot write to; as root, the run is made nobody's.
        os.chmod(self.work, 0o755)
        readonly = os.path.join(self.work, "readonly")
        os.mkdir(readonly, 0o555)
        as_user = {"user": 65534} if os.geteuid() == 0 else {}

        def run_there(*args):
            completed = subprocess.run([fixtures.DROMLIN_BIN, "-m", MODEL, "--catalog-url", mirror, *args],
                                       env=self.env(), cwd=readonly, stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=60, **as_user)
            return fixtures.Run(completed)

        refused = run_there()
        self.assertEqual((refused.returncode, refused.err), (1, "Output directory %s is not writable!\n" % readonly))
        run = run_there("-l")
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.out.endswith(listing), run)
        self.assertEqual(os.listdir(readonly), [])

    def test_combinations_that_are_usage_errors(self):
        self.set_catalog([self.product("041-0001")])
        usage = ("usage: dromlin [-h] [-m MODEL] [-i] [-o OUTPUT_DIR] [-k] [-p PRODUCT_ID] [-V]\n"
                 "               [-x] [-l] [--catalog-url CATALOG_URL] [--by-version] [--json]\n"
                 "               [--download-cache DIR] [--timeout SECONDS] [--retries N]\n"
                 "               [--windows-media DIR]\n"
                 "               [--make-mirror DIR] [--mirror-url URL] [--prune]\n")
        for args in (["-l", "-i"], ["-l", "-k"], ["-l", "-x"], ["--list", "--extract-drivers"], ["-lk"],
                     ["-x", "--li"], ["--install", "--keep-files", "--list"]):
            with self.subTest(args=args):
                run = self.run_dromlin("-m", MODEL, *args)
                self.assertEqual((run.returncode, run.out, run.err),
                                 (2, "", usage + "dromlin: error: " + COMBINE_ERROR + "\n"), run)
        self.assertEqual(self.catalog_site.paths_requested(), [])


class CatalogUrlTest(ListCase):
    def listing(self, prod_id="041-0001"):
        return "Boot Camp products for %s:\n%s: PostDate 2020-01-02 03:04:05\nDone.\n\n" % (MODEL, prod_id)

    def test_http_mirror_for_a_whole_run(self):
        # Apple's catalog would offer another product: the mirror's is the one used.
        self.set_catalog([self.product("041-apple")])
        mirror = self.serve(MIRROR_PATH, catalog_bytes([self.product("041-0001")]))
        env = fixtures.prepend_path(self.env(), fixtures.silent_7z_dir(self.work))
        for url in (mirror, mirror.replace("http://", "HTTP://")):
            with self.subTest(url=url):
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, "--catalog-url", url, env=env)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn(self.scan_lines("041-0001"), run.out)
                self.assertTrue(run.out.endswith("Done.\n\n"), run)
                self.assertEqual(os.listdir(self.outdir), ["BootCamp-041-0001"])
                self.assertScratchGone()
        self.assertEqual(self.proxy.connects, [])
        self.assertEqual(self.files.site.paths_requested().count(MIRROR_PATH), 2)

    def test_https_mirror_with_verified_certificates(self):
        host = "sus.mirror.test"
        url = "https://%s/content/catalogs/mirror.sucatalog" % host
        site = fixtures.Site()
        site.add("/content/catalogs/mirror.sucatalog", body=catalog_bytes([self.product("041-0001")]))
        # (case, the certificate the mirror shows, whether the run reads the catalog)
        cases = [
            ("certificate for the mirror", fixtures.shared_ca().issue(host), True),
            ("certificate for another host", fixtures.shared_ca().server_cert, False),
        ]
        for name, certificate, trusted in cases:
            with self.subTest(name):
                with fixtures.ConnectProxy(site, certificate=certificate, lifetime=60) as proxy:
                    run = self.list_run("-m", MODEL, "--catalog-url", url, env=self.env(https_proxy=proxy.url))
                    self.assertEqual(proxy.connects, [host + ":443"])
                if trusted:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertTrue(run.out.endswith(self.listing()), run)
                else:
                    self.assertEqual(run.returncode, 1, run)
                    self.assertRegex(run.err, r"^Could not fetch software update catalog: .*%s.* \(%s\)\n$"
                                     % (host.replace(".", r"\."), url.replace(".", r"\.")))
        self.assertEqual(self.proxy.connects, [])

    def test_redirect_from_the_mirror_to_another_host(self):
        with HttpServer(lifetime=60) as other:
            other.site.add("/saved.sucatalog", body=catalog_bytes([self.product("041-0001")]))
            target = "http://localhost:%d/saved.sucatalog" % other.port
            mirror = self.serve(MIRROR_PATH, status=302, location=target)
            run = self.list_run("-m", MODEL, "--catalog-url", mirror)
            self.assertEqual(run.returncode, 0, run)
            self.assertTrue(run.out.endswith(self.listing()), run)
            self.assertEqual(other.site.paths_requested(), ["/saved.sucatalog"])
        self.assertEqual(self.files.site.paths_requested().count(MIRROR_PATH), 1)

    def test_only_http_https_and_saved_catalogs_are_accepted(self):
        self.set_catalog([self.product("041-0001")])
        ftp = "ftp://127.0.0.1:%d/catalog.sucatalog" % self.files.port
        refused = [ftp, "https:/x", "", "gopher://127.0.0.1/", "ftp://user:s3cret@127.0.0.1/catalog.sucatalog",
                   "file://fileserver/catalog.sucatalog", "file:catalog.sucatalog", "file:///broken%2"]
        for url in refused:
            with self.subTest(url=url):
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, "--catalog-url", url)
                shown = url.replace("user:s3cret@", "")
                self.assertEqual((run.returncode, run.out, run.err),
                                 (1, "", REFUSED % shown), run)
        # The last one given wins, whichever it is.
        good = self.serve(MIRROR_PATH, catalog_bytes([self.product("041-0002")]))
        run = self.list_run("-m", MODEL, "--catalog-url", good, "--catalog-url", ftp)
        self.assertEqual((run.returncode, run.err), (1, REFUSED % ftp))
        run = self.list_run("-m", MODEL, "--catalog-url=" + ftp, "--catalog", good)
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.out.endswith(self.listing("041-0002")), run)
        self.assertEqual(self.catalog_site.paths_requested(), [])
        self.assertEqual(self.files.site.paths_requested().count(MIRROR_PATH), 1)

    def test_a_saved_catalog_is_read_from_disk(self):
        products = [self.product("041-0001")]
        saved = os.path.join(self.work, "saved 100%.sucatalog")
        as_url = "file://" + urllib.parse.quote(saved)
        # (form, bytes on disk)
        forms = [("XML", catalog_bytes(products)), ("binary", catalog_bytes(products, "binary")),
                 ("gzip'd", gzip.compress(catalog_bytes(products)))]
        for form, body in forms:
            with open(saved, "wb") as f:
                f.write(body)
            for given in (saved, os.path.basename(saved), as_url, as_url.replace("file://", "file://localhost"),
                          as_url.replace("file://", "FILE://")):
                with self.subTest(form, given=given):
                    run = self.list_run("-m", MODEL, "--catalog-url", given, cwd=self.work)
                    self.assertEqual((run.returncode, run.err), (0, ""), run)
                    self.assertEqual(run.out, "Using Mac model(s): %s\n\n" % MODEL + self.scan_lines("041-0001") +
                                     self.listing(), run)
        # The same checks and messages as a catalog fetched; the file named as it was given.
        with open(os.path.join(self.work, "page.html"), "wb") as f:
            f.write(b"<html>saved page</html>")
        cases = [
            (os.path.join(self.work, "missing.sucatalog"),
             r"Could not read software update catalog: \[Errno 2\] No such file or directory"),
            (self.work, r"Could not read software update catalog: not a file"),
            ("file://" + os.path.join(self.work, "page.html"), r"Could not read software update catalog: .+"),
        ]
        for given, message in cases:
            with self.subTest(given=given):
                run = self.list_run("-m", MODEL, "--catalog-url", given)
                self.assertEqual((run.returncode, run.out), (1, "Using Mac model(s): %s\n\n" % MODEL), run)
                self.assertRegex(run.err, "^%s \\(%s\\)\n$" % (message, re.escape(given)))
        # Nothing of it is kept in the download cache, which has nothing to stand in for.
        cache = os.path.join(self.work, "cache")
        run = self.list_run("-m", MODEL, "--catalog-url", saved, "--download-cache", cache)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(os.listdir(cache), [])
        self.assertEqual(self.catalog_site.paths_requested(), [])

    def test_failures_name_the_catalog(self):
        closed = socket_port_closed()
        array_root = plistlib.dumps([1, 2])
        # (case, route at the mirror or None for a closed port, message before the URL, as a pattern)
        cases = [
            ("404", Route(b"gone", status=404), r"Could not fetch software update catalog: HTTP Error 404: Not Found"),
            ("connection refused", None, r"Could not fetch software update catalog: .+"),
            ("not a property list", Route(b"<html>mirror index</html>"), r"Could not read software update catalog: .+"),
            ("root not a dictionary", Route(array_root),
             r"Could not read software update catalog: its root is not a dictionary\."),
            ("broken gzip", Route(b"\x1f\x8b\x08\x00garbage"), r"Could not read software update catalog: .+"),
        ]
        for name, route, message in cases:
            with self.subTest(name):
                if route is None:
                    url = "http://127.0.0.1:%d/catalog.sucatalog" % closed
                else:
                    self.files.site.add(MIRROR_PATH, route)
                    url = self.files.url(MIRROR_PATH)
                run = self.list_run("-m", MODEL, "--catalog-url", url, "--retries", "0")
                self.assertEqual((run.returncode, run.out), (1, "Using Mac model(s): %s\n\n" % MODEL), run)
                self.assertRegex(run.err, "^%s \\(%s\\)\n$" % (message, url.replace(".", r"\.")))
        # Credentials in the URL are not shown.
        url = "http://admin:s3cret@127.0.0.1:%d/missing.sucatalog" % self.files.port
        run = self.list_run("-m", MODEL, "--catalog-url", url)
        self.assertEqual(run.err, "Could not fetch software update catalog: HTTP Error 404: Not Found "
                                  "(http://127.0.0.1:%d/missing.sucatalog)\n" % self.files.port)
        # Without the option the same failure names nothing.
        self.catalog_site.add(fixtures.CATALOG_PATH, Route(b"gone", status=404))
        run = self.list_run("-m", MODEL)
        self.assertEqual(run.err, "Could not fetch software update catalog: HTTP Error 404: Not Found\n")


def socket_port_closed():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    unittest.main()
