"""Passwords and one-time codes checked by a RADIUS server: FreeRADIUS on loopback, asked by
pam_radius_auth with its configuration at /etc/pam_radius_auth.conf in the daemon's mount namespace.
One account has a password only; the other's password is answered with an Access-Challenge whose
Reply-Message asks for a second code. The server is proved on its own with radclient and with one PAM
transaction, then through the daemon with real clients."""

import re

import paramiko
import pytest

from conftest import Daemon
from support import logins, programs, records
from support.identity import (CLIENTS, RADIUS_CHALLENGE, RADIUS_CHALLENGES, RADIUS_PASSWORDS, answers,
                              kbdint_answers, log_in, pam_probe, service_dir)

# The module-scoped server fixtures.
pytest_plugins = ["support.identity"]
PASSWORD, (OTP_PASSWORD, OTP_CODE) = RADIUS_PASSWORDS["radpw"], RADIUS_CHALLENGES["radotp"]


@pytest.fixture(scope="module")
def host(tmp_path_factory, radius):
    tmp = tmp_path_factory.mktemp("radius-host")
    bin_dir, _ = programs.fake_su_dir(tmp)
    d = Daemon(tmp, pam_text=radius.stack(), binds=radius.binds, path_prefix=str(bin_dir)).start()
    yield d
    d.stop()


def requests_of(radius, user, since):
    return [r for r in radius.requests()[since:] if r.get("User-Name") == user]


# --- the server on its own -----------------------------------------------------------------------------

@pytest.mark.parametrize("user, password, reply", [
    ("radpw", PASSWORD, "Access-Accept"),
    ("radpw", "wrong", "Access-Reject"),
    ("radotp", OTP_PASSWORD, "Access-Challenge"),
    ("radotp", "wrong", "Access-Reject"),
    ("nobody", "x", "Access-Reject"),
])
def test_radclient_gets_the_servers_answer(radius, user, password, reply):
    assert radius.radclient(User_Name=user, User_Password=password)[0] == reply


@pytest.mark.parametrize("code, reply", [(OTP_CODE, "Access-Accept"), ("000000", "Access-Reject")])
def test_the_challenge_is_answered_by_the_second_code(radius, code, reply):
    kind, attributes = radius.radclient(User_Name="radotp", User_Password=OTP_PASSWORD)
    assert kind == "Access-Challenge"
    assert attributes["Reply-Message"] == RADIUS_CHALLENGE
    answer = radius.radclient(User_Name="radotp", User_Password=code, State=attributes["State"])
    assert answer[0] == reply


@pytest.mark.parametrize("user, replies, messages", [
    ("radpw", [PASSWORD], [["echo_off", "Password: "]]),
    # pam_radius_auth shows the Reply-Message as the prompt, echoed.
    ("radotp", [OTP_PASSWORD, OTP_CODE], [["echo_off", "Password: "], ["echo_on", RADIUS_CHALLENGE]]),
])
def test_pam_radius_auth_asks_the_server_and_sends_the_client_address(radius, tmp_path, user, replies, messages):
    service = service_dir(tmp_path / "pam.d", radius.stack())
    since = len(radius.requests())
    got, = pam_probe(service, answers(*replies, user=user, rhost="192.0.2.44"), binds=radius.binds,
                     keep=(radius.dir,))
    assert got["messages"] == messages
    assert got["authenticate"] == 0, got
    sent = requests_of(radius, user, since)
    assert len(sent) == len(replies)
    assert all(r["Calling-Station-Id"] == "192.0.2.44" for r in sent), sent
    assert re.search(rf"Login OK: \[{user}\] \(from client loopback port \d+ cli 192\.0\.2\.44\)", radius.log())


# --- through the daemon ---------------------------------------------------------------------------------

def log_in_by(t, method, user, password):
    if method == "password":
        return t.auth_password(user, password)
    return t.auth_interactive(user, kbdint_answers(password))


@pytest.mark.parametrize("method", ["password", "keyboard-interactive"])
def test_a_password_login_is_checked_by_the_server(host, radius, method):
    since = len(radius.requests())
    t = logins.transport(host.port, "127.0.0.5")
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        log_in_by(t, method, "radpw", "wrong")
    log_in_by(t, method, "radpw", PASSWORD)
    t.close()
    got = records.wait_records(host, peer, f"Disconnected from user radpw {peer}")
    assert [text for _, text in got] == [f"PAM error Authentication failure for user radpw {peer}",
                                         f"Accepted {method}/pam for user radpw {peer}",
                                         f"Disconnected from user radpw {peer}"]
    sent = requests_of(radius, "radpw", since)
    assert [r["User-Password"] for r in sent] == ["wrong", PASSWORD]
    # PAM_RHOST as pam_radius_auth sends it: the client's address, without its port.
    assert all(r["Calling-Station-Id"] == "127.0.0.5" for r in sent), sent
    assert re.search(r"Login OK: \[radpw\] \(from client loopback port \d+ cli 127\.0\.0\.5\)", radius.log())


def test_a_challenge_over_the_password_method_fails_cleanly(host, radius):
    t = logins.transport(host.port, "127.0.0.6")
    peer = logins.peer_of(t)
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("radotp", OTP_PASSWORD)
    t.close()
    got = records.wait_records(host, peer, f"Disconnected from invalid user radotp {peer}")
    assert len(got) == 2 and got[0][1].startswith("PAM error ") and got[0][1].endswith(f"radotp {peer}"), got


def test_the_challenge_comes_to_the_client_as_a_second_round(host, radius):
    since = len(radius.requests())
    t = logins.transport(host.port, "127.0.0.7")
    peer = logins.peer_of(t)
    handler = kbdint_answers(OTP_PASSWORD, OTP_CODE)
    try:
        t.auth_interactive("radotp", handler)
    except paramiko.AuthenticationException:
        pass
    t.close()
    # The Reply-Message is the prompt, echoed as pam_radius_auth asks.
    assert [prompts for _, _, prompts in handler.rounds] == [[("Password: ", False)], [(RADIUS_CHALLENGE, True)]]
    got = records.wait_records(host, peer, f"Disconnected from user radotp {peer}")
    assert got[0][1] == f"Accepted keyboard-interactive/pam for user radotp {peer}"
    sent = requests_of(radius, "radotp", since)
    assert [r["User-Password"] for r in sent] == [OTP_PASSWORD, OTP_CODE]
    assert "State" in sent[1]
    assert all(r["Calling-Station-Id"] == "127.0.0.7" for r in sent), sent


@pytest.mark.parametrize("client", list(CLIENTS))
def test_each_client_answers_the_challenge(host, radius, tmp_path, client):
    got = log_in(client, host, "radotp", [OTP_PASSWORD, OTP_CODE], tmp_path, expected=["Password: ", RADIUS_CHALLENGE])
    assert got.prompts == ["Password: ", RADIUS_CHALLENGE], got
    assert got.echoes in (None, [False, True]), got
    assert got.ok, got
