"""--download-cache: packages and the catalog kept between runs and checked
before they are used again, cut downloads resumed within a run and by the next
one, one process at a time per product, and the free-space check that every
run makes before a package's body is read.

The stall cases pass a short --timeout, so a stall is told apart in two seconds."""

import os
import plistlib
import re
import shutil
import signal
import subprocess
import unittest

import fixtures
import packages
from digesting import BLOCK, DIST_PATH, MODEL, PID, PKG_PATH, SIZE, DigestingCase, cut_message, sha1
from fixtures import ResumableFile, Route, read_until, wait_until


def progress(readsofar, total):
    """One progress report, as written on the error stream."""
    return "\r%5.1f%% %*d / %d bytes" % (readsofar * 100.0 / total, len(str(total)), readsofar, total)


class CacheCase(DigestingCase):
    def setUp(self):
        super().setUp()
        self.landing = os.path.join(self.outdir, "BootCamp-" + PID)
        self.package = os.path.join(self.cache, "packages", PID, "BootCampESD.pkg")
        self.partial = os.path.join(self.cache, "partial", PID, "BootCampESD.pkg")

    def offer(self, body, digest=True, size=True, **file_options):
        """One product for MODEL whose package is a ResumableFile of `body`; returns that file."""
        route = ResumableFile(body, **file_options)
        self.files.site.add(PKG_PATH, route)
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        self.describe(body, digest, size)
        return route

    def describe(self, body, digest=True, size=True, pid=PID, pkg_url=None):
        """The catalog's entry for the package: its size and digest, or without them."""
        record = fixtures.bootcamp_product(self.dist_url, pkg_url or self.pkg_url)
        package = record["Packages"][0]
        if size:
            package["Size"] = len(body)
        if digest:
            package["Digest"] = sha1(body).upper()
        self.set_catalog([(pid, record)])

    def args(self, *extra):
        return ["-m", MODEL, "-o", self.outdir, "--download-cache", self.cache, *extra]

    def fetch(self, *extra, env=None, binary=None):
        return self.run_dromlin(*self.args(*extra), env=env or self.env(), binary=binary)

    def start(self, *extra, env=None, binary=None):
        return subprocess.Popen([binary or fixtures.DROMLIN_BIN, *self.args(*extra)], env=env or self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def unpacked(self):
        """(path, SHA-1 as the stand-in 7z found it) for each unpacking."""
        calls = packages.read_calls(self.record) if os.path.exists(self.record) else []
        return [(c[2], d) for c, d in zip(calls, self.digests_seen())]

    def cache_files(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.cache) for d, _, names in os.walk(self.cache)
                      for f in names)

    def assertCachedWhole(self, body):
        with open(self.package, "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertFalse(os.path.exists(self.partial))
        self.assertEqual([f for f in self.cache_files() if not f.startswith("catalogs/")],
                         ["locks/" + PID, "meta/%s/BootCampESD.pkg" % PID, "packages/%s/BootCampESD.pkg" % PID])

    def assertPartial(self, body):
        """The partial download holds a start of `body`; returns its length."""
        with open(self.partial, "rb") as f:
            kept = f.read()
        self.assertGreater(len(kept), 0)
        self.assertEqual(kept, body[:len(kept)])
        return len(kept)


class ResumeWithinTheRunTest(CacheCase):
    def test_cut_transfers_resume_where_they_stopped(self):
        body = os.urandom(SIZE)
        closed, stalled = "the connection closed early", "nothing received for 2 s"
        cases = [
            ("closed early", [("close", 300_000)], [(300_000, closed, 1)]),
            ("stalled", [("stall", 300_000)], [(300_000, stalled, 1)]),
            ("closed twice", [("close", 100_000), ("close", 200_000)], [(100_000, closed, 1), (300_000, closed, 2)]),
            ("reset", [("reset", 300_000)], None),
        ]
        for name, plan, cuts in cases:
            with self.subTest(name):
                shutil.rmtree(self.cache, ignore_errors=True)
                route = self.offer(body, plan=plan)
                run = self.fetch("--timeout", "2")
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("Done.", run.out)
                if cuts is None:
                    # Bytes still on their way when the reset came are lost: where it is cut varies.
                    self.assertRegex(run.out, r"Download of %s cut at \d+ of %d bytes \(.*reset by peer\); "
                                              r"resuming in 1 s\.\.\." % (re.escape(self.pkg_url), SIZE))
                else:
                    self.assertMessagesInOrder(run, "Downloading %s to %s..." % (self.pkg_url, self.package),
                                               *(cut_message(self.pkg_url, at, SIZE, why, n) for at, why, n in cuts),
                                               "Done.")
                    # Each resumed transfer's progress starts at the bytes already there.
                    self.assertInOrder(run.err, progress(0, SIZE), *("\n" + progress(at, SIZE) for at, _, _ in cuts))
                    for asked, (at, _, _) in zip(route.requests[1:], cuts):
                        self.assertEqual((asked.get("range"), asked.get("if-range")), ("bytes=%d-" % at, '"v1"'))
                self.assertTrue(run.err.endswith(" / 1000000 bytes\n"), run.err[-200:])
                resumptions = len(route.requests) - 1
                self.assertEqual(resumptions, len(plan))
                if cuts is not None:  # bytes lost to a reset are sent again
                    self.assertLessEqual(fixtures.bytes_sent(route), SIZE + BLOCK * resumptions)
                self.assertCachedWhole(body)
                self.assertEqual(self.unpacked()[-1], (self.package, sha1(body)))
                self.assertScratchGone()

    def test_server_that_ignores_the_range_sends_the_file_again(self):
        body = os.urandom(SIZE)
        route = self.offer(body, ranges=False, plan=[("close", 300_000)])
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertIn(cut_message(self.pkg_url, 300_000, SIZE, "the connection closed early", 1), run.out)
        self.assertEqual(route.requests[1].get("range"), "bytes=300000-")
        # Started again from its first byte, the progress line with it.
        self.assertIn("\n" + progress(0, SIZE), run.err)
        self.assertEqual(fixtures.bytes_sent(route), 300_000 + SIZE)
        self.assertCachedWhole(body)

    def test_after_the_last_attempt_the_part_stays_for_the_next_run(self):
        body = os.urandom(SIZE)
        route = self.offer(body, plan=[("close", 50_000)] * 5)
        run = self.fetch("--retries", "4")
        self.assertEqual(run.returncode, 1, run)
        self.assertMessagesInOrder(run, *(cut_message(self.pkg_url, 50_000 * n, SIZE, "the connection closed early",
                                                      pause) for n, pause in [(1, 1), (2, 2), (3, 4), (4, 8)]))
        self.assertNotIn("cut at 250000", run.out)
        self.assertTrue(run.err.endswith("Error downloading with libcurl: the connection closed early (%s; 5 attempts)\n"
                                         % self.pkg_url), run.err)
        self.assertEqual(len(route.requests), 5)
        self.assertEqual(self.assertPartial(body), 250_000)
        self.assertEqual(self.unpacked(), [])
        self.assertScratchGone()
        # The next run says it goes on from there and asks for the rest only; the part on disk counts in the digest.
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertMessagesInOrder(run, "Resuming %s at 0.3 of 1.0 MB (kept in %s)." % (self.pkg_url, self.cache),
                                   "Done.")
        self.assertEqual(route.requests[5].get("range"), "bytes=250000-")
        self.assertTrue(run.err.startswith(progress(250_000, SIZE)), run.err[:100])
        self.assertEqual(fixtures.bytes_sent(route), SIZE)
        self.assertCachedWhole(body)
        self.assertEqual(self.unpacked(), [(self.package, sha1(body))])


class ResumeInTheNextRunTest(CacheCase):
    def interrupted_run(self, body, sig=signal.SIGKILL, **file_options):
        """A run killed while its download is stalled part-way; returns the file and the bytes kept."""
        route = self.offer(body, plan=[("stall", 400_000)], **file_options)
        proc = self.start()
        self.assertTrue(route.holding.wait(30), "the package was never requested")
        wait_until(lambda: os.path.exists(self.partial) and os.path.getsize(self.partial) > 0, "a partial download")
        proc.send_signal(sig)
        rc, out, err = fixtures.finish(proc)
        self.assertEqual(rc, -sig, (out, err))
        # Nothing ran to remove its scratch directory.
        for name in os.listdir(self.tmpdir):
            shutil.rmtree(os.path.join(self.tmpdir, name))
        return route, self.assertPartial(body)

    def test_part_left_by_a_killed_run_is_resumed_and_its_lock_does_not_hold(self):
        body = os.urandom(SIZE)
        route, kept = self.interrupted_run(body)
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertNotIn("Waiting", run.out)
        self.assertEqual(route.requests[1].get("range"), "bytes=%d-" % kept)
        self.assertEqual(route.requests[1].get("if-range"), '"v1"')
        self.assertLessEqual(fixtures.bytes_sent(route) - route.sent[0], SIZE - kept)
        self.assertCachedWhole(body)
        self.assertEqual(self.unpacked(), [(self.package, sha1(body))])

    def test_changed_file(self):
        # The same size: with no digest the catalog entry stays as it was.
        old, new = os.urandom(SIZE), os.urandom(SIZE)
        for with_digest in (False, True):
            with self.subTest(digest=with_digest):
                shutil.rmtree(self.cache, ignore_errors=True)
                route, kept = self.interrupted_run(old, digest=with_digest)
                route.body, route.etag, route.last_modified = new, '"v2"', "Wed, 02 Dec 2026 10:00:00 GMT"
                self.describe(new, digest=with_digest)
                route.plan = []
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run)
                asked = route.requests[1]
                if with_digest:
                    # The catalog names another file now: the part is not asked to be continued.
                    self.assertNotIn("range", asked)
                else:
                    # Only the server can tell: it answers the old validator with the whole new file.
                    self.assertEqual((asked.get("range"), asked.get("if-range")), ("bytes=%d-" % kept, '"v1"'))
                self.assertTrue(run.err.startswith(progress(0, SIZE)), run.err[:100])
                self.assertCachedWhole(new)

    def test_part_of_exactly_the_whole_file_is_checked_and_kept(self):
        # As a run leaves it that ended after the last byte, before the file took its place.
        body = os.urandom(300_000)
        route = self.offer(body)
        self.assertEqual(self.fetch().returncode, 0)
        os.rename(self.package, self.partial)
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(route.requests[1].get("range"), "bytes=300000-")
        self.assertCachedWhole(body)


class SignalTest(CacheCase):
    def test_signal_during_the_pause_ends_the_run_and_keeps_the_part(self):
        body = os.urandom(SIZE)
        route = self.offer(body, plan=[("close", 300_000)])
        proc = self.start()
        announced = cut_message(self.pkg_url, 300_000, SIZE, "the connection closed early", 1).encode()
        seen = read_until(proc.stdout, announced)
        self.assertIn(announced, seen)
        proc.send_signal(signal.SIGTERM)
        rc, out, err = fixtures.finish(proc, seen)
        self.assertEqual(rc, 143, (out, err))
        self.assertEqual(len(route.requests), 1)
        self.assertEqual(self.assertPartial(body), 300_000)
        self.assertScratchGone()

    def test_signal_during_a_resumed_transfer(self):
        body = os.urandom(SIZE)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                shutil.rmtree(self.cache, ignore_errors=True)
                route = self.offer(body, plan=[("close", 300_000), ("stall", 100_000)])
                proc = self.start()
                wait_until(lambda: len(route.requests) == 2 and route.holding.is_set(), "the resumed transfer")
                proc.send_signal(sig)
                rc, out, err = fixtures.finish(proc)
                self.assertEqual(rc, 128 + sig, (out, err))
                self.assertGreaterEqual(self.assertPartial(body), 300_000)
                self.assertNotIn("Done.", out)
                self.assertScratchGone()


class CachedPackageTest(CacheCase):
    def test_cached_package_is_used_without_asking_for_it(self):
        body = os.urandom(200_000)
        route = self.offer(body)
        self.assertEqual(self.fetch().returncode, 0)
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(len(route.requests), 1)
        self.assertMessagesInOrder(run, "Created directory " + self.landing,
                                   "Using the cached package %s." % self.package, "Done.")
        self.assertNotIn("Downloading", run.out)
        self.assertEqual(run.err, "")
        # The unpacking read it from the cache, and left it as it was.
        self.assertEqual(self.unpacked(), [(self.package, sha1(body))] * 2)
        self.assertCachedWhole(body)
        self.assertScratchGone()

    def test_cached_package_that_does_not_match_is_replaced(self):
        body = os.urandom(200_000)
        flipped = bytearray(body)
        flipped[123_456] ^= 1
        for name, damaged in [("a byte changed", bytes(flipped)), ("cut short", body[:-1]),
                              ("longer", body + b"x")]:
            with self.subTest(name):
                shutil.rmtree(self.cache, ignore_errors=True)
                route = self.offer(body)
                self.assertEqual(self.fetch().returncode, 0)
                with open(self.package, "wb") as f:
                    f.write(damaged)
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run)
                self.assertMessagesInOrder(
                    run, "The cached package %s does not match the catalog; downloading it again." % self.package,
                    "Downloading %s to %s..." % (self.pkg_url, self.package), "Done.")
                self.assertEqual(len(route.requests), 2)
                self.assertNotIn("range", route.requests[1])
                self.assertCachedWhole(body)
                self.assertEqual(self.unpacked()[-1], (self.package, sha1(body)))

    def test_without_a_digest_the_server_is_asked(self):
        body = os.urandom(200_000)
        route = self.offer(body, digest=False)
        self.assertEqual(self.fetch().returncode, 0)
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual((route.requests[1].get("if-none-match"), route.requests[1].get("if-modified-since")),
                         ('"v1"', "Tue, 01 Dec 2026 10:00:00 GMT"))
        self.assertIn("Using the cached package %s." % self.package, run.out)
        self.assertNotIn("Downloading", run.out)
        self.assertEqual(run.err, "")
        # Changed on the server, same size: the answer is the new file.
        new = os.urandom(200_000)
        route.body, route.etag = new, '"v2"'
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertMessagesInOrder(run, "Downloading %s to %s..." % (self.pkg_url, self.package), "Done.")
        self.assertNotIn("Using the cached package", run.out)
        self.assertCachedWhole(new)
        self.assertEqual(self.unpacked()[-1], (self.package, sha1(new)))

    def test_digest_mismatch_of_a_download_removes_it(self):
        body = os.urandom(100_000)
        self.offer(body)
        self.describe(b"what the catalog expects", size=False)
        run = self.fetch()
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("was damaged or altered on the way", run.err)
        self.assertEqual([f for f in self.cache_files() if not f.startswith("catalogs/")], ["locks/" + PID])
        self.assertScratchGone()

    def test_hostile_cache_contents(self):
        """What the cache holds is checked as if it came from the network."""
        body = os.urandom(200_000)
        meta = os.path.join(self.cache, "meta", PID, "BootCampESD.pkg")

        def part(data):
            os.makedirs(os.path.dirname(self.partial), exist_ok=True)
            with open(self.partial, "wb") as f:
                f.write(data)

        def meta_text(text):
            os.makedirs(os.path.dirname(meta), exist_ok=True)
            with open(meta, "wb") as f:
                f.write(text)

        good_meta = ("dromlin package 1\nurl %s\nsize 200000\ndigest %s\nlength 200000\netag \"v1\"\n"
                     "last-modified Tue, 01 Dec 2026 10:00:00 GMT\n" % (self.pkg_url, sha1(body))).encode()
        cases = [
            # (name, what is put into the cache, the range asked for)
            ("part with an unreadable record", lambda: (part(body[:5000]), meta_text(os.urandom(300))), None),
            ("part without a record", lambda: part(body[:5000]), None),
            ("part recorded for another URL",
             lambda: (part(body[:5000]), meta_text(good_meta.replace(b"url http", b"url ftp"))), None),
            ("part longer than the file",
             lambda: (part(body + b"more"), meta_text(good_meta)), None),
            ("record with a line end in a value",
             lambda: (part(body[:5000]), meta_text(good_meta.replace(b'etag "v1"', b'etag "v1"\r\nX-Evil: 1'))), None),
            ("part with a good record", lambda: (part(body[:5000]), meta_text(good_meta)), "bytes=5000-"),
            ("a directory where the package goes",
             lambda: os.makedirs(os.path.join(self.package, "inside")), None),
        ]
        for name, arrange, wanted_range in cases:
            with self.subTest(name):
                shutil.rmtree(self.cache, ignore_errors=True)
                route = self.offer(body)
                arrange()
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(route.requests[0].get("range"), wanted_range)
                self.assertNotIn("x-evil", route.requests[0])
                self.assertCachedWhole(body)
                self.assertScratchGone()

    def test_product_id_that_is_no_plain_name(self):
        body = os.urandom(1000)
        self.offer(body)
        self.describe(body, pid="..")
        run = self.fetch()
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.err, "Product ID .. cannot name a directory in the download cache.\n")
        self.assertEqual(self.files.site.paths_requested().count(PKG_PATH), 0)
        self.assertEqual(self.cache_files(), [f for f in self.cache_files() if f.startswith("catalogs/")])
        self.assertScratchGone()

    def test_lock_path_that_cannot_be_a_lock(self):
        self.offer(os.urandom(1000))
        os.makedirs(os.path.join(self.cache, "locks", PID))
        run = self.fetch()
        self.assertEqual(run.returncode, 1, run)
        self.assertRegex(run.err.splitlines()[-1], r"^Could not open the lock file .*/locks/041-1234: .*Is a directory$")
        self.assertScratchGone()

    def test_with_extract_drivers_and_the_real_7z(self):
        body = packages.make_bootcamp_package(os.path.join(self.work, "BootCampESD.pkg"))
        route = self.offer(body)
        env = fixtures.E2ETestCase.env(self)  # the real 7z
        for n in (1, 2):
            run = self.fetch("-x", env=env)
            self.assertEqual(run.returncode, 0, run)
            self.assertEqual(os.listdir(self.landing), ["WindowsSupport"])
            self.assertEqual(os.path.isfile(os.path.join(self.landing, "WindowsSupport", "BootCamp", "setup.exe")),
                             True, run)
        self.assertIn("Using the cached package %s." % self.package, run.out)
        self.assertEqual(len(route.requests), 1)
        self.assertCachedWhole(body)
        self.assertScratchGone()

    def test_with_product_id_each_product_kept_by_its_id(self):
        first, second = os.urandom(50_000), os.urandom(60_000)
        self.files.site.add(DIST_PATH, body=fixtures.distribution(MODEL))
        records = []
        for pid, body in [("041-1111", first), ("041-2222", second)]:
            path = "/content/downloads/%s/BootCampESD.pkg" % pid
            self.files.site.add(path, ResumableFile(body))
            record = fixtures.bootcamp_product(self.dist_url, self.files.url(path),
                                               fixtures.date(2020, 1, 1))
            record["Packages"][0].update(Size=len(body), Digest=sha1(body))
            records.append((pid, record))
        self.set_catalog(records)
        for pid, body in [("041-2222", second), ("041-1111", first), ("041-2222", second)]:
            run = self.fetch("-p", pid)
            self.assertEqual(run.returncode, 0, run)
            with open(os.path.join(self.cache, "packages", pid, "BootCampESD.pkg"), "rb") as f:
                self.assertEqual(f.read(), body)
        self.assertIn("Using the cached package %s." % os.path.join(self.cache, "packages", "041-2222",
                                                                   "BootCampESD.pkg"), run.out)
        self.assertEqual(sorted(os.listdir(os.path.join(self.cache, "packages"))), ["041-1111", "041-2222"])


class CatalogCacheTest(CacheCase):
    def offer_listing(self):
        body = os.urandom(1000)
        self.offer(body)
        catalog = ResumableFile(fixtures.catalog_bytes([(PID, self.catalog_record(body))]), etag='"cat-1"')
        self.catalog_site.add(fixtures.CATALOG_PATH, catalog)
        return catalog

    def catalog_record(self, body):
        # Server metadata without a version: a listing asks for it and finds none.
        meta = self.files.site.add("/BootCamp/%s.smd" % PID, body=plistlib.dumps({}))
        record = fixtures.bootcamp_product(self.dist_url, self.pkg_url, fixtures.date(2019, 5, 16),
                                           metadata=self.files.url(meta))
        record["Packages"][0].update(Size=len(body), Digest=sha1(body))
        return record

    def listing(self, *extra):
        return self.run_dromlin("-m", MODEL, "-l", "--download-cache", self.cache, *extra)

    def test_catalog_answered_304_is_read_from_the_cache(self):
        catalog = self.offer_listing()
        first = self.listing()
        self.assertEqual(first.returncode, 0, first)
        self.assertNotIn("if-none-match", catalog.requests[0])
        kept = [f for f in self.cache_files() if f.startswith("catalogs/")]
        self.assertEqual(len(kept), 1, self.cache_files())
        second = self.listing()
        self.assertEqual(second.returncode, 0, second)
        self.assertEqual(catalog.requests[1].get("if-none-match"), '"cat-1"')
        self.assertEqual(catalog.sent, [len(catalog.body), 0])
        self.assertEqual(second.out, first.out)
        self.assertIn("%s: PostDate 2019-05-16 00:00:00" % PID, second.out)

    def test_kept_catalog_used_when_the_catalog_cannot_be_fetched(self):
        self.offer_listing()
        first = self.listing()
        self.assertEqual(first.returncode, 0, first)
        self.catalog_site.add(fixtures.CATALOG_PATH, Route(b"down", status=503))
        run = self.listing("--retries", "0")
        self.assertEqual(run.returncode, 0, run)
        self.assertRegex(run.out, r"Could not fetch software update catalog: HTTP Error 503: Service Unavailable; "
                                  r"using the copy kept on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.\n\n")
        self.assertTrue(run.out.endswith(first.out[first.out.index("Boot Camp products"):]), run)
        # With the proxy gone no request gets anywhere at all.
        self.proxy.stop()
        run = self.listing("--retries", "0")
        self.assertEqual(run.returncode, 0, run)
        self.assertRegex(run.out, r"Could not fetch software update catalog: .*; using the copy kept on ")

    def test_without_a_usable_kept_copy_the_failure_ends_the_run(self):
        self.offer_listing()
        self.assertEqual(self.listing().returncode, 0)
        [kept] = [os.path.join(self.cache, f) for f in self.cache_files() if f.startswith("catalogs/")]
        with open(kept, "rb") as f:
            whole = f.read()
        header_end = whole.index(b"\n\n")
        self.catalog_site.add(fixtures.CATALOG_PATH, Route(b"down", status=503))
        cases = [("none kept", None), ("cut short", whole[:-1]), ("garbage", os.urandom(2000)),
                 ("kept for another URL", whole.replace(b"url https://", b"url http://", 1)),
                 ("a date out of range", re.sub(rb"kept \d+", b"kept 99999999999999", whole[:header_end]) +
                  whole[header_end:])]
        for name, contents in cases:
            with self.subTest(name):
                if contents is None:
                    os.remove(kept)
                else:
                    with open(kept, "wb") as f:
                        f.write(contents)
                run = self.listing("--retries", "0")
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.err, "Could not fetch software update catalog: HTTP Error 503: "
                                          "Service Unavailable\n")
                self.assertNotIn("using the copy kept", run.out)

    def test_catalog_that_does_not_read_is_not_kept(self):
        self.catalog_site.add(fixtures.CATALOG_PATH, ResumableFile(b"<plist>not a catalog"))
        run = self.listing()
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("Could not read software update catalog", run.err)
        self.assertEqual(self.cache_files(), [])


class OptionTest(CacheCase):
    def test_cache_directory_is_made_but_not_its_parents(self):
        missing_parent = os.path.join(self.work, "no", "cache")
        plain_file = os.path.join(self.work, "plain")
        with open(plain_file, "w") as f:
            f.write("x")
        cases = [
            (missing_parent, "Cache directory %s cannot be created: No such file or directory\n" % missing_parent),
            (plain_file, "Cache directory %s cannot be created: File exists\n" % plain_file),
        ]
        for path, message in cases:
            with self.subTest(path):
                run = self.run_dromlin("-m", MODEL, "-o", self.outdir, "--download-cache", path)
                self.assertEqual((run.returncode, run.err), (1, message), run)
                self.assertEqual(run.out, "")
                self.assertEqual(self.catalog_site.requests, [])
        # The checks before it come first.
        run = self.run_dromlin("-m", MODEL, "-k", "-o", self.outdir, "--download-cache", missing_parent)
        self.assertEqual(run.err, "--keep-files is only useful with --install.\n")
        self.assertFalse(os.path.exists(os.path.dirname(missing_parent)))

    def test_new_directory_and_an_empty_value(self):
        body = os.urandom(1000)
        route = self.offer(body)
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(os.path.isdir(self.cache))
        # An empty value is no cache at all: a download into the scratch directory, as without the option.
        run = self.run_dromlin("-m", MODEL, "-o", self.outdir, "--download-cache=")
        self.assertEqual(run.returncode, 0, run)
        self.assertRegex(run.out, r"Downloading %s to %s/bootcamp-unpack_\w{8}/BootCampESD.pkg\.\.\." %
                         (re.escape(self.pkg_url), re.escape(self.tmpdir)))
        self.assertEqual(len(route.requests), 2)


class TwoProcessesTest(CacheCase):
    def test_second_process_waits_then_finds_the_package_cached(self):
        body = os.urandom(SIZE)
        route = self.offer(body, plan=[("pause", 500_000)])
        first = self.start()
        self.assertTrue(route.holding.wait(30), "the first run never asked for the package")
        # Into another output directory: the product's lock in the cache is what it waits for.
        other = os.path.join(self.work, "other-out")
        os.mkdir(other)
        second = self.start("-o", other)
        waiting = ("Waiting for another dromlin process to finish with product %s in %s...\n\n" %
                   (PID, self.cache)).encode()
        seen = read_until(second.stdout, waiting)
        self.assertIn(waiting, seen)
        route.release.set()
        results = [fixtures.finish(first), fixtures.finish(second, seen)]
        for rc, out, err in results:
            self.assertEqual(rc, 0, (out, err))
        self.assertEqual(len(route.requests), 1)
        self.assertNotIn("Waiting", results[0][1])
        self.assertEqual(results[1][1].count("Waiting"), 1)
        self.assertIn("Using the cached package %s." % self.package, results[1][1])
        self.assertEqual(results[1][2], "")
        self.assertEqual(self.unpacked(), [(self.package, sha1(body))] * 2)
        self.assertCachedWhole(body)


class FreeSpaceTest(CacheCase):
    def test_announced_length_beyond_the_free_space(self):
        big = 1 << 50
        message = r"^Not enough free space in %s for %s: 1125899906\.8 MB needed, \d+\.\d MB free\.$"
        for with_cache in (False, True):
            with self.subTest(cache=with_cache):
                self.offer(b"x" * 1000, announce=big, digest=False, size=False)
                if with_cache:
                    run = self.fetch()
                    where = re.escape(os.path.dirname(self.partial))
                else:
                    run = self.run_dromlin("-m", MODEL, "-o", self.outdir)
                    where = re.escape(self.tmpdir) + r"/bootcamp-unpack_\w{8}"
                self.assertEqual(run.returncode, 1, run)
                self.assertRegex(run.err, message % (where, re.escape(self.pkg_url)))
                self.assertEqual(self.unpacked(), [])
                self.assertFalse(os.path.exists(self.partial) and os.path.getsize(self.partial) > 0)
                self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
