// The reply of a PAM transaction, as the daemon reads it from the transaction's process: any bytes, in
// any pieces. The size read from the header must never let the buffer grow past the bound, decoding
// must accept exactly what the encoder writes (so every accepted frame encodes back to the same bytes),
// and a frame cut anywhere must never decode. The same holds for a key transaction's reply, for a prompt
// the transaction relays to the client, and for the client's answer that goes back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pam/pam_reply.hpp"
#include "pam/pam_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto announced = orxd::pam_reply_size(bytes);
    if (size >= 4 && !announced) std::abort();
    if (size < 4 && announced) std::abort();

    if (const auto key = orxd::decode_key_reply(bytes)) {
        if (*announced != size || size > 4 + orxd::kMaxPamReply) std::abort();
        if (orxd::encode_key_reply(*key) != bytes) std::abort();
        for (std::size_t cut = 0; cut < size; cut += 1 + cut / 8) {
            if (orxd::decode_key_reply(bytes.substr(0, cut))) std::abort();
        }
    }
    if (const auto prompt = orxd::decode_pam_prompt(bytes)) {
        if (!orxd::is_pam_prompt(bytes) || orxd::decode_pam_reply(bytes)) std::abort();
        if (orxd::encode_pam_prompt(*prompt) != bytes) std::abort();
        for (std::size_t cut = 0; cut < size; cut += 1 + cut / 8) {
            if (orxd::decode_pam_prompt(bytes.substr(0, cut))) std::abort();
        }
    }
    if (const auto answer = orxd::decode_pam_answer(bytes)) {
        if (answer->size() > orxd::kMaxPromptAnswer) std::abort();
        const std::string frame = orxd::encode_pam_answer(*answer);
        if (frame.substr(4) != bytes || orxd::pam_answer_body_size(frame) != size) std::abort();
    }
    const auto decoded = orxd::decode_pam_reply(bytes);
    if (!decoded) return 0;
    if (*announced != size || size > 4 + orxd::kMaxPamReply) std::abort();
    if (orxd::encode_pam_reply(*decoded) != bytes) std::abort();
    for (std::size_t cut = 0; cut < size; cut += 1 + cut / 8) {
        if (orxd::decode_pam_reply(bytes.substr(0, cut))) std::abort();
    }
    return 0;
}
