"""The catalog scan: which products are tested, how the model is searched for,
the status messages of a match, the catalog's transport and formats."""

import gzip
import os
import plistlib
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import (CATALOG_HOST, CATALOG_PATH, CertificateAuthority, ConnectProxy, E2ETestCase, HttpServer, Route,
                      Site, bootcamp_product, catalog_bytes, date, distribution, prepend_path, shared_ca,
                      silent_7z_dir)

MODEL = "MacBookPro14,3"
CASE_NOTE = "Note: model identifiers are case-sensitive; %s is named by %d product(s).\n"
UNREAD_NOTE = ("Note: %d of %d Boot Camp distribution files could not be read (see the warnings above), so the model "
               "may be among them; check the connection and run dromlin again.\n")


class ScanTestCase(E2ETestCase):
    def full_env(self, **extra):
        return prepend_path(self.env(**extra), silent_7z_dir(self.work))

    def product(self, prod_id, dist_body, post_date=date(2020, 1, 2, 3, 4, 5), **kwargs):
        """A Boot Camp product whose distribution and package are on the file server."""
        dist_url = self.serve("/%s.dist" % prod_id, dist_body)
        pkg_url = self.serve("/pkg/%s/BootCampESD.pkg" % prod_id, b"package")
        return prod_id, bootcamp_product(dist_url, pkg_url, post_date, **kwargs)

    def scan(self, *models, env=None, extra=()):
        args = []
        for m in models or (MODEL,):
            args += ["-m", m]
        return self.run_dromlin(*args, "-o", self.outdir, *extra, env=env or self.full_env())

    def match_messages(self, prod_id, models):
        return ("Model supported in package distribution file: %s\n\n"
                "Distribution %s supports models: %s\n\n" % (self.files.url("/%s.dist" % prod_id), prod_id, models))

    def assertNotFound(self, r, model=MODEL, notes=""):
        self.assertEqual((r.returncode, r.out, r.err),
                         (1, "Using Mac model(s): %s\n\n" % model,
                          notes + "Couldn't find a Boot Camp ESD for model %s.\n" % model), r)


class ProductFilter(ScanTestCase):
    def test_only_boot_camp_products_with_a_fetchable_matching_distribution(self):
        french = self.serve("/french.dist", distribution(MODEL))
        ftp = "ftp://127.0.0.1:%d/ftp.dist" % self.files.port
        lower = self.serve("/lower.dist", distribution(MODEL))
        self.set_catalog([
            ("lower", bootcamp_product(lower, metadata="https://example.invalid/bootcamp/x.smd")),
            ("upper", bootcamp_product(lower, metadata="https://example.invalid/BOOTCAMP/x.smd")),
            ("no-meta", {"Distributions": {"English": lower}}),
            ("no-dists", bootcamp_product()),
            ("empty-english", bootcamp_product(Distributions={"English": ""})),
            ("french-only", bootcamp_product(Distributions={"French": french})),
            ("gone", bootcamp_product(self.files.url("/gone.dist"))),
            ("broken", bootcamp_product(self.serve("/broken.dist", b"oops", status=500))),
            ("ftp", bootcamp_product(ftp)),
            self.product("other-model", distribution("iMac18,1")),
            self.product("041-1", distribution(MODEL, "iMac18,1"),
                         metadata="https://swcdn.apple.com/content/downloads/041-1/BootCampESD.smd"),
        ])
        r = self.scan(extra=("--retries", "0"))
        self.assertEqual(r.returncode, 0, r)
        # Each distribution file that could not be read is named on the error stream, and only those.
        left_out = [("gone", self.files.url("/gone.dist"), "HTTP Error 404: Not Found"),
                    ("broken", self.files.url("/broken.dist"), "HTTP Error 500: Internal Server Error"),
                    ("ftp", ftp, "unsupported URL scheme 'ftp' in " + ftp)]
        warnings = "".join("Warning: could not read the distribution file %s of product %s (%s); it is left out.\n"
                           % (url, pid, why) for pid, url, why in left_out)
        self.assertTrue(r.err.startswith(warnings), r)
        self.assertEqual(r.err.count("Warning"), len(left_out), r)
        self.assertTrue(r.out.startswith("Using Mac model(s): %s\n\n" % MODEL
                                         + self.match_messages("041-1", MODEL + ", iMac18,1")
                                         + "Created directory %s\n\n" % os.path.join(self.outdir, "BootCamp-041-1")),
                        r)
        # Fetched ahead, so in any order; the package only once the scan is over.
        requested = self.files.site.paths_requested()
        self.assertEqual(sorted(requested[:-1]), ["/041-1.dist", "/broken.dist", "/gone.dist", "/other-model.dist"])
        self.assertEqual(requested[-1], "/pkg/041-1/BootCampESD.pkg")

    def test_no_candidate_ends_the_run(self):
        no_products = plistlib.dumps({"CatalogVersion": 2})
        cases = [
            ("other model only", catalog_bytes([self.product("P1", distribution("iMac18,1"))])),
            ("matching but not Boot Camp",
             catalog_bytes([self.product("P2", distribution(MODEL), metadata="https://example.invalid/x.smd")])),
            ("no Products", no_products),
            ("empty Products", catalog_bytes([])),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.catalog_site.add(CATALOG_PATH, Route(body))
                self.assertNotFound(self.scan())
                self.assertFalse(os.listdir(self.outdir))

    def test_what_may_hide_the_model_is_said_before_the_end(self):
        gone = ("gone", bootcamp_product(self.files.url("/gone.dist")))
        warning = ("Warning: could not read the distribution file %s of product gone (HTTP Error 404: Not Found); "
                   "it is left out.\n" % self.files.url("/gone.dist"))
        # (case, products, model, the error stream)
        cases = [
            ("every file unreadable", [gone, ("gone2", bootcamp_product(self.files.url("/gone2.dist")))], MODEL,
             warning + warning.replace("gone", "gone2") + UNREAD_NOTE % (2, 2)),
            ("the model in another case, one file unreadable",
             [self.product("P1", distribution(MODEL)), gone, self.product("P2", distribution("iMac18,1", MODEL))],
             "macbookpro14,3", warning + UNREAD_NOTE % (1, 3) + CASE_NOTE % (MODEL, 2)),
            ("a pattern in another case", [self.product("P3", distribution("iMac18,1"))], "IMAC1[0-9],1",
             CASE_NOTE % ("iMac18,1", 1)),
        ]
        for name, products, model, notes in cases:
            with self.subTest(name):
                self.set_catalog(products)
                self.assertNotFound(self.scan(model, extra=("--retries", "0")), model, notes=notes)
                self.assertFalse(os.listdir(self.outdir))


class ModelSearch(ScanTestCase):
    def test_model_is_an_unanchored_case_sensitive_pattern_over_cleaned_text(self):
        self.set_catalog([self.product("P1", b"")])
        cases = [
            (MODEL, distribution(MODEL), MODEL),
            ("MacBookPro14", distribution(MODEL), MODEL),
            ("Book", distribution(MODEL), MODEL),
            ("MacBookPro1[0-9],3", distribution(MODEL), MODEL),
            ("MacBookPro1[5-9],3", distribution(MODEL), None),
            ("macbookpro14,3", distribution(MODEL), CASE_NOTE % (MODEL, 1)),
            ("MacBookPro14,3", distribution("MacBookPro14,2"), None),
            # Invalid UTF-8 is dropped without a trace, neighbouring valid bytes kept.
            (MODEL, b"<string>MacBook\xffPro14,3</string>", MODEL),
            (MODEL, b"<string>Mac\xc0\xafBook\xed\xa0\x80Pro\xf4\x90\x80\x8014,3</string>", MODEL),
            (MODEL, b"<string>\xc3MacBook\xe2\x82Pro14,3\xf0\x9f</string>", MODEL),
            ("caf\u00e9 MacBook", b"caf\xc3\xa9 Mac\x80Book", ""),
        ]
        for model, body, listed in cases:
            with self.subTest(model=model, body=body):
                self.serve("/P1.dist", body)
                r = self.scan(model)
                if listed is None:
                    self.assertNotFound(r, model)
                elif listed.startswith("Note:"):
                    self.assertNotFound(r, model, notes=listed)
                else:
                    self.assertEqual(r.returncode, 0, r)
                    self.assertTrue(r.out.startswith("Using Mac model(s): %s\n\n" % model
                                                     + self.match_messages("P1", listed)), r)
                    shutil.rmtree(os.path.join(self.outdir, "BootCamp-P1"))

    def test_supported_models_lines_follow_catalog_order(self):
        # Every text names "gui-script" (the distribution's root element), the model searched for.
        cases = [
            ("091-7", distribution("MacBookPro14,3", "iMac18,1"), "MacBookPro14,3, iMac18,1"),
            ("041-2", distribution("MacBookPro14,3", "MacBookPro14,3"), "MacBookPro14,3, MacBookPro14,3"),
            ("061-5", distribution("MacBookPro11,15"), "MacBookPro11,1"),
            ("031-9", distribution("MacBookPro11,7", "iMac10,1", "Mac1,1", "MacBookPro123,1"), ""),
            ("071-3", distribution("ABCDEFGHIJKLMN1,1"), "CDEFGHIJKLMN1,1"),
            ("011-4", distribution("iMacPro1,1,MacPro7,1"), "iMacPro1,1, MacPro7,1"),
        ]
        self.set_catalog([self.product(pid, body, date(2015, 1, 1 + i)) for i, (pid, body, _) in enumerate(cases)])
        r = self.scan("gui-script")
        self.assertEqual(r.returncode, 0, r)
        scan_part = "".join(self.match_messages(pid, listed) for pid, _, listed in cases)
        self.assertIn("Using Mac model(s): gui-script\n\n" + scan_part
                      + "Multiple ESD products available for this model:\n"
                      + "".join("%s: PostDate 2015-01-%02d 00:00:00\n" % (pid, 1 + i)
                                for i, (pid, _, _) in enumerate(cases)),
                      r.out)

    def test_two_models_are_processed_one_after_the_other(self):
        self.set_catalog([self.product("PA", distribution(MODEL)), self.product("PB", distribution("iMac18,1"))])
        r = self.scan(MODEL, "iMac18,1")
        self.assertEqual(r.returncode, 0, r)
        # The catalog and each distribution file once for the whole run.
        self.assertEqual(self.catalog_site.paths_requested(), [CATALOG_PATH])
        requested = self.files.site.paths_requested()
        self.assertEqual(sorted(requested[:2]), ["/PA.dist", "/PB.dist"])
        self.assertEqual(requested[2:], ["/pkg/PA/BootCampESD.pkg", "/pkg/PB/BootCampESD.pkg"])
        steps = ["Using Mac model(s): %s, iMac18,1\n\n" % MODEL,
                 self.match_messages("PA", MODEL),
                 "Created directory %s\n\n" % os.path.join(self.outdir, "BootCamp-PA"),
                 "Downloading %s to " % self.files.url("/pkg/PA/BootCampESD.pkg"),
                 self.match_messages("PB", "iMac18,1"),
                 "Created directory %s\n\n" % os.path.join(self.outdir, "BootCamp-PB"),
                 "Done.\n\n"]
        positions = [r.out.find(s) for s in steps]
        self.assertNotIn(-1, positions, r)
        self.assertEqual(positions, sorted(positions), r)
        self.assertEqual(sorted(os.listdir(self.outdir)), ["BootCamp-PA", "BootCamp-PB"])

    def test_empty_model_after_the_first_matches_every_distribution(self):
        self.set_catalog([self.product("PA", distribution(MODEL), date(2019, 1, 1)),
                          self.product("PB", distribution("iMac18,1"), date(2020, 1, 1))])
        r = self.scan("iMac18,1", "")
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(r.out.startswith("Using Mac model(s): iMac18,1, \n\n"), r)
        second = r.out[r.out.index("Created directory"):]
        self.assertIn(self.match_messages("PA", MODEL) + self.match_messages("PB", "iMac18,1")
                      + "Multiple ESD products available for this model:\n", second)


class CatalogTransport(ScanTestCase):
    def test_catalog_formats_and_unannounced_gzip(self):
        for fmt in ("xml", "binary"):
            for compressed in (False, True):
                with self.subTest(fmt=fmt, gzip=compressed):
                    body = catalog_bytes([self.product("041-1", distribution(MODEL))], fmt)
                    self.catalog_site.add(CATALOG_PATH, Route(gzip.compress(body) if compressed else body))
                    r = self.scan()
                    self.assertEqual(r.returncode, 0, r)
                    self.assertTrue(r.out.startswith("Using Mac model(s): %s\n\n" % MODEL
                                                     + self.match_messages("041-1", MODEL)), r)
                    self.assertTrue(r.out.endswith("\n\nDone.\n\n"), r)

    def test_catalog_request_failures(self):
        other_ca = CertificateAuthority(tempfile.mkdtemp(prefix="dromlin-other-ca-", dir=self.work), "untrusted CA")
        cases = [
            ("untrusted issuer", other_ca.issue(CATALOG_HOST), r"(?i)certificate"),
            ("other host name", shared_ca().issue("other.example.com", stem="other-host"), r"(?i)certificate|name"),
        ]
        for name, certificate, description in cases:
            with self.subTest(name):
                site = Site()
                site.add(CATALOG_PATH, Route(catalog_bytes([self.product("041-1", distribution(MODEL))])))
                with ConnectProxy(site, certificate=certificate) as proxy:
                    env = self.full_env()
                    env["https_proxy"] = proxy.url
                    r = self.scan(env=env)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.out, "Using Mac model(s): %s\n\n" % MODEL)
                prefix = "Could not fetch software update catalog: "
                self.assertTrue(r.err.startswith(prefix) and r.err.endswith("\n"), r)
                self.assertEqual(r.err.count("\n"), 1, r)
                self.assertRegex(r.err[len(prefix):], description)
                self.assertEqual(site.paths_requested(), [])

        with self.subTest("404"):
            r = self.scan()  # nothing is served at the catalog path
            self.assertEqual((r.returncode, r.out, r.err),
                             (1, "Using Mac model(s): %s\n\n" % MODEL,
                              "Could not fetch software update catalog: HTTP Error 404: Not Found\n"), r)
            self.assertEqual(self.files.site.paths_requested(), [])

    def test_distribution_files_share_a_few_connections(self):
        packages = HttpServer()
        self.addCleanup(packages.stop)
        accepted = []
        serve_connection = self.files.httpd.process_request

        def counting(request, client_address):
            accepted.append(client_address)
            serve_connection(request, client_address)

        self.files.httpd.process_request = counting
        products = []
        for i in range(20):
            dist_url = self.serve("/d%d.dist" % i, distribution(MODEL if i == 19 else "iMac18,1"))
            products.append(("P%d" % i, bootcamp_product(dist_url, packages.url("/BootCampESD.pkg"), date(2020, 1, 1))))
        packages.site.add("/BootCampESD.pkg", Route(b"package"))
        self.set_catalog(products)
        r = self.scan()
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(sorted(self.files.site.paths_requested()), sorted("/d%d.dist" % i for i in range(20)))
        # One kept-alive connection per worker fetching ahead, at most.
        self.assertLessEqual(len(accepted), 8, accepted)
        self.assertEqual(self.files.site.connections(), len(accepted))


if __name__ == "__main__":
    unittest.main()
