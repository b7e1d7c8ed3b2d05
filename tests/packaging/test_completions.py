"""The shell completions against the program's help listing: bash's is driven
through `complete -p` and its completion function as bash calls it, fish's
through `complete -C`, zsh's read from its `_arguments` table. Each must offer
every option the listing names, no other, and complete the values as the
listing's placeholders say (a directory for ...DIR, a file or URL for the
catalog). DROMLIN_BIN names the program and DROMLIN_COMPLETIONS the folder of
the completion files (the source tree's, or an unpacked release's)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("DROMLIN_BIN", os.path.join(SOURCE_DIR, "build", "dromlin"))
COMPLETIONS = os.environ.get("DROMLIN_COMPLETIONS", os.path.join(SOURCE_DIR, "completions"))
FILES = {"bash": "dromlin.bash", "zsh": "_dromlin", "fish": "dromlin.fish"}
WHERE = "a new option goes into completions/dromlin.bash, completions/_dromlin and completions/dromlin.fish"


def help_options():
    """{option: placeholder or None} of every option line of the help listing."""
    text = subprocess.run([BIN, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
                          timeout=30).stdout.decode()
    options = {}
    for line in text.splitlines():
        if not line.startswith("  -"):
            continue
        for part in re.split(r"\s{2,}", line.strip())[0].split(", "):
            name, _, placeholder = part.partition(" ")
            options[name] = placeholder or None
    return options


def entry(word):
    """A completed word without the '/' that marks a directory."""
    return word[:-1] if word.endswith("/") and not word.endswith("//") else word


def value_kind(option, placeholder):
    """What completing the value of an option should offer, by its placeholder."""
    if placeholder is None:
        return "options"
    if placeholder.endswith("DIR"):
        return "directories"
    if option == "--catalog-url":
        return "files or URLs"
    return "nothing"


HELP = help_options()


def run_shell(argv, script, cwd, home):
    done = subprocess.run(argv + [script], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home,
                                                                       XDG_DATA_HOME=home))
    if done.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr.decode()))
    return done.stdout.decode()


class CompletionTest(unittest.TestCase):
    def setUp(self):
        # What a value may complete to: one folder and one file.
        self.cwd = tempfile.mkdtemp(prefix="dromlin-completion-")
        self.addCleanup(shutil.rmtree, self.cwd, ignore_errors=True)
        # The shells' own files go elsewhere.
        self.home = tempfile.mkdtemp(prefix="dromlin-completion-home-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        os.mkdir(os.path.join(self.cwd, "sub"))
        open(os.path.join(self.cwd, "file.txt"), "w").close()

    def assertSameOptions(self, offered, shell):
        missing = sorted(set(HELP) - set(offered))
        extra = sorted(set(offered) - set(HELP))
        self.assertFalse(missing, "%s completion lacks %s of the help listing (%s)" % (shell, missing, WHERE))
        self.assertFalse(extra, "%s completion offers %s, which the help listing does not name" % (shell, extra))

    def expected(self, kind):
        return {"directories": {"sub"}, "files or URLs": {"sub", "file.txt", "https://",
                                                                               "http://"}, "nothing": set()}[kind]

    # bash
    def bash(self, words):
        """COMPREPLY for the command line `words`, its last word being completed."""
        quoted = " ".join("'%s'" % w for w in words)
        script = ("source '%s' || exit 1\ncomplete -p dromlin\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n"
                  "COMP_LINE=\"${COMP_WORDS[*]}\"\nCOMP_POINT=${#COMP_LINE}\n_dromlin dromlin '%s' '%s'\n"
                  "printf 'reply:%%s\\n' \"${COMPREPLY[@]}\"\n" %
                  (os.path.join(COMPLETIONS, FILES["bash"]), quoted, len(words) - 1, words[-1],
                   words[-2] if len(words) > 1 else ""))
        out = run_shell(["bash", "--norc", "--noprofile", "-c"], script, self.cwd, self.home)
        self.assertIn("complete -F _dromlin dromlin", out)
        return {entry(line[len("reply:"):]) for line in out.splitlines() if line.startswith("reply:")} - {""}

    def test_bash_offers_the_options_of_the_help_listing(self):
        self.assertSameOptions(self.bash(["dromlin", "-"]), "bash")
        self.assertEqual(self.bash(["dromlin", "--down"]), {"--download-cache"})
        self.assertEqual(self.bash(["dromlin", "-m", "MacBookPro14,3", "--js"]), {"--json"})

    def test_bash_completes_each_value_as_its_placeholder_says(self):
        every_option = self.bash(["dromlin", "-"])  # a flag takes no value: the next word is an option
        for option, placeholder in sorted(HELP.items()):
            kind = value_kind(option, placeholder)
            with self.subTest(option=option, kind=kind):
                if kind == "options":
                    self.assertEqual(self.bash(["dromlin", option, "-"]), every_option)
                else:
                    self.assertEqual(self.bash(["dromlin", option, ""]), self.expected(kind))
                    if option.startswith("--"):
                        # Typed as --option=value, bash hands the '=' over as a word of its own.
                        self.assertEqual(self.bash(["dromlin", option, "=", ""]), self.expected(kind))
        self.assertEqual(self.bash(["dromlin", "-o", "s"]), {"sub"})
        self.assertEqual(self.bash(["dromlin", "--catalog-url", "fi"]), {"file.txt"})

    # fish
    def fish(self, line):
        if not shutil.which("fish"):
            self.skipTest("fish is not installed (scripts/bootstrap installs it)")
        script = "source '%s'; or exit 1; complete -C '%s'" % (os.path.join(COMPLETIONS, FILES["fish"]), line)
        out = run_shell(["fish", "--no-config", "-c"], script, self.cwd, self.home)
        return {entry(line.split("\t")[0]) for line in out.splitlines()} - {""}

    def test_fish_offers_the_options_of_the_help_listing(self):
        self.assertSameOptions(self.fish("dromlin -") | self.fish("dromlin --"), "fish")

    def test_fish_completes_each_value_as_its_placeholder_says(self):
        for option, placeholder in sorted(HELP.items()):
            kind = value_kind(option, placeholder)
            if kind == "options":
                continue
            with self.subTest(option=option, kind=kind):
                offered = self.fish("dromlin %s " % option)
                if kind == "nothing":
                    self.assertEqual(offered, set())
                else:
                    self.assertEqual(offered, self.expected(kind))

    # zsh: its completion system needs a terminal to run, so the table is read and the file parsed.
    def test_zsh_names_the_options_of_the_help_listing(self):
        path = os.path.join(COMPLETIONS, FILES["zsh"])
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.startswith("#compdef dromlin\n"))
        # Each spec is '{-o+,--output-dir=}' for a pair, '--json[' for a long option alone; + or = takes a value.
        specs = re.findall(r"^    '[^{\n]*\{([^}]*)\}", text, re.M)
        specs = [spec for pair in specs for spec in pair.split(",")]
        specs += [name + equals for name, equals in re.findall(r"^    '(--[\w-]+)(=?)\[", text, re.M)]
        named = {spec.rstrip("+=") for spec in specs}
        takes_value = {spec.rstrip("+="): spec[-1] in "+=" for spec in specs}
        self.assertSameOptions(named, "zsh")
        for option, placeholder in HELP.items():
            self.assertEqual(takes_value[option], placeholder is not None, option)
        if shutil.which("zsh"):
            check = subprocess.run(["zsh", "-n", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout.decode())


if __name__ == "__main__":
    unittest.main()
