#pragma once
// Turning a port's Lua table into an AsyncPort. The walk runs inside a protected Lua call, where a Lua
// error may longjmp through it, so it only notes what it found in a plain record; the record and the
// error texts are built from those notes after the call has returned, while the state is still open.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "config/port_settings.hpp"

namespace orxd {

// Bytes owned by the Lua state; valid while the value holding them stays reachable.
struct LuaText {
    const char* data = nullptr;
    std::size_t size = 0;

    std::string_view view() const noexcept { return {data, size}; }
};

// A Lua value remembered for an error text.
struct LuaValue {
    int type = LUA_TNIL;
    const char* type_name = "nil";
    lua_Number number = 0;
    bool boolean = false;
    LuaText text;
};

// A list of names (`readonly-users`, `readonly-groups`), noted while the walk is inside Lua.
struct NameListReading {
    static constexpr int kMaxNames = 64;
    int count = 0;
    LuaText names[kMaxNames];
};

struct PortTableReading {
    static constexpr int kFields = 16;
    static constexpr int kFirstText = 6;  // the four texts follow the six line settings
    static constexpr int kTexts = 4;
    static constexpr int kHistorySize = 10;
    static constexpr int kAccountSlots = 11;
    static constexpr int kFirstList = 12;  // readonly-users, readonly-groups, users, groups

    enum class Fault : std::uint8_t { none, bad_key, duplicate, unknown_variant, out_of_range, invalid_value, wrong_type };

    Fault fault = Fault::none;
    int field = -1;  // the field at fault, in record order; -1 for the port table itself
    LuaValue value;  // the value (or key) at fault

    bool seen[kFields] = {};
    std::uint8_t small[kFirstText] = {};  // enumeration index, or the count for stop and data bits
    std::uint32_t baudrate = 0;
    std::uint32_t history_size = 0;
    std::uint32_t account_slots = 0;
    LuaText texts[kTexts];
    NameListReading lists[kFields - kFirstList];
};

// Walks the value on top of the stack without changing it. False when it cannot become a record; the
// reading then says why. The texts it notes belong to the table, which the caller keeps reachable.
bool read_port_table(lua_State* L, PortTableReading* reading) noexcept;

// Fields that were not given take their defaults.
AsyncPort port_from(const PortTableReading& reading);

// Why `read_port_table` refused, without the "deserialize error: " prefix.
std::string port_table_fault(const PortTableReading& reading);

}  // namespace orxd
