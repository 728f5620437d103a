#pragma once
// Reading a console port's settings from the appliance's Lua configuration file, afresh at every console
// login.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/port_settings.hpp"

namespace orxd {

// Reads the file afresh and evaluates it in a new Lua state, in a helper process of its own that is killed
// with everything it started once kPortConfigDeadline has passed, whatever it is doing (Lua's C code, a
// read, a command). The helper is this program run again: every program that calls these two must call
// `port_config_helper_main` first thing in main. Blocks for at most the deadline. The file must belong to
// root and be writable by no one else. Every error is of kind `invalid` and its context is the text shown
// to the client.
Result<AsyncPort> load_port_config(const std::string& config_path, const std::string& port_key);

// The port keys ("a" followed by decimal digits) that the file's table of ports holds, ordered by port
// number. Evaluates the file as `load_port_config` does; when that fails, the error is the one every
// console login would be refused with.
Result<std::vector<std::string>> list_port_keys(const std::string& config_path);

// One port's settings as a reload of every port reads them.
struct PortEvaluation {
    std::string key;
    Result<AsyncPort> config;
};

// The settings of every port, evaluated in one helper while the caller goes on with its own work: the
// caller polls `fd()` for input and calls `read_ready` when it is readable, and calls `finish` once that
// said true or at `deadline()` (one deadline of kPortConfigDeadline for all the ports). Dropping it, or
// `finish`, ends the helper with everything the configuration started. The ports are in the order of
// `list_port_keys`; a failure of the whole is the error `list_port_keys` would give.
class PortsEvaluation {
public:
    static Result<PortsEvaluation> start(const std::string& config_path);
    PortsEvaluation(PortsEvaluation&&) noexcept;
    PortsEvaluation& operator=(PortsEvaluation&&) noexcept;
    ~PortsEvaluation();

    int fd() const;
    std::chrono::steady_clock::time_point deadline() const;
    // Reads what the helper has written (the descriptor is nonblocking); true once all of it is here.
    bool read_ready();
    // Only once: a result that is not whole by now fails as too long.
    Result<std::vector<PortEvaluation>> finish();

private:
    struct State;
    explicit PortsEvaluation(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// How long one evaluation may take; the environment variable ORXD_TEST_CONFIG_DEADLINE_SECONDS (whole
// seconds, read once) shortens it for tests.
constexpr std::chrono::seconds kPortConfigDeadline{5};

// When this process was started as the helper of `load_port_config` or `list_port_keys`: evaluates,
// hands the result to the caller and returns the exit status for main to return. Otherwise nullopt.
std::optional<int> port_config_helper_main(int argc, char** argv);

// The evaluation itself, in this process and without a deadline: what the helper runs.
Result<AsyncPort> evaluate_port_config_file(const std::string& config_path, const std::string& port_key);
Result<std::vector<std::string>> evaluate_port_keys_file(const std::string& config_path);

// The same evaluation on text already read, in this process; for fuzzing and for chunks that are not UTF-8.
Result<AsyncPort> port_config_from_text(std::string_view text, const std::string& port_key);
Result<std::vector<std::string>> port_keys_from_text(std::string_view text);

}  // namespace orxd
