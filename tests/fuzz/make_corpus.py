#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: small valid and near-valid inputs.

Run again after changing it; the files are kept in the repository so that a
fuzz run starts from the same seeds everywhere.
"""
import bz2
import datetime
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import hfsplus_image  # noqa: E402  (the tests' HFS+ writer)
import lzfse_streams  # noqa: E402  (the tests' LZFSE and LZVN writer)
import packages  # noqa: E402  (make_udif, the flat packages bsdtar writes)


def product(meta, english=None, extra=None):
    record = {"ServerMetadataURL": meta,
              "PostDate": datetime.datetime(2019, 4, 2, 17, 30, 5),
              "Packages": [{"URL": "https://files.example.test/041-12345/BootCampESD.pkg",
                            "Size": 123456, "Digest": "0" * 40}]}
    if english is not None:
        record["Distributions"] = {"English": english, "fr": "https://files.example.test/fr.dist"}
    record.update(extra or {})
    return record


def catalog_seeds():
    bootcamp = "https://files.example.test/041-12345/BootCamp.smd"
    catalog = {"CatalogVersion": 2, "ApplePostURL": "https://example.test/post",
               "Products": {
                   "041-12345": product(bootcamp, "https://files.example.test/041-12345/English.dist"),
                   "041-00001": product("https://files.example.test/Safari.smd", "https://x.test/a.dist"),
                   "041-22222": product(bootcamp.replace("12345", "22222")),
                   "041-33333": product(bootcamp, "", {"Flag": True, "Ratio": 0.5,
                                                       "Blob": b"\x00\x01\xfe", "Big": 2**63 - 1}),
               }}
    seeds = {
        "catalog.xml": plistlib.dumps(catalog, fmt=plistlib.FMT_XML),
        "catalog.bin": plistlib.dumps(catalog, fmt=plistlib.FMT_BINARY),
        "no_products.xml": plistlib.dumps({"CatalogVersion": 2}, fmt=plistlib.FMT_XML),
        "products_not_dict.bin": plistlib.dumps({"Products": ["041-1"]}, fmt=plistlib.FMT_BINARY),
        "english_not_string.xml": plistlib.dumps(
            {"Products": {"041-9": {"ServerMetadataURL": bootcamp, "Distributions": {"English": 7}}}},
            fmt=plistlib.FMT_XML),
        "root_array.bin": plistlib.dumps([{"Products": {}}], fmt=plistlib.FMT_BINARY),
    }
    xml = seeds["catalog.xml"]
    seeds["truncated.xml"] = xml[: len(xml) // 2]
    # Other forms of the same catalog: CR LF, a comment, a blank in a tag, references that
    # spell "BootCamp", the declaration in other words.
    seeds["other_forms.xml"] = (
        xml.replace(b"\n", b"\r\n").replace(b"<dict>", b"<dict ><!-- products -->", 1)
        .replace(b"Safari.smd", b"Safari&amp;&#x42;oot&#67;amp.smd")
        .replace(b'<?xml version="1.0" encoding="UTF-8"?>',
                 b"\xef\xbb\xbf<?xml version='1.0' encoding='utf-8' standalone='no'?>"))
    binary = seeds["catalog.bin"]
    seeds["truncated_trailer.bin"] = binary[:-5]
    return seeds


DISTRIBUTION = """<?xml version="1.0" encoding="utf-8"?>
<installer-gui-script minSpecVersion="1">
    <title>Boot Camp Support Software</title>
    <script><![CDATA[
function bootCampModels() {
    var models = ['MacBookPro11,1','MacBookPro11,2','MacBookAir7,2','iMac14,2','Macmini7,1','MacPro6,1'];
    return models.indexOf(system.sysctl('hw.model')) != -1;
}
]]></script>
    <choice id="bootcamp" title="Boot Camp" visible="false"/>
</installer-gui-script>
"""


# The title and version forms: a strings block, a pkg-ref version, server metadata.
LOCALIZED = """<?xml version="1.0" encoding="utf-8" standalone="no"?>
<installer-gui-script minSpecVersion="1">
    <title>SU_TITLE</title>
    <script>var models = ['MacBookPro11,1'];</script>
    <pkg-ref id="com.apple.pkg.BootCampESD" version="5.1.5621" installKBytes="1">BootCampESD.pkg</pkg-ref>
    <localization>
        <strings language="French"><![CDATA["SU_TITLE" = "Logiciel";
"SU_VERS" = "9.9";]]></strings>
        <strings language="English"><![CDATA[/* comment */ "SU_TITLE" = "Boot Camp \\"5\\" &amp; more";
"SU_VERS" = " 5.1.5769 ";
"SU_DESCRIPTION" = '<p>It\\'s "SU_VERS" = "1"</p>';
]]></strings>
    </localization>
</installer-gui-script>
"""


def distribution_seeds():
    # First line: the model pattern (and a version to compare with); the rest: the distribution text.
    metadata = plistlib.dumps({"CFBundleShortVersionString": "4.0.4033", "localization": {}}, fmt=plistlib.FMT_XML)
    return {
        "localized.txt": ("6.1.0\n" + LOCALIZED).encode(),
        "su_version.txt": ("6.1\n" + LOCALIZED.replace('"SU_VERS"', '"SU_VERSION"')).encode(),
        "strings_as_text.txt": ("5.1\n" + LOCALIZED.replace("<![CDATA[", "").replace("]]>", "")
                                .replace("<p>", "&lt;p&gt;").replace("</p>", "&lt;/p&gt;")).encode(),
        "pkg_ref_only.txt": ("4.0\n" + DISTRIBUTION.replace(
            "<choice", '<pkg-ref id="a"/><pkg-ref id="b" version=" 5.0.5033 "/><choice')).encode(),
        "metadata.txt": b"4.0.4033\n" + metadata,
        "metadata.bin": b"4.0.4033\n" + plistlib.dumps({"CFBundleShortVersionString": "6.1"},
                                                        fmt=plistlib.FMT_BINARY),
        "plain.txt": ("MacBookPro11,1\n" + DISTRIBUTION).encode(),
        "regex_model.txt": ("Mac(Book)?Pro1[0-9],[1-3]\n" + DISTRIBUTION).encode(),
        "empty_model.txt": ("\n" + DISTRIBUTION).encode(),
        "invalid_utf8.txt": b"iMac14,2\nmodels = ['iMac\xff14,2', '\xc3\x28MacPro6,1', 'Mac\xed\xa0\x80mini7,1', 'XServe12,15']\n",
        "edge_models.txt": b"iMac\nABC1,1 ABCD0,1 ABCD123,1 ABCDEFGHIJKLMNOP99,6 Abcd1,7 Abcd12,34\n",
        "bad_pattern.txt": b"(iMac[\nMacBookAir7,2\n",
    }


def inventory_seeds():
    rawxml = ('<?xml version="1.0"?><COMMAND SEQUENCENUM="1" ISSUEDBY="USER" LOCALE="MS_409">'
              '<REQUEST><COMMANDLINE>wmic computersystem get model /format:RAWXML</COMMANDLINE></REQUEST>'
              '<RESULTS NODE="HOST"><CIM><INSTANCE CLASSNAME="Win32_ComputerSystem">'
              '<PROPERTY NAME="Model" CLASSORIGIN="Win32_ComputerSystem" TYPE="string">'
              '<VALUE>MacBookPro11,3</VALUE></PROPERTY></INSTANCE></CIM></RESULTS></COMMAND>\r\n')
    profiler = [{"_dataType": "SPHardwareDataType", "_detailLevel": 0,
                 "_items": [{"_name": "hardware_overview", "machine_model": "Macmini7,1",
                             "machine_name": "Mac mini", "cpu_type": "Dual-Core Intel Core i5",
                             "number_processors": 2}],
                 "_timeStamp": datetime.datetime(2023, 1, 2, 3, 4, 5)}]
    return {
        "rawxml.xml": rawxml.encode(),
        "rawxml_utf16.xml": b"\xff\xfe" + rawxml.encode("utf-16-le"),
        "rawxml_empty_value.xml": rawxml.replace("<VALUE>MacBookPro11,3</VALUE>", "<VALUE/>").encode(),
        "rawxml_nested.xml": rawxml.replace("MacBookPro11,3", "<B>Mac<I>Book</I></B>Pro11,3").encode(),
        "profiler.xml": plistlib.dumps(profiler, fmt=plistlib.FMT_XML),
        "profiler.bin": plistlib.dumps(profiler, fmt=plistlib.FMT_BINARY),
        "profiler_no_items.xml": plistlib.dumps([{"_dataType": "SPHardwareDataType"}], fmt=plistlib.FMT_XML),
        "profiler_model_int.bin": plistlib.dumps([{"_items": [{"machine_model": 14}]}], fmt=plistlib.FMT_BINARY),
        "dmi_apple.txt": b"Apple Inc.\nMacBookPro14,3\n",
        "dmi_board_id.txt": b"Apple Inc.\nMac-06F11FD93F0323C5\n",
        "dmi_other_vendor.txt": b"LENOVO\n20HRCTO1WW\n",
    }


def hfsplus_seeds():
    # Small blocks and nodes keep the volumes a few dozen KiB.
    small = dict(block_size=512, node_size=512)
    text = b"".join(b"line %d\n" % i for i in range(12000))
    features = {
        "frag.bin": hfsplus_image.Fragmented(bytes(range(256)) * 20, 10),
        "a/hard": hfsplus_image.HardLink(1, b"linked\n"),
        "b/hard": hfsplus_image.HardLink(1, b"linked\n"),
        "link": hfsplus_image.Symlink(b"frag.bin"),
        "z/attr": hfsplus_image.Compressed(b"abc" * 300, "attribute"),
        "z/rsrc": hfsplus_image.Compressed(text, "resource"),
    }
    compressed = {
        "v/attr": hfsplus_image.Compressed(b"abc" * 300, "attribute", method="lzvn"),
        "v/rsrc": hfsplus_image.Compressed(text[:3000], "resource", method="lzvn"),
        "v/stored": hfsplus_image.Compressed(text[:100], "resource", stored=(0,), method="lzvn"),
        "f/attr": hfsplus_image.Compressed(b"abc" * 20, "attribute", method="lzfse"),
        "f/rsrc": hfsplus_image.Compressed(text[:3000], "resource", method="lzfse"),
    }
    plain = hfsplus_image.make_hfsplus({"Docs/readme.txt": b"read me\n", "e": b""}, hfsx=False, blocks=16, **small)
    # An HFS wrapper (allocation blocks of 512 bytes from sector 4) around the plain volume, 4 blocks in.
    mdb = bytearray(512)
    mdb[0:2] = b"BD"
    mdb[0x14:0x18] = struct.pack(">I", 512)
    mdb[0x1C:0x1E] = struct.pack(">H", 4)
    mdb[0x7C:0x82] = b"H+" + struct.pack(">HH", 4, len(plain) // 512)
    wrapper = bytes(1024) + bytes(mdb) + bytes(4096 - 1536) + plain
    return {
        "plain.hfs": plain,
        "features.hfsx": hfsplus_image.make_hfsplus(features, blocks=110, **small),
        "lzvn_lzfse.hfsx": hfsplus_image.make_hfsplus(compressed, blocks=64, **small),
        "wrapped.hfs": wrapper,
    }


SECTOR = 512


def _sectors(count, seed):
    return bytes((i * 131 + seed * 7 + i // 509) % 256 for i in range(count * SECTOR))


def udif_seeds():
    disk = _sectors(6, 1) + bytes(4 * SECTOR) + b"period " * 146 + bytes(2 * SECTOR - 7 * 146) + _sectors(4, 2)
    seeds = {"raw_disk.img": disk}
    for encoding in ("zlib", "bzip2", "adc", "raw", "mixed", "xz", "lzfse-all"):
        seeds[encoding + ".dmg"] = packages.make_udif(disk, encoding=encoding, chunk_sectors=4)
    # Map, partition, free space and a last partition, as hdiutil writes the tables.
    seeds["tables.dmg"] = packages.make_udif(disk, encoding="mixed", chunk_sectors=3, tables=[
        ("MBR", 0, 1, False), ("partition", 1, 5, False), ("free", 6, 4, True), ("last", 10, 6, False)])
    return seeds


def _fat_boot(total=20000, fat=80, root=512):
    boot = bytearray(SECTOR)
    boot[0:11] = b"\xeb\x3c\x90mkfs.fat"
    struct.pack_into("<HBHBHHBH", boot, 11, 512, 1, 1, 2, root, total, 0xF8, fat)
    boot[510:512] = b"\x55\xaa"
    return bytes(boot)


def _put(disk, sector, data):
    disk[sector * SECTOR:sector * SECTOR + len(data)] = data


def _mbr(disk, entries):
    for i, (kind, start, count) in enumerate(entries):
        struct.pack_into("<B3xB3xII", disk, 446 + 16 * i, 0, kind, start, count)
    disk[510:512] = b"\x55\xaa"


def _gpt(sectors, entries):
    """A GPT of four 128-byte entries (type GUID bytes, first, last) at LBA 2."""
    disk = bytearray(sectors * SECTOR)
    _mbr(disk, [(0xEE, 1, sectors - 1)])
    array = b"".join(kind + bytes([i + 1]) * 16 + struct.pack("<QQQ", first, last, 0) + bytes(72)
                     for i, (kind, first, last) in enumerate(entries))
    array += bytes(4 * 128 - len(array))
    header = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, 1, sectors - 1, 3, sectors - 2,
                         b"G" * 16, 2, 4, 128, zlib.crc32(array))
    header = header[:16] + struct.pack("<I", zlib.crc32(header)) + header[20:]
    _put(disk, 1, header)
    _put(disk, 2, array)
    for kind, first, last in entries:
        _put(disk, first, _fat_boot())
    return bytes(disk)


def _apm(disk, block, entries):
    disk[0:8] = struct.pack(">2sHI", b"ER", block, len(disk) // block)
    entries = [(1, 3, "Apple_partition_map")] + entries
    for i, (start, count, kind) in enumerate(entries):
        entry = struct.pack(">2s2xIII32s32s", b"PM", len(entries), start, count, b"seed", kind.encode())
        disk[(i + 1) * block:(i + 1) * block + len(entry)] = entry


def partitions_seeds():
    esp = b"\x28\x73\x2a\xc1\x1f\xf8\xd2\x11\xba\x4b\x00\xa0\xc9\x3e\xc9\x3b"
    basic = b"\xa2\xa0\xd0\xeb\xe5\xb9\x33\x44\x87\xc0\x68\xb6\xb7\x26\x99\xc7"
    mbr = bytearray(12 * SECTOR)
    _mbr(mbr, [(0x0C, 2, 4), (0xAF, 6, 4), (0x0F, 10, 2)])
    _put(mbr, 2, _fat_boot())
    _put(mbr, 8, b"H+\x00\x04")
    apm = bytearray(12 * SECTOR)
    _apm(apm, SECTOR, [(4, 4, "Apple_HFS"), (8, 4, "DOS_FAT_32")])
    _put(apm, 6, b"H+\x00\x04")
    _put(apm, 8, _fat_boot())
    apm2k = bytearray(8 * 2048)
    _apm(apm2k, 2048, [(4, 4, "Apple_HFS")])
    apm2k[4 * 2048 + 1024:4 * 2048 + 1028] = b"HX\x00\x05"
    hybrid = bytearray(70 * SECTOR)
    _apm(hybrid, SECTOR, [(64, 2, "ISO9660_data"), (66, 4, "Apple_HFS")])
    _put(hybrid, 64, b"\x01CD001\x01")
    _put(hybrid, 68, b"H+\x00\x04")
    return {
        "fat16.img": _fat_boot(),
        "hfsplus.img": bytes(1024) + b"H+\x00\x04" + bytes(SECTOR),
        "mbr.img": bytes(mbr),
        "gpt.img": _gpt(12, [(esp, 4, 5), (basic, 6, 9)]),
        "apm.img": bytes(apm),
        "apm2048.img": bytes(apm2k),
        "hybrid.img": bytes(hybrid),
    }


def _mtools(image, *args):
    subprocess.run([args[0], "-i", image, *args[1:]], check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def _without_trailing_zeros(data, unit=512):
    """The image up to its last sector that holds data: the readers read no further."""
    end = len(data.rstrip(b"\0"))
    return data[:(end + unit - 1) // unit * unit]


def fat_seeds():
    """FAT12 and FAT16 volumes made by mkfs.fat and mtools: long and 8.3 names, nesting, a
    file of several clusters, an empty one, a deleted one, one in two runs. (FAT32 needs
    a FAT of 256 KiB at least: too large to fuzz well.)"""
    seeds = {}
    with tempfile.TemporaryDirectory() as root:
        files = {"README.TXT": b"read me\n", "lower.txt": b"x", "empty": b"", "multi.bin": b"m" * 3000,
                 "gap.bin": b"g" * 1500, "after.bin": b"a"}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        for bits, kib in ((12, 64), (16, 2100)):
            image = os.path.join(root, "fat%d.img" % bits)
            subprocess.run(["mkfs.fat", "--invariant", "-F", str(bits), "-S", "512", "-s", "1", "-C", "-n", "SEED",
                            image, str(kib)], check=True, stdout=subprocess.DEVNULL)
            _mtools(image, "mmd", "::A long directory name", "::A long directory name/Inner")
            for name in files:
                _mtools(image, "mcopy", os.path.join(root, name), "::" + name)
            _mtools(image, "mdel", "::gap.bin")
            _mtools(image, "mcopy", os.path.join(root, "multi.bin"),
                    "::A long directory name/Inner/Fragmented file.bin")
            with open(image, "rb") as f:
                seeds["fat%d.img" % bits] = _without_trailing_zeros(f.read())
    return seeds


def iso9660_seeds():
    """Images made by xorriso from sector 16 on (the harness puts the system area back):
    Rock Ridge with Joliet, Joliet alone, plain names, deep directories moved aside, and
    zisofs files."""
    seeds = {}
    with tempfile.TemporaryDirectory() as root:
        tree = os.path.join(root, "tree")
        for rel, data in {"README": b"read me\n", "empty": b"", "Sub/multi.bin": b"m" * 3000,
                          "Sub/A long name that Joliet and Rock Ridge keep.txt": b"l",
                          "a/b/c/d/e/f/g/h/i/deep.txt": b"d"}.items():
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(data)
        os.symlink("../README", os.path.join(tree, "Sub", "link"))
        for name, options in (("rock_ridge_joliet.iso", ["-R", "-J"]), ("joliet.iso", ["--norock", "-J"]),
                              ("plain.iso", ["--norock"])):
            image = os.path.join(root, name)
            subprocess.run(["xorriso", "-compliance", "always_gmt_off:deep_paths_off", "-as", "mkisofs", *options,
                            "-no-pad", "-o", image, tree], check=True, capture_output=True)
            with open(image, "rb") as f:
                seeds[name] = _without_trailing_zeros(f.read()[16 * 2048:], 2048)
        # zisofs files: two blocks of text, and blocks of zeros, which have no data.
        with open(os.path.join(tree, "Sub", "text.txt"), "wb") as f:
            f.write(b"".join(b"line %d\n" % i for i in range(6000)))
        with open(os.path.join(tree, "zeros.bin"), "wb") as f:
            f.write(bytes(70000) + b"end")
        image = os.path.join(root, "zisofs.iso")
        subprocess.run(["xorriso", "-outdev", image, "-map", tree, "/", "-set_filter_r", "--zisofs", "/", "--",
                        "-commit"], check=True, capture_output=True)
        with open(image, "rb") as f:
            seeds["zisofs.iso"] = _without_trailing_zeros(f.read()[16 * 2048:], 2048)
    return seeds


def _package(**options):
    with tempfile.TemporaryDirectory(prefix="dromlin-corpus-") as root:
        return packages.make_flat_package(os.path.join(root, "p.pkg"), **options)


def _as_text_table(package):
    """The form fuzz_xar also takes: the table of contents as text, a NUL, the heap."""
    header_size, packed = struct.unpack(">HxxQ", package[4:16])
    return zlib.decompress(package[header_size:header_size + packed]) + b"\0" + package[header_size + packed:]


def xar_seeds():
    seeds = {
        "stored.pkg": _package(stored=True),
        "zlib.pkg": _package(),
        "bzip2_md5.pkg": _package(compression="bzip2",
                                  xar_options=["xar:compression=bzip2", "xar:toc-checksum=md5", "xar:checksum=md5"]),
        "xz_unchecked.pkg": _package(compression="xz",
                                     xar_options=["xar:compression=xz", "xar:toc-checksum=none", "xar:checksum=none"]),
        "no_image.pkg": _package(files={"Library/x": b"x"}),
        "folders.pkg": _package(extra_members={"Scripts/postinstall": b"#!/bin/sh\n"}),
    }
    with tempfile.TemporaryDirectory(prefix="dromlin-corpus-") as root:
        seeds["product.pkg"] = packages.make_product_archive(
            os.path.join(root, "p.pkg"), [("Other", {"Library/x": b"x"}), ("BootCampESD", {packages.IMAGE_PATH: b"i"})])
    seeds["product.txt"] = _as_text_table(seeds["product.pkg"])
    seeds["stored.txt"] = _as_text_table(seeds["stored.pkg"])
    seeds["folders.txt"] = _as_text_table(seeds["folders.pkg"])
    seeds["truncated.pkg"] = seeds["zlib.pkg"][:-100]
    return seeds


def payload_seeds():
    files = {packages.IMAGE_PATH: packages.IMAGE_BYTES, "Library/Readme.txt": b"not the image\n"}
    seeds = {}
    for compression, form, dot_slash in (("none", "odc", True), ("gzip", "odc", True), ("bzip2", "newc", False),
                                         ("xz", "newc-crc", True), ("none", "newc-crc", False)):
        # The padding to whole blocks after the trailer says nothing new.
        payload = packages._payload(files, "none", form, dot_slash)
        payload = payload[:(payload.rindex(b"TRAILER!!!\0") + 11 + 3) // 4 * 4]
        seeds["%s_%s.payload" % (compression, form)] = packages.PAYLOAD_COMPRESSORS[compression](payload)
    seeds["pbzx.payload"] = b"pbzx" + struct.pack(">QQQ", 1 << 24, 64, 64) + packages.PAYLOAD_COMPRESSORS["xz"](b"x")
    return seeds




def cache_seeds():
    record = ("dromlin package 1\nurl http://cdn.example/041-1/BootCampESD.pkg\nsize 5000\n"
              "digest 0123456789abcdef0123456789abcdef01234567\nlength 5000\netag \"abc\"\n"
              "last-modified Tue, 01 Dec 2026 10:00:00 GMT\n")
    catalog_body = b"<plist>\n\n</plist>\n"
    kept = (b"dromlin catalog 1\nurl https://swscan.example/index.sucatalog\netag \"e1\"\nkept 1765432100\n"
            b"length %d\n\n" % len(catalog_body)) + catalog_body
    return {
        "package_record": record.encode(),
        "package_record_weak": b'dromlin package 1\nurl http://x/p.pkg\netag W/"weak"\n',
        "kept_catalog": kept,
        "range": b"bytes 100-199/200",
        "range_refused": b"bytes */1000",
        "range_open": b"bytes 5-9/*",
    }


def media_seeds():
    return {
        "record": b"dromlin windows medium 1\nproduct 041-91758\nentry $WinPEDriver$\nentry AutoUnattend.xml\n"
                  b"entry BootCamp\n",
        "record_empty": b"dromlin windows medium 1\nproduct 041-1\n",
    }


def spelling(marker):
    """Bytes whose bzip2 block's symbol map reads as `marker`: a marker inside a block."""
    ranges, first, second = marker >> 32, (marker >> 16) & 0xFFFF, marker & 0xFFFF
    used = [r for r in range(16) if ranges >> (15 - r) & 1]
    maps = {used[0]: first, used[1]: second}
    return bytes(16 * r + j for r in used for j in range(16) if maps.get(r, 0x8000) >> (15 - j) & 1)


def bzip2_seeds():
    text = b"Boot Camp Support Software 6.1\r\n" * 20
    periodic = b"WindowsSupport.dmg" * 17000  # four level-1 blocks
    block_inside, end_inside = spelling(0x314159265359), spelling(0x177245385090)
    return {
        "text.bz2": bz2.compress(text, 9),
        "empty.bz2": bz2.compress(b"", 9),
        "streams.bz2": bz2.compress(text, 1) + bz2.compress(b"", 5) + bz2.compress(b"x", 9),
        "blocks.bz2": bz2.compress(periodic, 1),
        "block_marker_inside.bz2": bz2.compress(block_inside * 3, 1),
        "end_marker_inside.bz2": bz2.compress(end_inside * 3, 2),
        "runs.bz2": bz2.compress(b"\0" * 1000000 + b"end", 1),
        "truncated.bz2": bz2.compress(text, 9)[:-7],
    }


def lzfse_seeds():
    """Each seed: a byte choosing LZFSE (0) or bare LZVN (1), the size it makes (24 bits), the stream."""
    text = b"".join(b"line %d of the text\n" % i for i in range(300))
    with open(os.path.join(HERE, "..", "data", "lzfse", "gpt-header.lzfse"), "rb") as f:
        gpt = f.read()

    def seed(lzvn, size, stream):
        return bytes([int(lzvn)]) + struct.pack("<I", size)[:3] + stream

    seeds = {"gpt_header.lzfse": seed(False, 512, gpt), "text.lzvn": seed(True, len(text), lzfse_streams.lzvn(text))}
    for kinds in (("stored",), ("lzvn",), ("fse1",), ("fse2",), ("stored", "lzvn", "fse1", "fse2")):
        seeds["_".join(kinds) + ".lzfse"] = seed(False, len(text), lzfse_streams.lzfse(text, kinds))
    return seeds


def write(name, seeds):
    directory = os.path.join(HERE, "corpus", name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for file_name, data in seeds.items():
        with open(os.path.join(directory, file_name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("catalog", catalog_seeds())
    write("distribution", distribution_seeds())
    write("inventory", inventory_seeds())
    write("hfsplus", hfsplus_seeds())
    write("udif", udif_seeds())
    write("partitions", partitions_seeds())
    write("fat", fat_seeds())
    write("iso9660", iso9660_seeds())
    write("xar", xar_seeds())
    write("payload", payload_seeds())
    write("cache", cache_seeds())
    write("media", media_seeds())
    write("bzip2", bzip2_seeds())
    write("lzfse", lzfse_seeds())
