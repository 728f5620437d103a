// The authorized_keys parser and the from= matcher: any bytes the file's owner may write. Every key handed
// on carries a blob that names its own type, and only an RSA blob has a modulus size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pam/authorized_keys.hpp"
#include "common/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orxd::AuthorizedKeys parsed = orxd::parse_authorized_keys(text);
    for (const auto& key : parsed.keys) {
        // A key is only ever handed on with a blob that names its own type.
        orxd::WireReader reader(key.blob);
        auto type = reader.string();
        if (!type || *type != key.type) std::abort();
        if (key.from) orxd::address_matches(*key.from, "192.0.2.1");
        const std::size_t bits = orxd::rsa_modulus_bits(key.blob);
        if (key.type != "ssh-rsa" && bits != 0) std::abort();
    }
    // The same bytes as a pattern list, against both address families.
    const std::string_view first_line = text.substr(0, text.find('\n'));
    orxd::address_matches(first_line, "2001:db8::1");
    orxd::address_matches(first_line, first_line);
    return 0;
}
