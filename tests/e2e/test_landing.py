"""The landing folder across crashes and several processes: written aside and
swapped in whole, one writer at a time, what a killed run left recovered.
The real binary runs on Linux with a stand-in `7z` that copies a prepared
tree into the folder, and can stop part way until the test lets it go on."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import (DROMLIN_BIN, E2ETestCase, ResumableFile, Route, bootcamp_product, date,  # noqa: E402
                      distribution, finish, private_mounts, read_until, wait_until)

MODEL = "MacBookPro14,3"
PRODUCT = "041-1"
LANDING = "BootCamp-" + PRODUCT
PACKAGE_PATH = "/BootCampESD.pkg"
PACKAGE = b"package bytes\n" * 4096
KILL_LIB = os.environ.get("DROMLIN_KILL_AFTER_RENAME_LIB")

EARLIER = {"setup.exe": "earlier", "Old.inf": "earlier"}
NEWER = {"setup.exe": "newer", "Drivers/New.inf": "newer", "Drivers/New.cat": "newer"}

# Copies $TEST_TREE into the -o directory one file at a time. With $TEST_HOLD
# ("first" or "last") it stops after that file: its pid goes to $TEST_MARK and
# it goes on once $TEST_GO exists (at most 30 s).
STAND_IN_7Z = """#!/usr/bin/env python3
import os, shutil, sys, time
out = next(a[2:] for a in sys.argv if a.startswith("-o"))
tree, hold = os.environ["TEST_TREE"], os.environ.get("TEST_HOLD", "")
files = sorted(os.path.relpath(os.path.join(d, n), tree) for d, _, ns in os.walk(tree) for n in ns)
def held():
    with open(os.environ["TEST_MARK"] + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.environ["TEST_MARK"] + ".part", os.environ["TEST_MARK"])
    end = time.monotonic() + 30
    while not os.path.exists(os.environ["TEST_GO"]) and time.monotonic() < end:
        time.sleep(0.01)
for i, name in enumerate(files):
    os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
    shutil.copyfile(os.path.join(tree, name), os.path.join(out, name))
    if hold == "first" and i == 0:
        held()
if hold == "last":
    held()
"""


def tree_of(root):
    """{relative path: text} of the files under `root`, or None when there is nothing there."""
    if not os.path.lexists(root):
        return None
    found = {}
    for here, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(here, n)) as f:
                found[os.path.relpath(os.path.join(here, n), root)] = f.read()
    return found


def write_tree(root, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)


def is_static(binary):
    return subprocess.run(["ldd", binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0


class LandingCase(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.bin_dir = os.path.join(self.work, "bin")
        os.mkdir(self.bin_dir)
        with open(os.path.join(self.bin_dir, "7z"), "w") as f:
            f.write(STAND_IN_7Z)
        os.chmod(os.path.join(self.bin_dir, "7z"), 0o755)
        self.newer = os.path.join(self.work, "newer")
        write_tree(self.newer, NEWER)
        self.mark = os.path.join(self.work, "7z.held")
        self.go = os.path.join(self.work, "7z.go")
        self.landing = os.path.join(self.outdir, LANDING)
        self.cache = os.path.join(self.work, "cache")
        # A run killed or cut off mid-body resets the connection: expected here.
        self.files.httpd.handle_error = lambda request, client_address: None

    def env(self, **extra):
        env = super().env(TEST_TREE=self.newer, TEST_MARK=self.mark, TEST_GO=self.go)
        env["PATH"] = self.bin_dir + os.pathsep + env.get("PATH", os.defpath)
        env.update(extra)
        return env

    def offer(self, package):
        """The one product of MODEL, its package answered by `package` (a route)."""
        dist_url = self.serve("/041-1.dist", distribution(MODEL))
        self.files.site.add(PACKAGE_PATH, package)
        entry = {"URL": self.files.url(PACKAGE_PATH), "Size": len(PACKAGE), "Digest": hashlib.sha1(PACKAGE).hexdigest()}
        self.set_catalog([(PRODUCT, bootcamp_product(dist_url=dist_url, Packages=[entry], post_date=date(2020, 1, 1)))])

    def args(self, *extra):
        return ["-m", MODEL, "-o", self.outdir, "--retries", "0", *extra]

    def start(self, *args, env=None):
        proc = subprocess.Popen([DROMLIN_BIN, *self.args(*args)], env=env or self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def hidden(self):
        return sorted(n for n in os.listdir(self.outdir) if n.startswith("."))

    def assertLanding(self, files):
        self.assertEqual(tree_of(self.landing), files)
        self.assertEqual(self.hidden(), [])
        self.assertEqual(os.listdir(self.tmpdir), [], "scratch directory left behind")


class KilledRefreshTest(LandingCase):
    """A refresh killed with SIGKILL at each of its steps, then a run that succeeds and one that fails."""

    def kill_held_7z(self):
        with open(self.mark) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGKILL)

    def killed_refresh(self, phase):
        """Runs a refresh of EARLIER that dies by SIGKILL at `phase`; returns what the landing path then holds."""
        for path in (self.mark, self.go):
            if os.path.exists(path):
                os.remove(path)
        package = ResumableFile(PACKAGE, plan=[("pause", 1000)] if phase == "mid-download" else [])
        self.addCleanup(package.release.set)
        self.offer(package)
        env = self.env()
        if phase in ("mid-write", "before the swap"):
            env["TEST_HOLD"] = "first" if phase == "mid-write" else "last"
        if phase in ("after the move aside", "after the move in"):
            env["LD_PRELOAD"] = KILL_LIB
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            env["DROMLIN_KILL_AFTER_RENAME_TO"] = (".%s.replaced-" % LANDING if phase == "after the move aside"
                                                   else self.landing)
        proc = self.start(env=env)
        if phase == "mid-download":
            wait_until(lambda: package.holding.is_set() or proc.poll() is not None, "the body to pause")
        elif phase in ("mid-write", "before the swap"):
            wait_until(lambda: os.path.exists(self.mark) or proc.poll() is not None, "7z to stop part way")
        if "DROMLIN_KILL_AFTER_RENAME_TO" not in env:
            proc.send_signal(signal.SIGKILL)
        proc.wait(60)  # a preloaded kill ends the run by itself
        if phase in ("mid-write", "before the swap"):
            self.kill_held_7z()  # which holds the run's output streams open
        rc, out, err = finish(proc)
        # A killed run cannot remove its scratch directory; that is in $TMPDIR, not the output directory.
        shutil.rmtree(self.tmpdir)
        os.mkdir(self.tmpdir)
        self.assertEqual(rc, -signal.SIGKILL, (out, err))
        self.assertNotIn("Done.", out)
        return tree_of(self.landing)

    def test_a_refresh_killed_at_each_step(self):
        if KILL_LIB is None or is_static(DROMLIN_BIN):
            self.skipTest("no library can be preloaded into this binary")
        # (step, what a reader finds at the landing path once it is killed, the folder recovered from it)
        phases = [
            ("mid-download", EARLIER, EARLIER),
            ("mid-write", EARLIER, EARLIER),
            ("before the swap", EARLIER, EARLIER),
            ("after the move aside", None, EARLIER),
            ("after the move in", NEWER, NEWER),
        ]
        for phase, at_kill, recovered in phases:
            for then in ("a run that succeeds", "a run that fails"):
                with self.subTest(phase=phase, then=then):
                    shutil.rmtree(self.outdir)
                    write_tree(self.landing, EARLIER)
                    self.assertEqual(self.killed_refresh(phase), at_kill)
                    self.assertNotEqual(self.hidden(), [], "the killed run left nothing to recover")
                    if then == "a run that fails":
                        self.files.site.add(PACKAGE_PATH, Route(b"gone", status=404))
                    run = self.run_dromlin(*self.args())
                    if then == "a run that succeeds":
                        self.assertEqual(run.returncode, 0, run)
                        self.assertLanding(NEWER)
                    else:
                        self.assertEqual(run.returncode, 1, run)
                        self.assertIn("404", run.err)
                        self.assertLanding(recovered)
                        self.assertIn("Put back the earlier %s.\n" % LANDING, run.out)
                    if at_kill is None:
                        self.assertIn("Put back the earlier %s, which an interrupted run had moved aside.\n"
                                      % LANDING, run.out)


class SeveralProcessesTest(LandingCase):
    """Runs at once on one output directory take turns: every success leaves the exact folder,
    every failure the one before it, and only the server's failures fail."""

    def test_processes_at_once_on_one_output_directory(self):
        for count in (2, 4):
            for cached in (False, True):
                with self.subTest(processes=count, cache=cached):
                    shutil.rmtree(self.outdir)
                    shutil.rmtree(self.cache, ignore_errors=True)
                    write_tree(self.landing, EARLIER)
                    # The first body pauses until every other run waits; the second is cut off.
                    package = ResumableFile(PACKAGE, plan=[("pause", 1000), ("reset", 1000)])
                    self.addCleanup(package.release.set)
                    self.offer(package)
                    extra = ("--download-cache", self.cache) if cached else ()
                    first = self.start(*extra)
                    wait_until(lambda: package.holding.is_set() or first.poll() is not None, "the body to pause")
                    others, seen = [], []
                    for _ in range(count - 1):
                        proc = self.start(*extra)
                        waiting = b"Waiting for another dromlin process to finish with %s in %s..." % (
                            LANDING.encode(), self.outdir.encode())
                        seen.append(read_until(proc.stdout, waiting))
                        self.assertIn(waiting, seen[-1])
                        others.append(proc)
                    # While they wait, the landing path holds the earlier folder.
                    self.assertEqual(tree_of(self.landing), EARLIER)
                    package.release.set()
                    runs = [finish(first)] + [finish(p, s) for p, s in zip(others, seen)]
                    failed = [r for r in runs if r[0] != 0]
                    for rc, out, err in runs:
                        if rc == 0:
                            self.assertIn("Done.", out)
                        else:
                            self.assertEqual(rc, 1, err)
                            self.assertIn("Error downloading with libcurl", err)
                            self.assertIn("Put back the earlier %s." % LANDING, out)
                    # With the cache, the runs after the first find the package kept.
                    self.assertEqual(len(failed), 0 if cached else 1, runs)
                    self.assertEqual(len(package.requests), 1 if cached else count, runs)
                    self.assertLanding(NEWER)

    def test_a_reader_of_the_landing_path_never_sees_a_partial_folder(self):
        write_tree(self.landing, EARLIER)
        package = ResumableFile(PACKAGE, plan=[("pause", 1000)])
        self.addCleanup(package.release.set)
        self.offer(package)
        seen, stop = [], threading.Event()

        def look():
            """The folder at the landing path, when it stayed the same folder while it was read."""
            try:
                before = os.stat(self.landing).st_ino
                files = tree_of(self.landing)
                return files if os.stat(self.landing).st_ino == before else "changed"
            except FileNotFoundError:
                return None

        def poll():
            while not stop.is_set():
                seen.append(look())

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        self.addCleanup(stop.set)
        proc = self.start(env=self.env(TEST_HOLD="first"))
        wait_until(lambda: package.holding.is_set() or proc.poll() is not None, "the body to pause")
        during_download = look()
        package.release.set()
        wait_until(lambda: os.path.exists(self.mark) or proc.poll() is not None, "7z to stop part way")
        during_write = look()
        open(self.go, "w").close()
        rc, out, err = finish(proc)
        stop.set()
        poller.join(30)
        self.assertEqual(rc, 0, err)
        self.assertEqual((during_download, during_write), (EARLIER, EARLIER))
        partial = [s for s in seen if s not in (EARLIER, NEWER, None, "changed")]
        self.assertEqual(partial, [])
        self.assertLanding(NEWER)


class RoomForARefreshTest(LandingCase):

    def test_the_free_space_message_names_the_room_the_earlier_folder_holds(self):
        small = os.path.join(self.work, "small")
        os.mkdir(small)
        # A 1 MiB file system as the output directory, holding an earlier folder of 600,000 bytes.
        prefix = private_mounts(self, 'mount -t tmpfs -o size=1m dromlin-test "$1"\nmkdir "$1/%s"\n'
                                      'head -c 600000 /dev/zero > "$1/%s/big"\nshift\nexec "$@"\n' % (LANDING, LANDING),
                                small)
        dist_url = self.serve("/041-1.dist", distribution(MODEL))
        pkg_url = self.serve(PACKAGE_PATH, PACKAGE)
        # (case, the catalog's size, the note on the earlier folder)
        cases = [
            ("the earlier folder decides it", 700000,
             " (the earlier %s holds 0.6 MB of it until the new one is whole)" % LANDING),
            ("too big either way", 2000000, ""),
        ]
        for name, size, note in cases:
            with self.subTest(name):
                self.set_catalog([(PRODUCT, bootcamp_product(dist_url=dist_url, post_date=date(2020, 1, 1),
                                                             Packages=[{"URL": pkg_url, "Size": size}]))])
                run = self.run_dromlin(*prefix[1:], DROMLIN_BIN, "-m", MODEL, "-o", small, "-x", binary=prefix[0])
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.err.splitlines()[-1],
                                 "Not enough free space in %s for the files of %s: %s MB needed, 0.4 MB free%s."
                                 % (small, pkg_url, "%.1f" % (size / 1e6), note))
                self.assertNotIn(PACKAGE_PATH, self.files.site.paths_requested())


if __name__ == "__main__":
    unittest.main()
