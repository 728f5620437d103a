#pragma once
// What a connection hands to the PAM broker for one attempt, and how it travels: one frame, a 4-byte
// big-endian body length and the body, the fields in the SSH wire encoding in the order below. The
// frame has a length because the connection keeps its end of the transaction's socket open for as
// long as it wants the outcome: closing (or shutting down) that end is what cancels the transaction.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pam/pam_auth.hpp"

namespace orxd {

// What a transaction is asked: a password login; whether a key is accepted (a query, before the client
// proves it holds the key); or a key login (the engine has checked the key's signature).
enum class PamRequestKind : char { password = 'P', key_query = 'Q', key_login = 'K' };

// A field added here goes at the end of the encoding, in encode_pam_request and decode_pam_request alike.
// Fields a kind does not use travel empty.
struct PamRequest {
    std::string_view account = {};
    std::string_view remote_host = {};  // the client's address, as the modules see it in PAM_RHOST
    std::string_view password = {};
    PamRequestKind kind = PamRequestKind::password;
    std::string_view key_blob = {};     // the public key as the client sent it (SSH wire encoding)
    std::string_view key_address = {};  // the client's address, for from=
    bool relay_prompts = false;         // the client can be asked further prompts (keyboard-interactive)
};

// Anything near this size is not a request.
inline constexpr std::size_t kMaxPamRequest = 1 << 22;

// The whole frame. It holds the password: the caller wipes it once written.
std::string encode_pam_request(const PamRequest& request);

// The body's size from the frame's first 4 bytes; nullopt when it exceeds kMaxPamRequest.
std::optional<std::size_t> pam_request_body_size(std::string_view header);

// The fields of a whole body (the views point into it); nullopt when it is malformed or has bytes left over.
std::optional<PamRequest> decode_pam_request(std::string_view body);

// The client's answer to a relayed prompt (pam_reply.hpp), a frame of the same form as the request. It
// may be a secret: the caller wipes it once written.
std::string encode_pam_answer(std::string_view answer);

// The body's size from an answer frame's first 4 bytes; nullopt when it exceeds what an answer can be.
std::optional<std::size_t> pam_answer_body_size(std::string_view header);

// The answer of a whole body; nullopt when it is malformed, too long, or has bytes left over.
std::optional<std::string_view> decode_pam_answer(std::string_view body);

}  // namespace orxd
