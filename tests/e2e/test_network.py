"""Every request under a time-out (--timeout) and tried again after a passing
failure (--retries): the catalog, the distribution files, the server metadata
and the package, which every run resumes where it was cut."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import fixtures
from digesting import BLOCK, DIST_PATH, MODEL, PID, PKG_PATH, SIZE, DigestingCase, cut_message, sha1
from fixtures import ResumableFile, Route, Silent, Stall, Then, Turns, bytes_sent, finish, read_until

OLDER = "041-0001"
OLDER_DIST_PATH = "/content/downloads/041-0001/041-0001.English.dist"
META_PATH = "/content/downloads/041-1234/BootCamp.smd"
REFUSED = r"Failed to connect to 127\.0\.0\.1 port \d+[^)]*"
CATALOG_URL = "https://%s%s" % (fixtures.CATALOG_HOST, fixtures.CATALOG_PATH)
CATALOG_FAILURE = "Could not fetch software update catalog: "
DOWNLOAD_FAILURE = "Error downloading with libcurl: "


def retry_message(url, reason, pause):
    return "Could not fetch %s (%s); trying again in %d s..." % (url, reason, pause)


class NetworkCase(DigestingCase):
    def offer(self, package, dist=None, older=False, body=None, pkg_url=None):
        """One product for MODEL whose package route is `package` (`body` gives its
        size and digest), and with `older` an older product beside it."""
        self.files.site.add(PKG_PATH, package)
        self.files.site.add(DIST_PATH, dist or Route(fixtures.distribution(MODEL)))
        record = fixtures.bootcamp_product(self.dist_url, pkg_url or self.pkg_url, post_date=fixtures.date(2021, 1, 1),
                                           metadata=self.files.url(META_PATH))
        if body is not None:
            record["Packages"][0].update(Size=len(body), Digest=sha1(body))
        products = [(PID, record)]
        if older:
            self.files.site.add(OLDER_DIST_PATH, body=fixtures.distribution(MODEL))
            products.append((OLDER, fixtures.bootcamp_product(self.files.url(OLDER_DIST_PATH), self.pkg_url,
                                                              post_date=fixtures.date(2020, 1, 1))))
        self.set_catalog(products)

    def offer_file(self, body, **file_options):
        route = ResumableFile(body, **file_options)
        self.offer(route, body=body)
        return route

    def args(self, *extra):
        return ["-m", MODEL, "-o", self.outdir, *extra]

    def fetch(self, *extra, env=None):
        return self.run_dromlin(*self.args(*extra), env=env or self.env())

    def start(self, *extra):
        proc = subprocess.Popen([fixtures.DROMLIN_BIN, *self.args(*extra)], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def empty_outdir(self):
        shutil.rmtree(self.outdir)
        os.mkdir(self.outdir)



class TimeoutTest(NetworkCase):
    def test_silent_catalog_server_or_proxy_fails_the_attempt_in_time(self):
        silent = Silent()
        self.addCleanup(silent.stop)
        mirror = silent.url + "/index.sucatalog"
        # (case, extra arguments, environment, what the attempt fails with, how the messages name
        #  the catalog, the URL in the retry lines)
        cases = [
            ("mirror that accepts and never answers", ["--catalog-url", mirror], self.env(),
             "nothing received for 1 s", " (%s)" % mirror, mirror),
            ("proxy that accepts and never answers", [], self.env(https_proxy=silent.url),
             "nothing received for 1 s", "", CATALOG_URL),
        ]
        for name, extra, env, reason, source, url in cases:
            for retries in (0, 1):
                with self.subTest(name, retries=retries):
                    run = self.run_dromlin("-l", "-m", MODEL, "--timeout", "1", "--retries", str(retries), *extra,
                                           env=env)
                    self.assertEqual(run.returncode, 1, run)
                    self.assertEqual(run.err, CATALOG_FAILURE + reason + source + "\n", run)
                    self.assertEqual(run.out.count("trying again in 1 s..."), retries, run)
                    if retries:
                        self.assertIn(retry_message(url, reason, 1), run.out)
                    self.assertTrue(silent.accepted.is_set())

    def test_stalled_distribution_file_leaves_its_product_out_with_a_warning(self):
        stall = Stall(fixtures.distribution(MODEL), send=10)
        self.addCleanup(stall.release.set)
        self.offer(Route(b"package"), dist=stall, older=True)
        run = self.fetch("--timeout", "1", "--retries", "0")
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.err.startswith(
            "Warning: could not read the distribution file %s of product %s (nothing received for 1 s); "
            "it is left out.\n" % (self.dist_url, PID)), run)
        self.assertIn("Distribution %s supports models: %s" % (OLDER, MODEL), run.out)
        self.assertNotIn("Distribution %s supports" % PID, run.out)
        self.assertEqual(os.listdir(self.outdir), ["BootCamp-" + OLDER])

    def test_stalled_package_is_resumed_without_the_cache(self):
        body = os.urandom(SIZE)
        route = self.offer_file(body, plan=[("stall", 300_000)])
        run = self.fetch("--timeout", "1")
        self.assertEqual(run.returncode, 0, run)
        self.assertMessagesInOrder(run, cut_message(self.pkg_url, 300_000, SIZE, "nothing received for 1 s", 1),
                                   "Done.")
        self.assertEqual((route.requests[1].get("range"), route.requests[1].get("if-range")),
                         ("bytes=300000-", '"v1"'))
        self.assertLessEqual(bytes_sent(route), SIZE + BLOCK)
        self.assertEqual(self.digests_seen(), [sha1(body)])
        self.assertScratchGone()

    def test_a_stall_after_a_burst_ends_within_a_second_of_the_time_out(self):
        route = self.offer_file(os.urandom(SIZE), plan=[("stall", 300_000)])
        proc = self.start("--timeout", "2", "--retries", "0")
        self.assertTrue(route.holding.wait(30), "the package was never requested")
        since = time.monotonic()
        status, _, err = finish(proc)
        waited = time.monotonic() - since
        self.assertEqual(status, 1, err)
        self.assertIn("nothing received for 2 s", err)
        # libcurl's own low-speed check, which averages over several seconds, gave up about 6 s late.
        self.assertGreater(waited, 1.5, err)
        self.assertLess(waited, 4.5, err)


class RetryTest(NetworkCase):
    def test_passing_statuses_are_tried_again_and_others_are_not(self):
        reasons = {403: "Forbidden", 404: "Not Found", 408: "Request Timeout", 410: "Gone", 429: "Too Many Requests",
                   500: "Internal Server Error", 501: "Not Implemented", 502: "Bad Gateway",
                   503: "Service Unavailable", 504: "Gateway Timeout"}
        for status, reason in reasons.items():
            passing = status in (408, 429, 500, 502, 503, 504)
            with self.subTest(status=status):
                self.files.site.requests.clear()
                failing = Route(b"no", status=status, reason=reason, headers={"Retry-After": "0"})
                self.offer(Route(b"package"), dist=Turns(failing, Route(fixtures.distribution(MODEL))), older=True)
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run)
                why = "HTTP Error %d: %s" % (status, reason)
                self.assertEqual(self.files.site.paths_requested().count(DIST_PATH), 2 if passing else 1)
                if passing:
                    self.assertIn(retry_message(self.dist_url, why, 0), run.out)
                    self.assertEqual(os.listdir(self.outdir), ["BootCamp-" + PID])
                    self.assertNotIn("Warning", run.err)
                else:
                    self.assertNotIn("trying again", run.out)
                    self.assertIn("Warning: could not read the distribution file %s of product %s (%s); it is left "
                                  "out.\n" % (self.dist_url, PID, why), run.err)
                    self.assertEqual(os.listdir(self.outdir), ["BootCamp-" + OLDER])
                self.empty_outdir()

    def test_catalog_tried_again_changes_nothing_but_the_retry_line(self):
        self.offer(Route(b"package"))
        clean = self.fetch()
        self.assertEqual(clean.returncode, 0, clean)
        self.empty_outdir()
        catalog = self.catalog_site.routes[fixtures.CATALOG_PATH]
        self.catalog_site.add(fixtures.CATALOG_PATH, Turns(Route(b"busy", status=503), catalog))
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run)
        first_line = "Using Mac model(s): %s\n\n" % MODEL
        retry = retry_message(CATALOG_URL, "HTTP Error 503: Service Unavailable", 1) + "\n\n"
        # The scratch directory's name is the one thing that differs from run to run.
        scratch = lambda text: re.sub(r"bootcamp-unpack_\w+", "bootcamp-unpack_", text)
        self.assertEqual(scratch(run.out), scratch(clean.out.replace(first_line, first_line + retry, 1)))
        self.assertEqual(run.err, clean.err)

    def test_the_pauses_and_the_last_attempt(self):
        self.catalog_site.add(fixtures.CATALOG_PATH, Route(b"busy", status=503))
        url = CATALOG_URL
        why = "HTTP Error 503: Service Unavailable"
        # (retries, the pauses announced)
        for retries, pauses in [(0, []), (2, [1, 2])]:
            with self.subTest(retries=retries):
                self.catalog_site.requests.clear()
                run = self.run_dromlin("-l", "-m", MODEL, "--retries", str(retries))
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.out, "Using Mac model(s): %s\n\n" % MODEL +
                                 "".join(retry_message(url, why, p) + "\n\n" for p in pauses))
                self.assertEqual(run.err, CATALOG_FAILURE + why + "\n")
                self.assertEqual(len(self.catalog_site.paths_requested()), retries + 1)

    def test_retry_after_is_honoured_up_to_a_minute_and_the_pause_gives_way_to_a_signal(self):
        body = b"package"
        self.offer(Turns(Route(b"busy", status=503, headers={"Retry-After": "2"}),
                         Route(b"busy", status=429, reason="Too Many Requests", headers={"Retry-After": "3600"}),
                         Route(body)), body=body)
        proc = self.start()
        announced = retry_message(self.pkg_url, "HTTP Error 429: Too Many Requests", 60)
        seen = read_until(proc.stdout, announced.encode())
        self.assertIn(retry_message(self.pkg_url, "HTTP Error 503: Service Unavailable", 2).encode(), seen)
        self.assertIn(announced.encode(), seen)
        proc.send_signal(signal.SIGINT)
        status, out, err = finish(proc, seen)
        self.assertEqual(status, 130, (out, err))
        self.assertEqual(self.files.site.paths_requested().count(PKG_PATH), 2)
        self.assertScratchGone()

    def test_refusals_that_would_not_pass_are_not_tried_again(self):
        # (case, package route, package URL, what ends the run)
        cases = [
            ("package URL of another scheme", Route(b"x"), "ftp://127.0.0.1/BootCampESD.pkg",
             DOWNLOAD_FAILURE + "unsupported URL scheme 'ftp' in ftp://127.0.0.1/BootCampESD.pkg "
                                "(ftp://127.0.0.1/BootCampESD.pkg)"),
            ("package 404", Route(b"gone", status=404), None,
             DOWNLOAD_FAILURE + "HTTP Error 404: Not Found (%s)" % self.pkg_url),
        ]
        for name, route, pkg_url, message in cases:
            with self.subTest(name):
                self.files.site.requests.clear()
                self.offer(route, pkg_url=pkg_url)
                run = self.fetch()
                self.assertEqual(run.returncode, 1, run)
                self.assertTrue(run.err.endswith(message + "\n"), run)
                self.assertNotIn("resuming in", run.out)
                self.assertEqual(self.files.site.paths_requested().count(PKG_PATH), 0 if pkg_url else 1)
        # A certificate the client refuses: one tunnel, one attempt.
        self.proxy.stop()
        self.proxy = fixtures.ConnectProxy(self.catalog_site, certificate=fixtures.self_signed_certificate())
        self.addCleanup(self.proxy.stop)
        run = self.fetch()
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.err.startswith(CATALOG_FAILURE), run)
        self.assertNotIn("trying again", run.out)
        self.assertEqual(len(self.proxy.connects), 1)

    def test_retry_lines_say_whether_any_of_the_body_came(self):
        body = os.urandom(SIZE)
        silent = Stall(head=False)
        self.addCleanup(silent.release.set)
        chunked_cut = Route(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + body[:100] + b"\r\n")
        # (case, the first answer, the line that announces the retry, as a pattern)
        cases = [
            ("503", Route(b"busy", status=503),
             re.escape(retry_message(self.pkg_url, "HTTP Error 503: Service Unavailable", 1))),
            ("a server that never answers", silent, re.escape(retry_message(self.pkg_url, "nothing received for 1 s", 1))),
            # Without a length in the response, the size the catalog gives.
            ("a body cut without a length", chunked_cut,
             re.escape("Download of %s cut at 100 of %d bytes (" % (self.pkg_url, SIZE)) + r".+\); resuming in 1 s\.\.\."),
        ]
        for name, first, line in cases:
            with self.subTest(name):
                self.offer(Turns(first, Route(body)), body=body)
                run = self.fetch("--timeout", "1")
                self.assertEqual(run.returncode, 0, run)
                self.assertRegex(run.out, "\n\n%s\n\n" % line)
                self.assertEqual(run.out.count("trying again in") + run.out.count("resuming in"), 1, run)
                self.assertEqual(self.digests_seen()[-1], sha1(body))
                self.empty_outdir()

    def test_server_metadata_that_cannot_be_read_leaves_the_version_unknown_with_a_warning(self):
        meta_url = self.files.url(META_PATH)
        self.files.site.add(META_PATH, Route(b"busy", status=503))
        self.offer(Route(b"x"))
        run = self.run_dromlin("-l", "-m", MODEL, "--by-version", "--retries", "1")
        self.assertEqual(run.returncode, 0, run)
        why = "HTTP Error 503: Service Unavailable"
        self.assertIn(retry_message(meta_url, why, 1), run.out)
        self.assertRegex(run.out, r"\n%s: PostDate 2021-01-01 00:00:00(, [0-9.]+ MB)?\n" % PID)
        self.assertEqual(run.err, "Warning: could not read the server metadata %s of product %s (%s); its version "
                                  "stays unknown.\n" % (meta_url, PID, why))
        self.assertEqual(self.files.site.paths_requested().count(META_PATH), 2)


class ResumeTest(NetworkCase):
    def test_package_cut_is_resumed_into_the_scratch_directory(self):
        body = os.urandom(SIZE)
        closed = "the connection closed early"
        # (case, file options, the cuts announced as (at, pause), body bytes the server may send)
        cases = [
            ("closed", dict(plan=[("close", 300_000)]), [(300_000, 1)], SIZE + BLOCK),
            ("closed twice", dict(plan=[("close", 100_000), ("close", 200_000)]), [(100_000, 1), (300_000, 2)],
             SIZE + 2 * BLOCK),
            ("server that ignores the range", dict(ranges=False, plan=[("close", 300_000)]), [(300_000, 1)],
             300_000 + SIZE),
            # All of it arrived but not all that was announced: the range refused, the file checked as it is.
            ("cut at the very end", dict(plan=[("close", SIZE)], announce=SIZE + 1), [(SIZE, 1)], SIZE),
        ]
        for name, options, cuts, most in cases:
            with self.subTest(name):
                for f in (self.seen, self.record):
                    if os.path.exists(f):
                        os.remove(f)
                route = self.offer_file(body, **options)
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run)
                # The cut lines give the size the server announced.
                total = options.get("announce", SIZE)
                self.assertMessagesInOrder(run, *(cut_message(self.pkg_url, at, total, closed, pause)
                                                  for at, pause in cuts), "Done.")
                for asked, (at, _) in zip(route.requests[1:], cuts):
                    self.assertEqual((asked.get("range"), asked.get("if-range")), ("bytes=%d-" % at, '"v1"'))
                self.assertLessEqual(bytes_sent(route), most)
                self.assertEqual(self.digests_seen(), [sha1(body)])
                self.assertScratchGone()
                self.empty_outdir()

    def test_after_the_last_attempt_the_message_of_a_single_one(self):
        body = os.urandom(SIZE)
        route = self.offer_file(body, plan=[("close", 300_000), ("close", 300_000)])
        run = self.fetch("--retries", "1")
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(cut_message(self.pkg_url, 300_000, SIZE, "the connection closed early", 1), run.out)
        # The file's bytes, not the last range's.
        self.assertTrue(run.err.endswith(DOWNLOAD_FAILURE + "the body ended after 600000 of 1000000 bytes (%s; 2 attempts)\n"
                                         % self.pkg_url), run)
        self.assertEqual(len(route.requests), 2)
        self.assertEqual(self.digests_seen(), [])
        self.assertScratchGone()

    def test_the_final_error_names_the_url_and_the_attempts(self):
        body = os.urandom(SIZE)
        self.offer(Turns(ResumableFile(body, plan=[("close", 300_000)]), Route(b"gone", status=404)), body=body)
        run = self.fetch()
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(cut_message(self.pkg_url, 300_000, SIZE, "the connection closed early", 1), run.out)
        self.assertTrue(run.err.endswith(DOWNLOAD_FAILURE + "HTTP Error 404: Not Found (%s; 2 attempts)\n"
                                         % self.pkg_url), run)
        self.assertScratchGone()

    def test_server_restarting_mid_download(self):
        body = os.urandom(SIZE)
        for cached in (False, True):
            with self.subTest(cache=cached):
                shutil.rmtree(self.cache, ignore_errors=True)
                route = ResumableFile(body, plan=[("close", 300_000)])
                # The port closes with the cut, so the first resumption is refused.
                self.offer(Then(route, self.files.down), body=body)
                proc = self.start(*(["--download-cache", self.cache] if cached else []))
                seen = read_until(proc.stdout, b"resuming in 2 s...")
                self.files.up()
                status, out, err = finish(proc, seen)
                self.assertEqual(status, 0, (out, err))
                self.assertIn(cut_message(self.pkg_url, 300_000, SIZE, "the connection closed early", 1), out)
                self.assertRegex(out, re.escape("Download of %s cut at 300000 of %d bytes (" % (self.pkg_url, SIZE))
                                 + REFUSED + re.escape("); resuming in 2 s..."))
                self.assertEqual(route.requests[-1].get("range"), "bytes=300000-")
                self.assertLessEqual(bytes_sent(route), SIZE + BLOCK)
                self.assertEqual(self.digests_seen()[-1], sha1(body))
                if cached:
                    with open(os.path.join(self.cache, "packages", PID, "BootCampESD.pkg"), "rb") as f:
                        self.assertEqual(f.read(), body)
                self.assertScratchGone()


if __name__ == "__main__":
    unittest.main(verbosity=2)
