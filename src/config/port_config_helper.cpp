// Each evaluation of the port configuration runs in a helper process of its own, so that a deadline can end
// it whatever it is doing: a pattern that backtracks for ever inside Lua's C code, a read of a terminal or
// pipe, a command that does not return. The caller's thread only waits on a pipe, and the process group of
// the helper, with every command the configuration started, is killed at the deadline.
//
// The helper is this program started afresh (/proc/self/exe, which still names the running binary after an
// upgrade has replaced the file), not a fork of it. The daemon is threaded: a forked child may only make
// async-signal-safe calls, but the evaluation allocates, and the configuration's io and os libraries take
// stdio, time zone and environment locks that another thread may have held at the moment of the fork. A
// fresh program has one thread and no lock held, and it holds none of the daemon's memory (the host key,
// other connections' state) and no descriptor but its standard ones and the result pipe.
//
// The helper's first process is a warden (helper_warden.cpp) that runs the evaluation in a child and
// ends every process the evaluation started, even one that left the helper's process group, before it
// exits itself. It keeps the result pipe open until then: the caller's end of file means that nothing of
// the evaluation is left.

#include "config/port_config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/spawn.hpp"
#include "common/wire.hpp"
#include "config/helper_warden.hpp"

namespace orxd {

namespace {

constexpr std::string_view kHelperFlag = "--port-config-helper";
constexpr std::string_view kLoadMode = "load";
constexpr std::string_view kListMode = "list";
constexpr std::string_view kPortsMode = "ports";
constexpr const char* kSelf = "/proc/self/exe";

// Where the helper writes its result; descriptors 0 to 2 are its standard ones.
constexpr int kResultFd = 3;
// A port's settings are a few short texts; a larger result is a configuration that sets huge ones.
constexpr std::size_t kMaxResult = std::size_t{1} << 20;

constexpr char kSucceeded = 'o';
constexpr char kFailed = 'e';

constexpr const char* kTooLong = "runtime error: configuration takes too long";

std::chrono::milliseconds evaluation_deadline()
{
    static const std::chrono::milliseconds deadline = [] {
        const char* text = std::getenv("ORXD_TEST_CONFIG_DEADLINE_SECONDS");
        unsigned seconds = 0;
        if (text != nullptr) {
            const char* end = text + std::strlen(text);
            auto [rest, error] = std::from_chars(text, end, seconds);
            if (error != std::errc() || rest != end) seconds = 0;
        }
        return seconds == 0 ? std::chrono::milliseconds(kPortConfigDeadline) : std::chrono::seconds(seconds);
    }();
    return deadline;
}

// ---------------------------------------------------------------------------------------------------
// The result on the pipe: a status byte, then the error's text or the value, in the SSH wire encoding.

std::string encode_failure(const Error& error)
{
    std::string out(1, kFailed);
    put_string(out, error.describe());
    return out;
}

void put_names(std::string& out, const std::vector<std::string>& names)
{
    put_u32(out, static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) put_string(out, name);
}

// A list that may be absent: a presence byte, then the names.
void put_optional_names(std::string& out, const std::optional<std::vector<std::string>>& names)
{
    out += static_cast<char>(names ? 1 : 0);
    if (names) put_names(out, *names);
}

std::string encode(const Result<AsyncPort>& port)
{
    if (!port) return encode_failure(port.error());
    std::string out(1, kSucceeded);
    for (std::uint32_t number : {static_cast<std::uint32_t>(port->adm_state), port->baudrate,
                                 static_cast<std::uint32_t>(port->parity),
                                 static_cast<std::uint32_t>(port->flow_control), std::uint32_t{port->stopbits},
                                 std::uint32_t{port->databits}}) {
        put_u32(out, number);
    }
    for (const std::string* text : {&port->escape_break, &port->escape_char, &port->escape_terminate,
                                     &port->encapsulation}) {
        put_string(out, *text);
    }
    put_u32(out, port->history_size);
    put_u32(out, port->account_slots.value_or(0));  // 0: not set, the service's default
    put_names(out, port->readonly_users);
    put_names(out, port->readonly_groups);
    put_optional_names(out, port->users);
    put_optional_names(out, port->groups);
    return out;
}

std::string encode(const Result<std::vector<std::string>>& keys)
{
    if (!keys) return encode_failure(keys.error());
    std::string out(1, kSucceeded);
    put_names(out, *keys);
    return out;
}

// Every port's settings: the keys in order, each with its own result as `encode` writes it.
std::string encode(const Result<std::vector<PortEvaluation>>& ports)
{
    if (!ports) return encode_failure(ports.error());
    std::string out(1, kSucceeded);
    put_u32(out, static_cast<std::uint32_t>(ports->size()));
    for (const PortEvaluation& port : *ports) {
        put_string(out, port.key);
        put_string(out, encode(port.config));
    }
    return out;
}

Result<std::vector<PortEvaluation>> evaluate_every_port_file(const std::string& config_path)
{
    auto keys = evaluate_port_keys_file(config_path);
    if (!keys) return tl::unexpected(std::move(keys.error()));
    std::vector<PortEvaluation> ports;
    for (std::string& key : *keys) {
        auto config = evaluate_port_config_file(config_path, key);
        ports.push_back({std::move(key), std::move(config)});
    }
    return ports;
}

constexpr const char* kMalformed = "runtime error: the configuration's evaluation sent a malformed result";

// The status byte; on failure the helper's error, as the helper described it.
Result<WireReader> open_result(std::string_view bytes)
{
    WireReader reader(bytes);
    const auto status = reader.byte();
    if (status == kSucceeded) return reader;
    const auto text = reader.string();
    if (status != kFailed || !text || !reader.at_end()) return invalid(kMalformed);
    return invalid(std::string(*text));
}

std::optional<std::uint8_t> small_number(WireReader& reader, std::uint32_t max)
{
    const auto value = reader.u32();
    if (!value || *value > max) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::optional<std::vector<std::string>> read_names(WireReader& reader)
{
    const auto count = reader.u32();
    if (!count) return std::nullopt;
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto name = reader.string();
        if (!name) return std::nullopt;
        out.emplace_back(*name);
    }
    return out;
}

// Absent (nullopt inside), or a list; nullopt outside when malformed.
std::optional<std::optional<std::vector<std::string>>> optional_names(WireReader& reader)
{
    const auto present = reader.byte();
    if (!present || *present > 1) return std::nullopt;
    if (*present == 0) return std::optional<std::vector<std::string>>{};
    auto list = read_names(reader);
    if (!list) return std::nullopt;
    return std::optional<std::vector<std::string>>{std::move(*list)};
}

Result<AsyncPort> decode_port(std::string_view bytes)
{
    auto reader = open_result(bytes);
    if (!reader) return tl::unexpected(std::move(reader.error()));
    const auto adm_state = small_number(*reader, 1);
    const auto baudrate = reader->u32();
    const auto parity = small_number(*reader, 2);
    const auto flow_control = small_number(*reader, 1);
    const auto stopbits = small_number(*reader, 255);
    const auto databits = small_number(*reader, 255);
    const auto escape_break = reader->string();
    const auto escape_char = reader->string();
    const auto escape_terminate = reader->string();
    const auto encapsulation = reader->string();
    const auto history_size = reader->u32();
    const auto account_slots = reader->u32();
    auto readonly_users = read_names(*reader);
    auto readonly_groups = read_names(*reader);
    auto users = optional_names(*reader);
    auto groups = optional_names(*reader);
    if (!encapsulation || !adm_state || !baudrate || !parity || !flow_control || !stopbits || !databits ||
        !escape_break || !escape_char || !escape_terminate || !history_size || !account_slots ||
        *account_slots > AsyncPort::kMaxAccountSlots || !readonly_users || !readonly_groups || !users || !groups ||
        !reader->at_end()) {
        return invalid(kMalformed);
    }
    return AsyncPort{static_cast<AdmState>(*adm_state),
                     *baudrate,
                     static_cast<Parity>(*parity),
                     static_cast<FlowControl>(*flow_control),
                     *stopbits,
                     *databits,
                     std::string(*escape_break),
                     std::string(*escape_char),
                     std::string(*escape_terminate),
                     std::string(*encapsulation),
                     *history_size,
                     *account_slots == 0 ? std::nullopt : std::optional<std::uint32_t>(*account_slots),
                     std::move(*readonly_users),
                     std::move(*readonly_groups),
                     std::move(*users),
                     std::move(*groups)};
}

Result<std::vector<std::string>> decode_keys(std::string_view bytes)
{
    auto reader = open_result(bytes);
    if (!reader) return tl::unexpected(std::move(reader.error()));
    auto keys = read_names(*reader);
    if (!keys || !reader->at_end()) return invalid(kMalformed);
    return std::move(*keys);
}

Result<std::vector<PortEvaluation>> decode_ports(std::string_view bytes)
{
    auto reader = open_result(bytes);
    if (!reader) return tl::unexpected(std::move(reader.error()));
    const auto count = reader->u32();
    if (!count) return invalid(kMalformed);
    std::vector<PortEvaluation> ports;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto key = reader->string();
        const auto config = reader->string();
        if (!key || !config) return invalid(kMalformed);
        ports.push_back({std::string(*key), decode_port(*config)});
    }
    if (!reader->at_end()) return invalid(kMalformed);
    return ports;
}

// ---------------------------------------------------------------------------------------------------
// The caller's side

}  // namespace

// The helper's process. Going out of scope asks it to stop (SIGTERM: its warden then kills the evaluation
// and everything it started) and reaps it, which waits for that sweep to be done. Outside the anonymous
// namespace: PortsEvaluation::State, which the header declares, holds one.
class ConfigHelperProcess {
public:
    ConfigHelperProcess(pid_t pid, Fd result) : pid_(pid), result_(std::move(result)) {}
    ConfigHelperProcess(const ConfigHelperProcess&) = delete;
    ConfigHelperProcess& operator=(const ConfigHelperProcess&) = delete;
    ~ConfigHelperProcess() { end(); }

    int result_fd() const { return result_.get(); }

    // How the helper ended, for a result pipe that reached its end without a result.
    std::string describe_end()
    {
        const int status = end();
        if (status < 0) return "runtime error: the configuration's evaluation ended without a result";
        if (WIFSIGNALED(status)) {
            return fmt::format("runtime error: the configuration's evaluation ended by signal {}", WTERMSIG(status));
        }
        return fmt::format("runtime error: the configuration's evaluation ended without a result (exit status {})",
                           WEXITSTATUS(status));
    }

private:
    // Stops the helper, then reaps it once; its wait status, or -1. The warden ends its evaluation's
    // processes whichever way it ended, so the helper's process group needs no kill of its own.
    int end()
    {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return reaped > 0 ? status : -1;
    }

    pid_t pid_;
    Fd result_;
};

namespace {

Result<std::unique_ptr<ConfigHelperProcess>> start_helper(const std::vector<std::string>& args)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return invalid("cannot start the configuration's evaluation: " + os_error_text(errno));
    }
    Fd read_end(ends[0]);
    // Away from 0 to 3, which the file actions below replace.
    Fd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
    ::close(ends[1]);
    if (!write_end) return invalid("cannot start the configuration's evaluation: " + os_error_text(errno));
    // Read as it comes, never waited on past the deadline.
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        return invalid("cannot start the configuration's evaluation: " + os_error_text(errno));
    }

    std::vector<std::string> argv{kSelf};
    argv.insert(argv.end(), args.begin(), args.end());
    const Program helper{
        .path = kSelf,
        .argv = std::move(argv),
        // A configuration that reads its standard input gets an end of file, not the daemon's terminal or pipe.
        .descriptors = {ChildDescriptor::copy_of(write_end.get(), kResultFd),
                        ChildDescriptor::opened("/dev/null", O_RDONLY, 0)},
        .close_from = kResultFd + 1,
        .default_signal_actions = true,
        .group = ProcessGroup::own_group,
    };
    auto child = spawn(helper, "cannot start the configuration's evaluation");
    if (!child) return invalid(child.error().describe());
    return std::make_unique<ConfigHelperProcess>(child->pid, std::move(read_end));
}

// Reads what the helper has written so far onto `bytes`; true at its end of file.
Result<bool> read_some(ConfigHelperProcess& helper, std::string& bytes)
{
    for (;;) {
        char buffer[8192];
        const ssize_t n = ::read(helper.result_fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            return invalid("runtime error: " + os_error_text(errno));
        }
        if (n == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxResult) return invalid("runtime error: the port's settings are too large");
    }
}

// Everything the helper writes, up to its end; fails at the deadline.
Result<std::string> collect(ConfigHelperProcess& helper, std::chrono::steady_clock::time_point deadline)
{
    std::string bytes;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return invalid(kTooLong);
        pollfd ready{helper.result_fd(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled <= 0) {
            if (polled < 0 && errno != EINTR) return invalid("runtime error: " + os_error_text(errno));
            continue;
        }
        auto ended = read_some(helper, bytes);
        if (!ended) return tl::unexpected(std::move(ended.error()));
        if (*ended) return bytes;
    }
}

template <typename Decode>
auto evaluate_in_helper(const std::vector<std::string>& args, Decode decode) -> decltype(decode(std::string_view()))
{
    const auto deadline = std::chrono::steady_clock::now() + evaluation_deadline();
    auto helper = start_helper(args);
    if (!helper) return tl::unexpected(std::move(helper.error()));
    auto bytes = collect(**helper, deadline);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    if (bytes->empty()) return invalid((*helper)->describe_end());
    return decode(*bytes);
}

}  // namespace

Result<AsyncPort> load_port_config(const std::string& config_path, const std::string& port_key)
{
    return evaluate_in_helper({std::string(kHelperFlag), std::string(kLoadMode), config_path, port_key}, decode_port);
}

Result<std::vector<std::string>> list_port_keys(const std::string& config_path)
{
    return evaluate_in_helper({std::string(kHelperFlag), std::string(kListMode), config_path}, decode_keys);
}

// The caller owns the helper and the bytes read so far; `done` once the result is whole or failed.
struct PortsEvaluation::State {
    std::unique_ptr<ConfigHelperProcess> helper;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;
    std::optional<Error> failure;
    bool done = false;
};

Result<PortsEvaluation> PortsEvaluation::start(const std::string& config_path)
{
    auto state = std::make_unique<State>();
    state->deadline = std::chrono::steady_clock::now() + evaluation_deadline();
    auto helper = start_helper({std::string(kHelperFlag), std::string(kPortsMode), config_path});
    if (!helper) return tl::unexpected(std::move(helper.error()));
    state->helper = std::move(*helper);
    return PortsEvaluation(std::move(state));
}

PortsEvaluation::PortsEvaluation(std::unique_ptr<State> state) : state_(std::move(state)) {}
PortsEvaluation::PortsEvaluation(PortsEvaluation&&) noexcept = default;
PortsEvaluation& PortsEvaluation::operator=(PortsEvaluation&&) noexcept = default;
PortsEvaluation::~PortsEvaluation() = default;

int PortsEvaluation::fd() const
{
    return state_->helper->result_fd();
}

std::chrono::steady_clock::time_point PortsEvaluation::deadline() const
{
    return state_->deadline;
}

bool PortsEvaluation::read_ready()
{
    if (state_->done) return true;
    auto ended = read_some(*state_->helper, state_->bytes);
    if (!ended) state_->failure = std::move(ended.error());
    state_->done = !ended || *ended;
    return state_->done;
}

Result<std::vector<PortEvaluation>> PortsEvaluation::finish()
{
    // Moved out first: the helper ends (and is reaped) when this function returns, whatever it returns.
    const std::unique_ptr<ConfigHelperProcess> helper = std::move(state_->helper);
    if (state_->failure) return tl::unexpected(std::move(*state_->failure));
    if (!state_->done) return invalid(kTooLong);
    if (state_->bytes.empty()) return invalid(helper->describe_end());
    return decode_ports(state_->bytes);
}

std::optional<int> port_config_helper_main(int argc, char** argv)
{
    if (argc < 2 || argv[1] != kHelperFlag) return std::nullopt;
    // Commands the configuration starts must not hold the result open: the caller reads up to its end.
    if (::fcntl(kResultFd, F_SETFD, FD_CLOEXEC) != 0) return EXIT_FAILURE;
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    const auto evaluate = [&args]() -> int {
        std::string result;
        if (args.size() == 3 && args[0] == kLoadMode) {
            result = encode(evaluate_port_config_file(std::string(args[1]), std::string(args[2])));
        } else if (args.size() == 2 && args[0] == kListMode) {
            result = encode(evaluate_port_keys_file(std::string(args[1])));
        } else if (args.size() == 2 && args[0] == kPortsMode) {
            result = encode(evaluate_every_port_file(std::string(args[1])));
        } else {
            return EXIT_FAILURE;
        }
        return write_all(kResultFd, result) ? EXIT_SUCCESS : EXIT_FAILURE;
    };
    // The caller stops the helper at its deadline; this one holds when the caller is gone.
    return run_under_warden(evaluate, evaluation_deadline() + std::chrono::seconds(1));
}

}  // namespace orxd
