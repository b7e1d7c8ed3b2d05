"""The disk-image and partition-map readers on images the real tools make.

dromlin-read-image's `udif` layer writes the disk it assembles, which must be byte for byte
the raw disk the image was made of and what 7z extracts from the image; its `partitions`
layer lists the volumes it finds, which must be where the partitioning tool put them and hold
what 7z cuts out of the disk.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import disks
import packages

READ_IMAGE_BIN = os.environ.get("DROMLIN_READ_IMAGE_BIN", "build/tests/dromlin-read-image")
SECTOR = disks.SECTOR

FILES = {
    "readme.txt": b"Boot Camp support files\r\n",
    "BootCamp/setup.exe": b"MZ" + bytes(range(256)) * 40,
    "BootCamp/Drivers/msi.msi": b"msi" * 5000,
    "BootCamp/Drivers/random.bin": bytes((i * 7919 + i // 251) % 256 for i in range(90000)),
}


def digest(data):
    return hashlib.sha256(data).hexdigest()


class DiskImageCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dromlin-disks-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.count = 0

    def fresh(self, name):
        self.count += 1
        path = os.path.join(self.work, "%d-%s" % (self.count, name))
        os.makedirs(path)
        return path

    def read_image(self, layer, image):
        """Runs the layer on `image`; returns (completed run, its output directory)."""
        outdir = self.fresh(layer)
        path = os.path.join(outdir, "image")
        with open(path, "wb") as f:
            f.write(image)
        run = subprocess.run([READ_IMAGE_BIN, layer, path, outdir], capture_output=True, text=True, timeout=120)
        os.remove(path)
        return run, outdir

    def seven_zip(self, kind, image, clean=True):
        """The files 7z extracts from `image` opened as `kind`, by name; `clean` when 7z must
        find nothing wrong (a UDIF image's CRC-32s included)."""
        outdir = self.fresh("7z-" + kind)
        path = os.path.join(self.work, "7z-input")
        with open(path, "wb") as f:
            f.write(image)
        run = subprocess.run(["7z", "x", "-t" + kind, "-o" + outdir, "-y", path], capture_output=True, text=True)
        if clean:
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        files = {}
        for name in os.listdir(outdir):
            with open(os.path.join(outdir, name), "rb") as f:
                files[name] = f.read()
        self.assertTrue(files, "7z extracted nothing")
        return files

    def assertAssembles(self, image, raw, description):
        run, outdir = self.read_image("udif", image)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, description + "\n")
        with open(os.path.join(outdir, "disk"), "rb") as f:
            disk = f.read()
        self.assertEqual(len(disk), len(raw))
        self.assertTrue(disk == raw, "the assembled disk differs from the raw one")
        # 7z writes each blkx table as a file named after its place in the list.
        tables = self.seven_zip("dmg", image)
        by_index = sorted(tables, key=lambda name: int(name.split(".", 1)[0]))
        self.assertTrue(b"".join(tables[name] for name in by_index) == disk, "7z assembles another disk")


class UdifTest(DiskImageCase):
    def test_every_chunk_encoding_gives_the_raw_disk(self):
        raw = packages.make_fat_image(FILES, size_kib=8 * 1024, bits=16)
        for encoding, description in [("zlib", "UDIF image with zlib chunks"), ("bzip2", "UDIF image with bzip2 chunks"),
                                      ("adc", "UDIF image with ADC chunks"), ("raw", "UDIF image with raw chunks"),
                                      ("lzfse", "UDIF image with LZFSE chunks"), ("xz", "UDIF image with LZMA chunks"),
                                      ("mixed", "UDIF image with zlib, bzip2, ADC and raw chunks")]:
            with self.subTest(encoding):
                self.assertAssembles(packages.make_udif(raw, encoding=encoding, chunk_sectors=32), raw, description)

    def test_lzfse_chunks_of_every_block_kind(self):
        # Stored and version 1 blocks, and matches reaching into an earlier block of the stream, are
        # what 7z does not read; the raw disk shows the bytes.
        raw = packages.make_fat_image(FILES, size_kib=2 * 1024, bits=12)
        run, outdir = self.read_image("udif", packages.make_udif(raw, encoding="lzfse-all", chunk_sectors=128))
        self.assertEqual((run.returncode, run.stdout), (0, "UDIF image with LZFSE chunks\n"), run.stderr)
        with open(os.path.join(outdir, "disk"), "rb") as f:
            self.assertTrue(f.read() == raw, "the assembled disk differs from the raw one")

    def test_a_file_without_a_trailer_is_the_disk_itself(self):
        raw = packages.make_fat_image(FILES, size_kib=2 * 1024, bits=12)
        run, outdir = self.read_image("udif", raw)
        self.assertEqual((run.returncode, run.stdout), (0, "raw disk image\n"), run.stderr)
        with open(os.path.join(outdir, "disk"), "rb") as f:
            self.assertTrue(f.read() == raw)

    def test_damage_in_a_raw_chunk_is_caught_by_the_data_fork_crc(self):
        raw = packages.make_fat_image(FILES, size_kib=2 * 1024, bits=12)
        image = bytearray(packages.make_udif(raw, encoding="raw"))
        fork_length, = struct.unpack(">Q", image[-512 + 32:-512 + 40])
        want = zlib.crc32(image[:fork_length])
        image[100] ^= 0x01  # in the boot sector's chunk: raw chunks decode whatever they hold
        got = zlib.crc32(image[:fork_length])
        run, _ = self.read_image("udif", bytes(image))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "UDIF image: the data fork's CRC-32 is %08X where the trailer gives %08X\n"
                         % (got, want))


class LayoutTest(DiskImageCase):
    """Each layout as a UDIF image with hdiutil's tables and every chunk encoding in it."""

    def assertVolumes(self, raw, image, expected, chosen):
        """`expected` lists (kind, offset, size, description) in bytes, in the order listed."""
        run, outdir = self.read_image("partitions", image)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = ["%s %d %d %s" % v for v in expected] + ["chosen: " + chosen]
        self.assertEqual(run.stdout.splitlines(), lines)
        for i, (_, offset, size, _) in enumerate(expected):
            with open(os.path.join(outdir, "volume-%d" % i), "rb") as f:
                self.assertTrue(f.read() == raw[offset:offset + size], "volume %d holds other bytes" % i)

    def assertAmong7zPartitions(self, kind, raw, volumes, clean=True):
        """Each of `volumes` ((offset, size) in bytes) is one of the partitions 7z cuts out of `raw`."""
        theirs = {digest(data) for data in self.seven_zip(kind, raw, clean).values()}
        for offset, size in volumes:
            self.assertIn(digest(raw[offset:offset + size]), theirs, "7z has no partition at %d" % offset)

    def test_whole_disk(self):
        raw = packages.make_fat_image(FILES, size_kib=8 * 1024, bits=16)
        image = packages.make_udif(raw, encoding="mixed")
        self.assertVolumes(raw, image, [("fat", 0, len(raw), "whole disk (FAT16)")], "whole disk (FAT16)")

    def test_mbr(self):
        fat = packages.make_fat_image(FILES)
        raw, parts = disks.partitioned_disk("dos", [(2048, "c", fat)], 2048 + len(fat) // SECTOR + 2048)
        image = packages.make_udif(raw, encoding="mixed", tables=disks.hdiutil_tables(raw, parts))
        self.assertAssembles(image, raw, "UDIF image with zlib, bzip2, ADC and raw chunks")
        (start, size), = parts
        volume = "MBR partition 1 (type 0x0C, FAT32)"
        self.assertVolumes(raw, image, [("fat", start * SECTOR, size * SECTOR, volume)], volume)
        self.assertAmong7zPartitions("mbr", raw, [(start * SECTOR, size * SECTOR)])

    def test_gpt_prefers_the_data_partition_to_the_efi_one(self):
        esp = packages.make_fat_image({"EFI/BOOT/BOOTX64.EFI": b"MZ efi"}, size_kib=2 * 1024, bits=12)
        data = packages.make_fat_image(FILES, size_kib=8 * 1024, bits=16)
        hybrid, (hfs_offset, hfs_size) = disks.hybrid_iso(FILES)
        hfs = hybrid[hfs_offset:hfs_offset + hfs_size]
        raw, parts = disks.partitioned_disk("gpt", [
            (2048, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", esp),
            (8192, "48465300-0000-11AA-AA11-00306543ECAC", hfs),
            (10240, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", data)], 10240 + len(data) // SECTOR + 2048)
        image = packages.make_udif(raw, encoding="mixed", tables=disks.hdiutil_tables(
            raw, parts, "Protective Master Boot Record (MBR : 0)"))
        self.assertAssembles(image, raw, "UDIF image with zlib, bzip2, ADC and raw chunks")
        names = ["GPT partition 1 (EFI system partition, FAT12)", "GPT partition 2 (Apple HFS+, HFS+)",
                 "GPT partition 3 (Microsoft basic data, FAT16)"]
        kinds = ["fat", "hfsplus", "fat"]
        self.assertVolumes(raw, image, [(kind, start * SECTOR, size * SECTOR, name)
                                        for kind, (start, size), name in zip(kinds, parts, names)], names[2])
        self.assertAmong7zPartitions("gpt", raw, [(start * SECTOR, size * SECTOR) for start, size in parts])

    def test_apple_partition_map_prefers_fat_to_hfs_plus(self):
        hybrid, (hfs_offset, hfs_size) = disks.hybrid_iso(FILES)
        hfs = hybrid[hfs_offset:hfs_offset + hfs_size]
        fat = packages.make_fat_image(FILES, size_kib=2 * 1024, bits=12)
        hfs_start, fat_start = 64, 64 + hfs_size // SECTOR
        sectors = fat_start + len(fat) // SECTOR + 1024
        raw = disks.apm_disk([(hfs_start, "Apple_HFS", hfs), (fat_start, "DOS_FAT_32", fat)], sectors)
        parts = [(hfs_start, hfs_size // SECTOR), (fat_start, len(fat) // SECTOR)]
        image = packages.make_udif(raw, encoding="mixed", tables=disks.hdiutil_tables(
            raw, parts, "Driver Descriptor Map (DDM : 0)"))
        self.assertAssembles(image, raw, "UDIF image with zlib, bzip2, ADC and raw chunks")
        fat_name = "APM partition 3 (DOS_FAT_32, FAT12)"
        self.assertVolumes(raw, image, [("hfsplus", hfs_start * SECTOR, hfs_size, "APM partition 2 (Apple_HFS, HFS+)"),
                                        ("fat", fat_start * SECTOR, len(fat), fat_name)], fat_name)
        self.assertAmong7zPartitions("apm", raw, [(hfs_start * SECTOR, hfs_size), (fat_start * SECTOR, len(fat))])

    def test_xorriso_hybrid_lists_both_volumes_and_reads_iso_9660(self):
        for block in (512, 2048):
            with self.subTest(apm_block_size=block):
                raw, (hfs_offset, hfs_size) = disks.hybrid_iso(FILES, block)
                image = packages.make_udif(raw, name="Apple_ISO (Apple_ISO : 0)", encoding="mixed", chunk_sectors=16)
                self.assertAssembles(image, raw, "UDIF image with zlib, bzip2, ADC and raw chunks")
                run, _ = self.read_image("partitions", image)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.stdout.splitlines()
                self.assertEqual(lines[0], "iso9660 0 %d whole disk (ISO 9660)" % len(raw))
                self.assertIn("hfsplus %d %d APM partition 3 (Apple_HFS, HFS+)" % (hfs_offset, hfs_size), lines)
                self.assertEqual(lines[-1], "chosen: whole disk (ISO 9660)")
                # 7z takes the disk's size from the driver descriptor, which xorriso fills with boot
                # code, and reports its end missing; the partitions it writes are whole.
                self.assertAmong7zPartitions("apm", raw, [(hfs_offset, hfs_size)], clean=False)


if __name__ == "__main__":
    unittest.main()
