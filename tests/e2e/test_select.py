"""Choosing one of several candidate products: the listing, -p, post dates and
their text form."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import E2ETestCase, bootcamp_product, date, distribution, prepend_path, silent_7z_dir

MODEL = "MacBookPro14,3"
HEADER = "Multiple ESD products available for this model:\n"
OLD = date(2019, 5, 6, 7, 8, 9)
NEW = date(2020, 1, 2, 3, 4, 5)


def shown(d):
    return "(none)" if d is None else d.strftime("%Y-%m-%d %H:%M:%S")


class SelectTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.bin_dir = silent_7z_dir(self.work)

    def use_catalog(self, candidates, fmt="xml", models=None):
        """`candidates`: (product id, post date or None); each names the models in `models[id]` or MODEL."""
        products = []
        for pid, post_date in candidates:
            dist = self.serve("/%s.dist" % pid, distribution(*(models or {}).get(pid, [MODEL])))
            pkg = self.serve("/pkg/%s/BootCampESD.pkg" % pid, b"package")
            products.append((pid, bootcamp_product(dist, pkg, post_date)))
        self.set_catalog(products, fmt)

    def select(self, *args, tz=None):
        env = prepend_path(self.env(), self.bin_dir)
        if tz is not None:
            env["TZ"] = tz
        return self.run_dromlin(*args, "-o", self.outdir, env=env)

    def scan_part(self, candidates, model=MODEL):
        return "Using Mac model(s): %s\n\n" % model + "".join(
            "Model supported in package distribution file: %s\n\nDistribution %s supports models: %s\n\n"
            % (self.files.url("/%s.dist" % pid), pid, MODEL) for pid, _ in candidates)

    def created(self, pid):
        return "Created directory %s\n\n" % os.path.join(self.outdir, "BootCamp-" + pid)

    def clear_output(self):
        for name in os.listdir(self.outdir):
            shutil.rmtree(os.path.join(self.outdir, name))


class Selection(SelectTestCase):
    def test_choice_and_listing(self):
        manual = "Selecting manually-chosen product %s.\n"
        recent = "Selecting %s as it's the most recent.\n"
        # (candidates, -p or None, listed?, last listing line, chosen product or the fatal message)
        cases = [
            ([("P1", OLD), ("P2", NEW)], None, True, recent % "P2", "P2"),
            ([("P1", NEW), ("P2", OLD)], None, True, recent % "P1", "P1"),
            ([("P1", NEW), ("P2", NEW)], None, True, recent % "P1", "P1"),
            ([("P1", None), ("P2", OLD)], None, True, recent % "P2", "P2"),
            ([("P1", OLD), ("P2", NEW)], "", True, recent % "P2", "P2"),
            ([("P1", NEW)], None, False, "", "P1"),
            ([("P1", NEW)], "", False, "", "P1"),
            ([("P1", NEW)], "P1", True, manual % "P1", "P1"),
            ([("P1", None)], "P1", True, manual % "P1", "P1"),
            ([("P1", OLD), ("P2", NEW)], "P1", True, manual % "P1", "P1"),
            ([("P1", NEW)], "P9", True, "", "Product ID P9 not found for model %s." % MODEL),
            ([("P1", OLD), ("P2", NEW)], "p1", True, "", "Product ID p1 not found for model %s." % MODEL),
            ([("P1", date(1960, 1, 1)), ("P2", date(1965, 6, 7, 8, 9, 10))], None, True, recent % "(none)",
             "Failed to select a product package."),
        ]
        for candidates, product_id, listed, last_line, outcome in cases:
            with self.subTest(candidates=candidates, product_id=product_id):
                self.use_catalog(candidates)
                args = ["-m", MODEL] + ([] if product_id is None else ["-p", product_id])
                r = self.select(*args)
                listing = ""
                if listed:
                    listing = HEADER + "".join("%s: PostDate %s\n" % (pid, shown(d)) for pid, d in candidates)
                    listing += last_line
                before = self.scan_part(candidates) + listing
                if outcome in dict(candidates):
                    self.assertEqual(r.returncode, 0, r)
                    self.assertTrue(r.out.startswith(before + self.created(outcome)), r)
                    self.assertEqual(os.listdir(self.outdir), ["BootCamp-" + outcome])
                else:
                    self.assertEqual((r.returncode, r.out, r.err), (1, before, outcome + "\n"), r)
                    self.assertEqual(os.listdir(self.outdir), [])
                self.clear_output()

    def test_product_id_applies_to_every_model(self):
        self.use_catalog([("PA", OLD), ("PB", NEW)], models={"PA": [MODEL], "PB": ["iMac18,1"]})
        r = self.select("-m", MODEL, "-m", "iMac18,1", "-p", "PA")
        self.assertEqual(r.returncode, 1, r)
        self.assertTrue(r.err.endswith("\nProduct ID PA not found for model iMac18,1.\n"), r)
        self.assertIn(HEADER + "PA: PostDate %s\nSelecting manually-chosen product PA.\n" % shown(OLD)
                      + self.created("PA"), r.out)
        second_model = ("Model supported in package distribution file: %s\n\n"
                        "Distribution PB supports models: iMac18,1\n\n" % self.files.url("/PB.dist"))
        self.assertTrue(r.out.endswith(second_model + HEADER + "PB: PostDate %s\n" % shown(NEW)), r)
        self.assertEqual(os.listdir(self.outdir), ["BootCamp-PA"])


class PostDates(SelectTestCase):
    def test_text_form_is_the_catalog_value_whatever_the_time_zone(self):
        cases = [
            ("xml", "UTC0", NEW, "2020-01-02 03:04:05"),
            ("xml", "ABC-10", NEW, "2020-01-02 03:04:05"),
            ("binary", "ABC-10", NEW, "2020-01-02 03:04:05"),
            ("binary", "ABC+10", NEW, "2020-01-02 03:04:05"),
            ("binary", "UTC0", date(2020, 1, 2, 3, 4, 5, 78125), "2020-01-02 03:04:05.078125"),
            ("binary", "UTC0", date(2020, 1, 2, 3, 4, 5, 500000), "2020-01-02 03:04:05.500000"),
            ("binary", "UTC0", date(1999, 12, 31, 23, 59, 59, 250000), "1999-12-31 23:59:59.250000"),
            ("binary", "UTC0", date(2070, 1, 1), "2070-01-01 00:00:00"),
        ]
        for fmt, tz, post_date, text in cases:
            with self.subTest(fmt=fmt, tz=tz, date=post_date):
                self.use_catalog([("P1", post_date)], fmt)
                r = self.select("-m", MODEL, "-p", "P1", tz=tz)
                self.assertEqual(r.returncode, 0, r)
                self.assertIn(HEADER + "P1: PostDate %s\nSelecting manually-chosen product P1.\n" % text, r.out)
                self.clear_output()

    def test_only_dates_after_the_local_epoch_are_chosen(self):
        # UTC0 is UTC; ABC-10 is ten hours east of it, ABC+10 ten hours west.
        cases = [
            ("UTC0", date(1970, 1, 1), False),
            ("UTC0", date(1970, 1, 1, 0, 0, 1), True),
            ("ABC-10", date(1970, 1, 1, 5), False),
            ("ABC-10", date(1970, 1, 1, 10, 0, 1), True),
            ("ABC+10", date(1969, 12, 31, 20), True),
            ("ABC+10", date(1969, 12, 31, 14), False),
        ]
        for tz, post_date, chosen in cases:
            with self.subTest(tz=tz, date=post_date):
                candidates = [("P1", post_date), ("P2", date(1900, 1, 1))]
                self.use_catalog(candidates)
                r = self.select("-m", MODEL, tz=tz)
                listing = HEADER + "P1: PostDate %s\nP2: PostDate 1900-01-01 00:00:00\n" % shown(post_date)
                if chosen:
                    self.assertEqual(r.returncode, 0, r)
                    self.assertIn(listing + "Selecting P1 as it's the most recent.\n" + self.created("P1"), r.out)
                else:
                    self.assertEqual((r.returncode, r.err), (1, "Failed to select a product package.\n"), r)
                    self.assertTrue(r.out.endswith(listing + "Selecting (none) as it's the most recent.\n"), r)
                self.clear_output()


if __name__ == "__main__":
    unittest.main()
