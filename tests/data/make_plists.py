#!/usr/bin/env python3
"""Writes the property-list fixtures of the unit tests with Python's plistlib.

Run from anywhere: python3 tests/data/make_plists.py. The outputs are
committed, so the tests do not need Python.
"""
import datetime
import os
import plistlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, value, fmt):
    with open(os.path.join(HERE, name), "wb") as f:
        plistlib.dump(value, f, fmt=fmt, sort_keys=False)


# Keys deliberately out of alphabetical order: the reader must keep document order.
VALUES = {
    "zulu": "first key",
    "nested": {
        "yankee": {"whiskey": "deep", "alpha": [1, "two", {"victor": True}]},
        "bravo": [],
        "xray": {},
    },
    "strings": [
        "h\u00e9llo w\u00f6rld \u2713 \U0001F600",
        "<tag> & \"quotes\" 'apostrophe'",
        "",
        "  leading and trailing blanks  ",
    ],
    "integers": [0, 1, -1, -2**63, 2**63 - 1, 4294967296, 2**64 - 1],
    "reals": [1.5, -0.25, 1e300],
    "booleans": [True, False],
    "dates": [
        datetime.datetime(2019, 3, 25, 17, 0, 0),
        datetime.datetime(2019, 3, 25, 17, 0, 0, 123456),
        # Before 2001, where the binary form counts seconds from: negative with a fraction.
        datetime.datetime(1999, 12, 31, 23, 59, 58, 500000),
        datetime.datetime(2000, 12, 31, 23, 59, 59, 300000),
        datetime.datetime(1970, 1, 1, 0, 0, 0),
        # Beyond 32-bit seconds since 2001.
        datetime.datetime(9000, 1, 1, 0, 0, 0),
    ],
    "data": b"\x00\x01\xfebinary\xff",
    "alpha": "last key",
}

SYSTEM_PROFILER = [
    {
        "_dataType": "SPHardwareDataType",
        "_detailLevel": 1,
        "_items": [
            {
                "_name": "hardware_overview",
                "cpu_type": "Quad-Core Intel Core i7",
                "machine_model": "MacBookPro14,3",
                "machine_name": "MacBook Pro",
                "serial_number": "C02TEST0000",
            }
        ],
        "_timeStamp": datetime.datetime(2024, 5, 1, 12, 0, 0),
    }
]

SYSTEM_PROFILER_NO_ITEMS = [{"_dataType": "SPHardwareDataType", "_detailLevel": 1}]


def main():
    write("values.plist", VALUES, plistlib.FMT_XML)
    write("values.bplist", VALUES, plistlib.FMT_BINARY)
    write("system_profiler.plist", SYSTEM_PROFILER, plistlib.FMT_XML)
    write("system_profiler_no_items.plist", SYSTEM_PROFILER_NO_ITEMS, plistlib.FMT_XML)


if __name__ == "__main__":
    main()
