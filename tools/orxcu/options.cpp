/*
 * Turns orxcu's argument list into a CommandLine in two passes. The first pass scans for help or
 * version before any "--" and lets either win over everything else. The second walks the arguments
 * with ArgumentReader, matches options against the kOptions table through find_option, allows each
 * option only once, and parses values with parse_baud, parse_format and parse_escape_char. The
 * single positional argument is checked by parse_port. visible and quote render raw bytes for
 * messages, and help_text holds the usage.
 */
#include "orxcu/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace orxcu {

namespace {

using orxd::invalid;



// visible is applied first so that control bytes print readably, e.g. the byte 0x1d quotes as
// '^]'.
std::string quote(std::string_view text)
{
    return "'" + visible(text) + "'";
}

// from_chars must consume the whole text, so "9600x", "" and "-9600" are rejected, as is any
// number that is out of range or fails is_supported_baud.
Result<unsigned> parse_baud(std::string_view text)
{
    unsigned baud = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, baud);
    if (text.empty() || ec != std::errc{} || ptr != end || !is_supported_baud(baud)) {
        return invalid("invalid speed " + quote(text) + " for -s: expected one of 50, 75, 110, ... 9600, 19200, "
                       "38400, 57600, 115200, 230400, ... 4000000 (bit/s)");
    }
    return baud;
}

// Writes to `line` only on success: the size and digit checks run first, and a bad parity returns
// before databits or stopbits are set. For example "8n2" gives 8 data bits, no parity and 2 stop
// bits, while "9N1" fails.
Result<void> parse_format(std::string_view text, LineSettings& line)
{
    auto bad = [&] {
        return invalid("invalid line format " + quote(text) +
                       " for -t: expected data bits 5-8, parity N, E or O, stop bits 1 or 2, as in 8N1");
    };
    if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2')) {
        return bad();
    }
    switch (text[1]) {
    case 'N': case 'n': line.parity = Parity::none; break;
    case 'E': case 'e': line.parity = Parity::even; break;
    case 'O': case 'o': line.parity = Parity::odd; break;
    default: return bad();
    }
    line.databits = text[0] - '0';
    line.stopbits = text[2] - '0';
    return {};
}

// Walks the argument list: an option's value is attached or the next argument, which is taken as it
// is (an empty escape text arrives as an empty argument).
class ArgumentReader {
public:
    // Holds a view of the caller's arguments, so those arguments must outlive the reader.
    explicit ArgumentReader(std::span<const std::string_view> args) : args_(args) {}

    bool done() const { return next_ >= args_.size(); }
    std::string_view take() { return args_[next_++]; }

    // A detached value is simply the next argument, even when it starts with '-', so "-E -s" makes
    // "-s" the escape text.
    Result<std::string_view> value_of(std::string_view option, std::string_view attached, bool has_attached)
    {
        if (has_attached) {
            return attached;
        }
        if (done()) {
            return invalid("option " + std::string(option) + " needs a value");
        }
        return take();
    }

private:
    std::span<const std::string_view> args_;
    std::size_t next_ = 0;
};

// count is not an option; it sizes the array that records which options were already seen.
enum class Option { speed, format, nohwfc, escape, break_seq, exit_seq, service_only, count };

struct OptionName {
    Option option;
    std::string_view name;
    bool takes_value;
    bool short_form;  // value may be attached directly (-s9600); long forms attach with '='
};

// Flags match only their exact name. Value options also match with the value attached, which
// find_option handles by form.
constexpr std::array kOptions = {
    OptionName{Option::speed, "-s", true, true},
    OptionName{Option::format, "-t", true, true},
    OptionName{Option::nohwfc, "--nohwfc", false, false},
    OptionName{Option::escape, "-E", true, true},
    OptionName{Option::break_seq, "--break", true, false},
    OptionName{Option::exit_seq, "--exit", true, false},
    OptionName{Option::service_only, "--service-only", false, false},
};

// Checks each entry in turn. An exact name leaves has_attached false. "-s9600" attaches "9600",
// and "--break=x" attaches "x", while "--break=" attaches an empty value. "--breakx" and any
// unknown text give nullptr.
const OptionName* find_option(std::string_view arg, std::string_view& attached, bool& has_attached)
{
    for (const auto& o : kOptions) {
        if (arg == o.name) {
            has_attached = false;
            return &o;
        }
        if (!o.takes_value) {
            continue;
        }
        if (o.short_form && arg.size() > 2 && arg.substr(0, 2) == o.name) {
            attached = arg.substr(2);
            has_attached = true;
            return &o;
        }
        if (!o.short_form && arg.size() > o.name.size() && arg.substr(0, o.name.size()) == o.name &&
            arg[o.name.size()] == '=') {
            attached = arg.substr(o.name.size() + 1);
            has_attached = true;
            return &o;
        }
    }
    return nullptr;
}

// Accepts "port." followed by at least one letter, digit, '.', '_' or '-', so "port.a1" passes
// while "a1", "port." and "port.a/b" fail.
Result<std::string> parse_port(std::string_view text)
{
    constexpr std::string_view kPrefix = "port.";
    const bool named = text.size() > kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix;
    // The name becomes a path below the device directory, so it may not leave that directory.
    const bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    if (!named || !plain) {
        return invalid("invalid port " + quote(text) +
                       ": expected port.<key>, the key made of letters, digits, '.', '_' or '-' (as in port.a1)");
    }
    return std::string(text);
}

}  // namespace


// "" yields no escape character at all, and a single character stands for itself, including '^'.
// In caret form, "^]" gives 0x5d - 0x40 = 0x1d, "^a" gives 1 just as "^A" does, and "^?" gives
// 0x7f. Any other longer text is rejected.
Result<std::optional<unsigned char>> parse_escape_char(std::string_view text)
{
    if (text.empty()) {
        return std::optional<unsigned char>{};
    }
    if (text.size() == 1) {
        return std::optional<unsigned char>{static_cast<unsigned char>(text[0])};
    }
    if (text.size() == 2 && text[0] == '^') {
        const auto c = static_cast<unsigned char>(text[1]);
        if (c == '?') {
            return std::optional<unsigned char>{0x7f};
        }
        if (c >= '@' && c <= '_') {
            return std::optional<unsigned char>{static_cast<unsigned char>(c - '@')};
        }
        if (c >= 'a' && c <= 'z') {
            return std::optional<unsigned char>{static_cast<unsigned char>(c - 'a' + 1)};
        }
    }
    return invalid("invalid escape character " + quote(text) +
                   " for -E: expected one character, caret notation such as ^] or ^A, or nothing");
}

// Control bytes print in caret form, so 0x1d shows as "^]" and 0x7f as "^?", which
// parse_escape_char reads back. Bytes from 0x80 print as hex, so 0xe9 shows as "\xe9", and all
// other bytes print as themselves.
std::string visible(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20) {
            out += '^';
            out += static_cast<char>(c + '@');
        } else if (c == 0x7f) {
            out += "^?";
        } else if (c >= 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}


// The first pass does not know which arguments are option values, so "-E -h" prints the help. When
// both requests appear, the earlier one wins.
Result<CommandLine> parse_command_line(std::span<const std::string_view> args)
{
    for (auto arg : args) {
        if (arg == "--") {
            break;
        }
        if (arg == "-h" || arg == "--help") {
            return CommandLine{Request::help, {}};
        }
        if (arg == "-V" || arg == "--version") {
            return CommandLine{Request::version, {}};
        }
    }

    CommandLine result;
    Options& options = result.options;
    // Rejects repeats such as "-s9600 -s19200", one flag per Option.
    std::array<bool, static_cast<std::size_t>(Option::count)> seen{};
    bool have_port = false;
    bool options_ended = false;
    ArgumentReader reader(args);
    while (!reader.done()) {
        const std::string_view arg = reader.take();
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        // An argument is positional after "--", or when it is empty, is "-", or does not start
        // with '-'. Only one is allowed.
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            if (have_port) {
                return invalid("unexpected argument " + quote(arg) + ": the port is already given");
            }
            auto port = parse_port(arg);
            if (!port) {
                return tl::unexpected(port.error());
            }
            options.port = std::move(*port);
            have_port = true;
            continue;
        }

        std::string_view attached;
        bool has_attached = false;
        const OptionName* option = find_option(arg, attached, has_attached);
        if (option == nullptr) {
            return invalid("unknown option " + quote(arg));
        }
        auto& was_seen = seen[static_cast<std::size_t>(option->option)];
        if (was_seen) {
            return invalid("option " + std::string(option->name) + " given twice");
        }
        was_seen = true;
        // Flags take no value, so they continue here before value_of could consume the next
        // argument.
        if (option->option == Option::nohwfc) {
            options.line.hardware_flow = false;
            continue;
        }
        if (option->option == Option::service_only) {
            options.service_only = true;
            continue;
        }
        auto value = reader.value_of(option->name, attached, has_attached);
        if (!value) {
            return tl::unexpected(value.error());
        }
        switch (option->option) {
        case Option::speed: {
            auto baud = parse_baud(*value);
            if (!baud) {
                return tl::unexpected(baud.error());
            }
            options.line.baud = *baud;
            break;
        }
        case Option::format:
            if (auto ok = parse_format(*value, options.line); !ok) {
                return tl::unexpected(ok.error());
            }
            break;
        case Option::escape: {
            auto escape = parse_escape_char(*value);
            if (!escape) {
                return tl::unexpected(escape.error());
            }
            options.escape = *escape;
            break;
        }
        case Option::break_seq: options.break_sequence = std::string(*value); break;
        case Option::exit_seq: options.exit_sequence = std::string(*value); break;
        // These cases were handled above or never occur, and are listed so that the switch covers
        // every enumerator.
        case Option::nohwfc:
        case Option::service_only:
        case Option::count: break;
        }
    }
    // Options alone are not enough, because a port is always required.
    if (!have_port) {
        return invalid("missing port: expected port.<key> (as in port.a1)");
    }
    return result;
}

// The raw literal has static storage, so the view stays valid and null-terminated, which lets main
// pass data() to fputs.
std::string_view help_text()
{
    return R"(Usage: orxcu port.<key> [-s<baud>] [-t<format>] [--nohwfc] [-E <char>] [--break <seq>] [--exit <seq>]
                       [--service-only]

Connects the terminal to the serial console port.<key>, a device in $ORXCU_DEV_DIR (default /dev),
and copies bytes both ways unchanged until the exit escape, a hang-up, the end of input or the loss
of the device.

Options:
  -s<baud>          line speed in bit/s (default 9600): 50 ... 9600, 19200, 38400, 57600, 115200,
                    230400, 460800, 500000, 576000, 921600, 1000000 ... 4000000
  -t<format>        data bits 5-8, parity N (none), E (even) or O (odd), stop bits 1 or 2 (default 8N1)
  --nohwfc          no hardware (RTS/CTS) flow control; it is on by default
  -E <char>         escape character: one character or caret notation such as ^] or ^A;
                    empty (the default) turns every escape off
  --break <seq>     after the escape character, <seq> sends a BREAK (empty: no break escape)
  --exit <seq>      after the escape character, <seq> ends orxcu (empty: no exit escape)
  --service-only    attach through the port service only, never open the device directly (orxd
                    gives it for ports with read-only or access lists, which the service enforces)
  -h, --help        show this help
  -V, --version     show the version

After the escape character: the break or exit sequence acts; the escape character again sends one
escape character; anything else is sent on together with the escape character.

When the port service holds the port (its socket <key>.sock in $ORXCU_SERVICE_DIR, default
/run/orxportd, answers), orxcu attaches through it and shares the console with the other users there;
after the escape character, ? lists the escapes, h shows the port's history again, w shows who is
attached, m switches between read-write and read-only. When it does not answer, orxcu opens the
device itself, unless --service-only is given.

Exit status: 0 when the session ends (exit escape, hang-up, end of input), 1 when the device cannot
be used or disappears, 2 for a malformed command line, 3 when another client holds the port, 4 when
the port is served by the port service only (--service-only) and the service does not answer.
)";
}

}  // namespace orxcu
