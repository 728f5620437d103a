"""The bounds of keyboard-interactive's prompt relay, against a stack that asks the password (pam_matrix)
and then as many questions as a test wants (the tests' own PAM module): at most ten rounds per attempt,
answers of at most 1 KiB, and a client that leaves while it is asked, or does not answer within the
login grace time, takes the transaction with it. Real clients: paramiko's own keyboard-interactive, and
paramiko's transport with the messages sent by hand where a well-behaved client would not send them."""

import paramiko
import pytest

from conftest import PAM_MATRIX, TEST_PAM_MODULE, Daemon, wait_until
from support import logins, probes, raw_ssh
from support.identity import kbdint_answers
from support.records import wait_records

CODE = "246810"  # what the module asks for after the password, each time


def relay_stack(passdb, questions):
    return "\n".join([
        "auth required pam_permit.so",
        f"auth requisite {PAM_MATRIX} passdb={passdb}",
        f"auth required {TEST_PAM_MODULE} prompts={questions} password={CODE}",
        f"account required {PAM_MATRIX} passdb={passdb}",
        "session required pam_permit.so", ""])


@pytest.fixture(scope="module")
def hosts(tmp_path_factory):
    """A daemon per number of questions after the password, started when a test first asks for it."""
    started = {}

    def host(questions):
        if questions not in started:
            tmp = tmp_path_factory.mktemp(f"relay-{questions}")
            started[questions] = Daemon(tmp, pam_text=relay_stack(tmp / "passdb", questions)).start()
        return started[questions]
    yield host
    for d in started.values():
        d.stop()


def pam_errors(d, peer, last):
    return [text for _, text in wait_records(d, peer, last) if text.startswith("PAM error ")]


def no_transactions_left(d):
    proc = probes.Process(d.proc.pid)
    wait_until(lambda: not proc.transactions(), message="the transactions to end")


def asked(d, *answers):
    """A raw client that has sent the password and `answers`, one per round, and has been asked the next
    question: its transport and hand-made authentication."""
    t = logins.transport(d.port)
    r = raw_ssh.RawAuth(t)
    r.accept_service()
    r.keyboard_interactive("alice")
    for answer in ("secret", *answers):
        kind, _ = r.reply()
        assert kind == raw_ssh.MSG_USERAUTH_INFO_REQUEST, kind
        r.info_response(answer)
    kind, _ = r.reply()
    assert kind == raw_ssh.MSG_USERAUTH_INFO_REQUEST, kind
    return t, r


def attempt(t, questions):
    """One keyboard-interactive attempt answering the password and `questions` codes: whether it got in,
    and the rounds the client was asked."""
    handler = kbdint_answers("secret", *[CODE] * questions)
    try:
        t.auth_interactive("alice", handler)
        return True, handler.rounds
    except paramiko.AuthenticationException:
        return False, handler.rounds


# --- at most ten rounds -------------------------------------------------------------------------------

# questions the stack asks after the password, whether the attempt gets in
ROUNDS = [(10, True), (11, False)]


@pytest.mark.parametrize("questions, ok", ROUNDS, ids=["ten-questions", "eleven-questions"])
def test_an_attempt_relays_at_most_ten_prompts_after_the_password(hosts, questions, ok):
    d = hosts(questions)
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    got_in, rounds = attempt(t, questions)
    assert got_in == ok
    # The password's round, then one per question: the eleventh is never asked.
    assert len(rounds) == 1 + 10, rounds
    assert all(len(prompts) == 1 and prompts[0][1] is False for _, _, prompts in rounds), rounds
    if ok:
        expected = [f"Accepted keyboard-interactive/pam for user alice {peer}", f"Disconnected from user alice {peer}"]
    else:
        # The bound is per attempt: the client may start over, and is asked ten rounds again.
        again, rounds = attempt(t, questions)
        assert not again and len(rounds) == 1 + 10, rounds
        failure = f"PAM error Conversation error for user alice {peer}"
        expected = [failure, failure, f"Disconnected from invalid user alice {peer}"]
    t.close()
    assert [text for _, text in wait_records(d, peer, expected[-1])] == expected
    no_transactions_left(d)


def test_each_answer_counts_in_the_connections_request_budget(hosts):
    """Attempts of ten rounds each on one connection: the budget of 50 authentication requests runs out
    in the fourth, long before the ten failed attempts a connection may make."""
    d = hosts(11)
    t = logins.transport(d.port)
    peer = logins.peer_of(t)
    failed = 0
    try:
        # paramiko asks for the service before each attempt: 13 requests an attempt with the 11 answers.
        while t.is_active() and failed < 10:
            assert not attempt(t, 11)[0]
            failed += 1
    except (paramiko.SSHException, EOFError):
        pass
    finally:
        t.close()
    failure = f"PAM error Conversation error for user alice {peer}"
    expected = [failure] * 3 + [f"Disconnected from invalid user alice {peer}"]
    assert [text for _, text in wait_records(d, peer, expected[-1])] == expected
    d.wait_log(f"Too many authentication requests from {peer}")
    no_transactions_left(d)


# --- answers of at most 1 KiB ----------------------------------------------------------------------------

# An answer the daemon refuses never reaches the module: the transaction is cancelled, and the broker
# kills it (or it ends first, with the conversation's error).
CANCELLED = ("Critical error - immediate abort", "Conversation error")
# the answer to the question after the password, and the reasons its attempt's record may give
ANSWERS = [
    ("1-KiB", "7" * 1024, ("Authentication failure",)),  # reaches the module, which finds it wrong
    ("1-KiB-and-a-byte", "7" * 1025, CANCELLED),
    ("invalid-UTF-8", b"2468\xff", CANCELLED),
]


@pytest.mark.parametrize("answer, reasons", [a[1:] for a in ANSWERS], ids=[a[0] for a in ANSWERS])
def test_an_answer_longer_than_one_kib_fails_the_attempt(hosts, answer, reasons):
    d = hosts(1)
    t, r = asked(d)
    peer = logins.peer_of(t)
    r.info_response(answer)
    kind, _ = r.reply()
    assert kind == raw_ssh.MSG_USERAUTH_FAILURE, kind
    t.close()
    errors = pam_errors(d, peer, f"Disconnected from invalid user alice {peer}")
    assert errors in ([f"PAM error {reason} for user alice {peer}"] for reason in reasons), errors
    no_transactions_left(d)
    assert d.proc.poll() is None
    t = logins.transport(d.port)
    try:
        assert attempt(t, 1)[0]
    finally:
        t.close()


# --- a client that leaves while it is asked -----------------------------------------------------------

def leave(t, r):
    t.close()


def ask_the_password_method_instead(t, r):
    # The client gives up on the question for another request; that attempt fails on its own.
    r.password("alice", "secret")
    kind, _ = r.reply()
    assert kind == raw_ssh.MSG_USERAUTH_FAILURE, kind


# how the client gives up on the question, and the connection's records
GIVING_UP = [(leave, ["Disconnected from {peer}"]),
             (ask_the_password_method_instead, ["PAM error Conversation error for user alice {peer}",
                                                "Disconnected from invalid user alice {peer}"])]


@pytest.mark.parametrize("give_up, expected", GIVING_UP, ids=[g[0].__name__ for g in GIVING_UP])
def test_a_client_that_leaves_a_question_unanswered_leaves_no_transaction_behind(hosts, give_up, expected):
    d = hosts(3)
    proc = probes.Process(d.proc.pid)
    t, r = asked(d, CODE)
    peer = logins.peer_of(t)
    # The transaction waits in its process for the answer to the second question.
    wait_until(lambda: len(proc.transactions()) == 1, message="the transaction waiting for the answer")
    give_up(t, r)
    no_transactions_left(d)
    t.close()
    expected = [text.format(peer=peer) for text in expected]
    assert [text for _, text in wait_records(d, peer, expected[-1])] == expected
    assert d.proc.poll() is None


def test_a_question_left_unanswered_ends_at_the_login_grace_time(daemon_factory):
    d = daemon_factory(env={"ORXD_TEST_LOGIN_GRACE_SECONDS": "2"})
    d.pam_dir.joinpath("tamber-like-sshd").write_text(relay_stack(d.tmp / "passdb", 3))
    d.start()
    t, _ = asked(d, CODE)
    peer = logins.peer_of(t)
    try:
        # The whole attempt, its questions included, is within the grace time: the daemon ends it.
        wait_until(lambda: not t.is_active(), message="the daemon to close the connection")
    finally:
        t.close()
    no_transactions_left(d)
    assert [text for _, text in wait_records(d, peer, f"Disconnected from {peer}")] == [f"Disconnected from {peer}"]
    d.wait_log(f"Timeout before authentication for {peer}")
