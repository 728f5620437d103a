"""The programs behind a login, chosen per test: the recording login program (tests/helpers/session_login.c)
as `su` or the appliance shell, a fake `su` that runs the shell text a test sets, one that only records its
arguments, and the load tests' echo `su`. Each goes first in the daemon's PATH (or over the fixed path in
its namespace)."""

import pathlib
import shutil

from conftest import BUILD, ROOT, wait_until

READY = b"PROGRAM READY"

SESSION_LOGIN = BUILD / "tests" / "helpers" / "session_login"

# An interactive shell with a prompt that the tests wait for.
INTERACTIVE_SHELL = "PS1='prompt> ' exec /bin/sh -i"

PROMPT = b"prompt> "


def write_script(path, text):
    path = pathlib.Path(path)
    path.write_text(text)
    path.chmod(0o755)
    return path


class LoginProgram:
    """The recording login program (tests/helpers/session_login.c) as `su` or the appliance shell, in a
    directory of its own: it writes its argument vector to `args` there and runs the shell text of
    `program`, which a test sets before it opens a session. The daemon must be started with `env`."""

    def __init__(self, directory, name="su"):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.script = self.dir / name
        shutil.copy(SESSION_LOGIN, self.script)
        self.args_file = self.dir / "args"
        self.env = {"ORXD_TEST_SESSION_DIR": str(self.dir)}
        self.set(INTERACTIVE_SHELL)

    def set(self, program):
        self.args_file.unlink(missing_ok=True)
        (self.dir / "program").write_text(program)

    def args(self, timeout=20.0):
        """The recorded argument vector, argument zero first, as the daemon passed it."""
        wait_until(self.args_file.exists, timeout, message="the login program's argument record")
        return self.args_file.read_text().split("\n")[:-1]


CLEAN_EXEC = BUILD / "tests" / "helpers" / "clean_exec"


def clean_program(path, script):
    """Installs a program at `path` that runs the shell script `script` without pam_wrapper in its
    environment (the daemon's children inherit the preload; see tests/helpers/clean_exec.c)."""
    path = pathlib.Path(path)
    shutil.copy(CLEAN_EXEC, path)
    sh = path.with_name(path.name + ".sh")
    sh.write_text(script)
    sh.chmod(0o755)
    return path


class SessionProgram:
    """A directory with a fake `su` (put first in the daemon's PATH): it records its arguments and runs
    the shell text of the file `program` with /bin/sh -c, so each test picks what runs behind a login."""

    def __init__(self, directory, text="echo READY; exec sleep 1000"):
        self.dir = pathlib.Path(directory) / "fake-su"
        self.dir.mkdir(exist_ok=True)
        self.args = self.dir / "su.args"
        self.program = self.dir / "program"
        clean_program(self.dir / "su", f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.args}'\n"
                                       f"exec /bin/sh -c \"$(cat '{self.program}')\"\n")
        self.set(text)

    def set(self, text):
        self.program.write_text(text)

    def calls(self):
        return self.args.read_text().splitlines() if self.args.exists() else []


def fake_su_dir(tmp_path):
    """A directory holding a `su` that records its arguments and prints a marker: put it first in PATH."""
    bin_dir = pathlib.Path(tmp_path) / "fake-bin"
    bin_dir.mkdir(exist_ok=True)
    record = bin_dir / "su.args"
    write_script(bin_dir / "su", f'#!/bin/sh\nprintf "%s\\n" "$*" >> {record}\necho "fake-su says hello"\n')
    return bin_dir, record


def echo_su_dir():
    """The directory holding the load tests' `su` (built with the daemon): put it first in PATH.
    The program is static and built without sanitizers, so it is the same in every build: a sanitizer
    build that did not build it borrows the one of the plain build beside it."""
    for build in (BUILD, ROOT / "build"):
        directory = build / "tests" / "helpers" / "load-bin"
        if (directory / "su").exists():
            return directory
    raise AssertionError(f"{BUILD}/tests/helpers/load-bin/su is missing: build the target load_echo_su")
