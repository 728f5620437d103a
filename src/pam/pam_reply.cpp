/*
 * Encodes and decodes the frames a transaction's process writes back on its socket: a reply (a
 * success with user and environment, or a failure with code, abandoned flag and message), a
 * relayed prompt, and a key reply that can carry a whole reply frame inside it. Each body opens
 * with one type byte, and framed puts the 4-byte length in front. Decoders require the declared
 * length to match the frame exactly and stay within kMaxPamReply plus the header. They accept only
 * 0 or 1 in flag bytes and reject any bytes left over.
 */
#include "pam/pam_reply.hpp"

#include <cstdint>

#include "common/wire.hpp"

namespace orxd {

namespace {

// The type byte that opens each body: decode_pam_reply dispatches on S and F, and open_frame
// checks K or Q.
constexpr char kSuccess = 'S';
constexpr char kFailure = 'F';
constexpr char kKey = 'K';
constexpr char kPrompt = 'Q';
constexpr std::size_t kHeader = 4;

// Reads what follows the 'S' byte: the user, a count, and that many strings. A short read anywhere
// gives nullopt; the caller checks for bytes left over.
std::optional<PamOutcome> decode_session(WireReader& in)
{
    auto user = in.string();
    auto count = in.u32();
    if (!user || !count) return std::nullopt;
    std::vector<std::string> entries;
    // Each entry takes at least its 4-byte length, so a count the body cannot hold fails below anyway;
    // it is not trusted for the reservation.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto entry = in.string();
        if (!entry) return std::nullopt;
        entries.emplace_back(*entry);
    }
    return PamOutcome(PamSession{std::string(*user), std::move(entries)});
}

std::optional<PamOutcome> decode_error(WireReader& in)
{
    auto code = in.u32();
    auto abandoned = in.byte();
    auto message = in.string();
    // Flag bytes other than 0 or 1 are refused, so a decoded error encodes back to the same byte.
    if (!code || !abandoned || !message || (*abandoned != 0 && *abandoned != 1)) return std::nullopt;
    return PamOutcome(tl::unexpect, PamError{static_cast<int>(*code), std::string(*message), *abandoned == 1});
}

// Puts the body's length in front of it: a 10-byte body gives a 14-byte frame.
std::string framed(const std::string& body)
{
    std::string frame;
    frame.reserve(kHeader + body.size());
    put_u32(frame, static_cast<std::uint32_t>(body.size()));
    return frame + body;
}

// The body of a frame whose size is right and whose type byte is `type`.
std::optional<WireReader> open_frame(std::string_view frame, char type)
{
    auto size = pam_reply_size(frame);
    // The frame must be exactly the length its header declares, no more and no less.
    if (!size || *size != frame.size() || *size > kHeader + kMaxPamReply) return std::nullopt;
    WireReader in(frame.substr(kHeader));
    if (in.byte() != type) return std::nullopt;
    return in;
}

}  // namespace

PamOutcome outcome_of(tl::expected<PamLoggedIn, PamError> login)
{
    // A failure passes its PamError through unchanged; a success keeps the user and takes the PAM
    // environment as a vector.
    if (!login) return tl::unexpected(std::move(login.error()));
    return PamSession{std::move(login->user), login->env.to_vector()};
}

std::string encode_pam_reply(const PamOutcome& outcome)
{
    std::string body;
    if (outcome) {
        body += kSuccess;
        put_string(body, outcome->user);
        put_u32(body, static_cast<std::uint32_t>(outcome->environment.size()));
        for (const auto& entry : outcome->environment) put_string(body, entry);
    } else {
        body += kFailure;
        put_u32(body, static_cast<std::uint32_t>(outcome.error().code));
        body += static_cast<char>(outcome.error().abandoned ? 1 : 0);
        put_string(body, outcome.error().message);
    }
    return framed(body);
}

// Reads only the header: fewer than 4 bytes gives nullopt, and a header of 5 gives 9. There is no
// cap here; each caller compares the result with kMaxPamReply.
std::optional<std::size_t> pam_reply_size(std::string_view received)
{
    WireReader in(received);
    auto size = in.u32();
    if (!size) return std::nullopt;
    return kHeader + static_cast<std::size_t>(*size);
}

std::optional<PamOutcome> decode_pam_reply(std::string_view frame)
{
    auto size = pam_reply_size(frame);
    if (!size || *size != frame.size() || *size > kHeader + kMaxPamReply) return std::nullopt;
    WireReader in(frame.substr(kHeader));
    std::optional<PamOutcome> outcome;
    // An empty body yields '\0', which falls to the default and is refused.
    switch (in.byte().value_or('\0')) {
    case kSuccess:
        outcome = decode_session(in);
        break;
    case kFailure:
        outcome = decode_error(in);
        break;
    default:
        return std::nullopt;
    }
    // Leftover bytes after a well-formed session or error make the whole frame invalid.
    if (!in.at_end()) return std::nullopt;
    return outcome;
}

std::string encode_pam_prompt(const RelayedPrompt& prompt)
{
    std::string body(1, kPrompt);
    body += static_cast<char>(prompt.echo ? 1 : 0);
    put_string(body, prompt.text);
    put_string(body, prompt.instruction);
    return framed(body);
}

bool is_pam_prompt(std::string_view frame)
{
    // Looks only at the type byte after the header, so it answers even for a frame still arriving;
    // receive calls it only once the whole frame is there.
    return frame.size() > kHeader && frame[kHeader] == kPrompt;
}

std::optional<RelayedPrompt> decode_pam_prompt(std::string_view frame)
{
    auto in = open_frame(frame, kPrompt);
    if (!in) return std::nullopt;
    auto echo = in->byte();
    auto text = in->string();
    auto instruction = in->string();
    if (!echo || (*echo != 0 && *echo != 1) || !text || !instruction || !in->at_end()) return std::nullopt;
    return RelayedPrompt{std::string(*text), *echo == 1, std::string(*instruction)};
}

std::string encode_key_reply(const KeyReply& reply)
{
    std::string body(1, kKey);
    body += static_cast<char>(reply.accepted ? 1 : 0);
    put_u32(body, static_cast<std::uint32_t>(reply.notes.size()));
    for (const auto& note : reply.notes) put_string(body, note);
    body += static_cast<char>(reply.pam ? 1 : 0);
    // The nested reply goes in as a string, so it keeps its own 4-byte header inside the key
    // frame.
    if (reply.pam) put_string(body, encode_pam_reply(*reply.pam));
    return framed(body);
}

std::optional<KeyReply> decode_key_reply(std::string_view frame)
{
    auto in = open_frame(frame, kKey);
    if (!in) return std::nullopt;
    KeyReply reply;
    auto accepted = in->byte();
    auto count = in->u32();
    // The count is capped at kMaxKeyNotes before the loop, so a large count is refused without
    // reading any notes.
    if (!accepted || !count || (*accepted != 0 && *accepted != 1) || *count > kMaxKeyNotes) return std::nullopt;
    reply.accepted = *accepted == 1;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto note = in->string();
        if (!note) return std::nullopt;
        reply.notes.emplace_back(*note);
    }
    auto has_pam = in->byte();
    if (!has_pam || (*has_pam != 0 && *has_pam != 1)) return std::nullopt;
    if (*has_pam == 1) {
        auto pam = in->string();
        if (!pam) return std::nullopt;
        // The nested frame is decoded with every check of a top-level reply, its own length
        // included.
        reply.pam = decode_pam_reply(*pam);
        if (!reply.pam) return std::nullopt;
    }
    if (!in->at_end()) return std::nullopt;
    return reply;
}

}  // namespace orxd
