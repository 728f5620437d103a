#include "config/port_config.hpp"

#include <gtest/gtest.h>


namespace orxd {
namespace {

constexpr const char* kTooLong = "runtime error: configuration takes too long";

// A configuration that never ends would hold the console login (and its worker) forever.
TEST(PortConfigLimit, EndlessConfigurationsAreStopped)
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
        {"endless coroutines", "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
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

TEST(PortConfigLimit, LongButFiniteConfigurationsStillRun)
{
    // About three million instructions: well inside the limit.
    auto port = port_config_from_text(
        "local n = 0\nfor i = 1, 1000000 do n = n + 1 end\nreturn { a5 = { baudrate = n == 1000000 and 19200 or 300 } }",
        "a5");
    ASSERT_TRUE(port.has_value()) << port.error().context;
    EXPECT_EQ(port->baudrate, 19200u);
}

TEST(PortConfigLimit, EveryEvaluationHasItsOwnBudget)
{
    // Each run uses a fresh state: many runs that together pass the limit each succeed.
    for (int run = 0; run < 5; ++run) {
        auto port = port_config_from_text("for i = 1, 1000000 do end\nreturn { a5 = {} }", "a5");
        ASSERT_TRUE(port.has_value()) << port.error().context;
    }
}

}  // namespace
}  // namespace orxd
