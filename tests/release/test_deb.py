"""The Debian package (DROMLIN_DIST names the folder that holds it): lintian
finds no error, its Depends come from the binary, and on this machine (as
root) dpkg installs it, the installed dromlin runs, and dpkg -r leaves
nothing of it behind. Installing changes the system, so the runs of several
checkouts on one machine take turns, and a dromlin installed otherwise is
left alone (the test is skipped)."""

import fcntl
import glob
import os
import re
import subprocess
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIST = os.environ.get("DROMLIN_DIST", os.path.join(SOURCE_DIR, "dist"))


def version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(dromlin VERSION ([\d.]+)", f.read()).group(1)


def package():
    found = glob.glob(os.path.join(DIST, "dromlin_%s_*.deb" % version()))
    if len(found) != 1:
        raise AssertionError("expected one package in %s, found %s" % (DIST, found))
    return found[0]


def run(*argv, timeout=300):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)


def installed_status():
    """dpkg's two-letter status of the dromlin package, '' when it knows none."""
    done = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", "dromlin")
    return done.stdout.decode().strip() if done.returncode == 0 else ""


class PackageTest(unittest.TestCase):
    def test_lintian_finds_no_error(self):
        done = run("lintian", "--tag-display-limit", "0", package(), timeout=600)
        report = done.stdout.decode()
        self.assertEqual([line for line in report.splitlines() if line.startswith("E:")], [], report)

    def test_fields_and_depends_come_from_the_binary(self):
        fields = run("dpkg-deb", "-f", package(), "Package", "Version", "Depends").stdout.decode()
        self.assertIn("Package: dromlin\n", fields)
        self.assertIn("Version: %s\n" % version(), fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for library in ("libc6", "libcurl4", "libssl3", "libpcre2-8-0", "libpugixml1v5", "liblzma5", "libbz2-1.0",
                        "zlib1g", "libstdc++6"):
            self.assertRegex(depends, r"(^|, )%s( \(>= [^)]+\))?(,|$)" % re.escape(library))

    @unittest.skipUnless(os.geteuid() == 0, "dpkg -i needs root")
    def test_installs_runs_and_removes_without_a_trace(self):
        with open("/tmp/dromlin-package-test.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if installed_status() not in ("", "un"):
                self.skipTest("a dromlin package is installed here already (%s)" % installed_status())
            done = run("dpkg", "-i", package())
            self.addCleanup(run, "dpkg", "-r", "dromlin")
            self.assertEqual(done.returncode, 0, done.stdout.decode())
            self.assertEqual(installed_status(), "ii")
            listed = run("dpkg", "-L", "dromlin").stdout.decode().split("\n")
            files = [p for p in listed if p and os.path.isfile(p)]
            for expected in ("/usr/bin/dromlin", "/usr/share/man/man1/dromlin.1.gz",
                             "/usr/share/bash-completion/completions/dromlin",
                             "/usr/share/zsh/vendor-completions/_dromlin",
                             "/usr/share/fish/vendor_completions.d/dromlin.fish",
                             "/usr/share/doc/dromlin/copyright"):
                self.assertIn(expected, files)
            v = run("/usr/bin/dromlin", "-V")
            self.assertEqual((v.returncode, v.stdout.decode()), (0, version() + "\n"))
            done = run("dpkg", "-r", "dromlin")
            self.assertEqual(done.returncode, 0, done.stdout.decode())
            self.assertEqual([p for p in files if os.path.lexists(p)], [])
            self.assertFalse(os.path.exists("/usr/share/doc/dromlin"))
            self.assertIn(installed_status(), ("", "un"))


if __name__ == "__main__":
    unittest.main()
