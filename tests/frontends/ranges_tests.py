#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every range that --help states for an option or argument is the one its man
page states, and the other way round, for both programs.

    ranges_tests.py PATH_TO_RAVELTO_CLI [unittest names...]

The exporter is the one of the same build folder. A range is "A to B",
"up to B" or "above A" with numbers (durations such as 1s too); the man
page's is read from the first sentence of the option's paragraph, where each
page states it, so that figures further on are not taken for ranges.
"""
import os
import re
import subprocess
import sys
import unittest

CLI = ""
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NUMBER = r"\d+(?:\.\d+)?(?:e-?\d+)?[a-z]*"
END = r"(?![\w]|\.\d)"
RANGES = [re.compile(rf"(?<![\w.])({NUMBER}) to ({NUMBER}){END}"),
          re.compile(rf"\b(up to) ({NUMBER}){END}"),
          re.compile(rf"\b(above) ({NUMBER}){END}")]
# A default is not a range: "(default 1.05)", "(default: ... from 0.00002 to 4)".
DEFAULT = re.compile(r"\(default[^()]*(?:\([^()]*\)[^()]*)*\)")


def ranges(text):
    text = DEFAULT.sub("", text)
    return {m.groups() for pattern in RANGES for m in pattern.finditer(text)}


def help_entries(text):
    """{name: description} from --help: long options and positionals."""
    entries, name, positional = {}, None, False
    for line in text.splitlines():
        if line in ("Positionals:", "Options:"):
            positional = line == "Positionals:"
            continue
        entry = re.match(r"^  (\S.*?)(?: {2,}(.*))?$", line)
        if entry:
            names = re.findall(r"--([a-z][a-z.\-]*)", entry.group(1))
            if positional:
                names = [entry.group(1).split()[0]]
            name = names[0] if names else None
            if name:
                entries[name] = entry.group(2) or ""
        elif name and re.match(r"^ {20,}\S", line):
            entries[name] += " " + line.strip()
        else:
            name = None
    return entries


def plain(roff_line):
    """A roff line's words: its macro and quotes gone, escapes resolved."""
    line = re.sub(r"^\.[A-Z]{1,2}\s?", "", roff_line)
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace("\\(em", "-")
    return line.replace('"', "").replace("\\ ", " ").replace("\\&", "")


def man_entries(path):
    """{name: first sentence} of the tagged paragraphs of ARGUMENTS, OPTIONS
    and the mesh options; a tag with no paragraph of its own shares the next."""
    entries, waiting, tag, body, inside = {}, [], None, [], False

    def close():
        nonlocal tag, body
        if tag is None:
            return
        names = re.findall(r"--([a-z][a-z.\-]*)", tag) or (
            [tag.split()[0].upper()] if re.fullmatch(r"[a-z]+", tag.split()[0]) else [])
        if not body:
            waiting.extend(names)
        else:
            sentence = re.split(r"(?<=[.;:])\s+(?=[A-Z])|\.\s*$", " ".join(body))[0]
            for name in waiting + names:
                entries[name] = sentence
            waiting.clear()
        tag, body = None, []

    lines = open(path).read().splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith((".SH", ".SS")):
            close()
            inside = any(part in line for part in ("ARGUMENTS", "OPTIONS", "Mesh options"))
        elif inside and line.startswith((".TP", ".TQ")):
            close()
            index += 1
            tag = plain(lines[index])
        elif inside and line.startswith((".PP", ".IP", ".nf", ".RS")):
            close()
        elif tag is not None and not line.startswith(".\\\""):
            body.append(plain(line))
        index += 1
    close()
    return entries


class RangesTests(unittest.TestCase):
    def test_help_and_man_agree(self):
        build = os.path.dirname(os.path.dirname(CLI))
        programs = [(CLI, "ravelto-cli.1"),
                    (os.path.join(build, "exporter", "ravelto-exporter"), "ravelto-exporter.1")]
        for program, page in programs:
            text = subprocess.run([program, "--help"], capture_output=True, text=True,
                                  timeout=10).stdout
            helps = help_entries(text)
            mans = man_entries(os.path.join(TOP, "man", page))
            # The premise: both were read, the options with ranges among them.
            self.assertIn("receive-port", helps, page)
            self.assertIn("receive-port", mans, page)
            for name in sorted(set(helps) | set(mans)):
                with self.subTest(page=page, option=name):
                    said = ranges(helps.get(name, ""))
                    written = ranges(mans.get(name, ""))
                    if said or written:
                        self.assertEqual(said, written,
                                         f"--help: {helps.get(name)!r}\n{page}: {mans.get(name)!r}")


if __name__ == "__main__":
    CLI = sys.argv[1]
    exporter = os.path.join(os.path.dirname(os.path.dirname(CLI)), "exporter", "ravelto-exporter")
    if not (os.access(CLI, os.X_OK) and os.access(exporter, os.X_OK)):
        print("skipped: the programs were not built")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
