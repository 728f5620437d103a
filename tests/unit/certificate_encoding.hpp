#pragma once
// A parsed certificate back in its wire encoding, field by field as OpenSSH lays it out. The tests make
// variants of real certificates with it, and the fuzz target checks that a parse keeps every byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire.hpp"
#include "pam/certificate.hpp"

namespace orxd::testing_support {

inline void put_u64(std::string& out, std::uint64_t value)
{
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

inline std::string encode_options(const std::vector<CertificateOption>& options)
{
    std::string out;
    for (const auto& option : options) {
        put_string(out, option.name);
        put_string(out, option.data);
    }
    return out;
}

inline std::string encode_signature(std::string_view algorithm, std::string_view signature)
{
    std::string out;
    put_string(out, algorithm);
    put_string(out, signature);
    return out;
}

// Everything up to the signature field.
inline std::string encode_signed_part(const Certificate& c)
{
    std::string out;
    put_string(out, c.type);
    put_string(out, c.nonce);
    WireReader key(c.key);
    (void)key.string();  // the plain key's type name: a certificate has its own
    out += key.remaining();
    put_u64(out, c.serial);
    put_u32(out, c.kind);
    put_string(out, c.key_id);
    std::string principals;
    for (const auto& principal : c.principals) put_string(principals, principal);
    put_string(out, principals);
    put_u64(out, c.valid_after);
    put_u64(out, c.valid_before);
    put_string(out, encode_options(c.critical_options));
    put_string(out, encode_options(c.extensions));
    put_string(out, c.reserved);
    put_string(out, c.signature_key);
    return out;
}

inline std::string encode_certificate(const Certificate& c)
{
    std::string out = encode_signed_part(c);
    put_string(out, encode_signature(c.signature_algorithm, c.signature));
    return out;
}

}  // namespace orxd::testing_support
