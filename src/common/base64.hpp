#pragma once
// Base64 (RFC 4648, standard alphabet), as OpenSSH writes it in key files.

#include <optional>
#include <string>
#include <string_view>

namespace orxd {

std::string base64_encode(std::string_view bytes);

// Canonical base64 with whitespace anywhere; "=" only as the final padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orxd
