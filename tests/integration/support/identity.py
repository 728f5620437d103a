"""The site's own identity, run for real on loopback: one-time codes (pam_oath, codes from oathtool), a
RADIUS server (FreeRADIUS, asked through pam_radius_auth) and a directory (slapd with a throw-away
database, nslcd serving it to NSS and pam_ldap). Each server runs from the test's own files; the fixed
paths its clients read (/etc/pam_radius_auth.conf, /etc/nsswitch.conf, /run/nslcd, /home) are shown
only inside the private mount namespaces of the processes that need them, so the host's accounts and
configuration never change.

Module-scoped fixtures start each server once: `oath` (the users file; `fresh_oath` resets it for a
test, since pam_oath takes each code once), `radius` and `directory`; each gives the PAM stack a site
would write for the daemon, the binds its namespace needs and a way to read what the server saw. A test
module loads them with `pytest_plugins = ["support.identity"]`. `pam_probe` runs PAM transactions of a
stack without the daemon, so a server and its module are shown to work on their own; `log_in` logs in
with OpenSSH, paramiko, asyncssh or plink answering each prompt in turn."""

import asyncio
import base64
import contextlib
import hashlib
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time
import warnings

import paramiko
import pytest

from support.clients import Putty, TerminalSession
from conftest import BUILD, NSRUN, PAM_MATRIX, PAM_WRAPPER, ROOT, free_port, wait_until
from support.programs import write_script

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # asyncssh imports ciphers that cryptography has deprecated
    import asyncssh

PAM_PROBE = ROOT / "tests" / "integration" / "pam_probe"
SERVICE = "tamber-like-sshd"
PATIENCE = 30


def _start(argv, log, env=None):
    """A server in the foreground, in a session of its own, ended with the test run even when that is
    killed: its standard output and error go to `log`."""
    with open(log, "ab") as out:
        return subprocess.Popen(["setpriv", "--pdeathsig", "TERM", *argv], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, env=env, start_new_session=True)


def _stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def _stopped_unless_ready(server):
    """Stops what `server` has started when its start-up fails: a fixture that raised is never torn down."""
    try:
        yield
    except BaseException:
        server.stop()
        raise


def _alive(proc, what, log):
    if proc.poll() is not None:
        raise AssertionError(f"{what} exited with {proc.returncode}:\n{pathlib.Path(log).read_text(errors='replace')}")
    return True


def free_udp_port():
    """A port free for both TCP and UDP on loopback (the TCP check keeps it below the ephemeral range)."""
    for _ in range(50):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free UDP port")


def namespace_env(keep=()):
    """The environment of a command run through nsrun with pam_wrapper preloaded: /tmp is the namespace's
    own (pam_wrapper's per-process directories land there), showing only the checkout, the build and `keep`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORXD_", "PAM_WRAPPER", "LD_PRELOAD"))}
    env["ORXD_NSRUN_KEEP"] = ":".join(str(p) for p in (ROOT, BUILD, *keep))
    return env


def pam_probe(service_dir, *transactions, binds=None, keep=()):
    """PAM transactions of `service_dir`'s stack, one after the other in one process of
    tests/integration/pam_probe, in a private mount namespace with `binds`. Each transaction is a dict
    (see `answers`): "answers" (each prompt takes the next), and optionally "user", "rhost", "account"
    (run the account step too) and "change" (change a password the account step says has expired).
    Returns one report for each (a dict: "messages" as [style, text] pairs, the "authenticate",
    "account" and "change" codes, "user")."""
    env = namespace_env((service_dir, *keep))
    env.update({"ORXD_NSRUN_LD_PRELOAD": PAM_WRAPPER, "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": str(service_dir)})
    argv = [str(NSRUN), *(f"{dst}={src}" for dst, src in (binds or {}).items()), "--",
            "/usr/bin/python3", str(PAM_PROBE), SERVICE]
    result = subprocess.run(argv, input=json.dumps(transactions), env=env, capture_output=True, text=True,
                            timeout=PATIENCE * 2)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout)


def answers(*texts, **options):
    """One transaction for pam_probe."""
    return {"answers": list(texts), **options}


def service_dir(directory, text):
    """A PAM service directory (pam_wrapper's) holding `text` as the daemon's service."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / SERVICE).write_text(text)
    return directory


# --- pam_oath -------------------------------------------------------------------------------------------

class OathUsers:
    """A pam_oath users file: a TOTP secret (30-second steps, 6 digits) for each account. pam_oath writes
    the last code it accepted back into the file and refuses that code and older ones from then on."""

    def __init__(self, directory, accounts):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.path = self.dir / "users.oath"
        # One secret per account, hex as the users file and oathtool take it.
        self.secrets = {account: hashlib.sha1(account.encode()).hexdigest() for account in accounts}
        self.reset()

    def reset(self):
        """No code used yet: every account's current code is good once more."""
        self.path.write_text("".join(f"HOTP/T30 {a} - {s}\n" for a, s in self.secrets.items()))
        self.path.chmod(0o600)

    def code(self, account, steps=0):
        """The account's code for now, or `steps` 30-second steps away."""
        now = ["--now", f"{steps * 30:+d} seconds"] if steps else []
        result = subprocess.run(["oathtool", "--totp", *now, self.secrets[account]], capture_output=True, text=True,
                                check=True, timeout=PATIENCE)
        return result.stdout.strip()

    def wrong_code(self, account):
        """Six digits that are none of the codes pam_oath's window accepts around now."""
        # oathtool prints the codes of the window's steps, the earliest first.
        result = subprocess.run(["oathtool", "--totp", "--window", "12", "--now", "-180 seconds",
                                 self.secrets[account]], capture_output=True, text=True, check=True, timeout=PATIENCE)
        near = set(result.stdout.split())
        assert len(near) > 1, result.stdout
        return next(c for c in (f"{n:06d}" for n in range(0, 1000000, 7919)) if c not in near)

    def stack(self, passdb):
        """The daemon's stack: the password (pam_matrix standing in for pam_unix), then the code."""
        return "\n".join([
            "auth required pam_permit.so",
            f"auth required {PAM_MATRIX} passdb={passdb}",
            f"auth required pam_oath.so usersfile={self.path} window=3 digits=6",
            f"account required {PAM_MATRIX} passdb={passdb}",
            "password required pam_permit.so",
            "session required pam_permit.so",
        ]) + "\n"


# --- FreeRADIUS -----------------------------------------------------------------------------------------

RADIUS_SECRET = "radius-test-secret"
RADIUS_CHALLENGE = "Enter the code from your token"

# Accounts with a password only, and accounts whose password is followed by an Access-Challenge that
# the second code answers. The unlang policy below is FreeRADIUS's shipped challenge site with a fixed
# code per account in place of a random one.
RADIUS_CONF = """\
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
libdir = /usr/lib/freeradius
name = radiusd
raddbdir = {dir}
confdir = {dir}
modconfdir = {dir}
logdir = {dir}
radacctdir = {dir}
run_dir = {dir}
db_dir = {dir}
pidfile = {dir}/radiusd.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 1024
hostname_lookups = no
log {{
	destination = files
	file = {dir}/radius.log
	auth = yes
}}
security {{
	allow_core_dumps = no
	max_attributes = 200
	reject_delay = 0
	status_server = no
}}
client loopback {{
	ipaddr = 127.0.0.1
	secret = {secret}
}}
modules {{
	files {{
		filename = {dir}/users
	}}
	pap {{
	}}
	detail {{
		filename = {dir}/detail
		permissions = 0600
	}}
	always handled {{
		rcode = handled
	}}
}}
server default {{
	listen {{
		type = auth
		ipaddr = 127.0.0.1
		port = {port}
	}}
	authorize {{
		detail
		files
		if (!State) {{
			if (&control:Tmp-String-0) {{
				update control {{
					Auth-Type := Step1
				}}
			}}
			else {{
				pap
			}}
		}}
		else {{
			update control {{
				Auth-Type := Step2
				Cleartext-Password := &session-state:Tmp-String-0
			}}
		}}
	}}
	authenticate {{
		Auth-Type PAP {{
			pap
		}}
		Auth-Type Step1 {{
			pap
			update session-state {{
				Tmp-String-0 := &control:Tmp-String-0
			}}
			update reply {{
				Reply-Message := "{challenge}"
			}}
			update control {{
				&Response-Packet-Type = Access-Challenge
			}}
			handled
		}}
		Auth-Type Step2 {{
			pap
		}}
	}}
}}
"""


class Radius:
    """radiusd (FreeRADIUS) on a UDP port of 127.0.0.1, single-threaded in the foreground. `passwords` are
    password-only accounts, `challenges` maps an account to (password, second code). Every Access-Request
    is written to the detail file, and the log names each login's Calling-Station-Id ("cli ...")."""

    def __init__(self, directory, passwords, challenges):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_udp_port()
        self.passwords = dict(passwords)
        self.challenges = dict(challenges)
        (self.dir / "radiusd.conf").write_text(RADIUS_CONF.format(dir=self.dir, port=self.port, secret=RADIUS_SECRET,
                                                                  challenge=RADIUS_CHALLENGE))
        users = [f'{a} Cleartext-Password := "{p}"' for a, p in self.passwords.items()]
        users += [f'{a} Cleartext-Password := "{p}", Tmp-String-0 := "{c}"' for a, (p, c) in self.challenges.items()]
        (self.dir / "users").write_text("\n".join(users) + "\n")
        # pam_radius_auth's file: server, shared secret, seconds to wait for an answer.
        self.client_conf = self.dir / "pam_radius_auth.conf"
        self.client_conf.write_text(f"127.0.0.1:{self.port} {RADIUS_SECRET} 5\n")
        self.client_conf.chmod(0o600)
        self.log_path = self.dir / "radius.log"
        self.stderr = self.dir / "radiusd.stderr"
        self.proc = _start(["freeradius", "-f", "-s", "-d", str(self.dir), "-n", "radiusd", "-l", str(self.log_path)],
                           self.stderr)
        with _stopped_unless_ready(self):
            wait_until(lambda: _alive(self.proc, "radiusd", self.stderr) and "Ready to process requests" in self.log(),
                       PATIENCE, message="radiusd to take requests")

    @property
    def binds(self):
        return {"/etc/pam_radius_auth.conf": str(self.client_conf)}

    def stack(self):
        return "\n".join([
            "auth required pam_radius_auth.so",
            "account required pam_permit.so",
            "password required pam_permit.so",
            "session required pam_permit.so",
        ]) + "\n"

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def requests(self):
        """The Access-Requests the server received, oldest first, each as {attribute: value}."""
        path = self.dir / "detail"
        if not path.exists():
            return []
        out = []
        for block in path.read_text(errors="replace").split("\n\n"):
            pairs = [re.match(r"\t([\w-]+) = (.*)$", line) for line in block.splitlines()[1:]]
            entry = {m.group(1): m.group(2).strip('"') for m in pairs if m}
            if entry:
                out.append(entry)
        return out

    def radclient(self, **attributes):
        """One Access-Request from radclient; returns the reply's packet type and attributes."""
        text = ",".join(f"{k.replace('_', '-')}={v}" for k, v in attributes.items())
        result = subprocess.run(["radclient", "-x", "-r", "2", "-t", "5", f"127.0.0.1:{self.port}", "auth",
                                 RADIUS_SECRET], input=text, capture_output=True, text=True, timeout=PATIENCE)
        received = re.search(r"^Received (Access-\w+) Id .*?$((?:\n\t.*)*)", result.stdout, re.M)
        assert received, result.stdout + result.stderr
        reply = dict(re.findall(r"^\t([\w-]+) = (.*)$", received.group(2), re.M))
        return received.group(1), {k: v.strip('"') for k, v in reply.items()}

    def stop(self):
        _stop(self.proc)


# --- the directory: slapd and nslcd ---------------------------------------------------------------------

SUFFIX = "dc=orxd,dc=test"

SLAPD_CONF = """\
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile {dir}/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
suffix "{suffix}"
rootdn "cn=admin,{suffix}"
directory {dir}/db
maxsize 16777216
index objectClass eq
index uid,uidNumber,gidNumber,memberUid,cn eq
access to attrs=userPassword by self write by anonymous auth by * none
access to attrs=shadowLastChange by self write by * read
access to * by * read
"""


def ssha(password):
    salt = os.urandom(8)
    return "{SSHA}" + base64.b64encode(hashlib.sha1(password.encode() + salt).digest() + salt).decode()


class Directory:
    """slapd on a TCP port of 127.0.0.1 with an mdb database made by slapadd from `accounts`
    ({name: (uid, primary group, password)}) and `groups` ({name: (gid, [member names])}); homes are
    /home/NAME. nslcd, in a mount namespace of its own, serves it at /run/nslcd/socket: `binds` shows
    that socket, an nsswitch.conf that asks ldap after files for passwd, group and shadow, and
    `homes` at /home to a process that should see the directory's accounts."""

    def __init__(self, directory, accounts, groups, expired=()):
        self.dir = pathlib.Path(directory)
        (self.dir / "db").mkdir(parents=True, exist_ok=True)
        self.accounts = dict(accounts)
        self.expired = set(expired)
        self.groups = dict(groups)
        self.port = free_port()
        self.homes = self.dir / "homes"
        self.homes.mkdir(mode=0o755)
        self.homes.chmod(0o755)
        conf = self.dir / "slapd.conf"
        conf.write_text(SLAPD_CONF.format(dir=self.dir, suffix=SUFFIX))
        ldif = self.dir / "data.ldif"
        ldif.write_text(self.ldif())
        subprocess.run(["slapadd", "-q", "-f", str(conf), "-l", str(ldif)], check=True, capture_output=True,
                       timeout=PATIENCE)
        self.slapd_log = self.dir / "slapd.log"
        self.uri = f"ldap://127.0.0.1:{self.port}/"
        # -d 256: in the foreground, logging each connection, bind and search (loglevel "stats").
        self.slapd = _start(["slapd", "-d", "256", "-f", str(conf), "-h", self.uri], self.slapd_log)
        self.nslcd = None
        with _stopped_unless_ready(self):
            self._serve()

    def _serve(self):
        """Once slapd listens, nslcd in a mount namespace of its own, pointed at it."""
        wait_until(lambda: _alive(self.slapd, "slapd", self.slapd_log) and self._listening(), PATIENCE,
                   message="slapd to listen")
        self.run_dir = self.dir / "nslcd"
        self.run_dir.mkdir()
        nslcd_conf = self.dir / "nslcd.conf"
        nslcd_conf.write_text(f"uri {self.uri}\nbase {SUFFIX}\n")
        nslcd_conf.chmod(0o600)
        self.nsswitch = self.dir / "nsswitch.conf"
        self.nsswitch.write_text("passwd: files ldap\ngroup: files ldap\nshadow: files ldap\nhosts: files\n")
        self.nslcd_log = self.dir / "nslcd.log"
        # No "uid" line: nslcd stays root, which owns everything here.
        self.nslcd = _start([str(NSRUN), f"/etc/nslcd.conf={nslcd_conf}", f"/run/nslcd={self.run_dir}", "--",
                             "nslcd", "-n"], self.nslcd_log, env=namespace_env((self.dir,)))
        wait_until(lambda: _alive(self.nslcd, "nslcd", self.nslcd_log) and (self.run_dir / "socket").exists(),
                   PATIENCE, message="nslcd's socket")

    def ldif(self):
        gids = {name: gid for name, (gid, _) in self.groups.items()}
        entries = [f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\ndc: orxd\no: orxd tests\n",
                   f"dn: ou=people,{SUFFIX}\nobjectClass: organizationalUnit\nou: people\n",
                   f"dn: ou=groups,{SUFFIX}\nobjectClass: organizationalUnit\nou: groups\n"]
        for name, (uid, group, password) in self.accounts.items():
            # A last change on day 0 is "change the password at the next login", as `passwd -e` writes it.
            shadow = "objectClass: shadowAccount\nshadowLastChange: 0\n" if name in self.expired else ""
            entries.append(f"dn: uid={name},ou=people,{SUFFIX}\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                           f"{shadow}uid: {name}\ncn: {name}\nsn: {name}\nuidNumber: {uid}\n"
                           f"gidNumber: {gids[group]}\nhomeDirectory: /home/{name}\nloginShell: /bin/sh\n"
                           f"userPassword: {ssha(password)}\n")
        for name, (gid, members) in self.groups.items():
            entries.append(f"dn: cn={name},ou=groups,{SUFFIX}\nobjectClass: posixGroup\ncn: {name}\n"
                           f"gidNumber: {gid}\n" + "".join(f"memberUid: {m}\n" for m in members))
        return "\n".join(entries)

    def _listening(self):
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
            return True
        return False

    def log(self):
        """slapd's log: a line for each connection, bind, search and password change."""
        return self.slapd_log.read_text(errors="replace")

    @property
    def binds(self):
        return {"/etc/nsswitch.conf": str(self.nsswitch), "/run/nslcd": str(self.run_dir), "/home": str(self.homes)}

    def run(self, *argv):
        """A command in a namespace that sees the directory's accounts, as the daemon's does."""
        return subprocess.run([str(NSRUN), *(f"{d}={s}" for d, s in self.binds.items()), "--", *argv],
                              env=namespace_env((self.dir,)), capture_output=True, text=True, timeout=PATIENCE)

    def home(self, account):
        """The account's home as the host sees it (/home/NAME in the namespaces)."""
        return self.homes / account

    def make_home(self, account):
        uid, group, _ = self.accounts[account]
        home = self.home(account)
        (home / ".ssh").mkdir(parents=True, exist_ok=True)
        for path, mode in ((home, 0o755), (home / ".ssh", 0o700)):
            os.chown(path, uid, self.groups[group][0])
            path.chmod(mode)
        return home

    def stack(self):
        """The daemon's stack as a site with nslcd writes it, the home made at the first login."""
        return "\n".join([
            "auth required pam_ldap.so",
            "account required pam_ldap.so",
            "password required pam_ldap.so",
            "session optional pam_mkhomedir.so umask=0022",
            "session required pam_permit.so",
        ]) + "\n"

    @staticmethod
    def su_stack():
        """su's stack for the login shell: root needs no password, the account is the directory's."""
        return "\n".join(["auth sufficient pam_rootok.so", "account required pam_ldap.so",
                          "session required pam_permit.so"]) + "\n"

    def stop(self):
        _stop(self.nslcd)
        _stop(self.slapd)


# --- clients that answer each prompt --------------------------------------------------------------------

def openssh(port, user, answers, tmp_path, method="keyboard-interactive", command=(), extra=(), timeout=60):
    """The OpenSSH client, each prompt answered through SSH_ASKPASS by the next of `answers`; the prompts it
    was shown are in the result's `prompts`, without the "(user@host) " OpenSSH puts before them."""
    tmp_path = pathlib.Path(tmp_path)
    tmp_path.mkdir(parents=True, exist_ok=True)
    answer_file = tmp_path / "askpass.answers"
    answer_file.write_text("".join(a + "\n" for a in answers))
    prompts = tmp_path / "askpass.prompts"
    prompts.unlink(missing_ok=True)
    # The answer is the line after as many as there were prompts before this one.
    askpass = write_script(tmp_path / "askpass",
                           f'#!/bin/sh\nprintf "%s\\n" "$1" >> {prompts}\n'
                           f'sed -n "$(wc -l < {prompts})p" {answer_file}\n')
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    args = ["ssh", "-p", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=no", "-o", f"PreferredAuthentications={method}", "-o", "NumberOfPasswordPrompts=1",
            "-o", "ConnectTimeout=20", "-F", "/dev/null", *extra, "-l", user, "127.0.0.1", *command]
    result = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    shown = prompts.read_text().splitlines() if prompts.exists() else []
    result.prompts = [re.sub(r"^\([^)]*\) ", "", p) for p in shown]
    return result


def kbdint_answers(*answers):
    """A paramiko keyboard-interactive handler answering each prompt with the next of `answers`; it keeps
    every round it was sent as (title, instructions, [(prompt, echo)])."""
    queue = list(answers)

    def handler(title, instructions, prompts):
        handler.rounds.append((title, instructions, list(prompts)))
        return [queue.pop(0) if queue else "" for _ in prompts]
    handler.rounds = []
    return handler


class Login:
    """How a client's login went: whether it got in, the prompts it was shown (texts), and where the
    client knows them, their echo flags and the connection's peer text for the records."""

    def __init__(self, ok, prompts, echoes=None, peer=None, output=""):
        self.ok, self.prompts, self.echoes, self.peer, self.output = ok, prompts, echoes, peer, output

    def __repr__(self):
        return f"Login(ok={self.ok}, prompts={self.prompts}, echoes={self.echoes}, output={self.output[-600:]!r})"


def _by_paramiko(daemon, user, answers, tmp_path, expected):
    t = paramiko.Transport(("127.0.0.1", daemon.port))
    t.start_client(timeout=20)
    peer = "{}:{}".format(*t.sock.getsockname()[:2])
    handler = kbdint_answers(*answers)
    try:
        t.auth_interactive(user, handler)
        ok = True
    except paramiko.AuthenticationException:
        ok = False
    t.close()
    shown = [p for _, _, prompts in handler.rounds for p in prompts]
    return Login(ok, [text for text, _ in shown], [echo for _, echo in shown], peer)


class _AnsweringClient(asyncssh.SSHClient):
    def __init__(self, answers):
        self.answers = list(answers)
        self.prompts = []
        self.attempts = 0

    def kbdint_auth_requested(self):
        # One attempt, as the other clients here make: asyncssh would otherwise start over after a failure.
        self.attempts += 1
        return "" if self.attempts == 1 else None

    def kbdint_challenge_received(self, name, instructions, lang, prompts):
        self.prompts += prompts
        return [self.answers.pop(0) if self.answers else "" for _ in prompts]


async def _asyncssh_login(port, user, answers):
    client = _AnsweringClient(answers)
    try:
        conn, _ = await asyncssh.create_connection(lambda: client, "127.0.0.1", port, username=user,
                                                   known_hosts=None, preferred_auth="keyboard-interactive")
    except (asyncssh.Error, OSError):
        return False, None, client.prompts
    peer = "{}:{}".format(*conn.get_extra_info("sockname")[:2])
    conn.close()
    await conn.wait_closed()
    return True, peer, client.prompts


def _by_asyncssh(daemon, user, answers, tmp_path, expected):
    ok, peer, shown = asyncio.run(_asyncssh_login(daemon.port, user, answers))
    return Login(ok, [text for text, _ in shown], [echo for _, echo in shown], peer)


# What the command-line clients show once they are in: the daemon's login shell is a fake su that says so.
LOGGED_IN = "fake-su says hello"


def _by_openssh(daemon, user, answers, tmp_path, expected):
    result = openssh(daemon.port, user, answers, tmp_path)
    output = (result.stdout + result.stderr).decode(errors="replace")
    return Login(LOGGED_IN in output, result.prompts, output=output)


def _wait_on_screen(session, pattern, at):
    """The first match of `pattern` on the client's terminal at or after offset `at`, reading on until
    there is one."""
    deadline = time.monotonic() + PATIENCE
    while (match := pattern.search(session.screen, at)) is None:
        left = deadline - time.monotonic()
        if left <= 0 or not session._read(left):
            raise AssertionError(f"no {pattern.pattern!r} on the client's terminal; got {bytes(session.screen)!r}")
    return match


def _by_plink(daemon, user, answers, tmp_path, expected):
    """plink on a terminal, each of the `expected` prompts typed in as it shows up; it stops at the first
    that does not come (plink then says "Access denied" and asks for the password method's password)."""
    putty = Putty(daemon, pathlib.Path(tmp_path) / "plink")
    argv = ["/usr/bin/plink", "-ssh", "-P", str(daemon.port), "-l", user, "-hostkey", putty.host_key(), "-t",
            "127.0.0.1"]
    session = TerminalSession(argv, putty.environment(user), (200, 24))
    shown = []
    at = 0
    try:
        for prompt, answer in zip(expected, answers):
            match = _wait_on_screen(session, re.compile(re.escape(prompt.encode()) + b"|Access denied"), at)
            if match.group(0) != prompt.encode():
                break
            shown.append(prompt)
            at = match.end()
            session.send(answer.encode() + b"\r")
        # After prompts it showed, plink waits for Return before it starts the session.
        done = re.compile(re.escape(LOGGED_IN.encode()) + b"|Access denied|Press Return to begin session")
        if _wait_on_screen(session, done, at).group(0).startswith(b"Press Return"):
            session.send(b"\r")
            _wait_on_screen(session, re.compile(re.escape(LOGGED_IN.encode())), at)
    finally:
        session.close()
    output = bytes(session.screen).decode(errors="replace")
    return Login(LOGGED_IN in output, shown, output=output)


CLIENTS = {"openssh": _by_openssh, "paramiko": _by_paramiko, "asyncssh": _by_asyncssh, "plink": _by_plink}


def log_in(client, daemon, user, answers, tmp_path, expected=()):
    """A keyboard-interactive login by `client` (a name from CLIENTS) that answers each prompt with the
    next of `answers`. plink is driven on a terminal and needs the `expected` prompt texts to know when
    to type; the command-line clients count as in when the daemon's login shell (a fake su) has spoken."""
    return CLIENTS[client](daemon, user, list(answers), tmp_path, list(expected))


# --- fixtures -------------------------------------------------------------------------------------------

OATH_ACCOUNTS = {"alice": "secret", "bob": "bob-pw"}


@pytest.fixture(scope="module")
def oath(tmp_path_factory):
    return OathUsers(tmp_path_factory.mktemp("oath"), OATH_ACCOUNTS)


@pytest.fixture
def fresh_oath(oath):
    """The module's users file with no code used yet."""
    oath.reset()
    return oath


RADIUS_PASSWORDS = {"radpw": "radpw-secret"}
RADIUS_CHALLENGES = {"radotp": ("radotp-secret", "246810")}


@pytest.fixture(scope="module")
def radius(tmp_path_factory):
    server = Radius(tmp_path_factory.mktemp("radius"), RADIUS_PASSWORDS, RADIUS_CHALLENGES)
    yield server
    server.stop()


# name: (uid, primary group, password); none of them is in the host's password database.
DIRECTORY_ACCOUNTS = {
    "ldapann": (48001, "ldap-ops", "ann-dir-pw"),
    "ldapben": (48002, "ldap-staff", "ben-dir-pw"),
    "ldapcat": (48003, "ldap-staff", "cat-dir-pw"),
    # Logs in to a shell once, so that the first login makes the home.
    "ldaphal": (48007, "ldap-ops", "hal-dir-pw"),
    # Whose passwords have expired: each for one test, since a change stays.
    "ldapdan": (48004, "ldap-staff", "dan-old-pw"),
    "ldapeve": (48005, "ldap-staff", "eve-old-pw"),
    "ldapfay": (48006, "ldap-staff", "fay-old-pw"),
}
DIRECTORY_EXPIRED = ("ldapdan", "ldapeve", "ldapfay")
# name: (gid, supplementary members)
DIRECTORY_GROUPS = {
    "ldap-ops": (48101, []),
    "ldap-staff": (48102, []),
    "ldap-readers": (48103, ["ldapben", "ldaphal"]),
}


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    server = Directory(tmp_path_factory.mktemp("directory"), DIRECTORY_ACCOUNTS, DIRECTORY_GROUPS, DIRECTORY_EXPIRED)
    yield server
    server.stop()
