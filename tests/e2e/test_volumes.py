"""The FAT and ISO 9660 readers on images made by mkfs.fat, mtools and xorriso.

dromlin-read-image must write the files, names, contents and modification
times that 7z extracts from the same image, and (where the image keeps the
names as given) the tree the image was made from."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import packages

READ_IMAGE = os.environ.get("DROMLIN_READ_IMAGE_BIN", "build/tests/dromlin-read-image")
T0 = 1555000000  # 2019-04-11 16:26:40 UTC: an even second, as FAT keeps them

FILES = {
    "AutoUnattend.xml": b'<unattend xmlns="urn:schemas-microsoft-com:unattend"/>\r\n',
    "README": b"no extension\n",
    "lower.txt": b"an 8.3 name in lower case\n",
    "ab.TXT": b"a lower-case base and an upper-case extension\n",
    "Mixed Case Long File Name.txt": b"a long name\n",
    "empty.txt": b"",
    "BootCamp/setup.exe": b"MZ" + bytes(range(256)) * 40,  # many clusters
    "BootCamp/Drivers/Apple/AppleKeyboardInstaller64.exe": b"MZ keyboard " * 900,
    "BootCamp/Drivers/Realtek/Realtek High Definition Audio Setup.exe": bytes(70000) + b"end",
    "$WinPEDriver$/AppleSSD64/AppleSSD.inf": b"[Version]\r\nSignature=\"$Windows NT$\"\r\n",
}
DIRS = ["Empty Folder"]
MTIMES = {rel: T0 + 2 * i for i, rel in enumerate(sorted(FILES))}


def tree(root):
    """{path: bytes, or None for a directory} of what lies under `root`, symbolic links left out."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            if os.path.islink(full):
                continue
            rel = os.path.relpath(full, root)
            if os.path.isdir(full):
                out[rel] = None
            else:
                with open(full, "rb") as f:
                    out[rel] = f.read()
    return out


def file_mtimes(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                out[os.path.relpath(full, root)] = int(os.stat(full).st_mtime)
    return out


def expected_tree(files, dirs=()):
    out = {d: None for d in dirs}
    for rel, data in files.items():
        parts = rel.split("/")
        for depth in range(1, len(parts)):
            out["/".join(parts[:depth])] = None
        out[rel] = data
    return out


class VolumeCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dromlin-volumes-")
        self.addCleanup(shutil.rmtree, self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def dromlin(self, layer, image):
        """Runs the reader on `image`; returns the folder it wrote and the lines it printed (the volume's
        description first, then one per symbolic link left out)."""
        out = self.path("dromlin-" + os.path.basename(image))
        os.mkdir(out)
        run = subprocess.run([READ_IMAGE, layer, image, out], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return out, run.stdout.splitlines()

    def seven_zip(self, image):
        out = self.path("7z-" + os.path.basename(image))
        run = subprocess.run(["7z", "x", "-y", "-o" + out, image], capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, TZ="UTC"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return out

    def assertReadAs7zReadsIt(self, layer, image):
        mine, lines = self.dromlin(layer, image)
        theirs = self.seven_zip(image)
        self.assertEqual(tree(mine), tree(theirs))
        self.assertEqual(file_mtimes(mine), file_mtimes(theirs))
        return mine, lines


def mtools(image, *args):
    subprocess.run([args[0], "-i", image, *args[1:]], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC"))


class FatTest(VolumeCase):
    def test_fat12_fat16_and_fat32_as_7z_reads_them(self):
        gap = self.path("gap")
        with open(gap, "wb") as f:
            f.write(b"g" * 3000)
        fragmented = bytes(range(251)) * 40
        with open(self.path("fragmented"), "wb") as f:
            f.write(fragmented)
        for bits, size_kib in ((12, 1024), (16, 4096), (32, 33 * 1024)):
            with self.subTest(bits=bits):
                image = self.path("fat%d.img" % bits)
                with open(image, "wb") as f:
                    f.write(packages.make_fat_image(FILES, size_kib, bits, "DROMLIN", DIRS, MTIMES))
                # A deleted entry, and a file whose chain runs through the gap it leaves and on past the next one.
                mtools(image, "mcopy", gap, "::Gap.bin")
                mtools(image, "mcopy", gap, "::After.bin")
                mtools(image, "mdel", "::Gap.bin")
                mtools(image, "mcopy", self.path("fragmented"), "::Fragmented file.bin")

                mine, lines = self.assertReadAs7zReadsIt("fat", image)
                self.assertEqual(lines, ['FAT%d volume "DROMLIN"' % bits])
                expected = expected_tree(FILES, DIRS)
                expected.update({"After.bin": b"g" * 3000, "Fragmented file.bin": fragmented})
                self.assertEqual(tree(mine), expected)
                self.assertEqual({rel: t for rel, t in file_mtimes(mine).items() if rel in MTIMES}, MTIMES)

    def test_fat32_with_fewer_clusters_than_the_format_asks_as_7z_reads_it(self):
        image = self.path("small-fat32.img")
        with open(image, "wb") as f:
            f.write(packages.make_small_fat32_image(FILES))
        mine, lines = self.assertReadAs7zReadsIt("fat", image)
        self.assertEqual(lines, ['FAT32 volume "BOOTCAMP"'])
        self.assertEqual(tree(mine), expected_tree(FILES))

    def test_short_names_in_the_oem_code_page(self):
        # mtools keeps these as 8.3 names in code page 850, the first with its lower-case flags.
        image = self.path("oem.img")
        with open(image, "wb") as f:
            f.write(packages.make_fat_image({"ünïcødé.txt": b"1", "CAFÉ.TXT": b"2"}, 1024, 12))
        mine, _ = self.dromlin("fat", image)
        self.assertEqual(tree(mine), {"ünïcødé.txt": b"1", "CAFÉ.TXT": b"2"})


LONG_NAME = "A Rock Ridge name longer than the sixty-four characters that Joliet allows.txt"


def without_rock_ridge_names(image):
    """`image` with the NM entries taken out of its primary tree's records and the records' lengths
    fixed, as hdiutil makehybrid writes Rock Ridge: the Joliet tree alone keeps the real names."""
    data = bytearray(image)
    root_block, root_length = struct.unpack_from("<I4xI", data, 16 * 2048 + 156 + 2)
    pending, seen = [(root_block, root_length)], set()
    while pending:
        block, length = pending.pop()
        if block in seen:
            continue
        seen.add(block)
        for sector in range(block * 2048, block * 2048 + length, 2048):
            records, at = [], sector
            while at < sector + 2048 and data[at]:
                record = bytes(data[at:at + data[at]])
                at += len(record)
                name_end = 33 + record[32] + (1 - record[32] % 2)
                entries, use = b"", record[name_end:]
                while len(use) >= 4 and use[2] >= 4:
                    if use[:2] != b"NM":
                        entries += use[:use[2]]
                    use = use[use[2]:]
                record = record[:name_end] + entries + use
                records.append(bytes([len(record)]) + record[1:])
                if record[25] & 2 and not (record[32] == 1 and record[33] <= 1):
                    pending.append(struct.unpack_from("<I4xI", record, 2))
            data[sector:sector + 2048] = b"".join(records).ljust(2048, b"\0")
    return bytes(data)


class IsoTest(VolumeCase):
    def make_iso(self, name, options, files, link=True, compliance="always_gmt_off"):
        """An image of `files` (and a symbolic link), made in a zone east of UTC so that the dates carry an offset."""
        root = self.path(name + ".tree")
        for rel, data in files.items():
            full = os.path.join(root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.utime(full, (MTIMES.get(rel, T0), MTIMES.get(rel, T0)))
        for d in DIRS:
            os.makedirs(os.path.join(root, d))
        if link:
            os.symlink("setup.exe", os.path.join(root, "BootCamp", "setup link"))
        image = self.path(name)
        rock = [] if "-R" in options else ["--norock"]
        subprocess.run(["xorriso", "-compliance", compliance, "-as", "mkisofs", *rock, *options, "-V", "DROMLIN",
                        "-o", image, root], check=True, capture_output=True, timeout=120,
                       env=dict(os.environ, TZ="Asia/Kolkata"))
        return image

    def test_rock_ridge_joliet_both_and_neither_as_7z_reads_them(self):
        variants = (([], ""), (["-J"], " with Joliet names"), (["-R"], " with Rock Ridge names"),
                    (["-J", "-R"], " with Rock Ridge names"))
        for options, names in variants:
            with self.subTest(options=options):
                image = self.make_iso("image%s.iso" % "".join(options), options, FILES)
                mine, lines = self.assertReadAs7zReadsIt("iso9660", image)
                self.assertEqual(lines[0], 'ISO 9660 volume "DROMLIN"' + names)
                mtimes = file_mtimes(mine)
                if options:
                    self.assertEqual(tree(mine), expected_tree(FILES, DIRS))
                    self.assertEqual(mtimes, MTIMES)
                else:
                    self.assertEqual(tree(mine)["BOOTCAMP/SETUP.EXE"], FILES["BootCamp/setup.exe"])
                    self.assertEqual(mtimes["README"], MTIMES["README"])

    def test_rock_ridge_without_names_takes_the_joliet_names(self):
        made = self.make_iso("unnamed.iso", ["-J", "-R"], FILES)
        with open(made, "rb") as f:
            original = f.read()
        stripped = without_rock_ridge_names(original)
        self.assertLess(stripped.count(b"NM"), original.count(b"NM") - len(FILES))
        image = self.path("makehybrid.iso")
        with open(image, "wb") as f:
            f.write(stripped)
        plain, _ = self.dromlin("iso9660", self.make_iso("plain.iso", [], FILES))
        self.assertIn("BOOTCAMP/SETUP.EXE", tree(plain))
        mine, lines = self.dromlin("iso9660", image)
        self.assertEqual(lines[0], 'ISO 9660 volume "DROMLIN" with Rock Ridge and Joliet names')
        self.assertEqual(tree(mine), expected_tree(FILES, DIRS))
        self.assertEqual(file_mtimes(mine), MTIMES)

    def test_rock_ridge_links_and_long_names(self):
        files = dict(FILES, **{LONG_NAME: b"long\n"})
        image = self.make_iso("rr.iso", ["-R"], files)
        mine, lines = self.assertReadAs7zReadsIt("iso9660", image)
        self.assertEqual(tree(mine), expected_tree(files, DIRS))
        self.assertEqual(lines[1:], ["symlink " + os.path.join(mine, "BootCamp", "setup link")])

    def test_zisofs_files_read_as_xorriso_reads_them(self):
        files = dict(FILES, **{"BootCamp/Drivers/zeros.bin": bytes(300000) + b"end",
                               "BootCamp/Drivers/text.txt": b"".join(b"line %d\n" % i for i in range(40000))})
        root = self.path("zisofs.tree")
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
        for block in ("32k", "128k"):
            with self.subTest(block=block):
                image = self.path("zisofs-%s.iso" % block)
                subprocess.run(["xorriso", "-outdev", image, "-zisofs", "block_size=" + block, "-map", root, "/",
                                "-set_filter_r", "--zisofs", "/", "--", "-commit"], check=True, capture_output=True,
                               timeout=120)
                shown = subprocess.run(["xorriso", "-indev", image, "-find", "/", "-exec", "show_stream", "--"],
                                       check=True, capture_output=True, text=True, timeout=120).stdout
                self.assertIn("--zisofs-decode:pz:%s < image:'/BootCamp/Drivers/text.txt'" % block, shown)
                by_xorriso = self.path("xorriso-" + block)
                subprocess.run(["xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", by_xorriso],
                               check=True, capture_output=True, timeout=120)
                mine, _ = self.dromlin("iso9660", image)
                self.assertEqual(tree(mine), tree(by_xorriso))
                self.assertEqual(tree(mine), expected_tree(files))

    def test_relocated_deep_directories_stand_where_rock_ridge_puts_them(self):
        deep = "a/b/c/d/e/f/g/h/i/j/k/deep.txt"
        files = {deep: b"nine levels down\n", "top.txt": b"top\n"}
        image = self.make_iso("deep.iso", ["-R"], files, link=False, compliance="always_gmt_off:deep_paths_off")
        mine, _ = self.dromlin("iso9660", image)
        self.assertEqual(tree(mine), expected_tree(files, DIRS))


if __name__ == "__main__":
    unittest.main()
