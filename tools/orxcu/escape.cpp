#include "orxcu/escape.hpp"

#include <utility>

namespace orxcu {

EscapeFilter::EscapeFilter(std::optional<unsigned char> escape, std::string break_sequence,
                           std::string exit_sequence, std::string commands)
    : escape_(escape), break_(std::move(break_sequence)), exit_(std::move(exit_sequence)),
      commands_(std::move(commands))
{
}

bool EscapeFilter::could_become(std::string_view sequence) const
{
    return !sequence.empty() && sequence.size() > typed_.size() && sequence.substr(0, typed_.size()) == typed_;
}

void EscapeFilter::pass(unsigned char c, std::string& out)
{
    if (escape_ && c == *escape_) {
        escaped_ = true;
        typed_.clear();
    } else {
        out += static_cast<char>(c);
    }
}

EscapeFilter::Step EscapeFilter::feed(std::string_view input, std::string& out)
{
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (!escaped_) {
            pass(c, out);
            continue;
        }
        typed_ += static_cast<char>(c);
        // Leaving is checked first: when both sequences are the same text, the exit must still work.
        if (!exit_.empty() && typed_ == exit_) {
            escaped_ = false;
            return {i + 1, Action::exit};
        }
        if (!break_.empty() && typed_ == break_) {
            escaped_ = false;
            return {i + 1, Action::send_break};
        }
        if (could_become(exit_) || could_become(break_)) {
            continue;
        }
        if (typed_.size() == 1 && c != *escape_ && commands_.find(static_cast<char>(c)) != std::string::npos) {
            escaped_ = false;
            return {i + 1, Action::command, c};
        }
        escaped_ = false;
        out += static_cast<char>(*escape_);
        if (typed_.size() == 1 && c == *escape_) {
            continue;  // the escape character twice stands for itself
        }
        // Send what was typed on; its last byte is looked at afresh, as it may start a new escape.
        out.append(typed_, 0, typed_.size() - 1);
        pass(c, out);
    }
    return {input.size(), Action::none};
}

}  // namespace orxcu
