#pragma once
// The escape sequences in what the user types: escape character + break sequence sends a BREAK,
// escape character + exit sequence ends the client, the escape character twice sends it once, and
// anything else after the escape character is sent on as typed (escape character included). Through
// the port service a few single characters after the escape character are commands of the client's
// own; the port's configured sequences take precedence over them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orxcu {

class EscapeFilter {
public:
    enum class Action { none, send_break, exit, command };

    struct Step {
        std::size_t consumed;  // bytes of the input used up, through the one that completed the action
        Action action;
        unsigned char command = 0;  // for Action::command: the character that named it
    };

    // An empty sequence never matches, so it disables its action; without an escape character
    // everything passes through.
    EscapeFilter(std::optional<unsigned char> escape, std::string break_sequence, std::string exit_sequence,
                 std::string commands = {});

    // Filters input on its way to the device: appends what should be sent to `out` and stops right
    // after a completed escape, so the caller can act on it in order with the bytes before it and
    // feed the rest afterwards. A partly typed sequence is kept across calls.
    Step feed(std::string_view input, std::string& out);

    // True while the bytes after an escape character could still become a sequence.
    bool pending() const { return escaped_; }

private:
    bool could_become(std::string_view sequence) const;
    void pass(unsigned char c, std::string& out);

    std::optional<unsigned char> escape_;
    std::string break_;
    std::string exit_;
    std::string commands_;
    bool escaped_ = false;
    std::string typed_;  // bytes after the escape character, while they could still form a sequence
};

}  // namespace orxcu
