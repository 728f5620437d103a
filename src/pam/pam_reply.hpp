#pragma once
// What a PAM transaction running in a process of its own hands back to the daemon, and how it travels:
// one frame, a 4-byte big-endian body length and the body. The daemon reads these bytes from another
// process, whose modules may have done anything to it, so decoding trusts nothing in them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pam/pam_auth.hpp"

namespace orxd {

// A transaction that succeeded: the user PAM settled on (PAM_USER; empty when the modules left none)
// and the PAM environment ("NAME=VALUE" entries in PAM's order).
struct PamSession {
    std::string user;
    std::vector<std::string> environment;

    bool operator==(const PamSession&) const = default;
};

// What the transaction gave, or why it failed.
using PamOutcome = tl::expected<PamSession, PamError>;

// The outcome of pam_login as it travels.
PamOutcome outcome_of(tl::expected<PamLoggedIn, PamError> login);

// Frames larger than this are refused: an environment is a few hundred bytes.
inline constexpr std::size_t kMaxPamReply = 1 << 20;

std::string encode_pam_reply(const PamOutcome& outcome);

// The size of the frame that starts `received`, header included, once the header is there (nullopt
// before); a size above kMaxPamReply + 4 means the frame can never be accepted.
std::optional<std::size_t> pam_reply_size(std::string_view received);

// Decodes exactly one whole frame: nullopt when it is malformed or has bytes left over. Only what
// encode_pam_reply writes is accepted, so every decoded outcome encodes back to the same bytes.
std::optional<PamOutcome> decode_pam_reply(std::string_view frame);

// A prompt the transaction relays to the client, one frame of its own before the reply; the transaction
// then waits for the answer frame (pam_request.hpp).
std::string encode_pam_prompt(const RelayedPrompt& prompt);

// Whether the whole frame `frame` is a prompt rather than the reply (it is decoded as one or the other).
bool is_pam_prompt(std::string_view frame);

// As decode_pam_reply, for a prompt's frame.
std::optional<RelayedPrompt> decode_pam_prompt(std::string_view frame);

// What a key transaction hands back: whether the key is one the account accepts from that address, the
// notes for the operational log about the account's file (why it or a line of it was not used), and,
// for a login with an accepted key, the outcome of the PAM steps.
struct KeyReply {
    bool accepted = false;
    std::vector<std::string> notes;
    std::optional<PamOutcome> pam;
};

// Notes past this many are counted, not listed.
inline constexpr std::size_t kMaxKeyNotes = 20;

std::string encode_key_reply(const KeyReply& reply);

// As decode_pam_reply, for a key transaction's frame.
std::optional<KeyReply> decode_key_reply(std::string_view frame);

}  // namespace orxd
