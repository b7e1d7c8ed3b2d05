"""The package is checked against the catalog's SHA-1 digest before it is unpacked."""

import hashlib
import os
import unittest

import fixtures
from fixtures import E2ETestCase, bootcamp_product, date, distribution

MODEL = "MacBookPro14,3"


class DigestTest(E2ETestCase):
    def run_with_digest(self, body, digest):
        pkg = self.serve("/p/BootCampESD.pkg", body)
        dist = self.serve("/d/a.dist", distribution(MODEL))
        product = bootcamp_product(dist, pkg, date(2020, 1, 2))
        if digest is not None:
            product["Packages"][0]["Digest"] = digest
        self.set_catalog([("041-1", product)])
        record = os.path.join(self.work, "7z-ran")
        if os.path.exists(record):
            os.remove(record)
        bindir = os.path.join(self.work, "bin")
        os.makedirs(bindir, exist_ok=True)
        fixtures.write_script(bindir, "7z", 'touch "%s"\n' % record)
        env = fixtures.prepend_path(self.env(), bindir)
        return self.run_dromlin("-m", MODEL, "-o", self.outdir, env=env), os.path.exists(record)

    def test_digest_decides_whether_the_package_is_unpacked(self):
        body = os.urandom(20000)
        good = hashlib.sha1(body).hexdigest()
        cases = [
            ("matching, lower case", good, 0, True),
            ("matching, upper case", good.upper(), 0, True),
            ("no digest in the catalog", None, 0, True),
            ("not a SHA-1 digest: not checked", "abc", 0, True),
            ("mismatch", hashlib.sha1(b"other").hexdigest(), 1, False),
        ]
        for name, digest, status, unpacked in cases:
            with self.subTest(name):
                run, ran_7z = self.run_with_digest(body, digest)
                self.assertEqual(run.returncode, status, run)
                self.assertEqual(ran_7z, unpacked, run)
                self.assertScratchGone()
                if status:
                    self.assertEqual(run.err.splitlines()[-1],
                                     "Package %s does not match its catalog digest (expected %s, got %s)."
                                     % (self.files.url("/p/BootCampESD.pkg"), digest, good))
                    self.assertNotIn("Done.", run.out)


if __name__ == "__main__":
    unittest.main()
