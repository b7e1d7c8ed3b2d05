"""Asking the machine for its model when no -m is given, with stand-ins for
wmic and system_profiler on the search path of the test-host binary."""

import os
import plistlib
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fixtures import DROMLIN_BIN, TEST_HOST_BIN, E2ETestCase, prepend_path, private_mounts, write_script

NO_MODEL = "Could not determine machine model. Please specify one with -m."
WMIC_ARGS = ["computersystem", "get", "model", "/format:RAWXML"]
PROFILER_ARGS = ["SPHardwareDataType", "-xml"]


def rawxml(*values, encoding="utf-8"):
    """wmic's RAWXML answer holding one PROPERTY per value (None: no VALUE element)."""
    props = "".join('<PROPERTY NAME="Model" CLASSORIGIN="Win32_ComputerSystem" TYPE="string">%s</PROPERTY>'
                    % ("" if v is None else "<VALUE>%s</VALUE>" % v) for v in values)
    text = ('<?xml version="1.0" encoding="%s"?><COMMAND SEQUENCENUM="1" ISSUEDBY="user" GENERATOR="test">'
            '<REQUEST><COMMANDLINE>wmic computersystem get model /format:RAWXML</COMMANDLINE></REQUEST>'
            '<RESULTS NODE="HOST"><CIM><INSTANCE CLASSNAME="Win32_ComputerSystem">%s</INSTANCE></CIM></RESULTS>'
            '</COMMAND>\r\n' % (encoding, props))
    if encoding == "utf-16":
        return text.encode("utf-16")  # with its byte order mark
    return text.encode(encoding)


def hardware_plist(root, fmt=plistlib.FMT_XML):
    return plistlib.dumps(root, fmt=fmt)


class ProbeTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.tools = os.path.join(self.work, "tools")
        os.mkdir(self.tools)
        self.set_catalog([])  # any model found is then reported as unknown to the catalog

    def fake_tool(self, name, output):
        """A stand-in that records its arguments, prints `output` and floods its error stream."""
        with open(os.path.join(self.tools, name + ".out"), "wb") as f:
            f.write(output)
        if os.path.exists(os.path.join(self.tools, name + ".args")):
            os.remove(os.path.join(self.tools, name + ".args"))
        write_script(self.tools, name,
                     'printf "%%s\\n" "$@" > "%s/%s.args"\n'
                     'cat "%s/%s.out"\n'
                     'yes %s-noise | head -n 20000 >&2\n' % (self.tools, name, self.tools, name, name))

    def tool_args(self, name):
        path = os.path.join(self.tools, name + ".args")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read().splitlines()

    def probe(self, os_name, *args, binary=TEST_HOST_BIN, path=None):
        env = prepend_path(self.env(DROMLIN_TEST_OS=os_name), self.tools)
        if path is not None:
            env["PATH"] = path
        self.connects_before = len(self.proxy.connects)
        return self.run_dromlin("-o", self.outdir, *args, env=env, binary=binary, timeout=60)

    def assertModelUsed(self, r, model):
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.out, "Using Mac model(s): %s\n\n" % model)
        self.assertEqual(r.err, "Couldn't find a Boot Camp ESD for model %s.\n" % model)

    def assertNoModel(self, r):
        self.assertEqual((r.returncode, r.out, r.err), (1, "", NO_MODEL + "\n"), r)
        self.assertEqual(len(self.proxy.connects), self.connects_before, "the catalog was fetched")


class Wmic(ProbeTestCase):
    def test_model_from_the_first_value_element(self):
        cases = [
            (rawxml("MacBookPro14,3"), "MacBookPro14,3"),
            (rawxml("MacBookPro14,3", encoding="utf-16"), "MacBookPro14,3"),
            (rawxml("iMac18,1", "MacBookPro14,3"), "iMac18,1"),
            (rawxml(None, "iMac18,1"), "iMac18,1"),  # the first PROPERTY has no VALUE at all
            (rawxml(" MacBookPro14,3 "), " MacBookPro14,3 "),
            (rawxml(None), None),
            (b'<?xml version="1.0"?><COMMAND><RESULTS/></COMMAND>', None),
            (rawxml("", "iMac18,1"), None),
        ]
        for output, model in cases:
            with self.subTest(output=output[:120], model=model):
                self.fake_tool("wmic", output)
                r = self.probe("Windows")
                if model is None:
                    self.assertNoModel(r)
                else:
                    self.assertModelUsed(r, model)
                self.assertEqual(self.tool_args("wmic"), WMIC_ARGS)
                self.assertNotIn("wmic-noise", r.err)

    def test_wmic_that_cannot_be_started(self):
        empty = os.path.join(self.work, "empty-bin")
        os.mkdir(empty)
        no_exec = os.path.join(self.work, "no-exec-bin")
        os.mkdir(no_exec)
        os.chmod(write_script(no_exec, "wmic", "echo never\n"), 0o644)
        command = "Error executing command 'wmic computersystem get model /format:RAWXML': "
        for path, error in ((empty, "[Errno 2] No such file or directory"), (no_exec, "[Errno 13] Permission denied")):
            with self.subTest(path=os.path.basename(path)):
                r = self.probe("Windows", path=path)
                self.assertEqual((r.returncode, r.out, r.err), (1, "", command + error + "\n"), r)
                self.assertEqual(len(self.proxy.connects), self.connects_before, "the catalog was fetched")


class SystemProfiler(ProbeTestCase):
    def test_model_from_the_hardware_report(self):
        good = [{"_dataType": "SPHardwareDataType",
                 "_items": [{"_name": "hardware_overview", "machine_model": "iMac18,1", "cpu_type": "x"}]}]
        cases = [
            (hardware_plist(good), "iMac18,1"),
            (hardware_plist(good, plistlib.FMT_BINARY), "iMac18,1"),
            (hardware_plist([{"_dataType": "SPHardwareDataType", "_items": []}]), None),
            (hardware_plist([{"_items": [{"machine_name": "iMac"}]}]), None),
            (hardware_plist([]), None),
        ]
        for output, model in cases:
            with self.subTest(output=output[:60], model=model):
                self.fake_tool("system_profiler", output)
                r = self.probe("Darwin")
                if model is None:
                    self.assertNoModel(r)
                else:
                    self.assertModelUsed(r, model)
                self.assertEqual(self.tool_args("system_profiler"), PROFILER_ARGS)
                self.assertNotIn("system_profiler-noise", r.err)

    def test_system_profiler_missing(self):
        empty = os.path.join(self.work, "empty-bin")
        os.mkdir(empty)
        r = self.probe("Darwin", path=empty)
        self.assertEqual((r.returncode, r.out, r.err),
                         (1, "", "Error executing command 'system_profiler SPHardwareDataType -xml': "
                                 "[Errno 2] No such file or directory\n"), r)


class NoProbe(ProbeTestCase):
    def test_no_tool_runs_when_a_model_is_given_or_the_system_has_none(self):
        self.fake_tool("wmic", rawxml("MacBookPro14,3"))
        self.fake_tool("system_profiler", hardware_plist([{"_items": [{"machine_model": "iMac18,1"}]}]))
        cases = [
            (TEST_HOST_BIN, "Windows", ["-m", "iMac9,9"], "iMac9,9"),
            (TEST_HOST_BIN, "Darwin", ["-m", "iMac9,9"], "iMac9,9"),
            (TEST_HOST_BIN, "FreeBSD", [], None),
            (DROMLIN_BIN, "Windows", [], None),  # the real binary asks the real system: Linux here
        ]
        for binary, os_name, args, model in cases:
            with self.subTest(binary=os.path.basename(binary), os=os_name, args=args):
                r = self.probe(os_name, *args, binary=binary)
                if model is None:
                    self.assertNoModel(r)
                else:
                    self.assertModelUsed(r, model)
                self.assertIsNone(self.tool_args("wmic"))
                self.assertIsNone(self.tool_args("system_profiler"))


# The fixture directory ($1) is bind-mounted where Linux shows the firmware's
# fields; where this system has no such directory, a tmpfs over /sys/class makes one.
DMI_SETUP = """fixture=$1; shift
if [ ! -d /sys/class/dmi/id ]; then
    mount -t tmpfs dromlin-test /sys/class
    mkdir -p /sys/class/dmi/id
fi
mount --bind "$fixture" /sys/class/dmi/id
exec "$@"
"""


class Dmi(ProbeTestCase):
    def with_dmi(self, files, *args):
        """Runs the real binary with these DMI files (name to text)."""
        fixture = os.path.join(self.work, "dmi")
        shutil.rmtree(fixture, ignore_errors=True)
        os.mkdir(fixture)
        for name, text in files.items():
            with open(os.path.join(fixture, name), "w") as f:
                f.write(text)
        prefix = private_mounts(self, DMI_SETUP, fixture)
        self.connects_before = len(self.proxy.connects)
        return self.run_dromlin(*prefix[1:], DROMLIN_BIN, "-o", self.outdir, *args, binary=prefix[0], timeout=60)

    def test_an_apple_product_name_that_is_a_model_identifier_is_the_model(self):
        apple = "Apple Inc.\n"
        cases = [
            ({"sys_vendor": apple, "product_name": "MacBookPro14,3\n"}, [], "MacBookPro14,3"),
            ({"sys_vendor": apple, "product_name": "iMac18,1\n"}, [], "iMac18,1"),
            ({"sys_vendor": apple, "product_name": "MacBookPro14,3\n"}, ["-m", "iMac9,9"], "iMac9,9"),
            ({"sys_vendor": apple, "product_name": "Mac-06F11FD93F0323C5\n"}, [], None),
            ({"sys_vendor": apple, "product_name": "MacBookPro14,31\n"}, [], None),
            ({"sys_vendor": "LENOVO\n", "product_name": "MacBookPro14,3\n"}, [], None),
            ({"sys_vendor": apple}, [], None),
            ({"product_name": "MacBookPro14,3\n"}, [], None),
        ]
        for files, args, model in cases:
            with self.subTest(files=files, args=args):
                r = self.with_dmi(files, *args)
                if model is None:
                    self.assertNoModel(r)
                else:
                    self.assertModelUsed(r, model)


if __name__ == "__main__":
    unittest.main()
