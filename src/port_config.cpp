/*
 * Loads one serial port's settings from a configuration file. The file is read whole and checked
 * as UTF-8, then run as Lua in a fresh state with a memory cap and with C module loading disabled.
 * The port's table is then chosen by key: from the `port` entry if that is a table, or else from
 * the top-level table. Entries of the nested table named in kMergeChunk are copied over it, and
 * the recognised fields are converted into an AsyncPort. Code running inside Lua never throws or
 * formats; it records the stage, fault and offending value in a Job. The texts it reads stay
 * anchored in the state's registry until outcome builds the record or message after the protected
 * call returns.
 */
#include "port_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fmt/format.h>
#include <lua.hpp>

#include "fd.hpp"

namespace orxd {

namespace {

// ---------------------------------------------------------------------------------------------------
// Reading the file

Result<std::string> os_error()
{
    // errno is saved first because strerror and the formatting may overwrite it.
    const int code = errno;
    return fail(Error::Kind::invalid, code, fmt::format("{} (os error {})", std::strerror(code), code));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) noexcept
{
    // The bytes are compared as unsigned values so that the lead-byte ranges below are meaningful.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        // Leads 0xc0 and 0xc1 could only form overlong 2-byte encodings, and leads above 0xf4
        // would go past U+10FFFF, so they fall to the else branch. Stray continuation bytes (0x80
        // to 0xbf) as leads also fail there.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            // Only the second byte needs a narrowed range. After 0xe0 it must be at least 0xa0 (no
            // overlong forms), and after 0xed at most 0x9f (no surrogates). After 0xf0 it must be
            // at least 0x90, and after 0xf4 at most 0x8f (nothing past U+10FFFF).
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        // The length check comes first so that p[1] is never read past the end; for example, a
        // lone trailing 0xc3 fails here.
        if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

Result<std::string> read_text(const std::string& path)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return os_error();
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported as an error.
            if (errno == EINTR) {
                continue;
            }
            return os_error();
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The whole file is checked at once; a single stray 0xff byte anywhere rejects it.
    if (!valid_utf8(text)) {
        return invalid("stream did not contain valid UTF-8");
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------
// The Lua side. Everything from here to `evaluate_text` runs inside lua_cpcall or lua_pcall: a Lua error
// longjmps through these frames, so they hold nothing with a destructor and leave every text inside the
// Lua state (anchored in the registry) until the C++ side copies it out after the call returned.

// A configuration that allocates without end fails with a memory error instead of exhausting the daemon.
constexpr std::size_t kStateMemoryLimit = std::size_t{64} << 20;

// Counts the bytes the Lua state currently holds, shared with capped_alloc through the allocator's
// user pointer.
struct Budget {
    std::size_t used = 0;
    std::size_t limit = kStateMemoryLimit;
};

void* capped_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept
{
    auto* budget = static_cast<Budget*>(ud);
    if (new_size == 0) {
        std::free(block);
        budget->used -= old_size;
        return nullptr;
    }
    // The growth is compared with the space left, rather than adding used plus growth, so the
    // check cannot overflow. Shrinking is always allowed. For example, with 10 bytes left, growing
    // a block from 16 to 32 bytes is refused.
    if (new_size > old_size && new_size - old_size > budget->limit - budget->used) {
        return nullptr;  // Lua turns this into "not enough memory"
    }
    void* grown = std::realloc(block, new_size);
    if (grown != nullptr) {
        // The count moves by the size difference only when realloc succeeded; a failed realloc
        // leaves both the block and the count unchanged.
        budget->used = budget->used - old_size + new_size;
    }
    return grown;
}

using LuaState = CPtr<lua_State, lua_close>;

// Where a failure happened; it decides the prefix of the text shown to the client.
enum class Stage : std::uint8_t { ok, syntax, runtime, memory, not_table, decode };

// The kind of decoding fault; it selects the wording that decode_message builds.
enum class Fault : std::uint8_t { none, bad_key, duplicate, unknown_variant, out_of_range, invalid_value, wrong_type };

// Picks both the converter in convert_field and the expected-type text in expected_type.
enum class Shape : std::uint8_t { admin_state, baud, parity, flow, stop, data, text };

// A non-owning pointer and length with no destructor, so it may live in frames that a Lua error
// longjmps through.
struct Span {
    const char* data = nullptr;
    std::size_t size = 0;

    std::string_view view() const noexcept { return {data, size}; }
};

struct FieldSpec {
    std::string_view name;   // canonical, used in messages
    std::string_view alias;  // the kebab-case spelling, if any
    Shape shape;
};

// In the order of the record's fields.
constexpr FieldSpec kFields[] = {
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
};
// kFirstText is the index of escape_break. Fields before it keep an enumeration index or small
// number in Job::choice (baudrate aside); fields from it on keep a Span in Job::texts at field
// minus kFirstText.
constexpr int kFieldCount = static_cast<int>(std::size(kFields));
constexpr int kFirstText = 6;

constexpr std::string_view kAdmStates[] = {"up", "down"};
constexpr std::string_view kParities[] = {"none", "even", "odd"};
constexpr std::string_view kFlowControls[] = {"hardware", "none"};
constexpr std::uint32_t kBaudRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr std::uint32_t kStopBits[] = {1, 2};
constexpr std::uint32_t kDataBits[] = {5, 6, 7, 8};

// A Lua value remembered for a message.
struct Offender {
    // Only the member matching `type` is filled in; text points into a Lua string.
    int type = LUA_TNIL;
    const char* type_name = "nil";
    lua_Number number = 0;
    bool boolean = false;
    Span text;
};

// Shared between the Lua-side steps, which fill it in, and outcome, which reads it. It holds only
// trivially destructible members because a Lua error may unwind over it.
struct Job {
    // Inputs.
    Span text;
    const char* chunk_name = nullptr;
    Span port_key;

    // Where it stopped, and why.
    Stage stage = Stage::ok;
    Span message;           // Lua's error message, anchored in the registry; empty data: not a string
    const char* type_name = "nil";  // of the value that was not a table, or of an error that is no string
    Fault fault = Fault::none;
    int field = -1;         // index into kFields; -1 for the port table itself
    Offender value;

    // The record as read; texts point into the anchored port table.
    bool seen[kFieldCount] = {};
    // Entries for fields that were never seen stay zero and are not read; record_of checks `seen`
    // first.
    std::uint8_t choice[kFirstText] = {};  // enumeration index, or the number for numeric fields
    std::uint32_t baudrate = 0;
    Span texts[kFieldCount - kFirstText];
};

// Registry keys; storing a new value under a key releases the value it held before.
constexpr const char* kMessageAnchor = "orxd.message";
constexpr const char* kPortTableAnchor = "orxd.port_table";

// Copies every pair of the nested table into the port table itself, overwriting keys it shares; a
// missing nested table loops over an empty one. The nested table's own key stays in the port table
// and is later ignored as an unknown field.
constexpr const char* kMergeChunk = "\n"
                                    "            for k, v in pairs(port_table[\"tamber-like-reverse-ssh\"] or {}) do\n"
                                    "                port_table[k] = v\n"
                                    "            end\n"
                                    "        ";

int loadlib_disabled(lua_State* L) noexcept
{
    lua_pushliteral(L, "package.loadlib is disabled in safe mode");
    return lua_error(L);
}

int c_searcher_disabled(lua_State* L) noexcept
{
    // Returning a string, rather than raising, lets require add this line to its not-found message
    // and go on to the next searcher.
    lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
    return 1;
}

// Lua modules stay loadable through the preload and Lua searchers; binary ones do not.
int open_safe_libraries(lua_State* L) noexcept
{
    // Each opener is called through lua_call with its name as its argument; the base library gets
    // an empty name.
    static const luaL_Reg kLibraries[] = {
        {"", luaopen_base},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_IOLIBNAME, luaopen_io},
        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_LOADLIBNAME, luaopen_package},
    };
    for (const luaL_Reg& library : kLibraries) {
        lua_pushcfunction(L, library.func);
        lua_pushstring(L, library.name);
        lua_call(L, 1, 0);
    }
    lua_getglobal(L, LUA_LOADLIBNAME);
    lua_pushcfunction(L, loadlib_disabled);
    lua_setfield(L, -2, "loadlib");
    // In this searcher list, slot 3 is the C searcher and slot 4 the all-in-one searcher. Slot 3
    // is replaced, and clearing slot 4 keeps slots 1 to 3 contiguous.
    lua_getfield(L, -1, "loaders");
    lua_pushcfunction(L, c_searcher_disabled);
    lua_rawseti(L, -2, 3);
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
    // Pops the searcher list and the package table.
    lua_pop(L, 2);
    return 0;
}

// Records the error value on top of the stack (and pops it), keeping its text alive in the registry.
void record_error(lua_State* L, Job* job, Stage stage, int status) noexcept
{
    std::size_t size = 0;
    // Only a real string gives text, so an error value of another type is never converted. The
    // pointer stays valid after the pop because the registry entry keeps the string alive.
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
    const char* type_name = luaL_typename(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kMessageAnchor);
    job->message = Span{text, size};
    job->type_name = type_name;
    // A memory failure overrides the given stage, whichever step it happened in.
    job->stage = status == LUA_ERRMEM ? Stage::memory : stage;
}

// Feeds the two spans to lua_load one after another, as if they were one text.
struct Pieces {
    Span parts[2];
    int next = 0;
};

const char* read_pieces(lua_State*, void* data, std::size_t* size) noexcept
{
    auto* pieces = static_cast<Pieces*>(data);
    while (pieces->next < 2) {
        const Span part = pieces->parts[pieces->next++];
        // Empty parts are skipped because a reader returning size 0 marks the end; an empty first
        // part would otherwise end the chunk at once.
        if (part.size != 0) {
            *size = part.size;
            return part.data;
        }
    }
    *size = 0;
    return nullptr;
}

// Leaves the configuration table on top of the stack.
bool run_configuration(lua_State* L, Job* job) noexcept
{
    const std::string_view text = job->text.view();
    int status = 0;
    // A precompiled chunk is loaded as is, because adding the prefix in front of it would corrupt
    // it.
    if (text.starts_with("\x1bLua")) {
        status = luaL_loadbuffer(L, text.data(), text.size(), job->chunk_name);
    } else {
        // A file that is a bare table constructor is an expression; try it as one first.
        Pieces pieces{{Span{"return ", 7}, job->text}};
        status = lua_load(L, read_pieces, &pieces, job->chunk_name);
        if (status == LUA_ERRSYNTAX) {
            // Drops the first attempt's error message. Only syntax errors get the retry; a memory
            // error goes straight to record_error.
            lua_pop(L, 1);
            status = luaL_loadbuffer(L, text.data(), text.size(), job->chunk_name);
        }
    }
    if (status != 0) {
        record_error(L, job, Stage::syntax, status);
        return false;
    }
    // One result is kept, so a chunk that returns nothing leaves nil and ends as not_table.
    status = lua_pcall(L, 0, 1, 0);
    if (status != 0) {
        record_error(L, job, Stage::runtime, status);
        return false;
    }
    if (!lua_istable(L, -1)) {
        job->stage = Stage::not_table;
        job->type_name = luaL_typename(L, -1);
        return false;
    }
    return true;
}

// Run through lua_pcall so that an __index metamethod that raises is caught instead of escaping.
int index_port_entry(lua_State* L) noexcept
{
    lua_getfield(L, 1, "port");
    return 1;
}

int index_by_key(lua_State* L) noexcept
{
    lua_gettable(L, 1);
    return 1;
}

int assign_port_table(lua_State* L) noexcept
{
    lua_setglobal(L, "port_table");
    return 0;
}

int read_port_table(lua_State* L) noexcept
{
    lua_getglobal(L, "port_table");
    return 1;
}

// The configuration table is on top; replaces it by the table of ports.
void select_ports(lua_State* L) noexcept
{
    lua_pushcfunction(L, index_port_entry);
    lua_pushvalue(L, -2);
    // A metamethod that raised is caught here and ignored without a message; the configuration
    // table is then used as the table of ports.
    if (lua_pcall(L, 1, 1, 0) == 0 && lua_istable(L, -1)) {
        lua_replace(L, -2);
    } else {
        // Absent, not a table, or a metamethod that raised: the configuration table holds the ports.
        lua_pop(L, 1);
    }
}

// The table of ports is on top; replaces it by the port's table.
bool select_port(lua_State* L, Job* job) noexcept
{
    lua_pushcfunction(L, index_by_key);
    lua_pushvalue(L, -2);
    // The key is looked up only as a string; for example, a port_key of "1" does not find an entry
    // stored at t[1].
    lua_pushlstring(L, job->port_key.data, job->port_key.size);
    const int status = lua_pcall(L, 2, 1, 0);
    if (status != 0) {
        record_error(L, job, Stage::runtime, status);
        return false;
    }
    if (!lua_istable(L, -1)) {
        job->stage = Stage::not_table;
        job->type_name = luaL_typename(L, -1);
        return false;
    }
    lua_replace(L, -2);
    return true;
}

// Publishes the port's table (on top, popped) as `port_table`, runs the merge, and pushes the global's
// value as the merge left it.
bool merge_reverse_ssh(lua_State* L, Job* job) noexcept
{
    lua_pushcfunction(L, assign_port_table);
    // lua_pcall needs the function below its argument, so it is moved under the port's table.
    lua_insert(L, -2);
    int status = lua_pcall(L, 1, 0, 0);
    if (status == 0) {
        status = luaL_loadbuffer(L, kMergeChunk, std::strlen(kMergeChunk), "=merge");
        if (status == 0) {
            status = lua_pcall(L, 0, 0, 0);
        }
    }
    if (status == 0) {
        lua_pushcfunction(L, read_port_table);
        // The global is read back instead of reusing the pushed table. If it no longer holds a
        // table, convert_port_table ends in a wrong_type fault for field -1.
        status = lua_pcall(L, 0, 1, 0);
    }
    if (status != 0) {
        record_error(L, job, Stage::runtime, status);
        return false;
    }
    // Anchored so the texts read out of it outlive this protected call.
    lua_pushvalue(L, -1);
    // The anchor keeps the table, and the strings reachable through it, alive after evaluate
    // returns and its stack is discarded.
    lua_setfield(L, LUA_REGISTRYINDEX, kPortTableAnchor);
    return true;
}

// Reads the value in place without converting it; a string's text points into Lua.
Offender describe(lua_State* L, int index) noexcept
{
    Offender offender;
    offender.type = lua_type(L, index);
    offender.type_name = luaL_typename(L, index);
    if (offender.type == LUA_TNUMBER) {
        offender.number = lua_tonumber(L, index);
    } else if (offender.type == LUA_TBOOLEAN) {
        offender.boolean = lua_toboolean(L, index) != 0;
    } else if (offender.type == LUA_TSTRING) {
        offender.text.data = lua_tolstring(L, index, &offender.text.size);
    }
    return offender;
}

bool fault(Job* job, Fault kind, int field, Offender value) noexcept
{
    job->stage = Stage::decode;
    job->fault = kind;
    job->field = field;
    job->value = value;
    return false;
}

// Integral and within the 64-bit range, as an integer of the configuration would be.
bool is_integer(lua_Number number) noexcept
{
    // For example, 3.0 passes, while 2.5, infinity, NaN and 2^63 fail; the upper bound is
    // exclusive.
    return std::isfinite(number) && std::floor(number) == number && number >= -0x1p63 && number < 0x1p63;
}

bool convert_variant(Job* job, int field, std::span<const std::string_view> names, const Offender& value) noexcept
{
    if (value.type != LUA_TSTRING) {
        return fault(job, Fault::wrong_type, field, value);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (value.text.view() == names[i]) {
            // The position in `names` is what record_of later casts to the enumeration type.
            job->choice[field] = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    return fault(job, Fault::unknown_variant, field, value);
}

bool convert_number(Job* job, int field, std::uint32_t max, std::span<const std::uint32_t> allowed,
                    const Offender& value) noexcept
{
    // A fractional number is a type error rather than a range error; 9600.5 fails here, while
    // 9600.0 is accepted.
    if (value.type != LUA_TNUMBER || !is_integer(value.number)) {
        return fault(job, Fault::wrong_type, field, value);
    }
    // For example, -1 or a stopbits of 300 fail as out of range, while a stopbits of 3 is within a
    // byte and fails below as invalid_value.
    if (value.number < 0 || value.number > max) {
        return fault(job, Fault::out_of_range, field, value);
    }
    const auto number = static_cast<std::uint32_t>(value.number);
    for (const std::uint32_t member : allowed) {
        if (number == member) {
            // Field 1 is baudrate, the only numeric field that does not fit in a byte of `choice`.
            if (field == 1) {
                job->baudrate = number;
            } else {
                job->choice[field] = static_cast<std::uint8_t>(number);
            }
            return true;
        }
    }
    return fault(job, Fault::invalid_value, field, value);
}

bool convert_text(Job* job, int field, const Offender& value) noexcept
{
    // A string that is not valid UTF-8 counts as the wrong type; describe_value reports it as a
    // byte array.
    if (value.type != LUA_TSTRING || !valid_utf8(value.text.view())) {
        return fault(job, Fault::wrong_type, field, value);
    }
    // The Span stays valid only while the anchored port table still holds the string.
    job->texts[field - kFirstText] = value.text;
    return true;
}

// The value is on top of the stack.
bool convert_field(lua_State* L, Job* job, int field) noexcept
{
    const Offender value = describe(L, -1);
    switch (kFields[field].shape) {
    case Shape::admin_state:
        return convert_variant(job, field, kAdmStates, value);
    case Shape::parity:
        return convert_variant(job, field, kParities, value);
    case Shape::flow:
        return convert_variant(job, field, kFlowControls, value);
    case Shape::baud:
        return convert_number(job, field, UINT32_MAX, kBaudRates, value);
    case Shape::stop:
        return convert_number(job, field, UINT8_MAX, kStopBits, value);
    case Shape::data:
        return convert_number(job, field, UINT8_MAX, kDataBits, value);
    case Shape::text:
        return convert_text(job, field, value);
    }
    return false;
}

int field_named(std::string_view key) noexcept
{
    for (int i = 0; i < kFieldCount; ++i) {
        // The alias is skipped when empty, so an empty key cannot match a field such as baudrate.
        // For example, "flow-control" and "flow_control" both give 3.
        if (key == kFields[i].name || (!kFields[i].alias.empty() && key == kFields[i].alias)) {
            return i;
        }
    }
    return -1;
}

// Walks the port table on top of the stack. Keys are only ever type-checked, never converted: lua_next
// must see them unchanged.
bool convert_port_table(lua_State* L, Job* job) noexcept
{
    if (!lua_istable(L, -1)) {
        // Field -1 makes the message expect the port record itself.
        return fault(job, Fault::wrong_type, -1, describe(L, -1));
    }
    const int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // lua_type is used because lua_isstring would accept numbers, and lua_tolstring on a
        // number key would rewrite it in place and break lua_next. Any non-string key, such as an
        // array entry at [1], rejects the table.
        if (lua_type(L, -2) != LUA_TSTRING) {
            return fault(job, Fault::bad_key, -1, describe(L, -2));
        }
        std::size_t size = 0;
        const char* key = lua_tolstring(L, -2, &size);
        const int field = field_named({key, size});
        // Keys that name no field are ignored.
        if (field >= 0) {
            if (job->seen[field]) {
                // Both spellings of one field count as a duplicate; for example, flow_control
                // together with flow-control.
                return fault(job, Fault::duplicate, field, Offender{});
            }
            job->seen[field] = true;
            if (!convert_field(L, job, field)) {
                return false;
            }
        }
        // Pops the value but keeps the key, which lua_next needs for the next step.
        lua_pop(L, 1);
    }
    return true;
}

int evaluate(lua_State* L) noexcept
{
    // The Job arrives as the light userdata argument from lua_cpcall; clearing the stack leaves it
    // empty for run_configuration.
    auto* job = static_cast<Job*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (!run_configuration(L, job)) {
        return 0;
    }
    select_ports(L);
    if (select_port(L, job) && merge_reverse_ssh(L, job)) {
        // The result can be ignored because every fault is recorded in job; on success the stage
        // stays ok.
        convert_port_table(L, job);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Back on the C++ side: the Lua calls have returned, so texts can be copied and messages formatted.

std::string describe_value(const Offender& value)
{
    switch (value.type) {
    case LUA_TNUMBER:
        if (is_integer(value.number)) {
            // For example, 4 gives "integer `4`" and 9600.5 gives "floating point `9600.5`".
            return fmt::format("integer `{}`", static_cast<long long>(value.number));
        }
        return fmt::format("floating point `{}`", value.number);
    case LUA_TBOOLEAN:
        return fmt::format("boolean `{}`", value.boolean);
    case LUA_TSTRING:
        if (!valid_utf8(value.text.view())) {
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
    // -1 stands for the port table as a whole.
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
    case Shape::text:
        break;
    }
    return "a string";
}

template <typename T>
std::string alternatives(std::span<const T> items, std::string_view quote, std::string_view one_of)
{
    // Two items are joined with "or"; any other count becomes a list after `one_of`. For example,
    // kAdmStates gives "`up` or `down`" and kDataBits gives "one of: 5, 6, 7, 8".
    if (items.size() == 2) {
        return fmt::format("{0}{1}{0} or {0}{2}{0}", quote, items[0], items[1]);
    }
    std::string text(one_of);
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += fmt::format("{}{}{}{}", i == 0 ? "" : ", ", quote, items[i], quote);
    }
    return text;
}

std::string unknown_variant(const Job& job)
{
    // Starts with the admin-state names and switches for parity or flow control; only these three
    // shapes record an unknown_variant fault.
    std::span<const std::string_view> names = kAdmStates;
    if (kFields[job.field].shape == Shape::parity) {
        names = kParities;
    } else if (kFields[job.field].shape == Shape::flow) {
        names = kFlowControls;
    }
    return fmt::format("unknown variant `{}`, expected {}", job.value.text.view(),
                       alternatives(names, "`", "one of "));
}

std::string invalid_value(const Job& job)
{
    // Starts with the baud rates and switches for stop or data bits; only these three shapes
    // record an invalid_value fault.
    std::span<const std::uint32_t> allowed = kBaudRates;
    if (kFields[job.field].shape == Shape::stop) {
        allowed = kStopBits;
    } else if (kFields[job.field].shape == Shape::data) {
        allowed = kDataBits;
    }
    return fmt::format("invalid value: {}, expected {}", static_cast<long long>(job.value.number),
                       alternatives(allowed, "", "one of: "));
}

std::string decode_message(const Job& job)
{
    switch (job.fault) {
    case Fault::bad_key:
        return fmt::format("invalid type: {}, expected field identifier", describe_value(job.value));
    case Fault::duplicate:
        return fmt::format("duplicate field `{}`", kFields[job.field].name);
    case Fault::unknown_variant:
        return unknown_variant(job);
    case Fault::out_of_range:
        return fmt::format("invalid value: {}, expected {}", describe_value(job.value), expected_type(job.field));
    case Fault::invalid_value:
        return invalid_value(job);
    case Fault::wrong_type:
    case Fault::none:
        break;
    }
    return fmt::format("invalid type: {}, expected {}", describe_value(job.value), expected_type(job.field));
}

std::string lua_message(const Job& job)
{
    // Null data means the error value was not a string, so only its type name can be shown.
    if (job.message.data == nullptr) {
        return fmt::format("(error object is a {} value)", job.type_name);
    }
    return std::string(job.message.view());
}

AsyncPort record_of(const Job& job)
{
    AsyncPort port;
    // Fields that were never seen keep AsyncPort's own defaults.
    if (job.seen[0]) {
        port.adm_state = static_cast<AdmState>(job.choice[0]);
    }
    if (job.seen[1]) {
        port.baudrate = job.baudrate;
    }
    if (job.seen[2]) {
        port.parity = static_cast<Parity>(job.choice[2]);
    }
    if (job.seen[3]) {
        port.flow_control = static_cast<FlowControl>(job.choice[3]);
    }
    if (job.seen[4]) {
        // For stop and data bits, `choice` holds the number itself, not an index.
        port.stopbits = job.choice[4];
    }
    if (job.seen[5]) {
        port.databits = job.choice[5];
    }
    // In the same order as kFields from kFirstText on.
    std::string* texts[] = {&port.escape_break, &port.escape_char, &port.escape_terminate, &port.encapsulation};
    for (int i = kFirstText; i < kFieldCount; ++i) {
        if (job.seen[i]) {
            texts[i - kFirstText]->assign(job.texts[i - kFirstText].view());
        }
    }
    return port;
}

Result<AsyncPort> outcome(const Job& job)
{
    switch (job.stage) {
    case Stage::ok:
        return record_of(job);
    case Stage::syntax:
        return invalid("syntax error: " + lua_message(job));
    case Stage::runtime:
        return invalid("runtime error: " + lua_message(job));
    case Stage::memory:
        return invalid("memory error: " + lua_message(job));
    case Stage::not_table:
        return invalid(fmt::format("error converting Lua {} to table", job.type_name));
    case Stage::decode:
        break;
    }
    return invalid("deserialize error: " + decode_message(job));
}

Result<AsyncPort> evaluate_text(std::string_view text, const std::string& chunk_name, const std::string& port_key)
{
    // Declared before the state: lua_close still allocates through it.
    Budget budget;
    // lua_newstate gives null when even its first allocation fails.
    const LuaState state(lua_newstate(capped_alloc, &budget));
    if (!state) {
        return invalid("memory error: not enough memory");
    }
    lua_State* L = state.get();
    // Any failure while opening the libraries is reported as running out of memory.
    if (lua_cpcall(L, open_safe_libraries, nullptr) != 0) {
        return invalid("memory error: not enough memory");
    }
    Job job;
    job.text = Span{text.data(), text.size()};
    job.chunk_name = chunk_name.c_str();
    job.port_key = Span{port_key.data(), port_key.size()};
    const int status = lua_cpcall(L, evaluate, &job);
    // Errors that escape evaluate's own protected calls land here.
    if (status == LUA_ERRMEM) {
        return invalid("memory error: not enough memory");
    }
    if (status != 0) {
        // The error value is taken from the top of the stack; a value that is not a string gets a
        // fixed text.
        const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "unknown error";
        return invalid(std::string("runtime error: ") + message);
    }
    // The state is still open here: the record's texts are copied out of it before it closes.
    return outcome(job);
}

}  // namespace

Result<AsyncPort> load_port_config(const std::string& config_path, const std::string& port_key)
{
    auto text = read_text(config_path);
    if (!text) {
        // Read and UTF-8 errors are passed on unchanged.
        return tl::unexpected(std::move(text.error()));
    }
    // With the "@" prefix, Lua shows the path as a file name in its messages; with "=", as here
    // and for text, the name is shown as written.
    return evaluate_text(*text, "@" + config_path, port_key);
}

Result<AsyncPort> port_config_from_text(std::string_view text, const std::string& port_key)
{
    return evaluate_text(text, "=config", port_key);
}

}  // namespace orxd
