"""The fail2ban filter and jail that the package ships, against the records of a real daemon: the log
made by real clients reaches a real journald and, forwarded from it, a real rsyslogd writing auth.log;
fail2ban-regex must find exactly the failed logins and their addresses in both, and a fail2ban server
with the nftables action bans an address and leaves the others alone. Every kind of record, as the
daemon's formatter writes it, goes through the filter too."""

import ast
import collections
import socket
import subprocess

import paramiko
import pytest

from conftest import BUILD, wait_until
from support import audit_tools, logins
from support.clients import openssh

# Names that try to end the record early, start a line of their own or put another address at the end.
DECEPTIVE_NAMES = [
    "evil 127.0.0.9:22",
    "evil\n127.0.0.9:22",
    "x\nDec 14 10:00:00 host orxd[1]: PAM error Authentication failure for user y 127.0.0.9:22",
    "\x1b[2K\r127.0.0.9:22",
]


def fail(t, method, user, password):
    with pytest.raises(paramiko.AuthenticationException):
        logins.authenticate(t, method, user, password)


def make_records(d, tmp_path):
    """Logs in as clients do, from a different loopback address for each kind of client; returns the
    failed attempts by address and the number of connections made."""
    failures = collections.Counter()
    # A guesser that tries several passwords on one connection, by both methods.
    t = logins.transport(d.port, "127.0.0.2")
    fail(t, "password", "admin", "guess1")
    fail(t, "keyboard-interactive", "admin", "guess2")
    fail(t, "password", "admin:5", "guess3")
    t.close()
    failures["127.0.0.2"] += 3
    # The OpenSSH client with a wrong password.
    result = openssh(d.port, "alice", "wrong", "password", tmp_path, extra=["-o", "BindAddress=127.0.0.3"])
    assert result.returncode == 255, result.stderr
    failures["127.0.0.3"] += 1
    # An account that does not exist.
    assert not logins.login_from(d, "127.0.0.4", "password", "nobody-here", "x")[0]
    failures["127.0.0.4"] += 1
    for name in DECEPTIVE_NAMES:
        assert not logins.login_from(d, "127.0.0.5", "password", name, "x")[0]
        failures["127.0.0.5"] += 1
    # Successful logins, and a failure then a success on one connection.
    assert logins.login_from(d, "127.0.0.6", "password", "alice", "secret")[0]
    assert logins.login_from(d, "127.0.0.6", "keyboard-interactive", "admin:5", "admin-pw")[0]
    t = logins.transport(d.port, "127.0.0.7")
    fail(t, "password", "bob", "nope")
    assert t.auth_password("bob", "bob-pw") == []
    t.close()
    failures["127.0.0.7"] += 1
    # A connection that leaves before logging in.
    socket.create_connection(("127.0.0.1", d.port), timeout=20, source_address=("127.0.0.8", 0)).close()
    return failures, 1 + 1 + 1 + len(DECEPTIVE_NAMES) + 2 + 1 + 1


# The forms the daemon does not make on this host's IPv4 listener, and the records that must never count,
# as auth.log (both of rsyslog's formats) and fail2ban's journal reader show them.
RECORD_FORMS = [
    ("PAM error Authentication failure for user admin [2001:db8::7]:4133", "2001:db8::7"),
    ("PAM error Authentication failure for user admin [::1]:4133", "::1"),
    ("PAM error Authentication failure for user admin [::ffff:192.0.2.9]:4133", "192.0.2.9"),
    ("PAM error Authentication failure for user admin 10.0.0.1:22 [2001:db8::8]:4133", "2001:db8::8"),
    ("PAM error Permission denied for user admin:5 192.0.2.7:4133", "192.0.2.7"),
    ("PAM error <26> for user admin 192.0.2.6:4133", "192.0.2.6"),
    ("Failed publickey for user admin 192.0.2.5:4133 ssh-ed25519 SHA256:Ab+/c9", "192.0.2.5"),
    ("Failed publickey for user admin [2001:db8::5]:4133 (bad signature)", "2001:db8::5"),
    ("Failed publickey for user a 10.0.0.1:22 ssh-rsa SHA256:x 192.0.2.4:4133 sk-ssh-ed25519@openssh.com SHA256:y",
     "192.0.2.4"),
    ("Accepted password/pam for user admin [2001:db8::7]:4133", None),
    ("Accepted publickey for user admin 192.0.2.7:4133 ssh-ed25519 SHA256:Ab+/c9", None),
    ("Accepted keyboard-interactive/pam for user admin 192.0.2.7:4133", None),
    ("Disconnected from [2001:db8::7]:4133", None),
    ("Disconnected from 192.0.2.7:4133", None),
    ("Disconnected from invalid user admin 192.0.2.7:4133", None),
    ("pam_unix(tamber-like-sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
     "rhost=192.0.2.7  user=admin", None),
]
LINE_PREFIXES = ["2026-12-14T22:50:02.123456+00:00 host orxd[100]: ", "Dec 14 22:50:02 host orxd[100]: ",
                 "host orxd[100]: "]


@pytest.mark.parametrize("prefix", LINE_PREFIXES, ids=["rfc3339", "traditional", "journal"])
def test_filter_takes_the_address_of_every_failure_form_and_nothing_else(tmp_path, prefix):
    log = tmp_path / "auth.log"
    log.write_text("".join(prefix + text + "\n" for text, _ in RECORD_FORMS))
    conf = audit_tools.fail2ban_config(tmp_path / "fail2ban", "")
    # The journal reader's lines carry no date: fail2ban-regex then takes them all as now.
    assert audit_tools.fail2ban_regex(conf, log) == [address for _, address in RECORD_FORMS if address]


# Every kind of audit record as the daemon's own formatter writes it (tests/helpers/audit_record.cpp prints
# one), its exact text, and what the shipped filter takes from it: the address and the user of each failed
# attempt, nothing from a login, a disconnect or a timeout.
AUDIT_RECORD = BUILD / "tests" / "helpers" / "audit_record"
DECEIVER = "x\nDec 14 10:00:00 host orxd[1]: PAM error Authentication failure for user y 127.0.0.9:22"
AUDIT_RECORDS = [
    (["pam-error", "Authentication failure", "admin:5", "192.0.2.7:4133"],
     "PAM error Authentication failure for user admin:5 192.0.2.7:4133", ("192.0.2.7", "admin:5")),
    (["pam-error", "User not known to the underlying authentication module", "nobody", "[2001:db8::7]:4133"],
     "PAM error User not known to the underlying authentication module for user nobody [2001:db8::7]:4133",
     ("2001:db8::7", "nobody")),
    (["pam-error", "<26>", "evil 127.0.0.9:22", "192.0.2.6:4133"],
     "PAM error <26> for user evil 127.0.0.9:22 192.0.2.6:4133", ("192.0.2.6", "evil 127.0.0.9:22")),
    (["pam-error", "Authentication failure", DECEIVER, "192.0.2.8:4133"],
     "PAM error Authentication failure for user " + DECEIVER.replace("\n", "\\n") + " 192.0.2.8:4133",
     ("192.0.2.8", DECEIVER.replace("\n", "\\n"))),
    (["pam-error", "Authentication failure", "a" * 300, "192.0.2.9:4133"],
     "PAM error Authentication failure for user " + "a" * 256 + "...[44 more bytes] 192.0.2.9:4133",
     ("192.0.2.9", "a" * 256 + "...[44 more bytes]")),
    (["failed-key", "admin", "192.0.2.5:4133", "ssh-ed25519", "SHA256:Ab+/c9"],
     "Failed publickey for user admin 192.0.2.5:4133 ssh-ed25519 SHA256:Ab+/c9", ("192.0.2.5", "admin")),
    (["failed-key", "admin", "[::1]:4133", "sk-ssh-ed25519@openssh.com", "SHA256:x"],
     "Failed publickey for user admin [::1]:4133 sk-ssh-ed25519@openssh.com SHA256:x", ("::1", "admin")),
    (["bad-signature", "admin", "[2001:db8::5]:4133"],
     "Failed publickey for user admin [2001:db8::5]:4133 (bad signature)", ("2001:db8::5", "admin")),
    (["bad-signature", "\x1b[2K\r127.0.0.9:22", "192.0.2.4:4133"],
     "Failed publickey for user \\u{1b}[2K\\r127.0.0.9:22 192.0.2.4:4133 (bad signature)",
     ("192.0.2.4", "\\u{1b}[2K\\r127.0.0.9:22")),
    # A key request that carries no key the daemon could read: the engine never passes one on, and the
    # filter, which expects the key's type and fingerprint after the address, does not count it.
    (["failed-keyless", "admin", "192.0.2.3:4133"], "Failed publickey for user admin 192.0.2.3:4133", None),
    (["accepted-password", "password", "admin", "192.0.2.7:4133"],
     "Accepted password/pam for user admin 192.0.2.7:4133", None),
    (["accepted-password", "keyboard-interactive", "admin:5", "[2001:db8::7]:4133"],
     "Accepted keyboard-interactive/pam for user admin:5 [2001:db8::7]:4133", None),
    (["accepted-key", "admin", "192.0.2.7:4133", "ssh-ed25519", "SHA256:Ab+/c9"],
     "Accepted publickey for user admin 192.0.2.7:4133 ssh-ed25519 SHA256:Ab+/c9", None),
    # The key id is the authority's text, and may look like anything: it follows the address.
    (["accepted-certificate", "admin:5", "[2001:db8::7]:4133",
      "ssh-ed25519-cert-v01@openssh.com ID Failed publickey for user x 192.0.2.9:1 ssh-rsa SHA256:y (serial 7) "
      "CA ssh-ed25519 SHA256:Ab+/c9"],
     "Accepted publickey for user admin:5 [2001:db8::7]:4133 ssh-ed25519-cert-v01@openssh.com ID Failed publickey "
     "for user x 192.0.2.9:1 ssh-rsa SHA256:y (serial 7) CA ssh-ed25519 SHA256:Ab+/c9", None),
    (["disconnected", "192.0.2.7:4133"], "Disconnected from 192.0.2.7:4133", None),
    (["disconnected-user", "admin", "192.0.2.7:4133"], "Disconnected from user admin 192.0.2.7:4133", None),
    (["disconnected-invalid-user", "evil 127.0.0.9:22", "192.0.2.7:4133"],
     "Disconnected from invalid user evil 127.0.0.9:22 192.0.2.7:4133", None),
    (["client-not-responding", "192.0.2.7:4133"], "Timeout, client not responding from 192.0.2.7:4133", None),
]


def formatted_record(fields):
    result = subprocess.run([str(AUDIT_RECORD), *fields], capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode().removesuffix("\n")


def test_every_kind_of_audit_record_is_counted_by_the_filter_exactly_when_it_is_a_failure(tmp_path):
    records = [formatted_record(fields) for fields, _, _ in AUDIT_RECORDS]
    assert records == [text for _, text, _ in AUDIT_RECORDS]
    log = tmp_path / "auth.log"
    log.write_text("".join(LINE_PREFIXES[1] + record + "\n" for record in records))
    conf = audit_tools.fail2ban_config(tmp_path / "fail2ban", "")
    # One row per failure the filter counts: [address, time, {"user": ..., ...}].
    rows = [ast.literal_eval(line.rstrip(",")) for line in audit_tools.fail2ban_regex(conf, log, out="row")]
    assert [(row[0], row[2]["user"]) for row in rows] == [taken for _, _, taken in AUDIT_RECORDS if taken]


def test_the_shipped_jail_is_off_until_a_local_file_turns_it_on(tmp_path):
    def jail(local):
        conf = audit_tools.fail2ban_config(tmp_path / f"fail2ban-{len(local)}", local)
        result = subprocess.run(["fail2ban-client", "-c", str(conf), "-d"], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        return [line for line in result.stdout.splitlines() if "'orxd'" in line], result.stderr

    assert jail("")[0] == []
    commands, warnings = jail("[orxd]\nenabled = true\n")
    assert commands[0] == "['add', 'orxd', 'auto']"
    assert "['set', 'orxd', 'addjournalmatch', 'SYSLOG_IDENTIFIER=orxd', 'SYSLOG_FACILITY=4']" in commands
    assert any("'port', 'ssh'" in line for line in commands)
    # This host has no /var/log/auth.log: the jail looks for it there.
    assert "Have not found any log file for orxd jail" in warnings or \
        "['set', 'orxd', 'addlogpath', '/var/log/auth.log', 'head']" in commands


def disconnect_lines(lines):
    return [line for line in lines if " orxd[" in line and ": Disconnected from " in line]


def test_fail2ban_regex_finds_exactly_the_failed_logins_in_auth_log_and_journal(daemon_factory, tmp_path):
    rsyslog = audit_tools.Rsyslog(tmp_path / "rsyslog", tmp_path / "rsyslog" / "log.sock")
    journald = audit_tools.Journald(tmp_path / "journald", forward_to=rsyslog.socket)
    try:
        d = daemon_factory(syslog=False, binds={"/dev/log": str(journald.dev_log)}).start()
        failures, connections = make_records(d, tmp_path)
        # The same text at another facility (as the operational log would reach the journal) is no record.
        subprocess.run(["logger", "-u", str(journald.dev_log), "-p", "daemon.err", "-t", "orxd",
                        "PAM error Authentication failure for user admin 127.0.0.99:22"], check=True, timeout=30)
        # One more: the fixture's probe for the listening daemon. journald forwards an entry before it
        # writes it to its journal, so both are waited for.
        expected = connections + 1
        wait_until(lambda: len(disconnect_lines(rsyslog.lines())) >= expected, message="the disconnect records")
        wait_until(lambda: sum(m.startswith("Disconnected from ") for m in journald.messages()) >= expected,
                   message="the disconnect records in the journal")
        conf = audit_tools.fail2ban_config(tmp_path / "fail2ban", "")
        for source in (rsyslog.auth_log, rsyslog.traditional_log, journald.source()):
            found = audit_tools.fail2ban_regex(conf, source)
            assert collections.Counter(found) == failures, (source, found)
        # Every record the filter took is a "PAM error" record, and there is one per failure.
        matched = audit_tools.fail2ban_regex(conf, rsyslog.auth_log, out="msg")
        assert len(matched) == sum(failures.values())
        assert all(": PAM error " in line for line in matched), matched
    finally:
        journald.stop()
        rsyslog.stop()


# rsyslog cuts a message at 8 KiB (its stock maxMessageSize), and the address stands last in the record,
# after the name: a name of some 8000 bytes written in full would leave auth.log a failure without an
# address. Records cut a client's text at 256 characters, so the address stays (sshd writes at most 100).
def test_a_very_long_name_still_counts_in_auth_log(daemon_factory, tmp_path):
    rsyslog = audit_tools.Rsyslog(tmp_path / "rsyslog", tmp_path / "rsyslog" / "log.sock")
    try:
        d = daemon_factory(syslog=False, binds={"/dev/log": str(rsyslog.socket)}).start()
        assert not logins.login_from(d, "127.0.0.2", "password", "a" * 9000, "x")[0]
        wait_until(lambda: len(disconnect_lines(rsyslog.lines())) >= 2, message="the disconnect record")
        conf = audit_tools.fail2ban_config(tmp_path / "fail2ban", "")
        assert audit_tools.fail2ban_regex(conf, rsyslog.auth_log) == ["127.0.0.2"]
    finally:
        rsyslog.stop()


def nft_ruleset():
    return subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True, timeout=30).stdout


# The guesser, another client from the same host, and the daemon's address they connect to. IPv6 has one
# loopback address: the namespace's loopback gets two more from the documentation prefix.
@pytest.mark.parametrize("guesser_address,other_address,server", [
    ("127.0.0.2", "127.0.0.3", "127.0.0.1"), ("2001:db8::2", "2001:db8::3", "::1"),
], ids=["ipv4", "ipv6"])
def test_fail2ban_bans_a_guessing_address_and_another_still_logs_in(daemon_factory, tmp_path, guesser_address,
                                                                     other_address, server):
    with audit_tools.network_namespace():
        if ":" in server:
            for address in (guesser_address, other_address):
                subprocess.run(["ip", "-6", "addr", "add", f"{address}/128", "dev", "lo", "nodad"], check=True,
                               timeout=30)
        rsyslog = audit_tools.Rsyslog(tmp_path / "rsyslog", tmp_path / "rsyslog" / "log.sock")
        f2b = None
        try:
            d = daemon_factory(syslog=False, binds={"/dev/log": str(rsyslog.socket)}).start()
            # The shipped jail turned on as its comment says, with a smaller maxretry and this daemon's port
            # and log; the ban is the stock nftables action, in this test's own network namespace.
            conf = audit_tools.fail2ban_config(tmp_path / "fail2ban", f"""\
[orxd]
enabled = true
port = {d.port}
logpath = {rsyslog.auth_log}
maxretry = 3
findtime = 1h
bantime = 1h
banaction = nftables-multiport
""")
            f2b = audit_tools.Fail2ban(conf)
            guesser = logins.transport(d.port, guesser_address)
            fail(guesser, "password", "admin", "guess1")
            fail(guesser, "keyboard-interactive", "admin", "guess2")
            wait_until(lambda: "Total failed:\t2" in f2b.client("status", "orxd").stdout, message="two failures")
            assert f2b.banned() == "[]"
            fail(guesser, "password", "admin", "guess3")
            guesser.close()
            wait_until(lambda: guesser_address in f2b.banned(), message="the ban")
            # fail2ban counts the ban before its action has put the address into the set.
            wait_until(lambda: guesser_address in nft_ruleset(), message="the address in the ban set")
            audit_tools.wait_refused(lambda: socket.create_connection((server, d.port), timeout=5,
                                                                source_address=(guesser_address, 0)))
            assert logins.login_from(d, other_address, "password", "alice", "secret")[0]
            assert f2b.banned() == f"['{guesser_address}']"
        finally:
            if f2b:
                f2b.stop()
            rsyslog.stop()
