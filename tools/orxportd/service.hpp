#pragma once
// The port service: every port of the configuration that is up, in one event loop on one thread. A
// reload reads the configuration again and opens, changes and closes ports to match it; the evaluation
// runs in a helper whose answer the loop reads like any other descriptor, so the consoles keep flowing.

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "config/port_config.hpp"
#include "orxportd/port.hpp"

namespace orxportd {

struct ServiceOptions {
    std::string config_path = "/etc/orxconfig";
    std::string run_dir = "/run/orxportd";
    std::string log_dir = "/var/log/orxportd";
    std::string dev_dir = "/dev";
    Limits limits;
};

class Service {
public:
    explicit Service(ServiceOptions options) : options_(std::move(options)) {}

    // Runs until a termination signal; the result is the process's exit status.
    int run();

private:
    void start_reload();
    void finish_reload();
    void apply(const orxd::Result<std::vector<orxd::PortEvaluation>>& evaluated);
    void stop_all(pp::ByeReason reason, const std::string& text);
    bool handle_signal(int signal_fd);  // false: time to stop
    int poll_timeout() const;
    void note(const Port::Event& event, Clock::time_point now);
    void warn_of_descriptor_limit() const;
    PortPaths paths_for(const std::string& key) const;

    static constexpr auto kAcceptPause = std::chrono::seconds(1);

    ServiceOptions options_;
    std::map<std::string, std::unique_ptr<Port>> ports_;
    std::optional<Clock::time_point> accept_paused_until_;  // the listeners are not polled until then
    bool short_of_descriptors_ = false;
    std::optional<orxd::PortsEvaluation> reloading_;
    // A SIGHUP during a reload: the file may have changed after the helper read it, so it is read again.
    bool reload_again_ = false;
};

// Creates the directory (mode `mode`, owned by us) or checks and tightens one that exists.
orxd::Result<void> prepare_directory(const std::string& path, unsigned mode);

}  // namespace orxportd
