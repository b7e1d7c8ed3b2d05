"""Real flat installer packages and stand-in programs for the end-to-end tests.

    make_flat_package(path, files=None, ...) -> bytes   a xar package with a cpio Payload
    zip_bytes(files) -> bytes                       a zip archive (7z opens it whatever its name)
    write_program(path, script="", record=None)     an sh stand-in that records its argument vectors
    read_calls(record) -> [[argv0, arg, ...], ...]  the argument vectors recorded, one list per call

`files` maps relative paths to bytes. Needs bsdtar.
"""

import bz2
import gzip
import io
import lzma
import os
import plistlib
import shlex
import struct
import subprocess
import tempfile
import uuid
import zipfile
import zlib

IMAGE_PATH = "Library/Application Support/BootCamp/WindowsSupport.dmg"
IMAGE_BYTES = b"disk image stand-in\x00\x01\x02\xff\n"
PACKAGE_INFO = (b'<?xml version="1.0" encoding="utf-8"?>\n'
                b'<pkg-info format-version="2" identifier="com.apple.pkg.BootCampESD" version="1.0" '
                b'install-location="/" auth="root"/>\n')
# Only the start of a bill of materials: nothing reads it.
BOM = b"BOMStore" + bytes(range(24))


def _write_tree(root, files):
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


PAYLOAD_COMPRESSORS = {
    "gzip": lambda data: gzip.compress(data, mtime=0),
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    "none": bytes,
}


def newc_with_sums(newc):
    """A newc cpio archive rewritten as "070702", each regular file's header
    carrying the sum of its bytes (as GNU cpio -H crc writes it)."""
    out, at = bytearray(), 0
    while True:
        header = newc[at:at + 110]
        assert header[:6] == b"070701", header
        mode, size, name_size = (int(header[6 + 8 * i:14 + 8 * i], 16) for i in (1, 6, 11))
        name = newc[at + 110:at + 110 + name_size - 1]
        data_at = (at + 110 + name_size + 3) // 4 * 4
        end = (data_at + size + 3) // 4 * 4
        total = sum(newc[data_at:data_at + size]) & 0xFFFFFFFF if mode & 0o170000 == 0o100000 else 0
        out += b"070702" + header[6:102] + b"%08X" % total + newc[at + 110:end]
        at = end
        if name == b"TRAILER!!!":
            return bytes(out + newc[at:])


def _payload(files, compression="gzip", cpio_format="odc", dot_slash=False):
    """A cpio archive of `files` (top directories included; names with a
    leading "./" when `dot_slash`), compressed as `compression` says."""
    with tempfile.TemporaryDirectory(prefix="dromlin-payload-") as root:
        _write_tree(root, files)
        tops = sorted({rel.split("/", 1)[0] for rel in files})
        if not tops:
            os.mkdir(os.path.join(root, "Library"))
            tops = ["Library"]
        form = "odc" if cpio_format == "odc" else "newc"
        cpio = subprocess.run(["bsdtar", "--format", form, "-cf", "-", *(["."] if dot_slash else tops)], cwd=root,
                              check=True, stdout=subprocess.PIPE).stdout
    if cpio_format == "newc-crc":
        cpio = newc_with_sums(cpio)
    return PAYLOAD_COMPRESSORS[compression](cpio)


def make_flat_package(path, files=None, stored=False, compression="gzip", cpio_format="odc", dot_slash=False,
                      xar_options=(), extra_members=None):
    """Writes a flat package to `path` and returns its bytes.

    The package holds PackageInfo and a Payload carrying `files`; by default
    the Boot Camp disk image at IMAGE_PATH with IMAGE_BYTES. An empty dict
    gives a Payload with only an empty "Library" directory. `stored` makes it
    as Apple's are: a Bom beside them, and the members stored uncompressed
    (which 7-Zip opens as the payload itself). The payload is `compression`
    ("gzip", "bzip2", "xz" or "none") over cpio `cpio_format` ("odc", "newc"
    or "newc-crc"); `xar_options` go to bsdtar's xar writer, and
    `extra_members` (relative paths to bytes) into the package beside them.
    """
    if files is None:
        files = {IMAGE_PATH: IMAGE_BYTES}
    members = ["PackageInfo", "Payload"]
    with tempfile.TemporaryDirectory(prefix="dromlin-pkg-") as root:
        with open(os.path.join(root, "PackageInfo"), "wb") as f:
            f.write(PACKAGE_INFO)
        with open(os.path.join(root, "Payload"), "wb") as f:
            f.write(_payload(files, compression, cpio_format, dot_slash))
        options = []
        if stored:
            with open(os.path.join(root, "Bom"), "wb") as f:
                f.write(BOM)
            members.insert(0, "Bom")
            options = ["--options", "xar:compression=none"]
        if xar_options:
            # bsdtar keeps only its last --options.
            options = ["--options", ",".join((["xar:compression=none"] if stored else []) + list(xar_options))]
        if extra_members:
            _write_tree(root, extra_members)
            members += sorted({rel.split("/", 1)[0] for rel in extra_members})
        subprocess.run(["bsdtar", "--format", "xar", *options, "-cf", os.path.abspath(path), *members],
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


# ---- a Boot Camp package down to its driver folder ----

# What the disk image of make_bootcamp_package holds, by path on the image.
WINDOWS_SUPPORT_FILES = {
    "AutoUnattend.xml": (b'<?xml version="1.0" encoding="utf-8"?>\r\n'
                         b'<unattend xmlns="urn:schemas-microsoft-com:unattend"/>\r\n'),
    "BootCamp/setup.exe": b"MZ" + bytes(range(256)) * 40,
    "BootCamp/Drivers/Apple/BootCamp64.msi": b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"msi" * 5000,
    "BootCamp/Drivers/Apple/AppleKeyboardInstaller64.exe": b"MZ keyboard " * 900,
    "BootCamp/Drivers/Intel/Chipset/SetupChipset.exe": b"MZ chipset",
    "BootCamp/Drivers/Realtek/RealtekSetup.exe": bytes(70000),
    "$WinPEDriver$/AppleSSD64/AppleSSD.inf": b"[Version]\r\nSignature=\"$Windows NT$\"\r\n",
}

SECTOR = 512
_KOLY_FLAGS_FLATTENED = 1
_CHUNK_ZLIB = 0x80000005
_CHUNK_ZERO = 0x00000002
_CHUNK_END = 0xFFFFFFFF
_CHECKSUM_CRC32 = 2


def make_fat_image(files, size_kib=33 * 1024):
    """The bytes of a FAT32 file system (as Boot Camp's images are) holding `files`,
    made with mkfs.fat and mtools. 33 MiB is about the least FAT32 allows."""
    with tempfile.TemporaryDirectory(prefix="dromlin-fat-") as root:
        image = os.path.join(root, "image.fat")
        subprocess.run(["mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "-C", "-n", "BOOTCAMP", image,
                        str(size_kib)], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
        made = set()
        for rel, data in sorted(files.items()):
            parts = rel.split("/")
            for depth in range(1, len(parts)):
                d = "/".join(parts[:depth])
                if d not in made:
                    subprocess.run(["mmd", "-i", image, "::" + d], check=True, env=env)
                    made.add(d)
            source = os.path.join(root, "file")
            with open(source, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", image, source, "::" + rel], check=True, env=env)
        with open(image, "rb") as f:
            return f.read()


def _checksum(value):
    return struct.pack(">II", _CHECKSUM_CRC32, 32) + struct.pack(">I", value) + bytes(124)


def make_udif(raw, name="whole disk (DOS_FAT_32 : 0)", chunk_sectors=64):
    """A UDIF disk image (as hdiutil writes a UDZO) of the file system `raw`.

    The data fork holds zlib-compressed chunks, with all-zero runs left out;
    the property list's blkx table has one mish block for the whole disk; the
    koly trailer closes the file."""
    if len(raw) % SECTOR:
        raw += bytes(SECTOR - len(raw) % SECTOR)
    sectors = len(raw) // SECTOR
    fork = bytearray()
    chunks = []
    for first in range(0, sectors, chunk_sectors):
        count = min(chunk_sectors, sectors - first)
        piece = raw[first * SECTOR:(first + count) * SECTOR]
        if not piece.strip(b"\0"):
            chunks.append((_CHUNK_ZERO, first, count, len(fork), 0))
            continue
        packed = zlib.compress(piece, 9)
        chunks.append((_CHUNK_ZLIB, first, count, len(fork), len(packed)))
        fork += packed
    chunks.append((_CHUNK_END, sectors, 0, len(fork), 0))
    raw_crc = zlib.crc32(raw)
    mish = struct.pack(">4sIQQQII24x", b"mish", 1, 0, sectors, 0, 0x208, 0) + _checksum(raw_crc)
    mish += struct.pack(">I", len(chunks))
    for kind, first, count, offset, length in chunks:
        mish += struct.pack(">IIQQQQ", kind, 0, first, count, offset, length)
    plist = plistlib.dumps({"resource-fork": {"blkx": [{
        "Attributes": "0x0050", "CFName": name, "Data": mish, "ID": "0", "Name": name}]}})
    xml_offset = len(fork)
    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, _KOLY_FLAGS_FLATTENED, 0, 0, len(fork), 0, 0, 1, 1,
                       uuid.UUID("6b1d0a4e-3c2f-4e55-9a1b-0d7e5c1f2a90").bytes)
    koly += _checksum(zlib.crc32(bytes(fork)))
    koly += struct.pack(">QQ", xml_offset, len(plist)) + bytes(120)
    koly += _checksum(zlib.crc32(struct.pack(">I", raw_crc)))
    koly += struct.pack(">IQ12x", 1, sectors)
    assert len(koly) == 512, len(koly)
    return bytes(fork) + plist + koly


def make_bootcamp_package(path, image_files=None, image=None, stored=False):
    """A flat package whose Payload holds a real WindowsSupport.dmg (a UDIF image of a
    FAT file system with `image_files`, by default WINDOWS_SUPPORT_FILES), or the
    bytes `image` in its place; `stored` as in make_flat_package. Returns the package's bytes."""
    if image is None:
        image = make_udif(make_fat_image(WINDOWS_SUPPORT_FILES if image_files is None else image_files))
    return make_flat_package(path, {IMAGE_PATH: image}, stored=stored)
