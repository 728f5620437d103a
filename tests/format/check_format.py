#!/usr/bin/env python3
"""Fails when a line of C or C++ that changed since BASE is not laid out as .clang-format says.

Only what changed is checked, not the whole tree. Measured at BASE, clang-format would have changed 507 of
21,409 lines in 83 of the 161 files: the code follows the style closely but not exactly (short functions and
case labels on one line in some files and not in others, a few lines past 120 columns). Reformatting all of it
would put a formatting commit on half the files' history, in front of every `git blame`, for no change in
behaviour; so each line is formatted when it is next written, and the tree converges as it is worked on.

    tests/format/check_format.py          report the changed lines that are not formatted (a diff per file)
    tests/format/check_format.py --fix    format those lines in place

Compares the working tree (tracked files, and new files not yet added) with BASE. Exits 77, which the test
run counts as skipped, where there is no git history to compare with (a source tarball, a shallow clone)."""

import argparse
import difflib
import pathlib
import re
import shutil
import subprocess
import sys

# The last commit before the style was set down: the restructured tree as it was first laid out.
BASE = "29d6de12804c3a3562853a0f85889f66deb2c777"
ROOT = pathlib.Path(__file__).resolve().parents[2]
SUFFIXES = (".c", ".h", ".cpp", ".hpp")
CLANG_FORMAT = "clang-format-14"
SKIP = 77
HUNK = re.compile(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@", re.M)


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)


def changed_lines():
    """{path: [(first, last), ...]}: the line ranges of each C and C++ file that differ from BASE (a file
    moved since BASE counts only its changes), and the whole of a new file not yet added to git."""
    diff = git("diff", "-U0", "-M", "--diff-filter=ACMR", "--no-color", BASE, "--").stdout
    ranges = {}
    path = None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and path and path.endswith(SUFFIXES):
            start, count = HUNK.match(line).groups()
            first, length = int(start), int(count) if count is not None else 1
            if length:
                ranges.setdefault(path, []).append((first, first + length - 1))
    for path in git("ls-files", "--others", "--exclude-standard").stdout.splitlines():
        if path.endswith(SUFFIXES):
            count = len((ROOT / path).read_text(errors="replace").splitlines())
            ranges[path] = [(1, max(count, 1))]
    return ranges


def formatted(path, ranges):
    lines = [f"--lines={first}:{last}" for first, last in ranges]
    result = subprocess.run([CLANG_FORMAT, "--style=file", *lines, str(ROOT / path)], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{CLANG_FORMAT} failed on {path}: {result.stderr}")
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fix", action="store_true", help="format the changed lines in place")
    args = parser.parse_args()
    if shutil.which(CLANG_FORMAT) is None:
        sys.exit(f"{CLANG_FORMAT} is not installed: run scripts/setup (package clang-format-14)")
    if git("rev-parse", "--git-dir").returncode != 0 or git("cat-file", "-e", f"{BASE}^{{commit}}").returncode != 0:
        print(f"no git history with commit {BASE} to compare with: nothing checked")
        return SKIP
    unformatted = []
    for path, ranges in sorted(changed_lines().items()):
        text = (ROOT / path).read_text()
        wanted = formatted(path, ranges)
        if wanted == text:
            continue
        if args.fix:
            (ROOT / path).write_text(wanted)
            print(f"formatted {path}")
            continue
        unformatted.append(path)
        sys.stdout.writelines(difflib.unified_diff(text.splitlines(True), wanted.splitlines(True), f"a/{path}",
                                                   f"b/{path}", n=1))
    if unformatted:
        print(f"\n{len(unformatted)} file(s) with changed lines that are not formatted: {', '.join(unformatted)}\n"
              f"tests/format/check_format.py --fix formats them (only the lines changed since {BASE[:12]}).")
        return 1
    print("every line changed since the base commit is formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
