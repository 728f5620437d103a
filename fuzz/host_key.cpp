// The system key file and the saved key: any text an administrator (or a damaged disk) leaves there.
// Besides the text itself, the input is also wrapped as the body of an OpenSSH private key, so that the
// binary "openssh-key-v1" layout is fuzzed without the fuzzer having to get base64 right. Keys that decode
// are private; an OpenSSH key the saved-key decoder takes, the system-key decoder takes too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "host_key.hpp"

namespace {

std::string armoured(std::string_view blob)
{
    std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t at = 0; at < b64.size(); at += 70) text += b64.substr(at, 70) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

void check(const orxd::Result<orxd::KeyPtr>& key)
{
    if (key && (!*key || ssh_key_is_private(key->get()) != 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 16384) return -1;  // far beyond any key file; RSA arithmetic on huge numbers only burns time
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto system_key = orxd::decode_private_key(text);
    check(system_key);
    const auto saved_key = orxd::decode_openssh_key(text);
    check(saved_key);
    // The system key decoder hands every OpenSSH text to the saved-key decoder.
    if (saved_key && text.find('\0') == std::string_view::npos && !system_key) std::abort();

    check(orxd::decode_openssh_key(armoured(text)));
    return 0;
}
