"""The shipped PAM file (dist/pam.d/tamber-like-sshd) run as it is by the daemon: the site's policy in
Debian's common-auth, common-account and common-session-noninteractive (what pam-auth-update writes)
decides every login, and pam_nologin keeps accounts out while /etc/nologin exists. The common files are
the test's own, shown at their places in /etc/pam.d in the daemon's private mount namespace (PAM looks
for an included file there, not in pam_wrapper's service directory)."""

import pathlib

import pytest

from conftest import PAM_MATRIX, ROOT
from support import logins

SHIPPED = ROOT / "dist" / "pam.d" / "tamber-like-sshd"


COMMON = ["common-auth", "common-account", "common-session-noninteractive"]


def site_policy(directory, account_rule):
    """The common files of a site whose accounts are those of the test's password file; binds for them."""
    directory.mkdir(exist_ok=True)
    passdb = directory / "passdb"
    passdb.write_text("alice:secret:tamber-like-sshd\n")
    # pam_permit asks for the user name through the conversation, as pam_unix would.
    (directory / "common-auth").write_text(f"auth required pam_permit.so\nauth required {PAM_MATRIX} passdb={passdb}\n")
    (directory / "common-account").write_text(f"account {account_rule}\n")
    (directory / "common-session-noninteractive").write_text("session required pam_permit.so\n")
    # pam_nologin and pam_limits look the account up: alice is a system account in the namespace.
    passwd = directory / "passwd"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text() + "alice:x:4242:4242::/nonexistent:/bin/sh\n")
    binds = {f"/etc/pam.d/{name}": str(directory / name) for name in COMMON}
    binds["/etc/passwd"] = str(passwd)
    return binds


def test_the_site_policy_in_the_common_files_decides(daemon_factory, tmp_path):
    site = tmp_path / "site"
    binds = site_policy(site, f"required {PAM_MATRIX} passdb={site / 'passdb'}")
    d = daemon_factory(pam_text=SHIPPED.read_text(), binds=binds).start()
    assert logins.password_accepted(d, "alice", "secret")
    assert not logins.password_accepted(d, "alice", "wrong")
    # The site locks accounts through pam-auth-update: the next login meets the new policy.
    site_policy(site, "required pam_deny.so")
    assert not logins.password_accepted(d, "alice", "secret")


@pytest.mark.parametrize("nologin", [False, True])
def test_nologin_keeps_accounts_out(daemon_factory, tmp_path, nologin):
    binds = site_policy(tmp_path / "site", "required pam_permit.so")
    if nologin:
        (tmp_path / "nologin").write_text("maintenance\n")
        binds["/etc/nologin"] = str(tmp_path / "nologin")
    d = daemon_factory(pam_text=SHIPPED.read_text(), binds=binds).start()
    assert logins.password_accepted(d, "alice", "secret") is not nologin
