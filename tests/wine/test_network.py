"""Certificates and proxies as a Windows user has them: the system's root
store plus the file named by SSL_CERT_FILE or CURL_CA_BUNDLE, and the
Internet Options proxy (read through WinHTTP) when no proxy variable is set."""

import hashlib
import ssl
import tempfile
import unittest

import fixtures
import winefixtures
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"
ROOTS = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates"

_other_ca = None


def other_ca():
    """A second throw-away CA that signed nothing the servers show."""
    global _other_ca
    if _other_ca is None:
        _other_ca = fixtures.CertificateAuthority(tempfile.mkdtemp(prefix="dromlin-other-ca-"), "dromlin other CA")
    return _other_ca


def add_to_root_store(pem_file):
    """Puts a certificate into the prefix's machine root store; returns the registry key."""
    with open(pem_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    # A serialised store element: property 32 (the encoded certificate), flags 1, its length, its bytes.
    blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
    key = ROOTS + "\\" + hashlib.sha1(der).hexdigest().upper()
    winefixtures.reg_add(key, "Blob", blob.hex(), kind="REG_BINARY")
    return key


class NetworkCase(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        self.offer_product(PID, MODEL, self.flat_package())

    def fetch(self, *args, **env):
        return self.run_exe("-m", MODEL, "-o", win(self.outdir), *args, env=self.windows_env(**env))

    def assertDone(self, run):
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.out.endswith("Done.\n\n"), run)

    def assertCatalogRefused(self, run, served_before=0):
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.err.startswith("Could not fetch software update catalog: "), run)
        self.assertEqual(len(self.catalog_site.paths_requested()), served_before)


class CertificateTest(NetworkCase):
    def test_either_variable_names_the_file(self):
        ca = win(fixtures.shared_ca().cert)
        for env in ({"SSL_CERT_FILE": ca}, {"SSL_CERT_FILE": None, "CURL_CA_BUNDLE": ca},
                    {"SSL_CERT_FILE": win(other_ca().cert), "CURL_CA_BUNDLE": ca}):
            with self.subTest(env=env):
                self.assertDone(self.fetch(**env))

    def test_certificate_from_a_ca_neither_file_nor_store_trusts_is_refused(self):
        self.proxy.stop()
        self.proxy = fixtures.ConnectProxy(self.catalog_site, certificate=fixtures.self_signed_certificate())
        self.assertCatalogRefused(self.fetch())
        self.assertCatalogRefused(self.fetch(https_proxy=self.proxy.url, SSL_CERT_FILE=win(other_ca().cert)))

    def test_file_adds_to_the_system_store(self):
        # The file names another CA; the catalog's CA is trusted by the store alone.
        refused = self.fetch(SSL_CERT_FILE=win(other_ca().cert))
        self.assertCatalogRefused(refused)
        key = add_to_root_store(fixtures.shared_ca().cert)
        self.addCleanup(winefixtures.reg_delete, key)
        self.assertDone(self.fetch(SSL_CERT_FILE=win(other_ca().cert)))


class SystemProxyTest(NetworkCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(winefixtures.clear_system_proxy)

    def test_system_proxy_is_used_without_proxy_variables(self):
        winefixtures.set_system_proxy("127.0.0.1:%d" % self.proxy.port)
        self.assertDone(self.fetch(https_proxy=None))
        self.assertEqual(self.proxy.connects, ["%s:443" % fixtures.CATALOG_HOST])
        # Loopback hosts go direct: the file server saw the requests itself.
        self.assertIn("/content/downloads/%s/BootCampESD.pkg" % PID, self.files.site.paths_requested())

    def test_per_scheme_entry_and_bypass_list(self):
        unused = fixtures.ConnectProxy(fixtures.Site())
        self.addCleanup(unused.stop)
        winefixtures.set_system_proxy("http=127.0.0.1:%d;https=127.0.0.1:%d" % (unused.port, self.proxy.port),
                                      "*.example.com;<local>")
        self.assertDone(self.fetch(https_proxy=None))
        self.assertEqual(self.proxy.connects, ["%s:443" % fixtures.CATALOG_HOST])
        self.assertEqual(unused.connects, [])
        # Bypassed, the catalog host is asked for directly, and there is no such host here.
        winefixtures.set_system_proxy("127.0.0.1:%d" % self.proxy.port, "*.APPLE.com")
        self.assertCatalogRefused(self.fetch("--retries", "0", https_proxy=None), served_before=1)
        self.assertEqual(len(self.proxy.connects), 1)

    def test_proxy_variable_wins_over_the_system_setting(self):
        unused = fixtures.ConnectProxy(fixtures.Site())
        self.addCleanup(unused.stop)
        winefixtures.set_system_proxy("127.0.0.1:%d" % unused.port)
        for variable in ("https_proxy", "HTTPS_PROXY", "all_proxy"):
            with self.subTest(variable=variable):
                # all_proxy would take the loopback file server's requests too.
                env = {"https_proxy": None, variable: self.proxy.url, "no_proxy": "127.0.0.1"}
                self.assertDone(self.fetch(**env))
        self.assertEqual(unused.connects, [])
        self.assertEqual(len(self.proxy.connects), 3)


if __name__ == "__main__":
    unittest.main()
