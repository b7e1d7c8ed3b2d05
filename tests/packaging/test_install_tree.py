"""`cmake --install` into a throw-away prefix, as a packager runs it: the binary
runs from there, the shell completions lie where the shells look, the manual
page renders without a warning, and the page, the README's option table and
the program's help listing name the same options."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("DROMLIN_BUILD_DIR", "build")
SOURCE_DIR = os.environ.get("DROMLIN_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


def options_in_help(text):
    """{(short, long)} of the help listing's option lines."""
    return set(re.findall(r"^  (-\w)(?: \w+)?, (--[\w-]+)", text, re.M))


class InstallTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="dromlin-prefix-")
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        cls.install_output = done.stdout.decode(errors="replace")
        cls.install_status = done.returncode

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def man(self, page):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        return subprocess.run(["man", "--warnings", "-l", page], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_installs_exactly_the_binary_the_page_and_the_documents(self):
        self.assertEqual(self.install_status, 0, self.install_output)
        found = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                       for d, _, files in os.walk(self.prefix) for f in files)
        installed = [("share/bash-completion/completions/dromlin", "completions/dromlin.bash"),
                     ("share/doc/dromlin/README.md", "README.md"),
                     ("share/doc/dromlin/SECURITY.md", "SECURITY.md"),
                     ("share/fish/vendor_completions.d/dromlin.fish", "completions/dromlin.fish"),
                     ("share/man/man1/dromlin.1", "doc/dromlin.1"),
                     ("share/zsh/site-functions/_dromlin", "completions/_dromlin")]
        self.assertEqual(found, ["bin/dromlin"] + [rel for rel, _ in installed])
        for rel, source in installed:
            with open(self.path(rel), "rb") as installed, open(os.path.join(SOURCE_DIR, source), "rb") as original:
                self.assertEqual(installed.read(), original.read(), rel)

    def test_installed_binary_runs(self):
        run = subprocess.run([self.path("bin/dromlin"), "-V"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"0.2.6\n", b""))

    def test_manual_page_renders_without_warnings(self):
        run = self.man(self.path("share/man/man1/dromlin.1"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.decode(), "")
        text = run.stdout.decode()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                        "EXAMPLES"):
            self.assertRegex(text, r"(?m)^%s$" % section)

    def test_a_faulty_page_does_warn(self):
        # The check above can see a warning at all.
        broken = os.path.join(self.prefix, "broken.1")
        with open(broken, "w") as f:
            f.write(".TH BROKEN 1\n.SH NAME\nbroken \\- x\n.BOGUS\n\\fZ\n")
        try:
            self.assertNotEqual(self.man(broken).stderr.decode(), "")
        finally:
            os.remove(broken)

    def test_page_readme_and_help_name_the_same_options(self):
        helped = subprocess.run([self.path("bin/dromlin"), "-h"], stdout=subprocess.PIPE, timeout=30).stdout.decode()
        options = options_in_help(helped)
        self.assertIn(("-V", "--version"), options)
        page = self.man(self.path("share/man/man1/dromlin.1")).stdout.decode()
        section = page.split("\nOPTIONS\n", 1)[1].split("\nEXIT STATUS\n", 1)[0]
        in_page = set(re.findall(r"^       (-\w), (--[\w-]+)", section, re.M))
        self.assertEqual(in_page, options)
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        in_readme = set(re.findall(r"^\| `(-\w)[^`]*`, `(--[\w-]+)[^`]*` \|", readme, re.M))
        self.assertEqual(in_readme, options)
        # And in the order of the help listing.
        order = re.findall(r"^  (-\w)(?: \w+)?, --", helped, re.M)
        self.assertEqual(re.findall(r"^       (-\w), --", section, re.M), order)
        self.assertEqual(re.findall(r"^\| `(-\w)[^`]*`, `--", readme, re.M), order)


if __name__ == "__main__":
    unittest.main()
