"""dromlin.exe under Wine, against the loopback fixtures of the Linux tests.

One throw-away WINEPREFIX serves a whole run (run.py makes it and removes it):
the real 7-Zip for Windows in "C:\\Program Files\\7-Zip", Wine's own wmic
deleted, and a persistent wineserver so registry values set by a test stay
until it resets them. Every run of dromlin.exe goes through launcher.exe,
which sets the Windows environment exactly (Wine takes TMP, TEMP and
ProgramFiles from the prefix otherwise).

Environment (set by scripts/wine-tests): DROMLIN_EXE, DROMLIN_WINE_TOOLS (the
directory of launcher.exe and wmic.exe), WINEPREFIX.
"""

import os
import shutil
import subprocess
import sys

# Appended: the test modules here share names with those there.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import fixtures  # noqa: E402
import packages  # noqa: E402

DROMLIN_EXE = os.environ.get("DROMLIN_EXE", "build-windows/dromlin.exe")
TOOLS = os.environ.get("DROMLIN_WINE_TOOLS", "build-windows/wine-tools")
LAUNCHER = os.path.join(TOOLS, "launcher.exe")
WMIC_STANDIN = os.path.join(TOOLS, "wmic.exe")
BIOS_KEY = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS"
INTERNET_SETTINGS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections"


def win(path):
    """The Windows name of a Unix path (Wine's Z: drive is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def prefix():
    return os.environ["WINEPREFIX"]


def drive_c(*parts):
    return os.path.join(prefix(), "drive_c", *parts)


def unix_env():
    """The environment of the wine command: only what Wine itself needs, so
    nothing from the test's own environment reaches the Windows side."""
    # No DISPLAY: the programs are console programs, and Wine must not open windows.
    # A UTF-8 locale, or Wine mangles non-ASCII arguments and variables.
    return {"PATH": os.environ.get("PATH", os.defpath), "HOME": os.environ.get("HOME", "/root"),
            "WINEPREFIX": prefix(), "WINEDEBUG": "-all", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def wine(*args, check=True, timeout=120, capture=True):
    """Runs a Windows program under Wine (directly, not through the launcher)."""
    return subprocess.run(["wine", *args], env=unix_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                          stderr=subprocess.PIPE if capture else subprocess.DEVNULL, timeout=timeout, check=check)


def reg_add(key, name, value, kind="REG_SZ"):
    wine("reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f")


def reg_delete(key, name=None):
    args = ["reg", "delete", key] + (["/v", name] if name is not None else []) + ["/f"]
    wine(*args, check=False)


def reg_query(key, name):
    """The value's text as `reg query` prints it, or None when it is not there."""
    done = wine("reg", "query", key, "/v", name, check=False)
    if done.returncode != 0:
        return None
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == name:
            return parts[2] if len(parts) == 3 else ""
    return None


def proxy_settings_blob(proxy, bypass=""):
    """The binary DefaultConnectionSettings value of Internet Options with a
    manual proxy: the one form Wine's WinHTTP reads."""
    def counted(text):
        data = text.encode("ascii")
        return len(data).to_bytes(4, "little") + data
    flags = 0x03  # direct, plus the manual proxy
    return (0x46.to_bytes(4, "little") + (1).to_bytes(4, "little") + flags.to_bytes(4, "little") +
            counted(proxy) + counted(bypass) + counted("") + bytes(32))


def set_system_proxy(proxy, bypass=""):
    reg_add(INTERNET_SETTINGS, "DefaultConnectionSettings", proxy_settings_blob(proxy, bypass).hex(),
            kind="REG_BINARY")


def clear_system_proxy():
    reg_delete(INTERNET_SETTINGS, "DefaultConnectionSettings")


class WineCase(fixtures.E2ETestCase):
    """An E2ETestCase whose runs are dromlin.exe under Wine."""

    def windows_env(self, **extra):
        """The Windows environment of a run: TMP and TEMP in the test's tmp
        directory, the test CA, the catalog proxy. A value None removes it."""
        env = {"TMP": win(self.tmpdir), "TEMP": win(self.tmpdir), "SSL_CERT_FILE": win(fixtures.shared_ca().cert),
               "https_proxy": self.proxy.url}
        env.update(extra)
        return env

    def launch_command(self, program, args, env=None, prepend_path=()):
        cmd = ["wine", LAUNCHER]
        for name, value in (env if env is not None else self.windows_env()).items():
            cmd += ["--unset", name] if value is None else ["--set", "%s=%s" % (name, value)]
        for directory in prepend_path:
            cmd += ["--prepend", "PATH=%s" % win(directory)]
        return cmd + ["--", program, *args]

    def run_exe(self, *args, env=None, cwd=None, prepend_path=(), timeout=120):
        completed = subprocess.run(self.launch_command(win(DROMLIN_EXE), args, env, prepend_path),
                                   env=unix_env(), cwd=cwd or self.work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return fixtures.Run(completed)

    def offer_product(self, pid, model, package_bytes, post_date=None):
        """Serves one product for `model` with `package_bytes` as its package; returns the package URL."""
        dist = "/content/downloads/%s/%s.English.dist" % (pid, pid)
        pkg = "/content/downloads/%s/BootCampESD.pkg" % pid
        self.files.site.add(dist, body=fixtures.distribution(model))
        self.files.site.add(pkg, body=package_bytes)
        self.products = getattr(self, "products", [])
        self.products.append((pid, fixtures.bootcamp_product(self.files.url(dist), self.files.url(pkg),
                                                             post_date=post_date)))
        self.set_catalog(self.products)
        return self.files.url(pkg)

    def flat_package(self, files=None, name="BootCampESD.pkg"):
        return packages.make_flat_package(os.path.join(self.work, name), files)


def hide_7zip(case):
    """Takes the prefix's 7-Zip away for the rest of `case`'s test, as on a fresh Windows."""
    installed = drive_c("Program Files", "7-Zip")
    aside = drive_c("Program Files", "7-Zip.hidden")
    os.rename(installed, aside)
    case.addCleanup(os.rename, aside, installed)


def make_directory(parent, name):
    path = os.path.join(parent, name)
    os.makedirs(path, exist_ok=True)
    return path


def copy_tool(name, directory):
    os.makedirs(directory, exist_ok=True)
    return shutil.copy(os.path.join(TOOLS, name), os.path.join(directory, name))
