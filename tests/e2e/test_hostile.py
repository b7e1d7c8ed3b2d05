"""Bad catalogs and bad servers, end to end: every row ends with a clear message
and exit status 0 or 1, never a signal, and leaves no scratch directory."""

import os
import plistlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import (CATALOG_PATH, TEST_HOST_BIN, ConnectProxy, Route, ScriptedE2ETestCase, Turns,  # noqa: E402
                      bootcamp_product, catalog_bytes, date, distribution, expired_certificate,
                      self_signed_certificate, shared_ca, wrong_host_certificate)

MODEL = "MacBookPro14,3"
PACKAGE = b"flat package stand-in\n" * 50
FETCH = "Could not fetch software update catalog: "
READ = "Could not read software update catalog: "
DOWNLOAD = "Error downloading with libcurl: "
NOT_FOUND = "Couldn't find a Boot Camp ESD for model %s." % MODEL


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- catalog bodies ----

def xml(root):
    return plistlib.dumps(root, sort_keys=False)


def products_catalog(products):
    return xml({"Products": products})


def with_bytes(body, placeholder, replacement):
    assert placeholder in body
    return body.replace(placeholder, replacement)


def binary_sample():
    # Long enough for two-byte offsets, so that one can point past the end.
    return catalog_bytes([("041-1", bootcamp_product(dist_url="http://127.0.0.1:9/d", pkg_url="http://127.0.0.1:9/p",
                                                     post_date=date(2020, 1, 1), Title="x" * 300))], fmt="binary")


def binary_trailer(body):
    """(offset size, object count, offset table position) from the 32-byte trailer."""
    offset_size, _, count, _, table = struct.unpack(">6xBBQQQ", body[-32:])
    return offset_size, count, table


def binary_bad_offset_table():
    body = binary_sample()
    return body[:-8] + struct.pack(">Q", len(body) + 4096)


def binary_offset_past_end():
    body = bytearray(binary_sample())
    offset_size, count, table = binary_trailer(body)
    last = table + (count - 1) * offset_size
    body[last:last + offset_size] = (len(body) + 1000).to_bytes(offset_size, "big")
    return bytes(body)


def binary_date_out_of_range():
    body = binary_sample()
    since_2001 = (date(2020, 1, 1) - date(2001, 1, 1)).total_seconds()
    return with_bytes(body, b"\x33" + struct.pack(">d", since_2001), b"\x33" + struct.pack(">d", 1e300))


# ---- what the file server answers ----

def catalog(t, body, **route):
    t.catalog_site.add(CATALOG_PATH, Route(body, **route))


def one_product(t, dist=None, pkg=None, dist_url=None, pkg_url=None, **record):
    """The catalog holds one Boot Camp product 041-1 for MODEL; `dist` and `pkg`
    replace its distribution file and package answers, `record` its entries."""
    if dist_url is None:
        dist_url = t.files.url("/041-1.dist")
        t.files.site.add("/041-1.dist", dist or Route(distribution(MODEL)))
    if pkg_url is None:
        pkg_url = t.files.url("/BootCampESD.pkg")
        t.files.site.add("/BootCampESD.pkg", pkg or Route(PACKAGE))
    product = bootcamp_product(dist_url=dist_url, pkg_url=pkg_url, post_date=date(2020, 1, 1))
    product.update(record)
    catalog(t, catalog_bytes([("041-1", product)]))


def first_skipped(t, dist_url=None, dist=None):
    """Two products for MODEL: 041-1, whose distribution file misbehaves, and
    041-2, which the scan must still reach and choose."""
    if dist_url is None:
        dist_url = t.serve("/041-1.dist")
        t.files.site.add("/041-1.dist", dist)
    good = t.serve("/041-2.dist", distribution(MODEL))
    pkg_url = t.serve("/BootCampESD.pkg", PACKAGE)
    catalog(t, catalog_bytes([
        ("041-1", bootcamp_product(dist_url=dist_url, pkg_url=pkg_url, post_date=date(2021, 1, 1))),
        ("041-2", bootcamp_product(dist_url=good, pkg_url=pkg_url, post_date=date(2020, 1, 1))),
    ]))


def redirect_chain(t, stem, targets, final):
    """/stem0 -> /stem1 -> ... -> /stem{targets}, which answers `final`: a chain of
    `targets` distinct redirect targets. Returns the first URL."""
    for i in range(targets):
        t.files.site.add("/%s%d" % (stem, i), Route(status=302, location="/%s%d" % (stem, i + 1)))
    t.files.site.add("/%s%d" % (stem, targets), final)
    return t.files.url("/%s0" % stem)


def redirect_loop(t, stem, visits, final):
    """/stem -> /stemA -> /stemB -> /stemA ...: the target /stemA is reached
    `visits` times, the last time answering `final`. Returns the first URL."""
    a, b = "/%sA" % stem, "/%sB" % stem
    t.files.site.add("/" + stem, Route(status=302, location=a))
    t.files.site.add(a, Turns(*([Route(status=302, location=b)] * (visits - 1) + [final])))
    t.files.site.add(b, Route(status=302, location=a))
    return t.files.url("/" + stem)


def post_date_not_a_date(t):
    one_product(t, PostDate="2020-01-01T00:00:00Z")
    return {"args": ["-p", "041-1"]}  # a single candidate is chosen without reading its date


def tls_proxy(t, certificate):
    """Replaces the catalog proxy by one presenting `certificate`."""
    t.proxy.stop()
    t.proxy = ConnectProxy(t.catalog_site, certificate=certificate)
    t.addCleanup(t.proxy.stop)
    one_product(t)
    return {"env": t.env(https_proxy=t.proxy.url)}


def windows_backslash_id(t):
    dist_url = t.serve("/041-1.dist", distribution(MODEL))
    catalog(t, catalog_bytes([("041\\1", bootcamp_product(dist_url=dist_url, pkg_url=t.serve("/p.pkg", PACKAGE)))]))
    return {"binary": TEST_HOST_BIN, "env": t.env(DROMLIN_TEST_OS="Windows", DROMLIN_TEST_MACHINE="AMD64")}


def refused_proxy(t):
    one_product(t)
    return {"env": t.env(https_proxy="http://127.0.0.1:%d" % closed_port())}


def _garbage():
    return Route(raw=b"garbage\r\n\r\n")


_catalog_body = products_catalog({"041-1": {"ServerMetadataURL": "https://x.invalid/BootCamp/041-1.smd"}})
_loose = PACKAGE * 4

# (name, setup, exit status, fragment). The fragment is looked for on stderr for
# status 1, on stdout for status 0; "skipped" rows expect 041-2 to be chosen.
CHOSEN_SECOND = "Distribution 041-2 supports models: %s" % MODEL
ROWS = [
    # -- catalog bodies --
    ("empty body", lambda t: catalog(t, b""), 1, READ + "XML error: No document element"),
    ("HTML page with status 200", lambda t: catalog(t, b"<!DOCTYPE html><html><body>Hello</body></html>"), 1,
     READ + "root element is <html>"),
    ("truncated XML", lambda t: catalog(t, _catalog_body[:len(_catalog_body) // 2]), 1, READ + "XML error"),
    ("XML with a wrong root", lambda t: catalog(t, b"<?xml version='1.0'?><catalog><dict/></catalog>"), 1,
     READ + "root element is <catalog>, not <plist>"),
    ("root not a dictionary", lambda t: catalog(t, xml(["Products"])), 1, READ + "its root is not a dictionary"),
    ("binary: bad offset table", lambda t: catalog(t, binary_bad_offset_table()), 1,
     READ + "binary property list has a bad offset table"),
    ("binary: offset past the end", lambda t: catalog(t, binary_offset_past_end()), 1,
     READ + "binary property list has an offset past the objects"),
    ("binary: truncated trailer", lambda t: catalog(t, binary_sample()[:-5]), 1,
     READ + "binary property list has a bad trailer"),
    ("binary: date out of range", lambda t: catalog(t, binary_date_out_of_range()), 1, READ + "date out of range"),
    ("Products not a dictionary", lambda t: catalog(t, xml({"Products": ["041-1"]})), 1,
     READ + "Products is not a dictionary"),
    ("product record not a dictionary", lambda t: catalog(t, products_catalog({"041-1": "BootCamp"})), 1,
     "Catalog product 041-1 is not a dictionary."),
    ("ServerMetadataURL not a string",
     lambda t: catalog(t, products_catalog({"041-1": {"ServerMetadataURL": ["BootCamp"]}})), 1,
     "Catalog product 041-1 has a ServerMetadataURL that is not a string."),
    ("Distributions not a dictionary", lambda t: one_product(t, Distributions=["http://127.0.0.1:9/BootCamp"]), 1,
     "Catalog product 041-1 has a Distributions that is not a dictionary."),
    ("English not a string", lambda t: one_product(t, Distributions={"English": 7}), 1,
     "Catalog product 041-1 has an English distribution that is not a string."),
    ("PostDate not a date (-p)", post_date_not_a_date, 1,
     "Catalog product 041-1 has a PostDate that is not a date."),
    ("Packages not an array", lambda t: one_product(t, Packages={"URL": "http://127.0.0.1:9/x.pkg"}), 1,
     "Catalog product 041-1 has Packages that is not an array."),
    ("Packages element not a dictionary", lambda t: one_product(t, Packages=["http://127.0.0.1:9/x.pkg"]), 1,
     "Catalog product 041-1 has a package that is not a dictionary."),
    ("package URL not a string", lambda t: one_product(t, Packages=[{"URL": 7}]), 1,
     "Catalog product 041-1 has a package URL that is not a string."),
    ("invalid UTF-8 in a product ID",
     lambda t: catalog(t, with_bytes(products_catalog({"041-XX": bootcamp_product("http://127.0.0.1:9/d")}),
                                     b"041-XX", b"041-\xff\xfe")), 1, READ + "invalid UTF-8"),
    ("invalid UTF-8 in a URL",
     lambda t: catalog(t, with_bytes(products_catalog({"041-1": bootcamp_product("http://127.0.0.1:9/XX.dist")}),
                                     b"XX.dist", b"\xc3(.dist")), 1, READ + "invalid UTF-8"),
    ("binary: invalid UTF-8 in a product ID",
     lambda t: catalog(t, with_bytes(catalog_bytes([("041-XX", bootcamp_product("http://127.0.0.1:9/d"))], "binary"),
                                     b"041-XX", b"041-\xff\xfe")), 1, READ + "invalid UTF-8 in a string"),
    ("integer too large",
     lambda t: catalog(t, with_bytes(xml({"CatalogVersion": 424242, "Products": {}}), b"424242",
                                     b"99999999999999999999999")), 1, READ + "integer out of range"),
    ("date out of range",
     lambda t: catalog(t, with_bytes(products_catalog({"041-1": {"PostDate": date(2020, 1, 1)}}),
                                     b"2020-01-01T00:00:00Z", b"2020-13-01T00:00:00Z")), 1, READ + "date out of range"),
    # -- connections refused, closed, garbled --
    ("catalog proxy refuses the connection", refused_proxy, 1, FETCH + "Failed to connect to 127.0.0.1 port"),
    ("distribution on a closed port: skipped",
     lambda t: first_skipped(t, dist_url="http://127.0.0.1:%d/041-1.dist" % closed_port()), 0, CHOSEN_SECOND),
    ("closed mid-catalog", lambda t: catalog(t, _catalog_body, content_length=len(_catalog_body) + 100,
                                             cut_after=len(_catalog_body) // 2), 1,
     FETCH + "transfer closed with"),
    ("closed mid-distribution: skipped", lambda t: first_skipped(
        t, dist=Route(distribution(MODEL), content_length=500, cut_after=40)), 0, CHOSEN_SECOND),
    ("closed mid-package", lambda t: one_product(t, pkg=Route(_loose, content_length=len(_loose), cut_after=100)), 1,
     DOWNLOAD + "the body ended after 100 of %d bytes" % len(_loose)),
    ("garbage status line: catalog", lambda t: catalog(t, b"", raw=b"garbage\r\n\r\n"), 1, FETCH),
    ("garbage status line: distribution skipped", lambda t: first_skipped(t, dist=_garbage()), 0, CHOSEN_SECOND),
    ("garbage status line: package", lambda t: one_product(t, pkg=_garbage()), 1, DOWNLOAD),
    # -- TLS --
    ("TLS certificate for the wrong host", lambda t: tls_proxy(t, wrong_host_certificate()), 1,
     FETCH + "SSL: no alternative certificate subject name matches target host name 'swscan.apple.com'"),
    ("TLS certificate self-signed", lambda t: tls_proxy(t, self_signed_certificate()), 1,
     FETCH + "SSL certificate problem: self-signed certificate"),
    ("TLS certificate expired", lambda t: tls_proxy(t, expired_certificate()), 1,
     FETCH + "SSL certificate problem: certificate has expired"),
    # -- redirects --
    ("package: 10 distinct redirect targets", lambda t: one_product(t, pkg_url=redirect_chain(t, "r", 10, Route(PACKAGE))),
     0, "Done."),
    ("package: 11 distinct redirect targets", lambda t: one_product(t, pkg_url=redirect_chain(t, "r", 11, Route(PACKAGE))),
     1, DOWNLOAD + "too many redirects (more than 10 targets)"),
    ("package: same target 4 times", lambda t: one_product(t, pkg_url=redirect_loop(t, "loop", 4, Route(PACKAGE))), 0,
     "Done."),
    ("package: same target 5 times", lambda t: one_product(t, pkg_url=redirect_loop(t, "loop", 5, Route(PACKAGE))), 1,
     DOWNLOAD + "redirect loop: http://127.0.0.1:"),
    ("distribution: 10 distinct redirect targets",
     lambda t: one_product(t, dist_url=redirect_chain(t, "d", 10, Route(distribution(MODEL)))), 0,
     "Distribution 041-1 supports models: %s" % MODEL),
    ("distribution: 11 distinct redirect targets: skipped",
     lambda t: first_skipped(t, dist_url=redirect_chain(t, "d", 11, Route(distribution(MODEL)))), 0, CHOSEN_SECOND),
    ("distribution: same target 5 times: skipped",
     lambda t: first_skipped(t, dist_url=redirect_loop(t, "loop", 5, Route(distribution(MODEL)))), 0, CHOSEN_SECOND),
    ("catalog: redirect to file://",
     lambda t: catalog(t, b"", status=302, location="file:///etc/passwd"), 1,
     FETCH + "unsupported URL scheme 'file' in file:///etc/passwd"),
    ("distribution: redirect to file://: skipped",
     lambda t: first_skipped(t, dist=Route(status=302, location="file:///etc/passwd")), 0, CHOSEN_SECOND),
    ("distribution: redirect to ftp://: skipped",
     lambda t: first_skipped(t, dist=Route(status=301, location="ftp://127.0.0.1/x")), 0, CHOSEN_SECOND),
    ("package: redirect to file://",
     lambda t: one_product(t, pkg=Route(status=307, location="file:///etc/passwd")), 1,
     DOWNLOAD + "unsupported URL scheme 'file' in file:///etc/passwd"),
    ("package: redirect to ftp://",
     lambda t: one_product(t, pkg=Route(status=308, location="ftp://127.0.0.1/x")), 1,
     DOWNLOAD + "unsupported URL scheme 'ftp' in ftp://127.0.0.1/x"),
    # -- error statuses --
    ("catalog 404", lambda t: catalog(t, b"gone", status=404), 1, FETCH + "HTTP Error 404: Not Found"),
    ("catalog 500", lambda t: catalog(t, b"oops", status=500), 1, FETCH + "HTTP Error 500: Internal Server Error"),
    ("distribution 404: skipped", lambda t: first_skipped(t, dist=Route(b"gone", status=404)), 0, CHOSEN_SECOND),
    ("distribution 500: skipped", lambda t: first_skipped(t, dist=Route(b"oops", status=500)), 0, CHOSEN_SECOND),
    ("package 404", lambda t: one_product(t, pkg=Route(b"gone", status=404)), 1, DOWNLOAD + "HTTP Error 404: Not Found"),
    ("package 500", lambda t: one_product(t, pkg=Route(b"oops", status=500)), 1,
     DOWNLOAD + "HTTP Error 500: Internal Server Error"),
    # -- names that would lead elsewhere --
    ("package URL with the file scheme", lambda t: one_product(t, pkg_url="file:///etc/passwd"), 1,
     DOWNLOAD + "unsupported URL scheme 'file' in file:///etc/passwd"),
    ("product ID with a backslash on Windows", windows_backslash_id, 1,
     "Product ID 041\\1 contains a directory separator; refusing to use it in a path."),
]


class HostileInputTest(ScriptedE2ETestCase):

    def fresh_row(self):
        """New servers, directories and a `7z` that succeeds, for one row."""
        self.doCleanups()
        self.setUp()
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "7z"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "7z"), 0o755)
        return bin_dir

    def test_every_row_ends_cleanly(self):
        for name, setup, status, fragment in ROWS:
            with self.subTest(name):
                bin_dir = self.fresh_row()
                extra = setup(self) or {}
                env = extra.get("env") or self.env()
                env["PATH"] = bin_dir + os.pathsep + env.get("PATH", os.defpath)
                cwd = os.path.join(self.work, "cwd")
                os.mkdir(cwd)
                # Each row is one failing attempt.
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, "--retries", "0", *extra.get("args", []),
                                       env=env, cwd=cwd, binary=extra.get("binary"), timeout=60)
                self.assertIn(run.returncode, (0, 1), run)  # never a signal
                self.assertEqual(run.returncode, status, run)
                if status == 1:
                    # The fatal message ends the error stream.
                    self.assertTrue(run.err.endswith("\n"), run)
                    self.assertIn(fragment, run.err.splitlines()[-1], run)
                    self.assertNotIn("Done.", run.out)
                else:
                    self.assertIn(fragment, run.out, run)
                    self.assertIn("Done.", run.out, run)
                    if fragment == CHOSEN_SECOND:
                        # The misbehaving product was passed over, with one warning that names it.
                        self.assertNotIn("041-1", run.out, run)
                        self.assertEqual(run.err.count("Warning"), 1, run)
                        self.assertRegex(run.err, r"^Warning: could not read the distribution file \S+ of product "
                                                  r"041-1 \(.+\); it is left out\.\n", run)
                        self.assertEqual(os.listdir(self.outdir), ["BootCamp-041-2"])
                self.assertScratchGone()
                # Nothing written but the landing directory, and that stays empty after a failure.
                self.assertEqual(os.listdir(cwd), [])
                landings = os.listdir(self.outdir)
                self.assertLessEqual(set(landings), {"BootCamp-041-1", "BootCamp-041-2"})
                if status == 1:
                    self.assertEqual([os.listdir(os.path.join(self.outdir, d)) for d in landings], [[]] * len(landings))


class TrustTest(ScriptedE2ETestCase):
    """Where trust comes from: the CA bundle named by the environment, and the
    macOS tools at their fixed paths rather than from the search path."""

    def test_ca_bundle_from_the_environment(self):
        ca = shared_ca()
        hashed = os.path.join(self.work, "certs")
        os.mkdir(hashed)
        shutil.copy(ca.cert, hashed)
        subprocess.run(["openssl", "rehash", hashed], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        other = self_signed_certificate("other-ca.example")[0]
        catalog(self, catalog_bytes([]))
        cases = [  # (name, CA variables, catalog reached)
            ("none: the system store knows no test CA", {}, False),
            ("SSL_CERT_FILE", {"SSL_CERT_FILE": ca.cert}, True),
            ("CURL_CA_BUNDLE", {"CURL_CA_BUNDLE": ca.cert}, True),
            ("CURL_CA_BUNDLE before SSL_CERT_FILE", {"CURL_CA_BUNDLE": ca.cert, "SSL_CERT_FILE": other}, True),
            ("CURL_CA_BUNDLE naming another CA", {"CURL_CA_BUNDLE": other, "SSL_CERT_FILE": ca.cert}, False),
            ("SSL_CERT_DIR", {"SSL_CERT_DIR": hashed}, True),
        ]
        for name, variables, reached in cases:
            with self.subTest(name):
                env = self.env()
                del env["SSL_CERT_FILE"]
                env.update(variables)
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, env=env)
                self.assertEqual(run.returncode, 1, run)
                if reached:
                    self.assertEqual(run.err, NOT_FOUND + "\n", run)
                else:
                    self.assertIn(FETCH + "SSL certificate problem", run.err, run)
                self.assertScratchGone()

    def test_tools_get_their_arguments_without_a_shell(self):
        tools = os.path.join(self.work, "tools")
        os.mkdir(tools)
        record = os.path.join(self.work, "7z.args")
        with open(os.path.join(tools, "7z"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' % record)
        os.chmod(os.path.join(tools, "7z"), 0o755)
        # Words a shell would act on, in the output directory and so in the landing path.
        outdir = os.path.join(self.work, "out $(touch injected) ;touch injected2; `touch injected3` '\"")
        os.mkdir(outdir)
        one_product(self)
        env = self.env()
        env["PATH"] = tools + os.pathsep + env.get("PATH", os.defpath)
        run = self.run_dromlin("-m", MODEL, "-o", outdir, env=env, cwd=self.work)
        self.assertEqual(run.returncode, 0, run)
        with open(record) as f:
            args = f.read().splitlines()
        self.assertEqual(args[0], "x")
        self.assertRegex(args[1], r"/bootcamp-unpack_[a-z0-9_]{8}/BootCampESD\.pkg$")
        # The folder is written aside, under a hidden name in the output directory.
        self.assertEqual(len(args), 3)
        self.assertRegex(args[2], "^-o%s" % re.escape(os.path.join(outdir, ".BootCamp-041-1.new-")) +
                         r"[a-z0-9_]{8}/BootCamp-041-1$")
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith("injected")], [])
        self.assertScratchGone()

    def test_macos_tools_come_from_fixed_paths(self):
        tools = os.path.join(self.work, "tools")
        os.mkdir(tools)
        for tool in ("pkgutil", "tar"):
            with open(os.path.join(tools, tool), "w") as f:
                f.write("#!/bin/sh\ntouch %s/%s.ran\n" % (tools, tool))
            os.chmod(os.path.join(tools, tool), 0o755)
        # pkgutil: nothing at the fixed path on this system. tar: the system's, given a
        # stand-in pkgutil that leaves a Payload for it.
        expanding = os.path.join(tools, "expanding-pkgutil")
        with open(expanding, "w") as f:
            f.write('#!/bin/sh\nmkdir -p "$3" && echo not-a-tarball > "$3/Payload"\n')
        os.chmod(expanding, 0o755)
        # Each fails (the one not there, or the system's tar on what is not a tarball) and ends the run.
        cases = [("pkgutil", {}, "Could not start /usr/sbin/pkgutil: "),
                 ("tar", {"DROMLIN_TEST_PKGUTIL": expanding}, "Command failure: /usr/bin/tar -xz -C ")]
        for tool, variables, message in cases:
            with self.subTest(tool):
                if tool == "pkgutil" and os.path.exists("/usr/sbin/pkgutil"):
                    self.skipTest("this system has a /usr/sbin/pkgutil")
                one_product(self)
                env = self.env(DROMLIN_TEST_OS="Darwin", **variables)
                env["PATH"] = tools + os.pathsep + env.get("PATH", os.defpath)
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, env=env, binary=TEST_HOST_BIN)
                self.assertEqual(run.returncode, 1, run)
                self.assertIn(message, run.err)
                self.assertEqual(sorted(os.listdir(tools)), ["expanding-pkgutil", "pkgutil", "tar"],
                                 "a tool was taken from the search path")
                self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
