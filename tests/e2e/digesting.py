"""The ground of the download tests that check what reached the unpacker: one
product's paths, and a stand-in 7z that records the SHA-1 of each file it was
handed as it found it."""

import hashlib
import os

import fixtures
import packages

MODEL = "MacBookPro14,3"
PID = "041-1234"
PKG_PATH = "/content/downloads/041-1234/BootCampESD.pkg"
DIST_PATH = "/content/downloads/041-1234/041-1234.English.dist"
BLOCK = 8192
SIZE = 1_000_000


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def cut_message(url, at, total, reason, pause):
    """`total` is a number of bytes or the words that stand for an unknown one."""
    return "Download of %s cut at %d of %s bytes (%s); resuming in %d s..." % (url, at, total, reason, pause)


class DigestingCase(fixtures.ScriptedE2ETestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.work, "bin")
        self.record = os.path.join(self.work, "7z.calls")
        self.seen = os.path.join(self.work, "7z.saw")
        packages.write_program(os.path.join(self.bin, "7z"), record=self.record,
                               script='sha1sum "$2" | cut -d" " -f1 >> %s\n' % self.seen)
        self.pkg_url = self.files.url(PKG_PATH)
        self.dist_url = self.files.url(DIST_PATH)
        self.cache = os.path.join(self.work, "cache")
        # A run that stops reading mid-body resets the connection: expected here.
        self.files.httpd.handle_error = lambda request, client_address: None

    def env(self, **extra):
        return fixtures.prepend_path(super().env(**extra), self.bin)

    def digests_seen(self):
        """The SHA-1 of each package 7z was handed, in order."""
        if not os.path.exists(self.seen):
            return []
        with open(self.seen) as f:
            return f.read().split()
