"""dromlin.exe's own answers: version, help, usage errors and their statuses."""

import unittest

import winefixtures


class CommandLineTest(winefixtures.WineCase):
    def test_version_help_and_usage_errors(self):
        # (arguments, exit status, start of standard output, text on the error stream)
        cases = [
            (["-V"], 0, "0.2.6\n", ""),
            (["--version"], 0, "0.2.6\n", ""),
            (["-h"], 0, "usage: dromlin [-h] [-m MODEL] [-i] [-o OUTPUT_DIR] [-k] [-p PRODUCT_ID] [-V]\n", ""),
            (["--bogus"], 2, "", "dromlin: error: unrecognized option '--bogus'\n"),
            (["-m"], 2, "", "dromlin: error: "),
            (["-k", "-m", "MacBookPro14,3"], 1, "", "--keep-files is only useful with --install.\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                run = self.run_exe(*args)
                self.assertEqual(run.returncode, status, run)
                self.assertTrue(run.out.startswith(out), run)
                if err:
                    self.assertIn(err, run.err)
                else:
                    self.assertEqual(run.err, "", run)
                if status == 2:
                    self.assertTrue(run.err.startswith("usage: dromlin [-h]"), run)
                # Bytes pass unchanged: no CR is added before a line end.
                self.assertNotIn(b"\r\n", run.stdout + run.stderr)

    def test_help_lists_every_option(self):
        run = self.run_exe("--help")
        self.assertEqual(run.returncode, 0, run)
        for option in ("--model MODEL", "--install", "--output-dir OUTPUT_DIR", "--keep-files",
                       "--product-id PRODUCT_ID", "--version"):
            self.assertIn(option, run.out)

    def test_non_ascii_arguments_reach_the_run_whole(self):
        missing = "C:\\Nicht da \u00e4\u00f6\u00fc \u6587\u5b57 \U0001F34F"
        run = self.run_exe("-m", "MacBookPro14,3", "-o", missing)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.err, "Output directory %s does not exist!\n" % missing)


if __name__ == "__main__":
    unittest.main()
