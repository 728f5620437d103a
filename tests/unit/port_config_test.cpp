/*
 * Checks how a port's settings are read from a Lua configuration: load_port_config reads a file
 * and evaluates it for one port key, and port_config_from_text does the same from text.
 * PortsEvaluation evaluates every port of a file in a helper whose answer the caller polls for,
 * and port_keys_from_text lists the port keys a configuration holds. Most cases live in one table
 * that runs as a parameterized test; each case writes its text into the fixture's file and
 * compares either the resulting AsyncPort with == or the error's display text. Error texts that
 * carry the file's path use a {path} placeholder that with_path fills in.
 */
#include "config/port_config.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config_file_fixture.hpp"

// g++ 12 warns about members left out of a designated initializer even when they have defaults; the
// expected records below name only the fields that differ from the defaults.
// Pushed and popped: in a unity build the files after this one share its translation unit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orxd {
namespace {

namespace fs = std::filesystem;

class PortConfig : public ConfigFileFixture {
protected:
    // Reads the whole file as raw bytes: binary mode and stream-buffer iterators keep every byte,
    // and a file that cannot be opened gives an empty string.
    static std::string read_bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Error texts name the file; "{path}" in an expected text stands for it.
    std::string with_path(std::string_view expected) const
    {
        std::string text(expected);
        if (const auto at = text.find("{path}"); at != std::string::npos) {
            text.replace(at, 6, path_);
        }
        return text;
    }
};

// Whether error is null decides which expectation is checked: a null error means the record in
// port is expected, and otherwise port is ignored and the display text must match.
struct ConfigCase {
    const char* what;
    std::string_view text;
    AsyncPort port;                 // expected when `error` is null
    const char* error = nullptr;    // expected display text
    // The port key looked up; one case uses a05 to show that leading zeros make a different key.
    const char* key = "a5";
};

// A default-constructed port, the record expected from an empty port table or from a lookup that
// falls back.
const AsyncPort kDefaults{};
using Names = std::vector<std::string>;

// Every case loads through a helper process of its own: as tests of their own, the cases spread over the
// processes of a sharded run instead of holding up one of them.
const ConfigCase kFileCases[] = {
    // The shape of the file.
    {"expression only", R"({ port = { a5 = { baudrate = 19200 } } })", {.baudrate = 19200}},
    {"statements ending in return",
     "local ports = { a5 = { parity = 'odd' } }\nreturn { port = ports }\n",
     {.parity = Parity::odd}},
    {"globals only", "port = { a5 = {} }\n", {}, "error converting Lua nil to table"},
    {"empty file", "", {}, "error converting Lua nil to table"},
    {"returns a string", "return 'a5'", {}, "error converting Lua string to table"},
    {"first of several results", "return { a5 = { databits = 6 } }, 'ignored'", {.databits = 6}},
    {"port absent", R"({ a5 = { databits = 7 } })", {.databits = 7}},
    {"port is a string", R"({ port = "serial", a5 = { stopbits = 2 } })", {.stopbits = 2}},
    {"port found through __index",
     "setmetatable({}, { __index = function(t, k)\n"
     "  if k == 'port' then return { a5 = { baudrate = 300 } } end\n"
     "end })",
     {.baudrate = 300}},
    {"port lookup that raises falls back", "setmetatable({ a5 = {} }, { __index = function() error('no') end })",
     kDefaults},
    {"integer port keys",
     "{ port = { [5] = { baudrate = 300 }, {}, {}, {} } }",
     {},
     "error converting Lua nil to table"},
    {"numeric string key", R"({ port = { ["5"] = {} } })", {}, "error converting Lua nil to table"},
    {"leading zero is another key",
     R"({ a5 = { baudrate = 300 }, a05 = { baudrate = 600 } })",
     {.baudrate = 600},
     nullptr,
     "a05"},
    {"port entry not a table", R"({ port = { a5 = "on" } })", {}, "error converting Lua string to table"},
    {"port lookup that raises",
     "{ port = setmetatable({}, { __index = function(t, k) error('no port ' .. k, 0) end }) }",
     {},
     "runtime error: no port a5"},

    // The port table.
    {"empty port table", "{ a5 = {} }", kDefaults},
    {"every field, kebab case",
     R"({ a5 = { ["adm-state"] = "down", baudrate = 230400, parity = "even", ["flow-control"] = "none",
                 stopbits = 2, databits = 5, ["escape-break"] = "~b", ["escape-char"] = "^]",
                 ["escape-terminate"] = "~.", encapsulation = "tamber-like-reverse-ssh" } })",
     {AdmState::down, 230400, Parity::even, FlowControl::none, 2, 5, "~b", "^]", "~.", "tamber-like-reverse-ssh"}},
    {"every field, snake case",
     R"({ a5 = { adm_state = "up", parity = "none", flow_control = "hardware", escape_break = "b",
                 escape_char = "c", escape_terminate = "t" } })",
     {.escape_break = "b", .escape_char = "c", .escape_terminate = "t"}},
    {"unknown keys and values skipped",
     R"({ a5 = { speed = "fast", callback = print, [""] = 1, nested = { baudrate = 1 } } })", kDefaults},
    {"positional entry",
     R"({ a5 = { "console", baudrate = 19200 } })",
     {},
     "deserialize error: invalid type: integer `1`, expected field identifier"},
    {"boolean key",
     "{ a5 = { [true] = 'x' } }",
     {},
     "deserialize error: invalid type: boolean `true`, expected field identifier"},

    // The reverse-SSH sub-table.
    {"sub-table overrides and adds",
     R"({ a5 = { baudrate = 9600, parity = "odd",
                 ["tamber-like-reverse-ssh"] = { baudrate = 115200, encapsulation = "tamber-like-reverse-ssh" } } })",
     {.baudrate = 115200, .parity = Parity::odd, .encapsulation = "tamber-like-reverse-ssh"}},
    {"sub-table not a table",
     R"({ a5 = { ["tamber-like-reverse-ssh"] = "yes" } })",
     {},
     "runtime error: merge:2: bad argument #1 to 'pairs' (table expected, got string)"},
    {"duplicate spellings",
     R"({ a5 = { ["adm-state"] = "up", adm_state = "up" } })",
     {},
     "deserialize error: duplicate field `adm_state`"},
    {"duplicate flow control",
     R"({ a5 = { flow_control = "none", ["flow-control"] = "hardware" } })",
     {},
     "deserialize error: duplicate field `flow_control`"},
    {"duplicate across the merge",
     R"({ a5 = { adm_state = "up", ["tamber-like-reverse-ssh"] = { ["adm-state"] = "up" } } })",
     {},
     "deserialize error: duplicate field `adm_state`"},

    // Values.
    {"baud rate outside the set",
     "{ a5 = { baudrate = 9601 } }",
     {},
     "deserialize error: invalid value: 9601, expected one of: 300, 600, 1200, 2400, 4800, 9600, 19200, "
     "38400, 57600, 115200, 230400"},
    {"stop bits outside the set",
     "{ a5 = { stopbits = 3 } }",
     {},
     "deserialize error: invalid value: 3, expected 1 or 2"},
    {"data bits outside the set",
     "{ a5 = { databits = 9 } }",
     {},
     "deserialize error: invalid value: 9, expected one of: 5, 6, 7, 8"},
    {"data bits wider than 8 bits",
     "{ a5 = { databits = 264 } }",
     {},
     "deserialize error: invalid value: integer `264`, expected u8"},
    {"negative baud rate",
     "{ a5 = { baudrate = -9600 } }",
     {},
     "deserialize error: invalid value: integer `-9600`, expected u32"},
    {"integral float accepted", "{ a5 = { baudrate = 9600.0, stopbits = 2.0 } }", {.stopbits = 2}},
    {"fractional float refused",
     "{ a5 = { baudrate = 9600.5 } }",
     {},
     "deserialize error: invalid type: floating point `9600.5`, expected u32"},
    {"number as a string",
     R"({ a5 = { baudrate = "9600" } })",
     {},
     "deserialize error: invalid type: string \"9600\", expected u32"},
    {"unknown parity",
     R"({ a5 = { parity = "mark" } })",
     {},
     "deserialize error: unknown variant `mark`, expected one of `none`, `even`, `odd`"},
    {"adm state is case-sensitive",
     R"({ a5 = { adm_state = "UP" } })",
     {},
     "deserialize error: unknown variant `UP`, expected `up` or `down`"},
    {"unknown flow control",
     R"({ a5 = { flow_control = "xon" } })",
     {},
     "deserialize error: unknown variant `xon`, expected `hardware` or `none`"},
    {"number for a name",
     "{ a5 = { parity = 1 } }",
     {},
     "deserialize error: invalid type: integer `1`, expected enum Parity"},
    {"number for a text",
     "{ a5 = { escape_char = 29 } }",
     {},
     "deserialize error: invalid type: integer `29`, expected a string"},
    {"text that is not UTF-8",
     R"({ a5 = { escape_char = "\255" } })",
     {},
     "deserialize error: invalid type: byte array, expected a string"},
    {"text with a NUL", R"({ a5 = { escape_char = "a\0b" } })", {.escape_char = std::string("a\0b", 3)}},

    // Who may attach.
    {"users and groups",
     R"({ a5 = { users = { "alice", "bob" }, groups = { "wheel" } } })",
     {.users = Names{"alice", "bob"}, .groups = Names{"wheel"}}},
    {"users alone", R"({ a5 = { users = { "alice" } } })", {.users = Names{"alice"}}},
    {"empty lists name no one", "{ a5 = { users = {}, groups = {} } }", {.users = Names{}, .groups = Names{}}},
    {"the reverse-SSH sub-table's list replaces the port's",
     R"({ a5 = { users = { "alice" }, ["tamber-like-reverse-ssh"] = { users = { "bob" }, groups = { "ops" } } } })",
     {.users = Names{"bob"}, .groups = Names{"ops"}}},
    {"a name for a list",
     R"({ a5 = { users = "alice" } })",
     {},
     "deserialize error: invalid type: string \"alice\", expected a list of at most 64 names"},
    {"a number in a list",
     "{ a5 = { groups = { 'wheel', 10 } } }",
     {},
     "deserialize error: invalid type: integer `10`, expected a list of at most 64 names"},
    {"a map for a list",
     "{ a5 = { users = { alice = true } } }",
     {},
     "deserialize error: invalid type: boolean `true`, expected a list of at most 64 names"},
    {"a name that is not UTF-8",
     R"({ a5 = { users = { "\255" } } })",
     {},
     "deserialize error: invalid type: byte array, expected a list of at most 64 names"},
    {"a list in the sub-table is checked too",
     R"({ a5 = { ["tamber-like-reverse-ssh"] = { groups = { false } } } })",
     {},
     "deserialize error: invalid type: boolean `false`, expected a list of at most 64 names"},

    // The port service's keys.
    {"history size in both spellings", "{ a5 = { history_size = 1024 } }", {.history_size = 1024}},
    {"history size off", R"({ a5 = { ["history-size"] = 0 } })", {.history_size = 0}},
    {"history size past the bound",
     "{ a5 = { history_size = 16777217 } }",
     {},
     "deserialize error: invalid value: integer `16777217`, expected a size in bytes from 0 to 16777216"},
    {"history size as text",
     R"({ a5 = { history_size = "64k" } })",
     {},
     "deserialize error: invalid type: string \"64k\", expected a size in bytes from 0 to 16777216"},
    {"account slots in both spellings", R"({ a5 = { ["account-slots"] = 4 } })", {.account_slots = 4}},
    {"account slots at the port's size", "{ a5 = { account_slots = 256 } }", {.account_slots = 256}},
    {"no account slots",
     "{ a5 = { account_slots = 0 } }",
     {},
     "deserialize error: invalid value: integer `0`, expected a count of sessions from 1 to 256"},
    {"account slots past the port's size",
     "{ a5 = { account_slots = 257 } }",
     {},
     "deserialize error: invalid value: integer `257`, expected a count of sessions from 1 to 256"},
    {"account slots as a fraction",
     "{ a5 = { account_slots = 2.5 } }",
     {},
     "deserialize error: invalid type: floating point `2.5`, expected a count of sessions from 1 to 256"},
    {"read-only lists in both spellings",
     R"({ a5 = { ["readonly-users"] = { "bob", "carol" }, readonly_groups = { "noc" } } })",
     {.readonly_users = {"bob", "carol"}, .readonly_groups = {"noc"}}},
    {"read-only list that is a name",
     R"({ a5 = { readonly_users = "bob" } })",
     {},
     "deserialize error: invalid type: string \"bob\", expected a list of at most 64 names"},
    {"read-only list with a number",
     R"({ a5 = { ["readonly-groups"] = { "noc", 7 } } })",
     {},
     "deserialize error: invalid type: integer `7`, expected a list of at most 64 names"},
    {"read-only list with an empty name",
     R"({ a5 = { readonly_users = { "" } } })",
     {},
     "deserialize error: invalid type: string \"\", expected a list of at most 64 names"},
    {"read-only list as a map",
     R"({ a5 = { readonly_users = { bob = "bob" } } })",
     {},
     "deserialize error: invalid type: string \"bob\", expected a list of at most 64 names"},
    {"read-only list too long",
     "local names = {}\nfor i = 1, 65 do names[i] = 'u' .. i end\nreturn { a5 = { readonly_users = names } }",
     {},
     "deserialize error: invalid value: map, expected a list of at most 64 names"},
    {"duplicate read-only spellings",
     R"({ a5 = { readonly_users = {}, ["readonly-users"] = {} } })",
     {},
     "deserialize error: duplicate field `readonly_users`"},

    // The interpreter.
    {"syntax error names chunk and line",
     "local ports = {\n  a5 = {\n    baudrate = = 1\n  }\n}\nreturn ports",
     {},
     "syntax error: {path}:3: unexpected symbol near '='"},
    // A broken constructor fails as an expression too; the error shown is the one of the chunk.
    {"syntax error in a bare constructor",
     "{\n  a5 = {\n    baudrate = = 1\n  }\n}\n",
     {},
     "syntax error: {path}:1: unexpected symbol near '{'"},
    {"runtime error", "error('bad config')", {}, "runtime error: {path}:1: bad config"},
    {"runtime error in a chunk of statements",
     "local x = 1\nerror('bad config')\nreturn {}",
     {},
     "runtime error: {path}:2: bad config"},
    {"error object that is no string", "error({})", {}, "runtime error: (error object is a table value)"},
    {"read-only globals",
     "setmetatable(_G, { __newindex = function(t, k) error('read-only ' .. k, 0) end })\n"
     "return { a5 = {} }",
     {},
     "runtime error: read-only port_table"},
    {"port_table read back through the globals",
     "setmetatable(_G, { __newindex = function() end,\n"
     "                   __index = function(t, k) if k == 'port_table' then return 'x' end end })\n"
     "return { a5 = {} }",
     {},
     "deserialize error: invalid type: string \"x\", expected struct AsyncPort"},
    {"standard libraries only",
     "return { a5 = { encapsulation = type(debug) .. ' ' .. type(coroutine) .. ' ' .. type(io) .. ' '\n"
     "  .. type(os) .. ' ' .. type(string) .. ' ' .. type(math) .. ' ' .. type(table) } }",
     {.encapsulation = "nil table table table table table table"}},
    {"Lua modules from preload",
     "package.preload.speeds = function() return { fast = 115200 } end\n"
     "return { a5 = { baudrate = require('speeds').fast } }",
     {.baudrate = 115200}},
    {"package.loadlib refused",
     "package.loadlib('libc.so.6', 'puts')\nreturn { a5 = {} }",
     {},
     "runtime error: package.loadlib is disabled in safe mode"},
    // A configuration that resets the searchers' paths still loads nothing from a file.
    {"modules from files refused",
     "package.path = './?.lua;/usr/share/lua/5.1/?.lua'\n"
     "package.cpath = '/usr/lib/x86_64-linux-gnu/?.so;./?.so'\n"
     "local ok, message = pcall(require, 'liblua5.1')\n"
     "return { a5 = { encapsulation = tostring(ok) .. ' ' .. #package.loaders .. ' '\n"
     "  .. message:match('[^\\n]*$') } }",
     {.encapsulation = "false 2 \tno module is loaded from a file in the configuration"}},
    {"os.exit refused", "os.exit(0)\nreturn { a5 = {} }", {}, "runtime error: os.exit is disabled in safe mode"},
    {"os.exit refused inside pcall, the rest of os stays",
     "local ok, message = pcall(os.exit, 1)\n"
     "return { a5 = { encapsulation = tostring(ok) .. ' ' .. message .. ' ' .. type(os.time()) .. ' '\n"
     "  .. type(os.getenv) .. ' ' .. type(io.open) } }",
     {.encapsulation = "false os.exit is disabled in safe mode number function function"}},
    {"memory is capped", "local s = 'x'\nwhile true do s = s .. s end", {}, "memory error: not enough memory"},
};

// GoogleTest prints a parameter with this overload, so a failing case is shown by its description
// rather than by the struct's raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* out)
{
    *out << c.what;
}

// Joins the file fixture with the case parameter, so each row of kFileCases runs in a fresh
// fixture.
class PortConfigFile : public PortConfig, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(PortConfigFile, GivesARecordOrADisplayText)
{
    const ConfigCase& c = GetParam();
    // The fixture writes the case's text to path_, which load_port_config then reads and evaluates
    // for the case's key.
    write(c.text);
    const auto got = load_port_config(path_, c.key);
    if (c.error != nullptr) {
        ASSERT_FALSE(got.has_value());
        // Every configuration problem is reported with the invalid kind, whatever layer found it;
        // only the display text tells them apart.
        EXPECT_EQ(got.error().kind, Error::Kind::invalid);
        EXPECT_EQ(got.error().describe(), with_path(c.error));
    } else {
        ASSERT_TRUE(got.has_value()) << got.error().describe();
        // A success is compared whole with ==, so any field that differs from the expected record
        // fails, including fields the case leaves at their defaults.
        EXPECT_EQ(*got, c.port);
    }
}

// Each row becomes a separate test instance, indexed by its position in kFileCases.
INSTANTIATE_TEST_SUITE_P(Files, PortConfigFile, ::testing::ValuesIn(kFileCases));

TEST_F(PortConfig, FileErrorsCarryTheSystemText)
{
    struct Case {
        const char* what;
        std::string path;
        const char* error;
    };
    // A directory where a file is expected gives the system's is-a-directory error rather than a
    // Lua one.
    fs::create_directory(dir_ / "sub");
    // A raw 0xFF byte inside the Lua string makes the file invalid UTF-8, which is caught while
    // reading, before Lua sees the text.
    write("{ a5 = { escape_char = '\xff' } }");
    const Case cases[] = {
        {"missing file", dir_ / "absent", "No such file or directory (os error 2)"},
        {"directory", dir_ / "sub", "Is a directory (os error 21)"},
        {"not UTF-8", path_, "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = load_port_config(c.path, "a5");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Error::Kind::invalid);
        // The display text is the operating system's message with its error number, or the UTF-8
        // reader's message, while the kind stays invalid.
        EXPECT_EQ(got.error().describe(), c.error);
    }
}

TEST_F(PortConfig, EveryLoadReadsTheFileAfresh)
{
    write("{ a5 = { baudrate = 19200 } }");
    const auto first = load_port_config(path_, "a5");
    // Rewriting the file between loads must change the result, so nothing may be kept from the
    // first evaluation.
    write("{ a5 = { baudrate = 57600, adm_state = 'down' } }");
    const auto second = load_port_config(path_, "a5");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, (AsyncPort{.baudrate = 19200}));
    // Fields not named keep their defaults, so adm_state down and 57600 baud are the only
    // differences.
    EXPECT_EQ(*second, (AsyncPort{.adm_state = AdmState::down, .baudrate = 57600}));
}

TEST_F(PortConfig, PrecompiledChunks)
{
    // The test needs the luac5.1 compiler on the system and is skipped, not failed, without it.
    if (std::system("command -v luac5.1 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "luac5.1 is not installed";
    }
    // The source goes to its own file, and the inner block closes the stream so the text is
    // flushed before luac reads it.
    const std::string source = dir_ / "source.lua";
    {
        std::ofstream out(source);
        out << "local speed = 38400\nreturn { port = { a5 = { baudrate = speed, parity = 'even' } } }\n";
    }
    // Compiles into path_, the file the fixture loads from, so both loaders can be tried on the
    // same byte code.
    ASSERT_EQ(std::system(("luac5.1 -o '" + path_ + "' '" + source + "'").c_str()), 0);
    const std::string bytes = read_bytes(path_);
    // Lua byte code begins with the escape byte followed by "Lua", which confirms that a compiled
    // chunk was written rather than the source.
    ASSERT_TRUE(bytes.starts_with("\x1bLua"));

    // Given as text, the compiled chunk is evaluated like source and yields the same record.
    const auto loaded = port_config_from_text(bytes, "a5");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
    EXPECT_EQ(*loaded, (AsyncPort{.baudrate = 38400, .parity = Parity::even}));

    // Byte code is not UTF-8 text, and the file is read as text before anything else looks at it.
    const auto from_file = load_port_config(path_, "a5");
    ASSERT_FALSE(from_file.has_value());
    EXPECT_EQ(from_file.error().describe(), "stream did not contain valid UTF-8");

    // Twenty bytes of a compiled chunk cannot be loaded, and the loader reports this as a syntax
    // error.
    const auto truncated = port_config_from_text(std::string_view(bytes).substr(0, 20), "a5");
    ASSERT_FALSE(truncated.has_value());
    EXPECT_TRUE(truncated.error().describe().starts_with("syntax error: ")) << truncated.error().describe();
}

// The evaluation a reload of the port service uses: every port in one helper, its answer read by the
// caller's own loop as it comes.
TEST_F(PortConfig, EveryPortOfTheFileFromOneHelperReadAsItComes)
{
    // Each case either lists the ports expected in order, or leaves the list empty and expects the
    // whole evaluation to fail with an error beginning with the given text.
    struct Case {
        const char* what;
        std::string_view text;
        bool wait_for_answer;
        std::vector<std::string> keys;  // empty: the whole fails with `error`
        std::string_view error;         // of a1, or of the whole
    };
    // The first case writes a2, a1 and a10 into the table, so the order of the result has to come
    // from the port numbers.
    const Case cases[] = {
        {"every port with its own result",
         "{ port = { a2 = { baudrate = 9600 }, a1 = 'on', a10 = {} } }",
         true,
         {"a1", "a2", "a10"},
         "error converting Lua string to table"},
        {"the whole fails as every login would", "{ port = ", true, {}, "syntax error: {path}:1:"},
        // Finished before the helper answered: the deadline has passed, and the command goes with the helper.
        {"no answer yet",
         "os.execute('sleep 100')\nreturn { a1 = {} }",
         false,
         {},
         "runtime error: configuration takes too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        // start begins the evaluation of the whole file, and its descriptor becomes readable as
        // the answer arrives.
        auto evaluation = PortsEvaluation::start(path_);
        ASSERT_TRUE(evaluation) << evaluation.error().describe();
        // read_ready is asked again after each wakeup, because a readable descriptor does not mean
        // the whole answer is in; poll with timeout -1 blocks until more arrives.
        while (c.wait_for_answer && !evaluation->read_ready()) {
            pollfd ready{evaluation->fd(), POLLIN, 0};
            ASSERT_GE(::poll(&ready, 1, -1), 0);
        }
        // In the last case finish is called before any answer, and it gives the same too-long
        // error that a running configuration would get.
        const auto ports = evaluation->finish();
        if (c.keys.empty()) {
            ASSERT_FALSE(ports);
            // with_path fills in the file name, and only the start is compared, since a syntax
            // error goes on with Lua's own message.
            EXPECT_TRUE(ports.error().describe().starts_with(with_path(c.error))) << ports.error().describe();
            continue;
        }
        ASSERT_TRUE(ports) << ports.error().describe();
        std::vector<std::string> keys;
        // Keys come back in port number order, a1, a2, a10, not in string order, where a10 would
        // come before a2.
        for (const PortEvaluation& port : *ports) keys.push_back(port.key);
        EXPECT_EQ(keys, c.keys);
        // Each port carries its own result: a1 fails because its value is a string, while a2 and
        // a10 still load, a10 with every default.
        ASSERT_FALSE((*ports)[0].config);
        EXPECT_EQ((*ports)[0].config.error().describe(), c.error);
        ASSERT_TRUE((*ports)[1].config);
        EXPECT_EQ((*ports)[1].config->baudrate, 9600u);
        ASSERT_TRUE((*ports)[2].config);
        EXPECT_EQ(*(*ports)[2].config, kDefaults);
    }
}

TEST(PortKeys, ThePortsOfTheTableInPortOrder)
{
    struct Case {
        const char* what;
        std::string_view text;
        std::vector<std::string> keys;
    };
    // Port keys are an "a" followed by digits, ordered by their number: a5 comes before a05, and
    // numbers past 64 bits still compare by value, which puts a100 before the twenty-digit key.
    const Case cases[] = {
        {"port table", "{ port = { a12 = {}, a2 = {}, a1 = {} } }", {"a1", "a2", "a12"}},
        {"leading zeros next to the same number",
         "{ port = { a05 = {}, a5 = {}, a10 = {}, a007 = {} } }",
         {"a5", "a05", "a007", "a10"}},
        {"the configuration table itself without a port table", "{ a3 = {}, name = 'router' }", {"a3"}},
        {"a port entry that is no table", "{ port = 'serial', a4 = {} }", {"a4"}},
        {"keys that name no port",
         "{ port = { a = {}, b1 = {}, a1x = {}, A1 = {}, ['a-1'] = {}, [1] = {}, a9 = {} } }",
         {"a9"}},
        // listed whatever the value: a console login to it is refused, and the checker says why
        {"values that are no tables", "{ port = { a1 = 'on', a2 = 5 } }", {"a1", "a2"}},
        {"no ports", "{ port = {} }", {}},
        {"statements ending in return", "local p = { a6 = {} }\nreturn { port = p }", {"a6"}},
        {"huge port numbers", "{ a99999999999999999999 = {}, a100 = {} }", {"a100", "a99999999999999999999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text is evaluated directly; when there is no port table, or the port entry is no
        // table, the configuration table itself is searched for keys.
        auto keys = port_keys_from_text(c.text);
        ASSERT_TRUE(keys) << keys.error().describe();
        EXPECT_EQ(*keys, c.keys);
    }
}

TEST(PortKeys, AFileThatFailsGivesTheErrorOfEveryConsoleLogin)
{
    struct Case {
        const char* what;
        std::string_view text;
        std::string_view error;  // the display text, or its beginning
    };
    // In text form the chunk is named config, so a syntax error starts with "config:" and not with
    // a file path; an endless loop or endless allocation is stopped here too.
    const Case cases[] = {
        {"syntax error", "{ port = ", "syntax error: config:"},
        {"runtime error", "error('broken', 0)", "runtime error: broken"},
        {"not a table", "return 5", "error converting Lua number to table"},
        {"globals only", "port = { a1 = {} }", "error converting Lua nil to table"},
        {"never ends", "while true do end", "runtime error: configuration takes too long"},
        {"allocates without end", "local t = {} while true do t[#t + 1] = t end", "memory error: not enough memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto keys = port_keys_from_text(c.text);
        ASSERT_FALSE(keys);
        EXPECT_TRUE(keys.error().describe().starts_with(c.error)) << keys.error().describe();
        // The same text as a console login to any port gets.
        auto port = port_config_from_text(c.text, "a1");
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error().describe(), keys.error().describe());
    }
}

}  // namespace
}  // namespace orxd

#pragma GCC diagnostic pop
