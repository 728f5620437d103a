"""Accounts and groups that exist only in a directory: slapd with a throw-away database, nslcd serving
it, and the daemon's mount namespace showing an nsswitch.conf that asks ldap, nslcd's socket and the
directory's homes at /home. The host's own password and group databases never learn these names. Every
lookup the daemon makes goes through NSS as a site's would: the password check (pam_ldap), the home
made at the first login (pam_mkhomedir), the login shell (the real su), a port's access lists and
read-only groups (orxd and orxportd), and the authorized_keys of a key login."""

import contextlib
import os
import re
import subprocess

import paramiko
import pytest

from conftest import NSRUN, Daemon, wait_until
from support import logins, records
from support.identity import (DIRECTORY_ACCOUNTS, answers, kbdint_answers, namespace_env, pam_probe,
                              service_dir)
from support.channels import read_until as channel_read_until
from support.console import Client, Orxcu, lua, port_config
from support.orxcu import ORXCU, SerialPair, drain, read_exactly
from support.port_service import PortService
from test_keys import fingerprint, keygen
from test_port_service import MARKER, port_table

PASSWORDS = {name: password for name, (_, _, password) in DIRECTORY_ACCOUNTS.items()}
NEW_AUTHTOK_REQD = 12
# The module-scoped server fixtures.
pytest_plugins = ["support.identity"]


def names(*items):
    return "{ " + ", ".join(lua(i) for i in items) + " }"


PORTS = {
    "a1": {"groups": names("ldap-ops")},       # ldapann by her primary group
    "a2": {"groups": names("ldap-readers")},   # ldapben as a supplementary member
    "a3": {"users": names("ldapcat")},
}
PORT_CASES = [
    ("ldapann", 1, True), ("ldapben", 1, False),
    ("ldapben", 2, True), ("ldapann", 2, False), ("ldapcat", 2, False),
    ("ldapcat", 3, True), ("ldapben", 3, False),
]


@pytest.fixture(scope="module")
def host(tmp_path_factory, directory):
    tmp = tmp_path_factory.mktemp("directory-host")
    orxcu = Orxcu(tmp)
    d = Daemon(tmp, pam_text=directory.stack(), config_text=port_config(PORTS),
               binds={"/bin/orxcu": str(orxcu.script), **directory.binds})
    # The real su runs the login shell, through pam_wrapper as the daemon does: its own service files.
    for service in ("su", "su-l"):
        (d.pam_dir / service).write_text(directory.su_stack())
    d.start()
    yield d
    d.stop()


# --- the directory on its own -------------------------------------------------------------------------

def test_the_accounts_and_groups_are_in_the_namespace_only(directory):
    inside = directory.run("sh", "-c", "getent passwd ldapann; getent group ldap-readers; id -Gn ldapben")
    assert inside.stdout.splitlines() == ["ldapann:*:48001:48101:ldapann:/home/ldapann:/bin/sh",
                                          "ldap-readers:*:48103:ldapben,ldaphal", "ldap-staff ldap-readers"], inside
    host = subprocess.run(["getent", "passwd", "ldapann", "ldapben"], capture_output=True, timeout=30)
    assert (host.returncode, host.stdout) == (2, b"")


def test_pam_ldap_checks_the_password_with_a_bind(directory, tmp_path):
    service = service_dir(tmp_path / "pam.d", directory.stack())
    good, bad = pam_probe(service, answers("ldapann", PASSWORDS["ldapann"], account=True), answers("ldapann", "wrong"),
                          binds=directory.binds, keep=(directory.dir,))
    assert (good["authenticate"], good["account"]) == (0, 0), good
    assert bad["authenticate"] == 7, bad
    assert 'BIND dn="uid=ldapann,ou=people,dc=orxd,dc=test" method=128' in directory.log()


def test_an_expired_password_is_changed_in_the_directory(directory, tmp_path):
    service = service_dir(tmp_path / "pam.d", directory.stack())
    expired, changed = pam_probe(service, answers("ldapdan", "dan-old-pw", "dan-new-pw", "dan-new-pw", account=True,
                                                  change=True),
                                 answers("ldapdan", "dan-new-pw", account=True), binds=directory.binds,
                                 keep=(directory.dir,))
    assert expired["messages"] == [["echo_on", "login:"], ["echo_off", "Password: "], ["error", "Need a new password"],
                                   ["echo_off", "New password: "], ["echo_off", "Retype new password: "]]
    assert (expired["authenticate"], expired["account"], expired["change"]) == (0, NEW_AUTHTOK_REQD, 0), expired
    assert (changed["authenticate"], changed["account"]) == (0, 0), changed


# --- through the daemon ---------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
def test_a_directory_account_logs_in_by_password(host, method):
    t = logins.transport(host.port)
    peer = logins.peer_of(t)
    login = t.auth_password if method == "password" else lambda u, p: t.auth_interactive(u, kbdint_answers(p))
    with pytest.raises(paramiko.AuthenticationException):
        login("ldapben", "wrong")
    assert login("ldapben", PASSWORDS["ldapben"]) == []
    t.close()
    got = records.wait_records(host, peer, f"Disconnected from user ldapben {peer}")
    assert [text for _, text in got] == [f"PAM error Authentication failure for user ldapben {peer}",
                                         f"Accepted {method}/pam for user ldapben {peer}",
                                         f"Disconnected from user ldapben {peer}"]


def expired_password_by_the_password_method(host):
    """ldapfay's expired password over the "password" method, refused; the connection's records."""
    t = logins.transport(host.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("ldapfay", PASSWORDS["ldapfay"])
    t.close()
    return records.wait_records(host, peer, f"Disconnected from invalid user ldapfay {peer}")


def test_the_password_method_refuses_an_expired_password(host):
    got = expired_password_by_the_password_method(host)
    assert len(got) == 2 and got[0][1].startswith("PAM error "), got


def test_the_password_methods_record_says_to_change_it_with_keyboard_interactive(host):
    got = expired_password_by_the_password_method(host)
    assert "password expired; change it with keyboard-interactive" in got[0][1], got


def test_keyboard_interactive_changes_an_expired_password_then_logs_in(host):
    handler = kbdint_answers(PASSWORDS["ldapeve"], "eve-new-pw", "eve-new-pw")
    t = logins.transport(host.port)
    peer = logins.peer_of(t)
    try:
        t.auth_interactive("ldapeve", handler)
    except paramiko.AuthenticationException:
        pass
    t.close()
    assert [p for _, _, prompts in handler.rounds for p in prompts] == [
        ("Password: ", False), ("New password: ", False), ("Retype new password: ", False)]
    # nslcd's reason reaches the client with the next prompt.
    assert any("Need a new password" in instructions for _, instructions, _ in handler.rounds), handler.rounds
    got = records.wait_records(host, peer, f"Disconnected from user ldapeve {peer}")
    assert got[0][1] == f"Accepted keyboard-interactive/pam for user ldapeve {peer}"
    # The directory holds the new password: the next login needs no change.
    t = logins.transport(host.port)
    assert t.auth_password("ldapeve", "eve-new-pw") == []
    t.close()


def test_the_login_shell_starts_in_a_home_made_at_the_first_login(host, directory):
    home = directory.home("ldaphal")
    assert not home.exists()
    t = logins.transport(host.port)
    try:
        t.auth_password("ldaphal", PASSWORDS["ldaphal"])
        chan = t.open_session()
        chan.get_pty()
        chan.invoke_shell()
        chan.sendall(b"echo WHO=$(id -un):$(id -Gn | tr ' ' ,):$PWD:$HOME\n")
        seen = channel_read_until(chan, re.compile(rb"WHO=\w+:[^\r\n]*\r\n"))
    finally:
        t.close()
    # The real su, in the daemon's namespace, took the account, its groups and its home from the directory.
    assert re.search(rb"WHO=ldaphal:ldap-ops,ldap-readers:/home/ldaphal:/home/ldaphal\r\n", seen), seen
    # pam_mkhomedir made it from /etc/skel, owned by the directory's ids.
    info = home.stat()
    assert (info.st_uid, info.st_gid, info.st_mode & 0o777) == (48007, 48101, 0o755)
    assert (home / ".profile").exists()


@pytest.mark.parametrize("account, port, admitted", PORT_CASES)
def test_a_ports_lists_name_directory_users_and_groups(host, account, port, admitted):
    with Client(host, f"{account}:{port}", password=PASSWORDS[account]).shell() as client:
        if admitted:
            client.read_until(b"CONSOLE READY")
        else:
            assert client.read_to_end().endswith(f"Port a{port} is not open to user {account}\r\n".encode())


def test_a_key_login_reads_authorized_keys_in_the_directory_home(host, directory, tmp_path):
    key = keygen(tmp_path / "key", "ed25519")
    home = directory.make_home("ldapcat")
    authorized = home / ".ssh" / "authorized_keys"
    authorized.write_text((tmp_path / "key.pub").read_text())
    os.chown(authorized, 48003, 48102)
    authorized.chmod(0o600)
    t = logins.transport(host.port)
    peer = logins.peer_of(t)
    assert t.auth_publickey("ldapcat", paramiko.Ed25519Key.from_private_key_file(str(key))) == []
    t.close()
    fp = fingerprint(key)
    named = wait_until(lambda: [text for _, text in host.syslog.messages() if fp in text], message="the key's record")
    assert named == [f"Accepted publickey for user ldapcat {peer} ssh-ed25519 {fp}"]


def test_a_read_only_group_from_the_directory_is_honoured_by_the_port_service(tmp_path, directory):
    """orxportd decides who is read-only: it too looks the account's groups up in the directory."""
    with contextlib.ExitStack() as cleanup:
        line = SerialPair(tmp_path / "dev")
        cleanup.callback(line.close)
        line.open_peer()
        prefix = [str(NSRUN), *(f"{dst}={src}" for dst, src in directory.binds.items()), "--"]
        # orxd checks `groups` before it starts the console client; orxportd applies the read-only list.
        table = port_table(', groups = { "ldap-ops", "ldap-readers" }, ["readonly-groups"] = { "ldap-readers" }')
        service = PortService(tmp_path, table, line.dev_dir, prefix=prefix,
                              env=namespace_env((tmp_path, directory.dir)))
        cleanup.callback(service.stop)
        (tmp_path / "daemon").mkdir()
        d = Daemon(tmp_path / "daemon", pam_text=directory.stack(), config_text=table,
                   binds={"/bin/orxcu": str(ORXCU), **directory.binds},
                   env={"ORXCU_DEV_DIR": str(line.dev_dir), "ORXCU_SERVICE_DIR": str(service.run_dir)})
        cleanup.callback(d.stop)
        d.start()
        channels = {}
        for account in ("ldapann", "ldapben"):
            t = logins.transport(d.port)
            cleanup.callback(t.close)
            t.auth_password(f"{account}:1", PASSWORDS[account])
            chan = t.open_session()
            chan.get_pty()
            chan.invoke_shell()
            channel_read_until(chan, MARKER)
            channels[account] = chan
        for account, mode in (("ldapann", b"read-write"), ("ldapben", b"read-only")):
            attached = re.compile(rb"\] %s from 127\.0\.0\.1 port \d+ attached \(%s\)" % (account.encode(), mode))
            wait_until(lambda: attached.search(service.log()), message=f"{account} attached {mode}")
        channels["ldapben"].sendall(b"reboot\r")
        channel_read_until(channels["ldapben"], b"read-only here")
        channels["ldapann"].sendall(b"ok")
        assert read_exactly(line.peer, 2) == b"ok"
        assert drain(line.peer) == b""
