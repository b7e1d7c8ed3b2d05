"""The release archive as a user downloads it (DROMLIN_DIST names the folder
that holds it and SHA256SUMS): what it holds, its checksum, a binary that
loads nothing at run time, completions that match its help listing, and runs
in an empty root (a chroot holding only the binary, a CA bundle and a TMPDIR)
against loopback servers, finding the CA bundle where each common system keeps
it. The empty-root runs need root and are skipped without it."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import fixtures  # noqa: E402
import packages  # noqa: E402

DIST = os.environ.get("DROMLIN_DIST", os.path.join(SOURCE_DIR, "dist"))
MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"
# Where the program looks for a bundle when no variable names one, in its order.
CA_PLACES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
             "/var/lib/ca-certificates/ca-bundle.pem", "/etc/ssl/cert.pem"]
NO_CA = ("No CA certificates found (looked in %s); set SSL_CERT_FILE to a PEM bundle." % ", ".join(CA_PLACES))


def version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(dromlin VERSION ([\d.]+)", f.read()).group(1)


NAME = "dromlin-%s-linux-x86_64" % version()
ARCHIVE = os.path.join(DIST, NAME + ".tar.gz")


class ReleaseArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unpacked = tempfile.mkdtemp(prefix="dromlin-release-")
        with tarfile.open(ARCHIVE) as tar:
            cls.members = {m.name: m for m in tar.getmembers()}
            tar.extractall(cls.unpacked, filter="data")
        cls.top = os.path.join(cls.unpacked, NAME)
        cls.binary = os.path.join(cls.top, "dromlin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked, ignore_errors=True)

    def test_holds_the_program_its_documents_completions_and_licences(self):
        files = sorted(n[len(NAME) + 1:] for n, m in self.members.items() if m.isfile())
        self.assertEqual([f for f in files if not f.startswith("licenses/")],
                         ["README.md", "SECURITY.md", "completions/_dromlin", "completions/dromlin.bash",
                          "completions/dromlin.fish", "dromlin", "dromlin.1"])
        for rel, source in [("README.md", "README.md"), ("SECURITY.md", "SECURITY.md"), ("dromlin.1", "doc/dromlin.1"),
                            ("completions/dromlin.bash", "completions/dromlin.bash")]:
            with open(os.path.join(self.top, rel), "rb") as got, open(os.path.join(SOURCE_DIR, source), "rb") as want:
                self.assertEqual(got.read(), want.read(), rel)
        licensed = {f.split("/")[1] for f in files if f.startswith("licenses/")}
        for library in ("curl", "openssl", "nghttp2", "c-ares", "zlib", "libdeflate", "bzip2", "xz", "pcre2", "pugixml", "glibc",
                        "gcc-runtime"):
            self.assertIn(library, licensed)
        self.assertTrue(all(m.uid == 0 and m.gid == 0 for m in self.members.values()))
        self.assertTrue(self.members[NAME + "/dromlin"].mode & 0o111)

    def test_checksums_name_the_archive_with_its_digest(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f if line.strip())
        with open(ARCHIVE, "rb") as f:
            self.assertEqual(sums[NAME + ".tar.gz"], hashlib.sha256(f.read()).hexdigest())
        for name in sums:
            self.assertTrue(os.path.isfile(os.path.join(DIST, name)), name)

    def test_binary_loads_nothing_at_run_time(self):
        ldd = subprocess.run(["ldd", self.binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertIn("not a dynamic executable", ldd.stdout.decode())
        headers = subprocess.run(["readelf", "-lW", self.binary], stdout=subprocess.PIPE, check=True,
                                 timeout=30).stdout.decode()
        self.assertNotIn("INTERP", headers)
        self.assertNotIn(" DYNAMIC ", headers)

    def test_completions_match_the_help_listing(self):
        env = dict(os.environ, DROMLIN_BIN=self.binary, DROMLIN_COMPLETIONS=os.path.join(self.top, "completions"),
                   PYTHONDONTWRITEBYTECODE="1")
        run = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests", "packaging", "test_completions.py")],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout.decode())


@unittest.skipUnless(os.geteuid() == 0, "an empty root needs chroot, which needs root")
class EmptyRootTest(fixtures.E2ETestCase):
    """The binary alone in a chroot: no libraries, no /etc but a CA bundle, no 7z."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.work, "root")
        for d in ("tmp", "out"):
            os.makedirs(os.path.join(self.root, d))
        with tarfile.open(ARCHIVE) as tar:
            member = tar.getmember(NAME + "/dromlin")
            member.name = "dromlin"
            tar.extract(member, self.root, filter="data")
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(DIST_PATH), self.files.url(PKG_PATH)))])

    def place(self, path, pem_file):
        full = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        shutil.copyfile(pem_file, full)

    def run_in_root(self, *args, **env):
        environment = {"PATH": "/", "TMPDIR": "/tmp", "https_proxy": self.proxy.url, **env}
        root = self.root

        def enter():
            os.chroot(root)
            os.chdir("/")

        done = subprocess.run(["/dromlin", *args], env=environment, preexec_fn=enter, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return fixtures.Run(done)

    def test_version_and_a_whole_x_run(self):
        self.place(CA_PLACES[0], fixtures.shared_ca().cert)
        run = self.run_in_root("-V")
        self.assertEqual((run.returncode, run.out, run.err), (0, version() + "\n", ""))
        self.files.site.add(PKG_PATH, body=packages.make_bootcamp_package(os.path.join(self.work, "p.pkg")))
        run = self.run_in_root("-m", MODEL, "-o", "/out", "-x")
        self.assertEqual(run.returncode, 0, run)
        support = os.path.join(self.root, "out", "BootCamp-" + PID, "WindowsSupport")
        self.assertIn("Windows support files are in /out/BootCamp-%s/WindowsSupport." % PID, run.out)
        for rel, data in packages.WINDOWS_SUPPORT_FILES.items():
            with open(os.path.join(support, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])

    def test_finds_the_bundle_where_each_system_keeps_it(self):
        ca = fixtures.shared_ca().cert
        other = fixtures.CertificateAuthority(tempfile.mkdtemp(dir=self.work), "another CA").cert
        for where in CA_PLACES:
            with self.subTest(where=where):
                shutil.rmtree(os.path.join(self.root, "etc"), ignore_errors=True)
                shutil.rmtree(os.path.join(self.root, "var"), ignore_errors=True)
                # An empty file at an earlier place is passed over; a wrong CA at a later one is never read.
                for before in CA_PLACES[:CA_PLACES.index(where)]:
                    self.place(before, os.devnull)
                for after in CA_PLACES[CA_PLACES.index(where) + 1:]:
                    self.place(after, other)
                self.place(where, ca)
                run = self.run_in_root("-l", "-m", MODEL)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn(PID, run.out)
        # The first place that holds a bundle is the one used, even when its CA is the wrong one.
        self.place(CA_PLACES[0], other)
        run = self.run_in_root("-l", "-m", MODEL, "--retries", "0")
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("Could not fetch software update catalog: ", run.err)

    def test_variables_come_first(self):
        ca = fixtures.shared_ca().cert
        other = fixtures.CertificateAuthority(tempfile.mkdtemp(dir=self.work), "another CA").cert
        self.place(CA_PLACES[0], other)
        self.place("/certs/mine.pem", ca)
        for name in ("SSL_CERT_FILE", "CURL_CA_BUNDLE"):
            with self.subTest(variable=name):
                run = self.run_in_root("-l", "-m", MODEL, **{name: "/certs/mine.pem"})
                self.assertEqual(run.returncode, 0, run)

    def test_without_any_bundle_the_run_ends_before_any_request(self):
        self.place("/etc/ssl/certs/unrelated.pem", fixtures.shared_ca().cert)
        for where in CA_PLACES[:2]:
            self.place(where, os.devnull)
        for args in (["-l", "-m", MODEL], ["-m", MODEL, "-o", "/out", "-x"]):
            with self.subTest(args=args):
                run = self.run_in_root(*args)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.err, NO_CA + "\n")
                self.assertEqual(self.proxy.connects, [])
                self.assertEqual(self.files.site.paths_requested(), [])
                self.assertEqual(os.listdir(os.path.join(self.root, "out")), [])


if __name__ == "__main__":
    unittest.main()
