/*
 * Checks is_valid_utf8 as a strict validator. Every entry of the valid list must pass, including
 * the empty string and an embedded NUL, and every entry of the invalid list must fail, including
 * one where valid ASCII comes first.
 */
#include "config/port_table.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orxd {
namespace {

TEST(PortTable, Utf8IsCheckedStrictly)
{
    using namespace std::string_view_literals;
    // The sv literals keep embedded NUL bytes, at which a plain C string would end.
    const std::string_view valid[] = {
        ""sv, "abc"sv, "a\0b"sv, "\xc3\xa9"sv, "\xe2\x82\xac"sv, "\xef\xbf\xbd"sv, "\xf0\x9d\x84\x9e"sv,
        "\xf4\x8f\xbf\xbf"sv, "\xed\x9f\xbf"sv, "\xee\x80\x80"sv,
    };
    const std::string_view invalid[] = {
        "\xff"sv,             "\x80"sv,             "\xc3"sv,         "\xe2\x82"sv,      "\xe2\x28\xa1"sv,
        "\xc0\xaf"sv,         "\xc1\xbf"sv,         "\xe0\x80\xaf"sv, "\xe0\x9f\xbf"sv,  "\xf0\x8f\xbf\xbf"sv,
        "\xed\xa0\x80"sv,     "\xed\xbf\xbf"sv,     "\xf4\x90\x80\x80"sv, "\xf5\x80\x80\x80"sv,
        "ok\xf0\x9d\x84"sv,   "\xf0\x9d\x84\x28"sv,
    };
    for (const std::string_view text : valid) {
        // PrintToString shows the bytes escaped, so a failure names the offending input.
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_TRUE(is_valid_utf8(text));
    }
    for (const std::string_view text : invalid) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_FALSE(is_valid_utf8(text));
    }
}

}  // namespace
}  // namespace orxd
