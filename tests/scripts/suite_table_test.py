#!/usr/bin/env python3
"""The README's table of shipped suites and `scripts/main --list` name the same
suites: a suite the script runs has a row, and every row names a suite the
script runs."""

import os
import re
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def listed_suites():
    out = subprocess.run([os.path.join(TOP, "scripts", "main"), "--list"], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def table_suites(readme_text):
    """The suites named in the first column of the table under '## The shipped suites'."""
    section = re.search(r"^## The shipped suites\n(.*?)(?=^## )", readme_text, re.M | re.S)
    if not section:
        raise AssertionError("README.md has no '## The shipped suites' section")
    names = set()
    rows = [l for l in section.group(1).splitlines() if l.startswith("|")]
    for row in rows[2:]:  # past the header and its rule
        first = row.split("|")[1]
        found = re.findall(r"`([A-Za-z0-9]+)`", first)
        if not found:
            raise AssertionError("a row of the suite table names no suite: " + row)
        names.update(found)
    return names


class SuiteTableTest(unittest.TestCase):
    def test_every_listed_suite_has_a_row_and_every_row_a_suite(self):
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            table = table_suites(f.read())
        listed = listed_suites()
        self.assertEqual(sorted(listed - table), [], "suites scripts/main runs without a README row")
        self.assertEqual(sorted(table - listed), [], "README rows naming no suite scripts/main runs")

    def test_a_table_without_a_suite_in_a_row_is_refused(self):
        text = "## The shipped suites\n\n| Suite | x |\n|---|---|\n| none here | y |\n\n## Next\n"
        with self.assertRaises(AssertionError):
            table_suites(text)

    def test_the_table_is_read_from_its_own_section_only(self):
        text = ("## Other\n\n| `Elsewhere` |\n\n## The shipped suites\n\n| Suite | x |\n|---|---|\n"
                "| `A`, `B` | y |\n\n## Next\n\n| `Later` |\n")
        self.assertEqual(table_suites(text), {"A", "B"})


if __name__ == "__main__":
    sys.exit(unittest.main())
