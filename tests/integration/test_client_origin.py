"""Where the client is, as the tools administrators already run see it: PAM modules find the client's
address (PAM_RHOST) and "ssh" (PAM_TTY) from the first module on, so that origin rules such as
pam_access's hold for orxd as they do for sshd. Clients connect from different loopback addresses."""

import pytest

from conftest import PAM_MATRIX, TEST_PAM_MODULE
from support import logins
from support.records import wait_records


@pytest.mark.parametrize("method,password,ok,source", [
    ("password", "admin-pw", True, "127.0.0.2"), ("password", "wrong", False, "127.0.0.2"),
    ("keyboard-interactive", "admin-pw", True, "127.0.0.2"), ("keyboard-interactive", "wrong", False, "127.0.0.2"),
    ("password", "admin-pw", True, "::1"), ("keyboard-interactive", "wrong", False, "::1"),
])
def test_modules_see_the_clients_address_and_the_ssh_terminal(daemon_factory, tmp_path, method, password, ok,
                                                              source):
    record = tmp_path / "items.record"
    users = tmp_path / "users"
    users.write_text("admin:admin-pw:tamber-like-sshd\n")
    module = f"{TEST_PAM_MODULE} items record={record}"
    stack = "\n".join([
        f"auth required {module}", "auth required pam_permit.so", f"auth required {PAM_MATRIX} passdb={users}",
        f"account required {module}", f"account required {PAM_MATRIX} passdb={users}",
        f"session required {module}", ""])
    d = daemon_factory(pam_text=stack).start()
    assert logins.login_from(d, source, method, "admin:5", password)[0] == ok
    lines = record.read_text().splitlines()
    assert lines[:2] == ["authenticate 0x0", f"items rhost={source} tty=ssh"]
    calls = [line for line in lines if not line.startswith(("items ", "end "))]
    assert [line for line in lines if line.startswith("items ")] == [f"items rhost={source} tty=ssh"] * len(calls)


def test_pam_access_refuses_one_origin_and_lets_another_in(daemon_factory, tmp_path):
    # pam_access looks the account up in the host's password database: root is the account every host has.
    access = tmp_path / "access.conf"
    access.write_text("-:ALL:127.0.0.2\n+:ALL:ALL\n")
    users = tmp_path / "users"
    users.write_text("root:root-pw:tamber-like-sshd\n")
    stack = "\n".join([
        "auth required pam_permit.so", f"auth required {PAM_MATRIX} passdb={users}",
        f"account required pam_access.so accessfile={access} nodns",
        f"account required {PAM_MATRIX} passdb={users}",
        "session required pam_permit.so", ""])
    d = daemon_factory(pam_text=stack).start()
    refused, refused_peer = logins.login_from(d, "127.0.0.2", "password", "root", "root-pw")
    allowed, allowed_peer = logins.login_from(d, "127.0.0.3", "keyboard-interactive", "root", "root-pw")
    assert (refused, allowed) == (False, True)
    assert wait_records(d, refused_peer, f"Disconnected from invalid user root {refused_peer}") == [
        (35, f"PAM error Permission denied for user root {refused_peer}"),
        (38, f"Disconnected from invalid user root {refused_peer}")]
    assert wait_records(d, allowed_peer, f"Disconnected from user root {allowed_peer}")[0] == (
        38, f"Accepted keyboard-interactive/pam for user root {allowed_peer}")
