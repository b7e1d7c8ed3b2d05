"""The command line: help, usage errors, the version, the checks before any
network access, the output directory and the model list."""

import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import (CATALOG_PATH, DROMLIN_BIN, TEST_HOST_BIN, E2ETestCase, bootcamp_product, date,
                      distribution, prepend_path, silent_7z_dir, write_script)

MODEL = "MacBookPro14,3"
NO_MODEL = "Could not determine machine model. Please specify one with -m."


class CliTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.missing = os.path.join(self.work, "missing")
        self.plain_file = os.path.join(self.work, "file")
        with open(self.plain_file, "w") as f:
            f.write("not a directory")

    def full_env(self, **extra):
        return prepend_path(self.env(**extra), silent_7z_dir(self.work))

    def serve_one_product(self, *models):
        self.dist_url = self.serve("/p1.dist", distribution(*(models or (MODEL,))))
        self.pkg_url = self.serve("/pkg/BootCampESD.pkg", b"hello")
        self.set_catalog([("P1", bootcamp_product(self.dist_url, self.pkg_url, date(2020, 1, 2, 3, 4, 5)))])

    def assertNoNetwork(self):
        self.assertEqual(self.proxy.connects, [])
        self.assertEqual(self.catalog_site.paths_requested(), [])


class HelpAndUsage(CliTestCase):
    OPTIONS = [
        ("-h, --help", None),
        ("-m MODEL, --model MODEL", "System model identifier(s) to use."),
        ("-i, --install", "Perform install after download (Windows only)."),
        ("-o OUTPUT_DIR, --output-dir OUTPUT_DIR", "Base path to extract files into."),
        ("-k, --keep-files", "Keep downloaded/extracted files (used with --install)."),
        ("-p PRODUCT_ID, --product-id PRODUCT_ID", "Specify an exact product ID to download."),
        ("-V, --version", "Output the version of dromlin."),
        ("-x, --extract-drivers", "Unpack down to the Windows support files (Boot Camp setup and drivers)."),
        ("-l, --list", "List the Boot Camp products for each model and exit without downloading."),
        ("--catalog-url CATALOG_URL", "Software update catalog to read instead of Apple's (http, https, file or a path)."),
    ]

    def test_help_lists_options_in_table_order(self):
        for args in (["-h"], ["--help"], ["--he"], ["-m", MODEL, "-h", "-o", self.missing]):
            with self.subTest(args=args):
                r = self.run_dromlin(*args)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.err, "")
                self.assertTrue(r.out.startswith("usage: dromlin"), r)
                pos = 0
                starts = []
                for option, _ in self.OPTIONS:
                    pos = r.out.find(option, pos)
                    self.assertGreaterEqual(pos, 0, "%s missing or out of order\n%s" % (option, r.out))
                    starts.append(pos)
                starts.append(len(r.out))
                # Each help text stands between its own option and the next one.
                for i, (option, text) in enumerate(self.OPTIONS):
                    if text is not None:
                        self.assertIn(text, r.out[starts[i]:starts[i + 1]], option)
                self.assertNoNetwork()

    def test_usage_errors_go_to_stderr_with_status_2(self):
        cases = [
            (["-q"], "-q"),
            (["--bogus"], "--bogus"),
            (["-m"], "-m"),
            (["--model"], "--model"),
            (["--mod"], "--model"),
            (["-o", self.outdir, "-p"], "-p"),
            (["--install=yes"], "--install"),
            (["--vers=1"], "--version"),
            (["-kz"], "-z"),
            (["-V", "--bogus"], "--bogus"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                r = self.run_dromlin(*args)
                self.assertEqual(r.returncode, 2, r)
                self.assertEqual(r.out, "")
                lines = r.err.splitlines()
                self.assertGreaterEqual(len(lines), 2, r)
                self.assertTrue(lines[0].startswith("usage: dromlin"), r)
                self.assertIn(named, "\n".join(lines[1:]))
                self.assertNoNetwork()

    def test_version_ends_the_run_before_any_check(self):
        cases = [
            (DROMLIN_BIN, ["-V"]),
            (DROMLIN_BIN, ["--version"]),
            (DROMLIN_BIN, ["--vers"]),
            (DROMLIN_BIN, ["-k", "-V"]),
            (DROMLIN_BIN, ["-kV"]),
            (DROMLIN_BIN, ["-i", "-V"]),
            (DROMLIN_BIN, ["-V", "-o", self.missing, "-m", ""]),
            (TEST_HOST_BIN, ["-i", "-V"]),
            # Wherever it stands, also among options that cannot be combined.
            (DROMLIN_BIN, ["-V", "--json"]),
            (DROMLIN_BIN, ["--json", "-V"]),
            (DROMLIN_BIN, ["-l", "-i", "-V"]),
            (DROMLIN_BIN, ["-l", "-x", "--vers", MODEL]),
        ]
        env = self.env(DROMLIN_TEST_OS="Windows", DROMLIN_TEST_MACHINE="x86")
        for binary, args in cases:
            with self.subTest(binary=os.path.basename(binary), args=args):
                r = self.run_dromlin(*args, binary=binary, env=env)
                self.assertEqual((r.returncode, r.out, r.err), (0, "0.2.6\n", ""), r)
                self.assertNoNetwork()


class Checks(CliTestCase):
    def test_checks_run_in_their_fixed_order(self):
        windows_x86 = {"DROMLIN_TEST_OS": "Windows", "DROMLIN_TEST_MACHINE": "x86"}
        windows_64 = {"DROMLIN_TEST_OS": "Windows", "DROMLIN_TEST_MACHINE": "AMD64"}
        linux = {"DROMLIN_TEST_OS": "Linux", "DROMLIN_TEST_MACHINE": "x86_64"}
        not_windows = "Installing Boot Camp can only be done on Windows!"
        not_64 = "Installing on anything other than 64-bit Windows is not supported!"
        missing = "Output directory %s does not exist!" % self.missing
        cases = [
            (DROMLIN_BIN, {}, ["-i", "-o", self.missing, "-m", MODEL], not_windows),
            (DROMLIN_BIN, {}, ["-i", "-k", "-m", ""], not_windows),
            (TEST_HOST_BIN, linux, ["--install", "-o", self.missing], not_windows),
            (TEST_HOST_BIN, windows_x86, ["-i", "-o", self.missing, "-m", MODEL], not_64),
            (TEST_HOST_BIN, windows_64, ["-i", "-o", self.missing, "-m", MODEL], missing),
            (DROMLIN_BIN, {}, ["-o", self.missing, "-m", MODEL], missing),
            (DROMLIN_BIN, {}, ["-o", self.missing, "-m", ""], missing),
            (DROMLIN_BIN, {}, ["-k", "-o", self.missing], missing),
            (DROMLIN_BIN, {}, ["-o", self.plain_file, "-m", MODEL],
             "Output directory %s does not exist!" % self.plain_file),
            (DROMLIN_BIN, {}, ["-o", "rel/missing", "-m", MODEL], "Output directory rel/missing does not exist!"),
            (DROMLIN_BIN, {}, ["-k", "-o", self.outdir, "-m", MODEL], "--keep-files is only useful with --install."),
            (DROMLIN_BIN, {}, ["-k", "-o", self.outdir, "-m", ""], "--keep-files is only useful with --install."),
            (DROMLIN_BIN, {}, ["-o", self.outdir], NO_MODEL),
            (DROMLIN_BIN, {}, ["-o", self.outdir, "-m", ""], NO_MODEL),
            (DROMLIN_BIN, {}, ["-o", self.outdir, "-m", "", "-m", MODEL], NO_MODEL),
            (DROMLIN_BIN, {}, ["-o", self.outdir, "--model="], NO_MODEL),
        ]
        for binary, extra, args, message in cases:
            with self.subTest(binary=os.path.basename(binary), env=extra, args=args):
                r = self.run_dromlin(*args, binary=binary, env=self.env(**extra), cwd=self.work)
                self.assertEqual((r.returncode, r.out, r.err), (1, "", message + "\n"), r)
                self.assertNoNetwork()

    def test_output_dir_refused_by_the_access_test(self):
        locked = os.path.join(self.work, "locked")
        os.mkdir(locked)
        os.chmod(locked, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        self.addCleanup(os.chmod, locked, 0o755)
        # Root passes the permission bits; a read-only mount refuses even root.
        refused = [d for d in (locked, "/proc/sys", "/sys") if os.path.isdir(d) and not os.access(d, os.W_OK)]
        if not refused:
            self.skipTest("no directory here refuses write access to this user")
        r = self.run_dromlin("-o", refused[0], "-m", MODEL)
        self.assertEqual((r.returncode, r.out, r.err),
                         (1, "", "Output directory %s is not writable!\n" % refused[0]), r)
        self.assertNoNetwork()

    def test_empty_or_absent_output_dir_means_the_current_directory(self):
        self.serve_one_product()
        cwd = os.path.realpath(os.path.join(self.work, "cwd"))
        os.makedirs(os.path.join(cwd, "sub"))
        cases = [
            ([], os.path.join(cwd, "BootCamp-P1"), os.path.join(cwd, "BootCamp-P1")),
            (["-o", ""], os.path.join(cwd, "BootCamp-P1"), os.path.join(cwd, "BootCamp-P1")),
            (["--output-dir="], os.path.join(cwd, "BootCamp-P1"), os.path.join(cwd, "BootCamp-P1")),
            (["-o", "sub"], "sub/BootCamp-P1", os.path.join(cwd, "sub", "BootCamp-P1")),
        ]
        for args, shown, landing in cases:
            with self.subTest(args=args):
                r = self.run_dromlin("-m", MODEL, *args, env=self.full_env(), cwd=cwd)
                self.assertEqual(r.returncode, 0, r)
                self.assertIn("\n\nCreated directory %s\n\n" % shown, r.out)
                self.assertTrue(os.path.isdir(landing), r)
                self.assertTrue(r.out.endswith("\n\nDone.\n\n"), r)
                shutil.rmtree(landing)


class Models(CliTestCase):
    def test_models_are_announced_and_stray_arguments_change_nothing(self):
        second = "iMac18,1"
        self.serve_one_product(MODEL, second)
        landing = os.path.join(self.outdir, "BootCamp-P1")
        plain = ["-m", MODEL, "-m", second, "-o", self.outdir]
        stray = ["stray", "-m", MODEL, "another", "-m", second, "-o", self.outdir, "--", "-x", "--bogus"]
        outputs = []
        for args in (plain, stray):
            with self.subTest(args=args):
                r = self.run_dromlin(*args, env=self.full_env())
                self.assertEqual(r.returncode, 0, r)
                self.assertTrue(r.out.startswith(
                    "Using Mac model(s): %s, %s\n\nModel supported in package distribution file: " % (MODEL, second)),
                    r)
                self.assertTrue(r.out.endswith("\n\nDone.\n\n"), r)
                outputs.append(re.sub(r"bootcamp-unpack_[^/]+", "bootcamp-unpack_X", r.out))
                shutil.rmtree(landing)
                warnings = [line for line in r.err.splitlines() if line.startswith("Warning:")]
                self.assertEqual(warnings, [] if args is plain else [
                    "Warning: ignoring the argument '%s', which is not an option." % a
                    for a in ("stray", "another", "-x", "--bogus")], r)
        self.assertEqual(outputs[0], outputs[1])

    def test_a_model_typed_without_m_is_ignored_with_a_warning_that_says_how(self):
        r = self.run_dromlin(MODEL, "-o", self.outdir, binary=TEST_HOST_BIN,
                             env=self.env(DROMLIN_TEST_OS="FreeBSD"))
        self.assertEqual((r.returncode, r.out), (1, ""), r)
        self.assertEqual(r.err, "Warning: ignoring the argument '%s'; name a model with -m %s.\n%s\n"
                         % (MODEL, MODEL, NO_MODEL))
        self.assertNoNetwork()

    def test_model_that_is_not_a_pattern_ends_the_run_before_the_catalog(self):
        for model in ("Mac(", "MacBook[Pro", "*Mac"):
            with self.subTest(model=model):
                r = self.run_dromlin("-m", model, "-o", self.outdir)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.out, "Using Mac model(s): %s\n\n" % model)
                self.assertIn(model, r.err)
                self.assertEqual(r.err.count("\n"), 1, r)
                self.assertTrue(r.err.endswith("\n"))
                self.assertNoNetwork()

    def test_bad_pattern_in_second_place_stops_after_the_first_model(self):
        self.serve_one_product()
        r = self.run_dromlin("-m", MODEL, "-m", "Mac(", "-o", self.outdir, env=self.full_env())
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("Mac(", r.err)
        self.assertEqual(self.catalog_site.paths_requested(), [CATALOG_PATH])
        self.assertTrue(os.path.isdir(os.path.join(self.outdir, "BootCamp-P1")))
        self.assertNotIn("Done.", r.out)

    def test_one_stream_for_both_outputs_keeps_the_order_of_events(self):
        self.serve_one_product()
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        write_script(bin_dir, "7z", "echo 7z-out\necho 7z-err >&2\nexit 0\n")
        env = prepend_path(self.env(), bin_dir)
        log_path = os.path.join(self.work, "log")
        with open(log_path, "wb") as log:
            rc = subprocess.run([DROMLIN_BIN, "-m", MODEL, "-m", "iMac9,9", "-o", self.outdir], env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=120).returncode
        with open(log_path, "rb") as f:
            log_text = f.read().decode("utf-8", "replace")
        self.assertEqual(rc, 1, log_text)
        landing = os.path.join(self.outdir, "BootCamp-P1")
        expected = (
            re.escape("Using Mac model(s): %s, iMac9,9\n\n" % MODEL
                      + "Model supported in package distribution file: %s\n\n" % self.dist_url
                      + "Distribution P1 supports models: %s\n\n" % MODEL
                      + "Created directory %s\n\n" % landing
                      + "Downloading %s to %s/bootcamp-unpack_" % (self.pkg_url, self.tmpdir))
            + r"[^/]+" + re.escape("/BootCampESD.pkg...\n\n")
            + r"(\r[^\r\n]*)+\n"  # the progress line, from the error stream
            + re.escape("Extraction on Linux requires 'p7zip-full' and 'dmg2img'.\n\n"
                        "Attempting extraction with 7z...\n\n"
                        "7z-out\n7z-err\n"
                        "Couldn't find a Boot Camp ESD for model iMac9,9.\n"))
        self.assertRegex(log_text, "^" + expected + r"\Z")


if __name__ == "__main__":
    unittest.main()
