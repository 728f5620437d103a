/*
 * Frames the outcome of a PAM transaction for the wire and reads such frames back. Each frame is a
 * 4-byte big-endian body length followed by the body. A success body is the tag 'S', an entry
 * count and that many length-prefixed strings. A failure body is the tag 'F', a u32 code, an
 * abandoned byte (0 or 1) and a length-prefixed message. A reader first calls pam_reply_size on
 * the first four bytes to learn how many bytes to collect, then passes exactly that many to
 * decode_pam_reply.
 */
#include "pam_reply.hpp"

#include <cstdint>

namespace orxd {

namespace {

constexpr char kSuccess = 'S';
constexpr char kFailure = 'F';
constexpr std::size_t kHeader = 4;

// Writes big-endian, most significant byte first; for example, 0x00000105 becomes 00 00 01 05.
void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_text(std::string& out, std::string_view text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Reads from the front of `in`; every read fails once the bytes run out.
class Cursor {
public:
    explicit Cursor(std::string_view in) : in_(in) {}

    std::optional<std::uint32_t> u32()
    {
        if (in_.size() < 4) return std::nullopt;
        std::uint32_t value = 0;
        // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the
        // upper bits.
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in_[i]);
        in_.remove_prefix(4);
        return value;
    }

    std::optional<char> byte()
    {
        if (in_.empty()) return std::nullopt;
        char c = in_.front();
        in_.remove_prefix(1);
        return c;
    }

    std::optional<std::string> text()
    {
        auto size = u32();
        // A length that runs past the remaining bytes fails and consumes nothing more, rather than
        // returning a short string.
        if (!size || *size > in_.size()) return std::nullopt;
        std::string out(in_.substr(0, *size));
        in_.remove_prefix(*size);
        return out;
    }

    bool at_end() const { return in_.empty(); }

private:
    std::string_view in_;
};

std::optional<PamOutcome> decode_environment(Cursor& in)
{
    auto count = in.u32();
    if (!count) return std::nullopt;
    std::vector<std::string> entries;
    // Each entry takes at least its 4-byte length, so a count the body cannot hold fails below anyway;
    // it is not trusted for the reservation.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto entry = in.text();
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return PamOutcome(std::move(entries));
}

std::optional<PamOutcome> decode_error(Cursor& in)
{
    auto code = in.u32();
    auto abandoned = in.byte();
    auto message = in.text();
    // All three reads happen before any check; once one fails the later ones fail too, because the
    // cursor stays short. The abandoned byte must be exactly 0 or 1.
    if (!code || !abandoned || !message || (*abandoned != 0 && *abandoned != 1)) return std::nullopt;
    // Reading the code back as int undoes the unsigned cast in encode_pam_reply, so a negative
    // code such as -1 survives the trip.
    return PamOutcome(tl::unexpect, PamError{static_cast<int>(*code), std::move(*message), *abandoned == 1});
}

}  // namespace

std::string encode_pam_reply(const PamOutcome& outcome)
{
    std::string body;
    if (outcome) {
        body += kSuccess;
        put_u32(body, static_cast<std::uint32_t>(outcome->size()));
        for (const auto& entry : *outcome) put_text(body, entry);
    } else {
        body += kFailure;
        put_u32(body, static_cast<std::uint32_t>(outcome.error().code));
        body += static_cast<char>(outcome.error().abandoned ? 1 : 0);
        put_text(body, outcome.error().message);
    }
    std::string frame;
    frame.reserve(kHeader + body.size());
    put_u32(frame, static_cast<std::uint32_t>(body.size()));
    // The header counts only the body, never its own four bytes.
    return frame + body;
}

std::optional<std::size_t> pam_reply_size(std::string_view received)
{
    Cursor in(received);
    auto size = in.u32();
    if (!size) return std::nullopt;
    // Reads only the first four bytes and ignores the rest; for example, a header of 00 00 00 0A
    // gives 14.
    return kHeader + static_cast<std::size_t>(*size);
}

std::optional<PamOutcome> decode_pam_reply(std::string_view frame)
{
    auto size = pam_reply_size(frame);
    // The frame must be exactly header plus body, with no partial or extra bytes, and the body may
    // not exceed kMaxPamReply.
    if (!size || *size != frame.size() || *size > kHeader + kMaxPamReply) return std::nullopt;
    Cursor in(frame.substr(kHeader));
    std::optional<PamOutcome> outcome;
    // An empty body yields '\0', which falls through to the default and is rejected.
    switch (in.byte().value_or('\0')) {
    case kSuccess: outcome = decode_environment(in); break;
    case kFailure: outcome = decode_error(in); break;
    default: return std::nullopt;
    }
    // Leftover bytes after a well-formed body make the whole frame invalid.
    if (!in.at_end()) return std::nullopt;
    return outcome;
}

}  // namespace orxd
