"""Boot Camp versions and titles: where they come from, the listing that shows
them (also as JSON for scripts), and the choice by version."""

import json
import os
import plistlib
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import E2ETestCase, Route, bootcamp_product, date, prepend_path, silent_7z_dir

MODEL = "MacBookPro14,3"
OTHER = "iMac18,1"
OLD = date(2018, 1, 2, 3, 4, 5)
NEW = date(2020, 1, 2, 3, 4, 5)
HEADER = "Multiple ESD products available for this model:\n"
USAGE = ("usage: dromlin [-h] [-m MODEL] [-i] [-o OUTPUT_DIR] [-k] [-p PRODUCT_ID] [-V]\n"
         "               [-x] [-l] [--catalog-url CATALOG_URL] [--by-version] [--json]\n"
         "               [--download-cache DIR] [--timeout SECONDS] [--retries N]\n"
         "               [--windows-media DIR]\n"
         "               [--make-mirror DIR] [--mirror-url URL] [--prune]\n")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def apple_dist(models=(MODEL,), strings=None, pkg_version=None, title="SU_TITLE", language="English"):
    """A distribution file in the form Apple writes: `strings` ({key: value}) in a
    localized strings block, a pkg-ref with `pkg_version`; bytes, so that a value
    may hold what is not UTF-8."""
    def q(value):
        value = value if isinstance(value, bytes) else value.encode()
        return b'"' + value.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'

    parts = [b'<?xml version="1.0" encoding="utf-8" standalone="no"?>\n<installer-gui-script minSpecVersion="1">']
    if title is not None:
        parts.append(b"<title>" + title.encode() + b"</title>")
    parts.append(("<script>var models = [%s];</script>" % ",".join("'%s'" % m for m in models)).encode())
    ref = b' version="%s"' % pkg_version.encode() if pkg_version is not None else b""
    parts.append(b'<pkg-ref id="com.apple.pkg.BootCampESD" auth="Root"%s>BootCampESD.pkg</pkg-ref>' % ref)
    if strings:
        entries = b"".join(q(k) + b" = " + q(v) + b";\n" for k, v in strings.items())
        parts.append(b'<localization><strings language="%s"><![CDATA[' % language.encode() + entries +
                     b"]]></strings></localization>")
    parts.append(b"</installer-gui-script>\n")
    return b"\n".join(parts)


def smd(version):
    """Server metadata holding CFBundleShortVersionString."""
    return plistlib.dumps({"CFBundleShortVersionString": version, "localization": {}})


class VersionsCase(E2ETestCase):
    def product(self, prod_id, dist, post_date=NEW, metadata=None, size=None, digest=None, pkg_url=None,
                dist_path=None):
        """A Boot Camp product; its server metadata is `metadata` (bytes or a Route), or
        one without a version when None."""
        dist_url = self.serve(dist_path or "/%s.dist" % prod_id, dist)
        meta_path = "/BootCamp/%s.smd" % prod_id
        if metadata is None:
            metadata = plistlib.dumps({})
        self.files.site.add(meta_path, metadata if isinstance(metadata, Route) else Route(metadata))
        package = {"URL": pkg_url or self.serve("/pkg/%s/BootCampESD.pkg" % prod_id, b"package")}
        if size is not None:
            package["Size"] = size
        if digest is not None:
            package["Digest"] = digest
        return prod_id, bootcamp_product(dist_url, post_date=post_date, metadata=self.files.url(meta_path),
                                         Packages=[package])

    def metadata_requested(self):
        return [p for p in self.files.site.paths_requested() if p.endswith(".smd")]

    def scan_lines(self, prod_ids, models=MODEL):
        return "".join("Model supported in package distribution file: %s\n\nDistribution %s supports models: %s\n\n"
                       % (self.files.url("/%s.dist" % p), p, models) for p in prod_ids)

    def listing(self, *args, env=None):
        return self.run_dromlin("-m", MODEL, "-l", *args, env=env)

    def download(self, *args):
        env = prepend_path(self.env(), silent_7z_dir(self.work))
        return self.run_dromlin("-m", MODEL, "-o", self.outdir, *args, env=env)

    def clear_output(self):
        for name in os.listdir(self.outdir):
            shutil.rmtree(os.path.join(self.outdir, name))


class Listing(VersionsCase):
    def test_each_form_of_the_version(self):
        # SU_VERS (over a pkg-ref version), SU_VERSION, only a pkg-ref version, only server metadata;
        # then none: metadata missing, without the key, not a property list, a failed fetch (and
        # strings that are not English).
        products = [
            self.product("041-0001", apple_dist(strings={"SU_TITLE": "Boot Camp", "SU_VERS": " 5.1.5769 "},
                                                pkg_version="5.1.5621"), size=612345678),
            self.product("041-0002", apple_dist(strings={"SU_TITLE": "Boot Camp", "SU_VERSION": "6.0.6136"})),
            self.product("041-0003", apple_dist(pkg_version="4.0.4033"), size=1550000),
            self.product("041-0004", apple_dist(), metadata=smd("6.1.7577")),
            self.product("041-0005", apple_dist(), size=1),
            self.product("041-0006", apple_dist(), metadata=plistlib.dumps({"CFBundleVersion": "9"})),
            self.product("041-0007", apple_dist(), metadata=b"<html>not a property list</html>"),
            self.product("041-0008", apple_dist(strings={"SU_VERS": "9.9"}, language="French"),
                         metadata=Route(smd("3.1"), status=500)),
        ]
        self.set_catalog(products)
        run = self.listing("--retries", "0")
        expected = ("Using Mac model(s): %s\n\n" % MODEL + self.scan_lines(p for p, _ in products) +
                    "Boot Camp products for %s:\n"
                    "041-0001: PostDate 2020-01-02 03:04:05, 612.3 MB, version 5.1.5769\n"
                    "041-0002: PostDate 2020-01-02 03:04:05, version 6.0.6136\n"
                    "041-0003: PostDate 2020-01-02 03:04:05, 1.6 MB, version 4.0.4033\n"
                    "041-0004: PostDate 2020-01-02 03:04:05, version 6.1.7577\n"
                    "041-0005: PostDate 2020-01-02 03:04:05, 0.0 MB\n"
                    "041-0006: PostDate 2020-01-02 03:04:05\n"
                    "041-0007: PostDate 2020-01-02 03:04:05\n"
                    "041-0008: PostDate 2020-01-02 03:04:05\n"
                    "Done.\n\n" % MODEL)
        # The metadata that could not be fetched is named; the one that does not read leaves no word.
        warning = ("Warning: could not read the server metadata %s of product 041-0008 (HTTP Error 500: Internal "
                   "Server Error); its version stays unknown.\n" % self.files.url("/BootCamp/041-0008.smd"))
        self.assertEqual((run.returncode, run.out, run.err), (0, expected, warning), run)
        # Only the products whose distribution file lacks a version cost a request more.
        self.assertEqual(sorted(self.metadata_requested()),
                         ["/BootCamp/041-000%d.smd" % i for i in (4, 5, 6, 7, 8)])

    def test_server_metadata_only_where_a_version_is_needed(self):
        self.set_catalog([self.product("041-0001", apple_dist(strings={"SU_VERS": "5.1"}), post_date=OLD),
                          self.product("041-0002", apple_dist(), metadata=smd("4.0")),
                          self.product("041-0003", apple_dist(), metadata=smd("3.0"), post_date=OLD)])
        both = ["/BootCamp/041-0002.smd", "/BootCamp/041-0003.smd"]
        # (arguments, the metadata asked for)
        cases = [
            (["-o", self.outdir], []),
            (["-o", self.outdir, "-p", "041-0002"], []),
            (["-o", self.outdir, "--by-version", "-p", "041-0002"], []),
            (["-l", "-p", "041-0001"], []),
            (["-l", "-p", "041-0002"], ["/BootCamp/041-0002.smd"]),
            (["-l"], both),
            (["-l", "--json"], both),
            (["-l", "--by-version", "-p", "041-0001"], both),
            (["-o", self.outdir, "--by-version"], both),
        ]
        env = prepend_path(self.env(), silent_7z_dir(self.work))
        for args, wanted in cases:
            with self.subTest(args=args):
                self.files.site.requests.clear()
                run = self.run_dromlin("-m", MODEL, *args, env=env)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(sorted(self.metadata_requested()), wanted)
                self.clear_output()

    def test_by_version_marks_the_product_it_would_choose(self):
        self.set_catalog([self.product("041-0001", apple_dist(pkg_version="4.0.4033"), post_date=NEW),
                          self.product("041-0002", apple_dist(pkg_version="5.1.5769"), post_date=OLD),
                          self.product("041-0003", apple_dist(), post_date=OLD)])
        lines = {"041-0001": "041-0001: PostDate 2020-01-02 03:04:05, version 4.0.4033",
                 "041-0002": "041-0002: PostDate 2018-01-02 03:04:05, version 5.1.5769 (highest version)",
                 "041-0003": "041-0003: PostDate 2018-01-02 03:04:05"}
        # (-p or None, the products listed)
        for product_id, listed in [(None, ["041-0001", "041-0002", "041-0003"]), ("041-0001", ["041-0001"]),
                                   ("041-0002", ["041-0002"])]:
            with self.subTest(product_id=product_id):
                run = self.listing("--by-version", *(["-p", product_id] if product_id else []))
                self.assertEqual(run.returncode, 0, run)
                self.assertTrue(run.out.endswith("Boot Camp products for %s:\n" % MODEL +
                                                 "".join(lines[p] + "\n" for p in listed) + "Done.\n\n"), run)
        # Without the option nothing is marked.
        run = self.listing()
        self.assertIn("041-0002: PostDate 2018-01-02 03:04:05, version 5.1.5769\n", run.out)

    def test_nothing_marked_when_no_version_is_known(self):
        self.set_catalog([self.product("041-0001", apple_dist()), self.product("041-0002", apple_dist())])
        run = self.listing("--by-version")
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.out.endswith("Boot Camp products for %s:\n041-0001: PostDate 2020-01-02 03:04:05\n"
                                         "041-0002: PostDate 2020-01-02 03:04:05\nDone.\n\n" % MODEL), run)


class JsonListing(VersionsCase):
    def test_document_parsed_whole(self):
        title = b'Boot "Camp" C:\\Drivers \xff\xe2\x82 \x01 end'
        digest = "0123456789abcdef0123456789ABCDEF01234567"
        products = [
            self.product("041-0001", apple_dist((MODEL, OTHER, MODEL), strings={"SU_TITLE": title, "SU_VERS": "5.1"}),
                         post_date=date(2019, 5, 16, 17, 33, 59, 250000), size=612345678, digest=digest,
                         pkg_url="https://swcdn.example.test/041-0001/BootCampESD.pkg"),
            self.product("041-0002", apple_dist((OTHER,), title="Boot Camp 6"), post_date=None,
                         metadata=smd("6.1")),
            self.product("041-0003", apple_dist((MODEL,), title="SU_TITLE"), post_date=OLD, size=2 ** 63 + 5),
        ]
        self.set_catalog(products, "binary")  # whose dates may have a fraction
        run = self.run_dromlin("-m", MODEL, "-m", OTHER, "-l", "--json")
        self.assertEqual(run.returncode, 0, run)
        first = {"product_id": "041-0001", "post_date": "2019-05-16T17:33:59.250000Z", "version": "5.1",
                 "title": title.decode("utf-8", "replace"), "size": 612345678,
                 "package_url": "https://swcdn.example.test/041-0001/BootCampESD.pkg", "digest": digest,
                 "distribution_url": self.files.url("/041-0001.dist"),
                 "supported_models": [MODEL, OTHER, MODEL], "chosen": True}
        second = {"product_id": "041-0002", "post_date": None, "version": "6.1", "title": "Boot Camp 6",
                  "size": None, "package_url": self.files.url("/pkg/041-0002/BootCampESD.pkg"), "digest": None,
                  "distribution_url": self.files.url("/041-0002.dist"), "supported_models": [OTHER], "chosen": False}
        third = {"product_id": "041-0003", "post_date": "2018-01-02T03:04:05Z", "version": None, "title": None,
                 "size": 2 ** 63 + 5, "package_url": self.files.url("/pkg/041-0003/BootCampESD.pkg"),
                 "digest": None, "distribution_url": self.files.url("/041-0003.dist"),
                 "supported_models": [MODEL], "chosen": False}
        self.assertEqual(json.loads(run.stdout), {"models": [{"model": MODEL, "products": [first, third]},
                                                             {"model": OTHER, "products": [first, second]}]})
        self.assertEqual(list(json.loads(run.stdout)["models"][0]["products"][0]), list(first))
        self.assertTrue(run.stdout.endswith(b"}\n"))
        # The scan's messages, on the error stream instead.
        self.assertEqual(run.err, "Using Mac model(s): %s, %s\n\n" % (MODEL, OTHER) +
                         self.scan_lines(["041-0001"], "%s, %s, %s" % (MODEL, OTHER, MODEL)) +
                         self.scan_lines(["041-0003"]) +
                         self.scan_lines(["041-0001"], "%s, %s, %s" % (MODEL, OTHER, MODEL)) +
                         self.scan_lines(["041-0002"], OTHER) + "Done.\n\n")

    def test_chosen_is_what_a_run_with_the_same_options_downloads(self):
        self.set_catalog([self.product("041-0001", apple_dist(pkg_version="4.0"), post_date=NEW),
                          self.product("041-0002", apple_dist(pkg_version="5.0"), post_date=OLD),
                          self.product("041-0003", apple_dist(pkg_version="5.0.0"), post_date=OLD)])
        # (arguments, [(product, chosen) listed])
        cases = [
            ([], [("041-0001", True), ("041-0002", False), ("041-0003", False)]),
            (["--by-version"], [("041-0001", False), ("041-0002", True), ("041-0003", False)]),
            (["--by-version", "-p", "041-0001"], [("041-0001", True)]),
            (["-p", "041-0003"], [("041-0003", True)]),
        ]
        for args, listed in cases:
            with self.subTest(args=args):
                run = self.listing("--json", *args)
                self.assertEqual(run.returncode, 0, run)
                products = json.loads(run.stdout)["models"][0]["products"]
                self.assertEqual([(p["product_id"], p["chosen"]) for p in products], listed)
                self.assertEqual({len(p) for p in products}, {10})
                if not args:
                    # The same choice as the run's, on a download.
                    download = self.download()
                    self.assertIn("Selecting 041-0001 as it's the most recent.\n", download.out)
                    self.clear_output()

    def test_nothing_chosen_where_a_run_could_not_choose(self):
        self.set_catalog([self.product("041-0001", apple_dist(), post_date=NEW),
                          self.product("041-0002", apple_dist(), post_date=OLD)])
        run = self.listing("--json", "--by-version")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual([p["chosen"] for p in json.loads(run.stdout)["models"][0]["products"]], [False, False])

    def test_a_failure_leaves_standard_output_empty(self):
        self.set_catalog([self.product("041-0001", apple_dist((MODEL,), pkg_version="5.1"))])
        # A model that no product names is in the document with no products (the listing tests).
        run = self.run_dromlin("-m", MODEL, "-m", OTHER, "-p", "041-9999", "-l", "--json")
        self.assertEqual((run.returncode, run.out), (1, ""), run)
        self.assertTrue(run.err.endswith("\n\nProduct ID 041-9999 not found for model %s.\n" % MODEL), run)

    def test_usage_errors(self):
        self.set_catalog([self.product("041-0001", apple_dist())])
        combined = "--list cannot be combined with --install, --keep-files or --extract-drivers"
        for args, error in [(["--json"], "--json needs --list"), (["--json", "--by-version"], "--json needs --list"),
                            (["-l", "--json", "-x"], combined),
                            (["--json=yes", "-l"], "option '--json' does not take a value"),
                            (["--by-version=6"], "option '--by-version' does not take a value")]:
            with self.subTest(args=args):
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, *args)
                self.assertEqual((run.returncode, run.out, run.err), (2, "", USAGE + "dromlin: error: %s\n" % error))
        self.assertEqual(self.catalog_site.paths_requested(), [])


class ByVersion(VersionsCase):
    def test_choice_by_version(self):
        pick = "Selecting %s as it has the highest version (%s).\n"
        # (candidates: (id, post date, version in the distribution or None), -p, the last line, chosen or fatal)
        cases = [
            ([("P1", NEW, "4.0.4033"), ("P2", OLD, "5.1.5769"), ("P3", OLD, "5.1.5621")], None,
             pick % ("P2", "5.1.5769"), "P2"),
            ([("P1", NEW, "6.1")], None, pick % ("P1", "6.1"), "P1"),
            ([("P1", OLD, "6.1.0"), ("P2", NEW, "6.1"), ("P3", OLD, "6.1")], None, pick % ("P2", "6.1"), "P2"),
            ([("P1", OLD, "6.1"), ("P2", OLD, "6.1.0")], None, pick % ("P1", "6.1"), "P1"),
            ([("P1", NEW, None), ("P2", OLD, "4.0")], None, pick % ("P2", "4.0"), "P2"),
            ([("P1", NEW, None), ("P2", OLD, None)], None, "",
             "No candidate for model %s has a known version." % MODEL),
            ([("P1", OLD, "5.1"), ("P2", NEW, "4.0")], "P2", "Selecting manually-chosen product P2.\n", "P2"),
            ([("P1", OLD, None), ("P2", NEW, None)], "P1", "Selecting manually-chosen product P1.\n", "P1"),
            ([("P1", OLD, "5.1")], "P9", "", "Product ID P9 not found for model %s." % MODEL),
        ]
        for candidates, product_id, last_line, outcome in cases:
            with self.subTest(candidates=candidates, product_id=product_id):
                self.set_catalog([self.product(pid, apple_dist(pkg_version=v), post_date=d)
                                  for pid, d, v in candidates])
                run = self.download("--by-version", *(["-p", product_id] if product_id else []))
                listing = HEADER + "".join("%s: PostDate %s\n" % (pid, d.strftime("%Y-%m-%d %H:%M:%S"))
                                           for pid, d, _ in candidates) + last_line
                before = "Using Mac model(s): %s\n\n" % MODEL + self.scan_lines(p for p, _, _ in candidates) + listing
                if outcome in [pid for pid, _, _ in candidates]:
                    self.assertEqual(run.returncode, 0, run)
                    self.assertTrue(run.out.startswith(before + "Created directory %s\n\n"
                                                       % os.path.join(self.outdir, "BootCamp-" + outcome)), run)
                    self.assertEqual(os.listdir(self.outdir), ["BootCamp-" + outcome])
                else:
                    self.assertEqual((run.returncode, run.out, run.err), (1, before, outcome + "\n"), run)
                    self.assertEqual(os.listdir(self.outdir), [])
                self.clear_output()

    def test_a_choice_by_date_notes_a_higher_version_elsewhere(self):
        note = ("Note: P1 is the latest post but has Boot Camp 4.0.4033; P3 has 6.1.7577, and --by-version "
                "chooses it.\n")
        # (candidates: (id, post date, version in the distribution or None), the note or "")
        cases = [
            ([("P1", NEW, "4.0.4033"), ("P2", OLD, "5.1"), ("P3", OLD, "6.1.7577")], note),
            ([("P1", NEW, "6.1"), ("P2", OLD, "5.1")], ""),
            ([("P1", NEW, None), ("P2", OLD, "6.1")], ""),
        ]
        for candidates, expected in cases:
            with self.subTest(candidates=candidates):
                self.set_catalog([self.product(pid, apple_dist(pkg_version=v), post_date=d, metadata=smd("9.9"))
                                  for pid, d, v in candidates])
                run = self.download()
                self.assertEqual(run.returncode, 0, run)
                self.assertIn(HEADER + "".join("%s: PostDate %s\n" % (pid, d.strftime("%Y-%m-%d %H:%M:%S"))
                                               for pid, d, _ in candidates) +
                              "Selecting P1 as it's the most recent.\nCreated directory ", run.out)
                self.assertNotIn("Note:", run.out)
                self.assertEqual([line + "\n" for line in run.err.splitlines() if line.startswith("Note:")],
                                 [expected] if expected else [])
                self.assertEqual(self.metadata_requested(), [], "an extra request for a version")
                self.clear_output()

    def test_version_from_the_server_metadata_counts(self):
        self.set_catalog([self.product("P1", apple_dist(pkg_version="5.0"), post_date=NEW),
                          self.product("P2", apple_dist(), post_date=OLD, metadata=smd("6.1"))])
        run = self.download("--by-version")
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("Selecting P2 as it has the highest version (6.1).\n", run.out)


class ReadmeExamples(VersionsCase):
    """The README's listing and JSON examples are what dromlin prints for this catalog."""

    DIST_HOST = "https://swdist.apple.com"

    def readme_blocks(self):
        """The text of each fenced block of the README."""
        blocks, block = [], None
        with open(README) as f:
            for line in f:
                if line.startswith("```"):
                    if block is None:
                        block = ""
                    else:
                        blocks.append(block)
                        block = None
                elif block is not None:
                    block += line
        return blocks

    def test_readme_examples(self):
        # (product, distribution file, post date, size, server metadata)
        cases = [("041-91758", apple_dist((MODEL, OTHER), {"SU_TITLE": "Boot Camp Support Software",
                                                           "SU_VERS": "6.1.7577"}),
                  date(2019, 5, 16, 17, 33, 59), 612345678, None),
                 ("041-96523", apple_dist((MODEL,), pkg_version="4.0.4033"), date(2019, 9, 12, 20, 14, 2), 4096,
                  None),
                 ("041-10000", apple_dist((MODEL,)), date(2018, 1, 2, 3, 4, 5), None, smd("5.1.5769"))]
        self.set_catalog([self.product(pid, dist, posted, metadata, size,
                                       digest="3f7a0c5e9d2b41c8a6e0f5d4b3c2a19087e6d5c4",
                                       pkg_url="https://swcdn.apple.com/content/downloads/%s/BootCampESD.pkg" % pid,
                                       dist_path="/content/downloads/%s/%s.English.dist" % (pid, pid))
                          for pid, dist, posted, size, metadata in cases])
        blocks = self.readme_blocks()
        for args in (["-l"], ["-l", "--by-version"]):
            with self.subTest(args=args):
                run = self.listing(*args)
                self.assertEqual(run.returncode, 0, run)
                # The README leaves out the empty line after "Done.".
                shown = run.out[run.out.index("Boot Camp products for"):].rstrip("\n") + "\n"
                self.assertIn(shown, blocks)
        run = self.listing("--json", "-p", "041-91758")
        self.assertEqual(run.returncode, 0, run)
        document = json.loads(run.out.replace(self.files.url(""), self.DIST_HOST))
        self.assertIn(document, [json.loads(b) for b in blocks if b.startswith("{")])


if __name__ == "__main__":
    unittest.main()
