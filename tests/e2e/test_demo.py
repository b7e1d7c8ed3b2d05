"""`make demo`: scripts/demo.py runs the built binary offline, a plain run, a -x run down to
the Windows support folder, and a --windows-media run onto a made-up Windows medium, whose
root it ends with, and leaves nothing behind."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import fixtures
import packages

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.py")
LANDING = "BootCamp-041-1234/"


def listing(out, directory):
    """The lines the demo printed for what the run left in its `directory` ("out", "usb" or "stick")."""
    block = re.search(r"^\[demo\] dromlin exited with status 0; \S+/%s holds:\n((?:  .*\n)*)" % directory, out, re.M)
    return block and block.group(1).splitlines()


class DemoTest(unittest.TestCase):
    def test_plain_run_then_the_driver_folder(self):
        tmp = tempfile.mkdtemp(prefix="dromlin-e2e-demo-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = dict(os.environ, TMPDIR=tmp)
        done = subprocess.run([sys.executable, DEMO, "--bin", fixtures.DROMLIN_BIN], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        out = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, out + done.stderr.decode("utf-8", "replace"))

        plain = listing(out, "out")
        self.assertIsNotNone(plain, out)
        self.assertIn("  " + LANDING + "Payload", [line.split(" (")[0] for line in plain])

        support = LANDING + "WindowsSupport/"
        folders = {LANDING, support}
        for rel in packages.WINDOWS_SUPPORT_FILES:
            parts = rel.split("/")[:-1]
            folders.update(support + "/".join(parts[:depth]) + "/" for depth in range(1, len(parts) + 1))
        files = ["%s%s (%d bytes)" % (support, rel, len(data)) for rel, data in packages.WINDOWS_SUPPORT_FILES.items()]
        self.assertEqual(listing(out, "usb"), ["  " + line for line in sorted([*folders, *files])], out)

        # The same files at the medium's root, beside its own, and the run's record.
        at_root = [line[len(support):] for line in sorted([*folders, *files]) if line.startswith(support) and line != support]
        medium = ["sources/", "sources/install.wim (8 bytes)", "setup.exe (2 bytes)"]
        stick = listing(out, "stick")
        self.assertIsNotNone(stick, out)
        self.assertEqual([line for line in stick if not line.startswith("  .dromlin-media ")],
                         ["  " + line for line in sorted(at_root + medium)], out)
        self.assertTrue(out.rstrip("\n").endswith("\n".join(stick + ["[demo] scratch directories left in TMPDIR: 0"])))

        self.assertEqual(out.count("[demo] scratch directories left in TMPDIR: 0\n"), 3, out)
        self.assertEqual(os.listdir(tmp), [], "the demo left files behind")


if __name__ == "__main__":
    unittest.main()
