#pragma once
// A Lua state for text that root wrote but that must not harm the program evaluating it: the standard
// libraries without os.exit and without loading code from any file (require finds the standard libraries
// and package.preload, dofile and loadfile raise), a cap on the memory the state may hold, and a
// cap on the instructions it may run. The configuration loader evaluates every port configuration in one.

#include <cstddef>

#include <lua.hpp>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace orxd {

class LuaSandbox {
public:
    // A configuration that allocates without end fails with a memory error instead of exhausting the
    // daemon.
    static constexpr std::size_t kMemoryLimit = std::size_t{64} << 20;
    // A configuration that never ends would hold its connection forever; it is stopped after this many
    // virtual machine instructions (a real configuration needs a few thousand).
    static constexpr long kInstructionLimit = 10'000'000;

    // The state is made at once; `run` reports a state that could not be made.
    LuaSandbox();
    // The state holds the address of its budget.
    LuaSandbox(const LuaSandbox&) = delete;
    LuaSandbox& operator=(const LuaSandbox&) = delete;

    // Opens the safe libraries and runs `body` in a protected call with `userdata` as its one argument (a
    // light userdata). Fails only when the sandbox itself does: memory, time, or an error that `body` let
    // through; how far the evaluation got, `body` notes in `userdata`. The state stays open for the caller
    // to copy texts out of it. One run per sandbox, so that every evaluation has the whole budget.
    Result<void> run(lua_CFunction body, void* userdata);

    lua_State* state() const noexcept { return state_.get(); }

    // What the state's allocator and count hook keep, reached through the allocator's userdata.
    struct Budget {
        std::size_t used = 0;
        std::size_t limit = kMemoryLimit;
        long instructions = 0;
        bool expired = false;  // past the instruction limit: nothing may grow any more
    };

private:
    // Declared first: lua_close still allocates through it.
    Budget budget_;
    CPtr<lua_State, lua_close> state_;
};

}  // namespace orxd
