#include "openssh_key.hpp"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/fd.hpp"
#include "common/wire.hpp"

namespace orxd {

namespace {

constexpr std::string_view kBegin = kOpensshKeyBegin;
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::size_t kLineLength = 70;

using Bytes32 = std::array<std::uint8_t, 32>;
using PkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view as_text(const Bytes32& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string armour(std::string_view blob)
{
    std::string b64 = base64_encode(blob);
    std::string out;
    out.reserve(b64.size() + b64.size() / kLineLength + kBegin.size() + kEnd.size() + 4);
    out += kBegin;
    out += '\n';
    for (std::size_t i = 0; i < b64.size(); i += kLineLength) {
        out += std::string_view(b64).substr(i, kLineLength);
        out += '\n';
    }
    out += kEnd;
    out += '\n';
    return out;
}

Result<std::string> dearmour(std::string_view text)
{
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.starts_with(kBegin))
        return invalid("not an OpenSSH private key (no \"" + std::string(kBegin) + "\" line)");
    if (!text.ends_with(kEnd)) return invalid("OpenSSH private key without its \"" + std::string(kEnd) + "\" line");
    std::string_view body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
    if (body.empty() || (body.front() != '\n' && body.front() != '\r')) {
        return invalid("OpenSSH private key with text after its first line");
    }
    auto blob = base64_decode(body);
    if (!blob) return invalid("OpenSSH private key with broken base64");
    return *blob;
}

std::string ed25519_public_blob(std::string_view pub)
{
    std::string blob;
    put_string(blob, kEd25519);
    put_string(blob, pub);
    return blob;
}

// The parts of an Ed25519 private section after the key type: public key, seed and public key, comment, padding.
Result<void> check_ed25519_private(WireReader& priv, std::string_view public_blob)
{
    auto pub = priv.string();
    auto secret = priv.string();
    auto comment = priv.string();
    if (!pub || !secret || !comment) return invalid("OpenSSH private key with a truncated ed25519 key");
    if (pub->size() != 32 || secret->size() != 64)
        return invalid("OpenSSH private key with an ed25519 key of the wrong size");
    std::string_view padding = priv.remaining();
    for (std::size_t i = 0; i < padding.size(); ++i) {
        if (static_cast<unsigned char>(padding[i]) != static_cast<unsigned char>(i + 1)) {
            return invalid("OpenSSH private key with broken padding");
        }
    }
    if (public_blob != ed25519_public_blob(*pub) || secret->substr(32) != *pub) {
        return invalid("OpenSSH private key whose ed25519 public key copies differ");
    }
    Bytes32 seed{};
    std::copy_n(secret->begin(), seed.size(), seed.begin());
    auto derived = ed25519_public_key(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!derived) return tl::unexpected(derived.error());
    if (as_text(*derived) != *pub)
        return invalid("OpenSSH private key whose ed25519 seed does not match its public key");
    return {};
}

// libssh checks little beyond what it needs to load the key; this catches damaged and inconsistent files
// before they become a host key that signs with one key and advertises another.
Result<void> check_openssh_blob(std::string_view blob)
{
    if (!blob.starts_with(kMagic)) return invalid("not an openssh-key-v1 private key");
    WireReader reader(blob.substr(kMagic.size()));
    auto cipher = reader.string();
    auto kdf = reader.string();
    auto kdf_options = reader.string();
    auto count = reader.u32();
    auto public_blob = reader.string();
    auto private_section = reader.string();
    if (!cipher || !kdf || !kdf_options || !count || !public_blob || !private_section) {
        return invalid("truncated OpenSSH private key");
    }
    if (*cipher != "none" || *kdf != "none") return invalid("the key is encrypted and no passphrase is given");
    if (*count != 1) return invalid("OpenSSH private key file holding " + std::to_string(*count) + " keys");
    if (private_section->size() % 8 != 0) return invalid("OpenSSH private key with a misaligned private section");

    WireReader priv(*private_section);
    auto check1 = priv.u32();
    auto check2 = priv.u32();
    auto type = priv.string();
    auto public_type = WireReader(*public_blob).string();
    if (!check1 || !check2 || !type || !public_type) return invalid("truncated OpenSSH private key");
    if (*check1 != *check2) return invalid("OpenSSH private key whose check integers differ");
    if (*type != *public_type) return invalid("OpenSSH private key whose public and private key types differ");
    if (*type == kEd25519) return check_ed25519_private(priv, *public_blob);
    // libssh leaks memory on key types it does not know, so they stop here.
    if (ssh_key_type_from_name(std::string(*type).c_str()) == SSH_KEYTYPE_UNKNOWN) {
        return invalid("OpenSSH private key of the unsupported type " + std::string(*type));
    }
    return {};
}

}  // namespace

Result<Bytes32> ed25519_public_key(const Bytes32& seed)
{
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    Bytes32 pub{};
    std::size_t len = pub.size();
    bool ok = pkey && EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) == 1 && len == pub.size();
    ERR_clear_error();
    if (!ok) return fail(Error::Kind::library, 0, "OpenSSL can not derive the ed25519 public key");
    return pub;
}

std::string encode_openssh_ed25519(const Bytes32& seed, const Bytes32& pub, std::uint32_t checkint)
{
    std::string secret(as_text(seed));
    secret += as_text(pub);

    std::string priv;
    put_u32(priv, checkint);
    put_u32(priv, checkint);
    put_string(priv, kEd25519);
    put_string(priv, as_text(pub));
    put_string(priv, secret);
    put_string(priv, "");  // comment
    for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

    std::string blob(kMagic);
    put_string(blob, "none");  // cipher
    put_string(blob, "none");  // kdf
    put_string(blob, "");      // kdf options
    put_u32(blob, 1);          // number of keys
    put_string(blob, ed25519_public_blob(as_text(pub)));
    put_string(blob, priv);

    std::string text = armour(blob);
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(priv.data(), priv.size());
    OPENSSL_cleanse(blob.data(), blob.size());
    return text;
}

Result<std::string> canonical_openssh_key(std::string_view text)
{
    auto blob = dearmour(text);
    if (!blob) return tl::unexpected(blob.error());
    auto checked = check_openssh_blob(*blob);
    std::string canonical = checked ? armour(*blob) : std::string();
    OPENSSL_cleanse(blob->data(), blob->size());
    if (!checked) return tl::unexpected(checked.error());
    return canonical;
}

}  // namespace orxd
