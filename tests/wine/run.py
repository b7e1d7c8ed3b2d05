"""Runs the Windows end-to-end tests (tests/wine/test_*.py) in one throw-away
WINEPREFIX, made here and removed afterwards.

    python3 tests/wine/run.py --sevenzip DIR [-k PATTERN]...

DIR holds the x64 7z.exe and 7z.dll of 7-Zip for Windows. DROMLIN_EXE and
DROMLIN_WINE_TOOLS name dromlin.exe and the helpers' directory.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def unix_env(prefix):
    return {"PATH": os.environ.get("PATH", os.defpath), "HOME": os.environ.get("HOME", "/root"),
            "WINEPREFIX": prefix, "WINEDEBUG": "-all", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def quiet(cmd, env, timeout=300):
    """Runs a Wine command with its standard streams closed: whatever it
    leaves running must hold no pipe of ours. Returns the exit status."""
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def make_prefix(root, sevenzip):
    prefix = os.path.join(root, "prefix")
    env = unix_env(prefix)
    os.makedirs(prefix)
    # A persistent server keeps the volatile HARDWARE keys a test sets, and spares every run its start.
    quiet(["wineserver", "-p"], env)
    # wineboot's status also counts the missing 32-bit half; the prefix is what matters.
    quiet(["wine", "wineboot", "--init"], env)
    if not os.path.exists(os.path.join(prefix, "drive_c", "windows", "system32", "cmd.exe")):
        raise RuntimeError("wineboot made no usable prefix in " + prefix)
    # Without the desktop process msiexec waits for it; started now, it inherits no test's pipes.
    desktop = subprocess.Popen(["wine", "explorer.exe", "/desktop=dromlin-tests,640x480"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    target = os.path.join(prefix, "drive_c", "Program Files", "7-Zip")
    os.makedirs(target, exist_ok=True)
    for name in ("7z.exe", "7z.dll"):
        shutil.copy(os.path.join(sevenzip, name), os.path.join(target, name))
    # Wine's own wmic ignores /format:RAWXML; the tests bring a stand-in where they want one.
    wmic = os.path.join(prefix, "drive_c", "windows", "system32", "wbem", "wmic.exe")
    if os.path.exists(wmic):
        os.remove(wmic)
    return prefix, desktop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sevenzip", required=True)
    parser.add_argument("-k", dest="patterns", action="append", default=[])
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="dromlin-wine-")
    prefix = os.path.join(root, "prefix")
    desktop = None
    try:
        prefix, desktop = make_prefix(root, os.path.abspath(args.sevenzip))
        os.environ["WINEPREFIX"] = prefix
        sys.path.insert(0, HERE)
        # The Linux tests' fixtures; after this directory, whose test modules share their names.
        sys.path.append(os.path.join(HERE, "..", "e2e"))
        loader = unittest.TestLoader()
        if args.patterns:
            loader.testNamePatterns = ["*%s*" % p for p in args.patterns]
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    finally:
        if desktop is not None:
            desktop.kill()
            desktop.wait()
        subprocess.run(["wineserver", "-k"], env=unix_env(prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=unix_env(prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
