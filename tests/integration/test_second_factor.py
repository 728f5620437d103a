"""A second factor after the password: pam_oath with a TOTP secret (codes from oathtool) behind the
password check, with real clients that answer each prompt. The stack and its users file are proved on
their own first, through one PAM transaction without the daemon."""

import paramiko
import pytest

from conftest import Daemon, wait_until
from support import logins, programs
from support.records import settled, wait_records
from support.identity import CLIENTS, OATH_ACCOUNTS, answers, kbdint_answers, log_in, pam_probe, service_dir

PASSWORD_PROMPT = "Password: "
CODE_PROMPT = "One-time password (OATH) for `alice': "
# The module-scoped server fixtures.
pytest_plugins = ["support.identity"]


@pytest.fixture(scope="module")
def host(tmp_path_factory, oath):
    tmp = tmp_path_factory.mktemp("second-factor")
    bin_dir, _ = programs.fake_su_dir(tmp)
    d = Daemon(tmp, users=OATH_ACCOUNTS, pam_text=oath.stack(tmp / "passdb"), path_prefix=str(bin_dir)).start()
    yield d
    d.stop()


def records(d, peer, last):
    return wait_records(d, peer, f"{last} {peer}")


def since(d, mark, start):
    """The texts of the records that begin with `start` among those after the first `mark`."""
    return [text for _, text in d.syslog.messages()[mark:] if text.startswith(start)]


# --- the stack on its own ------------------------------------------------------------------------------

def test_the_stack_asks_for_the_password_then_a_code_it_takes_once(fresh_oath, tmp_path):
    passdb = tmp_path / "passdb"
    passdb.write_text("alice:secret:tamber-like-sshd\nbob:bob-pw:tamber-like-sshd\n")
    pam_dir = service_dir(tmp_path / "pam.d", fresh_oath.stack(passdb))
    code = fresh_oath.code("alice")
    # Then the same code again, a wrong code, the password where the code belongs (what answering every
    # echo-off prompt with the password gives), and another account's code.
    tries = [code, code, fresh_oath.wrong_code("alice"), "secret", fresh_oath.code("bob")]
    got = pam_probe(pam_dir, *(answers("alice", "secret", c) for c in tries), keep=(fresh_oath.dir, tmp_path))
    assert got[0]["messages"] == [["echo_on", "login:"], ["echo_off", PASSWORD_PROMPT], ["echo_off", CODE_PROMPT]]
    assert [g["authenticate"] for g in got] == [0, 7, 7, 7, 7], got


# --- what the daemon does with it ---------------------------------------------------------------------

def test_the_password_method_cannot_answer_the_code_prompt(host, fresh_oath):
    t = logins.transport(host.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("alice", "secret")
    t.close()
    got = records(host, peer, "Disconnected from invalid user alice")
    assert len(got) == 2 and got[0][0] == 35, got
    assert got[0][1].startswith("PAM error ") and got[0][1].endswith(f" for user alice {peer}"), got


def test_after_the_password_method_fails_keyboard_interactive_still_logs_in(host, fresh_oath):
    t = logins.transport(host.port)
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("alice", "secret")
    assert t.auth_interactive("alice", kbdint_answers("secret", fresh_oath.code("alice"))) == []
    t.close()
    got = records(host, peer, "Disconnected from user alice")
    assert [text for _, text in got][1:] == [f"Accepted keyboard-interactive/pam for user alice {peer}",
                                             f"Disconnected from user alice {peer}"]


CLIENT_IDS = list(CLIENTS)


def code_login(client, d, answer, tmp_path):
    return log_in(client, d, "alice", ["secret", answer], tmp_path, expected=[PASSWORD_PROMPT, CODE_PROMPT])


@pytest.mark.parametrize("client", CLIENT_IDS)
def test_password_then_code_logs_in(host, fresh_oath, tmp_path, client):
    settled(host)
    mark = len(host.syslog.messages())
    got = code_login(client, host, fresh_oath.code("alice"), tmp_path)
    assert got.prompts == [PASSWORD_PROMPT, CODE_PROMPT], got
    assert got.echoes in (None, [False, False]), got
    assert got.ok, got
    accepted = wait_until(lambda: since(host, mark, "Accepted "), message="the Accepted record")
    assert accepted[0].startswith("Accepted keyboard-interactive/pam for user alice "), accepted
    assert not since(host, mark, "PAM error ")


@pytest.mark.parametrize("client", CLIENT_IDS)
def test_a_wrong_code_fails_with_one_pam_error_record(host, fresh_oath, tmp_path, client):
    # The daemon is the module's: the records of the test before may still be on their way.
    settled(host)
    mark = len(host.syslog.messages())
    got = code_login(client, host, fresh_oath.wrong_code("alice"), tmp_path)
    assert got.prompts == [PASSWORD_PROMPT, CODE_PROMPT], got
    assert not got.ok, got
    # Clients that try again (OpenSSH, plink) open no second attempt with these settings: one record.
    settled(host)
    failures = since(host, mark, "PAM error ")
    assert len(failures) == 1 and failures[0].startswith("PAM error Authentication failure for user alice "), failures


def test_a_replayed_code_fails(host, fresh_oath, tmp_path):
    code = fresh_oath.code("alice")
    first = code_login("paramiko", host, code, tmp_path)
    assert first.prompts == [PASSWORD_PROMPT, CODE_PROMPT] and first.ok, first
    again = code_login("paramiko", host, code, tmp_path)
    assert again.prompts == [PASSWORD_PROMPT, CODE_PROMPT] and not again.ok, again
    assert records(host, again.peer, "Disconnected from invalid user alice")[0][1].startswith("PAM error ")
