/*
 * Builds and parses the frames a connection writes to a transaction: the request, and answers to
 * relayed prompts. A request body holds seven fields in fixed order: five length-prefixed strings,
 * a kind byte between password and key blob, and a final relay flag. On reading, the header's size
 * is checked against a cap before the body is read, and the body must then decode exactly.
 */
#include "pam/pam_request.hpp"

#include "common/wire.hpp"

namespace orxd {

std::string encode_pam_request(const PamRequest& request)
{
    // Each string costs its 4-byte length plus its bytes, and kind and relay add one byte each:
    // with every string empty, the body is 5·4 + 2 = 22 bytes.
    const std::size_t body = 4 + request.account.size() + 4 + request.remote_host.size() + 4 + request.password.size() +
                             1 + 4 + request.key_blob.size() + 4 + request.key_address.size() + 1;
    std::string frame;
    frame.reserve(4 + body);  // no reallocation leaves a copy of the password behind
    put_u32(frame, static_cast<std::uint32_t>(body));
    put_string(frame, request.account);
    put_string(frame, request.remote_host);
    put_string(frame, request.password);
    frame += static_cast<char>(request.kind);
    put_string(frame, request.key_blob);
    put_string(frame, request.key_address);
    frame += static_cast<char>(request.relay_prompts ? 1 : 0);
    return frame;
}

std::optional<std::size_t> pam_request_body_size(std::string_view header)
{
    auto size = WireReader(header).u32();
    // A size over the cap is refused before read_request allocates a body of that size.
    if (!size || *size > kMaxPamRequest) return std::nullopt;
    return *size;
}

std::optional<PamRequest> decode_pam_request(std::string_view body)
{
    WireReader in(body);
    auto account = in.string();
    auto remote_host = in.string();
    auto password = in.string();
    auto kind = in.byte();
    auto key_blob = in.string();
    auto key_address = in.string();
    auto relay = in.byte();
    if (!account || !remote_host || !password || !kind || !key_blob || !key_address || !relay ||
        (*relay != 0 && *relay != 1) || !in.at_end()) {
        return std::nullopt;
    }
    const auto request_kind = static_cast<PamRequestKind>(*kind);
    // Only the three known kinds return a request; any other byte falls through to nullopt.
    switch (request_kind) {
    case PamRequestKind::password:
    case PamRequestKind::key_query:
    case PamRequestKind::key_login:
        return PamRequest{*account, *remote_host, *password, request_kind, *key_blob, *key_address, *relay == 1};
    }
    return std::nullopt;
}

std::string encode_pam_answer(std::string_view answer)
{
    std::string frame;
    frame.reserve(4 + 4 + answer.size());  // no reallocation leaves a copy of the answer behind
    // The body is the answer as one length-prefixed string: "abc" gives a body length of 7 and an
    // 11-byte frame.
    put_u32(frame, static_cast<std::uint32_t>(4 + answer.size()));
    put_string(frame, answer);
    return frame;
}

std::optional<std::size_t> pam_answer_body_size(std::string_view header)
{
    auto size = WireReader(header).u32();
    // The extra 4 leaves room for the answer's own length prefix within the body.
    if (!size || *size > 4 + kMaxPromptAnswer) return std::nullopt;
    return *size;
}

std::optional<std::string_view> decode_pam_answer(std::string_view body)
{
    WireReader in(body);
    auto answer = in.string();
    if (!answer || answer->size() > kMaxPromptAnswer || !in.at_end()) return std::nullopt;
    return *answer;
}

}  // namespace orxd
