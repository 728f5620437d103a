#pragma once
// The texts of the audit records: who logged in and how, who failed to, who left. They are a public
// contract: dist/fail2ban/filter.d/orxd.conf counts the failures by them, so a change of wording is a
// change of that filter too.
//
// User names are the client's choice (as text: UTF-8, repaired where it was not) and are written escaped
// and cut (escape_controls); the peer's address follows the name, so no name can stand in its place at
// the end of a record.

#include <string>
#include <string_view>

namespace orxd::audit_record {

// A public key as the records name it.
struct KeyName {
    std::string_view type;         // "ssh-ed25519", ...
    std::string_view fingerprint;  // "SHA256:..."
};

// "Accepted password/pam for user alice 192.0.2.7:4133"; `method` is "password" or "keyboard-interactive".
std::string accepted_password(std::string_view method, std::string_view user_name, std::string_view peer);
// "Accepted publickey for user alice 192.0.2.7:4133 ssh-ed25519 SHA256:..."
std::string accepted_key(std::string_view user_name, std::string_view peer, KeyName key);
// "Accepted publickey for user alice 192.0.2.7:4133 ssh-ed25519-cert-v01@openssh.com ID alice@corp
// (serial 7) CA ssh-ed25519 SHA256:...": `certificate` is certificate_record's text, sshd's fields.
std::string accepted_certificate(std::string_view user_name, std::string_view peer, std::string_view certificate);

// "PAM error Authentication failure for user alice 192.0.2.7:4133"; `reason` names the failure (pam_reason).
std::string pam_error(std::string_view reason, std::string_view user_name, std::string_view peer);
// "Failed publickey for user alice 192.0.2.7:4133 ssh-ed25519 SHA256:...", without the key when the
// request carried none the daemon could read.
std::string failed_key(std::string_view user_name, std::string_view peer, const KeyName* key);
// "Failed publickey for user alice 192.0.2.7:4133 (bad signature)": a request the engine dropped.
std::string bad_signature(std::string_view user_name, std::string_view peer);

// The record a connection owes when it ends: nobody tried to log in, someone did, someone failed to.
std::string disconnected(std::string_view peer);
std::string disconnected_user(std::string_view user_name, std::string_view peer);
std::string disconnected_invalid_user(std::string_view user_name, std::string_view peer);

// A logged-in client that no longer answers the keepalive probes.
std::string client_not_responding(std::string_view peer);

}  // namespace orxd::audit_record
