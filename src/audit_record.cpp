/*
 * Builds the text of each audit record by string concatenation: user_at escapes the client's user
 * name and appends the peer, with_key appends a key's type and fingerprint, and each public
 * function puts its fixed wording in front of these. Nothing is checked or stored.
 */
#include "audit_record.hpp"

#include "common/text.hpp"

namespace orxd::audit_record {

namespace {

// "<user> <peer>", the tail of every record that names a user.
std::string user_at(std::string_view user_name, std::string_view peer)
{
    // Only the user name goes through escape_controls; the peer, method, reason and certificate
    // texts are appended as given.
    std::string text = escape_controls(user_name);
    text += ' ';
    text += peer;
    return text;
}

// Taking the text by value lets failed_key move its record in; the result gains " <type>
// <fingerprint>".
std::string with_key(std::string text, KeyName key)
{
    text += ' ';
    text += key.type;
    text += ' ';
    text += key.fingerprint;
    return text;
}

}  // namespace

std::string accepted_password(std::string_view method, std::string_view user_name, std::string_view peer)
{
    return "Accepted " + std::string(method) + "/pam for user " + user_at(user_name, peer);
}

std::string accepted_key(std::string_view user_name, std::string_view peer, KeyName key)
{
    return with_key("Accepted publickey for user " + user_at(user_name, peer), key);
}

std::string accepted_certificate(std::string_view user_name, std::string_view peer, std::string_view certificate)
{
    // The certificate text is appended as the caller gives it, after one space.
    return "Accepted publickey for user " + user_at(user_name, peer) + " " + std::string(certificate);
}

std::string pam_error(std::string_view reason, std::string_view user_name, std::string_view peer)
{
    return "PAM error " + std::string(reason) + " for user " + user_at(user_name, peer);
}

std::string failed_key(std::string_view user_name, std::string_view peer, const KeyName* key)
{
    std::string record = "Failed publickey for user " + user_at(user_name, peer);
    return key != nullptr ? with_key(std::move(record), *key) : record;
}

std::string bad_signature(std::string_view user_name, std::string_view peer)
{
    return "Failed publickey for user " + user_at(user_name, peer) + " (bad signature)";
}

std::string disconnected(std::string_view peer)
{
    return "Disconnected from " + std::string(peer);
}

std::string disconnected_user(std::string_view user_name, std::string_view peer)
{
    return "Disconnected from user " + user_at(user_name, peer);
}

std::string disconnected_invalid_user(std::string_view user_name, std::string_view peer)
{
    return "Disconnected from invalid user " + user_at(user_name, peer);
}

std::string client_not_responding(std::string_view peer)
{
    return "Timeout, client not responding from " + std::string(peer);
}

}  // namespace orxd::audit_record
