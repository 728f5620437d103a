#include "config/lua_sandbox.hpp"

#include <cstdlib>
#include <string>

namespace orxd {

namespace {

// The instructions are counted in steps of this many.
constexpr int kInstructionStep = 1000;

using Budget = LuaSandbox::Budget;

void* capped_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept
{
    auto* budget = static_cast<Budget*>(ud);
    if (new_size == 0) {
        std::free(block);
        budget->used -= old_size;
        return nullptr;
    }
    if (new_size > old_size && (budget->expired || new_size - old_size > budget->limit - budget->used)) {
        return nullptr;  // Lua turns this into "not enough memory"
    }
    void* grown = std::realloc(block, new_size);
    if (grown != nullptr) {
        budget->used = budget->used - old_size + new_size;
    }
    return grown;
}

// The count hook stops an expired configuration with a memory error, the one error that runs no error
// handler: an xpcall handler would run with hooks off (Lua 5.1 keeps them off while the error raised in
// a hook is handled) and could loop for ever. From then on nothing can be allocated and the hook fires
// at every instruction, so a configuration that catches the error fails again at its next instruction.
void count_instructions(lua_State* L, lua_Debug*) noexcept
{
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    auto* budget = static_cast<Budget*>(ud);
    budget->instructions += kInstructionStep;
    if (budget->instructions > LuaSandbox::kInstructionLimit) {
        budget->expired = true;
        lua_sethook(L, count_instructions, LUA_MASKCOUNT, 1);
        lua_newtable(L);  // refused by the allocator: raises the memory error
    }
}

int loadlib_disabled(lua_State* L) noexcept
{
    lua_pushliteral(L, "package.loadlib is disabled in safe mode");
    return lua_error(L);
}

// Ending the process would end the daemon and every session on it where the configuration is evaluated in
// the daemon's own process (text evaluated in place), and would lose the helper's result elsewhere.
int exit_disabled(lua_State* L) noexcept
{
    lua_pushliteral(L, "os.exit is disabled in safe mode");
    return lua_error(L);
}

// The configuration is checked for its owner and mode; no other file is, and Lua's searchers look in the
// working directory first ("./?.lua"): a module planted where orxd-checkconfig happens to run, or in any
// directory that root does not alone control, would run as root. So require finds only what is already in
// the state (the standard libraries, package.preload) and no function reads a chunk from a file.
int file_searcher_disabled(lua_State* L) noexcept
{
    lua_pushliteral(L, "\n\tno module is loaded from a file in the configuration");
    return 1;
}

int dofile_disabled(lua_State* L) noexcept
{
    return luaL_error(L, "dofile is disabled in safe mode: the configuration loads no other file");
}

int loadfile_disabled(lua_State* L) noexcept
{
    return luaL_error(L, "loadfile is disabled in safe mode: the configuration loads no other file");
}

void replace_function(lua_State* L, const char* name, lua_CFunction replacement) noexcept
{
    lua_pushcfunction(L, replacement);
    lua_setfield(L, -2, name);
}

// package.loaders keeps the preload searcher alone, followed by one that explains why nothing else was
// searched. os.exit raises.
int open_safe_libraries(lua_State* L) noexcept
{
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
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    replace_function(L, "dofile", dofile_disabled);
    replace_function(L, "loadfile", loadfile_disabled);
    lua_pop(L, 1);
    lua_getglobal(L, LUA_LOADLIBNAME);
    replace_function(L, "loadlib", loadlib_disabled);
    lua_getfield(L, -1, "loaders");
    lua_pushcfunction(L, file_searcher_disabled);
    lua_rawseti(L, -2, 2);
    for (int searcher = 3; searcher <= 4; ++searcher) {
        lua_pushnil(L);
        lua_rawseti(L, -2, searcher);
    }
    lua_pop(L, 2);
    lua_getglobal(L, LUA_OSLIBNAME);
    replace_function(L, "exit", exit_disabled);
    lua_pop(L, 1);
    return 0;
}

}  // namespace

LuaSandbox::LuaSandbox() : state_(lua_newstate(capped_alloc, &budget_)) {}

Result<void> LuaSandbox::run(lua_CFunction body, void* userdata)
{
    lua_State* L = state_.get();
    if (L == nullptr) {
        return invalid("memory error: not enough memory");
    }
    lua_sethook(L, count_instructions, LUA_MASKCOUNT, kInstructionStep);
    if (lua_cpcall(L, open_safe_libraries, nullptr) != 0) {
        return invalid("memory error: not enough memory");
    }
    const int status = lua_cpcall(L, body, userdata);
    if (budget_.expired) {
        return invalid("runtime error: configuration takes too long");
    }
    if (status == LUA_ERRMEM) {
        return invalid("memory error: not enough memory");
    }
    if (status != 0) {
        const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "unknown error";
        return invalid(std::string("runtime error: ") + message);
    }
    return {};
}

}  // namespace orxd
