"""Real flat installer packages and stand-in programs for the end-to-end tests.

    make_flat_package(path, files=None) -> bytes   a xar package with a gzip'd cpio Payload
    zip_bytes(files) -> bytes                       a zip archive (7z opens it whatever its name)
    write_program(path, script="", record=None)     an sh stand-in that records its argument vectors
    read_calls(record) -> [[argv0, arg, ...], ...]  the argument vectors recorded, one list per call

`files` maps relative paths to bytes. Needs bsdtar and gzip.
"""

import gzip
import io
import os
import shlex
import subprocess
import tempfile
import zipfile

IMAGE_PATH = "Library/Application Support/BootCamp/WindowsSupport.dmg"
IMAGE_BYTES = b"disk image stand-in\x00\x01\x02\xff\n"
PACKAGE_INFO = (b'<?xml version="1.0" encoding="utf-8"?>\n'
                b'<pkg-info format-version="2" identifier="com.apple.pkg.BootCampESD" version="1.0" '
                b'install-location="/" auth="root"/>\n')


def _write_tree(root, files):
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def _payload(files):
    """A gzip'd cpio (odc) archive of `files`, top directories included."""
    with tempfile.TemporaryDirectory(prefix="dromlin-payload-") as root:
        _write_tree(root, files)
        tops = sorted({rel.split("/", 1)[0] for rel in files})
        if not tops:
            os.mkdir(os.path.join(root, "Library"))
            tops = ["Library"]
        cpio = subprocess.run(["bsdtar", "--format", "odc", "-cf", "-", *tops], cwd=root, check=True,
                              stdout=subprocess.PIPE).stdout
    return gzip.compress(cpio, mtime=0)


def make_flat_package(path, files=None):
    """Writes a flat package to `path` and returns its bytes.

    The package holds PackageInfo and a Payload carrying `files`; by default
    the Boot Camp disk image at IMAGE_PATH with IMAGE_BYTES. An empty dict
    gives a Payload with only an empty "Library" directory.
    """
    if files is None:
        files = {IMAGE_PATH: IMAGE_BYTES}
    with tempfile.TemporaryDirectory(prefix="dromlin-pkg-") as root:
        with open(os.path.join(root, "PackageInfo"), "wb") as f:
            f.write(PACKAGE_INFO)
        with open(os.path.join(root, "Payload"), "wb") as f:
            f.write(_payload(files))
        subprocess.run(["bsdtar", "--format", "xar", "-cf", os.path.abspath(path), "PackageInfo", "Payload"],
                       cwd=root, check=True)
    with open(path, "rb") as f:
        return f.read()


def zip_bytes(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for rel, data in files.items():
            z.writestr(rel, data)
    return out.getvalue()


def write_program(path, script="", record=None):
    """Writes an executable sh script at `path` (parent directories made).

    When `record` is given, each call first appends its argument vector there
    ("$0", the path it was started by, then "$@"; NUL-terminated, so any
    argument survives); `script` then runs with the same "$@". Returns `path`.
    """
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    lines = ["#!/bin/sh"]
    if record is not None:
        q = shlex.quote(os.path.abspath(record))
        lines.append("printf 'a%%s\\0' \"$0\" \"$@\" >> %s" % q)
        lines.append("printf 'e\\0' >> %s" % q)
    lines.append(script)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


def read_calls(record):
    """The argument vectors recorded by write_program, in call order ([] when never called)."""
    try:
        with open(record, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    calls, current = [], []
    for item in data.split(b"\0")[:-1]:
        if item == b"e":
            calls.append(current)
            current = []
        else:
            current.append(os.fsdecode(item[1:]))
    return calls
