#include "offered_key.hpp"

#include "pam/authorized_keys.hpp"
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
    case SSH_KEYTYPE_SK_ED25519:
    case SSH_KEYTYPE_SK_ECDSA:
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
    OfferedKey offered{name != nullptr ? name : "unknown", std::move(*blob), fingerprint_of(key), {}};
    if (!accepted_type(type)) {
        offered.refusal = "key type " + offered.type + " is not accepted";
    } else if (type == SSH_KEYTYPE_RSA && rsa_modulus_bits(offered.blob) < kMinRsaBits) {
        offered.refusal = "RSA key of " + std::to_string(rsa_modulus_bits(offered.blob)) + " bits is too short";
    }
    return offered;
}

}  // namespace orxd
