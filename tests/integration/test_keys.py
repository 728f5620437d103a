"""Key logins with real clients (OpenSSH with an agent, paramiko, asyncssh, plink with a .ppk): the
accounts are real entries of a password database (a test file bound over /etc/passwd in the daemon's
mount namespace) with real homes, owners and modes."""

import asyncio
import base64
import hashlib
import os
import pathlib
import re
import signal
import subprocess
import warnings

import paramiko
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import PAM_MATRIX, TEST_PAM_MODULE, Daemon, wait_until
from support import logins, raw_ssh
from support.clients import TerminalSession
from support.console import Orxcu, port_config
from support.programs import INTERACTIVE_SHELL, PROMPT, LoginProgram, write_script
from support.records import log_records, settled

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

UIDS = {"alice": 4001, "bob": 4002}
PATIENCE = 60


def keygen(path, kind):
    bits = {"rsa": ["-b", "2048"], "ecdsa": ["-b", "256"]}.get(kind, [])
    subprocess.run(["ssh-keygen", "-q", "-t", kind, *bits, "-N", "", "-C", "", "-f", str(path)], check=True)
    return path


def fingerprint(path):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", f"{path}.pub"], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[1]


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    made = {kind: keygen(d / kind, kind) for kind in ("ed25519", "ecdsa", "rsa")}
    made["unrelated"] = [keygen(d / f"other{i}", "ed25519") for i in range(12)]
    subprocess.run(["puttygen", str(made["ed25519"]), "-O", "private", "-o", str(d / "ed25519.ppk")], check=True,
                   capture_output=True)
    made["ppk"] = d / "ed25519.ppk"
    return made


class KeyHost:
    """A daemon serving a host with accounts alice and bob (homes of their own) and console port 1."""

    def __init__(self, tmp, pam_text=None, env=None, binds=None):
        self.tmp = pathlib.Path(tmp)
        self.mark = 0
        self.homes = {}
        lines = [next(l for l in pathlib.Path("/etc/passwd").read_text().splitlines() if l.startswith("root:"))]
        for account, uid in UIDS.items():
            home = self.tmp / "homes" / account
            (home / ".ssh").mkdir(parents=True)
            for path, mode in ((home, 0o755), (home / ".ssh", 0o700)):
                os.chown(path, uid, uid)
                path.chmod(mode)
            self.homes[account] = home
            lines.append(f"{account}:x:{uid}:{uid}::{home}:/bin/sh")
        passwd = self.tmp / "passwd"
        passwd.write_text("\n".join(lines) + "\n")
        self.su = LoginProgram(self.tmp / "bin")
        self.orxcu = Orxcu(self.tmp)
        self.daemon = Daemon(self.tmp, path_prefix=str(self.su.dir), env={**self.su.env, **(env or {})},
                             pam_text=pam_text,
                             binds={"/bin/orxcu": str(self.orxcu.script), "/etc/passwd": str(passwd),
                                    **(binds or {})},
                             config_text=port_config({"a1": {}})).start()

    def authorize(self, account, *lines):
        path = self.homes[account] / ".ssh" / "authorized_keys"
        path.write_text("".join(line + "\n" for line in lines))
        os.chown(path, UIDS[account], UIDS[account])
        path.chmod(0o600)

    def records_about(self, text):
        return [r for r in self.daemon.syslog.messages()[self.mark:] if text in r[1]]


def public(path):
    return pathlib.Path(f"{path}.pub").read_text().strip()


@pytest.fixture(scope="module")
def daemon_host(tmp_path_factory):
    h = KeyHost(tmp_path_factory.mktemp("keyhost"))
    yield h
    h.daemon.stop()


@pytest.fixture
def host(daemon_host):
    """The shared daemon, with the records of earlier tests set aside (once they have all come)."""
    settled(daemon_host.daemon)
    daemon_host.mark = len(daemon_host.daemon.syslog.messages())
    return daemon_host


class Agent:
    def __init__(self, directory, identities, confirm=False):
        """With `confirm`, every signature waits for a confirmation that never comes (ssh-add -c, and an
        askpass program that sleeps)."""
        self.sock = directory / "agent.sock"
        env = dict(os.environ)
        add = ["ssh-add", "-q"]
        if confirm:
            env.update({"SSH_ASKPASS": str(write_script(directory / "askpass", "#!/bin/sh\nexec sleep 60\n")),
                        "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"})
            add.append("-c")
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", str(self.sock)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True, env=env)
        wait_until(self.sock.exists, message="ssh-agent's socket")
        for key in identities:
            subprocess.run(add + [str(key)], env={**os.environ, "SSH_AUTH_SOCK": str(self.sock)},
                           check=True, capture_output=True)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


@pytest.fixture
def agent(tmp_path):
    made = []

    def start(identities, confirm=False):
        directory = tmp_path / f"agent{len(made)}"
        directory.mkdir()
        made.append(Agent(directory, identities, confirm))
        return made[-1]

    yield start
    for a in made:
        a.close()


def openssh(host, directory, user, agent, methods="publickey", password=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_"))}
    env.update({"HOME": str(directory), "TERM": "xterm", "SSH_AUTH_SOCK": str(agent.sock)})
    if password is not None:
        askpass = write_script(directory / "askpass", f"#!/bin/sh\necho '{password}'\n")
        env.update({"SSH_ASKPASS": str(askpass), "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"})
    argv = ["/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", f"PreferredAuthentications={methods}", "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR",
            "-p", str(host.daemon.port), "-tt", f"{user}@127.0.0.1"]
    return TerminalSession(argv, env, (80, 24))


def expect_accepted(host, key, user, kind):
    """The one record naming the key since the test began: the login's Accepted record."""
    fp = fingerprint(key)
    (pri, text), = wait_until(lambda: [r for r in host.daemon.syslog.messages()[host.mark:] if fp in r[1]],
                              message=f"a record naming {fp}")
    assert pri == 38
    want = rf"Accepted publickey for user {re.escape(user)} 127\.0\.0\.1:\d+ {kind} {re.escape(fingerprint(key))}"
    assert re.fullmatch(want, text), text


def reach(session, user, host):
    if ":" in user:
        session.read_until(b"CONSOLE READY")
        assert host.orxcu.take_argv()
    else:
        session.read_until(PROMPT)


KEY_TYPES = {"ed25519": "ssh-ed25519", "ecdsa": "ecdsa-sha2-nistp256", "rsa": "ssh-rsa"}


@pytest.mark.parametrize("kind,user", [("ed25519", "alice"), ("ecdsa", "alice:1"), ("rsa", "alice")])
def test_openssh_agent_login(host, keys, agent, tmp_path, kind, user):
    host.su.set(INTERACTIVE_SHELL)
    host.authorize("alice", public(keys["ed25519"] if kind != "ed25519" else keys["ecdsa"]), public(keys[kind]))
    session = openssh(host, tmp_path, user, agent([keys[kind]]))
    try:
        reach(session, user, host)
    finally:
        session.close()
    expect_accepted(host, keys[kind], user, KEY_TYPES[kind])


def paramiko_login(host, user, key, address="127.0.0.1"):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect(address, host.daemon.port, username=user, pkey=key, allow_agent=False, look_for_keys=False,
                   timeout=PATIENCE)
    return client


@pytest.mark.parametrize("kind,user", [("ed25519", "alice:1"), ("rsa", "alice")])
def test_paramiko_login(host, keys, kind, user):
    host.su.set(INTERACTIVE_SHELL)
    host.authorize("alice", public(keys[kind]))
    key = paramiko.PKey.from_path(keys[kind]) if hasattr(paramiko.PKey, "from_path") else (
        paramiko.Ed25519Key if kind == "ed25519" else paramiko.RSAKey).from_private_key_file(str(keys[kind]))
    client = paramiko_login(host, user, key)
    try:
        chan = client.get_transport().open_session(timeout=PATIENCE)
        chan.get_pty()
        chan.invoke_shell()
        chan.settimeout(PATIENCE)
        seen = b""
        want = b"CONSOLE READY" if ":" in user else PROMPT
        while want not in seen:
            chunk = chan.recv(4096)
            assert chunk, seen
            seen += chunk
    finally:
        client.close()
    expect_accepted(host, keys[kind], user, KEY_TYPES[kind])


def asyncssh_reaches_the_prompt(host, client_keys):
    """asyncssh logs in as alice with `client_keys` (in its own form) and reads up to the shell's prompt."""
    async def run():
        async with asyncssh.connect("127.0.0.1", host.daemon.port, username="alice", known_hosts=None,
                                    client_keys=client_keys, agent_path=None, password=None) as conn:
            proc = await conn.create_process(term_type="xterm", encoding=None)
            seen = b""
            while PROMPT not in seen:
                chunk = await proc.stdout.read(4096)
                assert chunk, seen
                seen += chunk
            proc.close()

    asyncio.run(asyncio.wait_for(run(), PATIENCE))


def test_asyncssh_login(host, keys):
    host.su.set(INTERACTIVE_SHELL)
    host.authorize("alice", public(keys["ecdsa"]))

    asyncssh_reaches_the_prompt(host, [str(keys["ecdsa"])])
    expect_accepted(host, keys["ecdsa"], "alice", "ecdsa-sha2-nistp256")


def test_plink_login_with_a_ppk(host, keys, tmp_path):
    host.su.set(INTERACTIVE_SHELL)
    host.authorize("alice", public(keys["ed25519"]))
    scan = subprocess.run(["ssh-keyscan", "-p", str(host.daemon.port), "-t", "ed25519", "127.0.0.1"],
                          capture_output=True, check=True, timeout=PATIENCE)
    host_key = subprocess.run(["ssh-keygen", "-lf", "-"], input=scan.stdout, capture_output=True,
                              check=True).stdout.split()[1].decode()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_"))}
    env.update({"HOME": str(tmp_path), "TERM": "xterm"})
    argv = ["/usr/bin/plink", "-ssh", "-batch", "-noagent", "-P", str(host.daemon.port), "-l", "alice",
            "-i", str(keys["ppk"]), "-hostkey", host_key, "-t", "127.0.0.1"]
    session = TerminalSession(argv, env, (80, 24))
    try:
        session.read_until(PROMPT)
    finally:
        session.close()
    expect_accepted(host, keys["ed25519"], "alice", "ssh-ed25519")


def test_agent_with_many_keys(host, keys, agent, tmp_path):
    """Eight unrelated keys before the right one: the queries cost no attempt. Then an agent with only
    unrelated keys (more than the ten offers a connection may make) falls back to the password."""
    host.su.set(INTERACTIVE_SHELL)
    host.authorize("bob", public(keys["ed25519"]))
    session = openssh(host, tmp_path, "bob", agent(keys["unrelated"][:8] + [keys["ed25519"]]))
    try:
        session.read_until(PROMPT)
    finally:
        session.close()
    assert "Too many authentication failures" not in session.screen.decode(errors="replace")
    expect_accepted(host, keys["ed25519"], "bob", "ssh-ed25519")

    session = openssh(host, tmp_path, "bob", agent(keys["unrelated"]), methods="publickey,password",
                      password=host.daemon.users["bob"])
    try:
        session.read_until(PROMPT)
    finally:
        session.close()
    wait_until(lambda: host.records_about("Accepted password/pam for user bob"), message="the password login")
    assert not host.records_about("Failed publickey"), host.daemon.syslog.messages()


def refused_by_paramiko(host, user, key_path, source=None):
    t = logins.transport(host.daemon.port, source)
    peer = logins.peer_of(t)
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey(user, paramiko.Ed25519Key.from_private_key_file(str(key_path)))
    finally:
        t.close()
    return peer


@pytest.mark.parametrize("pattern,ok,address", [
    ('127.0.0.1', True, "127.0.0.1"), ('127.0.0.0/8,!127.0.0.2', True, "127.0.0.1"),
    ('10.0.0.0/8', False, "127.0.0.1"), ('*,!127.0.0.1', False, "127.0.0.1"),
    ('2001:db8::/32,::1/128', True, "::1"), ('127.0.0.0/8,::/0,!::1', False, "::1"), ('::1', True, "::1"),
])
def test_from_option(host, keys, pattern, ok, address):
    host.authorize("alice", f'from="{pattern}" {public(keys["ed25519"])}')
    if ok:
        paramiko_login(host, "alice", paramiko.Ed25519Key.from_private_key_file(str(keys["ed25519"])),
                       address).close()
        return
    peer = refused_by_paramiko(host, "alice", keys["ed25519"], address)
    host.daemon.wait_log(f"authorized_keys: the key on line 1 is not accepted from {address} (from=)")
    assert wait_until(lambda: host.records_about(f"Failed publickey for user alice {peer} ssh-ed25519 "))


@pytest.mark.parametrize("line,note", [
    ('command="/bin/true" {key}', "authorized_keys: line 1 skipped: option command= is not supported"),
    ("no-pty {key}", "authorized_keys: the key on line 1 has no-pty: it cannot open a session here"),
])
def test_key_line_refused(host, keys, line, note):
    host.authorize("alice", line.format(key=public(keys["ed25519"])))
    refused_by_paramiko(host, "alice", keys["ed25519"])
    host.daemon.wait_log(note)


def test_group_writable_ssh_directory(host, keys):
    host.authorize("alice", public(keys["ed25519"]))
    ssh_dir = host.homes["alice"] / ".ssh"
    ssh_dir.chmod(0o770)
    try:
        refused_by_paramiko(host, "alice", keys["ed25519"])
    finally:
        ssh_dir.chmod(0o700)
    note = f"authorized_keys: Authentication refused: bad ownership or modes for directory {ssh_dir}"
    host.daemon.wait_log(note)
    # Logged once for the connection's attempt, and never told to the client.
    assert host.daemon.log().count(note) == 1


def test_failed_key_attempts_count_as_passwords_do(host, keys):
    host.authorize("alice", public(keys["ed25519"]))
    t = logins.transport(host.daemon.port)
    peer = logins.peer_of(t)
    wrong = paramiko.Ed25519Key.from_private_key_file(str(keys["unrelated"][0]))
    attempts = 0
    while t.is_active() and attempts < 20:
        attempts += 1
        try:
            t.auth_publickey("alice", wrong)
        except (paramiko.AuthenticationException, paramiko.SSHException, EOFError, ConnectionResetError):
            pass
    t.close()
    assert attempts in (10, 11)
    fp = fingerprint(keys["unrelated"][0])
    failed = (35, f"Failed publickey for user alice {peer} ssh-ed25519 {fp}")
    last = (38, f"Disconnected from invalid user alice {peer}")
    records = wait_until(lambda: (r := [m for m in host.daemon.syslog.messages() if f" {peer}" in m[1]]) and
                         r[-1] == last and r, message="the disconnect record")
    assert records == [failed] * 10 + [last]


def test_account_refused_by_pam(tmp_path, keys):
    """The account step refuses (an expired account): the key is right, and the login is refused with the
    record of today's account failures; pam_authenticate never runs."""
    record = tmp_path / "pam.record"
    passdb = tmp_path / "passdb"
    passdb.write_text("alice:secret:tamber-like-sshd\n")
    pam = "\n".join([f"auth required {PAM_MATRIX} passdb={passdb}",
                     f"account required {TEST_PAM_MODULE} record={record} fail=account code=13",
                     f"session required {TEST_PAM_MODULE} record={record}"]) + "\n"
    h = KeyHost(tmp_path, pam_text=pam)
    try:
        h.authorize("alice", public(keys["ed25519"]))
        peer = refused_by_paramiko(h, "alice", keys["ed25519"])
        records = wait_until(lambda: (r := [m for m in h.daemon.syslog.messages() if f" {peer}" in m[1]]) and
                             r[-1][1].startswith("Disconnected") and r, message="the disconnect record")
        assert records == [(35, f"PAM error User account has expired for user alice {peer}"),
                           (38, f"Disconnected from invalid user alice {peer}")]
        steps = record.read_text().split("\n")
        assert not any(s.startswith("authenticate") for s in steps), steps
        assert any(s.startswith("acct_mgmt") for s in steps), steps
    finally:
        h.daemon.stop()


def test_password_still_works_beside_keys(host):
    t = logins.transport(host.daemon.port)
    try:
        with pytest.raises(paramiko.BadAuthenticationType) as refused:
            t.auth_none("alice")
        assert refused.value.allowed_types == ["publickey", "keyboard-interactive", "password"]
        # The signatures the daemon takes, as clients learn them: no SHA-1 "ssh-rsa", no security keys, and
        # (the engine lists what it accepts) the certificate ones too.
        assert t.server_extensions["server-sig-algs"].decode().split(",") == [
            "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
            "rsa-sha2-256", "ssh-ed25519-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
            "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
            "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com"]
        t.auth_password("alice", host.daemon.users["alice"])
        assert t.is_authenticated()
    finally:
        t.close()


class WrongSigner(paramiko.Ed25519Key):
    """Offers one key's public half and signs with another: a signature that does not verify."""

    def __init__(self, shown, signer):  # noqa: super().__init__ would want a key file
        self.shown, self.signer = shown, signer
        self.public_blob = None

    def asbytes(self):
        return self.shown.asbytes()

    def get_name(self):
        return self.shown.get_name()

    def can_sign(self):
        return True

    def sign_ssh_data(self, data, algorithm=None):
        return self.signer.sign_ssh_data(data, algorithm)


def test_bad_signature_is_answered_and_counts(host, keys):
    """A signature that does not verify is refused at once (no wait for the grace time) and counts as a
    failed attempt; the connection goes on."""
    host.authorize("alice", public(keys["ed25519"]))
    liar = WrongSigner(paramiko.Ed25519Key.from_private_key_file(str(keys["ed25519"])),
                       paramiko.Ed25519Key.from_private_key_file(str(keys["unrelated"][0])))
    t = logins.transport(host.daemon.port)
    t.auth_timeout = PATIENCE
    peer = logins.peer_of(t)
    try:
        with pytest.raises(paramiko.BadAuthenticationType):
            t.auth_none("alice")
        for _ in range(2):
            with pytest.raises(paramiko.AuthenticationException):
                t.auth_publickey("alice", liar)
        # The connection goes on: the right password still logs in.
        t.auth_password("alice", host.daemon.users["alice"])
        assert t.is_authenticated()
    finally:
        t.close()
    failed = [m for m in host.daemon.syslog.messages() if m[1].startswith(f"Failed publickey for user alice {peer} ")]
    # The engine drops such a request before the daemon sees its key: the record cannot name it.
    assert failed == [(35, f"Failed publickey for user alice {peer} (bad signature)")] * 2


def test_rsa_sha1_signature_is_refused(host, keys):
    """An RSA key signing with SHA-1 ("ssh-rsa") is refused; the same key with SHA-2 logs in (above).
    The daemon does not list ssh-rsa among the signatures it takes, so OpenSSH does not even try; a
    client that ignores that list is refused like one with a bad signature."""
    host.authorize("alice", public(keys["rsa"]))
    t = paramiko.Transport(("127.0.0.1", host.daemon.port),
                           disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
    t.start_client(timeout=PATIENCE)
    t.auth_timeout = PATIENCE
    peer = logins.peer_of(t)
    try:
        with pytest.raises(paramiko.BadAuthenticationType):
            t.auth_none("alice")
        t.server_extensions.pop("server-sig-algs", None)  # as a client that never read it
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("alice", paramiko.RSAKey.from_private_key_file(str(keys["rsa"])))
    finally:
        t.close()
    wait_until(lambda: host.records_about(f"Failed publickey for user alice {peer} (bad signature)"),
               message="the failure record")
    assert not host.records_about("Accepted publickey")


class SoftwareSecurityKey:
    """An sk-ssh-ed25519@openssh.com key whose authenticator is the test itself: it signs with whatever
    flags it is told, with or without the user-presence flag (0x01) that a touch sets."""

    ALGORITHM = "sk-ssh-ed25519@openssh.com"
    APPLICATION = b"ssh:"

    def __init__(self):
        self.private = Ed25519PrivateKey.generate()
        raw = self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.blob = b"".join(raw_ssh.string_field(f) for f in (self.ALGORITHM, raw, self.APPLICATION))

    def line(self):
        return f"{self.ALGORITHM} {base64.b64encode(self.blob).decode()} software-authenticator"

    def signer(self, flags, counter=7):
        def sign(data):
            tail = bytes([flags]) + counter.to_bytes(4, "big")
            signed = hashlib.sha256(self.APPLICATION).digest() + tail + hashlib.sha256(data).digest()
            return raw_ssh.string_field(self.ALGORITHM) + raw_ssh.string_field(self.private.sign(signed)) + tail
        return sign


def after_none(t):
    """Raw authentication requests on `t`, once the service is granted and a "none" request for alice
    has been refused."""
    r = raw_ssh.RawAuth(t)
    r.accept_service()
    r.send(r._request("alice", "none"))
    assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
    return r


# flags of the signature; None: a query, unsigned, as OpenSSH sends before it asks for a touch
SECURITY_KEY_REQUESTS = [None, 0x01, 0x00]


@pytest.mark.parametrize("flags", SECURITY_KEY_REQUESTS, ids=["query", "touched", "not-touched"])
def test_security_keys_are_refused(host, flags):
    """The engine never shows the daemon a signature's flags, so whether a security key was touched
    cannot be checked: such keys are refused, though listed in authorized_keys, queried or signed,
    touched or not (a signature made without a touch would otherwise log in). The same connection then
    logs in with the password."""
    key = SoftwareSecurityKey()
    host.authorize("alice", key.line())
    t = logins.transport(host.daemon.port)
    peer = logins.peer_of(t)
    r = after_none(t)
    try:
        r.publickey("alice", key.ALGORITHM, key.blob, None if flags is None else key.signer(flags))
        assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
        r.password("alice", host.daemon.users["alice"])
        assert r.reply()[0] == raw_ssh.MSG_USERAUTH_SUCCESS
    finally:
        t.close()
    wait_until(lambda: host.records_about(f"Accepted password/pam for user alice {peer}"), message="the login record")
    failed = host.records_about(f"Failed publickey for user alice {peer}")
    assert len(failed) == (0 if flags is None else 1), failed
    assert not host.records_about("Accepted publickey")


UNREADABLE_KEYS = {
    "ed25519-cut-short": raw_ssh.string_field("ssh-ed25519") + raw_ssh.string_field(b"short"),
    "unknown-type": raw_ssh.string_field("ssh-nothing") + raw_ssh.string_field(b"\x01" * 32),
}


@pytest.mark.parametrize("blob", UNREADABLE_KEYS.values(), ids=UNREADABLE_KEYS.keys())
@pytest.mark.parametrize("sent_at_once", [False, True], ids=["alone", "with-the-password"])
def test_a_key_the_engine_cannot_read_is_refused(host, blob, sent_at_once):
    """A "publickey" request whose key the engine cannot read is answered with a failure in its turn,
    rather than left unanswered until the grace time: alone, or sent with the password right behind it,
    whose success then comes second. (A client's first request is "none" here: had the engine dropped
    the very first, the daemon would have no request to answer it with, and closes the connection.)"""
    t = logins.transport(host.daemon.port)
    peer = logins.peer_of(t)
    r = after_none(t)
    try:
        r.publickey("alice", "ssh-ed25519", blob)
        if not sent_at_once:
            assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
        r.password("alice", host.daemon.users["alice"])
        if sent_at_once:
            assert r.reply()[0] == raw_ssh.MSG_USERAUTH_FAILURE
        assert r.reply()[0] == raw_ssh.MSG_USERAUTH_SUCCESS
    finally:
        t.close()
    assert f"A publickey request of user alice from {peer} refused: its key could not be read" in \
        [m for _, _, m in log_records(host.daemon)]
    assert not host.records_about(f"Failed publickey for user alice {peer}")


def test_ten_key_offers_then_publickey_is_no_longer_offered(host, keys, agent, tmp_path):
    host.authorize("bob", public(keys["ed25519"]))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_"))}
    env.update({"HOME": str(tmp_path), "SSH_AUTH_SOCK": str(agent(keys["unrelated"]).sock)})
    result = subprocess.run(
        ["ssh", "-v", "-F", "/dev/null", "-p", str(host.daemon.port), "-o", "BatchMode=yes",
         "-o", "PreferredAuthentications=publickey", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "bob@127.0.0.1"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PATIENCE, env=env)
    assert result.returncode == 255
    offered = re.findall(r"Offering public key", result.stderr)
    assert len(offered) == 10, result.stderr
    methods = re.findall(r"Authentications that can continue: (\S+)", result.stderr)
    assert methods[-1] == "keyboard-interactive,password", methods
    # Queries only: not one failed attempt, and so no record.
    assert not host.records_about("Failed publickey"), host.daemon.syslog.messages()


def test_short_rsa_key_is_refused(host, tmp_path):
    short = tmp_path / "rsa1024"
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-C", "", "-f", str(short)], check=True)
    host.authorize("alice", public(short))
    t = logins.transport(host.daemon.port)
    peer = logins.peer_of(t)
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("alice", paramiko.RSAKey.from_private_key_file(str(short)))
    finally:
        t.close()
    host.daemon.wait_log("refused: RSA key of 1024 bits is too short")
    wait_until(lambda: host.records_about(f"Failed publickey for user alice {peer} ssh-rsa {fingerprint(short)}"),
               message="the failure record")
    assert not host.records_about("Accepted publickey")


def test_grace_time_ends_a_key_login_that_never_signs(tmp_path, keys, agent):
    """The key is accepted (the query is answered) but the agent never signs: the grace time ends the
    connection as it ends a password prompt, and the query left no failure behind."""
    h = KeyHost(tmp_path / "host", env={"ORXD_TEST_LOGIN_GRACE_SECONDS": "2"})
    try:
        h.authorize("alice", public(keys["ed25519"]))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "PAM_WRAPPER", "SSH_"))}
        env.update({"HOME": str(tmp_path), "SSH_AUTH_SOCK": str(agent([keys["ed25519"]], confirm=True).sock)})
        # The client waits on its agent and would go on waiting: it is ended once the daemon has given up.
        client = subprocess.Popen(
            ["ssh", "-F", "/dev/null", "-p", str(h.daemon.port), "-o", "PreferredAuthentications=publickey",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "alice@127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
            start_new_session=True)
        try:
            h.daemon.wait_log("Timeout before authentication for 127.0.0.1:")
        finally:
            client.kill()
            client.wait()
        peer = re.search(r"Timeout before authentication for (\S+)", h.daemon.log()).group(1)
        h.daemon.syslog.wait_for(f"Disconnected from {peer}")
        assert [t for _, t in h.daemon.syslog.messages() if peer in t] == [f"Disconnected from {peer}"]
    finally:
        h.daemon.stop()
