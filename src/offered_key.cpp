/*
 * Turns a publickey request's key into an OfferedKey: the key is exported to base64 and decoded
 * into its wire blob, then named and fingerprinted. It is then screened in order for security-key
 * types, types outside the accepted list, an unreadable certificate and a short RSA modulus, and
 * the first refusal found ends the checks. Only a missing key, a failed export or an undecodable
 * blob yield nullopt.
 */
#include "offered_key.hpp"

#include "pam/authorized_keys.hpp"
#include "pam/public_key.hpp"
#include "common/base64.hpp"
#include "common/fd.hpp"

namespace orxd {

namespace {

bool accepted_type(ssh_keytypes_e type)
{
    switch (type) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
        return true;
    default:
        return false;
    }
}

using CharPtr = CPtr<char, ssh_string_free_char>;

std::string fingerprint_of(ssh_key key)
{
    unsigned char* hash = nullptr;
    std::size_t length = 0;
    // A failed hash yields a placeholder rather than dropping the key.
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return "SHA256:?";
    CharPtr text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length));
    ssh_clean_pubkey_hash(&hash);
    return text ? std::string(text.get()) : std::string("SHA256:?");
}

}  // namespace

std::optional<OfferedKey> offered_key(ssh_message message)
{
    ssh_key key = ssh_message_auth_pubkey(message);  // owned by the message
    if (key == nullptr) return std::nullopt;
    char* raw = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
    CharPtr base64(raw);
    auto blob = base64_decode(base64.get());
    if (!blob) return std::nullopt;

    const ssh_keytypes_e type = ssh_key_type(key);
    const char* name = ssh_key_type_to_char(type);
    OfferedKey offered{name != nullptr ? name : "unknown", std::move(*blob), fingerprint_of(key), {}, std::nullopt};
    // Checked before accepted_type so that these types get their own reason.
    if (type == SSH_KEYTYPE_SK_ED25519 || type == SSH_KEYTYPE_SK_ECDSA) {
        offered.refusal = std::string(kSecurityKeyRefusal);
        return offered;
    }
    if (!accepted_type(type)) {
        offered.refusal = "key type " + offered.type + " is not accepted";
        return offered;
    }
    // The engine has read no more of a certificate than its key: what it says is read here, once.
    std::string_view plain_key = offered.blob;
    if (is_certificate_type(offered.type)) {
        auto certificate = parse_certificate(offered.blob);
        if (!certificate) {
            offered.refusal = "certificate not read: " + certificate.error().describe();
            return offered;
        }
        offered.certificate = std::move(*certificate);
        offered.fingerprint = key_fingerprint(offered.certificate->key);
        plain_key = offered.certificate->key;
    }
    // For a certificate this measures its inner key; a 1024-bit modulus gives "RSA key of 1024
    // bits is too short".
    if (key_type_of(plain_key) == "ssh-rsa" && rsa_modulus_bits(plain_key) < kMinRsaBits) {
        offered.refusal = "RSA key of " + std::to_string(rsa_modulus_bits(plain_key)) + " bits is too short";
    }
    // A refused key still comes back, with refusal set, so the caller can record it.
    return offered;
}

}  // namespace orxd
