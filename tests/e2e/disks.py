"""Partitioned disks made by the real tools, for the disk-image tests.

    partitioned_disk(label, partitions, sectors) -> (bytes, [(start, size), ...])
                                                  an MBR ("dos") or GPT disk written by sfdisk
    apm_disk(partitions, sectors) -> bytes        an Apple Partition Map disk, as hdiutil lays one out
    hybrid_iso(files, apm_block_size) -> (bytes, (offset, size))
                                                  xorriso's ISO 9660 + HFS+ hybrid and where its
                                                  HFS+ volume lies, as xorriso reports it
    hdiutil_tables(raw, extents) -> [...]         make_udif's tables as hdiutil writes them

Sizes and offsets in 512-byte sectors unless said. Needs sfdisk and xorriso.
"""

import json
import os
import re
import struct
import subprocess
import tempfile

SECTOR = 512


def partitioned_disk(label, partitions, sectors):
    """A disk of `sectors` with the partition table sfdisk writes for `label`; `partitions` lists
    (start, type, contents), each partition as long as its contents. Returns the disk and the
    partitions' (start, size) as sfdisk lists them."""
    script = "label: %s\n" % label + "".join(
        "start=%d, size=%d, type=%s\n" % (start, len(data) // SECTOR, kind) for start, kind, data in partitions)
    with tempfile.TemporaryDirectory(prefix="dromlin-disk-") as root:
        path = os.path.join(root, "disk")
        with open(path, "wb") as f:
            f.truncate(sectors * SECTOR)
        subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path], input=script.encode(), check=True)
        listing = json.loads(subprocess.run(["sfdisk", "-J", path], check=True, capture_output=True).stdout)
        with open(path, "r+b") as f:
            for start, _, data in partitions:
                f.seek(start * SECTOR)
                f.write(data)
        with open(path, "rb") as f:
            disk = f.read()
    return disk, [(p["start"], p["size"]) for p in listing["partitiontable"]["partitions"]]


def _apm_entry(count, start, size, name, kind):
    return (struct.pack(">2s2xIII32s32sIII", b"PM", count, start, size, name.encode(), kind.encode(), 0, size,
                        0x33) + bytes(420))


def apm_disk(partitions, sectors):
    """A disk of `sectors` with a driver descriptor, the map itself in blocks 1-63, `partitions` as
    (start, type, contents) and the rest as Apple_Free, in 512-byte blocks."""
    entries = [(1, 63, "Apple", "Apple_partition_map")]
    entries += [(start, len(data) // SECTOR, "disk image", kind) for start, kind, data in partitions]
    end = max(start + size for start, size, _, _ in entries)
    if end < sectors:
        entries.append((end, sectors - end, "", "Apple_Free"))
    disk = bytearray(sectors * SECTOR)
    disk[0:8] = struct.pack(">2sHI", b"ER", SECTOR, sectors)
    for i, (start, size, name, kind) in enumerate(entries):
        disk[(i + 1) * SECTOR:(i + 2) * SECTOR] = _apm_entry(len(entries), start, size, name, kind)
    for start, _, data in partitions:
        disk[start * SECTOR:start * SECTOR + len(data)] = data
    return bytes(disk)


def hybrid_iso(files, apm_block_size=512):
    """xorriso's hybrid of `files` (an ISO 9660 volume with an Apple Partition Map in its system
    area, pointing at an HFS+ volume over the same files). Returns the image and the HFS+
    partition's (offset, size) in bytes, read from xorriso's own report of the map."""
    with tempfile.TemporaryDirectory(prefix="dromlin-hybrid-") as root:
        tree = os.path.join(root, "tree")
        for rel, data in files.items():
            full = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        image = os.path.join(root, "hybrid.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-apm-block-size", str(apm_block_size),
                        "-V", "HYBRID", "-o", image, tree], check=True, capture_output=True)
        report = subprocess.run(["xorriso", "-indev", image, "-report_system_area", "plain"], check=True,
                                capture_output=True, text=True).stdout
        with open(image, "rb") as f:
            data = f.read()
    block = int(re.search(r"^APM block size\s*:\s*(\d+)", report, re.M).group(1))
    number = re.search(r"^APM partition type\s*:\s*(\d+)\s+Apple_HFS$", report, re.M).group(1)
    start, size = re.search(r"^APM start and size\s*:\s*%s\s+(\d+)\s+(\d+)" % number, report, re.M).groups()
    return data, (int(start) * block, int(size) * block)


def hdiutil_tables(raw, extents, map_name="Master Boot Record (MBR : 0)"):
    """make_udif's tables for a disk with partitions at `extents` ((start, size) in order): the
    map before the first, one per partition, and one per run between or after them, free
    (Apple_Free) where it is all zeros."""
    tables, at = [], 0
    sectors = len(raw) // SECTOR
    for start, size in list(extents) + [(sectors, 0)]:
        if start > at:
            gap = raw[at * SECTOR:start * SECTOR]
            free = not gap.strip(b"\0")
            name = map_name if at == 0 else "(Apple_Free : %d)" % len(tables) if free else "data"
            tables.append((name, at, start - at, free and at > 0))
        if size:
            tables.append(("partition (%d)" % len(tables), start, size, False))
        at = start + size
    return tables
