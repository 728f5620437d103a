"""Every program the tests, the benchmarks and the demo run is in tests/programs, whose packages
scripts/setup installs: a new machine then has them all, and a missing one is named by its package."""

import os
import re
import shutil

from conftest import ROOT

# The first word of a command list, or the argument of shutil.which / Popen / run given as a literal.
COMMAND = re.compile(r'(?:\[\s*|which\(\s*|Popen\(\s*|run\(\s*)f?"([A-Za-z0-9_.+-]+)"')
OWN_PROGRAMS = {"orxd", "orxcu", "orxportd", "orxsh", "orxd-checkconfig"}
# Words that sit where a command would but are parameters (a test's case names).
NOT_PROGRAMS = {"idle"}
PYTHON_SHEBANGS = (b"#!/usr/bin/env python", b"#!/usr/bin/python")
SEARCH_PATH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


def table():
    programs = {}
    for line in (ROOT / "tests" / "programs").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            program, package = line.split()
            programs[program] = package
    return programs


def sources():
    """Every Python file of the tests and the benchmarks, in subfolders too (tests/integration/support)."""
    for folder in ("tests/integration", "tests/tools", "tests/format", "bench"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and (path.suffix == ".py" or path.read_bytes()[:40].startswith(PYTHON_SHEBANGS)):
                yield path


def test_every_program_the_tests_run_is_in_the_table():
    known = table()
    unlisted = set()
    for path in sources():
        for word in COMMAND.findall(path.read_text()):
            if word in known or word in OWN_PROGRAMS or word in NOT_PROGRAMS:
                continue
            if shutil.which(word, path=SEARCH_PATH):
                unlisted.add(f"{word} ({path.relative_to(ROOT)})")
    assert not unlisted, f"programs run by the tests but missing from tests/programs: {sorted(unlisted)}"


def test_every_program_in_the_table_is_installed():
    missing = [f"{program} (package {package})" for program, package in table().items()
               if not shutil.which(program, path=SEARCH_PATH)]
    assert not missing, f"run scripts/setup: not installed: {missing}"
