"""Who may use which console port, with real accounts: the daemon's private mount namespace shows password
and group files of the test's own (the host's entries plus the test's accounts and groups), so the group
database the daemon reads knows them while the host's files stay untouched. Each port names users, groups
(a primary and a supplementary membership), or neither."""

import pathlib

import pytest
from support.console import Client, Orxcu, lua, port_config
from support.records import raw_log_records


USERS = {"alice": "alice-pw", "bob": "bob-pw", "carol": "carol-pw"}
# name: (uid, primary group)
ACCOUNTS = {"alice": (47001, "orxd-t-ops"), "bob": (47002, "orxd-t-staff"), "carol": (47003, "orxd-t-staff")}
# name: (gid, supplementary members)
GROUPS = {"orxd-t-ops": (47101, []), "orxd-t-staff": (47102, []), "orxd-t-admins": (47103, ["bob"]),
          # An entry larger than any fixed lookup buffer (about 26 KiB): the lookup must grow its buffer.
          "orxd-t-crowd": (47104, [f"orxd-t-m{i:04}" for i in range(2000)] + ["carol"])}


def names(*items):
    return "{ " + ", ".join(lua(i) for i in items) + " }"


PORTS = {
    "a1": {"users": names("alice")},
    "a2": {"groups": names("orxd-t-admins")},                    # bob, as a supplementary member
    "a3": {"groups": names("orxd-t-ops", "no-such-group")},     # alice, by her primary group
    "a4": {},                                                    # everyone
    "a5": {"users": names("carol"), "groups": names("orxd-t-ops")},
    # The reverse-SSH sub-table's list replaces the port's, as for every other key.
    "a6": {"users": names("alice"), "tamber-like-reverse-ssh": "{ users = " + names("bob") + " }"},
    "a7": {"groups": names("orxd-t-crowd")},                     # carol, in a crowd
}

CASES = [
    ("alice", 1, True), ("bob", 1, False),
    ("bob", 2, True), ("alice", 2, False), ("carol", 2, False),
    ("alice", 3, True), ("carol", 3, False),
    ("carol", 4, True),
    ("carol", 5, True), ("alice", 5, True), ("bob", 5, False),
    ("bob", 6, True), ("alice", 6, False),
    ("carol", 7, True),
]


def account_files(directory):
    host_passwd = pathlib.Path("/etc/passwd").read_text()
    host_group = pathlib.Path("/etc/group").read_text()
    gids = {name: gid for name, (gid, _) in GROUPS.items()}
    passwd = directory / "passwd"
    passwd.write_text(host_passwd + "".join(f"{name}:x:{uid}:{gids[group]}::/nonexistent:/bin/sh\n"
                                            for name, (uid, group) in ACCOUNTS.items()))
    group = directory / "group"
    group.write_text(host_group + "".join(f"{name}:x:{gid}:{','.join(members)}\n"
                                          for name, (gid, members) in GROUPS.items()))
    return {"/etc/passwd": str(passwd), "/etc/group": str(group)}


def test_ports_open_only_to_the_users_and_groups_they_name(daemon_factory, tmp_path):
    orxcu = Orxcu(tmp_path)
    d = daemon_factory(users=USERS, config_text=port_config(PORTS),
                       binds={"/bin/orxcu": str(orxcu.script), **account_files(tmp_path)}).start()
    for account, port, admitted in CASES:
        with Client(d, f"{account}:{port}", password=USERS[account]).shell() as client:
            refusal = f"Port a{port} is not open to user {account}\r\n".encode()
            if admitted:
                assert b"CONSOLE READY" in client.read_until(b"CONSOLE READY"), (account, port)
                assert refusal not in client.data
            else:
                assert client.read_to_end().endswith(refusal), (account, port, client.data)
                assert b"try connect" not in client.data
    refused = [m for level, _, m in raw_log_records(d) if level == "WARN" and "is not open to user" in m]
    assert refused == [f"User {a}. Port a{p} is not open to user {a}\r\n" for a, p, ok in CASES if not ok]


def test_a_group_lookup_that_fails_lets_nobody_in_through_a_group(daemon_factory, tmp_path):
    """The group database asks a directory that does not answer (ldap after files, no nslcd behind
    /run/nslcd): a group only the directory could know cannot be looked up. The account that another
    named group lets in is let in; the one that only the unknowable group could let in is refused, and
    the log says why."""
    nsswitch = tmp_path / "nsswitch.conf"
    nsswitch.write_text("passwd: files\ngroup: files ldap\nhosts: files\n")
    (tmp_path / "no-nslcd").mkdir()
    orxcu = Orxcu(tmp_path)
    ports = {"a1": {"groups": names("orxd-t-directory", "orxd-t-ops")}}
    d = daemon_factory(users=USERS, config_text=port_config(ports),
                       binds={"/bin/orxcu": str(orxcu.script), "/etc/nsswitch.conf": str(nsswitch),
                              "/run/nslcd": str(tmp_path / "no-nslcd"), **account_files(tmp_path)}).start()
    with Client(d, "alice:1", password=USERS["alice"]).shell() as client:
        assert b"CONSOLE READY" in client.read_until(b"CONSOLE READY")
    with Client(d, "bob:1", password=USERS["bob"]).shell() as client:
        assert client.read_to_end().endswith(b"Port a1 is not open to user bob\r\n")
    failures = [m for level, _, m in raw_log_records(d) if "Group lookup failed" in m]
    assert failures == ["User bob. Group lookup failed: cannot look up group orxd-t-directory: "
                        "No such file or directory (os error 2); not let in through a group"]
