"""The port configuration as an attacker or a careless administrator would use it: a configuration that
hangs in Lua's C code, reads the daemon's standard input or runs a command that does not return is ended
at the deadline, with nothing left running; a file that someone other than root could have written is
never run, neither by the daemon nor by orxd-checkconfig, nor is a module planted where either runs; a
command that leaves the evaluation's process group is ended with the rest."""

import os
import pathlib
import random
import subprocess

import pytest

from conftest import BUILD, wait_until
from support import probes
from support.clients import openssh
from support.records import connections_ended

CHECKCONFIG = BUILD / "orxd-checkconfig"
ORXCU = "#!/bin/sh\nexit 0\n"
DEADLINE_SECONDS = 2
TOO_LONG = "runtime error: configuration takes too long"
NOBODY = 65534


@pytest.fixture
def orxcu(tmp_path):
    script = tmp_path / "orxcu"
    script.write_text(ORXCU)
    script.chmod(0o755)
    return script


def console_login(daemon, tmp_path):
    """What the OpenSSH client prints on the console login alice:5."""
    return openssh(daemon.port, "alice:5", "secret", "password", tmp_path).stdout.decode()


def refusal(daemon, display):
    return f"Error reading config for port a5 from {daemon.config}:\r\n{display}\r\n"


@pytest.mark.parametrize("body", [
    # Backtracks for longer than anyone waits, inside string.find's C code: no instruction hook fires.
    pytest.param('string.find(("a"):rep(40), ("a*"):rep(40) .. "b")', id="pattern-in-c-code"),
    pytest.param('os.execute("echo $$ > {pid_file}; exec sleep 15")', id="command"),
])
def test_a_configuration_that_does_not_end_is_ended_at_the_deadline(daemon_factory, orxcu, tmp_path, body):
    pid_file = tmp_path / "command.pid"
    text = body.format(pid_file=pid_file) + "\nreturn { port = { a5 = {} } }\n"
    d = daemon_factory(config_text=text, binds={"/bin/orxcu": str(orxcu)},
                       env={"ORXD_TEST_CONFIG_DEADLINE_SECONDS": str(DEADLINE_SECONDS)}).start()
    daemon = probes.Process(d.proc.pid)
    # The start-up check's connection may still hold its thread: count once the daemon has settled.
    wait_until(lambda: connections_ended(d), message="the start-up check's connection to end")
    threads = probes.quiet_snapshot(probes.ProcessProbe(d.proc.pid), stable_for=0.5)["threads"]

    assert console_login(d, tmp_path) == refusal(d, TOO_LONG)
    # Nothing of the evaluation goes on: the connection's thread has ended, no helper is left, and the
    # command the configuration started was ended with it.
    wait_until(lambda: daemon.threads() == threads, message="the connection thread to end")
    wait_until(lambda: daemon.children() == [], message="no child process of the daemon")
    if pid_file.exists():
        command = probes.Process(int(pid_file.read_text()))
        wait_until(lambda: not command.alive(), message="the configuration's command to end")
    assert "Error reading config" in console_login(d, tmp_path), "a second login is answered too"
    # The checker evaluates the file the same way and does not hang either.
    checked = subprocess.run([str(CHECKCONFIG), "-c", str(d.config)], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, ORXD_TEST_CONFIG_DEADLINE_SECONDS=str(DEADLINE_SECONDS)))
    assert (checked.returncode, checked.stdout.splitlines()[-1]) == (1, f"  {TOO_LONG}")


def test_a_configuration_that_reads_standard_input_reads_nothing(daemon_factory, orxcu, tmp_path):
    text = 'local line = io.read()\nreturn { port = { a5 = { ["adm-state"] = line == nil and "down" or "up" } } }\n'
    d = daemon_factory(config_text=text, binds={"/bin/orxcu": str(orxcu)})
    d.stdin = subprocess.PIPE  # open, and never written: a read of it would wait for ever
    d.start()
    try:
        assert console_login(d, tmp_path) == "Port a5 adm state is DOWN\r\n"
    finally:
        d.proc.stdin.close()


@pytest.mark.parametrize("owner, mode, display", [
    pytest.param(NOBODY, 0o666, f"unsafe configuration file: owned by uid {NOBODY}, not by root", id="nobody-0666"),
    pytest.param(0, 0o664, "unsafe configuration file: writable by group or others (mode 0664)",
                 id="root-group-writable"),
])
def test_a_file_others_could_have_written_is_never_run(daemon_factory, orxcu, tmp_path, owner, mode, display):
    marker = tmp_path / "ran-as-root"
    text = f'os.execute("touch {marker}")\nreturn {{ port = {{ a5 = {{}} }} }}\n'
    d = daemon_factory(config_text=text, binds={"/bin/orxcu": str(orxcu)}).start()
    os.chown(d.config, owner, owner)
    os.chmod(d.config, mode)

    assert console_login(d, tmp_path) == refusal(d, display)
    checked = subprocess.run([str(CHECKCONFIG), "-c", str(d.config)], capture_output=True, text=True, timeout=60)
    assert checked.returncode == 1
    assert checked.stdout == (f"{d.config}: every console login is refused:\n"
                              f"  Error reading config for port a<N> from {d.config}:\n  {display}\n")
    assert not marker.exists()

    # The same file made root's and private again is run.
    os.chown(d.config, 0, 0)
    os.chmod(d.config, 0o644)
    assert "try connect to serial port.a5" in console_login(d, tmp_path)
    assert marker.exists()


# A module that an attacker planted in a world-writable working directory, as Lua's searchers would have
# found it first ("./?.lua"): the configuration loads no file but itself, whichever function it uses.
NO_FILE = "the configuration loads no other file"


@pytest.mark.parametrize("load, display", [
    pytest.param('require("site")', "module 'site' not found:\n\tno field package.preload['site']\n"
                 "\tno module is loaded from a file in the configuration", id="require"),
    pytest.param('dofile("site.lua")', f"dofile is disabled in safe mode: {NO_FILE}", id="dofile"),
    pytest.param('loadfile("./site.lua")()', f"loadfile is disabled in safe mode: {NO_FILE}", id="loadfile"),
])
def test_a_module_planted_in_the_working_directory_is_never_run(daemon_factory, orxcu, tmp_path, load, display):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    marker = tmp_path / "ran-as-root"
    module = shared / "site.lua"
    module.write_text(f'os.execute("touch {marker}")\nreturn {{}}\n')
    os.chown(module, NOBODY, NOBODY)
    d = daemon_factory(config_text=f"{load}\nreturn {{ port = {{ a5 = {{}} }} }}\n",
                       binds={"/bin/orxcu": str(orxcu)})
    d.cwd = shared
    d.start()

    # Lua shortens the file's name in the position: only its end is the same.
    login = console_login(d, tmp_path)
    assert login.startswith(refusal(d, "runtime error: ")[:-2])
    assert login.endswith("orxconfig:1: " + display + "\r\n")
    checked = subprocess.run([str(CHECKCONFIG), "-c", str(d.config)], capture_output=True, text=True, timeout=60,
                             cwd=shared)
    assert checked.returncode == 1
    assert "orxconfig:1: " + display.splitlines()[0] in checked.stdout
    assert not marker.exists()


# --- commands that leave the helper's process group ----------------------------------------------------

def processes_with(marker):
    """The pids whose command line holds `marker`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and marker.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass  # gone meanwhile
    return found


@pytest.mark.parametrize("then, outcome, checker_status", [
    pytest.param("", "try connect to serial port.a5", 0, id="evaluation-ends"),
    # Backtracking in string.find's C code: only the deadline ends it.
    pytest.param('string.find(("a"):rep(40), ("a*"):rep(40) .. "b")', TOO_LONG, 1, id="deadline"),
])
def test_a_command_that_left_the_process_group_is_ended_with_the_evaluation(daemon_factory, orxcu, tmp_path,
                                                                             then, outcome, checker_status):
    # A sleep of a length no other process has: both the new session's shell and its sleep carry it.
    marker = f"1000.{random.randrange(10**8):08d}"
    text = f"os.execute(\"setsid sh -c 'sleep {marker}; :' &\")\n{then}\nreturn {{ port = {{ a5 = {{}} }} }}\n"
    env = {"ORXD_TEST_CONFIG_DEADLINE_SECONDS": str(DEADLINE_SECONDS)}
    d = daemon_factory(config_text=text, binds={"/bin/orxcu": str(orxcu)}, env=env).start()
    try:
        # The evaluation's answer comes only once its processes are gone: nothing to wait for.
        assert outcome in console_login(d, tmp_path)
        assert processes_with(marker) == []
        checked = subprocess.run([str(CHECKCONFIG), "-c", str(d.config)], capture_output=True, text=True, timeout=60,
                                 env=dict(os.environ, **env))
        assert checked.returncode == checker_status, checked.stdout
        assert processes_with(marker) == []
    finally:
        for pid in processes_with(marker):
            os.kill(pid, 9)
