#include "config/port_config.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <lua.hpp>

#include "common/fd.hpp"
#include "config/lua_sandbox.hpp"
#include "config/port_table.hpp"

namespace orxd {

namespace {

// ---------------------------------------------------------------------------------------------------
// Reading the file

Result<std::string> os_error()
{
    const int code = errno;
    return fail(Error::Kind::invalid, code, os_error_text(code));
}

// The configuration runs as root with the io and os libraries: a file that someone other than root could
// have written would let that someone run commands as root. Checked on the open file, so that what is
// read is what was checked.
Result<void> check_file_safety(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return tl::unexpected(os_error().error());
    }
    if (status.st_uid != 0) {
        return invalid(fmt::format("unsafe configuration file: owned by uid {}, not by root", status.st_uid));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return invalid(fmt::format("unsafe configuration file: writable by group or others (mode {:04o})",
                                   status.st_mode & 07777));
    }
    return {};
}

Result<std::string> read_text(const std::string& path)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return os_error();
    }
    if (auto safe = check_file_safety(fd.get()); !safe) {
        return tl::unexpected(std::move(safe.error()));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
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
    if (!is_valid_utf8(text)) {
        return invalid("stream did not contain valid UTF-8");
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------
// The Lua side. Everything from here to `evaluate_text` runs inside lua_cpcall or lua_pcall: a Lua error
// longjmps through these frames, so they hold nothing with a destructor and leave every text inside the
// Lua state (anchored in the registry) until the C++ side copies it out after the call returned.

// Where a failure happened; it decides the prefix of the text shown to the client.
enum class Stage : std::uint8_t { ok, syntax, runtime, memory, not_table, decode };

struct Job {
    // Inputs, owned by the caller.
    std::string_view text;
    const char* chunk_name = nullptr;
    std::string_view port_key;

    // Where it stopped, and why.
    Stage stage = Stage::ok;
    LuaText message;                // Lua's error message, anchored in the registry; null: not a string
    const char* type_name = "nil";  // of the value that was not a table, or of an error that is no string
    PortTableReading reading;       // its texts point into the port table, anchored in the registry

    // When listing the ports: a registry reference to an array of the port keys found.
    int keys_ref = LUA_NOREF;
    int key_count = 0;
};

constexpr const char* kMessageAnchor = "orxd.message";
constexpr const char* kPortTableAnchor = "orxd.port_table";

constexpr const char* kMergeChunk = "\n"
                                    "            for k, v in pairs(port_table[\"tamber-like-reverse-ssh\"] or {}) do\n"
                                    "                port_table[k] = v\n"
                                    "            end\n"
                                    "        ";

// Records the error value on top of the stack (and pops it), keeping its text alive in the registry.
void record_error(lua_State* L, Job* job, Stage stage, int status) noexcept
{
    std::size_t size = 0;
    // A number is turned into its text in place, as Lua itself reports it.
    const char* text = lua_isstring(L, -1) != 0 ? lua_tolstring(L, -1, &size) : nullptr;
    const char* type_name = luaL_typename(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kMessageAnchor);
    job->message = LuaText{text, size};
    job->type_name = type_name;
    job->stage = status == LUA_ERRMEM ? Stage::memory : stage;
}

// The value on top of the stack should have been a table; it stays there, as Lua's type names live in
// the state and not on the stack. Returns false for the caller to hand on.
bool record_not_table(lua_State* L, Job* job) noexcept
{
    job->stage = Stage::not_table;
    job->type_name = luaL_typename(L, -1);
    return false;
}

struct Pieces {
    std::string_view parts[2];
    int next = 0;
};

const char* read_pieces(lua_State*, void* data, std::size_t* size) noexcept
{
    auto* pieces = static_cast<Pieces*>(data);
    while (pieces->next < 2) {
        const std::string_view part = pieces->parts[pieces->next++];
        if (part.size() != 0) {
            *size = part.size();
            return part.data();
        }
    }
    *size = 0;
    return nullptr;
}

// Leaves the configuration table on top of the stack.
bool run_configuration(lua_State* L, Job* job) noexcept
{
    const std::string_view text = job->text;
    int status = 0;
    if (text.starts_with("\x1bLua")) {
        status = luaL_loadbuffer(L, text.data(), text.size(), job->chunk_name);
    } else {
        // A file that is a bare table constructor is an expression; try it as one first.
        Pieces pieces{{"return ", text}};
        status = lua_load(L, read_pieces, &pieces, job->chunk_name);
        if (status == LUA_ERRSYNTAX) {
            lua_pop(L, 1);
            status = luaL_loadbuffer(L, text.data(), text.size(), job->chunk_name);
        }
    }
    if (status != 0) {
        record_error(L, job, Stage::syntax, status);
        return false;
    }
    status = lua_pcall(L, 0, 1, 0);
    if (status != 0) {
        record_error(L, job, Stage::runtime, status);
        return false;
    }
    if (!lua_istable(L, -1)) return record_not_table(L, job);
    return true;
}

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

int get_port_table(lua_State* L) noexcept
{
    lua_getglobal(L, "port_table");
    return 1;
}

// The configuration table is on top; replaces it by the table of ports.
void select_ports(lua_State* L) noexcept
{
    lua_pushcfunction(L, index_port_entry);
    lua_pushvalue(L, -2);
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
    lua_pushlstring(L, job->port_key.data(), job->port_key.size());
    const int status = lua_pcall(L, 2, 1, 0);
    if (status != 0) {
        record_error(L, job, Stage::runtime, status);
        return false;
    }
    if (!lua_istable(L, -1)) return record_not_table(L, job);
    lua_replace(L, -2);
    return true;
}

// Publishes the port's table (on top, popped) as `port_table`, runs the merge, and pushes the global's
// value as the merge left it.
bool merge_reverse_ssh(lua_State* L, Job* job) noexcept
{
    lua_pushcfunction(L, assign_port_table);
    lua_insert(L, -2);
    int status = lua_pcall(L, 1, 0, 0);
    if (status == 0) {
        status = luaL_loadbuffer(L, kMergeChunk, std::strlen(kMergeChunk), "=merge");
        if (status == 0) {
            status = lua_pcall(L, 0, 0, 0);
        }
    }
    if (status == 0) {
        lua_pushcfunction(L, get_port_table);
        status = lua_pcall(L, 0, 1, 0);
    }
    if (status != 0) {
        record_error(L, job, Stage::runtime, status);
        return false;
    }
    // Anchored so the texts read out of it outlive this protected call.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kPortTableAnchor);
    return true;
}

int evaluate(lua_State* L) noexcept
{
    auto* job = static_cast<Job*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (!run_configuration(L, job)) {
        return 0;
    }
    select_ports(L);
    if (select_port(L, job) && merge_reverse_ssh(L, job) && !read_port_table(L, &job->reading)) {
        job->stage = Stage::decode;
    }
    return 0;
}

bool is_port_key(const char* key, std::size_t size) noexcept
{
    if (size < 2 || key[0] != 'a') return false;
    for (std::size_t i = 1; i < size; ++i) {
        if (key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

// The table of ports is on top; collects its port keys into an array referenced from the registry.
// A raw walk: ports that only an __index metamethod provides are not found.
void collect_port_keys(lua_State* L, Job* job) noexcept
{
    const int ports = lua_gettop(L);
    lua_newtable(L);
    const int keys = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, ports) != 0) {
        lua_pop(L, 1);
        // lua_tolstring only on string keys: converting a number key in place would break the walk.
        if (lua_type(L, -1) != LUA_TSTRING) continue;
        std::size_t size = 0;
        const char* key = lua_tolstring(L, -1, &size);
        if (is_port_key(key, size)) {
            lua_pushvalue(L, -1);
            lua_rawseti(L, keys, ++job->key_count);
        }
    }
    job->keys_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

int enumerate(lua_State* L) noexcept
{
    auto* job = static_cast<Job*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (!run_configuration(L, job)) {
        return 0;
    }
    select_ports(L);
    collect_port_keys(L, job);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Back on the C++ side: the Lua calls have returned, so texts can be copied and messages formatted.

std::string lua_message(const Job& job)
{
    if (job.message.data == nullptr) {
        return fmt::format("(error object is a {} value)", job.type_name);
    }
    return std::string(job.message.view());
}

Result<AsyncPort> outcome(const Job& job)
{
    switch (job.stage) {
    case Stage::ok:
        return port_from(job.reading);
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
    return invalid("deserialize error: " + port_table_fault(job.reading));
}

Result<AsyncPort> evaluate_text(std::string_view text, const std::string& chunk_name, const std::string& port_key)
{
    LuaSandbox sandbox;
    Job job;
    job.text = text;
    job.chunk_name = chunk_name.c_str();
    job.port_key = port_key;
    auto ran = sandbox.run(evaluate, &job);
    if (!ran) {
        return tl::unexpected(std::move(ran.error()));
    }
    // The state is still open here: the record's texts are copied out of it before it closes.
    return outcome(job);
}

// Port 5 before port 12; a05 next to a5.
bool port_order(const std::string& a, const std::string& b)
{
    const auto number = [](const std::string& key) {
        const std::size_t first = std::min(key.find_first_not_of('0', 1), key.size());
        return std::string_view(key).substr(first);
    };
    const std::string_view x = number(a);
    const std::string_view y = number(b);
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

Result<std::vector<std::string>> enumerate_text(std::string_view text, const std::string& chunk_name)
{
    LuaSandbox sandbox;
    Job job;
    job.text = text;
    job.chunk_name = chunk_name.c_str();
    auto ran = sandbox.run(enumerate, &job);
    if (!ran) {
        return tl::unexpected(std::move(ran.error()));
    }
    if (job.stage != Stage::ok) {
        return tl::unexpected(outcome(job).error());
    }
    // Raw reads of strings held by the anchored array: nothing here allocates inside the state.
    lua_State* L = sandbox.state();
    std::vector<std::string> keys;
    lua_rawgeti(L, LUA_REGISTRYINDEX, job.keys_ref);
    for (int i = 1; i <= job.key_count; ++i) {
        lua_rawgeti(L, -1, i);
        std::size_t size = 0;
        const char* key = lua_tolstring(L, -1, &size);
        keys.emplace_back(key, size);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    std::sort(keys.begin(), keys.end(), port_order);
    return keys;
}

}  // namespace

Result<AsyncPort> evaluate_port_config_file(const std::string& config_path, const std::string& port_key)
{
    auto text = read_text(config_path);
    if (!text) {
        return tl::unexpected(std::move(text.error()));
    }
    return evaluate_text(*text, "@" + config_path, port_key);
}

Result<AsyncPort> port_config_from_text(std::string_view text, const std::string& port_key)
{
    return evaluate_text(text, "=config", port_key);
}

Result<std::vector<std::string>> evaluate_port_keys_file(const std::string& config_path)
{
    auto text = read_text(config_path);
    if (!text) {
        return tl::unexpected(std::move(text.error()));
    }
    return enumerate_text(*text, "@" + config_path);
}

Result<std::vector<std::string>> port_keys_from_text(std::string_view text)
{
    return enumerate_text(text, "=config");
}

}  // namespace orxd
