/*
 * Parses SSH public key blobs of the Ed25519, NIST-curve ECDSA and RSA types, checking the shape
 * of each field, and uses OpenSSL to verify SSH signatures made by those keys. verify_signature
 * first reads the blob's fields through split_blob and take_parts, which look the type up in
 * kKeyTypes. load_key then builds an EVP_PKEY, and each family checks the signature its own way:
 * Ed25519 raw, ECDSA converted from two mpints to DER, RSA left-padded to the modulus length.
 * read_key_fields reuses the same field checks to re-encode a key found inside a certificate. Each
 * OpenSSL failure goes through openssl_failure, which empties the thread's error queue.
 */
#include "pam/public_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

#include "common/base64.hpp"
#include "common/fd.hpp"

namespace orxd {

namespace {

using PkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamBuildPtr = CPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = CPtr<OSSL_PARAM, OSSL_PARAM_free>;
using BignumPtr = CPtr<BIGNUM, BN_free>;
using EcdsaSigPtr = CPtr<ECDSA_SIG, ECDSA_SIG_free>;

// Chooses how take_parts reads a key's fields, how load_key builds the key and how
// verify_signature checks a signature.
enum class Family { ed25519, ecdsa, rsa };

struct KeyType {
    std::string_view name;
    Family family;
    std::string_view curve;     // ECDSA: the curve as the blob names it
    const char* group;          // ECDSA: the curve as OpenSSL names it
    std::size_t field_bytes;    // ECDSA: one coordinate
    const EVP_MD* (*digest)();  // ECDSA: the hash its signatures are made over (RFC 5656 6.2.1)
};

// Looked up by exact type name. Only the ECDSA rows fill curve, group, field_bytes and digest; the
// others leave them empty or null. P-521 takes 66 bytes because 521 bits round up to 66 bytes.
constexpr std::array<KeyType, 5> kKeyTypes = {{
    {"ssh-ed25519", Family::ed25519, {}, nullptr, 0, nullptr},
    {"ecdsa-sha2-nistp256", Family::ecdsa, "nistp256", "P-256", 32, EVP_sha256},
    {"ecdsa-sha2-nistp384", Family::ecdsa, "nistp384", "P-384", 48, EVP_sha384},
    {"ecdsa-sha2-nistp521", Family::ecdsa, "nistp521", "P-521", 66, EVP_sha512},
    {"ssh-rsa", Family::rsa, {}, nullptr, 0, nullptr},
}};

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
// 16384 / 8 = 2048 bytes, plus one for the zero byte that keeps an integer with its top bit set
// positive, so 2049.
constexpr std::size_t kMaxRsaIntegerBytes = kMaxRsaBits / 8 + 1;  // and the sign byte

// The pointer refers into the static table, so it stays valid for the life of the program; nullptr
// for a name the table lacks.
const KeyType* find_key_type(std::string_view name)
{
    auto it = std::find_if(kKeyTypes.begin(), kKeyTypes.end(), [&](const KeyType& t) { return t.name == name; });
    return it == kKeyTypes.end() ? nullptr : &*it;
}

// The key's fields as they stand in the blob: Ed25519 its key; ECDSA its point; RSA e, then n.
struct KeyParts {
    // The views point into the blob or reader they were taken from, so a KeyParts must not outlive
    // that buffer.
    const KeyType* type = nullptr;
    std::string_view first;
    std::string_view second;
};

const unsigned char* bytes_of(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A positive mpint (RFC 4251 5) in its one shortest form: no sign bit, no leading zero it does not need.
bool positive_mpint(std::string_view bytes, std::size_t max_bytes)
{
    // Examples: "\x00\x80" passes because the zero is needed; "\x00\x7f" fails because it is not;
    // "\x80" fails as negative; a lone "\x00" fails, so zero itself is refused.
    if (bytes.empty() || bytes.size() > max_bytes) return false;
    const auto first = static_cast<unsigned char>(bytes[0]);
    if ((first & 0x80u) != 0) return false;
    return first != 0 || (bytes.size() > 1 && (static_cast<unsigned char>(bytes[1]) & 0x80u) != 0);
}

// positive_mpint allows at most one leading zero, and only when it is the sign byte; removing it
// leaves the unsigned magnitude.
std::string_view magnitude(std::string_view mpint)
{
    if (!mpint.empty() && mpint.front() == '\0') mpint.remove_prefix(1);
    return mpint;
}

// Advances `in` past the fields but does not require it to be at its end. split_blob checks that,
// and read_key_fields leaves the rest to the certificate's reader.
Result<KeyParts> take_parts(WireReader& in, std::string_view type_name)
{
    KeyParts parts{find_key_type(type_name), {}, {}};
    if (parts.type == nullptr) return invalid("unknown key type");
    switch (parts.type->family) {
    case Family::ed25519: {
        auto key = in.string();
        if (!key || key->size() != kEd25519KeyBytes) return invalid("malformed Ed25519 key");
        parts.first = *key;
        return parts;
    }
    case Family::ecdsa: {
        auto curve = in.string();
        auto point = in.string();
        // Uncompressed (SEC 1 2.3.3), the only form OpenSSH writes.
        if (!curve || *curve != parts.type->curve || !point || point->size() != 1 + 2 * parts.type->field_bytes ||
            point->front() != '\x04') {
            return invalid("malformed ECDSA key");
        }
        parts.first = *point;
        return parts;
    }
    case Family::rsa: {
        auto exponent = in.string();
        auto modulus = in.string();
        // This caps only the encoded length. verify_rsa checks the modulus's real bit size after
        // the key is loaded.
        if (!exponent || !modulus || !positive_mpint(*exponent, kMaxRsaIntegerBytes) ||
            !positive_mpint(*modulus, kMaxRsaIntegerBytes)) {
            return invalid("malformed RSA key");
        }
        parts.first = *exponent;
        parts.second = *modulus;
        return parts;
    }
    }
    return invalid("unknown key type");
}

Result<KeyParts> split_blob(std::string_view blob)
{
    WireReader in(blob);
    auto type = in.string();
    if (!type) return invalid("malformed key");
    auto parts = take_parts(in, *type);
    // Trailing bytes are refused, so a key blob has only one accepted encoding.
    if (parts && !in.at_end()) return invalid("bytes after the key");
    return parts;
}

// OpenSSL leaves the reasons of a failure in the thread's error queue; they are dropped here, where the
// failure becomes a value, so that none is taken for another call's later.
tl::unexpected<Error> openssl_failure(std::string context)
{
    ::ERR_clear_error();
    return fail(Error::Kind::library, 0, std::move(context));
}

BignumPtr bignum(std::string_view mpint)
{
    const std::string_view m = magnitude(mpint);
    // An empty pointer means BN_bin2bn failed; every caller tests for it before use.
    return BignumPtr(::BN_bin2bn(bytes_of(m), static_cast<int>(m.size()), nullptr));
}

Result<PkeyPtr> from_params(const char* algorithm, OSSL_PARAM_BLD* build)
{
    ParamsPtr params(::OSSL_PARAM_BLD_to_param(build));
    PkeyCtxPtr context(::EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || ::EVP_PKEY_fromdata_init(context.get()) != 1 ||
        ::EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return openssl_failure("the key is not a valid one");
    }
    return PkeyPtr(raw);
}

Result<PkeyPtr> ecdsa_key(const KeyParts& parts)
{
    ParamBuildPtr build(::OSSL_PARAM_BLD_new());
    // A length of 0 makes OpenSSL take the group name's length from its terminating NUL.
    if (!build ||
        ::OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, parts.type->group, 0) != 1 ||
        ::OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, parts.first.data(),
                                           parts.first.size()) != 1) {
        return openssl_failure("cannot build the ECDSA key");
    }
    return from_params("EC", build.get());
}

Result<PkeyPtr> rsa_key(const KeyParts& parts)
{
    BignumPtr exponent = bignum(parts.first);
    BignumPtr modulus = bignum(parts.second);
    ParamBuildPtr build(::OSSL_PARAM_BLD_new());
    // The builder refers to the numbers until it makes the parameters: they outlive from_params.
    if (!exponent || !modulus || !build ||
        ::OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        ::OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return openssl_failure("cannot build the RSA key");
    }
    return from_params("RSA", build.get());
}

// No further check of the key (OpenSSL's public key check would test an RSA modulus for primality, a
// cost on every login): it is one the administrator listed, and a key that is not a valid one makes no
// signature verify. OpenSSL refuses an ECDSA point off its curve as it reads it.
Result<PkeyPtr> load_key(const KeyParts& parts)
{
    switch (parts.type->family) {
    case Family::ed25519: {
        const std::string_view raw = parts.first;
        // take_parts has already required exactly 32 bytes.
        PkeyPtr key(::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw), raw.size()));
        if (!key) return openssl_failure("the Ed25519 key is not a valid one");
        return key;
    }
    case Family::ecdsa:
        return ecdsa_key(parts);
    case Family::rsa:
        return rsa_key(parts);
    }
    return invalid("unknown key type");
}

Result<void> digest_verify(EVP_PKEY* key, const EVP_MD* digest, std::string_view signature, std::string_view data)
{
    MdCtxPtr context(::EVP_MD_CTX_new());
    // A null digest is what Ed25519 needs, since EdDSA hashes internally. Any result other than 1,
    // whether a mismatch or an internal error, gives the same failure.
    if (!context || ::EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key) != 1) {
        return openssl_failure("cannot start the signature check");
    }
    if (::EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(data), data.size()) != 1) {
        return openssl_failure("the signature does not verify");
    }
    return {};
}

// The SSH form of an ECDSA signature (two mpints, RFC 5656 3.1.2) in the DER form OpenSSL checks.
Result<std::string> ecdsa_der(std::string_view blob, std::size_t field_bytes)
{
    WireReader in(blob);
    auto r = in.string();
    auto s = in.string();
    // Each integer may take one byte more than a coordinate. For P-256 that is up to 33 bytes: 32
    // plus the sign byte.
    if (!r || !s || !in.at_end() || !positive_mpint(*r, field_bytes + 1) || !positive_mpint(*s, field_bytes + 1)) {
        return invalid("malformed ECDSA signature");
    }
    BignumPtr r_number = bignum(*r);
    BignumPtr s_number = bignum(*s);
    EcdsaSigPtr signature(::ECDSA_SIG_new());
    if (!r_number || !s_number || !signature ||
        ::ECDSA_SIG_set0(signature.get(), r_number.get(), s_number.get()) != 1) {
        return openssl_failure("cannot read the ECDSA signature");
    }
    // The signature owns the numbers now.
    (void)r_number.release();
    (void)s_number.release();
    // The first call only measures. The second call writes and advances `out`, so it gets a copy
    // of the pointer and `der` keeps its start.
    const int size = ::i2d_ECDSA_SIG(signature.get(), nullptr);
    if (size <= 0) return openssl_failure("cannot encode the ECDSA signature");
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (::i2d_ECDSA_SIG(signature.get(), &out) != size) return openssl_failure("cannot encode the ECDSA signature");
    return der;
}

// Only the two SHA-2 names map to a digest. Anything else, including another family's name, gives
// nullptr.
const EVP_MD* rsa_digest(std::string_view algorithm)
{
    if (algorithm == "rsa-sha2-256") return ::EVP_sha256();
    if (algorithm == "rsa-sha2-512") return ::EVP_sha512();
    return nullptr;
}

Result<void> verify_rsa(EVP_PKEY* key, std::string_view algorithm, std::string_view signature, std::string_view data)
{
    if (algorithm == "ssh-rsa") {
        return invalid("RSA signature with SHA-1 (ssh-rsa): only rsa-sha2-256 and rsa-sha2-512");
    }
    const EVP_MD* digest = rsa_digest(algorithm);
    if (digest == nullptr) return invalid("signature algorithm does not match the RSA key");
    // The size comes from the loaded modulus, so it has to lie between 2048 and 16384 bits.
    const int bits = ::EVP_PKEY_get_bits(key);
    if (bits < static_cast<int>(kMinCaRsaBits) || bits > static_cast<int>(kMaxRsaBits)) {
        return invalid("RSA key of " + std::to_string(bits) + " bits is outside the accepted sizes");
    }
    // OpenSSH accepts a signature that lost its leading zero bytes; OpenSSL wants the modulus's length.
    const auto size = static_cast<std::size_t>(::EVP_PKEY_get_size(key));
    // Example: a 2048-bit key has size 256, so a 255-byte signature gets one zero byte in front.
    // An empty or 257-byte signature is refused.
    if (signature.empty() || signature.size() > size) return invalid("malformed RSA signature");
    std::string padded(size - signature.size(), '\0');
    padded += signature;
    return digest_verify(key, digest, padded, data);
}

}  // namespace

bool known_key_type(std::string_view type)
{
    return find_key_type(type) != nullptr;
}

// The fields are written back in the order they were read: type, curve for ECDSA, key or point or
// e, and n for RSA. The result therefore reads back through split_blob. The curve is written from
// the table, which equals what take_parts accepted.
Result<std::string> read_key_fields(WireReader& in, std::string_view type)
{
    auto parts = take_parts(in, type);
    if (!parts) return tl::unexpected(parts.error());
    std::string blob;
    put_string(blob, type);
    if (parts->type->family == Family::ecdsa) put_string(blob, parts->type->curve);
    put_string(blob, parts->first);
    if (parts->type->family == Family::rsa) put_string(blob, parts->second);
    return blob;
}

// Reads only the first string and does not check that the rest is a valid key.
std::string key_type_of(std::string_view blob)
{
    WireReader in(blob);
    auto type = in.string();
    return type ? std::string(*type) : std::string();
}

Result<void> verify_signature(std::string_view key_blob, std::string_view algorithm, std::string_view signature,
                              std::string_view data)
{
    // The key is split and loaded before the algorithm is compared, so a malformed key is reported
    // ahead of an algorithm mismatch.
    auto parts = split_blob(key_blob);
    if (!parts) return tl::unexpected(parts.error());
    auto key = load_key(*parts);
    if (!key) return tl::unexpected(key.error());
    const KeyType& type = *parts->type;
    switch (type.family) {
    case Family::ed25519:
        // For Ed25519 and ECDSA the signature algorithm's name is the key type's own name.
        if (algorithm != type.name) return invalid("signature algorithm does not match the Ed25519 key");
        if (signature.size() != kEd25519SignatureBytes) return invalid("malformed Ed25519 signature");
        return digest_verify(key->get(), nullptr, signature, data);
    case Family::ecdsa: {
        if (algorithm != type.name) return invalid("signature algorithm does not match the ECDSA key");
        auto der = ecdsa_der(signature, type.field_bytes);
        if (!der) return tl::unexpected(der.error());
        return digest_verify(key->get(), type.digest(), *der, data);
    }
    case Family::rsa:
        return verify_rsa(key->get(), algorithm, signature, data);
    }
    return invalid("unknown key type");
}

std::string key_fingerprint(std::string_view key_blob)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int size = 0;
    // A hashing failure gives a placeholder fingerprint rather than an error, so callers always
    // get printable text.
    if (::EVP_Digest(key_blob.data(), key_blob.size(), hash.data(), &size, ::EVP_sha256(), nullptr) != 1) {
        ::ERR_clear_error();
        return "SHA256:?";
    }
    // A SHA-256 hash of 32 bytes encodes to 44 base64 characters ending in one '='. The loop
    // strips it and leaves 43.
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(hash.data()), size));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

// Everything fetched here is freed at once. Return values are ignored, since a failure here only
// moves the cost to the first real check.
void prepare_signature_checks()
{
    ::OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    for (const char* name : {"ED25519", "EC", "RSA"}) {
        // The key types go by their key-management names ("EC"), while the signature algorithms
        // below use "ECDSA".
        PkeyCtxPtr unused(::EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
    }
    for (const char* name : {"ED25519", "ECDSA", "RSA"}) {
        ::EVP_SIGNATURE_free(::EVP_SIGNATURE_fetch(nullptr, name, nullptr));
    }
    for (const char* name : {"SHA256", "SHA384", "SHA512"}) ::EVP_MD_free(::EVP_MD_fetch(nullptr, name, nullptr));
}

}  // namespace orxd
