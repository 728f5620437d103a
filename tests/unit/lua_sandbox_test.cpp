#include "config/lua_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/port_config.hpp"

namespace orxd {
namespace {

constexpr const char* kTooLong = "runtime error: configuration takes too long";

// Runs the chunk passed as the light userdata; its errors go through to the sandbox.
int run_chunk(lua_State* L) noexcept
{
    const char* chunk = static_cast<const char*>(lua_touserdata(L, 1));
    if (luaL_loadbuffer(L, chunk, std::strlen(chunk), "=chunk") != 0) return lua_error(L);
    lua_call(L, 0, 0);
    return 0;
}

TEST(LuaSandbox, WhatASandboxedChunkMayNotDo)
{
    struct Case {
        const char* what;
        const char* chunk;
        const char* error;  // a text the error holds; nullptr: the chunk runs
    };
    const Case cases[] = {
        {"an ordinary chunk runs", "local t = {} for i = 1, 1000 do t[i] = tostring(i) end", nullptr},
        {"io and os are there", "assert(io.open and os.getenv and os.time)", nullptr},
        {"os.exit raises", "os.exit(0)", "runtime error: os.exit is disabled in safe mode"},
        {"package.loadlib raises", "package.loadlib('libc.so.6', 'puts')",
         "runtime error: package.loadlib is disabled in safe mode"},
        // The standard libraries stay reachable through require; no file is searched for, and no file
        // is run or loaded, whatever its name.
        {"require of a standard library", "assert(require('string') == string and require('math') == math)", nullptr},
        {"no module is searched for in files", "require('no_such_module')",
         "module 'no_such_module' not found:\n\tno field package.preload['no_such_module']\n"
         "\tno module is loaded from a file in the configuration"},
        {"dofile raises", "dofile('/etc/hostname')",
         "runtime error: chunk:1: dofile is disabled in safe mode: the configuration loads no other file"},
        {"loadfile raises", "loadfile('/etc/hostname')",
         "runtime error: chunk:1: loadfile is disabled in safe mode: the configuration loads no other file"},
        {"endless loop", "while true do end", kTooLong},
        {"endless allocation", "local t = {} while true do t[#t + 1] = t end", "memory error: not enough memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LuaSandbox sandbox;
        auto ran = sandbox.run(run_chunk, const_cast<char*>(c.chunk));
        if (c.error == nullptr) {
            EXPECT_TRUE(ran.has_value()) << ran.error().context;
            continue;
        }
        ASSERT_FALSE(ran.has_value());
        EXPECT_NE(ran.error().context.find(c.error), std::string::npos) << ran.error().context;
    }
}

// The limits as a configuration meets them through the loader: a configuration that never ends would hold
// the console login (and its worker) forever.
TEST(LuaSandbox, EndlessConfigurationsAreStopped)
{
    struct Case {
        const char* what;
        const char* text;
    };
    const Case cases[] = {
        {"endless loop", "while true do end"},
        {"endless recursion through a tail call", "local function f() return f() end return f()"},
        {"error caught and ignored", "while true do pcall(function() while true do end end) end"},
        {"error caught by a handler that loops",
         "while true do xpcall(function() while true do end end, function() while true do end end) end"},
        {"endless coroutines",
         "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
        {"endless __index on the port table",
         "return { port = setmetatable({}, { __index = function() while true do end end }) }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto port = port_config_from_text(c.text, "a5");
        ASSERT_FALSE(port.has_value());
        EXPECT_EQ(port.error().context, kTooLong);
    }
}

TEST(LuaSandbox, LongButFiniteConfigurationsStillRun)
{
    // About three million instructions: well inside the limit.
    auto port = port_config_from_text(
        "local n = 0\nfor i = 1, 1000000 do n = n + 1 end\nreturn { a5 = { baudrate = n == 1000000 and 19200 or 300 } "
        "}",
        "a5");
    ASSERT_TRUE(port.has_value()) << port.error().context;
    EXPECT_EQ(port->baudrate, 19200u);
}

TEST(LuaSandbox, EveryEvaluationHasItsOwnBudget)
{
    // Each run uses a fresh state: many runs that together pass the limit each succeed.
    for (int run = 0; run < 5; ++run) {
        auto port = port_config_from_text("for i = 1, 1000000 do end\nreturn { a5 = {} }", "a5");
        ASSERT_TRUE(port.has_value()) << port.error().context;
    }
}

}  // namespace
}  // namespace orxd
