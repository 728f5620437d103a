/*
 * Frames a PAM transaction request as a 4-byte big-endian body length followed by three
 * length-prefixed strings: account, remote host and password. A reader checks the header with
 * pam_request_body_size against kMaxPamRequest before reading the body, and decoding requires that
 * the body is used up exactly.
 */
#include "pam_request.hpp"

#include "wire.hpp"

namespace orxd {

std::string encode_pam_request(const PamTransactionRequest& request)
{
    // Each string costs a 4-byte length prefix plus its bytes, so the reservation below is exact.
    const std::size_t body = 4 + request.account.size() + 4 + request.remote_host.size() + 4 + request.password.size();
    std::string frame;
    frame.reserve(4 + body);  // no reallocation leaves a copy of the password behind
    put_u32(frame, static_cast<std::uint32_t>(body));
    put_string(frame, request.account);
    put_string(frame, request.remote_host);
    put_string(frame, request.password);
    return frame;
}

std::optional<std::size_t> pam_request_body_size(std::string_view header)
{
    auto size = WireReader(header).u32();
    // Rejects an oversized length before any body bytes are read or buffered.
    if (!size || *size > kMaxPamRequest) return std::nullopt;
    return *size;
}

std::optional<PamTransactionRequest> decode_pam_request(std::string_view body)
{
    WireReader in(body);
    auto account = in.string();
    auto remote_host = in.string();
    auto password = in.string();
    // Trailing bytes after the password reject the request.
    if (!account || !remote_host || !password || !in.at_end()) return std::nullopt;
    return PamTransactionRequest{*account, *remote_host, *password};
}

}  // namespace orxd
