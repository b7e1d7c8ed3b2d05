"""Ctrl-C under Wine: SIGINT sent to the Wine process of dromlin.exe reaches
its console handler as CTRL_C_EVENT. The run stops the download, or the
program it waits for, removes the scratch directory and exits with 130.
(Wine cannot send Ctrl-Break or the closing of a console window.)"""

import os
import shutil
import signal
import subprocess
import threading
import unittest

import fixtures
import winefixtures
from winefixtures import win

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/%s/BootCampESD.pkg" % PID


def wine_pid_of(marker, program="dromlin.exe"):
    """The Unix process whose Windows command line runs `program` with `marker` in it."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if program in cmdline and marker in cmdline and "launcher.exe" not in cmdline:
            return int(entry)
    return None


class InterruptTest(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        self.files.stop()
        self.files = fixtures.HttpServer(fixtures.ScriptedSite())
        self.addCleanup(self.files.stop)

    def test_ctrl_c_during_the_download_cleans_up_and_exits_130(self):
        dist = "/content/downloads/%s/%s.English.dist" % (PID, PID)
        self.files.site.add(dist, body=fixtures.distribution(MODEL))
        stall = fixtures.Stall(body=b"x" * 100000, send=20000, hold=60)
        self.addCleanup(stall.release.set)
        self.files.site.routes[PKG_PATH] = stall
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(dist), self.files.url(PKG_PATH)))])

        cmd = self.launch_command(win(winefixtures.DROMLIN_EXE), ["-m", MODEL, "-o", win(self.outdir)])
        proc = subprocess.Popen(cmd, env=winefixtures.unix_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Standard error is read as it comes: the run is interrupted once the response has arrived.
        err = bytearray()
        shown = threading.Event()

        def read_errors():
            while True:
                chunk = proc.stderr.read1(4096)
                if not chunk:
                    shown.set()
                    return
                err.extend(chunk)
                if b"0 / 100000 bytes" in err:
                    shown.set()

        reader = threading.Thread(target=read_errors, daemon=True)
        reader.start()
        self.assertTrue(shown.wait(60), "no progress shown: %r" % bytes(err))
        self.assertEqual(len(os.listdir(self.tmpdir)), 1, "the scratch directory should exist meanwhile")
        pid = wine_pid_of(win(self.outdir))
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        reader.join(60)
        self.assertEqual(proc.returncode, 130, (out, bytes(err)))
        self.assertScratchGone()
        # No fatal message, no "Done."; no landing directory, as after any failed first download.
        self.assertTrue(bytes(err).startswith(b"\r  0.0%      0 / 100000 bytes"), bytes(err))
        self.assertNotIn(b"Error", bytes(err))
        self.assertNotIn(b"Done.", out)
        self.assertEqual(os.listdir(self.outdir), [])


    def test_ctrl_c_while_7zip_runs_stops_it_first(self):
        dist = "/content/downloads/%s/%s.English.dist" % (PID, PID)
        self.files.site.add(dist, body=fixtures.distribution(MODEL))
        self.files.site.add(PKG_PATH, body=b"package bytes")
        self.set_catalog([(PID, fixtures.bootcamp_product(self.files.url(dist), self.files.url(PKG_PATH)))])
        program_files = winefixtures.make_directory(self.work, "Programme")
        sevenzip = os.path.join(program_files, "7-Zip", "7z.exe")
        os.makedirs(os.path.dirname(sevenzip))
        shutil.copy(os.path.join(winefixtures.TOOLS, "hang.exe"), sevenzip)
        env = self.windows_env(ProgramFiles=win(program_files), ProgramW6432=win(program_files))
        cmd = self.launch_command(win(winefixtures.DROMLIN_EXE), ["-m", MODEL, "-o", win(self.outdir)], env)
        proc = subprocess.Popen(cmd, env=winefixtures.unix_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = bytearray()
        while b"running" not in out:
            line = proc.stdout.readline()
            self.assertTrue(line, "7-Zip never ran: %r" % bytes(out))
            out.extend(line)
        child = wine_pid_of(win(self.outdir), program="7z.exe")
        self.assertIsNotNone(child)
        os.kill(wine_pid_of(win(self.outdir)), signal.SIGINT)
        # Well before the stand-in's minute is up: the run does not wait for it to finish by itself.
        rest, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, (bytes(out) + rest, err))
        # The stand-in, good for a minute more, is gone (or a zombie nobody reaps) before the run ends.
        self.assertTrue(not os.path.exists("/proc/%d" % child) or process_state(child) in ("Z", "X"))
        self.assertScratchGone()
        self.assertNotIn(b"Done.", rest)


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "X"


if __name__ == "__main__":
    unittest.main()
