"""--make-mirror: a static tree of the Boot Camp products that a web server
serves to `--catalog-url` runs, refreshed in place; served here by a real nginx
that the test starts on loopback and stops."""

import fcntl
import gzip
import hashlib
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

import fixtures
import packages
from fixtures import ResumableFile, Route, wait_until
from test_drivers import bootcamp_package

MODEL = "MacBookPro14,3"
OTHER_MODEL = "iMac18,1"
CATALOG = "index.sucatalog"


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def urls_in(value):
    """Every http(s) URL a property-list value holds."""
    if isinstance(value, str):
        return [value] if value.startswith(("http://", "https://")) else []
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, list):
        return [u for v in value for u in urls_in(v)]
    return []


def read_catalog(path):
    with open(path, "rb") as f:
        data = f.read()
    return plistlib.loads(gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data)


def tree(directory):
    """{relative path: bytes} of every file under `directory`."""
    found = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = f.read()
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """Debian's nginx serving `root` on 127.0.0.1, with its own configuration,
    temporary paths and logs under `prefix`; stopped by its pid when the test
    ends, or after `lifetime` seconds at the latest."""

    def __init__(self, root, prefix, lifetime=fixtures.DEFAULT_LIFETIME):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            raise AssertionError("nginx is not installed: scripts/bootstrap installs nginx-light")
        self.port = free_port()
        temp = "".join("%s_temp_path %s/%s;\n" % (k, prefix, k)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("%sworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n access_log %s/access.log;\n %s default_type application/octet-stream;\n"
                    " server { listen 127.0.0.1:%d; root %s; location ~ /\\. { deny all; } }\n}\n"
                    % ("user root;\n" if os.geteuid() == 0 else "", prefix, prefix, prefix, temp, self.port, root))
        self.proc = subprocess.Popen([binary, "-c", conf, "-p", prefix, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.timer = threading.Timer(lifetime, self.stop)
        self.timer.daemon = True
        self.timer.start()
        wait_until(self._accepts, "nginx to listen on port %d" % self.port)
        self.access_log = os.path.join(prefix, "access.log")

    def _accepts(self):
        if self.proc.poll() is not None:
            raise AssertionError("nginx ended at once with status %d" % self.proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.timer.cancel()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class MirrorCase(fixtures.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.mirror = os.path.join(self.work, "mirror")
        self.mirror_url = "http://mirror.example.internal/bootcamp"
        self.products = []  # (product id, record), in catalog order
        self.bodies = {}  # origin URL -> bytes
        self.catalog_form = ("xml", False)
        # A run that stops reading mid-body resets the connection: expected here.
        self.files.httpd.handle_error = lambda request, client_address: None

    def add_product(self, pid, model, body, version="6.1.7577", digest=None):
        """A Boot Camp product for `model` whose package is `body`; returns the package's ResumableFile."""
        base = "/content/downloads/%s/" % pid
        dist = self.serve(base + pid + ".English.dist", fixtures.distribution(model))
        smd = self.serve(base + "BootCampESD.smd", plistlib.dumps({"CFBundleShortVersionString": version}))
        pkm = self.serve(base + "BootCampESD.pkm", b"<pkg-info/>")
        package = ResumableFile(body)
        self.files.site.add(base + "BootCampESD.pkg", package)
        pkg = self.files.url(base + "BootCampESD.pkg")
        self.bodies.update({dist: fixtures.distribution(model), pkg: body, pkm: b"<pkg-info/>",
                            smd: plistlib.dumps({"CFBundleShortVersionString": version})})
        record = {"ServerMetadataURL": smd, "PostDate": fixtures.date(2019, 5, 16, 17, 33, 59),
                  "Distributions": {"English": dist},
                  "Packages": [{"URL": pkg, "Size": len(body), "Digest": (digest or sha1(body)).upper(),
                                "MetadataURL": pkm}]}
        self.products.append((pid, record))
        self.publish()
        return package

    def publish(self):
        other = {"ServerMetadataURL": self.files.url("/other/Safari.smd"),
                 "Packages": [{"URL": self.files.url("/other/Safari.pkg"), "Size": 5}]}
        root = {"CatalogVersion": 2, "ApplePostURL": "http://metrics.example.invalid/post",
                "IndexDate": fixtures.date(2026, 12, 1), "Products": dict([("091-0001", other), *self.products])}
        fmt, gzipped = self.catalog_form
        data = plistlib.dumps(root, fmt=plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML, sort_keys=False)
        self.catalog_site.add(fixtures.CATALOG_PATH, Route(gzip.compress(data) if gzipped else data))

    def make(self, *extra, mirror_url=None):
        return self.run_dromlin("--make-mirror", self.mirror, "--mirror-url", mirror_url or self.mirror_url, *extra)

    def package_path(self, pid):
        return os.path.join(self.mirror, "products", pid, "BootCampESD.pkg")

    def requested(self):
        paths = self.files.site.paths_requested()
        with self.files.site.lock:
            self.files.site.requests.clear()
        return paths


class MakingTest(MirrorCase):
    def test_mirror_holds_the_boot_camp_products_in_the_catalog_s_own_form(self):
        body = bootcamp_package(self.work)
        for form in (("xml", False), ("binary", False), ("xml", True), ("binary", True)):
            with self.subTest(form=form):
                shutil.rmtree(self.mirror, True)
                self.products, self.catalog_form = [], form
                self.add_product("041-0001", MODEL, body)
                self.add_product("041-0002", OTHER_MODEL, b"another package")
                run = self.make()
                self.assertEqual(run.returncode, 0, run)
                with open(os.path.join(self.mirror, CATALOG), "rb") as f:
                    written = f.read()
                self.assertEqual(written[:2] == b"\x1f\x8b", form[1])
                plain = gzip.decompress(written) if form[1] else written
                self.assertEqual(plain[:8] == b"bplist00", form[0] == "binary")
                catalog = plistlib.loads(plain)
                self.assertEqual(list(catalog), ["CatalogVersion", "IndexDate", "Products"])
                self.assertEqual(list(catalog["Products"]), ["041-0001", "041-0002"])
                # Every URL the catalog holds is the mirror's, and serves the origin's bytes.
                urls = urls_in(catalog)
                self.assertEqual(len(urls), 8)
                originals = urls_in(dict(self.products))
                for url, origin in zip(urls, originals):
                    self.assertTrue(url.startswith(self.mirror_url + "/products/"), url)
                    with open(os.path.join(self.mirror, url[len(self.mirror_url) + 1:]), "rb") as f:
                        self.assertEqual(f.read(), self.bodies[origin], url)
                self.assertNotIn("/other/Safari.pkg", self.requested())
                self.assertIn("Mirror of 2 products in %s: fetched 2 packages" % self.mirror, run.out)
                self.assertIn("Give the machines --catalog-url %s/%s" % (self.mirror_url, CATALOG), run.out)

    def test_models_named_keep_their_products_only(self):
        self.add_product("041-0001", MODEL, b"one")
        self.add_product("041-0002", OTHER_MODEL, b"two")
        run = self.make("-m", OTHER_MODEL)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(list(read_catalog(os.path.join(self.mirror, CATALOG))["Products"]), ["041-0002"])
        self.assertFalse(os.path.exists(os.path.join(self.mirror, "products", "041-0001")))

    def test_package_whose_digest_is_wrong_is_not_kept(self):
        self.add_product("041-0001", MODEL, b"the package as served", digest=sha1(b"another package"))
        run = self.make()
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("SHA-1", run.err)
        self.assertFalse(os.path.exists(self.package_path("041-0001")))
        self.assertFalse(os.path.exists(os.path.join(self.mirror, CATALOG)), "catalog written without its package")
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.package_path("041-0001")))
                          if n.startswith(".")], [], "partial file left behind")

    def test_second_run_fetches_only_what_is_new_and_a_refresh_replaces_the_catalog_whole(self):
        self.add_product("041-0001", MODEL, b"first package" * 1000)
        self.assertEqual(self.make().returncode, 0)
        self.requested()
        self.add_product("041-0002", MODEL, b"second package" * 1000)
        run = self.make()
        self.assertEqual(run.returncode, 0, run)
        paths = self.requested()
        self.assertEqual([p for p in paths if p.endswith(".pkg")], ["/content/downloads/041-0002/BootCampESD.pkg"])
        self.assertIn("fetched 1 package (0.0 MB), kept 1 (0.0 MB)", run.out)
        self.assertEqual(list(read_catalog(os.path.join(self.mirror, CATALOG))["Products"]), ["041-0001", "041-0002"])
        self.assertEqual(sorted(n for n in os.listdir(self.mirror) if not n.startswith(".")), [CATALOG, "products"])
        self.assertEqual([n for n in tree(os.path.join(self.mirror, "products")) if ".partial" in n], [])

    def test_a_package_cut_mid_way_is_resumed_and_by_the_next_run_through_a_download_cache(self):
        body = bytes(range(256)) * 1000
        package = self.add_product("041-0001", MODEL, body)
        package.plan = [("close", 100_000)]
        run = self.make("--retries", "1")
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("cut at 100000 of %d bytes" % len(body), run.out)
        self.assertEqual(package.requests[1].get("range"), "bytes=100000-")
        with open(self.package_path("041-0001"), "rb") as f:
            self.assertEqual(f.read(), body)

        # Through a download cache the part survives a run that gives up, and the next goes on from it.
        shutil.rmtree(self.mirror)
        cache = os.path.join(self.work, "cache")
        package.requests.clear()
        package.plan = [("close", 50_000)]
        cut = self.make("--retries", "0", "--download-cache", cache)
        self.assertEqual(cut.returncode, 1, cut)
        self.assertFalse(os.path.exists(os.path.join(self.mirror, CATALOG)))
        again = self.make("--download-cache", cache)
        self.assertEqual(again.returncode, 0, again)
        self.assertEqual(package.requests[1].get("range"), "bytes=50000-")
        with open(self.package_path("041-0001"), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_a_run_interrupted_mid_package_leaves_the_old_catalog_and_the_next_goes_on_from_there(self):
        body = bytes(range(256)) * 1000
        package = self.add_product("041-0001", MODEL, body)
        # A whole number of the transfer's 64 KiB batches, so the part on disk is all that arrived.
        package.plan = [("pause", 131_072)]
        partial = os.path.join(self.mirror, ".dromlin-cache", "partial", "041-0001", "BootCampESD.pkg")
        proc = subprocess.Popen([fixtures.DROMLIN_BIN, "--make-mirror", self.mirror, "--mirror-url", self.mirror_url],
                                env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= 131_072, "the first part on disk")
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(30), 128 + signal.SIGINT)
        finally:
            package.release.set()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertFalse(os.path.exists(os.path.join(self.mirror, CATALOG)))
        self.assertFalse(os.path.exists(self.package_path("041-0001")))
        run = self.make()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(package.requests[1].get("range"), "bytes=131072-")
        with open(self.package_path("041-0001"), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_products_gone_from_the_catalog_are_removed_with_prune_only(self):
        self.add_product("041-0001", MODEL, b"one")
        self.add_product("041-0002", MODEL, b"two")
        self.assertEqual(self.make().returncode, 0)
        self.products = self.products[1:]
        self.publish()
        kept = self.make()
        self.assertEqual(kept.returncode, 0, kept)
        self.assertTrue(os.path.exists(self.package_path("041-0001")))
        self.assertIn("(--prune removes it): 041-0001.", kept.out)
        pruned = self.make("--prune")
        self.assertEqual(pruned.returncode, 0, pruned)
        self.assertEqual(os.listdir(os.path.join(self.mirror, "products")), ["041-0002"])
        self.assertIn("Removed what the catalog no longer lists: 041-0001.", pruned.out)


    def test_one_refresh_at_a_time(self):
        self.add_product("041-0001", MODEL, b"one")
        os.mkdir(self.mirror)
        with open(os.path.join(self.mirror, ".dromlin-mirror.lock"), "w") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            run = self.make()
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("Another dromlin process is making the mirror in %s; try again once it is done." % self.mirror,
                      run.err)
        self.assertEqual(self.catalog_site.paths_requested(), [])


class ServedTest(MirrorCase):
    def test_runs_from_the_mirror_served_by_nginx_give_what_they_give_from_the_origin(self):
        self.add_product("041-0001", MODEL, bootcamp_package(self.work))
        self.add_product("041-0002", OTHER_MODEL, b"another package")
        prefix = tempfile.mkdtemp(prefix="dromlin-nginx-", dir=self.work)
        nginx = Nginx(self.mirror, prefix)
        self.addCleanup(nginx.stop)
        made = self.make(mirror_url=nginx.url("/"))
        self.assertEqual(made.returncode, 0, made)

        def runs(*catalog):
            out = {}
            for name, args in (("list", ["-l"]), ("plain", []), ("drivers", ["-x"])):
                outdir = os.path.join(self.work, name + str(len(catalog)))
                os.mkdir(outdir)
                run = self.run_dromlin("-m", MODEL, *args, *catalog, "-o", outdir)
                self.assertEqual(run.returncode, 0, run)
                out[name] = run.out[run.out.find("Boot Camp products"):] if args == ["-l"] else tree(outdir)
            return out

        origin = runs()
        self.proxy.stop()
        self.files.stop()
        served = runs("--catalog-url", nginx.url("/" + CATALOG))
        self.assertEqual(served, origin)
        self.assertIn("version 6.1.7577", served["list"])
        self.assertIn(os.path.join("BootCamp-041-0001", "WindowsSupport", "BootCamp", "setup.exe"), served["drivers"])


class UsageTest(MirrorCase):
    def test_options_that_cannot_go_with_a_mirror(self):
        cases = [
            (["-x"], "--make-mirror cannot be combined with"),
            (["-i"], "--make-mirror cannot be combined with"),
            (["-k"], "--make-mirror cannot be combined with"),
            (["-l"], "--make-mirror cannot be combined with"),
            (["-p", "041-0001"], "--make-mirror cannot be combined with"),
            (["-o", "."], "--make-mirror cannot be combined with"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                run = self.make(*extra)
                self.assertEqual(run.returncode, 2, run)
                self.assertIn("dromlin: error: " + message, run.err)
        for args, message in ((["--make-mirror", self.mirror], "--make-mirror needs --mirror-url"),
                              (["--mirror-url", self.mirror_url], "--mirror-url and --prune need --make-mirror"),
                              (["--prune"], "--mirror-url and --prune need --make-mirror"),
                              (["--make-mirror=", "--mirror-url", self.mirror_url], "--make-mirror needs a directory")):
            with self.subTest(args=args):
                run = self.run_dromlin(*args)
                self.assertEqual(run.returncode, 2, run)
                self.assertIn("dromlin: error: " + message, run.err)
        self.assertEqual(self.catalog_site.paths_requested(), [])

    def test_a_mirror_url_or_directory_that_cannot_be_used_ends_before_the_network(self):
        for args, message in (
                (["--mirror-url", "ftp://mirror.example/"], "Mirror URL ftp://mirror.example/ is not an http or https URL."),
                (["--make-mirror", os.path.join(self.work, "no", "such")],
                 "Mirror directory %s cannot be created: " % os.path.join(self.work, "no", "such"))):
            with self.subTest(args=args):
                run = self.run_dromlin("--make-mirror", self.mirror, "--mirror-url", self.mirror_url, *args)
                self.assertEqual(run.returncode, 1, run)
                self.assertIn(message, run.err)
        self.assertEqual(self.catalog_site.paths_requested(), [])


if __name__ == "__main__":
    unittest.main()
