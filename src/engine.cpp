#include "engine.hpp"

#include <cstdint>
#include <string>

#include "offered_key.hpp"

namespace orxd {

namespace {

constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256,hmac-sha1-etm@openssh.com,"
    "hmac-sha1";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
constexpr std::uint64_t kRekeyBytes = 1073741824;
constexpr std::uint32_t kRekeySeconds = 3600;

Result<void> bind_option(ssh_bind bind, ssh_bind_options_e option, const void* value, const char* what)
{
    if (ssh_bind_options_set(bind, option, value) != SSH_OK) {
        return fail(Error::Kind::library, 0, std::string("cannot set ") + what + ": " + ssh_get_error(bind));
    }
    return {};
}

}  // namespace

Result<BindPtr> make_engine(KeyPtr host_key)
{
    BindPtr bind(ssh_bind_new());
    if (!bind) return fail(Error::Kind::library, 0, "cannot create the SSH engine");
    bool process_config = false;
    struct Setting {
        ssh_bind_options_e option;
        const void* value;
        const char* what;
    };
    const Setting settings[] = {
        {SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config, "configuration processing"},
        {SSH_BIND_OPTIONS_BANNER, kIdentificationToken, "identification"},
        {SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange algorithms"},
        {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeyAlgorithms, "host key algorithms"},
        {SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"},
        {SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"},
        {SSH_BIND_OPTIONS_HMAC_C_S, kMacs, "MACs"},
        {SSH_BIND_OPTIONS_HMAC_S_C, kMacs, "MACs"},
    };
    for (const auto& s : settings) {
        if (auto ok = bind_option(bind.get(), s.option, s.value, s.what); !ok) return tl::unexpected(ok.error());
    }
    // The bind owns the key from here on, also when the call fails.
    if (auto ok = bind_option(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, host_key.release(), "host key"); !ok) {
        return tl::unexpected(ok.error());
    }
    return bind;
}

Result<void> configure_session(ssh_session session)
{
    std::uint64_t rekey_bytes = kRekeyBytes;
    std::uint32_t rekey_seconds = kRekeySeconds;
    if (ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, kCompression) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, kCompression) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) != SSH_OK) {
        return fail(Error::Kind::library, 0, std::string("cannot configure the connection: ") + ssh_get_error(session));
    }
    // The refusal lists the methods that can succeed. Signatures the engine checks must be of a type a
    // login may use: without this it also takes RSA keys' SHA-1 ("ssh-rsa") signatures.
    if (ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kAcceptedSignatures) != SSH_OK) {
        return fail(Error::Kind::library, 0, std::string("cannot configure the connection: ") + ssh_get_error(session));
    }
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE);
    return {};
}

}  // namespace orxd
