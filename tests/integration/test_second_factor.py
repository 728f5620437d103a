"""A second factor after the password: pam_oath with a TOTP secret (codes from oathtool) behind the
password check, with real clients that answer each prompt. The stack and its users file are proved on
their own first, through one PAM transaction without the daemon."""

import asyncio
import re
import warnings

import paramiko
import pytest

import auth_support as sup
from client_support import Putty, TerminalSession
from conftest import Daemon, wait_until
from identity_support import (OATH_ACCOUNTS, answers, fresh_oath, kbdint_answers, oath, openssh,  # noqa: F401
                              pam_probe, service_dir)

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

PASSWORD_PROMPT = "Password: "
CODE_PROMPT = "One-time password (OATH) for `alice': "
NOT_RELAYED = pytest.mark.xfail(reason="prompts are not relayed yet", strict=True)


@pytest.fixture(scope="module")
def host(tmp_path_factory, oath):
    tmp = tmp_path_factory.mktemp("second-factor")
    bin_dir, _ = sup.fake_su_dir(tmp)
    d = Daemon(tmp, users=OATH_ACCOUNTS, pam_text=oath.stack(tmp / "passdb"), path_prefix=str(bin_dir)).start()
    yield d
    d.stop()


def records(d, peer, last):
    return sup.wait_records(d, peer, f"{last} {peer}")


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
    t = sup.transport(host.port)
    peer = sup.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("alice", "secret")
    t.close()
    got = records(host, peer, "Disconnected from invalid user alice")
    assert len(got) == 2 and got[0][0] == 35, got
    assert got[0][1].startswith("PAM error ") and got[0][1].endswith(f" for user alice {peer}"), got


@NOT_RELAYED
def test_after_the_password_method_fails_keyboard_interactive_still_logs_in(host, fresh_oath):
    t = sup.transport(host.port)
    peer = sup.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("alice", "secret")
    assert t.auth_interactive("alice", kbdint_answers("secret", fresh_oath.code("alice"))) == []
    t.close()
    got = records(host, peer, "Disconnected from user alice")
    assert [text.split(" for user ")[0] for _, text in got][1:] == ["Accepted keyboard-interactive/pam",
                                                                   "Disconnected from user alice"]


def paramiko_login(d, answers):
    t = sup.transport(d.port)
    peer = sup.peer_of(t)
    handler = kbdint_answers(*answers)
    try:
        t.auth_interactive("alice", handler)
        ok = True
    except paramiko.AuthenticationException:
        ok = False
    t.close()
    return ok, peer, [prompt for _, _, prompts in handler.rounds for prompt in prompts]


class AnsweringClient(asyncssh.SSHClient):
    def __init__(self, answers):
        self.answers = list(answers)
        self.prompts = []

    def kbdint_auth_requested(self):
        return ""

    def kbdint_challenge_received(self, name, instructions, lang, prompts):
        self.prompts += prompts
        return [self.answers.pop(0) if self.answers else "" for _ in prompts]


async def asyncssh_login(port, answers):
    """Whether asyncssh logged in, its peer text and the prompts it was shown."""
    client = AnsweringClient(answers)
    try:
        conn, _ = await asyncssh.create_connection(lambda: client, "127.0.0.1", port, username="alice",
                                                   known_hosts=None, preferred_auth="keyboard-interactive")
    except (asyncssh.Error, OSError):
        return False, None, client.prompts
    peer = "{}:{}".format(*conn.get_extra_info("sockname")[:2])
    conn.close()
    await conn.wait_closed()
    return True, peer, client.prompts


def by_paramiko(d, oath, tmp_path):
    ok, peer, prompts = paramiko_login(d, ["secret", oath.code("alice")])
    assert prompts == [(PASSWORD_PROMPT, False), (CODE_PROMPT, False)]
    assert ok
    return peer


def by_asyncssh(d, oath, tmp_path):
    ok, peer, prompts = asyncio.run(asyncssh_login(d.port, ["secret", oath.code("alice")]))
    assert prompts == [(PASSWORD_PROMPT, False), (CODE_PROMPT, False)]
    assert ok
    return peer


def by_openssh(d, oath, tmp_path):
    result = openssh(d.port, "alice", ["secret", oath.code("alice")], tmp_path)
    # OpenSSH puts "(user@host) " before a keyboard-interactive prompt.
    assert [p.split(") ", 1)[-1] for p in result.prompts] == [PASSWORD_PROMPT, CODE_PROMPT], result.prompts
    assert b"fake-su says hello" in result.stdout, result.stderr
    return None


def by_plink(d, oath, tmp_path):
    # plink gives its -pw to the first prompt and asks the terminal for the rest.
    putty = Putty(d, tmp_path / "plink")
    argv = ["/usr/bin/plink", "-ssh", "-P", str(d.port), "-l", "alice", "-pw", "secret", "-hostkey",
            putty.host_key(), "-t", "127.0.0.1"]
    session = TerminalSession(argv, putty.environment("alice"), (80, 24))
    try:
        # Whichever comes first: the code prompt, or what plink shows once the server has refused it.
        screen = session.read_until(re.compile(rb"One-time password|Access denied|password:"))
        assert CODE_PROMPT.encode() in screen, screen
        session.send(oath.code("alice").encode() + b"\r")
        session.read_until(b"fake-su says hello")
    finally:
        session.close()
    return None


@NOT_RELAYED
@pytest.mark.parametrize("client", [by_openssh, by_paramiko, by_asyncssh, by_plink],
                         ids=["openssh", "paramiko", "asyncssh", "plink"])
def test_password_then_code_logs_in(host, fresh_oath, tmp_path, client):
    mark = len(host.syslog.messages())
    peer = client(host, fresh_oath, tmp_path)
    accepted = wait_until(lambda: [t for _, t in host.syslog.messages()[mark:] if t.startswith("Accepted ")])
    assert accepted[0].startswith("Accepted keyboard-interactive/pam for user alice "), accepted
    if peer:
        assert not [t for t in records(host, peer, "Disconnected from user alice") if t[1].startswith("PAM error")]


@NOT_RELAYED
def test_a_wrong_code_fails_with_one_pam_error_record(host, fresh_oath):
    ok, peer, prompts = paramiko_login(host, ["secret", fresh_oath.wrong_code("alice")])
    assert prompts == [(PASSWORD_PROMPT, False), (CODE_PROMPT, False)]
    assert not ok
    got = records(host, peer, "Disconnected from invalid user alice")
    assert [text for _, text in got] == [f"PAM error Authentication failure for user alice {peer}",
                                         f"Disconnected from invalid user alice {peer}"]


@NOT_RELAYED
def test_a_replayed_code_fails(host, fresh_oath):
    code = fresh_oath.code("alice")
    ok, _, prompts = paramiko_login(host, ["secret", code])
    assert prompts == [(PASSWORD_PROMPT, False), (CODE_PROMPT, False)]
    assert ok
    ok, peer, prompts = paramiko_login(host, ["secret", code])
    assert prompts == [(PASSWORD_PROMPT, False), (CODE_PROMPT, False)]
    assert not ok
    assert records(host, peer, "Disconnected from invalid user alice")[0][1].startswith("PAM error ")
