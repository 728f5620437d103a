#include "login_target.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <memory>

#include "common/fd.hpp"
#include "common/text.hpp"

namespace orxd {

namespace {

using Code = CPtr<pcre2_code, pcre2_code_free>;
using MatchData = CPtr<pcre2_match_data, pcre2_match_data_free>;

// Compiled once; PCRE2 code is read-only after compilation and safe to share between threads.
// PCRE2_DOLLAR_ENDONLY keeps "$" from matching before a final line feed; UCP makes \d match every
// Unicode decimal digit; MATCH_INVALID_UTF lets names that are not UTF-8 simply fail to match.
const pcre2_code* login_pattern()
{
    static const Code code = [] {
        static constexpr char pattern[] = "^([^:]+):?(\\d*)$";
        int error = 0;
        PCRE2_SIZE offset = 0;
        return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                                  &offset, nullptr));
    }();
    return code.get();
}

}  // namespace

std::string user_name_text(const char* raw)
{
    return raw == nullptr ? std::string() : lossy_utf8(raw);
}

LoginTarget split_login(std::string_view user_name)
{
    const pcre2_code* code = login_pattern();
    if (code == nullptr) return {};
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return {};
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(user_name.data()), user_name.size(), 0, 0, data.get(), nullptr);
    if (rc < 3) return {};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return {std::string(user_name.substr(ov[2], ov[3] - ov[2])), std::string(user_name.substr(ov[4], ov[5] - ov[4]))};
}

std::string peer_host(const sockaddr* address, socklen_t length)
{
    if (address == nullptr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // An IPv4 client of a dual-stack socket is named by its IPv4 address, as sshd names it, so that
        // rules written for IPv4 networks (pam_access, a firewall) apply to it.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
            return text;
        }
        // inet_ntop follows RFC 5952 (lower case, longest zero run compressed).
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (v6->sin6_scope_id != 0) return fmt::format("{}%{}", text, v6->sin6_scope_id);
        return text;
    }
    return {};
}

std::string peer_text(const sockaddr* address, socklen_t length)
{
    if (address == nullptr) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // inet_ntop follows RFC 5952 (lower case, longest zero run compressed, IPv4-mapped tail).
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (v6->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", text, v6->sin6_scope_id, ntohs(v6->sin6_port));
        return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
    }
    return "unknown";
}

}  // namespace orxd
