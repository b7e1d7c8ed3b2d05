"""The model probe of dromlin.exe: a stand-in wmic first on the search path
(Wine's own one is deleted from the prefix), and without any wmic the
firmware's SystemProductName, set with `wine reg add`."""

import os
import unittest

import winefixtures

BIOS = winefixtures.BIOS_KEY
COMMAND = "wmic computersystem get model /format:RAWXML"


def rawxml(*values):
    """wmic's RAWXML answer as the real tool writes it to a pipe: UTF-16 with a
    byte-order mark, one PROPERTY per value (None: a VALUE without content)."""
    props = "".join('<PROPERTY NAME="Model" CLASSORIGIN="Win32_ComputerSystem" TYPE="string">%s</PROPERTY>'
                    % ("<VALUE></VALUE>" if v is None else "<VALUE>%s</VALUE>" % v) for v in values)
    text = ('<?xml version="1.0"?>\r\n<COMMAND SEQUENCENUM="1" ISSUEDBY="user" GENTIME="20250101000000">'
            '<REQUEST><COMMANDLINE>%s</COMMANDLINE></REQUEST><RESULTS NODE="MAC"><CIM>'
            '<INSTANCE CLASSNAME="Win32_ComputerSystem">%s</INSTANCE></CIM></RESULTS></COMMAND>\r\n'
            % (COMMAND, props))
    return text.encode("utf-16")


class ModelProbeTest(winefixtures.WineCase):
    def setUp(self):
        super().setUp()
        # The catalog offers nothing: a run that settled its model ends at the scan, naming it.
        self.set_catalog([])
        before = winefixtures.reg_query(BIOS, "SystemProductName")
        self.addCleanup(winefixtures.reg_add, BIOS, "SystemProductName", before or "")

    def standin(self, output):
        directory = winefixtures.make_directory(self.work, "wmic bin")
        winefixtures.copy_tool("wmic.exe", directory)
        with open(os.path.join(directory, "wmic.out"), "wb") as f:
            f.write(output)
        self.calls = os.path.join(directory, "wmic.calls")
        return directory

    def probe(self, wmic_dir=None):
        return self.run_exe("-o", winefixtures.win(self.outdir), prepend_path=[wmic_dir] if wmic_dir else [])

    def wmic_calls(self):
        with open(self.calls, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_wmic_answer_gives_the_model(self):
        # (values of the PROPERTY elements, the model the run settles on)
        cases = [
            (["MacBookPro14,3"], "MacBookPro14,3"),
            (["iMac18,1", "MacBookPro14,3"], "iMac18,1"),  # only the first counts
            (["Macmini8,1 \u00e4"], "Macmini8,1 \u00e4"),   # as the tool says it, not trimmed
        ]
        # Firmware says otherwise: with wmic there, it is not asked.
        winefixtures.reg_add(BIOS, "SystemProductName", "iMacPro1,1")
        for values, model in cases:
            with self.subTest(values=values):
                run = self.probe(self.standin(rawxml(*values)))
                self.assertEqual(run.returncode, 1, run)
                self.assertTrue(run.out.startswith("Using Mac model(s): %s\n\n" % model), run)
                self.assertIn("Couldn't find a Boot Camp ESD for model %s." % model, run.err)
                self.assertEqual(self.wmic_calls()[-1].split(None, 1)[1], COMMAND.split(None, 1)[1])

    def test_empty_first_value_means_no_model_even_with_firmware_name(self):
        winefixtures.reg_add(BIOS, "SystemProductName", "MacBookPro14,3")
        run = self.probe(self.standin(rawxml(None, "MacBookPro14,3")))
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.err, "Could not determine machine model. Please specify one with -m.\n")
        self.assertEqual(run.out, "")
        self.assertEqual(len(self.wmic_calls()), 1)

    def test_without_wmic_the_firmware_product_name_is_the_model(self):
        winefixtures.reg_add(BIOS, "SystemProductName", "MacBookPro14,3")
        run = self.probe()
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.out.startswith("Using Mac model(s): MacBookPro14,3\n\n"), run)
        self.assertIn("Couldn't find a Boot Camp ESD for model MacBookPro14,3.", run.err)

    def test_without_wmic_and_firmware_name_the_start_error_ends_the_run(self):
        winefixtures.reg_add(BIOS, "SystemProductName", "")
        run = self.probe()
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.err.startswith("Error executing command '%s': [WinError 2] " % COMMAND), run)
        self.assertEqual(run.err.count("\n"), 1, run)
        self.assertEqual(run.out, "")


if __name__ == "__main__":
    unittest.main()
