#pragma once
// Who is connecting and as whom: the peer's address text and the split of the SSH user name.

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace orxd {

struct LoginTarget {
    std::string account;
    std::string console_port;  // decimal digits as typed (any Unicode decimal digit), possibly empty
};

// The user name of a request as text: bytes that are not UTF-8 are shown as U+FFFD.
std::string user_name_text(const char* raw);

// Splits "account[:digits]"; a name that does not have that shape yields two empty texts.
LoginTarget split_login(std::string_view user_name);

// "a.b.c.d:port", "[v6%scope]:port", or "unknown" when there is no IPv4/IPv6 address.
std::string peer_text(const sockaddr* address, socklen_t length);

// The peer's address alone, as sshd gives it to PAM (PAM_RHOST): "a.b.c.d", "v6" or "v6%scope" without
// brackets, an IPv4-mapped IPv6 address as its IPv4 address; empty when there is no IPv4/IPv6 address.
std::string peer_host(const sockaddr* address, socklen_t length);

}  // namespace orxd
