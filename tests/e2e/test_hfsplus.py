"""The HFS+ reader against 7z on the same volumes: one cut out of xorriso's
hybrid ISO by its Apple Partition Map entry, and synthetic ones holding what
no Debian tool writes (extents overflow, hard links, HFS+ compression).

7z puts a volume's files under a folder named after the volume, shows the
private folder of hard-link targets, and gives a hard link no bytes of its own."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import hfsplus_image as hfs

READ_IMAGE = os.environ["DROMLIN_READ_IMAGE_BIN"]
PRIVATE = "[HFS+ Private Data]"  # how 7z names the private folder


def _random(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def _text(lines):
    return b"".join(b"line %d of a text that compresses well\n" % i for i in range(lines))


def _tree(root):
    """{relative path: bytes, or None for a folder, or ("link", target)}, and the files' modification times."""
    entries, times = {}, {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                entries[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                entries[rel] = None
            else:
                with open(full, "rb") as f:
                    entries[rel] = f.read()
                times[rel] = int(os.stat(full).st_mtime)
    return entries, times


class HfsPlusTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dromlin-hfs-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, volume, name="ours"):
        """dromlin-read-image's run on `volume` and the folder it wrote."""
        image = self.path(name + ".hfs")
        with open(image, "wb") as f:
            f.write(volume)
        out = self.path(name)
        os.mkdir(out)
        run = subprocess.run([READ_IMAGE, "hfsplus", image, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=120, text=True)
        return run, out

    def seven_zip(self, volume, volume_name, name):
        image = self.path(name + ".hfs")
        with open(image, "wb") as f:
            f.write(volume)
        out = self.path(name)
        subprocess.run(["7z", "x", "-y", "-o" + out, image], check=True, stdout=subprocess.DEVNULL, timeout=120)
        self.assertEqual(os.listdir(out), [volume_name])
        return os.path.join(out, volume_name)

    def assertMatches7z(self, volume, volume_name, description, hard_links=(), name="volume"):
        """What dromlin reads is what 7z extracts, but for the private folder
        (left out), hard links (the target's bytes, which 7z puts in that
        folder) and symbolic links (reported, not made). Returns what was compared."""
        run, ours = self.read(volume, name + "-ours")
        self.assertEqual(run.returncode, 0, run.stderr)
        theirs, their_times = _tree(self.seven_zip(volume, volume_name, name + "-7z"))
        expected = {rel: data for rel, data in theirs.items() if rel.split("/")[0] != PRIVATE}
        links = sorted(rel for rel, data in expected.items() if isinstance(data, tuple))
        for rel in links:
            del expected[rel]
        targets = [data for rel, data in theirs.items() if rel.startswith(PRIVATE + "/")]
        self.assertEqual(len(targets), 1 if hard_links else 0)
        for rel in hard_links:
            self.assertEqual(expected[rel], b"")
            expected[rel] = targets[0]
        got, our_times = _tree(ours)
        self.assertEqual(sorted(got), sorted(expected))
        for rel in expected:
            self.assertEqual(got[rel], expected[rel], rel)
            if expected[rel] is not None:
                self.assertEqual(our_times[rel], their_times[rel], rel)
        self.assertEqual(run.stdout.split("\n"),
                         [description] + ["symlink " + os.path.join(ours, rel) for rel in links] + [""])
        return expected

    def test_a_volume_cut_from_xorrisos_hybrid_image_reads_as_7z_reads_it(self):
        tree = self.path("tree")
        files = {
            "big.bin": _random(3 << 20, 1),
            "empty": b"",
            "Drivers/Apple/BootCamp64.msi": _text(4000),
            "caf\u00e9/na\u00efve.txt": b"non-ASCII names\n",
            "a/b/c/d/deep.txt": b"deep\n",
        }
        files.update({"many/file number %03d with a long name.txt" % i: b"%d\n" % i for i in range(300)})
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(data)
            os.utime(os.path.join(tree, rel), (1500000000, 1500000000 + len(rel)))
        os.symlink("big.bin", os.path.join(tree, "link"))
        subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-V", "BOOTCAMP", "-o", self.path("hybrid.iso"),
                        tree], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(self.path("hybrid.iso"), "rb") as f:
            volume = hfs.apple_hfs_partition(f.read())
        self.assertGreater(hfs.leaf_records(volume, "catalog"), 600)  # many leaf nodes under an index
        expected = self.assertMatches7z(volume, "BOOTCAMP", "HFS+")
        self.assertEqual(expected["big.bin"], files["big.bin"])
        self.assertEqual(len([rel for rel in expected if rel.startswith("many/")]), 300)

    def test_synthetic_volumes_with_overflow_extents_hard_links_and_compression_read_as_7z_reads_them(self):
        mixed = _random(65536, 2) + _text(3000) + _random(1000, 3)
        files = {
            "plain.txt": b"plain\n",
            "empty": b"",
            "frag/fragmented.bin": hfs.Fragmented(_random(100000, 4), 20),
            "link": hfs.Symlink(b"plain.txt"),
            "one/hard": hfs.HardLink("shared", b"the bytes of a hard-linked file\n"),
            "two/hard again": hfs.HardLink("shared", b"the bytes of a hard-linked file\n"),
            "compressed/in attribute.txt": hfs.Compressed(b"compressible " * 200, "attribute"),
            "compressed/stored in attribute": hfs.Compressed(b"kept as it is", "attribute", stored=True),
            "compressed/in resource.txt": hfs.Compressed(_text(30000), "resource"),
            "compressed/mixed blocks.bin": hfs.Compressed(mixed, "resource", stored=(1,)),
            "lzvn/in attribute.txt": hfs.Compressed(b"compressible " * 200, "attribute", method="lzvn"),
            "lzvn/stored in attribute": hfs.Compressed(b"kept as it is", "attribute", stored=True, method="lzvn"),
            "lzvn/in resource.txt": hfs.Compressed(_text(30000), "resource", method="lzvn"),
            "lzvn/mixed blocks.bin": hfs.Compressed(mixed, "resource", stored=(1,), method="lzvn"),
            "cafe\u0301/decomposed.txt": b"a decomposed name\n",
        }
        layouts = {"hfsx": dict(), "small blocks": dict(hfsx=False, block_size=512, node_size=512, blocks=4096)}
        for name, layout in layouts.items():
            with self.subTest(name):
                volume = hfs.make_hfsplus(files, name="Synthetic", **layout)
                self.assertGreater(hfs.leaf_records(volume, "extents"), 0)
                expected = self.assertMatches7z(volume, "Synthetic", "HFSX" if name == "hfsx" else "HFS+",
                                                ("one/hard", "two/hard again"), name=name)
                self.assertEqual(expected["one/hard"], files["one/hard"].data)
                self.assertEqual(expected["compressed/mixed blocks.bin"], mixed)
                self.assertEqual(expected["lzvn/mixed blocks.bin"], mixed)

    def test_lzfse_compression_reads_as_the_files_hold_it(self):
        # 7z reports LZFSE's types as an unsupported method: the files' own bytes show what is right.
        mixed = _random(65536, 5) + _text(3000)
        files = {
            "in attribute.txt": hfs.Compressed(b"compressible " * 200, "attribute", method="lzfse"),
            "stored in attribute": hfs.Compressed(b"kept as it is", "attribute", stored=True, method="lzfse"),
            "in resource.txt": hfs.Compressed(_text(30000), "resource", method="lzfse"),
            "mixed blocks.bin": hfs.Compressed(mixed, "resource", stored=(1,), method="lzfse"),
        }
        run, out = self.read(hfs.make_hfsplus(files), "lzfse")
        self.assertEqual((run.returncode, run.stdout), (0, "HFSX\n"), run.stderr)
        got, _ = _tree(out)
        self.assertEqual(got, {name: spec.data for name, spec in files.items()})

    def test_compression_it_does_not_decode_is_named(self):
        for kind, method in ((13, "LZBITMAP"), (14, "LZBITMAP")):
            with self.subTest(kind=kind):
                volume = hfs.make_hfsplus({"dir/packed": hfs.Compressed(b"x" * 100, "resource", kind=kind)})
                run, out = self.read(volume, "kind%d" % kind)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr,
                                 "unsupported: HFS+ compression type %d (%s) in dir/packed\n" % (kind, method))
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
