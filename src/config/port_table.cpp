/*
 * Checks a Lua table of one port's settings against the sixteen fields of kFields and turns it
 * into an AsyncPort, or into the text of the first fault found. read_port_table runs inside the
 * protected call: it walks the table with lua_next, maps each string key to a field by its name or
 * its alias, and dispatches on the field's Shape to a reader that notes the value in
 * PortTableReading or records a fault through refuse. Strings are noted as pointers from
 * lua_tolstring, not copied, so port_from must run while the Lua state still holds the table.
 * port_table_fault turns a recorded fault into its message after the call.
 */
#include "config/port_table.hpp"

#include "common/text.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>

namespace orxd {

namespace {

using Fault = PortTableReading::Fault;

// Selects both the reader read_field dispatches to and the type expected_type names; the four text
// fields share one shape.
enum class Shape : std::uint8_t { admin_state, baud, parity, flow, stop, data, text, history, slots, names };

struct FieldRule {
    std::string_view name;   // canonical, used in messages
    std::string_view alias;  // the kebab-case spelling, if any
    Shape shape;
};

// In the order of the record's fields.
constexpr FieldRule kFields[PortTableReading::kFields] = {
    {"adm_state", "adm-state", Shape::admin_state},
    {"baudrate", "", Shape::baud},
    {"parity", "", Shape::parity},
    {"flow_control", "flow-control", Shape::flow},
    {"stopbits", "", Shape::stop},
    {"databits", "", Shape::data},
    {"escape_break", "escape-break", Shape::text},
    {"escape_char", "escape-char", Shape::text},
    {"escape_terminate", "escape-terminate", Shape::text},
    {"encapsulation", "", Shape::text},
    {"history_size", "history-size", Shape::history},
    {"account_slots", "account-slots", Shape::slots},
    {"readonly_users", "readonly-users", Shape::names},
    {"readonly_groups", "readonly-groups", Shape::names},
    {"users", "", Shape::names},
    {"groups", "", Shape::names},
};
// These index kFields: the text and list fields must sit contiguously from them, in the order of
// port_from's arrays, for reading->texts[field - kFirstText] and reading->lists[field -
// kFirstList] to line up.
constexpr int kFirstText = PortTableReading::kFirstText;
constexpr int kFirstList = PortTableReading::kFirstList;

// The index of the matching string is what read_variant stores and port_from casts, so each order
// must match the enum's values: "odd" is index 2, Parity::odd.
constexpr std::string_view kAdmStates[] = {"up", "down"};
constexpr std::string_view kParities[] = {"none", "even", "odd"};
constexpr std::string_view kFlowControls[] = {"hardware", "none"};
// Membership is tested only after read_count's range check; invalid_value lists these same sets in
// its message.
constexpr std::uint32_t kBaudRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr std::uint32_t kStopBits[] = {1, 2};
constexpr std::uint32_t kDataBits[] = {5, 6, 7, 8};

// ---------------------------------------------------------------------------------------------------
// Inside the protected call: nothing here owns anything with a destructor.

LuaValue describe(lua_State* L, int index) noexcept
{
    // Only the type and scalar are copied; a string keeps lua_tolstring's pointer and length into
    // Lua's memory.
    LuaValue value;
    value.type = lua_type(L, index);
    value.type_name = luaL_typename(L, index);
    if (value.type == LUA_TNUMBER) {
        value.number = lua_tonumber(L, index);
    } else if (value.type == LUA_TBOOLEAN) {
        value.boolean = lua_toboolean(L, index) != 0;
    } else if (value.type == LUA_TSTRING) {
        // Called only for strings: lua_tolstring on a number converts it in place, which for a key
        // under lua_next would break the walk.
        value.text.data = lua_tolstring(L, index, &value.text.size);
    }
    return value;
}

// Returns false so that readers can end with `return refuse(...)`; field -1 stands for the table
// itself or one of its keys.
bool refuse(PortTableReading* reading, Fault fault, int field, const LuaValue& value) noexcept
{
    reading->fault = fault;
    reading->field = field;
    reading->value = value;
    return false;
}

// Integral and within the 64-bit range, as an integer of the configuration would be.
bool is_integer(lua_Number number) noexcept
{
    // isfinite rejects inf and NaN, the floor test rejects 1.5, and the bounds admit -2^63 but not
    // 2^63, matching a 64-bit integer's range.
    return std::isfinite(number) && std::floor(number) == number && number >= -0x1p63 && number < 0x1p63;
}

bool read_variant(PortTableReading* reading, int field, std::span<const std::string_view> names,
                  const LuaValue& value) noexcept
{
    if (value.type != LUA_TSTRING) {
        return refuse(reading, Fault::wrong_type, field, value);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (value.text.view() == names[i]) {
            reading->small[field] = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    return refuse(reading, Fault::unknown_variant, field, value);
}

// Checks in order, each with its own fault: for stopbits, 1.5 is wrong_type, 300 is out_of_range
// (above 255), and 3 is invalid_value (not in {1, 2}).
bool read_count(PortTableReading* reading, int field, std::uint32_t max, std::span<const std::uint32_t> allowed,
                const LuaValue& value) noexcept
{
    if (value.type != LUA_TNUMBER || !is_integer(value.number)) {
        return refuse(reading, Fault::wrong_type, field, value);
    }
    if (value.number < 0 || value.number > max) {
        return refuse(reading, Fault::out_of_range, field, value);
    }
    const auto number = static_cast<std::uint32_t>(value.number);
    for (const std::uint32_t member : allowed) {
        if (number != member) {
            continue;
        }
        // A baud rate does not fit the byte slots of small[], so it has a field of its own.
        if (kFields[field].shape == Shape::baud) {
            reading->baudrate = number;
        } else {
            reading->small[field] = static_cast<std::uint8_t>(number);
        }
        return true;
    }
    return refuse(reading, Fault::invalid_value, field, value);
}

bool read_text_field(PortTableReading* reading, int field, const LuaValue& value) noexcept
{
    // A string that is not UTF-8 counts as the wrong type; describe_value then calls it a "byte
    // array".
    if (value.type != LUA_TSTRING || !is_valid_utf8(value.text.view())) {
        return refuse(reading, Fault::wrong_type, field, value);
    }
    // Only the pointer and length are kept; port_from copies the text out.
    reading->texts[field - kFirstText] = value.text;
    return true;
}

bool read_history_size(PortTableReading* reading, int field, const LuaValue& value) noexcept
{
    if (value.type != LUA_TNUMBER || !is_integer(value.number)) {
        return refuse(reading, Fault::wrong_type, field, value);
    }
    // Zero is accepted; the top is AsyncPort::kMaxHistorySize.
    if (value.number < 0 || value.number > AsyncPort::kMaxHistorySize) {
        return refuse(reading, Fault::out_of_range, field, value);
    }
    reading->history_size = static_cast<std::uint32_t>(value.number);
    return true;
}

bool read_account_slots(PortTableReading* reading, int field, const LuaValue& value) noexcept
{
    if (value.type != LUA_TNUMBER || !is_integer(value.number)) {
        return refuse(reading, Fault::wrong_type, field, value);
    }
    // Zero is refused: an account_slots that is not set is expressed by leaving the field out.
    if (value.number < 1 || value.number > AsyncPort::kMaxAccountSlots) {
        return refuse(reading, Fault::out_of_range, field, value);
    }
    reading->account_slots = static_cast<std::uint32_t>(value.number);
    return true;
}

// A Lua list of names: a table whose values are non-empty UTF-8 strings under number keys. The list
// table stays reachable through the port table, so the names noted here outlive the walk.
bool read_names(lua_State* L, PortTableReading* reading, int field, const LuaValue& list) noexcept
{
    if (list.type != LUA_TTABLE) {
        return refuse(reading, Fault::wrong_type, field, list);
    }
    NameListReading& names = reading->lists[field - kFirstList];
    // An absolute index, since the pushes below shift every relative one.
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const LuaValue name = describe(L, -1);
        // Keys must be numbers but need not form a sequence; names are kept in lua_next's order.
        const bool is_name = lua_type(L, -2) == LUA_TNUMBER && name.type == LUA_TSTRING && name.text.size > 0 &&
                             is_valid_utf8(name.text.view());
        if (!is_name || names.count == NameListReading::kMaxNames) {
            lua_pop(L, 2);
            // Too many names is reported against the whole list, a bad element against that
            // element. Popping key and value leaves the list on top, as read_port_table's own pop
            // expects.
            return is_name ? refuse(reading, Fault::out_of_range, field, list)
                           : refuse(reading, Fault::wrong_type, field, name);
        }
        names.names[names.count++] = name.text;
        // The key stays on the stack for the next lua_next.
        lua_pop(L, 1);
    }
    return true;
}

// The value is on top of the stack.
bool read_field(lua_State* L, PortTableReading* reading, int field) noexcept
{
    const LuaValue value = describe(L, -1);
    switch (kFields[field].shape) {
    case Shape::admin_state:
        return read_variant(reading, field, kAdmStates, value);
    case Shape::parity:
        return read_variant(reading, field, kParities, value);
    case Shape::flow:
        return read_variant(reading, field, kFlowControls, value);
    case Shape::baud:
        return read_count(reading, field, UINT32_MAX, kBaudRates, value);
    case Shape::stop:
        return read_count(reading, field, UINT8_MAX, kStopBits, value);
    case Shape::data:
        return read_count(reading, field, UINT8_MAX, kDataBits, value);
    case Shape::text:
        return read_text_field(reading, field, value);
    case Shape::history:
        return read_history_size(reading, field, value);
    case Shape::slots:
        return read_account_slots(reading, field, value);
    case Shape::names:
        return read_names(L, reading, field, value);
    }
    // Reached only for a Shape value outside the enum.
    return false;
}

int field_named(std::string_view key) noexcept
{
    for (int i = 0; i < PortTableReading::kFields; ++i) {
        // The empty check keeps a key "" from matching every field that has no alias. Unknown
        // names give -1, which read_port_table skips.
        if (key == kFields[i].name || (!kFields[i].alias.empty() && key == kFields[i].alias)) {
            return i;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// After the protected call.

std::string describe_value(const LuaValue& value)
{
    switch (value.type) {
    case LUA_TNUMBER:
        // 2.0 reads as "integer `2`", 2.5 as "floating point `2.5`".
        if (is_integer(value.number)) {
            return fmt::format("integer `{}`", static_cast<long long>(value.number));
        }
        return fmt::format("floating point `{}`", value.number);
    case LUA_TBOOLEAN:
        return fmt::format("boolean `{}`", value.boolean);
    case LUA_TSTRING:
        if (!is_valid_utf8(value.text.view())) {
            return "byte array";
        }
        return fmt::format("string \"{}\"", value.text.view());
    case LUA_TTABLE:
        return "map";
    case LUA_TNIL:
        return "unit";
    default:
        return value.type_name;
    }
}

std::string expected_type(int field)
{
    // Field -1 is a fault of the whole value or of a key, so the whole record is what was
    // expected.
    if (field < 0) {
        return "struct AsyncPort";
    }
    switch (kFields[field].shape) {
    case Shape::admin_state:
        return "enum AdmState";
    case Shape::parity:
        return "enum Parity";
    case Shape::flow:
        return "enum FlowControl";
    case Shape::baud:
        return "u32";
    case Shape::stop:
    case Shape::data:
        return "u8";
    case Shape::history:
        return fmt::format("a size in bytes from 0 to {}", AsyncPort::kMaxHistorySize);
    case Shape::slots:
        return fmt::format("a count of sessions from 1 to {}", AsyncPort::kMaxAccountSlots);
    case Shape::names:
        return fmt::format("a list of at most {} names", NameListReading::kMaxNames);
    case Shape::text:
        break;
    }
    return "a string";
}

// "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
template <typename T>
std::string alternatives(std::span<const T> items, std::string_view quote, std::string_view one_of)
{
    // Two items give "`up` or `down`"; with an empty quote, stop bits give "1 or 2" and data bits
    // "one of: 5, 6, 7, 8".
    if (items.size() == 2) {
        return fmt::format("{0}{1}{0} or {0}{2}{0}", quote, items[0], items[1]);
    }
    std::string text(one_of);
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += fmt::format("{}{}{}{}", i == 0 ? "" : ", ", quote, items[i], quote);
    }
    return text;
}

std::string unknown_variant(const PortTableReading& reading)
{
    // kAdmStates is the default for Shape::admin_state, the one variant shape tested by neither
    // branch.
    std::span<const std::string_view> names = kAdmStates;
    if (kFields[reading.field].shape == Shape::parity) {
        names = kParities;
    } else if (kFields[reading.field].shape == Shape::flow) {
        names = kFlowControls;
    }
    return fmt::format("unknown variant `{}`, expected {}", reading.value.text.view(),
                       alternatives(names, "`", "one of "));
}

std::string invalid_value(const PortTableReading& reading)
{
    // kBaudRates is the default for Shape::baud; the cast below is exact because invalid_value is
    // recorded only for an integer within the range check.
    std::span<const std::uint32_t> allowed = kBaudRates;
    if (kFields[reading.field].shape == Shape::stop) {
        allowed = kStopBits;
    } else if (kFields[reading.field].shape == Shape::data) {
        allowed = kDataBits;
    }
    return fmt::format("invalid value: {}, expected {}", static_cast<long long>(reading.value.number),
                       alternatives(allowed, "", "one of: "));
}

}  // namespace

// Keys are only ever type-checked, never converted: lua_next must see them unchanged.
bool read_port_table(lua_State* L, PortTableReading* reading) noexcept
{
    // A value that is not a table fails as a whole, against field -1.
    if (!lua_istable(L, -1)) {
        return refuse(reading, Fault::wrong_type, -1, describe(L, -1));
    }
    // Absolute, as in read_names, because lua_next pushes onto the stack.
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            const LuaValue key = describe(L, -2);
            // Both key and value go, leaving the table as the caller left it; the key, not the
            // value, is what the message describes.
            lua_pop(L, 2);
            return refuse(reading, Fault::bad_key, -1, key);
        }
        std::size_t size = 0;
        const char* key = lua_tolstring(L, -2, &size);
        const int field = field_named({key, size});
        // A name that is no field is another setting of the appliance's, or the reverse-SSH sub-table.
        if (field >= 0 && reading->seen[field]) {
            lua_pop(L, 2);
            return refuse(reading, Fault::duplicate, field, LuaValue{});
        }
        if (field >= 0) {
            reading->seen[field] = true;
            if (!read_field(L, reading, field)) {
                // A reader that fails leaves its value on top, so key and value go together.
                lua_pop(L, 2);
                return false;
            }
        }
        lua_pop(L, 1);
    }
    return true;
}

AsyncPort port_from(const PortTableReading& reading)
{
    AsyncPort port;
    // Fields not seen keep AsyncPort's defaults, such as baudrate 9600.
    if (reading.seen[0]) {
        port.adm_state = static_cast<AdmState>(reading.small[0]);
    }
    if (reading.seen[1]) {
        port.baudrate = reading.baudrate;
    }
    if (reading.seen[2]) {
        port.parity = static_cast<Parity>(reading.small[2]);
    }
    if (reading.seen[3]) {
        port.flow_control = static_cast<FlowControl>(reading.small[3]);
    }
    if (reading.seen[4]) {
        port.stopbits = reading.small[4];
    }
    if (reading.seen[5]) {
        port.databits = reading.small[5];
    }
    std::string* texts[] = {&port.escape_break, &port.escape_char, &port.escape_terminate, &port.encapsulation};
    for (int i = kFirstText; i < kFirstText + PortTableReading::kTexts; ++i) {
        if (reading.seen[i]) {
            texts[i - kFirstText]->assign(reading.texts[i - kFirstText].view());
        }
    }
    if (reading.seen[PortTableReading::kHistorySize]) {
        port.history_size = reading.history_size;
    }
    if (reading.seen[PortTableReading::kAccountSlots]) {
        port.account_slots = reading.account_slots;
    }
    std::vector<std::string>* lists[] = {&port.readonly_users, &port.readonly_groups};
    // For the read-only lists, an absent list and an empty one both give an empty vector.
    for (int i = kFirstList; i < kFirstList + 2; ++i) {
        const NameListReading& names = reading.lists[i - kFirstList];
        for (int n = 0; n < names.count; ++n) {
            lists[i - kFirstList]->emplace_back(names.names[n].view());
        }
    }
    // Who may attach: a list that is given counts even when it is empty (it then names no one).
    std::optional<std::vector<std::string>>* access[] = {&port.users, &port.groups};
    for (int i = kFirstList + 2; i < PortTableReading::kFields; ++i) {
        if (!reading.seen[i]) continue;
        // emplace makes the list present even with zero names, so users = {} lets no account
        // attach.
        auto& list = access[i - kFirstList - 2]->emplace();
        const NameListReading& names = reading.lists[i - kFirstList];
        for (int n = 0; n < names.count; ++n) list.emplace_back(names.names[n].view());
    }
    return port;
}

std::string port_table_fault(const PortTableReading& reading)
{
    switch (reading.fault) {
    case Fault::bad_key:
        return fmt::format("invalid type: {}, expected field identifier", describe_value(reading.value));
    case Fault::duplicate:
        return fmt::format("duplicate field `{}`", kFields[reading.field].name);
    case Fault::unknown_variant:
        return unknown_variant(reading);
    case Fault::out_of_range:
        return fmt::format("invalid value: {}, expected {}", describe_value(reading.value),
                           expected_type(reading.field));
    case Fault::invalid_value:
        return invalid_value(reading);
    case Fault::wrong_type:
    case Fault::none:
        break;
    }
    // wrong_type, and a reading with no fault, get the general type message.
    return fmt::format("invalid type: {}, expected {}", describe_value(reading.value), expected_type(reading.field));
}

}  // namespace orxd
