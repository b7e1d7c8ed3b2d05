#!/usr/bin/env python3
"""Writes a synthetic software-update catalog in XML and binary property-list form.

Both files hold the same data. The records follow the shape of the vendor's
merged catalogs (packages with digests and integrity data, distributions per
language, extended meta info), with one product in 64 marked as Boot Camp.

Usage: make_catalog.py [--products N] [--seed S] [--out-dir DIR]
Writes DIR/catalog-N.xml and DIR/catalog-N.bplist and prints their sizes.
"""

import argparse
import datetime
import os
import plistlib
import random
import string
import sys

BOOTCAMP_EVERY = 64
LANGUAGES = ["English", "French", "German", "Japanese", "Spanish", "Italian", "Dutch",
             "da", "fi", "ko", "no", "pt", "pt_PT", "ru", "sv", "zh_CN", "zh_TW"]
PACKAGE_NAMES = ["iTunesX", "SafariUpd", "SecUpd2019-005", "RemoteDesktopClient", "XProtectPayloads",
                 "MRTConfigData", "GatekeeperConfigData", "AirPortUtility", "JavaForOSX",
                 "ProAppsQTCodecs", "Digital Camera RAW Compatibility", "OSXUpdCombo10.8.5"]
MODELS = ["MacBookPro", "MacBookAir", "iMac", "Macmini", "MacPro", "MacBook", "iMacPro"]


def token(rng, n, alphabet=string.ascii_lowercase + string.digits):
    return "".join(rng.choice(alphabet) for _ in range(n))


def cdn_dir(rng, prod_id):
    return "https://swcdn.apple.com/content/downloads/%02d/%02d/%s/%s" % (
        rng.randrange(100), rng.randrange(100), prod_id, token(rng, 34))


def package(rng, base, name, with_integrity):
    pkg = {
        "Digest": token(rng, 40, "0123456789abcdef"),
        "Size": rng.randrange(50_000, 3_000_000_000),
        "MetadataURL": "https://swdist.apple.com/content/downloads/%02d/%02d/%s/%s.pkm" % (
            rng.randrange(100), rng.randrange(100), token(rng, 9, string.digits), name),
        "URL": "%s/%s.pkg" % (base, name),
    }
    if with_integrity:
        pkg["IntegrityDataURL"] = "%s/%s.pkg.integrityDataV1" % (base, name)
        pkg["IntegrityDataSize"] = rng.randrange(1_000, 200_000)
    return pkg


def product(rng, index, prod_id):
    bootcamp = index % BOOTCAMP_EVERY == 7
    base = cdn_dir(rng, prod_id)
    record = {}
    name = "BootCampESD" if bootcamp else rng.choice(PACKAGE_NAMES)
    if bootcamp or rng.random() < 0.7:
        record["ServerMetadataURL"] = "%s/%s.smd" % (base, name)
    with_integrity = rng.random() < 0.6
    count = 1 if bootcamp else rng.choice([1, 1, 2, 2, 3, 4])
    record["Packages"] = [package(rng, base, name if i == 0 else "%s_%d" % (name, i), with_integrity)
                          for i in range(count)]
    record["PostDate"] = datetime.datetime(2009, 1, 1) + datetime.timedelta(
        seconds=rng.randrange(0, 15 * 365 * 86400))
    if rng.random() < 0.15:
        record["DeferredSUEnablementDate"] = record["PostDate"] + datetime.timedelta(days=90)
    languages = LANGUAGES[:rng.choice([1, 1, 2, 3, 5, 8])]
    record["Distributions"] = {
        lang: "https://swdist.apple.com/content/downloads/%02d/%02d/%s/%s/%s.dist" % (
            rng.randrange(100), rng.randrange(100), prod_id, token(rng, 34), lang)
        for lang in languages}
    if rng.random() < 0.5:
        meta = {"ProductType": rng.choice(["macOS", "Safari", "Security", "Utility", "BootCamp"])}
        if rng.random() < 0.5:
            meta["ProductVersion"] = "%d.%d.%d" % (rng.randrange(10, 15), rng.randrange(10), rng.randrange(10))
            meta["AutoUpdate"] = "YES"
        if rng.random() < 0.3:
            meta["InstallAssistantPackageIdentifiers"] = {
                "OSInstall": "com.apple.mpkg.OSInstall",
                "SharedSupport": "com.apple.pkg.InstallAssistant.macOS%d" % rng.randrange(11, 15),
            }
        if rng.random() < 0.2:
            meta["SupportedModels"] = ["%s%d,%d" % (rng.choice(MODELS), rng.randrange(1, 20), rng.randrange(1, 7))
                                       for _ in range(rng.randrange(1, 6))]
        record["ExtendedMetaInfo"] = meta
    return record


def build(count, seed):
    rng = random.Random(seed)
    products = {}
    while len(products) < count:
        prod_id = "%03d-%05d" % (rng.choice([1, 31, 41, 61, 91]), rng.randrange(100000))
        if prod_id not in products:
            products[prod_id] = product(rng, len(products), prod_id)
    return {
        "CatalogVersion": 2,
        "ApplePostURL": "http://swpost.apple.com/stats",
        "IndexDate": datetime.datetime(2024, 3, 1, 12, 0, 0),
        "Products": products,
    }


def paths(out_dir, count):
    stem = os.path.join(out_dir, "catalog-%d" % count)
    return stem + ".xml", stem + ".bplist"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--products", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "out"))
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    catalog = build(args.products, args.seed)
    xml_path, bin_path = paths(args.out_dir, args.products)
    for path, fmt in ((xml_path, plistlib.FMT_XML), (bin_path, plistlib.FMT_BINARY)):
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            plistlib.dump(catalog, f, fmt=fmt, sort_keys=False)
        os.replace(tmp, path)
        print("%s: %.1f MB" % (path, os.path.getsize(path) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
