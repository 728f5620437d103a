"""Start-up of the real daemon: command line and exit statuses, log set-up, host key, and what a client
sees before it authenticates (identification, algorithm lists, key exchange, banner)."""

import os
import socket
import stat
import subprocess

import paramiko
import pytest

from conftest import ORXD
from support import logins, raw_ssh
from support.records import RECORD_LINE, log_records

KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group16-sha512",
       "diffie-hellman-group14-sha256"]
# libssh appends the server's strict key exchange marker itself. It does not advertise ext-info-s
# (a server need not: it still sends SSH_MSG_EXT_INFO to a client that offers ext-info-c).
KEX_ON_THE_WIRE = KEX + ["kex-strict-s-v00@openssh.com"]
CIPHERS = ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"]
MACS = ["hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256",
        "hmac-sha1-etm@openssh.com", "hmac-sha1"]
COMPRESSION = ["none", "zlib", "zlib@openssh.com"]


def start_line(port):
    return f"orxd-0.1.6 listening on  0.0.0.0:{port}"


def server_key(port):
    t = logins.transport(port)
    try:
        return t.get_remote_server_key()
    finally:
        t.close()


def run_orxd(tmp_path, *args, env=None, timeout=30):
    """The binary on its own, outside the namespace runner: for exit statuses."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    environment = {k: v for k, v in os.environ.items() if not k.startswith("ORXD_")}
    environment.update(HOME=str(home), ORXD_LOG_STYLE="never")
    environment.update(env or {})
    return subprocess.run([str(ORXD), *args], env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, text=True, errors="replace")


# --- what a client sees -------------------------------------------------------------------------------

def test_identification_string_arrives_first(daemon):
    assert raw_ssh.identification(daemon.port) == b"SSH-2.0-orxd_0.1.6\r\n"


def test_kexinit_lists_are_the_configured_ones(daemon):
    lists = raw_ssh.server_kexinit(daemon.port)
    assert lists["kex"] == KEX_ON_THE_WIRE
    assert lists["host_key"] == ["ssh-ed25519"]
    assert lists["ciphers_c2s"] == lists["ciphers_s2c"] == CIPHERS
    assert lists["macs_c2s"] == lists["macs_s2c"] == MACS
    assert lists["compression_c2s"] == lists["compression_s2c"] == COMPRESSION
    assert lists["languages_c2s"] == lists["languages_s2c"] == []


def test_paramiko_key_exchange_banner_and_refusal(daemon):
    t = logins.transport(daemon.port)
    try:
        key = t.get_remote_server_key()
        assert key.get_name() == "ssh-ed25519"
        saved = paramiko.Ed25519Key.from_private_key_file(str(daemon.home / ".orxd" / "ed25519_key"))
        assert key.get_base64() == saved.get_base64()
        with pytest.raises(paramiko.BadAuthenticationType) as refused:
            t.auth_none("alice")
        assert refused.value.allowed_types == logins.ALL_METHODS
        assert t.get_banner() == logins.BANNER.encode()
    finally:
        t.close()


def test_openssh_client_key_exchange_and_banner(daemon, tmp_path):
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-f", str(daemon.home / ".orxd" / "ed25519_key")],
                                 capture_output=True, text=True, check=True).stdout.split()[1]
    # BatchMode: no password is asked, so the client stops after the server's refusal.
    result = subprocess.run(
        ["ssh", "-vvv", "-F", "/dev/null", "-p", str(daemon.port), "-o", "BatchMode=yes",
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "alice@127.0.0.1", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    err = result.stderr
    assert result.returncode == 255
    assert "remote software version orxd_0.1.6" in err
    assert "kex: algorithm: curve25519-sha256\n" in err.replace("\r", "")
    assert "kex: host key algorithm: ssh-ed25519" in err
    assert "will use strict KEX ordering" in err
    assert f"Server host key: ssh-ed25519 {fingerprint}" in err
    assert "--- SSH server with Tamber Reverse SSH console access implementation ---" in err
    assert err.index("SSH2_MSG_SERVICE_ACCEPT received") < err.index("--- SSH server with Tamber")
    assert "Authentications that can continue: publickey,keyboard-interactive,password" in err


def test_openssh_client_at_log_level_info_shows_the_banner(daemon):
    result = subprocess.run(
        ["ssh", "-F", "/dev/null", "-p", str(daemon.port), "-o", "LogLevel=INFO", "-o", "BatchMode=yes",
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "alice@127.0.0.1", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert result.returncode == 255
    # Text mode reads the banner's carriage return and line feed as one line end.
    assert "\n--- SSH server with Tamber Reverse SSH console access implementation ---\n\n" in result.stderr


# --- host key -----------------------------------------------------------------------------------------

def test_generated_host_key_is_saved_and_reused_after_a_restart(daemon_factory):
    first = daemon_factory().start()
    key_file = first.home / ".orxd" / "ed25519_key"
    key = server_key(first.port)
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    public = subprocess.run(["ssh-keygen", "-y", "-f", str(key_file)], capture_output=True, text=True, check=True)
    assert public.stdout.split()[:2] == ["ssh-ed25519", key.get_base64()]
    assert any(level == "WARN" and target == "orxd::secret"
               and message.startswith(f"Can not load saved key from {key_file}\n")
               and message.endswith("\nGenerate own ed25519 key")
               for level, target, message in log_records(first))
    first.stop()

    second = daemon_factory(env={"HOME": str(first.home)}).start()
    assert server_key(second.port) == key
    records = log_records(second)
    assert ("INFO", "orxd::secret", f"Load saved key from {key_file}") in records
    assert not any("Generate own ed25519 key" in m for _, _, m in records)


@pytest.mark.parametrize("keygen, offered", [
    (["-t", "ed25519"], ["ssh-ed25519"]),
    (["-t", "rsa", "-b", "2048", "-m", "PEM"], ["rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"]),
], ids=["ed25519", "rsa-pkcs1"])
def test_system_key_file_is_used_silently(daemon_factory, tmp_path, keygen, offered):
    system_key = tmp_path / "system_key"
    subprocess.run(["ssh-keygen", "-q", *keygen, "-N", "", "-C", "", "-f", str(system_key)], check=True)
    d = daemon_factory(key_path=str(system_key)).start()
    assert raw_ssh.server_kexinit(d.port)["host_key"] == offered
    key = server_key(d.port)
    assert key.get_base64() == (tmp_path / "system_key.pub").read_text().split()[1]
    records = log_records(d)
    assert [r for r in records if r[1] == "orxd::secret" or (r[1] == "orxd" and r[0] in ("WARN", "ERROR"))] == []
    assert list(d.home.iterdir()) == []


# --- start-up line, log set-up and exit statuses --------------------------------------------------------

def test_start_up_line(daemon):
    assert ("INFO", "orxd", start_line(daemon.port)) in log_records(daemon)


def test_port_in_use_logs_the_start_up_line_then_exits_101(tmp_path):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        result = run_orxd(tmp_path, "-p", str(port), "-s", str(tmp_path / "no-key"), "--debug-level", "info")
    assert result.returncode == 101
    lines = result.stderr.splitlines()
    start = [i for i, line in enumerate(lines) if line.endswith("INFO  orxd] " + start_line(port))]
    assert len(start) == 1
    # The diagnostic follows the start-up line and names the failure.
    assert "Address already in use" in "\n".join(lines[start[0] + 1:])


@pytest.mark.parametrize("args, expected", [
    (["--help"], "SSH server with Tamber Reverse SSH console access implementation"),
    (["-h"], "SSH server with Tamber Reverse SSH console access implementation"),
    (["--version"], "orxd 0.1.6\n"),
    (["-V"], "orxd 0.1.6\n"),
])
def test_help_and_version_exit_0(tmp_path, args, expected):
    result = run_orxd(tmp_path, *args)
    assert result.returncode == 0
    assert expected in result.stdout
    if "-h" in args or "--help" in args:
        for option in ("--config-file", "--port", "--secret-key", "--orx", "--no-color", "--debug-level"):
            assert option in result.stdout
    else:
        assert result.stdout == expected
    assert result.stderr == ""
    assert not (tmp_path / "home" / ".orxd").exists()


@pytest.mark.parametrize("args", [
    ["-p", "65536"], ["-p", "-1"], ["-p", "22a"], ["-p", ""], ["--port="], ["-p", "2222", "-p", "2223"],
    ["--orx", "--orx"], ["--bogus"], ["-p"], ["positional"],
], ids=lambda a: " ".join(a) or "empty")
def test_rejected_command_line_exits_1_before_the_log_exists(tmp_path, args):
    result = run_orxd(tmp_path, *args, env={"ORXD_LOG": "trace"})
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr != ""
    assert not any(RECORD_LINE.match(line) for line in result.stderr.splitlines()), result.stderr
    # Nothing of the start-up after the command line ran: no host key was looked for or generated.
    assert not (tmp_path / "home" / ".orxd").exists()


def test_log_filter_in_the_environment_beats_debug_level(daemon_factory):
    d = daemon_factory(log_filter="debug", args=["--debug-level", "warn"]).start()
    logins.transport(d.port).close()
    d.wait_log("Disconnected from ")
    records = log_records(d)
    assert ("INFO", "orxd", start_line(d.port)) in records
    assert any(level == "DEBUG" for level, _, _ in records)


def test_debug_level_warn_hides_the_start_up_line(daemon_factory):
    d = daemon_factory(log_filter=None, args=["--debug-level", "warn"]).start()
    records = log_records(d)
    # Warnings still pass (no system key here), so the filter is warn and not off.
    assert any(level == "WARN" and message.startswith("Can not load secret key") for level, _, message in records)
    assert not any(level in ("INFO", "DEBUG", "TRACE") for level, _, _ in records)
    assert "listening on" not in d.log()


@pytest.mark.parametrize("args, coloured", [([], True), (["--no-color"], False)], ids=["always", "no-color"])
def test_no_color_beats_log_style_always(daemon_factory, args, coloured):
    d = daemon_factory(env={"ORXD_LOG_STYLE": "always"}, args=args).start()
    log = d.log()
    assert ("\x1b[" in log) == coloured
    assert start_line(d.port) in log
