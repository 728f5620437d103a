"""Certificate logins with real clients and certificates that ssh-keygen -s signs in the test: the
authority listed in the system's trusted CA file (bound over its fixed path) or on a cert-authority line
of the account's authorized_keys, every refusal named in the daemon's log and never told to the client."""

import os
import re
import subprocess

import paramiko
import pytest

from conftest import wait_until
from support import logins
from support.programs import INTERACTIVE_SHELL, PROMPT
from support.clients import TerminalSession
from test_keys import PATIENCE, KeyHost, asyncssh_reaches_the_prompt, fingerprint, keygen, public

TRUSTED_CA_FILE = "/etc/ssh/orxd_trusted_user_ca_keys"


@pytest.fixture(scope="module")
def cas(tmp_path_factory):
    d = tmp_path_factory.mktemp("cas")
    return {"trusted": keygen(d / "trusted", "ed25519"), "trusted_rsa": keygen(d / "trusted_rsa", "rsa"),
            "stranger": keygen(d / "stranger", "ed25519"), "line": keygen(d / "line", "ed25519")}


@pytest.fixture(scope="module")
def daemon_host(tmp_path_factory, cas):
    tmp = tmp_path_factory.mktemp("certhost")
    trusted = tmp / "trusted_user_ca_keys"
    trusted.write_text(public(cas["trusted"]) + "\n" + public(cas["trusted_rsa"]) + "\n")
    trusted.chmod(0o644)
    h = KeyHost(tmp / "host", binds={TRUSTED_CA_FILE: str(trusted)})
    yield h
    h.daemon.stop()


@pytest.fixture
def host(daemon_host):
    daemon_host.mark = len(daemon_host.daemon.syslog.messages())
    daemon_host.authorize("alice")
    return daemon_host


def certify(directory, ca, *options, kind="ed25519", name="user"):
    """A new key and its certificate, signed by `ca` with ssh-keygen's own options."""
    key = keygen(directory / name, kind)
    subprocess.run(["ssh-keygen", "-q", "-s", str(ca), "-I", "test-id", "-z", "7", *options, f"{key}.pub"],
                   check=True, capture_output=True)
    return key


def ssh_argv(host, key, user, *extra, address="127.0.0.1"):
    return ["/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PreferredAuthentications=publickey", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-o", "LogLevel=ERROR", "-i", str(key), "-p", str(host.daemon.port), *extra, f"{user}@{address}"]


def client_env(directory):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_"))}
    env.update({"HOME": str(directory), "TERM": "xterm"})
    return env


def login(host, key, user, directory, address="127.0.0.1"):
    """An OpenSSH session reaching the console port or the shell."""
    host.su.set(INTERACTIVE_SHELL)
    session = TerminalSession(ssh_argv(host, key, user, "-tt", address=address), client_env(directory), (80, 24))
    try:
        if ":" in user:
            session.read_until(b"CONSOLE READY")
            assert host.orxcu.take_argv()
        else:
            session.read_until(PROMPT)
    finally:
        session.close()


def refused(host, key, user, directory, address="127.0.0.1"):
    done = subprocess.run(ssh_argv(host, key, user, "-o", "BatchMode=yes", "-T", address=address),
                          env=client_env(directory),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PATIENCE)
    assert done.returncode == 255, done.stderr
    assert "Permission denied (publickey" in done.stderr
    return done.stderr


def expect_accepted(host, user, ca, peer=r"127\.0\.0\.1"):
    want = (rf"Accepted publickey for user {re.escape(user)} {peer}:\d+ \S+-cert-v01@openssh\.com "
            rf"ID test-id \(serial 7\) CA \S+ {re.escape(fingerprint(ca))}")
    assert wait_until(lambda: [t for _, t in host.records_about("Accepted publickey") if re.fullmatch(want, t)],
                      message="the certificate's Accepted record")


# (case, CA, ssh-keygen options, the authorized_keys line with {line_ca} for the line CA's key, the reason
# in the log; None when the login reaches the console port)
CASES = [
    ("valid", "trusted", ["-n", "alice", "-V", "-5m:+1h"], None, None),
    ("valid from an RSA CA", "trusted_rsa", ["-n", "alice"], None, None),
    ("expired", "trusted", ["-n", "alice", "-V", "20200101:20200102"], None, "expired at 2020-01-02T00:00:00Z"),
    ("not yet valid", "trusted", ["-n", "alice", "-V", "+1d:+2d"], None, "refused: not valid before "),
    ("wrong principal", "trusted", ["-n", "bob,carol"], None, "refused: the account alice is not a principal"),
    ("unknown critical option", "trusted", ["-n", "alice", "-O", "critical:verify-required@example.com"], None,
     "refused: unsupported critical option verify-required@example.com"),
    ("force-command", "trusted", ["-n", "alice", "-O", "force-command=/bin/true"], None,
     "refused: it forces a command, and this server runs none"),
    ("no permit-pty", "trusted", ["-n", "alice", "-O", "no-pty"], None, "refused: no permit-pty"),
    ("source-address match", "trusted", ["-n", "alice", "-O", "source-address=10.1.0.0/16,127.0.0.0/8"], None,
     None),
    ("source-address mismatch", "trusted", ["-n", "alice", "-O", "source-address=10.1.0.0/16,::1"], None,
     "refused: its source-address does not allow 127.0.0.1"),
    ("CA not trusted", "stranger", ["-n", "alice"], None, "is not trusted"),
    ("cert-authority line with principals=", "line", ["-n", "consoles"],
     'cert-authority,principals="ops,consoles" {line_ca}', None),
    ("principals= lists none of the principals", "line", ["-n", "alice"],
     'cert-authority,principals="ops,consoles" {line_ca}', "none of its principals is in the principals= option"),
    ("cert-authority line from elsewhere", "line", ["-n", "alice"], 'cert-authority,from="10.0.0.0/8" {line_ca}',
     "the cert-authority key on line 1 is not accepted from 127.0.0.1 (from=)"),
]


@pytest.mark.parametrize("case,ca,options,line,reason", CASES, ids=[c[0] for c in CASES])
def test_openssh_certificate(host, cas, tmp_path, case, ca, options, line, reason):
    if line:
        host.authorize("alice", line.format(line_ca=public(cas["line"])))
    key = certify(tmp_path, cas[ca], *options)
    if reason is None:
        login(host, key, "alice:1", tmp_path)
        expect_accepted(host, "alice:1", cas[ca])
        return
    stderr = refused(host, key, "alice:1", tmp_path)
    assert "refused" not in stderr and "principal" not in stderr
    host.daemon.wait_log(reason)
    # OpenSSH asks before it signs: a refused certificate is a query answered, with no record.
    assert not host.records_about("Accepted publickey")


@pytest.mark.parametrize("kind", ["ecdsa", "rsa"])
def test_certified_key_kinds(host, cas, tmp_path, kind):
    key = certify(tmp_path, cas["trusted"], "-n", "alice", kind=kind)
    login(host, key, "alice", tmp_path)
    expect_accepted(host, "alice", cas["trusted"])


@pytest.mark.parametrize("source_address,ok", [("10.0.0.0/8,2001:db8::/32,::1", True), ("127.0.0.1,::/127", True),
                                               ("2001:db8::/32,127.0.0.1", False)])
def test_source_address_over_ipv6(host, cas, tmp_path, source_address, ok):
    key = certify(tmp_path, cas["trusted"], "-n", "alice", "-O", f"source-address={source_address}")
    if ok:
        login(host, key, "alice:1", tmp_path, address="::1")
        expect_accepted(host, "alice:1", cas["trusted"], peer=r"\[::1\]")
        return
    refused(host, key, "alice:1", tmp_path, address="::1")
    host.daemon.wait_log("refused: its source-address does not allow ::1")


def test_authority_key_is_no_login_key(host, cas, tmp_path):
    """A cert-authority line vouches for certificates: its key offered bare logs nobody in."""
    host.authorize("alice", f"cert-authority {public(cas['line'])}")
    refused(host, cas["line"], "alice", tmp_path)
    assert not host.records_about("Accepted publickey")


def test_a_signed_request_with_a_refused_certificate_is_a_failed_attempt(host, cas, tmp_path):
    """paramiko signs at once: the failure record names the certificate's type and its key's fingerprint,
    the form the fail2ban filter counts."""
    key_path = certify(tmp_path, cas["stranger"], "-n", "alice")
    key = paramiko.Ed25519Key.from_private_key_file(str(key_path))
    key.load_certificate(f"{key_path}-cert.pub")
    t = logins.transport(host.daemon.port)
    peer = logins.peer_of(t)
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("alice", key)
    finally:
        t.close()
    want = f"Failed publickey for user alice {peer} ssh-ed25519-cert-v01@openssh.com {fingerprint(key_path)}"
    assert wait_until(lambda: [r for r in host.records_about(want) if r[1] == want], message=want)


def test_asyncssh_presents_a_certificate(host, cas, tmp_path):
    host.su.set(INTERACTIVE_SHELL)
    key = certify(tmp_path, cas["trusted"], "-n", "alice")

    asyncssh_reaches_the_prompt(host, [(str(key), f"{key}-cert.pub")])
    expect_accepted(host, "alice", cas["trusted"])
