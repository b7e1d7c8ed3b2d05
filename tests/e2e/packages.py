"""Real flat installer packages and stand-in programs for the end-to-end tests.

    make_flat_package(path, files=None, ...) -> bytes   a xar package with a cpio Payload
    make_product_archive(path, components) -> bytes    a productbuild-shaped package of component packages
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
import re
import shlex
import struct
import subprocess
import tempfile
import uuid
import zipfile
import zlib

import lzfse_streams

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
                      xar_options=(), extra_members=None, payload=None):
    """Writes a flat package to `path` and returns its bytes.

    The package holds PackageInfo and a Payload carrying `files`; by default
    the Boot Camp disk image at IMAGE_PATH with IMAGE_BYTES. An empty dict
    gives a Payload with only an empty "Library" directory. `stored` makes it
    as Apple's are: a Bom beside them, and the members stored uncompressed
    (which 7-Zip opens as the payload itself). The payload is `compression`
    ("gzip", "bzip2", "xz" or "none") over cpio `cpio_format` ("odc", "newc"
    or "newc-crc"); `xar_options` go to bsdtar's xar writer, and
    `extra_members` (relative paths to bytes) into the package beside them.
    `payload`, when given, is the Payload's bytes in place of all that.
    """
    if files is None:
        files = {IMAGE_PATH: IMAGE_BYTES}
    members = ["PackageInfo", "Payload"]
    with tempfile.TemporaryDirectory(prefix="dromlin-pkg-") as root:
        with open(os.path.join(root, "PackageInfo"), "wb") as f:
            f.write(PACKAGE_INFO)
        with open(os.path.join(root, "Payload"), "wb") as f:
            f.write(_payload(files, compression, cpio_format, dot_slash) if payload is None else payload)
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


DISTRIBUTION = (b'<?xml version="1.0" encoding="utf-8"?>\n<installer-gui-script minSpecVersion="2">\n'
                b'<choices-outline><line choice="default"/></choices-outline>\n</installer-gui-script>\n')


def make_product_archive(path, components):
    """Writes a package as productbuild makes one to `path` and returns its bytes: a
    Distribution, then for each (name, files) of `components` a component package
    "name.pkg/" holding Bom, PackageInfo and a gzip'd cpio Payload of `files`; no
    top-level Payload."""
    with tempfile.TemporaryDirectory(prefix="dromlin-product-") as root:
        with open(os.path.join(root, "Distribution"), "wb") as f:
            f.write(DISTRIBUTION)
        members = ["Distribution"]
        for name, files in components:
            _write_tree(os.path.join(root, name + ".pkg"), {"Bom": BOM, "PackageInfo": PACKAGE_INFO,
                                                            "Payload": _payload(files)})
            members.append(name + ".pkg")
        subprocess.run(["bsdtar", "--format", "xar", "-cf", os.path.abspath(path), *members], cwd=root, check=True)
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


# A component of a path under the directory a folder is written in before it takes its place.
_STAGING = re.compile(r"(^|[/\\])\.[^/\\]+\.new-[a-z0-9_]{8}[/\\]")


def read_calls(record):
    """The argument vectors recorded by write_program, in call order ([] when never called).
    A path into a folder being written aside is shown where the folder lands, as the run's lines show it."""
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
            current.append(_STAGING.sub(r"\1", os.fsdecode(item[1:])))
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

def make_small_fat32_image(files, size_kib=16 * 1024):
    """The FAT32 volume that mkfs.fat -F 32 makes of `size_kib`, with fewer clusters than the format
    asks of FAT32, holding `files`. mtools cannot write to such a volume: make_fat_image writes them
    into a larger one, whose FAT entries and clusters are copied over, cluster for cluster."""
    big = make_fat_image(files)
    with tempfile.TemporaryDirectory(prefix="dromlin-fat-") as root:
        path = os.path.join(root, "small.fat")
        subprocess.run(["mkfs.fat", "-F", "32", "-S", "512", "-s", "1", "-C", "-n", "BOOTCAMP", path,
                        str(size_kib)], check=True, capture_output=True)
        with open(path, "rb") as f:
            small = bytearray(f.read())

    def layout(volume):
        reserved, fats, fat_sectors = (struct.unpack_from("<H", volume, 14)[0], volume[16],
                                       struct.unpack_from("<I", volume, 36)[0])
        return reserved * 512, fat_sectors * 512, (reserved + fats * fat_sectors) * 512

    big_fat, big_fat_bytes, big_data = layout(big)
    small_fat, small_fat_bytes, small_data = layout(small)
    table = big[big_fat:big_fat + big_fat_bytes]
    used = max(i for i in range(len(table) // 4) if table[4 * i:4 * i + 4] != bytes(4)) + 1
    assert 4 * used <= small_fat_bytes
    for copy in range(small[16]):
        at = small_fat + copy * small_fat_bytes
        small[at:at + 4 * used] = table[:4 * used]
    small[small_data:small_data + (used - 2) * 512] = big[big_data:big_data + (used - 2) * 512]
    return bytes(small)


SECTOR = 512
_KOLY_FLAGS_FLATTENED = 1
_CHUNK_ZERO = 0x00000000
_CHUNK_RAW = 0x00000001
_CHUNK_IGNORE = 0x00000002
_CHUNK_COMMENT = 0x7FFFFFFE
_CHUNK_ADC = 0x80000004
_CHUNK_ZLIB = 0x80000005
_CHUNK_BZIP2 = 0x80000006
_CHUNK_LZFSE = 0x80000007
_CHUNK_LZMA = 0x80000008
_CHUNK_END = 0xFFFFFFFF
_CHECKSUM_CRC32 = 2
# What make_udif's encodings store the chunks as; "mixed" takes the first four in turn.
_CHUNK_ENCODINGS = {"zlib": _CHUNK_ZLIB, "bzip2": _CHUNK_BZIP2, "adc": _CHUNK_ADC, "raw": _CHUNK_RAW,
                    "lzfse": _CHUNK_LZFSE, "lzfse-all": _CHUNK_LZFSE, "xz": _CHUNK_LZMA}
_MIXED = ("zlib", "bzip2", "adc", "raw")
# The LZFSE streams 7z reads as hdiutil writes them: LZVN and version 2 blocks, an FSE block's
# matches within it; chunks take these in turn.
_LZFSE_STREAMS = (("lzvn",), ("fse2",), ("fse2", "lzvn"))


def make_fat_image(files, size_kib=33 * 1024, bits=32, label="BOOTCAMP", dirs=(), mtimes=None):
    """The bytes of a FAT file system (FAT32 by default, as Boot Camp's images are) holding
    `files` and the empty directories `dirs`, made with mkfs.fat and mtools. 33 MiB is about
    the least FAT32 allows with its one-sector clusters. `mtimes` maps paths to the Unix
    times the files get (FAT keeps even seconds; they are written as UTC)."""
    with tempfile.TemporaryDirectory(prefix="dromlin-fat-") as root:
        image = os.path.join(root, "image.fat")
        subprocess.run(["mkfs.fat", "-F", str(bits), "-S", "512", "-s", "1", "-C", "-n", label, image,
                        str(size_kib)], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", TZ="UTC")
        made = set()

        def make_dirs(parts):
            for depth in range(1, len(parts) + 1):
                d = "/".join(parts[:depth])
                if d not in made:
                    subprocess.run(["mmd", "-i", image, "::" + d], check=True, env=env)
                    made.add(d)

        for d in dirs:
            make_dirs(d.split("/"))
        for rel, data in sorted(files.items()):
            make_dirs(rel.split("/")[:-1])
            source = os.path.join(root, "file")
            with open(source, "wb") as f:
                f.write(data)
            if mtimes and rel in mtimes:
                os.utime(source, (mtimes[rel], mtimes[rel]))
            subprocess.run(["mcopy", "-m", "-i", image, source, "::" + rel], check=True, env=env)
        with open(image, "rb") as f:
            return f.read()


def _checksum(value):
    return struct.pack(">II", _CHECKSUM_CRC32, 32) + struct.pack(">I", value) + bytes(124)


def adc_compress(data):
    """Apple Data Compression of `data`: literal runs, 2-byte copies (3 to 18 bytes from up to
    1024 back) and 3-byte copies (4 to 67 bytes from up to 65536 back), copies overlapping
    what they write where the data repeats with a short period."""
    out, literals = bytearray(), bytearray()
    recent = {}  # 3-byte sequence -> where it last began

    def flush():
        for at in range(0, len(literals), 128):
            run = literals[at:at + 128]
            out.append(0x80 | (len(run) - 1))
            out.extend(run)
        literals.clear()

    i, n = 0, len(data)
    while i < n:
        length = distance = 0
        for start in (recent.get(data[i:i + 3]), i - 1):
            if start is None or start < 0 or not 1 <= i - start <= 65536:
                continue
            match = 0
            while match < 67 and i + match < n and data[start + match] == data[i + match]:
                match += 1
            if match > length:
                length, distance = match, i - start
        if 3 <= length <= 18 and distance <= 1024:
            code = bytes([(length - 3) << 2 | (distance - 1) >> 8, (distance - 1) & 0xFF])
        elif length >= 4:
            code = bytes([0x40 | (length - 4)]) + struct.pack(">H", distance - 1)
        else:
            recent[data[i:i + 3]] = i
            literals.append(data[i])
            i += 1
            continue
        flush()
        out += code
        for k in range(i, i + length):
            recent[data[k:k + 3]] = k
        i += length
    flush()
    return bytes(out)


def _encode_chunk(encoding, piece, index):
    """`piece` in `encoding`, as the `index`th data chunk."""
    if encoding == "zlib":
        return zlib.compress(piece, 9)
    if encoding == "bzip2":
        return bz2.compress(piece, 9)
    if encoding == "adc":
        return adc_compress(piece)
    if encoding == "lzfse":
        return lzfse_streams.lzfse(piece, _LZFSE_STREAMS[index % len(_LZFSE_STREAMS)])
    if encoding == "lzfse-all":
        return lzfse_streams.lzfse(piece, ("stored", "lzvn", "fse1", "fse2"))
    if encoding == "xz":
        return lzma.compress(piece, format=lzma.FORMAT_XZ)
    return piece


def _mish(first, sectors, chunks, crc):
    """A blkx table: its header, then (type, first sector, sectors, offset, length) per chunk, sectors
    counted from the table's first, offsets from the data fork's start."""
    table = struct.pack(">4sIQQQII24x", b"mish", 1, first, sectors, 0, 0x208, 0) + _checksum(crc)
    table += struct.pack(">I", len(chunks))
    for kind, start, count, offset, length in chunks:
        table += struct.pack(">IIQQQQ", kind, 0, start, count, offset, length)
    return table


def make_udif(raw, name="whole disk (DOS_FAT_32 : 0)", chunk_sectors=64, encoding="zlib", tables=None):
    """A UDIF disk image (as hdiutil writes one) of the disk `raw`.

    `tables` lists the blkx tables as (name, first sector, sectors, free), hdiutil's being one for the
    partition map, one per partition and one for free space; by default one table named `name` for
    the whole disk. A free table holds one ignored chunk (those sectors must be zero in `raw`).
    Elsewhere every table starts with a comment chunk, all-zero runs of `chunk_sectors` become
    zero-fill chunks and the rest is stored by `encoding`: zlib, bzip2, adc, raw, xz (as ULMO images
    hold LZMA), lzfse (the LZFSE streams 7z reads), lzfse-all (each chunk holding every LZFSE block
    kind, one block's matches reaching into the ones before), or "mixed", which takes the first four
    in turn. Each table's CRC-32 covers its sectors except the ignored ones, the
    trailer's the data fork and the tables' CRC-32s."""
    if len(raw) % SECTOR:
        raw += bytes(SECTOR - len(raw) % SECTOR)
    sectors = len(raw) // SECTOR
    if tables is None:
        tables = [(name, 0, sectors, False)]
    encodings = _MIXED if encoding == "mixed" else (encoding,)
    fork = bytearray()
    blkx, table_crcs = [], []
    for index, (table_name, table_first, table_sectors, free) in enumerate(tables):
        data = raw[table_first * SECTOR:(table_first + table_sectors) * SECTOR]
        if free:
            assert not data.strip(b"\0"), "free space that is not zero"
            chunks, crc = [(_CHUNK_IGNORE, 0, table_sectors, len(fork), 0)], 0
        else:
            chunks, crc = [(_CHUNK_COMMENT, 0, 0, len(fork), 0)], zlib.crc32(data)
            for first in range(0, table_sectors, chunk_sectors):
                count = min(chunk_sectors, table_sectors - first)
                piece = data[first * SECTOR:(first + count) * SECTOR]
                if not piece.strip(b"\0"):
                    chunks.append((_CHUNK_ZERO, first, count, len(fork), 0))
                    continue
                index = sum(1 for c in chunks if c[0] not in (_CHUNK_COMMENT, _CHUNK_ZERO))
                name = encodings[index % len(encodings)]
                packed = _encode_chunk(name, piece, index)
                chunks.append((_CHUNK_ENCODINGS[name], first, count, len(fork), len(packed)))
                fork += packed
        chunks.append((_CHUNK_END, table_sectors, 0, len(fork), 0))
        table_crcs.append(crc)
        blkx.append({"Attributes": "0x0050", "CFName": table_name, "Data": _mish(table_first, table_sectors, chunks, crc),
                     "ID": str(index - 1), "Name": table_name})
    plist = plistlib.dumps({"resource-fork": {"blkx": blkx}})
    xml_offset = len(fork)
    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, _KOLY_FLAGS_FLATTENED, 0, 0, len(fork), 0, 0, 1, 1,
                       uuid.UUID("6b1d0a4e-3c2f-4e55-9a1b-0d7e5c1f2a90").bytes)
    koly += _checksum(zlib.crc32(bytes(fork)))
    koly += struct.pack(">QQ", xml_offset, len(plist)) + bytes(120)
    koly += _checksum(zlib.crc32(b"".join(struct.pack(">I", c) for c in table_crcs)))
    koly += struct.pack(">IQ12x", 1, sectors)
    assert len(koly) == 512, len(koly)
    return bytes(fork) + plist + koly


def make_apfs_udif():
    """A UDIF image of a disk that is one APFS container (its signature alone): 7-Zip's to read."""
    disk = bytearray(64 * 1024)
    disk[32:36] = b"NXSB"
    return make_udif(bytes(disk), name="whole disk (Apple_APFS : 0)")


def make_bootcamp_package(path, image_files=None, image=None, stored=False):
    """A flat package whose Payload holds a real WindowsSupport.dmg (a UDIF image of a
    FAT file system with `image_files`, by default WINDOWS_SUPPORT_FILES), or the
    bytes `image` in its place; `stored` as in make_flat_package. Returns the package's bytes."""
    if image is None:
        image = make_udif(make_fat_image(WINDOWS_SUPPORT_FILES if image_files is None else image_files))
    return make_flat_package(path, {IMAGE_PATH: image}, stored=stored)
