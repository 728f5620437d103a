"""What the integration tests share, one module per noun:

  logins        a client's transport and password or keyboard-interactive login, the peer text
  records       the audit records of a connection (syslog) and the operational log's records
  raw_ssh       the protocol by hand: first bytes, hand-made authentication messages and channel
                requests, a client that stops reading
  channels      paramiko session channels that keep and record what the daemon sends; reads on them
  clients       the real SSH clients behind one adapter each (OpenSSH, PuTTY, Dropbear, node's ssh2,
                paramiko, asyncssh), OpenSSH with SSH_ASKPASS, one asyncssh session
  programs      the programs behind a login: recording login programs and fake `su`s
  probes        what the daemon process holds, read from /proc; waits for idle and for a baseline
  console       console logins: port configuration tables and the recording stand-in for /bin/orxcu
  orxcu         the real console client on a pseudo-terminal against a pseudo-serial line
  port_service  orxportd run from the build on a test's own directories
  load          many concurrent echo sessions through asyncssh
  audit_tools   rsyslogd, journald and fail2ban run for real on a test's own files

The daemon itself, its PAM stack and its syslog socket are the fixtures of conftest.py."""
