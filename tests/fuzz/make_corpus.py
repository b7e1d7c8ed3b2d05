#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: small valid and near-valid inputs.

Run again after changing it; the files are kept in the repository so that a
fuzz run starts from the same seeds everywhere.
"""
import datetime
import os
import plistlib
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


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


def distribution_seeds():
    # First line: the model pattern; the rest: the distribution text.
    return {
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
    }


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
    write("cache", cache_seeds())
