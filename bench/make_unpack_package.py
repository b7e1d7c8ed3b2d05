#!/usr/bin/env python3
"""Writes the Boot Camp-shaped packages of the unpacking benchmark.

A tree of driver-like files (random bytes, a few thousand files of mixed sizes
in nested folders, some compressible text files) goes into a FAT32 file system
(mkfs.fat, then one `mcopy -s`), that into a UDIF image with zlib chunks of
256 KiB, and the image into two flat packages as Apple builds them: members
stored, the Payload an odc cpio with "./" names, gzip-compressed in one and
bzip2-compressed in the other (the e2e fixtures' make_udif and
make_flat_package). The tree and the raw file system are deleted afterwards;
a manifest keeps each file's size and SHA-1 for checking what unpacks.

Usage: make_unpack_package.py [--megabytes M] [--seed S] [--out-dir DIR]
Writes DIR/unpack-M/{gzip.pkg,bzip2.pkg,manifest.json} and prints their sizes.
"""

import argparse
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH_DIR), "tests", "e2e"))
import packages  # noqa: E402

# Bumped whenever the recipe changes, so that packages cached by an older one are rebuilt.
RECIPE = 1
VARIANTS = ("gzip", "bzip2")
MB = 1000 * 1000
CHUNK_SECTORS = 512  # 256 KiB, within the 520 sectors of buffer the blkx tables announce
LARGE_SHARE = 0.4  # of the bytes, in a few installers of 10 MB and more
TEXT_EVERY = 12  # one file in so many is text (.inf, .xml, .txt, .ini)

VENDORS = ["Apple", "Intel", "Realtek", "Broadcom", "AMD", "Cirrus Logic", "Synaptics", "Atheros", "NVidia",
           "AsMedia", "Marvell", "Texas Instruments"]
PARTS = ["Chipset", "Bluetooth", "Wireless", "Audio", "Graphics", "Keyboard", "Trackpad", "Camera", "USB",
         "Thunderbolt", "SSD", "Ethernet", "x64", "x86", "Win10", "Win11", "Drivers", "Resources", "Common",
         "Firmware", "Setup Files", "Packages", "Support Data", "Lang"]
BINARY_EXTS = [".sys", ".dll", ".exe", ".cab", ".msi", ".cat", ".bin", ".dat"]
TEXT_EXTS = [".inf", ".xml", ".txt", ".ini"]


def paths(out_dir, megabytes):
    """The set's directory, its packages by variant and its manifest."""
    base = os.path.join(out_dir, "unpack-%d" % megabytes)
    return base, {v: os.path.join(base, v + ".pkg") for v in VARIANTS}, os.path.join(base, "manifest.json")


def load_manifest(out_dir, megabytes):
    """The manifest of a complete set made by this recipe, or None."""
    _, pkgs, manifest_path = paths(out_dir, megabytes)
    try:
        with open(manifest_path) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        return None
    if manifest.get("recipe") != RECIPE:
        return None
    for variant, path in pkgs.items():
        if not os.path.exists(path) or os.path.getsize(path) != manifest["packages"][variant]:
            return None
    return manifest


def log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def plan_folders(rng, count):
    """Nested folders under BootCamp/Drivers and $WinPEDriver$, up to 7 deep; names unique
    ignoring case (FAT's rule) thanks to a number."""
    folders = ["BootCamp", "BootCamp/Drivers", "$WinPEDriver$"]
    folders += ["BootCamp/Drivers/" + v for v in VENDORS]
    while len(folders) < count:
        parent = rng.choice(folders[1:])
        if parent.count("/") >= 6:
            continue
        folders.append("%s/%s %d" % (parent, rng.choice(PARTS), len(folders)))
    return folders


def plan_files(rng, budget):
    """(path, size, is_text) for files of about `budget` bytes in all."""
    folders = plan_folders(rng, max(16, int(budget / MB * 0.6)))
    files = [("AutoUnattend.xml", 4000, True)]
    large = max(2, round(budget * LARGE_SHARE / (20 * MB)))
    for i in range(large):
        size = int(budget * LARGE_SHARE / large * rng.uniform(0.6, 1.4))
        files.append(("%s/Setup%d.exe" % (rng.choice(folders), i), size, False))
    used = sum(size for _, size, _ in files)
    while used < budget:
        index = len(files)
        text = index % TEXT_EVERY == 0
        size = log_uniform(rng, 512, 256 * 1024) if text else log_uniform(rng, 256, 512 * 1024)
        size = min(size, budget - used) or 1
        ext = rng.choice(TEXT_EXTS if text else BINARY_EXTS)
        files.append(("%s/%s_%d%s" % (rng.choice(folders), rng.choice(PARTS).lower(), index, ext), size, text))
        used += size
    return folders, files


def text_bytes(rng, size):
    """Driver-setup-like text: repetitive lines with a few varying fields."""
    lines, total = [], 0
    while total < size:
        line = "%%Dev%d.DeviceDesc%% = Install_%s, PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X ; %s\r\n" % (
            rng.randrange(64), rng.choice(PARTS), rng.choice((0x8086, 0x10EC, 0x14E4, 0x106B)),
            rng.randrange(0x10000), rng.randrange(1 << 32), rng.choice(VENDORS))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def write_tree(root, rng, folders, files):
    """Writes the files; returns {path: [size, sha1]}."""
    for folder in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    sums = {}
    for rel, size, text in files:
        data = text_bytes(rng, size) if text else rng.randbytes(size)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        sums[rel] = [size, hashlib.sha1(data).hexdigest()]
    return sums


def fat_image(root, image, files, folders):
    """A FAT32 file system of the tree, sized for its clusters with some room to spare;
    mkfs.fat picks the cluster size by the volume's size (512 bytes below 260 MB, then 4 KiB)."""
    cluster = 4096
    data = sum((size + cluster - 1) // cluster * cluster for _, size, _ in files)
    size_kib = (int(data * 1.04) + len(folders) * 2 * cluster + 4 * 1024 * 1024) // 1024
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mkfs.fat", "-F", "32", "-S", "512", "-C", "-n", "BOOTCAMP", image, str(size_kib)], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", TZ="UTC")
    tops = sorted(os.path.join(root, name) for name in os.listdir(root))
    subprocess.run(["mcopy", "-s", "-m", "-i", image, *tops, "::/"], check=True, env=env)


def make(out_dir, megabytes, seed=1):
    """Builds the set and returns its manifest."""
    base, pkgs, manifest_path = paths(out_dir, megabytes)
    os.makedirs(base, exist_ok=True)
    if os.path.exists(manifest_path):
        os.unlink(manifest_path)
    rng = random.Random(seed)
    folders, files = plan_files(rng, megabytes * MB)
    tree = os.path.join(base, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    print("writing %d files in %d folders (%.1f MB) into %s" % (
        len(files), len(folders), sum(f[1] for f in files) / MB, tree), flush=True)
    sums = write_tree(tree, rng, folders, files)
    raw_path = os.path.join(base, "image.fat")
    print("making the FAT32 file system", flush=True)
    fat_image(tree, raw_path, files, folders)
    shutil.rmtree(tree)
    with open(raw_path, "rb") as f:
        raw = f.read()
    os.unlink(raw_path)
    cluster_bytes = int.from_bytes(raw[11:13], "little") * raw[13]
    print("making the UDIF image (zlib chunks)", flush=True)
    image = packages.make_udif(raw, chunk_sectors=CHUNK_SECTORS, encoding="zlib")
    raw_size = len(raw)
    del raw
    for variant, path in pkgs.items():
        print("making the %s package" % variant, flush=True)
        packages.make_flat_package(path, {packages.IMAGE_PATH: image}, stored=True, compression=variant,
                                   dot_slash=True)
    manifest = {
        "recipe": RECIPE, "seed": seed, "megabytes": megabytes,
        "fat_bytes": raw_size, "cluster_bytes": cluster_bytes, "image_bytes": len(image),
        "file_bytes": sum(size for size, _ in sums.values()), "folders": len(folders),
        "packages": {v: os.path.getsize(p) for v, p in pkgs.items()},
        "files": sums,
    }
    with open(manifest_path + ".new", "w") as f:
        json.dump(manifest, f)
    os.replace(manifest_path + ".new", manifest_path)
    return manifest


def describe(manifest):
    m = manifest
    return "%d files in %d folders, %.1f MB; FAT32 %.1f MB (%d-byte clusters); UDIF image %.1f MB; packages: %s" % (
        len(m["files"]), m["folders"], m["file_bytes"] / MB, m["fat_bytes"] / MB, m["cluster_bytes"],
        m["image_bytes"] / MB, ", ".join("%s %.1f MB" % (v, size / MB) for v, size in m["packages"].items()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--megabytes", type=int, default=310, help="bytes of files in the image, in MB")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out-dir", default=os.path.join(BENCH_DIR, "out"))
    args = ap.parse_args()
    print(describe(make(args.out_dir, args.megabytes, args.seed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
