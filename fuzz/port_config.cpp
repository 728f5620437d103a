// The appliance's Lua configuration file, evaluated in a fresh state per input, with the port's record
// read out of it: the text a console login makes the daemon run. Failures carry a client text of a known
// kind; records hold only values the console client takes.
//
// The state has the io and os libraries; a fuzzed configuration must not remove files, run commands or
// end the fuzzer, so inputs that name them (or could reach them by a computed name) are skipped. The
// conversion of whatever table the configuration builds is what is fuzzed here, not Lua's libraries.
// Precompiled chunks are skipped too: Lua 5.1 does not verify bytecode, so a crafted one can do anything.
//
// Inputs that can only be slow are skipped as well; they would show up as fuzzer timeouts, not faults.
// Loops are stopped by the daemon's instruction limit (tested on its own in the unit tests), but a loop
// whose every turn raises and catches an error, or builds a long string, takes tens of seconds under
// ASan before it gets there; string.rep and the pattern functions can take any time in a single call;
// and Lua 5.1 runs __gc metamethods (newproxy) with hooks off, out of reach of the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/port_config.hpp"
#include "common/text.hpp"

namespace {

constexpr std::string_view kSkippedNames[] = {
    "os", "io", "require", "module", "package", "dofile", "loadfile", "load", "loadstring",
    "_G", "getfenv", "setfenv", "debug", "print",
    // slow by design
    "newproxy", "while", "for", "repeat", "rep", "find", "match", "gmatch", "gsub",
};

bool identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every identifier-like word anywhere in the text, strings and comments included: conservative.
bool names_skipped(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (!identifier_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && identifier_char(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        for (std::string_view skipped : kSkippedNames) {
            if (word == skipped) return true;
        }
        i = end;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with("\x1bLua") || names_skipped(text)) return -1;

    static const std::string kPortKey = "a5";
    const auto port = orxd::port_config_from_text(text, kPortKey);
    if (!port) {
        // Every failure has a text for the client, and it says which stage failed.
        const std::string& shown = port.error().context;
        const bool known = shown.starts_with("syntax error: ") || shown.starts_with("runtime error: ") ||
                           shown.starts_with("memory error: ") || shown.starts_with("deserialize error: ") ||
                           (shown.starts_with("error converting Lua ") && shown.ends_with(" to table"));
        if (!known) std::abort();
        return 0;
    }
    // A record that came out is one of the values the console client can be started with.
    if (port->stopbits != 1 && port->stopbits != 2) std::abort();
    if (port->databits < 5 || port->databits > 8) std::abort();
    constexpr std::uint32_t kBaudRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), port->baudrate) == std::end(kBaudRates)) std::abort();
    for (const std::string* field : {&port->escape_break, &port->escape_char, &port->escape_terminate, &port->encapsulation}) {
        if (!orxd::is_valid_utf8(*field)) std::abort();
    }
    return 0;
}
